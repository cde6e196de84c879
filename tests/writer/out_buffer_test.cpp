/*
 * Checks how an output buffer stages little-endian puts and hands them to an I/O object in blocks
 * of up to 0x10000 bytes. The cases attach the buffer to an in-memory fake that counts calls per
 * slot, keeps the written bytes and can fail a chosen call, then compare the buffer's own count of
 * staged bytes with the fake's record. Attaching comes first, puts fill the buffer, and flush,
 * finish or destruction empties it. Finish and destruction also close the object, and a counting
 * host shows whether the pool came back.
 */
#include "writer/out_buffer.h"

#include "support/counting_host.h"
#include "support/fake_io.h"
#include "writer_fixture.h"

#include <gtest/gtest.h>

#include <memory>

namespace olet {
namespace {

using Slot = FakeIo::Slot;

class OutBufferTest : public ::testing::Test {
protected:
  // The buffer has to go first: its destruction returns the pool, and a live buffer would make the
  // host check fail.
  void TearDown() override {
    buffer.reset();
    EXPECT_TRUE(host.allReturned());
  }
  // The fixture keeps ownership, so the returned reference is good until buffer is reset, which
  // some cases do early to see the effects of destruction.
  OLEOutBuffer &attached() {
    buffer = std::make_unique<OLEOutBuffer>(host.host());
    EXPECT_EQ(buffer->attach(io.io()), 0);
    return *buffer;
  }
  CountingHost host;
  FakeIo io;
  // Declared after host and io, which it uses, so that member destruction in reverse order would
  // also end it before them.
  std::unique_ptr<OLEOutBuffer> buffer;
};

TEST_F(OutBufferTest, ObjectWithWriteSlotIsAttachedWithoutOpen) {
  attached();
  EXPECT_EQ(io.count(Slot::Open), 0);
  EXPECT_EQ(host.livePools(), 1);
  buffer.reset();
  EXPECT_EQ(io.count(Slot::Close), 1);
}

TEST_F(OutBufferTest, ObjectWhoseOpenFillsWriteIsOpened) {
  io.setOpenFillsWrite(true);
  attached();
  EXPECT_EQ(io.count(Slot::Open), 1);
  EXPECT_EQ(buffer->putU8(7), 0);
  buffer.reset();
  // One staged byte is far from filling the buffer, so it reaches the object through the flush at
  // destruction.
  EXPECT_EQ(io.bytes(), std::vector<uint8_t>{7});
}

TEST_F(OutBufferTest, AttachRefusals) {
  {
    OLEOutBuffer b(host.host());
    EXPECT_EQ(b.attach(nullptr), OLEERR_IOOPEN);
  }
  {
    // No write and no open: refused and never closed.
    FakeIo bare;
    bare.setNull(Slot::Write);
    bare.setNull(Slot::Open);
    {
      OLEOutBuffer b(host.host());
      EXPECT_EQ(b.attach(bare.io()), OLEERR_IOOPEN);
    }
    EXPECT_EQ(bare.count(Slot::Close), 0);
  }
  {
    // open fails.
    FakeIo failing;
    failing.setOpenFillsWrite(true);
    failing.failNth(Slot::Open, 1);
    {
      OLEOutBuffer b(host.host());
      EXPECT_EQ(b.attach(failing.io()), OLEERR_IOOPEN);
    }
    EXPECT_EQ(failing.count(Slot::Close), 0);
  }
  {
    // open succeeds but leaves write null: closed again at once.
    FakeIo stubborn;
    // Open is left at its default here, so the call succeeds without supplying a write slot.
    stubborn.setNull(Slot::Write);
    {
      OLEOutBuffer b(host.host());
      EXPECT_EQ(b.attach(stubborn.io()), OLEERR_IOOPEN);
      // Counted inside the scope to show that attach itself closes the object; the same count
      // after the scope shows that destruction does not close it again.
      EXPECT_EQ(stubborn.count(Slot::Close), 1);
    }
    EXPECT_EQ(stubborn.count(Slot::Close), 1);
  }
  {
    // No close slot after opening.
    FakeIo noClose;
    noClose.setOpenFillsWrite(true);
    noClose.setNull(Slot::Close);
    OLEOutBuffer b(host.host());
    EXPECT_EQ(b.attach(noClose.io()), OLEERR_IOOPEN);
  }
  {
    // A second attach while one is held.
    OLEOutBuffer b(host.host());
    EXPECT_EQ(b.attach(io.io()), 0);
    FakeIo other;
    // The second object has its own write slot and would be accepted by a fresh buffer, so the
    // refusal comes from the one already held.
    EXPECT_EQ(b.attach(other.io()), OLEERR_IOOPEN);
  }
}

TEST_F(OutBufferTest, AttachWithoutMemoryKeepsTheObjectAndClosesItLater) {
  // Round 0 fails the creation of the pool, round 1 the first allocation from it. The host's
  // counters run on between rounds, hence the target of the current count plus one.
  for (int which = 0; which < 2; ++which) {
    FakeIo target;
    if (which == 0)
      host.failPoolCreateNth(host.poolCreates() + 1);
    else
      host.failPoolAllocNth(host.poolAllocCalls() + 1);
    {
      OLEOutBuffer b(host.host());
      EXPECT_EQ(b.attach(target.io()), OLEERR_NOMEMORY);
      // Unlike the refusals above, running out of memory leaves the object with the buffer, so the
      // caller must not close it as well.
      EXPECT_EQ(b.io, target.io());
    }
    EXPECT_EQ(target.count(Slot::Close), 1) << which;
    host.failPoolCreateNth(0);
    host.failPoolAllocNth(0);
  }
}

TEST_F(OutBufferTest, PutsAreLittleEndian) {
  OLEOutBuffer &b = attached();
  EXPECT_EQ(b.putU8(0x01), 0);
  EXPECT_EQ(b.putU16(0x0302), 0);
  EXPECT_EQ(b.putU32(0x07060504), 0);
  const uint8_t run[] = {8, 9};
  EXPECT_EQ(b.putBytes(run, 2), 0);
  EXPECT_EQ(b.putZeros(2), 0);
  // The puts add up to 1 + 2 + 4 + 2 + 2 = 11 bytes, far below the capacity, so nothing goes out
  // before finish.
  EXPECT_EQ(io.count(Slot::Write), 0);
  EXPECT_EQ(b.finish(), 0);
  EXPECT_EQ(io.bytes(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0}));
  EXPECT_EQ(io.count(Slot::Close), 1);
}

TEST_F(OutBufferTest, PutBytesOfExactlyTheFreeSpaceFlushesAtOnce) {
  OLEOutBuffer &b = attached();
  std::vector<uint8_t> data = patternBytes(0x10000, 3);
  EXPECT_EQ(b.putBytes(data.data(), 0x10000), 0);
  // A run that fills the buffer is flushed within putBytes, whereas a fixed-width put that fills
  // it leaves the flush to the next put.
  EXPECT_EQ(b.used, 0);
  ASSERT_EQ(io.count(Slot::Write), 1);
  EXPECT_EQ(io.calls().back().a, 0x10000);
  EXPECT_EQ(io.bytes(), data);
}

TEST_F(OutBufferTest, LongRunsGoOutInFullBuffers) {
  OLEOutBuffer &b = attached();
  std::vector<uint8_t> data = patternBytes(3 * 0x10000 + 100, 4);
  EXPECT_EQ(b.putU8(0xEE), 0);
  EXPECT_EQ(b.putBytes(data.data(), static_cast<int32_t>(data.size())), 0);
  // One byte plus 3 * 65536 + 100 makes three full buffers and 101 staged bytes. The first write
  // carries 0xEE and the first 65535 bytes of the run.
  EXPECT_EQ(io.count(Slot::Write), 3);
  for (const FakeIo::Call &call : io.calls()) {
    if (call.slot == Slot::Write) {
      EXPECT_EQ(call.a, 0x10000);
    }
  }
  EXPECT_EQ(b.finish(), 0);
  ASSERT_EQ(io.bytes().size(), data.size() + 1);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), io.bytes().begin() + 1));
}

TEST_F(OutBufferTest, FixedWidthPutsNeverSplitAcrossWrites) {
  OLEOutBuffer &b = attached();
  std::vector<uint8_t> fill(0x10000 - 4, 0x11);
  EXPECT_EQ(b.putBytes(fill.data(), static_cast<int32_t>(fill.size())), 0);
  // Exactly 4 free: staged without a flush, the buffer is then full.
  EXPECT_EQ(b.putU32(0xAABBCCDD), 0);
  EXPECT_EQ(b.used, 0x10000);
  EXPECT_EQ(io.count(Slot::Write), 0);
  // The next put flushes first.
  EXPECT_EQ(b.putU8(1), 0);
  EXPECT_EQ(io.count(Slot::Write), 1);
  EXPECT_EQ(b.used, 1);

  // One byte free: putU16 flushes first.
  std::vector<uint8_t> more(0x10000 - 2, 0x22);
  EXPECT_EQ(b.putBytes(more.data(), static_cast<int32_t>(more.size())), 0);
  EXPECT_EQ(b.used, 0x10000 - 1);
  EXPECT_EQ(b.putU16(0x3344), 0);
  EXPECT_EQ(io.count(Slot::Write), 2);
  EXPECT_EQ(b.used, 2);
  // The second write is one byte short, 65536 + 65535 = 131071, because the 16-bit value moves
  // whole into the next buffer.
  EXPECT_EQ(io.bytes().size(), 2u * 0x10000 - 1);
}

TEST_F(OutBufferTest, ZeroLengthRunFlushesOnlyAFullBuffer) {
  OLEOutBuffer &b = attached();
  const uint8_t one = 1;
  EXPECT_EQ(b.putBytes(&one, 0), 0);
  EXPECT_EQ(io.count(Slot::Write), 0);
  std::vector<uint8_t> fill(0x10000 - 4, 0);
  EXPECT_EQ(b.putBytes(fill.data(), static_cast<int32_t>(fill.size())), 0);
  // A fixed-width put is used for the last four bytes because a run ending at the capacity would
  // flush by itself and never leave a full buffer to test.
  EXPECT_EQ(b.putU32(5), 0);
  EXPECT_EQ(b.used, b.capacity);
  EXPECT_EQ(b.putBytes(&one, 0), 0);
  EXPECT_EQ(io.count(Slot::Write), 1);
  EXPECT_EQ(b.used, 0);
}

TEST_F(OutBufferTest, BadRunsAreRefusedWithoutEffect) {
  OLEOutBuffer &b = attached();
  const uint8_t one = 1;
  EXPECT_EQ(b.putU8(9), 0);
  EXPECT_EQ(b.putBytes(&one, -1), OLEERR_WRITE);
  EXPECT_EQ(b.putBytes(nullptr, 1), OLEERR_WRITE);
  // The byte staged earlier is still there, so a refused run neither adds to the buffer nor
  // empties it.
  EXPECT_EQ(b.used, 1);
  EXPECT_EQ(io.count(Slot::Write), 0);
}

TEST_F(OutBufferTest, TellIsTheObjectsPositionPlusWhatIsStaged) {
  io.setPosition(100);
  OLEOutBuffer &b = attached();
  EXPECT_EQ(b.tell(), 100);
  EXPECT_EQ(b.putU32(1), 0);
  EXPECT_EQ(b.tell(), 104);
  EXPECT_EQ(io.count(Slot::Write), 0);
  EXPECT_EQ(b.flush(), 0);
  // The flush moves four bytes from the staged count to the object's position, 100 + 4 + 0, so the
  // sum stays the same.
  EXPECT_EQ(b.tell(), 104);
}

TEST_F(OutBufferTest, FailedWriteDropsTheStagedBytes) {
  OLEOutBuffer &b = attached();
  io.failNth(Slot::Write, 1);
  EXPECT_EQ(b.putU32(1), 0);
  EXPECT_EQ(b.flush(), OLEERR_WRITE);
  // The bytes of a failed write are not kept for another try, so the file ends up with a gap that
  // the caller learns of through the status alone.
  EXPECT_EQ(b.used, 0);
  // The following flush reaches the object again.
  EXPECT_EQ(b.putU8(2), 0);
  EXPECT_EQ(b.finish(), 0);
  EXPECT_EQ(io.bytes(), std::vector<uint8_t>{2});
}

TEST_F(OutBufferTest, PutsPassOnAFailedFlush) {
  OLEOutBuffer &b = attached();
  std::vector<uint8_t> fill(0x10000, 0);
  // From here on each write fails, not just one as in the case before.
  io.failFrom(Slot::Write, 1);
  EXPECT_EQ(b.putBytes(fill.data(), static_cast<int32_t>(fill.size())), OLEERR_WRITE);
  EXPECT_EQ(b.putBytes(fill.data(), 10), 0); // the failed flush emptied the buffer
  std::vector<uint8_t> rest(0x10000 - 10, 0);
  EXPECT_EQ(b.putBytes(rest.data(), static_cast<int32_t>(rest.size())), OLEERR_WRITE);
  // Success here means that the value was staged in an empty buffer. A put reports the flush it
  // makes itself and does not repeat an earlier failure, so callers must check each status.
  EXPECT_EQ(b.putU32(1), 0);
}

TEST_F(OutBufferTest, FinishReportsTheLastFlush) {
  OLEOutBuffer &b = attached();
  EXPECT_EQ(b.putU8(1), 0);
  io.failNth(Slot::Write, 1);
  EXPECT_EQ(b.finish(), OLEERR_WRITE);
  EXPECT_EQ(io.count(Slot::Close), 1);
  // The object is closed and let go even though the flush failed, which is why the second finish
  // has nothing left to do.
  EXPECT_EQ(b.io, nullptr);
  // Closed: nothing is written, no second close.
  EXPECT_EQ(b.finish(), 0);
  EXPECT_EQ(io.count(Slot::Close), 1);
}

TEST_F(OutBufferTest, AfterCloseAFlushFailsAndKeepsTheBytes) {
  OLEOutBuffer &b = attached();
  EXPECT_EQ(b.putU8(1), 0);
  // Close does not flush, so the staged byte is still held afterwards and no write is counted.
  b.close();
  EXPECT_EQ(b.flush(), OLEERR_WRITE);
  EXPECT_EQ(b.used, 1);
  EXPECT_EQ(io.count(Slot::Write), 0);
}

// Uses a local buffer instead of the fixture's, so that the end of the scope is the point of
// destruction.
TEST_F(OutBufferTest, DestructionFlushesClosesAndReleasesThePool) {
  {
    OLEOutBuffer b(host.host());
    ASSERT_EQ(b.attach(io.io()), 0);
    EXPECT_EQ(b.putU16(0xBEEF), 0);
  }
  EXPECT_EQ(io.bytes(), (std::vector<uint8_t>{0xEF, 0xBE}));
  EXPECT_EQ(io.count(Slot::Close), 1);
  EXPECT_EQ(host.livePools(), 0);
}

} // namespace
} // namespace olet
