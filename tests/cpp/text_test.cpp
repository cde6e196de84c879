// The C++ interface's text grammars: names and paths (full and 8-bit) with each refusal's code,
// the UTF-8 codec, times and durations, class ids, code page names and format ids.
#include "lmolefio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>

namespace {

using lmolefio::errc;
using lmolefio::units;

TEST(CppNames, FullNamesAreUtf8WithOnlyWhatCannotBeShownEscaped) {
  const struct {
    units name;
    const char *spelled;
  } cases[] = {
      {u"Word", "Word"},
      {u"\x05S", "\\x05S"},
      {units{0x7F, 0x80, 0x9F, 0xA0, 0xFF}, "\\x7F\\x80\\x9F\xC2\xA0\xC3\xBF"},
      {u"a/b\\", "a\\x2Fb\\x5C"},
      {units{0x0414, 0x6587, 0x3800}, "\xD0\x94\xE6\x96\x87\xE3\xA0\x80"},
      {units{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {units{0xD800, 'x', 0xDFFF}, "\\uD800x\\uDFFF"},
      {units{0xDE00, 0xD83D}, "\\uDE00\\uD83D"},
      {units{0xD800, 0xD83D, 0xDE00}, "\\uD800\xF0\x9F\x98\x80"},
      {u".", "\\x2E"},
      {u"..", "\\x2E\\x2E"},
      {u"...", "..."},
      {u"", "\\x00"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(lmolefio::escape_name(c.name), c.spelled);
    std::error_code ec;
    EXPECT_EQ(lmolefio::unescape_name(c.spelled, ec), c.name) << c.spelled;
    EXPECT_FALSE(ec) << c.spelled << ": " << ec.message();
  }
  // \xNN is the unit 00NN, either case of hex digit; raw text and escapes mix.
  EXPECT_EQ(lmolefio::unescape_name("\\u00e9\\xE9\xC3\xA9"), (units{0xE9, 0xE9, 0xE9}));
  // The slash inside the third name is written \x2F, so a raw slash in the joined path can only be
  // a separator and splitting gives back five names.
  const std::vector<units> names = {u"", u".", u"a/b\\c", u"\x05Summary", units{0xD800, u'x'}};
  const std::string path = lmolefio::join_path(names);
  EXPECT_EQ(path, "/\\x00/\\x2E/a\\x2Fb\\x5Cc/\\x05Summary/\\uD800x");
  EXPECT_EQ(lmolefio::split_path(path), names);
  // The leading slash is optional and a single trailing one adds no empty name.
  EXPECT_EQ(lmolefio::split_path("a/b/"), (std::vector<units>{u"a", u"b"}));
  // "//" still means the root, one leading and one trailing slash with nothing between; a third
  // slash would enclose an empty name, which is refused as empty_name.
  for (const char *root : {"", "/", "//"})
    EXPECT_TRUE(lmolefio::split_path(root).empty()) << root;
  EXPECT_EQ(lmolefio::join_path({}), "/");
}

// Every refusal has a code of its own, whose message tells how to write the name.
TEST(CppNames, EachRefusalSaysWhatToWriteInstead) {
  // The malformed bytes fail for different reasons: C3 is followed by "(", which is no
  // continuation byte; F4 90 80 80 would be 0x110000, one past the last code point; E9 lacks its
  // two following bytes. Hints are matched as substrings, so the rest of a message can be reworded
  // freely.
  const struct {
    const char *path;
    errc code;
    const char *hint; // in the message
  } cases[] = {
      {"/a\\q", errc::bad_escape, "\\uNNNN"},
      {"/a\\", errc::bad_escape, "\\xNN"},
      {"/\\x4", errc::bad_escape, "\\xNN"},
      {"/\\xG0", errc::bad_escape, "\\xNN"},
      {"/a\\uD8", errc::bad_escape, "\\uNNNN"},
      {"/\\uXYZW", errc::bad_escape, "\\uNNNN"},
      {"/\xC3(x", errc::not_utf8, "\\uNNNN"},
      {"/\xED\xA0\x80", errc::not_utf8, "\\uNNNN"}, // a surrogate is written \uNNNN
      {"/\xC0\xAF", errc::not_utf8, "not UTF-8"},   // overlong
      {"/\xF4\x90\x80\x80", errc::not_utf8, "not UTF-8"},
      {"/\xE9", errc::not_utf8, "not UTF-8"},
      {"/a//b", errc::empty_name, "\\x00"},
      {"///", errc::empty_name, "\\x00"},
      {"/./a", errc::dot_name, "\\x2E"},
      {"a/..", errc::dot_name, "\\x2E"},
      {"/a\\x00", errc::nul_in_name, "empty name only"},
      {"/\\x00\\x00", errc::nul_in_name, "empty name only"},
      {"/\\u0000", errc::nul_in_name, "\\x00"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    std::error_code ec;
    // An empty result alone does not show a failure, because the root splits to an empty list too;
    // the error code tells them apart.
    EXPECT_TRUE(lmolefio::split_path(c.path, ec).empty());
    EXPECT_EQ(ec, c.code);
    EXPECT_NE(ec.message().find(c.hint), std::string::npos) << ec.message();
    // The overload without an error code must throw for the same input, and its exception carries
    // the same code and the whole path as passed, not just the name that failed.
    try {
      lmolefio::split_path(c.path);
      ADD_FAILURE() << "no throw";
    } catch (const lmolefio::error &e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.path(), c.path);
    }
  }
}

// Unlike the full spelling, this one escapes 0x80 and above too, so its output is pure ASCII. Only
// names that are exactly "." or ".." have their dots escaped; ".x" stays as it is.
TEST(CppNames, EightBitViewEscapesEveryByteThatIsNoPrintableAscii) {
  const struct {
    std::string name;
    const char *spelled;
  } cases[] = {
      {"WordDocument", "WordDocument"},
      {"\x05SummaryInformation", "\\x05SummaryInformation"},
      {std::string("\x01\x1F\x20\x7E\x7F\x80\xFF", 7), "\\x01\\x1F ~\\x7F\\x80\\xFF"},
      {"a/b", "a\\x2Fb"},
      {"a\\b", "a\\x5Cb"},
      {".", "\\x2E"},
      {"..", "\\x2E\\x2E"},
      {".x", ".x"},
      {"", "\\x00"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(lmolefio::escape_name_8bit(c.name), c.spelled);
    EXPECT_EQ(lmolefio::unescape_name_8bit(c.spelled), c.name);
  }
  // Starts at 1 because a zero byte cannot stand in a name; the other 255 values are covered one
  // by one.
  for (int c = 1; c < 256; ++c) {
    const std::string raw(1, static_cast<char>(c));
    const std::string spelled = lmolefio::escape_name_8bit(raw);
    // Where char is signed, a raw byte from 0x80 up is negative and fails the lower bound; where
    // it is unsigned, it fails the upper one.
    EXPECT_TRUE(std::all_of(spelled.begin(), spelled.end(),
                            [](char x) { return x >= 0x20 && x < 0x7F && x != '/'; }));
    EXPECT_EQ(lmolefio::unescape_name_8bit(spelled), raw);
  }
  // Raw bytes are taken as they are, UTF-8 or not; \u is no 8-bit escape.
  EXPECT_EQ(lmolefio::unescape_name_8bit("caf\xC3\xA9\xE9"), "caf\xC3\xA9\xE9");
  std::error_code ec;
  for (const char *bad : {"\\u0041", "\\", "a\\x", "\\xG0"}) {
    lmolefio::unescape_name_8bit(bad, ec);
    EXPECT_EQ(ec, errc::bad_escape) << bad;
  }
  // \x00 spells the empty name only when it is the whole name; after "a" it would put a zero byte
  // inside one.
  lmolefio::unescape_name_8bit("a\\x00", ec);
  EXPECT_EQ(ec, errc::nul_in_name);
  EXPECT_EQ(lmolefio::split_path_8bit("/ObjectPool/_1/\\x03META"),
            (std::vector<std::string>{"ObjectPool", "_1", "\x03META"}));
  // Dot names are judged by their raw spelling, before unescaping: \x2E yields the name ".", while
  // a bare ".." is refused below.
  EXPECT_EQ(lmolefio::split_path_8bit("/\\x2E/\\x00"), (std::vector<std::string>{".", ""}));
  lmolefio::split_path_8bit("a/../b", ec);
  EXPECT_EQ(ec, errc::dot_name);
  EXPECT_EQ(lmolefio::join_path_8bit({"ObjectPool", "\x03META", "a/b"}),
            "/ObjectPool/\\x03META/a\\x2Fb");
}

TEST(CppNames, Utf8CodecKeepsLoneSurrogatesInTheirThreeByteForm) {
  // The values sit on the encoding's edges: 07FF is the last two-byte unit, 0800 the first of
  // three bytes and FFFF the last. DC00 before D800 is in the wrong order to form a pair, so both
  // stay lone. The last row uses parentheses to get 32 copies of one unit; braces would make a
  // name of two units.
  const std::vector<units> all = {
      {},
      u"Root",
      units{0x00E9, 0x07FF, 0x0800, 0xFFFF},
      units{0xD83D, 0xDE00},
      units{0xD800},
      units{0xDC00, 0xD800, 'x'},
      units(32, 0x3800),
  };
  for (const units &name : all) {
    const std::string text = lmolefio::to_utf8(name);
    EXPECT_EQ(lmolefio::from_utf8(text), name);
  }
  // The codec writes and reads this form, though split_path refuses the same three bytes in a
  // path.
  EXPECT_EQ(lmolefio::to_utf8(units{0xD800}), "\xED\xA0\x80");
  // The explicit length keeps the bytes after the zero; a string built from the bare literal would
  // end at "a".
  EXPECT_EQ(lmolefio::to_utf8(units{'a', 0, 'b'}), std::string("a\0b", 3));
  std::error_code ec;
  // In order: a lead byte with nothing after it, an overlong zero, a five-byte sequence and a
  // continuation byte with no lead.
  for (const char *bad : {"\xC3", "\xC0\x80", "\xF8\x88\x80\x80\x80", "\x80"}) {
    EXPECT_TRUE(lmolefio::from_utf8(bad, ec).empty());
    EXPECT_EQ(ec, errc::not_utf8) << bad;
  }
  EXPECT_EQ(lmolefio::compare_names(u"abc", u"ABC"), 0);
  // Length is compared before content, so the two-unit name sorts first although z comes after a.
  EXPECT_LT(lmolefio::compare_names(u"zz", u"aaa"), 0);
  EXPECT_EQ(lmolefio::compare_names(u"\u00E9", u"\u00C9"), 0);
}

TEST(CppTime, FiletimeConversions) {
  EXPECT_FALSE(lmolefio::from_filetime(0));
  // 1601 to 1970 is 134774 days, or 11644473600 seconds, at ten million ticks of 100 ns each.
  const auto epoch = lmolefio::from_filetime(116444736000000000ull);
  ASSERT_TRUE(epoch);
  EXPECT_EQ(epoch->time_since_epoch().count(), 0);
  // Before 1970 and past 2262 (beyond the clock's nanoseconds) alike.
  for (const uint64_t ft : {uint64_t{1}, uint64_t{100000000000000000}, uint64_t{INT64_MAX}})
    EXPECT_EQ(lmolefio::to_filetime(*lmolefio::from_filetime(ft)), ft);
  // One above INT64_MAX, the largest value converted above; it gives no time point.
  EXPECT_FALSE(lmolefio::from_filetime(0x8000000000000000ull));
}

TEST(CppTime, OneGrammarPrintsAndParsesEveryForm) {
  // Offsets are subtracted to reach UTC: 19:30 at +01:30 and 16:00 at -0200 are both 18:00. Text
  // made of digits alone is taken as a tick count.
  const struct {
    const char *text;
    uint64_t filetime;
  } cases[] = {
      {"none", 0},
      {"133495560001234567", 133495560001234567ull}, // a FILETIME number as it is
      {"2024-01-12T18:00:00.1234567Z", 133495560001234567ull},
      {"2024-01-12T18:00:00.12345678Z", 133495560001234567ull}, // past 100 ns: cut
      {"2024-01-12T18:00:00.1234567", 133495560001234567ull},   // no Z: UTC all the same
      {"2024-01-12t18:00:00,1234567z", 133495560001234567ull},
      {"2024-01-12T19:30:00.1234567+01:30", 133495560001234567ull},
      {"2024-01-12T16:00:00.1234567-0200", 133495560001234567ull},
      {"1970-01-01T00:00:00Z", 116444736000000000ull},
      {"1601-01-01T00:00:00.0000001Z", 1},
      {"2000-02-29T23:59:59Z", 125963423990000000ull},
      {"9999-12-31T23:59:59.9999999Z", 2650467743999999999ull},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::error_code ec;
    EXPECT_EQ(lmolefio::parse_filetime(c.text, ec), c.filetime);
    EXPECT_FALSE(ec) << ec.message();
  }
  // Some of these only look valid: 00:30 at +01:00 on the first day of 1601 falls in 1600 once
  // turned into UTC, 18446744073709551616 is 2^64 and so one too large, and "None" fails because
  // the word is matched by case.
  for (const char *bad :
       {"", "yesterday", "2024-01-12", "2024-01-12T18:00", "2024-1-12T18:00:00Z",
        "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
        "2024-01-12T24:00:00Z", "2024-01-12T18:60:00Z", "2024-01-12T18:00:60Z",
        "1600-12-31T23:59:59Z", "1601-01-01T00:30:00+01:00", "2024-01-12T18:00:00.Z",
        "2024-01-12T18:00:00Zx", "2024-01-12T18:00:00+1", "18446744073709551616", "-5", "None"}) {
    SCOPED_TRACE(bad);
    std::error_code ec;
    lmolefio::parse_filetime(bad, ec);
    EXPECT_EQ(ec, errc::bad_time);
    lmolefio::parse_time(bad, ec);
    EXPECT_EQ(ec, errc::bad_time);
  }
  EXPECT_EQ(lmolefio::filetime_text(133495560001234567ull), "2024-01-12T18:00:00.1234567Z");
  EXPECT_EQ(lmolefio::filetime_text(1), "1601-01-01T00:00:00.0000001Z");
  EXPECT_EQ(lmolefio::filetime_text(0), "none");
  // Printing covers the whole unsigned range, with a five-digit year here, although from_filetime
  // stops at INT64_MAX.
  EXPECT_EQ(lmolefio::filetime_text(UINT64_MAX), "60056-05-28T05:36:10.9551615Z");
  // Printed text parses back to the same time; time points print as FILETIMEs do.
  for (const uint64_t ft : {uint64_t{1}, uint64_t{116444736000000000}, uint64_t{133495560001234567},
                            uint64_t{2650467743999999999}}) {
    EXPECT_EQ(lmolefio::parse_filetime(lmolefio::filetime_text(ft)), ft);
    EXPECT_EQ(lmolefio::time_text(*lmolefio::from_filetime(ft)), lmolefio::filetime_text(ft));
  }
  // "none" and "0" parse successfully to an empty optional; they are not errors, so the throwing
  // overload does not throw.
  EXPECT_FALSE(lmolefio::parse_time("none"));
  EXPECT_FALSE(lmolefio::parse_time("0"));
  EXPECT_EQ(lmolefio::parse_time("1970-01-01T00:00:00Z")->time_since_epoch().count(), 0);
  // The FILETIME epoch itself is a time, though the format stores it as not set.
  EXPECT_EQ(lmolefio::to_filetime(*lmolefio::parse_time("1601-01-01T00:00:00Z")), 0u);
  // A duration counts 100 ns ticks, so -1 is the last tick before 1970.
  EXPECT_EQ(lmolefio::time_text(lmolefio::time_point(lmolefio::duration(-1))),
            "1969-12-31T23:59:59.9999999Z");
  std::error_code ec;
  lmolefio::parse_time("9223372036854775808", ec); // a FILETIME, but past every time point
  EXPECT_EQ(ec, errc::bad_time);
  EXPECT_THROW(lmolefio::parse_time("later"), lmolefio::error);
}

TEST(CppTime, DurationsInIso8601OrSeconds) {
  using lmolefio::duration;
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // Whole days are split off and zero parts left out: 49 hours and 5 seconds become P2DT1H5S.
  // Fifteen ticks are 1.5 microseconds, hence 0.0000015.
  const struct {
    duration span;
    const char *text;
  } printed[] = {
      {duration(0), "PT0S"},
      {hours(1) + minutes(30), "PT1H30M"},
      {hours(24), "P1D"},
      {hours(49) + seconds(5), "P2DT1H5S"},
      {duration(15), "PT0.0000015S"},
      {seconds(90) + duration(5000000), "PT1M30.5S"},
      {-minutes(2), "-PT2M"},
  };
  for (const auto &c : printed) {
    EXPECT_EQ(lmolefio::duration_text(c.span), c.text);
    // Negative spans are printed but not parsed back here; the refusals below include a negative
    // number.
    if (c.span.count() >= 0) {
      EXPECT_EQ(lmolefio::parse_duration(c.text), c.span) << c.text;
    }
  }
  // The magnitude of INT64_MIN does not fit in a signed 64-bit value, so this guards the sign
  // handling at that extreme.
  EXPECT_EQ(lmolefio::duration_text(duration(INT64_MIN)).substr(0, 2), "-P");
  // Forms that are accepted but never printed: bare seconds, weeks, and hours past 24. P1W2DT3H
  // adds up to 168 + 48 + 3 = 219 hours.
  const struct {
    const char *text;
    duration span;
  } parsed[] = {
      {"5400", minutes(90)}, {"1.25", duration(12500000)},
      {"P1W", hours(168)},   {"P1W2DT3H", hours(168 + 48 + 3)},
      {"PT36H", hours(36)},  {"PT0.5S", duration(5000000)},
  };
  for (const auto &c : parsed)
    EXPECT_EQ(lmolefio::parse_duration(c.text), c.span) << c.text;
  // Units must follow their order without repeats, hours need the T before them, and only seconds
  // take a fraction. Years and months have no fixed length. The last two overflow: one as a
  // number, the other once weeks are turned into ticks.
  for (const char *bad : {"", "P", "PT", "P1H", "PT1D", "P1DT", "PT1M2H", "PT1.5M", "P1Y", "P1M",
                          "-5", "5s", "PT5", "P1D1D", "99999999999999999999", "P9999999999999W"}) {
    std::error_code ec;
    lmolefio::parse_duration(bad, ec);
    EXPECT_EQ(ec, errc::bad_duration) << bad;
  }
}

TEST(CppText, ClassIdsCodePagesAndFormatIds) {
  // The first three fields are stored little-endian, so 06 09 02 00 prints as 00020906; the last
  // eight bytes print in stored order.
  const lmolefio::clsid word = {0x06, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  EXPECT_EQ(lmolefio::clsid_text(word), "{00020906-0000-0000-C000-000000000046}");
  EXPECT_EQ(lmolefio::parse_clsid("{00020906-0000-0000-c000-000000000046}"), word);
  for (const char *bad :
       {"", "{00020906-0000-0000-C000-00000000004}", "{00020906-0000-0000-C000-0000000000G6}",
        "00020906-0000-0000-C000-000000000046", "{00020906+0000-0000-C000-000000000046}"}) {
    std::error_code ec;
    lmolefio::parse_clsid(bad, ec);
    EXPECT_EQ(ec, errc::bad_class_id) << bad;
  }
  // One table, the library's: also the numbers beyond the common ones.
  const struct {
    uint32_t cp;
    const char *name;
  } pages[] = {{1252, "windows-1252"}, {10000, "macintosh"},   {1200, "UTF-16LE"},
               {1361, "Johab"},        {12000, "UTF-32LE"},    {12001, "UTF-32BE"},
               {28593, "iso-8859-3"},  {28606, "iso-8859-16"}, {65001, "UTF-8"}};
  for (const auto &p : pages)
    EXPECT_EQ(lmolefio::code_page_name(p.cp), p.name) << p.cp;
  EXPECT_TRUE(lmolefio::code_page_name(28602).empty()); // ISO 8859-12 was never made
  EXPECT_TRUE(lmolefio::code_page_name(4242).empty());
  EXPECT_EQ(lmolefio::clsid_text(lmolefio::fmtid::summary),
            "{F29F85E0-4FF9-1068-AB91-08002B27B3D9}");
  EXPECT_EQ(lmolefio::clsid_text(lmolefio::fmtid::doc_summary),
            "{D5CDD502-2E9C-101B-9397-08002B2CF9AE}");
  EXPECT_EQ(lmolefio::clsid_text(lmolefio::fmtid::user_defined),
            "{D5CDD505-2E9C-101B-9397-08002B2CF9AE}");
  EXPECT_EQ(lmolefio::split_path(lmolefio::summary_stream),
            std::vector<units>{u"\x05SummaryInformation"});
  // The literal is split because D is a hex digit: written together, the escape would read as
  // \x05D. The S in the stream name above ends its escape by itself.
  EXPECT_EQ(lmolefio::split_path(lmolefio::doc_summary_stream),
            std::vector<units>{u"\x05"
                               u"DocumentSummaryInformation"});
}

// The slots underneath, as a C host sees them.
TEST(CppText, CodecAndCodePageSlotsRefuseNullArguments) {
  OLEExtInterface ext{};
  // This has to be an assertion that stops the test, since the calls below go through the table's
  // pointers.
  ASSERT_TRUE(OLE_EXT_HAS_SLOT(GetOLEExtInterface(&ext, sizeof ext), pOLEextCodePageName));
  const uint16_t unit = 'a';
  char text[4];
  EXPECT_EQ(ext.iOLEextUnitsToUtf8(nullptr, 1, text, sizeof text), -1);
  EXPECT_EQ(ext.iOLEextUnitsToUtf8(&unit, 1, nullptr, 4), -1);
  // A null buffer is allowed only with a capacity of 0, which asks for the length needed; the line
  // above pairs null with 4 and is refused.
  EXPECT_EQ(ext.iOLEextUnitsToUtf8(&unit, 1, nullptr, 0), 1);
  uint16_t out[2];
  EXPECT_EQ(ext.iOLEextUtf8ToUnits(nullptr, 1, out, 2, 0), -1);
  EXPECT_EQ(ext.iOLEextUtf8ToUnits("a", 1, out, 2, 2), -1); // an unknown flag
  EXPECT_EQ(ext.iOLEextUtf8ToUnits("\xED\xA0\x80", 3, out, 2, OLE_UTF8_SURROGATES), 1);
  // The C slot answers with a null pointer where it has no name, while the C++ code_page_name
  // returns an empty string for an unknown number.
  EXPECT_EQ(ext.pOLEextCodePageName(0), nullptr);
  EXPECT_STREQ(ext.pOLEextCodePageName(437), "IBM437");
}

} // namespace
