// put, rm, mv, mkdir and set in place: the change goes through the library's update context
// (new data and every changed table sector into sectors the file's committed state leaves free,
// then the header in one write between two flushes), so it costs what the change costs and a
// crash at any point leaves the file as it was or as changed. After the commit the file is read
// back through the reader and compared with what it held plus the change, entry for entry
// (names, types, sizes, class ids, state bits, times) and the written stream byte for byte,
// before success is reported.
#include "commands.h"
#include "compound.h"
#include "names.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace olefio {

namespace {

// A compound file's directory entry has room for 32 UTF-16 units, and the last is the terminating
// zero.
constexpr size_t kLongestName = 31;
constexpr size_t kPiece = 65536;

std::string systemError(const char *what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Takes the value as an errc whatever the category, so open() handles codes of other categories
// before it calls this. The write_failed case reads errno, so the text has to be built straight
// after the failing call.
std::string statusText(const std::error_code &ec) {
  switch (static_cast<lmolefio::errc>(ec.value())) {
  case lmolefio::errc::no_memory:
    return "out of memory";
  case lmolefio::errc::write_failed:
    return systemError("cannot write");
  case lmolefio::errc::corrupt:
  case lmolefio::errc::stream_damaged:
    return "damaged: a table, the directory or a stream's chain does not read";
  case lmolefio::errc::not_found:
    return "no such entry";
  case lmolefio::errc::already_exists:
    return "the change was refused (status " + std::to_string(OLEERR_BADSTATE) + ")";
  default:
    return "the change was refused (status " + std::to_string(OLEERR_BADARG) + ")";
  }
}

// FNV-1a over the bytes a put sends, so that standard input, read once, can be compared.
struct Digest {
  // An empty stream keeps this starting value and length 0, which is also what a read-back that
  // delivers no bytes gives.
  uint64_t value = 14695981039346656037ull;
  uint64_t length = 0;
  void add(const unsigned char *bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      // The exclusive or comes before the multiplication, and each step feeds the next, so the
      // same bytes in another order give another value. How they are cut into pieces does not
      // matter: sending and reading back may use different sizes.
      value ^= bytes[i];
      value *= 1099511628211ull;
    }
    length += n;
  }
  bool operator==(const Digest &o) const { return value == o.value && length == o.length; }
};

// What the directory says about an entry, as compared after the commit.
struct Meta {
  // The defaults are what create() expects of a new entry: size 0, a zero class id, no state bits
  // and no times.
  uint32_t type = 0;
  uint64_t size = 0;
  lmolefio::clsid clsid{};
  uint32_t state = 0;
  uint64_t created = 0;
  uint64_t modified = 0;
  bool operator==(const Meta &o) const {
    return type == o.type && size == o.size && clsid == o.clsid && state == o.state &&
           created == o.created && modified == o.modified;
  }
};
using Snapshot = std::map<std::vector<Units>, Meta>;

Meta metaOf(const lmolefio::Entry &info) {
  Meta m;
  m.type = info.stored_type;
  // Sizes count for streams only. The root's stored size is that of the mini stream, which can
  // change when some other small stream is written, and that must not fail the comparison in
  // commit().
  m.size = info.is_stream() ? info.stored_size : 0;
  m.clsid = info.class_id;
  m.state = info.state_bits;
  m.created = info.created_filetime;
  m.modified = info.modified_filetime;
  return m;
}

Units unitsOf(const lmolefio::units &name) {
  return Units(name.begin(), name.end());
}

// True for top itself as well as for what lies below it. Names are compared whole: A/B/C is under
// A/B, A/BC is not. An empty top, the root, holds every path.
bool under(const std::vector<Units> &path, const std::vector<Units> &top) {
  return path.size() >= top.size() && std::equal(top.begin(), top.end(), path.begin());
}

// One change to one file. The commands call split() and open(), then the methods that change the
// update context, then commit(). Each changing method also records its effect in expected_, and
// the stream writers record in written_ what they sent; commit() compares both with the file read
// back. A new kind of change must therefore keep expected_ in step, or commit() reports failure
// although the data was written.
class InPlace {
public:
  InPlace(Library &lib, const std::string &file) : lib_(lib), file_(file) {}
  ~InPlace() { close(); }
  InPlace(const InPlace &) = delete;
  InPlace &operator=(const InPlace &) = delete;

  bool split(const std::string &path, std::vector<Units> *names) {
    std::string why;
    if (!splitUnitPath(path, names, &why))
      return failed(path, why);
    return true;
  }

  bool open() {
    if (file_ == "-")
      return failed(file_, "a change needs a file to change, not standard input");
    struct stat st;
    if (::stat(file_.c_str(), &st) != 0)
      return failed(file_, systemError("cannot open"));
    // S_ISREG also turns away folders, pipes and devices before the library sees them.
    if (!S_ISREG(st.st_mode))
      return failed(file_, "not a regular file");
    std::error_code ec;
    u_ = lmolefio::Update::open(file_, ec);
    // A code outside the library's category is taken as an errno value, so it is a system failure
    // and leaves refused_ false.
    if (ec && ec.category() != lmolefio::category())
      return failed(file_, std::string("cannot open: ") + std::strerror(ec.value()));
    // What remains are the library's own codes. Lack of memory and failed writes say nothing about
    // the file itself, so they do not count as a refusal.
    refused_ = ec && ec != lmolefio::errc::no_memory && ec != lmolefio::errc::write_failed;
    if (refused_ && quietRefusal_)
      return false;
    if (ec == lmolefio::errc::corrupt || ec == lmolefio::errc::not_compound_file ||
        ec == lmolefio::errc::header_truncated)
      return failed(file_, "not a compound file this tool can change");
    if (ec)
      return failed(file_, statusText(ec));
    // The state before the change is the base that later calls edit, so entries the command does
    // not touch are compared after the commit too.
    return snapshot(&expected_);
  }

  // The children of a storage: index, name and type.
  struct Child {
    int32_t index;
    Units name;
    uint32_t type;
  };
  // An entry that cannot be read gives an empty list, not an error. The list is a copy, so callers
  // may create entries after taking it.
  std::vector<Child> children(int32_t storage) {
    std::vector<Child> out;
    std::error_code ec;
    const lmolefio::Entry at = u_.entry(storage, ec);
    if (ec)
      return out;
    for (const lmolefio::Entry &child : u_.children(at, ec))
      out.push_back({child.index, unitsOf(child.raw_name), child.stored_type});
    return out;
  }

  // The entry at names matched exactly, as the other commands match; -1 after reporting.
  int32_t resolve(const std::string &path, const std::vector<Units> &names) {
    // Index 0 is the root, so an empty list of names resolves to the root without a lookup.
    int32_t at = 0;
    uint32_t type = OLE_TYPE_ROOT;
    for (size_t i = 0; i < names.size(); ++i) {
      // Checked before each step down, so the type of the last entry is not checked: for A/B/C
      // with B a stream the message names A/B, while A/B alone resolves to the stream.
      if (type != OLE_TYPE_STORAGE && type != OLE_TYPE_ROOT)
        return failedAt(path, joinUnitPath(prefix(names, i)) + " is not a storage");
      int32_t next = -1;
      for (const Child &c : children(at))
        if (c.name == names[i]) {
          next = c.index;
          type = c.type;
        }
      if (next < 0)
        return failedAt(path, "no such entry");
      at = next;
    }
    return at;
  }

  // Whether name may be given to an entry of storage (other than except); reports why not.
  bool nameAllowed(const std::string &path, int32_t storage, const std::vector<Units> &parent,
                   const Units &name, int32_t except) {
    if (name.empty())
      return failed(path, "the empty name cannot be written");
    if (name.size() > kLongestName)
      return failed(path, "name longer than " + std::to_string(kLongestName) + " UTF-16 units");
    // Lookups match exactly, but two siblings may not differ only in case. With Data present, a
    // put to data finds no entry, comes here as a new name and is reported as a clash.
    for (const Child &c : children(storage)) {
      // Skipping except lets mv change only the case of a name, Data to data, without the entry
      // clashing with itself.
      if (c.index == except ||
          lmolefio::compare_names(std::u16string(c.name.begin(), c.name.end()),
                                  std::u16string(name.begin(), name.end())) != 0)
        continue;
      std::vector<Units> there = parent;
      there.push_back(c.name);
      return failed(path, c.name == name ? "already exists"
                                         : "clashes with " + joinUnitPath(there) +
                                               " (names that differ only in case are one name)");
    }
    return true;
  }

  // The storage at names, made (with every storage on the way) where missing; -1 after reporting.
  int32_t makeStorages(const std::string &path, const std::vector<Units> &names) {
    int32_t at = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      // For A/B/C with only A present, the first turn finds A, the second creates A/B and the
      // third A/B/C. An empty list gives the root.
      int32_t next = -1;
      for (const Child &c : children(at))
        if (c.name == names[i]) {
          if (c.type != OLE_TYPE_STORAGE)
            return failedAt(path, joinUnitPath(prefix(names, i + 1)) + " is not a storage");
          next = c.index;
        }
      if (next < 0) {
        // The name is checked before create() so that the user gets the exact reason, not the
        // library's status.
        if (!nameAllowed(path, at, prefix(names, i), names[i], -1))
          return -1;
        next = create(path, prefix(names, i + 1), OLE_TYPE_STORAGE);
        if (next < 0)
          return -1;
      }
      at = next;
    }
    return at;
  }

  // Adds an empty storage or stream and returns its index, or -1 after reporting. Callers have the
  // parent in place and the name passed by nameAllowed() first.
  int32_t create(const std::string &path, const std::vector<Units> &names, uint32_t type) {
    std::error_code ec;
    const lmolefio::Entry made = type == OLE_TYPE_STORAGE
                                     ? u_.create_storage(pathOf(names), ec)
                                     : u_.create_stream(pathOf(names), nullptr, 0, ec);
    if (ec)
      return failedAt(path, statusText(ec));
    const int32_t index = made.index;
    // Only the type is set: commit() will insist that the new entry has no size, class id, state
    // bits or times.
    Meta m;
    m.type = type;
    expected_[names] = m;
    return index;
  }

  // Replaces the bytes of the stream at names (index) with what fd gives.
  bool putStream(const std::string &path, const std::vector<Units> &names, int32_t index, int fd,
                 const std::string &source) {
    // The stream is cut to nothing before the first write, so no tail of longer old contents is
    // left behind. The entry itself stays, and with it the class id, state bits and times.
    std::error_code ec;
    const lmolefio::Entry stream = u_.entry(index, ec);
    if (!ec)
      u_.resize(stream, 0, ec);
    std::vector<unsigned char> buffer(kPiece);
    int64_t at = 0;
    Digest &input = written_[names];
    // Starts afresh, so that a second write to the same path is compared with the last contents
    // alone.
    input = Digest();
    while (!ec) {
      const ssize_t n = ::read(fd, buffer.data(), static_cast<unsigned>(buffer.size()));
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return failed(source, systemError("cannot read"));
      }
      if (n == 0)
        break;
      // The digest takes the bytes as read, before the library gets them, so it is independent of
      // what the library does with them.
      input.add(buffer.data(), static_cast<size_t>(n));
      u_.write(stream, static_cast<uint64_t>(at), buffer.data(), static_cast<size_t>(n), ec);
      at += n;
    }
    if (ec)
      return failed(path, statusText(ec));
    // Set only once all input is in; the other expected fields keep their values.
    expected_[names].size = static_cast<uint64_t>(at);
    return true;
  }

  // Replaces the bytes of the stream at names with bytes, making it (and the storages on its
  // way) where missing.
  bool putBytes(const std::vector<Units> &names, const std::vector<unsigned char> &bytes) {
    const std::string path = joinUnitPath(names);
    // This also guards names.size() - 1 and names.back() below, which need at least one name.
    if (names.empty())
      return failed(path, "is the root, a storage");
    const std::vector<Units> storages = prefix(names, names.size() - 1);
    const int32_t storage = makeStorages(path, storages);
    if (storage < 0)
      return false;
    int32_t index = -1;
    for (const Child &c : children(storage))
      if (c.name == names.back()) {
        if (c.type != OLE_TYPE_STREAM)
          return failed(path, "is a storage");
        index = c.index;
      }
    // Only a missing stream is created; an existing one keeps its entry and gets new bytes.
    if (index < 0) {
      if (!nameAllowed(path, storage, storages, names.back(), -1))
        return false;
      index = create(path, names, OLE_TYPE_STREAM);
      if (index < 0)
        return false;
    }
    std::error_code ec;
    const lmolefio::Entry stream = u_.entry(index, ec);
    if (!ec)
      u_.resize(stream, 0, ec);
    // Sent in pieces of kPiece: 150000 bytes go as 65536, 65536 and 18928. An empty vector skips
    // the loop and leaves the stream at size 0.
    for (size_t at = 0; !ec && at < bytes.size(); at += kPiece) {
      const size_t n = bytes.size() - at < kPiece ? bytes.size() - at : kPiece;
      u_.write(stream, at, bytes.data() + at, n, ec);
    }
    if (ec)
      return failed(path, statusText(ec));
    Digest &digest = written_[names];
    digest = Digest();
    digest.add(bytes.data(), bytes.size());
    expected_[names].size = bytes.size();
    return true;
  }

  // Whether open failed because the update context refused the file (rather than the system).
  bool refused() const { return refused_; }
  // Makes such a refusal silent, for a caller with another way to change FILE.
  void quietRefusal() { quietRefusal_ = true; }

  // An entry that cannot be read counts as no storage.
  bool isStorageAt(int32_t index) {
    std::error_code ec;
    const lmolefio::Entry info = u_.entry(index, ec);
    return !ec && info.is_storage();
  }

  bool remove(const std::string &path, const std::vector<Units> &names) {
    std::error_code ec;
    u_.remove(pathOf(names), ec);
    if (ec)
      return failed(path, statusText(ec));
    // A storage goes with all that is below it, so those paths leave the expected state too.
    // erase() returns the next position, which keeps the walk valid.
    for (auto it = expected_.begin(); it != expected_.end();)
      it = under(it->first, names) ? expected_.erase(it) : std::next(it);
    return true;
  }

  bool move(const std::string &path, const std::vector<Units> &from, const std::vector<Units> &to) {
    std::error_code ec;
    u_.move(pathOf(from), pathOf(to), ec);
    if (ec)
      return failed(path, statusText(ec));
    // Renamed entries are gathered apart and merged after the walk, so the walk cannot meet a key
    // it has just made.
    Snapshot moved;
    for (auto it = expected_.begin(); it != expected_.end();) {
      if (under(it->first, from)) {
        std::vector<Units> renamed = to;
        // Swaps the leading names and keeps the rest: moving A to B/C turns A/x/y into B/C/x/y,
        // and A itself into B/C.
        renamed.insert(renamed.end(), it->first.begin() + static_cast<long>(from.size()),
                       it->first.end());
        moved[renamed] = it->second;
        it = expected_.erase(it);
      } else {
        ++it;
      }
    }
    expected_.insert(moved.begin(), moved.end());
    return true;
  }

  bool setMeta(const std::string &path, const std::vector<Units> &names, int32_t index,
               const lmolefio::Writer::Meta &meta, int32_t fields) {
    std::error_code ec;
    const lmolefio::Entry e = u_.entry(index, ec);
    if (!ec)
      u_.set_meta(e, meta, static_cast<uint32_t>(fields), ec);
    if (ec)
      return failed(path, statusText(ec));
    // The same bits that tell the library which fields to set choose what changes here, so a field
    // not asked for must read back with its old value.
    Meta &m = expected_[names];
    if (fields & OLE_UPDATE_CLSID)
      m.clsid = meta.class_id;
    if (fields & OLE_UPDATE_STATE)
      m.state = meta.state_bits;
    if (fields & OLE_UPDATE_CREATED)
      m.created = meta.created_filetime;
    if (fields & OLE_UPDATE_MODIFIED)
      m.modified = meta.modified_filetime;
    return true;
  }

  // Commits, closes, and reads the file back through the reader: every entry as expected, the
  // stream written byte for byte.
  int commit() {
    std::error_code ec;
    u_.commit(ec);
    if (ec)
      return failed(file_, statusText(ec) + "; the file holds its last committed state"),
             kExitFailure;
    // The update context is let go before the reader opens the file, so the check starts from the
    // file and not from the context's own state.
    close();
    Reader reader(lib_);
    std::string why;
    std::vector<Node> nodes;
    if (!reader.open(file_, &why) || !reader.fullDirectory(&nodes, &why))
      return failed(file_, "the changed file does not read back (" + why + ")"), kExitFailure;
    Snapshot got;
    std::map<std::vector<Units>, int32_t> writtenEntries;
    // Every node goes into got, and the entry numbers of written streams are noted on the way,
    // since the reader's copyEntry() takes an entry and not a path.
    for (size_t i = 0; i < nodes.size(); ++i) {
      lmolefio::Entry info;
      if (!reader.entryInfo(nodes[i].entry, &info, &why))
        return failed(file_, "the changed file does not read back (" + why + ")"), kExitFailure;
      const std::vector<Units> path = Reader::unitPathOf(nodes, static_cast<int>(i));
      got[path] = metaOf(info);
      if (written_.count(path) != 0)
        writtenEntries[path] = nodes[i].entry;
    }
    // Equality of the maps works both ways: a missing entry, an extra one or a single differing
    // field fails the command. The commit has already happened by now, so this reports a mismatch
    // and does not undo it.
    if (!(got == expected_))
      return failed(file_, "the changed file does not hold the change as made"), kExitFailure;
    for (const auto &[path, input] : written_) {
      Digest digest;
      const auto entry = writtenEntries.find(path);
      // A written path with no entry makes read false before copyEntry() is called.
      const bool read = entry != writtenEntries.end() &&
                        reader.copyEntry(
                            entry->second, expected_[path].size,
                            [&](const void *bytes, size_t n) {
                              digest.add(static_cast<const unsigned char *>(bytes), n);
                              return true;
                            },
                            &why);
      if (!read || !(digest == input))
        return failed(joinUnitPath(path), "the stream does not read back as written"), kExitFailure;
    }
    return kExitOk;
  }

private:
  bool snapshot(Snapshot *out) {
    // Breadth first over the entries as the update context holds them, each taken once.
    std::vector<std::pair<int32_t, std::vector<Units>>> work{{0, {}}};
    // One mark for each entry index. A directory whose links lead back to an entry already taken
    // would otherwise keep the walk going forever.
    std::vector<char> seen(static_cast<size_t>(u_.entry_count()), 0);
    while (!work.empty()) {
      // Taken from the back, where children are also added. The order does not affect the result,
      // since out is keyed by full path and the root has the empty path.
      const auto [index, path] = work.back();
      work.pop_back();
      std::error_code ec;
      if (seen[static_cast<size_t>(index)])
        continue;
      const lmolefio::Entry info = u_.entry(index, ec);
      if (ec)
        continue;
      seen[static_cast<size_t>(index)] = 1;
      (*out)[path] = metaOf(info);
      if (info.is_stream())
        continue;
      for (const Child &c : children(index)) {
        std::vector<Units> p = path;
        p.push_back(c.name);
        work.push_back({c.index, p});
      }
    }
    return true;
  }

  static std::vector<Units> prefix(const std::vector<Units> &names, size_t n) {
    return std::vector<Units>(names.begin(), names.begin() + static_cast<long>(n));
  }
  // The path of names as the C++ interface takes it (escaped, '/'-separated).
  static std::string pathOf(const std::vector<Units> &names) {
    std::vector<lmolefio::units> units;
    for (const Units &n : names)
      units.emplace_back(n.begin(), n.end());
    return lmolefio::join_path(units);
  }
  // Reports and returns false, so that a bool method can fail in one statement; failedAt() does
  // the same for methods that return an index.
  bool failed(const std::string &what, const std::string &why) {
    fail(what, why);
    return false;
  }
  int32_t failedAt(const std::string &what, const std::string &why) {
    fail(what, why);
    return -1;
  }
  // Assigning an empty Update drops the held one. Both commit() and the destructor call this, so
  // an early return releases the context as well.
  void close() { u_ = lmolefio::Update(); }

  Library &lib_;
  std::string file_;
  lmolefio::Update u_;
  // Full state the file should have after the commit, keyed by path; open() fills it and each
  // change edits it.
  Snapshot expected_;
  std::map<std::vector<Units>, Digest> written_; // each stream written, and what it was sent
  bool refused_ = false;
  bool quietRefusal_ = false;
};

// FILETIME from a decimal number, "none" (0), or ISO 8601 UTC: YYYY-MM-DDTHH:MM:SS[.fraction]Z.
bool parseTime(const std::string &text, uint64_t *out) {
  if (text == "none") {
    *out = 0;
    return true;
  }
  char *stop = nullptr;
  errno = 0;
  // Digits alone are a FILETIME, never a year: 2024 means 2024 units of 100 ns after the start of
  // 1601.
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    *out = std::strtoull(text.c_str(), &stop, 10);
    // strtoull reports a number beyond 64 bits only through errno, hence the reset above.
    return errno == 0 && *stop == '\0';
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  // The %n is not counted in the result, so six means all fields were read, and used then holds
  // where the fraction or the Z starts.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) !=
          6 ||
      y < 1601 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59)
    return false;
  std::string rest = text.substr(static_cast<size_t>(used));
  uint64_t fraction = 0;
  if (!rest.empty() && rest[0] == '.') {
    size_t digits = 1;
    // Takes up to seven digits, the 100 ns resolution of a FILETIME. An eighth stays in rest,
    // which then is not Z, so the time is refused and not rounded.
    while (digits < rest.size() && digits <= 7 && rest[digits] >= '0' && rest[digits] <= '9')
      fraction = fraction * 10 + static_cast<uint64_t>(rest[digits++] - '0');
    // Pads to seven digits: .5 reads one digit and is multiplied by ten six times, giving 5000000
    // units, half a second.
    for (size_t k = digits; k <= 7; ++k)
      fraction *= 10;
    rest = rest.substr(digits);
  }
  if (rest != "Z")
    return false;
  // Days since 1970-01-01 by the civil calendar, then to 1601.
  const int yy = mo <= 2 ? y - 1 : y;
  // The year is counted from March, so a leap day falls at its end, and January and February
  // belong to the year before. An era is 400 years, 146097 days.
  const int era = yy / 400;
  const int yoe = yy - era * 400;
  const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, yy is 1969, era 4, yoe 369, doy 306 and doe 135080, so days is 584388 + 135080
  // - 719468 = 0.
  const int64_t days = int64_t{era} * 146097 + doe - 719468;
  // The last term is the seconds from 1601 to 1970: 1601-01-01T00:00:00Z has days -134774 and
  // comes out as 0.
  const int64_t seconds = days * 86400 + h * 3600 + mi * 60 + s + 11644473600ll;
  if (seconds < 0)
    return false;
  *out = static_cast<uint64_t>(seconds) * 10000000u + fraction;
  return true;
}

} // namespace

int runPutInPlace(const Args &args) {
  if (args.operands.size() != 3)
    return usage("put", "expects FILE PATH SRC");
  const std::string &path = args.operands[1];
  const std::string &source = args.operands[2];
  Library lib;
  InPlace change(lib, args.operands[0]);
  std::vector<Units> names;
  if (!change.split(path, &names))
    return kExitFailure;
  if (names.empty())
    return fail(path, "is the root, a storage (put writes streams)");
  // The source first: a change that cannot read its data is no change.
  int fd = STDIN_FILENO;
  if (source != "-") {
#ifdef _WIN32
    // Bytes as they are: no line ends rewritten, no end at a 0x1A byte.
    fd = ::open(source.c_str(), O_RDONLY | O_BINARY);
#else
    fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    if (fd < 0)
      return fail(source, systemError("cannot open"));
    struct stat st;
    // closer does not exist yet, so this path closes fd by hand.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return fail(source, "is a directory");
    }
  }
  // Closes the source on every return below, but leaves standard input alone, which this function
  // did not open.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd != STDIN_FILENO)
        ::close(fd);
    }
  } closer{fd};
  if (!change.open())
    return kExitFailure;
  const std::vector<Units> storages(names.begin(), names.end() - 1);
  // Storages made here exist only in the update context until commit(), so a later failure returns
  // without committing them.
  const int32_t storage = change.makeStorages(path, storages);
  if (storage < 0)
    return kExitFailure;
  // An existing stream keeps its entry: name, class id, state bits and times.
  int32_t stream = -1;
  for (const auto &c : change.children(storage))
    if (c.name == names.back()) {
      if (c.type != OLE_TYPE_STREAM)
        return fail(path, "is a storage (put writes streams)");
      stream = c.index;
    }
  if (stream < 0) {
    if (!change.nameAllowed(path, storage, storages, names.back(), -1))
      return kExitFailure;
    stream = change.create(path, names, OLE_TYPE_STREAM);
    if (stream < 0)
      return kExitFailure;
  }
  if (!change.putStream(path, names, stream, fd, source))
    return kExitFailure;
  return change.commit();
}

int runRmInPlace(const Args &args) {
  if (args.operands.size() < 2)
    return usage("rm", "expects FILE PATH...");
  Library lib;
  InPlace change(lib, args.operands[0]);
  // paths[i - 1] belongs to operand i, as operand 0 is the file. All paths are parsed before the
  // file is opened.
  std::vector<std::vector<Units>> paths(args.operands.size() - 1);
  for (size_t i = 1; i < args.operands.size(); ++i) {
    if (!change.split(args.operands[i], &paths[i - 1]))
      return kExitFailure;
    if (paths[i - 1].empty())
      return fail(args.operands[i], "the root cannot be removed");
  }
  if (!change.open())
    return kExitFailure;
  // Every path is found before anything is removed: one missing path changes nothing.
  for (size_t i = 1; i < args.operands.size(); ++i)
    if (change.resolve(args.operands[i], paths[i - 1]) < 0)
      return kExitFailure;
  for (size_t i = 0; i < paths.size(); ++i) {
    // For the operands A and A/B, the second is skipped because it went with A; in the other order
    // both are removed in turn. A path given twice is skipped the second time, as a path is under
    // itself.
    bool gone = false; // with a storage above it, removed before
    for (size_t j = 0; j < i; ++j)
      gone = gone || under(paths[i], paths[j]);
    if (!gone && !change.remove(args.operands[i + 1], paths[i]))
      return kExitFailure;
  }
  return change.commit();
}

int updateStreams(const std::string &file, const std::vector<StreamBytes> &streams) {
  {
    // The inner scope ends the update context and the library object before the file is rewritten
    // below.
    Library lib;
    InPlace change(lib, file);
    change.quietRefusal();
    // Once the file is open, a failure is final: only a refusal by open() leads on to
    // rewriteStreams(), not a failed write or commit.
    if (change.open()) {
      for (const StreamBytes &stream : streams)
        if (!change.putBytes(stream.path, stream.bytes))
          return kExitFailure;
      return change.commit();
    }
    // A system failure, lack of memory or a failed write has already been reported, and a rewrite
    // is not tried after it.
    if (!change.refused())
      return kExitFailure;
  }
  // A file the update context does not take is rewritten whole.
  return rewriteStreams(file, streams);
}

int runMvInPlace(const Args &args) {
  if (args.operands.size() != 3)
    return usage("mv", "expects FILE OLD NEW");
  const std::string &oldPath = args.operands[1];
  const std::string &newPath = args.operands[2];
  Library lib;
  InPlace change(lib, args.operands[0]);
  std::vector<Units> from, to;
  if (!change.split(oldPath, &from) || !change.split(newPath, &to))
    return kExitFailure;
  if (from.empty() || to.empty())
    return fail(from.empty() ? oldPath : newPath, "the root cannot be moved");
  if (!change.open())
    return kExitFailure;
  const int32_t moved = change.resolve(oldPath, from);
  if (moved < 0)
    return kExitFailure;
  const std::vector<Units> parent(to.begin(), to.end() - 1);
  // The new parent must exist: unlike put and mkdir, mv makes no storages on the way.
  const int32_t storage = change.resolve(newPath, parent);
  if (storage < 0)
    return kExitFailure;
  if (!change.isStorageAt(storage))
    return fail(newPath, joinUnitPath(parent) + " is not a storage");
  // Moving A to A/B has the parent A, which is under A, and is refused. Moving A to A has the root
  // as parent and passes.
  if (under(parent, from))
    return fail(newPath, "a storage cannot be moved into itself or below itself");
  // The moved entry is left out of the comparison, so that it may keep its name or change only its
  // case.
  if (!change.nameAllowed(newPath, storage, parent, to.back(), moved))
    return kExitFailure;
  if (!change.move(newPath, from, to))
    return kExitFailure;
  return change.commit();
}

int runMkdirInPlace(const Args &args) {
  if (args.operands.size() != 2)
    return usage("mkdir", "expects FILE PATH");
  const std::string &path = args.operands[1];
  Library lib;
  InPlace change(lib, args.operands[0]);
  std::vector<Units> names;
  if (!change.split(path, &names))
    return kExitFailure;
  if (names.empty())
    return fail(path, "already exists (the root)");
  if (!change.open())
    return kExitFailure;
  const std::vector<Units> parent(names.begin(), names.end() - 1);
  const int32_t storage = change.makeStorages(path, parent);
  // makeStorages() accepts storages that exist, but the last name must be new, and nameAllowed()
  // reports it if it is taken.
  if (storage < 0 || !change.nameAllowed(path, storage, parent, names.back(), -1))
    return kExitFailure;
  if (change.create(path, names, OLE_TYPE_STORAGE) < 0)
    return kExitFailure;
  return change.commit();
}

int runSet(const Args &args) {
  if (args.operands.size() != 2)
    return usage("set", "expects FILE PATH");
  const std::string &path = args.operands[1];
  // Options are parsed in full before the file is opened, so a bad value ends the command without
  // touching it. fields records which members of meta were given, as zero is a value that can be
  // set.
  lmolefio::Writer::Meta meta;
  int32_t fields = 0;
  for (const auto &[name, value] : args.values) {
    char *stop = nullptr;
    // Reset for each option, since strtoull sets errno on overflow but does not clear it.
    errno = 0;
    if (name == "--clsid") {
      if (!parseClsid(value, meta.class_id.data()))
        return usage("set", "--clsid takes {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}");
      fields |= OLE_UPDATE_CLSID;
    } else if (name == "--state") {
      const unsigned long long v = std::strtoull(value.c_str(), &stop, 16);
      // FFFFFFFF passes and 100000000 is refused, as it needs 33 bits. The check for an empty
      // value is needed because strtoull would give 0 with stop at the end.
      if (value.empty() || *stop != '\0' || errno != 0 || v > 0xFFFFFFFFull)
        return usage("set", "--state takes a 32-bit hexadecimal number");
      meta.state_bits = static_cast<uint32_t>(v);
      fields |= OLE_UPDATE_STATE;
    } else if (name == "--created" || name == "--modified") {
      uint64_t t = 0;
      if (!parseTime(value, &t))
        return usage("set", name + " takes a FILETIME number, ISO 8601 UTC time or none");
      if (name == "--created")
        meta.created_filetime = t;
      else
        meta.modified_filetime = t;
      fields |= name == "--created" ? OLE_UPDATE_CREATED : OLE_UPDATE_MODIFIED;
    }
  }
  if (fields == 0)
    return usage("set", "expects at least one of --clsid, --state, --created, --modified");
  Library lib;
  InPlace change(lib, args.operands[0]);
  std::vector<Units> names;
  if (!change.split(path, &names) || !change.open())
    return kExitFailure;
  // An empty path resolves to index 0 here, so the root's fields can be set as well.
  const int32_t index = change.resolve(path, names);
  if (index < 0 || !change.setMeta(path, names, index, meta, fields))
    return kExitFailure;
  return change.commit();
}

} // namespace olefio
