// UTF-16 names to and from UTF-8.
#include "format/unicode.h"

namespace cfb {

namespace {

bool isHighSurrogate(uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

} // namespace

int32_t utf16ToUtf8(const uint16_t *units, size_t count, char *out, size_t capacity) {
  if (capacity == 0)
    return -1;
  size_t n = 0;
  auto put = [&](uint32_t byte) {
    if (n + 1 >= capacity)
      return false;
    out[n++] = static_cast<char>(byte);
    return true;
  };
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = units[i];
    if (isHighSurrogate(c) && i + 1 < count && isLowSurrogate(units[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      ++i;
    }
    bool ok;
    if (c < 0x80)
      ok = put(c);
    else if (c < 0x800)
      ok = put(0xC0 | (c >> 6)) && put(0x80 | (c & 0x3F));
    else if (c < 0x10000)
      ok = put(0xE0 | (c >> 12)) && put(0x80 | ((c >> 6) & 0x3F)) && put(0x80 | (c & 0x3F));
    else
      ok = put(0xF0 | (c >> 18)) && put(0x80 | ((c >> 12) & 0x3F)) &&
           put(0x80 | ((c >> 6) & 0x3F)) && put(0x80 | (c & 0x3F));
    if (!ok) {
      out[0] = '\0';
      return -1;
    }
  }
  out[n] = '\0';
  return static_cast<int32_t>(n);
}

int32_t utf8ToUtf16(const char *text, uint16_t *out, size_t capacity) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  size_t n = 0;
  while (*p != 0) {
    const uint32_t lead = *p++;
    uint32_t c;
    int more;
    uint32_t least;
    if (lead < 0x80) {
      c = lead;
      more = 0;
      least = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      c = lead & 0x1F;
      more = 1;
      least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      c = lead & 0x0F;
      more = 2;
      least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      c = lead & 0x07;
      more = 3;
      least = 0x10000;
    } else {
      return -1;
    }
    for (int k = 0; k < more; ++k) {
      if ((*p & 0xC0) != 0x80)
        return -1; // also stops at the terminating 0
      c = (c << 6) | (*p++ & 0x3Fu);
    }
    if (c < least || c > 0x10FFFF)
      return -1;
    if (c >= 0x10000) {
      if (n + 2 > capacity)
        return -1;
      c -= 0x10000;
      out[n++] = static_cast<uint16_t>(0xD800 + (c >> 10));
      out[n++] = static_cast<uint16_t>(0xDC00 + (c & 0x3FF));
    } else {
      if (n + 1 > capacity)
        return -1;
      out[n++] = static_cast<uint16_t>(c);
    }
  }
  return static_cast<int32_t>(n);
}

} // namespace cfb
