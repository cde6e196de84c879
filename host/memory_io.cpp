// The memory I/O object: a growable byte buffer behind an OLEIoObject.
#include <cstdlib>
#include <cstring>

#include <cstdint>

#include "host_internal.h"
#include "lmolefio_ext.h"
#include "lmolefio_host.h"

namespace {

using lmolefio_host::kMaxPosition;

struct MemIo {
  OLEIoObject io; // first, so that the library's pointer is the object's
  unsigned char *bytes;
  size_t size;
  size_t capacity;
  int64_t position; // 0 .. kMaxPosition; may lie past size
};

MemIo *asMem(OLEIoObject *io) {
  return reinterpret_cast<MemIo *>(io);
}

// Room for at least need bytes, growing geometrically so that a stream of appends stays linear.
bool reserve(MemIo *m, size_t need) {
  if (need <= m->capacity) {
    return true;
  }
  size_t next = m->capacity < 256 ? 256 : m->capacity * 2;
  if (next < need) {
    next = need;
  }
  if (next > static_cast<size_t>(kMaxPosition)) {
    next = static_cast<size_t>(kMaxPosition);
  }
  unsigned char *grown = static_cast<unsigned char *>(std::realloc(m->bytes, next));
  if (grown == nullptr) {
    return false;
  }
  m->bytes = grown;
  m->capacity = next;
  return true;
}

int32_t OLE_CALL memOpen(OLEIoObject *self) {
  asMem(self)->position = 0;
  return 1;
}

int32_t OLE_CALL memClose(OLEIoObject *) {
  return 1;
}

int32_t OLE_CALL memRead(OLEIoObject *self, void *buffer, int32_t length) {
  MemIo *m = asMem(self);
  if (buffer == nullptr || length <= 0 || m->position >= static_cast<int64_t>(m->size)) {
    return 0;
  }
  const size_t held = m->size - static_cast<size_t>(m->position);
  const size_t n = held < static_cast<size_t>(length) ? held : static_cast<size_t>(length);
  std::memcpy(buffer, m->bytes + m->position, n);
  m->position += static_cast<int64_t>(n);
  return static_cast<int32_t>(n);
}

int32_t OLE_CALL memWrite(OLEIoObject *self, const void *buffer, int32_t length) {
  MemIo *m = asMem(self);
  if (length < 0 || (buffer == nullptr && length > 0)) {
    return 0;
  }
  if (length == 0) {
    return 1;
  }
  const int64_t end = m->position + length;
  if (end > kMaxPosition || !reserve(m, static_cast<size_t>(end))) {
    return 0;
  }
  const size_t at = static_cast<size_t>(m->position);
  if (at > m->size) {
    std::memset(m->bytes + m->size, 0, at - m->size); // the gap a seek past the end left
  }
  std::memcpy(m->bytes + at, buffer, static_cast<size_t>(length));
  if (static_cast<size_t>(end) > m->size) {
    m->size = static_cast<size_t>(end);
  }
  m->position = end;
  return 1;
}

int32_t OLE_CALL memSeek(OLEIoObject *self, int32_t offset, int32_t whence) {
  MemIo *m = asMem(self);
  int64_t target;
  if (!lmolefio_host::seekTarget(m->position, static_cast<int64_t>(m->size), offset, whence,
                                 &target)) {
    return 0;
  }
  m->position = target;
  return 1;
}

int32_t OLE_CALL memTell(OLEIoObject *self) {
  return static_cast<int32_t>(asMem(self)->position);
}

int32_t OLE_CALL memExtra(OLEIoObject *, uint32_t, uint32_t) {
  return 0;
}

} // namespace

extern "C" OLEIoObject *oleHostMemIoNew(const void *bytes, size_t size) {
  if ((bytes == nullptr && size > 0) || size > static_cast<size_t>(kMaxPosition)) {
    return nullptr;
  }
  MemIo *m = static_cast<MemIo *>(std::calloc(1, sizeof(MemIo)));
  if (m == nullptr) {
    return nullptr;
  }
  if (size > 0) {
    if (!reserve(m, size)) {
      std::free(m);
      return nullptr;
    }
    std::memcpy(m->bytes, bytes, size);
    m->size = size;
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
  if (io == nullptr || io->seek != memSeek) {
    if (size != nullptr) {
      *size = 0;
    }
    return nullptr;
  }
  const MemIo *m = asMem(io);
  if (size != nullptr) {
    *size = m->size;
  }
  return m->bytes;
}

extern "C" void oleHostMemIoDelete(OLEIoObject *io) {
  if (io == nullptr) {
    return;
  }
  MemIo *m = asMem(io);
  std::free(m->bytes);
  std::free(m);
}

// ---- The 64-bit memory object -----------------------------------------------------------------

namespace {

using lmolefio_host::kMaxPosition64;

struct MemIo64 {
  OLEIo64 io; // first, so that the library's pointer is the object's
  unsigned char *bytes;
  size_t size;
  size_t capacity;
  int64_t position; // 0 .. kMaxPosition64; may lie past size
};

MemIo64 *asMem64(OLEIo64 *io) {
  return reinterpret_cast<MemIo64 *>(io);
}

bool reserve64(MemIo64 *m, size_t need) {
  if (need <= m->capacity) {
    return true;
  }
  size_t next = m->capacity < 256 ? 256 : m->capacity;
  while (next < need) {
    next = next > SIZE_MAX / 2 ? need : next * 2;
  }
  unsigned char *grown = static_cast<unsigned char *>(std::realloc(m->bytes, next));
  if (grown == nullptr) {
    return false;
  }
  m->bytes = grown;
  m->capacity = next;
  return true;
}

int32_t OLE_CALL mem64Read(OLEIo64 *self, void *buffer, int32_t length) {
  MemIo64 *m = asMem64(self);
  if (length < 0 || (buffer == nullptr && length > 0)) {
    return -1;
  }
  if (length == 0 || static_cast<uint64_t>(m->position) >= m->size) {
    return 0;
  }
  const size_t held = m->size - static_cast<size_t>(m->position);
  const size_t n = held < static_cast<size_t>(length) ? held : static_cast<size_t>(length);
  std::memcpy(buffer, m->bytes + m->position, n);
  m->position += static_cast<int64_t>(n);
  return static_cast<int32_t>(n);
}

int32_t OLE_CALL mem64Write(OLEIo64 *self, const void *buffer, int32_t length) {
  MemIo64 *m = asMem64(self);
  if (length < 0 || (buffer == nullptr && length > 0)) {
    return 0;
  }
  if (length == 0) {
    return 1;
  }
  if (m->position > kMaxPosition64 - length) {
    return 0;
  }
  const uint64_t end = static_cast<uint64_t>(m->position) + static_cast<uint64_t>(length);
  if (end > SIZE_MAX || !reserve64(m, static_cast<size_t>(end))) {
    return 0;
  }
  const size_t at = static_cast<size_t>(m->position);
  if (at > m->size) {
    std::memset(m->bytes + m->size, 0, at - m->size); // the gap a seek past the end left
  }
  std::memcpy(m->bytes + at, buffer, static_cast<size_t>(length));
  if (static_cast<size_t>(end) > m->size) {
    m->size = static_cast<size_t>(end);
  }
  m->position = static_cast<int64_t>(end);
  return 1;
}

int64_t OLE_CALL mem64Seek(OLEIo64 *self, int64_t offset, int32_t whence) {
  MemIo64 *m = asMem64(self);
  int64_t target;
  if (!lmolefio_host::seekTarget64(m->position, static_cast<int64_t>(m->size), offset, whence,
                                   &target)) {
    return -1;
  }
  m->position = target;
  return target;
}

int64_t OLE_CALL mem64Tell(OLEIo64 *self) {
  return asMem64(self)->position;
}

int64_t OLE_CALL mem64Size(OLEIo64 *self) {
  return static_cast<int64_t>(asMem64(self)->size);
}

int32_t OLE_CALL mem64Flush(OLEIo64 *) {
  return 1;
}

} // namespace

extern "C" OLEIo64 *oleHostMemIo64New(const void *bytes, size_t size) {
  if ((bytes == nullptr && size > 0) || static_cast<uint64_t>(size) > kMaxPosition64) {
    return nullptr;
  }
  MemIo64 *m = static_cast<MemIo64 *>(std::calloc(1, sizeof(MemIo64)));
  if (m == nullptr) {
    return nullptr;
  }
  if (size > 0) {
    if (!reserve64(m, size)) {
      std::free(m);
      return nullptr;
    }
    std::memcpy(m->bytes, bytes, size);
    m->size = size;
  }
  m->io.structSize = sizeof(OLEIo64);
  m->io.read = mem64Read;
  m->io.write = mem64Write;
  m->io.seek = mem64Seek;
  m->io.tell = mem64Tell;
  m->io.size = mem64Size;
  m->io.flush = mem64Flush;
  return &m->io;
}

extern "C" const unsigned char *oleHostMemIo64Bytes(OLEIo64 *io, size_t *size) {
  if (io == nullptr || io->seek != mem64Seek) {
    if (size != nullptr) {
      *size = 0;
    }
    return nullptr;
  }
  const MemIo64 *m = asMem64(io);
  if (size != nullptr) {
    *size = m->size;
  }
  return m->bytes;
}

extern "C" void oleHostMemIo64Delete(OLEIo64 *io) {
  if (io == nullptr) {
    return;
  }
  MemIo64 *m = asMem64(io);
  std::free(m->bytes);
  std::free(m);
}
