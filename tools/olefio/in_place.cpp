// The in-place engine: the change goes through the library's update context (new data and every
// changed table sector into sectors the file's committed state leaves free, then the header in one
// write between two flushes), so it costs what the change costs and a crash at any point leaves the
// file as it was or as changed. The context holds the file from open to end, so changes take turns;
// it refuses files whose damage a change would spread; and it reads the file back as the commit
// would leave it before it writes the header, so a change that would not read back as made is not
// committed at all.
#include "change.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace olefio {

namespace {

// Stream data go to the update context in pieces of this size.
constexpr size_t kPiece = 65536;

std::string statusText(const std::error_code &ec) {
  if (ec.category() != lmolefio::category())
    return std::string("cannot write: ") + std::strerror(ec.value());
  switch (static_cast<lmolefio::errc>(ec.value())) {
  case lmolefio::errc::no_memory:
    return "out of memory";
  case lmolefio::errc::write_failed:
    return std::string("cannot write: ") + std::strerror(errno);
  case lmolefio::errc::corrupt:
  case lmolefio::errc::stream_damaged:
    return "damaged: a table, the directory or a stream's chain does not read";
  case lmolefio::errc::not_found:
    return "no such entry";
  default:
    return "the change was refused (" + ec.message() + ")";
  }
}

// The path of names as the C++ interface takes it (escaped, '/'-separated).
std::string pathText(const std::vector<lmolefio::units> &names) {
  std::vector<lmolefio::units> units;
  for (const lmolefio::units &n : names)
    units.emplace_back(n.begin(), n.end());
  return lmolefio::join_path(units);
}

class InPlace : public Engine {
public:
  explicit InPlace(std::chrono::milliseconds wait) : wait_(wait) {}

  bool open(const std::string &file, Plan *plan) override {
    file_ = file;
    struct stat st;
    if (statFile(file, &st) != 0)
      return failed(file, std::string("cannot open: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
      return failed(file, "not a regular file");
    std::error_code ec;
    lmolefio::Update::Options options;
    options.wait = wait_;
    u_ = lmolefio::Update::open(filePath(file), options, ec);
    if (ec && ec.category() != lmolefio::category())
      return failed(file, std::string("cannot open: ") + std::strerror(ec.value()));
    if (ec == lmolefio::errc::corrupt || ec == lmolefio::errc::not_compound_file ||
        ec == lmolefio::errc::header_truncated)
      return failed(file, "not a compound file this tool can change");
    if (ec)
      return refused(ec);
    return load(plan);
  }

  int commit(const Plan &plan, std::vector<Data> &data) override {
    for (const Step &step : plan.steps)
      if (!carryOut(step, data))
        return kExitFailure;
    std::error_code ec;
    u_.commit(ec);
    if (ec) {
      refused(ec);
      return kExitFailure;
    }
    return kExitOk;
  }

private:
  // The plan from the entries as the update context holds them, each taken once.
  bool load(Plan *plan) {
    std::error_code ec;
    const lmolefio::Entry root = u_.entry(0, ec);
    if (ec)
      return failed(file_, statusText(ec));
    plan->entries.assign(1, planEntryOf(root, -1));
    std::vector<char> seen(static_cast<size_t>(u_.entry_count()), 0);
    seen[0] = 1;
    std::vector<int> pending{0};
    while (!pending.empty()) {
      const int at = pending.back();
      pending.pop_back();
      if (plan->entries[static_cast<size_t>(at)].type == OLE_TYPE_STREAM)
        continue;
      const lmolefio::Entry storage = u_.entry(plan->entries[static_cast<size_t>(at)].index, ec);
      for (const lmolefio::Entry &child :
           ec ? std::vector<lmolefio::Entry>() : u_.children(storage, ec)) {
        if (child.index < 0 || static_cast<size_t>(child.index) >= seen.size() ||
            seen[static_cast<size_t>(child.index)])
          continue;
        seen[static_cast<size_t>(child.index)] = 1;
        const int index = static_cast<int>(plan->entries.size());
        plan->entries.push_back(planEntryOf(child, at));
        plan->entries[static_cast<size_t>(at)].children.push_back(index);
        pending.push_back(index);
      }
      if (ec == lmolefio::errc::no_memory)
        return failed(file_, "out of memory");
    }
    return true;
  }

  // Reports why the update context refused the file or the change; always false.
  bool refused(const std::error_code &ec) {
    const std::string why = u_.message();
    switch (static_cast<lmolefio::errc>(ec.value())) {
    case lmolefio::errc::being_changed:
      refuse(file_, beingChanged());
      break;
    case lmolefio::errc::damaged:
      refuse(file_, damaged(why));
      break;
    case lmolefio::errc::version_limit:
      refuse(file_, tooLargeForVersion3());
      break;
    case lmolefio::errc::not_committed:
      failed(file_, (why.empty() ? ec.message() : why) + "; nothing was committed");
      break;
    default:
      failed(file_, statusText(ec) + "; the file holds its last committed state");
      break;
    }
    return false;
  }

  bool carryOut(const Step &step, std::vector<Data> &data) {
    const std::string path = pathText(step.path);
    const std::string shown = lmolefio::join_path(step.path);
    std::error_code ec;
    switch (step.kind) {
    case Step::kStorage:
      u_.create_storage(path, ec);
      break;
    case Step::kStream:
      u_.create_stream(path, nullptr, 0, ec);
      break;
    case Step::kRemove:
      u_.remove(path, ec);
      break;
    case Step::kMove:
      u_.move(path, pathText(step.to), ec);
      break;
    case Step::kMeta: {
      const lmolefio::Entry entry = u_.find(path, ec);
      if (!ec)
        u_.set_meta(entry, step.meta, step.fields, ec);
      break;
    }
    case Step::kWrite:
      return write(shown, u_.find(path, ec), ec, data[static_cast<size_t>(step.data)]);
    }
    if (ec)
      return ec == lmolefio::errc::version_limit ? refused(ec) : failed(shown, statusText(ec));
    return true;
  }

  // Replaces the bytes of stream with what source gives, saying the size first when it is known
  // so that one that does not fit is refused before anything is written.
  bool write(const std::string &shown, const lmolefio::Entry &stream, std::error_code &ec,
             Data &source) {
    if (!ec && source.size() >= 0)
      u_.reserve(stream, static_cast<uint64_t>(source.size()), ec);
    if (!ec)
      u_.resize(stream, 0, ec);
    std::vector<unsigned char> buffer(kPiece);
    uint64_t at = 0;
    while (!ec) {
      const int64_t n = source.read(buffer.data(), buffer.size());
      if (n < 0)
        return false;
      if (n == 0)
        break;
      u_.write(stream, at, buffer.data(), static_cast<size_t>(n), ec);
      at += static_cast<uint64_t>(n);
    }
    if (ec)
      return ec == lmolefio::errc::version_limit ? refused(ec) : failed(shown, statusText(ec));
    return true;
  }

  bool failed(const std::string &what, const std::string &why) {
    fail(what, why);
    return false;
  }

  std::chrono::milliseconds wait_;
  std::string file_;
  lmolefio::Update u_;
};

} // namespace

std::unique_ptr<Engine> inPlaceEngine(std::chrono::milliseconds wait) {
  return std::make_unique<InPlace>(wait);
}

} // namespace olefio
