// Storage listings and directory snapshots: their orders, growth, corrupt trees and failures.
#include "reader_fixture.h"
#include "support/counting_host.h"

#include <algorithm>
#include <map>

namespace olet {
namespace {

class ListingTest : public ReaderTest {
protected:
  std::vector<std::string> listNames(const std::vector<std::string> &path) {
    const auto p = pathOf(path);
    OLEListEntry *records = nullptr;
    const int32_t n =
        api.iOLElistStorage(doc, p.data(), static_cast<int32_t>(path.size()), &records);
    std::vector<std::string> names;
    for (int32_t i = 0; i < n; ++i)
      names.emplace_back(records[i].name);
    if (n > 0)
      heap.allocator()->free(heap.allocator(), records);
    return names;
  }
  // Releases a snapshot through the allocator it came from.
  static void dispose(OLEAllocator *a, OLETreeNode *node) {
    if (node == nullptr)
      return;
    std::vector<OLETreeNode *> stack{node};
    while (!stack.empty()) {
      OLETreeNode *n = stack.back();
      stack.pop_back();
      for (uint32_t i = 0; n->children != nullptr && i < n->childCount; ++i)
        if (n->children[i] != nullptr)
          stack.push_back(n->children[i]);
      a->free(a, n->children);
      a->free(a, n);
    }
  }
  static std::vector<std::string> childNames(const OLETreeNode *node) {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < node->childCount; ++i)
      names.emplace_back(node->children[i]->name);
    return names;
  }
};

// Storage St whose child tree is M at the top, B its left, A B's left and Z M's right.
CfbFile mbaz() {
  CfbBuilder b;
  b.setTree(Tree::Explicit);
  DirEntry st;
  st.name = "St";
  st.type = cfb::kTypeStorage;
  const int s = b.addEntry(st);
  int idx[4];
  const char *names[4] = {"M", "B", "A", "Z"};
  for (int i = 0; i < 4; ++i) {
    DirEntry e;
    e.name = names[i];
    idx[i] = b.addEntry(e, -1, patternBytes(10 + i, i));
  }
  b.entry(CfbBuilder::kRoot).child = s;
  b.entry(s).child = idx[0];
  b.entry(idx[0]).left = idx[1];
  b.entry(idx[1]).left = idx[2];
  b.entry(idx[0]).right = idx[3];
  return b.build();
}

TEST_F(ListingTest, ListsInTreeOrderAndSnapshotsInPreOrder) {
  ASSERT_NE(open(mbaz()), nullptr);
  EXPECT_EQ(listNames({"St"}), (std::vector<std::string>{"A", "B", "M", "Z"}));
  CountingAllocator snapshotHeap;
  OLETreeNode *root = nullptr;
  ASSERT_EQ(api.iOLEgetTree(doc, snapshotHeap, &root), 0);
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->name, "Root Entry");
  EXPECT_EQ(root->type, 5u);
  EXPECT_EQ(root->parent, nullptr);
  ASSERT_EQ(root->childCount, 1u);
  const OLETreeNode *st = root->children[0];
  EXPECT_EQ(st->parent, root);
  EXPECT_EQ(st->entryIndex, 1u);
  EXPECT_EQ(childNames(st), (std::vector<std::string>{"M", "B", "A", "Z"}));
  EXPECT_EQ(st->children[3]->size, 13u);
  EXPECT_EQ(st->children[3]->parent, st);
  dispose(snapshotHeap, root);
  EXPECT_TRUE(snapshotHeap.allReturned());
}

TEST_F(ListingTest, ListsTypesAndSizes) {
  CfbBuilder b;
  const int s = b.addStorage(CfbBuilder::kRoot, "S");
  b.addStream(s, "ten", patternBytes(10, 1));
  b.addStream(s, "big", patternBytes(7000, 2));
  b.addStorage(s, "sub");
  ASSERT_NE(open(b.build()), nullptr);
  const auto p = pathOf({"S"});
  OLEListEntry *records = nullptr;
  ASSERT_EQ(api.iOLElistStorage(doc, p.data(), 1, &records), 3);
  std::map<std::string, std::pair<uint32_t, uint32_t>> got;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].name[35], '\0');
    got[records[i].name] = {records[i].type, records[i].size};
  }
  heap.allocator()->free(heap.allocator(), records);
  EXPECT_EQ(got["ten"], std::make_pair(2u, 10u));
  EXPECT_EQ(got["big"], std::make_pair(2u, 7000u));
  EXPECT_EQ(got["sub"], std::make_pair(1u, 0u));
}

TEST_F(ListingTest, ListsNothingForTheRootAsAWholeOrAnEmptyStorage) {
  ASSERT_NE(open(mbaz()), nullptr);
  OLEListEntry *records = reinterpret_cast<OLEListEntry *>(this);
  const auto root = pathOf({"Root Entry"});
  const auto missing = pathOf({"Nope"});
  EXPECT_EQ(api.iOLElistStorage(doc, nullptr, 0, &records), 0);
  EXPECT_EQ(api.iOLElistStorage(doc, root.data(), 1, &records), 0);
  EXPECT_EQ(api.iOLElistStorage(doc, missing.data(), 1, &records), 0);
  EXPECT_EQ(records, reinterpret_cast<OLEListEntry *>(this)); // untouched
  EXPECT_EQ(listNames({"St"}).size(), 4u);
  heap.failNth(heap.calls() + 1);
  const auto st = pathOf({"St"});
  EXPECT_EQ(api.iOLElistStorage(doc, st.data(), 1, &records), -1);
}

TEST_F(ListingTest, ARootWithoutChildrenSnapshotsAsOneNode) {
  ASSERT_NE(open(CfbBuilder().build()), nullptr);
  CountingAllocator snapshotHeap;
  OLETreeNode *root = nullptr;
  ASSERT_EQ(api.iOLEgetTree(doc, snapshotHeap, &root), 0);
  EXPECT_EQ(root->childCount, 0u);
  EXPECT_EQ(root->children, nullptr);
  dispose(snapshotHeap, root);
  EXPECT_TRUE(snapshotHeap.allReturned());
  EXPECT_EQ(api.iOLEgetTree(doc, nullptr, &root), OLEERR_BADARG);
  EXPECT_EQ(api.iOLEgetTree(nullptr, snapshotHeap, &root), OLEERR_BADARG);
}

// Children arrays grow by 256. Of the snapshot's allocator only alloc is called, whatever the
// number of children: the arrays a larger one replaces stay allocated (a host that hands in a
// pool gets them back with the pool; one that disposes block by block loses them).
TEST_F(ListingTest, SnapshotAllocatorSeesOnlyAllocAndReplacedArraysStay) {
  for (const uint32_t children : {300u, 3000u}) {
    SCOPED_TRACE(children);
    CfbBuilder b;
    for (uint32_t i = 0; i < children; ++i)
      b.addStream(CfbBuilder::kRoot, "n" + std::to_string(i), patternBytes(5, i));
    ASSERT_NE(open(b.build()), nullptr);
    const uint32_t arrays = (children + 255) / 256;

    CountingAllocator snapshotHeap;
    OLETreeNode *root = nullptr;
    ASSERT_EQ(api.iOLEgetTree(doc, snapshotHeap, &root), 0);
    EXPECT_EQ(snapshotHeap.freeCalls(), 0);
    EXPECT_EQ(snapshotHeap.reallocCalls(), 0);
    ASSERT_EQ(root->childCount, children);
    EXPECT_EQ(snapshotHeap.sizeOf(root->children), arrays * 256 * sizeof(OLETreeNode *));
    for (uint32_t i = 0; i < children; ++i)
      ASSERT_EQ(root->children[i]->parent, root) << i;
    dispose(snapshotHeap, root);
    std::vector<uint32_t> left = snapshotHeap.liveSizes();
    std::sort(left.begin(), left.end());
    std::vector<uint32_t> replaced;
    for (uint32_t k = 1; k < arrays; ++k)
      replaced.push_back(k * 256 * static_cast<uint32_t>(sizeof(OLETreeNode *)));
    EXPECT_EQ(left, replaced);
    EXPECT_EQ(snapshotHeap.badFrees(), 0);

    // A pool, whose free and realloc slots are there but must not be called.
    CountingHost host;
    int32_t status = 0;
    OLEAllocator *pool = host.host()->poolCreate(host, 4096, 0, &status);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(api.iOLEgetTree(doc, pool, &root), 0);
    EXPECT_EQ(root->childCount, children);
    host.host()->poolDestroy(host, pool);
    EXPECT_TRUE(host.allReturned());
  }
}

// A right-chained tree as deep as the directory allows, and corrupt trees that loop or contain
// themselves: each entry appears once, and nothing recurses with the file's depth.
TEST_F(ListingTest, DeepAndCorruptTreesListAndSnapshotEachEntryOnce) {
  CfbBuilder deep;
  deep.setTree(Tree::RightChain);
  const int s = deep.addStorage(CfbBuilder::kRoot, "S");
  for (int i = 0; i < 32765; ++i)
    deep.addStorage(s, "c" + std::to_string(i));
  deep.setTree(s, Tree::RightChainAsGiven);
  ASSERT_NE(open(deep.build()), nullptr);
  EXPECT_EQ(listNames({"S"}).size(), 32765u);
  OLETreeNode *root = nullptr;
  {
    CountingAllocator deepHeap; // keeps the replaced child arrays of S
    ASSERT_EQ(api.iOLEgetTree(doc, deepHeap, &root), 0);
    EXPECT_EQ(root->children[0]->childCount, 32765u);
  }

  // St's child M: M.left -> B, B.right -> M (a cycle), Z.child -> St (St contains itself).
  CfbFile f = mbaz();
  f.setDirField(3, cfb::kDirRight, 2);
  f.setDirField(5, cfb::kDirType, cfb::kTypeStorage, 1);
  f.setDirField(5, cfb::kDirChild, 1);
  ASSERT_NE(open(f), nullptr);
  EXPECT_EQ(listNames({"St"}), (std::vector<std::string>{"A", "B", "M", "Z"}));
  CountingAllocator snapshotHeap;
  ASSERT_EQ(api.iOLEgetTree(doc, snapshotHeap, &root), 0);
  const OLETreeNode *st = root->children[0];
  EXPECT_EQ(childNames(st), (std::vector<std::string>{"M", "B", "A", "Z"}));
  EXPECT_EQ(st->children[3]->childCount, 0u);
  dispose(snapshotHeap, root);
  EXPECT_TRUE(snapshotHeap.allReturned());
}

// Each allocation of a snapshot failed in turn: NOMEMORY, the root still handed back (unless it
// was the failed one), and everything disposable through the allocator but a replaced array.
TEST_F(ListingTest, EverySnapshotAllocationFailureIsReported) {
  CfbBuilder b;
  const int s = b.addStorage(CfbBuilder::kRoot, "S");
  for (int i = 0; i < 260; ++i)
    b.addStream(s, "x" + std::to_string(i), patternBytes(3, i));
  b.addStream(CfbBuilder::kRoot, "top", patternBytes(3, 1));
  ASSERT_NE(open(b.build()), nullptr);
  int total = 0;
  {
    CountingAllocator counter;
    OLETreeNode *root = nullptr;
    ASSERT_EQ(api.iOLEgetTree(doc, counter, &root), 0);
    total = counter.calls();
    dispose(counter, root);
  }
  for (int n = 1; n <= total; ++n) {
    CountingAllocator snapshotHeap;
    snapshotHeap.failNth(n);
    OLETreeNode *root = nullptr;
    EXPECT_EQ(api.iOLEgetTree(doc, snapshotHeap, &root), OLEERR_NOMEMORY) << n;
    EXPECT_EQ(root == nullptr, n == 1);
    EXPECT_EQ(snapshotHeap.freeCalls(), 0);
    dispose(snapshotHeap, root);
    // The first array of S once its 257th child came, if it did.
    const std::vector<uint32_t> left = snapshotHeap.liveSizes();
    EXPECT_LE(left.size(), 1u) << n;
    for (const uint32_t size : left)
      EXPECT_EQ(size, 256u * sizeof(OLETreeNode *)) << n;
    EXPECT_EQ(snapshotHeap.badFrees(), 0) << n;
  }
  // The walk's own work space comes from the context's allocator.
  heap.failNth(heap.calls() + 1);
  CountingAllocator snapshotHeap;
  OLETreeNode *root = nullptr;
  EXPECT_EQ(api.iOLEgetTree(doc, snapshotHeap, &root), OLEERR_NOMEMORY);
  dispose(snapshotHeap, root);
}

} // namespace
} // namespace olet
