/*
 * Pins down how OLEWriter counts the sectors of a compound file and then hands them out. A test
 * fills the writer's tree with streams, planSectors gives the counts, and layOut advances a file
 * offset and a mini stream offset while it sets start sectors and chains. Planning has to come
 * first, because its counts give the offset at which layout begins. The expected numbers show the
 * order in the file: FAT and mini FAT, directory, large streams, then the container that holds the
 * small streams' data.
 */
#include "writer/layout.h"

#include "format/compound_file.h"
#include "writer/node_set.h"
#include "writer/writer.h"
#include "writer_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace olet {
namespace {

class LayoutTest : public ::testing::Test {
protected:
  void SetUp() override {
    writer = std::make_unique<OLEWriter>(host.host());
    ASSERT_EQ(writer->start(io.io(), OLEWriter::kWriteMode), 0);
  }
  void TearDown() override {
    // The writer must be gone before the host is asked whether everything came back, so it is not
    // left to the member destructors.
    writer.reset();
    EXPECT_TRUE(host.allReturned());
  }
  OLENode *stream(const std::string &name, int32_t size) {
    OLENode *node = nullptr;
    EXPECT_EQ(writer->createEntry(name.c_str(), cfb::kTypeStream, &node), 0);
    std::vector<uint8_t> data = patternBytes(static_cast<size_t>(size), 1);
    EXPECT_EQ(node->append(data.data(), size), 0);
    return node;
  }
  // Sizes without data, for plans of files too large to hold in a test.
  OLENode *sized(const std::string &name, int32_t size) {
    OLENode *node = nullptr;
    EXPECT_EQ(writer->createEntry(name.c_str(), cfb::kTypeStream, &node), 0);
    node->size = size;
    // Rounds up to whole sectors: 65024 bytes give 127, 15600000 give 30469 and 0 gives 0.
    // Planning can work from these two fields, but no blocks stand behind them.
    node->blockCount = size / 512 + (size % 512 != 0 ? 1 : 0);
    return node;
  }
  OLESectorPlan planAndLayOut() {
    OLESectorPlan plan = writer->planSectors();
    // The offset leaves out the 512-byte header, so dividing it by 512 gives a sector number: with
    // one FAT sector it is 512, and the directory starts at sector 1.
    int64_t offset =
        static_cast<int32_t>((plan.difatSectors + plan.fatSectors + plan.miniFatSectors) * 512);
    int64_t mini = 0;
    EXPECT_EQ(writer->layOut(&offset, &mini), 0);
    return plan;
  }
  // A chain holds the successor of each sector, not the sector itself, and ends in -2. A stream in
  // sectors 4 and 5 would have the chain 5, -2.
  std::vector<int32_t> chainOf(const int32_t *chain, int32_t length) {
    return std::vector<int32_t>(chain, chain + length);
  }
  CountingHost host;
  FakeIo io;
  std::unique_ptr<OLEWriter> writer;
};

TEST_F(LayoutTest, RootOnly) {
  OLESectorPlan p = planAndLayOut();
  EXPECT_EQ(p.fatSectors, 1);
  EXPECT_EQ(p.miniFatSectors, 0);
  EXPECT_EQ(p.difatSectors, 0);
  EXPECT_EQ(p.dirSectors, 1);
  EXPECT_EQ(writer->dirStartSector, 1);
  EXPECT_EQ(chainOf(writer->dirChain, writer->dirChainLength), std::vector<int32_t>{-2});
  EXPECT_EQ(writer->root->startSector, -2);
  // Header, one FAT sector and one directory sector: 3 * 512 = 1536.
  EXPECT_EQ(p.fileBytes(), 1536);
}

TEST_F(LayoutTest, OneSmallAndOneLargeStream) {
  OLENode *small = stream("Small", 100);
  OLENode *large = stream("Large", 5000);
  OLESectorPlan p = planAndLayOut();
  EXPECT_EQ(p.largeSectors, 10);
  EXPECT_EQ(p.miniSectors, 2);
  EXPECT_EQ(p.miniFatSectors, 1);
  EXPECT_EQ(p.fatSectors, 2);
  EXPECT_EQ(p.difatSectors, 0);
  EXPECT_EQ(p.dirSectors, 1);
  EXPECT_EQ(p.containerSectors, 1);
  // Sectors 0 and 1 are FAT, 2 is mini FAT, 3 the directory, 4 to 13 the large stream and 14 the
  // container. With the header that makes 16 * 512 = 8192 bytes.
  EXPECT_EQ(writer->dirStartSector, 3);
  EXPECT_EQ(large->startSector, 4);
  EXPECT_EQ(chainOf(large->chain, large->chainLength),
            (std::vector<int32_t>{5, 6, 7, 8, 9, 10, 11, 12, 13, -2}));
  EXPECT_EQ(small->miniStartSector, 0);
  EXPECT_EQ(chainOf(small->miniChain, small->miniChainLength), (std::vector<int32_t>{1, -2}));
  EXPECT_EQ(small->startSector, 14);
  EXPECT_EQ(chainOf(small->chain, small->chainLength), std::vector<int32_t>{-2});
  EXPECT_EQ(writer->root->startSector, 14);
  EXPECT_EQ(p.fileBytes(), 8192);
}

TEST_F(LayoutTest, TheCutoffSeparatesSmallFromLarge) {
  OLENode *below = stream("below", 4095);
  OLENode *at = stream("at", 4096);
  OLESectorPlan p = planAndLayOut();
  // 4095 bytes round up to 64 mini sectors of 64 bytes, which fill exactly 4096 bytes or 8
  // container sectors. At 4096 bytes a stream counts as large and takes 8 sectors of its own.
  EXPECT_EQ(p.miniSectors, 64);
  EXPECT_EQ(p.containerSectors, 8);
  EXPECT_EQ(p.miniFatSectors, 1);
  EXPECT_EQ(p.largeSectors, 8);
  EXPECT_EQ(at->chainLength, 8);
  EXPECT_EQ(below->miniChainLength, 64);
  EXPECT_EQ(below->miniStartSector, 0);
  // The container's eight sectors follow the large stream and form one chain.
  EXPECT_EQ(below->startSector, at->startSector + 8);
  EXPECT_EQ(
      chainOf(below->chain, below->chainLength),
      (std::vector<int32_t>{below->startSector + 1, below->startSector + 2, below->startSector + 3,
                            below->startSector + 4, below->startSector + 5, below->startSector + 6,
                            below->startSector + 7, -2}));
}

TEST_F(LayoutTest, ContainerPiecesAreLinkedAcrossStreams) {
  OLENode *a = stream("a", 300);
  OLENode *b = stream("b", 300);
  OLENode *c = stream("c", 100);
  OLESectorPlan p = planAndLayOut();
  EXPECT_EQ(p.fatSectors, 2);
  EXPECT_EQ(p.miniFatSectors, 1);
  EXPECT_EQ(writer->dirStartSector, 3);
  // The streams take 5, 5 and 2 mini sectors, so they cover container bytes 0-319, 320-639 and
  // 640-767. A stream is given the container sectors that begin inside its range: a gets the one
  // at byte 0, b the one at 512, and c none, hence its -2 below. The end of a's chain must point
  // at b's sector, or the container would break in two.
  EXPECT_EQ(a->miniStartSector, 0);
  EXPECT_EQ(b->miniStartSector, 5);
  EXPECT_EQ(c->miniStartSector, 10);
  EXPECT_EQ(chainOf(c->miniChain, c->miniChainLength), (std::vector<int32_t>{11, -2}));
  EXPECT_EQ(a->startSector, 4);
  EXPECT_EQ(chainOf(a->chain, a->chainLength), std::vector<int32_t>{5});
  EXPECT_EQ(b->startSector, 5);
  EXPECT_EQ(chainOf(b->chain, b->chainLength), std::vector<int32_t>{-2});
  EXPECT_EQ(c->startSector, -2);
  EXPECT_EQ(writer->root->startSector, 4);
}

TEST_F(LayoutTest, ExactlyFullFatSectorGetsASecond) {
  OLENode *s = stream("s", 65024);
  OLESectorPlan p = planAndLayOut();
  // 127 stream sectors and one directory sector already use up the 128 entries of one FAT sector,
  // leaving none for the FAT's own sector. The stream then runs from sector 3 to 129.
  EXPECT_EQ(p.fatSectors, 2);
  EXPECT_EQ(writer->dirStartSector, 2);
  EXPECT_EQ(s->startSector, 3);
  EXPECT_EQ(s->chain[s->chainLength - 2], 129);
}

TEST_F(LayoutTest, StoragesAndEmptyStreamsTakeNoSector) {
  OLENode *storage = nullptr;
  ASSERT_EQ(writer->createEntry("st", cfb::kTypeStorage, &storage), 0);
  OLENode *empty = nullptr;
  ASSERT_EQ(writer->createEntry("e", cfb::kTypeStream, &empty), 0);
  OLESectorPlan p = planAndLayOut();
  EXPECT_EQ(p.largeSectors + p.containerSectors + p.miniFatSectors, 0);
  for (OLENode *n : {storage, empty}) {
    EXPECT_EQ(n->startSector, -2);
    EXPECT_EQ(n->miniStartSector, -2);
    EXPECT_EQ(n->chain, nullptr);
  }
}

TEST_F(LayoutTest, DirectorySectorsFollowTheEntryCount) {
  // 4j - 1 entries fill j sectors exactly; 4j need one more.
  for (int i = 0; i < 7; ++i)
    sized("e" + std::to_string(i), 0);
  OLESectorPlan p = planAndLayOut();
  // The root entry counts too: 7 streams and the root make 8 entries, at 4 to a sector.
  EXPECT_EQ(p.dirSectors, 2);
  EXPECT_EQ(chainOf(writer->dirChain, writer->dirChainLength),
            (std::vector<int32_t>{writer->dirStartSector + 1, -2}));
}

TEST_F(LayoutTest, DirectoryOfEightEntriesTakesThreeSectors) {
  for (int i = 0; i < 8; ++i)
    sized("e" + std::to_string(i), 0);
  OLESectorPlan p = planAndLayOut();
  EXPECT_EQ(p.dirSectors, 3);
  EXPECT_EQ(writer->dirChainLength, 3);
}

struct PlanCase {
  int32_t size;
  int64_t fat;
  int64_t difat;
};

class LargePlans : public LayoutTest, public ::testing::WithParamInterface<PlanCase> {};

// Every plan must give the FAT room for every sector of the file and the header with the DIFAT
// sectors room for every FAT sector.
TEST_P(LargePlans, CountsCoverTheFile) {
  sized("big", GetParam().size);
  OLESectorPlan p = writer->planSectors();
  EXPECT_EQ(p.fatSectors, GetParam().fat);
  EXPECT_EQ(p.difatSectors, GetParam().difat);
  // fileBytes includes the header, which is not a numbered sector and needs no FAT entry.
  const int64_t sectors = p.fileBytes() / 512 - 1;
  EXPECT_GE(p.fatSectors * 128, sectors);
  // The header lists 109 FAT sectors. A DIFAT sector lists 127 more, as its 128th entry links to
  // the next DIFAT sector.
  EXPECT_LE(p.fatSectors, 109 + 127 * p.difatSectors);
}

// In the case of 236 * 128 sectors, 30208 data sectors, 1 directory, 239 FAT and 2 DIFAT sectors
// make 30450, within the 239 * 128 = 30592 entries. One DIFAT sector would reach only 109 + 127 =
// 236 FAT sectors, so two are needed.
INSTANTIATE_TEST_SUITE_P(Cases, LargePlans,
                         ::testing::Values(PlanCase{15600000, 241, 2}, PlanCase{65024, 2, 0},
                                           PlanCase{109 * 128 * 512 - 100 * 512, 111, 1},
                                           PlanCase{120 * 128 * 512, 122, 1},
                                           PlanCase{236 * 128 * 512, 239, 2},
                                           PlanCase{400 * 128 * 512, 404, 3}));

TEST_F(LayoutTest, ChainExhaustionIsReported) {
  // Layout allocates the directory chain, then the streams' chains.
  for (int n = 1; n <= 4; ++n) {
    FakeIo other;
    // Each round uses a new writer, since a failed layout may have set some chains already. It
    // shares the fixture's host, so TearDown also checks that these half-finished layouts gave
    // everything back.
    std::unique_ptr<OLEWriter> w = std::make_unique<OLEWriter>(host.host());
    ASSERT_EQ(w->start(other.io(), OLEWriter::kWriteMode), 0);
    OLENode *a = nullptr;
    OLENode *b = nullptr;
    ASSERT_EQ(w->createEntry("big", cfb::kTypeStream, &a), 0);
    ASSERT_EQ(w->createEntry("small", cfb::kTypeStream, &b), 0);
    std::vector<uint8_t> data = patternBytes(5000, 2);
    ASSERT_EQ(a->append(data.data(), 5000), 0);
    ASSERT_EQ(b->append(data.data(), 100), 0);
    OLESectorPlan p = w->planSectors();
    int64_t offset = ((p.fatSectors + p.miniFatSectors) * 512);
    int64_t mini = 0;
    // The host counts allocations from its start, so n is added to those already made. The four
    // rounds match four chains: the directory's, big's, and small's mini chain and container
    // chain.
    host.failPoolAllocNth(host.poolAllocCalls() + n);
    EXPECT_EQ(w->layOut(&offset, &mini), OLEERR_NOMEMORY) << n;
    host.failPoolAllocNth(0);
  }
}

} // namespace
} // namespace olet
