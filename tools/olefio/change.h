// The changes of put, rm, mv, mkdir, set, compact and props: one front that takes the paths,
// checks each change against the file's entries as changed so far and records it, and two
// engines that carry the change out. The engine is chosen once: in place (the library's update
// context) by default, the verified rewrite with --rewrite and for compact. Nothing is written
// before every change of the command has been checked.
#ifndef OLEFIO_CHANGE_H
#define OLEFIO_CHANGE_H

#include "commands.h"
#include "compound.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace olefio {

// FNV-1a, 64 bits: enough to tell that bytes read once (standard input) came back as they went in.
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
  bool operator==(const Digest &o) const { return value == o.value && length == o.length; }
};

// New bytes for a stream: a file or standard input, read once as the change is made, or bytes the
// tool made. What was read is summed up in digest() for the check of the result.
class Data {
public:
  Data() = default;
  explicit Data(const std::vector<unsigned char> *bytes) : bytes_(bytes) {}
  ~Data();
  Data(Data &&other) noexcept;
  Data &operator=(Data &&) = delete;
  Data(const Data &) = delete;
  Data &operator=(const Data &) = delete;

  // Opens SRC ('-': standard input) before anything is changed; false after reporting.
  bool open(const std::string &source);
  // Up to n bytes; 0 at the end, -1 after reporting a failed read.
  int64_t read(unsigned char *buffer, size_t n);
  const Digest &digest() const { return digest_; }
  // How many bytes there are to read, when that is known before (bytes, a regular file); -1.
  int64_t size() const { return bytes_ != nullptr ? static_cast<int64_t>(bytes_->size()) : size_; }

private:
  const std::vector<unsigned char> *bytes_ = nullptr;
  std::string name_;
  int fd_ = -1;
  bool own_ = false;
  int64_t size_ = -1;
  uint64_t at_ = 0;
  Digest digest_;
};

// One entry of the file as the change leaves it. Entries live in one flat array (a file may nest
// storages as deep as it has entries, so nothing here recurses); entry 0 is the root.
struct PlanEntry {
  lmolefio::units name;
  uint32_t type = OLE_TYPE_STREAM;
  uint64_t size = 0;  // a stream's bytes as the file holds them; for new data, set when written
  int32_t index = -1; // the directory index of the entry in the file as the engine opened it
  int data = -1;      // a stream given new bytes: which of the change's data
  lmolefio::Writer::Meta meta;
  int parent = -1; // -1: the root, or an entry taken out of the tree
  std::vector<int> children;
};

// What a directory entry stores besides its name and data, and the plan entry for it.
lmolefio::Writer::Meta metaOf(const lmolefio::Entry &e);
PlanEntry planEntryOf(const lmolefio::Entry &e, int parent);

// One change as recorded, for an engine that carries out changes one by one.
struct Step {
  enum Kind { kStorage, kStream, kWrite, kRemove, kMove, kMeta };
  Step(Kind k, std::vector<lmolefio::units> p) : kind(k), path(std::move(p)) {}
  Kind kind;
  std::vector<lmolefio::units> path;
  std::vector<lmolefio::units> to; // kMove
  int data = -1;                   // kWrite
  lmolefio::Writer::Meta meta;     // kMeta
  uint32_t fields = 0;             // kMeta: OLE_UPDATE_* bits
};

struct Plan {
  std::vector<PlanEntry> entries;
  std::vector<Step> steps;
  // Children of a storage in the format's order.
  std::vector<int> ordered(int storage) const;
  std::vector<lmolefio::units> pathOf(int entry) const;
};

// What carries a change out. open() fills the plan with the file's entries; commit() makes the
// plan (and its steps) the file's state and checks the result, returning the exit status.
class Engine {
public:
  virtual ~Engine() = default;
  virtual bool open(const std::string &file, Plan *plan) = 0;
  virtual int commit(const Plan &plan, std::vector<Data> &data) = 0;
};

// Each waits up to wait for another change's hold on the file.
std::unique_ptr<Engine> inPlaceEngine(std::chrono::milliseconds wait);
// The rewrite, with compact's --v4 and --v3.
std::unique_ptr<Engine> rewriteEngine(const Args &args, std::chrono::milliseconds wait);

// The refusals every engine gives in the same words, each after "olefio: FILE"; refuse() prints
// one and returns kExitFailure.
std::string beingChanged();
std::string damaged(const std::string &finding);
std::string tooLargeForVersion3();
int refuse(const std::string &file, const std::string &refusal);

// Whether the new file at path reads as plan says, entry for entry: paths, types, sizes, class ids,
// state bits and times, each stream given new data byte for byte as sent, every other one byte
// for byte as the stream of kept it came from. False after reporting, each message starting with
// what (the file as the user named it).
struct Verify {
  std::string what;
  std::string notRead;      // the file does not open or its directory does not read
  std::string notAsPlanned; // an entry differs
  std::string notAsWritten; // a stream's bytes differ (after what and the stream's path)
};
bool verifyResult(const std::string &path, const Plan &plan, std::vector<Data> &data,
                  const lmolefio::File &kept, const Verify &texts);

// The front: a change to one file, through the engine args choose.
class Change {
public:
  // The engine args choose, waiting for another change's hold on the file as long as --wait
  // says (not at all by default).
  explicit Change(const Args &args);
  Change(const Change &) = delete;
  Change &operator=(const Change &) = delete;
  // False when args were bad usage (reported; the command exits 2).
  explicit operator bool() const { return !badUsage_; }

  // A path the user gave, split into names; false after reporting.
  bool split(const std::string &path, std::vector<lmolefio::units> *names);
  // New data for a stream; the index to give put().
  int addData(Data data);
  // Opens FILE through the engine; false after reporting.
  bool open(const std::string &file);

  // The entry at names, matched exactly as every command matches; -1 after reporting.
  int find(const std::string &shown, const std::vector<lmolefio::units> &names);
  // Each of the following checks the change against the plan and records it; false after
  // reporting (then nothing has been written).
  bool put(const std::string &shown, const std::vector<lmolefio::units> &names, int data);
  bool mkdir(const std::string &shown, const std::vector<lmolefio::units> &names);
  // The entry found before (and everything under it); the root stays.
  bool remove(int entry);
  // Whether the entry is still in the tree (not removed with a storage above it).
  bool attached(int entry) const;
  // The entry found before renamed and moved to the path to, whose parent must exist.
  bool move(const std::string &shown, int entry, const std::vector<lmolefio::units> &to);
  bool setMeta(int entry, const lmolefio::Writer::Meta &meta, uint32_t fields);

  int commit();

private:
  int storage(const std::string &shown, const std::vector<lmolefio::units> &names, bool make);
  bool nameAllowed(const std::string &shown, int storage, const lmolefio::units &name, int except);
  int exactChild(int storage, const lmolefio::units &name) const;
  int add(int storage, const lmolefio::units &name, uint32_t type);
  void detach(int entry);

  std::unique_ptr<Engine> engine_;
  Plan plan_;
  std::vector<Data> data_;
  bool ready_ = false;
  bool badUsage_ = false;
};

// Streams replaced (or added, with the storages on their way) by bytes the tool made, in one
// change of file through the engine args choose.
struct StreamBytes {
  std::vector<lmolefio::units> path;
  std::vector<unsigned char> bytes;
};
int changeStreams(const Args &args, const std::string &file,
                  const std::vector<StreamBytes> &streams);

} // namespace olefio

#endif
