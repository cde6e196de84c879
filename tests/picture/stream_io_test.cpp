// The open stream as an I/O object: its record, its slots against the shared position, and the
// lifetime of several wrappers.
#include "picture_fixture.h"

#include <cstring>

namespace olet {
namespace {

// Checks the I/O object that presents a document's open stream to a host, on a small compound file
// built in memory. A wrapper has no position or stream of its own: reads, seeks and tells act on
// the document, so all wrappers and the document's own calls move one position. Wrappers stack up,
// the newest in wrappers.streamIo and earlier ones in olderStreamIo, and each free removes the
// newest. The fixture closes the document after each test and checks that all memory came back, so
// a test may end with wrappers still held.
const std::vector<uint8_t> kMain = patternBytes(5000, 1);
// The two sizes lie on either side of the 4096-byte cutoff: these 100 bytes live in the mini
// stream, while the 5000 bytes of kMain have regular sectors.
const std::vector<uint8_t> kData = patternBytes(100, 2);

CfbFile image() {
  CfbBuilder b;
  b.addStream(CfbBuilder::kRoot, "WordDocument", kMain);
  b.addStream(CfbBuilder::kRoot, "Data", kData);
  return b.build();
}

// Starts each test with the document open but no stream open, so that a test can choose when, and
// whether, to open one.
class StreamIoTest : public DocumentTest {
protected:
  // The base SetUp fills the interface table, which open() calls through, so it has to run first.
  void SetUp() override {
    DocumentTest::SetUp();
    ASSERT_NE(open(image()), nullptr);
  }

  // A failed ASSERT leaves only this helper; the calling test goes on.
  void openData() { ASSERT_EQ(api.iOLEopenStream(doc, "Data"), 1); }

  // Cuts the result to the count the wrapper returned, so one comparison checks length and
  // contents. A failed read gives an empty vector.
  static std::vector<uint8_t> readThrough(OLEIoObject *wrapper, int32_t n) {
    std::vector<uint8_t> out(static_cast<size_t>(n));
    const int32_t got = wrapper->read(wrapper, out.data(), n);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  }
};

TEST_F(StreamIoTest, RecordCarriesTagOwnerBaseAndSlots) {
  // Taken just before the call, so that the wrapper is shown to cost exactly one allocation.
  const int callsBefore = heap.allocCalls();
  OLEStreamIo *wrapper = api.pOLEstreamIo(doc);
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(heap.allocCalls(), callsBefore + 1);
  EXPECT_TRUE(heap.owns(wrapper));
  EXPECT_EQ(heap.sizeOf(wrapper), sizeof(OLEIoObject));
  EXPECT_EQ(doc->wrappers.streamIo, wrapper);

  EXPECT_EQ(wrapper->tag, 3u);
  EXPECT_EQ(wrapper->subtag, 5u);
  EXPECT_EQ(wrapper->owner, doc);
  // The wrapper remembers the host's own object, the same pointer that freeing a wrapper returns.
  EXPECT_EQ(wrapper->base, io->io());
  // Every word the table does not name is zero, although the allocator hands out patterned memory.
  EXPECT_EQ(wrapper->hostWord2, 0u);
  EXPECT_EQ(wrapper->hostWord3, 0u);
  EXPECT_EQ(wrapper->hostWord5, 0u);
  EXPECT_EQ(wrapper->hostWord7, 0u);
  EXPECT_EQ(wrapper->hostWord15, 0u);
  EXPECT_EQ(wrapper->hostWord16, 0u);
  EXPECT_NE(wrapper->open, nullptr);
  EXPECT_NE(wrapper->read, nullptr);
  EXPECT_NE(wrapper->write, nullptr);
  EXPECT_NE(wrapper->seek, nullptr);
  EXPECT_NE(wrapper->tell, nullptr);
  EXPECT_NE(wrapper->close, nullptr);
  EXPECT_NE(wrapper->extra, nullptr);
  // Both slots hold the same function.
  EXPECT_EQ(wrapper->open, wrapper->close);

  EXPECT_EQ(api.pOLEfreeStreamIo(doc), io->io());
  EXPECT_EQ(doc->wrappers.streamIo, nullptr);
}

TEST_F(StreamIoTest, SeekFromEndTellAndShortRead) {
  openData();
  OLEStreamIo *wrapper = api.pOLEstreamIo(doc);
  ASSERT_NE(wrapper, nullptr);
  // Whence 2 counts from the end: 100 - 10 = 90. The slot returns 1 for success, while the
  // document's lOLEseek returns the new position.
  EXPECT_EQ(wrapper->seek(wrapper, -10, 2), 1);
  EXPECT_EQ(wrapper->tell(wrapper), 90);
  // Of the 50 bytes asked for only the 10 up to the end exist; the read returns those and leaves
  // the position at 100.
  EXPECT_EQ(readThrough(wrapper, 50), std::vector<uint8_t>(kData.begin() + 90, kData.end()));
  EXPECT_EQ(wrapper->tell(wrapper), 100);
  EXPECT_EQ(api.lOLEtell(doc), 100);
  api.pOLEfreeStreamIo(doc);
}

// Moves the position alternately through the document and the wrapper, and after each move asks
// the other side for it.
TEST_F(StreamIoTest, PositionIsSharedWithTheDocument) {
  openData();
  OLEStreamIo *wrapper = api.pOLEstreamIo(doc);
  ASSERT_NE(wrapper, nullptr);
  ASSERT_EQ(api.lOLEseek(doc, 20, 0), 20);
  EXPECT_EQ(wrapper->tell(wrapper), 20);
  EXPECT_EQ(readThrough(wrapper, 5), std::vector<uint8_t>(kData.begin() + 20, kData.begin() + 25));
  EXPECT_EQ(api.lOLEtell(doc), 25);
  EXPECT_EQ(readHere(5), std::vector<uint8_t>(kData.begin() + 25, kData.begin() + 30));
  EXPECT_EQ(wrapper->tell(wrapper), 30);
  // Whence 1 is relative to the current position: 30 + 7 = 37.
  EXPECT_EQ(wrapper->seek(wrapper, 7, 1), 1);
  EXPECT_EQ(api.lOLEtell(doc), 37);
  EXPECT_EQ(wrapper->seek(wrapper, 3, 0), 1);
  EXPECT_EQ(api.lOLEtell(doc), 3);
  api.pOLEfreeStreamIo(doc);
}

TEST_F(StreamIoTest, BadWhenceFailsAndKeepsPosition) {
  openData();
  OLEStreamIo *wrapper = api.pOLEstreamIo(doc);
  ASSERT_NE(wrapper, nullptr);
  ASSERT_EQ(api.lOLEseek(doc, 40, 0), 40);
  // Only 0, 1 and 2 are valid; a value above and one below the range both return 0.
  EXPECT_EQ(wrapper->seek(wrapper, 5, 7), 0);
  EXPECT_EQ(wrapper->seek(wrapper, 5, -1), 0);
  EXPECT_EQ(wrapper->tell(wrapper), 40);
  // Out-of-range offsets clamp, as the document's own seek does.
  EXPECT_EQ(wrapper->seek(wrapper, 500, 0), 1);
  EXPECT_EQ(wrapper->tell(wrapper), 100);
  // From 100 this would lead to -400, which becomes 0, and the seek still reports success.
  EXPECT_EQ(wrapper->seek(wrapper, -500, 1), 1);
  EXPECT_EQ(wrapper->tell(wrapper), 0);
  api.pOLEfreeStreamIo(doc);
}

TEST_F(StreamIoTest, FailedMoveOfTheHostObjectFailsTheSeek) {
  openData();
  OLEStreamIo *wrapper = api.pOLEstreamIo(doc);
  ASSERT_NE(wrapper, nullptr);
  // The count runs since the document was opened, so count + 1 names the next seek. That the
  // wrapper's seek then returns 0 shows that it moves the host's object at once and doesn't leave
  // this to the next read.
  io->failFrom(FakeIo::Slot::Seek, io->count(FakeIo::Slot::Seek) + 1);
  EXPECT_EQ(wrapper->seek(wrapper, 10, 0), 0);
  // Lifted before the wrapper is freed and the document closed, so that the injected failure is
  // confined to the seek under test.
  io->clearFailures();
  api.pOLEfreeStreamIo(doc);
}

TEST_F(StreamIoTest, WriteOpenCloseAndExtraDoNothing) {
  openData();
  OLEStreamIo *wrapper = api.pOLEstreamIo(doc);
  ASSERT_NE(wrapper, nullptr);
  ASSERT_EQ(api.lOLEseek(doc, 10, 0), 10);
  const std::vector<uint8_t> before = io->bytes();
  // Clears the record after the seek, so that the check below sees only what the four slots do.
  io->clearCalls();

  const char junk[] = "overwrite";
  // Write reports success although it stores nothing; the unchanged bytes and position prove that.
  EXPECT_EQ(wrapper->write(wrapper, junk, sizeof junk), 1);
  EXPECT_EQ(wrapper->open(wrapper), 1);
  EXPECT_EQ(wrapper->close(wrapper), 1);
  EXPECT_EQ(wrapper->extra(wrapper, 1, 2), 0);

  EXPECT_TRUE(io->calls().empty()); // the host's object was not touched at all
  EXPECT_EQ(io->bytes(), before);
  EXPECT_EQ(api.lOLEtell(doc), 10);
  // The stream is still open.
  EXPECT_EQ(readThrough(wrapper, 4), std::vector<uint8_t>(kData.begin() + 10, kData.begin() + 14));
  api.pOLEfreeStreamIo(doc);
}

TEST_F(StreamIoTest, NegativeOrZeroLengthReadsNothing) {
  openData();
  OLEStreamIo *wrapper = api.pOLEstreamIo(doc);
  ASSERT_NE(wrapper, nullptr);
  ASSERT_EQ(api.lOLEseek(doc, 30, 0), 30);
  uint8_t buffer[8];
  // A known filler makes a stray write visible.
  std::memset(buffer, 0xEE, sizeof buffer);
  EXPECT_EQ(wrapper->read(wrapper, buffer, -1), 0);
  // The extreme case: -INT32_MIN doesn't fit in 32 bits, and taken as unsigned the length would be
  // 2147483648.
  EXPECT_EQ(wrapper->read(wrapper, buffer, INT32_MIN), 0);
  EXPECT_EQ(wrapper->read(wrapper, buffer, 0), 0);
  EXPECT_EQ(buffer[0], 0xEE);
  EXPECT_EQ(api.lOLEtell(doc), 30);
  api.pOLEfreeStreamIo(doc);
}

// The wrapper is made before any stream is open and outlives a change of streams, so the stream
// must be looked up at each call and not stored in the record.
TEST_F(StreamIoTest, FollowsWhateverStreamIsOpen) {
  OLEStreamIo *wrapper = api.pOLEstreamIo(doc);
  ASSERT_NE(wrapper, nullptr);
  openData();
  EXPECT_EQ(readThrough(wrapper, 3), std::vector<uint8_t>(kData.begin(), kData.begin() + 3));
  ASSERT_EQ(api.iOLEcloseStream(doc, "Data"), 1);
  ASSERT_EQ(api.iOLEopenStream(doc, "WordDocument"), 1);
  EXPECT_EQ(wrapper->seek(wrapper, 1000, 0), 1);
  // Bytes 1000 to 1599 cross the sector boundaries at 1024 and 1536, so the read has to follow the
  // chain.
  EXPECT_EQ(readThrough(wrapper, 600),
            std::vector<uint8_t>(kMain.begin() + 1000, kMain.begin() + 1600));
  api.pOLEfreeStreamIo(doc);
}

// Reads through the wrapper are the document's reads: adjacent sectors come in one seek and one
// read of the host's object, and a run that comes back short counts its whole pieces only.
TEST_F(StreamIoTest, ReadsTakeEachRunOfAdjacentSectorsAtOnce) {
  OLEStreamIo *wrapper = api.pOLEstreamIo(doc);
  ASSERT_NE(wrapper, nullptr);
  ASSERT_EQ(api.iOLEopenStream(doc, "WordDocument"), 1);
  ASSERT_EQ(wrapper->seek(wrapper, 300, 0), 1);
  // The seek above has already moved the host's object; clearing the record keeps that call out of
  // the counts.
  io->clearCalls();
  // Bytes 300 to 1299 lie in three sectors, as pieces of 212, 512 and 276 bytes, yet the host sees
  // one seek and one read.
  EXPECT_EQ(readThrough(wrapper, 1000),
            std::vector<uint8_t>(kMain.begin() + 300, kMain.begin() + 1300));
  EXPECT_EQ(io->count(FakeIo::Slot::Seek), 1);
  EXPECT_EQ(io->count(FakeIo::Slot::Read), 1);
  // From 1300: pieces of 236, 512 and 252 in one run; the host gives 600 bytes of it.
  io->failNth(FakeIo::Slot::Read, 2, 600);
  // The 600 bytes cover the piece of 236 and 364 of the next 512. The incomplete piece is dropped,
  // so 236 bytes come back and the position stops at the sector boundary, 1300 + 236 = 1536.
  EXPECT_EQ(readThrough(wrapper, 1000),
            std::vector<uint8_t>(kMain.begin() + 1300, kMain.begin() + 1536));
  EXPECT_EQ(wrapper->tell(wrapper), 1536);
  io->clearFailures();
  // After the failure is lifted, reading resumes at 1536 and delivers the remaining 3464 bytes of
  // the 5000 requested.
  EXPECT_EQ(readThrough(wrapper, 5000), std::vector<uint8_t>(kMain.begin() + 1536, kMain.end()));
  api.pOLEfreeStreamIo(doc);
}

// Closing the stream leaves its last position behind, which tell still reports, while read and
// seek need an open stream and return 0.
TEST_F(StreamIoTest, WithoutOpenStreamReadAndSeekFail) {
  openData();
  ASSERT_EQ(api.lOLEseek(doc, 60, 0), 60);
  ASSERT_EQ(api.iOLEcloseStream(doc, "Data"), 1);
  OLEStreamIo *wrapper = api.pOLEstreamIo(doc);
  ASSERT_NE(wrapper, nullptr);
  uint8_t buffer[4];
  EXPECT_EQ(wrapper->read(wrapper, buffer, 4), 0);
  EXPECT_EQ(wrapper->seek(wrapper, 0, 0), 0);
  EXPECT_EQ(wrapper->tell(wrapper), 60); // the last position, as the document reports it
  api.pOLEfreeStreamIo(doc);
}

// The call returns the host's object whether or not there was a wrapper to free, so its result
// doesn't tell the two cases apart.
TEST_F(StreamIoTest, FreeWithoutWrapperReleasesNothing) {
  const int freesBefore = heap.freeCalls();
  EXPECT_EQ(api.pOLEfreeStreamIo(doc), io->io());
  EXPECT_EQ(heap.freeCalls(), freesBefore);
}

// A plain TEST, since no document is needed: both calls must accept null and return null.
TEST(StreamIoNull, NullDocument) {
  OLEInterface api{};
  GetOLEInterface(&api);
  EXPECT_EQ(api.pOLEstreamIo(nullptr), nullptr);
  EXPECT_EQ(api.pOLEfreeStreamIo(nullptr), nullptr);
}

TEST_F(StreamIoTest, AllocationFailureGivesNullAndChangesNothing) {
  // calls() + 1 is the very next call on the allocator, here the block for the wrapper itself.
  heap.failNth(heap.calls() + 1);
  EXPECT_EQ(api.pOLEstreamIo(doc), nullptr);
  EXPECT_EQ(doc->wrappers.streamIo, nullptr);
  EXPECT_EQ(doc->wrappers.olderStreamIoCount, 0);
}

// With a wrapper held, a second one needs a block for itself and one for the list of earlier
// wrappers; failing either leaves the first wrapper the newest and nothing allocated.
TEST_F(StreamIoTest, SecondWrapperAllocationFailuresChangeNothing) {
  OLEStreamIo *first = api.pOLEstreamIo(doc);
  ASSERT_NE(first, nullptr);
  // With k = 1 the new wrapper's own block fails; with k = 2 that block is obtained and the list
  // fails.
  for (int k = 1; k <= 2; ++k) {
    SCOPED_TRACE(k);
    const long live = heap.live();
    heap.failNth(heap.calls() + k);
    EXPECT_EQ(api.pOLEstreamIo(doc), nullptr);
    // No call has number 0, so this switches the failure off before the checks and the next round.
    heap.failNth(0);
    // For k = 2 this shows that the block already obtained for the second wrapper was given back.
    EXPECT_EQ(heap.live(), live);
    EXPECT_EQ(doc->wrappers.streamIo, first);
    EXPECT_EQ(doc->wrappers.olderStreamIoCount, 0);
    EXPECT_EQ(doc->wrappers.olderStreamIo, nullptr);
  }
  api.pOLEfreeStreamIo(doc);
}

// Here a list already exists and has to grow. It must survive the failure with its single entry,
// which means that the longer list is obtained before the old one is let go.
TEST_F(StreamIoTest, FailedThirdWrapperKeepsTheOlderList) {
  OLEStreamIo *a = api.pOLEstreamIo(doc);
  OLEStreamIo *b = api.pOLEstreamIo(doc);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  heap.failNth(heap.calls() + 2); // the longer list for c
  EXPECT_EQ(api.pOLEstreamIo(doc), nullptr);
  heap.failNth(0);
  ASSERT_EQ(doc->wrappers.olderStreamIoCount, 1);
  EXPECT_EQ(doc->wrappers.olderStreamIo[0], a);
  EXPECT_EQ(doc->wrappers.streamIo, b);
  EXPECT_TRUE(heap.owns(a));
  api.pOLEfreeStreamIo(doc);
  api.pOLEfreeStreamIo(doc);
}

// Three wrappers share one position, so the bytes read through them continue from one to the next,
// also across the frees. Each free removes the newest wrapper and makes the one before it current
// again.
TEST_F(StreamIoTest, EarlierWrapperStaysValidAndFreesGoNewestFirst) {
  openData();
  OLEStreamIo *first = api.pOLEstreamIo(doc);
  OLEStreamIo *second = api.pOLEstreamIo(doc);
  OLEStreamIo *third = api.pOLEstreamIo(doc);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(third, nullptr);
  EXPECT_NE(first, second);
  EXPECT_NE(second, third);
  EXPECT_EQ(doc->wrappers.streamIo, third);

  // All three read the same stream at the same position.
  EXPECT_EQ(readThrough(first, 2), std::vector<uint8_t>(kData.begin(), kData.begin() + 2));
  EXPECT_EQ(readThrough(second, 2), std::vector<uint8_t>(kData.begin() + 2, kData.begin() + 4));
  EXPECT_EQ(readThrough(third, 2), std::vector<uint8_t>(kData.begin() + 4, kData.begin() + 6));

  EXPECT_EQ(api.pOLEfreeStreamIo(doc), io->io());
  EXPECT_FALSE(heap.owns(third));
  EXPECT_EQ(doc->wrappers.streamIo, second);
  // The first wrapper still works after the third is gone and goes on at byte 6, where the third
  // stopped.
  EXPECT_EQ(readThrough(first, 2), std::vector<uint8_t>(kData.begin() + 6, kData.begin() + 8));

  EXPECT_EQ(api.pOLEfreeStreamIo(doc), io->io());
  EXPECT_FALSE(heap.owns(second));
  EXPECT_EQ(doc->wrappers.streamIo, first);
  // With one wrapper left nothing is older, and the list's block is released rather than kept
  // empty.
  EXPECT_EQ(doc->wrappers.olderStreamIoCount, 0);
  EXPECT_EQ(doc->wrappers.olderStreamIo, nullptr);
  EXPECT_EQ(readThrough(first, 2), std::vector<uint8_t>(kData.begin() + 8, kData.begin() + 10));

  EXPECT_EQ(api.pOLEfreeStreamIo(doc), io->io());
  EXPECT_FALSE(heap.owns(first));
  EXPECT_EQ(doc->wrappers.streamIo, nullptr);
  const int frees = heap.freeCalls();
  // One free more than there were wrappers: the host's object is returned again and no block is
  // released.
  EXPECT_EQ(api.pOLEfreeStreamIo(doc), io->io());
  EXPECT_EQ(heap.freeCalls(), frees);
}

// After b is freed, a is current and the list is empty. Making c must then put a, not the freed b,
// into the list.
TEST_F(StreamIoTest, MakeAfterFreeReusesNothingStale) {
  OLEStreamIo *a = api.pOLEstreamIo(doc);
  OLEStreamIo *b = api.pOLEstreamIo(doc);
  ASSERT_NE(b, nullptr);
  api.pOLEfreeStreamIo(doc); // b
  OLEStreamIo *c = api.pOLEstreamIo(doc);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(doc->wrappers.olderStreamIoCount, 1);
  EXPECT_EQ(doc->wrappers.olderStreamIo[0], a);
  EXPECT_EQ(doc->wrappers.streamIo, c);
  api.pOLEfreeStreamIo(doc);
  api.pOLEfreeStreamIo(doc);
  EXPECT_FALSE(heap.owns(a));
}

// Closing the document releases every wrapper still held (the fixture checks that nothing leaked),
// and, with a stream still open, its chain table too.
TEST_F(StreamIoTest, CloseReleasesEveryWrapperStillHeld) {
  openData();
  for (int i = 0; i < 5; ++i) {
    ASSERT_NE(api.pOLEstreamIo(doc), nullptr);
  }
  // Of five wrappers the newest is held apart, which leaves four in the list. None is freed here;
  // closing the document in TearDown has to do it.
  EXPECT_EQ(doc->wrappers.olderStreamIoCount, 4);
  EXPECT_GT(heap.live(), 0);
}

// Releases all wrappers in one call, unlike pOLEfreeStreamIo, which takes one at a time. The
// document stays usable: a later free finds no wrapper and returns the host's object.
TEST_F(StreamIoTest, ReleaseStreamIoEmptiesTheDocument) {
  api.pOLEstreamIo(doc);
  api.pOLEstreamIo(doc);
  releaseStreamIo(doc);
  EXPECT_EQ(doc->wrappers.streamIo, nullptr);
  EXPECT_EQ(doc->wrappers.olderStreamIo, nullptr);
  EXPECT_EQ(doc->wrappers.olderStreamIoCount, 0);
  releaseStreamIo(doc); // again: nothing left to release
  EXPECT_EQ(api.pOLEfreeStreamIo(doc), io->io());
}

} // namespace
} // namespace olet
