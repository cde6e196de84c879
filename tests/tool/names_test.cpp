// The tool's name escaping, order and path splitting.
#include "names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace olefio {
namespace {

TEST(ToolNames, EscapesControlHighSeparatorAndSpecialNames) {
  const struct {
    std::string raw;
    const char *escaped;
  } cases[] = {
      {"WordDocument", "WordDocument"},
      {"\x05SummaryInformation", "\\x05SummaryInformation"},
      {std::string("\x01\x1F\x20\x7E\x7F\x80\xFF", 7), "\\x01\\x1F ~\\x7F\\x80\\xFF"},
      {"a/b", "a\\x2Fb"},
      {"a\\b", "a\\x5Cb"},
      {".", "\\x2E"},
      {"..", "\\x2E\\x2E"},
      {"...", "..."},
      {".x", ".x"},
      {"", "\\x00"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(escapeName(c.raw), c.escaped);
    std::string back, why;
    ASSERT_TRUE(unescapeName(c.escaped, &back, &why)) << c.escaped << ": " << why;
    EXPECT_EQ(back, c.raw);
  }
}

TEST(ToolNames, EveryByteRoundTripsAndEscapedNamesAreSafeFileNames) {
  for (int c = 1; c < 256; ++c) {
    const std::string raw(1, static_cast<char>(c));
    const std::string escaped = escapeName(raw);
    EXPECT_EQ(escaped.find('/'), std::string::npos);
    EXPECT_TRUE(
        std::all_of(escaped.begin(), escaped.end(), [](char x) { return x >= 0x20 && x < 0x7F; }));
    std::string back, why;
    ASSERT_TRUE(unescapeName(escaped, &back, &why));
    EXPECT_EQ(back, raw);
  }
}

TEST(ToolNames, UnescapeTakesRawBytesAndRefusesBadEscapes) {
  std::string raw, why;
  EXPECT_TRUE(unescapeName("\\x05lower\\x0a", &raw, &why));
  EXPECT_EQ(raw, "\x05lower\n");
  EXPECT_TRUE(unescapeName("caf\xC3\xA9", &raw, &why));
  EXPECT_EQ(raw, "caf\xC3\xA9");
  for (const char *bad : {"\\", "a\\", "\\x", "\\x4", "\\xG0", "\\y41", "a\\x00", "\\x00\\x00"}) {
    EXPECT_FALSE(unescapeName(bad, &raw, &why)) << bad;
    EXPECT_FALSE(why.empty());
  }
}

TEST(ToolNames, OrderIsShorterFirstThenCapitalsFolded) {
  std::vector<std::string> names = {"_x", "ax", "BB", "aa", "Z", "b", "abc", "Zz", "AA"};
  std::sort(names.begin(), names.end(),
            [](const std::string &a, const std::string &b) { return compareNames(a, b) < 0; });
  EXPECT_EQ(names, (std::vector<std::string>{"b", "Z", "AA", "aa", "ax", "BB", "Zz", "_x", "abc"}));
  EXPECT_LT(compareNames("\x05Summary", "ASummary"), 0);
  EXPECT_LT(compareNames("a\x80", "a\x7F") * -1, 0); // bytes unsigned
  EXPECT_EQ(compareNames("same", "same"), 0);
}

TEST(ToolNames, PathsSplitOnSlashes) {
  std::vector<std::string> names;
  std::string why;
  for (const char *root : {"", "/", "//"}) {
    EXPECT_TRUE(splitPath(root, &names, &why));
    EXPECT_TRUE(names.empty());
  }
  EXPECT_TRUE(splitPath("/ObjectPool/_1/\\x03META", &names, &why));
  EXPECT_EQ(names, (std::vector<std::string>{"ObjectPool", "_1", "\x03META"}));
  EXPECT_TRUE(splitPath("a/b/", &names, &why));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitPath("/\\x2E/\\x00", &names, &why));
  EXPECT_EQ(names, (std::vector<std::string>{".", ""}));
  for (const char *bad : {"a//b", "///", "/./a", "a/..", "a/\\q"})
    EXPECT_FALSE(splitPath(bad, &names, &why)) << bad;
  EXPECT_EQ(joinPath({}), "/");
  EXPECT_EQ(joinPath({"ObjectPool", "\x03META", "a/b"}), "/ObjectPool/\\x03META/a\\x2Fb");
}

} // namespace
} // namespace olefio
