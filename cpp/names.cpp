// Names and paths in the tool's spelling, FILETIME and class id text.
#include "state.h"

#include <climits>

namespace lmolefio {

namespace {

const char kHex[] = "0123456789ABCDEF";

bool isHigh(uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLow(uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string &out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// One code point of UTF-8 text at at, advancing it; false for anything that is not UTF-8. A
// surrogate code point (a lone unit in its three-byte form) only with surrogates set: escaped
// text writes those \uNNNN.
bool decodeUtf8(std::string_view text, size_t &at, uint32_t &c, bool surrogates = false) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  int more;
  uint32_t least;
  if (lead < 0x80) {
    c = lead;
    more = 0;
    least = 0;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    c = lead & 0x1Fu;
    more = 1;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    c = lead & 0x0Fu;
    more = 2;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    c = lead & 0x07u;
    more = 3;
    least = 0x10000;
  } else {
    return false;
  }
  size_t i = at + 1;
  for (int k = 0; k < more; ++k, ++i) {
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
      return false;
    c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3Fu);
  }
  if (c < least || c > 0x10FFFF || (!surrogates && c >= 0xD800 && c <= 0xDFFF))
    return false;
  at = i;
  return true;
}

} // namespace

std::string escape_name(std::u16string_view name) {
  if (name.empty())
    return "\\x00";
  // "." and ".." would name the storage itself or its parent.
  const bool dots = name == u"." || name == u"..";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const uint32_t u = name[i];
    if (dots || u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == '/' || u == '\\') {
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else if (isHigh(u) && i + 1 < name.size() && isLow(name[i + 1])) {
      appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (name[i + 1] - 0xDC00u));
      ++i;
    } else if (isHigh(u) || isLow(u)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4)
        out.push_back(kHex[(u >> shift) & 15]);
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

units unescape_name(std::string_view text, std::error_code &ec) {
  ec.clear();
  units name;
  if (text == "\\x00")
    return name;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      uint32_t c = 0;
      if (!decodeUtf8(text, i, c))
        return detail::failWith(ec, errc::invalid_path, units());
      if (c >= 0x10000) {
        name.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
        name.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
      } else {
        name.push_back(static_cast<char16_t>(c));
      }
      continue;
    }
    const bool wide = i + 1 < text.size() && text[i + 1] == 'u';
    const size_t digits = wide ? 4 : 2;
    uint32_t value = 0;
    bool ok = i + 1 < text.size() && (text[i + 1] == 'x' || wide) && i + 1 + digits < text.size();
    for (size_t k = 0; ok && k < digits; ++k) {
      const int v = hexValue(text[i + 2 + k]);
      ok = v >= 0;
      value = value * 16 + static_cast<uint32_t>(v);
    }
    // \x00 stands for the empty name only.
    if (!ok || value == 0)
      return detail::failWith(ec, errc::invalid_path, units());
    name.push_back(static_cast<char16_t>(value));
    i += 2 + digits;
  }
  return name;
}

units unescape_name(std::string_view text) {
  std::error_code ec;
  units name = unescape_name(text, ec);
  detail::throwIf(ec, text);
  return name;
}

std::vector<units> split_path(std::string_view path, std::error_code &ec) {
  ec.clear();
  std::vector<units> names;
  size_t begin = path.empty() || path[0] != '/' ? 0 : 1;
  size_t end = path.size();
  if (end > begin && path[end - 1] == '/')
    --end;
  while (begin < end) {
    const size_t slash = path.find('/', begin);
    const size_t stop = slash == std::string_view::npos || slash > end ? end : slash;
    const std::string_view text = path.substr(begin, stop - begin);
    if (text.empty() || text == "." || text == "..")
      return detail::failWith(ec, errc::invalid_path, std::vector<units>());
    names.push_back(unescape_name(text, ec));
    if (ec)
      return {};
    begin = stop + 1;
  }
  return names;
}

std::vector<units> split_path(std::string_view path) {
  std::error_code ec;
  std::vector<units> names = split_path(path, ec);
  detail::throwIf(ec, path);
  return names;
}

std::string join_path(const std::vector<units> &names) {
  if (names.empty())
    return "/";
  std::string out;
  for (const units &name : names) {
    out += '/';
    out += escape_name(name);
  }
  return out;
}

units from_utf8(std::string_view text, std::error_code &ec) {
  ec.clear();
  units name;
  for (size_t i = 0; i < text.size();) {
    uint32_t c = 0;
    if (!decodeUtf8(text, i, c, true))
      return detail::failWith(ec, errc::invalid_path, units());
    if (c >= 0x10000) {
      name.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      name.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      name.push_back(static_cast<char16_t>(c));
    }
  }
  return name;
}

std::string to_utf8(std::u16string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const uint32_t u = name[i];
    if (isHigh(u) && i + 1 < name.size() && isLow(name[i + 1])) {
      appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (name[i + 1] - 0xDC00u));
      ++i;
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

int compare_names(std::u16string_view a, std::u16string_view b) noexcept {
  static_assert(sizeof(char16_t) == sizeof(uint16_t));
  const int32_t order = detail::tables().ext.iOLEextCompareNames(
      reinterpret_cast<const uint16_t *>(a.data()), static_cast<int32_t>(a.size()),
      reinterpret_cast<const uint16_t *>(b.data()), static_cast<int32_t>(b.size()));
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

namespace {
// FILETIME of 1970-01-01 UTC.
constexpr int64_t kUnixEpoch = 116444736000000000;
} // namespace

std::optional<time_point> from_filetime(std::uint64_t filetime) noexcept {
  if (filetime == 0 || filetime > static_cast<uint64_t>(INT64_MAX))
    return std::nullopt;
  return time_point(time_point::duration(static_cast<int64_t>(filetime) - kUnixEpoch));
}

std::uint64_t to_filetime(time_point time) noexcept {
  const int64_t ticks = time.time_since_epoch().count();
  if (ticks < -kUnixEpoch)
    return 0;
  if (ticks > INT64_MAX - kUnixEpoch)
    return static_cast<uint64_t>(INT64_MAX);
  return static_cast<uint64_t>(ticks + kUnixEpoch);
}

std::string clsid_text(const clsid &b) {
  // Data1, Data2 and Data3 are stored little-endian, the last eight bytes in order.
  static const int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string out = "{";
  for (int k = 0; k < 16; ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10)
      out += '-';
    const uint8_t byte = b[static_cast<size_t>(kOrder[k])];
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  out += '}';
  return out;
}

} // namespace lmolefio
