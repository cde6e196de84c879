// extract and pack: a compound file to a folder tree and back.
//
// Both walk the folder tree by changing into each folder they enter (and back with ".."), so the
// depth of a tree is bounded neither by the open-file limit nor by the length of a path. Every
// folder and file is created anew (never followed, never overwritten), and every name is one
// escaped path component, so nothing is created outside the target folder whatever the
// compound file holds.
#include "commands.h"
#include "compound.h"
#include "lmolefio_host.h"
#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace olefio {

namespace {

// Names longer than this are cut by the writer; a directory entry holds no more.
constexpr size_t kLongestName = OLE_NAME_MAX;
// Class ids, state bits and times that extract keeps beside the files, in the top folder. No
// entry's file takes this name: an entry of this name is written with its '.' escaped.
const char kManifestName[] = ".olefio-manifest";
const char kManifestHeader[] = "# olefio manifest 1: PATH, CLSID, STATE_BITS, CREATED, MODIFIED "
                               "(FILETIME)";
// The writer reads only this much of a full path.
constexpr size_t kLongestWriterPath = OLE_WRITER_PATH_MAX;

std::string systemError(const char *what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Enters folder name of the current folder without following a link.
bool enter(const char *name) {
  const int fd = ::open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool ok = fchdir(fd) == 0;
  ::close(fd);
  return ok;
}

// Puts the process back into the folder it started in.
class HomeFolder {
public:
  HomeFolder() : fd_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~HomeFolder() { restore(); }
  bool ok() const { return fd_ >= 0; }
  bool restore() {
    if (fd_ < 0)
      return true;
    const bool ok = fchdir(fd_) == 0;
    ::close(fd_);
    fd_ = -1;
    return ok;
  }

private:
  int fd_;
};

// The names in the current folder, "." and ".." left out, in byte order.
bool listFolder(std::vector<std::string> *names) {
  names->clear();
  DIR *dir = opendir(".");
  if (dir == nullptr)
    return false;
  errno = 0;
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..")
      names->push_back(name);
  }
  const bool ok = errno == 0;
  closedir(dir);
  std::sort(names->begin(), names->end());
  return ok;
}

} // namespace

int runExtract(const Args &args) {
  if (args.operands.size() != 2)
    return usage("extract", "expects FILE DIR");
  const std::string &file = args.operands[0];
  const std::string &target = args.operands[1];
  const bool full = !args.has("--8bit");
  Library lib;
  Reader reader(lib);
  std::vector<Node> nodes;
  std::string why;
  if (!reader.open(file, &why) ||
      !(full ? reader.fullDirectory(&nodes, &why) : reader.directory(&nodes, &why)))
    return fail(file, why);

  if (::mkdir(target.c_str(), 0777) != 0 && errno != EEXIST)
    return fail(target, systemError("cannot create"));
  HomeFolder home;
  if (!home.ok())
    return fail(".", systemError("cannot open the current folder"));
  {
    const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
      return fail(target, systemError("cannot open"));
    const bool entered = fchdir(fd) == 0;
    ::close(fd);
    if (!entered)
      return fail(target, systemError("cannot enter"));
  }

  Progress progress("extract", nodes.size() - 1);
  int status = kExitOk;
  auto report = [&](int node, const std::string &reason) {
    progress.clear();
    status = fail(full ? lmolefio::join_path(Reader::unitPathOf(nodes, node))
                       : lmolefio::join_path_8bit(Reader::pathOf(nodes, node)),
                  reason);
  };
  struct Frame {
    int node;
    size_t next;
  };
  std::vector<Frame> stack{{0, 0}};
  while (!stack.empty()) {
    Frame &frame = stack.back();
    if (frame.next == nodeAt(nodes, frame.node).children.size()) {
      stack.pop_back();
      if (!stack.empty() && ::chdir("..") != 0) {
        report(frame.node, systemError("cannot leave the folder"));
        return status;
      }
      continue;
    }
    const int at = nodeAt(nodes, frame.node).children[frame.next++];
    const Node &node = nodeAt(nodes, at);
    std::string name =
        full ? lmolefio::escape_name(node.units) : lmolefio::escape_name_8bit(node.name);
    if (full && name == kManifestName)
      name = "\\x2E" + name.substr(1);
    progress.step();
    if (node.type == OLE_TYPE_STORAGE) {
      if (::mkdir(name.c_str(), 0777) != 0) {
        report(at, systemError(("cannot create folder " + name).c_str()));
        continue; // nothing below it
      }
      if (!enter(name.c_str())) {
        report(at, systemError(("cannot enter folder " + name).c_str()));
        continue;
      }
      stack.push_back({at, 0});
    } else if (node.type == OLE_TYPE_STREAM) {
      const int fd =
          ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) {
        report(at, systemError(("cannot create file " + name).c_str()));
        continue;
      }
      const Sink sink = [fd](const void *bytes, size_t length) {
        return writeAll(fd, bytes, length);
      };
      const bool copied = full
                              ? reader.copyEntry(node.entry, node.size, sink, &why)
                              : reader.copyStream(Reader::pathOf(nodes, at), node.size, sink, &why);
      if (::close(fd) != 0 && copied)
        report(at, systemError(("cannot write file " + name).c_str()));
      else if (!copied)
        report(at, why);
    } else {
      report(at,
             "skipped: neither a storage nor a stream (type " + std::to_string(node.type) + ")");
    }
  }
  progress.finish();
  // Back in the top folder: the metadata of every entry that has any.
  if (full) {
    std::string manifest;
    for (size_t i = 0; i < nodes.size(); ++i) {
      lmolefio::Entry info;
      if (!reader.entryInfo(nodes[i].entry, &info, &why)) {
        report(static_cast<int>(i), why);
        continue;
      }
      if (info.class_id == lmolefio::clsid{} && info.state_bits == 0 &&
          info.created_filetime == 0 && info.modified_filetime == 0)
        continue;
      char fields[96];
      std::snprintf(fields, sizeof fields, "\t0x%08" PRIX32 "\t%" PRIu64 "\t%" PRIu64 "\n",
                    info.state_bits, info.created_filetime, info.modified_filetime);
      manifest += lmolefio::join_path(Reader::unitPathOf(nodes, static_cast<int>(i))) + "\t" +
                  lmolefio::clsid_text(info.class_id) + fields;
    }
    if (!manifest.empty()) {
      manifest = std::string(kManifestHeader) + "\n" + manifest;
      const int fd =
          ::open(kManifestName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      const bool written = fd >= 0 && writeAll(fd, manifest.data(), manifest.size());
      if ((fd >= 0 && ::close(fd) != 0) || !written)
        status = fail(std::string(target) + "/" + kManifestName, systemError("cannot write"));
    }
  }
  if (!home.restore() && status == kExitOk)
    return fail(".", systemError("cannot return to the current folder"));
  return status;
}

namespace {

// Writes the folder tree in the current folder through writer (full names), or through the
// 8-bit writer's context doc (--8bit).
class Packer {
public:
  // skip: the file being written (left out of the tree), or null.
  Packer(Library &lib, lmolefio::Writer *writer, OLEDocument *doc, Progress &progress,
         const struct stat *skip)
      : lib_(lib), writer_(writer), doc_(doc), progress_(progress), skip_(skip) {}

  // The folder as the user named it, for messages.
  std::string shownRoot;
  // Full names through the extended interface (doc from pOLEextOpenWriter), and the manifest.
  bool full = false;

  // Walks the current folder; false after reporting the first failure.
  bool run() {
    struct Frame {
      std::string writerPath;              // raw names joined by '\', "" for the root
      std::vector<std::string> components; // full view: the UTF-8 names from the root
      std::string shownPath;               // as the user named it
      std::vector<std::string> names;
      size_t next = 0;
    };
    std::vector<Frame> stack(1);
    stack[0].shownPath = shownRoot;
    if (!listFolder(&stack[0].names))
      return failed(shownRoot, systemError("cannot read the folder"));
    std::string manifest;
    if (full && !readManifest(&manifest))
      return false;
    while (!stack.empty()) {
      Frame &frame = stack.back();
      if (frame.next == frame.names.size()) {
        stack.pop_back();
        if (!stack.empty() && ::chdir("..") != 0)
          return failed(frame.shownPath, systemError("cannot leave the folder"));
        continue;
      }
      const std::string fileName = frame.names[frame.next++];
      const std::string shown = frame.shownPath + "/" + fileName;
      struct stat st;
      if (::lstat(fileName.c_str(), &st) != 0)
        return failed(shown, systemError("cannot read"));
      // The file being written, when it lies inside the folder, is not part of the tree.
      if (skip_ != nullptr && st.st_dev == skip_->st_dev && st.st_ino == skip_->st_ino)
        continue;
      if (full) {
        if (stack.size() == 1 && fileName == kManifestName)
          continue;
        std::error_code ec;
        const lmolefio::units units = lmolefio::unescape_name(fileName, ec);
        if (ec)
          return failed(shown, ec.message());
        if (units.empty())
          return failed(shown, "the empty name cannot be written");
        if (units.size() > kLongestName)
          return failed(shown,
                        "name longer than " + std::to_string(kLongestName) + " UTF-16 units");
        std::vector<std::string> components = frame.components;
        components.push_back(lmolefio::to_utf8(units));
        progress_.step();
        const int32_t type = S_ISDIR(st.st_mode) ? OLE_TYPE_STORAGE : OLE_TYPE_STREAM;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
          return failed(shown, "neither a regular file nor a folder");
        if (!createFull(shown, components, type))
          return false;
        if (type == OLE_TYPE_STREAM) {
          if (!copyFile(shown, fileName))
            return false;
          continue;
        }
        if (!enter(fileName.c_str()))
          return failed(shown, systemError("cannot enter"));
        Frame inner;
        inner.components = std::move(components);
        inner.shownPath = shown;
        stack.push_back(std::move(inner));
        if (!listFolder(&stack.back().names))
          return failed(shown, systemError("cannot read the folder"));
        continue;
      }
      std::error_code ec;
      const std::string raw = lmolefio::unescape_name_8bit(fileName, ec);
      if (ec)
        return failed(shown, ec.message());
      if (raw.empty())
        return failed(shown, "the empty name cannot be written");
      if (raw.find('\\') != std::string::npos)
        return failed(shown, "a name with '\\' cannot be written (the writer's path separator)");
      if (raw.size() > kLongestName)
        return failed(shown, "name longer than " + std::to_string(kLongestName) + " bytes");
      const std::string writerPath = frame.writerPath.empty() ? raw : frame.writerPath + "\\" + raw;
      if (writerPath.size() > kLongestWriterPath)
        return failed(shown, "nested too deeply: the full path passes " +
                                 std::to_string(kLongestWriterPath) + " bytes");
      progress_.step();
      if (S_ISDIR(st.st_mode)) {
        if (!create(shown, writerPath, OLE_TYPE_STORAGE))
          return false;
        if (!enter(fileName.c_str()))
          return failed(shown, systemError("cannot enter"));
        Frame inner;
        inner.writerPath = writerPath;
        inner.shownPath = shown;
        stack.push_back(std::move(inner));
        if (!listFolder(&stack.back().names))
          return failed(shown, systemError("cannot read the folder"));
      } else if (S_ISREG(st.st_mode)) {
        if (!create(shown, writerPath, OLE_TYPE_STREAM) || !copyFile(shown, fileName))
          return false;
      } else {
        return failed(shown, "neither a regular file nor a folder");
      }
    }
    return !full || applyManifest(manifest);
  }

private:
  // The manifest of the top folder (the current one), or "" when there is none.
  bool readManifest(std::string *text) {
    text->clear();
    const int fd = ::open(kManifestName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      return errno == ENOENT || failed(shownRoot + "/" + kManifestName, systemError("cannot open"));
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      text->append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return n == 0 || failed(shownRoot + "/" + kManifestName, systemError("cannot read"));
  }

  // Sets the class id, state bits and times of every entry the manifest lists.
  bool applyManifest(const std::string &text) {
    const std::string shown = shownRoot + "/" + kManifestName;
    size_t begin = 0;
    for (int line = 1; begin < text.size(); ++line) {
      size_t end = text.find('\n', begin);
      if (end == std::string::npos)
        end = text.size();
      const std::string row = text.substr(begin, end - begin);
      begin = end + 1;
      if (row.empty() || row[0] == '#')
        continue;
      std::vector<std::string> fields;
      for (size_t at = 0;;) {
        const size_t tab = row.find('\t', at);
        fields.push_back(row.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos)
          break;
        at = tab + 1;
      }
      const std::string where = shown + ": line " + std::to_string(line);
      lmolefio::Writer::Meta meta;
      std::error_code ec;
      char *stop = nullptr;
      if (fields.size() == 5)
        meta.class_id = lmolefio::parse_clsid(fields[1], ec);
      if (fields.size() != 5 || ec)
        return failed(where, "expected PATH, CLSID, STATE_BITS, CREATED, MODIFIED");
      const std::vector<lmolefio::units> path = lmolefio::split_path(fields[0], ec);
      if (ec)
        return failed(where, ec.message());
      errno = 0;
      meta.state_bits = static_cast<uint32_t>(std::strtoul(fields[2].c_str(), &stop, 16));
      bool ok = *stop == '\0' && errno == 0;
      meta.created_filetime = std::strtoull(fields[3].c_str(), &stop, 10);
      ok = ok && *stop == '\0' && errno == 0;
      meta.modified_filetime = std::strtoull(fields[4].c_str(), &stop, 10);
      ok = ok && *stop == '\0' && errno == 0;
      if (!ok)
        return failed(where, "state bits (hex) and times (FILETIME numbers) expected");
      std::vector<std::string> names;
      for (const lmolefio::units &name : path)
        names.push_back(lmolefio::to_utf8(name));
      writer_->set_meta(names, meta, ec);
      if (ec == lmolefio::errc::not_found)
        return failed(where, "no entry " + fields[0] + " in the folder");
      if (ec)
        return failed(where, "cannot set the entry's class id, state bits and times");
    }
    return true;
  }

  bool createFull(const std::string &shown, const std::vector<std::string> &components,
                  int32_t type) {
    std::error_code ec;
    if (type == OLE_TYPE_STORAGE)
      writer_->create_storage(components, ec);
    else
      writer_->create_stream(components, nullptr, 0, ec);
    if (!ec)
      return true;
    if (ec == lmolefio::errc::already_exists)
      return failed(shown, "clashes with another name in its folder (names that differ only in "
                           "case are one name)");
    if (ec == lmolefio::errc::no_memory)
      return failed(shown, "out of memory");
    return failed(shown, "cannot create the entry (" + ec.message() + ")");
  }

  bool failed(const std::string &what, const std::string &why) {
    progress_.clear();
    fail(what, why);
    return false;
  }

  bool create(const std::string &shown, const std::string &writerPath, int32_t type) {
    const int32_t result = lib_.ole.iOLEopenEntry(doc_, writerPath.c_str(), type, OLE_ENTRY_CREATE);
    if (result == 0)
      return true;
    if (result == OLEERR_BADSTATE)
      return failed(shown, "clashes with another name in its folder (names that differ only in "
                           "case are one name)");
    if (result == OLEERR_NOMEMORY)
      return failed(shown, "out of memory");
    return failed(shown, "cannot create the entry (error " + std::to_string(result) + ")");
  }

  bool copyFile(const std::string &shown, const std::string &fileName) {
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      return failed(shown, systemError("cannot open"));
    std::vector<char> buffer(65536);
    bool ok = true;
    while (ok) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        ok = failed(shown, systemError("cannot read"));
        break;
      }
      if (n == 0)
        break;
      if (writer_ != nullptr) {
        std::error_code ec;
        writer_->append(buffer.data(), static_cast<size_t>(n), ec);
        if (ec == lmolefio::errc::no_memory)
          ok = failed(shown, "out of memory");
        else if (ec == lmolefio::errc::too_large)
          ok = failed(shown, "too large: a version 3 compound file stays below 2 GiB (see --v4)");
        else if (ec)
          ok = failed(shown, "cannot write the stream (" + ec.message() + ")");
        continue;
      }
      const int32_t result = lib_.ole.iOLEwrite(doc_, buffer.data(), static_cast<int32_t>(n));
      if (result == OLEERR_NOMEMORY)
        ok = failed(shown, "out of memory");
      else if (result == OLEERR_BADARG)
        ok = failed(shown, "too large: a version 3 compound file stays below 2 GiB (see --v4)");
      else if (result != 0)
        ok = failed(shown, "cannot write the stream (error " + std::to_string(result) + ")");
    }
    ::close(fd);
    return ok;
  }

  Library &lib_;
  lmolefio::Writer *writer_;
  OLEDocument *doc_;
  Progress &progress_;
  const struct stat *skip_;
};

// What the folder's content takes in a version 3 file at the least: every stream's sectors (mini
// sectors below the cutoff), its directory entry and its share of the FAT. Walks like the packer,
// without following links, to a bounded depth; what cannot be read counts nothing here (packing
// reports it).
struct ContentSize {
  uint64_t bytes = 0;
  uint64_t entries = 0;

  void add(int dirFd, int depth) {
    DIR *dir = fdopendir(dirFd);
    if (dir == nullptr) {
      ::close(dirFd);
      return;
    }
    while (const dirent *d = readdir(dir)) {
      if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0)
        continue;
      struct stat st;
      if (fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      ++entries;
      if (S_ISREG(st.st_mode)) {
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        bytes += size >= 4096 ? (size + 511) / 512 * 512 : (size + 63) / 64 * 64;
      } else if (S_ISDIR(st.st_mode) && depth < 256) {
        const int child =
            openat(dirfd(dir), d->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (child >= 0)
          add(child, depth + 1);
      }
    }
    closedir(dir);
  }

  // A version 3 file stays within 2^31 - 1 bytes; the margin covers the tables' rounding.
  bool needsVersion4() const {
    const uint64_t file = bytes + bytes / 128 + (entries + 1) * 128 + (uint64_t{1} << 20);
    return file > static_cast<uint64_t>(INT32_MAX);
  }
};

} // namespace

int runPack(const Args &args) {
  if (args.operands.size() != 2)
    return usage("pack", "expects DIR FILE");
  const std::string &source = args.operands[0];
  const std::string &file = args.operands[1];
  const bool full = !args.has("--8bit");
  if (!full && args.has("--v4"))
    return usage("pack", "--v4 writes full names: it does not go with --8bit");
  const int sourceFd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sourceFd < 0)
    return fail(source, systemError("cannot open the folder"));
  // Version 4 when asked, or when the content would take a version 3 file past its bound.
  bool version4 = args.has("--v4");
  if (full && !version4) {
    ContentSize content;
    const int measured = ::dup(sourceFd);
    if (measured >= 0)
      content.add(measured, 0);
    version4 = content.needsVersion4();
  }
  constexpr int32_t kPackFlags = OLE_WRITER_CREATE | OLE_WRITER_COMPACT | OLE_WRITER_WRITE_THROUGH;

  Library lib;
  // The file is written to a new file beside FILE (for "-", in the temporary folder) and
  // published or copied when complete, so that a failed run leaves FILE as it was. It takes the
  // fewest table sectors, and the streams' data go to it as they are read rather than all at
  // the end.
  lmolefio::NewFile temp = newOutput(file);
  if (!temp) {
    ::close(sourceFd);
    return kExitFailure;
  }
  const std::string output = temp.path().string();
  // Full names through the C++ interface's writer, on 64-bit positions, so that a file may pass
  // 2 GiB; the 8-bit view through the 22 entry points' own.
  lmolefio::Writer writer;
  OLEHostContext *host = nullptr;
  OLEIoObject *io = nullptr;
  OLEDocument *doc = nullptr;
  bool outOfMemory = false;
  if (full) {
    lmolefio::WriteOptions options;
    options.compact = true;
    options.write_through = true;
    options.version4 = version4;
    options.direct = true; // temp is moved into place when complete
    std::error_code ec;
    writer = lmolefio::Writer::create(output, options, ec);
    outOfMemory = ec == lmolefio::errc::no_memory;
  } else {
    host = oleHostContextNew();
    io = oleHostFileIoNew(output.c_str(), OLE_HOST_WRITE_READY, 0);
    outOfMemory = host == nullptr || io == nullptr;
    doc = outOfMemory ? nullptr : lib.ole.pOLEopenWriter(io, host, kPackFlags);
  }
  struct stat outputStat;
  const bool haveOutput = ::stat(output.c_str(), &outputStat) == 0;
  auto cleanUp = [&]() {
    oleHostFileIoDelete(io);
    oleHostContextDelete(host);
  };
  if (full ? !writer : doc == nullptr) {
    ::close(sourceFd);
    cleanUp();
    return fail(file, outOfMemory ? "out of memory" : "cannot write");
  }

  bool ok;
  {
    HomeFolder home;
    ok = home.ok() && fchdir(sourceFd) == 0;
    ::close(sourceFd);
    if (!ok) {
      fail(source, systemError("cannot enter the folder"));
    } else {
      Progress progress("pack", 0);
      Packer packer(lib, full ? &writer : nullptr, doc, progress,
                    haveOutput ? &outputStat : nullptr);
      packer.shownRoot = source;
      packer.full = full;
      while (packer.shownRoot.size() > 1 && packer.shownRoot.back() == '/')
        packer.shownRoot.pop_back();
      ok = packer.run();
      progress.finish();
    }
    if (!home.restore() && ok)
      ok = fail(".", systemError("cannot return to the current folder")) == kExitOk;
  }
  // Closing lays the file out and writes it.
  std::error_code committed;
  if (full)
    writer.commit(committed);
  const bool written = full ? !committed : lib.ole.iOLEclose(doc) == 1;
  if (ok && !written)
    ok = fail(file, "cannot write the compound file") == kExitOk;
  cleanUp();
  ok = ok && placeOutput(temp, file);
  if (file == "-")
    return finishOutput(ok ? kExitOk : kExitFailure);
  return ok ? kExitOk : kExitFailure;
}

} // namespace olefio
