// The file I/O object: a file behind an OLEIoObject, with a read-ahead window.
//
// The library reads a file in pieces after seeks: a sector or a few when a stream is scattered, or
// a whole run of sectors at once. A system call per small piece would dominate the cost of
// reading, so small reads are served from a window of the file held in memory; a large request
// goes straight into the caller's buffer, where copying it through the window would only add a
// pass over its bytes. Seek only records the position. Writes come in large runs and go straight
// through.
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "host_internal.h"
#include "lmolefio_host.h"

namespace {

using lmolefio_host::kMaxPosition;

constexpr uint32_t kDefaultWindow = 256 * 1024;
// The smallest refill once reads jump about: one sector. A scattered read then costs a read of
// about its own size; the reader asks for whole runs at once, so a page-sized refill mostly
// copied bytes nobody asked for.
constexpr uint32_t kMinFill = 512;
// What is left of a request from this size on is read straight into the caller's buffer.
constexpr uint32_t kDirectRead = 32 * 1024;

// ---- The native file, one small set of calls per system --------------------------------------

#ifdef _WIN32
using NativeFile = HANDLE;
const NativeFile kNoFile = INVALID_HANDLE_VALUE;

NativeFile nativeOpen(const char *path, bool writable, bool truncate) {
  const DWORD access = writable ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
  const DWORD disposition = !writable ? OPEN_EXISTING : (truncate ? CREATE_ALWAYS : OPEN_ALWAYS);
  return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool nativeSize(NativeFile f, int64_t *size) {
  DWORD high = 0;
  const DWORD low = GetFileSize(f, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
    return false;
  }
  *size = (static_cast<int64_t>(high) << 32) | low;
  return true;
}

bool nativeSeek(NativeFile f, int64_t offset) {
  LONG high = static_cast<LONG>(offset >> 32);
  const DWORD low = SetFilePointer(f, static_cast<LONG>(offset & 0xFFFFFFFF), &high, FILE_BEGIN);
  return !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

// One read of at most length bytes at offset: the count, 0 at the end, -1 on error.
int64_t nativeReadAt(NativeFile f, void *buffer, uint32_t length, int64_t offset) {
  DWORD got = 0;
  if (!nativeSeek(f, offset) || !ReadFile(f, buffer, length, &got, nullptr)) {
    return -1;
  }
  return got;
}

// One write of at most length bytes at offset: the count written, -1 on error.
int64_t nativeWriteAt(NativeFile f, const void *buffer, uint32_t length, int64_t offset) {
  DWORD put = 0;
  if (!nativeSeek(f, offset) || !WriteFile(f, buffer, length, &put, nullptr)) {
    return -1;
  }
  return put;
}

void nativeClose(NativeFile f) {
  CloseHandle(f);
}

#else
using NativeFile = int;
constexpr NativeFile kNoFile = -1;

NativeFile nativeOpen(const char *path, bool writable, bool truncate) {
  int flags = writable ? (O_RDWR | O_CREAT | (truncate ? O_TRUNC : 0)) : O_RDONLY;
#ifdef O_CLOEXEC
  flags |= O_CLOEXEC;
#endif
  NativeFile f;
  do {
    f = ::open(path, flags, 0666);
  } while (f < 0 && errno == EINTR);
  return f;
}

bool nativeSize(NativeFile f, int64_t *size) {
  struct stat st;
  if (::fstat(f, &st) != 0) {
    return false;
  }
  *size = static_cast<int64_t>(st.st_size);
  return true;
}

int64_t nativeReadAt(NativeFile f, void *buffer, uint32_t length, int64_t offset) {
  ssize_t got;
  do {
    got = ::pread(f, buffer, length, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

int64_t nativeWriteAt(NativeFile f, const void *buffer, uint32_t length, int64_t offset) {
  ssize_t put;
  do {
    put = ::pwrite(f, buffer, length, static_cast<off_t>(offset));
  } while (put < 0 && errno == EINTR);
  return put;
}

void nativeClose(NativeFile f) {
  ::close(f);
}
#endif

// ---- The object -------------------------------------------------------------------------------

struct FileIo {
  OLEIoObject io; // first, so that the library's pointer is the object's
  char *path;
  int32_t mode;
  NativeFile file;
  int64_t size;     // of the file, from the size query at open and our own writes
  int64_t position; // 0 .. kMaxPosition
  unsigned char *window;
  uint32_t windowCapacity;
  int64_t windowStart;
  uint32_t windowLength; // bytes of the file held, from windowStart
  // How much the next refill reads (kMinFill .. windowCapacity) and the furthest byte served
  // from the window since its last fill: the window shrinks for reads that jump about.
  uint32_t fillLength;
  int64_t servedEnd;
  uint64_t reads;
  uint64_t syscalls;
};

FileIo *asFile(OLEIoObject *io) {
  return reinterpret_cast<FileIo *>(io);
}

// Reads up to length bytes at offset, as many system calls as it takes; the count read. A short
// read that reaches the known end of the file is the end: asking again would cost a call for
// nothing.
uint32_t readFully(FileIo *f, unsigned char *out, uint32_t length, int64_t offset) {
  uint32_t done = 0;
  while (done < length && (done == 0 || offset + done < f->size)) {
    ++f->syscalls;
    const int64_t got = nativeReadAt(f->file, out + done, length - done, offset + done);
    if (got <= 0) {
      break;
    }
    done += static_cast<uint32_t>(got);
  }
  return done;
}

// Writes length bytes at offset, retrying partial writes; the count written.
uint32_t writeFully(FileIo *f, const unsigned char *in, uint32_t length, int64_t offset) {
  uint32_t done = 0;
  while (done < length) {
    ++f->syscalls;
    const int64_t put = nativeWriteAt(f->file, in + done, length - done, offset + done);
    if (put <= 0) {
      break;
    }
    done += static_cast<uint32_t>(put);
  }
  return done;
}

bool hasWindow(FileIo *f) {
  if (f->window == nullptr) {
    f->window = static_cast<unsigned char *>(std::malloc(f->windowCapacity));
  }
  return f->window != nullptr;
}

int32_t OLE_CALL fileWrite(OLEIoObject *self, const void *buffer, int32_t length);

int32_t OLE_CALL fileOpen(OLEIoObject *self) {
  FileIo *f = asFile(self);
  if (f->file != kNoFile) {
    return 1;
  }
  // Write mode creates the file afresh on every open; a write-ready object was created when it
  // was made, so reopening it keeps what was written.
  const bool writable = f->mode != OLE_HOST_READ;
  const NativeFile file = nativeOpen(f->path, writable, f->mode == OLE_HOST_WRITE);
  if (file == kNoFile) {
    return 0;
  }
  int64_t size = 0;
  if (!nativeSize(file, &size)) {
    nativeClose(file);
    return 0;
  }
  f->file = file;
  f->size = size;
  f->position = 0;
  f->windowLength = 0;
  f->fillLength = f->windowCapacity;
  if (f->mode == OLE_HOST_WRITE) {
    f->io.write = fileWrite;
  }
  return 1;
}

int32_t OLE_CALL fileClose(OLEIoObject *self) {
  FileIo *f = asFile(self);
  if (f->file == kNoFile) {
    return 0;
  }
  nativeClose(f->file);
  f->file = kNoFile;
  f->windowLength = 0;
  if (f->mode == OLE_HOST_WRITE) {
    f->io.write = nullptr; // back to the state open expects
  }
  return 1;
}

int32_t OLE_CALL fileRead(OLEIoObject *self, void *buffer, int32_t length) {
  FileIo *f = asFile(self);
  ++f->reads;
  if (f->file == kNoFile || buffer == nullptr || length <= 0) {
    return 0;
  }
  unsigned char *out = static_cast<unsigned char *>(buffer);
  // The position must stay within 32 bits even in a file larger than that.
  const int64_t room = kMaxPosition - f->position;
  const uint32_t want = room < length ? static_cast<uint32_t>(room) : static_cast<uint32_t>(length);
  uint32_t done = 0;

  // What the window holds from the position on.
  const int64_t windowEnd = f->windowStart + f->windowLength;
  if (f->position >= f->windowStart && f->position < windowEnd) {
    const int64_t held = windowEnd - f->position;
    const uint32_t n = held < want ? static_cast<uint32_t>(held) : want;
    std::memcpy(out, f->window + (f->position - f->windowStart), n);
    done = n;
    if (f->position + n > f->servedEnd) {
      f->servedEnd = f->position + n;
    }
  }

  if (done < want) {
    const int64_t at = f->position + done;
    const uint32_t rest = want - done;
    if (rest >= kDirectRead || rest >= f->windowCapacity || !hasWindow(f)) {
      done += readFully(f, out + done, rest, at);
    } else {
      // Refill the window where the read goes on. Reads that run on past its end double the
      // next refill; reads that jump away having used less than half of it halve it, so that
      // scattered small reads (the streams of a large directory, in directory order) do not
      // each pull in a whole window.
      if (f->windowLength > 0) {
        if (at == windowEnd) {
          f->fillLength =
              f->fillLength > f->windowCapacity / 2 ? f->windowCapacity : f->fillLength * 2;
        } else if (f->servedEnd - f->windowStart < f->windowLength / 2) {
          f->fillLength = f->fillLength / 2 < kMinFill ? kMinFill : f->fillLength / 2;
        }
      }
      uint32_t fill = f->fillLength < rest ? rest : f->fillLength;
      if (fill > f->windowCapacity) {
        fill = f->windowCapacity;
      }
      f->windowStart = at;
      f->windowLength = readFully(f, f->window, fill, at);
      const uint32_t n = f->windowLength < rest ? f->windowLength : rest;
      std::memcpy(out + done, f->window, n);
      done += n;
      f->servedEnd = at + n;
    }
  }
  f->position += done;
  return static_cast<int32_t>(done);
}

int32_t OLE_CALL fileWrite(OLEIoObject *self, const void *buffer, int32_t length) {
  FileIo *f = asFile(self);
  if (f->file == kNoFile || length < 0 || (buffer == nullptr && length > 0)) {
    return 0;
  }
  if (length == 0) {
    return 1;
  }
  if (f->position + length > kMaxPosition) {
    return 0;
  }
  const unsigned char *in = static_cast<const unsigned char *>(buffer);
  const uint32_t n = static_cast<uint32_t>(length);
  const uint32_t put = writeFully(f, in, n, f->position);
  const int64_t end = f->position + put;
  if (end > f->size) {
    f->size = end;
  }
  if (put != n) {
    f->windowLength = 0; // what landed is unknown; read it afresh
    return 0;
  }
  // Keep the window true to the file where the write overlaps it.
  const int64_t windowEnd = f->windowStart + f->windowLength;
  const int64_t from = f->position > f->windowStart ? f->position : f->windowStart;
  const int64_t to = end < windowEnd ? end : windowEnd;
  if (from < to) {
    std::memcpy(f->window + (from - f->windowStart), in + (from - f->position),
                static_cast<size_t>(to - from));
  }
  f->position = end;
  return 1;
}

int32_t OLE_CALL fileSeek(OLEIoObject *self, int32_t offset, int32_t whence) {
  FileIo *f = asFile(self);
  int64_t target;
  if (!lmolefio_host::seekTarget(f->position, f->size, offset, whence, &target)) {
    return 0;
  }
  f->position = target;
  return 1;
}

int32_t OLE_CALL fileTell(OLEIoObject *self) {
  return static_cast<int32_t>(asFile(self)->position);
}

int32_t OLE_CALL fileExtra(OLEIoObject *, uint32_t, uint32_t) {
  return 0;
}

} // namespace

extern "C" OLEIoObject *oleHostFileIoNew(const char *path, int32_t mode, uint32_t windowBytes) {
  if (path == nullptr ||
      (mode != OLE_HOST_READ && mode != OLE_HOST_WRITE && mode != OLE_HOST_WRITE_READY)) {
    return nullptr;
  }
  FileIo *f = static_cast<FileIo *>(std::calloc(1, sizeof(FileIo)));
  if (f == nullptr) {
    return nullptr;
  }
  const size_t pathLength = std::strlen(path);
  f->path = static_cast<char *>(std::malloc(pathLength + 1));
  if (f->path == nullptr) {
    std::free(f);
    return nullptr;
  }
  std::memcpy(f->path, path, pathLength + 1);
  f->mode = mode;
  f->file = kNoFile;
  f->windowCapacity = windowBytes == 0 ? kDefaultWindow : windowBytes;
  f->fillLength = f->windowCapacity;
  f->io.open = fileOpen;
  f->io.read = fileRead;
  // A read-only object has no write slot, so that a writer given one fails to attach rather
  // than at its first flush.
  f->io.write = mode == OLE_HOST_WRITE_READY ? fileWrite : nullptr;
  f->io.seek = fileSeek;
  f->io.tell = fileTell;
  f->io.close = fileClose;
  f->io.extra = fileExtra;
  if (mode == OLE_HOST_WRITE_READY) {
    f->file = nativeOpen(path, true, true);
    if (f->file == kNoFile) {
      oleHostFileIoDelete(&f->io);
      return nullptr;
    }
  }
  return &f->io;
}

extern "C" void oleHostFileIoDelete(OLEIoObject *io) {
  if (io == nullptr) {
    return;
  }
  FileIo *f = asFile(io);
  if (f->file != kNoFile) {
    nativeClose(f->file);
  }
  std::free(f->window);
  std::free(f->path);
  std::free(f);
}

extern "C" int32_t oleHostFileIoStats(const OLEIoObject *io, uint64_t *reads, uint64_t *syscalls) {
  if (io == nullptr || io->seek != fileSeek) {
    return 0;
  }
  const FileIo *f = reinterpret_cast<const FileIo *>(io);
  if (reads != nullptr) {
    *reads = f->reads;
  }
  if (syscalls != nullptr) {
    *syscalls = f->syscalls;
  }
  return 1;
}
