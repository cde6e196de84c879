/*
 * Fills the function slots of an OLEHostContext with static functions and routes a call back to
 * the C++ object through a self pointer stored beside the record. Heap calls go on to a
 * CountingAllocator, while pool calls work on Pool objects that the host owns. Pool creation and
 * pool allocation first take a number, then ask the Nth/From setting and the FaultPlan whether to
 * fail, and then do the work. Misuse adds a message to violations_, which allReturned() weighs
 * together with the heap's state and the live pool count.
 */
#include "support/counting_host.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace olet {

// A pool outlives its poolDestroy: the blocks go, but the object stays in pools_ with live false,
// so a late call through the old pointer can still be reported. The allocator must stay the first
// member of Record, because the pool slots cast its address straight back to a Record.
struct CountingHost::Pool {
  struct Record {
    OLEAllocator allocator;
    Pool *self;
  };
  Record record{};
  CountingHost *owner = nullptr;
  int number = 0;
  bool live = true;
  // Sum of the requested sizes, so alloc(0) adds nothing here although it takes a block.
  size_t bytes = 0;
  std::vector<void *> blocks;
};

namespace {

// With at 3, the exact form matches call 3 alone and the onward form 3, 4, 5 and so on. An at of 0
// matches nothing, which is how a setting is cleared.
bool hit(int n, int at, bool onward) {
  return at > 0 && (onward ? n >= at : n == at);
}

} // namespace

// record_{} zeroes the host words that hostWordsIntact() later checks. heap_ gets the same plan,
// so heap and pool calls share one numbering.
CountingHost::CountingHost(FaultPlan *plan) : record_{}, heap_(plan), plan_(plan) {
  record_.self = this;
  record_.host.allocator.alloc = &CountingHost::heapAlloc;
  record_.host.allocator.free = &CountingHost::heapFree;
  record_.host.allocator.realloc = &CountingHost::heapRealloc;
  record_.host.poolCreate = &CountingHost::poolCreateSlot;
  record_.host.poolDestroy = &CountingHost::poolDestroySlot;
}

// Destroyed pools have an empty block list, so this frees just the blocks of pools still live.
CountingHost::~CountingHost() {
  for (auto &pool : pools_) {
    for (void *block : pool->blocks) {
      std::free(block);
    }
  }
}

CountingHost *CountingHost::from(OLEHostContext *host) {
  return reinterpret_cast<Record *>(host)->self;
}

CountingHost *CountingHost::fromAllocator(OLEAllocator *embedded) {
  // The embedded allocator lies inside the host record, itself the first member of Record.
  auto *bytes = reinterpret_cast<unsigned char *>(embedded);
  auto *record = reinterpret_cast<Record *>(bytes - offsetof(Record, host) -
                                            offsetof(OLEHostContext, allocator));
  return record->self;
}

void CountingHost::attach(FaultPlan *plan) {
  plan_ = plan;
  heap_.attach(plan);
}

// The Nth and From forms share the same two fields, so a later call replaces the earlier setting.
// n is compared with the count since construction, not since this call.
void CountingHost::failPoolCreateNth(int n) {
  createFailAt_ = n;
  createFailOnward_ = false;
}
void CountingHost::failPoolCreateFrom(int n) {
  createFailAt_ = n;
  createFailOnward_ = true;
}
void CountingHost::failPoolAllocNth(int n) {
  allocFailAt_ = n;
  allocFailOnward_ = false;
}
void CountingHost::failPoolAllocFrom(int n) {
  allocFailAt_ = n;
  allocFailOnward_ = true;
}

long CountingHost::livePools() const {
  return livePools_;
}

bool CountingHost::hostWordsIntact() const {
  const OLEHostContext &h = record_.host;
  for (uintptr_t w : h.hostWords0) {
    if (w != 0) {
      return false;
    }
  }
  for (uintptr_t w : h.hostWords37) {
    if (w != 0) {
      return false;
    }
  }
  return h.allocator.hostWord0 == 0;
}

void CountingHost::violation(std::string what) {
  violations_.push_back(std::move(what));
}

::testing::AssertionResult CountingHost::allReturned() const {
  ::testing::AssertionResult heap = heap_.allReturned();
  const long pools = livePools();
  if (heap && pools == 0 && violations_.empty()) {
    return ::testing::AssertionSuccess();
  }
  // The heap part appears when the heap objects, and at most 16 violations are listed after their
  // full count.
  std::ostringstream out;
  if (!heap) {
    out << "heap: " << heap.message() << "; ";
  }
  out << pools << " pool(s) not destroyed (" << poolBytesLive_ << " bytes)";
  out << "; " << violations_.size() << " violation(s)";
  for (size_t i = 0; i < violations_.size() && i < 16; ++i) {
    out << "\n  " << violations_[i];
  }
  return ::testing::AssertionFailure() << out.str();
}

void *OLE_CALL CountingHost::heapAlloc(OLEAllocator *self, uint32_t size) {
  return fromAllocator(self)->heap_.alloc(size);
}

int32_t OLE_CALL CountingHost::heapFree(OLEAllocator *self, void *block) {
  fromAllocator(self)->heap_.release(block);
  // The slot reports success even for a bad pointer; the complaint is kept in heap_.
  return 1;
}

void *OLE_CALL CountingHost::heapRealloc(OLEAllocator *self, void *block, uint32_t size) {
  return fromAllocator(self)->heap_.resize(block, size);
}

OLEAllocator *OLE_CALL CountingHost::poolCreateSlot(OLEHostContext *host, int32_t chunkSize,
                                                    int32_t flags, int32_t *status) {
  CountingHost *h = from(host);
  const int n = ++h->poolCreates_;
  if (chunkSize != 4096 || flags != 0) {
    std::ostringstream out;
    out << "poolCreate #" << n << " called with (" << chunkSize << ", " << flags
        << "), expected (4096, 0)";
    h->violation(out.str());
  }
  if (status == nullptr) {
    std::ostringstream out;
    out << "poolCreate #" << n << " called with a null status pointer";
    h->violation(out.str());
  }
  bool fail = hit(n, h->createFailAt_, h->createFailOnward_);
  // The plan is asked even when the host's own setting already failed the call, so its numbering
  // does not depend on that setting.
  if (h->plan_ != nullptr && h->plan_->next()) {
    fail = true;
  }
  if (fail) {
    if (status != nullptr) {
      *status = OLEERR_NOMEMORY;
    }
    return nullptr;
  }
  auto pool = std::make_unique<Pool>();
  pool->record.self = pool.get();
  pool->record.allocator.alloc = &CountingHost::poolAlloc;
  pool->record.allocator.free = &CountingHost::poolFree;
  pool->record.allocator.realloc = &CountingHost::poolRealloc;
  pool->owner = h;
  pool->number = n;
  // The Pool stays at this address when pools_ grows, since the vector holds just the owning
  // pointer. That keeps the index and the caller's pointer valid.
  OLEAllocator *result = &pool->record.allocator;
  h->poolIndex_.emplace(result, pool.get());
  h->pools_.push_back(std::move(pool));
  ++h->livePools_;
  if (status != nullptr) {
    *status = 0;
  }
  return result;
}

int32_t OLE_CALL CountingHost::poolDestroySlot(OLEHostContext *host, OLEAllocator *pool) {
  CountingHost *h = from(host);
  ++h->poolDestroys_;
  // Identify the pool by address among those made here before touching it.
  auto it = h->poolIndex_.find(pool);
  if (it == h->poolIndex_.end()) {
    h->violation(pool == nullptr ? "poolDestroy of a null pool" : "poolDestroy of an unknown pool");
    return 0;
  }
  Pool &p = *it->second;
  if (!p.live) {
    std::ostringstream out;
    out << "poolDestroy of pool #" << p.number << ", already destroyed";
    h->violation(out.str());
    return 0;
  }
  for (void *block : p.blocks) {
    std::free(block);
  }
  p.blocks.clear();
  p.blocks.shrink_to_fit();
  h->poolBytesLive_ -= p.bytes;
  p.bytes = 0;
  // The index entry is kept, which lets a second destroy be told apart from an unknown pool.
  p.live = false;
  --h->livePools_;
  return 1;
}

void *OLE_CALL CountingHost::poolAlloc(OLEAllocator *self, uint32_t size) {
  Pool *p = reinterpret_cast<Pool::Record *>(self)->self;
  CountingHost *h = p->owner;
  // Numbered across all pools of the host, calls on a destroyed pool included.
  const int n = ++h->poolAllocCalls_;
  bool fail = hit(n, h->allocFailAt_, h->allocFailOnward_);
  if (h->plan_ != nullptr && h->plan_->next()) {
    fail = true;
  }
  if (!p->live) {
    std::ostringstream out;
    out << "alloc(" << size << ") on pool #" << p->number << " after its destruction";
    h->violation(out.str());
    return nullptr;
  }
  if (fail || size > (1u << 30)) {
    return nullptr;
  }
  // malloc(0) may return null, which would look like a failure, so a zero request takes one byte.
  void *block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    return nullptr;
  }
  std::memset(block, CountingAllocator::kFill, size == 0 ? 1 : size);
  p->blocks.push_back(block);
  p->bytes += size;
  h->poolBytesLive_ += size;
  h->peakPoolBytes_ = std::max(h->peakPoolBytes_, h->poolBytesLive_);
  return block;
}

// The block stays in the pool's list and is freed with the pool.
int32_t OLE_CALL CountingHost::poolFree(OLEAllocator *self, void *block) {
  Pool *p = reinterpret_cast<Pool::Record *>(self)->self;
  std::ostringstream out;
  out << "free(" << block << ") on pool #" << p->number;
  p->owner->violation(out.str());
  return 0;
}

// Null is returned but the old block remains valid and owned by the pool.
void *OLE_CALL CountingHost::poolRealloc(OLEAllocator *self, void *block, uint32_t size) {
  Pool *p = reinterpret_cast<Pool::Record *>(self)->self;
  std::ostringstream out;
  out << "realloc(" << block << ", " << size << ") on pool #" << p->number;
  p->owner->violation(out.str());
  return nullptr;
}

} // namespace olet
