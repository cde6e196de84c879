// The change front: paths taken once, every change checked against the entries as changed so far,
// the commands that change a file, and the check of a changed file shared by both engines.
#include "change.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace olefio {

namespace {

// A stored name holds at most this many UTF-16 units besides its terminating 0.
constexpr size_t kLongestName = 31;
// Stream data are compared in pieces of this size.
constexpr size_t kPiece = 1 << 20;

// count must not exceed names.size(). Callers that pass names.size() - 1 have ruled out the empty
// list first, since that subtraction would wrap around.
std::vector<lmolefio::units> prefix(const std::vector<lmolefio::units> &names, size_t count) {
  return std::vector<lmolefio::units>(names.begin(),
                                      names.begin() + static_cast<std::ptrdiff_t>(count));
}

// The root counts as a storage, so entries can be found and added directly under it.
bool isStorage(uint32_t type) {
  return type == OLE_TYPE_STORAGE || type == OLE_TYPE_ROOT;
}

// A result of 0 means one name to the format even where the units differ, as with "Data" and
// "DATA". Exact equality is tested with == on the units instead.
int compareUnits(const lmolefio::units &a, const lmolefio::units &b) {
  return lmolefio::compare_names(std::u16string(a.begin(), a.end()),
                                 std::u16string(b.begin(), b.end()));
}

// Reports and returns false, so that a check can report and leave in a single return statement.
bool failed(const std::string &what, const std::string &why) {
  fail(what, why);
  return false;
}

// The same for functions that return an entry's index, where -1 stands for failure and 0 is the
// root.
int failedAt(const std::string &what, const std::string &why) {
  fail(what, why);
  return -1;
}

} // namespace

// ---- new data ----------------------------------------------------------------------------------

Data::~Data() {
  // open() sets own_ for a descriptor it opened itself and not for standard input, which therefore
  // stays open.
  if (own_)
    ::close(fd_);
}

// Moves happen when a source is handed to addData() and when the vector there grows. bytes_ is
// copied as a bare pointer, so the bytes it points to must outlive the new object too.
Data::Data(Data &&other) noexcept
    : bytes_(other.bytes_), name_(std::move(other.name_)), fd_(other.fd_), own_(other.own_),
      size_(other.size_), at_(other.at_), digest_(other.digest_) {
  // Without this both destructors would close the same descriptor number, and the second close
  // could hit a file opened under that number in the meantime.
  other.own_ = false;
  other.fd_ = -1;
}

// Succeeds without a size where none can be told in advance: size_ is set here for regular files
// alone, not for standard input or a pipe.
bool Data::open(const std::string &source) {
  name_ = source;
  if (source == "-") {
    fd_ = STDIN_FILENO;
    return true;
  }
  fd_ = openForReading(source);
  if (fd_ < 0)
    return failed(source, std::string("cannot open: ") + std::strerror(errno));
  // Set before the checks below, so that the destructor also closes the descriptor when a
  // directory is refused.
  own_ = true;
  struct stat st;
  // A failed fstat costs only the size; the data may still be readable.
  if (::fstat(fd_, &st) != 0)
    return true;
  // Opening a directory for reading can succeed, so it is turned away here and not at the first
  // read, when the change would already be under way.
  if (S_ISDIR(st.st_mode))
    return failed(source, "is a directory");
  if (S_ISREG(st.st_mode))
    size_ = static_cast<int64_t>(st.st_size);
  return true;
}

// Returns the count read, 0 at the end and -1 after reporting an error. The bytes handed out also
// go into digest_, from which verifyResult later takes the length and content it expects, so the
// data must pass through here once, in order, before that check.
int64_t Data::read(unsigned char *buffer, size_t n) {
  if (bytes_ != nullptr) {
    // at_ never passes the end because take is capped by what is left; once left is 0 the result
    // is 0, the same end signal as from a descriptor.
    const size_t left = bytes_->size() - static_cast<size_t>(at_);
    const size_t take = std::min(left, n);
    std::memcpy(buffer, bytes_->data() + at_, take);
    at_ += take;
    digest_.add(buffer, take);
    return static_cast<int64_t>(take);
  }
  while (true) {
    // The count is capped at 1 GiB so that it fits the cast to unsigned. A caller with a larger
    // buffer gets a short read and has to call again.
    const auto got = ::read(fd_, buffer, static_cast<unsigned>(std::min<size_t>(n, 1 << 30)));
    // A signal interrupted the call before data arrived, which is no error of the source, so the
    // read is tried again.
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      fail(name_, std::string("cannot read: ") + std::strerror(errno));
      return -1;
    }
    digest_.add(buffer, static_cast<size_t>(got));
    return got;
  }
}

// ---- the plan ----------------------------------------------------------------------------------

std::vector<int> Plan::ordered(int storage) const {
  // Sorts a copy, so the order of children in the plan stays as it was.
  std::vector<int> children = entries[static_cast<size_t>(storage)].children;
  std::sort(children.begin(), children.end(), [&](int a, int b) {
    const lmolefio::units &x = entries[static_cast<size_t>(a)].name;
    const lmolefio::units &y = entries[static_cast<size_t>(b)].name;
    const int order = compareUnits(x, y);
    return order != 0 ? order < 0 : x < y; // one name to the format: by their units
  });
  return children;
}

// Both the plan and the check of the result take their metadata through this function, so the two
// sides compare the same four fields.
lmolefio::Writer::Meta metaOf(const lmolefio::Entry &e) {
  lmolefio::Writer::Meta meta;
  meta.class_id = e.class_id;
  meta.state_bits = e.state_bits;
  meta.created_filetime = e.created_filetime;
  meta.modified_filetime = e.modified_filetime;
  return meta;
}

// index records where the entry sits in the file it was read from; verifyResult uses it to find
// the old bytes of a stream that got no new data. Children are not filled in here.
PlanEntry planEntryOf(const lmolefio::Entry &e, int parent) {
  PlanEntry p;
  p.name.assign(e.name_units.begin(), e.name_units.end());
  p.type = static_cast<uint32_t>(e.type);
  p.size = e.is_stream() ? e.size : 0;
  p.index = e.index;
  p.meta = metaOf(e);
  p.parent = parent;
  return p;
}

// Climbs the parent links, collecting names from the entry upward, and then reverses them. The
// root, index 0, adds no name, so its path is empty. A detached entry has parent -1 and yields a
// path without its former storages, so the path must be taken before detaching.
std::vector<lmolefio::units> Plan::pathOf(int entry) const {
  std::vector<lmolefio::units> names;
  for (int at = entry; at > 0; at = entries[static_cast<size_t>(at)].parent)
    names.push_back(entries[static_cast<size_t>(at)].name);
  std::reverse(names.begin(), names.end());
  return names;
}

// ---- refusals ----------------------------------------------------------------------------------

std::string beingChanged() {
  // The refusal texts start with a space or a colon because refuse() prints them directly after
  // the file name.
  return " is being changed by another process (--wait SECONDS waits for it)";
}

std::string damaged(const std::string &finding) {
  return ": damaged (" + finding + "); a change would spread the damage, so it is left as it is";
}

// Returns the exit code, so that a caller can report and leave in one statement.
int refuse(const std::string &file, const std::string &refusal) {
  std::fprintf(stderr, "olefio: %s%s\n", file.c_str(), refusal.c_str());
  return kExitFailure;
}

std::string tooLargeForVersion3() {
  return ": too large for a version 3 file, which stays below 2 GiB (olefio compact --v4 makes it "
         "a version 4 file); left as it is";
}

// ---- the check of the result -------------------------------------------------------------------

namespace {

// What the directory says about an entry, as compared.
struct Stored {
  uint32_t type = 0;
  uint64_t size = 0;
  lmolefio::Writer::Meta meta;
  // The name is not compared here: it is the last part of the path that serves as the key in
  // verifyResult.
  bool operator==(const Stored &o) const {
    return type == o.type && size == o.size && meta.class_id == o.meta.class_id &&
           meta.state_bits == o.meta.state_bits &&
           meta.created_filetime == o.meta.created_filetime &&
           meta.modified_filetime == o.meta.modified_filetime;
  }
  bool operator!=(const Stored &o) const { return !(*this == o); }
};

// Reads up to length bytes, fewer only at the end or where the stream is damaged.
size_t fill(lmolefio::Stream &stream, unsigned char *buffer, size_t length) {
  // The error code goes no further: to the callers a damaged stream simply ends early.
  std::error_code ec;
  return stream.read(buffer, length, ec);
}

} // namespace

// Opens the written file afresh and builds two maps from path to metadata, one from its directory
// and one from the plan, then goes through them in step. Stream contents are compared after that:
// new data by digest, unchanged data byte by byte against kept. It must run after the new data
// have been read to their end, and kept must still be the file that the plan's indexes refer to.
bool verifyResult(const std::string &path, const Plan &plan, std::vector<Data> &data,
                  const lmolefio::File &kept, const Verify &texts) {
  std::error_code ec;
  const lmolefio::File file = lmolefio::File::open(filePath(path), ec);
  std::vector<lmolefio::WalkEntry> walk;
  if (!ec)
    walk = file.walk(ec);
  if (ec)
    return failed(texts.what, texts.notRead + " (" + openFailure(ec) + ")");
  // Every entry of each side by its path; a path given twice stays twice.
  std::multimap<std::vector<lmolefio::units>, std::pair<Stored, int32_t>> got;
  {
    std::vector<std::vector<lmolefio::units>> open; // the path of each depth on the way down
    for (const lmolefio::WalkEntry &item : walk) {
      // Cuts the list back to the ancestors of this item, so its last element is the parent's
      // path. For the walk root, A, A/x, B the depths are 0, 1, 2, 1: at B the list shrinks to the
      // root's path alone, and B becomes {B}, not {A, B}. This relies on a storage coming before
      // what it holds.
      open.resize(static_cast<size_t>(item.depth));
      std::vector<lmolefio::units> at = open.empty() ? std::vector<lmolefio::units>() : open.back();
      // The root gets an empty path, as it does from pathOf() on the other side.
      if (item.depth > 0)
        at.emplace_back(item.entry.name_units.begin(), item.entry.name_units.end());
      Stored s;
      s.type = static_cast<uint32_t>(item.entry.type);
      s.size = item.entry.is_stream() ? item.entry.size : 0;
      s.meta = metaOf(item.entry);
      got.emplace(at, std::make_pair(s, item.entry.index));
      open.push_back(at);
    }
  }
  std::multimap<std::vector<lmolefio::units>, std::pair<Stored, int>> want;
  {
    // Starts at the root and follows the children, so entries that were removed, which stay in
    // plan.entries but are detached, are not expected in the file.
    std::vector<int> pending{0};
    while (!pending.empty()) {
      const int at = pending.back();
      pending.pop_back();
      const PlanEntry &e = plan.entries[static_cast<size_t>(at)];
      Stored s;
      s.type = at == 0 ? static_cast<uint32_t>(OLE_TYPE_ROOT) : e.type;
      // New data are measured by what was actually read, since a source such as standard input has
      // no size known beforehand. The other streams keep the size from the directory, and storages
      // count as 0 on both sides.
      s.size = e.type != OLE_TYPE_STREAM ? 0
               : e.data >= 0             ? data[static_cast<size_t>(e.data)].digest().length
                                         : e.size;
      s.meta = e.meta;
      want.emplace(plan.pathOf(at), std::make_pair(s, at));
      for (const int child : e.children)
        pending.push_back(child);
    }
  }
  // Equal sizes also let the loop below test only g for the end while it advances w as well.
  if (got.size() != want.size())
    return failed(texts.what, texts.notAsPlanned);
  std::vector<unsigned char> mine(kPiece), theirs(kPiece);
  // Both maps are sorted by the same key, so equal trees line up position by position, and a
  // missing, extra or renamed entry shows up as a difference in path.
  for (auto g = got.begin(), w = want.begin(); g != got.end(); ++g, ++w) {
    if (g->first != w->first || g->second.first != w->second.first)
      return failed(texts.what, texts.notAsPlanned);
    const PlanEntry &e = plan.entries[static_cast<size_t>(w->second.second)];
    if (e.type != OLE_TYPE_STREAM)
      continue;
    const std::string shown = texts.what + ": " + lmolefio::join_path(w->first);
    lmolefio::Stream written = file.open_stream(file.entry(g->second.second, ec), ec);
    if (ec)
      return failed(shown, texts.notAsWritten);
    bool same = true;
    // A source such as a pipe cannot be read a second time, so the written bytes are compared with
    // the digest gathered while reading it.
    if (e.data >= 0) {
      Digest digest;
      size_t n;
      while ((n = fill(written, theirs.data(), theirs.size())) > 0)
        digest.add(theirs.data(), n);
      same = digest == data[static_cast<size_t>(e.data)].digest();
    } else {
      lmolefio::Stream from = kept.open_stream(kept.entry(e.index, ec), ec);
      if (ec)
        return failed(shown, texts.notAsWritten);
      // Ends at the first difference or when the old stream gives no more bytes. A stream of 1.5
      // MiB takes three rounds: 1 MiB, 0.5 MiB, then 0 on both sides. A longer written stream is
      // caught because a == b fails, and that test comes first so that memcmp sees only bytes both
      // reads filled.
      while (same) {
        const size_t a = fill(from, mine.data(), mine.size());
        const size_t b = fill(written, theirs.data(), theirs.size());
        same = a == b && std::memcmp(mine.data(), theirs.data(), a) == 0;
        if (a == 0)
          break;
      }
    }
    if (!same)
      return failed(shown, texts.notAsWritten);
  }
  return true;
}

// ---- the front ---------------------------------------------------------------------------------

bool waitOption(const Args &args, std::chrono::milliseconds *wait) {
  // Without the option the wait is zero. False means the text was not acceptable; reporting that
  // is left to the caller.
  const auto given = args.values.find("--wait");
  *wait = std::chrono::milliseconds(0);
  if (given == args.values.end())
    return true;
  // Seconds, a fraction allowed; at most a day, which is as good as forever here.
  const std::string &text = given->second;
  char *stop = nullptr;
  // strtod sets errno on a range error but does not clear it, so an old value would look like a
  // failure.
  errno = 0;
  const double seconds = std::strtod(text.c_str(), &stop);
  // The character test turns away forms strtod would accept, such as "1e3", "0x10", "inf" or a
  // leading space. Writing !(seconds >= 0) also refuses a NaN, for which every ordered comparison
  // is false. An accepted "1.5" becomes 1500 milliseconds, rounded to the nearest.
  if (text.empty() || *stop != '\0' || errno != 0 || !(seconds >= 0) || seconds > 86400 ||
      text.find_first_not_of("0123456789.") != std::string::npos)
    return false;
  *wait = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 + 0.5));
  return true;
}

// With a bad --wait no engine is created, and open() then returns false. The commands test the
// object right after making it and turn that into the usage exit code.
Change::Change(const Args &args) {
  std::chrono::milliseconds wait;
  if (!waitOption(args, &wait)) {
    usage(args.command, "--wait takes a number of seconds");
    badUsage_ = true;
    return;
  }
  // compact goes through the rewrite engine whether or not --rewrite is given; the other commands
  // change the file in place unless asked to rewrite.
  engine_ = args.has("--rewrite") || args.command == "compact" ? rewriteEngine(args, wait)
                                                               : inPlaceEngine(wait);
}

bool Change::split(const std::string &path, std::vector<lmolefio::units> *names) {
  std::error_code ec;
  *names = lmolefio::split_path(path, ec);
  return !ec || failed(path, ec.message());
}

// The index returned is what plan entries and write steps store. Sources are only appended, so it
// stays valid when the vector reallocates, where a pointer would not.
int Change::addData(Data data) {
  data_.push_back(std::move(data));
  return static_cast<int>(data_.size() - 1);
}

// The engine fills plan_ from the file, so this must come before find() and the changes. ready_
// keeps the outcome for commit().
bool Change::open(const std::string &file) {
  if (engine_ == nullptr)
    return false;
  if (file == "-")
    return failed(file, "a change needs a file to change, not standard input");
  ready_ = engine_->open(file, &plan_);
  return ready_;
}

// Compares unit by unit, so a name in another case is not found. Putting "data" beside an existing
// "Data" gets -1 here, and nameAllowed() then reports the clash instead of a second entry being
// made.
int Change::exactChild(int storage, const lmolefio::units &name) const {
  for (const int child : plan_.entries[static_cast<size_t>(storage)].children)
    if (plan_.entries[static_cast<size_t>(child)].name == name)
      return child;
  return -1;
}

// An empty list of names gives the root, 0. The entry reached so far is checked before its
// children are searched: for A/x/y with x a stream, the report is that A/x is not a storage, not
// that the entry is missing.
int Change::find(const std::string &shown, const std::vector<lmolefio::units> &names) {
  int at = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!isStorage(plan_.entries[static_cast<size_t>(at)].type))
      return failedAt(shown, lmolefio::join_path(prefix(names, i)) + " is not a storage");
    at = exactChild(at, names[i]);
    if (at < 0)
      return failedAt(shown, "no such entry");
  }
  return at;
}

// The storage at names; with make, made (with every storage on the way) where missing.
int Change::storage(const std::string &shown, const std::vector<lmolefio::units> &names,
                    bool make) {
  if (!make) {
    const int at = find(shown, names);
    if (at >= 0 && !isStorage(plan_.entries[static_cast<size_t>(at)].type))
      return failedAt(shown, lmolefio::join_path(names) + " is not a storage");
    return at;
  }
  int at = 0;
  // Missing storages are added from the outside in, each with its own step, so a step never names
  // a parent that a later one creates. If a later name is refused, the earlier additions stay in
  // the plan; the commands then return without committing.
  for (size_t i = 0; i < names.size(); ++i) {
    const int next = exactChild(at, names[i]);
    if (next >= 0) {
      if (!isStorage(plan_.entries[static_cast<size_t>(next)].type))
        return failedAt(shown, lmolefio::join_path(prefix(names, i + 1)) + " is not a storage");
      at = next;
      continue;
    }
    if (!nameAllowed(shown, at, names[i], -1))
      return -1;
    at = add(at, names[i], OLE_TYPE_STORAGE);
    plan_.steps.emplace_back(Step::kStorage, prefix(names, i + 1));
  }
  return at;
}

// Whether name may be given to an entry of storage (other than except); reports why not.
bool Change::nameAllowed(const std::string &shown, int storage, const lmolefio::units &name,
                         int except) {
  if (name.empty())
    return failed(shown, "the empty name cannot be written");
  // The limit counts UTF-16 units, so a character outside the Basic Multilingual Plane uses two of
  // the 31.
  if (name.size() > kLongestName)
    return failed(shown, "name longer than " + std::to_string(kLongestName) + " UTF-16 units");
  for (const int child : plan_.entries[static_cast<size_t>(storage)].children) {
    const lmolefio::units &there = plan_.entries[static_cast<size_t>(child)].name;
    // Leaving out except lets an entry be renamed to its own name in another case, such as "Data"
    // to "DATA", which would otherwise clash with itself.
    if (child == except || compareUnits(there, name) != 0)
      continue;
    return failed(shown, there == name
                             ? "already exists"
                             : "clashes with " + lmolefio::join_path(plan_.pathOf(child)) +
                                   " (names that differ only in case are one name)");
  }
  return true;
}

// Changes the tree only; the caller records the matching step. Appending may move the entries in
// memory, so references to them must not be held across this call, while indexes stay valid.
int Change::add(int storage, const lmolefio::units &name, uint32_t type) {
  PlanEntry entry;
  entry.name = name;
  entry.type = type;
  entry.parent = storage;
  plan_.entries.push_back(entry);
  const int index = static_cast<int>(plan_.entries.size() - 1);
  plan_.entries[static_cast<size_t>(storage)].children.push_back(index);
  return index;
}

// Climbs until it meets the root at 0 or the -1 that detach() leaves. After A is removed, A/x
// still has A as its parent, so the climb goes from x to A to -1 and the answer is false. A path
// given twice to rm is caught the same way.
bool Change::attached(int entry) const {
  int at = entry;
  while (at > 0)
    at = plan_.entries[static_cast<size_t>(at)].parent;
  return at == 0;
}

// The entry keeps its slot, so other indexes stay valid, and its own children remain linked to it.
// It must have a parent, which rules out the root and an entry already detached.
void Change::detach(int entry) {
  PlanEntry &e = plan_.entries[static_cast<size_t>(entry)];
  std::vector<int> &siblings = plan_.entries[static_cast<size_t>(e.parent)].children;
  siblings.erase(std::find(siblings.begin(), siblings.end(), entry));
  e.parent = -1;
}

// Records its steps in the order they depend on each other: missing storages, then the new stream,
// then the write.
bool Change::put(const std::string &shown, const std::vector<lmolefio::units> &names, int data) {
  if (names.empty())
    return failed(shown, "is the root, a storage (put writes streams)");
  const std::vector<lmolefio::units> storages = prefix(names, names.size() - 1);
  const int at = storage(shown, storages, true);
  if (at < 0)
    return false;
  // An existing stream keeps its entry: name, class id, state bits and times; only its bytes
  // change.
  int stream = exactChild(at, names.back());
  if (stream >= 0 && plan_.entries[static_cast<size_t>(stream)].type != OLE_TYPE_STREAM)
    return failed(shown, "is a storage (put writes streams)");
  if (stream < 0) {
    if (!nameAllowed(shown, at, names.back(), -1))
      return false;
    stream = add(at, names.back(), OLE_TYPE_STREAM);
    plan_.steps.emplace_back(Step::kStream, names);
  }
  // A data index of 0 or more marks the stream as having new bytes; verifyResult then checks
  // against that source and not against the old file.
  plan_.entries[static_cast<size_t>(stream)].data = data;
  Step write{Step::kWrite, names};
  write.data = data;
  plan_.steps.push_back(write);
  return true;
}

// Storages missing on the way are made, but the last name must be free: unlike in put(), an
// existing entry is an error, which nameAllowed() reports.
bool Change::mkdir(const std::string &shown, const std::vector<lmolefio::units> &names) {
  if (names.empty())
    return failed(shown, "already exists (the root)");
  const int at = storage(shown, prefix(names, names.size() - 1), true);
  if (at < 0 || !nameAllowed(shown, at, names.back(), -1))
    return false;
  add(at, names.back(), OLE_TYPE_STORAGE);
  plan_.steps.emplace_back(Step::kStorage, names);
  return true;
}

bool Change::remove(int entry) {
  // The step takes its path first, because after detach() the link to the storages above is gone.
  plan_.steps.emplace_back(Step::kRemove, plan_.pathOf(entry));
  detach(entry);
  return true;
}

// The target's storage must already exist, since nothing is made on the way. to must not be empty;
// runMv turns the root away beforehand.
bool Change::move(const std::string &shown, int moved, const std::vector<lmolefio::units> &to) {
  const std::vector<lmolefio::units> from = plan_.pathOf(moved);
  const std::vector<lmolefio::units> parent = prefix(to, to.size() - 1);
  const int at = storage(shown, parent, false);
  if (at < 0)
    return false;
  // Climbs from the target storage to the root looking for the moved entry. Moving A to A/B/C
  // starts at B and meets A, so it is refused; otherwise A would hang below itself, cut off from
  // the root, and climbing its parents would never end.
  for (int up = at; up >= 0; up = plan_.entries[static_cast<size_t>(up)].parent)
    if (up == moved)
      return failed(shown, "a storage cannot be moved into itself or below itself");
  if (!nameAllowed(shown, at, to.back(), moved))
    return false;
  detach(moved);
  PlanEntry &e = plan_.entries[static_cast<size_t>(moved)];
  e.name = to.back();
  e.parent = at;
  plan_.entries[static_cast<size_t>(at)].children.push_back(moved);
  Step step{Step::kMove, from};
  step.to = to;
  plan_.steps.push_back(step);
  return true;
}

// Only members whose bit is set in fields are taken over. The step carries meta whole, so it has
// to be read together with fields: the remaining members are not values to write.
bool Change::setMeta(int entry, const lmolefio::Writer::Meta &meta, uint32_t fields) {
  lmolefio::Writer::Meta &m = plan_.entries[static_cast<size_t>(entry)].meta;
  if (fields & OLE_UPDATE_CLSID)
    m.class_id = meta.class_id;
  if (fields & OLE_UPDATE_STATE)
    m.state_bits = meta.state_bits;
  if (fields & OLE_UPDATE_CREATED)
    m.created_filetime = meta.created_filetime;
  if (fields & OLE_UPDATE_MODIFIED)
    m.modified_filetime = meta.modified_filetime;
  Step step{Step::kMeta, plan_.pathOf(entry)};
  step.meta = meta;
  step.fields = fields;
  plan_.steps.push_back(step);
  return true;
}

int Change::commit() {
  if (!ready_)
    return kExitFailure;
  return engine_->commit(plan_, data_);
}

// ---- the commands ------------------------------------------------------------------------------

namespace {

// A path operand split into names; false after reporting, also for the root when rootWhy says why
// the command cannot take it.
bool pathOperand(Change &change, const std::string &path, std::vector<lmolefio::units> *names,
                 const char *rootWhy) {
  if (!change.split(path, names))
    return false;
  if (rootWhy != nullptr && names->empty())
    return failed(path, rootWhy);
  return true;
}

} // namespace

// Operands, options, path and source are all checked before the file itself is opened.
int runPut(const Args &args) {
  if (args.operands.size() != 3)
    return usage("put", "expects FILE PATH SRC");
  const std::string &path = args.operands[1];
  Change change(args);
  if (!change)
    return kExitUsage;
  std::vector<lmolefio::units> names;
  if (!pathOperand(change, path, &names, "is the root, a storage (put writes streams)"))
    return kExitFailure;
  // The source first: a change that cannot read its data is no change.
  Data data;
  if (!data.open(args.operands[2]))
    return kExitFailure;
  const int source = change.addData(std::move(data));
  // The order matters: open() loads the plan that put() checks against and changes.
  if (!change.open(args.operands[0]) || !change.put(path, names, source))
    return kExitFailure;
  return change.commit();
}

int runRm(const Args &args) {
  if (args.operands.size() < 2)
    return usage("rm", "expects FILE PATH...");
  Change change(args);
  if (!change)
    return kExitUsage;
  // paths[i - 1] belongs to operand i, as operand 0 is the file.
  std::vector<std::vector<lmolefio::units>> paths(args.operands.size() - 1);
  for (size_t i = 1; i < args.operands.size(); ++i)
    if (!pathOperand(change, args.operands[i], &paths[i - 1], "the root cannot be removed"))
      return kExitFailure;
  if (!change.open(args.operands[0]))
    return kExitFailure;
  // Every path is found before anything is removed: one missing path changes nothing.
  std::vector<int> found;
  for (size_t i = 1; i < args.operands.size(); ++i) {
    found.push_back(change.find(args.operands[i], paths[i - 1]));
    if (found.back() < 0)
      return kExitFailure;
  }
  // The indexes found above stay valid through the removals, because detaching does not shrink the
  // entry list.
  for (const int entry : found)
    if (change.attached(entry)) // not gone with a storage above it, removed before
      change.remove(entry);
  return change.commit();
}

int runMv(const Args &args) {
  if (args.operands.size() != 3)
    return usage("mv", "expects FILE OLD NEW");
  const std::string &oldPath = args.operands[1];
  const std::string &newPath = args.operands[2];
  Change change(args);
  if (!change)
    return kExitUsage;
  std::vector<lmolefio::units> from, to;
  if (!pathOperand(change, oldPath, &from, "the root cannot be moved") ||
      !pathOperand(change, newPath, &to, "the root cannot be moved"))
    return kExitFailure;
  if (!change.open(args.operands[0]))
    return kExitFailure;
  const int moved = change.find(oldPath, from);
  if (moved < 0 || !change.move(newPath, moved, to))
    return kExitFailure;
  return change.commit();
}

int runMkdir(const Args &args) {
  if (args.operands.size() != 2)
    return usage("mkdir", "expects FILE PATH");
  const std::string &path = args.operands[1];
  Change change(args);
  if (!change)
    return kExitUsage;
  std::vector<lmolefio::units> names;
  if (!pathOperand(change, path, &names, "already exists (the root)"))
    return kExitFailure;
  if (!change.open(args.operands[0]) || !change.mkdir(path, names))
    return kExitFailure;
  return change.commit();
}

// The option values are parsed before the engine is made, so a malformed one ends as a usage error
// without the file being opened.
int runSet(const Args &args) {
  if (args.operands.size() != 2)
    return usage("set", "expects FILE PATH");
  const std::string &path = args.operands[1];
  lmolefio::Writer::Meta meta;
  uint32_t fields = 0;
  // Options not named here, such as --wait, are passed over and do not count as a field to set.
  for (const auto &[name, value] : args.values) {
    std::error_code ec;
    if (name == "--clsid") {
      meta.class_id = lmolefio::parse_clsid(value, ec);
      if (ec)
        return usage("set", std::string("--clsid takes ") + kClassIdForm);
      fields |= static_cast<uint32_t>(OLE_UPDATE_CLSID);
    } else if (name == "--state") {
      char *stop = nullptr;
      errno = 0;
      const unsigned long long v = std::strtoull(value.c_str(), &stop, 16);
      // strtoull accepts a minus sign and wraps the value round, hence the test of the first
      // character. In base 16 it also accepts a 0x prefix, so "10" and "0x10" both give 16.
      if (value.empty() || *stop != '\0' || errno != 0 || v > 0xFFFFFFFFull || value[0] == '-')
        return usage("set", "--state takes a 32-bit hexadecimal number");
      meta.state_bits = static_cast<uint32_t>(v);
      fields |= static_cast<uint32_t>(OLE_UPDATE_STATE);
    } else if (name == "--created" || name == "--modified") {
      const uint64_t t = lmolefio::parse_filetime(value, ec);
      if (ec)
        return usage("set", name + " takes " + kTimeForms);
      (name == "--created" ? meta.created_filetime : meta.modified_filetime) = t;
      fields |=
          static_cast<uint32_t>(name == "--created" ? OLE_UPDATE_CREATED : OLE_UPDATE_MODIFIED);
    }
  }
  if (fields == 0)
    return usage("set", "expects at least one of --clsid, --state, --created, --modified");
  Change change(args);
  if (!change)
    return kExitUsage;
  std::vector<lmolefio::units> names;
  // The root is allowed here, unlike in the other commands that take a path: it has metadata to
  // set as well.
  if (!pathOperand(change, path, &names, nullptr) || !change.open(args.operands[0]))
    return kExitFailure;
  const int entry = change.find(path, names);
  if (entry < 0 || !change.setMeta(entry, meta, fields))
    return kExitFailure;
  return change.commit();
}

// Adds no steps: the plan is committed just as it was loaded, and the rewrite engine chosen in the
// constructor writes the file anew.
int runCompact(const Args &args) {
  if (args.operands.size() != 1)
    return usage("compact", "expects FILE");
  if (args.has("--v3") && args.has("--v4"))
    return usage("compact", "takes --v3 or --v4, not both");
  Change change(args);
  if (!change)
    return kExitUsage;
  if (!change.open(args.operands[0]))
    return kExitFailure;
  return change.commit();
}

// Puts all the streams into one plan and commits once, so a refused path leaves before anything is
// committed. The sources only point to the caller's bytes, which must stay unchanged until this
// returns.
int changeStreams(const Args &args, const std::string &file,
                  const std::vector<StreamBytes> &streams) {
  Change change(args);
  if (!change)
    return kExitUsage;
  if (!change.open(file))
    return kExitFailure;
  for (const StreamBytes &stream : streams) {
    const int data = change.addData(Data(&stream.bytes));
    if (!change.put(lmolefio::join_path(stream.path), stream.path, data))
      return kExitFailure;
  }
  return change.commit();
}

} // namespace olefio
