/*
 * Implements an OLEIoObject over a byte vector, with static slot functions that find their FakeIo
 * through a self pointer beside the record. A slot first passes through forcedFailure(), which
 * counts the call and decides whether a rule or the FaultPlan makes it fail. Otherwise it acts on
 * the shared position, bytes and open state. Either way it ends by logging its arguments and
 * result through record(), so the log and the counts stay in step.
 */
#include "support/fake_io.h"

#include <cstring>
#include <limits>

namespace olet {

FakeIo::FakeIo(std::vector<uint8_t> bytes, FaultPlan *plan)
    : record_{}, bytes_(std::move(bytes)), plan_(plan) {
  record_.self = this;
  // The cast relies on the Slot enumerators running from 0 to kSlotCount - 1 without gaps.
  for (int s = 0; s < kSlotCount; ++s) {
    installSlot(static_cast<Slot>(s));
  }
}

FakeIo *FakeIo::from(OLEIoObject *io) {
  // io is the first member of a standard-layout Record, so the two addresses coincide.
  return reinterpret_cast<Record *>(io)->self;
}

void FakeIo::installSlot(Slot slot) {
  OLEIoObject &r = record_.io;
  switch (slot) {
  case Slot::Open:
    r.open = &FakeIo::openSlot;
    break;
  case Slot::Read:
    r.read = &FakeIo::readSlot;
    break;
  case Slot::Write:
    r.write = &FakeIo::writeSlot;
    break;
  case Slot::Seek:
    r.seek = &FakeIo::seekSlot;
    break;
  case Slot::Tell:
    r.tell = &FakeIo::tellSlot;
    break;
  case Slot::Close:
    r.close = &FakeIo::closeSlot;
    break;
  case Slot::Extra:
    r.extra = &FakeIo::extraSlot;
    break;
  }
}

// Changes the pointer alone; the slot's count, log and failure rules stay as they are.
void FakeIo::setNull(Slot slot) {
  OLEIoObject &r = record_.io;
  switch (slot) {
  case Slot::Open:
    r.open = nullptr;
    break;
  case Slot::Read:
    r.read = nullptr;
    break;
  case Slot::Write:
    r.write = nullptr;
    break;
  case Slot::Seek:
    r.seek = nullptr;
    break;
  case Slot::Tell:
    r.tell = nullptr;
    break;
  case Slot::Close:
    r.close = nullptr;
    break;
  case Slot::Extra:
    r.extra = nullptr;
    break;
  }
}

// Restoring Write fills it at once, even while openFillsWrite_ is on and no open has succeeded.
void FakeIo::restore(Slot slot) {
  installSlot(slot);
}

// Turning it off does not bring the function back: a write slot that is null stays null until
// restore(Slot::Write).
void FakeIo::setOpenFillsWrite(bool on) {
  openFillsWrite_ = on;
  if (on) {
    record_.io.write = nullptr;
  }
}

// Rules are matched against these counts, so after this a failNth for call 2 applies to the second
// call from here. An attached FaultPlan keeps its own count.
void FakeIo::clearCalls() {
  calls_.clear();
  for (int &c : counts_) {
    c = 0;
  }
}

// Rules add up rather than replace one another. If several match the same call, the one added
// first gives the result.
void FakeIo::failNth(Slot slot, int n, int32_t result) {
  rules_.push_back(Rule{slot, n, false, result});
}

void FakeIo::failFrom(Slot slot, int n, int32_t result) {
  rules_.push_back(Rule{slot, n, true, result});
}

void FakeIo::clearFailures() {
  rules_.clear();
}

void FakeIo::fillHostWords(uintptr_t value) {
  OLEIoObject &r = record_.io;
  r.tag = r.subtag = r.hostWord2 = r.hostWord3 = r.hostWord5 = r.hostWord7 = value;
  r.owner = r.base = reinterpret_cast<void *>(value);
  r.hostWord15 = r.hostWord16 = value;
  // Remembered so that hostWordsIntact() can compare the words with the last fill instead of with
  // zero.
  hostWordValue_ = value;
}

bool FakeIo::hostWordsIntact() const {
  const OLEIoObject &r = record_.io;
  const uintptr_t v = hostWordValue_;
  return r.tag == v && r.subtag == v && r.hostWord2 == v && r.hostWord3 == v &&
         reinterpret_cast<uintptr_t>(r.owner) == v && r.hostWord5 == v &&
         reinterpret_cast<uintptr_t>(r.base) == v && r.hostWord7 == v && r.hostWord15 == v &&
         r.hostWord16 == v;
}

// Leaves *result untouched when the call may go ahead, so callers preset it to their success
// value.
bool FakeIo::forcedFailure(Slot slot, int32_t *result) {
  // Counted before the rules are consulted, so that "the nth call" includes failed ones.
  const int n = ++counts_[static_cast<int>(slot)];
  bool fail = false;
  for (const Rule &rule : rules_) {
    if (rule.slot == slot && rule.from > 0 && (rule.onward ? n >= rule.from : n == rule.from)) {
      *result = rule.result;
      fail = true;
      break;
    }
  }
  // next() stands before !fail so that the plan counts the call even when a rule has already
  // failed it. The rule's result then stands.
  if (plan_ != nullptr && plan_->next() && !fail) {
    *result = slot == Slot::Tell ? -1 : 0;
    fail = true;
  }
  return fail;
}

void FakeIo::record(Slot slot, int32_t a, int32_t b, int32_t result) {
  calls_.push_back(Call{slot, a, b, result});
}

int32_t OLE_CALL FakeIo::openSlot(OLEIoObject *self) {
  FakeIo *f = from(self);
  int32_t result = 1;
  if (!f->forcedFailure(Slot::Open, &result)) {
    f->open_ = true;
    if (f->openFillsWrite_) {
      f->record_.io.write = &FakeIo::writeSlot;
    }
  }
  f->record(Slot::Open, 0, 0, result);
  return result;
}

int32_t OLE_CALL FakeIo::readSlot(OLEIoObject *self, void *buffer, int32_t length) {
  FakeIo *f = from(self);
  int32_t forced = 0;
  int32_t result = 0;
  const bool failed = f->forcedFailure(Slot::Read, &forced);
  // The position may lie past the end of the data, which makes this negative; it is then treated
  // as nothing left.
  int64_t available = static_cast<int64_t>(f->bytes_.size()) - f->position_;
  if (available < 0) {
    available = 0;
  }
  int64_t n = length > 0 ? length : 0;
  if (n > available) {
    n = available;
  }
  if (failed) {
    // A forced short read copies what it claims, as far as the data reaches.
    result = forced;
    // With length 8 and a forced 3, three bytes are copied and 3 returned; if two are left, both
    // become 2. A forced value outside 1 to length, such as -1, is returned as it is and copies
    // nothing.
    n = (forced > 0 && forced <= length) ? forced : 0;
    if (n > available) {
      n = available;
      result = static_cast<int32_t>(n);
    }
  } else {
    result = static_cast<int32_t>(n);
  }
  if (n > 0) {
    std::memcpy(buffer, f->bytes_.data() + f->position_, static_cast<size_t>(n));
    f->position_ += static_cast<int32_t>(n);
  }
  f->record(Slot::Read, length, 0, result);
  return result;
}

int32_t OLE_CALL FakeIo::writeSlot(OLEIoObject *self, const void *buffer, int32_t length) {
  FakeIo *f = from(self);
  int32_t result = 1;
  if (!f->forcedFailure(Slot::Write, &result)) {
    // The sum is taken in 64 bits so that it cannot wrap, and the limit keeps position_ within
    // int32_t. A zero length passes and changes nothing.
    if (length < 0 ||
        static_cast<int64_t>(f->position_) + length > std::numeric_limits<int32_t>::max()) {
      result = 0;
    } else if (length > 0) {
      const size_t end = static_cast<size_t>(f->position_) + static_cast<size_t>(length);
      // Growing comes before data() is taken, as resize may move the buffer. With 8 bytes,
      // position 10 and length 1, end is 11 and the new bytes start as zeros.
      if (f->bytes_.size() < end) {
        f->bytes_.resize(end);
      }
      std::memcpy(f->bytes_.data() + f->position_, buffer, static_cast<size_t>(length));
      f->position_ += length;
    }
  }
  f->record(Slot::Write, length, 0, result);
  return result;
}

int32_t OLE_CALL FakeIo::seekSlot(OLEIoObject *self, int32_t offset, int32_t whence) {
  FakeIo *f = from(self);
  int32_t result = 1;
  if (!f->forcedFailure(Slot::Seek, &result)) {
    int64_t base = 0;
    bool ok = true;
    switch (whence) {
    case 0:
      base = 0;
      break;
    case 1:
      base = f->position_;
      break;
    case 2:
      base = static_cast<int64_t>(f->bytes_.size());
      break;
    default:
      ok = false;
    }
    // Computed in 64 bits: 0x7FFFFFF0 + 0x20 gives 0x80000010, which is above INT32_MAX and fails
    // instead of wrapping to a negative position.
    const int64_t target = base + offset;
    if (!ok || target < 0 || target > std::numeric_limits<int32_t>::max()) {
      result = 0;
    } else {
      f->position_ = static_cast<int32_t>(target);
    }
  }
  f->record(Slot::Seek, offset, whence, result);
  return result;
}

int32_t OLE_CALL FakeIo::tellSlot(OLEIoObject *self) {
  FakeIo *f = from(self);
  int32_t result = 0;
  if (!f->forcedFailure(Slot::Tell, &result)) {
    result = f->position_;
  }
  f->record(Slot::Tell, 0, 0, result);
  return result;
}

// Closing succeeds even if open was not called; a forced failure leaves the open state as it was.
int32_t OLE_CALL FakeIo::closeSlot(OLEIoObject *self) {
  FakeIo *f = from(self);
  int32_t result = 1;
  if (!f->forcedFailure(Slot::Close, &result)) {
    f->open_ = false;
  }
  f->record(Slot::Close, 0, 0, result);
  return result;
}

int32_t OLE_CALL FakeIo::extraSlot(OLEIoObject *self, uint32_t a, uint32_t b) {
  FakeIo *f = from(self);
  int32_t result = 0;
  // The return value is not needed, since there is no work to skip; the call is made for its count
  // and for a forced result.
  f->forcedFailure(Slot::Extra, &result);
  f->record(Slot::Extra, static_cast<int32_t>(a), static_cast<int32_t>(b), result);
  return result;
}

} // namespace olet
