// Read mode: a directory snapshot mirrored into the writer's tree, complete or cut short.
#include "format/compound_file.h"
#include "writer/node_set.h"
#include "writer/writer.h"
#include "writer_fixture.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

namespace olet {
namespace {

class MirrorTest : public ::testing::Test {
protected:
  void SetUp() override {
    writer = std::make_unique<OLEWriter>(host.host());
    ASSERT_EQ(writer->start(nullptr, 0), 0);
    int32_t status = 0;
    scratch = host.host()->poolCreate(host.host(), 4096, 0, &status);
    ASSERT_NE(scratch, nullptr);
    top = node("Root Entry", cfb::kTypeRoot, 0);
  }
  void TearDown() override {
    host.host()->poolDestroy(host.host(), scratch);
    writer.reset();
    EXPECT_TRUE(host.allReturned());
  }
  // Snapshot nodes with room for `room` children, of which the first `filled` get set by add.
  OLETreeNode *node(const std::string &name, uint32_t type, uint32_t index, uint32_t room = 8) {
    nodes.emplace_back();
    OLETreeNode *n = &nodes.back();
    std::memset(n, 0, sizeof *n);
    std::memcpy(n->name, name.data(), std::min<size_t>(name.size(), 35));
    n->type = type;
    n->entryIndex = index;
    arrays.emplace_back(room, nullptr);
    n->children = arrays.back().data();
    return n;
  }
  OLETreeNode *add(OLETreeNode *parent, const std::string &name, uint32_t type, uint32_t index) {
    OLETreeNode *child = node(name, type, index);
    parent->children[parent->childCount++] = child;
    child->parent = parent;
    return child;
  }
  CountingHost host;
  std::unique_ptr<OLEWriter> writer;
  OLEAllocator *scratch = nullptr;
  std::deque<OLETreeNode> nodes;
  std::deque<std::vector<OLETreeNode *>> arrays;
  OLETreeNode *top = nullptr;
};

TEST_F(MirrorTest, EveryEntryIsFoundByPathWithItsIndex) {
  OLETreeNode *a = add(top, "A", cfb::kTypeStorage, 1);
  add(a, "x", cfb::kTypeStream, 2);
  OLETreeNode *b = add(a, "B", cfb::kTypeStorage, 3);
  add(b, "deep", cfb::kTypeStream, 4);
  add(top, "s", cfb::kTypeStream, 5);
  writer->mirrorSnapshot(top, nullptr, scratch, 10);
  ASSERT_NE(writer->findEntry("A\\x"), nullptr);
  EXPECT_EQ(writer->findEntry("A\\x")->entryIndex, 2);
  EXPECT_EQ(writer->findEntry("a\\b\\DEEP")->entryIndex, 4);
  EXPECT_EQ(writer->findEntry("s")->entryIndex, 5);
  EXPECT_EQ(writer->findEntry("A")->entryIndex, 1);
  // Mirrored nodes are not in the node list, and nothing is created in read mode.
  EXPECT_EQ(writer->nodeCount, 0);
  // A path through a stream names nothing.
  EXPECT_EQ(writer->findEntry("s\\x"), nullptr);
}

TEST_F(MirrorTest, NothingBelowTheNodeWhoseChildrenWereBeingGathered) {
  OLETreeNode *a = add(top, "A", cfb::kTypeStorage, 1);
  add(a, "x", cfb::kTypeStream, 2);
  OLETreeNode *c = add(top, "C", cfb::kTypeStorage, 3);
  add(c, "z", cfb::kTypeStream, 4);
  c->childCount = 5; // gathered only in part: the rest of the array is null
  OLETreeNode *d = add(top, "D", cfb::kTypeStorage, 5);
  d->childCount = 3; // no children filled at all
  writer->mirrorSnapshot(top, c, scratch, 10);
  EXPECT_NE(writer->findEntry("A\\x"), nullptr);
  ASSERT_NE(writer->findEntry("C"), nullptr);
  EXPECT_EQ(writer->findEntry("C\\z"), nullptr);
  EXPECT_NE(writer->findEntry("D"), nullptr);
}

TEST_F(MirrorTest, TheTopFailingMirrorsNothing) {
  add(top, "A", cfb::kTypeStream, 1);
  writer->mirrorSnapshot(top, top, scratch, 10);
  EXPECT_EQ(writer->findEntry("A"), nullptr);
  EXPECT_EQ(writer->root->count, 0);
}

TEST_F(MirrorTest, ASecondNameEqualToASiblingIsLeftOutWithItsSubtree) {
  OLETreeNode *first = add(top, "Data", cfb::kTypeStorage, 1);
  add(first, "one", cfb::kTypeStream, 2);
  OLETreeNode *second = add(top, "DATA", cfb::kTypeStorage, 3);
  add(second, "two", cfb::kTypeStream, 4);
  writer->mirrorSnapshot(top, nullptr, scratch, 10);
  EXPECT_EQ(writer->findEntry("data")->entryIndex, 1);
  EXPECT_NE(writer->findEntry("DATA\\one"), nullptr);
  EXPECT_EQ(writer->findEntry("DATA\\two"), nullptr);
}

TEST_F(MirrorTest, NamesAreCutLikeThePathsThatFindThem) {
  add(top, std::string(33, 'n'), cfb::kTypeStream, 1);
  writer->mirrorSnapshot(top, nullptr, scratch, 10);
  OLENode *found = writer->findEntry(std::string(40, 'N').c_str());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->entryIndex, 1);
}

TEST_F(MirrorTest, FailuresWhileMirroringLeaveOutOnlyWhatTheyHit) {
  OLETreeNode *a = add(top, "A", cfb::kTypeStorage, 1);
  add(a, "x", cfb::kTypeStream, 2);
  add(top, "B", cfb::kTypeStream, 3);
  // The first node's pool cannot be had: A and all below it are left out, B is not.
  host.failPoolCreateNth(host.poolCreates() + 1);
  writer->mirrorSnapshot(top, nullptr, scratch, 10);
  host.failPoolCreateNth(0);
  EXPECT_EQ(writer->findEntry("A"), nullptr);
  EXPECT_EQ(writer->findEntry("A\\x"), nullptr);
  EXPECT_NE(writer->findEntry("B"), nullptr);
}

TEST_F(MirrorTest, DepthIsBounded) {
  OLETreeNode *parent = top;
  for (int i = 0; i < 6; ++i)
    parent = add(parent, "L" + std::to_string(i), cfb::kTypeStorage, static_cast<uint32_t>(i + 1));
  writer->mirrorSnapshot(top, nullptr, scratch, 3);
  // Three levels below the top.
  EXPECT_NE(writer->findEntry("L0\\L1\\L2"), nullptr);
  EXPECT_EQ(writer->findEntry("L0\\L1\\L2\\L3"), nullptr);
}

} // namespace
} // namespace olet
