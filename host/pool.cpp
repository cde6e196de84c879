// Memory pools: bump allocation from chunks, released whole.
//
// The writer makes a pool for every entry, one for itself and one for its output buffer (and a
// short-lived one for the directory snapshot when it opens an existing file). Most entry pools hold
// a name and little else, some a few sector-sized blocks with their small records, a few hundreds
// of megabytes of such blocks. So:
// - an empty pool costs one small allocation: its first chunk lives in the record;
// - each new chunk is an eighth of what the pool holds already (at least kMinChunk, at most
//   kMaxChunk), so that a small pool's last chunk, mostly empty, stays small, while a large
//   pool still needs few heap blocks;
// - the tail that a chunk leaves when a request does not fit is kept and serves later requests
//   that do (small records between sector-sized blocks), so little is abandoned;
// - a request larger than kOwnBlockAbove gets a heap block of its own.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "lmolefio_host.h"

namespace {

constexpr size_t kAlign = 16;
constexpr size_t kRecordBytes = 256; // the pool record with its first chunk
constexpr size_t kMinChunk = 256;
constexpr size_t kHeapSlack = 32; // kept off a full-size chunk for the heap's own header
constexpr size_t kMaxChunk = 1024 * 1024 - kHeapSlack;
constexpr size_t kOwnBlockAbove = kMaxChunk / 4;

// Every heap block a pool holds begins with this link.
struct Chunk {
  Chunk *next;
};

// Free room [cursor, end) in a chunk.
struct Room {
  unsigned char *cursor;
  unsigned char *end;
};

struct PoolHead {
  OLEAllocator a;     // first, so that the library's pointer is the pool's
  OLEAllocator *heap; // null: the C heap
  Chunk *chunks;
  Room current; // the larger free room
  Room spare;   // the smaller, tried first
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

// A block of need bytes (a multiple of kAlign) from room, or null when it does not fit.
unsigned char *take(Room &room, size_t need) {
  unsigned char *at = alignUp(room.cursor);
  if (at > room.end || static_cast<size_t>(room.end - at) < need) {
    return nullptr;
  }
  room.cursor = at + need;
  return at;
}

size_t roomSize(const Room &room) {
  unsigned char *at = alignUp(room.cursor);
  return at < room.end ? static_cast<size_t>(room.end - at) : 0;
}

void *OLE_CALL poolAlloc(OLEAllocator *self, uint32_t size) {
  Pool *p = asPool(self);
  // Rounding keeps the next block aligned; a zero-byte request still gets a distinct block.
  const size_t need = size == 0 ? kAlign : (static_cast<size_t>(size) + kAlign - 1) & ~(kAlign - 1);
  unsigned char *at = take(p->h.spare, need);
  if (at == nullptr) {
    at = take(p->h.current, need);
  }
  if (at != nullptr) {
    p->h.requested += size;
    return at;
  }
  // Room for the link and for aligning the block after it.
  const size_t overhead = sizeof(Chunk) + kAlign;
  if (need > kOwnBlockAbove) {
    Chunk *c = need <= SIZE_MAX - overhead ? addChunk(p, need + overhead) : nullptr;
    if (c == nullptr) {
      return nullptr;
    }
    p->h.requested += size;
    return alignUp(reinterpret_cast<unsigned char *>(c + 1));
  }
  size_t chunkSize = static_cast<size_t>(p->h.reserved / 8);
  chunkSize = chunkSize < kMinChunk ? kMinChunk : (chunkSize > kMaxChunk ? kMaxChunk : chunkSize);
  if (chunkSize < need + overhead) {
    chunkSize = need + overhead;
  }
  Chunk *c = addChunk(p, chunkSize);
  if (c == nullptr) {
    return nullptr;
  }
  Room fresh{reinterpret_cast<unsigned char *>(c + 1),
             reinterpret_cast<unsigned char *>(c) + chunkSize};
  at = take(fresh, need);
  // Keep the two larger rooms of the three, the smaller of them as the spare tried first.
  Room &smaller = roomSize(p->h.spare) <= roomSize(p->h.current) ? p->h.spare : p->h.current;
  if (roomSize(fresh) > roomSize(smaller)) {
    smaller = fresh;
  }
  if (roomSize(p->h.spare) > roomSize(p->h.current)) {
    const Room t = p->h.spare;
    p->h.spare = p->h.current;
    p->h.current = t;
  }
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
  p->h.current.cursor = p->first;
  p->h.current.end = p->first + sizeof(p->first);
  p->h.spare.cursor = p->h.spare.end = p->h.current.end;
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
