// File output over open(2), write(2) and close(2).
//
// The flag word keeps the library's own values on every system and is translated here:
//   access      write-only wins over read-write, as on Windows; neither bit means read-only
//   creation    O_CREAT+O_EXCL, else O_CREAT+O_TRUNC, else O_CREAT, else O_TRUNC, else none:
//               the same five rules as the Windows creation dispositions
//   append      honoured (O_APPEND): every write goes to the end of the file
//   temporary   the name is unlinked right after a successful open; the data lives until the
//               last descriptor is closed, the nearest POSIX match of delete-on-close
//   bits 24-31  Windows file flags with no POSIX meaning: ignored
// A created file gets permissions 0666 less the process umask (the mode argument is unused, as
// on Windows, but a POSIX file needs some). Descriptors are close-on-exec so that a host's child
// processes do not inherit a half-written picture.
#include "platform/file_output.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr mode_t kCreatedFileMode = 0666;

bool validHandle(OLEFileHandle handle) {
  return handle >= 0 && handle <= INT_MAX;
}

} // namespace

OLEFileHandle iFileOpen(const char *filename, int32_t flags, int32_t /*mode*/) {
  if (filename == nullptr) {
    errno = EINVAL;
    return kNoFile;
  }
  int system = O_CLOEXEC;
  bool writable = true;
  if ((flags & kFileWriteOnly) != 0) {
    system |= O_WRONLY;
  } else if ((flags & kFileReadWrite) != 0) {
    system |= O_RDWR;
  } else {
    system |= O_RDONLY;
    writable = false;
  }

  const bool create = (flags & kFileCreate) != 0;
  const bool truncate = (flags & kFileTruncate) != 0;
  if (create && (flags & kFileExclusive) != 0) {
    system |= O_CREAT | O_EXCL;
  } else if (create && truncate) {
    system |= O_CREAT | O_TRUNC;
  } else if (create) {
    system |= O_CREAT;
  } else if (truncate) {
    system |= O_TRUNC;
  }
  // POSIX leaves O_TRUNC on a read-only descriptor unspecified (Linux truncates); Windows refuses
  // to truncate without write access. Refuse it here too rather than destroy a file opened for
  // reading.
  if ((system & O_TRUNC) != 0 && !writable) {
    errno = EINVAL;
    return kNoFile;
  }
  if ((flags & kFileAppend) != 0) {
    system |= O_APPEND;
  }

  int fd;
  do {
    fd = ::open(filename, system, kCreatedFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return kNoFile;
  }
  if ((flags & kFileTemporary) != 0 && ::unlink(filename) != 0) {
    // The file would outlive its close: report the open as failed.
    const int error = errno;
    ::close(fd);
    errno = error;
    return kNoFile;
  }
  return fd;
}

// Writes everything unless the system refuses: a partial write (a signal, a full disk) is
// continued, so that a short count means the rest could not be written, as on Windows.
int32_t iFileWrite(OLEFileHandle handle, const void *buffer, uint32_t count) {
  if (!validHandle(handle)) {
    errno = EBADF;
    return -1;
  }
  // The count reported must fit the result.
  const size_t total = count > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : count;
  const auto *bytes = static_cast<const unsigned char *>(buffer);
  size_t done = 0;
  while (done < total) {
    const ssize_t n = ::write(static_cast<int>(handle), bytes + done, total - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (done == 0) {
        return -1;
      }
      break;
    }
    if (n == 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int32_t>(done);
}

// Not retried on EINTR: Linux releases the descriptor whatever close reports.
int32_t iFileClose(OLEFileHandle handle) {
  if (!validHandle(handle)) {
    errno = EBADF;
    return -1;
  }
  return ::close(static_cast<int>(handle)) == 0 ? 0 : -1;
}

#include "platform/file_stream_layer.h"
