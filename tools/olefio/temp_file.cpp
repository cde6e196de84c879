#include "temp_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <io.h>
#endif

namespace olefio {

namespace {

// The folder for a temporary file with no target beside it, ending in a separator.
std::string temporaryFolder() {
#ifdef _WIN32
  char dir[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof dir, dir);
  return n > 0 && n < sizeof dir ? std::string(dir, n) : std::string(".\\");
#else
  const char *dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && *dir ? dir : "/tmp") + "/";
#endif
}

std::string systemText(const char *what) {
  return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

bool writeAll(int fd, const void *bytes, size_t length) {
  const char *at = static_cast<const char *>(bytes);
  while (length > 0) {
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

Spool::~Spool() {
  if (fd_ >= 0)
    close(fd_);
  if (named_)
    unlink(path_.c_str());
}

bool Spool::fill(std::string *error) {
  const std::string folder = temporaryFolder();
#ifdef O_TMPFILE
  fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    if (access(path_.c_str(), R_OK) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
#endif
  if (fd_ < 0) {
    std::string name = folder + "olefio-input.XXXXXX";
    fd_ = mkstemp(name.data());
    if (fd_ < 0) {
      *error = systemText(("cannot make a temporary file in " + folder).c_str());
      return false;
    }
    path_ = name;
    named_ = true;
  }
#ifdef _WIN32
  _setmode(fd_, _O_BINARY);
#endif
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
      if (lseek(fd_, static_cast<off_t>(got), SEEK_CUR) < 0) {
        *error = systemText("cannot keep standard input in a temporary file");
        return false;
      }
      continue;
    }
#endif
    if (!writeAll(fd_, buffer.data(), got)) {
      *error = systemText("cannot keep standard input in a temporary file");
      return false;
    }
  }
#ifndef _WIN32
  if (ftruncate(fd_, static_cast<off_t>(total)) != 0) {
    *error = systemText("cannot keep standard input in a temporary file");
    return false;
  }
#endif
  // A named copy is opened again by its name, which some systems refuse while a descriptor that
  // may write is open; it is removed when the Spool ends.
  if (named_) {
    close(fd_);
    fd_ = -1;
  }
  return true;
}

} // namespace olefio
