// The host context: an OLEHostContext whose allocator and pools come from this layer.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "lmolefio_host.h"

namespace {

struct HostContext {
  OLEHostContext ctx; // first, so that the library's pointer is the context's
  OLEAllocator *heap; // null: the C heap (then ctx.allocator is the heap allocator)
};

HostContext *asHost(OLEHostContext *host) {
  return reinterpret_cast<HostContext *>(host);
}

HostContext *fromEmbedded(OLEAllocator *a) {
  return reinterpret_cast<HostContext *>(reinterpret_cast<unsigned char *>(a) -
                                         offsetof(OLEHostContext, allocator));
}

// The embedded allocator of a context made over a caller's heap forwards to that heap.
void *OLE_CALL forwardAlloc(OLEAllocator *self, uint32_t size) {
  OLEAllocator *heap = fromEmbedded(self)->heap;
  return heap->alloc(heap, size);
}

int32_t OLE_CALL forwardFree(OLEAllocator *self, void *block) {
  OLEAllocator *heap = fromEmbedded(self)->heap;
  return heap->free(heap, block);
}

void *OLE_CALL forwardRealloc(OLEAllocator *self, void *block, uint32_t size) {
  OLEAllocator *heap = fromEmbedded(self)->heap;
  return heap->realloc(heap, block, size);
}

OLEAllocator *OLE_CALL hostPoolCreate(OLEHostContext *host, int32_t, int32_t, int32_t *status) {
  // The size hint is not taken as the first chunk: most pools hold far less (see pool.cpp).
  OLEAllocator *pool = oleHostPoolNew(asHost(host)->heap);
  if (status != nullptr) {
    *status = pool == nullptr ? OLEERR_NOMEMORY : 0;
  }
  return pool;
}

int32_t OLE_CALL hostPoolDestroy(OLEHostContext *, OLEAllocator *pool) {
  if (pool == nullptr) {
    return 0;
  }
  oleHostPoolDelete(pool);
  return 1;
}

} // namespace

extern "C" OLEHostContext *oleHostContextNew(void) {
  HostContext *h = static_cast<HostContext *>(std::calloc(1, sizeof(HostContext)));
  if (h == nullptr) {
    return nullptr;
  }
  oleHostHeapAllocatorInit(&h->ctx.allocator);
  h->ctx.poolCreate = hostPoolCreate;
  h->ctx.poolDestroy = hostPoolDestroy;
  return &h->ctx;
}

extern "C" OLEHostContext *oleHostContextNewWith(OLEAllocator *heap) {
  if (heap == nullptr || heap->alloc == nullptr || heap->free == nullptr) {
    return nullptr;
  }
  HostContext *h = static_cast<HostContext *>(heap->alloc(heap, sizeof(HostContext)));
  if (h == nullptr) {
    return nullptr;
  }
  std::memset(h, 0, sizeof(HostContext));
  h->heap = heap;
  h->ctx.allocator.alloc = forwardAlloc;
  h->ctx.allocator.free = forwardFree;
  h->ctx.allocator.realloc = heap->realloc != nullptr ? forwardRealloc : nullptr;
  h->ctx.poolCreate = hostPoolCreate;
  h->ctx.poolDestroy = hostPoolDestroy;
  return &h->ctx;
}

extern "C" void oleHostContextDelete(OLEHostContext *host) {
  if (host == nullptr) {
    return;
  }
  HostContext *h = asHost(host);
  if (h->heap == nullptr) {
    std::free(h);
  } else {
    h->heap->free(h->heap, h);
  }
}
