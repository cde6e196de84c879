// Memory pools: bump allocation from chunks, released whole.
//
// The writer makes a pool for every entry and a temporary one for every path component it looks
// up, and most of them hold a name and little else; a pool that holds a large stream holds it in
// sector-sized blocks. So an empty pool costs one small allocation (its first chunk lives in the
// record), later chunks double up to kMaxChunk so that the number of heap blocks stays small
// for large pools while small pools stay small, and a request too large to share a chunk gets
// a block of its own so that it never abandons most of a chunk.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "lmolefio_host.h"

namespace {

constexpr size_t kAlign = 16;
constexpr size_t kRecordBytes = 256;             // the pool record with its first chunk
constexpr size_t kFirstChunk = 1024;             // the first chunk taken from the heap
constexpr size_t kMaxChunk = 1024 * 1024;        // chunks grow to this and stay there
constexpr size_t kHeapSlack = 32;                // kept off each chunk for the heap's own header
constexpr size_t kOwnBlockAbove = kMaxChunk / 4; // larger requests always get their own block

// Every heap block a pool holds begins with this link.
struct Chunk {
  Chunk *next;
};

struct PoolHead {
  OLEAllocator a;     // first, so that the library's pointer is the pool's
  OLEAllocator *heap; // null: the C heap
  Chunk *chunks;
  unsigned char *cursor;
  unsigned char *end;
  size_t nextChunk;
  uint64_t requested;
  uint64_t reserved;
  uint32_t chunkCount;
};

struct Pool {
  PoolHead h;
  unsigned char first[kRecordBytes - sizeof(PoolHead)];
};
static_assert(sizeof(Pool) <= kRecordBytes, "the pool record stays within its size");

Pool *asPool(OLEAllocator *a) {
  return reinterpret_cast<Pool *>(a);
}

unsigned char *alignUp(unsigned char *p) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<unsigned char *>((v + kAlign - 1) & ~static_cast<uintptr_t>(kAlign - 1));
}

void *heapTake(OLEAllocator *heap, size_t size) {
  if (heap == nullptr) {
    return std::malloc(size);
  }
  if (size > UINT32_MAX) {
    return nullptr;
  }
  return heap->alloc(heap, static_cast<uint32_t>(size));
}

void heapGive(OLEAllocator *heap, void *block) {
  if (heap == nullptr) {
    std::free(block);
  } else {
    heap->free(heap, block);
  }
}

// Takes a heap block of size bytes and links it into the pool; null when the heap has none.
Chunk *addChunk(Pool *p, size_t size) {
  Chunk *c = static_cast<Chunk *>(heapTake(p->h.heap, size));
  if (c == nullptr) {
    return nullptr;
  }
  c->next = p->h.chunks;
  p->h.chunks = c;
  p->h.reserved += size;
  ++p->h.chunkCount;
  return c;
}

void *OLE_CALL poolAlloc(OLEAllocator *self, uint32_t size) {
  Pool *p = asPool(self);
  // Rounding keeps the next block aligned; a zero-byte request still gets a distinct block.
  const size_t need = size == 0 ? kAlign : (static_cast<size_t>(size) + kAlign - 1) & ~(kAlign - 1);
  unsigned char *at = alignUp(p->h.cursor);
  if (at <= p->h.end && static_cast<size_t>(p->h.end - at) >= need) {
    p->h.cursor = at + need;
    p->h.requested += size;
    return at;
  }
  // Room for the link and for aligning the block after it.
  const size_t overhead = sizeof(Chunk) + kAlign;
  if (need > kOwnBlockAbove || need + overhead > p->h.nextChunk - kHeapSlack) {
    if (need > SIZE_MAX - overhead) {
      return nullptr;
    }
    // Its own block; the current chunk stays in use for the requests that follow.
    Chunk *c = addChunk(p, need + overhead);
    if (c == nullptr) {
      return nullptr;
    }
    p->h.requested += size;
    // Grow the chunk size even so: a pool that meets requests this large will likely meet more.
    if (p->h.nextChunk < kMaxChunk) {
      p->h.nextChunk *= 2;
    }
    return alignUp(reinterpret_cast<unsigned char *>(c + 1));
  }
  const size_t chunkSize = p->h.nextChunk - kHeapSlack;
  Chunk *c = addChunk(p, chunkSize);
  if (c == nullptr) {
    return nullptr;
  }
  if (p->h.nextChunk < kMaxChunk) {
    p->h.nextChunk *= 2;
  }
  at = alignUp(reinterpret_cast<unsigned char *>(c + 1));
  p->h.cursor = at + need;
  p->h.end = reinterpret_cast<unsigned char *>(c) + chunkSize;
  p->h.requested += size;
  return at;
}

// Blocks go only with the pool.
int32_t OLE_CALL poolFree(OLEAllocator *, void *) {
  return 1;
}

// The pool keeps no block sizes, so it cannot move a block; only a null block can be "grown".
void *OLE_CALL poolRealloc(OLEAllocator *self, void *block, uint32_t size) {
  return block == nullptr ? poolAlloc(self, size) : nullptr;
}

} // namespace

extern "C" OLEAllocator *oleHostPoolNew(OLEAllocator *heap) {
  Pool *p = static_cast<Pool *>(heapTake(heap, sizeof(Pool)));
  if (p == nullptr) {
    return nullptr;
  }
  std::memset(p, 0, sizeof(Pool));
  p->h.a.alloc = poolAlloc;
  p->h.a.free = poolFree;
  p->h.a.realloc = poolRealloc;
  p->h.heap = heap;
  p->h.cursor = p->first;
  p->h.end = p->first + sizeof(p->first);
  p->h.nextChunk = kFirstChunk;
  p->h.reserved = sizeof(Pool);
  return &p->h.a;
}

extern "C" void oleHostPoolDelete(OLEAllocator *pool) {
  if (pool == nullptr) {
    return;
  }
  Pool *p = asPool(pool);
  OLEAllocator *heap = p->h.heap;
  Chunk *c = p->h.chunks;
  while (c != nullptr) {
    Chunk *next = c->next;
    heapGive(heap, c);
    c = next;
  }
  heapGive(heap, p);
}

extern "C" int32_t oleHostPoolStats(const OLEAllocator *pool, OLEHostPoolStats *stats) {
  if (pool == nullptr || stats == nullptr || pool->alloc != poolAlloc) {
    return 0;
  }
  const Pool *p = reinterpret_cast<const Pool *>(pool);
  stats->requested = p->h.requested;
  stats->reserved = p->h.reserved;
  stats->chunks = p->h.chunkCount;
  return 1;
}
