// Little- and big-endian field decoding, for every reader view of the file (the 32-bit context,
// the file model and the directory table each keep the file's byte order as a flag of its own).
#ifndef LMOLEFIO_READER_BYTE_ORDER_H
#define LMOLEFIO_READER_BYTE_ORDER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint32_t loadU16(bool littleEndian, const uint8_t *bytes) {
  return littleEndian ? bytes[0] + 256u * bytes[1] : bytes[1] + 256u * bytes[0];
}

inline uint32_t loadU32(bool littleEndian, const uint8_t *bytes) {
  if (littleEndian)
    return uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) |
           (uint32_t{bytes[3]} << 24);
  return uint32_t{bytes[3]} | (uint32_t{bytes[2]} << 8) | (uint32_t{bytes[1]} << 16) |
         (uint32_t{bytes[0]} << 24);
}

// Decodes count 32-bit fields stored in place at words into host values, in place: one pass per
// byte order, so that the compiler can do many at once (nothing to do where the orders agree).
inline void decodeU32Words(bool littleEndian, uint32_t *words, size_t count) {
  uint8_t *bytes = reinterpret_cast<uint8_t *>(words);
  const uint32_t probe = 1;
  uint8_t first = 0;
  std::memcpy(&first, &probe, 1);
  const bool hostLittle = first == 1;
  if (littleEndian == hostLittle)
    return;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t value = loadU32(littleEndian, bytes + 4 * i);
    std::memcpy(bytes + 4 * i, &value, 4);
  }
}

#endif
