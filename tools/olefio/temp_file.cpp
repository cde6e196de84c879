/*
 * Copies standard input into a temporary file that a Spool holds, so that it can be opened by path
 * later. Spool::fill() makes the file, opens a descriptor of its own by path, hands that to
 * copyInput() and closes it, while file_ stays as the owner behind path(). copyInput() reads in
 * pieces and passes those with data to writeAll(), which is also open to other callers.
 */
#include "temp_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#ifdef _WIN32
#include <io.h>
#endif

namespace olefio {

namespace {

std::string systemText(const char *what) {
  return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

bool writeAll(int fd, const void *bytes, size_t length) {
  const char *at = static_cast<const char *>(bytes);
  while (length > 0) {
    // One call asks for at most 1 << 30 bytes so that the count fits the cast; the loop sends the
    // rest.
    const auto n = ::write(fd, at, static_cast<unsigned>(std::min<size_t>(length, 1 << 30)));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    at += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Copies standard input to fd, zero pieces as holes; false with *error.
bool copyInput(int fd, std::string *error) {
  std::vector<unsigned char> buffer(1 << 20);
  uint64_t total = 0;
  while (true) {
    const auto n = ::read(STDIN_FILENO, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      *error = systemText("cannot read");
      return false;
    }
    if (n == 0)
      break;
    const size_t got = static_cast<size_t>(n);
    total += got;
#ifndef _WIN32
    // A piece of zeros becomes a hole: the file's size, set at the end, covers it.
    if (std::all_of(buffer.begin(), buffer.begin() + n, [](unsigned char c) { return c == 0; })) {
      if (lseek(fd, static_cast<off_t>(got), SEEK_CUR) < 0) {
        *error = systemText("cannot keep standard input in a temporary file");
        return false;
      }
      continue;
    }
#endif
    if (!writeAll(fd, buffer.data(), got)) {
      *error = systemText("cannot keep standard input in a temporary file");
      return false;
    }
  }
#ifndef _WIN32
  // Seeking past the end does not lengthen a file: 1 MiB of data and then 1 MiB of zeros would
  // stay 1 MiB long without this.
  if (ftruncate(fd, static_cast<off_t>(total)) != 0) {
    *error = systemText("cannot keep standard input in a temporary file");
    return false;
  }
#else
  (void)total;
#endif
  return true;
}

} // namespace

bool Spool::fill(std::string *error) {
  std::error_code ec;
  file_ = lmolefio::NewFile::create_temporary(ec);
  if (ec) {
    *error = "cannot keep standard input in a temporary file: " + ec.message();
    return false;
  }
#ifdef _WIN32
  const int fd = ::open(path().c_str(), O_WRONLY | O_BINARY);
#else
  const int fd = ::open(path().c_str(), O_WRONLY | O_CLOEXEC);
#endif
  if (fd < 0) {
    *error = systemText("cannot keep standard input in a temporary file");
    return false;
  }
  const bool copied = copyInput(fd, error);
  // A failed close can be the first sign of lost writes; after a failed copy, the earlier reason
  // in *error is kept.
  if (::close(fd) != 0 && copied) {
    *error = systemText("cannot keep standard input in a temporary file");
    return false;
  }
  return copied;
}

} // namespace olefio
