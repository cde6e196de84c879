// The Windows module entry. The library keeps no per-thread state, so it asks the loader not to
// call it for every thread the host starts and ends. A loader declines the request for an image
// with static TLS, which the mingw-w64 runtime brings for its own thread cleanup; the thread
// notifications then arrive and are ignored.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}
