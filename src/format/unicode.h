// Entry names as UTF-16 units, to and from UTF-8 (their order is in format/names.h).
//
// UTF-8 here is WTF-8 where a name holds an unpaired surrogate: the lone unit is written as the
// three bytes its code point would take (ED A0 80 to ED BF BF), so that every stored name has a
// UTF-8 spelling that converts back to the same units. A paired surrogate is always written as
// one four-byte sequence.
#ifndef LMOLEFIO_FORMAT_UNICODE_H
#define LMOLEFIO_FORMAT_UNICODE_H

#include <cstddef>
#include <cstdint>

namespace cfb {

// Longest UTF-8 (WTF-8) spelling of one unit: three bytes (a pair takes four for two units).
constexpr size_t kUtf8BytesPerUnit = 3;

// Writes the UTF-8 spelling of count units to out (capacity bytes) followed by a 0 byte. Returns
// the number of bytes before the 0, or -1 when they do not fit (out then holds a 0 at its start).
// A 0 unit is written as a 0 byte, which ends the text for a C reader.
int32_t utf16ToUtf8(const uint16_t *units, size_t count, char *out, size_t capacity);

// Reads NUL-terminated UTF-8 text into at most capacity units. Returns the number of units, or
// -1 for text that is not UTF-8 (a bad lead or continuation byte, an overlong form, a code point
// past U+10FFFF, a cut sequence) or that needs more than capacity units. Surrogates in their
// three-byte WTF-8 form are taken as those units.
int32_t utf8ToUtf16(const char *text, uint16_t *out, size_t capacity);

} // namespace cfb

#endif
