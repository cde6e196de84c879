// Little- and big-endian field decoding, for every reader view of the file (the 32-bit context,
// the file model and the directory table each keep the file's byte order as a flag of its own).
#ifndef LMOLEFIO_READER_BYTE_ORDER_H
#define LMOLEFIO_READER_BYTE_ORDER_H

#include <cstdint>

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

#endif
