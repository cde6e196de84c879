// An in-memory OLEIoObject that records every call and fails on demand.
#ifndef LMOLEFIO_TESTS_SUPPORT_FAKE_IO_H
#define LMOLEFIO_TESTS_SUPPORT_FAKE_IO_H

#include "lmolefio.h"
#include "support/fault_plan.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace olet {

// Reads and writes a byte vector at a tracked position. Writes overwrite and grow the vector
// (a gap left by a seek past the end reads back as zeros); reads past the end return fewer bytes.
// Seek takes whence 0, 1 or 2 and fails (0) when the position would be negative or beyond
// INT32_MAX, or whence is anything else. The slots do not require open to have been called.
//
// A forced failure (failNth, failFrom or the FaultPlan) does nothing and returns the given result:
// 0 by default, which is failure for open, seek and write and an empty read. A FaultPlan failure
// returns 0, and -1 for tell. A read failure with 0 < result <= length copies result bytes (as
// far as the data reaches, the result shrinking with it) and advances by that many: a short read.
class FakeIo {
public:
  enum class Slot { Open, Read, Write, Seek, Tell, Close, Extra };
  static constexpr int kSlotCount = 7;

  // One call as made: a and b are the arguments (read/write: length and 0; seek: offset and
  // whence; others 0 and 0; extra: its two words), result what the slot returned.
  struct Call {
    Slot slot;
    int32_t a;
    int32_t b;
    int32_t result;
  };

  explicit FakeIo(std::vector<uint8_t> bytes = {}, FaultPlan *plan = nullptr);
  FakeIo(const FakeIo &) = delete;
  FakeIo &operator=(const FakeIo &) = delete;

  // The record to hand to the library; stays valid for the life of this object.
  OLEIoObject *io() { return &record_.io; }
  // The FakeIo behind a record obtained from io().
  static FakeIo *from(OLEIoObject *io);

  std::vector<uint8_t> &bytes() { return bytes_; }
  const std::vector<uint8_t> &bytes() const { return bytes_; }
  int32_t position() const { return position_; }
  void setPosition(int32_t position) { position_ = position; }

  int count(Slot slot) const { return counts_[static_cast<int>(slot)]; }
  const std::vector<Call> &calls() const { return calls_; }
  // Forgets the recorded calls and counts (not the failure settings).
  void clearCalls();

  // The nth call of slot (1-based) returns result and does nothing (see the class comment).
  void failNth(Slot slot, int n, int32_t result = 0);
  // Every call of slot from the nth on returns result and does nothing.
  void failFrom(Slot slot, int n, int32_t result = 0);
  // Drops every failNth / failFrom rule.
  void clearFailures();

  // Sets a slot pointer to null, or back to its function.
  void setNull(Slot slot);
  void restore(Slot slot);

  // When on, the write slot starts null and a successful open fills it in. Turning it on nulls the
  // write slot at once.
  void setOpenFillsWrite(bool on);

  // Open and close counting: open sets the state, close clears it.
  bool isOpen() const { return open_; }

  void attach(FaultPlan *plan) { plan_ = plan; }

  // Fills the host-owned words (0 to 7, 15, 16) with value; hostWordsIntact tells whether they
  // still hold the last value set (0 initially).
  void fillHostWords(uintptr_t value);
  bool hostWordsIntact() const;

private:
  struct Record {
    OLEIoObject io;
    FakeIo *self;
  };

  // Counts the call; true (with *result set) when it must fail.
  bool forcedFailure(Slot slot, int32_t *result);
  void record(Slot slot, int32_t a, int32_t b, int32_t result);
  void installSlot(Slot slot);

  static int32_t OLE_CALL openSlot(OLEIoObject *self);
  static int32_t OLE_CALL readSlot(OLEIoObject *self, void *buffer, int32_t length);
  static int32_t OLE_CALL writeSlot(OLEIoObject *self, const void *buffer, int32_t length);
  static int32_t OLE_CALL seekSlot(OLEIoObject *self, int32_t offset, int32_t whence);
  static int32_t OLE_CALL tellSlot(OLEIoObject *self);
  static int32_t OLE_CALL closeSlot(OLEIoObject *self);
  static int32_t OLE_CALL extraSlot(OLEIoObject *self, uint32_t a, uint32_t b);

  struct Rule {
    Slot slot;
    int from;
    bool onward;
    int32_t result;
  };

  Record record_;
  std::vector<uint8_t> bytes_;
  int32_t position_ = 0;
  bool open_ = false;
  bool openFillsWrite_ = false;
  uintptr_t hostWordValue_ = 0;
  FaultPlan *plan_ = nullptr;
  int counts_[kSlotCount] = {};
  std::vector<Call> calls_;
  std::vector<Rule> rules_;
};

} // namespace olet

#endif
