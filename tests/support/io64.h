// Test-local 64-bit I/O objects for the writer: one over a byte vector, and one over a file
// descriptor that leaves runs of zeros as holes, so that files of many GiB cost little disk.
#ifndef LMOLEFIO_TESTS_SUPPORT_IO64_H
#define LMOLEFIO_TESTS_SUPPORT_IO64_H

#include "lmolefio_ext.h"

#include <cstdint>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace olet {

// Shared slot plumbing: the object is the first member of its owner.
template <typename Owner> struct Io64Base {
  OLEIo64 record{};
  static Owner *self(OLEIo64 *io) { return static_cast<Owner *>(io->user); }
  static int32_t OLE_CALL readSlot(OLEIo64 *io, void *buffer, int32_t length) {
    return self(io)->read(buffer, length);
  }
  static int32_t OLE_CALL writeSlot(OLEIo64 *io, const void *buffer, int32_t length) {
    return self(io)->write(buffer, length);
  }
  static int64_t OLE_CALL seekSlot(OLEIo64 *io, int64_t offset, int32_t whence) {
    Owner *o = self(io);
    const int64_t base = whence == 0 ? 0 : whence == 1 ? o->position : whence == 2 ? o->size() : -1;
    if (base < 0 || base + offset < 0)
      return -1;
    o->position = base + offset;
    return o->position;
  }
  static int64_t OLE_CALL tellSlot(OLEIo64 *io) { return self(io)->position; }
  static int64_t OLE_CALL sizeSlot(OLEIo64 *io) { return self(io)->size(); }
  static int32_t OLE_CALL flushSlot(OLEIo64 *) { return 1; }
  void fill(Owner *owner) {
    record.structSize = sizeof(OLEIo64);
    record.user = owner;
    record.read = readSlot;
    record.write = writeSlot;
    record.seek = seekSlot;
    record.tell = tellSlot;
    record.size = sizeSlot;
    record.flush = flushSlot;
  }
};

// Bytes in memory. failWritesFrom: the write calls from that one on fail (0: none).
class MemIo64 : public Io64Base<MemIo64> {
public:
  MemIo64() { fill(this); }
  MemIo64(const MemIo64 &) = delete;
  MemIo64 &operator=(const MemIo64 &) = delete;
  OLEIo64 *io() { return &record; }

  int32_t read(void *buffer, int32_t length) {
    if (length < 0)
      return -1;
    int64_t n = static_cast<int64_t>(bytes.size()) - position;
    n = n < 0 ? 0 : (n > length ? length : n);
    std::memcpy(buffer, bytes.data() + position, static_cast<size_t>(n));
    position += n;
    return static_cast<int32_t>(n);
  }
  int32_t write(const void *buffer, int32_t length) {
    ++writes;
    if (length < 0 || (failWritesFrom > 0 && writes >= failWritesFrom))
      return 0;
    const size_t end = static_cast<size_t>(position) + static_cast<size_t>(length);
    if (end > bytes.size())
      bytes.resize(end);
    std::memcpy(bytes.data() + position, buffer, static_cast<size_t>(length));
    position += length;
    return 1;
  }
  int64_t size() const { return static_cast<int64_t>(bytes.size()); }

  std::vector<uint8_t> bytes;
  int64_t position = 0;
  long writes = 0;
  long failWritesFrom = 0;
};

// A file, written sparsely: a write whose bytes are all zero only moves the position, and the
// file is given its full length when the object ends (or by finish()).
class SparseFileIo64 : public Io64Base<SparseFileIo64> {
public:
  explicit SparseFileIo64(int fd) : fd_(fd) { fill(this); }
  ~SparseFileIo64() { finish(); }
  SparseFileIo64(const SparseFileIo64 &) = delete;
  SparseFileIo64 &operator=(const SparseFileIo64 &) = delete;
  OLEIo64 *io() { return &record; }

  int32_t read(void *buffer, int32_t length) {
    ssize_t n = pread(fd_, buffer, static_cast<size_t>(length), static_cast<off_t>(position));
    if (n < 0)
      return -1;
    position += n;
    return static_cast<int32_t>(n);
  }
  int32_t write(const void *buffer, int32_t length) {
    if (length < 0)
      return 0;
    const uint8_t *from = static_cast<const uint8_t *>(buffer);
    if (!allZero(from, static_cast<size_t>(length))) {
      size_t done = 0;
      while (done < static_cast<size_t>(length)) {
        ssize_t n = pwrite(fd_, from + done, static_cast<size_t>(length) - done,
                           static_cast<off_t>(position + static_cast<int64_t>(done)));
        if (n <= 0)
          return 0;
        done += static_cast<size_t>(n);
      }
      bytesStored += length;
    }
    position += length;
    if (position > end_)
      end_ = position;
    return 1;
  }
  int64_t size() const { return end_; }
  bool finish() { return ftruncate(fd_, static_cast<off_t>(end_)) == 0; }

  int64_t position = 0;
  int64_t bytesStored = 0;

private:
  static bool allZero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (p[i] != 0)
        return false;
    return true;
  }
  int fd_;
  int64_t end_ = 0;
};

} // namespace olet

#endif
