// Entry names as file names: what Windows refuses never comes out, every name comes back, and
// siblings that a folder folding case would take for one get file names of their own.
#include "lmolefio.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using lmolefio::units;

// Windows' rules for one file name, stated on their own: no forbidden or control character, no
// final dot or space, no device name with or without an extension.
std::string windowsRefuses(const std::string &file_name) {
  if (file_name.empty())
    return "empty";
  for (const unsigned char c : file_name)
    if (c < 0x20 || c == 0x7F ||
        std::string("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string::npos)
      return "forbidden character";
  if (file_name.back() == '.' || file_name.back() == ' ')
    return "final dot or space";
  std::string stem = file_name.substr(0, file_name.find('.'));
  while (!stem.empty() && stem.back() == ' ')
    stem.pop_back();
  for (char &c : stem)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char *device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (stem == device)
      return "device";
  if (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) {
    const std::string rest = stem.substr(3);
    if ((rest.size() == 1 && std::isdigit(static_cast<unsigned char>(rest[0])) != 0) ||
        rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3")
      return "device";
  }
  return "";
}

TEST(FileNames, SpellingOfOneName) {
  const struct {
    units name;
    const char *file_name;
  } cases[] = {
      {u"WordDocument", "WordDocument"},
      {u"\x05SummaryInformation", "%05SummaryInformation"},
      {u"\x01"
       u"CompObj",
       "%01CompObj"},
      {u"a\\b/c:d*e?f\"g<h>i|j", "a%5Cb%2Fc%3Ad%2Ae%3Ff%22g%3Ch%3Ei%7Cj"},
      {u"100%", "100%25"},
      {u"\u0085\u007F", "%85%7F"},
      {u"", "%00"},
      {u".", "%2E"},
      {u"..", ".%2E"},
      {u"end. ", "end.%20"},
      {u" lead", " lead"},
      {u"CON", "%43ON"},
      {u"nul.txt", "%6Eul.txt"},
      {u"Aux .tar.gz", "%41ux .tar.gz"},
      {u"COM1", "%43OM1"},
      {u"lpt9.doc", "%6Cpt9.doc"},
      {u"COM\u00B9", "%43OM\xC2\xB9"},
      {u"CONOUT$", "%43ONOUT$"},
      {u"CONSOLE", "CONSOLE"},
      {u"COM10", "COM10"},
      {u"xCON", "xCON"},
      {u"\u041E\u0442\u0447\u0451\u0442", "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {units{0xD800, u'x'}, "%uD800x"},
      {units{u'x', 0xDFFF}, "x%uDFFF"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(lmolefio::to_file_name(c.name), c.file_name);
    EXPECT_EQ(lmolefio::from_file_name(c.file_name), c.name) << c.file_name;
    EXPECT_EQ(windowsRefuses(c.file_name), "") << c.file_name;
  }
}

TEST(FileNames, EveryUnitAndRandomNamesComeBack) {
  // Stored names end at a unit 0, so none holds one.
  for (uint32_t u = 1; u <= 0xFFFF; ++u) {
    for (const units &name : {units(1, static_cast<char16_t>(u)),
                              units{u'A', static_cast<char16_t>(u)}, units(3, char16_t(u))}) {
      const std::string file_name = lmolefio::to_file_name(name);
      ASSERT_EQ(lmolefio::from_file_name(file_name), name) << file_name;
      ASSERT_EQ(windowsRefuses(file_name), "") << u;
    }
  }
  // Names of up to 31 units from the units that need care, and some that need none.
  const units alphabet = {u'.',   u' ',   u'%',   u'\\',  u':',   u'C',   u'o',
                          u'n',   u'N',   u'u',   u'l',   u'1',   0x00B9, 0x0001,
                          0x001F, 0x0085, 0xD83D, 0xDE00, 0xDFFF, 0x0451};
  std::mt19937 random(31);
  for (int i = 0; i < 20000; ++i) {
    units name(random() % 32, u'x');
    for (char16_t &u : name)
      u = alphabet[random() % alphabet.size()];
    const std::string file_name = lmolefio::to_file_name(name);
    ASSERT_EQ(lmolefio::from_file_name(file_name), name) << file_name;
    ASSERT_EQ(windowsRefuses(file_name), "") << file_name;
  }
}

TEST(FileNames, SiblingsThatFoldToOneGetNamesOfTheirOwn) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(lmolefio::to_file_names({u"a", u"A"}), (Names{"a", "%41"}));
  EXPECT_EQ(lmolefio::to_file_names({u"ab", u"AB", u"Ab", u"aB"}),
            (Names{"ab", "%41B", "%41%62", "%61B"}));
  // Case beyond ASCII, as the format folds it.
  EXPECT_EQ(lmolefio::to_file_names({u"\u0451", u"\u0401"}), (Names{"\xD1\x91", "%u0401"}));
  // A file of the caller's own beside them.
  EXPECT_EQ(lmolefio::to_file_names({u".OLEFIO-manifest", u"x"}, {".olefio-manifest"}),
            (Names{"%2EOLEFIO-manifest", "x"}));
  // A damaged file's copies of one name: two more get file names, a fourth clashes.
  EXPECT_EQ(lmolefio::to_file_names({u"Data", u"Data", u"Data", u"Data"}),
            (Names{"Data", "%44ata", "%44%61%74%61", "%44%61%74%61"}));
  // Names that do not clash keep their own spelling, whatever the order.
  EXPECT_EQ(lmolefio::to_file_names({u"CON", u"con.txt", u"b"}),
            (Names{"%43ON", "%63on.txt", "b"}));

  // Every case variant of a few names, in a shuffled order: distinct names, distinct file names
  // to a folder that folds case, each one coming back.
  std::vector<units> siblings;
  for (const units base : {u"abc", u"\u00E9t\u00E9", u"x.y", u"con"}) {
    for (unsigned mask = 0; mask < (1u << base.size()); ++mask) {
      units variant = base;
      for (size_t k = 0; k < base.size(); ++k)
        if ((mask >> k) & 1)
          variant[k] =
              base[k] == u'\u00E9' ? u'\u00C9' : static_cast<char16_t>(std::toupper(base[k]));
      siblings.push_back(variant);
    }
  }
  std::sort(siblings.begin(), siblings.end());
  siblings.erase(std::unique(siblings.begin(), siblings.end()), siblings.end());
  std::shuffle(siblings.begin(), siblings.end(), std::mt19937(7));
  const Names spelled = lmolefio::to_file_names(siblings);
  ASSERT_EQ(spelled.size(), siblings.size());
  for (size_t i = 0; i < spelled.size(); ++i) {
    EXPECT_EQ(lmolefio::from_file_name(spelled[i]), siblings[i]) << spelled[i];
    EXPECT_EQ(windowsRefuses(spelled[i]), "") << spelled[i];
    std::error_code ec;
    const units folded_i = lmolefio::from_utf8(spelled[i], ec);
    for (size_t j = 0; j < i; ++j)
      EXPECT_NE(lmolefio::compare_names(folded_i, lmolefio::from_utf8(spelled[j], ec)), 0)
          << spelled[i] << " and " << spelled[j];
  }
}

TEST(FileNames, WhatIsNotAFileNameOfTheSpelling) {
  for (const char *bad : {"%", "%4", "a%ZZ", "%u12", "%u12G4", "a%00", "%00%00", "\xFF", "\xC3"}) {
    std::error_code ec;
    lmolefio::from_file_name(bad, ec);
    EXPECT_EQ(ec, lmolefio::errc::bad_file_name) << bad;
  }
  EXPECT_THROW(lmolefio::from_file_name("50%"), lmolefio::error);
  // Taken as well as written: small hex digits, a needless escape, a name typed raw.
  EXPECT_EQ(lmolefio::from_file_name("%2e%u00e9%41"), u".\u00E9A");
  EXPECT_EQ(lmolefio::from_file_name("a:b."), u"a:b.");
}

} // namespace
