/*
 * Exercises OLENode as the set of its own children: a red-black tree of OLESetNode links, ordered
 * by name and closed by a sentinel inside the node. A child that addChild accepts belongs to the
 * parent and dies with it; a refused one stays with the caller, which is why tests delete it.
 * Entry indices come from a counter that nodes can share, and numberMembers later puts the members
 * into a table by index and gives them the links and colors of the tree. checkTree is the common
 * check of the structure after insertions.
 */
#include "writer/node_set.h"

#include "format/compound_file.h"
#include "writer/header_image.h"
#include "writer_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace olet {
namespace {

// Checks the set's tree: in-order strictly ascending under less, parent links, red-black rules,
// count. Returns the in-order names.
std::vector<std::string> checkTree(const OLENode &set) {
  std::vector<std::string> names;
  const OLESetNode *s = &set.sentinel;
  // The sentinel stands in for missing children and is read like a real node: its black color
  // satisfies the rule for red parents, and its index -1 means no entry. An insertion that left a
  // change in it would spoil both.
  EXPECT_EQ(s->color, cfb::kColorBlack);
  EXPECT_EQ(s->index, -1);
  EXPECT_EQ(s->value, nullptr);
  if (set.root == s) {
    EXPECT_EQ(set.count, 0);
    return names;
  }
  EXPECT_EQ(set.root->color, cfb::kColorBlack);
  EXPECT_EQ(set.root->parent, s);
  // -1 means that no path has ended yet. The first path to reach the sentinel sets the height and
  // the others must match it; a black root with two red children gives 1 on all four paths.
  int blackHeight = -1;
  // blacks counts the black nodes above this one; the node itself is added when it is taken off
  // the stack.
  struct Item {
    const OLESetNode *node;
    int blacks;
  };
  // Depth-first for the black counts.
  std::vector<Item> stack{{set.root, 0}};
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    if (it.node == s) {
      if (blackHeight < 0)
        blackHeight = it.blacks;
      EXPECT_EQ(it.blacks, blackHeight);
      continue;
    }
    int blacks = it.blacks + (it.node->color == cfb::kColorBlack ? 1 : 0);
    if (it.node->color == cfb::kColorRed) {
      EXPECT_EQ(it.node->left->color, cfb::kColorBlack);
      EXPECT_EQ(it.node->right->color, cfb::kColorBlack);
    }
    // Only members can be checked for their parent, because one sentinel is shared by many of
    // them.
    if (it.node->left != s) {
      EXPECT_EQ(it.node->left->parent, it.node);
    }
    if (it.node->right != s) {
      EXPECT_EQ(it.node->right->parent, it.node);
    }
    stack.push_back({it.node->left, blacks});
    stack.push_back({it.node->right, blacks});
  }
  const OLENode *previous = nullptr;
  // This walk depends on parent links and leftmost/successor, unlike the stack above. Asking less
  // in both directions rejects equal neighbors as well as swapped ones.
  for (OLESetNode *x = set.leftmost(); x != s; x = set.successor(x)) {
    if (previous != nullptr) {
      EXPECT_TRUE(set.less(previous, x->value)) << previous->name << " " << x->value->name;
      EXPECT_FALSE(set.less(x->value, previous));
    }
    previous = x->value;
    names.push_back(x->value->name);
  }
  // A subtree that the walk missed or a stale count shows up here.
  EXPECT_EQ(static_cast<int32_t>(names.size()), set.count);
  return names;
}

class NodeSetTest : public ::testing::Test {
protected:
  void TearDown() override {
    root.reset();
    EXPECT_TRUE(host.allReturned());
  }
  // The caller owns the result until an addChild succeeds.
  OLENode *make(const char *name, int32_t type = cfb::kTypeStream) {
    return new OLENode(name, type, host.host(), &header);
  }
  CountingHost host;
  OLEHeaderImage header;
  // Starts at 1 because entry 0 belongs to the root, so slot 0 of the tables below stays empty.
  int32_t counter = 1;
  std::unique_ptr<OLENode> root{new OLENode("Root Entry", cfb::kTypeRoot, host.host(), &header)};
};

struct OrderCase {
  const char *a;
  const char *b;
  int expected; // <0: a before b, 0: the same name, >0: b before a
};

class NameOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(NameOrder, FollowsTheFormat) {
  const OrderCase &c = GetParam();
  // Key nodes are built from a name alone, without a host. For an expected 0, less must be false
  // both ways and equal true both ways.
  OLENode a(OLENode::KeyTag{}, c.a);
  OLENode b(OLENode::KeyTag{}, c.b);
  EXPECT_EQ(a.less(&a, &b), c.expected < 0);
  EXPECT_EQ(a.less(&b, &a), c.expected > 0);
  EXPECT_EQ(a.equal(&a, &b), c.expected == 0);
  EXPECT_EQ(a.equal(&b, &a), c.expected == 0);
}

// The pairs with '_', '[' and '`' tell folding to capitals from folding to small letters: '_' is
// 0x5F, above 'A' (0x41) but below 'a' (0x61), so the other folding would reverse the result.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameOrder,
    ::testing::Values(OrderCase{"Z", "aa", -1},       // length first
                      OrderCase{"Zz", "abc", -1},     // length first
                      OrderCase{"ax", "_x", -1},      // letters fold to capitals: A (0x41) < _
                      OrderCase{"AX", "_X", -1},      // same with capitals
                      OrderCase{"[", "a", 1},         // '[' (0x5B) after A (0x41)
                      OrderCase{"`", "Z", 1},         // '`' (0x60) after Z
                      OrderCase{"@", "a", -1},        // '@' (0x40) before A
                      OrderCase{"{", "z", 1},         // '{' is not a letter
                      OrderCase{"\x80", "z", 1},      // bytes are unsigned
                      OrderCase{"\x05S", "AS", -1},   // control bytes first
                      OrderCase{"DATA", "data", 0},   // case-insensitive
                      OrderCase{"Data", "dATA", 0},   //
                      OrderCase{"abc", "abd", -1},    //
                      OrderCase{"ABC", "abd", -1},    //
                      OrderCase{"", "a", -1},         // empty first
                      OrderCase{"", "", 0},           //
                      OrderCase{"\xE9", "\xC9", 1})); // only ASCII letters fold

// A node whose pool could not be created also has a null name, so comparisons must cope with one.
TEST(NameOrderMissing, AMissingNameIsTheEmptyName) {
  OLENode a(OLENode::KeyTag{}, nullptr);
  OLENode b(OLENode::KeyTag{}, "");
  OLENode c(OLENode::KeyTag{}, "x");
  EXPECT_TRUE(a.equal(&a, &b));
  EXPECT_TRUE(a.less(&a, &c));
  EXPECT_FALSE(a.less(&c, &a));
}

TEST_F(NodeSetTest, ConstructionCopiesTheNameIntoItsPool) {
  char name[] = "Stream";
  OLENode node(name, cfb::kTypeStream, host.host(), &header);
  name[0] = 'X';
  EXPECT_STREQ(node.name, "Stream");
  EXPECT_NE(node.pool, nullptr);
  EXPECT_EQ(node.blockSize, 512);
  EXPECT_EQ(node.miniBlockSize, 64);
  EXPECT_EQ(node.lastBlockFill, 512);
  EXPECT_EQ(node.startSector, cfb::ENDOFCHAIN);
  EXPECT_EQ(node.miniStartSector, cfb::ENDOFCHAIN);
  EXPECT_EQ(node.color, cfb::kColorBlack);
  EXPECT_EQ(node.entryIndex, -1);
  // An empty set points at its own sentinel, not at null; checkTree tests for emptiness this way.
  EXPECT_EQ(node.root, &node.sentinel);
}

TEST_F(NodeSetTest, WithoutAPoolANodeHasNoNameAndRefusesChildren) {
  // Counts on from the pools already created, the root's among them, so the next one fails. A
  // constructor returns no status, so the failure shows only as a null pool and name.
  host.failPoolCreateNth(host.poolCreates() + 1);
  std::unique_ptr<OLENode> node(make("Orphan"));
  EXPECT_EQ(node->pool, nullptr);
  EXPECT_EQ(node->name, nullptr);
  OLENode *child = make("c");
  EXPECT_EQ(node->addChild(child), OLEERR_NOMEMORY);
  EXPECT_EQ(node->count, 0);
  delete child;
}

TEST_F(NodeSetTest, ThreeMembersTakeIndicesInOrderAndBalance) {
  root->indexCounter = &counter;
  for (const char *n : {"a", "bb", "ccc"}) {
    ASSERT_EQ(root->addChild(make(n)), 0);
  }
  EXPECT_EQ(counter, 4);
  EXPECT_EQ(checkTree(*root), (std::vector<std::string>{"a", "bb", "ccc"}));
  // Names in rising order would form a chain to the right without balancing; a rotation lifts bb
  // to the top.
  EXPECT_STREQ(root->root->value->name, "bb");
  EXPECT_EQ(root->root->color, cfb::kColorBlack);
  EXPECT_EQ(root->root->left->color, cfb::kColorRed);
  EXPECT_EQ(root->root->right->color, cfb::kColorRed);

  std::vector<OLENode *> table(4, nullptr);
  int32_t visited = 0;
  root->numberMembers(table.data(), 4, &visited);
  EXPECT_EQ(visited, 3);
  OLENode *a = table[1], *bb = table[2], *ccc = table[3];
  ASSERT_TRUE(a && bb && ccc);
  EXPECT_STREQ(a->name, "a");
  EXPECT_STREQ(bb->name, "bb");
  EXPECT_STREQ(ccc->name, "ccc");
  // The links are entry indices, not pointers: bb has index 2, with a (1) and ccc (3) beside it.
  EXPECT_EQ(bb->leftIndex, 1);
  EXPECT_EQ(bb->rightIndex, 3);
  EXPECT_EQ(a->leftIndex, -1);
  EXPECT_EQ(a->rightIndex, -1);
  EXPECT_EQ(ccc->leftIndex, -1);
  EXPECT_EQ(ccc->rightIndex, -1);
  EXPECT_EQ(bb->entryIndex, 2);
  EXPECT_EQ(bb->color, cfb::kColorBlack);
  EXPECT_EQ(a->color, cfb::kColorRed);
  EXPECT_EQ(ccc->color, cfb::kColorRed);
  // A storage's child link is the index of the tree's top member, not of its first by name.
  EXPECT_EQ(root->root->index, 2); // the root's child index
  EXPECT_EQ(a->root->index, -1);   // no children: the sentinel's index
}

TEST_F(NodeSetTest, DuplicateNamesAreRefusedCaseInsensitively) {
  root->indexCounter = &counter;
  ASSERT_EQ(root->addChild(make("DATA")), 0);
  OLENode *again = make("Data");
  EXPECT_EQ(root->addChild(again), OLEERR_BADSTATE);
  EXPECT_EQ(root->count, 1);
  EXPECT_EQ(counter, 2); // the counter did not move
  delete again;
}

TEST_F(NodeSetTest, SetNodeExhaustionChangesNothing) {
  root->indexCounter = &counter;
  ASSERT_EQ(root->addChild(make("one")), 0);
  OLENode *child = make("two");
  // The child is made before this, so the allocation that fails is one made by addChild and not
  // one of the constructor's.
  host.failPoolAllocNth(host.poolAllocCalls() + 1);
  EXPECT_EQ(root->addChild(child), OLEERR_NOMEMORY);
  EXPECT_EQ(root->count, 1);
  EXPECT_EQ(counter, 2);
  EXPECT_EQ(checkTree(*root), std::vector<std::string>{"one"});
  host.failPoolAllocNth(0);
  // The same child is accepted on the second try, and the counter moves by one, not two: the
  // refused attempt used up no index.
  EXPECT_EQ(root->addChild(child), 0);
  EXPECT_EQ(counter, 3);
}

TEST_F(NodeSetTest, ManyInsertionsKeepTheRedBlackRulesAndTheOrder) {
  root->indexCounter = &counter;
  // The fixed seed gives the same names on each run, so a failure can be repeated.
  std::mt19937 random(1234);
  std::vector<std::string> names;
  const std::string alphabet = "abcXYZ_[`@09";
  // Counts accepted names only. There are just twelve one-character names and about a quarter of
  // the draws have that length, so refusals are mixed in with the insertions.
  while (names.size() < 600) {
    std::string n;
    size_t length = 1 + random() % 4;
    for (size_t i = 0; i < length; ++i)
      n += alphabet[random() % alphabet.size()];
    OLENode *node = make(n.c_str());
    int32_t status = root->addChild(node);
    // A plain search over the accepted names decides what addChild should answer, independently of
    // the tree's own search.
    bool duplicate = std::any_of(names.begin(), names.end(), [&](const std::string &m) {
      OLENode key(OLENode::KeyTag{}, m.c_str());
      return key.equal(&key, node);
    });
    EXPECT_EQ(status, duplicate ? OLEERR_BADSTATE : 0) << n;
    if (status != 0)
      delete node;
    else
      names.push_back(n);
    if (names.size() % 50 == 0)
      checkTree(*root);
  }
  std::vector<std::string> inOrder = checkTree(*root);
  EXPECT_EQ(inOrder.size(), names.size());
  // Every member is found under any spelling of its case, absent names are not.
  for (const std::string &n : names) {
    std::string upper = n;
    for (char &c : upper)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    OLENode *found = root->findChild(upper.c_str());
    ASSERT_NE(found, nullptr) << n;
    // The lookup ignores case, but the node keeps the spelling it was created with.
    EXPECT_STREQ(found->name, n.c_str());
  }
  EXPECT_EQ(root->findChild("not there at all"), nullptr);
  // Numbering: indices distinct, colors and links those of the final tree.
  std::vector<OLENode *> table(names.size() + 1, nullptr);
  int32_t visited = 0;
  // The limit is the table size, 601 for 600 names, because indices run from 1 to 600.
  root->numberMembers(table.data(), static_cast<int32_t>(table.size()), &visited);
  for (size_t i = 1; i < table.size(); ++i) {
    ASSERT_NE(table[i], nullptr) << i;
    EXPECT_EQ(table[i]->entryIndex, static_cast<int32_t>(i));
  }
}

TEST_F(NodeSetTest, FindChildNeedsNoPool) {
  // No index counter is set on the root here, and the child is still accepted.
  ASSERT_EQ(root->addChild(make("x")), 0);
  int creates = host.poolCreates();
  EXPECT_EQ(root->findChild("missing"), nullptr);
  EXPECT_NE(root->findChild("X"), nullptr);
  EXPECT_EQ(host.poolCreates(), creates);
  std::unique_ptr<OLENode> leaf(make("leaf"));
  EXPECT_EQ(leaf->findChild("x"), nullptr);
}

TEST_F(NodeSetTest, NumberingStopsAtTheLimit) {
  root->indexCounter = &counter;
  for (const char *n : {"a", "b", "c", "d"}) {
    ASSERT_EQ(root->addChild(make(n)), 0);
  }
  std::vector<OLENode *> table(3, nullptr);
  // Starting at 1 counts the root as visited, so a limit of 3 leaves room for two of the four
  // members, those with indices 1 and 2.
  int32_t visited = 1;
  root->numberMembers(table.data(), 3, &visited);
  EXPECT_EQ(visited, 3);
  // Indices at or beyond the limit never reach the table.
  EXPECT_NE(table[1], nullptr);
  EXPECT_NE(table[2], nullptr);
}

TEST_F(NodeSetTest, DestroyingTheRootReleasesEveryNodeAndPool) {
  root->indexCounter = &counter;
  OLENode *storage = make("S", cfb::kTypeStorage);
  ASSERT_EQ(root->addChild(storage), 0);
  // Sharing the root's counter keeps indices distinct across storages, not just within one.
  storage->indexCounter = &counter;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(storage->addChild(make(("n" + std::to_string(i)).c_str())), 0);
  }
  // One pool per node: the root, S and its 40 streams.
  EXPECT_EQ(host.livePools(), 42);
  root.reset();
  EXPECT_EQ(host.livePools(), 0);
}

TEST_F(NodeSetTest, AVeryDeepTreeIsDestroyedWithoutRecursion) {
  OLENode *parent = root.get();
  // Each node is the only child of the one before, so the equal names never meet in one set. A
  // destructor that called itself at each level would go 200000 calls deep and could exhaust the
  // stack.
  for (int i = 0; i < 200000; ++i) {
    OLENode *child = new OLENode("d", cfb::kTypeStorage, host.host(), &header);
    ASSERT_EQ(parent->addChild(child), 0);
    parent = child;
  }
  root.reset();
  EXPECT_EQ(host.livePools(), 0);
}

} // namespace
} // namespace olet
