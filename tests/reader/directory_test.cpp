// Loading the directory: names, types, sizes, links, the chain, and what ends or refuses it.
#include "reader_fixture.h"

namespace olet {
namespace {

class DirectoryTest : public ReaderTest {};

// Root and five streams, every link explicit, so that single fields can be changed.
CfbBuilder fiveStreams(ByteOrder order = ByteOrder::Little) {
  CfbBuilder b(9, order);
  b.setTree(Tree::Explicit);
  for (int i = 1; i <= 5; ++i) {
    DirEntry e;
    e.name = "E" + std::to_string(i);
    b.addEntry(e, -1, pattern(10 * i, i));
  }
  b.entry(0).child = 1;
  for (int i = 1; i < 5; ++i)
    b.entry(i).right = i + 1;
  return b;
}

TEST_F(DirectoryTest, LoadsNamesTypesAndLinks) {
  CfbFile f = fiveStreams().build();
  ASSERT_NE(open(f), nullptr);
  ASSERT_EQ(doc->dirEntryCount, 6);
  EXPECT_STREQ(doc->dirEntries[0].name, "Root Entry");
  EXPECT_EQ(doc->dirEntries[0].type, cfb::kTypeRoot);
  EXPECT_EQ(doc->miniStreamStart, f.layout().container.at(0));
  EXPECT_STREQ(doc->dirEntries[3].name, "E3");
  EXPECT_EQ(doc->dirEntries[3].size, 30);
  EXPECT_EQ(doc->dirEntries[3].right, 4);
  EXPECT_EQ(doc->dirEntries[5].right, -1);
}

// Implementations that delete entries in place leave unused entries anywhere in the directory;
// the entries after one keep their indices and stay reachable.
TEST_F(DirectoryTest, AnUnusedEntryKeepsItsPlace) {
  CfbFile f = fiveStreams().build();
  f.setDirField(2, cfb::kDirNameLength, 0, 2);
  f.setDirField(1, cfb::kDirRight, 3); // unlinked, as a deletion leaves it
  ASSERT_NE(open(f), nullptr);
  EXPECT_EQ(doc->dirEntryCount, 6);
  EXPECT_EQ(doc->dirEntries[2].type, cfb::kTypeEmpty);
  EXPECT_STREQ(doc->dirEntries[2].name, "");
  EXPECT_EQ(doc->dirEntries[2].left, -1);
  EXPECT_EQ(api.iOLEentryType(doc, nullptr, 0, "E2"), 0);
  ASSERT_EQ(api.iOLEopenStream(doc, "E5"), 1);
  EXPECT_EQ(readAll(), pattern(50, 5));
  EXPECT_EQ(api.iOLEopenStream(doc, ""), 0);
}

TEST_F(DirectoryTest, TrailingUnusedEntriesAreNotCountedAndLinksToThemAreCut) {
  CfbFile f = fiveStreams().build();
  f.setDirField(5, cfb::kDirNameLength, 0, 2);
  ASSERT_NE(open(f), nullptr);
  EXPECT_EQ(doc->dirEntryCount, 5);
  EXPECT_EQ(doc->dirEntries[4].right, -1); // was 5
}

TEST_F(DirectoryTest, ANegativeLinkStaysAndALinkPastTheEntriesIsCut) {
  CfbFile f = fiveStreams().build();
  f.setDirField(1, cfb::kDirLeft, 7);
  f.setDirField(2, cfb::kDirLeft, CfbImage::u(-3));
  f.setDirField(3, cfb::kDirChild, 6);
  ASSERT_NE(open(f), nullptr);
  EXPECT_EQ(doc->dirEntries[1].left, -1);
  EXPECT_EQ(doc->dirEntries[2].left, -3);
  EXPECT_EQ(doc->dirEntries[3].child, -1);
}

TEST_F(DirectoryTest, NameLengthBoundsDependOnByteOrder) {
  struct Case {
    ByteOrder order;
    uint32_t length;
    bool opens;
  };
  const Case cases[] = {
      {ByteOrder::Little, 64, true},  {ByteOrder::Little, 65, true},
      {ByteOrder::Little, 66, false}, {ByteOrder::Little, 0xFFFF, false},
      {ByteOrder::Big, 66, true},     {ByteOrder::Big, 67, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    CfbFile f = fiveStreams(c.order).build();
    f.setDirField(1, cfb::kDirNameLength, c.length, 2);
    EXPECT_EQ(open(f) != nullptr, c.opens);
    if (doc != nullptr) {
      EXPECT_STREQ(doc->dirEntries[1].name, "E1"); // still ends at its zero unit
    }
  }
}

TEST_F(DirectoryTest, KeepsOneByteOfEveryUnitInEitherByteOrder) {
  for (const ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
    CfbBuilder b = fiveStreams(order);
    b.entry(1).units = {0x0141, 0x0002, 0x00E9, 0x0000}; // low bytes A, 2, é
    b.entry(2).name = std::string("\x05SummaryInformation");
    CfbFile f = b.build();
    ASSERT_NE(open(f), nullptr);
    EXPECT_STREQ(doc->dirEntries[1].name, "A\x02\xE9");
    EXPECT_STREQ(doc->dirEntries[2].name, "\x05SummaryInformation");
  }
}

TEST_F(DirectoryTest, StartSectorAndSizeAreCheckedForStreamsOnly) {
  struct Case {
    int index;
    int field;
    uint32_t value;
    bool opens;
  };
  const Case cases[] = {
      {1, cfb::kDirStartSector, CfbImage::u(-2), true}, // an empty stream
      {1, cfb::kDirStartSector, CfbImage::u(-4), true},
      {1, cfb::kDirStartSector, CfbImage::u(-5), false},
      {1, cfb::kDirSizeLow, 0x80000000u, false},
      {1, cfb::kDirSizeHigh, 7, true},                   // the high word is not used
      {0, cfb::kDirStartSector, CfbImage::u(-5), false}, // the root too
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.field);
    CfbFile f = fiveStreams().build();
    f.setDirField(c.index, c.field, c.value);
    EXPECT_EQ(open(f) != nullptr, c.opens);
  }
  // A storage's stored start and size are ignored.
  CfbFile f = fiveStreams().build();
  f.setDirField(4, cfb::kDirType, cfb::kTypeStorage, 1);
  f.setDirField(4, cfb::kDirStartSector, CfbImage::u(-77));
  f.setDirField(4, cfb::kDirSizeLow, 0x90000000u);
  ASSERT_NE(open(f), nullptr);
  EXPECT_EQ(doc->dirEntries[4].startSector, -1);
  EXPECT_EQ(doc->dirEntries[4].size, 0);
}

TEST_F(DirectoryTest, TheChainMustEndOnEndOfChainWithoutCycles) {
  CfbBuilder b = fiveStreams();
  for (int i = 0; i < 20; ++i)
    b.addStream(CfbBuilder::kRoot, "More" + std::to_string(i), pattern(10, 40 + i));
  CfbFile good = b.build();
  const std::vector<int32_t> chain = good.layout().directory;
  ASSERT_GE(chain.size(), 3u);
  ASSERT_NE(open(good), nullptr);
  EXPECT_EQ(doc->dirEntryCount, 26);
  closeDocument();

  CfbFile freeEnd = good;
  freeEnd.setFat(chain.back(), cfb::FREESECT);
  EXPECT_EQ(open(freeEnd), nullptr);

  CfbFile selfLink = good;
  selfLink.setFat(chain[1], chain[1]);
  EXPECT_EQ(open(selfLink), nullptr);

  CfbFile cycle = good; // back to the first sector: not a self link
  cycle.setFat(chain.back(), chain[0]);
  EXPECT_EQ(open(cycle), nullptr);

  CfbFile uncovered = good;
  uncovered.setFirstDirSector(100000);
  EXPECT_EQ(open(uncovered), nullptr);
}

TEST_F(DirectoryTest, AOneSectorDirectoryLoadsAllFourEntries) {
  CfbBuilder b;
  for (int i = 0; i < 3; ++i)
    b.addStream(CfbBuilder::kRoot, "S" + std::to_string(i), pattern(5, i));
  CfbFile f = b.build();
  ASSERT_EQ(f.layout().directory.size(), 1u);
  ASSERT_NE(open(f), nullptr);
  EXPECT_EQ(doc->dirEntryCount, 4);
}

TEST_F(DirectoryTest, RefusesMoreEntriesThanItCanIndex) {
  CfbBuilder b;
  b.setTree(Tree::RightChainAsGiven);
  for (int i = 0; i < cfb::kMaxDirEntries; ++i) // with the root: one too many
    b.addStorage(CfbBuilder::kRoot, "s" + std::to_string(i));
  CfbFile f = b.build();
  EXPECT_EQ(open(f), nullptr);
  // The same file with the last entry unused opens with the full count.
  f.setDirField(cfb::kMaxDirEntries, cfb::kDirNameLength, 0, 2);
  ASSERT_NE(open(f), nullptr);
  EXPECT_EQ(doc->dirEntryCount, cfb::kMaxDirEntries);
}

} // namespace
} // namespace olet
