/*
 * Checks the compound file that a writer lays out on commit, comparing the bytes in an in-memory
 * I/O object with images or single fields worked out by hand. A case creates entries, appends data
 * to their nodes, commits and then finishes the output, which sends out what is still staged and
 * closes the object. In the files examined here the DIFAT and FAT sectors come first, followed by
 * the mini FAT, the directory, the large streams and the mini stream's container. Further cases
 * fail writes or pool allocations one at a time and check the status, the output and the return of
 * memory.
 */
#include "writer/serialize.h"

#include "format/compound_file.h"
#include "writer/header_image.h"
#include "writer/node_set.h"
#include "writer/out_buffer.h"
#include "writer/writer.h"
#include "writer_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace olet {
namespace {

using Slot = FakeIo::Slot;

// An expected file image, written field by field.
struct Image {
  std::vector<uint8_t> b;
  // The image starts as zeros, so any field that a case does not set is expected to be zero in the
  // file.
  explicit Image(size_t size) : b(size, 0) {}
  void u16(size_t at, uint16_t v) { putLe16(b, at, v); }
  void u32(size_t at, uint32_t v) { putLe32(b, at, v); }
  // Fixed values are those of a version 3 file: sector shift 9 for 512 bytes, mini sector shift 6
  // for 64 bytes, and a 4096-byte limit for the mini stream. Unused slots of the 109 FAT sector
  // numbers are marked free.
  void header(uint32_t fat, uint32_t dir, uint32_t miniFat, uint32_t miniFatCount, uint32_t difat,
              uint32_t difatCount, const std::vector<uint32_t> &headerDifat) {
    const uint8_t magic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::copy(magic, magic + 8, b.begin());
    u16(24, 0x21);
    u16(26, 3);
    u16(28, 0xFFFE);
    u16(30, 9);
    u16(32, 6);
    u32(44, fat);
    u32(48, dir);
    u32(56, 4096);
    u32(60, miniFat);
    u32(64, miniFatCount);
    u32(68, difat);
    u32(72, difatCount);
    for (int i = 0; i < 109; ++i)
      u32(76 + 4 * i, i < static_cast<int>(headerDifat.size()) ? headerDifat[i] : 0xFFFFFFFFu);
  }
  // Names are stored as 16-bit units, and the length counts bytes including the terminator:
  // "Small" gives 2 * 5 + 2 = 12. Left, right and child are entry numbers, with -1 for none.
  void entry(size_t at, const std::string &name, uint8_t type, uint8_t color, int32_t left,
             int32_t right, int32_t child, int32_t start, uint32_t size) {
    for (size_t i = 0; i < name.size(); ++i)
      b[at + 2 * i] = static_cast<uint8_t>(name[i]);
    u16(at + 64, static_cast<uint16_t>(2 * name.size() + 2));
    b[at + 66] = type;
    b[at + 67] = color;
    u32(at + 68, static_cast<uint32_t>(left));
    u32(at + 72, static_cast<uint32_t>(right));
    u32(at + 76, static_cast<uint32_t>(child));
    u32(at + 116, static_cast<uint32_t>(start));
    u32(at + 120, size);
  }
};

class SerializeTest : public ::testing::Test {
protected:
  void SetUp() override {
    writer = std::make_unique<OLEWriter>(host.host());
    ASSERT_EQ(writer->start(io.io(), OLEWriter::kWriteMode), 0);
  }
  // The writer must be gone before the host is checked, as it holds pool memory until then.
  void TearDown() override {
    writer.reset();
    EXPECT_TRUE(host.allReturned());
  }
  // The writer keeps the node, so the returned pointer must not be used after the writer is reset.
  // Without data the entry stays empty, which is how storages are made.
  OLENode *create(const std::string &path, int32_t type, const std::vector<uint8_t> &data = {}) {
    OLENode *node = nullptr;
    EXPECT_EQ(writer->createEntry(path.c_str(), type, &node), 0) << path;
    if (node != nullptr && !data.empty()) {
      EXPECT_EQ(node->append(data.data(), static_cast<int32_t>(data.size())), 0);
    }
    return node;
  }
  // Commits, then ends the output; the file is then in io.
  int32_t commitAndFinish() {
    // The output is finished even when the commit failed, so that the object gets closed, but the
    // commit's status takes precedence.
    int32_t status = writer->commit();
    int32_t finished = writer->finishOutput();
    return status != 0 ? status : finished;
  }
  CountingHost host;
  FakeIo io;
  std::unique_ptr<OLEWriter> writer;
};

TEST_F(SerializeTest, WorkedExampleByteForByte) {
  std::vector<uint8_t> small = patternBytes(100, 11);
  std::vector<uint8_t> large = patternBytes(5000, 12);
  create("Small", cfb::kTypeStream, small);
  create("Large", cfb::kTypeStream, large);
  ASSERT_EQ(commitAndFinish(), 0);

  // 8192 bytes are the header and 15 sectors: FAT in 0 and 1, mini FAT in 2, directory in 3, Large
  // in 4 to 13 (5000 bytes need ten) and the container in 14. Sector n starts at (n + 1) * 512.
  Image x(8192);
  x.header(2, 3, 2, 1, 0xFFFFFFFF, 0, {0, 1});
  // FAT: the FAT sectors 0, the mini FAT and directory ends, Large's run, the container's end.
  const uint32_t fat[] = {0, 0,  0xFFFFFFFE, 0xFFFFFFFE, 5,  6,          7,         8,
                          9, 10, 11,         12,         13, 0xFFFFFFFE, 0xFFFFFFFE};
  for (int i = 0; i < 15; ++i)
    x.u32(0x200 + 4 * i, fat[i]);
  // Past the file's last sector the FAT is free.
  for (int i = 15; i < 256; ++i)
    x.u32(0x200 + 4 * i, 0xFFFFFFFF);
  // Small's 100 bytes take mini sectors 0 and 1. The first points to 1 and the second ends the
  // chain; unused mini FAT entries hold the same end mark, not the free mark used in the FAT.
  x.u32(0x600, 1);
  for (int i = 1; i < 128; ++i)
    x.u32(0x600 + 4 * i, 0xFFFFFFFE);
  // The root's start and size describe the container: sector 14 and two mini sectors, 128 bytes.
  x.entry(0x800, "Root Entry", 5, 1, -1, -1, 1, 14, 128);
  // Entries keep the order of creation, while the sibling links give the sorted order: Large sorts
  // before Small and hangs to its left as a red node.
  x.entry(0x880, "Small", 2, 1, 2, -1, -1, 0, 100);
  x.entry(0x900, "Large", 2, 0, -1, -1, -1, 4, 5000);
  std::copy(large.begin(), large.end(), x.b.begin() + 0xA00);
  std::copy(small.begin(), small.end(), x.b.begin() + 0x1E00);

  ASSERT_EQ(io.bytes().size(), 8192u);
  // Compared byte by byte so that a failure names the offset, which leads to the field at fault.
  for (size_t i = 0; i < 8192; ++i) {
    ASSERT_EQ(io.bytes()[i], x.b[i]) << "byte 0x" << std::hex << i;
  }
  EXPECT_EQ(io.count(Slot::Close), 1);
}

TEST_F(SerializeTest, RootOnlyFile) {
  ASSERT_EQ(commitAndFinish(), 0);
  Image x(1536);
  // Without a mini FAT its first sector is ENDOFCHAIN.
  x.header(1, 1, 0xFFFFFFFE, 0, 0xFFFFFFFF, 0, {0});
  x.u32(0x200 + 4, 0xFFFFFFFE);
  for (int i = 2; i < 128; ++i)
    x.u32(0x200 + 4 * i, 0xFFFFFFFF);
  // With nothing in the mini stream the root has size 0 and the end mark -2 as its start.
  x.entry(0x400, "Root Entry", 5, 1, -1, -1, -1, -2, 0);
  EXPECT_EQ(io.bytes(), x.b);
}

TEST_F(SerializeTest, FifteenMillionByteStreamNeedsTwoDifatSectors) {
  std::vector<uint8_t> data = patternBytes(15600000, 13);
  create("big", cfb::kTypeStream, data);
  ASSERT_EQ(commitAndFinish(), 0);
  const std::vector<uint8_t> &b = io.bytes();
  // B = 241, F = 2; directory at F + B = 243; the stream from 244, 30469 sectors.
  ASSERT_EQ(b.size(), (1u + 2 + 241 + 1 + 30469) * 512);
  EXPECT_EQ(le32(b, 44), 241u);
  EXPECT_EQ(le32(b, 48), 243u);
  EXPECT_EQ(le32(b, 60), 0xFFFFFFFEu);
  EXPECT_EQ(le32(b, 64), 0u);
  EXPECT_EQ(le32(b, 68), 0u);
  EXPECT_EQ(le32(b, 72), 2u);
  // The 241 FAT sectors are 2 to 242. The header lists 2 to 110, the first DIFAT sector 111 to 237
  // and the second 238 to 242: 109 + 127 + 5.
  for (int i = 0; i < 109; ++i) {
    ASSERT_EQ(le32(b, 76 + 4 * i), static_cast<uint32_t>(2 + i)) << i;
  }
  for (int j = 0; j < 127; ++j) {
    ASSERT_EQ(le32(b, sectorAt(0) + 4 * j), static_cast<uint32_t>(111 + j)) << j;
  }
  // The last slot is not a FAT sector number but the link to the next DIFAT sector.
  EXPECT_EQ(le32(b, sectorAt(0) + 4 * 127), 1u);
  for (int j = 0; j < 5; ++j) {
    EXPECT_EQ(le32(b, sectorAt(1) + 4 * j), static_cast<uint32_t>(238 + j)) << j;
  }
  // Unused slots, and the link slot of the last DIFAT sector, are filled with the end mark.
  for (int j = 5; j < 128; ++j) {
    ASSERT_EQ(le32(b, sectorAt(1) + 4 * j), 0xFFFFFFFEu) << j;
  }
  // FAT: DIFAT and FAT sectors 0, directory end, the stream's run, then free to the end.
  auto fat = [&](int32_t sector) {
    // FAT sectors follow one another from sector 2, so the entry of sector 244 is slot 116 of
    // sector 3.
    int32_t fatSector = 2 + sector / 128;
    return le32(b, sectorAt(fatSector) + 4 * (sector % 128));
  };
  for (int32_t s = 0; s < 243; ++s) {
    ASSERT_EQ(fat(s), 0u) << s;
  }
  EXPECT_EQ(fat(243), 0xFFFFFFFEu);
  // The run covers sectors 244 to 30712. Each points to the one after it, and the last carries the
  // end mark.
  for (int32_t s = 244; s < 244 + 30468; ++s) {
    ASSERT_EQ(fat(s), static_cast<uint32_t>(s + 1)) << s;
  }
  EXPECT_EQ(fat(244 + 30468), 0xFFFFFFFEu);
  for (int32_t s = 244 + 30469; s < 241 * 128; ++s) {
    ASSERT_EQ(fat(s), 0xFFFFFFFFu) << s;
  }
  // The data, and the zero tail of its last sector.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), b.begin() + sectorAt(244)));
  for (size_t i = sectorAt(244) + data.size(); i < b.size(); ++i) {
    ASSERT_EQ(b[i], 0) << i;
  }
}

TEST_F(SerializeTest, LongNamesAreWrittenAsTheirFirstThirtyOneCharacters) {
  // The node is changed directly because creating the entry already shortens the name, which would
  // leave the second cut untested.
  OLENode *node = create(std::string(35, 'N'), cfb::kTypeStream);
  // A name that reached the node uncut still ends at 31 characters in its entry.
  node->name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  ASSERT_EQ(commitAndFinish(), 0);
  const std::vector<uint8_t> &b = io.bytes();
  // The FAT takes sector 0 and the directory sector 1. Entry 0 is the root, so the stream's entry
  // starts 128 bytes in.
  const size_t e = sectorAt(1) + 128;
  // The length is 31 * 2 + 2 = 64 bytes, the whole name field, so the terminator sits in its last
  // unit at offset 62.
  EXPECT_EQ(le16(b, e + 64), 64);
  for (int i = 0; i < 31; ++i) {
    EXPECT_EQ(le16(b, e + 2 * i), static_cast<uint16_t>("ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"[i]));
  }
  EXPECT_EQ(le16(b, e + 62), 0);
}

TEST_F(SerializeTest, HighBytesBecomeUnitsOfTheSameValue) {
  create("\x05SummaryInformation", cfb::kTypeStream);
  create("\xE9t\xE9", cfb::kTypeStream);
  ASSERT_EQ(commitAndFinish(), 0);
  const std::vector<uint8_t> &b = io.bytes();
  EXPECT_EQ(le16(b, sectorAt(1) + 128), 0x0005);
  EXPECT_EQ(le16(b, sectorAt(1) + 128 + 64), 40);
  // A byte widened with its sign would come out as 0xFFE9 here.
  EXPECT_EQ(le16(b, sectorAt(1) + 256), 0x00E9);
  EXPECT_EQ(le16(b, sectorAt(1) + 256 + 2), 't');
}

// The second number is the first rounded up to whole mini sectors of 64 bytes: 513 needs nine of
// them, 576 bytes.
struct MiniCase {
  int32_t size;
  size_t written; // bytes of the mini stream
};

class MiniSizes : public SerializeTest, public ::testing::WithParamInterface<MiniCase> {};

TEST_P(MiniSizes, SmallStreamsTakeWholeMiniSectors) {
  std::vector<uint8_t> data = patternBytes(static_cast<size_t>(GetParam().size), 14);
  create("s", cfb::kTypeStream, data);
  ASSERT_EQ(commitAndFinish(), 0);
  const std::vector<uint8_t> &b = io.bytes();
  // FAT, one mini FAT sector, one directory sector, then the container.
  const uint32_t dirSector = le32(b, 48);
  EXPECT_EQ(le32(b, 64), 1u);
  EXPECT_EQ(le32(b, 60), dirSector - 1);
  const size_t dir = sectorAt(static_cast<int32_t>(dirSector));
  const size_t container = sectorAt(static_cast<int32_t>(dirSector) + 1);
  EXPECT_EQ(le32(b, dir + 120), GetParam().written); // the root's size
  EXPECT_EQ(le32(b, dir + 116), dirSector + 1);
  // The start of a small stream is a mini sector number within the container, not a sector of the
  // file, so the single stream starts at 0.
  EXPECT_EQ(le32(b, dir + 128 + 116), 0u);
  EXPECT_EQ(le32(b, dir + 128 + 120), static_cast<uint32_t>(GetParam().size));
  // The container is rounded up again, to whole sectors: 576 bytes of mini stream take 1024 bytes
  // of the file.
  EXPECT_EQ(b.size(), container + (GetParam().written + 511) / 512 * 512);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), b.begin() + container));
  for (size_t i = container + data.size(); i < b.size(); ++i) {
    ASSERT_EQ(b[i], 0);
  }
}

// 4095 is the largest size that still goes into the mini stream.
INSTANTIATE_TEST_SUITE_P(Cases, MiniSizes,
                         ::testing::Values(MiniCase{1, 64}, MiniCase{64, 64}, MiniCase{65, 128},
                                           MiniCase{511, 512}, MiniCase{512, 512},
                                           MiniCase{513, 576}, MiniCase{4095, 4096}));

TEST_F(SerializeTest, LargeStreamOfFourThousandNinetySevenBytesTakesNineSectors) {
  std::vector<uint8_t> data = patternBytes(4097, 15);
  create("s", cfb::kTypeStream, data);
  ASSERT_EQ(commitAndFinish(), 0);
  const std::vector<uint8_t> &b = io.bytes();
  // Sectors 0 and 1 hold the FAT and the directory, and the stream follows in 2 to 10. Eight
  // sectors hold 4096 bytes, so the ninth carries a single one.
  ASSERT_EQ(b.size(), sectorAt(2 + 9));
  EXPECT_EQ(b[sectorAt(10)], data[4096]);
  for (size_t i = sectorAt(10) + 1; i < b.size(); ++i) {
    ASSERT_EQ(b[i], 0);
  }
  EXPECT_EQ(le32(b, sectorAt(1) + 128 + 116), 2u);
  EXPECT_EQ(le32(b, sectorAt(1) + 128 + 120), 4097u);
}

TEST_F(SerializeTest, StoragesAndTheRootSizeOfTheMiniStream) {
  create("A", cfb::kTypeStorage);
  create("B", cfb::kTypeStorage);
  create("C", cfb::kTypeStorage);
  // Created after the three storages, the stream becomes entry 4, which A's child link must name.
  create("A\\s", cfb::kTypeStream, patternBytes(64, 16));
  ASSERT_EQ(commitAndFinish(), 0);
  const std::vector<uint8_t> &b = io.bytes();
  const size_t dir = sectorAt(le32(b, 48));
  EXPECT_EQ(le32(b, dir + 120), 64u);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(b[dir + 128 * i + 66], 1);
    // A storage has no data of its own, so its start is the end mark and its size 0.
    EXPECT_EQ(le32(b, dir + 128 * i + 116), 0xFFFFFFFEu);
    EXPECT_EQ(le32(b, dir + 128 * i + 120), 0u);
  }
  // A's child is its stream, entry 4.
  EXPECT_EQ(le32(b, dir + 128 + 76), 4u);
  EXPECT_EQ(le32(b, dir + 4 * 128 + 76), 0xFFFFFFFFu);
}

TEST_F(SerializeTest, ReadModeCommitWritesNothing) {
  OLEWriter reader(host.host());
  ASSERT_EQ(reader.start(io.io(), 0), 0);
  // Drops whatever starting the writer recorded, so that the last check sees commit and finish
  // alone. An empty record also rules out a close.
  io.clearCalls();
  EXPECT_EQ(reader.commit(), OLEERR_BADSTATE);
  EXPECT_EQ(reader.finishOutput(), 0);
  EXPECT_TRUE(io.calls().empty());
}

TEST_F(SerializeTest, AFileBeyondSignedOffsetsIsRefusedBeforeAnythingIsWritten) {
  OLENode *a = create("a", cfb::kTypeStream);
  OLENode *b = create("b", cfb::kTypeStream);
  // Sizes stand in for two gigabytes of data.
  for (OLENode *n : {a, b}) {
    // Each size fits a signed 32-bit number, but together they reach 2^31 bytes, one more than
    // such an offset can hold even before the tables are added. The block count is set to match
    // the size.
    n->size = 1 << 30;
    n->blockCount = (1 << 30) / 512;
  }
  EXPECT_EQ(writer->commit(), OLEERR_BADSTATE);
  EXPECT_EQ(writer->finishOutput(), 0);
  EXPECT_EQ(io.count(Slot::Write), 0);
  EXPECT_TRUE(io.bytes().empty());
}

TEST_F(SerializeTest, AFailedWriteDuringTheDirectoryStopsBeforeTheData) {
  // 2001 empty entries: a directory of 501 sectors that starts in the first buffer fill and
  // ends in the fifth; then a large stream.
  for (int i = 0; i < 2000; ++i)
    create("e" + std::to_string(i), cfb::kTypeStream);
  create("data", cfb::kTypeStream, patternBytes(100000, 3));
  // The directory is several times as long as the 65536-byte buffer, so the second write still
  // falls inside it.
  io.failNth(Slot::Write, 2);
  EXPECT_EQ(writer->commit(), OLEERR_WRITE);
  EXPECT_EQ(writer->finishOutput(), 0);
  // The count stays at the failed write: neither the rest of the commit nor the finish tries
  // another. The file keeps the first full buffer.
  EXPECT_EQ(io.count(Slot::Write), 2);
  EXPECT_EQ(io.bytes().size(), 65536u);
  EXPECT_EQ(io.count(Slot::Close), 1);
}

TEST_F(SerializeTest, EveryFailedWriteIsReported) {
  std::vector<EntryToWrite> toWrite = {
      {"big", 2, patternBytes(300000, 1)}, {"st", 1, {}}, {"st\\small", 2, patternBytes(3000, 2)}};
  int writes = 0;
  {
    // The complete file, to count the writes.
    CountingHost h;
    FakeIo out;
    OLEWriter w(h.host());
    ASSERT_EQ(w.start(out.io(), OLEWriter::kWriteMode), 0);
    for (const EntryToWrite &s : toWrite) {
      OLENode *n = nullptr;
      ASSERT_EQ(w.createEntry(s.path.c_str(), s.type, &n), 0);
      ASSERT_EQ(n->append(s.data.data(), static_cast<int32_t>(s.data.size())), 0);
    }
    ASSERT_EQ(w.commit(), 0);
    ASSERT_EQ(w.finishOutput(), 0);
    writes = out.count(Slot::Write);
  }
  // The large stream alone fills more than four buffers, so the loop below meets failures at
  // several stages of the file.
  ASSERT_GE(writes, 5);
  for (int n = 1; n <= writes; ++n) {
    CountingHost h;
    FakeIo out;
    // One write fails per round, and the others would succeed, so an error that is lost on the way
    // would show as a good status.
    out.failNth(Slot::Write, n);
    {
      OLEWriter w(h.host());
      ASSERT_EQ(w.start(out.io(), OLEWriter::kWriteMode), 0);
      for (const EntryToWrite &s : toWrite) {
        OLENode *node = nullptr;
        ASSERT_EQ(w.createEntry(s.path.c_str(), s.type, &node), 0);
        ASSERT_EQ(node->append(s.data.data(), static_cast<int32_t>(s.data.size())), 0);
      }
      int32_t status = w.commit();
      int32_t finished = w.finishOutput();
      // The last write happens at the end of the output, after the commit.
      if (n < writes) {
        EXPECT_EQ(status, OLEERR_WRITE) << n;
      } else {
        EXPECT_EQ(finished, OLEERR_WRITE) << n;
      }
    }
    EXPECT_EQ(out.count(Slot::Close), 1) << n;
    EXPECT_TRUE(h.allReturned()) << n;
  }
}

TEST_F(SerializeTest, PoolFailureAtEveryAllocationOfACommit) {
  // Each run builds the same writer, then fails the nth pool allocation of the commit.
  auto build = [](OLEWriter &w) {
    const char *paths[] = {"a", "S", "S\\b", "S\\c", "d"};
    const int32_t types[] = {2, 1, 2, 2, 2};
    const int32_t sizes[] = {100, 0, 5000, 64, 0};
    for (int i = 0; i < 5; ++i) {
      OLENode *n = nullptr;
      ASSERT_EQ(w.createEntry(paths[i], types[i], &n), 0);
      std::vector<uint8_t> data = patternBytes(static_cast<size_t>(sizes[i]), i);
      ASSERT_EQ(n->append(data.data(), sizes[i]), 0);
    }
  };
  std::vector<uint8_t> complete;
  // The loop has no fixed end: it stops at the first n larger than the number of allocations a
  // commit makes, and the limit of 100 catches a failure that never goes away.
  for (int n = 1;; ++n) {
    CountingHost h;
    FakeIo out;
    int32_t status = 0;
    bool failed = false;
    {
      OLEWriter w(h.host());
      ASSERT_EQ(w.start(out.io(), OLEWriter::kWriteMode), 0);
      build(w);
      // Building has already used the pool, so the count starts from the calls made so far and n
      // refers to the commit alone.
      h.failPoolAllocNth(h.poolAllocCalls() + n);
      status = w.commit();
      failed = status != 0;
      EXPECT_EQ(w.finishOutput(), 0);
    }
    EXPECT_TRUE(h.allReturned()) << n;
    if (!failed) {
      EXPECT_EQ(status, 0);
      complete = out.bytes();
      EXPECT_GT(n, 5); // directory chain, three streams' chains, FAT, mini FAT, index table
      break;
    }
    EXPECT_EQ(status, OLEERR_NOMEMORY) << n;
    // Nothing is written when memory runs out.
    EXPECT_TRUE(out.bytes().empty()) << n;
    ASSERT_LT(n, 100);
  }
  EXPECT_EQ(complete.size() % 512, 0u);
}

// A chain that names a sector past the table is a fault of the layout, reported as such and
// stopped before it writes outside the table.
TEST(FillFat, AChainPastTheTableIsRefusedWhereItLeavesTheTable) {
  // Each chain item is the successor of the sector before it: table[0] gets 1, table[1] gets 7,
  // and since 7 lies outside the four entries the walk stops there. The -9 marks cells that were
  // not touched.
  OLENode node("s", cfb::kTypeStream, nullptr, nullptr);
  int32_t chain[] = {1, 7, cfb::ENDOFCHAIN};
  node.chain = chain;
  node.chainLength = 3;
  node.startSector = 0;
  int32_t table[4] = {-9, -9, -9, -9};
  EXPECT_EQ(node.fillFat(table, 4), OLEERR_BADSTATE);
  EXPECT_EQ(table[0], 1);
  EXPECT_EQ(table[1], 7);
  EXPECT_EQ(table[2], -9);
  EXPECT_EQ(table[3], -9);
  // A start equal to the table's length is already outside it, so the call is refused before its
  // first store and the table stays as it was.
  node.startSector = 4;
  EXPECT_EQ(node.fillFat(table, 4), OLEERR_BADSTATE);
  EXPECT_EQ(table[0], 1);
}

} // namespace
} // namespace olet
