// The heap allocator: the process heap behind an OLEAllocator.
#include <cstdlib>

#include "lmolefio_host.h"

namespace {

// A zero-byte request still gets a block of its own: the library takes null as failure.
void *OLE_CALL heapAlloc(OLEAllocator *, uint32_t size) {
  return std::malloc(size == 0 ? 1 : size);
}

int32_t OLE_CALL heapFree(OLEAllocator *, void *block) {
  std::free(block);
  return 1;
}

// realloc to 0 bytes may free the block and give null, which a caller would read as a failure
// that kept the block; ask for one byte instead. On failure the old block stays allocated.
void *OLE_CALL heapRealloc(OLEAllocator *, void *block, uint32_t size) {
  return std::realloc(block, size == 0 ? 1 : size);
}

} // namespace

extern "C" void oleHostHeapAllocatorInit(OLEAllocator *a) {
  if (a == nullptr) {
    return;
  }
  a->hostWord0 = 0;
  a->alloc = heapAlloc;
  a->free = heapFree;
  a->realloc = heapRealloc;
}
