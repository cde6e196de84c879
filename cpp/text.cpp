// Times, durations and class ids as text: the one grammar of each, printed and parsed.
#include "state.h"

#include <climits>
#include <cstdio>

namespace lmolefio {

namespace {

// FILETIME of 1970-01-01 UTC, and the units of a second and of a day.
constexpr int64_t kUnixEpoch = 116444736000000000;
constexpr int64_t kSecond = 10000000;
constexpr int64_t kDay = 86400 * kSecond;

struct Civil {
  int64_t year;
  unsigned month, day;
};

// The civil (proleptic Gregorian) date of a day counted from 1970-01-01, and back: the usual
// era arithmetic, exact for every day either way.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

unsigned daysInMonth(int64_t year, unsigned month) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// days since 1970 and the 100 ns units into that day, as ISO 8601 UTC.
std::string isoText(int64_t days, uint64_t inDay) {
  const Civil c = civilFromDays(days);
  const uint64_t seconds = inDay / kSecond;
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u.%07uZ",
                static_cast<long long>(c.year), c.month, c.day,
                static_cast<unsigned>(seconds / 3600), static_cast<unsigned>(seconds / 60 % 60),
                static_cast<unsigned>(seconds % 60), static_cast<unsigned>(inDay % kSecond));
  return text;
}

// A run of exactly count decimal digits at text[*at] as a number; false otherwise.
bool fixedDigits(std::string_view text, size_t *at, size_t count, unsigned *value) {
  if (text.size() - *at < count)
    return false;
  unsigned v = 0;
  for (size_t k = 0; k < count; ++k) {
    const char c = text[*at + k];
    if (c < '0' || c > '9')
      return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  *at += count;
  *value = v;
  return true;
}

bool allDigits(std::string_view text) {
  if (text.empty())
    return false;
  for (const char c : text)
    if (c < '0' || c > '9')
      return false;
  return true;
}

// A decimal number of at most 20 digits that fits 64 bits.
bool decimal(std::string_view text, uint64_t *value) {
  if (!allDigits(text) || text.size() > 20)
    return false;
  uint64_t v = 0;
  for (const char c : text) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10)
      return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

// Fraction digits after a '.' or ',' at text[*at] as 100 ns units (digits past the seventh are
// cut); 0 and *at unmoved when there is none, false for a separator without digits.
bool fraction(std::string_view text, size_t *at, uint64_t *out) {
  *out = 0;
  if (*at >= text.size() || (text[*at] != '.' && text[*at] != ','))
    return true;
  size_t i = *at + 1;
  uint64_t scale = kSecond / 10;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    *out += static_cast<uint64_t>(text[i] - '0') * scale;
    scale /= 10;
  }
  if (i == *at + 1)
    return false;
  *at = i;
  return true;
}

// ISO 8601 as 100 ns units since 1970 (UTC); false for other text or an impossible date.
bool parseIso(std::string_view text, int64_t *ticks) {
  size_t at = 0;
  unsigned year, month, day, hour, minute, second;
  const auto sep = [&](char c) {
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  };
  if (!fixedDigits(text, &at, 4, &year) || !sep('-') || !fixedDigits(text, &at, 2, &month) ||
      !sep('-') || !fixedDigits(text, &at, 2, &day) || !(sep('T') || sep('t')) ||
      !fixedDigits(text, &at, 2, &hour) || !sep(':') || !fixedDigits(text, &at, 2, &minute) ||
      !sep(':') || !fixedDigits(text, &at, 2, &second))
    return false;
  uint64_t part = 0;
  if (!fraction(text, &at, &part))
    return false;
  int64_t offset = 0; // minutes east of UTC
  if (sep('Z') || sep('z')) {
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const bool east = text[at++] == '+';
    unsigned oh = 0, om = 0;
    if (!fixedDigits(text, &at, 2, &oh))
      return false;
    sep(':'); // +HH:MM or +HHMM
    if (!fixedDigits(text, &at, 2, &om) || oh > 23 || om > 59)
      return false;
    offset = (east ? 1 : -1) * static_cast<int64_t>(oh * 60 + om);
  }
  if (at != text.size() || year < 1601 || month < 1 || month > 12 || day < 1 ||
      day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
    return false;
  const int64_t seconds =
      daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset * 60;
  *ticks = seconds * kSecond + static_cast<int64_t>(part);
  return *ticks >= -kUnixEpoch; // an offset may carry 1601-01-01 before the FILETIME epoch
}

} // namespace

std::optional<time_point> from_filetime(std::uint64_t filetime) noexcept {
  if (filetime == 0 || filetime > static_cast<uint64_t>(INT64_MAX))
    return std::nullopt;
  return time_point(duration(static_cast<int64_t>(filetime) - kUnixEpoch));
}

std::uint64_t to_filetime(time_point time) noexcept {
  const int64_t ticks = time.time_since_epoch().count();
  if (ticks < -kUnixEpoch)
    return 0;
  if (ticks > INT64_MAX - kUnixEpoch)
    return static_cast<uint64_t>(INT64_MAX);
  return static_cast<uint64_t>(ticks + kUnixEpoch);
}

std::string time_text(time_point time) {
  const int64_t ticks = time.time_since_epoch().count();
  int64_t days = ticks / kDay;
  int64_t inDay = ticks % kDay;
  if (inDay < 0) {
    inDay += kDay;
    --days;
  }
  return isoText(days, static_cast<uint64_t>(inDay));
}

std::string filetime_text(std::uint64_t filetime) {
  if (filetime == 0)
    return "none";
  // Days from 1601-01-01 to 1970-01-01: 134774.
  const uint64_t days = filetime / static_cast<uint64_t>(kDay);
  return isoText(static_cast<int64_t>(days) - 134774, filetime % static_cast<uint64_t>(kDay));
}

std::uint64_t parse_filetime(std::string_view text, std::error_code &ec) {
  ec.clear();
  if (text == "none")
    return 0;
  uint64_t number = 0;
  if (decimal(text, &number))
    return number;
  int64_t ticks = 0;
  if (!parseIso(text, &ticks))
    return detail::failWith(ec, make_error_code(errc::bad_time), uint64_t{0});
  return static_cast<uint64_t>(ticks + kUnixEpoch);
}

std::uint64_t parse_filetime(std::string_view text) {
  std::error_code ec;
  const uint64_t filetime = parse_filetime(text, ec);
  detail::throwIf(ec, text);
  return filetime;
}

std::optional<time_point> parse_time(std::string_view text, std::error_code &ec) {
  const uint64_t filetime = parse_filetime(text, ec);
  if (ec)
    return std::nullopt;
  // A FILETIME past 2^63 - 1 is no time point; text other than "none" that gives 0 is the
  // FILETIME epoch itself, which the format stores as not set.
  if (filetime > static_cast<uint64_t>(INT64_MAX))
    return detail::failWith(ec, make_error_code(errc::bad_time), std::optional<time_point>());
  if (filetime == 0 && text != "none" && text.find_first_not_of('0') != std::string_view::npos)
    return time_point(duration(-kUnixEpoch));
  return from_filetime(filetime);
}

std::optional<time_point> parse_time(std::string_view text) {
  std::error_code ec;
  std::optional<time_point> time = parse_time(text, ec);
  detail::throwIf(ec, text);
  return time;
}

std::string duration_text(duration span) {
  const int64_t ticks = span.count();
  // The magnitude without overflow, also for the most negative span.
  uint64_t left = ticks < 0 ? 0 - static_cast<uint64_t>(ticks) : static_cast<uint64_t>(ticks);
  std::string out = ticks < 0 ? "-P" : "P";
  const uint64_t part = left % static_cast<uint64_t>(kSecond);
  left /= static_cast<uint64_t>(kSecond);
  const uint64_t days = left / 86400, h = left / 3600 % 24, m = left / 60 % 60, s = left % 60;
  if (days > 0)
    out += std::to_string(days) + "D";
  if (h == 0 && m == 0 && s == 0 && part == 0)
    return days > 0 ? out : out + "T0S";
  out += "T";
  if (h > 0)
    out += std::to_string(h) + "H";
  if (m > 0)
    out += std::to_string(m) + "M";
  if (s > 0 || part > 0) {
    out += std::to_string(s);
    if (part > 0) {
      char digits[16];
      std::snprintf(digits, sizeof digits, ".%07u", static_cast<unsigned>(part));
      std::string f = digits;
      while (f.back() == '0')
        f.pop_back();
      out += f;
    }
    out += "S";
  }
  return out;
}

duration parse_duration(std::string_view text, std::error_code &ec) {
  ec.clear();
  const duration bad{0};
  uint64_t total = 0; // 100 ns units
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX);
  // Adds number units of scale; false past what a FILETIME holds.
  const auto add = [&](uint64_t number, uint64_t scale, uint64_t part) {
    if (number > (limit - part) / scale || total > limit - number * scale - part)
      return false;
    total += number * scale + part;
    return true;
  };
  size_t at = 0;
  const auto number = [&](uint64_t *value) {
    const size_t begin = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
      ++at;
    return at > begin && decimal(text.substr(begin, at - begin), value);
  };
  uint64_t value = 0, part = 0;
  if (!text.empty() && text[0] != 'P') {
    // Plain seconds, with a fraction.
    if (!number(&value) || !fraction(text, &at, &part) || at != text.size() ||
        !add(value, static_cast<uint64_t>(kSecond), part))
      return detail::failWith(ec, make_error_code(errc::bad_duration), bad);
    return duration(static_cast<int64_t>(total));
  }
  at = 1;
  bool inTime = false, any = false;
  // The designators in the order ISO 8601 has them; each at most once.
  const char *const order = "WDHMS";
  size_t next = 0;
  while (at < text.size()) {
    if (text[at] == 'T' && !inTime) {
      inTime = true;
      ++at;
      next = 2;
      if (at == text.size())
        return detail::failWith(ec, make_error_code(errc::bad_duration), bad);
      continue;
    }
    if (!number(&value) || !fraction(text, &at, &part) || at >= text.size())
      return detail::failWith(ec, make_error_code(errc::bad_duration), bad);
    const char designator = text[at++];
    size_t k = next;
    while (order[k] != '\0' && order[k] != designator)
      ++k;
    // W and D before T, H, M and S after it; a fraction on the seconds only.
    if (order[k] == '\0' || (k >= 2) != inTime || (part != 0 && designator != 'S'))
      return detail::failWith(ec, make_error_code(errc::bad_duration), bad);
    static const uint64_t kScale[5] = {7 * 86400, 86400, 3600, 60, 1};
    if (!add(value, kScale[k] * static_cast<uint64_t>(kSecond), part))
      return detail::failWith(ec, make_error_code(errc::bad_duration), bad);
    next = k + 1;
    any = true;
  }
  if (!any)
    return detail::failWith(ec, make_error_code(errc::bad_duration), bad);
  return duration(static_cast<int64_t>(total));
}

duration parse_duration(std::string_view text) {
  std::error_code ec;
  const duration span = parse_duration(text, ec);
  detail::throwIf(ec, text);
  return span;
}

namespace {
using detail::kHex;
// The byte of the stored class id that each pair of hex digits of the text gives: Data1, Data2
// and Data3 are stored little-endian, the last eight bytes in order.
const int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
} // namespace

std::string clsid_text(const clsid &b) {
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

clsid parse_clsid(std::string_view text, std::error_code &ec) {
  ec.clear();
  clsid id{};
  if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
      text[19] != '-' || text[24] != '-')
    return detail::failWith(ec, make_error_code(errc::bad_class_id), clsid{});
  size_t at = 1;
  for (int k = 0; k < 16; ++k) {
    if (text[at] == '-')
      ++at;
    unsigned value = 0;
    for (int d = 0; d < 2; ++d, ++at) {
      const char c = text[at];
      const int v = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                           : -1;
      if (v < 0)
        return detail::failWith(ec, make_error_code(errc::bad_class_id), clsid{});
      value = value * 16 + static_cast<unsigned>(v);
    }
    id[static_cast<size_t>(kOrder[k])] = static_cast<uint8_t>(value);
  }
  return id;
}

clsid parse_clsid(std::string_view text) {
  std::error_code ec;
  const clsid id = parse_clsid(text, ec);
  detail::throwIf(ec, text);
  return id;
}

std::string_view code_page_name(std::uint32_t code_page) noexcept {
  const detail::Tables &t = detail::tables();
  if (!OLE_EXT_HAS_SLOT(t.extFilled, pOLEextCodePageName))
    return {};
  const char *name = t.ext.pOLEextCodePageName(code_page);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

} // namespace lmolefio
