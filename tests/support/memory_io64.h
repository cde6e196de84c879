// An in-memory OLEIo64 that can record every write and flush, for the update tests: the log of a
// change replays onto a copy of the original file, whole or cut at any point.
#ifndef LMOLEFIO_TESTS_SUPPORT_MEMORY_IO64_H
#define LMOLEFIO_TESTS_SUPPORT_MEMORY_IO64_H

#include "lmolefio_ext.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace olet {

class MemoryIo64 {
public:
  // One logged operation: a write of bytes at offset, or a flush (flush true, no bytes).
  struct Op {
    bool flush;
    uint64_t offset;
    std::vector<uint8_t> bytes;
  };

  explicit MemoryIo64(std::vector<uint8_t> bytes = {}) : bytes_(std::move(bytes)) {
    std::memset(&record_, 0, sizeof record_);
    record_.io.structSize = sizeof(OLEIo64);
    record_.io.read = &MemoryIo64::readSlot;
    record_.io.write = &MemoryIo64::writeSlot;
    record_.io.seek = &MemoryIo64::seekSlot;
    record_.io.tell = &MemoryIo64::tellSlot;
    record_.io.size = &MemoryIo64::sizeSlot;
    record_.io.flush = &MemoryIo64::flushSlot;
    record_.io.truncate = &MemoryIo64::truncateSlot;
    record_.io.lock = &MemoryIo64::lockSlot;
    record_.self = this;
  }
  MemoryIo64(const MemoryIo64 &) = delete;
  MemoryIo64 &operator=(const MemoryIo64 &) = delete;

  OLEIo64 *io() { return &record_.io; }
  std::vector<uint8_t> &bytes() { return bytes_; }
  const std::vector<Op> &log() const { return log_; }
  uint64_t written() const { return written_; }
  int writes() const { return writes_; }
  // The nth write from now on (1-based) and every later one fail; 0 clears.
  void failWritesFrom(int n) { failFrom_ = n == 0 ? 0 : writes_ + n; }
  // The nth write from now on (1-based) reports success but stores nothing, as a host that loses
  // a write would; 0 clears.
  void loseWrite(int n) { lose_ = n == 0 ? 0 : writes_ + n; }
  int truncations() const { return truncations_; }
  bool held() const { return held_; }

  // Applies a write to an image as the file would take it.
  static void apply(std::vector<uint8_t> &image, uint64_t offset, const uint8_t *data,
                    size_t length) {
    if (image.size() < offset + length)
      image.resize(static_cast<size_t>(offset + length), 0);
    std::memcpy(image.data() + offset, data, length);
  }

private:
  struct Record {
    OLEIo64 io;
    MemoryIo64 *self;
  };
  static MemoryIo64 *of(OLEIo64 *io) { return reinterpret_cast<Record *>(io)->self; }

  static int32_t OLE_CALL readSlot(OLEIo64 *io, void *buffer, int32_t length) {
    MemoryIo64 *m = of(io);
    if (length < 0)
      return -1;
    const uint64_t have = m->pos_ >= m->bytes_.size() ? 0 : m->bytes_.size() - m->pos_;
    const size_t n = static_cast<size_t>(have < static_cast<uint64_t>(length) ? have : length);
    if (n > 0)
      std::memcpy(buffer, m->bytes_.data() + m->pos_, n);
    m->pos_ += n;
    return static_cast<int32_t>(n);
  }
  static int32_t OLE_CALL writeSlot(OLEIo64 *io, const void *buffer, int32_t length) {
    MemoryIo64 *m = of(io);
    ++m->writes_;
    if (length < 0 || (m->failFrom_ != 0 && m->writes_ >= m->failFrom_))
      return 0;
    const auto *p = static_cast<const uint8_t *>(buffer);
    if (m->writes_ == m->lose_) {
      m->pos_ += static_cast<uint64_t>(length);
      return 1;
    }
    apply(m->bytes_, m->pos_, p, static_cast<size_t>(length));
    m->log_.push_back({false, m->pos_, std::vector<uint8_t>(p, p + length)});
    m->pos_ += static_cast<uint64_t>(length);
    m->written_ += static_cast<uint64_t>(length);
    return 1;
  }
  static int64_t OLE_CALL seekSlot(OLEIo64 *io, int64_t offset, int32_t whence) {
    MemoryIo64 *m = of(io);
    const int64_t base = whence == 0   ? 0
                         : whence == 1 ? static_cast<int64_t>(m->pos_)
                         : whence == 2 ? static_cast<int64_t>(m->bytes_.size())
                                       : -1;
    if (base < 0 || base + offset < 0)
      return -1;
    m->pos_ = static_cast<uint64_t>(base + offset);
    return base + offset;
  }
  static int64_t OLE_CALL tellSlot(OLEIo64 *io) { return static_cast<int64_t>(of(io)->pos_); }
  static int64_t OLE_CALL sizeSlot(OLEIo64 *io) {
    return static_cast<int64_t>(of(io)->bytes_.size());
  }
  static int32_t OLE_CALL flushSlot(OLEIo64 *io) {
    of(io)->log_.push_back({true, 0, {}});
    return 1;
  }

  static int32_t OLE_CALL truncateSlot(OLEIo64 *io, int64_t length) {
    MemoryIo64 *m = of(io);
    if (length < 0)
      return 0;
    m->bytes_.resize(static_cast<size_t>(length), 0);
    ++m->truncations_;
    return 1;
  }
  static int32_t OLE_CALL lockSlot(OLEIo64 *io, int32_t mode, int32_t) {
    MemoryIo64 *m = of(io);
    if (mode == OLE_IO64_LOCK && m->held_)
      return OLEERR_LOCKED;
    m->held_ = mode == OLE_IO64_LOCK;
    return 0;
  }

  Record record_;
  std::vector<uint8_t> bytes_;
  uint64_t pos_ = 0;
  std::vector<Op> log_;
  uint64_t written_ = 0;
  int writes_ = 0;
  int failFrom_ = 0;
  int lose_ = 0;
  int truncations_ = 0;
  bool held_ = false;
};

} // namespace olet

#endif
