// Host objects for the cross-platform scenarios: one implementation over the Win32 API
// (host_win32.cpp, for the DLL under Wine) and one over POSIX (host_posix.cpp, for the Linux
// build). Both count what they hand out so that every scenario can check it got everything back.
#ifndef LMOLEFIO_TESTS_WINDOWS_SCENARIO_HOST_H
#define LMOLEFIO_TESTS_WINDOWS_SCENARIO_HOST_H

#include "lmolefio.h"

#include <cstdint>

// A file I/O object whose open slot opens (reading) or creates (writing) the file. A writing
// object starts with a null write slot that its open fills in, as a lazy host object would.
OLEIoObject *hostFileIo(const char *path, bool writing);
// Releases an object made by hostFileIo, closing its file if still open.
void hostFreeFileIo(OLEIoObject *io);
// How many times the object's close slot ran on an open file.
int hostCloseCount(const OLEIoObject *io);

// The process heap as an allocator, counting live blocks.
OLEAllocator *hostAllocator();
long hostLiveBlocks();

// A host context whose embedded allocator is hostAllocator's heap and whose pools hand out
// blocks from chunks; counts live pools.
OLEHostContext *hostContext();
long hostLivePools();

#endif
