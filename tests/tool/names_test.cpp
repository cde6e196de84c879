// The order the tool lists the 8-bit view in (the names' spelling and paths are the C++
// interface's, tested with it).
#include "compound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace olefio {
namespace {

TEST(ToolNames, OrderIsShorterFirstThenCapitalsFolded) {
  std::vector<std::string> names = {"_x", "ax", "BB", "aa", "Z", "b", "abc", "Zz", "AA"};
  std::sort(names.begin(), names.end(),
            [](const std::string &a, const std::string &b) { return compareNames(a, b) < 0; });
  EXPECT_EQ(names, (std::vector<std::string>{"b", "Z", "AA", "aa", "ax", "BB", "Zz", "_x", "abc"}));
  EXPECT_LT(compareNames("\x05Summary", "ASummary"), 0);
  EXPECT_LT(compareNames("a\x80", "a\x7F") * -1, 0); // bytes unsigned
  EXPECT_EQ(compareNames("same", "same"), 0);
}

} // namespace
} // namespace olefio
