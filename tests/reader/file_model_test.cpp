// The file model: the one reading of header, tables and directory, its rules for damaged fields,
// and the accessors the layers above build on (whole table sectors, the DIFAT and directory
// chains, the cutoff, the size and the root).
#include "format/compound_file.h"
#include "reader/file_model.h"
#include "support/cfb_image.h"
#include "support/counting_allocator.h"
#include "support/memory_io64.h"
#include "support/test_data.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace olet {
namespace {

class FileModelTest : public ::testing::Test {
protected:
  void TearDown() override {
    close();
    EXPECT_TRUE(heap.allReturned());
  }
  Status open(const CfbImage &image) {
    close();
    io = std::make_unique<MemoryIo64>(image.bytes());
    return modelOpen(ByteSource{io->io(), nullptr}, heap,
                     ModelOptions{false, true, false, false, 0}, &model);
  }
  void close() {
    modelClose(model);
    model = nullptr;
  }
  // The decoded entries of the whole table, through modelTableEntries.
  std::vector<uint32_t> table(bool mini) {
    const uint32_t sectors =
        mini ? static_cast<uint32_t>(model->miniFatRuns.units) : model->fatSectorCount;
    std::vector<uint32_t> out(size_t{sectors} * model->entriesPerSector);
    EXPECT_EQ(modelTableEntries(model, mini, 0, sectors, out.data()), Status::Ok);
    return out;
  }
  std::vector<int32_t> runs(const RunList &list) {
    std::vector<int32_t> out;
    for (uint32_t r = 0; r < list.count; ++r)
      for (uint32_t k = 0; k < list.runs[r].count; ++k)
        out.push_back(static_cast<int32_t>(list.runs[r].start + k));
    return out;
  }
  // The whole stream at index, or {false, ...} when it does not open.
  std::pair<Status, std::vector<uint8_t>> stream(int32_t index) {
    StreamCursor cursor;
    const Status status = modelStreamOpen(model, index, &cursor);
    if (status != Status::Ok)
      return {status, {}};
    std::vector<uint8_t> out(static_cast<size_t>(cursor.size));
    const int64_t got = modelStreamRead(model, cursor, 0, out.data(), out.size());
    out.resize(got < 0 ? 0 : static_cast<size_t>(got));
    modelStreamRelease(model, &cursor);
    return {Status::Ok, out};
  }

  CountingAllocator heap;
  std::unique_ptr<MemoryIo64> io;
  FileModel *model = nullptr;
};

// Both tables whole, in either byte order and geometry, laid out in order or backwards.
TEST_F(FileModelTest, ReadsEveryTableSectorWholeAsTheFileStoresIt) {
  for (const int shift : {9, 12})
    for (const ByteOrder order : {ByteOrder::Little, ByteOrder::Big})
      for (const bool fragment : {false, true}) {
        SCOPED_TRACE(::testing::Message() << shift << int(order) << fragment);
        CfbBuilder b(shift, order);
        b.setFragment(fragment);
        b.setMinFatSectors(3);
        for (int i = 0; i < 40; ++i)
          b.addStream(CfbBuilder::kRoot, "s" + std::to_string(i), patternBytes(300, i));
        b.addStream(CfbBuilder::kRoot, "big", patternBytes(9000, 99));
        const CfbFile f = b.build();
        ASSERT_EQ(open(f), Status::Ok);
        const std::vector<uint32_t> fat = table(false);
        ASSERT_EQ(fat.size(), f.layout().fat.size() * size_t(f.entriesPerSector()));
        for (int32_t s = 0; s < static_cast<int32_t>(fat.size()); ++s)
          EXPECT_EQ(fat[size_t(s)], CfbImage::u(f.fat(s))) << s;
        const std::vector<uint32_t> mini = table(true);
        ASSERT_EQ(mini.size(), f.layout().miniFat.size() * size_t(f.entriesPerSector()));
        for (int32_t m = 0; m < static_cast<int32_t>(mini.size()); ++m)
          EXPECT_EQ(mini[size_t(m)], CfbImage::u(f.miniFat(m))) << m;
        EXPECT_EQ(runs(model->dirRuns), f.layout().directory);
        EXPECT_EQ(model->dirSlots, f.layout().directory.size() * size_t(f.dirEntriesPerSector()));
        uint32_t one[1024];
        EXPECT_EQ(modelTableEntries(model, false, model->fatSectorCount, 1, one), Status::Corrupt);
        EXPECT_EQ(modelTableEntries(model, true, 99, 1, one), Status::Corrupt);
      }
}

TEST_F(FileModelTest, ListsTheDifatChainAndEndsItWhereItComesBack) {
  CfbBuilder b;
  b.setMinFatSectors(237); // two DIFAT sectors
  b.addStream(CfbBuilder::kRoot, "s", patternBytes(5000, 1));
  CfbFile f = b.build();
  ASSERT_EQ(f.layout().difat.size(), 2u);
  ASSERT_EQ(open(f), Status::Ok);
  EXPECT_EQ(
      std::vector<int32_t>(model->difatSectors, model->difatSectors + model->difatSectorCount),
      f.layout().difat);
  EXPECT_EQ(model->fatSectorCount, 237u);

  // The second DIFAT sector links back to the first: the list ends after it.
  const int32_t d0 = f.layout().difat[0];
  f.putSectorU32(d0, f.entriesPerSector() - 1, CfbImage::u(d0));
  ASSERT_EQ(open(f), Status::Ok);
  EXPECT_EQ(model->difatSectorCount, 1u);
  EXPECT_EQ(model->fatSectorCount, 109u + 127u);
  EXPECT_EQ(stream(1).second, patternBytes(5000, 1));
}

// A header count past what the header and DIFAT list, or past the file, ends where the list ends;
// the FAT sector the file's end cuts short reads FREESECT where it is missing.
TEST_F(FileModelTest, TheFatIsWhatItsListNamesAndWhatTheFileHolds) {
  CfbBuilder b;
  b.setTablesLast(true); // the FAT is the file's last sector
  const int s = b.addStream(CfbBuilder::kRoot, "s", patternBytes(600, 1));
  CfbFile f = b.build();

  CfbFile more = f;
  more.setFatSectorCount(5); // entries 1 to 4 of the header's list are FREESECT
  ASSERT_EQ(open(more), Status::Ok);
  EXPECT_EQ(model->fatSectorCount, 1u);
  EXPECT_EQ(stream(s).second, patternBytes(600, 1));

  CfbFile cut = f;
  cut.truncate(cut.size() - cut.sectorSize() / 2);
  ASSERT_EQ(open(cut), Status::Ok);
  const std::vector<uint32_t> fat = table(false);
  const size_t half = size_t(cut.entriesPerSector()) / 2;
  for (size_t e = half; e < fat.size(); ++e)
    EXPECT_EQ(fat[e], 0xFFFFFFFFu) << e;
  for (size_t e = 0; e < half; ++e)
    EXPECT_EQ(fat[e], CfbImage::u(f.fat(static_cast<int32_t>(e)))) << e;
}

TEST_F(FileModelTest, CutoffSizeAndRootFollowOneRuleEach) {
  struct Cutoff {
    uint32_t stored;
    uint32_t effective;
  };
  for (const Cutoff c : {Cutoff{4096, 4096}, Cutoff{2048, 2048}, Cutoff{0x7FFFFFFF, 0x7FFFFFFF},
                         Cutoff{0x80000000u, 0x80000000u}, Cutoff{0xFFFFFFFFu, 0xFFFFFFFFu}}) {
    CfbBuilder b;
    b.addStream(CfbBuilder::kRoot, "s", patternBytes(10, 1));
    CfbFile f = b.build();
    f.setMiniStreamCutoff(c.stored);
    ASSERT_EQ(open(f), Status::Ok);
    EXPECT_EQ(modelMiniCutoff(*model), c.effective) << c.stored;
    // The small stream lies in the mini stream, as the cutoff says of it.
    EXPECT_EQ(stream(1).second, patternBytes(10, 1)) << c.stored;
  }

  // The high half of a size counts in a file of 4096-byte sectors only.
  for (const int shift : {9, 12}) {
    CfbBuilder b(shift);
    const int s = b.addStream(CfbBuilder::kRoot, "s", patternBytes(5000, 2));
    CfbFile f = b.build();
    f.setDirField(s, cfb::kDirSizeHigh, 0x1234);
    ASSERT_EQ(open(f), Status::Ok);
    const uint64_t want = shift == 9 ? 5000 : (uint64_t{0x1234} << 32) + 5000;
    EXPECT_EQ(modelEntrySize(*model, s), want) << shift;
    if (shift == 9) {
      EXPECT_EQ(stream(s).second, patternBytes(5000, 2));
    }
  }

  // Entry 0 when it is the root; else the last entry whose type reads 5; else none.
  struct Root {
    uint8_t type0;
    std::vector<int> roots;
    int32_t index;
  };
  for (const Root &r : {Root{cfb::kTypeRoot, {3}, 0}, Root{cfb::kTypeEmpty, {2}, 2},
                        Root{cfb::kTypeEmpty, {2, 4}, 4}, Root{cfb::kTypeStorage, {}, -1}}) {
    CfbBuilder b;
    b.addStream(CfbBuilder::kRoot, "mini", patternBytes(100, 3));
    for (int i = 0; i < 3; ++i)
      b.addStream(CfbBuilder::kRoot, "big" + std::to_string(i), patternBytes(5000, 4 + i));
    CfbFile f = b.build();
    f.setDirField(0, cfb::kDirType, r.type0, 1);
    for (const int k : r.roots) {
      f.setDirField(k, cfb::kDirType, cfb::kTypeRoot, 1);
      f.setDirField(k, cfb::kDirStartSector, CfbImage::u(f.layout().container.at(0)));
    }
    ASSERT_EQ(open(f), Status::Ok);
    EXPECT_EQ(modelRootIndex(*model), r.index);
    // The mini stream is read from the root's chain, or not at all.
    const auto got = stream(1);
    EXPECT_EQ(got.first, r.index < 0 ? Status::Corrupt : Status::Ok);
    if (r.index >= 0) {
      EXPECT_EQ(got.second, patternBytes(100, 3));
    }
  }
}

// How a stream's chain may end: within its size, exactly at it, and past it, where it is not
// looked at.
TEST_F(FileModelTest, ChainsEndOnEndOfChainOrFatSectWithinTheSize) {
  CfbBuilder b;
  const int s = b.addStream(CfbBuilder::kRoot, "s", patternBytes(5120, 5));
  const int spare = b.addStream(CfbBuilder::kRoot, "spare", patternBytes(4096, 6));
  const CfbFile base = b.build();
  const std::vector<int32_t> chain = base.chain(s);
  const std::vector<int32_t> other = base.chain(spare);
  struct Case {
    const char *what;
    void (*damage)(CfbFile &, const std::vector<int32_t> &, const std::vector<int32_t> &);
    Status status;
    size_t bytes;
  };
  const Case cases[] = {
      {"as written", [](CfbFile &, const auto &, const auto &) {}, Status::Ok, 5120},
      {"FATSECT at the end",
       [](CfbFile &f, const auto &c, const auto &) { f.setFat(c.back(), cfb::FATSECT); },
       Status::Ok, 5120},
      {"ENDOFCHAIN after four sectors",
       [](CfbFile &f, const auto &c, const auto &) { f.setFat(c[3], cfb::ENDOFCHAIN); }, Status::Ok,
       2048},
      {"FATSECT after four sectors",
       [](CfbFile &f, const auto &c, const auto &) { f.setFat(c[3], cfb::FATSECT); }, Status::Ok,
       2048},
      {"FREESECT after four sectors",
       [](CfbFile &f, const auto &c, const auto &) { f.setFat(c[3], cfb::FREESECT); },
       Status::Corrupt, 0},
      {"DIFSECT at the end",
       [](CfbFile &f, const auto &c, const auto &) { f.setFat(c.back(), cfb::DIFSECT); },
       Status::Ok, 5120},
      {"a sector beyond the FAT",
       [](CfbFile &f, const auto &c, const auto &) { f.setFat(c[2], 100000); }, Status::Corrupt, 0},
      {"a cycle within the size",
       [](CfbFile &f, const auto &c, const auto &) { f.setFat(c[6], c[2]); }, Status::Corrupt, 0},
      {"going on past the size into a free sector",
       [](CfbFile &f, const auto &c, const auto &o) {
         f.setFat(c.back(), o[0]);
         f.setFat(o.back(), cfb::FREESECT);
       },
       Status::Ok, 5120},
      {"going on past the size into a cycle",
       [](CfbFile &f, const auto &c, const auto &o) {
         f.setFat(c.back(), o[0]);
         f.setFat(o.back(), o[0]);
       },
       Status::Ok, 5120},
      {"a cycle that turns once within the size",
       [](CfbFile &f, const auto &c, const auto &) { f.setFat(c[8], c[3]); }, Status::Corrupt, 0},
      {"going on past the size to its end",
       [](CfbFile &f, const auto &c, const auto &o) { f.setFat(c.back(), o[0]); }, Status::Ok,
       5120},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CfbFile f = base;
    c.damage(f, chain, other);
    ASSERT_EQ(open(f), Status::Ok);
    const auto got = stream(s);
    EXPECT_EQ(got.first, c.status);
    const std::vector<uint8_t> data = patternBytes(5120, 5);
    EXPECT_EQ(got.second,
              std::vector<uint8_t>(data.begin(), data.begin() + static_cast<ptrdiff_t>(c.bytes)));
  }
}

} // namespace
} // namespace olet
