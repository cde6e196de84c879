// The library's one UTF-8 codec: entry names as UTF-16 units to and from UTF-8 (their order is in
// format/names.h), and the code points underneath that the property sets' text conversions use.
//
// UTF-8 here is WTF-8 where a name holds an unpaired surrogate: the lone unit is written as the
// three bytes its code point would take (ED A0 80 to ED BF BF), so that every stored name has a
// UTF-8 spelling that converts back to the same units. A paired surrogate is always written as
// one four-byte sequence. Decoding takes those three-byte surrogates only where asked to: text
// that is to be stored as text (a property value) must be UTF-8 proper.
#ifndef LMOLEFIO_FORMAT_UNICODE_H
#define LMOLEFIO_FORMAT_UNICODE_H

#include <cstddef>
#include <cstdint>

namespace cfb {

// Longest UTF-8 (WTF-8) spelling of one unit: three bytes (a pair takes four for two units).
constexpr size_t kUtf8BytesPerUnit = 3;

// The code point of the UTF-8 sequence at text[*at] (text holds n bytes), and *at moved past it.
// -1 for bytes that are not UTF-8 (a bad lead or continuation byte, an overlong form, a code point
// past U+10FFFF, a sequence cut by the end; a surrogate code point unless surrogates is set), *at
// then moved one byte on.
int32_t decodeUtf8(const uint8_t *text, size_t n, size_t *at, bool surrogates);

// Writes the UTF-8 bytes of code point c (up to U+10FFFF; a surrogate in its three-byte form)
// to out and returns their count, 1 to 4.
size_t encodeUtf8(uint32_t c, char out[4]);

// The code point of units[*at] and *at moved past it: a high surrogate followed by a low one is
// their supplementary code point; any other unit, a lone surrogate included, is itself.
uint32_t nextUnitCodePoint(const uint16_t *units, size_t count, size_t *at);

// The UTF-8 spelling of count units: writes up to capacity - 1 bytes of it and a 0 byte to out
// (nothing when capacity is 0) and returns the length of the whole spelling, so that a result of
// capacity or more says the text was cut. A 0 unit is written as a 0 byte.
size_t unitsToUtf8(const uint16_t *units, size_t count, char *out, size_t capacity);

// The units of n bytes of UTF-8 text: writes up to capacity of them to out and returns the number
// the whole text takes, or -1 for text that is not UTF-8 (surrogates in their three-byte form
// are taken as those units only with surrogates set).
int64_t utf8ToUnits(const char *text, size_t n, uint16_t *out, size_t capacity, bool surrogates);

// Writes the UTF-8 spelling of count units to out (capacity bytes) followed by a 0 byte. Returns
// the number of bytes before the 0, or -1 when they do not fit (out then holds a 0 at its start).
int32_t utf16ToUtf8(const uint16_t *units, size_t count, char *out, size_t capacity);

// Reads NUL-terminated UTF-8 text into at most capacity units. Returns the number of units, or
// -1 for text that is not UTF-8 or that needs more than capacity units. Surrogates in their
// three-byte WTF-8 form are taken as those units.
int32_t utf8ToUtf16(const char *text, uint16_t *out, size_t capacity);

} // namespace cfb

#endif
