// Pieces shared by the host layer's I/O objects.
#ifndef LMOLEFIO_HOST_INTERNAL_H
#define LMOLEFIO_HOST_INTERNAL_H

#include <climits>
#include <cstdint>

namespace lmolefio_host {

// Positions live in 32 bits at the interface, so every object keeps them in 0 .. INT32_MAX.
constexpr int64_t kMaxPosition = INT32_MAX;

// What a seek's offset counts from: the start (0), the position (1) or the end (2); false for
// any other whence.
inline bool seekBase(int64_t current, int64_t size, int32_t whence, int64_t *base) {
  switch (whence) {
  case 0:
    *base = 0;
    return true;
  case 1:
    *base = current;
    return true;
  case 2:
    *base = size;
    return true;
  default:
    return false;
  }
}

// The position that seek(offset, whence) leads to from position current in an object of size
// bytes; false for an unknown whence or a result outside 0 .. kMaxPosition.
inline bool seekTarget(int64_t current, int64_t size, int32_t offset, int32_t whence,
                       int64_t *target) {
  int64_t base;
  if (!seekBase(current, size, whence, &base)) {
    return false;
  }
  const int64_t next = base + offset;
  if (next < 0 || next > kMaxPosition) {
    return false;
  }
  *target = next;
  return true;
}

// The 64-bit objects keep positions in 0 .. kMaxPosition64, so that a position plus any 32-bit
// count still fits.
constexpr int64_t kMaxPosition64 = INT64_MAX - INT32_MAX;

// As seekTarget, for a 64-bit offset, without overflow.
inline bool seekTarget64(int64_t current, int64_t size, int64_t offset, int32_t whence,
                         int64_t *target) {
  int64_t base;
  if (!seekBase(current, size, whence, &base)) {
    return false;
  }
  // base lies in 0 .. kMaxPosition64, so the sum leaves int64 only when offset is beyond it.
  if (offset > kMaxPosition64 - base || offset < -base) {
    return false;
  }
  *target = base + offset;
  return true;
}

} // namespace lmolefio_host

#endif
