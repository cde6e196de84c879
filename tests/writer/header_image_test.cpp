/*
 * Compares the header's bytes, offset by offset, with the values expected for a compound file. The
 * written helper sends an image through an OLEOutBuffer into a fake file and hands back what
 * arrived. The last test makes the file's writes fail and expects that error from the header's own
 * write.
 */
#include "writer/header_image.h"

#include "writer/out_buffer.h"
#include "writer_fixture.h"

#include <gtest/gtest.h>

namespace olet {
namespace {

std::vector<uint8_t> written(const OLEHeaderImage &image) {
  CountingHost host;
  FakeIo io;
  {
    // The inner scope destroys the buffer before allReturned looks for anything still held from
    // the host.
    OLEOutBuffer out(host.host());
    EXPECT_EQ(out.attach(io.io()), 0);
    EXPECT_EQ(image.write(&out), 0);
  }
  EXPECT_TRUE(host.allReturned());
  return io.bytes();
}

TEST(HeaderImage, WritesFiveHundredTwelveBytesInFieldOrder) {
  OLEHeaderImage h;
  h.fatSectorCount = 2;
  h.firstDirSector = 3;
  h.firstMiniFatSector = 2;
  h.miniFatSectorCount = 1;
  for (int i = 0; i < 109; ++i)
    h.difat[i] = i < 2 ? i : -1;
  std::vector<uint8_t> b = written(h);
  ASSERT_EQ(b.size(), 512u);
  const uint8_t magic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  EXPECT_TRUE(std::equal(magic, magic + 8, b.begin()));
  for (int i = 8; i < 24; ++i) {
    EXPECT_EQ(b[i], 0) << i;
  }
  EXPECT_EQ(le16(b, 24), 0x0021);
  EXPECT_EQ(le16(b, 26), 3);
  EXPECT_EQ(b[28], 0xFE);
  EXPECT_EQ(b[29], 0xFF);
  EXPECT_EQ(b[30], 9);
  EXPECT_EQ(b[31], 0);
  EXPECT_EQ(b[32], 6);
  EXPECT_EQ(b[33], 0);
  EXPECT_EQ(le16(b, 34), 0);
  EXPECT_EQ(le32(b, 36), 0u);
  EXPECT_EQ(le32(b, 40), 0u);
  EXPECT_EQ(le32(b, 44), 2u);
  EXPECT_EQ(le32(b, 48), 3u);
  EXPECT_EQ(le32(b, 52), 0u);
  EXPECT_EQ(le32(b, 56), 4096u);
  EXPECT_EQ(le32(b, 60), 2u);
  EXPECT_EQ(le32(b, 64), 1u);
  EXPECT_EQ(le32(b, 68), 0xFFFFFFFFu);
  EXPECT_EQ(le32(b, 72), 0u);
  EXPECT_EQ(le32(b, 76), 0u);
  EXPECT_EQ(le32(b, 80), 1u);
  // Entries start at byte 76, so the last one, i = 108, sits at 76 + 432 = 508 and ends the 512
  // bytes.
  for (int i = 2; i < 109; ++i) {
    EXPECT_EQ(le32(b, 76 + 4 * i), 0xFFFFFFFFu) << i;
  }
}

TEST(HeaderImage, OnlyTheLowHalfOfTheFirstReservedWordIsWritten) {
  OLEHeaderImage h;
  h.reserved1 = 0x12345678;
  std::vector<uint8_t> b = written(h);
  ASSERT_EQ(b.size(), 512u);
  EXPECT_EQ(le16(b, 34), 0x5678);
  EXPECT_EQ(le32(b, 36), 0u);
}

TEST(HeaderImage, AFailedWriteEndsWithItsCode) {
  CountingHost host;
  FakeIo io;
  io.failFrom(FakeIo::Slot::Write, 1);
  {
    OLEOutBuffer out(host.host());
    ASSERT_EQ(out.attach(io.io()), 0);
    // These 65436 bytes stop 100 short of 64 KiB and must be accepted although writes fail; the
    // 512-byte header crosses that mark and has to report the failure.
    std::vector<uint8_t> fill(0x10000 - 100, 0);
    ASSERT_EQ(out.putBytes(fill.data(), static_cast<int32_t>(fill.size())), 0);
    OLEHeaderImage h;
    EXPECT_EQ(h.write(&out), OLEERR_WRITE);
  }
  EXPECT_TRUE(host.allReturned());
}

} // namespace
} // namespace olet
