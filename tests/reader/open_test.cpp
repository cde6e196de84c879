// Opening a document: the interface table, the header, the FAT, DIFAT and mini FAT loaders, and
// the opening sequence's release of everything on failure.
#include "reader_fixture.h"

#include "support/fault_plan.h"

namespace olet {
namespace {

using Slot = FakeIo::Slot;

CfbFile smallFile(int shift = 9, ByteOrder order = ByteOrder::Little) {
  CfbBuilder b(shift, order);
  b.addStream(CfbBuilder::kRoot, "Small", patternBytes(100, 1));
  b.addStream(CfbBuilder::kRoot, "Large", patternBytes(9000, 2));
  const int s = b.addStorage(CfbBuilder::kRoot, "Storage");
  b.addStream(s, "Inner", patternBytes(4096, 3));
  return b.build();
}

TEST(InterfaceTable, FillsEverySlotTheSameWayEveryTime) {
  OLEInterface a{}, b{};
  EXPECT_EQ(GetOLEInterface(&a), &a);
  EXPECT_EQ(GetOLEInterface(&b), &b);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  const void *const *slots = reinterpret_cast<const void *const *>(&a);
  for (int k = 0; k < 22; ++k)
    EXPECT_NE(slots[k], nullptr) << "slot " << k;
}

class OpenTest : public ReaderTest {};

TEST_F(OpenTest, OpensReadsAndClosesTheIoObjectOnce) {
  ASSERT_NE(open(smallFile()), nullptr);
  EXPECT_EQ(io->count(Slot::Open), 1);
  ASSERT_EQ(api.iOLEopenStream(doc, "Large"), 1);
  EXPECT_EQ(readAll(), patternBytes(9000, 2));
  ASSERT_EQ(api.iOLEopenStream(doc, "Small"), 1);
  EXPECT_EQ(readAll(), patternBytes(100, 1));
  EXPECT_EQ(api.iOLEclose(doc), 1);
  doc = nullptr;
  EXPECT_EQ(io->count(Slot::Close), 1);
  EXPECT_FALSE(io->isOpen());
}

TEST_F(OpenTest, RefusesWhatIsNotACompoundFileAndClosesTheObject) {
  const std::vector<uint8_t> whole = smallFile().bytes();
  const std::vector<std::vector<uint8_t>> files = {
      bytesOf(std::string(2000, 'x')),                          // no signature
      {},                                                       // empty
      std::vector<uint8_t>(whole.begin(), whole.begin() + 511), // a short header
  };
  for (const auto &bytes : files) {
    EXPECT_EQ(open(bytes), nullptr);
    EXPECT_EQ(io->count(Slot::Open), 1);
    EXPECT_EQ(io->count(Slot::Close), 1);
  }
}

TEST_F(OpenTest, FailedOpenOfTheObjectStillClosesIt) {
  io = std::make_unique<FakeIo>(smallFile().bytes());
  io->failNth(Slot::Open, 1);
  EXPECT_EQ(api.pOLEopen(io->io(), heap), nullptr);
  EXPECT_EQ(io->count(Slot::Close), 1);
  EXPECT_EQ(io->count(Slot::Read), 0);
}

TEST_F(OpenTest, NoContextMeansNoOpenAndNoClose) {
  io = std::make_unique<FakeIo>(smallFile().bytes());
  heap.failNth(1);
  EXPECT_EQ(api.pOLEopen(io->io(), heap), nullptr);
  EXPECT_EQ(io->count(Slot::Open), 0);
  EXPECT_EQ(io->count(Slot::Close), 0);
  EXPECT_EQ(api.pOLEopen(nullptr, heap), nullptr);
  EXPECT_EQ(api.pOLEopen(io->io(), nullptr), nullptr);
}

TEST_F(OpenTest, SignatureTailAndHostWordsAreNotLookedAt) {
  CfbFile f = smallFile();
  for (int i = 4; i < 8; ++i)
    f.put8(i, 0);
  io = std::make_unique<FakeIo>(f.bytes());
  io->fillHostWords(0x5A5A5A5A);
  doc = api.pOLEopen(io->io(), heap);
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(io->hostWordsIntact());
  ASSERT_EQ(api.iOLEopenStream(doc, "Small"), 1);
  EXPECT_EQ(readAll(), patternBytes(100, 1));
}

// Hand-laid files of the other geometries and byte order read like any other.
TEST_F(OpenTest, ReadsVersion4AndBigEndianFiles) {
  struct Case {
    int shift;
    ByteOrder order;
  };
  for (const Case c :
       {Case{12, ByteOrder::Little}, Case{9, ByteOrder::Big}, Case{12, ByteOrder::Big}}) {
    SCOPED_TRACE(c.shift);
    ASSERT_NE(open(smallFile(c.shift, c.order)), nullptr);
    EXPECT_EQ(doc->file.byteOrder, c.order == ByteOrder::Little ? 1 : 0);
    EXPECT_EQ(doc->file.sectorSize, 1 << c.shift);
    EXPECT_EQ(doc->file.fatEntriesPerSector, (1 << c.shift) / 4);
    ASSERT_EQ(api.iOLEopenStream(doc, "Large"), 1);
    EXPECT_EQ(readAll(), patternBytes(9000, 2));
    ASSERT_EQ(api.iOLEopenSubStream(doc, "Inner", "Storage"), 1);
    EXPECT_EQ(readAll(), patternBytes(4096, 3));
    ASSERT_EQ(api.iOLEopenStream(doc, "Small"), 1);
    EXPECT_EQ(readAll(7), patternBytes(100, 1));
  }
}

TEST_F(OpenTest, AnyByteOrderMarkOtherThanLittleEndianMeansBigEndian) {
  CfbFile f = smallFile(9, ByteOrder::Big);
  f.bytes()[cfb::kHdrByteOrder] = 0x12; // neither FE FF nor FF FE
  f.bytes()[cfb::kHdrByteOrder + 1] = 0x34;
  ASSERT_NE(open(f), nullptr);
  EXPECT_EQ(doc->file.byteOrder, 0);
}

TEST_F(OpenTest, RefusesGeometriesAndCountsBeyondItsLimits) {
  struct Case {
    const char *what;
    int offset;
    int width;
    uint32_t value;
  };
  const Case cases[] = {
      {"sector shift 10", cfb::kHdrSectorShift, 2, 10},
      {"sector shift 0", cfb::kHdrSectorShift, 2, 0},
      {"sector shift 31", cfb::kHdrSectorShift, 2, 31},
      {"mini sector shift 7", cfb::kHdrMiniSectorShift, 2, 7},
      {"mini sector shift 9", cfb::kHdrMiniSectorShift, 2, 9},
      {"negative FAT count", cfb::kHdrFatSectorCount, 4, 0xFFFFFFFF},
      {"FAT count 32768", cfb::kHdrFatSectorCount, 4, 32768},
      {"mini FAT count 32768", cfb::kHdrMiniFatSectorCount, 4, 32768},
      {"negative mini FAT count", cfb::kHdrMiniFatSectorCount, 4, 0x80000000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CfbFile f = smallFile();
    f.putField(c.offset, c.width, c.value);
    EXPECT_EQ(open(f), nullptr);
    EXPECT_EQ(io->count(Slot::Close), 1);
  }
}

// Which FAT sectors come from the header alone and which need DIFAT sectors, and how many.
TEST_F(OpenTest, LoadsFatSectorsFromTheHeaderAndTheDifatChain) {
  struct Case {
    int fatSectors;
    size_t difatSectors;
  };
  for (const Case c : {Case{109, 0}, Case{110, 1}, Case{236, 1}, Case{237, 2}}) {
    SCOPED_TRACE(c.fatSectors);
    CfbBuilder b;
    b.setMinFatSectors(c.fatSectors);
    b.addStream(CfbBuilder::kRoot, "Data", patternBytes(5000, 4));
    CfbFile f = b.build();
    ASSERT_EQ(f.layout().fat.size(), static_cast<size_t>(c.fatSectors));
    ASSERT_EQ(f.layout().difat.size(), c.difatSectors);
    ASSERT_NE(open(f), nullptr);
    EXPECT_EQ(doc->file.fatSectorCount, c.fatSectors);
    ASSERT_EQ(api.iOLEopenStream(doc, "Data"), 1);
    EXPECT_EQ(readAll(), patternBytes(5000, 4));
  }
}

// Readers follow the DIFAT chain, not the header's count of it. A FAT list that ends before the
// header's count of FAT sectors (its first DIFAT sector names no sector) keeps the sectors it
// lists: what they cover reads, what lay in the others has no FAT entry.
TEST_F(OpenTest, TheFatListKeepsWhatItNamesWhateverTheDifatCountSays) {
  for (const int32_t first : {-1, -2, -3, -4}) {
    SCOPED_TRACE(first);
    CfbBuilder b;
    b.setMinFatSectors(110);
    b.addStream(CfbBuilder::kRoot, "Data", patternBytes(5000, 4));
    CfbFile f = b.build();
    f.setFirstDifatSector(first);
    ASSERT_NE(open(f), nullptr);
    EXPECT_EQ(doc->file.fatSectorCount, 109);
    ASSERT_EQ(api.iOLEopenStream(doc, "Data"), 1);
    EXPECT_EQ(readAll(), patternBytes(5000, 4));
  }
  CfbBuilder b;
  b.setMinFatSectors(110);
  b.addStream(CfbBuilder::kRoot, "Data", patternBytes(5000, 4));
  CfbFile f = b.build();
  f.setDifatSectorCount(0);
  ASSERT_NE(open(f), nullptr);
  EXPECT_EQ(doc->file.fatSectorCount, 110);
  // A header count past the FAT sectors the header lists: the list ends at the first FREESECT,
  // never reading the header (sector -1) as a FAT sector.
  CfbBuilder few;
  few.addStream(CfbBuilder::kRoot, "Data", patternBytes(700, 5));
  CfbFile g = few.build();
  g.setFatSectorCount(4);
  ASSERT_NE(open(g), nullptr);
  EXPECT_EQ(doc->file.fatSectorCount, 1);
  ASSERT_EQ(api.iOLEopenStream(doc, "Data"), 1);
  EXPECT_EQ(readAll(), patternBytes(700, 5));
}

// A FAT sector that the end of the file cuts short, or that lies wholly past it, reads FREESECT
// where it is missing, wherever it stands in the list: a chain that needs the missing entries is
// broken, never continued into sector 0.
TEST_F(OpenTest, AFatSectorTheFileDoesNotHoldReadsFreeWhereItIsMissing) {
  CfbBuilder small;
  small.setMinFatSectors(3);
  small.addStream(CfbBuilder::kRoot, "Data", patternBytes(700, 5));
  CfbFile f = small.build();
  f.setHeaderDifat(2, f.sectorCount() + 5);
  ASSERT_NE(open(f), nullptr);
  ASSERT_EQ(api.iOLEopenStream(doc, "Data"), 1);
  EXPECT_EQ(readAll(), patternBytes(700, 5));
  for (int i = 0; i < 128; ++i)
    EXPECT_EQ(lookupNextOf(2 * 128 + i), cfb::FREESECT);

  CfbBuilder large;
  large.setMinFatSectors(110);
  large.addStream(CfbBuilder::kRoot, "Data", patternBytes(700, 6));
  CfbFile g = large.build();
  g.putSectorU32(g.layout().difat[0], 0, CfbImage::u(g.sectorCount() + 5));
  ASSERT_NE(open(g), nullptr);
  EXPECT_EQ(lookupNextOf(109 * 128), cfb::FREESECT);
  ASSERT_EQ(api.iOLEopenStream(doc, "Data"), 1);
  EXPECT_EQ(readAll(), patternBytes(700, 6));

  // The FAT last in the file and cut in half: the second half of its entries is missing, and the
  // stream whose chain runs through them does not open (zeros would have led it to sector 0).
  CfbBuilder last;
  last.setTablesLast(true);
  const int big = last.addStream(CfbBuilder::kRoot, "Big", patternBytes(40000, 7));
  last.addStream(CfbBuilder::kRoot, "Small", patternBytes(100, 8));
  CfbFile h = last.build();
  ASSERT_GT(h.chain(big).back(), 64);
  h.truncate(h.size() - h.sectorSize() / 2);
  ASSERT_NE(open(h), nullptr);
  EXPECT_EQ(api.iOLEopenStream(doc, "Big"), 0);
  ASSERT_EQ(api.iOLEopenStream(doc, "Small"), 1);
  EXPECT_EQ(readAll(), patternBytes(100, 8));
}

TEST_F(OpenTest, LookupNextFailsForSpecialAndUncoveredSectors) {
  ASSERT_NE(open(smallFile()), nullptr);
  for (const int32_t s : {-1, -2, -3, -4, -129, 128 * doc->file.fatSectorCount, INT32_MAX}) {
    int32_t ok = 1;
    EXPECT_EQ(lookupNext(doc, s, &ok), s);
    EXPECT_EQ(ok, 0) << s;
  }
  int32_t ok = 0;
  lookupNext(doc, 0, &ok);
  EXPECT_EQ(ok, 1);
}

TEST_F(OpenTest, DecodesAMiniFatOfSeveralSectors) {
  CfbBuilder b;
  for (int i = 0; i < 3; ++i)
    b.addStream(CfbBuilder::kRoot, "S" + std::to_string(i), patternBytes(3000, 10 + i));
  CfbFile f = b.build();
  ASSERT_EQ(f.layout().miniFat.size(), 2u);
  ASSERT_NE(open(f), nullptr);
  EXPECT_EQ(miniFatEntryCount(doc->file), 256);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(api.iOLEopenStream(doc, ("S" + std::to_string(i)).c_str()), 1);
    EXPECT_EQ(readAll(333), patternBytes(3000, 10 + i));
  }
}

TEST_F(OpenTest, AFileWithoutMiniFatHasNone) {
  CfbBuilder b;
  b.addStream(CfbBuilder::kRoot, "Big", patternBytes(5000, 6));
  CfbFile f = b.build();
  ASSERT_TRUE(f.layout().miniFat.empty());
  f.setFirstMiniFatSector(3); // not looked at without a count
  ASSERT_NE(open(f), nullptr);
  EXPECT_EQ(doc->file.miniFat, nullptr);
}

TEST_F(OpenTest, ReleaseLeavesTheObjectOpenAndNullContextsAreRefused) {
  ASSERT_NE(open(smallFile()), nullptr);
  EXPECT_EQ(api.iOLErelease(doc), 1);
  doc = nullptr;
  EXPECT_EQ(io->count(Slot::Close), 0);
  EXPECT_TRUE(io->isOpen());
  EXPECT_EQ(api.iOLEclose(nullptr), -1);
  EXPECT_EQ(api.iOLErelease(nullptr), -1);
}

TEST_F(OpenTest, CloneReadsTheSameFileIndependently) {
  ASSERT_NE(open(smallFile()), nullptr);
  OLEDocument *clone = api.pOLEclone(doc);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(io->count(Slot::Open), 1);
  // Alternate reads of two streams through the shared object.
  ASSERT_EQ(api.iOLEopenStream(doc, "Large"), 1);
  ASSERT_EQ(api.iOLEopenStream(clone, "Small"), 1);
  uint8_t a[600], b[50];
  ASSERT_EQ(api.lOLEread(doc, a, 600), 600);
  ASSERT_EQ(api.lOLEread(clone, b, 50), 50);
  ASSERT_EQ(api.lOLEread(doc, a + 300, 300), 300);
  const auto large = patternBytes(9000, 2);
  EXPECT_TRUE(std::equal(a, a + 300, large.begin()));
  EXPECT_TRUE(std::equal(a + 300, a + 600, large.begin() + 600));
  EXPECT_EQ(api.iOLErelease(clone), 1);
  EXPECT_EQ(io->count(Slot::Close), 0);
  EXPECT_EQ(api.lOLEtell(doc), 900);
  EXPECT_EQ(api.pOLEclone(nullptr), nullptr);
}

// Every allocation and every I/O call of an open, failed in turn: the open fails (or, where the
// failed call cannot matter, succeeds with the right content) and nothing is left allocated.
TEST(OpenFaults, EveryFailingHostCallReleasesEverything) {
  OLEInterface api{};
  GetOLEInterface(&api);
  for (const CfbFile &file : {smallFile(), smallFile(12, ByteOrder::Big)}) {
    long total = 0;
    {
      FaultPlan plan;
      CountingAllocator heap(&plan);
      FakeIo io(file.bytes(), &plan);
      OLEDocument *doc = api.pOLEopen(io.io(), heap);
      ASSERT_NE(doc, nullptr);
      total = plan.calls();
      api.iOLEclose(doc);
    }
    for (long n = 1; n <= total; ++n) {
      SCOPED_TRACE(n);
      FaultPlan plan(n);
      CountingAllocator heap(&plan);
      FakeIo io(file.bytes(), &plan);
      OLEDocument *doc = api.pOLEopen(io.io(), heap);
      if (doc != nullptr) {
        ASSERT_EQ(api.iOLEopenStream(doc, "Large"), 1);
        std::vector<uint8_t> got(9000);
        EXPECT_EQ(api.lOLEread(doc, got.data(), 9000), 9000);
        EXPECT_EQ(got, patternBytes(9000, 2));
        api.iOLEclose(doc);
      } else {
        EXPECT_EQ(io.count(FakeIo::Slot::Close), io.count(FakeIo::Slot::Open) > 0 ? 1 : 0);
      }
      EXPECT_FALSE(io.isOpen() && doc == nullptr);
      EXPECT_TRUE(heap.allReturned());
    }
  }
}

} // namespace
} // namespace olet
