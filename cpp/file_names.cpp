// Entry names as file names that Windows and POSIX systems both take, and back.
#include "state.h"

#include <set>

namespace lmolefio {

namespace {

using detail::hexValue;
using detail::isHigh;
using detail::isLow;
using detail::kHex;

// What no file name on Windows may hold, the escape itself, and the control units that the
// tool's paths escape too (so that a listing of the folder prints safely).
bool mustEscape(char16_t u) {
  switch (u) {
  case '%':
  case '\\':
  case '/':
  case ':':
  case '*':
  case '?':
  case '"':
  case '<':
  case '>':
  case '|':
    return true;
  default:
    return u < 0x20 || (u >= 0x7F && u <= 0x9F);
  }
}

// Units a clashing name keeps as they are: none that any case rule folds.
bool caseless(char16_t u) {
  return (u >= '0' && u <= '9') || (u >= 0x20 && u < 0x7F && !(u >= 'A' && u <= 'Z') &&
                                    !(u >= 'a' && u <= 'z') && !mustEscape(u));
}

char16_t asciiUpper(char16_t u) {
  return u >= 'a' && u <= 'z' ? static_cast<char16_t>(u - 'a' + 'A') : u;
}

// Windows takes these for devices whatever follows the first dot, and ignores the spaces before
// it: "nul", "Con.txt", "AUX .tar.gz", "COM¹" all name one.
bool isDevice(std::u16string_view name) {
  size_t end = name.find(u'.');
  if (end == std::u16string_view::npos)
    end = name.size();
  while (end > 0 && name[end - 1] == ' ')
    --end;
  std::u16string stem;
  for (size_t i = 0; i < end; ++i)
    stem.push_back(asciiUpper(name[i]));
  if (stem == u"CON" || stem == u"PRN" || stem == u"AUX" || stem == u"NUL" || stem == u"CONIN$" ||
      stem == u"CONOUT$")
    return true;
  if (stem.size() != 4 || (stem.compare(0, 3, u"COM") != 0 && stem.compare(0, 3, u"LPT") != 0))
    return false;
  const char16_t digit = stem[3];
  return (digit >= '0' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
}

void appendEscape(std::string &out, char16_t u) {
  out.push_back('%');
  if (u >= 0x100) {
    out.push_back('u');
    out.push_back(kHex[(u >> 12) & 15]);
    out.push_back(kHex[(u >> 8) & 15]);
  }
  out.push_back(kHex[(u >> 4) & 15]);
  out.push_back(kHex[u & 15]);
}

// How much of a name is escaped beyond what every name needs: nothing, its first unit, or every
// unit a case rule could fold.
enum class Spelling { plain, first, caseless };

std::string spell(std::u16string_view name, Spelling how) {
  if (name.empty())
    return "%00";
  const bool device = isDevice(name);
  auto escapeAt = [&](size_t i) {
    const char16_t u = name[i];
    return mustEscape(u) || (i == 0 && (device || how == Spelling::first)) ||
           (i + 1 == name.size() && (u == '.' || u == ' ')) ||
           (how == Spelling::caseless && !caseless(u));
  };
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t u = name[i];
    if (isHigh(u) && i + 1 < name.size() && isLow(name[i + 1])) {
      // A pair is written whole or as two escapes, never half of each.
      if (escapeAt(i) || escapeAt(i + 1)) {
        appendEscape(out, u);
        appendEscape(out, name[i + 1]);
      } else {
        out += to_utf8(name.substr(i, 2));
      }
      ++i;
    } else if (isHigh(u) || isLow(u) || escapeAt(i)) {
      appendEscape(out, u);
    } else {
      out += to_utf8(name.substr(i, 1));
    }
  }
  return out;
}

// File names ordered as Windows folders compare them, which fold case by the format's rule
// (Unicode simple upper-casing) give or take the odd letter; a clash escapes more, never less.
struct FoldedLess {
  bool operator()(const units &a, const units &b) const { return compare_names(a, b) < 0; }
};

units asUnits(const std::string &spelled) {
  std::error_code ignored;
  return from_utf8(spelled, ignored); // valid UTF-8: every surrogate was escaped
}

} // namespace

std::string to_file_name(std::u16string_view name) {
  return spell(name, Spelling::plain);
}

std::vector<std::string> to_file_names(const std::vector<units> &siblings,
                                       const std::vector<std::string> &reserved) {
  std::set<units, FoldedLess> taken;
  for (const std::string &name : reserved)
    taken.insert(asUnits(name));
  std::vector<std::string> out;
  out.reserve(siblings.size());
  for (const units &name : siblings) {
    std::string spelled;
    for (const Spelling how : {Spelling::plain, Spelling::first, Spelling::caseless}) {
      spelled = spell(name, how);
      if (taken.count(asUnits(spelled)) == 0)
        break;
    }
    // Only a third copy of one name gets here: the caller meets the file that is there.
    taken.insert(asUnits(spelled));
    out.push_back(std::move(spelled));
  }
  return out;
}

units from_file_name(std::string_view file_name, std::error_code &ec) {
  ec.clear();
  if (file_name == "%00")
    return {};
  units name;
  size_t literal = 0; // where the text since the last escape begins
  auto flush = [&](size_t end) {
    if (end > literal) {
      name += from_utf8(file_name.substr(literal, end - literal), ec);
      if (ec)
        ec = errc::bad_file_name;
    }
    return !ec;
  };
  for (size_t i = 0; i < file_name.size();) {
    if (file_name[i] != '%') {
      ++i;
      continue;
    }
    if (!flush(i))
      return {};
    const bool wide = i + 1 < file_name.size() && file_name[i + 1] == 'u';
    const size_t digits = wide ? 4 : 2;
    const size_t first = i + (wide ? 2 : 1);
    uint32_t value = 0;
    bool ok = first + digits <= file_name.size();
    for (size_t k = 0; ok && k < digits; ++k) {
      const int v = hexValue(file_name[first + k]);
      ok = v >= 0;
      value = value * 16 + static_cast<uint32_t>(v);
    }
    // %00 stands for the empty name only.
    if (!ok || value == 0)
      return detail::failWith(ec, errc::bad_file_name, units());
    name.push_back(static_cast<char16_t>(value));
    i = first + digits;
    literal = i;
  }
  if (!flush(file_name.size()))
    return {};
  return name;
}

units from_file_name(std::string_view file_name) {
  std::error_code ec;
  units name = from_file_name(file_name, ec);
  detail::throwIf(ec, file_name);
  return name;
}

} // namespace lmolefio
