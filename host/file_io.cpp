// The file I/O object: a file behind an OLEIoObject, with a read-ahead window.
//
// The library reads a file in pieces after seeks: a sector or a few when a stream is scattered, or
// a whole run of sectors at once. A system call per small piece would dominate the cost of
// reading, so small reads are served from a window of the file held in memory; a large request
// goes straight into the caller's buffer, where copying it through the window would only add a
// pass over its bytes. Seek only records the position. Writes come in large runs and go straight
// through.

// Positions past 2 GiB on 32-bit POSIX systems too.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <cstdlib>
#include <cstring>
#include <cwchar>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <ctime>

#include "host_internal.h"
#include "lmolefio_ext.h"
#include "lmolefio_host.h"

namespace {

using lmolefio_host::kMaxPosition;

constexpr uint32_t kDefaultWindow = 256 * 1024;
// The smallest refill once reads jump about: one sector. A scattered read then costs a read of
// about its own size; the reader asks for whole runs at once, so a page-sized refill mostly
// copied bytes nobody asked for.
constexpr uint32_t kMinFill = 512;
// The first refill after an open. Opening a file reads its header, then its tables: a whole
// window for the header's 512 bytes made an open of a small file cost several times its
// listing. Reads that run on double it, so a long read still reaches the whole window soon.
constexpr uint32_t kFirstFill = 16 * 1024;
// What is left of a request from this size on is read straight into the caller's buffer.
constexpr uint32_t kDirectRead = 32 * 1024;

// ---- The native file, one small set of calls per system --------------------------------------

#ifdef _WIN32
using NativeFile = HANDLE;
const NativeFile kNoFile = INVALID_HANDLE_VALUE;
// Paths are UTF-16, so that a name outside the ANSI code page opens too.
using PathChar = wchar_t;

// The system's reason as errno, so that callers see one kind of error on every system.
int errnoOf(DWORD error) {
  switch (error) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_INVALID_DRIVE:
  case ERROR_BAD_NETPATH:
    return ENOENT;
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
  case ERROR_WRITE_PROTECT:
    return EACCES;
  case ERROR_FILE_EXISTS:
  case ERROR_ALREADY_EXISTS:
    return EEXIST;
  case ERROR_DISK_FULL:
  case ERROR_HANDLE_DISK_FULL:
    return ENOSPC;
  case ERROR_FILENAME_EXCED_RANGE:
    return ENAMETOOLONG;
  case ERROR_INVALID_NAME:
  case ERROR_DIRECTORY:
    return EINVAL;
  case ERROR_NOT_ENOUGH_MEMORY:
  case ERROR_OUTOFMEMORY:
    return ENOMEM;
  case ERROR_TOO_MANY_OPEN_FILES:
    return EMFILE;
  default:
    return EIO;
  }
}

// create: make the file when it is missing (only with writable); truncate: empty it.
NativeFile nativeOpen(const PathChar *path, bool writable, bool create, bool truncate) {
  const DWORD access = writable ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
  const DWORD disposition = !writable  ? OPEN_EXISTING
                            : truncate ? CREATE_ALWAYS
                            : create   ? OPEN_ALWAYS
                                       : OPEN_EXISTING;
  const NativeFile f = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == kNoFile)
    errno = errnoOf(GetLastError());
  return f;
}

// A path given as 8-bit text: UTF-8, or where the bytes are not UTF-8, text in the ANSI code page
// (what these calls took before they took UTF-8). Null when memory runs out.
PathChar *pathFromText(const char *text) {
  const UINT codePages[] = {CP_UTF8, CP_ACP};
  for (const UINT codePage : codePages) {
    const DWORD flags = codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
    const int units = MultiByteToWideChar(codePage, flags, text, -1, nullptr, 0);
    if (units <= 0)
      continue;
    PathChar *path =
        static_cast<PathChar *>(std::malloc(sizeof(PathChar) * static_cast<size_t>(units)));
    if (path == nullptr)
      return nullptr;
    if (MultiByteToWideChar(codePage, flags, text, -1, path, units) == units)
      return path;
    std::free(path);
  }
  errno = EINVAL;
  return nullptr;
}

// A copy of a UTF-16 path a caller gave.
PathChar *pathCopy(const PathChar *path) {
  const size_t bytes = sizeof(PathChar) * (std::wcslen(path) + 1);
  PathChar *copy = static_cast<PathChar *>(std::malloc(bytes));
  if (copy != nullptr)
    std::memcpy(copy, path, bytes);
  return copy;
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

bool nativeSync(NativeFile f) {
  return FlushFileBuffers(f) != 0;
}

void nativeClose(NativeFile f) {
  CloseHandle(f);
}

bool nativeTruncate(NativeFile f, int64_t length) {
  LARGE_INTEGER at;
  at.QuadPart = length;
  return SetFilePointerEx(f, at, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(f) != 0;
}

// A change's hold is a lock on one byte far past any data: Windows' byte locks keep readers out of
// the bytes they cover, and readers must keep reading the committed state.
OVERLAPPED holdRange() {
  OVERLAPPED o{};
  o.Offset = 0xFFFFFFFEu;
  o.OffsetHigh = 0x7FFFFFFFu;
  return o;
}

// 1 taken, 0 held by another, -1 refused by the system.
int nativeTryLock(NativeFile f) {
  OVERLAPPED o = holdRange();
  if (LockFileEx(f, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o) != 0) {
    return 1;
  }
  return GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING ? 0 : -1;
}

void nativeUnlock(NativeFile f) {
  OVERLAPPED o = holdRange();
  UnlockFileEx(f, 0, 1, 0, &o);
}

// A file open here cannot be renamed over (no FILE_SHARE_DELETE), so the path names it still.
bool nativeSameFile(NativeFile, const PathChar *) {
  return true;
}

uint64_t nativeMilliseconds() {
  return GetTickCount64();
}

void nativeNap(uint32_t ms) {
  Sleep(ms);
}

#else
using NativeFile = int;
constexpr NativeFile kNoFile = -1;
using PathChar = char;

NativeFile nativeOpen(const PathChar *path, bool writable, bool create, bool truncate) {
  int flags = writable ? (O_RDWR | (create ? O_CREAT : 0) | (truncate ? O_TRUNC : 0)) : O_RDONLY;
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

bool nativeSync(NativeFile f) {
  int result;
  do {
    result = ::fsync(f);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

void nativeClose(NativeFile f) {
  ::close(f);
}

PathChar *pathFromText(const char *text) {
  const size_t length = std::strlen(text);
  PathChar *path = static_cast<PathChar *>(std::malloc(length + 1));
  if (path != nullptr)
    std::memcpy(path, text, length + 1);
  return path;
}

PathChar *pathCopy(const PathChar *path) {
  return pathFromText(path);
}

bool nativeTruncate(NativeFile f, int64_t length) {
  int result;
  do {
    result = ::ftruncate(f, static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// flock holds belong to the open file, not the process: two objects of one process exclude
// each other too, and closing another descriptor of the file gives nothing back (fcntl's record
// locks would be lost so).
int nativeTryLock(NativeFile f) {
  for (;;) {
    if (::flock(f, LOCK_EX | LOCK_NB) == 0) {
      return 1;
    }
    if (errno != EINTR) {
      return errno == EWOULDBLOCK ? 0 : -1;
    }
  }
}

void nativeUnlock(NativeFile f) {
  ::flock(f, LOCK_UN);
}

uint64_t nativeMilliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void nativeNap(uint32_t ms) {
  struct timespec nap;
  nap.tv_sec = static_cast<time_t>(ms / 1000u);
  nap.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
  while (nanosleep(&nap, &nap) != 0 && errno == EINTR) {
  }
}

// Whether path still names the open file f (a rename over it puts another file there).
bool nativeSameFile(NativeFile f, const PathChar *path) {
  struct stat open, named;
  return ::fstat(f, &open) == 0 && ::stat(path, &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}
#endif

// ---- The file and its window, shared by both objects -------------------------------------------

// Everything a read or a write needs: the native file, the position and the window. Both the
// 32-bit and the 64-bit object keep one; only the bounds on positions differ.
struct FileCore {
  NativeFile file;
  int64_t size;     // of the file, from the size query at open and our own writes
  int64_t position; // 0 .. the object's largest position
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
  bool failed; // the last read met an error from the system
};

uint32_t firstFill(const FileCore *c) {
  return c->windowCapacity < kFirstFill ? c->windowCapacity : kFirstFill;
}

void coreInit(FileCore *c, uint32_t windowBytes) {
  c->file = kNoFile;
  c->windowCapacity = windowBytes == 0 ? kDefaultWindow : windowBytes;
  c->fillLength = firstFill(c);
}

// Takes over an opened file: its size, the position at 0, an empty window.
bool coreAttach(FileCore *c, NativeFile file) {
  int64_t size = 0;
  if (!nativeSize(file, &size)) {
    nativeClose(file);
    return false;
  }
  c->file = file;
  c->size = size;
  c->position = 0;
  c->windowLength = 0;
  c->fillLength = firstFill(c);
  return true;
}

void coreClose(FileCore *c) {
  if (c->file != kNoFile) {
    nativeClose(c->file);
    c->file = kNoFile;
  }
  c->windowLength = 0;
}

// Reads up to length bytes at offset, as many system calls as it takes; the count read. A short
// read that reaches the known end of the file is the end: asking again would cost a call for
// nothing.
uint32_t readFully(FileCore *f, unsigned char *out, uint32_t length, int64_t offset) {
  uint32_t done = 0;
  while (done < length && (done == 0 || offset + done < f->size)) {
    ++f->syscalls;
    const int64_t got = nativeReadAt(f->file, out + done, length - done, offset + done);
    if (got < 0) {
      f->failed = true;
    }
    if (got <= 0) {
      break;
    }
    done += static_cast<uint32_t>(got);
  }
  return done;
}

// Writes length bytes at offset, retrying partial writes; the count written.
uint32_t writeFully(FileCore *f, const unsigned char *in, uint32_t length, int64_t offset) {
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

bool hasWindow(FileCore *f) {
  if (f->window == nullptr) {
    f->window = static_cast<unsigned char *>(std::malloc(f->windowCapacity));
  }
  return f->window != nullptr;
}

// Reads want bytes at the position through the window and moves past them; the count read.
uint32_t coreRead(FileCore *f, unsigned char *out, uint32_t want) {
  ++f->reads;
  f->failed = false;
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
    // A large request goes straight through also when the window held its start: refilling the
    // window for the tail would send every later piece of a sequential read through it too.
    if (want >= kDirectRead || rest >= f->windowCapacity || !hasWindow(f)) {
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
  return done;
}

// Writes length bytes at the position and moves past them; false unless all were written.
bool coreWrite(FileCore *f, const unsigned char *in, uint32_t length) {
  const uint32_t put = writeFully(f, in, length, f->position);
  const int64_t end = f->position + put;
  if (end > f->size) {
    f->size = end;
  }
  if (put != length) {
    f->windowLength = 0; // what landed is unknown; read it afresh
    return false;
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
  return true;
}

// ---- The 32-bit object ------------------------------------------------------------------------

struct FileIo {
  OLEIoObject io; // first, so that the library's pointer is the object's
  PathChar *path;
  int32_t mode;
  FileCore core;
};

FileIo *asFile(OLEIoObject *io) {
  return reinterpret_cast<FileIo *>(io);
}

int32_t OLE_CALL fileWrite(OLEIoObject *self, const void *buffer, int32_t length);

int32_t OLE_CALL fileOpen(OLEIoObject *self) {
  FileIo *f = asFile(self);
  if (f->core.file != kNoFile) {
    return 1;
  }
  // Write mode creates the file afresh on every open; a write-ready object was created when it
  // was made, so reopening it keeps what was written.
  const bool writable = f->mode != OLE_HOST_READ;
  const NativeFile file = nativeOpen(f->path, writable, writable, f->mode == OLE_HOST_WRITE);
  if (file == kNoFile || !coreAttach(&f->core, file)) {
    return 0;
  }
  if (f->mode == OLE_HOST_WRITE) {
    f->io.write = fileWrite;
  }
  return 1;
}

int32_t OLE_CALL fileClose(OLEIoObject *self) {
  FileIo *f = asFile(self);
  if (f->core.file == kNoFile) {
    return 0;
  }
  coreClose(&f->core);
  if (f->mode == OLE_HOST_WRITE) {
    f->io.write = nullptr; // back to the state open expects
  }
  return 1;
}

int32_t OLE_CALL fileRead(OLEIoObject *self, void *buffer, int32_t length) {
  FileIo *f = asFile(self);
  if (f->core.file == kNoFile || buffer == nullptr || length <= 0) {
    ++f->core.reads;
    return 0;
  }
  // The position must stay within 32 bits even in a file larger than that.
  const int64_t room = kMaxPosition - f->core.position;
  const uint32_t want = room < length ? static_cast<uint32_t>(room) : static_cast<uint32_t>(length);
  return static_cast<int32_t>(coreRead(&f->core, static_cast<unsigned char *>(buffer), want));
}

int32_t OLE_CALL fileWrite(OLEIoObject *self, const void *buffer, int32_t length) {
  FileIo *f = asFile(self);
  if (f->core.file == kNoFile || length < 0 || (buffer == nullptr && length > 0)) {
    return 0;
  }
  if (length == 0) {
    return 1;
  }
  if (f->core.position + length > kMaxPosition) {
    return 0;
  }
  return coreWrite(&f->core, static_cast<const unsigned char *>(buffer),
                   static_cast<uint32_t>(length))
             ? 1
             : 0;
}

int32_t OLE_CALL fileSeek(OLEIoObject *self, int32_t offset, int32_t whence) {
  FileIo *f = asFile(self);
  int64_t target;
  if (!lmolefio_host::seekTarget(f->core.position, f->core.size, offset, whence, &target)) {
    return 0;
  }
  f->core.position = target;
  return 1;
}

int32_t OLE_CALL fileTell(OLEIoObject *self) {
  return static_cast<int32_t>(asFile(self)->core.position);
}

int32_t OLE_CALL fileExtra(OLEIoObject *, uint32_t, uint32_t) {
  return 0;
}

// ---- The 64-bit object ------------------------------------------------------------------------

struct FileIo64 {
  OLEIo64 io; // first, so that the library's pointer is the object's
  FileCore core;
  PathChar *path; // to open again when a rewrite replaced the file
  bool writable;
  bool held; // a change's hold on the file (lock)
};

FileIo64 *asFile64(OLEIo64 *io) {
  return reinterpret_cast<FileIo64 *>(io);
}

int32_t OLE_CALL file64Read(OLEIo64 *self, void *buffer, int32_t length) {
  FileIo64 *f = asFile64(self);
  if (length < 0 || (buffer == nullptr && length > 0)) {
    return -1;
  }
  if (length == 0) {
    return 0;
  }
  // Past the largest position nothing can be read without the position wrapping.
  const int64_t room = lmolefio_host::kMaxPosition64 - f->core.position;
  const uint32_t want = room < length ? static_cast<uint32_t>(room) : static_cast<uint32_t>(length);
  const uint32_t done = coreRead(&f->core, static_cast<unsigned char *>(buffer), want);
  // An error with nothing read is an error; bytes read before one are a short read, and the
  // next call meets the error again.
  return done == 0 && f->core.failed ? -1 : static_cast<int32_t>(done);
}

int32_t OLE_CALL file64Write(OLEIo64 *self, const void *buffer, int32_t length) {
  FileIo64 *f = asFile64(self);
  if (length < 0 || (buffer == nullptr && length > 0)) {
    return 0;
  }
  if (length == 0) {
    return 1;
  }
  if (f->core.position > lmolefio_host::kMaxPosition64 - length) {
    return 0;
  }
  return coreWrite(&f->core, static_cast<const unsigned char *>(buffer),
                   static_cast<uint32_t>(length))
             ? 1
             : 0;
}

int64_t OLE_CALL file64Seek(OLEIo64 *self, int64_t offset, int32_t whence) {
  FileIo64 *f = asFile64(self);
  int64_t target;
  if (!lmolefio_host::seekTarget64(f->core.position, f->core.size, offset, whence, &target)) {
    return -1;
  }
  f->core.position = target;
  return target;
}

int64_t OLE_CALL file64Tell(OLEIo64 *self) {
  return asFile64(self)->core.position;
}

int64_t OLE_CALL file64Size(OLEIo64 *self) {
  return asFile64(self)->core.size;
}

int32_t OLE_CALL file64Flush(OLEIo64 *self) {
  ++asFile64(self)->core.syscalls;
  return nativeSync(asFile64(self)->core.file) ? 1 : 0;
}

int32_t OLE_CALL file64Truncate(OLEIo64 *self, int64_t length) {
  FileCore *c = &asFile64(self)->core;
  if (length < 0 || length > lmolefio_host::kMaxPosition64) {
    return 0;
  }
  ++c->syscalls;
  if (!nativeTruncate(c->file, length)) {
    return 0;
  }
  c->size = length;
  c->windowLength = 0;
  return 1;
}

int32_t OLE_CALL file64Lock(OLEIo64 *self, int32_t mode, int32_t waitMs) {
  FileIo64 *f = asFile64(self);
  if (mode == OLE_IO64_UNLOCK) {
    if (f->held) {
      nativeUnlock(f->core.file);
    }
    f->held = false;
    return 0;
  }
  if (mode != OLE_IO64_LOCK) {
    return OLEERR_BADARG;
  }
  if (f->held) {
    return 0;
  }
  const uint64_t deadline = nativeMilliseconds() + static_cast<uint64_t>(waitMs > 0 ? waitMs : 0);
  // Short naps first, so that a hold given back soon is taken soon; longer ones later.
  uint32_t nap = 1;
  for (;;) {
    const int taken = nativeTryLock(f->core.file);
    if (taken < 0) {
      return OLEERR_IOOPEN;
    }
    if (taken > 0) {
      if (nativeSameFile(f->core.file, f->path)) {
        // Another change may have written the file while this one waited: its size and bytes
        // are learnt afresh.
        int64_t size = 0;
        if (!nativeSize(f->core.file, &size)) {
          nativeUnlock(f->core.file);
          return OLEERR_IOOPEN;
        }
        f->core.size = size;
        f->core.windowLength = 0;
        f->held = true;
        return 0;
      }
      // The file held is no longer the one at the path: the one there now is to be changed.
      const NativeFile next = nativeOpen(f->path, f->writable, false, false);
      coreClose(&f->core);
      if (next == kNoFile || !coreAttach(&f->core, next)) {
        return OLEERR_IOOPEN;
      }
      continue;
    }
    const uint64_t now = nativeMilliseconds();
    if (waitMs == 0 || (waitMs > 0 && now >= deadline)) {
      return OLEERR_LOCKED;
    }
    uint32_t step = nap;
    if (waitMs > 0 && deadline - now < step) {
      step = static_cast<uint32_t>(deadline - now);
    }
    nativeNap(step);
    nap = nap >= 25 ? 50 : nap * 2;
  }
}

} // namespace

namespace {

// Takes over path (the system's form, allocated), which is freed with the object or on failure.
OLEIoObject *fileIoNew(PathChar *path, int32_t mode, uint32_t windowBytes) {
  if (path == nullptr) {
    return nullptr;
  }
  FileIo *f = static_cast<FileIo *>(std::calloc(1, sizeof(FileIo)));
  if (f == nullptr) {
    std::free(path);
    return nullptr;
  }
  f->path = path;
  f->mode = mode;
  coreInit(&f->core, windowBytes);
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
    f->core.file = nativeOpen(path, true, true, true);
    if (f->core.file == kNoFile) {
      const int saved = errno;
      oleHostFileIoDelete(&f->io);
      errno = saved;
      return nullptr;
    }
  }
  return &f->io;
}

bool knownMode32(int32_t mode) {
  return mode == OLE_HOST_READ || mode == OLE_HOST_WRITE || mode == OLE_HOST_WRITE_READY;
}

bool knownMode64(int32_t mode) {
  return mode == OLE_HOST_READ || mode == OLE_HOST_WRITE || mode == OLE_HOST_WRITE_READY ||
         mode == OLE_HOST_UPDATE;
}

OLEIo64 *fileIo64New(const PathChar *path, int32_t mode, uint32_t windowBytes);

} // namespace

extern "C" OLEIoObject *oleHostFileIoNew(const char *path, int32_t mode, uint32_t windowBytes) {
  if (path == nullptr || !knownMode32(mode)) {
    return nullptr;
  }
  return fileIoNew(pathFromText(path), mode, windowBytes);
}

extern "C" void oleHostFileIoDelete(OLEIoObject *io) {
  if (io == nullptr) {
    return;
  }
  FileIo *f = asFile(io);
  coreClose(&f->core);
  std::free(f->core.window);
  std::free(f->path);
  std::free(f);
}

extern "C" int32_t oleHostFileIoStats(const OLEIoObject *io, uint64_t *reads, uint64_t *syscalls) {
  if (io == nullptr || io->seek != fileSeek) {
    return 0;
  }
  const FileIo *f = reinterpret_cast<const FileIo *>(io);
  if (reads != nullptr) {
    *reads = f->core.reads;
  }
  if (syscalls != nullptr) {
    *syscalls = f->core.syscalls;
  }
  return 1;
}

extern "C" OLEIo64 *oleHostFileIo64New(const char *path, int32_t mode, uint32_t windowBytes) {
  if (path == nullptr || !knownMode64(mode)) {
    return nullptr;
  }
#ifdef _WIN32
  PathChar *native = pathFromText(path);
  if (native == nullptr) {
    return nullptr;
  }
  OLEIo64 *io = fileIo64New(native, mode, windowBytes);
  const int saved = errno;
  std::free(native);
  errno = saved;
  return io;
#else
  return fileIo64New(path, mode, windowBytes);
#endif
}

#ifdef _WIN32
extern "C" OLEIoObject *oleHostFileIoNewW(const wchar_t *path, int32_t mode, uint32_t windowBytes) {
  if (path == nullptr || !knownMode32(mode)) {
    return nullptr;
  }
  return fileIoNew(pathCopy(path), mode, windowBytes);
}

extern "C" OLEIo64 *oleHostFileIo64NewW(const wchar_t *path, int32_t mode, uint32_t windowBytes) {
  if (path == nullptr || !knownMode64(mode)) {
    return nullptr;
  }
  return fileIo64New(path, mode, windowBytes);
}
#endif

namespace {

OLEIo64 *fileIo64New(const PathChar *path, int32_t mode, uint32_t windowBytes) {
  FileIo64 *f = static_cast<FileIo64 *>(std::calloc(1, sizeof(FileIo64)));
  if (f == nullptr) {
    return nullptr;
  }
  f->path = pathCopy(path);
  if (f->path == nullptr) {
    std::free(f);
    return nullptr;
  }
  coreInit(&f->core, windowBytes);
  const bool writable = mode != OLE_HOST_READ;
  const bool create = writable && mode != OLE_HOST_UPDATE;
  f->writable = writable;
  const NativeFile file = nativeOpen(path, writable, create, create);
  if (file == kNoFile || !coreAttach(&f->core, file)) {
    // The caller may want to say why: keep the error the system gave.
    const int saved = errno;
    std::free(f->path);
    std::free(f);
    errno = saved;
    return nullptr;
  }
  f->io.structSize = sizeof(OLEIo64);
  f->io.read = file64Read;
  // A read-only object has neither write nor flush, so a writer given one refuses it at once.
  f->io.write = writable ? file64Write : nullptr;
  f->io.seek = file64Seek;
  f->io.tell = file64Tell;
  f->io.size = file64Size;
  f->io.flush = writable ? file64Flush : nullptr;
  f->io.truncate = writable ? file64Truncate : nullptr;
  f->io.lock = file64Lock;
  return &f->io;
}

} // namespace

extern "C" void oleHostFileIo64Delete(OLEIo64 *io) {
  if (io == nullptr) {
    return;
  }
  FileIo64 *f = asFile64(io);
  coreClose(&f->core); // gives a hold back with the file
  std::free(f->core.window);
  std::free(f->path);
  std::free(f);
}

extern "C" int32_t oleHostFileIo64Stats(const OLEIo64 *io, uint64_t *reads, uint64_t *syscalls) {
  if (io == nullptr || io->seek != file64Seek) {
    return 0;
  }
  const FileIo64 *f = reinterpret_cast<const FileIo64 *>(io);
  if (reads != nullptr) {
    *reads = f->core.reads;
  }
  if (syscalls != nullptr) {
    *syscalls = f->core.syscalls;
  }
  return 1;
}
