/*
 * Drives OLEWriter and its nodes directly, without the interface tables, and looks at their fields
 * after each step. Fixture tests get a writer already started in write mode over a recording I/O
 * object; they create entries, append bytes and compare the node's size and blocks with the
 * writer's totals. Failures are injected through the host, which counts pool calls from its own
 * beginning, so a test adds an offset to the current count to hit a chosen call. The writer must
 * be destroyed before the host is asked whether everything was returned. No finished file is
 * written here.
 */
#include "writer/writer.h"

#include "format/compound_file.h"
#include "writer/node_set.h"
#include "writer/out_buffer.h"
#include "writer_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace olet {
namespace {

// The host and the I/O object are declared before the writer and so outlive it, as the writer uses
// both until it is destroyed.
class WriterTest : public ::testing::Test {
protected:
  void SetUp() override {
    writer = std::make_unique<OLEWriter>(host.host());
    ASSERT_EQ(writer->start(io.io(), OLEWriter::kWriteMode), 0);
  }
  // The writer goes first, because its pools count as outstanding until then.
  void TearDown() override {
    writer.reset();
    EXPECT_TRUE(host.allReturned());
  }
  // Returns null when the creation fails, and the failed expectation does not stop the test.
  OLENode *create(const std::string &path, int32_t type = cfb::kTypeStream) {
    OLENode *node = nullptr;
    EXPECT_EQ(writer->createEntry(path.c_str(), type, &node), 0) << path;
    return node;
  }
  CountingHost host;
  FakeIo io;
  std::unique_ptr<OLEWriter> writer;
};

TEST_F(WriterTest, ReadModeHasNoOutputAndRefusesEntries) {
  OLEWriter reader(host.host());
  EXPECT_EQ(reader.start(nullptr, 0), 0);
  EXPECT_EQ(reader.out, nullptr);
  EXPECT_FALSE(reader.writeMode());
  // A marker that is never followed. It shows that a refused creation sets the caller's pointer to
  // null instead of leaving it alone.
  OLENode *node = reinterpret_cast<OLENode *>(1);
  EXPECT_EQ(reader.createEntry("x", cfb::kTypeStream, &node), OLEERR_BADSTATE);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(reader.commit(), OLEERR_BADSTATE);
}

TEST_F(WriterTest, EntriesAreCreatedUnderTheirStorage) {
  OLENode *a = create("A", cfb::kTypeStorage);
  OLENode *b = create("A\\B", cfb::kTypeStorage);
  OLENode *c = create("A\\B\\C");
  // A leading backslash is dropped: the entry lands under the root and is found as "D".
  OLENode *d = create("\\D");
  EXPECT_EQ(writer->findEntry("A\\B\\C"), c);
  // Names are matched without regard to case, in each part of the path.
  EXPECT_EQ(writer->findEntry("a\\b\\c"), c);
  EXPECT_EQ(writer->findEntry("\\A\\B"), b);
  EXPECT_EQ(writer->findEntry("D"), d);
  EXPECT_EQ(writer->findEntry("A"), a);
  EXPECT_EQ(writer->resolveStorage("A\\B"), b);
  // An empty or null path means the root when a storage is asked for, but finds nothing when an
  // entry is.
  EXPECT_EQ(writer->resolveStorage(""), writer->root);
  EXPECT_EQ(writer->resolveStorage(nullptr), writer->root);
  EXPECT_EQ(writer->findEntry(""), nullptr); // the root is never the result
  EXPECT_EQ(writer->findEntry("A\\X"), nullptr);
  EXPECT_EQ(writer->findEntry("X\\C"), nullptr);
  // The root is not in the list, and the list keeps the order of creation.
  ASSERT_EQ(writer->nodeCount, 4);
  EXPECT_EQ(writer->nodes[0], a);
  EXPECT_EQ(writer->nodes[3], d);
  // Runs one ahead of the four entries, since it stood at 1 before the first was created.
  EXPECT_EQ(writer->nextIndex, 5);
}

TEST_F(WriterTest, CreationRefusals) {
  create("a");
  OLENode *node = reinterpret_cast<OLENode *>(1);
  // Differs from "a" in case alone, so it counts as a duplicate.
  EXPECT_EQ(writer->createEntry("A", cfb::kTypeStream, &node), OLEERR_BADSTATE);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(writer->createEntry("X\\B", cfb::kTypeStream, &node), OLEERR_BADSTATE);
  // A type other than storage or stream is a bad argument, while a duplicate or a missing parent
  // is a bad state.
  EXPECT_EQ(writer->createEntry("T", cfb::kTypeRoot, &node), OLEERR_BADARG);
  EXPECT_EQ(writer->createEntry("T", 0, &node), OLEERR_BADARG);
  EXPECT_EQ(writer->createEntry("T", 3, &node), OLEERR_BADARG);
  // A stream holds no entries.
  EXPECT_EQ(writer->createEntry("a\\child", cfb::kTypeStream, &node), OLEERR_BADSTATE);
  EXPECT_EQ(writer->createEntry("a\\child\\deeper", cfb::kTypeStorage, &node), OLEERR_BADSTATE);
  // None of the refusals above may leave a trace: one entry, one child of the root and one index
  // used.
  EXPECT_EQ(writer->nodeCount, 1);
  EXPECT_EQ(writer->nextIndex, 2);
  EXPECT_EQ(writer->root->count, 1);
}

TEST_F(WriterTest, NamesDifferingOnlyAfterTheThirtyFirstCharacterAreOneName) {
  // A directory entry has room for 31 characters and the terminator, so longer names are cut
  // before they are stored or compared.
  const std::string base(31, 'q');
  OLENode *first = create(base + "1");
  EXPECT_STREQ(first->name, base.c_str());
  OLENode *node = nullptr;
  EXPECT_EQ(writer->createEntry((base + "2").c_str(), cfb::kTypeStream, &node), OLEERR_BADSTATE);
  EXPECT_EQ(writer->findEntry((base + "zzz").c_str()), first);
  // Storage components are cut the same way.
  OLENode *storage = create(std::string(40, 's'), cfb::kTypeStorage);
  // The 35 characters given here and the 40 of the storage are cut to the same 31, so the path
  // leads into it.
  OLENode *inner = create(std::string(35, 's') + "\\in");
  EXPECT_EQ(writer->resolveStorage(std::string(31, 's').c_str()), storage);
  EXPECT_EQ(writer->findEntry((std::string(32, 's') + "\\IN").c_str()), inner);
}

TEST_F(WriterTest, TheTwoThousandFortyNinthEntryGrowsTheList) {
  std::vector<OLENode *> made;
  for (int i = 0; i < 2049; ++i)
    made.push_back(create("e" + std::to_string(i)));
  // The list starts with room for 2048 entries and doubles when the next one arrives.
  EXPECT_EQ(writer->nodeCapacity, 4096);
  ASSERT_EQ(writer->nodeCount, 2049);
  // Growth moves the list but not the nodes: pointers handed out earlier stay valid and in order.
  for (int i = 0; i < 2049; ++i) {
    ASSERT_EQ(writer->nodes[i], made[i]) << i;
  }
}

TEST_F(WriterTest, AFailedGrowthLeavesTheListAsItWas) {
  for (int i = 0; i < 2048; ++i)
    create("e" + std::to_string(i));
  // Kept to show that the old list is still the one in use after the failure, not a copy.
  OLENode **before = writer->nodes;
  int creates = host.poolCreates();
  // The new node's name comes first, then the grown list.
  host.failPoolAllocNth(host.poolAllocCalls() + 2);
  OLENode *node = nullptr;
  EXPECT_EQ(writer->createEntry("late", cfb::kTypeStream, &node), OLEERR_NOMEMORY);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(writer->nodes, before);
  EXPECT_EQ(writer->nodeCapacity, 2048);
  EXPECT_EQ(writer->nodeCount, 2048);
  // Entries share the writer's pool: the root's, the writer's and the output buffer's live.
  EXPECT_EQ(host.poolCreates(), creates);
  EXPECT_EQ(host.livePools(), 3);
  host.failPoolAllocNth(0);
  // The same name is accepted now. Had the failed attempt left its node under the root, this would
  // be refused as a duplicate.
  EXPECT_EQ(writer->createEntry("late", cfb::kTypeStream, &node), 0);
  EXPECT_EQ(writer->nodeCount, 2049);
}

TEST_F(WriterTest, ANodeWithoutPoolOrNameIsNotCreated) {
  OLENode *node = nullptr;
  host.failPoolAllocNth(host.poolAllocCalls() + 1);
  EXPECT_EQ(writer->createEntry("x", cfb::kTypeStream, &node), OLEERR_NOMEMORY);
  host.failPoolAllocNth(0);
  EXPECT_EQ(writer->nodeCount, 0);
  // The index is not used up by the failed creation, so numbering stays without gaps.
  EXPECT_EQ(writer->nextIndex, 1);
  EXPECT_EQ(writer->createEntry("x", cfb::kTypeStream, &node), 0);
}

// The bytes a stream node holds, read back from its blocks.
std::vector<uint8_t> blockBytes(const OLENode &node) {
  std::vector<uint8_t> out;
  int32_t seen = 0;
  for (const OLEDataBlock *b = node.firstBlock; b != nullptr; b = b->next) {
    ++seen;
    // Every block before the last is full, so its length is the block size; lastBlockFill applies
    // to the last one alone.
    int32_t n = b->next != nullptr ? node.blockSize : node.lastBlockFill;
    out.insert(out.end(), b->data, b->data + n);
    if (b->next == nullptr) {
      EXPECT_EQ(b, node.lastBlock);
      // Checked up to the block's own capacity, which can be less than the block size while the
      // stream is small.
      for (int32_t i = n; i < b->capacity; ++i) {
        EXPECT_EQ(b->data[i], 0) << "unused tail of the last block";
      }
    }
  }
  // The chain and the counter are kept separately, so they are compared.
  EXPECT_EQ(seen, node.blockCount);
  return out;
}

// 1000 bytes fill one block of 512 and 488 of a second. Of the next 100, 24 complete that block
// and 76 open a third.
TEST_F(WriterTest, AppendFillsTheLastBlockBeforeOpeningANewOne) {
  OLENode *s = create("s");
  std::vector<uint8_t> data = patternBytes(1100, 5);
  EXPECT_EQ(s->append(data.data(), 1000), 0);
  EXPECT_EQ(s->blockCount, 2);
  EXPECT_EQ(s->lastBlockFill, 488);
  EXPECT_EQ(s->append(data.data() + 1000, 100), 0);
  EXPECT_EQ(s->size, 1100);
  EXPECT_EQ(s->blockCount, 3);
  EXPECT_EQ(s->lastBlockFill, 76);
  EXPECT_EQ(blockBytes(*s), data);
  EXPECT_EQ(writer->dataBytes, 1100);
}

TEST_F(WriterTest, WholeBlocksLeaveTheFillAtTheBlockSize) {
  OLENode *s = create("s");
  std::vector<uint8_t> data = patternBytes(1025, 6);
  EXPECT_EQ(s->append(data.data(), 1024), 0);
  EXPECT_EQ(s->blockCount, 2);
  // A full last block reads 512, not 0, and no empty block is opened ahead of need. The next byte
  // opens the third.
  EXPECT_EQ(s->lastBlockFill, 512);
  EXPECT_EQ(s->append(data.data() + 1024, 1), 0);
  EXPECT_EQ(s->blockCount, 3);
  EXPECT_EQ(s->lastBlockFill, 1);
  EXPECT_EQ(blockBytes(*s), data);
}

TEST_F(WriterTest, ManySmallAppendsAndOneLargeOneHoldTheSameBytes) {
  OLENode *small = create("small");
  OLENode *large = create("large");
  std::vector<uint8_t> data = patternBytes(200000, 7);
  // 5406 appends, the last of 15 bytes. However the data is cut up, it must end in the same 391
  // blocks as one large append.
  for (size_t at = 0; at < data.size(); at += 37) {
    ASSERT_EQ(small->append(data.data() + at,
                            static_cast<int32_t>(std::min<size_t>(37, data.size() - at))),
              0);
  }
  ASSERT_EQ(large->append(data.data(), static_cast<int32_t>(data.size())), 0);
  EXPECT_EQ(blockBytes(*small), data);
  EXPECT_EQ(blockBytes(*large), data);
  EXPECT_EQ(small->blockCount, large->blockCount);
}

TEST_F(WriterTest, AppendEdgeCases) {
  OLENode *s = create("s");
  OLENode *storage = create("st", cfb::kTypeStorage);
  const uint8_t byte = 1;
  // Nothing to store is a success, even on a storage: a zero count, or a null pointer with a count
  // that is not negative.
  EXPECT_EQ(s->append(&byte, 0), 0);
  EXPECT_EQ(s->append(nullptr, 10), 0);
  EXPECT_EQ(storage->append(&byte, 0), 0);
  EXPECT_EQ(storage->append(nullptr, 5), 0);
  EXPECT_EQ(s->size, 0);
  EXPECT_EQ(s->blockCount, 0);
  EXPECT_EQ(storage->append(&byte, 1), OLEERR_BADSTATE);
  EXPECT_EQ(s->append(&byte, -1), OLEERR_BADARG);
  // The negative count is judged before the null pointer, otherwise this would return 0.
  EXPECT_EQ(s->append(nullptr, -1), OLEERR_BADARG);
  EXPECT_EQ(s->size, 0);
  // The root takes no appended data; its size is set through setRootSize.
  EXPECT_EQ(writer->root->append(&byte, 1), OLEERR_BADSTATE);
}

TEST_F(WriterTest, AFailedAppendCountsExactlyTheBytesItStored) {
  OLENode *s = create("s");
  // Three times 64 blocks, more than one run of blocks can hold, so a second run has to be
  // requested.
  std::vector<uint8_t> data = patternBytes(64 * 512 * 3, 8);
  ASSERT_EQ(s->append(data.data(), 100), 0);
  // The last block grows to a whole one and the first run of blocks comes; the second does not.
  host.failPoolAllocNth(host.poolAllocCalls() + 3);
  EXPECT_EQ(s->append(data.data() + 100, static_cast<int32_t>(data.size() - 100)), OLEERR_NOMEMORY);
  host.failPoolAllocNth(0);
  // The first 100 bytes, the 412 that complete their block and a run of 64 blocks: 33280 bytes in
  // 65 blocks.
  EXPECT_EQ(s->size, 100 + 412 + 64 * 512);
  EXPECT_EQ(s->blockCount, 65);
  EXPECT_EQ(writer->dataBytes, s->size);
  std::vector<uint8_t> held = blockBytes(*s);
  EXPECT_TRUE(std::equal(held.begin(), held.end(), data.begin()));
  // Appending goes on consistently after the failure.
  EXPECT_EQ(s->append(data.data() + s->size, 1000), 0);
  EXPECT_EQ(blockBytes(*s), std::vector<uint8_t>(data.begin(), data.begin() + s->size));
}

TEST_F(WriterTest, AStreamOrTheDataReachingTwoGibibytesIsRefused) {
  OLENode *s = create("s");
  OLENode *t = create("t");
  const uint8_t bytes[8] = {};
  // Sizes stand in for data that would take gigabytes to hold.
  s->size = INT32_MAX - 4;
  EXPECT_EQ(s->append(bytes, 5), OLEERR_BADARG);
  EXPECT_EQ(s->size, INT32_MAX - 4);
  EXPECT_EQ(s->blockCount, 0);
  s->size = 0;
  // The second bound is on the data of all streams together, so t is refused although it is empty
  // itself. The limit is inclusive: 3 bytes are too many, 2 reach INT32_MAX exactly.
  writer->dataBytes = INT32_MAX - 2;
  EXPECT_EQ(t->append(bytes, 3), OLEERR_BADARG);
  EXPECT_EQ(t->size, 0);
  EXPECT_EQ(t->append(bytes, 2), 0);
  EXPECT_EQ(t->size, 2);
  EXPECT_EQ(writer->dataBytes, INT32_MAX);
}

TEST_F(WriterTest, SetRootSizeOnlyOnTheRoot) {
  OLENode *s = create("s");
  // A stream grows by append alone, so setting its size is refused and the size stays as it was.
  EXPECT_EQ(s->setRootSize(64), OLEERR_BADARG);
  EXPECT_EQ(s->size, 0);
  EXPECT_EQ(writer->root->setRootSize(128), 0);
  EXPECT_EQ(writer->root->size, 128);
}

TEST(WriterStart, EveryFailureIsReportedAndEverythingIsReleased) {
  // Pool creates in start: root, output buffer, writer pool. Pool allocs: root name, buffer,
  // nodes.
  for (int n = 1; n <= 3; ++n) {
    CountingHost host;
    FakeIo io;
    // The inner block destroys the half-built writer, so the check after it covers what start had
    // obtained before it failed.
    host.failPoolCreateNth(n);
    {
      OLEWriter w(host.host());
      EXPECT_EQ(w.start(io.io(), OLEWriter::kWriteMode), OLEERR_NOMEMORY) << n;
    }
    EXPECT_TRUE(host.allReturned()) << n;
    // If the root's pool fails, the I/O object is left alone. From the output buffer's pool on, it
    // is closed exactly once.
    EXPECT_EQ(io.count(FakeIo::Slot::Close), n >= 2 ? 1 : 0) << n;
  }
  for (int n = 1; n <= 3; ++n) {
    CountingHost host;
    FakeIo io;
    host.failPoolAllocNth(n);
    {
      OLEWriter w(host.host());
      EXPECT_EQ(w.start(io.io(), OLEWriter::kWriteMode), OLEERR_NOMEMORY) << n;
    }
    EXPECT_TRUE(host.allReturned()) << n;
  }
  {
    // An attach failure comes after the rest was built.
    CountingHost host;
    FakeIo io;
    io.setNull(FakeIo::Slot::Write);
    io.setNull(FakeIo::Slot::Open);
    {
      OLEWriter w(host.host());
      EXPECT_EQ(w.start(io.io(), OLEWriter::kWriteMode), OLEERR_IOOPEN);
      // The list of nodes exists, which shows that the failure came late and that the destructor
      // had a complete set to release.
      EXPECT_NE(w.nodes, nullptr);
    }
    EXPECT_TRUE(host.allReturned());
    // The object was never opened, so it must not be closed either.
    EXPECT_EQ(io.count(FakeIo::Slot::Close), 0);
  }
}

} // namespace
} // namespace olet
