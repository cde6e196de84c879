// Code page conversions: iconv off Windows, the system's conversion on Windows (see code_page.h).
#include "properties/code_page.h"

#include "format/unicode.h"

#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <iconv.h>
#endif

namespace props {

namespace {

// Moves property-set text between its code page and UTF-8, appending to the caller's buffer.
// decodeText and encodeText pick the route by code page number: UTF-16 and UTF-8 are handled by
// the local routines, the rest by iconv or the Windows calls. Decoding puts U+FFFD in place of
// what it cannot read and reports that through a false result, so its output is usable either way.
// Encoding is strict: one bad sequence or one character without a counterpart fails the whole
// call. On Windows UTF-16 is the bridge, so decodeUnits and encodeUtf16 serve there too.
constexpr uint32_t kUtf16Le = 1200;
constexpr uint32_t kUtf16Be = 1201;
constexpr uint32_t kUtf8 = 65001;

const char kReplacement[] = "\xEF\xBF\xBD"; // U+FFFD

void appendCodePoint(uint32_t c, std::string *out) {
  // Four bytes hold the longest UTF-8 form, that of U+10000 and above; encodeUtf8 returns how many
  // of them it filled.
  char bytes[4];
  out->append(bytes, cfb::encodeUtf8(c, bytes));
}

// The code point at text[*at] (advancing *at), or -1 for bytes that are not UTF-8 (*at then
// moves one byte). Overlong forms, surrogates and code points past U+10FFFF are refused.
int32_t nextCodePoint(const uint8_t *text, size_t n, size_t *at) {
  return cfb::decodeUtf8(text, n, at, false);
}

// A refused byte advances the position by one, so decoding picks up again at the very next byte:
// 41 FF 42 gives "A", U+FFFD, "B" and the result false. The loop ends because each step moves at
// least one byte.
bool decodeUtf8(const uint8_t *bytes, size_t n, std::string *out) {
  bool clean = true;
  for (size_t at = 0; at < n;) {
    const int32_t c = nextCodePoint(bytes, n, &at);
    if (c < 0) {
      out->append(kReplacement);
      clean = false;
    } else {
      appendCodePoint(static_cast<uint32_t>(c), out);
    }
  }
  return clean;
}

bool decodeUnits(const uint8_t *bytes, size_t n, bool bigEndian, std::string *out) {
  // An odd length makes the result false at once. The last, half unit is dropped by the division
  // below and leaves no U+FFFD in the output.
  bool clean = (n % 2) == 0;
  const size_t count = n / 2;
  const auto unit = [&](size_t i) -> uint32_t {
    const uint8_t a = bytes[2 * i];
    const uint8_t b = bytes[2 * i + 1];
    return bigEndian ? (uint32_t{a} << 8) | b : (uint32_t{b} << 8) | a;
  };
  for (size_t i = 0; i < count; ++i) {
    const uint32_t u = unit(i);
    // The i + 1 < count test must come before unit(i + 1), or a high surrogate at the very end
    // would read past the input.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) <= 0xDFFF) {
      // Each half of the pair carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600. The extra ++i then skips the low half, which would otherwise be taken for an
      // unpaired one.
      appendCodePoint(0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00), out);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out->append(kReplacement);
      clean = false;
    } else {
      appendCodePoint(u, out);
    }
  }
  return clean;
}

// The bytes as ASCII, everything else U+FFFD: text of a code page nobody here can read.
void decodeUnknown(const uint8_t *bytes, size_t n, std::string *out) {
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] < 0x80)
      out->push_back(static_cast<char>(bytes[i]));
    else
      out->append(kReplacement);
  }
}

#ifndef _WIN32
// The iconv name of a code page, written into buffer when it follows the "CPnnn" pattern.
const char *iconvName(uint32_t cp, char *buffer, size_t capacity) {
  // The result is either a literal or buffer itself, so the caller's buffer must live as long as
  // the name is in use. These cases are the numbers whose names neither pattern below would
  // produce.
  switch (cp) {
  case 10000:
    return "MACINTOSH";
  case 10007:
    return "MAC-CYRILLIC";
  case 10017:
    return "MACUKRAINIAN";
  case 10029:
    return "MAC-CENTRALEUROPE";
  case 10079:
    return "MAC-IS";
  case 20127:
    return "ASCII";
  case 20866:
    return "KOI8-R";
  case 21866:
    return "KOI8-U";
  case 20932:
  case 51932:
    return "EUC-JP";
  case 51949:
    return "EUC-KR";
  case 50220:
  case 50221:
  case 50222:
    return "ISO-2022-JP";
  case 54936:
    return "GB18030";
  case 65000:
    return "UTF-7";
  case 12000:
    return "UTF-32LE";
  case 12001:
    return "UTF-32BE";
  default:
    break;
  }
  // The part number is the distance from 28590, so 28605 becomes "ISO-8859-15".
  if (cp >= 28591 && cp <= 28606) {
    std::snprintf(buffer, capacity, "ISO-8859-%u", static_cast<unsigned>(cp - 28590));
    return buffer;
  }
  if (cp == 0 || cp > 0xFFFF)
    return nullptr;
  std::snprintf(buffer, capacity, "CP%u", static_cast<unsigned>(cp));
  return buffer;
}

// Converts through iconv; each byte iconv refuses becomes U+FFFD (decoding) or fails (encoding).
bool convert(const char *to, const char *from, const uint8_t *bytes, size_t n, std::string *out,
             bool lenient) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1))
    return false;
  bool clean = true;
  // iconv takes a non-const input pointer although it does not alter the input bytes, hence the
  // cast.
  char *in = const_cast<char *>(reinterpret_cast<const char *>(bytes));
  size_t inLeft = n;
  char chunk[1024];
  while (inLeft > 0) {
    // The output window starts afresh on each pass; what the last pass produced has already been
    // appended to *out.
    char *outAt = chunk;
    size_t outLeft = sizeof chunk;
    const size_t result = iconv(cd, &in, &inLeft, &outAt, &outLeft);
    out->append(chunk, static_cast<size_t>(outAt - chunk));
    if (result != static_cast<size_t>(-1))
      continue;
    // A full chunk is no error: iconv has advanced in and inLeft past what it converted, so the
    // next pass carries on from there.
    if (errno == E2BIG)
      continue;
    // EILSEQ or EINVAL: a byte that is no text here, or a sequence cut by the end.
    clean = false;
    if (!lenient)
      break;
    // The replacement is written as UTF-8 bytes, so lenient is right only when the target is
    // UTF-8, as in decodeText.
    out->append(kReplacement);
    ++in;
    --inLeft;
    // Puts the converter back in its initial state, so that a shift begun before the bad byte does
    // not colour what follows.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Shift sequences that end the output (ISO-2022-JP, UTF-7).
  char *outAt = chunk;
  size_t outLeft = sizeof chunk;
  if (iconv(cd, nullptr, nullptr, &outAt, &outLeft) == static_cast<size_t>(-1))
    clean = false;
  out->append(chunk, static_cast<size_t>(outAt - chunk));
  iconv_close(cd);
  return clean;
}
#else
bool toWide(uint32_t cp, const uint8_t *bytes, size_t n, std::wstring *wide, DWORD flags) {
  // MultiByteToWideChar treats a zero length as an error, so empty input is answered here as
  // success.
  if (n == 0)
    return true;
  if (n > 0x7FFFFFFF)
    return false;
  const char *in = reinterpret_cast<const char *>(bytes);
  // The first call only measures, in wide characters; the second must fill exactly that number.
  const int length = MultiByteToWideChar(cp, flags, in, static_cast<int>(n), nullptr, 0);
  if (length <= 0)
    return false;
  wide->resize(static_cast<size_t>(length));
  return MultiByteToWideChar(cp, flags, in, static_cast<int>(n), &(*wide)[0], length) == length;
}
#endif

} // namespace

bool decodeUtf16(const uint8_t *bytes, size_t n, std::string *out) {
  return decodeUnits(bytes, n, false, out);
}

// The inverse of decodeUtf16, low byte first. U+1F600 leaves 0xF600 after subtracting 0x10000,
// which splits into 0x3D and 0x200 and is stored as D83D DE00. On a false result the units before
// the bad sequence are already in *out.
bool encodeUtf16(const std::string &text, std::vector<uint8_t> *out) {
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(text.data());
  const auto put = [&](uint32_t unit) {
    out->push_back(static_cast<uint8_t>(unit & 0xFF));
    out->push_back(static_cast<uint8_t>(unit >> 8));
  };
  for (size_t at = 0; at < text.size();) {
    const int32_t c = nextCodePoint(bytes, text.size(), &at);
    if (c < 0)
      return false;
    const uint32_t u = static_cast<uint32_t>(c);
    if (u >= 0x10000) {
      put(0xD800 + ((u - 0x10000) >> 10));
      put(0xDC00 + ((u - 0x10000) & 0x3FF));
    } else {
      put(u);
    }
  }
  return true;
}

bool decodeText(uint32_t cp, const uint8_t *bytes, size_t n, std::string *out) {
  if (cp == kUtf16Le)
    return decodeUnits(bytes, n, false, out);
  if (cp == kUtf16Be)
    return decodeUnits(bytes, n, true, out);
  if (cp == kUtf8)
    return decodeUtf8(bytes, n, out);
  // Empty input leaves ascii true, so it succeeds even for a code page number that no converter
  // knows.
  bool ascii = true;
  for (size_t i = 0; i < n && ascii; ++i)
    ascii = bytes[i] < 0x80;
  // ASCII reads the same in every code page that property sets use beside those above.
  if (ascii && cp != 65000 && cp != 12000 && cp != 12001) {
    out->append(reinterpret_cast<const char *>(bytes), n);
    return true;
  }
#ifndef _WIN32
  char buffer[24];
  const char *name = iconvName(cp, buffer, sizeof buffer);
  const size_t before = out->size();
  if (name != nullptr) {
    // Opening the converter once beforehand separates "no such converter", which falls through to
    // decodeUnknown, from a false result of convert, whose output is still good apart from the
    // replacements.
    const iconv_t probe = iconv_open("UTF-8", name);
    if (probe != reinterpret_cast<iconv_t>(-1)) {
      iconv_close(probe);
      return convert("UTF-8", name, bytes, n, out, true);
    }
  }
  out->resize(before);
  decodeUnknown(bytes, n, out);
  return false;
#else
  std::wstring wide;
  bool clean = toWide(cp, bytes, n, &wide, MB_ERR_INVALID_CHARS);
  // Some code pages take no flags; invalid bytes then come back as the system's replacement.
  if (!clean) {
    wide.clear();
    if (!toWide(cp, bytes, n, &wide, 0)) {
      decodeUnknown(bytes, n, out);
      return false;
    }
  }
  // Laid out low byte first, as decodeUnits expects with bigEndian false; it also joins the
  // surrogate pairs.
  std::vector<uint8_t> units(wide.size() * 2);
  for (size_t i = 0; i < wide.size(); ++i) {
    units[2 * i] = static_cast<uint8_t>(wide[i] & 0xFF);
    units[2 * i + 1] = static_cast<uint8_t>((wide[i] >> 8) & 0xFF);
  }
  // decodeUnits stands on the left of && so that it always runs: with clean first, a false value
  // would skip it and leave *out without the text.
  return decodeUnits(units.data(), units.size(), false, out) && clean;
#endif
}

bool encodeText(uint32_t cp, const std::string &text, std::vector<uint8_t> *out) {
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(text.data());
  if (cp == kUtf16Le)
    return encodeUtf16(text, out);
  // Checked first: nothing but UTF-8 goes in, whatever the converter would accept.
  for (size_t at = 0; at < text.size();)
    if (nextCodePoint(bytes, text.size(), &at) < 0)
      return false;
  if (cp == kUtf8) {
    out->insert(out->end(), bytes, bytes + text.size());
    return true;
  }
  // Code pages whose characters hold 0 bytes: a code page string of them could not be ended.
  if (cp == kUtf16Be || cp == 12000 || cp == 12001)
    return false;
#ifndef _WIN32
  char buffer[24];
  const char *name = iconvName(cp, buffer, sizeof buffer);
  // Collected apart from *out, because convert may have produced part of the text before it fails;
  // *out then stays untouched.
  std::string converted;
  if (name == nullptr || !convert(name, "UTF-8", bytes, text.size(), &converted, false))
    return false;
  out->insert(out->end(), converted.begin(), converted.end());
  return true;
#else
  std::vector<uint8_t> units;
  // The result can be ignored: the loop above has already established that text is valid UTF-8.
  encodeUtf16(text, &units);
  std::wstring wide(units.size() / 2, L'\0');
  for (size_t i = 0; i < wide.size(); ++i)
    wide[i] = static_cast<wchar_t>(units[2 * i] | (units[2 * i + 1] << 8));
  // WideCharToMultiByte returns 0 for an empty string, which the length test below would take for
  // a failure.
  if (wide.empty())
    return true;
  BOOL usedDefault = FALSE;
  const int length =
      WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                          nullptr, 0, nullptr, &usedDefault);
  if (length <= 0 || usedDefault)
    return false;
  std::string converted(static_cast<size_t>(length), '\0');
  if (WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                          &converted[0], length, nullptr, &usedDefault) != length ||
      usedDefault)
    return false;
  out->insert(out->end(), converted.begin(), converted.end());
  return true;
#endif
}

// A separate table from iconvName: these names are returned to the caller and are not used for
// converting here. They are static strings, not to be freed.
const char *codePageName(uint32_t cp) {
  switch (cp) {
  case 437:
    return "IBM437";
  case 850:
    return "ibm850";
  case 874:
    return "windows-874";
  case 932:
    return "shift_jis";
  case 936:
    return "gb2312";
  case 949:
    return "ks_c_5601-1987";
  case 950:
    return "big5";
  case 1200:
    return "UTF-16LE";
  case 1201:
    return "UTF-16BE";
  case 1250:
    return "windows-1250";
  case 1251:
    return "windows-1251";
  case 1252:
    return "windows-1252";
  case 1253:
    return "windows-1253";
  case 1254:
    return "windows-1254";
  case 1255:
    return "windows-1255";
  case 1256:
    return "windows-1256";
  case 1257:
    return "windows-1257";
  case 1258:
    return "windows-1258";
  case 1361:
    return "Johab";
  case 10000:
    return "macintosh";
  case 10007:
    return "x-mac-cyrillic";
  case 10029:
    return "x-mac-ce";
  case 12000:
    return "UTF-32LE";
  case 12001:
    return "UTF-32BE";
  case 20127:
    return "us-ascii";
  case 20866:
    return "koi8-r";
  case 21866:
    return "koi8-u";
  case 50220:
    return "iso-2022-jp";
  case 51932:
    return "euc-jp";
  case 51949:
    return "euc-kr";
  case 54936:
    return "GB18030";
  case 65000:
    return "utf-7";
  case 65001:
    return "UTF-8";
  default:
    break;
  }
  // Indexed by cp - 28591. There is no part 12 of ISO 8859, so its slot is null and 28602 yields
  // null like an unlisted number; removing the slot would shift parts 13 to 16.
  static const char *const kIso8859[] = {
      "iso-8859-1",  "iso-8859-2",  "iso-8859-3",  "iso-8859-4",  "iso-8859-5",  "iso-8859-6",
      "iso-8859-7",  "iso-8859-8",  "iso-8859-9",  "iso-8859-10", "iso-8859-11", nullptr,
      "iso-8859-13", "iso-8859-14", "iso-8859-15", "iso-8859-16"};
  if (cp >= 28591 && cp <= 28606)
    return kIso8859[cp - 28591];
  return nullptr;
}

} // namespace props
