// The checker's findings on one file, through the extended interface, one per line:
// KIND ENTRY SECTOR MINI MESSAGE. Exit status 0 when there are none, 1 when there are, 2 when the
// file cannot be checked.
//
//   interop_check FILE
#include "lmolefio_ext.h"
#include "lmolefio_host.h"

#include <cstdio>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: interop_check FILE\n");
    return 2;
  }
  OLEExtInterface ext{};
  GetOLEExtInterface(&ext, sizeof ext);
  OLEAllocator heap;
  oleHostHeapAllocatorInit(&heap);
  OLEIoObject *io = oleHostFileIoNew(argv[1], OLE_HOST_READ, 0);
  if (io == nullptr || ext.iOLEextCheckFile == nullptr) {
    std::fprintf(stderr, "interop_check: cannot use %s\n", argv[1]);
    return 2;
  }
  OLECheckFinding *findings = nullptr;
  int32_t count = 0;
  const int32_t status = ext.iOLEextCheckFile(io, &heap, &findings, &count);
  oleHostFileIoDelete(io);
  if (status != 0) {
    std::fprintf(stderr, "interop_check: %s: error %d\n", argv[1], static_cast<int>(status));
    return 2;
  }
  for (int32_t i = 0; i < count; ++i)
    std::printf("%d %d %d %d %s\n", static_cast<int>(findings[i].kind),
                static_cast<int>(findings[i].entry), static_cast<int>(findings[i].sector),
                static_cast<int>(findings[i].mini), findings[i].message);
  heap.free(&heap, findings);
  return count == 0 ? 0 : 1;
}
