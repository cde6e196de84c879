// The host layer's 64-bit I/O objects: files past 2 and 4 GiB (sparse, so they cost no disk),
// the window across those offsets, modes, seek bounds, flush; the memory object.
#include "host_test_util.h"
#include "lmolefio_ext.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using host_test::pattern;
using host_test::readFile;
using host_test::writeFile;
using olet::TempFolder;

struct File64Deleter {
  void operator()(OLEIo64 *io) const { oleHostFileIo64Delete(io); }
};
using File64 = std::unique_ptr<OLEIo64, File64Deleter>;
struct Mem64Deleter {
  void operator()(OLEIo64 *io) const { oleHostMemIo64Delete(io); }
};
using Mem64 = std::unique_ptr<OLEIo64, Mem64Deleter>;

constexpr int64_t kGiB = int64_t{1} << 30;

// Offsets where a position cut to 32 bits (signed or unsigned) lands somewhere else: each holds
// a piece of the pattern that starts there, so a read from a wrapped offset shows.
const int64_t kFarOffsets[] = {2 * kGiB - 700, 2 * kGiB + 4096, 4 * kGiB - 300, 4 * kGiB + 12345,
                               5 * kGiB + 1};
constexpr size_t kPiece = 3000;

// A sparse file of 5 GiB + 1 MiB with a patterned piece at each far offset and at 0; the rest
// is a hole. Empty path when the file system cannot hold such a file.
std::string sparseFile(const TempFolder &dir) {
  const std::string path = dir.file("sparse.bin");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    return {};
  }
  bool ok = ::ftruncate(fd, 5 * kGiB + (1 << 20)) == 0;
  const std::vector<uint8_t> head = pattern(kPiece, 0);
  ok = ok && ::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size());
  for (int64_t at : kFarOffsets) {
    const std::vector<uint8_t> piece = pattern(kPiece, static_cast<uint64_t>(at));
    ok = ok && ::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(at)) ==
                   static_cast<ssize_t>(piece.size());
  }
  ::close(fd);
  return ok ? path : std::string();
}

TEST(FileIo64, ReadsPiecesPastTwoAndFourGiBWhereAWrappedOffsetWouldLand) {
  TempFolder dir;
  const std::string path = sparseFile(dir);
  if (path.empty()) {
    GTEST_SKIP() << "the temporary folder holds no sparse 5 GiB file";
  }
  // A small window, so that the pieces go through refills as well as straight reads.
  File64 io(oleHostFileIo64New(path.c_str(), OLE_HOST_READ, 4096));
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->structSize, sizeof(OLEIo64));
  EXPECT_EQ(io->size(io.get()), 5 * kGiB + (1 << 20));
  EXPECT_EQ(io->write, nullptr);
  EXPECT_EQ(io->flush, nullptr);
  EXPECT_FALSE(OLE_IO64_HAS_SLOT(io.get(), write));
  for (int64_t at : kFarOffsets) {
    const std::vector<uint8_t> expected = pattern(kPiece, static_cast<uint64_t>(at));
    // Small reads through the window, then one read of the whole piece past it.
    for (const size_t step : {size_t{512}, kPiece}) {
      ASSERT_EQ(io->seek(io.get(), at, 0), at);
      std::vector<uint8_t> got;
      while (got.size() < kPiece) {
        uint8_t buffer[kPiece];
        const size_t want = std::min(step, kPiece - got.size());
        const int32_t n = io->read(io.get(), buffer, static_cast<int32_t>(want));
        ASSERT_EQ(n, static_cast<int32_t>(want)) << at;
        got.insert(got.end(), buffer, buffer + n);
      }
      EXPECT_EQ(got, expected) << "at " << at << " in steps of " << step;
      EXPECT_EQ(io->tell(io.get()), at + static_cast<int64_t>(kPiece));
    }
  }
  // The hole reads as zeros; the end gives a short read, then nothing.
  uint8_t buffer[4096];
  ASSERT_EQ(io->seek(io.get(), 3 * kGiB, 0), 3 * kGiB);
  ASSERT_EQ(io->read(io.get(), buffer, 4096), 4096);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4096), std::vector<uint8_t>(4096, 0));
  ASSERT_EQ(io->seek(io.get(), -100, 2), 5 * kGiB + (1 << 20) - 100);
  EXPECT_EQ(io->read(io.get(), buffer, 4096), 100);
  EXPECT_EQ(io->read(io.get(), buffer, 4096), 0);
}

TEST(FileIo64, WritesPastFourGiBLandThereAndGrowTheSize) {
  TempFolder dir;
  const std::string path = dir.file("grow.bin");
  File64 io(oleHostFileIo64New(path.c_str(), OLE_HOST_WRITE, 0));
  ASSERT_NE(io, nullptr);
  ASSERT_TRUE(OLE_IO64_HAS_SLOT(io.get(), write));
  ASSERT_TRUE(OLE_IO64_HAS_SLOT(io.get(), flush));
  EXPECT_EQ(io->size(io.get()), 0);
  const int64_t at = 4 * kGiB + 777;
  const std::vector<uint8_t> piece = pattern(5000, static_cast<uint64_t>(at));
  ASSERT_EQ(io->seek(io.get(), at, 0), at);
  if (io->write(io.get(), piece.data(), 5000) == 0) {
    GTEST_SKIP() << "the temporary folder holds no file past 4 GiB";
  }
  EXPECT_EQ(io->tell(io.get()), at + 5000);
  EXPECT_EQ(io->size(io.get()), at + 5000);
  EXPECT_EQ(io->flush(io.get()), 1);
  // Read back through the same object (the window sees the write) and a fresh one.
  std::vector<uint8_t> got(5000);
  ASSERT_EQ(io->seek(io.get(), at, 0), at);
  ASSERT_EQ(io->read(io.get(), got.data(), 5000), 5000);
  EXPECT_EQ(got, piece);
  io.reset();
  File64 again(oleHostFileIo64New(path.c_str(), OLE_HOST_READ, 0));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->size(again.get()), at + 5000);
  ASSERT_EQ(again->seek(again.get(), -5000, 2), at);
  std::fill(got.begin(), got.end(), 0);
  ASSERT_EQ(again->read(again.get(), got.data(), 5000), 5000);
  EXPECT_EQ(got, piece);
  // What a 32-bit position would have hit stays a hole.
  uint8_t low[16] = {1};
  ASSERT_EQ(again->seek(again.get(), 777, 0), 777);
  ASSERT_EQ(again->read(again.get(), low, 16), 16);
  EXPECT_EQ(std::vector<uint8_t>(low, low + 16), std::vector<uint8_t>(16, 0));
}

TEST(FileIo64, ModesOpenTruncateOrKeep) {
  TempFolder dir;
  const std::string path = dir.file("modes.bin");
  ASSERT_TRUE(writeFile(path, pattern(3000)));

  // Update keeps the contents and writes over them in place.
  {
    File64 io(oleHostFileIo64New(path.c_str(), OLE_HOST_UPDATE, 0));
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->size(io.get()), 3000);
    uint8_t buffer[10];
    ASSERT_EQ(io->read(io.get(), buffer, 10), 10);
    ASSERT_EQ(io->seek(io.get(), 100, 0), 100);
    ASSERT_EQ(io->write(io.get(), "xyz", 3), 1);
    EXPECT_EQ(io->flush(io.get()), 1);
  }
  std::vector<uint8_t> expected = pattern(3000);
  std::memcpy(expected.data() + 100, "xyz", 3);
  EXPECT_EQ(readFile(path), expected);

  // Read leaves the file alone and has nothing to write with.
  {
    File64 io(oleHostFileIo64New(path.c_str(), OLE_HOST_READ, 0));
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->write, nullptr);
  }
  EXPECT_EQ(readFile(path), expected);

  // Both write modes truncate at once.
  for (const int32_t mode : {int32_t{OLE_HOST_WRITE}, int32_t{OLE_HOST_WRITE_READY}}) {
    ASSERT_TRUE(writeFile(path, pattern(3000)));
    File64 io(oleHostFileIo64New(path.c_str(), mode, 0));
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->size(io.get()), 0) << mode;
    EXPECT_EQ(readFile(path).size(), 0u) << mode;
  }

  // Read and update do not create a missing file; errno says why.
  const std::string missing = dir.file("missing.bin");
  for (const int32_t mode : {int32_t{OLE_HOST_READ}, int32_t{OLE_HOST_UPDATE}}) {
    errno = 0;
    EXPECT_EQ(oleHostFileIo64New(missing.c_str(), mode, 0), nullptr) << mode;
    EXPECT_EQ(errno, ENOENT) << mode;
    EXPECT_NE(::access(missing.c_str(), F_OK), 0) << mode;
  }
  EXPECT_EQ(oleHostFileIo64New(path.c_str(), 9, 0), nullptr);
  EXPECT_EQ(oleHostFileIo64New(nullptr, OLE_HOST_READ, 0), nullptr);
  oleHostFileIo64Delete(nullptr);
}

TEST(FileIo64, WindowServesSectorReadsAfterSeeksAndStatsCountThem) {
  TempFolder dir;
  const std::string path = dir.file("win.bin");
  const std::vector<uint8_t> bytes = pattern(1000 * 512);
  ASSERT_TRUE(writeFile(path, bytes));
  constexpr uint32_t kWindow = 64 * 1024;
  File64 io(oleHostFileIo64New(path.c_str(), OLE_HOST_READ, kWindow));
  ASSERT_NE(io, nullptr);
  uint64_t before = 0;
  ASSERT_EQ(oleHostFileIo64Stats(io.get(), nullptr, &before), 1);
  uint8_t sector[512];
  for (int64_t k = 0; k < 1000; ++k) {
    ASSERT_EQ(io->seek(io.get(), k * 512, 0), k * 512);
    ASSERT_EQ(io->read(io.get(), sector, 512), 512);
    ASSERT_EQ(0, std::memcmp(sector, bytes.data() + k * 512, 512)) << k;
  }
  uint64_t reads = 0;
  uint64_t calls = 0;
  ASSERT_EQ(oleHostFileIo64Stats(io.get(), &reads, &calls), 1);
  EXPECT_EQ(reads, 1000u);
  // The first refill after the open reads 16 KiB, the next 32 KiB, then whole windows: 512,000
  // bytes take 2 + 8 calls.
  EXPECT_EQ(calls - before, 10u);
  // Stats and the memory accessors tell the objects apart.
  Mem64 mem(oleHostMemIo64New("a", 1));
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(oleHostFileIo64Stats(mem.get(), &reads, &calls), 0);
  size_t size = 5;
  EXPECT_EQ(oleHostMemIo64Bytes(io.get(), &size), nullptr);
  EXPECT_EQ(size, 0u);
}

// Each row: the position before, offset, whence, and the position after (-1: refused, position
// kept). The object is 1000 bytes long.
struct Seek64Case {
  int64_t from;
  int64_t offset;
  int32_t whence;
  int64_t result;
};

const Seek64Case kSeekCases[] = {
    {0, 5 * kGiB, 0, 5 * kGiB},
    {5 * kGiB, 4 * kGiB, 1, 9 * kGiB},
    {5 * kGiB, -5 * kGiB, 1, 0},
    {5 * kGiB, -5 * kGiB - 1, 1, -1},
    {0, -1, 0, -1},
    {0, -1000, 2, 0},
    {0, -1001, 2, -1},
    {0, INT64_MAX, 0, -1},
    {10, INT64_MAX - 5, 1, -1},
    {0, INT64_MIN, 2, -1},
    {0, INT64_MAX - INT32_MAX, 0, INT64_MAX - INT32_MAX},
    {0, 0, 3, -1},
    {0, 0, -1, -1},
};

void checkSeekTable(OLEIo64 *io) {
  for (const Seek64Case &c : kSeekCases) {
    ASSERT_EQ(io->seek(io, c.from, 0), c.from);
    const int64_t got = io->seek(io, c.offset, c.whence);
    EXPECT_EQ(got, c.result) << c.from << " " << c.offset << " " << c.whence;
    EXPECT_EQ(io->tell(io), c.result < 0 ? c.from : c.result);
  }
  // At the largest position nothing more is read or written.
  ASSERT_EQ(io->seek(io, INT64_MAX - INT32_MAX, 0), INT64_MAX - INT32_MAX);
  uint8_t byte = 0;
  EXPECT_EQ(io->read(io, &byte, 1), 0);
  EXPECT_EQ(io->write(io, &byte, 1), 0);
  EXPECT_EQ(io->tell(io), INT64_MAX - INT32_MAX);
  EXPECT_EQ(io->size(io), 1000);
}

TEST(FileIo64, SeekTable) {
  TempFolder dir;
  const std::string path = dir.file("seek.bin");
  ASSERT_TRUE(writeFile(path, pattern(1000)));
  File64 io(oleHostFileIo64New(path.c_str(), OLE_HOST_UPDATE, 0));
  ASSERT_NE(io, nullptr);
  checkSeekTable(io.get());
}

TEST(MemIo64, SeekTable) {
  const std::vector<uint8_t> bytes = pattern(1000);
  Mem64 io(oleHostMemIo64New(bytes.data(), bytes.size()));
  ASSERT_NE(io, nullptr);
  checkSeekTable(io.get());
}

TEST(MemIo64, ReadsWritesGrowsAndFillsGaps) {
  std::vector<uint8_t> source = pattern(3000);
  Mem64 io(oleHostMemIo64New(source.data(), source.size()));
  ASSERT_NE(io, nullptr);
  std::vector<uint8_t> expected = source;
  source[0] ^= 0xFF; // the object holds its own copy
  ASSERT_TRUE(OLE_IO64_HAS_SLOT(io.get(), flush));
  EXPECT_EQ(io->size(io.get()), 3000);
  EXPECT_EQ(io->tell(io.get()), 0);

  uint8_t buffer[1024];
  ASSERT_EQ(io->seek(io.get(), 2500, 0), 2500);
  EXPECT_EQ(io->read(io.get(), buffer, 1024), 500) << "short at the end";
  EXPECT_EQ(0, std::memcmp(buffer, expected.data() + 2500, 500));
  EXPECT_EQ(io->read(io.get(), buffer, 1024), 0);
  // Past the end a read gives nothing; a write there leaves zeros behind it.
  ASSERT_EQ(io->seek(io.get(), 5000, 0), 5000);
  EXPECT_EQ(io->read(io.get(), buffer, 10), 0);
  ASSERT_EQ(io->write(io.get(), "end", 3), 1);
  expected.resize(5000, 0);
  expected.insert(expected.end(), {'e', 'n', 'd'});
  ASSERT_EQ(io->seek(io.get(), 10, 0), 10);
  ASSERT_EQ(io->write(io.get(), "abc", 3), 1);
  std::memcpy(expected.data() + 10, "abc", 3);
  EXPECT_EQ(io->size(io.get()), 5003);
  EXPECT_EQ(io->flush(io.get()), 1);
  size_t size = 0;
  const unsigned char *held = oleHostMemIo64Bytes(io.get(), &size);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(held, held + size), expected);

  // Many appends stay linear and whole.
  Mem64 grown(oleHostMemIo64New(nullptr, 0));
  ASSERT_NE(grown, nullptr);
  const std::vector<uint8_t> bytes = pattern(3 * 1000 * 1000);
  for (size_t at = 0; at < bytes.size(); at += 65536) {
    const size_t n = std::min<size_t>(65536, bytes.size() - at);
    ASSERT_EQ(grown->write(grown.get(), bytes.data() + at, static_cast<int32_t>(n)), 1);
  }
  held = oleHostMemIo64Bytes(grown.get(), &size);
  ASSERT_EQ(size, bytes.size());
  EXPECT_EQ(0, std::memcmp(held, bytes.data(), size));
}

// Each object: a bad count or a null buffer is an error (-1 for read, 0 for write); 0 bytes are
// nothing read and a write that succeeds.
TEST(Io64, DegenerateArguments) {
  TempFolder dir;
  const std::string path = dir.file("d.bin");
  ASSERT_TRUE(writeFile(path, pattern(10)));
  File64 file(oleHostFileIo64New(path.c_str(), OLE_HOST_UPDATE, 0));
  Mem64 mem(oleHostMemIo64New("abcdefghij", 10));
  ASSERT_NE(file, nullptr);
  ASSERT_NE(mem, nullptr);
  for (OLEIo64 *io : {file.get(), mem.get()}) {
    uint8_t buffer[4];
    EXPECT_EQ(io->read(io, buffer, -1), -1);
    EXPECT_EQ(io->read(io, nullptr, 2), -1);
    EXPECT_EQ(io->read(io, buffer, 0), 0);
    EXPECT_EQ(io->write(io, "x", -1), 0);
    EXPECT_EQ(io->write(io, nullptr, 1), 0);
    EXPECT_EQ(io->write(io, "x", 0), 1);
    EXPECT_EQ(io->tell(io), 0);
    EXPECT_EQ(io->size(io), 10);
  }
  EXPECT_EQ(oleHostMemIo64New(nullptr, 5), nullptr);
  oleHostMemIo64Delete(nullptr);
}

} // namespace

namespace {

// truncate cuts (or grows with zeros) what the object and a read afterwards see; lock is one
// holder at a time, also for two objects of one process, and a hold given back is taken again.
TEST(FileIo64, TruncatesAndHoldsTheFileForOneChange) {
  TempFolder dir;
  const std::string path = dir.file("held.bin");
  writeFile(path, pattern(10000, 7));
  File64 a(oleHostFileIo64New(path.c_str(), OLE_HOST_UPDATE, 4096));
  File64 b(oleHostFileIo64New(path.c_str(), OLE_HOST_UPDATE, 4096));
  File64 reader(oleHostFileIo64New(path.c_str(), OLE_HOST_READ, 0));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->truncate, nullptr);
  uint8_t first[16];
  ASSERT_EQ(a->read(a.get(), first, sizeof first), 16); // fills the window
  ASSERT_EQ(a->truncate(a.get(), 6000), 1);
  EXPECT_EQ(a->size(a.get()), 6000);
  EXPECT_EQ(readFile(path).size(), 6000u);
  ASSERT_EQ(a->seek(a.get(), 5990, 0), 5990);
  uint8_t tail[64];
  EXPECT_EQ(a->read(a.get(), tail, sizeof tail), 10);
  ASSERT_EQ(a->truncate(a.get(), 6100), 1);
  EXPECT_EQ(readFile(path), [] {
    std::vector<uint8_t> want = pattern(10000, 7);
    want.resize(6000);
    want.resize(6100, 0);
    return want;
  }());
  EXPECT_EQ(a->lock(a.get(), OLE_IO64_LOCK, 0), 0);
  EXPECT_EQ(b->lock(b.get(), OLE_IO64_LOCK, 0), OLEERR_LOCKED);
  EXPECT_EQ(b->lock(b.get(), OLE_IO64_LOCK, 30), OLEERR_LOCKED);
  EXPECT_EQ(reader->lock(reader.get(), OLE_IO64_LOCK, 0), OLEERR_LOCKED);
  // A reader is never kept out.
  ASSERT_EQ(reader->seek(reader.get(), 0, 0), 0);
  EXPECT_EQ(reader->read(reader.get(), tail, sizeof tail), static_cast<int32_t>(sizeof tail));
  EXPECT_EQ(a->lock(a.get(), OLE_IO64_UNLOCK, 0), 0);
  EXPECT_EQ(b->lock(b.get(), OLE_IO64_LOCK, 0), 0);
  // The size is learnt afresh with the hold: another object wrote the file meanwhile.
  ASSERT_EQ(a->seek(a.get(), 0, 2), 6100);
  ASSERT_EQ(a->write(a.get(), "more", 4), 1);
  b.reset();
  File64 c(oleHostFileIo64New(path.c_str(), OLE_HOST_UPDATE, 0));
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(a->lock(a.get(), OLE_IO64_LOCK, 1000), 0); // given back with b's deletion
  EXPECT_EQ(c->lock(c.get(), OLE_IO64_LOCK, 0), OLEERR_LOCKED);
  EXPECT_EQ(a->size(a.get()), 6104);
}

TEST(MemIo64, TruncatesAndHoldsForOneChange) {
  Mem64 io(oleHostMemIo64New("abcdef", 6));
  ASSERT_NE(io, nullptr);
  ASSERT_EQ(io->truncate(io.get(), 3), 1);
  ASSERT_EQ(io->truncate(io.get(), 5), 1);
  size_t size = 0;
  const unsigned char *bytes = oleHostMemIo64Bytes(io.get(), &size);
  ASSERT_EQ(size, 5u);
  EXPECT_EQ(std::memcmp(bytes, "abc\0\0", 5), 0);
  EXPECT_EQ(io->lock(io.get(), OLE_IO64_LOCK, 0), 0);
  EXPECT_EQ(io->lock(io.get(), OLE_IO64_LOCK, 100), OLEERR_LOCKED);
  EXPECT_EQ(io->lock(io.get(), OLE_IO64_UNLOCK, 0), 0);
  EXPECT_EQ(io->lock(io.get(), OLE_IO64_LOCK, 0), 0);
}

} // namespace
