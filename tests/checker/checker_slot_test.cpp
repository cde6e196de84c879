// The checker through the extended interface's table, as a host reaches it.
#include "lmolefio_ext.h"
#include "support/cfb_image.h"
#include "support/counting_allocator.h"
#include "support/fake_io.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace olet {
namespace {

// Takes the extended interface's table with GetOLEExtInterface, as a host does, and calls the
// checker's two slots through it. The size passed in decides which slots are filled: a table that
// ends before a slot keeps null there, while the checker slot before it is still filled. The tests
// also hold the slots to the host's allocator: a findings list comes from it and is freed through
// it, and a refused call leaves nothing allocated.
TEST(CheckerSlot, FindingsComeFromTheHostsAllocatorAndGoBackToIt) {
  OLEExtInterface ext;
  std::memset(&ext, 0, sizeof ext);
  ASSERT_EQ(GetOLEExtInterface(&ext, sizeof ext), static_cast<int32_t>(sizeof ext));
  ASSERT_NE(ext.iOLEextCheckFile, nullptr);

  CfbBuilder b;
  b.addStream(CfbBuilder::kRoot, "Data", std::vector<uint8_t>(5000, 1));
  CfbFile file = b.build();
  // 5000 bytes fill 10 sectors of 512, but 9000 would need 18, so the size disagrees with the
  // chain and gives the one finding expected.
  file.setDirField(1, cfb::kDirSizeLow, 9000);
  CountingAllocator heap;
  FakeIo io(file.bytes());
  OLECheckFinding *findings = nullptr;
  int32_t count = 0;
  ASSERT_EQ(ext.iOLEextCheckFile(io.io(), heap.allocator(), &findings, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(findings[0].kind, OLECHECK_SIZE_MISMATCH);
  EXPECT_EQ(findings[0].entry, 1);
  EXPECT_EQ(findings[0].sector, -1);
  EXPECT_EQ(findings[0].mini, 0);
  EXPECT_EQ(heap.live(), 1); // the list, and nothing else
  heap.allocator()->free(heap.allocator(), findings);
  EXPECT_TRUE(heap.allReturned());
  EXPECT_EQ(io.count(FakeIo::Slot::Open), 1);
  EXPECT_EQ(io.count(FakeIo::Slot::Close), 1);
}

TEST(CheckerSlot, AHostTableThatEndsBeforeTheSlotDoesNotGetIt) {
  OLEExtInterface ext;
  std::memset(&ext, 0, sizeof ext);
  // A slot's offset used as the table size gives a table that ends just before that slot.
  const uint32_t before = static_cast<uint32_t>(offsetof(OLEExtInterface, iOLEextCheckFile));
  EXPECT_EQ(GetOLEExtInterface(&ext, before), static_cast<int32_t>(before));
  EXPECT_EQ(ext.iOLEextCheckFile, nullptr);
  // The macro judges by a table size, so a host can ask before it touches the pointer.
  EXPECT_FALSE(OLE_EXT_HAS_SLOT(static_cast<int32_t>(before), iOLEextCheckFile));
  EXPECT_TRUE(OLE_EXT_HAS_SLOT(static_cast<int32_t>(sizeof ext), iOLEextCheckFile));
}

// The slot that carries severities sits at the table's end: an older host's table ends before it
// and keeps every slot it had.
TEST(CheckerSlot, TheWideSlotIsAppendedAndRefusesBadArguments) {
  OLEExtInterface ext;
  std::memset(&ext, 0, sizeof ext);
  const uint32_t before = static_cast<uint32_t>(offsetof(OLEExtInterface, iOLEextCheckFile64));
  EXPECT_EQ(GetOLEExtInterface(&ext, before), static_cast<int32_t>(before));
  EXPECT_NE(ext.iOLEextCheckFile, nullptr);
  EXPECT_EQ(ext.iOLEextCheckFile64, nullptr);
  ASSERT_EQ(GetOLEExtInterface(&ext, sizeof ext), static_cast<int32_t>(sizeof ext));
  ASSERT_NE(ext.iOLEextCheckFile64, nullptr);

  CountingAllocator heap;
  OLEIo64 io;
  std::memset(&io, 0, sizeof io);
  io.structSize = sizeof io; // neither read nor seek
  OLECheckFindingEx *findings = nullptr;
  int32_t count = 0;
  EXPECT_EQ(ext.iOLEextCheckFile64(&io, heap.allocator(), &findings, &count), OLEERR_BADARG);
  EXPECT_EQ(ext.iOLEextCheckFile64(nullptr, heap.allocator(), &findings, &count), OLEERR_BADARG);
  EXPECT_EQ(ext.iOLEextCheckFile64(&io, nullptr, &findings, &count), OLEERR_BADARG);
  // A refused call hands back no list, so the caller has nothing to free.
  EXPECT_EQ(findings, nullptr);
  EXPECT_TRUE(heap.allReturned());
}

} // namespace
} // namespace olet
