// The memory I/O objects: a growable byte buffer behind an OLEIoObject or an OLEIo64.
#include <cstdlib>
#include <cstring>

#include <cstdint>

#include "host_internal.h"
#include "lmolefio_ext.h"
#include "lmolefio_host.h"

namespace {

using lmolefio_host::kMaxPosition;
using lmolefio_host::kMaxPosition64;

// The bytes and the position, shared by both objects; only the largest position differs.
struct MemBuffer {
  unsigned char *bytes;
  size_t size;
  size_t capacity;
  int64_t position; // 0 .. the object's largest position; may lie past size
};

// What each object may hold: its largest position, and never more than memory can address.
constexpr uint64_t kLimit32 = static_cast<uint64_t>(kMaxPosition);
constexpr uint64_t kLimit64 = static_cast<uint64_t>(kMaxPosition64) < SIZE_MAX
                                  ? static_cast<uint64_t>(kMaxPosition64)
                                  : static_cast<uint64_t>(SIZE_MAX);

// Room for at least need (<= limit) bytes, growing geometrically so that a stream of appends
// stays linear.
bool reserve(MemBuffer *m, size_t need, uint64_t limit) {
  if (need <= m->capacity) {
    return true;
  }
  size_t next = m->capacity < 256         ? 256
                : m->capacity > limit / 2 ? static_cast<size_t>(limit)
                                          : m->capacity * 2;
  if (next < need) {
    next = need;
  }
  if (next > limit) {
    next = static_cast<size_t>(limit);
  }
  unsigned char *grown = static_cast<unsigned char *>(std::realloc(m->bytes, next));
  if (grown == nullptr) {
    return false;
  }
  m->bytes = grown;
  m->capacity = next;
  return true;
}

// A copy of size bytes as the buffer's contents; false when they pass limit or memory runs out.
bool fill(MemBuffer *m, const void *bytes, size_t size, uint64_t limit) {
  if ((bytes == nullptr && size > 0) || static_cast<uint64_t>(size) > limit) {
    return false;
  }
  if (size > 0) {
    if (!reserve(m, size, limit)) {
      return false;
    }
    std::memcpy(m->bytes, bytes, size);
    m->size = size;
  }
  return true;
}

// Copies up to length bytes from the position and moves past them; the count copied.
size_t take(MemBuffer *m, void *buffer, size_t length) {
  if (static_cast<uint64_t>(m->position) >= m->size) {
    return 0;
  }
  const size_t held = m->size - static_cast<size_t>(m->position);
  const size_t n = held < length ? held : length;
  std::memcpy(buffer, m->bytes + m->position, n);
  m->position += static_cast<int64_t>(n);
  return n;
}

// Writes length (> 0) bytes at the position and moves past them; false when the end would pass
// limit or memory runs out.
bool put(MemBuffer *m, const void *buffer, size_t length, uint64_t limit) {
  const uint64_t end = static_cast<uint64_t>(m->position) + length;
  if (end > limit || !reserve(m, static_cast<size_t>(end), limit)) {
    return false;
  }
  const size_t at = static_cast<size_t>(m->position);
  if (at > m->size) {
    std::memset(m->bytes + m->size, 0, at - m->size); // the gap a seek past the end left
  }
  std::memcpy(m->bytes + at, buffer, length);
  if (static_cast<size_t>(end) > m->size) {
    m->size = static_cast<size_t>(end);
  }
  m->position = static_cast<int64_t>(end);
  return true;
}

// ---- The 32-bit object ------------------------------------------------------------------------

struct MemIo {
  OLEIoObject io; // first, so that the library's pointer is the object's
  MemBuffer buf;
};

MemIo *asMem(OLEIoObject *io) {
  return reinterpret_cast<MemIo *>(io);
}

int32_t OLE_CALL memOpen(OLEIoObject *self) {
  asMem(self)->buf.position = 0;
  return 1;
}

int32_t OLE_CALL memClose(OLEIoObject *) {
  return 1;
}

int32_t OLE_CALL memRead(OLEIoObject *self, void *buffer, int32_t length) {
  if (buffer == nullptr || length <= 0) {
    return 0;
  }
  return static_cast<int32_t>(take(&asMem(self)->buf, buffer, static_cast<size_t>(length)));
}

int32_t OLE_CALL memWrite(OLEIoObject *self, const void *buffer, int32_t length) {
  if (length < 0 || (buffer == nullptr && length > 0)) {
    return 0;
  }
  if (length == 0) {
    return 1;
  }
  return put(&asMem(self)->buf, buffer, static_cast<size_t>(length), kLimit32) ? 1 : 0;
}

int32_t OLE_CALL memSeek(OLEIoObject *self, int32_t offset, int32_t whence) {
  MemBuffer *m = &asMem(self)->buf;
  int64_t target;
  if (!lmolefio_host::seekTarget(m->position, static_cast<int64_t>(m->size), offset, whence,
                                 &target)) {
    return 0;
  }
  m->position = target;
  return 1;
}

int32_t OLE_CALL memTell(OLEIoObject *self) {
  return static_cast<int32_t>(asMem(self)->buf.position);
}

int32_t OLE_CALL memExtra(OLEIoObject *, uint32_t, uint32_t) {
  return 0;
}

// ---- The 64-bit object ------------------------------------------------------------------------

struct MemIo64 {
  OLEIo64 io; // first, so that the library's pointer is the object's
  MemBuffer buf;
  bool held; // a change holds the object (lock)
};

MemIo64 *asMem64(OLEIo64 *io) {
  return reinterpret_cast<MemIo64 *>(io);
}

int32_t OLE_CALL mem64Read(OLEIo64 *self, void *buffer, int32_t length) {
  if (length < 0 || (buffer == nullptr && length > 0)) {
    return -1;
  }
  if (length == 0) {
    return 0;
  }
  return static_cast<int32_t>(take(&asMem64(self)->buf, buffer, static_cast<size_t>(length)));
}

int32_t OLE_CALL mem64Write(OLEIo64 *self, const void *buffer, int32_t length) {
  if (length < 0 || (buffer == nullptr && length > 0)) {
    return 0;
  }
  if (length == 0) {
    return 1;
  }
  return put(&asMem64(self)->buf, buffer, static_cast<size_t>(length), kLimit64) ? 1 : 0;
}

int64_t OLE_CALL mem64Seek(OLEIo64 *self, int64_t offset, int32_t whence) {
  MemBuffer *m = &asMem64(self)->buf;
  int64_t target;
  if (!lmolefio_host::seekTarget64(m->position, static_cast<int64_t>(m->size), offset, whence,
                                   &target)) {
    return -1;
  }
  m->position = target;
  return target;
}

int64_t OLE_CALL mem64Tell(OLEIo64 *self) {
  return asMem64(self)->buf.position;
}

int64_t OLE_CALL mem64Size(OLEIo64 *self) {
  return static_cast<int64_t>(asMem64(self)->buf.size);
}

int32_t OLE_CALL mem64Flush(OLEIo64 *) {
  return 1;
}

int32_t OLE_CALL mem64Truncate(OLEIo64 *self, int64_t length) {
  MemBuffer *m = &asMem64(self)->buf;
  if (length < 0 || static_cast<uint64_t>(length) > kLimit64 ||
      !reserve(m, static_cast<size_t>(length), kLimit64)) {
    return 0;
  }
  if (static_cast<size_t>(length) > m->size) {
    std::memset(m->bytes + m->size, 0, static_cast<size_t>(length) - m->size);
  }
  m->size = static_cast<size_t>(length);
  return 1;
}

// One object, one holder: nobody else can give the hold back while a call waits, so a second
// lock is refused at once.
int32_t OLE_CALL mem64Lock(OLEIo64 *self, int32_t mode, int32_t) {
  MemIo64 *m = asMem64(self);
  if (mode == OLE_IO64_UNLOCK) {
    m->held = false;
    return 0;
  }
  if (mode != OLE_IO64_LOCK) {
    return OLEERR_BADARG;
  }
  if (m->held) {
    return OLEERR_LOCKED;
  }
  m->held = true;
  return 0;
}

// The contents of an object of this layer, for the Bytes calls.
const unsigned char *contents(const MemBuffer *m, size_t *size) {
  if (size != nullptr) {
    *size = m == nullptr ? 0 : m->size;
  }
  return m == nullptr ? nullptr : m->bytes;
}

} // namespace

extern "C" OLEIoObject *oleHostMemIoNew(const void *bytes, size_t size) {
  MemIo *m = static_cast<MemIo *>(std::calloc(1, sizeof(MemIo)));
  if (m == nullptr) {
    return nullptr;
  }
  if (!fill(&m->buf, bytes, size, kLimit32)) {
    std::free(m);
    return nullptr;
  }
  m->io.open = memOpen;
  m->io.read = memRead;
  m->io.write = memWrite;
  m->io.seek = memSeek;
  m->io.tell = memTell;
  m->io.close = memClose;
  m->io.extra = memExtra;
  return &m->io;
}

extern "C" const unsigned char *oleHostMemIoBytes(OLEIoObject *io, size_t *size) {
  return contents(io == nullptr || io->seek != memSeek ? nullptr : &asMem(io)->buf, size);
}

extern "C" void oleHostMemIoDelete(OLEIoObject *io) {
  if (io == nullptr) {
    return;
  }
  MemIo *m = asMem(io);
  std::free(m->buf.bytes);
  std::free(m);
}

extern "C" OLEIo64 *oleHostMemIo64New(const void *bytes, size_t size) {
  MemIo64 *m = static_cast<MemIo64 *>(std::calloc(1, sizeof(MemIo64)));
  if (m == nullptr) {
    return nullptr;
  }
  if (!fill(&m->buf, bytes, size, kLimit64)) {
    std::free(m);
    return nullptr;
  }
  m->io.structSize = sizeof(OLEIo64);
  m->io.read = mem64Read;
  m->io.write = mem64Write;
  m->io.seek = mem64Seek;
  m->io.tell = mem64Tell;
  m->io.size = mem64Size;
  m->io.flush = mem64Flush;
  m->io.truncate = mem64Truncate;
  m->io.lock = mem64Lock;
  return &m->io;
}

extern "C" const unsigned char *oleHostMemIo64Bytes(OLEIo64 *io, size_t *size) {
  return contents(io == nullptr || io->seek != mem64Seek ? nullptr : &asMem64(io)->buf, size);
}

extern "C" void oleHostMemIo64Delete(OLEIo64 *io) {
  if (io == nullptr) {
    return;
  }
  MemIo64 *m = asMem64(io);
  std::free(m->buf.bytes);
  std::free(m);
}
