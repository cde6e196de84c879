// olefio recover: what a file still holds beyond its trees (entries no tree reaches, removed
// entries, space on no chain, slack) as files under DIR with DIR/recovered.json, and a salvaged
// copy with every stream that can be read, from the library's recovery. FILE is only read.
#include "commands.h"
#include "compound.h"
#include "progress.h"
#include "temp_file.h"

#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace olefio {

namespace {

namespace fs = std::filesystem;
using Kind = lmolefio::recovered_kind;

// Item files start with their number, so none of them can collide with this name in the same
// folder.
const char kIndexName[] = "recovered.json";

// A new file of that name, never one that exists (nor through a link); -1 when it cannot be made.
int createNew(const fs::path &path) {
#ifdef _WIN32
  // _O_BINARY keeps the runtime from turning each newline byte into two, which would alter
  // recovered data.
  return _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
#endif
}

// Loops because one write may take fewer bytes than asked: p and length advance by what was
// accepted, and a result of zero counts as failure, so the loop cannot spin without progress. A
// length of 0 succeeds without touching the file.
bool writeAll(int fd, const void *bytes, size_t length) {
  const char *p = static_cast<const char *>(bytes);
  while (length > 0) {
#ifdef _WIN32
    // _write takes an unsigned count and returns an int, so a piece is capped at 1 GiB, which fits
    // both.
    const int n = _write(fd, p, static_cast<unsigned>(std::min<size_t>(length, 1u << 30)));
#else
    const ssize_t n = ::write(fd, p, length);
#endif
    if (n <= 0)
      return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool closeFile(int fd) {
#ifdef _WIN32
  return _close(fd) == 0;
#else
  return ::close(fd) == 0;
#endif
}

// The file an item goes to: its number, its kind and where it lies, nothing taken from FILE.
std::string itemName(size_t number, const lmolefio::RecoveredItem &item) {
  // The number alone keeps names unique within a run. Item 5 with entry 12 ends in "-e12"; item 6
  // without an entry, in the mini stream and starting at 40, ends in "-m40". Padding to four
  // digits is a minimum, so item 10000 simply gets a longer name.
  char text[64];
  if (item.entry >= 0)
    std::snprintf(text, sizeof text, "%04zu-%s-e%" PRId32, number, lmolefio::to_string(item.kind),
                  item.entry);
  else
    std::snprintf(text, sizeof text, "%04zu-%s-%s%" PRId64, number, lmolefio::to_string(item.kind),
                  item.mini ? "m" : "s", item.start);
  return text;
}

std::string detailText(const lmolefio::RecoveredItem &item) {
  std::string text;
  // The first word depends on the kind: space shows its use, slack starts with nothing, and the
  // rest say "whole" or where the chain was cut. A whole item that is mini reads "whole, mini";
  // slack that is neither guessed nor mini ends as "-", so the printed column is never blank.
  if (item.kind == Kind::space)
    text = lmolefio::to_string(item.use);
  else if (item.kind != Kind::slack)
    text = item.cut == lmolefio::chain_cut::none
               ? "whole"
               : std::string("cut ") + lmolefio::to_string(item.cut);
  if (item.guessed)
    text += ", guessed";
  if (item.mini)
    text += text.empty() ? "mini" : ", mini";
  return text.empty() ? std::string("-") : text;
}

std::string cutJson(lmolefio::chain_cut cut) {
  return cut == lmolefio::chain_cut::none ? std::string("null")
                                          : jsonString(lmolefio::to_string(cut));
}

std::string itemJson(const std::string &name, const lmolefio::RecoveredItem &item) {
  std::string out = "{\"file\": " + jsonString(name) +
                    ", \"kind\": " + jsonString(lmolefio::to_string(item.kind)) +
                    ", \"entry\": " + std::to_string(item.entry) + ", \"owner\": " +
                    (item.owner.empty() ? std::string("null") : jsonString(item.owner));
  // The stored directory fields are written only when there is an entry. Without one, "entry" is
  // still present with its negative number, and these three keys are absent.
  if (item.entry >= 0)
    out += ", \"name\": " + jsonString(lmolefio::escape_name(item.stored.name_units)) +
           ", \"stored_size\": " + std::to_string(item.stored.size) +
           ", \"start_sector\": " + std::to_string(item.stored.start_sector);
  out += ", \"use\": " + jsonString(lmolefio::to_string(item.use)) +
         ", \"mini\": " + (item.mini ? "true" : "false") +
         ", \"start\": " + std::to_string(item.start) +
         ", \"count\": " + std::to_string(item.count) + ", \"size\": " + std::to_string(item.size) +
         ", \"cut\": " + cutJson(item.cut) + ", \"guessed\": " + (item.guessed ? "true" : "false") +
         ", \"extents\": [";
  // Each extent becomes an [offset, length] pair, so two extents give [[512, 512], [2048, 1024]].
  for (size_t i = 0; i < item.extents.size(); ++i)
    out += std::string(i == 0 ? "" : ", ") + "[" + std::to_string(item.extents[i].offset) + ", " +
           std::to_string(item.extents[i].length) + "]";
  return out + "]}";
}

std::string salvagedJson(const lmolefio::SalvagedStream &s) {
  return "{\"path\": " + jsonString(s.path) + ", \"owner\": " + jsonString(s.owner) +
         ", \"stored_size\": " + std::to_string(s.stored_size) +
         ", \"size\": " + std::to_string(s.size) + ", \"cut\": " + cutJson(s.cut) +
         ", \"renamed\": " + (s.renamed ? "true" : "false") + "}";
}

// Runs one recovery in a fixed order: open, item files, salvaged copy, index. Each step returns
// false once it has reported its own failure, and run() then stops. The item and salvage steps
// leave their JSON in index_ and salvage_, which writeIndex joins at the end, so recovered.json is
// only begun after the steps before it succeeded.
class Recover {
public:
  // Reads operands[0] unchecked; runRecover has made sure there is at least one.
  Recover(const Args &args) : args_(args), file_(args.operands[0]) {}

  int run() {
    std::error_code ec;
    std::string error;
    if (file_ == "-" && !spool_.fill(&error))
      return fail(file_, error);
    // Standard input is opened through its spooled copy, while messages and the index go on naming
    // it "-".
    recovery_ = lmolefio::Recovery::open(filePath(file_ == "-" ? spool_.path() : file_), ec);
    if (ec)
      return fail(file_, openFailure(ec));
    const auto salvage = args_.values.find("--salvage");
    // Checked before the item files, so a refused OUT stops the run with nothing written. Despite
    // its name, sameFile returns true when OUT may be used.
    if (salvage != args_.values.end() && !sameFile(salvage->second))
      return kExitFailure;
    if (args_.operands.size() > 1 && !writeItems(filePath(args_.operands[1])))
      return kExitFailure;
    if (salvage != args_.values.end() && !writeSalvage(salvage->second))
      return kExitFailure;
    if (args_.operands.size() > 1 && !writeIndex(filePath(args_.operands[1])))
      return kExitFailure;
    return finishOutput(kExitOk);
  }

private:
  // The salvaged copy must not take FILE's place: FILE is never changed.
  bool sameFile(const std::string &out) const {
    std::error_code ec;
    // equivalent compares the files themselves, not their spelling, so another path or a link to
    // FILE is caught too. An OUT that does not exist cannot be FILE, and standard input has no
    // path to compare.
    if (file_ != "-" && fs::exists(filePath(out), ec) &&
        fs::equivalent(filePath(file_), filePath(out), ec)) {
      fail(out, "is FILE itself, which recover never changes");
      return false;
    }
    return true;
  }

  bool writeItems(const fs::path &dir) {
    std::error_code ec;
    // An existing folder is no error here, but missing parent folders are not created.
    fs::create_directory(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) {
      fail(dir.string(), "cannot be made a folder");
      return false;
    }
    uint64_t total = 0;
    // Sums the same items the loop below writes, so the progress count and its total agree. Both
    // are kept in bytes and shifted only for display: 3.5 MiB shows as 3.
    for (const lmolefio::RecoveredItem &item : recovery_.items())
      if (item.kind != Kind::stream)
        total += item.size;
    Progress progress("recover", total >> 20, "MiB");
    uint64_t done = 0;
    size_t number = 0;
    for (const lmolefio::RecoveredItem &item : recovery_.items()) {
      if (item.kind == Kind::stream) // the trees' streams: extract and --salvage have them
        continue;
      // The number rises only for items that get a file, so skipped streams leave no gaps and the
      // first file is 0001.
      const std::string name = itemName(++number, item);
      const int fd = createNew(dir / name);
      if (fd < 0) {
        progress.clear();
        fail((dir / name).string(), "cannot be created (it may exist already)");
        return false;
      }
      // Starts true so that an item for which no bytes are delivered still passes as an empty
      // file.
      bool written = true;
      recovery_.copy(
          item,
          [&](const void *bytes, size_t length) {
            written = writeAll(fd, bytes, length);
            done += length;
            progress.set(done >> 20);
            return written;
          },
          ec);
      // closeFile comes first in the condition so the descriptor is released whatever else failed;
      // its own result counts because some write errors surface only on closing.
      if (!closeFile(fd) || !written || ec) {
        progress.clear();
        fail((dir / name).string(), ec ? openFailure(ec) : "cannot be written");
        return false;
      }
      // Added only once the file is complete, so the index lists no item whose writing failed. The
      // separator goes in front, which avoids a trailing comma.
      index_ += std::string(index_.empty() ? "\n    " : ",\n    ") + itemJson(name, item);
      std::printf("%s\t%s\t%" PRIu64 "\t%s\t%s\n", name.c_str(), lmolefio::to_string(item.kind),
                  item.size, item.owner.empty() ? "-" : item.owner.c_str(),
                  detailText(item).c_str());
    }
    return true;
  }

  bool writeSalvage(const std::string &out) {
    std::unique_ptr<Progress> progress;
    lmolefio::SalvageOptions options;
    options.progress = progressInMiB(progress, "salvage");
    std::error_code ec;
    const std::vector<lmolefio::SalvagedStream> streams =
        recovery_.salvage(filePath(out), options, ec);
    // Ends the progress display before an error or the table is printed.
    progress.reset();
    if (ec) {
      fail(out, openFailure(ec));
      return false;
    }
    salvage_ = "{\"file\": " + jsonString(out) + ", \"streams\": [";
    for (size_t i = 0; i < streams.size(); ++i) {
      const lmolefio::SalvagedStream &s = streams[i];
      salvage_ += std::string(i == 0 ? "\n    " : ",\n    ") + salvagedJson(s);
      // The JSON above lists every salvaged stream; the printed table has only those that were cut
      // or renamed.
      if (s.cut == lmolefio::chain_cut::none && !s.renamed)
        continue;
      std::string detail = s.cut == lmolefio::chain_cut::none
                               ? std::string()
                               : std::string("cut ") + lmolefio::to_string(s.cut);
      if (s.renamed)
        detail += detail.empty() ? "renamed" : ", renamed";
      std::printf("salvaged\t%s\t%" PRIu64 "\t%s\t%s\n", s.path.c_str(), s.size, s.owner.c_str(),
                  detail.c_str());
    }
    salvage_ += streams.empty() ? "]}" : "\n  ]}";
    return true;
  }

  bool writeIndex(const fs::path &dir) {
    // With no items the array closes as [], and the "salvage" key is left out when no copy was
    // made.
    const std::string text = "{\n  \"file\": " + jsonString(file_) + ",\n  \"items\": [" + index_ +
                             (index_.empty() ? "]" : "\n  ]") +
                             (salvage_.empty() ? std::string() : ",\n  \"salvage\": " + salvage_) +
                             "\n}\n";
    const fs::path path = dir / kIndexName;
    const int fd = createNew(path);
    const bool written = fd >= 0 && writeAll(fd, text.data(), text.size());
    // A failed creation skips the close, as there is no descriptor; a failed write still closes
    // before it is reported.
    if (fd < 0 || !closeFile(fd) || !written) {
      fail(path.string(),
           fd < 0 ? "cannot be created (it may exist already)" : "cannot be written");
      return false;
    }
    return true;
  }

  // Held by reference, so the arguments must outlive this object.
  const Args &args_;
  std::string file_;
  Spool spool_; // standard input, read as a file of any size
  lmolefio::Recovery recovery_;
  // Item objects joined by commas, without the enclosing brackets; empty means no item was
  // written.
  std::string index_;
  // One complete JSON object, empty unless a salvage succeeded. Without DIR it is built but goes
  // nowhere.
  std::string salvage_;
};

} // namespace

int runRecover(const Args &args) {
  const bool salvage = args.values.count("--salvage") != 0;
  // FILE alone would produce nothing, so it is accepted only with --salvage; FILE DIR with
  // --salvage does both.
  if (args.operands.empty() || args.operands.size() > 2 || (args.operands.size() == 1 && !salvage))
    return usage("recover", "expects FILE DIR, or FILE with --salvage OUT");
  return Recover(args).run();
}

} // namespace olefio
