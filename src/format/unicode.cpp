// UTF-16 units and code points to and from UTF-8.
#include "format/unicode.h"

#include <cstring>

namespace cfb {

namespace {

bool isHighSurrogate(uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

} // namespace

// Reads the lead byte before any length test, so *at must be below n. Each failure moves *at by
// one byte only, which lets a caller resume at the very next byte.
int32_t decodeUtf8(const uint8_t *text, size_t n, size_t *at, bool surrogates) {
  const uint32_t lead = text[*at];
  uint32_t c;
  size_t more;
  uint32_t least;
  if (lead < 0x80) {
    ++*at;
    return static_cast<int32_t>(lead);
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    c = lead & 0x1Fu, more = 1, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    c = lead & 0x0Fu, more = 2, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    c = lead & 0x07u, more = 3, least = 0x10000;
  } else {
    ++*at;
    return -1;
  }
  // n - *at counts the lead byte too, so it must exceed more: E2 82 at the end of the text leaves
  // 2 with more = 2 and is refused.
  if (n - *at <= more) {
    ++*at;
    return -1;
  }
  for (size_t k = 1; k <= more; ++k) {
    const uint32_t b = text[*at + k];
    if ((b & 0xC0) != 0x80) {
      ++*at;
      return -1;
    }
    c = (c << 6) | (b & 0x3Fu);
  }
  // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, below its least of 0x800,
  // and F4 90 80 80 to 0x110000.
  if (c < least || c > 0x10FFFF || (!surrogates && c >= 0xD800 && c <= 0xDFFF)) {
    ++*at;
    return -1;
  }
  *at += more + 1;
  return static_cast<int32_t>(c);
}

size_t encodeUtf8(uint32_t c, char out[4]) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

uint32_t nextUnitCodePoint(const uint16_t *units, size_t count, size_t *at) {
  const uint32_t u = units[*at];
  ++*at;
  // *at is already past the high surrogate here, so one that ends the units is returned as itself.
  // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
  if (isHighSurrogate(u) && *at < count && isLowSurrogate(units[*at]))
    return 0x10000 + ((u - 0xD800) << 10) + (units[(*at)++] - 0xDC00u);
  return u;
}

size_t unitsToUtf8(const uint16_t *units, size_t count, char *out, size_t capacity) {
  size_t n = 0;
  for (size_t i = 0; i < count;) {
    char bytes[4];
    const size_t k = encodeUtf8(nextUnitCodePoint(units, count, &i), bytes);
    // The strict comparison keeps one byte for the final 0. With capacity 4, "ab" and U+20AC, the
    // three bytes do not fit after n = 2: capacity drops to 3, the 0 goes to out[2] and 5 is
    // returned. The lowered capacity also keeps a later, shorter sequence from being written after
    // the gap.
    if (n + k < capacity)
      std::memcpy(out + n, bytes, k);
    else if (n < capacity)
      capacity = n + 1; // a sequence that does not fit whole is left out
    n += k;
  }
  if (capacity > 0)
    out[n < capacity ? n : capacity - 1] = '\0';
  return n;
}

int64_t utf8ToUnits(const char *text, size_t n, uint16_t *out, size_t capacity, bool surrogates) {
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(text);
  size_t units = 0;
  for (size_t at = 0; at < n;) {
    const int32_t decoded = decodeUtf8(bytes, n, &at, surrogates);
    if (decoded < 0)
      return -1;
    uint32_t c = static_cast<uint32_t>(decoded);
    if (c >= 0x10000) {
      c -= 0x10000;
      // A pair is stored whole or not at all, yet units grows either way, so capacity 0 measures
      // the text without writing.
      if (units + 2 <= capacity) {
        out[units] = static_cast<uint16_t>(0xD800 + (c >> 10));
        out[units + 1] = static_cast<uint16_t>(0xDC00 + (c & 0x3FF));
      }
      units += 2;
    } else {
      if (units < capacity)
        out[units] = static_cast<uint16_t>(c);
      ++units;
    }
  }
  return static_cast<int64_t>(units);
}

int32_t utf16ToUtf8(const uint16_t *units, size_t count, char *out, size_t capacity) {
  if (capacity == 0)
    return -1;
  const size_t n = unitsToUtf8(units, count, out, capacity);
  if (n >= capacity) {
    out[0] = '\0';
    return -1;
  }
  return static_cast<int32_t>(n);
}

int32_t utf8ToUtf16(const char *text, uint16_t *out, size_t capacity) {
  const int64_t n = utf8ToUnits(text, std::strlen(text), out, capacity, true);
  // When the text needs more than capacity units, out already holds those that fitted although -1
  // is returned.
  return n < 0 || static_cast<uint64_t>(n) > capacity ? -1 : static_cast<int32_t>(n);
}

} // namespace cfb
