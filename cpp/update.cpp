// Changing a file in place: the update context over the host's 64-bit file object.
#include "state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lmolefio {

namespace detail {

// Holds what one open Update works on. The Update owns it through a unique_ptr, and a null pointer
// there is how the methods below recognise a closed Update.
struct UpdateState {
  OLEIo64 *io = nullptr;
  OLEUpdate *update = nullptr;
  bool wide = false;  // sizes use both halves (4096-byte sectors)
  bool ownsIo = true; // false for the caller's own object, which is never deleted here
  std::string path;
  // The generation of each directory index: an Entry is good while its generation is the one its
  // index has. Every index starts with the Update's own; a removal, a move or a new entry gives
  // the indices it touches new ones.
  uint64_t opened = newToken();
  // Grows only when an index is renewed, so an index past its end still has the generation in
  // opened.
  std::vector<uint64_t> generations;

  uint64_t generationOf(int32_t index) const {
    // An index never renewed falls back to opened, so entries can be handed out without storing
    // anything for them.
    return static_cast<size_t>(index) < generations.size() ? generations[static_cast<size_t>(index)]
                                                           : opened;
  }
  void renew(int32_t index) {
    // Filling the gap with opened keeps the untouched indices valid. Renewing index 5 on an empty
    // vector makes six elements: 0 to 4 hold opened, so their Entries stay good, and only 5 gets a
    // new token.
    if (static_cast<size_t>(index) >= generations.size())
      generations.resize(static_cast<size_t>(index) + 1, opened);
    generations[static_cast<size_t>(index)] = newToken();
  }

  ~UpdateState() {
    // The update works over io, so it has to be closed before io is deleted. It is null when
    // opening failed or was never reached.
    if (update != nullptr)
      tables().ext.iOLEextUpdateClose(update); // drops what was not committed
    if (ownsIo)
      oleHostFileIo64Delete(io);
  }
};

} // namespace detail

using detail::failWith;
using detail::tables;
using detail::throwAt;
using detail::throwIf;

namespace {

// Largest single transfer handed to the library, whose lengths are int32_t: 1073741824 fits, while
// a size_t length might not. A request of 2.5 GiB goes out as 1, 1 and 0.5 GiB.
constexpr size_t kChunk = size_t{1} << 30;

// Meant for a status that is not 0: the default turns every value without a case, 0 included, into
// errc::bad_argument. Callers that can say more about a status, such as OLEERR_BADARG for a size,
// translate it themselves before coming here.
std::error_code updateError(int32_t status) {
  switch (status) {
  case OLEERR_NOMEMORY:
    return errc::no_memory;
  case OLEERR_NOTFOUND:
    return errc::not_found;
  case OLEERR_BADSTATE:
    return errc::already_exists;
  case OLEERR_WRITE:
    return errc::write_failed;
  case OLEERR_CORRUPT:
    return errc::corrupt;
  case OLEERR_IOOPEN:
    return errc::io_open;
  case OLEERR_DAMAGED:
    return errc::damaged;
  case OLEERR_LOCKED:
    return errc::being_changed;
  case OLEERR_TOOLARGE:
    return errc::version_limit;
  case OLEERR_MISMATCH:
    return errc::not_committed;
  default:
    return errc::bad_argument;
  }
}

bool haveSlots() {
  // Tests the one slot iOLEextUpdateReserve. The open functions and change_refusal refuse with
  // errc::bad_state when it is not there, so the methods that need an open Update call the table
  // without testing again.
  return OLE_EXT_HAS_SLOT(tables().extFilled, iOLEextUpdateReserve);
}

// The library's milliseconds: -1 for as long as it takes.
int32_t waitMs(std::chrono::milliseconds wait) {
  // Any negative wait means no limit, not just -1 ms. Zero stays zero.
  if (wait.count() < 0)
    return -1;
  // Clamped because a plain cast would not keep the value: 3000000000 ms becomes 2147483647, a
  // little under 25 days.
  return wait.count() > INT32_MAX ? INT32_MAX : static_cast<int32_t>(wait.count());
}

std::string messageOf(OLEUpdate *update) {
  // Starts as an empty string, so the result is still well formed if the call writes nothing.
  char text[256] = "";
  tables().ext.iOLEextUpdateMessage(update, text, static_cast<int32_t>(sizeof text));
  return text;
}

// The names of a path, as units and as UTF-8 with pointers to them for the table.
struct Names {
  std::vector<units> parts;
  // Owns the characters that pointers refers to, so it must not change once pointers is filled.
  std::vector<std::string> utf8;
  std::vector<const char *> pointers;
  bool parse(std::string_view path, std::error_code &ec) {
    parts = split_path(path, ec);
    for (const units &name : parts)
      utf8.push_back(to_utf8(name));
    // A separate loop, run after utf8 is complete: growing utf8 may move its strings, and pointers
    // taken earlier would then dangle.
    for (const std::string &name : utf8)
      pointers.push_back(name.c_str());
    return !ec;
  }
  // A path without names gives a null pointer, to go with a count of 0.
  const char *const *data() const { return pointers.empty() ? nullptr : pointers.data(); }
  int32_t count() const { return static_cast<int32_t>(pointers.size()); }
  // The path of the first count names, for messages.
  std::string prefix(size_t count) const {
    // count must not be larger than parts.size(), as the end iterator is computed from it
    // unchecked.
    return join_path(
        std::vector<units>(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count)));
  }
};

// The error of an operation, and the path it is about when that is not the one given.
struct Failure {
  std::error_code ec;
  std::string about;
};

// The update context over state.io, which is read from its start, waiting for another change's
// hold as long as wait says; false with ec, and in *why the library's reason when it gave one.
bool openContext(detail::UpdateState &state, std::chrono::milliseconds wait, std::string *why,
                 std::error_code &ec) {
  // Told apart before the library's refusal, which says only that it cannot change the file.
  unsigned char head[512] = {};
  // A failed seek is turned into -1, so that it and a failed read take the same io_error branch.
  const int32_t got = state.io->seek(state.io, 0, 0) == 0
                          ? state.io->read(state.io, head, static_cast<int32_t>(sizeof head))
                          : -1;
  static const unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (got < 0)
    return failWith(ec, make_error_code(errc::io_error), false);
  // Fewer than 8 bytes cannot hold the signature, so an empty file ends here too. A file with the
  // signature but fewer than 512 bytes goes on to the next test and is reported as a truncated
  // header.
  if (got < 8 || std::memcmp(head, kSignature, sizeof kSignature) != 0)
    return failWith(ec, make_error_code(errc::not_compound_file), false);
  if (got < static_cast<int32_t>(sizeof head))
    return failWith(ec, make_error_code(errc::header_truncated), false);
  // The byte order mark: bytes FE FF give 0xFE | 0xFF00 = 0xFFFE, so the header's numbers are
  // little-endian. Anything else is read as big-endian.
  const bool little = (head[28] | (head[29] << 8)) == 0xFFFE;
  // The sector size is stored as a power of two, and 1 << 12 is 4096. This must be set before any
  // entry is read, because entryAt passes it on to interpret the sizes.
  state.wide = (little ? head[30] | (head[31] << 8) : head[31] | (head[30] << 8)) == 12;
  // The header read above moved the position, so it is put back to the start before the library
  // takes over io.
  if (state.io->seek(state.io, 0, 0) != 0)
    return failWith(ec, make_error_code(errc::io_error), false);
  char text[256] = "";
  const int32_t result = tables().ext.iOLEextUpdateOpenWait(
      state.io, waitMs(wait), &state.update, text, static_cast<int32_t>(sizeof text));
  if (result != 0) {
    // The destructor of UpdateState closes any update that is not null, so a refused open must
    // leave null here.
    state.update = nullptr;
    *why = text;
    return failWith(ec, updateError(result), false);
  }
  return true;
}

} // namespace

// These are defaulted here, where UpdateState is a complete type, because destroying or replacing
// a unique_ptr to it needs the full definition.
Update::Update() noexcept = default;
Update::~Update() = default;
Update::Update(Update &&other) noexcept = default;
Update &Update::operator=(Update &&other) noexcept = default;

Update Update::open(const std::filesystem::path &path, std::error_code &ec) {
  return open(path, Options(), ec);
}

Update Update::open(const std::filesystem::path &path) {
  return open(path, Options());
}

Update Update::open(const std::filesystem::path &path, const Options &options) {
  std::error_code ec;
  Update u = open(path, options, ec);
  throwAt(ec, detail::pathText(path));
  return u;
}

Update Update::open(const std::filesystem::path &path, const Options &options,
                    std::error_code &ec) {
  ec.clear();
  if (!haveSlots())
    return failWith(ec, make_error_code(errc::bad_state), Update());
  namespace fs = std::filesystem;
  // fec is not examined: a missing file and a directory get their own errors below, and for any
  // other trouble the attempt to open the file gives the reason.
  std::error_code fec;
  const fs::file_status status = fs::status(path, fec);
  if (status.type() == fs::file_type::not_found)
    return failWith(ec, std::make_error_code(std::errc::no_such_file_or_directory), Update());
  if (fs::is_directory(status))
    return failWith(ec, std::make_error_code(std::errc::is_a_directory), Update());
  auto state = std::make_unique<detail::UpdateState>();
  state->path = detail::pathText(path);
  // Cleared so that a value found after a failure comes from this attempt. If it is still 0 when
  // no object came back, the failure is reported as no_memory.
  errno = 0;
  state->io = detail::newFileIo64(path, OLE_HOST_UPDATE);
  if (state->io == nullptr)
    return failWith(ec, errno != 0 ? detail::lastSystemError() : make_error_code(errc::no_memory),
                    Update());
  Update u;
  // On refusal u goes back without a state, so it counts as closed, but it carries the library's
  // reason in message_. The local state is destroyed on the way out, which also deletes the file
  // object.
  if (!openContext(*state, options.wait, &u.message_, ec))
    return u;
  u.state_ = std::move(state);
  return u;
}

Update Update::open(OLEIo64 &io, const Options &options, std::error_code &ec) {
  ec.clear();
  if (!haveSlots())
    return failWith(ec, make_error_code(errc::bad_state), Update());
  auto state = std::make_unique<detail::UpdateState>();
  state->io = &io;
  // The caller keeps ownership, and io has to outlive the Update: the destructor of UpdateState
  // still closes the update that was opened over it.
  state->ownsIo = false;
  Update u;
  if (!openContext(*state, options.wait, &u.message_, ec))
    return u;
  u.state_ = std::move(state);
  return u;
}

Update Update::open(OLEIo64 &io, const Options &options) {
  std::error_code ec;
  Update u = open(io, options, ec);
  // There is no path to name for an object of the caller's, so the error is thrown without one.
  throwIf(ec);
  return u;
}

Update Update::open(OLEIo64 &io, std::error_code &ec) {
  return open(io, Options(), ec);
}

Update Update::open(OLEIo64 &io) {
  return open(io, Options());
}

const std::string &Update::file_name() const noexcept {
  // A closed Update has no path to refer to, so a static empty string stands in. For an open one
  // the reference leads into the state and ends with it, which a failed commit brings about.
  static const std::string none;
  return state_ ? state_->path : none;
}

std::int32_t Update::entry_count() const noexcept {
  // A negative count from the library is shown as 0, and so is a closed Update.
  return state_ ? std::max<int32_t>(tables().ext.iOLEextUpdateEntryCount(state_->update), 0) : 0;
}

namespace {

// Makes the Entry the caller sees: the library's record plus the index and its present generation,
// which check compares later. ec is set on failure but not cleared on success, so callers start
// with a clear one.
Entry entryAt(const detail::UpdateState &state, int32_t index, std::error_code &ec) {
  OLEEntryInfo info;
  const int32_t status = tables().ext.iOLEextUpdateEntryInfo(state.update, index, &info);
  if (status != 0)
    return failWith(ec, updateError(status), Entry());
  Entry e = detail::entryFromInfo(info, state.wide);
  e.index = index;
  e.generation = state.generationOf(index);
  return e;
}

// errc::stale_entry unless entry is the entry at its index as it is now.
std::error_code check(const std::unique_ptr<detail::UpdateState> &state, const Entry &entry) {
  if (!state)
    return errc::closed;
  // The range is tested first, then the generation. Say an Entry for index 4 was taken and that
  // entry was then removed: renew(4) gave the index a new token, so the old Entry is refused even
  // if index 4 is in use again.
  if (entry.index < 0 || entry.index >= tables().ext.iOLEextUpdateEntryCount(state->update) ||
      entry.generation != state->generationOf(entry.index))
    return errc::stale_entry;
  return {};
}

// The path of the entry at index as changed so far, for messages; empty when none leads there.
std::string pathOf(const detail::UpdateState &state, int32_t index) {
  // Entries hold no link to their parent here, so the path is found by walking down from the root,
  // index 0, with a stack of storages and streams still to visit. Each step carries the names that
  // led to it. This is slow on a large file, which is acceptable because only error messages use
  // it.
  const OLEExtInterface &ext = tables().ext;
  const int32_t count = ext.iOLEextUpdateEntryCount(state.update);
  struct Step {
    int32_t index;
    std::vector<units> path;
  };
  std::vector<Step> pending{{0, {}}};
  std::vector<int32_t> children(static_cast<size_t>(std::max(count, 0)));
  // Each storage is listed once: the sibling trees of an update are kept sound.
  for (int32_t steps = 0; !pending.empty() && steps <= count; ++steps) {
    const Step at = pending.back();
    pending.pop_back();
    if (at.index == index)
      return join_path(at.path);
    int32_t n = 0;
    if (ext.iOLEextUpdateListChildren(state.update, at.index, children.data(), count, &n) != 0)
      continue;
    // n is what the library reports, while the buffer holds count elements, so both limit the
    // loop.
    for (int32_t i = 0; i < n && i < count; ++i) {
      OLEEntryInfo info;
      if (ext.iOLEextUpdateEntryInfo(state.update, children[static_cast<size_t>(i)], &info) != 0)
        continue;
      Step next{children[static_cast<size_t>(i)], at.path};
      next.path.push_back(detail::entryFromInfo(info, state.wide).name_units);
      pending.push_back(std::move(next));
    }
  }
  return {};
}

// Throws what ec says about entry (its path found, where it is still there).
void throwForEntry(const std::error_code &ec, const std::unique_ptr<detail::UpdateState> &state,
                   const Entry &entry) {
  if (!ec)
    return;
  // For a stale entry the index may by now belong to something else, and a path looked up from it
  // would mislead. The name kept in the Entry is used instead, as it is when no path is found.
  const std::string path =
      state && ec != errc::stale_entry ? pathOf(*state, entry.index) : std::string();
  throw error(ec, state ? state->path : std::string(), path.empty() ? entry.name : path,
              entry.index);
}

void throwFailure(const Failure &failure, const std::unique_ptr<detail::UpdateState> &state,
                  std::string_view path) {
  // about wins over the path given, so the message names the storage that stopped the operation.
  // The index is -1 because the failure concerns a path and not a known entry.
  if (failure.ec)
    throw error(failure.ec, state ? state->path : std::string(),
                failure.about.empty() ? std::string(path) : failure.about, -1);
}

// The entry of a path's names, and the storages on the way: a name missing on the way is
// errc::not_found about that storage's path, a stream on the way errc::not_a_storage.
int32_t resolve(const detail::UpdateState &state, const Names &names, size_t count,
                Failure &failure) {
  // Looks up the first count names only, which lets callers ask for the parent of a path by
  // passing one less than its length. On failure the result is -1 and failure.ec is set, so
  // callers test that and not the index.
  int32_t index = -1;
  const int32_t status = tables().ext.iOLEextUpdateFindPath(state.update, names.data(),
                                                            static_cast<int32_t>(count), &index);
  if (status == 0)
    return index;
  // Only these two statuses can mean that a step of the path is wrong. Others, such as being out
  // of memory, are passed on as they are, without searching further.
  if (status != OLEERR_NOTFOUND && status != OLEERR_BADARG) {
    failure.ec = updateError(status);
    return -1;
  }
  // Which step failed: the longest prefix that is there.
  for (size_t k = count; k-- > 0;) {
    int32_t at = -1;
    if (tables().ext.iOLEextUpdateFindPath(state.update, names.data(), static_cast<int32_t>(k),
                                           &at) != 0)
      continue;
    std::error_code ignored;
    const Entry e = entryAt(state, at, ignored);
    failure.ec = e.is_storage() ? errc::not_found : errc::not_a_storage;
    failure.about = names.prefix(e.is_storage() ? k + 1 : k);
    return -1;
  }
  failure.ec = errc::not_found;
  return -1;
}

} // namespace

Entry Update::entry(std::int32_t index, std::error_code &ec) const {
  ec.clear();
  if (!state_)
    return failWith(ec, make_error_code(errc::closed), Entry());
  // No generation is compared here, as the caller gives a bare index. This is also the way to get
  // a fresh Entry after a change made an older one out of date.
  return entryAt(*state_, index, ec);
}

Entry Update::entry(std::int32_t index) const {
  std::error_code ec;
  Entry e = entry(index, ec);
  throwAt(ec, file_name(), {}, index);
  return e;
}

std::vector<Entry> Update::children(const Entry &storage, std::error_code &ec) const {
  ec.clear();
  // Covers the closed case as well, so state_ may be used freely from here on.
  if ((ec = check(state_, storage)))
    return {};
  if (!storage.is_storage())
    return failWith(ec, make_error_code(errc::not_a_storage), std::vector<Entry>());
  // A storage cannot have more children than the file has entries, so this size is enough for one
  // call.
  std::vector<int32_t> indices(static_cast<size_t>(entry_count()));
  int32_t n = 0;
  const int32_t status = tables().ext.iOLEextUpdateListChildren(
      state_->update, storage.index, indices.data(), static_cast<int32_t>(indices.size()), &n);
  if (status != 0)
    return failWith(ec, updateError(status), std::vector<Entry>());
  std::vector<Entry> out;
  for (int32_t i = 0; i < n && i < static_cast<int32_t>(indices.size()); ++i) {
    out.push_back(entryAt(*state_, indices[static_cast<size_t>(i)], ec));
    // One unreadable child fails the whole list, so a caller never takes part of the children for
    // all of them.
    if (ec)
      return {};
  }
  return out;
}

std::vector<Entry> Update::children(const Entry &storage) const {
  std::error_code ec;
  std::vector<Entry> out = children(storage, ec);
  throwForEntry(ec, state_, storage);
  return out;
}

namespace {

// Shared by both find overloads, and through them by the set_meta and read_all overloads that take
// a path. An empty Entry comes back whenever failure.ec is set.
Entry findIn(const std::unique_ptr<detail::UpdateState> &state, std::string_view path,
             Failure &failure) {
  if (!state) {
    failure.ec = errc::closed;
    return Entry();
  }
  Names names;
  if (!names.parse(path, failure.ec))
    return Entry();
  const int32_t index = resolve(*state, names, names.parts.size(), failure);
  return failure.ec ? Entry() : entryAt(*state, index, failure.ec);
}

} // namespace

Entry Update::find(std::string_view path, std::error_code &ec) const {
  Failure failure;
  const Entry e = findIn(state_, path, failure);
  ec = failure.ec;
  return e;
}

Entry Update::find(std::string_view path) const {
  Failure failure;
  const Entry e = findIn(state_, path, failure);
  throwFailure(failure, state_, path);
  return e;
}

namespace {

Entry createIn(const std::unique_ptr<detail::UpdateState> &state, std::string_view path,
               int32_t type, Failure &failure) {
  std::error_code &ec = failure.ec;
  if (!state)
    return failWith(ec, make_error_code(errc::closed), Entry());
  Names names;
  if (!names.parse(path, ec))
    return Entry();
  // A path without names is the root, which exists already and cannot be created.
  if (names.parts.empty())
    return failWith(ec, make_error_code(errc::root_refused), Entry());
  // Every name is checked before the library is called, so a bad one is refused while nothing has
  // changed. A name of 31 units passes and one of 32 does not.
  for (const units &name : names.parts)
    if (name.empty() || name.size() > 31)
      return failWith(ec, make_error_code(name.empty() ? errc::invalid_path : errc::name_too_long),
                      Entry());
  // The parent first, so that a refusal names the storage that is missing.
  const int32_t parent = resolve(*state, names, names.parts.size() - 1, failure);
  if (ec)
    return Entry();
  std::error_code ignored;
  // resolve succeeds for a stream as well, since the last name it is given may be of either kind.
  // With A a stream, creating B under it finds A as the parent and has to be stopped here.
  if (!entryAt(*state, parent, ignored).is_storage()) {
    failure.about = names.prefix(names.parts.size() - 1);
    return failWith(ec, make_error_code(errc::not_a_storage), Entry());
  }
  int32_t index = -1;
  const int32_t status =
      tables().ext.iOLEextUpdateCreate(state->update, names.data(), names.count(), type, &index);
  if (status != 0)
    return failWith(ec, updateError(status), Entry());
  // The new entry may sit at an index that was used before. The new token keeps Entries of the
  // earlier occupant from passing as this one, and it has to be set before entryAt copies it into
  // the result.
  state->renew(index);
  return entryAt(*state, index, ec);
}

} // namespace

Entry Update::create_storage(std::string_view path, std::error_code &ec) {
  Failure failure;
  const Entry e = createIn(state_, path, OLE_TYPE_STORAGE, failure);
  ec = failure.ec;
  return e;
}

Entry Update::create_storage(std::string_view path) {
  Failure failure;
  const Entry e = createIn(state_, path, OLE_TYPE_STORAGE, failure);
  throwFailure(failure, state_, path);
  return e;
}

namespace {

Entry createStreamIn(Update &self, const std::unique_ptr<detail::UpdateState> &state,
                     std::string_view path, const void *data, std::size_t size, Failure &failure) {
  Entry e = createIn(state, path, OLE_TYPE_STREAM, failure);
  if (!failure.ec && size != 0) {
    // Goes through Update::write to get its splitting into chunks and its saving of the library's
    // message.
    self.write(e, 0, data, size, failure.ec);
    // e was taken while the stream was still empty, so it is read again to return the size after
    // the write.
    if (!failure.ec)
      e = self.entry(e.index, failure.ec);
  }
  return e;
}

} // namespace

Entry Update::create_stream(std::string_view path, const void *data, std::size_t size,
                            std::error_code &ec) {
  Failure failure;
  const Entry e = createStreamIn(*this, state_, path, data, size, failure);
  ec = failure.ec;
  return e;
}

Entry Update::create_stream(std::string_view path, const void *data, std::size_t size) {
  Failure failure;
  const Entry e = createStreamIn(*this, state_, path, data, size, failure);
  throwFailure(failure, state_, path);
  return e;
}

namespace {

void removeIn(const std::unique_ptr<detail::UpdateState> &state, std::string_view path,
              Failure &failure) {
  std::error_code &ec = failure.ec;
  if (!state)
    return (void)(ec = errc::closed);
  Names names;
  if (!names.parse(path, ec))
    return;
  // The root cannot be removed, and an empty path would name it.
  if (names.parts.empty())
    return (void)(ec = errc::root_refused);
  const int32_t index = resolve(*state, names, names.parts.size(), failure);
  if (ec)
    return;
  // What goes with it: the entry and, for a storage, everything under it.
  std::vector<int32_t> gone{index};
  const OLEExtInterface &ext = tables().ext;
  const int32_t count = ext.iOLEextUpdateEntryCount(state->update);
  std::vector<int32_t> children(static_cast<size_t>(std::max(count, 0)));
  // gone is both the result and the queue, and grows while it is walked. With storage 1 holding
  // storage 2, which holds stream 3, it goes from {1} to {1, 2} to {1, 2, 3}. The test against
  // count stops the growth if the lists ever named more entries than there are.
  for (size_t at = 0; at < gone.size() && gone.size() <= static_cast<size_t>(count); ++at) {
    int32_t n = 0;
    OLEEntryInfo info;
    if (ext.iOLEextUpdateEntryInfo(state->update, gone[at], &info) != 0 ||
        (info.type != OLE_TYPE_STORAGE && info.type != OLE_TYPE_ROOT) ||
        ext.iOLEextUpdateListChildren(state->update, gone[at], children.data(), count, &n) != 0)
      continue;
    gone.insert(gone.end(), children.begin(), children.begin() + std::min(n, count));
  }
  const int32_t status = ext.iOLEextUpdateRemove(state->update, names.data(), names.count());
  if (status != 0)
    return (void)(ec = status == OLEERR_BADARG ? make_error_code(errc::not_found)
                                               : updateError(status));
  // Done only once the library has succeeded, so a refused removal leaves the caller's Entries
  // usable.
  for (const int32_t removed : gone)
    state->renew(removed);
}

} // namespace

void Update::remove(std::string_view path, std::error_code &ec) {
  Failure failure;
  removeIn(state_, path, failure);
  ec = failure.ec;
}

void Update::remove(std::string_view path) {
  Failure failure;
  removeIn(state_, path, failure);
  throwFailure(failure, state_, path);
}

namespace {

void moveIn(const std::unique_ptr<detail::UpdateState> &state, std::string_view from,
            std::string_view to, Failure &failure) {
  std::error_code &ec = failure.ec;
  if (!state)
    return (void)(ec = errc::closed);
  Names a, b;
  if (!a.parse(from, ec))
    return;
  if (!b.parse(to, ec)) {
    // Without this the exception would name from, the path that throwFailure is given by default.
    failure.about = std::string(to);
    return;
  }
  if (a.parts.empty() || b.parts.empty())
    return (void)(ec = errc::root_refused);
  const int32_t index = resolve(*state, a, a.parts.size(), failure);
  if (ec)
    return;
  // Into itself: the new path goes through the entry (names compared as the format does).
  bool inside = b.parts.size() > a.parts.size();
  // Moving A to A/B is caught: the new path is longer and starts with all the names of the old
  // one. Moving A to a new name at the same level has equal lengths, so inside is false from the
  // start.
  for (size_t i = 0; inside && i < a.parts.size(); ++i)
    inside = compare_names(a.parts[i], b.parts[i]) == 0;
  if (inside) {
    failure.about = std::string(to);
    return (void)(ec = errc::move_into_itself);
  }
  // Only the parent of the new path has to exist. When it does not, resolve puts the missing step
  // of that path into about.
  const int32_t parent = resolve(*state, b, b.parts.size() - 1, failure);
  if (ec)
    return;
  std::error_code ignored;
  if (!entryAt(*state, parent, ignored).is_storage()) {
    failure.about = b.prefix(b.parts.size() - 1);
    return (void)(ec = errc::not_a_storage);
  }
  const int32_t status =
      tables().ext.iOLEextUpdateMove(state->update, a.data(), a.count(), b.data(), b.count());
  if (status != 0) {
    failure.about = std::string(to);
    return (void)(ec = updateError(status));
  }
  // Only the moved entry gets a new generation. Entries for what lies under it stay valid, as they
  // are tied to their index and not to a path.
  state->renew(index);
}

} // namespace

void Update::move(std::string_view from, std::string_view to, std::error_code &ec) {
  Failure failure;
  moveIn(state_, from, to, failure);
  ec = failure.ec;
}

void Update::move(std::string_view from, std::string_view to) {
  Failure failure;
  moveIn(state_, from, to, failure);
  throwFailure(failure, state_, from);
}

void Update::set_meta(const Entry &entry, const EntryMeta &meta, std::uint32_t fields,
                      std::error_code &ec) {
  ec.clear();
  if ((ec = check(state_, entry)))
    return;
  // Starts out zeroed, and the same fields mask goes to applyMeta and to the library, so both
  // agree on which members count.
  OLEEntryMeta m{};
  detail::applyMeta(m, meta, fields);
  const int32_t status = tables().ext.iOLEextUpdateSetMeta(state_->update, entry.index, &m,
                                                           static_cast<int32_t>(fields));
  if (status != 0)
    ec = updateError(status);
}

void Update::set_meta(const Entry &entry, const EntryMeta &meta, std::error_code &ec) {
  set_meta(entry, meta, meta_field::all, ec);
}

void Update::set_meta(const Entry &entry, const EntryMeta &meta, std::uint32_t fields) {
  std::error_code ec;
  set_meta(entry, meta, fields, ec);
  throwForEntry(ec, state_, entry);
}

void Update::set_meta(std::string_view path, const EntryMeta &meta, std::uint32_t fields,
                      std::error_code &ec) {
  const Entry e = find(path, ec);
  // Once the path is found the rest is the overload for an Entry, whose check passes because the
  // Entry is fresh.
  if (!ec)
    set_meta(e, meta, fields, ec);
}

void Update::set_meta(std::string_view path, const EntryMeta &meta, std::error_code &ec) {
  set_meta(path, meta, meta_field::all, ec);
}

void Update::set_meta(std::string_view path, const EntryMeta &meta, std::uint32_t fields) {
  const Entry e = find(path);
  std::error_code ec;
  set_meta(e, meta, fields, ec);
  // The caller's path is at hand, so it is named directly instead of being searched for as
  // throwForEntry does.
  throwAt(ec, file_name(), path, e.index);
}

std::size_t Update::read(const Entry &stream, std::uint64_t offset, void *buffer,
                         std::size_t length, std::error_code &ec) {
  ec.clear();
  if ((ec = check(state_, stream)))
    return 0;
  if (!stream.is_stream())
    return failWith(ec, make_error_code(errc::not_a_stream), size_t{0});
  // Neither case is an error, just nothing to read. Coming before the test of buffer, it lets a
  // null buffer pass when length is 0.
  if (offset > static_cast<uint64_t>(INT64_MAX) || length == 0)
    return 0;
  if (buffer == nullptr)
    return failWith(ec, make_error_code(errc::bad_argument), size_t{0});
  size_t done = 0;
  while (done < length) {
    const size_t chunk = std::min(length - done, kChunk);
    int32_t got = 0;
    const int32_t status = tables().ext.iOLEextUpdateRead(
        state_->update, stream.index, static_cast<int64_t>(offset + done),
        static_cast<char *>(buffer) + done, static_cast<int32_t>(chunk), &got);
    // The bytes read before the failure are still counted in the result, so a caller can use the
    // beginning of the buffer.
    if (status != 0)
      return failWith(ec,
                      status == OLEERR_CORRUPT ? make_error_code(errc::stream_damaged)
                                               : updateError(status),
                      done);
    done += static_cast<size_t>(std::max(got, 0));
    // Less than was asked for means the end of the stream. Reading 50 bytes at offset 90 of a
    // 100-byte stream gets 10 and stops here, without an error.
    if (static_cast<size_t>(got) < chunk)
      break;
  }
  return done;
}

std::size_t Update::read(const Entry &stream, std::uint64_t offset, void *buffer,
                         std::size_t length) {
  std::error_code ec;
  const size_t n = read(stream, offset, buffer, length, ec);
  throwForEntry(ec, state_, stream);
  return n;
}

std::vector<std::uint8_t> Update::read_all(const Entry &stream, std::error_code &ec) {
  ec.clear();
  if ((ec = check(state_, stream)))
    return {};
  // The size as changed so far, which the Entry given may no longer hold.
  const Entry now = entryAt(*state_, stream.index, ec);
  if (ec)
    return {};
  if (!now.is_stream())
    return failWith(ec, make_error_code(errc::not_a_stream), std::vector<std::uint8_t>());
  std::vector<std::uint8_t> bytes(static_cast<size_t>(now.size));
  // Reads through now, which carries the current generation and size.
  const size_t got = read(now, 0, bytes.data(), bytes.size(), ec);
  // read takes a short result for the end of the stream, but here the size is known, so missing
  // bytes mean damage. The vector is then cut to what was read and returned along with the error.
  if (!ec && got < bytes.size())
    ec = errc::stream_damaged;
  bytes.resize(got);
  return bytes;
}

std::vector<std::uint8_t> Update::read_all(const Entry &stream) {
  std::error_code ec;
  std::vector<std::uint8_t> bytes = read_all(stream, ec);
  throwForEntry(ec, state_, stream);
  return bytes;
}

std::vector<std::uint8_t> Update::read_all(std::string_view path, std::error_code &ec) {
  const Entry e = find(path, ec);
  return ec ? std::vector<std::uint8_t>() : read_all(e, ec);
}

std::vector<std::uint8_t> Update::read_all(std::string_view path) {
  const Entry e = find(path);
  std::error_code ec;
  std::vector<std::uint8_t> bytes = read_all(e, ec);
  throwAt(ec, file_name(), path, e.index);
  return bytes;
}

void Update::write(const Entry &stream, std::uint64_t offset, const void *data, std::size_t size,
                   std::error_code &ec) {
  ec.clear();
  if ((ec = check(state_, stream)))
    return;
  if (!stream.is_stream())
    return (void)(ec = errc::not_a_stream);
  // A null pointer is accepted when size is 0. The loop then does not run and the library is not
  // called.
  if (size != 0 && data == nullptr)
    return (void)(ec = errc::bad_argument);
  for (size_t done = 0; done < size;) {
    const size_t chunk = std::min(size - done, kChunk);
    // Tested for each chunk, because the position passed to the library is a signed 64-bit number.
    if (offset + done > static_cast<uint64_t>(INT64_MAX))
      return (void)(ec = errc::too_large);
    const int32_t status = tables().ext.iOLEextUpdateWrite(
        state_->update, stream.index, static_cast<int64_t>(offset + done),
        static_cast<const char *>(data) + done, static_cast<int32_t>(chunk));
    if (status != 0) {
      // The library's reason is fetched right at the failure, before another call on the same
      // update could replace it. Chunks written before this one are not taken back here.
      message_ = messageOf(state_->update);
      // The entry, its kind and the pointer were checked above, so a bad argument at this point is
      // put down to the position or size.
      return (void)(ec = status == OLEERR_BADARG ? make_error_code(errc::too_large)
                                                 : updateError(status));
    }
    done += chunk;
  }
}

void Update::write(const Entry &stream, std::uint64_t offset, const void *data, std::size_t size) {
  std::error_code ec;
  write(stream, offset, data, size, ec);
  throwForEntry(ec, state_, stream);
}

void Update::replace(const Entry &stream, const void *data, std::size_t size, std::error_code &ec) {
  // Emptying the stream first keeps an old, longer content from showing past the end of the new
  // one. Resizing does not renew the generation, so the same Entry passes the check in write. The
  // two are separate steps: if write fails, the stream has already been cut in this update.
  resize(stream, 0, ec);
  if (!ec)
    write(stream, 0, data, size, ec);
}

void Update::replace(const Entry &stream, const void *data, std::size_t size) {
  std::error_code ec;
  replace(stream, data, size, ec);
  throwForEntry(ec, state_, stream);
}

void Update::resize(const Entry &stream, std::uint64_t size, std::error_code &ec) {
  ec.clear();
  if ((ec = check(state_, stream)))
    return;
  if (!stream.is_stream())
    return (void)(ec = errc::not_a_stream);
  if (size > static_cast<uint64_t>(INT64_MAX))
    return (void)(ec = errc::too_large);
  // The size in the caller's Entry does not follow this change. entry or find gives an Entry with
  // the new one.
  const int32_t status =
      tables().ext.iOLEextUpdateSetSize(state_->update, stream.index, static_cast<int64_t>(size));
  if (status != 0) {
    message_ = messageOf(state_->update);
    ec = status == OLEERR_BADARG ? make_error_code(errc::too_large) : updateError(status);
  }
}

void Update::resize(const Entry &stream, std::uint64_t size) {
  std::error_code ec;
  resize(stream, size, ec);
  throwForEntry(ec, state_, stream);
}

void Update::reserve(const Entry &stream, std::uint64_t size, std::error_code &ec) {
  ec.clear();
  if ((ec = check(state_, stream)))
    return;
  if (!stream.is_stream())
    return (void)(ec = errc::not_a_stream);
  // The limit is the same as in resize but the error differs: this is version_limit, which
  // updateError also gives for OLEERR_TOOLARGE.
  if (size > static_cast<uint64_t>(INT64_MAX))
    return (void)(ec = errc::version_limit);
  const int32_t status =
      tables().ext.iOLEextUpdateReserve(state_->update, stream.index, static_cast<int64_t>(size));
  if (status != 0) {
    message_ = messageOf(state_->update);
    // Unlike resize, no status is singled out here, so OLEERR_BADARG comes out as
    // errc::bad_argument.
    ec = updateError(status);
  }
}

void Update::reserve(const Entry &stream, std::uint64_t size) {
  std::error_code ec;
  reserve(stream, size, ec);
  throwForEntry(ec, state_, stream);
}

void Update::commit(std::error_code &ec) noexcept {
  ec.clear();
  if (!state_)
    return (void)(ec = errc::closed);
  // On success the state stays, so the Update can go on to further changes and another commit, and
  // Entries keep their generations.
  const int32_t status = tables().ext.iOLEextUpdateCommit(state_->update);
  if (status != 0) {
    ec = updateError(status);
    // Building the string may run out of memory, and an exception leaving a noexcept function
    // would end the program. The message has to be fetched before the reset below, which closes
    // the update it comes from.
    try {
      message_ = messageOf(state_->update);
    } catch (const std::bad_alloc &) {
      message_.clear(); // the code says what happened
    }
    // From here on the methods report errc::closed, file_name is empty and entry_count is 0, while
    // message_ is kept because it belongs to the Update itself.
    state_.reset(); // only closing is left after a failed commit
  }
}

void Update::commit() {
  std::error_code ec;
  // A copy and not a reference, since a failed commit destroys the state that the path lives in.
  const std::string path = file_name();
  commit(ec);
  throwAt(ec, path);
}

std::string change_refusal(const std::filesystem::path &path, std::error_code &ec) {
  ec.clear();
  if (!haveSlots())
    return failWith(ec, make_error_code(errc::bad_state), std::string());
  errno = 0;
  // Opened for reading only, as this just asks whether a change would be refused.
  OLEIo64 *io = detail::newFileIo64(path, OLE_HOST_READ);
  if (io == nullptr)
    return failWith(ec, errno != 0 ? detail::lastSystemError() : make_error_code(errc::no_memory),
                    std::string());
  char why[256] = "";
  const int32_t status =
      tables().ext.iOLEextChangeRefusal(io, why, static_cast<int32_t>(sizeof why));
  // Deleted before status is looked at, so that each return below leaves nothing open. why is a
  // local buffer and remains valid.
  oleHostFileIo64Delete(io);
  // Here OLEERR_DAMAGED is an answer and not an error: the reason is returned and ec stays clear.
  // An empty string with a clear ec means no refusal, and any other status goes into ec.
  if (status == OLEERR_DAMAGED)
    return why;
  if (status != 0)
    ec = updateError(status);
  return std::string();
}

std::string change_refusal(const std::filesystem::path &path) {
  std::error_code ec;
  std::string why = change_refusal(path, ec);
  throwAt(ec, detail::pathText(path));
  return why;
}

ChangeHold::~ChangeHold() {
  oleHostFileIo64Delete(io_); // the hold ends with the file
}

ChangeHold::ChangeHold(ChangeHold &&other) noexcept : io_(other.io_) {
  // Leaves one owner only; otherwise both destructors would delete the same object.
  other.io_ = nullptr;
}

ChangeHold &ChangeHold::operator=(ChangeHold &&other) noexcept {
  // Assigning an object to itself would otherwise delete the file it is about to keep, and lose
  // the hold.
  if (this != &other) {
    oleHostFileIo64Delete(io_);
    io_ = other.io_;
    other.io_ = nullptr;
  }
  return *this;
}

ChangeHold ChangeHold::take(const std::filesystem::path &path, std::chrono::milliseconds wait,
                            std::error_code &ec) {
  ec.clear();
  errno = 0;
  OLEIo64 *io = detail::newFileIo64(path, OLE_HOST_READ);
  if (io == nullptr)
    return failWith(ec, errno != 0 ? detail::lastSystemError() : make_error_code(errc::no_memory),
                    ChangeHold());
  // The hold is a lock on the file object itself and no update is opened. waitMs gives the wait
  // the same meaning as in Update::open, with a negative one waiting without limit.
  const int32_t status = io->lock(io, OLE_IO64_LOCK, waitMs(wait));
  if (status != 0) {
    // No ChangeHold owns io yet, so it has to be deleted by hand on this path.
    oleHostFileIo64Delete(io);
    return failWith(ec, updateError(status), ChangeHold());
  }
  ChangeHold hold;
  // From here the destructor of ChangeHold is in charge. There is no separate unlocking, as
  // deleting the object is what ends the hold.
  hold.io_ = io;
  return hold;
}

ChangeHold ChangeHold::take(const std::filesystem::path &path, std::chrono::milliseconds wait) {
  std::error_code ec;
  ChangeHold hold = take(path, wait, ec);
  throwAt(ec, detail::pathText(path));
  return hold;
}

} // namespace lmolefio
