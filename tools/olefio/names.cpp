/*
 * Turns entry names into printable text and back, once for byte strings and once for UTF-16 units.
 * Both views go through one path splitter, which is handed the view's unescape function, so their
 * paths obey the same slash and dot rules. Names are escaped before they are joined, and paths are
 * split before they are unescaped; that order is what lets a name contain '/'. The parsers may
 * leave partial output when they return false, so a result counts only on true.
 */
#include "names.h"

#include <cstddef>

namespace olefio {

namespace {

const char kHex[] = "0123456789ABCDEF";

void appendEscaped(std::string *out, unsigned char c) {
  out->push_back('\\');
  out->push_back('x');
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 15]);
}

// Takes digits of either case, though kHex writes capitals, and gives -1 for other characters,
// which the callers test for.
int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Folds a to z alone and asks no locale, so the sort order is the same on every machine.
unsigned char foldToCapital(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

} // namespace

std::string escapeName(const std::string &raw) {
  std::string out;
  if (raw.empty())
    return "\\x00";
  // "." and ".." would name the folder itself or its parent.
  const bool dots = raw == "." || raw == "..";
  for (const char ch : raw) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // With dots set the ordinary '.' is escaped too, so ".." becomes \x2E\x2E, while "a.b" stays
    // as it is.
    if (dots || c < 0x20 || c >= 0x7F || c == '/' || c == '\\')
      appendEscaped(&out, c);
    else
      out.push_back(ch);
  }
  return out;
}

bool unescapeName(const std::string &text, std::string *raw, std::string *why) {
  raw->clear();
  // This spelling is tested as a whole before the loop, because the loop refuses a zero value. raw
  // is already empty, which is the answer.
  if (text == "\\x00")
    return true;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      raw->push_back(text[i]);
      continue;
    }
    // i + 3 is the index of the second digit. The length test stands first so that the reads after
    // it stay inside text: "\x4" has size 3 and is refused at i = 0.
    if (i + 3 >= text.size() || text[i + 1] != 'x' || hexValue(text[i + 2]) < 0 ||
        hexValue(text[i + 3]) < 0) {
      *why = "'\\' must start \\xNN (two hex digits)";
      return false;
    }
    const int value = hexValue(text[i + 2]) * 16 + hexValue(text[i + 3]);
    if (value == 0) {
      *why = "\\x00 stands for the empty name only";
      return false;
    }
    raw->push_back(static_cast<char>(value));
    // Skips three characters; the loop's own step passes the fourth.
    i += 3;
  }
  return true;
}

int compareNames(const std::string &a, const std::string &b) {
  // Length decides before content, so "b" sorts ahead of "aa".
  if (a.size() != b.size())
    return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = foldToCapital(static_cast<unsigned char>(a[i]));
    const unsigned char y = foldToCapital(static_cast<unsigned char>(b[i]));
    if (x != y)
      return x < y ? -1 : 1;
  }
  // Reached when the names are equal under folding. Raw bytes break the tie: "A" (0x41) comes
  // before "a" (0x61).
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (x != y)
      return x < y ? -1 : 1;
  }
  return 0;
}

namespace {

// Splits path on '/' and turns each component into a name with unescape.
template <typename Name, typename Unescape>
bool splitWith(const std::string &path, std::vector<Name> *names, std::string *why,
               Unescape unescape) {
  names->clear();
  // One slash is dropped at either end, no more: "/a/" gives the name a, while "//a" and "a//b"
  // leave an empty component and are refused below.
  size_t begin = path.empty() || path[0] != '/' ? 0 : 1;
  size_t end = path.size();
  if (end > begin && path[end - 1] == '/')
    --end;
  if (begin >= end)
    return true;
  while (true) {
    const size_t slash = path.find('/', begin);
    const size_t stop = slash == std::string::npos || slash > end ? end : slash;
    const std::string text = path.substr(begin, stop - begin);
    if (text.empty()) {
      *why = "empty name in path (write the empty name as \\x00)";
      return false;
    }
    // The test is on the text before unescaping, so an entry really named "." can still be reached
    // as \x2E.
    if (text == "." || text == "..") {
      *why = "'" + text + "' in path (write a name '.' as \\x2E)";
      return false;
    }
    Name name;
    if (!unescape(text, &name, why))
      return false;
    names->push_back(name);
    if (stop == end)
      return true;
    begin = stop + 1;
  }
}

} // namespace

bool splitPath(const std::string &path, std::vector<std::string> *names, std::string *why) {
  return splitWith(path, names, why, unescapeName);
}

std::string joinPath(const std::vector<std::string> &names) {
  if (names.empty())
    return "/";
  std::string out;
  for (const std::string &name : names) {
    out += '/';
    out += escapeName(name);
  }
  return out;
}

namespace {

void appendUnitEscape(std::string *out, uint16_t unit) {
  out->push_back('\\');
  out->push_back('u');
  for (int shift = 12; shift >= 0; shift -= 4)
    out->push_back(kHex[(unit >> shift) & 15]);
}

// Does not refuse surrogates: they come out in three bytes, which unitsToUtf8 relies on. The
// character 0xE9 becomes C3 A9.
void appendUtf8(std::string *out, uint32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isHigh(uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLow(uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// One code point of UTF-8 text at *at, advancing it; false for anything that is not UTF-8
// (surrogate code points included: they are written \uNNNN).
bool decodeUtf8(const std::string &text, size_t *at, uint32_t *c) {
  const unsigned char lead = static_cast<unsigned char>(text[*at]);
  int more;
  // The smallest code point that needs this many bytes. It catches overlong forms: E0 80 80
  // decodes to 0, which is below 0x800, and is refused.
  uint32_t least;
  if (lead < 0x80) {
    *c = lead;
    more = 0;
    least = 0;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    *c = lead & 0x1Fu;
    more = 1;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    *c = lead & 0x0Fu;
    more = 2;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    *c = lead & 0x07u;
    more = 3;
    least = 0x10000;
  } else {
    return false;
  }
  // Works on a copy of the position, so *at moves only on success.
  size_t i = *at + 1;
  for (int k = 0; k < more; ++k, ++i) {
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
      return false;
    *c = (*c << 6) | (static_cast<unsigned char>(text[i]) & 0x3Fu);
  }
  if (*c < least || *c > 0x10FFFF || (*c >= 0xD800 && *c <= 0xDFFF))
    return false;
  *at = i;
  return true;
}

} // namespace

std::string escapeUnits(const Units &units) {
  if (units.empty())
    return "\\x00";
  const bool dots = (units.size() == 1 && units[0] == '.') ||
                    (units.size() == 2 && units[0] == '.' && units[1] == '.');
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    const uint32_t u = units[i];
    if (dots || u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == '/' || u == '\\') {
      // The cast loses nothing, since units on this branch are at most 0x9F: dots, controls, '/'
      // and '\'.
      appendEscaped(&out, static_cast<unsigned char>(u));
    } else if (isHigh(u) && i + 1 < units.size() && isLow(units[i + 1])) {
      // Joins a pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // second unit is then skipped.
      appendUtf8(&out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
      ++i;
    } else if (isHigh(u) || isLow(u)) {
      appendUnitEscape(&out, static_cast<uint16_t>(u));
    } else {
      appendUtf8(&out, u);
    }
  }
  return out;
}

bool unescapeUnits(const std::string &text, Units *units, std::string *why) {
  units->clear();
  if (text == "\\x00")
    return true;
  // The loop has no step of its own: decodeUtf8 moves i past a character, and an escape moves it
  // by 4 or 6.
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      uint32_t c = 0;
      if (!decodeUtf8(text, &i, &c)) {
        *why = "not UTF-8 (write other units as \\uNNNN, or see --8bit)";
        return false;
      }
      if (c >= 0x10000) {
        // Splits a code point back into a pair: 0x1F600 less 0x10000 is 0xF600, whose upper bits
        // give D83D and lower ten bits DE00.
        units->push_back(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
        units->push_back(static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
      } else {
        units->push_back(static_cast<uint16_t>(c));
      }
      continue;
    }
    const bool wide = i + 1 < text.size() && text[i + 1] == 'u';
    const size_t digits = wide ? 4 : 2;
    uint32_t value = 0;
    // i + 1 + digits is the index of the last digit, so an escape cut short by the end of the text
    // fails here, before a digit is read.
    bool ok = i + 1 < text.size() && (text[i + 1] == 'x' || wide) && i + 1 + digits < text.size();
    for (size_t k = 0; ok && k < digits; ++k) {
      const int v = hexValue(text[i + 2 + k]);
      ok = v >= 0;
      // A bad digit makes v -1 and value meaningless, but ok is false by then and value is not
      // used.
      value = value * 16 + static_cast<uint32_t>(v);
    }
    if (!ok) {
      *why = "'\\' must start \\xNN or \\uNNNN (hex digits)";
      return false;
    }
    if (value == 0) {
      *why = "\\x00 stands for the empty name only";
      return false;
    }
    units->push_back(static_cast<uint16_t>(value));
    i += 2 + digits;
  }
  return true;
}

bool splitUnitPath(const std::string &path, std::vector<Units> *names, std::string *why) {
  return splitWith(path, names, why, unescapeUnits);
}

std::string joinUnitPath(const std::vector<Units> &names) {
  if (names.empty())
    return "/";
  std::string out;
  for (const Units &name : names) {
    out += '/';
    out += escapeUnits(name);
  }
  return out;
}

// Escapes nothing, unlike escapeUnits, because the result is for the library and not for display.
std::string unitsToUtf8(const Units &units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    const uint32_t u = units[i];
    if (isHigh(u) && i + 1 < units.size() && isLow(units[i + 1])) {
      appendUtf8(&out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
      ++i;
    } else {
      // A surrogate without its partner lands here too: D800 becomes ED A0 80.
      appendUtf8(&out, u);
    }
  }
  return out;
}

} // namespace olefio
