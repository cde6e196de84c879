// The fake host objects count and fail exactly as their headers promise.
#include "support/counting_allocator.h"
#include "support/counting_host.h"
#include "support/fake_io.h"
#include "support/fault_plan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace olet {
namespace {

using Slot = FakeIo::Slot;

// Byte i holds i modulo 256, so for sizes up to 256 a value that was read tells the offset it came
// from.
std::vector<uint8_t> iota(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = static_cast<uint8_t>(i);
  }
  return v;
}

// ---- FaultPlan ----

TEST(FaultPlan, FailsExactlyTheNthCall) {
  FaultPlan plan;
  // Calls are numbered from 1, so the third entry below is the true one, and the calls after it
  // succeed again.
  plan.failAt(3);
  std::vector<bool> got;
  for (int i = 0; i < 5; ++i) {
    got.push_back(plan.next());
  }
  EXPECT_EQ(got, (std::vector<bool>{false, false, true, false, false}));
  // The failed call is part of the count.
  EXPECT_EQ(plan.calls(), 5);
  EXPECT_TRUE(plan.failedOnce());
  EXPECT_EQ(plan.failures(), 1);
}

TEST(FaultPlan, ZeroNeverFailsAndFromFailsOnward) {
  // A plan built without arguments has no failing call set.
  FaultPlan never;
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(never.next());
  }
  EXPECT_FALSE(never.failedOnce());

  FaultPlan onward;
  onward.failFrom(2);
  EXPECT_FALSE(onward.next());
  EXPECT_TRUE(onward.next());
  EXPECT_TRUE(onward.next());
  // Calls 2 and 3 failed out of three.
  EXPECT_EQ(onward.failures(), 2);
  onward.reset();
  EXPECT_EQ(onward.calls(), 0);
  // The count restarts, so this is call 1 again and lies below the threshold of 2.
  EXPECT_FALSE(onward.next());
}

// ---- FakeIo ----

TEST(FakeIo, ReadsSeeksAndTellsOverItsBytes) {
  FakeIo f(iota(100));
  OLEIoObject *io = f.io();
  EXPECT_EQ(FakeIo::from(io), &f);
  EXPECT_EQ(io->open(io), 1);
  EXPECT_TRUE(f.isOpen());
  uint8_t buf[16] = {};
  EXPECT_EQ(io->seek(io, 10, 0), 1);
  EXPECT_EQ(io->read(io, buf, 4), 4);
  EXPECT_EQ(buf[0], 10);
  EXPECT_EQ(buf[3], 13);
  EXPECT_EQ(io->tell(io), 14);
  // Relative to the position 14 that the read left behind: 14 - 4 = 10.
  EXPECT_EQ(io->seek(io, -4, 1), 1);
  EXPECT_EQ(io->tell(io), 10);
  // From the end: 100 - 5 = 95. That leaves bytes 95 to 99, so the next read of 16 returns 5 and
  // its last byte is 99.
  EXPECT_EQ(io->seek(io, -5, 2), 1);
  EXPECT_EQ(io->tell(io), 95);
  // Past the end: fewer bytes, then none.
  EXPECT_EQ(io->read(io, buf, 16), 5);
  EXPECT_EQ(buf[4], 99);
  EXPECT_EQ(io->read(io, buf, 16), 0);
  io->close(io);
  EXPECT_FALSE(f.isOpen());
  // The counts cover calls made through the slots, successful or not; isOpen() and count() add
  // nothing to them.
  EXPECT_EQ(f.count(Slot::Open), 1);
  EXPECT_EQ(f.count(Slot::Close), 1);
  EXPECT_EQ(f.count(Slot::Read), 3);
  EXPECT_EQ(f.count(Slot::Seek), 3);
  EXPECT_EQ(f.count(Slot::Tell), 3);
  EXPECT_EQ(f.count(Slot::Write), 0);
}

TEST(FakeIo, RecordsEveryCallWithItsArguments) {
  FakeIo f(iota(10));
  OLEIoObject *io = f.io();
  uint8_t buf[8];
  io->seek(io, 3, 0);
  io->read(io, buf, 8);
  // A whence of 7 is invalid, but the call must still be logged with its arguments and its failing
  // result.
  io->seek(io, -1, 7);
  // Fatal on a mismatch, because the lines below index into the log.
  ASSERT_EQ(f.calls().size(), 3u);
  EXPECT_EQ(f.calls()[0].slot, Slot::Seek);
  EXPECT_EQ(f.calls()[0].a, 3);
  EXPECT_EQ(f.calls()[0].b, 0);
  EXPECT_EQ(f.calls()[0].result, 1);
  EXPECT_EQ(f.calls()[1].slot, Slot::Read);
  EXPECT_EQ(f.calls()[1].a, 8);
  // Starting at 3 in 10 bytes, 7 are left, so the log shows 8 asked for and 7 returned.
  EXPECT_EQ(f.calls()[1].result, 7);
  EXPECT_EQ(f.calls()[2].b, 7);
  EXPECT_EQ(f.calls()[2].result, 0); // unknown whence
  f.clearCalls();
  EXPECT_TRUE(f.calls().empty());
  EXPECT_EQ(f.count(Slot::Seek), 0);
}

// The first three fields set up the seek; result and position are what must come out. A failing
// case repeats start as its position.
struct SeekCase {
  int32_t start;
  int32_t offset;
  int32_t whence;
  int32_t result;
  int32_t position;
};

class FakeIoSeek : public ::testing::TestWithParam<SeekCase> {};

TEST_P(FakeIoSeek, MovesOrFailsWithoutMoving) {
  const SeekCase c = GetParam();
  FakeIo f(iota(50));
  // Sets the start directly, without a counted seek, and so can also place it far beyond the 50
  // bytes of data.
  f.setPosition(c.start);
  EXPECT_EQ(f.io()->seek(f.io(), c.offset, c.whence), c.result);
  EXPECT_EQ(f.position(), c.position);
}

// The data is 50 bytes long, so from the end an offset of 30 lands on 80 and one of -51 on -1,
// which fails. In the last case 0x7FFFFFF0 + 0x20 is 0x80000010, beyond INT32_MAX, so the position
// must stay put.
INSTANTIATE_TEST_SUITE_P(Cases, FakeIoSeek,
                         ::testing::Values(SeekCase{0, 20, 0, 1, 20},   // from the start
                                           SeekCase{10, 5, 1, 1, 15},   // from here
                                           SeekCase{10, -10, 1, 1, 0},  // back to 0
                                           SeekCase{10, -11, 1, 0, 10}, // negative: fails
                                           SeekCase{0, -1, 0, 0, 0},    // negative from start
                                           SeekCase{0, 0, 2, 1, 50},    // the end
                                           SeekCase{0, 30, 2, 1, 80},   // past the end is fine
                                           SeekCase{0, -51, 2, 0, 0},   // before the start
                                           SeekCase{5, 1, 3, 0, 5},     // bad whence
                                           SeekCase{0x7FFFFFF0, 0x20, 1, 0, 0x7FFFFFF0}));

TEST(FakeIo, WritesOverwriteAndGrow) {
  FakeIo f(std::vector<uint8_t>(4, 0xEE));
  OLEIoObject *io = f.io();
  const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  io->seek(io, 2, 0);
  // Six bytes from position 2 end at 8: two old bytes are overwritten and the vector grows by
  // four.
  EXPECT_EQ(io->write(io, data, 6), 1);
  EXPECT_EQ(f.bytes(), (std::vector<uint8_t>{0xEE, 0xEE, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(io->tell(io), 8);
  // A gap left by a seek past the end reads back as zeros.
  io->seek(io, 10, 0);
  EXPECT_EQ(io->write(io, data, 1), 1);
  // Position 10 plus one byte makes 11. Bytes 8 and 9 are the gap, and byte 10 is the one written.
  EXPECT_EQ(f.bytes().size(), 11u);
  EXPECT_EQ(f.bytes()[9], 0);
  EXPECT_EQ(f.bytes()[10], 1);
  // An empty write succeeds and a negative length fails; neither may change the size.
  EXPECT_EQ(io->write(io, data, 0), 1);
  EXPECT_EQ(io->write(io, data, -1), 0);
  EXPECT_EQ(f.bytes().size(), 11u);
}

TEST(FakeIo, FailNthFailsOnlyThatCallOfThatSlot) {
  FakeIo f(iota(64));
  // The number refers to seeks alone, so calls of other slots would not move it.
  f.failNth(Slot::Seek, 2);
  OLEIoObject *io = f.io();
  EXPECT_EQ(io->seek(io, 5, 0), 1);
  EXPECT_EQ(io->seek(io, 9, 0), 0);
  EXPECT_EQ(f.position(), 5); // the failed seek did not move
  EXPECT_EQ(io->seek(io, 9, 0), 1);
  EXPECT_EQ(f.position(), 9);
  // The failed seek is counted too.
  EXPECT_EQ(f.count(Slot::Seek), 3);
}

TEST(FakeIo, FailNthReadGivesAShortRead) {
  FakeIo f(iota(64));
  // Two rules on one slot, each for its own call number: the first read is cut to 3 bytes, the
  // second returns none.
  f.failNth(Slot::Read, 1, 3);
  f.failNth(Slot::Read, 2, 0);
  OLEIoObject *io = f.io();
  uint8_t buf[8] = {};
  EXPECT_EQ(io->read(io, buf, 8), 3);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[2], 2);
  EXPECT_EQ(buf[3], 0); // nothing beyond the short count
  EXPECT_EQ(f.position(), 3);
  EXPECT_EQ(io->read(io, buf, 8), 0);
  EXPECT_EQ(f.position(), 3);
  // No rule names the third read, so it works normally. It goes on from position 3, where the
  // short read stopped, which is why buf[0] is 3.
  EXPECT_EQ(io->read(io, buf, 2), 2);
  EXPECT_EQ(buf[0], 3);
}

TEST(FakeIo, FailFromFailsEveryLaterCall) {
  FakeIo f;
  f.failFrom(Slot::Write, 2);
  OLEIoObject *io = f.io();
  const uint8_t x = 7;
  EXPECT_EQ(io->write(io, &x, 1), 1);
  EXPECT_EQ(io->write(io, &x, 1), 0);
  EXPECT_EQ(io->write(io, &x, 1), 0);
  // The two failed writes added nothing.
  EXPECT_EQ(f.bytes().size(), 1u);
  f.clearFailures();
  // This is the fourth write and the threshold was 2, so it succeeds because the rule is gone, not
  // because of its number.
  EXPECT_EQ(io->write(io, &x, 1), 1);
}

TEST(FakeIo, FailedOpenDoesNotOpenAndCloseFailureKeepsItOpen) {
  FakeIo f;
  f.failNth(Slot::Open, 1);
  // Both rules cover the first call of their slot, so the second open and the second close go
  // through.
  f.failNth(Slot::Close, 1);
  OLEIoObject *io = f.io();
  EXPECT_EQ(io->open(io), 0);
  EXPECT_FALSE(f.isOpen());
  EXPECT_EQ(io->open(io), 1);
  io->close(io);
  EXPECT_TRUE(f.isOpen());
  io->close(io);
  EXPECT_FALSE(f.isOpen());
}

TEST(FakeIo, TellCanBeForcedToAnyValue) {
  FakeIo f(iota(10));
  f.failNth(Slot::Tell, 1, -1);
  EXPECT_EQ(f.io()->tell(f.io()), -1);
  // The forced -1 did not touch the real position, which is still 0.
  EXPECT_EQ(f.io()->tell(f.io()), 0);
}

TEST(FakeIo, NullSlotsAndRestore) {
  FakeIo f;
  f.setNull(Slot::Write);
  f.setNull(Slot::Close);
  EXPECT_EQ(f.io()->write, nullptr);
  EXPECT_EQ(f.io()->close, nullptr);
  // A slot that was not named keeps its function.
  EXPECT_NE(f.io()->read, nullptr);
  f.restore(Slot::Write);
  EXPECT_NE(f.io()->write, nullptr);
}

TEST(FakeIo, OpenFillsWriteOnlyWhenItSucceeds) {
  FakeIo f;
  f.setOpenFillsWrite(true);
  f.failNth(Slot::Open, 1);
  OLEIoObject *io = f.io();
  EXPECT_EQ(io->write, nullptr);
  EXPECT_EQ(io->open(io), 0);
  // A failed open must leave the write slot null, since filling it is part of succeeding.
  EXPECT_EQ(io->write, nullptr);
  EXPECT_EQ(io->open(io), 1);
  // Fatal when null, because the next lines call through this pointer.
  ASSERT_NE(io->write, nullptr);
  const uint8_t x = 1;
  EXPECT_EQ(io->write(io, &x, 1), 1);
  EXPECT_EQ(f.bytes().size(), 1u);
}

TEST(FakeIo, ExtraIsRecordedSoATestCanProveItUnused) {
  FakeIo f;
  // The fake gives extra no effect of its own; the count and the two logged words are what a test
  // can look at.
  f.io()->extra(f.io(), 5, 6);
  EXPECT_EQ(f.count(Slot::Extra), 1);
  EXPECT_EQ(f.calls().back().a, 5);
  EXPECT_EQ(f.calls().back().b, 6);
}

TEST(FakeIo, HostWords) {
  FakeIo f;
  // Holds before any fill because both the words and the remembered value start at zero.
  EXPECT_TRUE(f.hostWordsIntact());
  f.fillHostWords(0xDEADBEEF);
  EXPECT_EQ(f.io()->tag, 0xDEADBEEFu);
  EXPECT_EQ(f.io()->hostWord16, 0xDEADBEEFu);
  EXPECT_TRUE(f.hostWordsIntact());
  // One changed word is enough to fail the check, and this one lies in the middle of the record.
  f.io()->hostWord5 = 0;
  EXPECT_FALSE(f.hostWordsIntact());
}

TEST(FakeIo, FaultPlanCountsAcrossSlots) {
  FaultPlan plan;
  // The plan numbers calls over all slots: open is 1, seek is 2, and the first read is 3.
  plan.failAt(3);
  FakeIo f(iota(10), &plan);
  OLEIoObject *io = f.io();
  uint8_t buf[4];
  EXPECT_EQ(io->open(io), 1);
  EXPECT_EQ(io->seek(io, 2, 0), 1);
  EXPECT_EQ(io->read(io, buf, 4), 0); // third call
  // The failed read did not advance, so this one still starts at 2 and finds its 4 bytes.
  EXPECT_EQ(io->read(io, buf, 4), 4);
  EXPECT_EQ(plan.calls(), 4);
  EXPECT_EQ(plan.failures(), 1);

  FaultPlan tell;
  tell.failAt(1);
  // Attaching replaces the earlier plan. The new one starts its own count, so this tell is its
  // call 1, and a plan failure gives -1 for tell because 0 is a valid position.
  f.attach(&tell);
  EXPECT_EQ(io->tell(io), -1);
}

// ---- CountingAllocator ----

TEST(CountingAllocator, FillsCountsAndTakesBack) {
  CountingAllocator heap;
  OLEAllocator *a = heap.allocator();
  EXPECT_EQ(CountingAllocator::from(a), &heap);
  auto *p = static_cast<uint8_t *>(a->alloc(a, 32));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(p[i], CountingAllocator::kFill);
  }
  // A zero-size request must give a real block with its own address. It counts as live but adds
  // nothing to liveBytes.
  void *q = a->alloc(a, 0);
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, p);
  EXPECT_EQ(heap.live(), 2);
  EXPECT_EQ(heap.liveBytes(), 32u);
  EXPECT_TRUE(heap.owns(p));
  EXPECT_EQ(heap.sizeOf(p), 32u);
  EXPECT_FALSE(heap.allReturned());
  a->free(a, p);
  a->free(a, q);
  // Freeing null is allowed and must not show up in badFrees.
  a->free(a, nullptr);
  EXPECT_EQ(heap.live(), 0);
  // The peak keeps its highest value after the blocks have gone back.
  EXPECT_EQ(heap.peakBytes(), 32u);
  EXPECT_EQ(heap.badFrees(), 0);
  EXPECT_TRUE(heap.allReturned());
  EXPECT_EQ(heap.requestedSizes(), (std::vector<uint32_t>{32, 0}));
}

TEST(CountingAllocator, LeakMessageListsSizes) {
  CountingAllocator heap;
  heap.alloc(17);
  heap.alloc(40);
  ::testing::AssertionResult r = heap.allReturned();
  EXPECT_FALSE(r);
  // The sizes stand in the message in the order the blocks were allocated.
  EXPECT_NE(std::string(r.message()).find("17 40"), std::string::npos) << r.message();
  // The destructor frees both without complaint.
}

TEST(CountingAllocator, BadFreesAreRecordedNotFatal) {
  CountingAllocator heap;
  int local = 0;
  void *p = heap.alloc(8);
  heap.release(p);
  heap.release(p);      // twice
  heap.release(&local); // never given
  // Resizing a block the heap did not give out returns null and counts as a bad free, which
  // together with the two wrong releases makes 3.
  EXPECT_EQ(heap.resize(&local, 10), nullptr);
  EXPECT_EQ(heap.badFrees(), 3);
  EXPECT_EQ(heap.live(), 0);
  // Nothing is live any more, yet the recorded bad frees alone make this fail.
  EXPECT_FALSE(heap.allReturned());
}

TEST(CountingAllocator, ReallocMovesKeepsContentsAndFillsGrowth) {
  CountingAllocator heap;
  OLEAllocator *a = heap.allocator();
  auto *p = static_cast<uint8_t *>(a->alloc(a, 4));
  std::memcpy(p, "abcd", 4);
  auto *q = static_cast<uint8_t *>(a->realloc(a, p, 8));
  ASSERT_NE(q, nullptr);
  // Growing must give a new address and end ownership of the old one, so a caller has to use the
  // returned pointer.
  EXPECT_NE(q, p);
  EXPECT_FALSE(heap.owns(p));
  EXPECT_EQ(std::memcmp(q, "abcd", 4), 0);
  // The first byte past the old contents carries the fill pattern, not zero.
  EXPECT_EQ(q[4], CountingAllocator::kFill);
  EXPECT_EQ(heap.live(), 1);
  EXPECT_EQ(heap.liveBytes(), 8u);
  void *r = a->realloc(a, nullptr, 3); // C semantics: allocates
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(heap.live(), 2);
  EXPECT_EQ(heap.reallocCalls(), 2);
  // calls() covers alloc and realloc together: one alloc and two reallocs, the one on null
  // included.
  EXPECT_EQ(heap.calls(), 3);
  a->free(a, q);
  a->free(a, r);
  EXPECT_TRUE(heap.allReturned());
}

TEST(CountingAllocator, FailedReallocKeepsTheOldBlock) {
  CountingAllocator heap;
  auto *p = static_cast<uint8_t *>(heap.alloc(4));
  std::memcpy(p, "wxyz", 4);
  // The alloc above was call 1, so call 2 is the resize below.
  heap.failNth(2);
  EXPECT_EQ(heap.resize(p, 100), nullptr);
  // As with C realloc, a failed resize leaves the old block valid and owned, so it must still be
  // released.
  EXPECT_TRUE(heap.owns(p));
  EXPECT_EQ(std::memcmp(p, "wxyz", 4), 0);
  EXPECT_EQ(heap.failures(), 1);
  heap.release(p);
  EXPECT_TRUE(heap.allReturned());
}

TEST(CountingAllocator, FailNthCountsAllocAndReallocTogether) {
  CountingAllocator heap;
  heap.failNth(3);
  void *a = heap.alloc(1);           // 1
  void *b = heap.resize(a, 2);       // 2
  EXPECT_EQ(heap.alloc(1), nullptr); // 3
  void *c = heap.alloc(1);           // 4
  EXPECT_NE(b, nullptr);
  EXPECT_NE(c, nullptr);
  // Four calls have been made, so from 5 onward covers both the alloc and the resize that follow.
  heap.failFrom(5);
  EXPECT_EQ(heap.alloc(1), nullptr);
  EXPECT_EQ(heap.resize(c, 9), nullptr);
  // Zero clears the failFrom setting as well, so the next alloc succeeds.
  heap.failNth(0);
  void *d = heap.alloc(1);
  EXPECT_NE(d, nullptr);
  // Calls 3, 5 and 6 failed.
  EXPECT_EQ(heap.failures(), 3);
  // The block a was given up when it was resized into b, so it must not be released. c is still
  // valid because its resize failed.
  heap.release(b);
  heap.release(c);
  heap.release(d);
  EXPECT_TRUE(heap.allReturned());
}

TEST(CountingAllocator, RefusesHugeRequestsAndHonoursALimit) {
  CountingAllocator heap;
  EXPECT_EQ(heap.alloc(0xFFFFFFF0u), nullptr);
  heap.setLimitBytes(100);
  void *p = heap.alloc(60);
  EXPECT_NE(p, nullptr);
  // 60 + 60 is 120, over the limit of 100, so the request is refused.
  EXPECT_EQ(heap.alloc(60), nullptr);
  // Growing from 60 to 100 fits exactly, since the old size is not added to the new one.
  EXPECT_NE(heap.resize(p, 100), nullptr);
  // The huge request and the second 60 were refused; the resize was not.
  EXPECT_EQ(heap.refusals(), 2);
  EXPECT_EQ(heap.live(), 1);
}

TEST(CountingAllocator, FaultPlanSharedWithAnIoObject) {
  // The heap and the I/O object both keep a pointer to this plan, so it is declared first and
  // outlives them.
  FaultPlan plan;
  plan.failAt(2);
  CountingAllocator heap(&plan);
  FakeIo f(iota(4), &plan);
  void *p = heap.alloc(4);            // 1
  EXPECT_EQ(f.io()->open(f.io()), 0); // 2
  void *q = heap.alloc(4);            // 3
  EXPECT_NE(p, nullptr);
  EXPECT_NE(q, nullptr);
  EXPECT_EQ(plan.calls(), 3);
  heap.release(p);
  heap.release(q);
  EXPECT_EQ(plan.calls(), 3); // frees are not counted
}

// ---- CountingHost ----

TEST(CountingHost, EmbeddedAllocatorIsCounted) {
  CountingHost host;
  OLEHostContext *h = host.host();
  EXPECT_EQ(CountingHost::from(h), &host);
  void *p = h->allocator.alloc(&h->allocator, 12);
  ASSERT_NE(p, nullptr);
  // Index 11 is the last of the 12 bytes, so the fill reaches the end of the block.
  EXPECT_EQ(static_cast<uint8_t *>(p)[11], CountingAllocator::kFill);
  EXPECT_EQ(host.heap().live(), 1);
  // p is replaced because the block may move; the old pointer must not be used afterwards.
  p = h->allocator.realloc(&h->allocator, p, 24);
  EXPECT_EQ(host.heap().liveBytes(), 24u);
  EXPECT_FALSE(host.allReturned());
  h->allocator.free(&h->allocator, p);
  EXPECT_TRUE(host.allReturned());
  // Allocating, resizing and freeing through the record must leave its host words at zero.
  EXPECT_TRUE(host.hostWordsIntact());
}

TEST(CountingHost, PoolsHandOutFilledBlocksAndGoAwayWhole) {
  CountingHost host;
  OLEHostContext *h = host.host();
  // Starts at a value other than 0, so that the 0 checked below proves poolCreate wrote it.
  int32_t status = -7;
  OLEAllocator *pool = h->poolCreate(h, 4096, 0, &status);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(status, 0);
  auto *a = static_cast<uint8_t *>(pool->alloc(pool, 100));
  void *b = pool->alloc(pool, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a[99], CountingAllocator::kFill);
  EXPECT_EQ(host.poolCreates(), 1);
  EXPECT_EQ(host.livePools(), 1);
  EXPECT_EQ(host.poolAllocCalls(), 2);
  // 100 + 0: the zero-size block is counted as a call but not in bytes.
  EXPECT_EQ(host.poolBytesLive(), 100u);
  EXPECT_FALSE(host.allReturned());
  // Neither block is freed singly; destroying the pool returns both, and the peak still remembers
  // the 100 bytes.
  h->poolDestroy(h, pool);
  EXPECT_EQ(host.livePools(), 0);
  EXPECT_EQ(host.poolBytesLive(), 0u);
  EXPECT_EQ(host.peakPoolBytes(), 100u);
  EXPECT_EQ(host.violations(), 0);
  EXPECT_TRUE(host.allReturned());
}

TEST(CountingHost, PoolMisuseIsRecordedAsViolations) {
  CountingHost host;
  OLEHostContext *h = host.host();
  int32_t status = 0;
  OLEAllocator *pool = h->poolCreate(h, 4096, 0, &status);
  void *a = pool->alloc(pool, 8);
  // The block is not really freed. It stays with the pool, so passing it to realloc next is still
  // valid.
  pool->free(pool, a);                            // 1: piecewise free
  EXPECT_EQ(pool->realloc(pool, a, 16), nullptr); // 2: growing a pool block
  h->poolDestroy(h, pool);
  h->poolDestroy(h, pool);                  // 3: twice
  EXPECT_EQ(pool->alloc(pool, 8), nullptr); // 4: after destruction
  // Not made by this host, so it is not found among the known pools and is reported without being
  // read.
  OLEAllocator stranger{};
  h->poolDestroy(h, &stranger);                                // 5: unknown
  // Wrong arguments and a null status are reported, but the pools are still created and count as
  // live.
  OLEAllocator *odd = h->poolCreate(h, 512, 1, &status);       // 6: wrong arguments
  OLEAllocator *noStatus = h->poolCreate(h, 4096, 0, nullptr); // 7: null status
  EXPECT_EQ(host.violations(), 7);
  EXPECT_EQ(host.violationLog().size(), 7u);
  // With both pools gone, nothing is outstanding and the seven violations are the sole reason for
  // the failure checked below.
  h->poolDestroy(h, odd);
  h->poolDestroy(h, noStatus);
  ::testing::AssertionResult r = host.allReturned();
  EXPECT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("7 violation"), std::string::npos) << r.message();
}

TEST(CountingHost, PoolFailureInjection) {
  CountingHost host;
  OLEHostContext *h = host.host();
  int32_t status = 0;
  host.failPoolCreateNth(2);
  host.failPoolAllocNth(3);
  OLEAllocator *p1 = h->poolCreate(h, 4096, 0, &status);
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(h->poolCreate(h, 4096, 0, &status), nullptr);
  // A forced failure must also set the status, not just return null.
  EXPECT_EQ(status, OLEERR_NOMEMORY);
  OLEAllocator *p3 = h->poolCreate(h, 4096, 0, &status);
  ASSERT_NE(p3, nullptr);
  EXPECT_NE(p1->alloc(p1, 1), nullptr);
  EXPECT_NE(p3->alloc(p3, 1), nullptr);
  EXPECT_EQ(p1->alloc(p1, 1), nullptr); // third pool alloc, across pools
  EXPECT_NE(p3->alloc(p3, 1), nullptr);
  // Four pool allocs have been made so far, so failing starts with the next one.
  host.failPoolAllocFrom(5);
  EXPECT_EQ(p3->alloc(p3, 1), nullptr);
  EXPECT_EQ(p1->alloc(p1, 1), nullptr);
  // Three creates were counted, the failed one included, but two pools came into being.
  EXPECT_EQ(host.poolCreates(), 3);
  EXPECT_EQ(host.livePools(), 2);
  h->poolDestroy(h, p1);
  h->poolDestroy(h, p3);
  // Forced failures are not violations, so the host still reports everything returned.
  EXPECT_TRUE(host.allReturned());
}

TEST(CountingHost, FaultPlanCountsHeapPoolsAndIo) {
  // Count a scenario once, then fail each call in turn: every failure lands where counted.
  auto scenario = [](FaultPlan *plan, int *failedStep) {
    CountingHost host(plan);
    FakeIo f(iota(8), plan);
    OLEHostContext *h = host.host();
    int32_t status = 0;
    int step = 0;
    *failedStep = 0;
    // Keeps the number of the first step that failed. A step makes one counted call, so up to the
    // first failure the step number equals the plan's call number.
    auto note = [&](bool ok) {
      ++step;
      if (!ok && *failedStep == 0) {
        *failedStep = step;
      }
    };
    void *block = h->allocator.alloc(&h->allocator, 4);
    note(block != nullptr);
    OLEAllocator *pool = h->poolCreate(h, 4096, 0, &status);
    note(pool != nullptr);
    void *piece = pool != nullptr ? pool->alloc(pool, 4) : nullptr;
    // Without a pool there is no alloc to judge, so the step passes and the failure stays with
    // step 2, where it happened.
    note(pool == nullptr || piece != nullptr);
    note(f.io()->seek(f.io(), 1, 0) != 0);
    if (pool != nullptr) {
      h->poolDestroy(h, pool);
    }
    // The block is null when step 1 was the one to fail, and freeing null is accepted.
    h->allocator.free(&h->allocator, block);
    // Whichever call failed, the scenario must end with nothing outstanding and no violation.
    EXPECT_TRUE(host.allReturned());
  };
  FaultPlan count;
  int failed = 0;
  scenario(&count, &failed);
  EXPECT_EQ(failed, 0);
  // Heap alloc, poolCreate, pool alloc and seek are counted; poolDestroy and free are not. If this
  // number changed, steps and calls would no longer line up in the loop below.
  ASSERT_EQ(count.calls(), 4);
  for (long n = 1; n <= count.calls(); ++n) {
    // Built with n, the plan fails call n. For n = 3 the pool alloc returns null, so step 3 is
    // noted while the pool is still destroyed properly.
    FaultPlan plan(n);
    scenario(&plan, &failed);
    EXPECT_EQ(failed, n) << "failing call " << n;
    EXPECT_TRUE(plan.failedOnce());
  }
}

} // namespace
} // namespace olet
