// The writer's output stage: every byte of a new compound file goes through one OLEOutBuffer, a
// 64 KiB staging area in front of the host's I/O object. The file is written strictly front to
// back; nothing here seeks.
#ifndef LMOLEFIO_WRITER_OUT_BUFFER_H
#define LMOLEFIO_WRITER_OUT_BUFFER_H

#include "lmolefio.h"
#include "lmolefio_ext.h"

#include <cstdint>

class OLEOutBuffer {
public:
  static constexpr int32_t kCapacity = 0x10000;

  explicit OLEOutBuffer(OLEHostContext *host);
  // Writes out what is staged, closes the I/O object and releases the pool. The result of that
  // last flush is lost here; call finish() first to learn it.
  ~OLEOutBuffer();
  OLEOutBuffer(const OLEOutBuffer &) = delete;
  OLEOutBuffer &operator=(const OLEOutBuffer &) = delete;

  // Takes the I/O object, opening it first when it has no write slot. 0, OLEERR_IOOPEN or
  // OLEERR_NOMEMORY (the object is then kept, and closed at destruction).
  int32_t attach(OLEIoObject *io);
  // Takes a 64-bit I/O object, which the host opened and closes itself: it needs write, seek and
  // tell. 0, OLEERR_IOOPEN or OLEERR_NOMEMORY.
  int32_t attach64(OLEIo64 *target);
  bool attached() const { return io != nullptr || io64 != nullptr; }
  // Moves the output to offset 0 (for the header written last): true on success.
  bool seekToStart();
  // Hands the staged bytes to the I/O object. 0 or OLEERR_WRITE; after a failed write the staged
  // bytes are dropped, without an I/O object (or write slot) they are kept.
  int32_t flush();
  // Closes and forgets the I/O object.
  void close();
  // The last flush (when anything is staged) and the close: the end of the file. 0 or
  // OLEERR_WRITE.
  int32_t finish();

  int32_t putU8(uint32_t value) {
    if (capacity - used < 1) {
      int32_t status = flush();
      if (status != 0)
        return status;
    }
    buffer[used++] = static_cast<uint8_t>(value);
    return 0;
  }
  int32_t putU16(uint32_t value) {
    if (capacity - used < 2) {
      int32_t status = flush();
      if (status != 0)
        return status;
    }
    buffer[used++] = static_cast<uint8_t>(value);
    buffer[used++] = static_cast<uint8_t>(value >> 8);
    return 0;
  }
  int32_t putU32(uint32_t value) {
    if (capacity - used < 4) {
      int32_t status = flush();
      if (status != 0)
        return status;
    }
    buffer[used++] = static_cast<uint8_t>(value);
    buffer[used++] = static_cast<uint8_t>(value >> 8);
    buffer[used++] = static_cast<uint8_t>(value >> 16);
    buffer[used++] = static_cast<uint8_t>(value >> 24);
    return 0;
  }
  // A run of bytes, one block copy per buffer fill. A negative length or null data gives
  // OLEERR_WRITE and stages nothing.
  int32_t putBytes(const void *data, int32_t length);
  // count 32-bit values, little-endian, from values or (values null) all equal to fill: the
  // staging rules of putU32, one buffer fill at a time.
  int32_t putU32s(const int32_t *values, int32_t fill, int32_t count);
  // A run that the I/O object takes straight from data, in whole pages of the file, when it is
  // at least kDirectRun bytes (what is staged goes first); a shorter one is staged as by
  // putBytes.
  static constexpr int32_t kDirectRun = 16384;
  static constexpr int32_t kPage = 65536;
  int32_t putRun(const void *data, int32_t length);
  // count zero bytes (count <= 0 stages nothing), the same staging rules as putBytes.
  int32_t putZeros(int32_t count);
  // What both do: stage `remaining` bytes from `from`, or zeros when it is null.
  int32_t stage(const uint8_t *from, int32_t remaining);
  // Offset in the file at which the next staged byte will land: the I/O object's tell plus what
  // is staged.
  int64_t tell() const;

  OLEHostContext *host;
  OLEAllocator *pool = nullptr;
  uint8_t *buffer = nullptr;
  int32_t capacity = kCapacity;
  int32_t used = 0;
  OLEIoObject *io = nullptr;
  OLEIo64 *io64 = nullptr;

private:
  // The pool and the staging area, for either attach: 0 or OLEERR_NOMEMORY.
  int32_t makeStaging();
  // The host's write of either kind of I/O object: true when all length bytes went out.
  bool hostWrite(const void *data, int32_t length);
};

#endif
