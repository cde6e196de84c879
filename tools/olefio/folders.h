// The folder calls of extract and pack, on one system's own (folders_posix.cpp, folders_win32.cpp).
//
// A walk stands in one folder at a time: it starts in the folder the user named, enters folders
// below it one by one and leaves them again. Nothing on the way is followed: a folder entered or
// a file opened that is a link (a junction or any other reparse point on Windows) is refused, and
// files and folders are only ever created anew, never replacing what is there. With names that are
// one component each, nothing is made or changed outside the starting folder whatever names a
// compound file holds. On POSIX systems the walk changes the process's current folder (so that its
// depth is bounded by neither the open-file limit nor the length of a path) and goes back to where
// it started when it ends; on Windows it holds a handle to each folder it is in and names
// everything relative to it. Names are the system's (UTF-8 on Windows); a why is the system's
// reason.
#ifndef OLEFIO_FOLDERS_H
#define OLEFIO_FOLDERS_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace olefio {

// A file of a walk, open for reading or for writing.
class FolderFile {
public:
  virtual ~FolderFile() = default;
  // All of the bytes; false after setting why.
  virtual bool write(const void *bytes, size_t length, std::string *why) = 0;
  // Up to length bytes: the count, 0 at the end, -1 after setting why.
  virtual int64_t read(void *buffer, size_t length, std::string *why) = 0;
  // Closes it; false (why set) when what was written may not all have landed.
  virtual bool close(std::string *why) = 0;
};

// One name in a folder. error: why its kind could not be told (kind is then kOther).
struct FolderItem {
  enum Kind { kFolder, kFile, kOther }; // kOther: links, devices and the like
  std::string name;
  Kind kind = kOther;
  uint64_t size = 0;
  std::string error;
};

class FolderWalk {
public:
  FolderWalk();
  ~FolderWalk(); // leaves every folder; on POSIX, back in the folder the process was in
  FolderWalk(const FolderWalk &) = delete;
  FolderWalk &operator=(const FolderWalk &) = delete;

  // Makes the folder path unless it exists.
  static bool make(const std::string &path, std::string *why);
  // Opens the folder path the walk starts in, as the user named it (a link there is the user's
  // choice); the walk is not in it before begin().
  bool open(const std::string &path, std::string *why);
  // Remembers where the process is, to go back there (POSIX; nothing to do on Windows).
  bool home(std::string *why);
  // Goes into the folder open() opened.
  bool begin(std::string *why);
  // A new folder in the current one, entered. created: whether it was made.
  bool makeFolder(const std::string &name, bool *created, std::string *why);
  bool enter(const std::string &name, std::string *why);
  bool leave(std::string *why);
  // Back where home() was called; true when there was nothing to do.
  bool finish(std::string *why);

  // The names in the current folder but "." and "..", in byte order, each with its kind; the
  // file skip() names is left out.
  bool list(std::vector<FolderItem> *items, std::string *why);
  // A new file in the current folder; null after setting why.
  std::unique_ptr<FolderFile> createFile(const std::string &name, std::string *why);
  // A regular file of the current folder, for reading; null after setting why (missing: set when
  // there is no such name).
  std::unique_ptr<FolderFile> openFile(const std::string &name, std::string *why,
                                       bool *missing = nullptr);
  // Leaves the file at path (the one being written) out of every listing from now on.
  void skip(const std::filesystem::path &path);

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace olefio

#endif
