/*
 * Serves the three OLEAllocator slots from malloc while keeping a table of live blocks and their
 * sizes. Each slot function finds its object through from() and forwards to alloc, release or
 * resize. Those count the call first, then ask mustFail() and refused() whether to turn it down,
 * and change the table and byte totals only once a request succeeds.
 */
#include "support/counting_allocator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace olet {

CountingAllocator::CountingAllocator(FaultPlan *plan) : record_{}, plan_(plan) {
  record_.self = this;
  record_.allocator.alloc = &CountingAllocator::allocSlot;
  record_.allocator.free = &CountingAllocator::freeSlot;
  record_.allocator.realloc = &CountingAllocator::reallocSlot;
}

CountingAllocator::~CountingAllocator() {
  for (auto &block : blocks_) {
    std::free(block.first);
  }
}

CountingAllocator *CountingAllocator::from(OLEAllocator *allocator) {
  // Valid because allocator is the first member of Record, so both share one address; keep it
  // first.
  return reinterpret_cast<Record *>(allocator)->self;
}

void CountingAllocator::failNth(int n) {
  failAt_ = n;
  failOnward_ = false;
}

void CountingAllocator::failFrom(int n) {
  failAt_ = n;
  failOnward_ = true;
}

bool CountingAllocator::mustFail() {
  // The caller has already counted the current call, so n is 1 for the first one.
  const int n = calls();
  bool fail = failAt_ > 0 && (failOnward_ ? n >= failAt_ : n == failAt_);
  // The plan counts every call, even one already failing here.
  if (plan_ != nullptr && plan_->next()) {
    fail = true;
  }
  if (fail) {
    ++failures_;
  }
  return fail;
}

bool CountingAllocator::refused(uint32_t size, uint32_t replaced) {
  // The replaced block counts as gone: with a limit of 100 and 80 bytes live, growing a block from
  // 30 to 50 gives exactly 100 and passes.
  if (size > maxBlock_ || liveBytes_ - replaced + size > limitBytes_) {
    ++refusals_;
    return true;
  }
  return false;
}

void *CountingAllocator::alloc(uint32_t size) {
  ++allocCalls_;
  requested_.push_back(size);
  // mustFail() goes first, so an injected failure isn't also counted as a refusal.
  if (mustFail() || refused(size, 0)) {
    return nullptr;
  }
  // malloc(0) may return null, which would look like a failure.
  void *block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    return nullptr;
  }
  std::memset(block, kFill, size == 0 ? 1 : size);
  blocks_.emplace(block, size);
  liveBytes_ += size;
  peakBytes_ = std::max(peakBytes_, liveBytes_);
  return block;
}

void CountingAllocator::release(void *block) {
  ++freeCalls_;
  if (block == nullptr) {
    return;
  }
  auto it = blocks_.find(block);
  if (it == blocks_.end()) {
    ++badFrees_;
    return;
  }
  std::memset(block, kFreed, it->second == 0 ? 1 : it->second);
  liveBytes_ -= it->second;
  blocks_.erase(it);
  std::free(block);
}

void *CountingAllocator::resize(void *block, uint32_t size) {
  ++reallocCalls_;
  requested_.push_back(size);
  // Asked before the block is looked up, so a call with a bad block still advances the plan.
  const bool fail = mustFail();
  std::unordered_map<void *, uint32_t>::iterator it = blocks_.end();
  if (block != nullptr) {
    it = blocks_.find(block);
    if (it == blocks_.end()) {
      ++badFrees_;
      return nullptr;
    }
  }
  if (fail || refused(size, block == nullptr ? 0 : it->second)) {
    return nullptr;
  }
  void *fresh = std::malloc(size == 0 ? 1 : size);
  if (fresh == nullptr) {
    return nullptr;
  }
  std::memset(fresh, kFill, size == 0 ? 1 : size);
  if (block != nullptr) {
    // Copied out because erase() invalidates the iterator.
    const uint32_t old = it->second;
    std::memcpy(fresh, block, std::min(old, size));
    std::memset(block, kFreed, old == 0 ? 1 : old);
    liveBytes_ -= old;
    blocks_.erase(it);
    std::free(block);
  }
  blocks_.emplace(fresh, size);
  liveBytes_ += size;
  // The old size is already subtracted, so the peak leaves out the moment when both blocks exist.
  peakBytes_ = std::max(peakBytes_, liveBytes_);
  return fresh;
}

std::vector<uint32_t> CountingAllocator::liveSizes() const {
  std::vector<uint32_t> sizes;
  sizes.reserve(blocks_.size());
  for (const auto &block : blocks_) {
    sizes.push_back(block.second);
  }
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

bool CountingAllocator::owns(const void *block) const {
  return blocks_.count(const_cast<void *>(block)) != 0;
}

uint32_t CountingAllocator::sizeOf(const void *block) const {
  auto it = blocks_.find(const_cast<void *>(block));
  return it == blocks_.end() ? 0 : it->second;
}

::testing::AssertionResult CountingAllocator::allReturned() const {
  if (blocks_.empty() && badFrees_ == 0) {
    return ::testing::AssertionSuccess();
  }
  std::ostringstream out;
  out << live() << " block(s) not returned (" << liveBytes_ << " bytes)";
  if (!blocks_.empty()) {
    out << ", sizes:";
    int shown = 0;
    // Sorted sizes keep the message the same from run to run, whatever the table's order.
    for (uint32_t size : liveSizes()) {
      if (++shown > 32) {
        out << " ...";
        break;
      }
      out << ' ' << size;
    }
  }
  out << "; " << badFrees_ << " bad free(s)";
  return ::testing::AssertionFailure() << out.str();
}

void *OLE_CALL CountingAllocator::allocSlot(OLEAllocator *self, uint32_t size) {
  return from(self)->alloc(size);
}

int32_t OLE_CALL CountingAllocator::freeSlot(OLEAllocator *self, void *block) {
  from(self)->release(block);
  // Reports success even for a bad free; badFrees() is where it shows.
  return 1;
}

void *OLE_CALL CountingAllocator::reallocSlot(OLEAllocator *self, void *block, uint32_t size) {
  return from(self)->resize(block, size);
}

} // namespace olet
