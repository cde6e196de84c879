#include "temp_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace olefio {

TempFile::TempFile(const std::string &target) {
  const char *dir = std::getenv("TMPDIR");
  path_ = target == "-" ? std::string(dir != nullptr && *dir ? dir : "/tmp") + "/olefio.XXXXXX"
                        : target + ".olefio.XXXXXX";
  std::vector<char> name(path_.begin(), path_.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd >= 0) {
    path_ = name.data();
    created_ = true;
    // mkstemp makes the file private; give it the mode a new file would get.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
  }
}

TempFile::~TempFile() {
  if (created_)
    unlink(path_.c_str());
}

bool TempFile::commit(const std::string &target, std::string *why) {
  if (target != "-") {
    if (rename(path_.c_str(), target.c_str()) != 0) {
      *why = std::string("cannot write: ") + std::strerror(errno);
      return false;
    }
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
