// The sibling trees of a change on their own: after every insertion and every deletion the tree
// is a red-black tree (black top, no red entry under a red one, one black height) in the format's
// order (shorter names first, then unit by unit upper-cased), holding exactly the children
// expected. Each case is a sequence of steps on the root's children.
#include "format/names.h"
#include "update/sibling_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using update::DirRecords;
using update::SiblingTree;

std::u16string units(const std::string &name) {
  std::u16string out;
  for (unsigned char c : name)
    out.push_back(c);
  return out;
}

// A directory of `capacity` records, the root at 0, the rest unused.
struct Dir {
  DirRecords r;
  SiblingTree tree{r};
  std::map<std::u16string, int32_t> names; // what the root holds
  explicit Dir(bool littleEndian, int32_t capacity = 512) {
    r.le = littleEndian;
    r.bytes.assign(static_cast<size_t>(capacity) * update::kEntry, 0);
    for (int32_t i = 0; i < capacity; ++i)
      r.clear(i);
    const std::u16string root = u"Root Entry";
    r.setName(0, reinterpret_cast<const uint16_t *>(root.data()), root.size());
    r.rec(0)[cfb::kDirType] = cfb::kTypeRoot;
  }
  void add(const std::u16string &name) {
    int32_t at = 1;
    while (r.type(at) != cfb::kTypeEmpty)
      ++at;
    r.setName(at, reinterpret_cast<const uint16_t *>(name.data()), name.size());
    r.rec(at)[cfb::kDirType] = cfb::kTypeStream;
    tree.insert(0, at);
    names[name] = at;
  }
  void remove(const std::u16string &name) {
    const int32_t at = names.at(name);
    ASSERT_TRUE(tree.erase(0, at));
    r.clear(at);
    names.erase(name);
  }
};

int order(const DirRecords &r, int32_t a, int32_t b) {
  uint16_t x[32], y[32];
  const size_t nx = r.nameUnits(a, x), ny = r.nameUnits(b, y);
  return cfb::compareNameUnits(x, nx, y, ny);
}

// The black height of the subtree at e, or -1 after a failed expectation; in-order into *out.
int blackHeight(const DirRecords &r, uint32_t e, bool parentRed, std::vector<int32_t> *out,
                size_t depth) {
  if (e >= static_cast<uint32_t>(r.count()))
    return 1;
  if (depth > 64) {
    ADD_FAILURE() << "the tree is deeper than 64";
    return -1;
  }
  const int32_t at = static_cast<int32_t>(e);
  const bool isRed = r.red(e);
  if (parentRed && isRed) {
    ADD_FAILURE() << "entry " << at << " is red under a red parent";
    return -1;
  }
  const int left = blackHeight(r, r.link(at, update::kLeft), isRed, out, depth + 1);
  out->push_back(at);
  const int right = blackHeight(r, r.link(at, update::kRight), isRed, out, depth + 1);
  if (left < 0 || right < 0)
    return -1;
  if (left != right) {
    ADD_FAILURE() << "entry " << at << " has black heights " << left << " and " << right;
    return -1;
  }
  return left + (isRed ? 0 : 1);
}

void expectValid(const Dir &d, const std::string &after) {
  SCOPED_TRACE("after " + after);
  const uint32_t top = d.r.link(0, update::kChild);
  if (top < static_cast<uint32_t>(d.r.count())) {
    EXPECT_FALSE(d.r.red(top)) << "the top is red";
  }
  std::vector<int32_t> inOrder;
  blackHeight(d.r, top, false, &inOrder, 0);
  for (size_t i = 1; i < inOrder.size(); ++i)
    EXPECT_LT(order(d.r, inOrder[i - 1], inOrder[i]), 0)
        << "entries " << inOrder[i - 1] << " and " << inOrder[i] << " out of order";
  std::vector<int32_t> want;
  for (const auto &[name, index] : d.names)
    want.push_back(index);
  std::vector<int32_t> got = inOrder;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // The cached children agree with the stored tree.
  std::vector<int32_t> listed;
  const_cast<SiblingTree &>(d.tree).list(0, &listed);
  EXPECT_EQ(listed, inOrder);
}

struct Step {
  bool add;
  std::string name;
};

std::vector<Step> adds(const std::vector<std::string> &names) {
  std::vector<Step> out;
  for (const std::string &n : names)
    out.push_back({true, n});
  return out;
}

std::vector<std::string> numbered(const std::string &prefix, int count, int stride, int modulo) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    out.push_back(prefix + std::to_string(i * stride % modulo));
  return out;
}

std::vector<Step> then(std::vector<Step> a, const std::vector<Step> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Step> removes(const std::vector<std::string> &names) {
  std::vector<Step> out;
  for (const std::string &n : names)
    out.push_back({false, n});
  return out;
}

TEST(SiblingTree, StaysRedBlackAndInOrderAfterEveryStep) {
  const std::vector<std::string> ascending = numbered("s", 64, 1, 1000);
  std::vector<std::string> descending(ascending.rbegin(), ascending.rend());
  const std::vector<std::string> mixed = numbered("n", 97, 37, 97);
  const struct Case {
    const char *name;
    std::vector<Step> steps;
  } cases[] = {
      {"one child, then none", {{true, "a"}, {false, "a"}}},
      {"ascending names", adds(ascending)},
      {"descending names", adds(descending)},
      {"names of every length first by length", adds({"aaaa", "b", "ccc", "dd", "e", "ffffff"})},
      {"case folded as the format folds it", adds({"b", "A", "c", "_x", "ax", "Z", "a1"})},
      {"scattered names, then every other one removed",
       then(adds(mixed), removes(numbered("n", 48, 2, 97)))},
      {"ascending, then removed from the top down", then(adds(ascending), removes(descending))},
      {"ascending, then removed in the order added", then(adds(ascending), removes(ascending))},
      {"removal of inner entries with two children",
       then(adds({"d", "b", "f", "a", "c", "e", "g"}), removes({"d", "b", "f"}))},
      {"added again after removal",
       then(then(adds({"p", "q", "r", "s"}), removes({"q", "r"})), adds({"q", "r", "t"}))},
  };
  for (bool littleEndian : {true, false}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (littleEndian ? "" : ", big-endian"));
      Dir d(littleEndian);
      for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step &s = c.steps[i];
        if (s.add)
          d.add(units(s.name));
        else
          d.remove(units(s.name));
        expectValid(d, std::to_string(i) + (s.add ? ": add " : ": remove ") + s.name);
        if (::testing::Test::HasFailure())
          return;
      }
    }
  }
}

// A stored tree out of the format's order is not changed in place: lookups still find every
// child, and layOut hangs the children anew as a valid tree.
TEST(SiblingTree, ATreeOutOfOrderIsLaidOutAnew) {
  Dir d(true);
  // A right chain in the order given, which is not the format's.
  const std::vector<std::string> given{"zz", "BB", "aa", "_x", "ax"};
  int32_t previous = 0;
  for (size_t i = 0; i < given.size(); ++i) {
    const int32_t at = static_cast<int32_t>(i + 1);
    const std::u16string n = units(given[i]);
    d.r.setName(at, reinterpret_cast<const uint16_t *>(n.data()), n.size());
    d.r.rec(at)[cfb::kDirType] = cfb::kTypeStream;
    d.r.rec(at)[cfb::kDirColor] = cfb::kColorBlack;
    d.r.setLink(previous, previous == 0 ? update::kChild : update::kRight,
                static_cast<uint32_t>(at));
    d.names[n] = at;
    previous = at;
  }
  d.tree.findMisordered();
  EXPECT_TRUE(d.tree.pending());
  for (const auto &[name, index] : d.names) {
    int32_t found = -1;
    EXPECT_EQ(d.tree.find(0, reinterpret_cast<const uint16_t *>(name.data()), name.size(), &found),
              0);
    EXPECT_EQ(found, index);
  }
  d.add(units("new"));
  d.remove(units("BB"));
  d.tree.layOut();
  EXPECT_FALSE(d.tree.pending());
  expectValid(d, "layOut");
}

} // namespace
