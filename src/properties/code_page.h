// Text of a property set, between its code page and UTF-8.
//
// Off Windows the conversions go through iconv: the C library's converters (glibc ships every
// Windows, Macintosh and East Asian code page that property sets use), so the library carries no
// tables of its own and gains what the platform gains. On Windows the system's own conversion
// (MultiByteToWideChar, WideCharToMultiByte) is used, which knows exactly the code pages the
// files were made with. UTF-16 (1200, 1201) and UTF-8 (65001) are converted here on every
// platform.
#ifndef LMOLEFIO_PROPERTIES_CODE_PAGE_H
#define LMOLEFIO_PROPERTIES_CODE_PAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace props {

// Appends the UTF-8 form of n bytes of text in code page cp to *out. False when it did not
// convert cleanly (a code page the platform cannot convert, or bytes that are not text in it):
// each such byte, or the whole text for an unknown code page, is then U+FFFD, ASCII bytes
// excepted, so that nothing unbounded or invalid comes out.
bool decodeText(uint32_t cp, const uint8_t *bytes, size_t n, std::string *out);

// UTF-16LE units (n bytes) to UTF-8; an unpaired surrogate becomes U+FFFD (and false).
bool decodeUtf16(const uint8_t *bytes, size_t n, std::string *out);

// The bytes of UTF-8 text in code page cp (no terminating 0). False when text is not UTF-8, or
// holds a character that cp cannot store, or cp is not one the platform converts.
bool encodeText(uint32_t cp, const std::string &text, std::vector<uint8_t> *out);

// UTF-8 to UTF-16LE bytes; false when text is not UTF-8.
bool encodeUtf16(const std::string &text, std::vector<uint8_t> *out);

// The usual name of code page cp ("windows-1252", "macintosh", "UTF-16LE"), or null.
const char *codePageName(uint32_t cp);

} // namespace props

#endif
