// Opening a stream by index, its chain table, and seeking, telling and reading in it.
#include "reader_fixture.h"

namespace olet {
namespace {

using Slot = FakeIo::Slot;

class StreamTest : public ReaderTest {
protected:
  // A file holding one stream "S" of `size` bytes (and whatever else `extra` adds).
  static CfbFile oneStream(uint32_t size, bool fragment = false) {
    CfbBuilder b;
    b.setFragment(fragment);
    b.addStream(CfbBuilder::kRoot, "S", patternBytes(size, 7));
    return b.build();
  }
  int16_t indexOf(const char *name) { return iOLEchildByName(doc, name, 0); }
  std::vector<int32_t> callArguments(Slot slot) const {
    std::vector<int32_t> out;
    for (const FakeIo::Call &call : io->calls())
      if (call.slot == slot)
        out.push_back(call.a);
    return out;
  }
  std::vector<int32_t> readLengths() const { return callArguments(Slot::Read); }
  std::vector<int32_t> seekTargets() const { return callArguments(Slot::Seek); }

  // A 5000-byte stream in ten adjacent sectors, with units 4 and 5 swapped in its chain: runs of
  // sectors c0..c3, c5, c4 and c6..c9. *data receives what the stream then holds.
  static CfbFile swappedUnits(std::vector<int32_t> *chain, std::vector<uint8_t> *data) {
    CfbFile f = oneStream(5000);
    const std::vector<int32_t> c = f.chain(1);
    EXPECT_EQ(c.size(), 10u);
    for (size_t k = 1; k < c.size(); ++k)
      EXPECT_EQ(c[k], c[k - 1] + 1) << "the builder lays a stream out in adjacent sectors";
    f.setFat(c[3], c[5]);
    f.setFat(c[5], c[4]);
    f.setFat(c[4], c[6]);
    *chain = c;
    *data = patternBytes(5000, 7);
    std::swap_ranges(data->begin() + 4 * 512, data->begin() + 5 * 512, data->begin() + 5 * 512);
    return f;
  }
};

int32_t sectorAt(int32_t sector, int32_t byteOffset = 0) {
  return 512 + sector * 512 + byteOffset;
}

TEST_F(StreamTest, ChainTableHoldsTheSectorsAndOneTerminator) {
  CfbFile f = oneStream(5120);
  ASSERT_NE(open(f), nullptr);
  const size_t before = heap.requestedSizes().size();
  ASSERT_EQ(api.iOLEopenStream(doc, "S"), 1);
  ASSERT_EQ(heap.requestedSizes().size(), before + 1);
  EXPECT_EQ(heap.requestedSizes().back(), 44u);
  EXPECT_EQ(doc->stream.chainEntries, 11);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(chainAt(doc->stream, i), f.chain(1)[i]);
  EXPECT_EQ(chainAt(doc->stream, 10), cfb::ENDOFCHAIN);
  EXPECT_EQ(api.lOLEseek(doc, 0, 2), 5120);
  EXPECT_EQ(io->position(), 512 + (f.chain(1).back() + 1) * 512);
}

TEST_F(StreamTest, LongChainsSplitTheirTableInTwo) {
  struct Case {
    int32_t sectors;
    std::vector<uint32_t> requests; // the table's allocations
  };
  const Case cases[] = {
      {16381, {65528}},
      {16382, {65532}}, // the terminator is the last entry of the first part
      {16383, {65532, 4}},
      {20000, {65532, 14472}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sectors);
    ASSERT_NE(open(oneStream(512u * c.sectors)), nullptr);
    const size_t before = heap.requestedSizes().size();
    ASSERT_EQ(api.iOLEopenStream(doc, "S"), 1);
    const std::vector<uint32_t> requests(heap.requestedSizes().begin() + before,
                                         heap.requestedSizes().end());
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(chainAt(doc->stream, c.sectors), cfb::ENDOFCHAIN);
    // Positions in the second part read what is there.
    const int32_t at = 512 * (c.sectors - 1) + 100;
    ASSERT_EQ(api.lOLEseek(doc, at, 0), at);
    uint8_t buffer[600];
    ASSERT_EQ(api.lOLEread(doc, buffer, 600), 412);
    const auto expected = patternBytes(512u * c.sectors, 7);
    EXPECT_TRUE(std::equal(buffer, buffer + 412, expected.begin() + at));
  }
}

TEST_F(StreamTest, LoopsInAChainFailTheOpen) {
  CfbFile base = oneStream(512 * 12);
  const std::vector<int32_t> chain = base.chain(1);
  CfbFile self = base;
  self.setFat(chain[3], chain[3]);
  ASSERT_NE(open(self), nullptr);
  EXPECT_EQ(api.iOLEopenStream(doc, "S"), 0);

  CfbFile cycle = base; // 5, 6, ..., 10, 5, 6, ...: the second link back to 5 is found
  cycle.setFat(chain[10], chain[5]);
  ASSERT_NE(open(cycle), nullptr);
  EXPECT_EQ(api.iOLEopenStream(doc, "S"), 0);
}

TEST_F(StreamTest, ManyBackwardLinksAreFineButACycleBehindThemIsStillCaught) {
  CfbFile f = oneStream(512 * 300, true); // every link goes backwards
  ASSERT_NE(open(f), nullptr);
  ASSERT_EQ(api.iOLEopenStream(doc, "S"), 1);
  EXPECT_EQ(doc->stream.loopCount, 128);
  EXPECT_EQ(readAll(1000), patternBytes(512 * 300, 7));
  closeDocument();
  // The last sector but one links back into the middle, to a target never recorded: a sector
  // comes twice among the units the size needs.
  const std::vector<int32_t> chain = f.chain(1);
  CfbFile cycle = f;
  cycle.setFat(chain[chain.size() - 2], chain[200]);
  ASSERT_NE(open(cycle), nullptr);
  EXPECT_EQ(api.iOLEopenStream(doc, "S"), 0);
  closeDocument();
  // The same link from the last sector lies past what the size needs: it is not looked at, and
  // the stream reads whole, as other readers read it.
  f.setFat(chain.back(), chain[200]);
  ASSERT_NE(open(f), nullptr);
  ASSERT_EQ(api.iOLEopenStream(doc, "S"), 1);
  EXPECT_EQ(readAll(1000), patternBytes(512 * 300, 7));
}

TEST_F(StreamTest, AChainMayEndOnFatSect) {
  CfbFile f = oneStream(512 * 10);
  f.setFat(f.chain(1).back(), cfb::FATSECT);
  ASSERT_NE(open(f), nullptr);
  ASSERT_EQ(api.iOLEopenStream(doc, "S"), 1);
  EXPECT_EQ(chainAt(doc->stream, 10), cfb::ENDOFCHAIN);
  EXPECT_EQ(readAll(), patternBytes(5120, 7));
}

TEST_F(StreamTest, FailedOpensStillSetTheStreamSize) {
  CfbBuilder b;
  b.addStream(CfbBuilder::kRoot, "small", patternBytes(100, 1));
  const int storage = b.addStorage(CfbBuilder::kRoot, "st");
  CfbFile f = b.build();
  ASSERT_NE(open(f), nullptr);
  EXPECT_EQ(iOLEopenByIndex(storage, doc), kOpenFailed);
  EXPECT_EQ(doc->stream.streamSize, 0);
  EXPECT_EQ(iOLEopenByIndex(0, doc), kOpenFailed); // the root is not a stream
  EXPECT_EQ(doc->stream.streamSize, 128);          // but its size is taken
  EXPECT_EQ(iOLEopenByIndex(-1, doc), kOpenFailed);
  EXPECT_EQ(iOLEopenByIndex(99, doc), kOpenFailed);
  closeDocument();
  // No mini stream to read a small stream from.
  f.setDirField(0, cfb::kDirStartSector, CfbImage::u(-1));
  ASSERT_NE(open(f), nullptr);
  EXPECT_EQ(doc->file.miniStreamStart, -1);
  EXPECT_EQ(api.iOLEopenStream(doc, "small"), 0);
  EXPECT_EQ(doc->stream.streamSize, 100);
}

TEST_F(StreamTest, SeekClampsAndRefusesUnknownOrigins) {
  ASSERT_NE(open(oneStream(100)), nullptr);
  ASSERT_EQ(api.iOLEopenStream(doc, "S"), 1);
  struct Case {
    int32_t offset;
    int32_t whence;
    int32_t result;
    int32_t position;
  };
  const Case cases[] = {
      {40, 0, 40, 40},          {3, 3, -1, 40},       {-5, 0, 0, 0},
      {110, 0, 100, 100},       {-10, 2, 90, 90},     {5, 1, 95, 95},
      {INT32_MAX, 1, 100, 100}, {INT32_MIN, 1, 0, 0}, {-1, -1, -1, 0},
      {INT32_MIN, 2, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(api.lOLEseek(doc, c.offset, c.whence), c.result);
    EXPECT_EQ(api.lOLEtell(doc), c.position);
  }
}

TEST_F(StreamTest, MapsMiniStreamPositionsThroughTheContainer) {
  CfbBuilder b;
  b.addStream(CfbBuilder::kRoot, "A", patternBytes(100, 1));  // mini sectors 0, 1
  b.addStream(CfbBuilder::kRoot, "B", patternBytes(1000, 2)); // 2 .. 17
  b.addStream(CfbBuilder::kRoot, "C", patternBytes(128, 3));  // 18, 19
  CfbFile f = b.build();
  ASSERT_GE(f.layout().container.size(), 3u);
  // A moves to mini sectors 9 and 3 (inside B's data).
  f.setDirField(1, cfb::kDirStartSector, 9);
  f.setMiniFat(9, 3);
  f.setMiniFat(3, cfb::ENDOFCHAIN);
  ASSERT_NE(open(f), nullptr);
  ASSERT_EQ(api.iOLEopenStream(doc, "A"), 1);
  EXPECT_EQ(api.lOLEseek(doc, 70, 0), 70);
  EXPECT_EQ(io->position(), static_cast<int32_t>(f.miniSectorOffset(3) + 6));
  EXPECT_EQ(api.lOLEseek(doc, 10, 0), 10);
  EXPECT_EQ(io->position(), static_cast<int32_t>(f.miniSectorOffset(9) + 10));
  // A mini stream that fills its last mini sector, positioned at its end.
  ASSERT_EQ(api.iOLEopenStream(doc, "C"), 1);
  EXPECT_EQ(api.lOLEseek(doc, 0, 2), 128);
  EXPECT_EQ(io->position(), static_cast<int32_t>(f.miniSectorOffset(19) + 64));
  EXPECT_EQ(readAll(10), patternBytes(128, 3));
}

TEST_F(StreamTest, ABrokenContainerChainFailsOnlyPositionsPastTheBreak) {
  CfbBuilder b;
  for (int i = 0; i < 4; ++i)
    b.addStream(CfbBuilder::kRoot, "M" + std::to_string(i), patternBytes(1000, i));
  CfbFile f = b.build();
  const std::vector<int32_t> container = f.layout().container;
  ASSERT_GE(container.size(), 8u);
  f.setFat(container[3], cfb::FREESECT); // the walk from the container's start stops here
  ASSERT_NE(open(f), nullptr);
  ASSERT_EQ(api.iOLEopenStream(doc, "M0"), 1); // mini sectors 0..15: container sectors 0, 1
  EXPECT_EQ(readAll(), patternBytes(1000, 0));
  // 48..63 lie in container sectors 6 and 7: the stream opens, but has no place to seek to.
  EXPECT_EQ(api.iOLEopenStream(doc, "M3"), 0);
  ASSERT_EQ(iOLEopenByIndex(iOLEchildByName(doc, "M3", 0), doc), kOpenOk);
  EXPECT_EQ(api.lOLEseek(doc, 0, 0), -1);
  EXPECT_EQ(api.lOLEread(doc, std::vector<uint8_t>(10).data(), 10), 0);
}

// With no two sectors of the chain adjacent in the file, every piece is a seek and a read.
TEST_F(StreamTest, ReadsInPiecesThatEndAtSectorBoundaries) {
  ASSERT_NE(open(oneStream(5000, true)), nullptr);
  ASSERT_EQ(api.iOLEopenStream(doc, "S"), 1);
  const auto data = patternBytes(5000, 7);
  std::vector<uint8_t> buffer(1000);
  ASSERT_EQ(api.lOLEseek(doc, 300, 0), 300);
  io->clearCalls();
  ASSERT_EQ(api.lOLEread(doc, buffer.data(), 1000), 1000);
  EXPECT_EQ(readLengths(), (std::vector<int32_t>{212, 512, 276}));
  EXPECT_EQ(io->count(Slot::Seek), 3); // every piece is placed first
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), data.begin() + 300));
  EXPECT_EQ(api.lOLEtell(doc), 1300);
  ASSERT_EQ(api.lOLEseek(doc, 4800, 0), 4800);
  EXPECT_EQ(api.lOLEread(doc, buffer.data(), 1000), 200);
  EXPECT_EQ(api.lOLEread(doc, buffer.data(), 1000), 0);
  EXPECT_EQ(api.lOLEread(doc, buffer.data(), UINT32_MAX), 0);
  ASSERT_EQ(api.lOLEseek(doc, 4999, 0), 4999);
  EXPECT_EQ(api.lOLEread(doc, buffer.data(), UINT32_MAX), 1);
}

TEST_F(StreamTest, AShortReadCountsOnlyTheWholePiecesBeforeIt) {
  ASSERT_NE(open(oneStream(5000, true)), nullptr);
  ASSERT_EQ(api.iOLEopenStream(doc, "S"), 1);
  ASSERT_EQ(api.lOLEseek(doc, 300, 0), 300);
  io->clearCalls();
  io->failNth(Slot::Read, 2, 100);
  std::vector<uint8_t> buffer(1000);
  EXPECT_EQ(api.lOLEread(doc, buffer.data(), 1000), 212);
  EXPECT_EQ(api.lOLEtell(doc), 512);
}

// Sectors that follow one another in the file are read together: one seek and one read for each
// run, the runs broken wherever the chain jumps. Bytes, count and position are those of the
// piecewise read.
TEST_F(StreamTest, ReadsEachRunOfAdjacentSectorsWithOneSeekAndOneRead) {
  std::vector<int32_t> c;
  std::vector<uint8_t> data;
  ASSERT_NE(open(swappedUnits(&c, &data)), nullptr);
  ASSERT_EQ(api.iOLEopenStream(doc, "S"), 1);
  struct Case {
    int32_t from;
    uint32_t length;
    std::vector<int32_t> reads;
    std::vector<int32_t> seeks;
  };
  const Case cases[] = {
      {0,
       5000,
       {2048, 512, 512, 1928},
       {sectorAt(c[0]), sectorAt(c[5]), sectorAt(c[4]), sectorAt(c[6])}},
      {300, 1000, {1000}, {sectorAt(c[0], 300)}},
      {1800,
       1500,
       {248, 512, 512, 228},
       {sectorAt(c[3], 264), sectorAt(c[5]), sectorAt(c[4]), sectorAt(c[6])}},
      {4000, 2000, {1000}, {sectorAt(c[7], 416)}}, // cut to the stream's end
      {4999, 10, {1}, {sectorAt(c[9], 391)}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.from);
    ASSERT_EQ(api.lOLEseek(doc, k.from, 0), k.from);
    io->clearCalls();
    std::vector<uint8_t> buffer(k.length);
    const int32_t expected = std::min<int32_t>(static_cast<int32_t>(k.length), 5000 - k.from);
    ASSERT_EQ(api.lOLEread(doc, buffer.data(), k.length), expected);
    EXPECT_EQ(readLengths(), k.reads);
    EXPECT_EQ(seekTargets(), k.seeks);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + expected, data.begin() + k.from));
    EXPECT_EQ(api.lOLEtell(doc), k.from + expected);
    EXPECT_EQ(io->position(), k.seeks.back() + k.reads.back());
  }
}

// A run that comes back short counts only the pieces it completed, and the position moves by
// them: what the piecewise read gives when the host stops at the same byte.
TEST_F(StreamTest, AShortRunCountsTheWholePiecesItCompleted) {
  ASSERT_NE(open(oneStream(5000)), nullptr);
  ASSERT_EQ(api.iOLEopenStream(doc, "S"), 1);
  const auto data = patternBytes(5000, 7);
  struct Case {
    int32_t returned; // by the host's read of the whole run: 1000 bytes from 300
    int32_t counted;  // pieces of 212, 512 and 276
  };
  const Case cases[] = {{0, 0},     {-1, 0},    {100, 0},   {211, 0},   {212, 212},
                        {600, 212}, {723, 212}, {724, 724}, {999, 724}, {1001, 0}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.returned);
    ASSERT_EQ(api.lOLEseek(doc, 300, 0), 300);
    io->clearCalls();
    io->clearFailures();
    io->failNth(Slot::Read, 1, k.returned);
    std::vector<uint8_t> buffer(1000);
    EXPECT_EQ(api.lOLEread(doc, buffer.data(), 1000), k.counted);
    EXPECT_EQ(readLengths(), std::vector<int32_t>{1000});
    EXPECT_EQ(api.lOLEtell(doc), 300 + k.counted);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + k.counted, data.begin() + 300));
  }
  io->clearFailures();
  // The next read goes on from there.
  ASSERT_EQ(api.lOLEseek(doc, 1024, 0), 1024);
  std::vector<uint8_t> rest(3976);
  EXPECT_EQ(api.lOLEread(doc, rest.data(), 5000), 3976);
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + 1024));
}

// A seek of the host's object that fails ends the read after the runs before it.
TEST_F(StreamTest, AFailedSeekEndsTheReadAfterTheRunsBeforeIt) {
  std::vector<int32_t> c;
  std::vector<uint8_t> data;
  ASSERT_NE(open(swappedUnits(&c, &data)), nullptr);
  ASSERT_EQ(api.iOLEopenStream(doc, "S"), 1);
  struct Case {
    int failing; // which seek of the read fails
    int32_t counted;
  };
  const Case cases[] = {{1, 0}, {2, 2048}, {3, 2560}, {4, 3072}, {5, 5000}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.failing);
    ASSERT_EQ(api.lOLEseek(doc, 0, 0), 0);
    io->clearCalls();
    io->clearFailures();
    io->failNth(Slot::Seek, k.failing);
    std::vector<uint8_t> buffer(5000);
    EXPECT_EQ(api.lOLEread(doc, buffer.data(), 5000), k.counted);
    EXPECT_EQ(api.lOLEtell(doc), k.counted);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + k.counted, data.begin()));
  }
  io->clearFailures();
}

// A run never reaches past the last offset the host's 32-bit seek takes. With 4096-byte sectors,
// sector 524286 begins at 2^31 - 4096 and its neighbour at 2^31: the read takes 524285 and 524286
// together (the file holds nothing there, so it gives nothing), and 524287 has no place to seek.
TEST_F(StreamTest, RunsStopWhereTheHostCannotSeek) {
  CfbBuilder b(12);
  b.setMinFatSectors(512); // a FAT that covers 524288 sectors
  const int stream = b.addStream(CfbBuilder::kRoot, "S", patternBytes(3 * 4096, 1));
  CfbFile f = b.build();
  f.setDirField(stream, cfb::kDirStartSector, 524285);
  f.setFat(524285, 524286);
  f.setFat(524286, 524287);
  f.setFat(524287, cfb::ENDOFCHAIN);
  ASSERT_NE(open(f), nullptr);
  ASSERT_EQ(api.iOLEopenStream(doc, "S"), 1);
  io->clearCalls();
  std::vector<uint8_t> buffer(3 * 4096);
  EXPECT_EQ(api.lOLEread(doc, buffer.data(), 3 * 4096), 0);
  EXPECT_EQ(seekTargets(), std::vector<int32_t>{INT32_MAX - 8191});
  EXPECT_EQ(readLengths(), std::vector<int32_t>{8192});
  EXPECT_EQ(api.lOLEseek(doc, 8191, 0), 8191);
  EXPECT_EQ(api.lOLEseek(doc, 8192, 0), -1);
}

// Mini sectors inside one container sector follow one another in the file; those of the next
// container sector follow them only when that sector comes next in the file.
TEST_F(StreamTest, MiniStreamRunsEndWhereTheContainerJumps) {
  const auto data = patternBytes(1000, 3);
  {
    SCOPED_TRACE("adjacent container sectors");
    CfbBuilder b;
    b.addStream(CfbBuilder::kRoot, "M", data);
    CfbFile f = b.build();
    ASSERT_EQ(f.layout().container.size(), 2u);
    ASSERT_EQ(f.layout().container[1], f.layout().container[0] + 1);
    ASSERT_NE(open(f), nullptr);
    ASSERT_EQ(api.iOLEopenStream(doc, "M"), 1);
    io->clearCalls();
    std::vector<uint8_t> buffer(1000);
    ASSERT_EQ(api.lOLEread(doc, buffer.data(), 1000), 1000);
    EXPECT_EQ(buffer, data);
    EXPECT_EQ(readLengths(), std::vector<int32_t>{1000});
    EXPECT_EQ(seekTargets(), std::vector<int32_t>{static_cast<int32_t>(f.miniSectorOffset(0))});
  }
  {
    SCOPED_TRACE("container laid out backwards");
    CfbBuilder b;
    b.setFragment(true);
    b.addStream(CfbBuilder::kRoot, "M", data);
    CfbFile f = b.build();
    ASSERT_EQ(f.layout().container.size(), 2u);
    ASSERT_EQ(f.layout().container[1], f.layout().container[0] - 1);
    // The stream's mini sectors forwards: 0..7 in one container sector, 8..15 in the other, which
    // lies before it in the file.
    f.setDirField(1, cfb::kDirStartSector, 0);
    for (int32_t m = 0; m < 15; ++m)
      f.setMiniFat(m, m + 1);
    f.setMiniFat(15, cfb::ENDOFCHAIN);
    std::vector<uint8_t> expected(1000);
    for (size_t p = 0; p < expected.size(); ++p)
      expected[p] = f.bytes()[f.miniSectorOffset(static_cast<int32_t>(p / 64)) + p % 64];
    ASSERT_NE(open(f), nullptr);
    ASSERT_EQ(api.iOLEopenStream(doc, "M"), 1);
    struct Case {
      int32_t from;
      std::vector<int32_t> reads;
      std::vector<size_t> seeks;
    };
    const Case cases[] = {
        {0, {512, 488}, {f.miniSectorOffset(0), f.miniSectorOffset(8)}},
        {100, {412, 488}, {f.miniSectorOffset(1) + 36, f.miniSectorOffset(8)}},
        {600, {400}, {f.miniSectorOffset(9) + 24}},
    };
    for (const Case &k : cases) {
      SCOPED_TRACE(k.from);
      ASSERT_EQ(api.lOLEseek(doc, k.from, 0), k.from);
      io->clearCalls();
      std::vector<uint8_t> buffer(1000);
      ASSERT_EQ(api.lOLEread(doc, buffer.data(), 1000), 1000 - k.from);
      EXPECT_TRUE(
          std::equal(buffer.begin(), buffer.begin() + (1000 - k.from), expected.begin() + k.from));
      EXPECT_EQ(readLengths(), k.reads);
      std::vector<int32_t> seeks;
      for (size_t at : k.seeks)
        seeks.push_back(static_cast<int32_t>(at));
      EXPECT_EQ(seekTargets(), seeks);
    }
  }
}

TEST_F(StreamTest, ChainsShorterThanTheSizeHaveNoSectorPastTheirEnd) {
  CfbFile f = oneStream(5120);
  f.setFat(f.chain(1)[4], cfb::ENDOFCHAIN); // five sectors left of ten
  ASSERT_NE(open(f), nullptr);
  ASSERT_EQ(api.iOLEopenStream(doc, "S"), 1);
  EXPECT_EQ(api.lOLEseek(doc, 2559, 0), 2559);
  EXPECT_EQ(api.lOLEseek(doc, 2560, 0), -1);
  EXPECT_EQ(api.lOLEseek(doc, 0, 2), -1);
  const auto got = readAll();
  EXPECT_EQ(got.size(), 2560u);
}

TEST_F(StreamTest, StatesWithoutAnOpenStreamOrWithoutData) {
  CfbBuilder b;
  b.addStream(CfbBuilder::kRoot, "Empty", std::vector<uint8_t>{});
  b.addStream(CfbBuilder::kRoot, "S", patternBytes(10, 1));
  ASSERT_NE(open(b.build()), nullptr);
  uint8_t buffer[16];
  EXPECT_EQ(api.lOLEtell(doc), -1);
  EXPECT_EQ(api.lOLEseek(doc, 0, 0), -1);
  EXPECT_EQ(api.lOLEread(doc, buffer, 16), 0);
  EXPECT_EQ(api.iOLEcloseStream(doc, nullptr), 0);
  ASSERT_EQ(api.iOLEopenStream(doc, "Empty"), 1);
  EXPECT_EQ(api.lOLEseek(doc, 5, 0), 0);
  EXPECT_EQ(api.lOLEread(doc, buffer, 16), 0);
  ASSERT_EQ(api.iOLEopenStream(doc, "S"), 1);
  ASSERT_EQ(api.lOLEread(doc, buffer, 16), 10);
  EXPECT_EQ(api.iOLEcloseStream(doc, "S"), 1);
  EXPECT_EQ(api.iOLEcloseStream(doc, "S"), 0);
  EXPECT_EQ(api.lOLEtell(doc), 10); // the last position stays
  EXPECT_EQ(api.lOLEseek(doc, 0, 0), -1);
  EXPECT_EQ(api.lOLEread(doc, buffer, 16), 0);
  EXPECT_EQ(api.iOLEcloseStream(nullptr, nullptr), 0);
}

TEST_F(StreamTest, OpeningAnotherStreamReleasesTheHeldTable) {
  CfbBuilder b;
  b.addStream(CfbBuilder::kRoot, "A", patternBytes(6000, 1));
  b.addStream(CfbBuilder::kRoot, "B", patternBytes(7000, 2));
  ASSERT_NE(open(b.build()), nullptr);
  ASSERT_EQ(api.iOLEopenStream(doc, "A"), 1);
  const long live = heap.live();
  ASSERT_EQ(api.iOLEopenStream(doc, "B"), 1);
  EXPECT_EQ(heap.live(), live);
  EXPECT_EQ(readAll(), patternBytes(7000, 2));
  // Closing the context with a stream still open releases its table too (checked at tear-down).
}

} // namespace
} // namespace olet
