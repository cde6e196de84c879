// The rewriting engine: FILE rewritten whole.
//
// The plan is written through the full-name writer into its new file beside FILE, stream data
// copied from the original in bounded pieces. The new file is then read back and compared with the
// plan, entry for entry (names, types, sizes, class ids, state bits, times, and every stream's
// bytes, streamed), and only then published over FILE (synced, with FILE's permissions, renamed).
// Any failure before that leaves FILE as it was and the new file gone. Memory grows with the
// number of entries, never with the data.
#include "change.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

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

bool hasMeta(const lmolefio::Writer::Meta &meta) {
  return meta.class_id != lmolefio::clsid{} || meta.state_bits != 0 || meta.created_filetime != 0 ||
         meta.modified_filetime != 0;
}

class Rewrite : public Engine {
public:
  Rewrite(const Args &args, std::chrono::milliseconds wait)
      : command_(args.command), wait_(wait), toVersion4_(args.has("--v4")),
        toVersion3_(args.has("--v3")) {}

  bool open(const std::string &file, Plan *plan) override {
    file_ = file;
    struct stat st;
    if (statFile(file, &st) != 0)
      return failed(file, systemError("cannot open"));
    if (!S_ISREG(st.st_mode))
      return failed(file, "not a regular file");
    // The hold every change takes, kept until the new file is in place; then the file as it is
    // now, refused by the rule every change applies when its damage would be carried over.
    std::error_code ec;
    hold_ = lmolefio::ChangeHold::take(filePath(file), wait_, ec);
    if (ec == lmolefio::errc::being_changed)
      return refuse(file, beingChanged()) == kExitOk;
    if (ec)
      return failed(file, openFailure(ec));
    source_ = lmolefio::File::open(filePath(file), ec);
    std::vector<lmolefio::WalkEntry> walk;
    if (!ec)
      walk = source_.walk(ec);
    if (ec)
      return failed(file, ec == lmolefio::errc::no_memory ? "out of memory reading the directory"
                                                          : openFailure(ec));
    const std::string damage = lmolefio::change_refusal(filePath(file), ec);
    if (ec)
      return failed(file, openFailure(ec));
    if (!damage.empty())
      return refuse(file, damaged(damage)) == kExitOk;
    std::vector<int> open; // the plan entry of each depth on the way down
    for (const lmolefio::WalkEntry &item : walk) {
      const lmolefio::Entry &e = item.entry;
      open.resize(static_cast<size_t>(item.depth));
      const int index = static_cast<int>(plan->entries.size());
      const int parent = open.empty() ? -1 : open.back();
      plan->entries.push_back(planEntryOf(e, parent));
      if (parent >= 0)
        plan->entries[static_cast<size_t>(parent)].children.push_back(index);
      if (index > 0 && static_cast<uint32_t>(e.type) != OLE_TYPE_STORAGE &&
          static_cast<uint32_t>(e.type) != OLE_TYPE_STREAM)
        return failed(file_ + ": " + lmolefio::join_path(plan->pathOf(index)),
                      "an entry of type " + std::to_string(static_cast<uint32_t>(e.type)) +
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
        return refuse(file_, tooLarge());
    }
    const Verify texts{file_, "the new file does not read back; left unchanged",
                       "the new file does not hold the change as made; left unchanged",
                       "the new file does not read back as written; left unchanged"};
    lmolefio::Writer writer;
    if (!write(&writer, plan, data) || !keepHeader(operandOf(writer.written_path())) ||
        !verifyResult(operandOf(writer.written_path()), plan, data, source_, texts))
      return kExitFailure;
    // The original closed first: Windows replaces no file that is open. There the hold's own
    // handle goes too; a change that takes the file meanwhile keeps it open, and the replace is
    // then refused with FILE as it was.
    source_ = lmolefio::File();
#ifdef _WIN32
    hold_ = lmolefio::ChangeHold();
#endif
    std::error_code ec;
    writer.publish(ec);
    if (ec)
      return fail(file_, "cannot put the new file in place: " + ec.message());
    return kExitOk;
  }

private:
  std::string shown(const Plan &plan, int entry) const {
    return file_ + ": " + lmolefio::join_path(plan.pathOf(entry));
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

  // Writes the plan into the writer's new file, which is left unpublished.
  bool write(lmolefio::Writer *out, const Plan &plan, std::vector<Data> &data) {
    lmolefio::WriteOptions options;
    options.compact = true;
    options.write_through = true;
    options.version4 = version4_;
    std::error_code ec;
    *out = lmolefio::Writer::create(filePath(file_), options, ec);
    lmolefio::Writer &writer = *out;
    if (ec)
      return failed(file_, ec == lmolefio::errc::no_memory
                               ? "out of memory"
                               : "cannot create the new file beside it: " + ec.message());
    if (hasMeta(plan.entries[0].meta)) {
      writer.set_meta(std::vector<std::string>(), plan.entries[0].meta, ec);
      if (ec)
        return failed(file_, "cannot set the root's class id, state bits and times");
    }
    std::vector<unsigned char> buffer(kPiece);
    for (const int index : walkOrder(plan)) {
      const PlanEntry &p = plan.entries[static_cast<size_t>(index)];
      std::vector<std::string> names;
      for (const lmolefio::units &name : plan.pathOf(index))
        names.push_back(lmolefio::to_utf8(name));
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
    // Finishing lays the file out and writes what is left.
    writer.finish(ec);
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
      return refuse(file_, tooLarge()) == kExitOk;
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
        return refuse(file_, tooLarge()) == kExitOk;
      if (!append(writer, plan, index, buffer.data(), static_cast<size_t>(n)))
        return false;
    }
  }

  std::string tooLarge() const {
    if (command_ == "compact")
      return ": does not fit a version 3 file, which stays below 2 GiB; left as it is";
    return tooLargeForVersion3();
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
    unsigned char back[kHeaderKeptSize];
    std::FILE *out = openStdio(path, "r+b");
    const bool ok = out != nullptr && std::fseek(out, kHeaderClassId, SEEK_SET) == 0 &&
                    std::fwrite(fields, 1, sizeof fields, out) == sizeof fields &&
                    std::fflush(out) == 0 && std::fseek(out, kHeaderClassId, SEEK_SET) == 0 &&
                    std::fread(back, 1, sizeof back, out) == sizeof back &&
                    std::equal(fields, fields + sizeof fields, back);
    if (out != nullptr && std::fclose(out) != 0)
      return failed(file_, systemError("cannot write the new file's header"));
    return ok || failed(file_, systemError("cannot write the new file's header"));
  }

  // The header's class id (16 bytes at 8) and minor version (2 bytes at 24, little-endian as
  // the writer writes every field), which a rewrite keeps.
  static constexpr long kHeaderClassId = 8;
  static constexpr size_t kHeaderKeptSize = 18;

  std::string command_;
  std::chrono::milliseconds wait_;
  bool toVersion4_ = false; // compact --v4
  bool toVersion3_ = false; // compact --v3
  std::string file_;        // as the user named it
  lmolefio::ChangeHold hold_;
  lmolefio::File source_;
  bool version4_ = false; // the new file's version
  bool converting_ = false;
};

} // namespace

std::unique_ptr<Engine> rewriteEngine(const Args &args, std::chrono::milliseconds wait) {
  return std::make_unique<Rewrite>(args, wait);
}

} // namespace olefio
