// The walk of extract and pack on POSIX calls: the current folder changed with fchdir, folders
// and files opened with O_NOFOLLOW, created with O_EXCL.
#include "folders.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace olefio {

namespace {

// Reads errno, so it has to come before any other call that may set errno again, such as a close.
std::string systemError() {
  return std::strerror(errno);
}

// Owns the descriptor; fd_ is -1 once close() has run, so the destructor does not close the number
// again.
class PosixFile : public FolderFile {
public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0)
      ::close(fd_);
  }

  // The system may take fewer bytes than asked, so the loop goes on from there: of 100 bytes with
  // 60 taken, at moves by 60 and 40 are left. A length of 0 succeeds without a call.
  bool write(const void *bytes, size_t length, std::string *why) override {
    const char *at = static_cast<const char *>(bytes);
    while (length > 0) {
      const ssize_t n = ::write(fd_, at, length);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        *why = systemError();
        return false;
      }
      at += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }

  // One successful call, which may give fewer bytes than asked before the end; only a count of 0
  // means the end.
  int64_t read(void *buffer, size_t length, std::string *why) override {
    while (true) {
      const ssize_t n = ::read(fd_, buffer, length);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        *why = systemError();
      return n;
    }
  }

  bool close(std::string *why) override {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      *why = systemError();
      return false;
    }
    return true;
  }

private:
  int fd_;
};

// Enters folder fd (which it closes).
bool enterFd(int fd, std::string *why) {
  // The process stays in the folder after the descriptor is closed, so going deeper uses up no
  // descriptors. The reason is taken before the close, which may change errno.
  const bool ok = fchdir(fd) == 0;
  if (!ok)
    *why = systemError();
  ::close(fd);
  return ok;
}

} // namespace

// A descriptor is -1 when none is held; the device and inode mean something only while skipping is
// true.
struct FolderWalk::State {
  int home = -1;
  int start = -1; // the folder open() opened, until begin() enters it
  bool skipping = false;
  dev_t skipDevice = 0;
  ino_t skipInode = 0;
};

FolderWalk::FolderWalk() : state_(new State) {}

FolderWalk::~FolderWalk() {
  std::string ignored;
  finish(&ignored);
  if (state_->start >= 0)
    ::close(state_->start);
}

bool FolderWalk::make(const std::string &path, std::string *why) {
  // EEXIST passes whatever is at path, even a file; open() then refuses that through O_DIRECTORY.
  // Only the last component is made, so its parent must exist.
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    *why = systemError();
    return false;
  }
  return true;
}

bool FolderWalk::home(std::string *why) {
  // Opens the folder the process is in now, so this has to run before begin() changes it.
  state_->home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (state_->home < 0)
    *why = systemError();
  return state_->home >= 0;
}

bool FolderWalk::open(const std::string &path, std::string *why) {
  state_->start = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (state_->start < 0)
    *why = systemError();
  return state_->start >= 0;
}

bool FolderWalk::begin(std::string *why) {
  const int fd = state_->start;
  // Given up first because enterFd closes the descriptor whether or not it gets in.
  state_->start = -1;
  return enterFd(fd, why);
}

bool FolderWalk::makeFolder(const std::string &name, bool *created, std::string *why) {
  *created = ::mkdir(name.c_str(), 0777) == 0;
  if (!*created) {
    *why = systemError();
    return false;
  }
  // When entering fails here, created stays true, so the caller can tell that a folder was left
  // behind.
  return enter(name, why);
}

bool FolderWalk::enter(const std::string &name, std::string *why) {
  // Opened first and entered by descriptor, because chdir by name would follow a link. O_NOFOLLOW
  // covers the last component only, hence names of one component.
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = systemError();
    return false;
  }
  return enterFd(fd, why);
}

bool FolderWalk::leave(std::string *why) {
  // No depth is counted here: each call must match one folder entered.
  if (::chdir("..") != 0) {
    *why = systemError();
    return false;
  }
  return true;
}

bool FolderWalk::finish(std::string *why) {
  if (state_->home < 0)
    return true;
  const int fd = state_->home;
  // Makes a second call, such as the destructor's, a success with nothing to do.
  state_->home = -1;
  return enterFd(fd, why);
}

bool FolderWalk::list(std::vector<FolderItem> *items, std::string *why) {
  items->clear();
  DIR *dir = opendir(".");
  if (dir == nullptr) {
    *why = systemError();
    return false;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart.
  errno = 0;
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  const bool ok = errno == 0;
  if (!ok)
    *why = systemError();
  closedir(dir);
  if (!ok)
    return false;
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    FolderItem item;
    item.name = name;
    struct stat st;
    // lstat describes a link itself, which makes it kOther. A name that is gone by now is listed
    // with its error instead of failing the whole listing.
    if (::lstat(name.c_str(), &st) != 0) {
      item.error = systemError();
    } else {
      if (state_->skipping && st.st_dev == state_->skipDevice && st.st_ino == state_->skipInode)
        continue;
      item.kind = S_ISDIR(st.st_mode)   ? FolderItem::kFolder
                  : S_ISREG(st.st_mode) ? FolderItem::kFile
                                        : FolderItem::kOther;
      item.size = static_cast<uint64_t>(st.st_size);
    }
    items->push_back(std::move(item));
  }
  return true;
}

std::unique_ptr<FolderFile> FolderWalk::createFile(const std::string &name, std::string *why) {
  // With O_EXCL a name already taken fails, even when it is a link that leads nowhere.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    *why = systemError();
    return nullptr;
  }
  return std::make_unique<PosixFile>(fd);
}

std::unique_ptr<FolderFile> FolderWalk::openFile(const std::string &name, std::string *why,
                                                 bool *missing) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (missing != nullptr)
    *missing = fd < 0 && errno == ENOENT;
  if (fd < 0) {
    *why = systemError();
    return nullptr;
  }
  return std::make_unique<PosixFile>(fd);
}

void FolderWalk::skip(const std::filesystem::path &path) {
  struct stat st;
  // stat follows links, so the file itself is remembered. It must exist by now, or nothing is
  // skipped.
  state_->skipping = ::stat(path.c_str(), &st) == 0;
  if (state_->skipping) {
    state_->skipDevice = st.st_dev;
    state_->skipInode = st.st_ino;
  }
}

} // namespace olefio
