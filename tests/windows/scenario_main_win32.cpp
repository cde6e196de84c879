// The Windows side of the cross-platform scenarios: LMOLEFIO.dll loaded as its host loads it.
#include "scenarios.h"

#include <windows.h>

#include <cstdio>

namespace {
typedef OLEInterface *(OLE_CALL *GetInterfaceFunction)(OLEInterface *);

// GetProcAddress gives a generic function pointer; going through void(*)() keeps the cast quiet.
GetInterfaceFunction asGetInterface(FARPROC proc) {
  return reinterpret_cast<GetInterfaceFunction>(reinterpret_cast<void (*)()>(proc));
}
} // namespace

int main(int argc, char **argv) {
  HMODULE module = LoadLibraryA("LMOLEFIO.dll");
  if (!module) {
    std::fprintf(stderr, "LoadLibraryA(LMOLEFIO.dll) failed: error %lu\n", GetLastError());
    return 3;
  }
  GetInterfaceFunction byName = asGetInterface(GetProcAddress(module, "GetOLEInterface"));
  GetInterfaceFunction byOrdinal = asGetInterface(GetProcAddress(module, MAKEINTRESOURCEA(26)));
  if (!byName || byName != byOrdinal) {
    std::fprintf(stderr, "GetOLEInterface: by name %p, by ordinal 26 %p\n",
                 reinterpret_cast<void *>(byName), reinterpret_cast<void *>(byOrdinal));
    return 3;
  }
  OLEInterface table;
  byOrdinal(&table);
  int status = runScenarioCommand(table, argc, argv);
  FreeLibrary(module);
  return status;
}
