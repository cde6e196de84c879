// The host layer's file I/O object: opening, the read-ahead window, seeking, writing.
#include "host_test_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using host_test::pattern;
using host_test::readFile;
using host_test::writeFile;
using olet::TempFolder;

struct IoDeleter {
  void operator()(OLEIoObject *io) const { oleHostFileIoDelete(io); }
};
using FileIo = std::unique_ptr<OLEIoObject, IoDeleter>;

uint64_t syscallsOf(const OLEIoObject *io) {
  uint64_t calls = 0;
  EXPECT_EQ(oleHostFileIoStats(io, nullptr, &calls), 1);
  return calls;
}

// A read-only object over a patterned file of size bytes.
class FileRead : public ::testing::Test {
protected:
  FileIo openPatterned(size_t size, uint32_t window) {
    bytes_ = pattern(size);
    path_ = dir_.file("in.bin");
    EXPECT_TRUE(writeFile(path_, bytes_));
    FileIo io(oleHostFileIoNew(path_.c_str(), OLE_HOST_READ, window));
    EXPECT_NE(io, nullptr);
    if (io != nullptr) {
      EXPECT_EQ(io->open(io.get()), 1);
    }
    return io;
  }

  // Seeks to offset and reads length bytes; expects exactly the file's bytes there.
  void expectPiece(OLEIoObject *io, int32_t offset, int32_t length) {
    ASSERT_EQ(io->seek(io, offset, 0), 1);
    std::vector<uint8_t> got(static_cast<size_t>(length) + 1, 0xEE);
    const int32_t n = io->read(io, got.data(), length);
    const int64_t held = static_cast<int64_t>(bytes_.size()) - offset;
    const int32_t expected =
        static_cast<int32_t>(held <= 0 ? 0 : (held < length ? held : static_cast<int64_t>(length)));
    ASSERT_EQ(n, expected) << "offset " << offset << " length " << length;
    EXPECT_EQ(0, std::memcmp(got.data(), bytes_.data() + offset, static_cast<size_t>(n)))
        << "offset " << offset << " length " << length;
    EXPECT_EQ(got[static_cast<size_t>(n)], 0xEE) << "read wrote past its count";
    EXPECT_EQ(io->tell(io), offset + n);
  }

  TempFolder dir_;
  std::string path_;
  std::vector<uint8_t> bytes_;
};

TEST_F(FileRead, SequentialSectorReadsAfterSeeksCostOneSyscallPerWindow) {
  constexpr uint32_t kWindow = 64 * 1024;
  FileIo io = openPatterned(1000 * 512, kWindow);
  ASSERT_NE(io, nullptr);
  const uint64_t before = syscallsOf(io.get());
  for (int32_t k = 0; k < 1000; ++k) {
    expectPiece(io.get(), k * 512, 512);
  }
  uint64_t reads = 0;
  uint64_t calls = 0;
  ASSERT_EQ(oleHostFileIoStats(io.get(), &reads, &calls), 1);
  EXPECT_EQ(reads, 1000u);
  // 512000 bytes through a 64 KiB window: a first refill of 16 KiB, one of 32 KiB, 8 whole ones.
  EXPECT_EQ(calls - before, 10u);
}

TEST_F(FileRead, SeeksBackAndForthInsideTheWindowCostNoSyscall) {
  FileIo io = openPatterned(200000, 0); // the first refill holds the first 16 KiB
  ASSERT_NE(io, nullptr);
  expectPiece(io.get(), 0, 512);
  const uint64_t afterFirst = syscallsOf(io.get());
  const int32_t offsets[] = {15000, 4096, 15872, 512, 7777, 0, 123};
  for (int32_t offset : offsets) {
    expectPiece(io.get(), offset, 512);
  }
  EXPECT_EQ(syscallsOf(io.get()), afterFirst);
}

TEST_F(FileRead, SeekMakesNoSyscall) {
  FileIo io = openPatterned(10000, 4096);
  ASSERT_NE(io, nullptr);
  const uint64_t before = syscallsOf(io.get());
  EXPECT_EQ(io->seek(io.get(), 5000, 0), 1);
  EXPECT_EQ(io->seek(io.get(), -10, 2), 1);
  EXPECT_EQ(io->seek(io.get(), 3, 1), 1);
  EXPECT_EQ(io->tell(io.get()), 9993);
  EXPECT_EQ(syscallsOf(io.get()), before);
}

// Each row: window size, offset, length; the file is 20000 bytes.
struct PieceCase {
  const char *what;
  uint32_t window;
  int32_t offset;
  int32_t length;
};

class FilePieces : public FileRead, public ::testing::WithParamInterface<PieceCase> {};

TEST_P(FilePieces, ReadGivesTheFileBytesThere) {
  const PieceCase &c = GetParam();
  FileIo io = openPatterned(20000, c.window);
  ASSERT_NE(io, nullptr);
  // Prime the window at the start, so that the piece meets a window already held.
  expectPiece(io.get(), 0, 16);
  expectPiece(io.get(), c.offset, c.length);
  // And the bytes right after it still come right.
  expectPiece(io.get(), c.offset + c.length, 512);
}

INSTANTIATE_TEST_SUITE_P(
    Window, FilePieces,
    ::testing::Values(
        PieceCase{"inside", 4096, 1000, 512}, PieceCase{"endsAtWindowEnd", 4096, 3584, 512},
        PieceCase{"crossesWindowEnd", 4096, 3500, 1000}, PieceCase{"beyondWindow", 4096, 9000, 512},
        PieceCase{"exactlyWindowSized", 4096, 100, 4096},
        PieceCase{"largerThanWindow", 4096, 50, 12000},
        PieceCase{"largerThanWindowFromInside", 4096, 4000, 9000},
        PieceCase{"crossesEof", 4096, 19800, 512}, PieceCase{"atEof", 4096, 20000, 512},
        PieceCase{"pastEof", 4096, 25000, 512}, PieceCase{"bigCrossingEof", 4096, 10000, 15000},
        PieceCase{"tinyWindow", 16, 3000, 100}, PieceCase{"oneByteWindow", 1, 7, 3}),
    [](const ::testing::TestParamInfo<PieceCase> &info) { return info.param.what; });

// Scattered small reads (the streams of a large directory, visited in its order, lie far apart in
// the file) shrink the refill down to a sector, so that each costs a read of about its own size
// rather than a whole window; reads that run on past the window's end grow it back.
TEST_F(FileRead, ScatteredReadsShrinkTheRefillAndRunningOnGrowsItBack) {
  constexpr uint32_t kWindow = 64 * 1024;
  FileIo io = openPatterned(4 * 1024 * 1024, kWindow);
  ASSERT_NE(io, nullptr);
  // Far apart, a sliver of each fill used: the refill halves each time, down to one sector.
  for (int32_t k = 1; k <= 8; ++k) {
    expectPiece(io.get(), k * 300000, 512);
  }
  const int32_t at = 3000000;
  expectPiece(io.get(), at, 512);
  const uint64_t before = syscallsOf(io.get());
  expectPiece(io.get(), at + 100, 300); // still inside the sector read at `at`
  EXPECT_EQ(syscallsOf(io.get()), before);
  expectPiece(io.get(), at + 8192, 512); // past it: a fill of its own
  EXPECT_EQ(syscallsOf(io.get()), before + 1);

  // Reading on, piece after piece: the refill doubles back to the whole window, so 1 MiB costs
  // a few small fills and then one per window (a sector-sized fill each time would take 2048).
  const uint64_t runStart = syscallsOf(io.get());
  constexpr int32_t kRun = 1024 * 1024;
  for (int32_t offset = at + 8704; offset < at + 8704 + kRun; offset += 512) {
    expectPiece(io.get(), offset, 512);
  }
  EXPECT_LE(syscallsOf(io.get()) - runStart, 4u + kRun / kWindow + 1);
}

// A jump after most of the window was used keeps the whole window: reading a stream sector by
// sector with an occasional look elsewhere (a FAT sector, the directory) stays one call a window.
TEST_F(FileRead, JumpAfterUsingTheWindowKeepsItWhole) {
  constexpr uint32_t kWindow = 64 * 1024;
  FileIo io = openPatterned(2 * 1024 * 1024, kWindow);
  ASSERT_NE(io, nullptr);
  // From the open on, refills of 16 and 32 KiB, then a whole window, used whole.
  for (int32_t offset = 0; offset < static_cast<int32_t>(48 * 1024 + kWindow); offset += 512) {
    expectPiece(io.get(), offset, 512);
  }
  expectPiece(io.get(), 1500000, 512); // a jump: a whole window again
  const uint64_t before = syscallsOf(io.get());
  expectPiece(io.get(), 1500000 + kWindow - 512, 512);
  EXPECT_EQ(syscallsOf(io.get()), before);
}

TEST_F(FileRead, ReadLargerThanWindowGoesStraightToTheBuffer) {
  constexpr uint32_t kWindow = 64 * 1024;
  FileIo io = openPatterned(4 * 1024 * 1024, kWindow);
  ASSERT_NE(io, nullptr);
  const uint64_t before = syscallsOf(io.get());
  expectPiece(io.get(), 12345, 3 * 1024 * 1024);
  // One direct read; nothing went through the window (a window fill would be a second call).
  EXPECT_EQ(syscallsOf(io.get()) - before, 1u);
}

// Requests of 32 KiB and more go straight into the caller's buffer, past a window that holds
// none of them or only their start; the window stays as it was, so small reads around them are
// still served from it, and every read gives the file's bytes.
TEST_F(FileRead, LargeReadsBypassTheWindowBetweenSmallOnes) {
  FileIo io = openPatterned(4 * 1024 * 1024, 0); // the default window, 256 KiB
  ASSERT_NE(io, nullptr);
  // Reading on from the open, the refills grow 16, 32, 64, 128 KiB; the next, at w, fills the
  // whole window.
  constexpr int32_t w = 240 * 1024;
  for (int32_t offset = 0; offset <= w; offset += 512) {
    expectPiece(io.get(), offset, 512);
  }
  const uint64_t filled = syscallsOf(io.get());
  struct Step {
    int32_t offset;
    int32_t length;
    uint64_t syscalls; // made by this step
  };
  const Step steps[] = {
      {1024 * 1024, 64 * 1024, 1},         // beyond the window: one read into the buffer
      {w + 4096, 512, 0},                  // the window still holds its start
      {2 * 1024 * 1024, 32 * 1024, 1},     // exactly the size that goes straight through
      {w + 200 * 1024, 100 * 1024, 1},     // its start from the window, the rest straight through
      {w + 100000, 40000, 0},              // wholly inside the window: copied from it
      {w + 255 * 1024, 512, 0},            // the window's last kilobyte
      {3 * 1024 * 1024 + 7, 300000, 1},    // larger than the window
      {4 * 1024 * 1024 - 40000, 80000, 1}, // across the end of the file: what is there
      {w + 12345, 512, 0},
  };
  uint64_t before = filled;
  for (const Step &step : steps) {
    SCOPED_TRACE(step.offset);
    expectPiece(io.get(), step.offset, step.length);
    const uint64_t after = syscallsOf(io.get());
    EXPECT_EQ(after - before, step.syscalls);
    before = after;
  }
}

TEST_F(FileRead, ShortReadsAtTheEnd) {
  FileIo io = openPatterned(10000, 4096);
  ASSERT_NE(io, nullptr);
  uint8_t buffer[512];
  ASSERT_EQ(io->seek(io.get(), 9800, 0), 1);
  EXPECT_EQ(io->read(io.get(), buffer, 512), 200);
  EXPECT_EQ(io->read(io.get(), buffer, 512), 0);
  EXPECT_EQ(io->tell(io.get()), 10000);
  ASSERT_EQ(io->seek(io.get(), 0, 2), 1);
  EXPECT_EQ(io->tell(io.get()), 10000);
  EXPECT_EQ(io->read(io.get(), buffer, 1), 0);
}

TEST_F(FileRead, EmptyFileReadsNothing) {
  FileIo io = openPatterned(0, 0);
  ASSERT_NE(io, nullptr);
  uint8_t buffer[16];
  EXPECT_EQ(io->read(io.get(), buffer, 16), 0);
  EXPECT_EQ(io->seek(io.get(), 0, 2), 1);
  EXPECT_EQ(io->tell(io.get()), 0);
}

TEST_F(FileRead, DegenerateReadArguments) {
  FileIo io = openPatterned(1000, 0);
  ASSERT_NE(io, nullptr);
  uint8_t buffer[16];
  EXPECT_EQ(io->read(io.get(), buffer, 0), 0);
  EXPECT_EQ(io->read(io.get(), buffer, -5), 0);
  EXPECT_EQ(io->read(io.get(), nullptr, 16), 0);
  EXPECT_EQ(io->tell(io.get()), 0);
}

// Each row: offset, whence, from position; expected result and position after (the file is
// 10000 bytes, the position 4000 before each row).
struct SeekCase {
  int32_t offset;
  int32_t whence;
  int32_t ok;
  int32_t position;
};

TEST_F(FileRead, SeekTable) {
  FileIo io = openPatterned(10000, 0);
  ASSERT_NE(io, nullptr);
  const SeekCase cases[] = {
      {0, 0, 1, 0},
      {123, 0, 1, 123},
      {-1, 0, 0, 4000},
      {50, 1, 1, 4050},
      {-4000, 1, 1, 0},
      {-4001, 1, 0, 4000},
      {0, 2, 1, 10000},
      {-10000, 2, 1, 0},
      {-10001, 2, 0, 4000},
      {5000, 2, 1, 15000},
      {0, 3, 0, 4000},
      {0, -1, 0, 4000},
      {INT32_MAX, 0, 1, INT32_MAX},
      {INT32_MAX, 2, 0, 4000},
      {INT32_MIN, 1, 0, 4000},
  };
  for (const SeekCase &c : cases) {
    ASSERT_EQ(io->seek(io.get(), 4000, 0), 1);
    EXPECT_EQ(io->seek(io.get(), c.offset, c.whence), c.ok)
        << "offset " << c.offset << " whence " << c.whence;
    EXPECT_EQ(io->tell(io.get()), c.position) << "offset " << c.offset << " whence " << c.whence;
  }
  // At the largest position nothing more can be read, and the position does not wrap.
  ASSERT_EQ(io->seek(io.get(), INT32_MAX, 0), 1);
  EXPECT_EQ(io->seek(io.get(), 1, 1), 0);
  uint8_t byte;
  EXPECT_EQ(io->read(io.get(), &byte, 1), 0);
  EXPECT_EQ(io->tell(io.get()), INT32_MAX);
}

TEST_F(FileRead, ReopenAfterCloseStartsAfresh) {
  FileIo io = openPatterned(5000, 1024);
  ASSERT_NE(io, nullptr);
  expectPiece(io.get(), 2000, 100);
  EXPECT_EQ(io->close(io.get()), 1);
  uint8_t buffer[16];
  EXPECT_EQ(io->read(io.get(), buffer, 16), 0) << "a closed object reads nothing";
  // The file changes while the object is closed: the reopened object must not serve stale bytes.
  bytes_ = pattern(6000, 77);
  ASSERT_TRUE(writeFile(path_, bytes_));
  ASSERT_EQ(io->open(io.get()), 1);
  EXPECT_EQ(io->tell(io.get()), 0);
  expectPiece(io.get(), 2000, 100);
  ASSERT_EQ(io->seek(io.get(), 0, 2), 1);
  EXPECT_EQ(io->tell(io.get()), 6000) << "the size is taken again at open";
}

TEST_F(FileRead, ReadOnlyObjectHasNoWriteSlot) {
  FileIo io = openPatterned(100, 0);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->write, nullptr);
  EXPECT_NE(io->extra, nullptr);
  EXPECT_EQ(io->extra(io.get(), 1, 2), 0);
}

TEST(FileIo, MissingFileDoesNotOpen) {
  TempFolder dir;
  FileIo io(oleHostFileIoNew(dir.file("absent.bin").c_str(), OLE_HOST_READ, 0));
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->open(io.get()), 0);
  uint8_t buffer[4];
  EXPECT_EQ(io->read(io.get(), buffer, 4), 0);
  EXPECT_EQ(io->close(io.get()), 0) << "nothing to close";
}

TEST(FileIo, BadArgumentsMakeNoObject) {
  EXPECT_EQ(oleHostFileIoNew(nullptr, OLE_HOST_READ, 0), nullptr);
  EXPECT_EQ(oleHostFileIoNew("x", 7, 0), nullptr);
  EXPECT_EQ(oleHostFileIoNew("x", -1, 0), nullptr);
  EXPECT_EQ(oleHostFileIoNew("/nonexistent-dir-lmolefio/x", OLE_HOST_WRITE_READY, 0), nullptr);
  oleHostFileIoDelete(nullptr);
}

TEST(FileIo, StatsRefuseOtherObjects) {
  OLEIoObject *mem = oleHostMemIoNew("abc", 3);
  ASSERT_NE(mem, nullptr);
  uint64_t reads = 99;
  EXPECT_EQ(oleHostFileIoStats(mem, &reads, nullptr), 0);
  EXPECT_EQ(reads, 99u);
  EXPECT_EQ(oleHostFileIoStats(nullptr, &reads, nullptr), 0);
  oleHostMemIoDelete(mem);
}

TEST(FileIoWrite, OpenFillsTheWriteSlotAndCloseClearsIt) {
  TempFolder dir;
  const std::string path = dir.file("out.bin");
  FileIo io(oleHostFileIoNew(path.c_str(), OLE_HOST_WRITE, 0));
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->write, nullptr);
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "nothing is created before open";
  ASSERT_EQ(io->open(io.get()), 1);
  ASSERT_NE(io->write, nullptr);

  // The writer hands 64 KiB runs; then a short tail.
  const std::vector<uint8_t> bytes = pattern(5 * 65536 + 1234);
  for (size_t at = 0; at < bytes.size(); at += 65536) {
    const size_t n = bytes.size() - at < 65536 ? bytes.size() - at : 65536;
    ASSERT_EQ(io->write(io.get(), bytes.data() + at, static_cast<int32_t>(n)), 1);
    EXPECT_EQ(io->tell(io.get()), static_cast<int32_t>(at + n));
  }
  EXPECT_EQ(io->write(io.get(), bytes.data(), 0), 1);
  EXPECT_EQ(io->write(io.get(), bytes.data(), -1), 0);
  EXPECT_EQ(io->close(io.get()), 1);
  EXPECT_EQ(io->write, nullptr);
  EXPECT_EQ(readFile(path), bytes);
}

TEST(FileIoWrite, ReopenInWriteModeTruncates) {
  TempFolder dir;
  const std::string path = dir.file("out.bin");
  ASSERT_TRUE(writeFile(path, pattern(3000)));
  FileIo io(oleHostFileIoNew(path.c_str(), OLE_HOST_WRITE, 0));
  ASSERT_NE(io, nullptr);
  ASSERT_EQ(io->open(io.get()), 1);
  EXPECT_EQ(io->seek(io.get(), 0, 2), 1);
  EXPECT_EQ(io->tell(io.get()), 0) << "open truncated the file";
  ASSERT_EQ(io->write(io.get(), "abc", 3), 1);
  io->close(io.get());
  ASSERT_EQ(io->open(io.get()), 1);
  ASSERT_EQ(io->write(io.get(), "z", 1), 1);
  io->close(io.get());
  EXPECT_EQ(readFile(path), std::vector<uint8_t>{'z'});
}

TEST(FileIoWrite, WritesLandAtTheSeekPositionAndReadsSeeThem) {
  TempFolder dir;
  const std::string path = dir.file("ready.bin");
  FileIo io(oleHostFileIoNew(path.c_str(), OLE_HOST_WRITE_READY, 1024));
  ASSERT_NE(io, nullptr);
  ASSERT_NE(io->write, nullptr) << "write-ready objects have write before open";
  EXPECT_EQ(access(path.c_str(), F_OK), 0) << "created when made";
  EXPECT_EQ(io->open(io.get()), 1);

  std::vector<uint8_t> expected = pattern(4000);
  ASSERT_EQ(io->write(io.get(), expected.data(), 4000), 1);
  // Read part of it into the window, then overwrite inside and across the window.
  ASSERT_EQ(io->seek(io.get(), 100, 0), 1);
  uint8_t got[1024];
  ASSERT_EQ(io->read(io.get(), got, 200), 200);
  const std::vector<uint8_t> patch(1500, 0x5A);
  ASSERT_EQ(io->seek(io.get(), 700, 0), 1);
  ASSERT_EQ(io->write(io.get(), patch.data(), 1500), 1);
  std::memcpy(expected.data() + 700, patch.data(), 1500);
  // A write past the end leaves a gap of zeros.
  ASSERT_EQ(io->seek(io.get(), 5000, 0), 1);
  ASSERT_EQ(io->write(io.get(), "end", 3), 1);
  expected.resize(5000, 0);
  expected.insert(expected.end(), {'e', 'n', 'd'});

  for (int32_t offset = 0; offset < 5003; offset += 300) {
    ASSERT_EQ(io->seek(io.get(), offset, 0), 1);
    const int32_t n = io->read(io.get(), got, 300);
    const int32_t want = 5003 - offset < 300 ? 5003 - offset : 300;
    ASSERT_EQ(n, want) << offset;
    EXPECT_EQ(0, std::memcmp(got, expected.data() + offset, static_cast<size_t>(n))) << offset;
  }
  ASSERT_EQ(io->seek(io.get(), 0, 2), 1);
  EXPECT_EQ(io->tell(io.get()), 5003);
  io->close(io.get());
  EXPECT_EQ(readFile(path), expected);

  // Reopening a write-ready object keeps what it wrote.
  ASSERT_EQ(io->open(io.get()), 1);
  ASSERT_EQ(io->seek(io.get(), 0, 2), 1);
  EXPECT_EQ(io->tell(io.get()), 5003);
}

TEST(FileIoWrite, WriteBeyondTheLargestPositionFails) {
  TempFolder dir;
  FileIo io(oleHostFileIoNew(dir.file("big.bin").c_str(), OLE_HOST_WRITE_READY, 0));
  ASSERT_NE(io, nullptr);
  ASSERT_EQ(io->seek(io.get(), INT32_MAX - 1, 0), 1);
  EXPECT_EQ(io->write(io.get(), "ab", 2), 0);
  EXPECT_EQ(io->tell(io.get()), INT32_MAX - 1);
}

TEST(FileIoWrite, ClosedObjectDoesNotWrite) {
  TempFolder dir;
  FileIo io(oleHostFileIoNew(dir.file("c.bin").c_str(), OLE_HOST_WRITE_READY, 0));
  ASSERT_NE(io, nullptr);
  io->close(io.get());
  EXPECT_EQ(io->write(io.get(), "a", 1), 0);
}

// Separate objects share nothing: eight threads read their own files through their own objects.
TEST(FileIoThreads, EightReadersAtOnce) {
  TempFolder dir;
  constexpr int kThreads = 8;
  constexpr size_t kSize = 300000;
  std::vector<std::string> paths;
  for (int t = 0; t < kThreads; ++t) {
    paths.push_back(dir.file("t" + std::to_string(t)));
    ASSERT_TRUE(writeFile(paths.back(), pattern(kSize, static_cast<uint64_t>(t) * 1000)));
  }
  std::vector<int> mismatches(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      OLEIoObject *io = oleHostFileIoNew(paths[t].c_str(), OLE_HOST_READ, 8192);
      if (io == nullptr || io->open(io) == 0) {
        oleHostFileIoDelete(io);
        return;
      }
      const std::vector<uint8_t> expected = pattern(kSize, static_cast<uint64_t>(t) * 1000);
      int bad = 0;
      uint8_t piece[512];
      for (size_t at = 0; at < kSize; at += 512) {
        io->seek(io, static_cast<int32_t>(at), 0);
        const int32_t n = io->read(io, piece, 512);
        const size_t want = kSize - at < 512 ? kSize - at : 512;
        if (n != static_cast<int32_t>(want) ||
            std::memcmp(piece, expected.data() + at, want) != 0) {
          ++bad;
        }
      }
      io->close(io);
      oleHostFileIoDelete(io);
      mismatches[t] = bad;
    });
  }
  for (std::thread &th : threads) {
    th.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  }
}

} // namespace
