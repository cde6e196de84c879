// The rewriting engine: FILE rewritten whole.
//
// The plan is written through the full-name writer into a new file beside FILE, stream data copied
// from the original in bounded pieces. The new file is then read back and compared with the plan,
// entry for entry (names, types, sizes, class ids, state bits, times, and every stream's bytes,
// streamed), and only then synced and renamed over FILE. Any failure before the rename leaves FILE
// as it was and removes the new file. Memory grows with the number of entries, never with the
// data.
#include "change.h"

#include "names.h"
#include "temp_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace olefio {

namespace {

// Stream data move in pieces of this size.
constexpr size_t kPiece = 65536;

std::string systemError(const char *what) {
  return std::string(what) + ": " + std::strerror(errno);
}

bool failed(const std::string &what, const std::string &why) {
  fail(what, why);
  return false;
}

// The new file, made in FILE's folder. Where the system allows, it has no name until it is
// complete (O_TMPFILE, reached through /proc/self/fd), so that a killed run leaves nothing
// behind; it is then linked as FILE.olefio.PID.N and renamed over FILE. Elsewhere it is
// FILE.olefio.XXXXXX from the start, and a killed run leaves that file, which no run reuses.
class NewFile {
public:
  explicit NewFile(const std::string &target) {
#ifdef O_TMPFILE
    const std::string folder = target.substr(0, target.rfind('/') + 1);
    fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      path_ = "/proc/self/fd/" + std::to_string(fd_);
      if (::access(path_.c_str(), R_OK | W_OK) == 0)
        return;
      ::close(fd_);
      fd_ = -1;
    }
#endif
    named_ = std::make_unique<TempFile>(target);
    path_ = named_->created() ? named_->path() : "";
  }
  ~NewFile() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  NewFile(const NewFile &) = delete;
  NewFile &operator=(const NewFile &) = delete;

  bool created() const {
    return !path_.empty();
  }
  // A path that opens the file (while this object lives).
  const std::string &path() const {
    return path_;
  }

  bool commit(const std::string &target, std::string *why) {
    if (named_)
      return named_->commit(target, why);
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
      const std::string name =
          target + ".olefio." + std::to_string(::getpid()) + "." + std::to_string(attempt);
      if (::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        if (::rename(name.c_str(), target.c_str()) == 0)
          return true;
        *why = systemError("cannot write");
        ::unlink(name.c_str());
        return false;
      }
      if (errno != EEXIST)
        break;
    }
    *why = systemError("cannot write");
    return false;
  }

private:
  int fd_ = -1;
  std::string path_;
  std::unique_ptr<TempFile> named_;
};

bool hasMeta(const lmolefio::Writer::Meta &meta) {
  return meta.class_id != lmolefio::clsid{} || meta.state_bits != 0 || meta.created_filetime != 0 ||
         meta.modified_filetime != 0;
}

class Rewrite : public Engine {
public:
  explicit Rewrite(const Args &args)
      : command_(args.command), toVersion4_(args.has("--v4")), toVersion3_(args.has("--v3")) {}

  bool open(const std::string &file, Plan *plan) override {
    file_ = file;
    struct stat st;
    if (statFile(file, &st) != 0)
      return failed(file, systemError("cannot open"));
    if (!S_ISREG(st.st_mode))
      return failed(file, "not a regular file");
    mode_ = st.st_mode & 07777;
    uid_ = st.st_uid;
    gid_ = st.st_gid;
    // The file a link names is the one changed; the link stays.
    char *real = ::realpath(file.c_str(), nullptr);
    if (real == nullptr)
      return failed(file, systemError("cannot resolve"));
    target_ = real;
    std::free(real);
    std::error_code ec;
    source_ = lmolefio::File::open(filePath(file), ec);
    std::vector<lmolefio::WalkEntry> walk;
    if (!ec)
      walk = source_.walk(ec);
    if (ec)
      return failed(file, ec == lmolefio::errc::no_memory ? "out of memory reading the directory"
                                                          : openFailure(ec));
    std::vector<int> open; // the plan entry of each depth on the way down
    for (const lmolefio::WalkEntry &item : walk) {
      const lmolefio::Entry &e = item.entry;
      open.resize(static_cast<size_t>(item.depth));
      const int index = static_cast<int>(plan->entries.size());
      const int parent = open.empty() ? -1 : open.back();
      plan->entries.push_back(planEntryOf(e, parent));
      if (parent >= 0)
        plan->entries[static_cast<size_t>(parent)].children.push_back(index);
      if (index > 0 && e.stored_type != OLE_TYPE_STORAGE && e.stored_type != OLE_TYPE_STREAM)
        return failed(file_ + ": " + joinUnitPath(plan->pathOf(index)),
                      "an entry of type " + std::to_string(e.stored_type) +
                          " cannot be written back; the file is left as it is");
      open.push_back(index);
    }
    version4_ = toVersion4_ || (!toVersion3_ && source_.version() == 4);
    converting_ = version4_ != (source_.version() == 4);
    return true;
  }

  int commit(const Plan &plan, std::vector<Data> &data) override {
    // A version 3 file stays below 2 GiB: what is known not to fit is refused before anything is
    // written (standard input's bytes are counted as they come).
    if (!version4_) {
      uint64_t bytes = 0;
      for (const int index : walkOrder(plan)) {
        const PlanEntry &p = plan.entries[static_cast<size_t>(index)];
        if (p.type == OLE_TYPE_STREAM)
          bytes += p.data < 0 ? p.size
                              : static_cast<uint64_t>(
                                    std::max<int64_t>(data[static_cast<size_t>(p.data)].size(), 0));
      }
      if (bytes > static_cast<uint64_t>(INT32_MAX))
        return fail(file_, tooLarge());
    }
    NewFile temp(target_);
    if (!temp.created())
      return fail(file_, systemError("cannot create a temporary file beside it"));
    const Verify texts{file_, "the new file does not read back; left unchanged",
                       "the new file does not hold the change as made; left unchanged",
                       "the new file does not read back as written; left unchanged"};
    if (!write(temp.path(), plan, data) || !keepHeader(temp.path()) ||
        !verifyResult(temp.path(), plan, data, &source_, texts) || !settle(temp.path()))
      return kExitFailure;
    std::string why;
    if (!temp.commit(target_, &why))
      return fail(file_, why);
    // The rename itself made durable.
    const std::string folder = target_.substr(0, target_.rfind('/') + 1);
    const int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dirFd >= 0) {
      ::fsync(dirFd);
      ::close(dirFd);
    }
    return kExitOk;
  }

private:
  std::string shown(const Plan &plan, int entry) const {
    return file_ + ": " + joinUnitPath(plan.pathOf(entry));
  }

  // Every entry of the plan below the root, parents before children.
  static std::vector<int> walkOrder(const Plan &plan) {
    std::vector<int> order;
    std::vector<int> pending{0};
    while (!pending.empty()) {
      const int at = pending.back();
      pending.pop_back();
      if (at != 0)
        order.push_back(at);
      const std::vector<int> children = plan.ordered(at);
      for (size_t i = children.size(); i > 0; --i)
        pending.push_back(children[i - 1]);
    }
    return order;
  }

  bool write(const std::string &path, const Plan &plan, std::vector<Data> &data) {
    lmolefio::WriteOptions options;
    options.compact = true;
    options.write_through = true;
    options.version4 = version4_;
    options.direct = true; // the new file is checked before it is moved into place
    std::error_code ec;
    lmolefio::Writer writer = lmolefio::Writer::create(path, options, ec);
    if (ec)
      return failed(file_, ec == lmolefio::errc::no_memory
                               ? "out of memory"
                               : systemError("cannot write the new file"));
    if (hasMeta(plan.entries[0].meta)) {
      writer.set_meta(std::vector<std::string>(), plan.entries[0].meta, ec);
      if (ec)
        return failed(file_, "cannot set the root's class id, state bits and times");
    }
    std::vector<unsigned char> buffer(kPiece);
    for (const int index : walkOrder(plan)) {
      const PlanEntry &p = plan.entries[static_cast<size_t>(index)];
      std::vector<std::string> names;
      for (const Units &name : plan.pathOf(index))
        names.push_back(unitsToUtf8(name));
      if (p.type == OLE_TYPE_STREAM)
        writer.create_stream(names, nullptr, 0, ec);
      else
        writer.create_storage(names, ec);
      if (!ec && hasMeta(p.meta))
        writer.set_meta(names, p.meta, ec);
      if (ec)
        return failed(shown(plan, index), ec == lmolefio::errc::no_memory
                                              ? "out of memory"
                                              : "cannot create the entry (" + ec.message() + ")");
      if (p.type != OLE_TYPE_STREAM)
        continue;
      if (!(p.data >= 0 ? copyData(writer, plan, index, data[static_cast<size_t>(p.data)], buffer)
                        : copyStream(writer, plan, index, buffer)))
        return false;
    }
    // Committing lays the file out and writes what is left.
    writer.commit(ec);
    if (ec)
      return failed(file_, systemError("cannot write the new file"));
    return true;
  }

  bool append(lmolefio::Writer &writer, const Plan &plan, int index, const unsigned char *bytes,
              size_t n) {
    std::error_code ec;
    writer.append(bytes, n, ec);
    if (!ec)
      return true;
    if (ec == lmolefio::errc::no_memory)
      return failed(shown(plan, index), "out of memory");
    if (ec == lmolefio::errc::too_large)
      return failed(file_, tooLarge());
    return failed(shown(plan, index), systemError("cannot write the new file"));
  }

  // The stream a plan entry keeps, from the original.
  bool copyStream(lmolefio::Writer &writer, const Plan &plan, int index,
                  std::vector<unsigned char> &buffer) {
    const PlanEntry &p = plan.entries[static_cast<size_t>(index)];
    std::error_code ec;
    lmolefio::Stream stream = source_.open_stream(source_.entry(p.index, ec), ec);
    if (ec)
      return failed(shown(plan, index), "cannot open the stream (its sector chain is damaged)");
    uint64_t total = 0;
    while (true) {
      const size_t n = stream.read(buffer.data(), buffer.size(), ec);
      if (n == 0)
        break;
      total += n;
      if (!append(writer, plan, index, buffer.data(), n))
        return false;
    }
    if (total != p.size)
      return failed(shown(plan, index), "damaged stream: " + std::to_string(total) + " of its " +
                                            std::to_string(p.size) + " bytes could be read");
    return true;
  }

  bool copyData(lmolefio::Writer &writer, const Plan &plan, int index, Data &source,
                std::vector<unsigned char> &buffer) {
    while (true) {
      const int64_t n = source.read(buffer.data(), buffer.size());
      if (n < 0)
        return false;
      if (n == 0)
        return true;
      if (!version4_ && source.digest().length > static_cast<uint64_t>(INT32_MAX))
        return failed(file_, tooLarge());
      if (!append(writer, plan, index, buffer.data(), static_cast<size_t>(n)))
        return false;
    }
  }

  std::string tooLarge() const {
    if (command_ == "compact")
      return "does not fit a version 3 file, which stays below 2 GiB; left as it is";
    return "too large for a version 3 file, which stays below 2 GiB (olefio compact --v4 makes "
           "it a version 4 file); left as it is";
  }

  // The original's header class id and minor version on the new file, unless it changes version
  // (a converted file gets the writer's: no class id, the writer's minor version). Read back to
  // be sure.
  bool keepHeader(const std::string &path) {
    if (converting_)
      return true;
    const lmolefio::Header &from = source_.header();
    unsigned char fields[kHeaderKeptSize];
    std::copy(from.bytes.begin() + kHeaderClassId, from.bytes.begin() + kHeaderClassId + 16,
              fields);
    fields[16] = static_cast<unsigned char>(from.minor_version & 0xFF);
    fields[17] = static_cast<unsigned char>(from.minor_version >> 8);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    unsigned char back[kHeaderKeptSize];
    const bool ok =
        fd >= 0 &&
        ::pwrite(fd, fields, sizeof fields, kHeaderClassId) ==
            static_cast<ssize_t>(sizeof fields) &&
        ::pread(fd, back, sizeof back, kHeaderClassId) == static_cast<ssize_t>(sizeof back) &&
        std::equal(fields, fields + sizeof fields, back);
    if (fd >= 0)
      ::close(fd);
    return ok || failed(file_, systemError("cannot write the new file's header"));
  }

  // Gives the new file the original's permissions (and owner, where allowed), and syncs it.
  bool settle(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
      return failed(file_, systemError("cannot reopen the new file"));
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && (st.st_uid != uid_ || st.st_gid != gid_) && ::fchown(fd, uid_, gid_) != 0) {
      // Not allowed to give it the original's owner: still ours, with the original's mode.
    }
    ok = ok && ::fchmod(fd, mode_) == 0;
    if (!ok)
      failed(file_, systemError("cannot set the new file's permissions"));
    else if (::fsync(fd) != 0)
      ok = failed(file_, systemError("cannot sync the new file"));
    ::close(fd);
    return ok;
  }

  // The header's class id (16 bytes at 8) and minor version (2 bytes at 24, little-endian as
  // the writer writes every field), which a rewrite keeps.
  static constexpr long kHeaderClassId = 8;
  static constexpr size_t kHeaderKeptSize = 18;

  std::string command_;
  bool toVersion4_ = false; // compact --v4
  bool toVersion3_ = false; // compact --v3
  std::string file_;        // as the user named it
  std::string target_;      // the file itself, links resolved
  lmolefio::File source_;
  bool version4_ = false; // the new file's version
  bool converting_ = false;
  mode_t mode_ = 0644;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

} // namespace

std::unique_ptr<Engine> rewriteEngine(const Args &args) {
  return std::make_unique<Rewrite>(args);
}

} // namespace olefio
