// put, rm, mv and mkdir: a change to a compound file, made by rewriting it whole.
//
// The file is read through the library, the change is made to a copy of its directory (the
// plan), and the plan is written through the full-name writer into a temporary file beside
// FILE, stream data copied from the original in bounded pieces. The new file is then read back
// and compared with the plan, entry for entry (names, types, sizes, class ids, state bits,
// times, and every stream's bytes, streamed), and only then synced and renamed over FILE. Any
// failure before the rename leaves FILE as it was and removes the temporary file. Memory grows
// with the number of entries, never with the data.
#include "commands.h"
#include "compound.h"
#include "names.h"
#include "temp_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace olefio {

namespace {

// A stored name holds at most this many UTF-16 units besides its terminating 0.
constexpr size_t kLongestName = 31;
// Stream data move in pieces of this size.
constexpr size_t kPiece = 65536;

std::string systemError(const char *what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// FNV-1a, 64 bits: enough to tell that the bytes of standard input, which cannot be read twice,
// came back as they went in.
struct Digest {
  uint64_t value = 14695981039346656037ull;
  uint64_t length = 0;
  void add(const unsigned char *bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      value ^= bytes[i];
      value *= 1099511628211ull;
    }
    length += n;
  }
  bool operator==(const Digest &other) const {
    return value == other.value && length == other.length;
  }
};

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
    named_.reset(new TempFile(target));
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

// One entry of the file as it is to be written.
struct PlanNode {
  Units name;
  uint32_t type = OLE_TYPE_STREAM;
  uint64_t size = 0;      // streams: the bytes they hold
  int32_t source = -1;    // directory index in the original whose data a stream keeps
  bool fromInput = false; // a stream whose data come from put's SRC
  const std::vector<unsigned char> *bytes = nullptr; // a stream whose data the tool made
  lmolefio::Writer::Meta meta; // as stored in the original; zero for a new entry
  int parent = -1;
  std::vector<int> children;
};

bool isStorage(uint32_t type) {
  return type == OLE_TYPE_STORAGE || type == OLE_TYPE_ROOT;
}

class Change {
public:
  Change(Library &lib, const std::string &file) : lib_(lib), file_(file), reader_(lib) {}

  // Reads FILE and builds the plan; false after reporting why.
  bool load() {
    std::string why;
    struct stat st;
    if (file_ == "-")
      return failed(file_, "a change needs a file to rewrite, not standard input");
    if (::stat(file_.c_str(), &st) != 0)
      return failed(file_, systemError("cannot open"));
    if (!S_ISREG(st.st_mode))
      return failed(file_, "not a regular file");
    mode_ = st.st_mode & 07777;
    uid_ = st.st_uid;
    gid_ = st.st_gid;
    // The file a link names is the one changed; the link stays.
    char *real = ::realpath(file_.c_str(), nullptr);
    if (real == nullptr)
      return failed(file_, systemError("cannot resolve"));
    target_ = real;
    std::free(real);
    std::vector<Node> nodes;
    if (!reader_.open(file_, &why) || !reader_.fullDirectory(&nodes, &why))
      return failed(file_, why);
    plan_.resize(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      const Node &node = nodes[i];
      PlanNode &p = plan_[i];
      p.name = node.units;
      p.type = node.type;
      p.size = node.size;
      p.source = node.entry;
      p.parent = node.parent;
      for (const int child : node.children)
        p.children.push_back(child);
      lmolefio::Entry info;
      if (!reader_.entryInfo(node.entry, &info, &why))
        return failed(shown(static_cast<int>(i)), why);
      p.meta.class_id = info.class_id;
      p.meta.state_bits = info.state_bits;
      p.meta.created_filetime = info.created_filetime;
      p.meta.modified_filetime = info.modified_filetime;
      if (i > 0 && node.type != OLE_TYPE_STORAGE && node.type != OLE_TYPE_STREAM)
        return failed(shown(static_cast<int>(i)),
                      "an entry of type " + std::to_string(node.type) +
                          " cannot be written back; the file is left as it is");
    }
    return true;
  }

  // Splits a path given by the user; false after reporting why.
  bool split(const std::string &path, std::vector<Units> *names) {
    std::string why;
    if (!splitUnitPath(path, names, &why))
      return failed(path, why);
    return true;
  }

  // The entry at names, matched exactly as every other command matches; -1 after reporting.
  int resolve(const std::string &path, const std::vector<Units> &names) {
    int at = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      if (!isStorage(plan_[static_cast<size_t>(at)].type))
        return failedAt(path, joinUnitPath(prefix(names, i)) + " is not a storage");
      const int next = exactChild(at, names[i]);
      if (next < 0)
        return failedAt(path, "no such entry");
      at = next;
    }
    return at;
  }

  // The storage at names, made (with every storage on the way) where missing; -1 after reporting.
  int makeStorages(const std::string &path, const std::vector<Units> &names) {
    int at = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      const int next = exactChild(at, names[i]);
      if (next >= 0) {
        if (!isStorage(plan_[static_cast<size_t>(next)].type))
          return failedAt(path, joinUnitPath(prefix(names, i + 1)) + " is not a storage");
        at = next;
        continue;
      }
      if (!nameAllowed(path, at, names[i], -1))
        return -1;
      at = add(at, names[i], OLE_TYPE_STORAGE);
    }
    return at;
  }

  // Whether name may be given to an entry of storage (other than except); reports why not.
  bool nameAllowed(const std::string &path, int storage, const Units &name, int except) {
    if (name.empty())
      return failed(path, "the empty name cannot be written");
    if (name.size() > kLongestName)
      return failed(path, "name longer than " + std::to_string(kLongestName) + " UTF-16 units");
    for (const int child : plan_[static_cast<size_t>(storage)].children)
      if (child != except && sameName(plan_[static_cast<size_t>(child)].name, name)) {
        const std::string there = joinUnitPath(unitPath(child));
        return failed(path, plan_[static_cast<size_t>(child)].name == name
                                ? "already exists"
                                : "clashes with " + there +
                                      " (names that differ only in case are one name)");
      }
    return true;
  }

  int add(int storage, const Units &name, uint32_t type) {
    PlanNode node;
    node.name = name;
    node.type = type;
    node.parent = storage;
    plan_.push_back(node);
    const int index = static_cast<int>(plan_.size() - 1);
    plan_[static_cast<size_t>(storage)].children.push_back(index);
    return index;
  }

  void detach(int node) {
    std::vector<int> &siblings =
        plan_[static_cast<size_t>(plan_[static_cast<size_t>(node)].parent)].children;
    for (size_t i = 0; i < siblings.size(); ++i)
      if (siblings[i] == node) {
        siblings.erase(siblings.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    plan_[static_cast<size_t>(node)].parent = -1;
  }

  void attach(int node, int storage, const Units &name) {
    plan_[static_cast<size_t>(node)].name = name;
    plan_[static_cast<size_t>(node)].parent = storage;
    plan_[static_cast<size_t>(storage)].children.push_back(node);
  }

  bool below(int node, int ancestor) const {
    for (int at = node; at >= 0; at = plan_[static_cast<size_t>(at)].parent)
      if (at == ancestor)
        return true;
    return false;
  }

  PlanNode &node(int index) { return plan_[static_cast<size_t>(index)]; }

  // put's data: a file, or standard input for "-". Opened before anything is written.
  bool openInput(const std::string &source) {
    inputName_ = source;
    if (source == "-") {
      inputFd_ = STDIN_FILENO;
      return true;
    }
    inputFd_ = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (inputFd_ < 0)
      return failed(source, systemError("cannot open"));
    struct stat st;
    if (::fstat(inputFd_, &st) == 0 && S_ISDIR(st.st_mode))
      return failed(source, "is a directory");
    ownInput_ = true;
    return true;
  }

  ~Change() {
    if (ownInput_)
      ::close(inputFd_);
  }
  Change(const Change &) = delete;
  Change &operator=(const Change &) = delete;

  // Writes the plan beside FILE, reads it back, and puts it in FILE's place.
  int commit() {
    NewFile temp(target_);
    if (!temp.created())
      return fail(file_, systemError("cannot create a temporary file beside it"));
    if (!write(temp.path()) || !verify(temp.path()) || !settle(temp.path()))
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
  static std::vector<Units> prefix(const std::vector<Units> &names, size_t count) {
    return std::vector<Units>(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(count));
  }

  bool failed(const std::string &what, const std::string &why) {
    fail(what, why);
    return false;
  }
  int failedAt(const std::string &what, const std::string &why) {
    fail(what, why);
    return -1;
  }

  static int compare(const Units &a, const Units &b) {
    return lmolefio::compare_names(std::u16string(a.begin(), a.end()),
                                   std::u16string(b.begin(), b.end()));
  }

  static bool sameName(const Units &a, const Units &b) { return compare(a, b) == 0; }

  int exactChild(int storage, const Units &name) const {
    for (const int child : plan_[static_cast<size_t>(storage)].children)
      if (plan_[static_cast<size_t>(child)].name == name)
        return child;
    return -1;
  }

  std::vector<Units> unitPath(int index) const {
    std::vector<Units> names;
    for (int at = index; at > 0; at = plan_[static_cast<size_t>(at)].parent)
      names.insert(names.begin(), plan_[static_cast<size_t>(at)].name);
    return names;
  }

  std::string shown(int index) const { return file_ + ": " + joinUnitPath(unitPath(index)); }

  // Children in the order the writer and fullDirectory keep them.
  std::vector<int> ordered(int storage) const {
    std::vector<int> children = plan_[static_cast<size_t>(storage)].children;
    const auto before = [&](int a, int b) {
      const Units &x = plan_[static_cast<size_t>(a)].name;
      const Units &y = plan_[static_cast<size_t>(b)].name;
      const int order = compare(x, y);
      return order != 0 ? order < 0 : x < y;
    };
    std::sort(children.begin(), children.end(), before);
    return children;
  }

  // Every node of the plan below the root, parents before children.
  std::vector<int> walkOrder() const {
    std::vector<int> order;
    std::vector<int> pending{0};
    while (!pending.empty()) {
      const int at = pending.back();
      pending.pop_back();
      if (at != 0)
        order.push_back(at);
      const std::vector<int> children = ordered(at);
      for (size_t i = children.size(); i > 0; --i)
        pending.push_back(children[i - 1]);
    }
    return order;
  }

  static bool hasMeta(const lmolefio::Writer::Meta &meta) {
    return meta.class_id != lmolefio::clsid{} || meta.state_bits != 0 ||
           meta.created_filetime != 0 || meta.modified_filetime != 0;
  }

  // Reads up to length bytes of stream, fewer only at its end or where it is damaged.
  static int64_t fill(lmolefio::Stream &stream, unsigned char *buffer, size_t length) {
    std::error_code ec;
    return static_cast<int64_t>(stream.read(buffer, length, ec));
  }

  // True when FILE's header says version 4: the rewritten file keeps its sector size.
  bool sourceIsVersion4() const {
    unsigned char header[28];
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return false;
    const bool got = ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    ::close(fd);
    return got && header[26] == 4 && header[27] == 0;
  }

  bool write(const std::string &path) {
    lmolefio::WriteOptions options;
    options.compact = true;
    options.write_through = true;
    options.version4 = sourceIsVersion4();
    options.direct = true; // the new file is checked before it is moved into place
    std::error_code ec;
    lmolefio::Writer writer = lmolefio::Writer::create(path, options, ec);
    bool ok = !ec;
    if (!ok)
      fail(file_, ec == lmolefio::errc::no_memory ? "out of memory"
                                                  : systemError("cannot write the new file"));
    std::vector<unsigned char> buffer(kPiece);
    if (ok && hasMeta(plan_[0].meta)) {
      writer.set_meta(std::vector<std::string>(), plan_[0].meta, ec);
      if (ec)
        ok = failed(file_, "cannot set the root's class id, state bits and times");
    }
    for (const int index : ok ? walkOrder() : std::vector<int>()) {
      PlanNode &p = plan_[static_cast<size_t>(index)];
      std::vector<std::string> names;
      for (const Units &name : unitPath(index))
        names.push_back(unitsToUtf8(name));
      if (p.type == OLE_TYPE_STREAM)
        writer.create_stream(names, nullptr, 0, ec);
      else
        writer.create_storage(names, ec);
      if (!ec && hasMeta(p.meta))
        writer.set_meta(names, p.meta, ec);
      if (ec) {
        ok = failed(shown(index), ec == lmolefio::errc::no_memory
                                      ? "out of memory"
                                      : "cannot create the entry (" + ec.message() + ")");
        break;
      }
      if (p.type != OLE_TYPE_STREAM)
        continue;
      ok = p.bytes != nullptr ? append(writer, index, p.bytes->data(), p.bytes->size())
           : p.fromInput      ? copyInput(writer, index, buffer)
                              : copyStream(writer, index, buffer);
      if (!ok)
        break;
    }
    // Committing lays the file out and writes what is left.
    if (ok) {
      writer.commit(ec);
      if (ec)
        ok = failed(file_, systemError("cannot write the new file"));
    }
    return ok;
  }

  bool append(lmolefio::Writer &writer, int index, const unsigned char *bytes, size_t n) {
    std::error_code ec;
    writer.append(bytes, n, ec);
    if (!ec)
      return true;
    if (ec == lmolefio::errc::no_memory)
      return failed(shown(index), "out of memory");
    if (ec == lmolefio::errc::too_large)
      return failed(shown(index), "too large: a compound file stays below 2 GiB");
    return failed(shown(index), systemError("cannot write the new file"));
  }

  // The stream a plan node keeps, from the original as the 22 entry points read it.
  bool openSource(const PlanNode &p, lmolefio::Stream *stream) {
    const lmolefio::File *from = reader_.file8();
    if (from == nullptr)
      return false;
    std::error_code ec;
    *stream = from->open_stream(from->entry(p.source, ec), ec);
    return !ec;
  }

  bool copyStream(lmolefio::Writer &writer, int index, std::vector<unsigned char> &buffer) {
    const PlanNode &p = plan_[static_cast<size_t>(index)];
    if (reader_.file8() == nullptr)
      return failed(file_, reader_.error8());
    lmolefio::Stream stream;
    if (!openSource(p, &stream))
      return failed(shown(index), "cannot open the stream (its sector chain is damaged)");
    uint64_t total = 0;
    bool ok = true;
    while (ok) {
      const int64_t n = fill(stream, buffer.data(), buffer.size());
      if (n <= 0)
        break;
      total += static_cast<uint64_t>(n);
      ok = append(writer, index, buffer.data(), static_cast<size_t>(n));
    }
    if (ok && total != p.size)
      ok = failed(shown(index), "damaged stream: " + std::to_string(total) + " of its " +
                                    std::to_string(p.size) + " bytes could be read");
    return ok;
  }

  bool copyInput(lmolefio::Writer &writer, int index, std::vector<unsigned char> &buffer) {
    PlanNode &p = plan_[static_cast<size_t>(index)];
    while (true) {
      const ssize_t n = ::read(inputFd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return failed(inputName_, systemError("cannot read"));
      if (n == 0)
        break;
      input_.add(buffer.data(), static_cast<size_t>(n));
      if (input_.length > static_cast<uint64_t>(INT32_MAX))
        return failed(shown(index), "too large: a compound file stays below 2 GiB");
      if (!append(writer, index, buffer.data(), static_cast<size_t>(n)))
        return false;
    }
    p.size = input_.length;
    return true;
  }

  // Reads the new file back and compares it with the plan.
  bool verify(const std::string &path) {
    Reader again(lib_);
    std::vector<Node> nodes;
    std::string why;
    if (!again.open(path, &why) || !again.fullDirectory(&nodes, &why))
      return failed(file_, "the new file does not read back (" + why + "); left unchanged");
    const auto mismatch = [&](int index, const std::string &what) {
      return failed(shown(index),
                    "the new file does not read back as written (" + what + "); left unchanged");
    };
    std::vector<unsigned char> mine(kPiece), theirs(kPiece);
    // Pairs of (plan node, new node) to compare.
    std::vector<std::pair<int, int>> pending{{0, 0}};
    while (!pending.empty()) {
      const auto [at, got] = pending.back();
      pending.pop_back();
      const PlanNode &want = plan_[static_cast<size_t>(at)];
      const Node &have = nodes[static_cast<size_t>(got)];
      if (at != 0 && have.units != want.name)
        return mismatch(at, "name");
      if (have.type != (at == 0 ? static_cast<uint32_t>(OLE_TYPE_ROOT) : want.type))
        return mismatch(at, "type");
      lmolefio::Entry info;
      if (!again.entryInfo(have.entry, &info, &why))
        return mismatch(at, why);
      if (info.class_id != want.meta.class_id || info.state_bits != want.meta.state_bits ||
          info.created_filetime != want.meta.created_filetime ||
          info.modified_filetime != want.meta.modified_filetime)
        return mismatch(at, "class id, state bits or times");
      if (want.type == OLE_TYPE_STREAM) {
        if (have.size != want.size)
          return mismatch(at, "size");
        if (again.file8() == nullptr || !sameBytes(*again.file8(), have.entry, at, mine, theirs))
          return mismatch(at, "bytes");
        continue;
      }
      const std::vector<int> children = ordered(at);
      if (children.size() != have.children.size())
        return mismatch(at, "number of children");
      for (size_t i = 0; i < children.size(); ++i)
        pending.push_back({children[i], have.children[i]});
    }
    return true;
  }

  // Whether the stream at entry of file holds the bytes plan node index was written with.
  bool sameBytes(const lmolefio::File &file, int32_t entry, int index,
                 std::vector<unsigned char> &mine, std::vector<unsigned char> &theirs) {
    const PlanNode &p = plan_[static_cast<size_t>(index)];
    std::error_code ec;
    lmolefio::Stream written = file.open_stream(file.entry(entry, ec), ec);
    if (ec)
      return false;
    bool same = true;
    if (p.bytes != nullptr) {
      std::vector<unsigned char> got(p.bytes->size() + 1);
      same = fill(written, got.data(), got.size()) == static_cast<int64_t>(p.bytes->size()) &&
             std::equal(p.bytes->begin(), p.bytes->end(), got.begin());
    } else if (p.fromInput) {
      Digest digest;
      int64_t n;
      while ((n = fill(written, theirs.data(), theirs.size())) > 0)
        digest.add(theirs.data(), static_cast<size_t>(n));
      same = digest == input_;
    } else {
      lmolefio::Stream from;
      if (!openSource(p, &from))
        return false;
      while (same) {
        const int64_t a = fill(from, mine.data(), mine.size());
        const int64_t b = fill(written, theirs.data(), theirs.size());
        same = a == b && std::memcmp(mine.data(), theirs.data(), static_cast<size_t>(a)) == 0;
        if (a <= 0)
          break;
      }
    }
    return same;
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

  Library &lib_;
  std::string file_;   // as the user named it
  std::string target_; // the file itself, links resolved
  Reader reader_;
  std::vector<PlanNode> plan_;
  mode_t mode_ = 0644;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int inputFd_ = -1;
  bool ownInput_ = false;
  std::string inputName_;
  Digest input_;
};

} // namespace

int runPut(const Args &args) {
  if (!args.has("--rewrite"))
    return runPutInPlace(args);
  if (args.operands.size() != 3)
    return usage("put", "expects FILE PATH SRC");
  const std::string &path = args.operands[1];
  Library lib;
  Change change(lib, args.operands[0]);
  std::vector<Units> names;
  if (!change.split(path, &names))
    return kExitFailure;
  if (names.empty())
    return fail(path, "is the root, a storage (put writes streams)");
  if (!change.load())
    return kExitFailure;
  const std::vector<Units> storages(names.begin(), names.end() - 1);
  const int storage = change.makeStorages(path, storages);
  if (storage < 0)
    return kExitFailure;
  // An existing stream keeps its entry: name, class id, state bits and times; only its bytes
  // change.
  int stream = -1;
  for (const int child : change.node(storage).children)
    if (change.node(child).name == names.back())
      stream = child;
  if (stream >= 0 && change.node(stream).type != OLE_TYPE_STREAM)
    return fail(path, "is a storage (put writes streams)");
  if (stream < 0) {
    if (!change.nameAllowed(path, storage, names.back(), -1))
      return kExitFailure;
    stream = change.add(storage, names.back(), OLE_TYPE_STREAM);
  }
  PlanNode &node = change.node(stream);
  node.fromInput = true;
  node.source = -1;
  node.size = 0;
  if (!change.openInput(args.operands[2]))
    return kExitFailure;
  return change.commit();
}

int rewriteStreams(const std::string &file, const std::vector<StreamBytes> &streams) {
  Library lib;
  Change change(lib, file);
  if (!change.load())
    return kExitFailure;
  for (const StreamBytes &stream : streams) {
    const std::string path = joinUnitPath(stream.path);
    if (stream.path.empty())
      return fail(path, "is the root, a storage");
    const int storage =
        change.makeStorages(path, std::vector<Units>(stream.path.begin(), stream.path.end() - 1));
    if (storage < 0)
      return kExitFailure;
    int at = -1;
    for (const int child : change.node(storage).children)
      if (change.node(child).name == stream.path.back())
        at = child;
    if (at >= 0 && change.node(at).type != OLE_TYPE_STREAM)
      return fail(path, "is a storage");
    if (at < 0) {
      if (!change.nameAllowed(path, storage, stream.path.back(), -1))
        return kExitFailure;
      at = change.add(storage, stream.path.back(), OLE_TYPE_STREAM);
    }
    PlanNode &node = change.node(at);
    node.bytes = &stream.bytes;
    node.source = -1;
    node.size = stream.bytes.size();
  }
  return change.commit();
}

int runRm(const Args &args) {
  if (!args.has("--rewrite"))
    return runRmInPlace(args);
  if (args.operands.size() < 2)
    return usage("rm", "expects FILE PATH...");
  Library lib;
  Change change(lib, args.operands[0]);
  std::vector<std::vector<Units>> paths(args.operands.size() - 1);
  for (size_t i = 1; i < args.operands.size(); ++i) {
    if (!change.split(args.operands[i], &paths[i - 1]))
      return kExitFailure;
    if (paths[i - 1].empty())
      return fail(args.operands[i], "the root cannot be removed");
  }
  if (!change.load())
    return kExitFailure;
  // Every path is found before anything is removed: one missing path changes nothing.
  std::vector<int> found;
  for (size_t i = 1; i < args.operands.size(); ++i) {
    const int at = change.resolve(args.operands[i], paths[i - 1]);
    if (at < 0)
      return kExitFailure;
    found.push_back(at);
  }
  for (const int at : found)
    if (change.node(at).parent >= 0) // not already gone with a storage above it
      change.detach(at);
  return change.commit();
}

int runMv(const Args &args) {
  if (!args.has("--rewrite"))
    return runMvInPlace(args);
  if (args.operands.size() != 3)
    return usage("mv", "expects FILE OLD NEW");
  const std::string &oldPath = args.operands[1];
  const std::string &newPath = args.operands[2];
  Library lib;
  Change change(lib, args.operands[0]);
  std::vector<Units> from, to;
  if (!change.split(oldPath, &from) || !change.split(newPath, &to))
    return kExitFailure;
  if (from.empty() || to.empty())
    return fail(from.empty() ? oldPath : newPath, "the root cannot be moved");
  if (!change.load())
    return kExitFailure;
  const int moved = change.resolve(oldPath, from);
  if (moved < 0)
    return kExitFailure;
  const int storage = change.resolve(newPath, std::vector<Units>(to.begin(), to.end() - 1));
  if (storage < 0)
    return kExitFailure;
  if (!isStorage(change.node(storage).type))
    return fail(newPath,
                joinUnitPath(std::vector<Units>(to.begin(), to.end() - 1)) + " is not a storage");
  if (change.below(storage, moved))
    return fail(newPath, "a storage cannot be moved into itself or below itself");
  if (!change.nameAllowed(newPath, storage, to.back(), moved))
    return kExitFailure;
  change.detach(moved);
  change.attach(moved, storage, to.back());
  return change.commit();
}

int runMkdir(const Args &args) {
  if (!args.has("--rewrite"))
    return runMkdirInPlace(args);
  if (args.operands.size() != 2)
    return usage("mkdir", "expects FILE PATH");
  const std::string &path = args.operands[1];
  Library lib;
  Change change(lib, args.operands[0]);
  std::vector<Units> names;
  if (!change.split(path, &names))
    return kExitFailure;
  if (names.empty())
    return fail(path, "already exists (the root)");
  if (!change.load())
    return kExitFailure;
  const int storage = change.makeStorages(path, std::vector<Units>(names.begin(), names.end() - 1));
  if (storage < 0 || !change.nameAllowed(path, storage, names.back(), -1))
    return kExitFailure;
  change.add(storage, names.back(), OLE_TYPE_STORAGE);
  return change.commit();
}

int runCompact(const Args &args) {
  if (args.operands.size() != 1)
    return usage("compact", "expects FILE");
  Library lib;
  Change change(lib, args.operands[0]);
  if (!change.load())
    return kExitFailure;
  return change.commit();
}

} // namespace olefio
