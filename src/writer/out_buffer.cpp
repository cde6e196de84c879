/*
 * Collects output in a staging buffer and passes it on to one of two kinds of host I/O object. An
 * attach call must succeed before any put call, because it creates the buffer. The put methods
 * fill the buffer and call flush() when it runs out of room; putRun() can bypass it for whole
 * pages, after flushing what came before. finish() writes the rest and lets go of the object, and
 * the destructor repeats it for callers that did not.
 */
#include "writer/out_buffer.h"

#include <cstring>

OLEOutBuffer::OLEOutBuffer(OLEHostContext *hostContext) : host(hostContext) {}

OLEOutBuffer::~OLEOutBuffer() {
  // The staged bytes lie in the pool, so they have to go out before it is destroyed.
  finish();
  if (pool != nullptr) {
    host->poolDestroy(host, pool);
    pool = nullptr;
  }
}

int32_t OLEOutBuffer::makeStaging() {
  if (host == nullptr || host->poolCreate == nullptr)
    return OLEERR_NOMEMORY;
  int32_t status = 0;
  pool = host->poolCreate(host, 4096, 0, &status);
  if (pool == nullptr)
    return OLEERR_NOMEMORY;
  buffer = static_cast<uint8_t *>(pool->alloc(pool, static_cast<uint32_t>(capacity)));
  return buffer == nullptr ? OLEERR_NOMEMORY : 0;
}

int32_t OLEOutBuffer::attach(OLEIoObject *target) {
  if (target == nullptr || io != nullptr)
    return OLEERR_IOOPEN;
  if (target->write == nullptr) {
    // An object that gets its write slot from open: open it, and give it back at once when it
    // still cannot write.
    if (target->open == nullptr || target->open(target) == 0 || target->close == nullptr)
      return OLEERR_IOOPEN;
    if (target->write == nullptr) {
      target->close(target);
      return OLEERR_IOOPEN;
    }
  }
  // The object is recorded before the staging area is made, so close() still reaches it if memory
  // runs out.
  io = target;
  return makeStaging();
}

int32_t OLEOutBuffer::attach64(OLEIo64 *target) {
  if (target == nullptr || attached() || !OLE_IO64_HAS_SLOT(target, write) ||
      !OLE_IO64_HAS_SLOT(target, seek) || !OLE_IO64_HAS_SLOT(target, tell))
    return OLEERR_IOOPEN;
  io64 = target;
  return makeStaging();
}

bool OLEOutBuffer::hostWrite(const void *data, int32_t length) {
  if (io64 != nullptr)
    return io64->write(io64, data, length) != 0;
  return io != nullptr && io->write != nullptr && io->write(io, data, length) != 0;
}

// Staged bytes are not written here. Call flush() first, or they will land at offset 0 too. The
// two interfaces report success in opposite ways: the 64-bit seek by zero, the other by nonzero.
bool OLEOutBuffer::seekToStart() {
  if (io64 != nullptr)
    return io64->seek(io64, 0, 0) == 0;
  return io != nullptr && io->seek != nullptr && io->seek(io, 0, 0) != 0;
}

int32_t OLEOutBuffer::flush() {
  if (!attached() || (io != nullptr && io->write == nullptr) || buffer == nullptr)
    return OLEERR_WRITE;
  const bool written = hostWrite(buffer, used);
  used = 0;
  return written ? 0 : OLEERR_WRITE;
}

void OLEOutBuffer::close() {
  if (io != nullptr && io->close != nullptr)
    io->close(io);
  io = nullptr;
  // A 64-bit object stays the host's: it is only forgotten.
  io64 = nullptr;
}

// The object is closed even if the flush failed. After a finished file nothing is staged and no
// object is held, so the destructor's second call has no effect.
int32_t OLEOutBuffer::finish() {
  int32_t status = 0;
  if (used != 0)
    status = flush();
  close();
  return status;
}

int32_t OLEOutBuffer::putBytes(const void *data, int32_t length) {
  if (length < 0 || data == nullptr)
    return OLEERR_WRITE;
  return stage(static_cast<const uint8_t *>(data), length);
}

int32_t OLEOutBuffer::putRun(const void *data, int32_t length) {
  if (length < kDirectRun || data == nullptr)
    return putBytes(data, length);
  // The host's file takes whole pages far faster than pieces of them: the bytes up to the next
  // page boundary are staged, whole pages go straight from data, the rest is staged again.
  const uint8_t *from = static_cast<const uint8_t *>(data);
  // tell() counts staged bytes, so head is measured from where this run will really start. At
  // offset 70000, a run of 200000 bytes splits into head 61072, body 131072 (two pages) and 7856
  // staged at the end.
  const int64_t at = tell();
  const int32_t head = at < 0 ? 0 : static_cast<int32_t>((kPage - at % kPage) % kPage);
  if (head >= length)
    return stage(from, length);
  int32_t status = stage(from, head);
  from += head;
  length -= head;
  const int32_t body = length / kPage * kPage;
  // Earlier bytes must reach the object before the direct write, or the file would be out of
  // order.
  if (status == 0 && used != 0)
    status = flush();
  if (status != 0)
    return status;
  if (!attached() || (io != nullptr && io->write == nullptr))
    return OLEERR_WRITE;
  if (body > 0 && !hostWrite(from, body))
    return OLEERR_WRITE;
  return stage(from + body, length - body);
}

int32_t OLEOutBuffer::putU32s(const int32_t *values, int32_t fill, int32_t count) {
  while (count > 0) {
    // A value is not split between two flushes: with 65534 bytes staged, those go out first and
    // the value starts a fresh buffer.
    if (capacity - used < 4) {
      int32_t status = flush();
      if (status != 0)
        return status;
    }
    int32_t n = (capacity - used) / 4;
    if (n > count)
      n = count;
    uint8_t *to = buffer + used;
    for (int32_t i = 0; i < n; ++i) {
      const uint32_t v = static_cast<uint32_t>(values != nullptr ? values[i] : fill);
      to[4 * i] = static_cast<uint8_t>(v);
      to[4 * i + 1] = static_cast<uint8_t>(v >> 8);
      to[4 * i + 2] = static_cast<uint8_t>(v >> 16);
      to[4 * i + 3] = static_cast<uint8_t>(v >> 24);
    }
    used += 4 * n;
    if (values != nullptr)
      values += n;
    count -= n;
  }
  return 0;
}

int32_t OLEOutBuffer::putZeros(int32_t count) {
  return stage(nullptr, count < 0 ? 0 : count);
}

// Copies `remaining` bytes from `from` (zeros when null), flushing a full buffer before each copy
// and after the last one.
int32_t OLEOutBuffer::stage(const uint8_t *from, int32_t remaining) {
  // Each pass copies what fits. With 65000 bytes staged, 1000 more go in as 536, a flush, then
  // 464. On success at least one byte of room is left.
  for (;;) {
    if (used == capacity) {
      int32_t status = flush();
      if (status != 0)
        return status;
    }
    if (remaining == 0)
      return 0;
    int32_t n = capacity - used < remaining ? capacity - used : remaining;
    if (from != nullptr) {
      std::memcpy(buffer + used, from, static_cast<size_t>(n));
      from += n;
    } else {
      std::memset(buffer + used, 0, static_cast<size_t>(n));
    }
    used += n;
    remaining -= n;
  }
}

// Without an object, or with one that has no tell slot, the result is just the number of staged
// bytes.
int64_t OLEOutBuffer::tell() const {
  int64_t base = 0;
  if (io64 != nullptr)
    base = io64->tell(io64);
  else if (io != nullptr && io->tell != nullptr)
    base = io->tell(io);
  return base + used;
}
