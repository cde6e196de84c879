// The sector map and the recovery from the extended table's slots, with owners named by path;
// the recovered bytes read at the places the slots give; salvage through Writer.
#include "state.h"

#include <algorithm>
#include <cstring>

namespace lmolefio {

using detail::failWith;
using detail::tables;
using detail::throwIf;

namespace {

// mapOf and recoveryOf both ask this before they call through the table, and give bad_state when
// it is false.
bool haveSlots() {
  return OLE_EXT_HAS_SLOT(tables().extFilled, iOLEextRecover);
}

// Called only with a nonzero status. A status other than the two named ones becomes bad_argument,
// so a failed call does not turn into an empty error code.
std::error_code slotError(int32_t status) {
  switch (status) {
  case OLEERR_NOMEMORY:
    return make_error_code(errc::no_memory);
  case OLEERR_CORRUPT:
    return make_error_code(errc::not_compound_file);
  default:
    return make_error_code(errc::bad_argument);
  }
}

// The count is capped at OLE_EXT_NAME_UNITS, so a larger count in the entry cannot make the name
// run on past that many units.
units unitsOf(const OLEMapEntry &e) {
  return units(reinterpret_cast<const char16_t *>(e.nameUnits),
               std::min<uint32_t>(e.nameUnitCount, OLE_EXT_NAME_UNITS));
}

// Owners named as SectorRun::owner says, each path made once.
class Owners {
public:
  // Only the pointer is kept, so the slot's block must outlive this object's last use; mapOf and
  // recoveryOf free it after their last call here.
  Owners(const OLEMapEntry *entries, int32_t count)
      : entries_(entries), count_(count), names_(static_cast<size_t>(count)) {}

  std::string of(int32_t index) {
    if (index < 0 || index >= count_)
      return {};
    // An unset optional means not made yet, which keeps apart a path still to be built and one
    // already stored. Many runs can share an owner, so the walk up the tree is done once for each
    // entry.
    std::optional<std::string> &name = names_[static_cast<size_t>(index)];
    if (!name)
      name = make(index);
    return *name;
  }

  // The parent an entry's path goes through, or -1 when it has no path.
  int32_t parent(int32_t index) const {
    // The index itself is not checked and must be in range. A parent outside the table gives -1,
    // which callers must test before using it as an index.
    const OLEMapEntry &e = entries_[index];
    return e.parent >= 0 && e.parent < count_ ? e.parent : -1;
  }
  // Slot 0 is the root and counts as reached whatever its flags say, since no storage holds it.
  bool reached(int32_t index) const {
    return index == 0 || (entries_[index].flags & OLEMAP_REACHED) != 0;
  }

private:
  std::string make(int32_t index) {
    if (index == 0)
      return "/";
    const OLEMapEntry &e = entries_[index];
    // An entry without a usable path is still told apart by its index: slot 7 named Data becomes
    // "#7:Data".
    std::string unreached = "#" + std::to_string(index) + ":" + escape_name(unitsOf(e));
    if (!reached(index))
      return unreached;
    // Up the trees to the root; the trees reach each entry once, but a bound keeps it safe.
    std::vector<int32_t> chain{index};
    // The root ends the walk and is not put in the chain. With entry 5 under 3 and 3 under the
    // root, the chain is {5, 3}. A chain longer than the table has entries must have come back on
    // itself, so the entry falls back to its "#" name.
    for (int32_t at = parent(index); at != 0; at = parent(at)) {
      if (at < 0 || chain.size() > static_cast<size_t>(count_))
        return unreached;
      chain.push_back(at);
    }
    std::string path;
    // The chain runs from the entry upwards, so it is read backwards: {5, 3} gives "/", the name
    // of 3, "/", the name of 5.
    for (size_t i = chain.size(); i-- > 0;)
      path += "/" + escape_name(unitsOf(entries_[chain[i]]));
    return path;
  }

  const OLEMapEntry *entries_;
  int32_t count_;
  std::vector<std::optional<std::string>> names_;
};

SectorRun runOf(const OLEMapRun &r, Owners &owners) {
  SectorRun run;
  run.start = r.start;
  run.count = r.count;
  run.use = static_cast<sector_use>(r.kind);
  run.owner_use = static_cast<sector_use>(r.ownerKind);
  run.entry = r.entry;
  run.owner = owners.of(r.entry);
  // The second claimant is filled in for shared runs only; for other kinds the other_ fields keep
  // their defaults.
  if (r.kind == OLEMAP_SHARED) {
    run.other_use = static_cast<sector_use>(r.otherKind);
    run.other_entry = r.otherEntry;
    run.other_owner = owners.of(r.otherEntry);
  }
  return run;
}

Entry entryOf(const OLEMapEntry &m, int32_t index) {
  Entry e;
  e.index = index;
  e.name_units = unitsOf(m);
  e.name = to_utf8(e.name_units);
  // What the stored length covers, but for the terminating 0 it counts (as File's entries).
  uint32_t covered = std::min<uint32_t>(m.nameLength, 2 * OLE_EXT_NAME_UNITS) / 2;
  // A nameLength of 10 covers 5 units, and when the fifth is 0 raw_name gets 4. A last unit that
  // is not 0 is kept, as are zeros further in.
  if (covered > 0 && m.nameUnits[covered - 1] == 0)
    --covered;
  e.raw_name.assign(m.nameUnits, m.nameUnits + covered);
  e.type = static_cast<entry_type>(m.type);
  // Entries that are not streams show a size of 0, while stored_size keeps what the directory
  // holds for them.
  e.size = m.type == OLE_TYPE_STREAM ? m.size : 0;
  e.stored_size = m.size;
  std::memcpy(e.class_id.data(), m.clsid, e.class_id.size());
  e.state_bits = m.stateBits;
  e.created_filetime = m.creationTime;
  e.modified_filetime = m.modifiedTime;
  e.created = from_filetime(m.creationTime);
  e.modified = from_filetime(m.modifiedTime);
  e.start_sector = m.startSector;
  return e;
}

// Takes over the input and releases it once the slot has answered. The result is copied out of the
// slot's block in full, so the returned map depends on neither the input nor that block.
SectorMap mapOf(detail::Input in, std::error_code &ec) {
  if (ec)
    return {};
  if (!haveSlots()) {
    in.release();
    return failWith(ec, make_error_code(errc::bad_state), SectorMap());
  }
  OLEAllocator heap;
  oleHostHeapAllocatorInit(&heap);
  OLESectorMap *raw = nullptr;
  const int32_t status = tables().ext.iOLEextSectorMap(in.io64, &heap, &raw);
  // Nothing below reads the input, so one release here serves both the failed and the successful
  // call.
  in.release();
  if (status != 0)
    return failWith(ec, slotError(status), SectorMap());
  SectorMap map;
  map.file_size = raw->fileSize;
  map.sector_size = raw->sectorSize;
  map.mini_sector_size = raw->miniSectorSize;
  map.sectors = raw->sectorCount;
  map.mini_sectors = raw->miniSectorCount;
  map.tail_bytes = raw->tailBytes;
  Owners owners(raw->entries, raw->entryCount);
  for (int32_t i = 0; i < raw->runCount; ++i)
    map.runs.push_back(runOf(raw->runs[i], owners));
  for (int32_t i = 0; i < raw->miniRunCount; ++i)
    map.mini_runs.push_back(runOf(raw->miniRuns[i], owners));
  // Owners points into this block, so it can be freed only after the last run has been converted.
  heap.free(&heap, raw);
  return map;
}

} // namespace

// Values reach sector_use by a plain cast from the slot's numbers, so one that matches no
// enumerator is possible and falls through to "other".
const char *to_string(sector_use use) noexcept {
  switch (use) {
  case sector_use::none:
    return "";
  case sector_use::header:
    return "header";
  case sector_use::fat:
    return "fat";
  case sector_use::difat:
    return "difat";
  case sector_use::mini_fat:
    return "minifat";
  case sector_use::directory:
    return "directory";
  case sector_use::mini_stream:
    return "ministream";
  case sector_use::stream:
    return "stream";
  case sector_use::free:
    return "free";
  case sector_use::orphan:
    return "orphan";
  case sector_use::shared:
    return "shared";
  case sector_use::beyond:
    return "beyond-fat";
  case sector_use::tail:
    return "tail";
  case sector_use::unchecked:
    return "unchecked";
  }
  return "other";
}

const char *to_string(recovered_kind kind) noexcept {
  switch (kind) {
  case recovered_kind::stream:
    return "stream";
  case recovered_kind::unreachable:
    return "unreachable";
  case recovered_kind::removed:
    return "removed";
  case recovered_kind::space:
    return "space";
  case recovered_kind::slack:
    return "slack";
  }
  return "other";
}

const char *to_string(chain_cut cut) noexcept {
  switch (cut) {
  case chain_cut::none:
    return "";
  case chain_cut::short_chain:
    return "short";
  case chain_cut::bad_link:
    return "link";
  case chain_cut::loop:
    return "loop";
  case chain_cut::shared:
    return "shared";
  case chain_cut::file_end:
    return "end";
  }
  return "other";
}

// The header takes the place of one sector before sector 0, hence the + 1. With 512-byte sectors,
// sector -1 is at 0, sector 0 at 512 and sector 3 at 2048. A map with no sector size, such as an
// empty one, gives -1. The result is not compared with file_size.
std::int64_t SectorMap::offset(std::int64_t sector) const noexcept {
  if (sector_size == 0 || sector < -1)
    return -1;
  return (sector + 1) * static_cast<std::int64_t>(sector_size);
}

SectorMap sector_map(const std::filesystem::path &path, std::error_code &ec) {
  ec.clear();
  // The input is opened while the arguments are evaluated, so mapOf already finds an opening error
  // in ec and returns an empty map.
  return mapOf(detail::fileInput(path, true, ec), ec);
}

SectorMap sector_map(const std::filesystem::path &path) {
  std::error_code ec;
  SectorMap map = sector_map(path, ec);
  throwIf(ec, path.string());
  return map;
}

SectorMap sector_map(const void *data, std::size_t size, std::error_code &ec) {
  ec.clear();
  return mapOf(detail::memoryInput(data, size, true, ec), ec);
}

SectorMap sector_map(const void *data, std::size_t size) {
  std::error_code ec;
  SectorMap map = sector_map(data, size, ec);
  throwIf(ec);
  return map;
}

// ---- recovery -----------------------------------------------------------------------------------

namespace detail {

// Owns the input for as long as the Recovery lives, because items hold only places in it and their
// bytes are read later, by copy. The entries and parents share one index, the directory slot
// number.
struct RecoveryState {
  Input input;
  std::vector<RecoveredItem> items;
  std::vector<Entry> entries;        // every directory slot the check read
  std::vector<std::int32_t> parents; // the storage whose tree reaches each, -1
  std::vector<bool> reached;
  std::uint32_t sectorSize = 0;
  ~RecoveryState() { input.release(); }
};

} // namespace detail

namespace {

std::unique_ptr<detail::RecoveryState> recoveryOf(detail::Input in, std::error_code &ec) {
  auto state = std::make_unique<detail::RecoveryState>();
  // The state takes the input before the first check, so each early return below releases it
  // through the destructor.
  state->input = in;
  if (ec)
    return nullptr;
  if (!haveSlots())
    return failWith(ec, make_error_code(errc::bad_state), nullptr);
  OLEAllocator heap;
  oleHostHeapAllocatorInit(&heap);
  OLERecovery *raw = nullptr;
  const int32_t status = tables().ext.iOLEextRecover(in.io64, &heap, &raw);
  if (status != 0)
    return failWith(ec, slotError(status), nullptr);
  Owners owners(raw->entries, raw->entryCount);
  // All slots are converted before the items, since an item copies its entry from this list.
  for (int32_t i = 0; i < raw->entryCount; ++i) {
    state->entries.push_back(entryOf(raw->entries[i], i));
    state->parents.push_back(owners.parent(i));
    state->reached.push_back(owners.reached(i));
  }
  for (int32_t i = 0; i < raw->itemCount; ++i) {
    const OLERecoverItem &r = raw->items[i];
    RecoveredItem item;
    item.kind = static_cast<recovered_kind>(r.kind);
    item.entry = r.entry;
    item.owner = owners.of(r.entry);
    // An item whose entry is outside the directory keeps a default stored entry.
    if (r.entry >= 0 && r.entry < raw->entryCount)
      item.stored = state->entries[static_cast<size_t>(r.entry)];
    item.use = static_cast<sector_use>(r.mapKind);
    item.mini = r.mini != 0;
    item.start = r.start;
    item.count = r.count;
    item.size = r.size;
    item.cut = static_cast<chain_cut>(r.cut);
    item.guessed = r.guessed != 0;
    // The extents of all items lie in one array, and each item owns a slice: firstExtent 4 with
    // extentCount 3 takes numbers 4, 5 and 6. Their order is kept, as copy joins them in it.
    for (int32_t k = 0; k < r.extentCount; ++k) {
      const OLEExtent &x = raw->extents[r.firstExtent + k];
      item.extents.push_back(
          Extent{static_cast<uint64_t>(x.offset), static_cast<uint64_t>(x.length)});
    }
    state->items.push_back(std::move(item));
  }
  heap.free(&heap, raw);
  return state;
}

} // namespace

Recovery::Recovery() noexcept = default;
// RecoveryState is defined only in this file, so the members that may destroy one are defined
// here, where the type is complete.
Recovery::~Recovery() = default;
Recovery::Recovery(Recovery &&other) noexcept = default;
Recovery &Recovery::operator=(Recovery &&other) noexcept = default;

Recovery Recovery::open(const std::filesystem::path &path, std::error_code &ec) {
  ec.clear();
  Recovery r;
  // On failure state_ stays null; such an object has no items, and copy and salvage on it report
  // closed.
  r.state_ = recoveryOf(detail::fileInput(path, true, ec), ec);
  return r;
}

Recovery Recovery::open(const std::filesystem::path &path) {
  std::error_code ec;
  Recovery r = open(path, ec);
  throwIf(ec, path.string());
  return r;
}

Recovery Recovery::open(const void *data, std::size_t size, std::error_code &ec) {
  ec.clear();
  Recovery r;
  r.state_ = recoveryOf(detail::memoryInput(data, size, true, ec), ec);
  return r;
}

Recovery Recovery::open(const void *data, std::size_t size) {
  std::error_code ec;
  Recovery r = open(data, size, ec);
  throwIf(ec);
  return r;
}

const std::vector<RecoveredItem> &Recovery::items() const noexcept {
  // The function returns a reference, so an object without state needs an empty list that outlives
  // the call.
  static const std::vector<RecoveredItem> none;
  return state_ ? state_->items : none;
}

void Recovery::copy(const RecoveredItem &item,
                    const std::function<bool(const void *, std::size_t)> &sink,
                    std::error_code &ec) const {
  ec.clear();
  if (!state_)
    return (void)(ec = errc::closed);
  OLEIo64 *io = state_->input.io64;
  // Extents are read in pieces of at most 1 MiB: one of 2.5 MiB reaches the sink as 1, 1 and 0.5
  // MiB. The bound also keeps the read length within int32_t.
  std::vector<uint8_t> buffer(size_t{1} << 20);
  for (const Extent &x : item.extents) {
    // Extents need not follow one another, and calls share one input whose position an earlier
    // call has moved, so each extent starts with its own seek.
    if (io->seek(io, static_cast<int64_t>(x.offset), 0) != static_cast<int64_t>(x.offset))
      return (void)(ec = errc::io_error);
    for (uint64_t done = 0; done < x.length;) {
      const int32_t want = static_cast<int32_t>(std::min<uint64_t>(x.length - done, buffer.size()));
      const int32_t got = io->read(io, buffer.data(), want);
      // A short read is an error and is not continued; the pieces before it have already gone to
      // the sink.
      if (got != want)
        return (void)(ec = errc::io_error);
      // A sink that stops the copy leaves ec clear, so a caller that must tell this from a full
      // copy has to remember the reason itself, as salvage does.
      if (!sink(buffer.data(), static_cast<size_t>(got)))
        return;
      done += static_cast<uint64_t>(got);
    }
  }
}

void Recovery::copy(const RecoveredItem &item,
                    const std::function<bool(const void *, std::size_t)> &sink) const {
  std::error_code ec;
  copy(item, sink, ec);
  throwIf(ec, item.owner, item.entry);
}

std::vector<std::uint8_t> Recovery::read_all(const RecoveredItem &item, std::error_code &ec) const {
  std::vector<std::uint8_t> bytes;
  // The size only reserves room; the length of the result comes from the extents.
  bytes.reserve(static_cast<size_t>(item.size));
  copy(
      item,
      [&bytes](const void *data, size_t size) {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        bytes.insert(bytes.end(), p, p + size);
        return true;
      },
      ec);
  // Bytes gathered before an error are dropped, so the caller gets the whole item or nothing.
  return ec ? std::vector<std::uint8_t>() : bytes;
}

std::vector<std::uint8_t> Recovery::read_all(const RecoveredItem &item) const {
  std::error_code ec;
  std::vector<std::uint8_t> bytes = read_all(item, ec);
  throwIf(ec, item.owner, item.entry);
  return bytes;
}

// ---- salvage ------------------------------------------------------------------------------------

namespace {

// The longest name, in UTF-16 units, that is written unchanged; place cuts and tags a longer one.
constexpr size_t kMaxUnits = 31;

// The places of a salvaged copy: each entry's name there and its path.
class Places {
public:
  Places(Writer &writer, const detail::RecoveryState &state) : writer_(writer), state_(state) {
    // One slot for each directory entry; an unset one means the entry has not been made in the
    // copy yet.
    paths_.resize(state.entries.size());
  }

  // The storage at index (reached, a parent of something salvaged), made with its parents.
  // false with ec clear when it has no path (a parent chain that does not end at the root).
  bool storage(int32_t index, bool &renamed, std::error_code &ec) {
    std::vector<int32_t> unmade;
    // Climbs until it meets the root or a storage made for an earlier stream, so shared parents
    // are made once. The size test ends a chain that loops.
    for (int32_t at = index; at != 0 && !paths_[static_cast<size_t>(at)]; at = parentOf(at)) {
      if (at < 0 || unmade.size() > state_.entries.size())
        return false;
      unmade.push_back(at);
    }
    // The nearest storage was noted first, so this runs backwards: for C in B in A the list is {C,
    // B, A} and A is made first. Each step needs the path its parent was given, which may carry a
    // changed name.
    for (size_t i = unmade.size(); i-- > 0;)
      if (!place(unmade[i], parentPath(parentOf(unmade[i])), true, renamed, ec))
        return false;
    return true;
  }

  // Makes the entry at index (a storage, or an empty stream whose bytes follow) under the
  // storage at parentPath; its path is kept.
  bool place(int32_t index, const std::string &under, bool isStorage, bool &renamed,
             std::error_code &ec) {
    const Entry &e = state_.entries[static_cast<size_t>(index)];
    units name = e.name_units;
    for (int attempt = 0; attempt < 2; ++attempt) {
      // The first try keeps the stored name unless it is empty or too long. If that name is taken,
      // the second try adds the index: Data in slot 12 becomes Data~12.
      if (attempt > 0 || name.empty() || name.size() > kMaxUnits) {
        name = suffixed(e.name_units, index);
        renamed = true;
      }
      const std::string path = under + "/" + escape_name(name);
      // Clears the already_exists left by the first try.
      ec.clear();
      if (isStorage)
        writer_.create_storage(path, ec);
      else
        writer_.create_stream(path, nullptr, 0, ec);
      if (ec == errc::already_exists && attempt == 0)
        continue;
      if (ec)
        return false;
      writer_.set_meta(path, EntryMeta::of(e), ec);
      if (ec)
        return false;
      // Kept only once both the entry and its metadata are written, so a set path means a finished
      // entry.
      paths_[static_cast<size_t>(index)] = path;
      return true;
    }
    return false;
  }

  int32_t parentOf(int32_t index) const { return state_.parents[static_cast<size_t>(index)]; }
  std::string parentPath(int32_t index) const {
    // The root is an empty string because place adds the "/" itself; "/" here would give "//Name".
    // For other entries the path must be set already, so storage has to succeed first.
    return index == 0 ? std::string() : *paths_[static_cast<size_t>(index)];
  }
  const std::string &pathOf(int32_t index) const { return *paths_[static_cast<size_t>(index)]; }

private:
  // NAME~INDEX, the name cut to leave room.
  static units suffixed(const units &name, int32_t index) {
    const std::string tag = "~" + std::to_string(index);
    // The tag counts towards the limit: a 31-unit name in slot 12 keeps 28 units and gains the 3
    // of "~12".
    units out = name.substr(0, kMaxUnits - tag.size());
    out.insert(out.end(), tag.begin(), tag.end());
    return out;
  }

  Writer &writer_;
  const detail::RecoveryState &state_;
  std::vector<std::optional<std::string>> paths_;
};

} // namespace

// Copies the stream and unreachable items into a new file; removed entries, free space and slack
// are left out. The first error ends the whole salvage with an empty list, and commit is reached
// only after every kept stream has been copied.
std::vector<SalvagedStream> Recovery::salvage(const std::filesystem::path &out,
                                              const SalvageOptions &options,
                                              std::error_code &ec) const {
  ec.clear();
  if (!state_)
    return failWith(ec, make_error_code(errc::closed), std::vector<SalvagedStream>());
  WriteOptions writeOptions;
  writeOptions.write_through = true;
  // The limit is 2 GiB less 1 MiB, or 2146435072 bytes; an input above it is written as version 4.
  writeOptions.version4 = state_->input.size > (uint64_t{1} << 31) - (uint64_t{1} << 20);
  Writer writer = Writer::create(out, writeOptions, ec);
  if (ec)
    return {};
  if (!state_->entries.empty()) {
    writer.set_meta("/", EntryMeta::of(state_->entries.front()), ec);
    if (ec)
      return {};
  }
  uint64_t total = 0;
  // The filter must match the one in the copying loop, or the progress would not end at its total.
  for (const RecoveredItem &item : state_->items)
    if (item.kind == recovered_kind::stream || item.kind == recovered_kind::unreachable)
      total += item.size;
  Places places(writer, *state_);
  std::string unreachable; // the storage for streams no tree reaches, once there is one
  std::vector<SalvagedStream> done;
  uint64_t copied = 0;
  for (const RecoveredItem &item : state_->items) {
    if (item.kind != recovered_kind::stream && item.kind != recovered_kind::unreachable)
      continue;
    SalvagedStream s;
    s.owner = item.owner;
    s.stored_size = item.stored.size;
    s.cut = item.cut;
    const int32_t parent = state_->parents[static_cast<size_t>(item.entry)];
    std::string under;
    // A false result has two meanings: with ec set the writer failed and the salvage ends, with ec
    // clear the stream has no path and goes with the unreachable ones.
    if (item.kind == recovered_kind::stream && places.storage(parent, s.renamed, ec)) {
      under = places.parentPath(parent);
    } else {
      if (ec)
        return {};
      // Made for the first stream that needs it and shared by the later ones, so a file whose
      // streams all have paths gets no such storage. A root child of the same name that is copied
      // later gets its index added by place.
      if (unreachable.empty()) {
        // A name no root child has: the first of Unreachable, Unreachable~1, ...
        for (int n = 0; unreachable.empty(); ++n) {
          const std::string name = n == 0 ? "/Unreachable" : "/Unreachable~" + std::to_string(n);
          writer.create_storage(name, ec);
          if (!ec)
            unreachable = name;
          else if (ec != errc::already_exists)
            return {};
        }
      }
      under = unreachable;
      s.renamed = true; // it had no path of its own
    }
    // This makes the stream empty, and append below names no path, so no other entry may be
    // created between the two.
    if (!places.place(item.entry, under, false, s.renamed, ec))
      return {};
    s.path = places.pathOf(item.entry);
    // The writer's error is kept apart from ec, since copy reports only its own reading errors
    // there and a stop by the sink leaves ec clear.
    std::error_code appended;
    copy(
        item,
        [&](const void *data, size_t size) {
          writer.append(data, size, appended);
          copied += size;
          if (options.progress)
            options.progress(copied, total);
          return !appended;
        },
        ec);
    // Without this, a failed write would pass for a finished stream.
    if (appended)
      ec = appended;
    if (ec)
      return {};
    s.size = item.size;
    done.push_back(std::move(s));
  }
  writer.commit(ec);
  // A failed commit drops the list too, so the streams are reported only when the new file was
  // completed.
  return ec ? std::vector<SalvagedStream>() : done;
}

std::vector<SalvagedStream> Recovery::salvage(const std::filesystem::path &out,
                                              const SalvageOptions &options) const {
  std::error_code ec;
  std::vector<SalvagedStream> done = salvage(out, options, ec);
  // The error names the output path, even when it was the reading of the input that failed.
  throwIf(ec, out.string());
  return done;
}

} // namespace lmolefio
