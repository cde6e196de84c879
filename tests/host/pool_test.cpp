// The host layer's heap allocator, pools and host context.
#include "host_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace {

using host_test::CountingHeap;

// Checks the three memory providers of the host layer: the plain heap allocator, pools that carve
// blocks out of heap chunks, and the host context that carries an allocator and the calls to make
// and destroy pools. All of them hand out memory through the OLEAllocator function pointers, with
// the allocator itself as first argument. Most pool tests run over a CountingHeap, whose live
// blocks, allocation count and bad frees show what a pool took and whether it gave everything
// back. That heap has to outlive the pools and contexts built on it, since their deletion returns
// blocks to it.
bool aligned16(const void *p) {
  return reinterpret_cast<uintptr_t>(p) % 16 == 0;
}

// ---- Heap allocator -------------------------------------------------------------------------

TEST(HeapAllocator, AllocFreeRealloc) {
  OLEAllocator a;
  // Junk in every byte first, so the init cannot lean on a struct that happens to be zero.
  std::memset(&a, 0xCC, sizeof a);
  oleHostHeapAllocatorInit(&a);
  ASSERT_NE(a.alloc, nullptr);
  ASSERT_NE(a.free, nullptr);
  ASSERT_NE(a.realloc, nullptr);

  unsigned char *p = static_cast<unsigned char *>(a.alloc(&a, 100));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) {
    p[i] = static_cast<unsigned char>(i);
  }
  // Growth may move the block, so the old pointer is replaced at once; writing byte 99999 later
  // touches the last byte of the new size.
  p = static_cast<unsigned char *>(a.realloc(&a, p, 100000));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(p[i], i) << "realloc keeps the contents";
  }
  p[99999] = 1;
  a.free(&a, p);

  // Zero-sized requests still give distinct blocks; null grows like alloc; a shrink to 0 keeps a
  // live block rather than freeing it behind the caller's back.
  void *z1 = a.alloc(&a, 0);
  void *z2 = a.alloc(&a, 0);
  EXPECT_NE(z1, nullptr);
  EXPECT_NE(z2, nullptr);
  EXPECT_NE(z1, z2);
  void *fromNull = a.realloc(&a, nullptr, 64);
  EXPECT_NE(fromNull, nullptr);
  // The realloc takes z1 over, so only shrunk is freed below; freeing z1 as well could release the
  // same block twice.
  void *shrunk = a.realloc(&a, z1, 0);
  EXPECT_NE(shrunk, nullptr);
  a.free(&a, shrunk);
  a.free(&a, z2);
  a.free(&a, fromNull);
  a.free(&a, nullptr);
}

// ---- Pools ----------------------------------------------------------------------------------

struct PoolDeleter {
  void operator()(OLEAllocator *pool) const { oleHostPoolDelete(pool); }
};
using Pool = std::unique_ptr<OLEAllocator, PoolDeleter>;

// A refused query is recorded as a test failure, and the caller then sees the zeroed struct rather
// than junk.
OLEHostPoolStats statsOf(const OLEAllocator *pool) {
  OLEHostPoolStats stats{};
  EXPECT_EQ(oleHostPoolStats(pool, &stats), 1);
  return stats;
}

TEST(HostPool, EmptyPoolTakesOnlyItsRecord) {
  // The heap stands outside the inner block so that it can be examined after the pool's deleter
  // has run.
  CountingHeap heap;
  {
    Pool pool(oleHostPoolNew(heap.allocator()));
    ASSERT_NE(pool, nullptr);
    // The pool record is itself one heap block, but chunks counts only the blocks taken after it,
    // hence 1 here and 0 below.
    EXPECT_EQ(heap.allocs, 1);
    const OLEHostPoolStats stats = statsOf(pool.get());
    EXPECT_EQ(stats.chunks, 0u);
    EXPECT_EQ(stats.requested, 0u);
    // A name or two still fit in the record.
    EXPECT_NE(pool->alloc(pool.get(), 12), nullptr);
    EXPECT_NE(pool->alloc(pool.get(), 40), nullptr);
    EXPECT_EQ(heap.allocs, 1);
  }
  EXPECT_TRUE(heap.live.empty());
  EXPECT_EQ(heap.badFrees, 0);
}

// Blocks of many sizes: aligned, disjoint, and each keeps what was written into it.
TEST(HostPool, BlocksAreAlignedAndDisjoint) {
  CountingHeap heap;
  {
    Pool pool(oleHostPoolNew(heap.allocator()));
    ASSERT_NE(pool, nullptr);
    // The sizes go to both sides of 512 and mix tiny, zero and very large requests, so that small
    // blocks are also placed after large ones. 27 sizes over 20 rounds make 540 blocks.
    const uint32_t sizes[] = {1,   0,    7,     16,  17,     100,    512,    513, 4096,
                              511, 1000, 65536, 600, 300000, 512,    2000,   3,   1 << 20,
                              512, 512,  24,    8,   5000,   200000, 700000, 512, 9};
    std::vector<std::pair<unsigned char *, uint32_t>> blocks;
    for (int round = 0; round < 20; ++round) {
      for (uint32_t size : sizes) {
        unsigned char *p = static_cast<unsigned char *>(pool->alloc(pool.get(), size));
        ASSERT_NE(p, nullptr) << size;
        EXPECT_TRUE(aligned16(p)) << size;
        // The fill value is the block's index modulo 256, the same value the check below works out
        // again. Blocks 0 and 256 therefore share a value, and an overlap between two such blocks
        // shows only in the range check.
        std::memset(p, static_cast<int>(blocks.size() & 0xFF), size);
        blocks.emplace_back(p, size);
      }
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
      const unsigned char want = static_cast<unsigned char>(i & 0xFF);
      const auto &b = blocks[i];
      ASSERT_TRUE(
          std::all_of(b.first, b.first + b.second, [want](unsigned char c) { return c == want; }))
          << "block " << i << " of " << b.second << " bytes was overwritten";
    }
    // Ranges do not overlap (zero-sized blocks count as one byte: they must still be distinct).
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    for (const auto &b : blocks) {
      const uintptr_t at = reinterpret_cast<uintptr_t>(b.first);
      ranges.emplace_back(at, at + std::max<uint32_t>(b.second, 1));
    }
    // Once the ranges are sorted by start, comparing neighbours is enough: if each ends before the
    // next begins, no two of them overlap.
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) {
      ASSERT_LE(ranges[i - 1].second, ranges[i].first);
    }
    uint64_t asked = 0;
    for (const auto &b : blocks) {
      asked += b.second;
    }
    const OLEHostPoolStats stats = statsOf(pool.get());
    // Requested is the plain sum of the sizes asked for, without alignment padding, and a
    // zero-sized block adds nothing to it.
    EXPECT_EQ(stats.requested, asked);
    EXPECT_GE(stats.reserved, stats.requested);
    // The extra one is the pool record, which is live on the heap but not a chunk.
    EXPECT_EQ(stats.chunks + 1, heap.live.size()) << "every heap block is counted";
  }
  EXPECT_TRUE(heap.live.empty()) << "destroying the pool gives back every heap block";
  EXPECT_EQ(heap.badFrees, 0);
}

TEST(HostPool, LargeRequestGetsItsOwnBlockAndTheChunkStaysInUse) {
  CountingHeap heap;
  Pool pool(oleHostPoolNew(heap.allocator()));
  ASSERT_NE(pool, nullptr);
  unsigned char *small = static_cast<unsigned char *>(pool->alloc(pool.get(), 16));
  ASSERT_NE(small, nullptr);
  unsigned char *big = static_cast<unsigned char *>(pool->alloc(pool.get(), 8u << 20));
  ASSERT_NE(big, nullptr);
  std::memset(big, 0xAB, 8u << 20);
  // Taken after the 8 MiB block, so an unchanged count below means the next small block cost no
  // heap block.
  const size_t heapBlocks = heap.live.size();
  // The record still has room: the next small block comes right after the first.
  unsigned char *next = static_cast<unsigned char *>(pool->alloc(pool.get(), 16));
  // A distance of exactly 16 also shows that nothing is stored between two neighbouring blocks.
  EXPECT_EQ(next, small + 16);
  EXPECT_EQ(heap.live.size(), heapBlocks);
  EXPECT_EQ(big[(8u << 20) - 1], 0xAB);
}

TEST(HostPool, SmallRequestsFillRoomThatALargerOneLeftBehind) {
  CountingHeap heap;
  Pool pool(oleHostPoolNew(heap.allocator()));
  ASSERT_NE(pool, nullptr);
  ASSERT_NE(pool->alloc(pool.get(), 64), nullptr);
  // Does not fit what is left in the record: a chunk is taken.
  ASSERT_NE(pool->alloc(pool.get(), 4000), nullptr);
  // Taken after the chunk, so that equality below proves both small blocks came from room the pool
  // already had.
  const int allocs = heap.allocs;
  // What the record has left still serves small blocks, and they stay disjoint.
  unsigned char *a = static_cast<unsigned char *>(pool->alloc(pool.get(), 32));
  unsigned char *b = static_cast<unsigned char *>(pool->alloc(pool.get(), 32));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(heap.allocs, allocs);
  EXPECT_GE(b, a + 32);
}

TEST(HostPool, ChunksGrowSoManyBlocksNeedFewHeapBlocks) {
  CountingHeap heap;
  Pool pool(oleHostPoolNew(heap.allocator()));
  ASSERT_NE(pool, nullptr);
  // 64 MiB in 512-byte blocks: with chunks growing to a fixed cap, about 64 heap blocks plus the
  // growth steps; one heap block per request would be 131072.
  for (int i = 0; i < 131072; ++i) {
    ASSERT_NE(pool->alloc(pool.get(), 512), nullptr);
  }
  const OLEHostPoolStats stats = statsOf(pool.get());
  EXPECT_LT(stats.chunks, 200u);
  // 131072 * 512 is 67108864, which fits in 32 unsigned bits.
  EXPECT_EQ(stats.requested, 131072u * 512);
}

TEST(HostPool, FreeIsANoOpAndReallocOnlyAllocates) {
  Pool pool(oleHostPoolNew(nullptr)); // over the C heap
  ASSERT_NE(pool, nullptr);
  char *p = static_cast<char *>(pool->alloc(pool.get(), 32));
  ASSERT_NE(p, nullptr);
  std::strcpy(p, "still here");
  // Reading p after this call is valid only because a pool keeps its blocks until it is deleted;
  // over the plain heap it would not be.
  pool->free(pool.get(), p);
  EXPECT_STREQ(p, "still here");
  // Code that has to grow a pool block must allocate a new one and copy the contents itself; only
  // a null block is accepted, and then realloc acts like alloc.
  EXPECT_EQ(pool->realloc(pool.get(), p, 64), nullptr);
  EXPECT_STREQ(p, "still here") << "a refused realloc keeps the block";
  void *fresh = pool->realloc(pool.get(), nullptr, 64);
  EXPECT_NE(fresh, nullptr);
  EXPECT_TRUE(aligned16(fresh));
}

TEST(HostPool, HeapFailuresGiveNullAndLeaveThePoolUsable) {
  CountingHeap heap;
  {
    Pool pool(oleHostPoolNew(heap.allocator()));
    ASSERT_NE(pool, nullptr);
    // The heap now refuses from its next allocation on, until failFrom goes back to 0. Only
    // requests that need no new heap block can succeed meanwhile.
    heap.failFrom = heap.allocs + 1;
    EXPECT_EQ(pool->alloc(pool.get(), 4096), nullptr) << "needs a chunk";
    EXPECT_EQ(pool->alloc(pool.get(), 1u << 22), nullptr) << "needs a block of its own";
    EXPECT_NE(pool->alloc(pool.get(), 16), nullptr) << "the record still serves small blocks";
    heap.failFrom = 0;
    EXPECT_NE(pool->alloc(pool.get(), 4096), nullptr);
    // The two refused requests are not counted: 16 + 4096 is 4112.
    EXPECT_EQ(statsOf(pool.get()).requested, 16u + 4096u);
  }
  EXPECT_TRUE(heap.live.empty());

  // With the heap failing again, not even the pool record can be had, so creation gives null and
  // leaves nothing behind.
  heap.failFrom = heap.allocs + 1;
  EXPECT_EQ(oleHostPoolNew(heap.allocator()), nullptr);
  EXPECT_TRUE(heap.live.empty());
}

TEST(HostPool, StatsRefuseOtherAllocators) {
  OLEAllocator a;
  oleHostHeapAllocatorInit(&a);
  OLEHostPoolStats stats{};
  // The 42 shows that a refused query leaves the caller's struct as it was.
  stats.chunks = 42;
  // A heap allocator and a pool have the same type, so the call must tell them apart at run time.
  EXPECT_EQ(oleHostPoolStats(&a, &stats), 0);
  EXPECT_EQ(stats.chunks, 42u);
  EXPECT_EQ(oleHostPoolStats(nullptr, &stats), 0);
  oleHostPoolDelete(nullptr);
}

// ---- Host context ---------------------------------------------------------------------------

TEST(HostContext, IsZeroFilledBesideItsSlots) {
  OLEHostContext *host = oleHostContextNew();
  ASSERT_NE(host, nullptr);
  for (uintptr_t w : host->hostWords0) {
    EXPECT_EQ(w, 0u);
  }
  for (uintptr_t w : host->hostWords37) {
    EXPECT_EQ(w, 0u);
  }
  EXPECT_EQ(host->allocator.hostWord0, 0u);
  ASSERT_NE(host->allocator.alloc, nullptr);
  ASSERT_NE(host->allocator.free, nullptr);
  ASSERT_NE(host->allocator.realloc, nullptr);
  ASSERT_NE(host->poolCreate, nullptr);
  ASSERT_NE(host->poolDestroy, nullptr);

  void *block = host->allocator.alloc(&host->allocator, 128);
  ASSERT_NE(block, nullptr);
  block = host->allocator.realloc(&host->allocator, block, 4096);
  ASSERT_NE(block, nullptr);
  host->allocator.free(&host->allocator, block);
  oleHostContextDelete(host);
  oleHostContextDelete(nullptr);
}

TEST(HostContext, PoolCreateAsTheWriterCallsIt) {
  OLEHostContext *host = oleHostContextNew();
  ASSERT_NE(host, nullptr);
  // Starts at a value that success does not give, so the 0 below must have been written by the
  // call.
  int32_t status = -7;
  OLEAllocator *pool = host->poolCreate(host, 4096, 0, &status);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(status, 0);
  void *block = pool->alloc(pool, 512);
  EXPECT_NE(block, nullptr);
  EXPECT_TRUE(aligned16(block));
  OLEAllocator *other = host->poolCreate(host, 4096, 0, nullptr); // status is optional
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, pool);
  // The pools are separate: one can go while the other is still in use, and a null pool is
  // reported with 0 instead of 1.
  EXPECT_EQ(host->poolDestroy(host, other), 1);
  EXPECT_EQ(host->poolDestroy(host, pool), 1);
  EXPECT_EQ(host->poolDestroy(host, nullptr), 0);
  oleHostContextDelete(host);
}

TEST(HostContext, OverACallersHeapEverythingComesBack) {
  CountingHeap heap;
  OLEHostContext *host = oleHostContextNewWith(heap.allocator());
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(heap.live.size(), 1u) << "the context itself";
  // The embedded allocator forwards to the caller's heap.
  void *block = host->allocator.alloc(&host->allocator, 100);
  ASSERT_NE(block, nullptr);
  // The very pointer handed out is a live heap block, so the context adds no header or offset of
  // its own.
  EXPECT_EQ(heap.live.count(block), 1u);
  block = host->allocator.realloc(&host->allocator, block, 200);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(heap.live.count(block), 1u);
  host->allocator.free(&host->allocator, block);

  int32_t status = -1;
  OLEAllocator *pool = host->poolCreate(host, 4096, 0, &status);
  ASSERT_NE(pool, nullptr);
  // 300000 bytes in all, far more than a pool record holds, so chunks have to be taken. The count
  // of 2 below stands for the context and the pool record.
  for (int i = 0; i < 100; ++i) {
    ASSERT_NE(pool->alloc(pool, 3000), nullptr);
  }
  EXPECT_GT(heap.live.size(), 2u) << "the pool's chunks come from the caller's heap";
  host->poolDestroy(host, pool);
  // Destroying the pool returned its record and all its chunks; only the context is left.
  EXPECT_EQ(heap.live.size(), 1u);

  heap.failFrom = heap.allocs + 1;
  // Set to 0 so that the error code below cannot be left over from an earlier call.
  status = 0;
  EXPECT_EQ(host->poolCreate(host, 4096, 0, &status), nullptr);
  EXPECT_EQ(status, OLEERR_NOMEMORY);
  heap.failFrom = 0;

  oleHostContextDelete(host);
  EXPECT_TRUE(heap.live.empty());
  EXPECT_EQ(heap.badFrees, 0);
}

TEST(HostContext, NewWithRefusesNoHeap) {
  EXPECT_EQ(oleHostContextNewWith(nullptr), nullptr);
  CountingHeap heap;
  // On a fresh heap this makes the very first allocation fail, which is the one for the context.
  heap.failFrom = 1;
  EXPECT_EQ(oleHostContextNewWith(heap.allocator()), nullptr);
}

// Pools are made and destroyed at a high rate by the writer; eight threads doing so with their
// own contexts must not disturb each other.
TEST(HostContextThreads, EightThreadsMakeAndDestroyPools) {
  constexpr int kThreads = 8;
  // A thread that gets no context returns early and leaves its -1, which then fails the check for
  // 0 at the end.
  std::vector<int> failures(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own element, and the vector is not resized while they run, so no
    // lock is needed. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&failures, t] {
      OLEHostContext *host = oleHostContextNew();
      if (host == nullptr) {
        return;
      }
      int bad = 0;
      for (int round = 0; round < 2000; ++round) {
        int32_t status = 0;
        OLEAllocator *pool = host->poolCreate(host, 4096, 0, &status);
        if (pool == nullptr) {
          ++bad;
          continue;
        }
        unsigned char *name = static_cast<unsigned char *>(pool->alloc(pool, 20));
        unsigned char *block = static_cast<unsigned char *>(pool->alloc(pool, 512));
        if (name == nullptr || block == nullptr) {
          ++bad;
        } else {
          // Both blocks are filled before either is checked, so memory shared with another
          // thread's pool could show up as a changed last byte.
          std::memset(name, t, 20);
          std::memset(block, round & 0xFF, 512);
          if (name[19] != t || block[511] != (round & 0xFF)) {
            ++bad;
          }
        }
        // Reached also when one of the two blocks was refused; the pool gives back whatever it
        // handed out, so the blocks are not freed singly.
        host->poolDestroy(host, pool);
      }
      oleHostContextDelete(host);
      failures[t] = bad;
    });
  }
  for (std::thread &th : threads) {
    // The joins come before failures is read, which makes the threads' writes visible here.
    th.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
  }
}

} // namespace
