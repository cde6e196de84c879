// Text in the code pages that property sets use, and its UTF-8: the cases both conversions
// (iconv, and the system's on Windows under Wine) must give alike.
#ifndef LMOLEFIO_TESTS_PROPERTIES_CODE_PAGE_CASES_H
#define LMOLEFIO_TESTS_PROPERTIES_CODE_PAGE_CASES_H

#include <cstdint>

namespace olet {

struct CodePageCase {
  uint32_t cp;
  const char *stored;
  const char *utf8;
};

inline const CodePageCase kCodePageCases[] = {
    {1252, "\x80 caf\xE9", "\xE2\x82\xAC caf\xC3\xA9"},
    {10000, "\x8A\xA5", "\xC3\xA4\xE2\x80\xA2"},           // ä• (Mac Roman)
    {65001, "\xE2\x9C\x93", "\xE2\x9C\x93"},               // ✓ as stored
    {1250, "\x8A\xE8", "\xC5\xA0\xC4\x8D"},                // Šč
    {932, "\x82\xA0\x83\x41", "\xE3\x81\x82\xE3\x82\xA2"}, // あア (Shift JIS)
    {1251, "\xCF\xF0\xE8", "\xD0\x9F\xD1\x80\xD0\xB8"},    // При
    {936, "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"}, // 你好 (GBK)
    {1253, "\xC1", "\xCE\x91"},                            // Α
    {949, "\xC7\xD1", "\xED\x95\x9C"},                     // 한
    {950, "\xA4\xA4", "\xE4\xB8\xAD"},                     // 中 (Big5)
    {20127, "plain", "plain"},
};

} // namespace olet

#endif
