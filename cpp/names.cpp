// Names and paths in their escaped spelling, full and 8-bit, over the library's UTF-8 codec.
#include "state.h"

#include <algorithm>

namespace lmolefio {

namespace {

using detail::hexValue;
using detail::isHigh;
using detail::isLow;
using detail::kHex;

// Writes a fixed number of digits, highest first: for 0x2F and 2 digits the shifts are 4 and 0.
// Higher bits would be dropped, so 'x' needs a value below 0x100, which the callers' conditions
// ensure.
void appendHex(std::string &out, char kind, uint32_t value, int digits) {
  out += '\\';
  out += kind;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 15]);
}

bool isDots(std::u16string_view name) {
  return name == u"." || name == u"..";
}

// The escape at text[at] ('\'): its unit and length, or errc::bad_escape (a \u with wide false,
// too few hex digits) and errc::nul_in_name (a 0 unit, which stands for the empty name only).
uint32_t readEscape(std::string_view text, size_t at, bool wide, size_t *length,
                    std::error_code &ec) {
  const bool isWide = wide && at + 1 < text.size() && text[at + 1] == 'u';
  const size_t digits = isWide ? 4 : 2;
  // The last digit sits at at + 1 + digits and must lie inside the text. The loop below reads
  // digits only while ok holds, so a cut-off escape such as "\x4" is not read past its end.
  bool ok =
      at + 1 < text.size() && (text[at + 1] == 'x' || isWide) && at + 1 + digits < text.size();
  uint32_t value = 0;
  for (size_t k = 0; ok && k < digits; ++k) {
    const int v = hexValue(text[at + 2 + k]);
    ok = v >= 0;
    value = value * 16 + static_cast<uint32_t>(v);
  }
  if (!ok)
    return detail::failWith(ec, make_error_code(errc::bad_escape), 0u);
  if (value == 0)
    return detail::failWith(ec, make_error_code(errc::nul_in_name), 0u);
  *length = 2 + digits;
  return value;
}

// Splits path on '/' and turns each component into a name with unescape.
template <typename Name, typename Unescape>
std::vector<Name> splitWith(std::string_view path, std::error_code &ec, Unescape unescape) {
  ec.clear();
  std::vector<Name> names;
  // One leading and one trailing slash are optional: "/a/b/", "a/b" and "/a/b" give the same two
  // names. Both "" and "/" give an empty list, the root.
  size_t begin = path.empty() || path[0] != '/' ? 0 : 1;
  size_t end = path.size();
  if (end > begin && path[end - 1] == '/')
    --end;
  while (begin < end) {
    const size_t slash = path.find('/', begin);
    // find still sees the trailing slash that end leaves out, hence the stop at end.
    const size_t stop = slash == std::string_view::npos || slash > end ? end : slash;
    const std::string_view text = path.substr(begin, stop - begin);
    // Two slashes between names, as in "a//b", end here. An empty name has to be spelled \x00 in a
    // path.
    if (text.empty())
      return detail::failWith(ec, make_error_code(errc::empty_name), std::vector<Name>());
    // Tested on the spelling, before unescaping. A name that really is a dot passes in its escaped
    // form, which is how the escape functions write it.
    if (text == "." || text == "..")
      return detail::failWith(ec, make_error_code(errc::dot_name), std::vector<Name>());
    // Unescaping comes after the split, so an escaped slash stays inside its name and doesn't
    // start a new component.
    names.push_back(unescape(text, ec));
    if (ec)
      return {};
    begin = stop + 1;
  }
  return names;
}

// Puts a slash before each name, so the result starts with one, and an empty list gives "/", which
// splitWith turns back into an empty list.
template <typename Name, typename Escape>
std::string joinWith(const std::vector<Name> &names, Escape escape) {
  if (names.empty())
    return "/";
  std::string out;
  for (const Name &name : names) {
    out += '/';
    out += escape(name);
  }
  return out;
}

// The UTF-8 codec's slots, which a library of this version always fills.
bool haveCodec() {
  return OLE_EXT_HAS_SLOT(detail::tables().extFilled, iOLEextUtf8ToUnits);
}

// units into out through the library's codec.
void appendUtf8(std::string &out, std::u16string_view name) {
  static_assert(sizeof(char16_t) == sizeof(uint16_t));
  if (name.empty())
    return;
  // Text already in out is kept; the codec writes behind it.
  const size_t at = out.size();
  // At most three bytes a unit (a pair takes four for two), and the terminating 0.
  out.resize(at + name.size() * 3 + 1);
  const int64_t n = detail::tables().ext.iOLEextUnitsToUtf8(
      reinterpret_cast<const uint16_t *>(name.data()), name.size(), &out[at], out.size() - at);
  // Cuts the string to the bytes written, which removes the spare room. A negative result from the
  // codec appends nothing.
  out.resize(at + static_cast<size_t>(n < 0 ? 0 : n));
}

// UTF-8 text as units through the library's codec; errc::not_utf8 for other bytes.
void appendUnits(units &out, std::string_view text, bool surrogates, std::error_code &ec) {
  if (text.empty())
    return;
  // Remembered so that a failure can put out back to its former length. ec is set on failure but
  // not cleared on success; the callers clear it first.
  const size_t at = out.size();
  out.resize(at + text.size()); // never more units than bytes
  const int64_t n = detail::tables().ext.iOLEextUtf8ToUnits(
      text.data(), text.size(), reinterpret_cast<uint16_t *>(&out[at]), text.size(),
      surrogates ? OLE_UTF8_SURROGATES : 0);
  if (n < 0) {
    out.resize(at);
    ec = errc::not_utf8;
    return;
  }
  out.resize(at + static_cast<size_t>(n));
}

} // namespace

// An empty name needs no codec and gives an empty string even without one.
std::string to_utf8(std::u16string_view name) {
  if (!haveCodec() && !name.empty())
    throw error(make_error_code(errc::bad_state));
  std::string out;
  appendUtf8(out, name);
  return out;
}

// Passes true for surrogates, so the codec gets OLE_UTF8_SURROGATES here, unlike in unescape_name,
// where a surrogate needs an escape.
units from_utf8(std::string_view text, std::error_code &ec) {
  ec.clear();
  if (!haveCodec())
    return detail::failWith(ec, make_error_code(errc::bad_state), units());
  units name;
  appendUnits(name, text, true, ec);
  return ec ? units() : name;
}

// Like the other overloads without an error_code, this calls the one that has it and throws if ec
// was set.
units from_utf8(std::string_view text) {
  std::error_code ec;
  units name = from_utf8(text, ec);
  detail::throwIf(ec);
  return name;
}

// The empty name becomes \x00, a spelling free for this because readEscape refuses a zero unit
// elsewhere.
std::string escape_name(std::u16string_view name) {
  if (name.empty())
    return "\\x00";
  // "." and ".." would name the storage itself or its parent.
  const bool dots = isDots(name);
  std::string out;
  size_t run = 0; // start of the units not yet written, which need no escape
  for (size_t i = 0; i < name.size(); ++i) {
    const uint32_t u = name[i];
    // Tells surrogate pairs from lone halves. A low half counts as paired only while its high half
    // is still in the unwritten run, so a pair reaches the codec whole.
    const bool paired = (isHigh(u) && i + 1 < name.size() && isLow(name[i + 1])) ||
                        (isLow(u) && i > 0 && isHigh(name[i - 1]) && i - 1 >= run);
    // With dots set, every unit is escaped, so the result can't be read as "." or "..". The slash
    // would split a path and the backslash would start an escape.
    const bool control = dots || u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == '/' || u == '\\';
    if (!control && (paired || (!isHigh(u) && !isLow(u))))
      continue;
    // Writes the plain units before this one, then the escape. For a/b the slash at index 1 first
    // flushes "a", then is written as \x and two digits; run becomes 2 and the call after the loop
    // adds "b".
    appendUtf8(out, name.substr(run, i - run));
    if (control)
      appendHex(out, 'x', u, 2);
    else
      appendHex(out, 'u', u, 4);
    run = i + 1;
  }
  appendUtf8(out, name.substr(run));
  return out;
}

units unescape_name(std::string_view text, std::error_code &ec) {
  ec.clear();
  if (!haveCodec())
    return detail::failWith(ec, make_error_code(errc::bad_state), units());
  units name;
  // Only the whole text counts as the empty name; inside a longer text the same escape fails with
  // nul_in_name. An empty text also gives an empty name, without an error.
  if (text == "\\x00")
    return name;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      // The stretch up to the next backslash, or to the end when find returns npos, goes to the
      // codec in one piece, so sequences of several bytes aren't cut.
      const size_t stop = std::min(text.find('\\', i), text.size());
      // Surrogates come as \uNNNN only: raw text is UTF-8 proper.
      appendUnits(name, text.substr(i, stop - i), false, ec);
      if (ec)
        return units();
      i = stop;
      continue;
    }
    size_t length = 0;
    const uint32_t unit = readEscape(text, i, true, &length, ec);
    if (ec)
      return units();
    // One escape gives one unit, so a lone surrogate written by escape_name comes back unchanged.
    name.push_back(static_cast<char16_t>(unit));
    i += length;
  }
  return name;
}

units unescape_name(std::string_view text) {
  std::error_code ec;
  units name = unescape_name(text, ec);
  detail::throwIf(ec, text);
  return name;
}

// The lambda picks the overload with an error_code, so a bad component is reported through ec
// rather than thrown.
std::vector<units> split_path(std::string_view path, std::error_code &ec) {
  return splitWith<units>(
      path, ec, [](std::string_view text, std::error_code &e) { return unescape_name(text, e); });
}

std::vector<units> split_path(std::string_view path) {
  std::error_code ec;
  std::vector<units> names = split_path(path, ec);
  detail::throwIf(ec, path);
  return names;
}

std::string join_path(const std::vector<units> &names) {
  return joinWith(names, [](const units &name) { return escape_name(name); });
}

// Needs no codec: bytes from 0x7F up are escaped too, so the result is printable ASCII whatever
// code page the name is in.
std::string escape_name_8bit(std::string_view name) {
  if (name.empty())
    return "\\x00";
  const bool dots = name == "." || name == "..";
  std::string out;
  for (const char ch : name) {
    // As unsigned, a byte such as 0xE9 compares as 233; where char is signed it would be negative.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (dots || c < 0x20 || c >= 0x7F || c == '/' || c == '\\')
      appendHex(out, 'x', c, 2);
    else
      out.push_back(ch);
  }
  return out;
}

std::string unescape_name_8bit(std::string_view text, std::error_code &ec) {
  ec.clear();
  std::string name;
  if (text == "\\x00")
    return name;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      // Raw bytes are taken as they are, including those above 0x7E that escape_name_8bit would
      // have escaped.
      name.push_back(text[i++]);
      continue;
    }
    size_t length = 0;
    const uint32_t byte = readEscape(text, i, false, &length, ec);
    if (ec)
      return std::string();
    name.push_back(static_cast<char>(byte));
    i += length;
  }
  return name;
}

std::string unescape_name_8bit(std::string_view text) {
  std::error_code ec;
  std::string name = unescape_name_8bit(text, ec);
  detail::throwIf(ec, text);
  return name;
}

std::vector<std::string> split_path_8bit(std::string_view path, std::error_code &ec) {
  return splitWith<std::string>(path, ec, [](std::string_view text, std::error_code &e) {
    return unescape_name_8bit(text, e);
  });
}

std::vector<std::string> split_path_8bit(std::string_view path) {
  std::error_code ec;
  std::vector<std::string> names = split_path_8bit(path, ec);
  detail::throwIf(ec, path);
  return names;
}

std::string join_path_8bit(const std::vector<std::string> &names) {
  return joinWith(names, [](const std::string &name) { return escape_name_8bit(name); });
}

// Reduces the library's result to -1, 0 or 1. Lengths are passed in units, not bytes, and have to
// fit in int32_t.
int compare_names(std::u16string_view a, std::u16string_view b) noexcept {
  static_assert(sizeof(char16_t) == sizeof(uint16_t));
  const int32_t order = detail::tables().ext.iOLEextCompareNames(
      reinterpret_cast<const uint16_t *>(a.data()), static_cast<int32_t>(a.size()),
      reinterpret_cast<const uint16_t *>(b.data()), static_cast<int32_t>(b.size()));
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

} // namespace lmolefio
