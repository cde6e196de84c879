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

TEST(ToolNames, FullNamesAreUtf8WithOnlyWhatCannotBeShownEscaped) {
  const struct {
    Units units;
    const char *escaped;
  } cases[] = {
      {{'W', 'o', 'r', 'd'}, "Word"},
      {{0x05, 'S'}, "\\x05S"},
      {{0x7F, 0x80, 0x9F, 0xA0, 0xFF}, "\\x7F\\x80\\x9F\xC2\xA0\xC3\xBF"},
      {{'a', '/', 'b', '\\'}, "a\\x2Fb\\x5C"},
      {{0x0414, 0x6587, 0x3800}, "\xD0\x94\xE6\x96\x87\xE3\xA0\x80"},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {{0xD800, 'x', 0xDFFF}, "\\uD800x\\uDFFF"},
      {{0xDE00, 0xD83D}, "\\uDE00\\uD83D"},
      {{'.'}, "\\x2E"},
      {{'.', '.'}, "\\x2E\\x2E"},
      {{'.', '.', '.'}, "..."},
      {{}, "\\x00"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(escapeUnits(c.units), c.escaped);
    Units back;
    std::string why;
    ASSERT_TRUE(unescapeUnits(c.escaped, &back, &why)) << c.escaped << ": " << why;
    EXPECT_EQ(back, c.units);
  }
  Units units;
  std::string why;
  EXPECT_TRUE(unescapeUnits("\\u00e9\\xE9\xC3\xA9", &units, &why));
  EXPECT_EQ(units, (Units{0xE9, 0xE9, 0xE9}));
  for (const char *bad : {"\\u12", "\\uXYZW", "a\\u0000", "\xE9", "\xED\xA0\x80", "\xC0\xAF",
                          "\xF4\x90\x80\x80", "\\"}) {
    EXPECT_FALSE(unescapeUnits(bad, &units, &why)) << bad;
    EXPECT_FALSE(why.empty());
  }
  std::vector<Units> names;
  EXPECT_TRUE(splitUnitPath("/\xD0\x94/\\x2E/\\x00", &names, &why));
  EXPECT_EQ(names, (std::vector<Units>{{0x0414}, {'.'}, {}}));
  EXPECT_FALSE(splitUnitPath("/a/../b", &names, &why));
  EXPECT_EQ(joinUnitPath({{0x0414}, {'a', '/'}}), "/\xD0\x94/a\\x2F");
  EXPECT_EQ(joinUnitPath({}), "/");
}

} // namespace
} // namespace olefio
