// A new file put in place whole: unnamed beside its target until it is published.
#include "state.h"

#include <cerrno>
#include <cstdio>
#include <fstream>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <fcntl.h>
#include <io.h>
#include <random>
#include <sys/stat.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace lmolefio {

namespace fs = std::filesystem;

namespace detail {

struct NewFileState {
  fs::path target; // empty for a temporary file
  fs::path path;
  int unnamed = -1;   // the descriptor of an unnamed file, which goes with it
  bool named = false; // path names a file of ours, removed unless published

  ~NewFileState() {
#ifndef _WIN32
    if (unnamed >= 0)
      ::close(unnamed);
#endif
    if (named) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
};

namespace {

#ifndef _WIN32
// The mode a new file gets: 0666 less the umask (which can only be read by setting it).
mode_t newFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

void syncFolder(const fs::path &folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd); // best effort: some file systems refuse to sync a folder
    ::close(fd);
  }
}
#endif

// Makes the file in folder, unnamed where the system allows; stem names it otherwise.
void makeIn(NewFileState &state, const fs::path &folder, const fs::path &stem,
            std::error_code &ec) {
#ifndef _WIN32
#ifdef O_TMPFILE
  const int fd =
      ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) {
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    // Reopened by that name later, which needs /proc.
    if (::access(name.c_str(), R_OK | W_OK) == 0) {
      state.unnamed = fd;
      state.path = name;
      return;
    }
    ::close(fd);
  }
#endif
  std::string name = stem.string() + ".lmolefio.XXXXXX";
  const int fd2 = ::mkstemp(name.data());
  if (fd2 < 0) {
    ec = lastSystemError();
    return;
  }
  state.path = name;
  state.named = true;
  // mkstemp makes the file private; give it the mode a new file would get.
  if (::fchmod(fd2, newFileMode()) != 0)
    ec = lastSystemError();
  ::close(fd2);
#else
  (void)folder;
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t suffix[32];
    std::swprintf(suffix, 32, L".lmolefio.%08x", static_cast<unsigned>(random()));
    fs::path name = stem;
    name += suffix;
    const int fd =
        ::_wopen(name.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd >= 0) {
      ::_close(fd);
      state.path = name;
      state.named = true;
      return;
    }
    if (errno != EEXIST)
      break;
  }
  ec = lastSystemError();
#endif
}

// Makes what was written durable, and gives the file the permissions of the one it replaces.
void settle(NewFileState &state, std::error_code &ec) {
#ifndef _WIN32
  const int fd =
      state.unnamed >= 0 ? state.unnamed : ::open(state.path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    ec = lastSystemError();
    return;
  }
  struct stat old;
  if (::stat(state.target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    struct stat mine;
    // Another owner only where the system allows it; the mode in any case.
    if (::fstat(fd, &mine) == 0 && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0)
      ec = lastSystemError();
  }
  if (!ec && ::fsync(fd) != 0)
    ec = lastSystemError();
  if (fd != state.unnamed)
    ::close(fd);
#else
  // The permissions and times of a file replaced come with ReplaceFileW in place; what is left is
  // to make the bytes durable.
  const HANDLE h = CreateFileW(state.path.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE || !FlushFileBuffers(h))
    ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
  if (h != INVALID_HANDLE_VALUE)
    CloseHandle(h);
#endif
}

// Puts the settled file at target.
void place(NewFileState &state, std::error_code &ec) {
#if !defined(_WIN32) && defined(O_TMPFILE)
  if (state.unnamed >= 0) {
    // An unnamed file is linked under a name of its own, then renamed over the target, which
    // linkat cannot replace.
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
      const std::string name = state.target.string() + ".lmolefio." + std::to_string(::getpid()) +
                               "." + std::to_string(attempt);
      if (::linkat(AT_FDCWD, state.path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        if (::rename(name.c_str(), state.target.c_str()) != 0) {
          ec = lastSystemError();
          ::unlink(name.c_str());
        }
        return;
      }
      if (errno != EEXIST)
        break;
    }
    ec = lastSystemError();
    return;
  }
#endif
#ifdef _WIN32
  // A file that is there is replaced in one step that keeps its permissions, attributes and
  // creation time (ReplaceFileW); a new one is moved into place, the move written through.
  const bool replacing = GetFileAttributesW(state.target.c_str()) != INVALID_FILE_ATTRIBUTES;
  const BOOL moved =
      replacing ? ReplaceFileW(state.target.c_str(), state.path.c_str(), nullptr,
                               REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
                : MoveFileExW(state.path.c_str(), state.target.c_str(), MOVEFILE_WRITE_THROUGH);
  if (!moved)
    return (void)(ec = std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  state.named = false;
  if (replacing) {
    // ReplaceFileW does not write through: the replaced entry made durable with the file.
    const HANDLE h = CreateFileW(state.target.c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      FlushFileBuffers(h);
      CloseHandle(h);
    }
  }
#else
  fs::rename(state.path, state.target, ec);
  if (!ec)
    state.named = false;
#endif
}

} // namespace
} // namespace detail

using detail::failWith;
using detail::throwIf;

NewFile::NewFile() noexcept = default;
NewFile::~NewFile() = default;
NewFile::NewFile(NewFile &&other) noexcept = default;
NewFile &NewFile::operator=(NewFile &&other) noexcept = default;

NewFile NewFile::create(const fs::path &target, std::error_code &ec) {
  ec.clear();
  if (target.empty())
    return failWith(ec, make_error_code(errc::bad_argument), NewFile());
  auto state = std::make_unique<detail::NewFileState>();
  // The file a link names is the one replaced; the link stays.
  std::error_code e;
  state->target = fs::exists(target, e) ? fs::canonical(target, e) : fs::absolute(target, e);
  if (e)
    return failWith(ec, std::error_code(e.value(), std::generic_category()), NewFile());
  if (fs::is_directory(state->target, e))
    return failWith(ec, std::make_error_code(std::errc::is_a_directory), NewFile());
  detail::makeIn(*state, state->target.parent_path(), state->target, ec);
  if (ec)
    return NewFile();
  NewFile file;
  file.state_ = std::move(state);
  return file;
}

NewFile NewFile::create(const fs::path &target) {
  std::error_code ec;
  NewFile file = create(target, ec);
  throwIf(ec, detail::pathText(target));
  return file;
}

NewFile NewFile::create_temporary(std::error_code &ec) {
  ec.clear();
  std::error_code e;
  const fs::path folder = fs::temp_directory_path(e);
  if (e)
    return failWith(ec, std::error_code(e.value(), std::generic_category()), NewFile());
  auto state = std::make_unique<detail::NewFileState>();
  detail::makeIn(*state, folder, folder / "lmolefio", ec);
  if (ec)
    return NewFile();
  NewFile file;
  file.state_ = std::move(state);
  return file;
}

NewFile NewFile::create_temporary() {
  std::error_code ec;
  NewFile file = create_temporary(ec);
  throwIf(ec);
  return file;
}

const fs::path &NewFile::path() const noexcept {
  static const fs::path none;
  return state_ ? state_->path : none;
}

const fs::path &NewFile::target() const noexcept {
  static const fs::path none;
  return state_ ? state_->target : none;
}

void NewFile::publish(std::error_code &ec) noexcept {
  ec.clear();
  if (!state_)
    return (void)(ec = errc::closed);
  if (state_->target.empty())
    return (void)(ec = errc::bad_state); // a temporary file goes out through copy_to
  try {
    detail::settle(*state_, ec);
    if (!ec)
      detail::place(*state_, ec);
#ifndef _WIN32
    // The rename itself made durable.
    if (!ec)
      detail::syncFolder(state_->target.parent_path());
#endif
  } catch (const std::bad_alloc &) {
    ec = errc::no_memory;
  }
  state_.reset();
}

void NewFile::publish() {
  const std::string target = state_ ? detail::pathText(state_->target) : std::string();
  std::error_code ec;
  publish(ec);
  throwIf(ec, target);
}

void NewFile::copy_to(std::ostream &out, std::error_code &ec) {
  ec.clear();
  if (!state_)
    return (void)(ec = errc::closed);
  std::ifstream in(state_->path, std::ios::binary);
  if (!in)
    return (void)(ec = errc::io_error);
  char buffer[65536];
  while (in) {
    in.read(buffer, sizeof buffer);
    const std::streamsize n = in.gcount();
    if (n > 0 && !out.write(buffer, n))
      return (void)(ec = errc::write_failed);
  }
  if (in.bad())
    return (void)(ec = errc::io_error);
  if (!out.flush())
    ec = errc::write_failed;
}

void NewFile::copy_to(std::ostream &out) {
  std::error_code ec;
  copy_to(out, ec);
  throwIf(ec);
}

} // namespace lmolefio
