// An OLEAllocator over malloc that accounts for every block and fails on demand.
#ifndef LMOLEFIO_TESTS_SUPPORT_COUNTING_ALLOCATOR_H
#define LMOLEFIO_TESTS_SUPPORT_COUNTING_ALLOCATOR_H

#include "lmolefio.h"
#include "support/fault_plan.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace olet {

// Every block handed out is filled with kFill (0xA5) so that code relying on zeroed memory shows
// up; a block is filled with kFreed before it goes back to malloc. alloc(0) gives a distinct
// non-null block. realloc has C semantics: realloc(null, n) allocates, and a failed realloc keeps
// the old block; a successful one always moves the block, so stale pointers are caught. free(null)
// is ignored. Freeing or reallocating a block this allocator never gave, or gave and took back,
// is recorded as a bad free and otherwise ignored (realloc then returns null): it never crashes.
//
// Failures: alloc and realloc calls are counted together (calls()); failNth/failFrom pick which
// ones return null. An attached FaultPlan is consulted on every alloc and realloc as well.
//
// The destructor releases whatever is still live without complaint; tests assert allReturned().
class CountingAllocator {
public:
  static constexpr uint8_t kFill = 0xA5;
  static constexpr uint8_t kFreed = 0xDD;

  explicit CountingAllocator(FaultPlan *plan = nullptr);
  ~CountingAllocator();
  CountingAllocator(const CountingAllocator &) = delete;
  CountingAllocator &operator=(const CountingAllocator &) = delete;

  // The record to hand to the library.
  OLEAllocator *allocator() { return &record_.allocator; }
  operator OLEAllocator *() { return allocator(); }
  static CountingAllocator *from(OLEAllocator *allocator);

  // The operations behind the slots, also usable directly (the counting host forwards to them).
  void *alloc(uint32_t size);
  void release(void *block);
  void *resize(void *block, uint32_t size);

  // The nth alloc/realloc call (1-based) returns null; failFrom: every call from the nth on.
  // 0 clears.
  void failNth(int n);
  void failFrom(int n);
  void attach(FaultPlan *plan) { plan_ = plan; }
  // Requests above maxBlock bytes, or that would take the live bytes above limitBytes, return
  // null (counted in refusals(), not in failures()). Defaults: 1 GiB and no limit.
  void setMaxBlock(uint32_t maxBlock) { maxBlock_ = maxBlock; }
  void setLimitBytes(size_t limitBytes) { limitBytes_ = limitBytes; }
  int refusals() const { return refusals_; }

  int calls() const { return allocCalls_ + reallocCalls_; }
  int allocCalls() const { return allocCalls_; }
  int reallocCalls() const { return reallocCalls_; }
  int freeCalls() const { return freeCalls_; }
  int failures() const { return failures_; }
  long live() const { return static_cast<long>(blocks_.size()); }
  size_t liveBytes() const { return liveBytes_; }
  size_t peakBytes() const { return peakBytes_; }
  int badFrees() const { return badFrees_; }
  // The size of every alloc/realloc request, in call order (failed ones included).
  const std::vector<uint32_t> &requestedSizes() const { return requested_; }
  // Sizes of the blocks still live (unordered).
  std::vector<uint32_t> liveSizes() const;
  // Whether block is a live block of this allocator, and its size (0 if not).
  bool owns(const void *block) const;
  uint32_t sizeOf(const void *block) const;

  // live() == 0 and badFrees() == 0; the message lists the sizes of leaked blocks.
  ::testing::AssertionResult allReturned() const;

private:
  struct Record {
    OLEAllocator allocator;
    CountingAllocator *self;
  };
  bool mustFail();
  bool refused(uint32_t size, uint32_t replaced);

  static void *OLE_CALL allocSlot(OLEAllocator *self, uint32_t size);
  static int32_t OLE_CALL freeSlot(OLEAllocator *self, void *block);
  static void *OLE_CALL reallocSlot(OLEAllocator *self, void *block, uint32_t size);

  Record record_;
  FaultPlan *plan_ = nullptr;
  int failAt_ = 0;
  bool failOnward_ = false;
  int allocCalls_ = 0;
  int reallocCalls_ = 0;
  int freeCalls_ = 0;
  int failures_ = 0;
  int badFrees_ = 0;
  int refusals_ = 0;
  uint32_t maxBlock_ = 1u << 30;
  size_t limitBytes_ = static_cast<size_t>(-1);
  size_t liveBytes_ = 0;
  size_t peakBytes_ = 0;
  std::unordered_map<void *, uint32_t> blocks_;
  std::vector<uint32_t> requested_;
};

} // namespace olet

#endif
