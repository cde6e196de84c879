// Full UTF-16 names: upper-casing, the format's order over them, and UTF-8 conversion.
#include "format/names.h"
#include "format/unicode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(UpperUnit, MapsLettersOfEveryScriptToTheirSimpleCapital) {
  const struct {
    uint16_t unit, upper;
  } cases[] = {
      {'a', 'A'},       {'z', 'Z'},       {'A', 'A'},       {'_', '_'},       {0x00E9, 0x00C9},
      {0x00FF, 0x0178}, {0x00B5, 0x039C}, {0x00DF, 0x00DF}, {0x0101, 0x0100}, {0x0100, 0x0100},
      {0x0131, 'I'},    {0x017F, 'S'},    {0x01C6, 0x01C4}, {0x01C5, 0x01C4}, {0x03C3, 0x03A3},
      {0x03C2, 0x03A3}, {0x0430, 0x0410}, {0x044F, 0x042F}, {0x0450, 0x0400}, {0x0561, 0x0531},
      {0x1F80, 0x1F80}, {0x24D0, 0x24B6}, {0xFF41, 0xFF21}, {0x6587, 0x6587}, {0x3800, 0x3800},
      {0xD801, 0xD801}, {0xDC28, 0xDC28}, {0xFFFF, 0xFFFF}, {0x0000, 0x0000}, {0x2C65, 0x023A},
  };
  for (const auto &c : cases)
    EXPECT_EQ(cfb::upperUnit(c.unit), c.upper) << std::hex << c.unit;
}

int order(const std::u16string &a, const std::u16string &b) {
  const std::vector<uint16_t> x(a.begin(), a.end()), y(b.begin(), b.end());
  return cfb::compareNameUnits(x.data(), x.size(), y.data(), y.size());
}

TEST(CompareNameUnits, ShorterFirstThenCapitalsUnitByUnit) {
  const struct {
    std::u16string a, b;
    int sign;
  } cases[] = {
      {u"Z", u"aa", -1},
      {u"abc", u"ABC", 0},
      {u"b", u"Z", -1},
      {u"_", u"z", 1},
      {u"\u00E9", u"\u00C9", 0},
      {u"\u00E9", u"F", 1},
      {u"\u0436", u"\u0416", 0},
      {u"\u6587", u"\u6863", -1},
      {u"\U0001F600", u"ab", 1},
      {u"\u00DF", u"SS", -1},
      {u"", u"", 0},
      {u"x\u00FF", u"X\u0178", 0},
  };
  for (const auto &c : cases) {
    const int got = order(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign);
    const int back = order(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
  }
}

TEST(Utf8, EveryUnitSequenceComesBackThroughItsUtf8) {
  const std::vector<std::vector<uint16_t>> names = {
      {},
      {'R', 'o', 'o', 't'},
      {0x00E9, 0x07FF, 0x0800, 0xFFFF},
      {0xD83D, 0xDE00},
      {0xD800},
      {0xDC00, 0xD800, 'x'},
      {0xDBFF, 0xDFFF},
      std::vector<uint16_t>(32, 0x3800),
  };
  for (const auto &units : names) {
    char text[200];
    const int32_t bytes = cfb::utf16ToUtf8(units.data(), units.size(), text, sizeof text);
    ASSERT_GE(bytes, 0);
    EXPECT_EQ(std::string(text).size(), static_cast<size_t>(bytes));
    std::vector<uint16_t> back(40);
    const int32_t count = cfb::utf8ToUtf16(text, back.data(), back.size());
    ASSERT_EQ(count, static_cast<int32_t>(units.size()));
    back.resize(static_cast<size_t>(count));
    EXPECT_EQ(back, units);
  }
}

TEST(Utf8, ConversionsRespectTheirCapacity) {
  const uint16_t units[] = {0x6587, 0x6863};
  char text[7];
  EXPECT_EQ(cfb::utf16ToUtf8(units, 2, text, sizeof text), 6);
  EXPECT_EQ(cfb::utf16ToUtf8(units, 2, text, 6), -1);
  EXPECT_EQ(text[0], '\0');
  uint16_t out[2];
  EXPECT_EQ(cfb::utf8ToUtf16("abc", out, 2), -1);
  EXPECT_EQ(cfb::utf8ToUtf16("\xF0\x9F\x98\x80", out, 1), -1); // a pair needs two
  EXPECT_EQ(cfb::utf8ToUtf16("\xF0\x9F\x98\x80", out, 2), 2);
}

TEST(Utf8, TextThatIsNotUtf8IsRefused) {
  const char *const bad[] = {
      "\x80",             // a continuation byte first
      "a\xC3",            // cut at the end
      "\xC3(",            // a lead byte without its continuation
      "\xC0\xAF",         // overlong '/'
      "\xE0\x80\xAF",     // overlong, three bytes
      "\xF0\x80\x80\xAF", // overlong, four bytes
      "\xF4\x90\x80\x80", // past U+10FFFF
      "\xF8\x88\x80\x80\x80",
      "\xFF",
  };
  for (const char *text : bad) {
    uint16_t out[8];
    EXPECT_EQ(cfb::utf8ToUtf16(text, out, 8), -1) << testing::PrintToString(std::string(text));
  }
}

// The counted forms behind the extended table's codec slots: the whole length is told whatever
// fits, a cut never splits a sequence, and surrogates come in only when asked for.
TEST(Utf8, CountedFormsTellTheWholeLengthAndCutBetweenSequences) {
  const uint16_t units[] = {'a', 0x6587, 'b'};
  char text[8];
  EXPECT_EQ(cfb::unitsToUtf8(units, 3, text, sizeof text), 5u);
  EXPECT_EQ(std::string(text), "a\xE6\x96\x87"
                               "b");
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(cfb::unitsToUtf8(units, 3, text, 3), 5u);
  EXPECT_EQ(std::string(text), "a"); // the three-byte sequence did not fit whole
  EXPECT_EQ(cfb::unitsToUtf8(units, 3, text, 5), 5u);
  EXPECT_EQ(std::string(text), "a\xE6\x96\x87"); // nor does a shorter one after it
  EXPECT_EQ(cfb::unitsToUtf8(units, 3, nullptr, 0), 5u);

  uint16_t out[4] = {};
  EXPECT_EQ(cfb::utf8ToUnits("a\xF0\x9F\x98\x80", 5, out, 4, false), 3);
  EXPECT_EQ(out[1], 0xD83D);
  EXPECT_EQ(cfb::utf8ToUnits("a\xF0\x9F\x98\x80", 5, out, 1, false), 3); // counted past capacity
  EXPECT_EQ(cfb::utf8ToUnits("\xED\xA0\x80", 3, out, 4, false), -1);
  EXPECT_EQ(cfb::utf8ToUnits("\xED\xA0\x80", 3, out, 4, true), 1);
  EXPECT_EQ(out[0], 0xD800);
  EXPECT_EQ(cfb::utf8ToUnits("a\0b", 3, out, 4, false), 3); // counted, so a 0 byte is a unit
  size_t at = 0;
  EXPECT_EQ(cfb::decodeUtf8(reinterpret_cast<const uint8_t *>("\xC3\xA9!"), 3, &at, false), 0xE9);
  EXPECT_EQ(at, 2u);
  at = 0;
  EXPECT_EQ(cfb::decodeUtf8(reinterpret_cast<const uint8_t *>("\xE6\x96"), 2, &at, false), -1);
  EXPECT_EQ(at, 1u); // past the bad byte only
}

} // namespace
