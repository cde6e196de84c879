// The image builder writes what it claims: checked byte by byte for the low level, and through
// the independent decoder for whole files.
#include "support/cfb_decode.h"
#include "support/cfb_image.h"
#include "support/test_data.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace olet {
namespace {

// Builds compound files in memory and checks them from two sides. The low-level tests write
// through CfbImage and compare single bytes at known offsets; the whole-file tests pass a
// CfbBuilder's output to CfbDecoder and hold what it reads against the builder's own Layout and
// data. expectConsistent is the shared comparison; an ASSERT inside it returns from the helper
// alone, so a test that goes on to index the decoder's entries looks at HasFatalFailure() first.
// The last table works the other way round: it damages a valid file in one place and expects the
// decoder to refuse it.
uint32_t be32(const std::vector<uint8_t> &b, size_t at) {
  // The cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an int, and
  // makes the whole result unsigned.
  return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

// ---- name order ----

struct NameCase {
  const char *a;
  const char *b;
  // Expected sign of compareNames(a, b): -1 when a sorts first, 0 when the names are equal, 1 when
  // b sorts first.
  int sign;
};

class NameOrder : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameOrder, ShorterFirstThenFoldedToCapitals) {
  const NameCase c = GetParam();
  const int r = compareNames(std::string(c.a), std::string(c.b));
  // Reduces the result to -1, 0 or 1, so compareNames is free to return a difference of any size.
  EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  // Swapping the arguments must flip the sign, otherwise a sorted sibling tree would depend on
  // which name was passed first.
  const int back = compareNames(std::string(c.b), std::string(c.a));
  EXPECT_EQ((back > 0) - (back < 0), -c.sign);
}

// Length outranks content: "Z" (0x5A) precedes "AA" because 1 < 2, and the 19-character summary
// name follows the 12-character "WordDocument" although its first byte is 0x05. The 0xE9 rows fail
// if char is compared as signed, since the byte would then be negative and sort before 'Z'.
INSTANTIATE_TEST_SUITE_P(
    Table, NameOrder,
    ::testing::Values(NameCase{"Z", "AA", -1},     // length decides first
                      NameCase{"aa", "BB", -1},    // folded, not byte order (b > B)
                      NameCase{"abc", "ABC", 0},   // equal when folded
                      NameCase{"a", "_", -1},      // 'a' folds to 0x41, below '_' 0x5F
                      NameCase{"\xE9", "Z", 1},    // bytes unsigned, not folded above 'z'
                      NameCase{"\xE9", "\xC9", 1}, // only ASCII letters fold
                      NameCase{"\x05SummaryInformation", "WordDocument", 1},
                      NameCase{"x", "x", 0}));

// ---- CfbImage, byte level ----

TEST(CfbImage, FreshHeaderLittleEndian) {
  CfbImage img;
  const std::vector<uint8_t> &b = img.bytes();
  ASSERT_EQ(b.size(), 512u);
  EXPECT_EQ(b[0], 0xD0);
  EXPECT_EQ(b[7], 0xE1);
  EXPECT_EQ(b[cfb::kHdrByteOrder], 0xFE);
  EXPECT_EQ(b[cfb::kHdrByteOrder + 1], 0xFF);
  EXPECT_EQ(b[cfb::kHdrSectorShift], 9);
  EXPECT_EQ(b[cfb::kHdrMajorVersion], 3);
  EXPECT_EQ(le32(b, cfb::kHdrMiniStreamCutoff), 4096u);
  // 0xFFFFFFFE ends a chain, so a fresh image has an empty directory chain, while the unused DIFAT
  // slots below hold the free marker 0xFFFFFFFF.
  EXPECT_EQ(le32(b, cfb::kHdrFirstDirSector), 0xFFFFFFFEu);
  EXPECT_EQ(le32(b, cfb::kHdrDifat), 0xFFFFFFFFu);
  // Offset 508 is the last 32-bit slot of the 512-byte header, so together with the first slot
  // this checks both ends of the header DIFAT.
  EXPECT_EQ(le32(b, 508), 0xFFFFFFFFu);
  EXPECT_EQ(img.sectorCount(), 0);
}

TEST(CfbImage, BigEndianStoresEveryFieldMostSignificantByteFirst) {
  CfbImage img(9, ByteOrder::Big);
  // The checks below read b after img has been written to and has grown, so bytes() must refer to
  // the image's own buffer. Indexing the vector stays valid when addSector makes it reallocate; a
  // raw pointer would not.
  const std::vector<uint8_t> &b = img.bytes();
  EXPECT_EQ(b[cfb::kHdrByteOrder], 0xFF);
  EXPECT_EQ(b[cfb::kHdrByteOrder + 1], 0xFE);
  EXPECT_EQ(b[cfb::kHdrSectorShift], 0x00);
  EXPECT_EQ(b[cfb::kHdrSectorShift + 1], 0x09);
  EXPECT_EQ(be32(b, cfb::kHdrMiniStreamCutoff), 4096u);
  // Four different byte values, so any wrong byte order shows, not just a full reversal.
  img.setFatSectorCount(0x01020304);
  EXPECT_EQ(b[cfb::kHdrFatSectorCount], 1);
  EXPECT_EQ(b[cfb::kHdrFatSectorCount + 3], 4);
  EXPECT_EQ(img.get32(cfb::kHdrFatSectorCount), 0x01020304u);

  const int32_t s = img.addSector();
  DirEntry e;
  e.name = "Ab";
  e.left = 0x11223344;
  img.putDirEntry(s, 0, e);
  const size_t at = img.dirEntryOffset(s, 0);
  // Name characters are 16-bit units in the file's byte order, so 'A' is stored as 00 41 here and
  // the letters sit at the odd offsets.
  EXPECT_EQ(b[at], 0x00);
  EXPECT_EQ(b[at + 1], 'A');
  EXPECT_EQ(b[at + 3], 'b');
  EXPECT_EQ(b[at + cfb::kDirNameLength + 1], 6); // 3 units incl. the zero unit
  EXPECT_EQ(be32(b, at + cfb::kDirLeft), 0x11223344u);
}

TEST(CfbImage, SectorShiftTwelveHasA4096ByteHeaderSector) {
  CfbImage img(12);
  EXPECT_EQ(img.bytes().size(), 4096u);
  EXPECT_EQ(img.get16(cfb::kHdrMajorVersion), 4);
  EXPECT_EQ(img.addSector(), 0);
  EXPECT_EQ(img.addSector(0x77), 1);
  // The header fills a whole sector, so sector n starts at (n + 1) << 12: sector 0 at 4096, sector
  // 1 at 8192, and two sectors make a file of 3 * 4096 bytes.
  EXPECT_EQ(img.sectorOffset(0), 4096u);
  EXPECT_EQ(img.sectorOffset(1), 8192u);
  EXPECT_EQ(img.bytes().size(), 3u * 4096);
  // The argument of addSector is a fill byte, and checking the last index proves that the fill
  // reaches the end of the sector.
  EXPECT_EQ(img.sector(1)[4095], 0x77);
  // A FAT entry takes 4 bytes and a directory entry 128, which gives 4096 / 4 = 1024 and 4096 /
  // 128 = 32.
  EXPECT_EQ(img.entriesPerSector(), 1024);
  EXPECT_EQ(img.dirEntriesPerSector(), 32);
}

TEST(CfbImage, FatEntriesAndChains) {
  CfbImage img;
  const int32_t fat = img.addFatSector();
  EXPECT_EQ(img.get32(cfb::kHdrFatSectorCount), 1u);
  EXPECT_EQ(img.headerDifat(0), fat);
  EXPECT_EQ(img.headerDifat(1), cfb::FREESECT);
  // A FAT sector has an entry for itself, marked FATSECT, so that it is never taken for free space
  // or data.
  EXPECT_EQ(img.fat(fat), cfb::FATSECT);
  // The FAT already has an entry for sector 100, although the image holds just one sector; such
  // entries read as free.
  EXPECT_EQ(img.fat(100), cfb::FREESECT);
  // setChain links each listed sector to the next and closes the last one. It writes FAT entries
  // alone, so sectors 5, 3 and 9 need not exist yet.
  img.setChain({5, 3, 9});
  EXPECT_EQ(img.fat(5), 3);
  EXPECT_EQ(img.fat(3), 9);
  EXPECT_EQ(img.fat(9), cfb::ENDOFCHAIN);
  // Entries are 4 bytes wide, so entry 9 lies 36 bytes into the FAT sector.
  EXPECT_EQ(img.fatEntryOffset(9), img.sectorOffset(fat) + 36);
  // One 512-byte FAT sector maps sectors 0 to 127, so 128 is the first number without an entry.
  EXPECT_THROW(img.fatEntryOffset(128), std::out_of_range);
  EXPECT_THROW(img.fatEntryOffset(-1), std::out_of_range);
  // Sector 7 has a FAT entry but no bytes in the image; the two bounds are separate.
  EXPECT_THROW(img.sector(7), std::out_of_range);
}

TEST(CfbImage, NameLengthOverrideRawUnitsAndLongNames) {
  CfbImage img;
  const int32_t s = img.addSector();
  DirEntry raw;
  // Raw units bypass the text name, and the explicit nameLength is stored as given, even at 66
  // bytes, more than the 64-byte name field can hold.
  raw.units = {0x0141, 0x0042, 0};
  raw.nameLength = 66;
  img.putDirEntry(s, 1, raw);
  const size_t at = img.dirEntryOffset(s, 1);
  EXPECT_EQ(img.get16(at), 0x0141);
  EXPECT_EQ(img.get16(at + cfb::kDirNameLength), 66);

  DirEntry longName;
  longName.name = std::string(40, 'x'); // only 32 units fit the field
  img.putDirEntry(s, 2, longName);
  const size_t at2 = img.dirEntryOffset(s, 2);
  // Bytes 62 and 63 are the 32nd and last unit of the field. The stored length still counts the
  // whole name with its zero unit, (40 + 1) * 2 = 82, so cutting the text must not cut the length.
  EXPECT_EQ(img.get16(at2 + 62), 'x');
  EXPECT_EQ(img.get16(at2 + cfb::kDirNameLength), 82);
  EXPECT_EQ(img.get8(at2 + cfb::kDirType), cfb::kTypeStream); // not overwritten by the name

  // 700 bytes leave 188 after the header, less than one sector, and a partial sector is not
  // counted.
  img.truncate(700);
  EXPECT_EQ(img.size(), 700u);
  EXPECT_EQ(img.sectorCount(), 0);
}

// A file laid out by hand at the low level, so the decoder is also checked on something the
// builder did not make: one FAT sector, one directory sector, one regular stream of 600 bytes.
TEST(CfbImage, HandLaidFileDecodes) {
  for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
    CfbImage img(9, order);
    const int32_t fat = img.addFatSector(); // 0
    const int32_t dir = img.addSector();    // 1
    const int32_t d0 = img.addSector();     // 2
    const int32_t d1 = img.addSector();     // 3
    img.setChain({dir});
    // The chain runs 3 then 2, so the stream's first 512 bytes go to sector 3 and the other 88 to
    // sector 2. A decoder that read consecutive sectors instead of following the FAT would return
    // the wrong bytes.
    img.setChain({d1, d0}); // stored backwards
    img.setFirstDirSector(dir);
    img.setMiniStreamCutoff(512); // so that 600 bytes belong in regular sectors
    const std::vector<uint8_t> data = patternBytes(600, 1);
    std::copy(data.begin(), data.begin() + 512, img.sector(d1));
    std::copy(data.begin() + 512, data.end(), img.sector(d0));
    DirEntry root;
    root.name = "Root Entry";
    root.type = cfb::kTypeRoot;
    // Entry 1 is the root's whole sibling tree, so the decoder can find "Data" by path from here.
    root.child = 1;
    img.putDirEntry(dir, 0, root);
    DirEntry s;
    s.name = "Data";
    s.start = d1;
    s.sizeLow = 600;
    img.putDirEntry(dir, 1, s);
    // A 512-byte directory sector holds four entries, so slots 2 and 3 have to be written out as
    // empty ones, with type 0 and name length 0.
    DirEntry empty;
    empty.nameLength = 0;
    empty.type = 0;
    img.putDirEntry(dir, 2, empty);
    img.putDirEntry(dir, 3, empty);
    ASSERT_EQ(fat, 0);

    CfbDecoder dec;
    ASSERT_TRUE(dec.decode(img.bytes())) << dec.error();
    EXPECT_EQ(dec.bigEndian(), order == ByteOrder::Big);
    EXPECT_EQ(dec.find("Data"), 1);
    std::vector<uint8_t> got;
    ASSERT_TRUE(dec.stream(1, &got));
    EXPECT_EQ(got, data);
  }
}

// ---- CfbBuilder, whole files ----

struct Geometry {
  // Log2 of the sector size: 9 for 512 bytes, 12 for 4096.
  int shift;
  ByteOrder order;
  // When set, no chain may link a sector to the one right after it.
  bool fragment;
};

// Gives names such as "Shift9BigFragmented". gtest needs them unique and free of punctuation, so a
// new field in Geometry must be added here too, or two rows that differ in it alone would clash.
std::string geometryName(const ::testing::TestParamInfo<Geometry> &info) {
  return "Shift" + std::to_string(info.param.shift) +
         (info.param.order == ByteOrder::Big ? "Big" : "Little") +
         (info.param.fragment ? "Fragmented" : "");
}

class BuilderGeometry : public ::testing::TestWithParam<Geometry> {};

// Decodes a built file and checks it against the builder's layout and data.
void expectConsistent(const CfbBuilder &b, const CfbFile &f, CfbDecoder *dec) {
  ASSERT_TRUE(dec->decode(f.bytes())) << dec->error();
  const Layout &l = f.layout();
  EXPECT_EQ(dec->fatSectors(), l.fat);
  EXPECT_EQ(dec->difatSectors(), l.difat);
  EXPECT_EQ(dec->dirSectors(), l.directory);
  EXPECT_EQ(dec->miniFatSectors(), l.miniFat);
  EXPECT_EQ(dec->fileSectors(), l.sectorCount);
  // The header occupies one sector's worth of bytes, hence the + 1 before shifting.
  EXPECT_EQ(f.bytes().size(), (static_cast<size_t>(l.sectorCount) + 1) << f.sectorShift());
  // Fatal, because the loops below index entries() up to entryCount(). The decoder may report more
  // entries than were added, since a directory sector is filled up with empty ones.
  ASSERT_GE(dec->entries().size(), static_cast<size_t>(b.entryCount()));
  for (size_t i = static_cast<size_t>(b.entryCount()); i < dec->entries().size(); ++i) {
    EXPECT_EQ(dec->entries()[i].nameLength, 0) << "padding entry " << i;
    EXPECT_EQ(dec->entries()[i].type, cfb::kTypeEmpty);
  }
  // Starts at 1 because the root's start and size describe the mini stream container, not a stream
  // of its own.
  for (int i = 1; i < b.entryCount(); ++i) {
    const DecodedEntry &e = dec->entries()[i];
    EXPECT_EQ(e.name, b.entry(i).name) << i;
    if (e.type != cfb::kTypeStream) {
      continue;
    }
    std::vector<uint8_t> got;
    std::string why;
    ASSERT_TRUE(dec->stream(i, &got, &why)) << "entry " << i << ": " << why;
    EXPECT_EQ(got, b.data(i)) << "entry " << i;
    // Stays empty for a stream of no bytes, which then requires the layout's chain for it to be
    // empty as well.
    std::vector<int32_t> c;
    // For a mini stream e.start is a mini sector number and the links come from the mini FAT; read
    // through the ordinary FAT, it would name an unrelated sector.
    if (l.entries[i].mini) {
      ASSERT_TRUE(dec->miniChain(e.start, &c));
    } else if (e.sizeLow > 0) {
      ASSERT_TRUE(dec->chain(e.start, &c));
    }
    EXPECT_EQ(c, l.entries[i].chain) << "entry " << i;
    // Assumes the standard cutoff of 4096, so a builder with another cutoff can't be checked with
    // this helper if a stream's size falls between the two.
    EXPECT_EQ(l.entries[i].mini, e.sizeLow > 0 && e.sizeLow < cfb::kMiniStreamCutoff);
  }
  // The root is included this time, since it heads a sibling tree just as a storage does.
  for (int i = 0; i < b.entryCount(); ++i) {
    const uint8_t t = dec->entries()[i].type;
    if (t == cfb::kTypeStorage || t == cfb::kTypeRoot) {
      std::string why;
      EXPECT_TRUE(dec->isSearchTree(i, &why)) << "storage " << i << ": " << why;
    }
  }
}

TEST_P(BuilderGeometry, MixedTreeOfMiniAndRegularStreams) {
  const Geometry g = GetParam();
  CfbBuilder b(g.shift, g.order);
  b.setFragment(g.fragment);
  // Entries are numbered in the order they are added, with the root as 0. The lookups below rely
  // on it: "Empty" is 7, "\x03PIC" is 9 and "BB" is 12, so an entry inserted in between shifts
  // them.
  const int docs = b.addStorage(CfbBuilder::kRoot, "ObjectPool");
  const int inner = b.addStorage(docs, "_1234");
  b.addStream(CfbBuilder::kRoot, "WordDocument", patternBytes(9000, 1));
  b.addStream(CfbBuilder::kRoot, "\x05SummaryInformation", patternBytes(300, 2));
  b.addStream(CfbBuilder::kRoot, "1Table", patternBytes(4095, 3)); // largest mini stream
  b.addStream(CfbBuilder::kRoot, "Data", patternBytes(4096, 4));   // smallest regular stream
  b.addStream(CfbBuilder::kRoot, "Empty", std::vector<uint8_t>{});
  b.addStream(inner, "\x03META", patternBytes(130, 5));
  b.addStream(inner, "\x03PIC", patternBytes(76, 6));
  b.addStream(inner, "\x02OlePres000", patternBytes(5000, 7));
  b.addStream(docs, "aa", patternBytes(1, 8));
  b.addStream(docs, "BB", patternBytes(64, 9));
  const CfbFile f = b.build();
  CfbDecoder dec;
  expectConsistent(b, f, &dec);
  if (HasFatalFailure()) {
    return;
  }
  EXPECT_EQ(dec.sectorShift(), g.shift);
  // Sector size and major version go together in the format: 512-byte sectors mean version 3,
  // 4096-byte sectors version 4.
  EXPECT_EQ(dec.majorVersion(), g.shift == 9 ? 3 : 4);
  EXPECT_EQ(dec.find("ObjectPool/_1234/\x03PIC"), 9);
  EXPECT_EQ(dec.find("ObjectPool/BB"), 12);
  const DecodedEntry &empty = dec.entries()[7];
  EXPECT_EQ(empty.sizeLow, 0u);
  EXPECT_EQ(empty.start, cfb::ENDOFCHAIN);
  // The six mini streams need 5 + 64 + 3 + 2 + 1 + 1 = 76 mini sectors of 64 bytes, 4864 bytes in
  // all.
  EXPECT_EQ(dec.entries()[0].sizeLow,
            static_cast<uint32_t>(f.layout().miniSectorCount) * 64); // the container size
  // expectConsistent has checked the sort order of these trees; their colours and balance are
  // checked here.
  for (int s : {0, docs, inner}) {
    std::string why;
    EXPECT_TRUE(dec.isRedBlack(s, &why)) << why;
  }
  if (g.fragment) {
    // No link of any chain goes to the next sector.
    for (int i = 0; i < b.entryCount(); ++i) {
      const std::vector<int32_t> &c = f.chain(i);
      // Starts at the second link, so chains of no or one sector pass without a comparison.
      for (size_t k = 1; k < c.size(); ++k) {
        EXPECT_NE(c[k], c[k - 1] + 1) << "entry " << i;
      }
    }
    // 4864 bytes of mini sectors exceed even one 4096-byte sector, so there are two container
    // sectors to compare in each fragmented geometry. The second must lie before the first in the
    // file.
    ASSERT_GE(f.layout().container.size(), 2u);
    EXPECT_LT(f.layout().container[1], f.layout().container[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, BuilderGeometry,
    ::testing::Values(Geometry{9, ByteOrder::Little, false}, Geometry{9, ByteOrder::Big, false},
                      Geometry{12, ByteOrder::Little, false}, Geometry{12, ByteOrder::Big, false},
                      Geometry{9, ByteOrder::Little, true}, Geometry{9, ByteOrder::Big, true},
                      Geometry{12, ByteOrder::Little, true}),
    geometryName);

TEST(CfbBuilder, BalancedTreesAreRedBlackForEverySize) {
  // The shape of a balanced tree depends on the number of nodes: this range covers full trees (1,
  // 3, 7, 15, 31) and last levels filled to different degrees.
  for (int count = 1; count <= 40; ++count) {
    CfbBuilder b;
    for (int i = 0; i < count; ++i) {
      // 7919 shares no factor with 1000, so the names are distinct and arrive out of order: s0,
      // s919, s838 and so on.
      b.addStream(CfbBuilder::kRoot, "s" + std::to_string(i * 7919 % 1000), patternBytes(10, i));
    }
    const CfbFile f = b.build();
    CfbDecoder dec;
    ASSERT_TRUE(dec.decode(f.bytes())) << dec.error();
    std::string why;
    EXPECT_TRUE(dec.isSearchTree(0, &why)) << count << ": " << why;
    EXPECT_TRUE(dec.isRedBlack(0, &why)) << count << ": " << why;
    std::vector<int> kids;
    ASSERT_TRUE(dec.children(0, &kids));
    // A tree that lost a sibling could still be sorted and balanced, so the count is checked too.
    EXPECT_EQ(kids.size(), static_cast<size_t>(count));
  }
}

TEST(CfbBuilder, ThreeThousandRightChainedSiblings) {
  for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
    CfbBuilder b(9, order);
    b.setTree(Tree::RightChain);
    for (int i = 0; i < 3000; ++i) {
      // Names go in from stream2999 down to stream0, so the builder has to sort them. Sizes run
      // from 0 to 199 bytes, which mixes empty streams with mini streams.
      b.addStream(CfbBuilder::kRoot, "stream" + std::to_string(2999 - i), patternBytes(i % 200, i));
    }
    const CfbFile f = b.build();
    CfbDecoder dec;
    expectConsistent(b, f, &dec);
    if (HasFatalFailure()) {
      return;
    }
    // A list: no left links, each sibling off the previous one's right, in the format's order.
    std::vector<int> kids;
    ASSERT_TRUE(dec.children(0, &kids));
    ASSERT_EQ(kids.size(), 3000u);
    // Follows the raw links beside the decoder's own listing, starting at the root's child; after
    // the last sibling, node must have become NOSTREAM.
    int32_t node = dec.entries()[0].child;
    for (int k : kids) {
      EXPECT_EQ(node, k);
      EXPECT_EQ(dec.entries()[k].left, cfb::NOSTREAM);
      node = dec.entries()[k].right;
    }
    EXPECT_EQ(node, cfb::NOSTREAM);
    // Shorter names sort first, so the name order equals the numeric order here, and stream1000
    // comes after stream999.
    EXPECT_EQ(dec.entries()[kids.front()].name, "stream0");
    EXPECT_EQ(dec.entries()[kids.back()].name, "stream2999");
  }
}

TEST(CfbBuilder, RightChainAsGivenKeepsInsertionOrder) {
  CfbBuilder b;
  // This overload sets the tree shape for one storage, while the one without an entry number takes
  // no storage at all.
  b.setTree(CfbBuilder::kRoot, Tree::RightChainAsGiven);
  for (const char *name : {"zz", "a", "BB", "c"}) {
    b.addStream(CfbBuilder::kRoot, name, std::string("x"));
  }
  const CfbFile f = b.build();
  CfbDecoder dec;
  ASSERT_TRUE(dec.decode(f.bytes())) << dec.error();
  std::vector<int> kids;
  ASSERT_TRUE(dec.children(0, &kids));
  EXPECT_EQ(kids, (std::vector<int>{1, 2, 3, 4}));
  // "zz" stands before "a" in the chain although the shorter name should come first, so the search
  // order is broken as intended.
  EXPECT_FALSE(dec.isSearchTree(0));
}

TEST(CfbBuilder, ExplicitLinksAreKept) {
  CfbBuilder b;
  b.setTree(Tree::Explicit);
  const int a = b.addStream(CfbBuilder::kRoot, "A", std::string("1"));
  const int c = b.addStream(CfbBuilder::kRoot, "C", std::string("2"));
  // With Tree::Explicit the links set on the entries are written as they stand. Here the root
  // leads to C, C's left to A, and A's right back to C.
  b.entry(CfbBuilder::kRoot).child = c;
  b.entry(c).left = a;
  b.entry(a).right = c; // a cycle, on purpose
  b.entry(a).color = cfb::kColorRed;
  const CfbFile f = b.build();
  // get32 returns an unsigned value, so it is cast back to the signed type in which entry numbers
  // are kept.
  EXPECT_EQ(static_cast<int32_t>(f.get32(f.dirEntryOffset(0) + cfb::kDirChild)), c);
  EXPECT_EQ(static_cast<int32_t>(f.get32(f.dirEntryOffset(c) + cfb::kDirLeft)), a);
  EXPECT_EQ(static_cast<int32_t>(f.get32(f.dirEntryOffset(a) + cfb::kDirRight)), c);
  EXPECT_EQ(f.get8(f.dirEntryOffset(a) + cfb::kDirColor), cfb::kColorRed);
  CfbDecoder dec;
  // decode() accepts the file, because a sibling cycle comes to light when children() walks the
  // links.
  ASSERT_TRUE(dec.decode(f.bytes())) << dec.error();
  std::vector<int> kids;
  EXPECT_FALSE(dec.children(0, &kids)); // the decoder sees the cycle
}

struct FatCase {
  int shift;
  int minFat;
  // Expected number of DIFAT sectors. The header lists 109 FAT sectors, and each DIFAT sector
  // lists one fewer than its entry count, 127 or 1023, because its last slot is a link. For 400
  // FAT sectors of 512 bytes, 400 - 109 = 291 needs three.
  size_t difat;
};

class BuilderDifat : public ::testing::TestWithParam<FatCase> {};

TEST_P(BuilderDifat, ForcedFatSectorCountsUseTheDifat) {
  const FatCase c = GetParam();
  CfbBuilder b(c.shift);
  b.setMinFatSectors(c.minFat);
  b.addStream(CfbBuilder::kRoot, "big", patternBytes(20000, 1));
  b.addStream(CfbBuilder::kRoot, "small", patternBytes(100, 2));
  const CfbFile f = b.build();
  CfbDecoder dec;
  expectConsistent(b, f, &dec);
  if (HasFatalFailure()) {
    return;
  }
  // The streams are small enough for one FAT sector, so the forced minimum is also the exact
  // count.
  EXPECT_EQ(f.layout().fat.size(), static_cast<size_t>(c.minFat));
  EXPECT_EQ(f.layout().difat.size(), c.difat);
  EXPECT_EQ(f.get32(cfb::kHdrFatSectorCount), static_cast<uint32_t>(c.minFat));
  EXPECT_EQ(f.get32(cfb::kHdrDifatSectorCount), c.difat);
  if (c.difat > 0) {
    EXPECT_EQ(static_cast<int32_t>(f.get32(cfb::kHdrFirstDifatSector)), f.layout().difat[0]);
    // The last entry of each DIFAT sector links the next one.
    const int last = f.entriesPerSector() - 1;
    for (size_t d = 0; d < c.difat; ++d) {
      const int32_t link = static_cast<int32_t>(f.sectorU32(f.layout().difat[d], last));
      EXPECT_EQ(link, d + 1 < c.difat ? f.layout().difat[d + 1] : cfb::ENDOFCHAIN);
    }
  } else {
    // Without DIFAT sectors the header's first DIFAT field holds the end marker, not the free
    // marker.
    EXPECT_EQ(static_cast<int32_t>(f.get32(cfb::kHdrFirstDifatSector)), cfb::ENDOFCHAIN);
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, BuilderDifat,
                         ::testing::Values(FatCase{9, 109, 0}, FatCase{9, 110, 1},
                                           FatCase{9, 236, 1}, // 109 + 127: one DIFAT sector
                                           FatCase{9, 237, 2}, // the 237th needs a second
                                           FatCase{9, 400, 3}, FatCase{12, 110, 1}));

TEST(CfbBuilder, TablesLastPutsTheLastFatSectorAtTheEnd) {
  // With 1 there is no DIFAT and the last check is skipped; 110 brings in one DIFAT sector, so its
  // place can be tested.
  for (int minFat : {1, 110}) {
    CfbBuilder b;
    b.setTablesLast(true);
    b.setMinFatSectors(minFat);
    b.addStream(CfbBuilder::kRoot, "big", patternBytes(7000, 1));
    b.addStream(CfbBuilder::kRoot, "small", patternBytes(70, 2));
    const CfbFile f = b.build();
    CfbDecoder dec;
    expectConsistent(b, f, &dec);
    const Layout &l = f.layout();
    EXPECT_EQ(l.fat.back(), l.sectorCount - 1);
    EXPECT_EQ(l.fat.size(), static_cast<size_t>(minFat));
    EXPECT_GT(l.fat.front(), l.directory.front());
    if (!l.difat.empty()) {
      // The DIFAT sectors come directly before the FAT sectors.
      EXPECT_EQ(l.difat.back() + 1, l.fat.front());
    }
  }
}

TEST(CfbBuilder, GrowsTheFatPastOneHundredNineSectorsOnItsOwn) {
  // 13,900 data sectors, the directory, 110 FAT and 1 DIFAT sector fit 110 * 128 entries.
  CfbBuilder b;
  b.addStream(CfbBuilder::kRoot, "huge", patternBytes(13900 * 512, 3));
  const CfbFile f = b.build();
  CfbDecoder dec;
  expectConsistent(b, f, &dec);
  // 109 FAT sectors map 109 * 128 = 13,952 sectors. Data and directory alone, 13,901, would fit,
  // but the 109 FAT sectors raise the need to 14,010. The builder therefore has to count the
  // tables' own sectors when it sizes the FAT.
  EXPECT_EQ(f.layout().fat.size(), 110u);
  EXPECT_EQ(f.layout().difat.size(), 1u);
}

TEST(CfbBuilder, TensOfMegabytesAndThousandsOfEntries) {
  CfbBuilder b;
  const int storage = b.addStorage(CfbBuilder::kRoot, "many");
  for (int i = 0; i < 3000; ++i) {
    // Sizes run from 0 to 343 bytes, so each of these streams is empty or lives in the mini
    // stream.
    b.addStream(storage, "s" + std::to_string(i), patternBytes(static_cast<size_t>(i % 50) * 7, i));
  }
  // 24 MiB is 49,152 sectors, which takes at least 384 FAT sectors. That is 275 more than the
  // header can list, so a chain of at least three DIFAT sectors is exercised.
  b.addStream(CfbBuilder::kRoot, "bulk", patternBytes(24u << 20, 9));
  const CfbFile f = b.build();
  CfbDecoder dec;
  expectConsistent(b, f, &dec);
  std::string why;
  EXPECT_TRUE(dec.isRedBlack(storage, &why)) << why;
}

TEST(CfbBuilder, MiniStreamCutoffDecidesPlacement) {
  CfbBuilder b;
  b.setMiniStreamCutoff(1000);
  const int below = b.addStream(CfbBuilder::kRoot, "below", patternBytes(999, 1));
  const int at = b.addStream(CfbBuilder::kRoot, "at", patternBytes(1000, 2));
  const CfbFile f = b.build();
  EXPECT_TRUE(f.layout().entries[below].mini);
  // A stream exactly as long as the cutoff goes to regular sectors; the comparison is strict.
  EXPECT_FALSE(f.layout().entries[at].mini);
  EXPECT_EQ(f.get32(cfb::kHdrMiniStreamCutoff), 1000u);
  CfbDecoder dec;
  ASSERT_TRUE(dec.decode(f.bytes())) << dec.error();
  std::vector<uint8_t> got;
  // 1000 bytes would count as a mini stream under the usual 4096, so this read works only if the
  // decoder takes the cutoff from the header.
  ASSERT_TRUE(dec.stream(at, &got));
  EXPECT_EQ(got, b.data(at));
}

TEST(CfbBuilder, KeepStartAndSizeAndExtraEmptyEntries) {
  CfbBuilder b;
  const int s = b.addStream(CfbBuilder::kRoot, "liar", patternBytes(100, 1));
  b.entry(s).start = 77;
  b.entry(s).sizeLow = 0x80000000u;
  // Without this call build() would replace the start and size set above with those of the real
  // placement.
  b.keepStartAndSize(s);
  b.setExtraEmptyEntries(6);
  const CfbFile f = b.build();
  EXPECT_EQ(f.get32(f.dirEntryOffset(s) + cfb::kDirStartSector), 77u);
  EXPECT_EQ(f.get32(f.dirEntryOffset(s) + cfb::kDirSizeLow), 0x80000000u);
  EXPECT_FALSE(f.layout().entries[s].chain.empty()); // the data is still placed
  EXPECT_EQ(f.layout().directory.size(), 2u);        // 2 + 6 entries: two sectors
  // Entry 7 is the last of the six extra ones and must read as empty.
  EXPECT_EQ(f.get16(f.dirEntryOffset(7) + cfb::kDirNameLength), 0);
}

TEST(CfbBuilder, PatchHelpersAddressTheBuiltFile) {
  CfbBuilder b;
  const int big = b.addStream(CfbBuilder::kRoot, "big", patternBytes(5000, 1));
  const int small = b.addStream(CfbBuilder::kRoot, "small", patternBytes(200, 2));
  CfbFile f = b.build();
  const std::vector<int32_t> chain = f.chain(big);
  // 5000 bytes need ten sectors of 512, the last one partly filled.
  ASSERT_EQ(chain.size(), 10u);
  EXPECT_EQ(f.sectorOffset(chain[0]), (static_cast<size_t>(chain[0]) + 1) * 512);
  EXPECT_EQ(f.dirEntryOffset(small),
            f.sectorOffset(f.layout().directory[0]) + 2 * cfb::kDirEntrySize);
  EXPECT_EQ(f.get16(f.dirEntryOffset(small)), 's');

  // Corrupt exactly one thing at a time, and see it in the decoder.
  {
    // Each block damages its own copy of f, so the faults don't add up and f stays valid for the
    // final check.
    CfbFile loop = f;
    // Sends the third sector back to the first. decode() still succeeds, since the loop is met
    // when the stream itself is read.
    loop.setFat(chain[2], chain[0]);
    CfbDecoder dec;
    ASSERT_TRUE(dec.decode(loop.bytes())) << dec.error();
    std::vector<uint8_t> got;
    std::string why;
    EXPECT_FALSE(dec.stream(big, &got, &why));
    EXPECT_NE(why.find("loop"), std::string::npos) << why;
  }
  {
    CfbFile freeEnd = f;
    // The directory has a single sector, so this entry was its end marker. decode() has to follow
    // the directory chain itself, so this fault fails the decode and not a later read.
    freeEnd.patchU32(freeEnd.fatEntryOffset(f.layout().directory[0]), CfbImage::u(cfb::FREESECT));
    CfbDecoder dec;
    EXPECT_FALSE(dec.decode(freeEnd.bytes()));
    EXPECT_NE(dec.error().find("directory"), std::string::npos) << dec.error();
  }
  {
    CfbFile mini = f;
    // 200 bytes take four mini sectors, so index 1 is inside the chain, and 5000 lies far beyond
    // the mini sectors that exist.
    const int32_t m = f.chain(small)[1];
    mini.setMiniFat(m, 5000);
    EXPECT_EQ(mini.miniFat(m), 5000);
    CfbDecoder dec;
    ASSERT_TRUE(dec.decode(mini.bytes()));
    std::vector<uint8_t> got;
    EXPECT_FALSE(dec.stream(small, &got));
  }
  {
    CfbFile link = f;
    // The directory has four entries, so 9999 points outside it. As with the cycle, the fault
    // shows when the children are walked.
    link.setDirField(0, cfb::kDirChild, 9999);
    CfbDecoder dec;
    ASSERT_TRUE(dec.decode(link.bytes()));
    std::vector<int> kids;
    EXPECT_FALSE(dec.children(0, &kids));
  }
  // The mini sector offset goes through the container chain.
  EXPECT_EQ(f.miniSectorOffset(f.chain(small)[0]),
            f.sectorOffset(f.layout().container[0]) + 64u * f.chain(small)[0]);
}

} // namespace
} // namespace olet

namespace olet {
namespace {

// The decoder must refuse each structural fault on its own, or it could not vouch for an image.
struct Corruption {
  const char *what;
  // A plain function pointer, so the lambdas in the table can't capture; each finds its target
  // through the layout of the file it is given.
  void (*apply)(CfbFile &f);
  const char *message; // a fragment of the decoder's error
};

// Gives each row of the table something to damage: 110 FAT sectors force a DIFAT sector, "small"
// brings a mini FAT and a container, and the FAT has many more entries than the file has sectors,
// which leaves free ones past the end.
CfbFile validForCorruption() {
  CfbBuilder b;
  b.setMinFatSectors(110); // one DIFAT sector
  b.addStream(CfbBuilder::kRoot, "big", patternBytes(3000 * 2, 1));
  b.addStream(CfbBuilder::kRoot, "small", patternBytes(300, 2));
  return b.build();
}

class DecoderRefuses : public ::testing::TestWithParam<Corruption> {};

TEST_P(DecoderRefuses, OneFault) {
  CfbFile f = validForCorruption();
  CfbDecoder dec;
  // The undamaged file must decode first, otherwise the refusal below could have another cause.
  // The same decoder is used again, so decode() must not carry results over from this run.
  ASSERT_TRUE(dec.decode(f.bytes())) << dec.error();
  GetParam().apply(f);
  EXPECT_FALSE(dec.decode(f.bytes())) << GetParam().what;
  // Matching the message shows that the intended check refused the file and not some other one
  // that happened to fail.
  EXPECT_NE(dec.error().find(GetParam().message), std::string::npos)
      << GetParam().what << ": " << dec.error();
}

// Each change contradicts one rule. For instance, shift 10 is neither 9 nor 12; the DIFAT count
// says 2 where one sector exists; a name length of 7 can't be made of 2-byte units; 512 * 50 bytes
// keep the header and 49 sectors, too few for 110 FAT sectors; and a container size of 6400 bytes
// is more than its chain holds for a 300-byte stream.
INSTANTIATE_TEST_SUITE_P(
    Table, DecoderRefuses,
    ::testing::Values(
        Corruption{"signature", [](CfbFile &f) { f.put8(3, 0); }, "signature"},
        Corruption{"byte order mark", [](CfbFile &f) { f.setByteOrderMark(0x1234); }, "byte order"},
        Corruption{"sector shift", [](CfbFile &f) { f.setSectorShiftField(10); }, "sector shift"},
        Corruption{"FAT sector unmarked",
                   [](CfbFile &f) { f.setFat(f.layout().fat[5], cfb::FREESECT); }, "FATSECT"},
        Corruption{"DIFAT sector unmarked",
                   [](CfbFile &f) { f.setFat(f.layout().difat[0], cfb::FATSECT); }, "DIFSECT"},
        Corruption{"DIFAT count", [](CfbFile &f) { f.setDifatSectorCount(2); },
                   "DIFAT sector count"},
        Corruption{"DIFAT end link",
                   [](CfbFile &f) {
                     // The last slot of a DIFAT sector is the link to the next one, and in the
                     // last DIFAT sector it must be the end marker, not the free marker.
                     f.putSectorU32(f.layout().difat[0], f.entriesPerSector() - 1,
                                    CfbImage::u(cfb::FREESECT));
                   },
                   "next link"},
        Corruption{"mini FAT count", [](CfbFile &f) { f.setMiniFatSectorCount(2); }, "mini FAT"},
        Corruption{"directory loop",
                   [](CfbFile &f) { f.setFat(f.layout().directory[0], f.layout().directory[0]); },
                   "loop"},
        Corruption{"v3 directory count", [](CfbFile &f) { f.setDirSectorCount(1); },
                   "directory sector count"},
        Corruption{"odd name length",
                   [](CfbFile &f) { f.setDirField(1, cfb::kDirNameLength, 7, 2); }, "name length"},
        Corruption{"root type", [](CfbFile &f) { f.setDirField(0, cfb::kDirType, 1, 1); }, "root"},
        Corruption{"truncated", [](CfbFile &f) { f.truncate(512 * 50); }, "FAT"},
        Corruption{"free sector in use",
                   [](CfbFile &f) { f.setFat(f.layout().sectorCount + 3, 0); }, "past the end"},
        Corruption{"container length",
                   [](CfbFile &f) { f.setDirField(0, cfb::kDirSizeLow, 64 * 100); }, "container"}));

} // namespace
} // namespace olet
