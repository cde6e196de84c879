#include "temp_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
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

} // namespace

TempFile::TempFile(const std::string &target) {
  path_ = target == "-" ? temporaryFolder() + "olefio.XXXXXX" : target + ".olefio.XXXXXX";
  std::vector<char> name(path_.begin(), path_.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd >= 0) {
    path_ = name.data();
    created_ = true;
#ifndef _WIN32
    // mkstemp makes the file private; give it the mode a new file would get.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
#endif
    close(fd);
  }
}

TempFile::~TempFile() {
  if (created_)
    unlink(path_.c_str());
}

bool TempFile::commit(const std::string &target, std::string *why) {
  if (target != "-") {
#ifdef _WIN32
    // rename() there refuses to replace a file that exists.
    if (!MoveFileExA(path_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      *why = "cannot write: Windows error " + std::to_string(GetLastError());
      return false;
    }
#else
    if (rename(path_.c_str(), target.c_str()) != 0) {
      *why = std::string("cannot write: ") + std::strerror(errno);
      return false;
    }
#endif
    created_ = false;
    return true;
  }
  FILE *in = std::fopen(path_.c_str(), "rb");
  if (in == nullptr) {
    *why = std::string("cannot read the temporary file: ") + std::strerror(errno);
    return false;
  }
  char buffer[65536];
  size_t n;
  bool ok = true;
  while (ok && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
    ok = std::fwrite(buffer, 1, n, stdout) == n;
  std::fclose(in);
  if (!ok)
    *why = "cannot write standard output";
  return ok;
}

} // namespace olefio
