// The format's name order and full paths, as reader, writer and the image builder share them.
#include "format/names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace olet {
namespace {

int sign(int v) {
  return (v > 0) - (v < 0);
}

struct OrderCase {
  const char *a;
  const char *b;
  int sign; // of compare(a, b)
};

class NameOrder : public ::testing::TestWithParam<OrderCase> {};

// Every case holds for 8-bit names (bytes that are negative as plain char included) and for the
// same values as 16-bit units, in both directions.
TEST_P(NameOrder, HoldsForBytesAndUnitsBothWays) {
  const OrderCase c = GetParam();
  const size_t la = std::strlen(c.a);
  const size_t lb = std::strlen(c.b);
  EXPECT_EQ(sign(cfb::compareNames(c.a, la, c.b, lb)), c.sign) << c.a << " vs " << c.b;
  EXPECT_EQ(sign(cfb::compareNames(c.b, lb, c.a, la)), -c.sign);
  std::vector<uint16_t> ua;
  std::vector<uint16_t> ub;
  for (const char *p = c.a; *p != '\0'; ++p)
    ua.push_back(static_cast<unsigned char>(*p));
  for (const char *p = c.b; *p != '\0'; ++p)
    ub.push_back(static_cast<unsigned char>(*p));
  EXPECT_EQ(sign(cfb::compareFolded(ua.data(), la, ub.data(), lb)), c.sign);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NameOrder,
    ::testing::Values(OrderCase{"Z", "aa", -1}, OrderCase{"Zz", "abc", -1}, // length first
                      OrderCase{"aa", "BB", -1},    // folded, where bytes put BB first
                      OrderCase{"DATA", "data", 0}, // one name
                      OrderCase{"a", "_", -1}, OrderCase{"_x", "ax", 1}, // a folds to 0x41
                      OrderCase{"\xE9", "z", 1},                         // unsigned, never folded
                      OrderCase{"\xE9", "\xC9", 1},                      // only ASCII letters fold
                      OrderCase{"\x80", "\x7F", 1}, OrderCase{"", "", 0}, OrderCase{"", "a", -1}));

TEST(NameOrderLengths, OnlyTheGivenUnitsCount) {
  // Callers pass lengths they measured once; nothing past them is read.
  EXPECT_EQ(cfb::compareNames("abX", 2, "ABY", 2), 0);
  EXPECT_LT(cfb::compareNames("ab", 2, "abc", 3), 0);
  EXPECT_EQ(cfb::compareNames(nullptr, 0, nullptr, 0), 0); // a missing name is the empty one
  EXPECT_LT(cfb::compareNames(nullptr, 0, "a", 1), 0);
  const uint16_t wide[] = {0x0161, 0x0041};   // beyond ASCII: compared as is
  const uint16_t narrow[] = {0x0061, 0x0161}; // 'a' folds to 0x41
  EXPECT_GT(cfb::compareFolded(wide, 2, narrow, 2), 0);
  EXPECT_EQ(cfb::foldCapital('q'), 'Q');
  EXPECT_EQ(cfb::foldCapital(static_cast<uint16_t>(0x00E9)), 0x00E9);
}

struct SplitCase {
  std::string path;
  std::string storage;
  std::string name;
};

class SplitPath : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitPath, SplitsAtTheLastBackslash) {
  const SplitCase &c = GetParam();
  char storage[cfb::kPathBufferChars];
  char name[cfb::kNameBufferChars];
  cfb::splitPath(c.path.c_str(), storage, name);
  EXPECT_EQ(std::string(storage), c.storage);
  EXPECT_EQ(std::string(name), c.name);
}

const std::string k40(40, 'n');
const std::string k31(31, 'n');
const std::string k1100(1100, 's');

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitPath,
    ::testing::Values(SplitCase{"Storage\\Data", "Storage", "Data"},
                      SplitCase{"\\Data", "", "Data"}, SplitCase{"Data", "", "Data"},
                      SplitCase{"A\\B\\C", "A\\B", "C"}, SplitCase{"A\\", "A", ""},
                      SplitCase{"", "", ""}, SplitCase{"\\", "", ""},
                      // Names are cut to what a directory entry holds.
                      SplitCase{"S\\" + k40, "S", k31},
                      // Only the first 1023 characters of a path count.
                      SplitCase{k1100 + "\\x", "", std::string(31, 's')},
                      SplitCase{std::string(1000, 's') + "\\" + std::string(30, 't') + "\\x",
                                std::string(1000, 's'), std::string(22, 't')}));

TEST(SplitPathNull, GivesEmptyResults) {
  char storage[cfb::kPathBufferChars] = "junk";
  char name[cfb::kNameBufferChars] = "junk";
  cfb::splitPath(nullptr, storage, name);
  EXPECT_STREQ(storage, "");
  EXPECT_STREQ(name, "");
}

std::vector<std::string> components(const char *storagePath) {
  std::vector<std::string> out;
  cfb::PathComponents parts(storagePath);
  char component[cfb::kNameBufferChars];
  while (parts.next(component))
    out.push_back(component);
  return out;
}

TEST(PathComponents, FromTheRootDown) {
  using V = std::vector<std::string>;
  EXPECT_EQ(components(nullptr), V{});
  EXPECT_EQ(components(""), V{});
  EXPECT_EQ(components("A"), V{"A"});
  EXPECT_EQ(components("\\A\\B"), (V{"A", "B"}));
  // Only one leading backslash is skipped; every other one ends a component, empty or not.
  EXPECT_EQ(components("\\"), V{""});
  EXPECT_EQ(components("\\\\A"), (V{"", "A"}));
  EXPECT_EQ(components("A\\\\B"), (V{"A", "", "B"}));
  EXPECT_EQ(components("A\\"), (V{"A", ""}));
  EXPECT_EQ(components((k40 + "\\x").c_str()), (V{k31, "x"}));
}

} // namespace
} // namespace olet
