// The host layer's memory I/O object: reading, seeking, writing and growth.
#include "host_test_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using host_test::pattern;

// Drives a memory-backed OLEIoObject through its function pointers and compares the bytes it holds
// with what was put in. MemIo owns the object and gives it back through the matching host delete
// call, also when an assertion ends a test early. Reads, writes and seeks share one position, so
// the calls in a test depend on their order. contents() looks at the whole buffer without moving
// that position, which lets a test check between two writes.
struct MemDeleter {
  void operator()(OLEIoObject *io) const { oleHostMemIoDelete(io); }
};
using MemIo = std::unique_ptr<OLEIoObject, MemDeleter>;

// The bytes are copied out, so a result outlives later writes; a null pointer and an empty object
// both come back as an empty vector.
std::vector<uint8_t> contents(OLEIoObject *io) {
  size_t size = 0;
  const unsigned char *bytes = oleHostMemIoBytes(io, &size);
  return bytes == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(bytes, bytes + size);
}

TEST(MemIo, CopiesTheBytesAndReadsThem) {
  std::vector<uint8_t> source = pattern(3000);
  MemIo io(oleHostMemIoNew(source.data(), source.size()));
  ASSERT_NE(io, nullptr);
  const std::vector<uint8_t> original = source;
  source[0] ^= 0xFF; // the object holds its own copy
  ASSERT_NE(io->write, nullptr);
  EXPECT_EQ(io->open(io.get()), 1);

  uint8_t buffer[1024];
  // From 2500 only 500 of the 3000 bytes are left, so a request for 1024 gives 500 and the next
  // one 0.
  ASSERT_EQ(io->seek(io.get(), 2500, 0), 1);
  EXPECT_EQ(io->read(io.get(), buffer, 1024), 500) << "short at the end";
  EXPECT_EQ(0, std::memcmp(buffer, original.data() + 2500, 500));
  EXPECT_EQ(io->read(io.get(), buffer, 1024), 0);
  // Origin 2 counts from the end: 3000 - 3000 is position 0.
  ASSERT_EQ(io->seek(io.get(), -3000, 2), 1);
  EXPECT_EQ(io->read(io.get(), buffer, 512), 512);
  EXPECT_EQ(0, std::memcmp(buffer, original.data(), 512));
  EXPECT_EQ(io->tell(io.get()), 512);
  EXPECT_EQ(contents(io.get()), original);
}

TEST(MemIo, OpenRewindsAndCloseKeepsTheContents) {
  MemIo io(oleHostMemIoNew("hello", 5));
  ASSERT_NE(io, nullptr);
  // Moves off 0 first, or the tell after open would prove nothing.
  ASSERT_EQ(io->seek(io.get(), 3, 0), 1);
  EXPECT_EQ(io->open(io.get()), 1);
  EXPECT_EQ(io->tell(io.get()), 0);
  io->close(io.get());
  EXPECT_EQ(contents(io.get()), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
}

TEST(MemIo, WritesOverwriteExtendAndFillGaps) {
  MemIo io(oleHostMemIoNew("abcdef", 6));
  ASSERT_NE(io, nullptr);
  ASSERT_EQ(io->seek(io.get(), 2, 0), 1);
  ASSERT_EQ(io->write(io.get(), "XY", 2), 1);
  EXPECT_EQ(contents(io.get()), (std::vector<uint8_t>{'a', 'b', 'X', 'Y', 'e', 'f'}));
  ASSERT_EQ(io->write(io.get(), "1234", 4), 1) << "overwrites two, extends by two";
  EXPECT_EQ(contents(io.get()), (std::vector<uint8_t>{'a', 'b', 'X', 'Y', '1', '2', '3', '4'}));
  // Three past the end of 8 is position 11, so the write zero-fills 8 to 10 and the size becomes
  // 12.
  ASSERT_EQ(io->seek(io.get(), 3, 2), 1);
  ASSERT_EQ(io->write(io.get(), "Z", 1), 1);
  EXPECT_EQ(contents(io.get()),
            (std::vector<uint8_t>{'a', 'b', 'X', 'Y', '1', '2', '3', '4', 0, 0, 0, 'Z'}));
  EXPECT_EQ(io->tell(io.get()), 12);
  // A seek past the end alone changes nothing.
  ASSERT_EQ(io->seek(io.get(), 100, 0), 1);
  EXPECT_EQ(contents(io.get()).size(), 12u);
  uint8_t byte;
  EXPECT_EQ(io->read(io.get(), &byte, 1), 0);
}

TEST(MemIo, GrowsThroughManyAppends) {
  MemIo io(oleHostMemIoNew(nullptr, 0));
  ASSERT_NE(io, nullptr);
  EXPECT_TRUE(contents(io.get()).empty());
  const std::vector<uint8_t> bytes = pattern(10 * 1000 * 1000);
  // 152 full pieces and a last one of 38528 bytes.
  for (size_t at = 0; at < bytes.size(); at += 65536) {
    const size_t n = bytes.size() - at < 65536 ? bytes.size() - at : 65536;
    ASSERT_EQ(io->write(io.get(), bytes.data() + at, static_cast<int32_t>(n)), 1);
  }
  EXPECT_EQ(io->tell(io.get()), static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(contents(io.get()), bytes);
}

TEST(MemIo, DegenerateArguments) {
  MemIo io(oleHostMemIoNew("abc", 3));
  ASSERT_NE(io, nullptr);
  uint8_t buffer[4];
  EXPECT_EQ(io->write(io.get(), "x", 0), 1);
  EXPECT_EQ(io->write(io.get(), "x", -1), 0);
  EXPECT_EQ(io->write(io.get(), nullptr, 1), 0);
  EXPECT_EQ(io->read(io.get(), buffer, -1), 0);
  EXPECT_EQ(io->read(io.get(), nullptr, 2), 0);
  EXPECT_EQ(io->seek(io.get(), -1, 0), 0);
  // Four back from the end of three bytes is position -1; refused seeks leave the position at 0.
  EXPECT_EQ(io->seek(io.get(), -4, 2), 0);
  EXPECT_EQ(io->seek(io.get(), 0, 9), 0);
  EXPECT_EQ(io->tell(io.get()), 0);
  EXPECT_EQ(io->extra(io.get(), 0, 0), 0);
  EXPECT_EQ(contents(io.get()), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST(MemIo, WriteBeyondTheLargestPositionFailsWithoutGrowing) {
  MemIo io(oleHostMemIoNew("abc", 3));
  ASSERT_NE(io, nullptr);
  ASSERT_EQ(io->seek(io.get(), INT32_MAX, 0), 1);
  // The position after this byte would not fit in an int32_t.
  EXPECT_EQ(io->write(io.get(), "a", 1), 0);
  EXPECT_EQ(io->tell(io.get()), INT32_MAX);
  EXPECT_EQ(contents(io.get()).size(), 3u);
}

TEST(MemIo, BadConstruction) {
  EXPECT_EQ(oleHostMemIoNew(nullptr, 5), nullptr);
  oleHostMemIoDelete(nullptr);
  // The preset 7 shows that a refused call still sets the size to 0.
  size_t size = 7;
  EXPECT_EQ(oleHostMemIoBytes(nullptr, &size), nullptr);
  EXPECT_EQ(size, 0u);
}

TEST(MemIo, BytesRefuseAFileObject) {
  OLEIoObject *file = oleHostFileIoNew("/nonexistent-lmolefio", OLE_HOST_READ, 0);
  ASSERT_NE(file, nullptr);
  size_t size = 7;
  EXPECT_EQ(oleHostMemIoBytes(file, &size), nullptr);
  EXPECT_EQ(size, 0u);
  oleHostFileIoDelete(file);
}

} // namespace
