// The writer's entry points reached through the interface table.
#include "failing_new.h"
#include "lmolefio.h"
#include "reader/document.h"
#include "writer/writer.h"
#include "writer_fixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

namespace olet {
namespace {

using Slot = FakeIo::Slot;

// Each test gets a fresh table, counting host and I/O object. TearDown checks only this host, so a
// test that makes its own CountingHost must check that one itself.
class EntryPointTest : public ::testing::Test {
protected:
  void SetUp() override { GetOLEInterface(&api); }
  void TearDown() override { EXPECT_TRUE(host.allReturned()); }
  OLEDocument *openWriter(int32_t flags = OLE_WRITER_CREATE) {
    return api.pOLEopenWriter(io.io(), host.host(), flags);
  }
  // A complete file of a few entries, for the read-mode tests.
  std::vector<uint8_t> sampleFile() {
    // The storage S comes before its stream, as creation needs. At 700 and 5000 bytes the two
    // streams lie on either side of the 4096-byte limit, so reading them back covers both mini
    // sectors and ordinary ones.
    FakeIo out;
    std::vector<EntryToWrite> toWrite = {
        {"S", 1, {}}, {"S\\in", 2, patternBytes(700, 1)}, {"top", 2, patternBytes(5000, 2)}};
    EXPECT_EQ(writeThroughInterface(api, host.host(), out, toWrite), 1);
    return out.bytes();
  }
  OLEInterface api{};
  CountingHost host;
  FakeIo io;
};

TEST_F(EntryPointTest, OpenWriterFlags) {
  EXPECT_EQ(api.pOLEopenWriter(nullptr, host.host(), 1), nullptr);
  EXPECT_EQ(api.pOLEopenWriter(io.io(), nullptr, 1), nullptr);
  // 2 and -2 both have bit 0 clear without being 0, the read mode, so they are refused.
  EXPECT_EQ(openWriter(2), nullptr);
  EXPECT_EQ(openWriter(-2), nullptr);
  // The refusals above come before the I/O object is touched at all.
  EXPECT_TRUE(io.calls().empty());
  // Any value with bit 0 set creates.
  for (int32_t flags : {1, 3, -1}) {
    FakeIo out;
    OLEDocument *doc = api.pOLEopenWriter(out.io(), host.host(), flags);
    ASSERT_NE(doc, nullptr) << flags;
    // In create mode the document's own io slot stays null and a writer is linked instead.
    EXPECT_EQ(doc->io, nullptr);
    ASSERT_NE(doc->writerLink.writer, nullptr);
    EXPECT_TRUE(doc->writerLink.writer->writeMode());
    EXPECT_EQ(doc->allocator, &host.host()->allocator);
    EXPECT_EQ(api.iOLEclose(doc), 1);
    // Three sectors of 512 bytes: the header, one FAT sector and one directory sector.
    EXPECT_EQ(out.bytes().size(), 1536u) << flags;
    EXPECT_EQ(out.count(Slot::Close), 1);
  }
}

TEST_F(EntryPointTest, AnOutputThatCannotBeWrittenGivesNoContext) {
  io.setNull(Slot::Write);
  // With no open slot either, nothing was opened, so there is nothing to close.
  io.setNull(Slot::Open);
  EXPECT_EQ(openWriter(), nullptr);
  EXPECT_EQ(io.count(Slot::Close), 0);
  FakeIo stubborn;
  // This object can be opened but still has no write slot afterwards. Since it was opened, it must
  // be closed again even though no context results.
  stubborn.setNull(Slot::Write);
  EXPECT_EQ(api.pOLEopenWriter(stubborn.io(), host.host(), 1), nullptr);
  EXPECT_EQ(stubborn.count(Slot::Close), 1);
}

TEST_F(EntryPointTest, AnOutputWhoseOpenFillsWriteIsOpenedOnce) {
  io.setOpenFillsWrite(true);
  OLEDocument *doc = openWriter();
  ASSERT_NE(doc, nullptr);
  // The write slot is missing until open is called. The count of one shows that the open made to
  // obtain it also serves the commit, with no second open later.
  EXPECT_EQ(io.count(Slot::Open), 1);
  EXPECT_EQ(api.iOLEclose(doc), 1);
  EXPECT_EQ(io.bytes().size(), 1536u);
}

TEST_F(EntryPointTest, ReleaseWritesAndClosesTheOutputToo) {
  OLEDocument *doc = openWriter();
  ASSERT_NE(doc, nullptr);
  ASSERT_EQ(api.iOLEopenEntry(doc, "s", 2, 1), 0);
  ASSERT_EQ(api.iOLEwrite(doc, "abc", 3), 0);
  EXPECT_EQ(api.iOLErelease(doc), 1);
  EXPECT_EQ(io.count(Slot::Close), 1);
  // An empty file is 1536 bytes, so the larger size shows that the release committed the stream
  // and did not just drop it.
  EXPECT_EQ(io.bytes().size(), 3072u);
}

TEST_F(EntryPointTest, OpenEntryArgumentChecks) {
  OLEDocument *doc = openWriter();
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(api.iOLEopenEntry(nullptr, "x", 2, 1), OLEERR_BADARG);
  EXPECT_EQ(api.iOLEopenEntry(doc, nullptr, 2, 1), OLEERR_BADARG);
  ASSERT_EQ(api.iOLEopenEntry(doc, "s", 2, 1), 0);
  // A bad mode leaves the entry being written as it was.
  EXPECT_EQ(api.iOLEopenEntry(doc, "t", 2, 2), OLEERR_BADARG);
  EXPECT_EQ(api.iOLEopenEntry(doc, "t", 2, -1), OLEERR_BADARG);
  EXPECT_EQ(api.iOLEwrite(doc, "x", 1), 0);
  // A refusal past the checks ends it.
  EXPECT_EQ(api.iOLEopenEntry(doc, "missing\\t", 2, 1), OLEERR_BADSTATE);
  // The refused creation left no entry being written, so there is nothing for this write to go to.
  EXPECT_EQ(api.iOLEwrite(doc, "x", 1), OLEERR_BADARG);
  // Creating it again is refused; the first data stays.
  EXPECT_EQ(api.iOLEopenEntry(doc, "S", 2, 1), OLEERR_BADSTATE);
  EXPECT_EQ(api.iOLEopenEntry(doc, "t", 5, 1), OLEERR_BADARG);
  EXPECT_EQ(api.iOLEopenEntry(doc, "t", 0, 1), OLEERR_BADARG);
  EXPECT_EQ(api.iOLEclose(doc), 1);
}

TEST_F(EntryPointTest, WriteChecks) {
  EXPECT_EQ(api.iOLEwrite(nullptr, "x", 1), OLEERR_BADARG);
  OLEDocument *doc = openWriter();
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(api.iOLEwrite(doc, "x", 1), OLEERR_BADARG); // nothing being written
  ASSERT_EQ(api.iOLEopenEntry(doc, "st", 1, 1), 0);
  // Real bytes need a stream. A zero length or a null pointer is answered with 0 even while a
  // storage is the current entry, as the next two lines show.
  EXPECT_EQ(api.iOLEwrite(doc, "x", 1), OLEERR_BADSTATE);
  EXPECT_EQ(api.iOLEwrite(doc, "x", 0), 0);
  EXPECT_EQ(api.iOLEwrite(doc, nullptr, 4), 0);
  ASSERT_EQ(api.iOLEopenEntry(doc, "st\\s", 2, 1), 0);
  // A negative length is refused but leaves the entry current, so the write after it still
  // succeeds.
  EXPECT_EQ(api.iOLEwrite(doc, "x", -1), OLEERR_BADARG);
  EXPECT_EQ(api.iOLEwrite(doc, "xy", 2), 0);
  // A stream passing through the storage part is refused.
  EXPECT_EQ(api.iOLEopenEntry(doc, "st\\s\\t", 2, 1), OLEERR_BADSTATE);
  EXPECT_EQ(api.iOLEclose(doc), 1);
}

TEST_F(EntryPointTest, ClosingTheStreamEndsTheEntryBeingWritten) {
  OLEDocument *doc = openWriter();
  ASSERT_NE(doc, nullptr);
  ASSERT_EQ(api.iOLEopenEntry(doc, "s", 2, 1), 0);
  ASSERT_EQ(api.iOLEwrite(doc, "ab", 2), 0);
  EXPECT_EQ(api.iOLEcloseStream(doc, "s"), 1);
  EXPECT_EQ(api.iOLEcloseStream(doc, "s"), 0); // nothing left to close
  EXPECT_EQ(api.iOLEwrite(doc, "c", 1), OLEERR_BADARG);
  // Closing ends the writing for good: the name is taken, so the stream cannot be created again to
  // add more.
  EXPECT_EQ(api.iOLEopenEntry(doc, "s", 2, 1), OLEERR_BADSTATE);
  EXPECT_EQ(api.iOLEclose(doc), 1);
  // Offset 48 of the header holds the first directory sector. Entry 0 there is the root, so + 128
  // reaches the stream, and + 120 is its size field: the 2 bytes of ab, without the refused c.
  EXPECT_EQ(le32(io.bytes(), sectorAt(le32(io.bytes(), 48)) + 128 + 120), 2u);
}

TEST_F(EntryPointTest, APictureRequestSetsTheEntryBeingWrittenAsideLikeAClose) {
  OLEDocument *doc = openWriter();
  ASSERT_NE(doc, nullptr);
  ASSERT_EQ(api.iOLEopenEntry(doc, "s", 2, 1), 0);
  uint8_t picture[76] = {};
  // A context being written has no directory to find a picture in; the stream the host had open
  // (here the entry being written) is closed first all the same.
  EXPECT_EQ(api.iOLEgetWordPicture(doc, 1, picture, 0), 0);
  // This refusal and the 0 from the close below both show that no entry is being written any more.
  EXPECT_EQ(api.iOLEwrite(doc, "c", 1), OLEERR_BADARG);
  EXPECT_EQ(api.iOLEcloseStream(doc, "s"), 0);
  EXPECT_EQ(api.iOLEclose(doc), 1);
}

TEST_F(EntryPointTest, OpenForReadingInWriteModeFindsNoDirectory) {
  OLEDocument *doc = openWriter();
  ASSERT_NE(doc, nullptr);
  ASSERT_EQ(api.iOLEopenEntry(doc, "s", 2, 1), 0);
  // The name is known to the writer, but no stream can be opened from it, which gives -1; an
  // unknown name gives OLEERR_BADSTATE instead.
  EXPECT_EQ(api.iOLEopenEntry(doc, "s", 2, 0), -1);
  EXPECT_EQ(api.iOLEopenEntry(doc, "nothing", 2, 0), OLEERR_BADSTATE);
  EXPECT_EQ(api.iOLEclose(doc), 1);
}

TEST_F(EntryPointTest, ReaderContextsHaveNoWriter) {
  std::vector<uint8_t> file = sampleFile();
  FakeIo in(file);
  OLEDocument *doc = api.pOLEopen(in.io(), &host.host()->allocator);
  ASSERT_NE(doc, nullptr);
  // Without a linked writer both modes are refused with the same code, even though the entry
  // exists in the file.
  EXPECT_EQ(api.iOLEopenEntry(doc, "top", 2, 1), OLEERR_BADSTATE);
  EXPECT_EQ(api.iOLEopenEntry(doc, "top", 2, 0), OLEERR_BADSTATE);
  EXPECT_EQ(api.iOLEwrite(doc, "x", 1), OLEERR_BADARG);
  EXPECT_EQ(api.iOLEclose(doc), 1);
}

TEST_F(EntryPointTest, ReadModeOpensEntriesByFullPath) {
  std::vector<uint8_t> file = sampleFile();
  FakeIo in(file);
  OLEDocument *doc = api.pOLEopenWriter(in.io(), host.host(), OLE_WRITER_READ);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(in.count(Slot::Open), 1);
  EXPECT_EQ(api.iOLEopenEntry(doc, "x", 2, 1), OLEERR_BADSTATE);
  // Matching ignores case, and opening does not mind a type of 0, which creation refuses. A
  // leading backslash is accepted as well, as the second open shows.
  ASSERT_EQ(api.iOLEopenEntry(doc, "s\\IN", 0, 0), 0);
  std::vector<uint8_t> got(800);
  // Asks for more than the stream holds; the result is the 700 bytes that were there, not an
  // error.
  EXPECT_EQ(api.lOLEread(doc, got.data(), 800), 700);
  got.resize(700);
  EXPECT_EQ(got, patternBytes(700, 1));
  // The stream is closed by its last name alone, not by the path that opened it.
  EXPECT_EQ(api.iOLEcloseStream(doc, "in"), 1);
  ASSERT_EQ(api.iOLEopenEntry(doc, "\\top", 0, 0), 0);
  std::vector<uint8_t> top(5000);
  EXPECT_EQ(api.lOLEread(doc, top.data(), 5000), 5000);
  EXPECT_EQ(top, patternBytes(5000, 2));
  api.iOLEcloseStream(doc, "top");
  // A storage is not a stream; missing entries and paths through streams name nothing.
  EXPECT_EQ(api.iOLEopenEntry(doc, "S", 0, 0), -1);
  EXPECT_EQ(api.iOLEopenEntry(doc, "S\\nothing", 0, 0), OLEERR_BADSTATE);
  EXPECT_EQ(api.iOLEopenEntry(doc, "top\\x", 0, 0), OLEERR_BADSTATE);
  EXPECT_EQ(api.iOLEclose(doc), 1);
  EXPECT_EQ(in.count(Slot::Close), 1);
  EXPECT_TRUE(in.bytes() == file);
}

TEST_F(EntryPointTest, ReadModeReleaseLeavesTheObjectOpen) {
  std::vector<uint8_t> file = sampleFile();
  FakeIo in(file);
  OLEDocument *doc = api.pOLEopenWriter(in.io(), host.host(), OLE_WRITER_READ);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(api.iOLErelease(doc), 1);
  // Unlike a release in create mode, which commits and closes the output, a read-mode release
  // leaves closing the I/O object to the caller.
  EXPECT_EQ(in.count(Slot::Close), 0);
  EXPECT_EQ(in.count(Slot::Write), 0);
}

// Forwards every call to another I/O object and notes how many pools the host had destroyed when
// close came.
struct CloseWitness {
  // Both pointers are borrowed and must outlive the witness. Every slot is replaced, so the
  // library reaches the inner object only through the functions below.
  CloseWitness(OLEIoObject *innerIo, CountingHost *countingHost)
      : inner(innerIo), host(countingHost) {
    io.open = open;
    io.read = read;
    io.write = write;
    io.seek = seek;
    io.tell = tell;
    io.close = close;
  }
  OLEIoObject io{}; // first, so that a slot finds the witness from its self argument
  OLEIoObject *inner;
  CountingHost *host;
  // Stays -1 until close is called. A close that never came would therefore fail the comparison
  // with a real count, which cannot be negative.
  int poolDestroysAtClose = -1;

private:
  static OLEIoObject *in(OLEIoObject *self) {
    return reinterpret_cast<CloseWitness *>(self)->inner;
  }
  // The inner object is passed as self, since its functions expect their own object and not the
  // witness.
  static int32_t OLE_CALL open(OLEIoObject *self) { return in(self)->open(in(self)); }
  static int32_t OLE_CALL read(OLEIoObject *self, void *b, int32_t n) {
    return in(self)->read(in(self), b, n);
  }
  static int32_t OLE_CALL write(OLEIoObject *self, const void *b, int32_t n) {
    return in(self)->write(in(self), b, n);
  }
  static int32_t OLE_CALL seek(OLEIoObject *self, int32_t o, int32_t w) {
    return in(self)->seek(in(self), o, w);
  }
  static int32_t OLE_CALL tell(OLEIoObject *self) { return in(self)->tell(in(self)); }
  static int32_t OLE_CALL close(OLEIoObject *self) {
    CloseWitness *w = reinterpret_cast<CloseWitness *>(self);
    // Noted before forwarding, so that it shows the state at the moment the close arrived.
    w->poolDestroysAtClose = w->host->poolDestroys();
    return in(self)->close(in(self));
  }
};

TEST_F(EntryPointTest, ReadModeCloseClosesTheObjectBeforeTheWriterGoes) {
  std::vector<uint8_t> file = sampleFile();
  FakeIo in(file);
  CloseWitness witness(in.io(), &host);
  OLEDocument *doc = api.pOLEopenWriter(&witness.io, host.host(), OLE_WRITER_READ);
  ASSERT_NE(doc, nullptr);
  // Taken after the open, so that pools destroyed while opening do not count.
  const int destroysBefore = host.poolDestroys();
  EXPECT_EQ(api.iOLEclose(doc), 1);
  // Equal counts mean that no pool had been destroyed by the time the I/O object was closed.
  EXPECT_EQ(witness.poolDestroysAtClose, destroysBefore);
  EXPECT_GT(host.poolDestroys(), destroysBefore); // the writer's tree and pool went afterwards
  EXPECT_EQ(in.count(Slot::Close), 1);
}

TEST_F(EntryPointTest, ReadModeOfAnUnreadableFileGivesNothing) {
  // 100 zero bytes are shorter than the 512-byte header and lack its signature. TearDown then
  // checks that the failed open kept nothing from the host.
  FakeIo in(std::vector<uint8_t>(100, 0));
  EXPECT_EQ(api.pOLEopenWriter(in.io(), host.host(), OLE_WRITER_READ), nullptr);
}

TEST_F(EntryPointTest, AFailedCommitIsReportedByTheClose) {
  for (int which = 0; which < 2; ++which) {
    FakeIo out;
    // All writes from the first one on fail. The iOLEwrite below still returns 0 because the data
    // is held until the commit, so only the close or release can report the failure.
    out.failFrom(Slot::Write, 1);
    OLEDocument *doc = api.pOLEopenWriter(out.io(), host.host(), 1);
    ASSERT_NE(doc, nullptr);
    ASSERT_EQ(api.iOLEopenEntry(doc, "s", 2, 1), 0);
    // Large enough that the commit itself meets the write, or small enough that only the final
    // flush does.
    std::vector<uint8_t> data = patternBytes(which == 0 ? 200000 : 10, 3);
    ASSERT_EQ(api.iOLEwrite(doc, data.data(), static_cast<int32_t>(data.size())), 0);
    // The first round ends with a close and the second with a release; both have to report the
    // failure as 0.
    EXPECT_EQ(which == 0 ? api.iOLEclose(doc) : api.iOLErelease(doc), 0) << which;
    EXPECT_EQ(out.count(Slot::Close), 1);
  }
}

TEST_F(EntryPointTest, AWriteFailingAtEachCallMakesTheCloseFail) {
  std::vector<EntryToWrite> toWrite = {
      {"a", 2, patternBytes(150000, 4)}, {"b", 1, {}}, {"b\\c", 2, patternBytes(2000, 5)}};
  FakeIo full;
  ASSERT_EQ(writeThroughInterface(api, host.host(), full, toWrite), 1);
  // A complete run gives the number of write calls, and the loop then fails each of them in turn.
  const int writes = full.count(Slot::Write);
  ASSERT_GE(writes, 3);
  for (int n = 1; n <= writes; ++n) {
    FakeIo out;
    // Only call n fails and later ones would work, so the error has to be remembered up to the
    // close.
    out.failNth(Slot::Write, n);
    EXPECT_EQ(writeThroughInterface(api, host.host(), out, toWrite), 0) << n;
    EXPECT_EQ(out.count(Slot::Close), 1) << n;
    EXPECT_LT(out.bytes().size(), full.bytes().size()) << n;
    // Checked in each round so that the message names the failing call; TearDown would only see
    // the end state.
    EXPECT_TRUE(host.allReturned()) << n;
  }
}

// The scenario run under every injected failure: open, create, write, close.
int32_t scenario(const OLEInterface &api, OLEHostContext *host, FakeIo &out, bool *opened) {
  *opened = false;
  // The -2 differs from the 0 or 1 of a close, and opened tells the caller which checks apply.
  OLEDocument *doc = api.pOLEopenWriter(out.io(), host, 1);
  if (doc == nullptr)
    return -2;
  *opened = true;
  const char *paths[] = {"one", "S", "S\\two", "S\\T", "S\\T\\three", "four"};
  const int32_t types[] = {2, 1, 2, 1, 2, 2};
  const size_t sizes[] = {100, 0, 5000, 0, 64, 0};
  // Index of each entry's parent storage in paths, -1 for the root.
  const int parents[] = {-1, -1, 1, 1, 3, -1};
  bool made[6] = {};
  for (int i = 0; i < 6; ++i) {
    int32_t status = api.iOLEopenEntry(doc, paths[i], types[i], 1);
    // If S fails, made[1] stays false, so S\two and S\T must be refused for lack of a parent; then
    // made[3] is false too and S\T\three is refused in the same way. An entry whose parent exists
    // can fail only for want of memory.
    const bool parentMissing = parents[i] >= 0 && !made[parents[i]];
    if (status != 0) {
      EXPECT_EQ(status, parentMissing ? OLEERR_BADSTATE : OLEERR_NOMEMORY) << paths[i];
      continue;
    }
    EXPECT_FALSE(parentMissing);
    made[i] = true;
    std::vector<uint8_t> data = patternBytes(sizes[i], static_cast<uint32_t>(i));
    status = api.iOLEwrite(doc, data.data(), static_cast<int32_t>(data.size()));
    // A failed write leaves the entry in place, so the run goes on and the close may still
    // succeed.
    if (status != 0) {
      EXPECT_EQ(status, OLEERR_NOMEMORY) << paths[i];
    }
  }
  return api.iOLEclose(doc);
}

TEST_F(EntryPointTest, PoolFailureAtEveryCallOfTheCommit) {
  for (int n = 1;; ++n) {
    CountingHost h;
    FakeIo out;
    OLEDocument *doc = api.pOLEopenWriter(out.io(), h.host(), 1);
    ASSERT_NE(doc, nullptr);
    const char *paths[] = {"one", "S", "S\\two", "S\\three"};
    const int32_t types[] = {2, 1, 2, 2};
    const size_t sizes[] = {100, 0, 5000, 64};
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(api.iOLEopenEntry(doc, paths[i], types[i], 1), 0);
      std::vector<uint8_t> data = patternBytes(sizes[i], 1);
      ASSERT_EQ(api.iOLEwrite(doc, data.data(), static_cast<int32_t>(data.size())), 0);
    }
    // Counted from the calls already made, so the failures fall inside the close and not in the
    // setup above.
    h.failPoolAllocNth(h.poolAllocCalls() + n);
    h.failPoolCreateNth(h.poolCreates() + n);
    const int32_t closed = api.iOLEclose(doc);
    EXPECT_TRUE(h.allReturned()) << n;
    EXPECT_EQ(out.count(Slot::Close), 1);
    // Success means that n has passed the last pool call of the commit, so each earlier call has
    // had its turn and the loop can stop.
    if (closed == 1) {
      EXPECT_EQ(out.bytes().size(), 8192u + 512u) << n;
      break;
    }
    EXPECT_EQ(closed, 0) << n;
    // A commit that runs out of memory has written nothing, so its allocations must come before
    // the first byte of output.
    EXPECT_TRUE(out.bytes().empty()) << n;
    // Keeps the loop from running forever if the close never succeeds.
    ASSERT_LT(n, 50);
  }
}

TEST_F(EntryPointTest, HeapOrPoolFailureAtEveryCallOfAWholeScenario) {
  // Count the calls of a complete run, then fail each in turn.
  long total = 0;
  {
    // Without an argument the plan only counts; one plan numbers heap and pool calls together, so
    // n below can hit either kind.
    FaultPlan plan;
    CountingHost h(&plan);
    FakeIo out;
    bool opened = false;
    ASSERT_EQ(scenario(api, h.host(), out, &opened), 1);
    total = plan.calls();
    EXPECT_TRUE(h.allReturned());
  }
  ASSERT_GT(total, 10);
  for (long n = 1; n <= total; ++n) {
    FaultPlan plan(n);
    CountingHost h(&plan);
    FakeIo out;
    bool opened = false;
    const int32_t closed = scenario(api, h.host(), out, &opened);
    if (opened) {
      // Both results are allowed: a failure while an entry is created loses only that entry, and
      // the close can still write the rest.
      EXPECT_TRUE(closed == 0 || closed == 1) << n;
      // A complete file only when the failure did not touch its contents.
      if (closed == 1) {
        EXPECT_FALSE(out.bytes().empty()) << n;
      }
      EXPECT_EQ(out.count(Slot::Close), 1) << n;
    } else {
      // No context came back, so the output was closed once if it had been opened and not at all
      // otherwise.
      EXPECT_LE(out.count(Slot::Close), 1) << n;
    }
    EXPECT_TRUE(h.allReturned()) << n;
  }
}

TEST_F(EntryPointTest, ObjectAllocationFailureAtEveryCall) {
  long total = 0;
  {
    CountingHost h;
    FakeIo out;
    bool opened = false;
    // A limit that is not reached, so the calls are counted but none fails.
    failNothrowNewAt(LONG_MAX);
    ASSERT_EQ(scenario(api, h.host(), out, &opened), 1);
    total = nothrowNewCalls();
    failNothrowNewAt(0);
  }
  // The writer, header image, root, output buffer and six entries.
  ASSERT_EQ(total, 10);
  for (long n = 1; n <= total; ++n) {
    CountingHost h;
    FakeIo out;
    bool opened = false;
    failNothrowNewAt(n);
    const int32_t closed = scenario(api, h.host(), out, &opened);
    // The setting is shared by the whole process, so it is switched off before anything else runs.
    failNothrowNewAt(0);
    // The first four allocations belong to opening the writer. Failing n = 4 gives no context,
    // while n = 5 costs only the first entry.
    EXPECT_EQ(opened, n > 4) << n;
    if (opened) {
      EXPECT_EQ(closed, 1) << n; // a missing entry is reported at its creation, not at close
    }
    EXPECT_TRUE(h.allReturned()) << n;
  }
}

TEST_F(EntryPointTest, MirroringFailureAtEveryCallStillOpens) {
  std::vector<uint8_t> file = sampleFile();
  long total = 0;
  {
    FaultPlan plan;
    CountingHost h(&plan);
    FakeIo in(file);
    OLEDocument *doc = api.pOLEopenWriter(in.io(), h.host(), 0);
    ASSERT_NE(doc, nullptr);
    // Taken before the close, so the loop below fails only calls made while opening.
    total = plan.calls();
    EXPECT_EQ(api.iOLEclose(doc), 1);
  }
  for (long n = 1; n <= total; ++n) {
    FaultPlan plan(n);
    CountingHost h(&plan);
    FakeIo in(file);
    OLEDocument *doc = api.pOLEopenWriter(in.io(), h.host(), 0);
    // An early failure may prevent the context altogether; only the pairing of open and close and
    // the host's balance are checked then.
    if (doc != nullptr) {
      // Whatever was mirrored opens correctly; the rest is not found.
      int32_t status = api.iOLEopenEntry(doc, "S\\in", 0, 0);
      EXPECT_TRUE(status == 0 || status == OLEERR_BADSTATE) << n;
      if (status == 0) {
        std::vector<uint8_t> got(700);
        EXPECT_EQ(api.lOLEread(doc, got.data(), 700), 700);
        EXPECT_EQ(got, patternBytes(700, 1));
        api.iOLEcloseStream(doc, "in");
      }
      EXPECT_EQ(api.iOLEclose(doc), 1) << n;
    }
    // Holds on both paths: an object that was opened is closed, either by the close or by the
    // failed open itself.
    EXPECT_EQ(in.count(Slot::Close), in.count(Slot::Open)) << n;
    EXPECT_TRUE(h.allReturned()) << n;
  }
}

} // namespace
} // namespace olet
