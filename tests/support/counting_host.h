// An OLEHostContext whose allocator and pools account for every block and fail on demand.
#ifndef LMOLEFIO_TESTS_SUPPORT_COUNTING_HOST_H
#define LMOLEFIO_TESTS_SUPPORT_COUNTING_HOST_H

#include "lmolefio.h"
#include "support/counting_allocator.h"
#include "support/fault_plan.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace olet {

// The embedded allocator is a CountingAllocator (heap()). poolCreate makes a counting pool: an
// OLEAllocator whose alloc gives malloc'd blocks filled with 0xA5 (alloc(0) a distinct non-null
// block) and whose free and realloc only record a violation, because the library must never give
// pool blocks back one by one. poolDestroy releases a pool with all its blocks. Violations, each
// recorded with a message: a poolCreate whose arguments are not (4096, 0) or whose status pointer
// is null; free or realloc on a pool; alloc on a destroyed pool (returns null); poolDestroy of
// an unknown or already destroyed pool. Pool records stay readable until the host is destroyed,
// so a stale pool pointer is reported, not a crash.
//
// Counted calls for the FaultPlan: heap alloc/realloc, poolCreate, pool alloc. A forced
// poolCreate failure returns null (status set to OLEERR_NOMEMORY); a pool alloc failure null.
//
// The host words (everything but the allocator's slots and the two pool slots) start zero;
// hostWordsIntact() tells whether they still are.
class CountingHost {
public:
  explicit CountingHost(FaultPlan *plan = nullptr);
  ~CountingHost();
  CountingHost(const CountingHost &) = delete;
  CountingHost &operator=(const CountingHost &) = delete;

  OLEHostContext *host() { return &record_.host; }
  operator OLEHostContext *() { return host(); }
  static CountingHost *from(OLEHostContext *host);

  // The embedded allocator's bookkeeping (its record is host()->allocator, not heap().allocator()).
  CountingAllocator &heap() { return heap_; }
  const CountingAllocator &heap() const { return heap_; }

  // Attaches the plan to the pools and to heap().
  void attach(FaultPlan *plan);

  // The nth poolCreate (1-based) / the nth pool alloc across all pools returns null. 0 clears.
  void failPoolCreateNth(int n);
  void failPoolCreateFrom(int n);
  void failPoolAllocNth(int n);
  void failPoolAllocFrom(int n);

  int poolCreates() const { return poolCreates_; } // calls, failed ones included
  int poolDestroys() const { return poolDestroys_; }
  long livePools() const;
  int poolAllocCalls() const { return poolAllocCalls_; }
  size_t poolBytesLive() const { return poolBytesLive_; }
  size_t peakPoolBytes() const { return peakPoolBytes_; }
  int violations() const { return static_cast<int>(violations_.size()); }
  const std::vector<std::string> &violationLog() const { return violations_; }

  bool hostWordsIntact() const;

  // heap().allReturned(), no live pool and no violation.
  ::testing::AssertionResult allReturned() const;

private:
  struct Record {
    OLEHostContext host;
    CountingHost *self;
  };
  struct Pool;

  static CountingHost *fromAllocator(OLEAllocator *embedded);
  void violation(std::string what);

  static void *OLE_CALL heapAlloc(OLEAllocator *self, uint32_t size);
  static int32_t OLE_CALL heapFree(OLEAllocator *self, void *block);
  static void *OLE_CALL heapRealloc(OLEAllocator *self, void *block, uint32_t size);
  static OLEAllocator *OLE_CALL poolCreateSlot(OLEHostContext *host, int32_t chunkSize,
                                               int32_t flags, int32_t *status);
  static int32_t OLE_CALL poolDestroySlot(OLEHostContext *host, OLEAllocator *pool);
  static void *OLE_CALL poolAlloc(OLEAllocator *self, uint32_t size);
  static int32_t OLE_CALL poolFree(OLEAllocator *self, void *block);
  static void *OLE_CALL poolRealloc(OLEAllocator *self, void *block, uint32_t size);

  Record record_;
  CountingAllocator heap_;
  FaultPlan *plan_ = nullptr;
  std::vector<std::unique_ptr<Pool>> pools_;
  std::unordered_map<const OLEAllocator *, Pool *> poolIndex_;
  long livePools_ = 0;
  int createFailAt_ = 0;
  bool createFailOnward_ = false;
  int allocFailAt_ = 0;
  bool allocFailOnward_ = false;
  int poolCreates_ = 0;
  int poolDestroys_ = 0;
  int poolAllocCalls_ = 0;
  size_t poolBytesLive_ = 0;
  size_t peakPoolBytes_ = 0;
  std::vector<std::string> violations_;
};

} // namespace olet

#endif
