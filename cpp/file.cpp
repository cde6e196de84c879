// Reading: File, Stream and the iostream adapter over the extended table's contexts.
#include "state.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace lmolefio {

namespace detail {

namespace {

// Compared before the length of the header is judged, so a short file of another kind is reported
// as not_compound_file and not as header_truncated.
const unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr size_t kHeaderBytes = 512;
// The 32-bit contexts address positions up to 2^31 - 1.
constexpr uint64_t kLargest32 = INT32_MAX;
// The most one C read or write call is given.
constexpr size_t kChunk = size_t{1} << 30;

// Builds the value from the most significant byte down, walking backwards through a little-endian
// field. Bytes 09 00 at offset 30 of a little-endian header: k = 0 takes byte 31 (0), k = 1 takes
// byte 30, giving 9. h.little_endian must be set before the call, and a field may have at most 4
// bytes.
uint32_t fieldAt(const Header &h, size_t at, size_t bytes) {
  uint32_t value = 0;
  for (size_t k = 0; k < bytes; ++k) {
    const size_t from = h.little_endian ? at + bytes - 1 - k : at + k;
    value = (value << 8) | h.bytes[from];
  }
  return value;
}

// Expects h.bytes to hold the whole header. The byte order has to be settled first, since fieldAt
// depends on it for the fields that follow.
void parseHeader(Header &h) {
  // The byte order mark FFFE, read little-endian, marks a little-endian file.
  h.little_endian = (h.bytes[28] | (h.bytes[29] << 8)) == 0xFFFE;
  h.minor_version = static_cast<uint16_t>(fieldAt(h, 24, 2));
  h.major_version = static_cast<uint16_t>(fieldAt(h, 26, 2));
  h.sector_shift = fieldAt(h, 30, 2);
  h.mini_sector_shift = fieldAt(h, 32, 2);
  // A shift of 9 gives 512 and one of 12 gives 4096. The field is 16 bits wide, so a damaged
  // header can hold a shift of 64 or more, which C++ leaves undefined; from 32 up the size is
  // recorded as 0 instead.
  h.sector_size = h.sector_shift < 32 ? uint64_t{1} << h.sector_shift : 0;
  h.mini_sector_size = h.mini_sector_shift < 32 ? uint64_t{1} << h.mini_sector_shift : 0;
  h.directory_sectors = fieldAt(h, 40, 4);
  h.fat_sectors = fieldAt(h, 44, 4);
  h.first_directory_sector = fieldAt(h, 48, 4);
  h.transaction_signature = fieldAt(h, 52, 4);
  h.mini_stream_cutoff = fieldAt(h, 56, 4);
  h.first_mini_fat_sector = fieldAt(h, 60, 4);
  h.mini_fat_sectors = fieldAt(h, 64, 4);
  h.first_difat_sector = fieldAt(h, 68, 4);
  h.difat_sectors = fieldAt(h, 72, 4);
}

// For a status already known to be a failure: 0 would come out as corrupt, like the other codes
// not listed here.
std::error_code infoError(int32_t status) {
  switch (status) {
  case OLEERR_NOMEMORY:
    return errc::no_memory;
  case OLEERR_BADARG:
    return errc::bad_argument;
  default:
    return errc::corrupt;
  }
}

// Opens a context of any size over state.input's 64-bit object.
void openWide(FileState &state, std::error_code &ec) {
  OLEIo64 *io = state.input.io64;
  // Starting at -1 lets a failed seek and a failed read end in the same io_error below.
  int64_t got = -1;
  if (io->seek(io, 0, 0) == 0)
    got = io->read(io, state.header.bytes.data(), static_cast<int32_t>(kHeaderBytes));
  if (got < 0) {
    ec = errc::io_error;
    return;
  }
  // Five bytes of input are not_compound_file, whatever they hold; 100 bytes that begin with the
  // signature pass this test and become header_truncated at the next one.
  if (got < static_cast<int64_t>(sizeof kSignature) ||
      std::memcmp(state.header.bytes.data(), kSignature, sizeof kSignature) != 0) {
    ec = errc::not_compound_file;
    return;
  }
  if (got < static_cast<int64_t>(kHeaderBytes)) {
    ec = errc::header_truncated;
    return;
  }
  const int32_t status = tables().ext.iOLEextOpen64(io, &state.heap, &state.doc);
  if (status != 0) {
    // ~FileState closes the document whenever doc is set, so a failed open must leave it null.
    state.doc = nullptr;
    ec = status == OLEERR_NOMEMORY ? errc::no_memory : errc::corrupt;
    return;
  }
  parseHeader(state.header);
  const int64_t size = io->size(io);
  state.header.file_size = size > 0 ? static_cast<uint64_t>(size) : 0;
  // A shift of 12 means 4096-byte sectors, the mark of a version 4 file; entryFromInfo relies on
  // this flag to decide how much of a stored size counts.
  state.wide = state.header.sector_shift == 12;
}

// Opens the document behind state.input, whose I/O object is not yet open.
void openDocument(FileState &state, std::error_code &ec) {
  // The two kinds of I/O object exclude each other here: with a 64-bit one present the 32-bit
  // pointer is not looked at.
  if (state.input.io64 != nullptr)
    return openWide(state, ec);
  OLEIoObject *io = state.input.io;
  // Cleared so that lastSystemError cannot pick up the leftover of an earlier call if open fails
  // without setting errno.
  errno = 0;
  // Opened here first to tell a file that cannot be opened from one that is not a compound
  // file; the library's own open then finds the object ready.
  if (!io->open(io)) {
    ec = lastSystemError();
    return;
  }
  int32_t got = 0;
  if (io->seek(io, 0, 0))
    got = io->read(io, state.header.bytes.data(), static_cast<int32_t>(kHeaderBytes));
  if (got < static_cast<int32_t>(sizeof kSignature) ||
      std::memcmp(state.header.bytes.data(), kSignature, sizeof kSignature) != 0) {
    // There is no document yet, and ~FileState closes the I/O object by way of the document, so
    // the two early exits close it themselves.
    io->close(io);
    ec = errc::not_compound_file;
    return;
  }
  if (got < static_cast<int32_t>(kHeaderBytes)) {
    io->close(io);
    ec = errc::header_truncated;
    return;
  }
  state.doc = tables().ole.pOLEopen(io, &state.heap);
  if (state.doc == nullptr) {
    ec = errc::corrupt; // the failed open closed the object
    return;
  }
  parseHeader(state.header);
  // The size was found when the Input was made; the header itself records none.
  state.header.file_size = state.input.size;
  state.wide = state.header.sector_shift == 12;
}

// The allocator is set up before anything is opened, because the document is opened with a pointer
// to state->heap. The state lives behind a shared pointer, so that address holds while File
// objects are moved and while Streams share the state.
std::shared_ptr<FileState> newState() {
  auto state = std::make_shared<FileState>();
  oleHostHeapAllocatorInit(&state->heap);
  return state;
}

} // namespace

// The ownership mark chooses the matching pair of delete functions. An I/O object borrowed from
// the caller carries neither mark and is merely forgotten, so the caller still has to dispose of
// it.
void Input::release() {
  if (own == Ownership::file) {
    oleHostFileIoDelete(io);
    oleHostFileIo64Delete(io64);
  } else if (own == Ownership::memory) {
    oleHostMemIoDelete(io);
    oleHostMemIo64Delete(io64);
  }
  io = nullptr;
  io64 = nullptr;
}

// One slot stands for the whole group: iOLEextOpen64 and the stream open, read, size and seek
// functions are called after this test without a check of their own.
bool haveWideReading() {
  return OLE_EXT_HAS_SLOT(tables().extFilled, iOLEextStreamClose);
}

// Makes the I/O object for a path, 64-bit when wide is set and 32-bit otherwise. Every failure is
// found before there is a live object, so an Input returned with ec set owns nothing and needs no
// release.
Input fileInput(const std::filesystem::path &path, bool wide, std::error_code &ec) {
  namespace fs = std::filesystem;
  Input in;
  std::error_code fec;
  const fs::file_status status = fs::status(path, fec);
  // The system's own reason where it gave one (ENOTDIR, EACCES, ...).
  if (fec)
    return failWith(ec, std::error_code(fec.value(), std::generic_category()), in);
  // Reached when the missing file shows in the type alone and fec stayed clear.
  if (status.type() == fs::file_type::not_found)
    return failWith(ec, std::make_error_code(std::errc::no_such_file_or_directory), in);
  // Refused by name here, since on POSIX systems a directory can be opened for reading and would
  // fail later with a less telling error.
  if (fs::is_directory(status))
    return failWith(ec, std::make_error_code(std::errc::is_a_directory), in);
  if (wide) {
    // Lets a null result be read two ways: with errno set the system refused the file, with errno
    // still 0 memory ran out.
    errno = 0;
    in.io64 = newFileIo64(path, OLE_HOST_READ);
    if (in.io64 == nullptr)
      return failWith(ec, errno != 0 ? lastSystemError() : make_error_code(errc::no_memory), in);
    // The object measured the file it opened: no second look at the path.
    if (fs::is_regular_file(status)) {
      const int64_t size = in.io64->size(in.io64);
      in.size = size > 0 ? static_cast<uint64_t>(size) : 0;
    }
  } else {
    // A size is asked of regular files alone; file_size reports an error for things such as pipes,
    // which would stop them from being opened at all.
    if (fs::is_regular_file(status)) {
      in.size = fs::file_size(path, fec);
      if (fec)
        return failWith(ec, fec, in);
      // A file of 2147483647 bytes still passes, one of 2147483648 does not, because 32-bit
      // positions end there.
      if (in.size > kLargest32)
        return failWith(ec, make_error_code(errc::too_large), in);
    }
    in.io = newFileIo(path, OLE_HOST_READ);
    if (in.io == nullptr)
      return failWith(ec, make_error_code(errc::no_memory), in);
  }
  // Set last, when the object exists, so that release() deletes it with the functions for file
  // objects.
  in.own = Ownership::file;
  return in;
}

Input memoryInput(const void *data, size_t size, bool wide, std::error_code &ec) {
  Input in;
  // The limit concerns the 32-bit object alone; with wide set, the size goes through unchecked.
  if (!wide && size > kLargest32)
    return failWith(ec, make_error_code(errc::too_large), in);
  // A null pointer is accepted together with size 0, as an empty input.
  if (data == nullptr && size != 0)
    return failWith(ec, make_error_code(errc::bad_argument), in);
  if (wide)
    in.io64 = oleHostMemIo64New(data, size);
  else
    in.io = oleHostMemIoNew(data, size);
  if (in.io == nullptr && in.io64 == nullptr)
    return failWith(ec, make_error_code(errc::no_memory), in);
  in.own = Ownership::memory;
  in.size = size;
  return in;
}

// The document goes first because it works through the I/O object that release() then deletes.
// Streams hold a shared pointer to this state, so this runs after the last of them is gone, even
// if the File went earlier.
FileState::~FileState() {
  if (doc != nullptr)
    tables().ole.iOLEclose(doc); // closes a 32-bit I/O object too; a 64-bit one is ours
  input.release();
}

// Undoes whichever way open_stream took: a wide handle, the File's own context, or a clone. The
// member file is destroyed after this body, so the document is still open during these calls.
StreamState::~StreamState() {
  if (handle != nullptr) {
    tables().ext.iOLEextStreamClose(handle);
    return;
  }
  // Neither handle nor context: opening failed before anything was acquired, or the failure path
  // cleared both.
  if (doc == nullptr)
    return;
  const OLEInterface &ole = tables().ole;
  // Closed before the context is passed on: a context has one open stream, and once mainBusy is
  // false the next open_stream takes the File's own context again.
  ole.iOLEcloseStream(doc, "");
  if (clone)
    ole.iOLErelease(doc); // the parent's I/O object stays open
  else
    file->mainBusy = false;
}

// Copies the library's record into an Entry. The index and generation are not known here; entryOf
// adds them.
Entry entryFromInfo(const OLEEntryInfo &info, bool wide) {
  Entry e;
  e.name = info.name;
  // Bounded by the array, so a count from a damaged entry cannot lead the copy past its end.
  const uint32_t count = std::min<uint32_t>(info.nameUnitCount, OLE_EXT_NAME_UNITS);
  e.name_units.assign(info.nameUnits, info.nameUnits + count);
  // What the stored length covers, but for the terminating 0 it counts.
  uint32_t covered = std::min<uint32_t>(info.nameLength, 2 * OLE_EXT_NAME_UNITS) / 2;
  if (covered > 0 && info.nameUnits[covered - 1] == 0)
    --covered;
  e.raw_name.assign(info.nameUnits, info.nameUnits + covered);
  e.type = static_cast<entry_type>(info.type);
  // The value as stored stays available here, whereas size is filled for streams alone and judged
  // by version: a stored 0x100000200 gives size 0x200 in a version 3 file and 0x100000200 in a
  // version 4 one.
  e.stored_size = info.size;
  // Version 3 files may hold anything in a size's high half; only version 4 sizes use it.
  if (info.type == OLE_TYPE_STREAM)
    e.size = wide ? info.size : info.size & 0xFFFFFFFFu;
  std::memcpy(e.class_id.data(), info.clsid, e.class_id.size());
  e.state_bits = info.stateBits;
  // Both the raw FILETIME numbers and the converted times are kept, so a caller can still get at
  // the exact stored value.
  e.created_filetime = info.creationTime;
  e.modified_filetime = info.modifiedTime;
  e.created = from_filetime(info.creationTime);
  e.modified = from_filetime(info.modifiedTime);
  e.left = info.left;
  e.right = info.right;
  e.child = info.child;
  e.start_sector = info.startSector;
  e.color = info.color;
  return e;
}

// Asked after a stream failed to open, to find out what is wrong with its sector chain. Without
// the chain function in the library, the starting value OLE_CHAIN_SHORT stands and the answer is
// the general stream_damaged.
std::error_code chainError(OLEDocument *doc, int32_t index) {
  int32_t state = OLE_CHAIN_SHORT;
  if (OLE_EXT_HAS_SLOT(tables().extFilled, iOLEextStreamChain) &&
      tables().ext.iOLEextStreamChain(doc, index, &state) != 0)
    return errc::corrupt; // damage that is no chain's
  switch (state) {
  case OLE_CHAIN_LOOP:
    return errc::chain_loop;
  case OLE_CHAIN_OUT_OF_RANGE:
    return errc::chain_out_of_range;
  default:
    return errc::stream_damaged;
  }
}

} // namespace detail

using detail::failWith;
using detail::tables;
using detail::throwAt;
using detail::throwIf;

namespace {

Entry entryOf(const detail::FileState &state, int32_t index, std::error_code &ec) {
  ec.clear();
  OLEEntryInfo info;
  const int32_t status = tables().ext.iOLEextEntryInfo(state.doc, index, &info);
  if (status != 0)
    return failWith(ec, detail::infoError(status), Entry());
  Entry e = detail::entryFromInfo(info, state.wide);
  e.index = index;
  // Ties the entry to this state. staleUnless later compares the stamp, and refuses the entry when
  // it comes from another file or an earlier token.
  e.generation = state.token;
  return e;
}

// Every entry the trees reach, depth-first with paths (see File::walk).
std::vector<WalkEntry> walkOf(const detail::FileState &state, std::error_code &ec) {
  ec.clear();
  const OLEExtInterface &ext = tables().ext;
  // A negative count is treated like none. A readable file has at least its root at index 0, so an
  // empty table is reported as corrupt.
  const int32_t count = std::max<int32_t>(ext.iOLEextEntryCount(state.doc), 0);
  if (count <= 0)
    return failWith(ec, make_error_code(errc::corrupt), std::vector<WalkEntry>());
  // An index is marked when it is queued, not when it is visited. In a damaged file whose trees
  // loop or share an entry, an index is therefore pushed at most once, and the walk ends after
  // count entries at the latest.
  std::vector<bool> placed(static_cast<size_t>(count), false);
  std::vector<int32_t> indices(static_cast<size_t>(count));
  std::vector<WalkEntry> out;
  out.reserve(static_cast<size_t>(count));
  struct Pending {
    int32_t index;
    size_t parent; // in out; SIZE_MAX for the root
  };
  // A stack of entries still to visit. The parent is kept as a position in out, which stays right
  // while the vector grows.
  std::vector<Pending> pending{{0, SIZE_MAX}};
  placed[0] = true;
  while (!pending.empty()) {
    const Pending at = pending.back();
    pending.pop_back();
    WalkEntry item;
    item.entry = entryOf(state, at.index, ec);
    if (ec)
      return {};
    if (at.parent == SIZE_MAX) {
      item.path = "/";
    } else {
      const WalkEntry &parent = out[at.parent];
      item.depth = parent.depth + 1;
      // The root's path is "/" and would double the slash, so its children start from an empty
      // string: "/", then "/a", then "/a/b".
      item.path = (parent.depth == 0 ? std::string() : parent.path) + "/" +
                  escape_name(item.entry.name_units);
    }
    const size_t self = out.size();
    out.push_back(std::move(item));
    int32_t n = 0;
    // An entry whose children cannot be listed stays in the result as a leaf and the walk goes on,
    // while an entry that cannot be read ends the walk with an empty result.
    if (ext.iOLEextListChildren(state.doc, at.index, indices.data(), count, &n) != 0)
      n = 0;
    // Pushed backwards because the stack pops the last one first: children 3, 5, 8 go on as 8, 5,
    // 3, so 3 is visited first, with its whole subtree before 5.
    for (int32_t i = std::min(n, count); i > 0; --i) {
      const int32_t child = indices[static_cast<size_t>(i - 1)];
      if (!placed[static_cast<size_t>(child)]) {
        placed[static_cast<size_t>(child)] = true;
        pending.push_back({child, self});
      }
    }
  }
  return out;
}

// The path of the entry at index, found by walking the trees (for messages only: nothing else
// needs it); empty when no tree reaches it.
std::string pathOf(const detail::FileState &state, int32_t index) {
  // An error of this walk is dropped: the list is then empty and so is the path, and the error
  // being reported is not replaced by another.
  std::error_code ec;
  for (const WalkEntry &item : walkOf(state, ec))
    if (item.entry.index == index)
      return item.path;
  return {};
}

// An index says nothing outside the state it was read from, so callers test this before they use
// entry.index.
std::error_code staleUnless(const detail::FileState &state, const Entry &entry) {
  if (entry.generation != state.token)
    return errc::stale_entry;
  return {};
}

} // namespace

// ---- File ---------------------------------------------------------------------------------------

File::File() noexcept = default;
File::~File() = default;
// A File that was moved from holds no state and behaves as closed: calls with an error code give
// errc::closed, the plain getters give empty values.
File::File(File &&other) noexcept = default;
File &File::operator=(File &&other) noexcept = default;

// Builds the state step by step and puts it into a File after the last step succeeded. On an early
// return the local state is destroyed, and with it whatever document and I/O object it had by
// then.
File File::open(const std::filesystem::path &path, const OpenOptions &options,
                std::error_code &ec) {
  ec.clear();
  auto state = detail::newState();
  state->name = detail::pathText(path);
  // The 64-bit object is the first choice; c_interface, or a library without wide reading, leads
  // to the 32-bit one and its 2 GiB limit.
  state->input = detail::fileInput(path, !options.c_interface && detail::haveWideReading(), ec);
  if (ec)
    return File();
  detail::openDocument(*state, ec);
  if (ec)
    return File();
  File file;
  file.state_ = std::move(state);
  return file;
}

File File::open(const std::filesystem::path &path, std::error_code &ec) {
  return open(path, OpenOptions{}, ec);
}

File File::open(const std::filesystem::path &path) {
  return open(path, OpenOptions{});
}

File File::open(const void *data, std::size_t size) {
  return open(data, size, OpenOptions{});
}

File File::open(const std::filesystem::path &path, const OpenOptions &options) {
  std::error_code ec;
  File file = open(path, options, ec);
  // After a failure the File is empty and knows no name, so the path argument names the file in
  // the message.
  throwAt(ec, detail::pathText(path));
  return file;
}

// Works like opening by path, except that the state gets no name, so later messages start at the
// entry's path.
File File::open(const void *data, std::size_t size, const OpenOptions &options,
                std::error_code &ec) {
  ec.clear();
  auto state = detail::newState();
  state->input =
      detail::memoryInput(data, size, !options.c_interface && detail::haveWideReading(), ec);
  if (ec)
    return File();
  detail::openDocument(*state, ec);
  if (ec)
    return File();
  File file;
  file.state_ = std::move(state);
  return file;
}

File File::open(const void *data, std::size_t size, std::error_code &ec) {
  return open(data, size, OpenOptions{}, ec);
}

File File::open(const void *data, std::size_t size, const OpenOptions &options) {
  std::error_code ec;
  File file = open(data, size, options, ec);
  throwIf(ec);
  return file;
}

// Opens over the caller's 32-bit object, which must outlive the File and its Streams. pOLEopen
// opens the object itself, and whatever makes it fail is reported as corrupt, without the finer
// reasons openDocument gives.
File File::open(OLEIoObject &io, std::error_code &ec) {
  ec.clear();
  auto state = detail::newState();
  state->input.io = &io;
  state->doc = tables().ole.pOLEopen(&io, &state->heap);
  if (state->doc == nullptr)
    return failWith(ec, make_error_code(errc::corrupt), File());
  // The reader seeks before every read, so the header may be read again here.
  int32_t got = 0;
  if (io.seek(&io, 0, 0))
    got =
        io.read(&io, state->header.bytes.data(), static_cast<int32_t>(state->header.bytes.size()));
  // The document is already in the state, so giving up here still closes it through ~FileState.
  if (got != static_cast<int32_t>(state->header.bytes.size()))
    return failWith(ec, make_error_code(errc::io_error), File());
  detail::parseHeader(state->header);
  // Seeking to the end and asking for the position is how the size is found, as this interface is
  // given no size up front.
  if (io.seek(&io, 0, 2)) {
    const int32_t end = io.tell(&io);
    state->header.file_size = end > 0 ? static_cast<uint64_t>(end) : 0;
  }
  state->wide = state->header.sector_shift == 12;
  File file;
  file.state_ = std::move(state);
  return file;
}

File File::open(OLEIoObject &io) {
  std::error_code ec;
  File file = open(io, ec);
  throwIf(ec);
  return file;
}

File File::open(OLEIo64 &io, std::error_code &ec) {
  ec.clear();
  // The 32-bit functions cannot read through an OLEIo64, so without wide reading there is nothing
  // to fall back on.
  if (!detail::haveWideReading())
    return failWith(ec, make_error_code(errc::bad_state), File());
  auto state = detail::newState();
  state->input.io64 = &io; // borrowed: released by nobody here
  detail::openDocument(*state, ec);
  if (ec)
    return File();
  File file;
  file.state_ = std::move(state);
  return file;
}

File File::open(OLEIo64 &io) {
  std::error_code ec;
  File file = open(io, ec);
  throwIf(ec);
  return file;
}

const Header &File::header() const noexcept {
  // The result is a reference, so a closed File needs an object that outlives the call.
  static const Header none{};
  return state_ ? state_->header : none;
}

const std::string &File::file_name() const noexcept {
  static const std::string none;
  return state_ ? state_->name : none;
}

std::int32_t File::entry_count() const noexcept {
  return state_ ? std::max<int32_t>(tables().ext.iOLEextEntryCount(state_->doc), 0) : 0;
}

Entry File::entry(std::int32_t index, std::error_code &ec) const {
  ec.clear();
  if (!state_)
    return failWith(ec, make_error_code(errc::closed), Entry());
  return entryOf(*state_, index, ec);
}

Entry File::entry(std::int32_t index) const {
  std::error_code ec;
  Entry e = entry(index, ec);
  // No path is known for a bare index, so the message reads "entry N".
  throwAt(ec, file_name(), {}, index);
  return e;
}

std::vector<Entry> File::children(const Entry &storage, std::error_code &ec) const {
  ec.clear();
  if (!state_)
    return failWith(ec, make_error_code(errc::closed), std::vector<Entry>());
  // Comes before the type test: a stale entry should be reported as such, whatever type it had
  // when it was read.
  if ((ec = staleUnless(*state_, storage)))
    return {};
  if (!storage.is_storage())
    return failWith(ec, make_error_code(errc::not_a_storage), std::vector<Entry>());
  const OLEExtInterface &ext = tables().ext;
  // Room for as many indices as the file has entries, so that one storage's children fit.
  std::vector<int32_t> indices(static_cast<size_t>(entry_count()));
  int32_t n = 0;
  if (ext.iOLEextListChildren(state_->doc, storage.index, indices.data(),
                              static_cast<int32_t>(indices.size()), &n) != 0)
    return failWith(ec, make_error_code(errc::bad_argument), std::vector<Entry>());
  std::vector<Entry> out;
  out.reserve(static_cast<size_t>(n));
  // The second bound keeps the loop inside the buffer even if the library reports more children
  // than it had room for.
  for (int32_t i = 0; i < n && i < static_cast<int32_t>(indices.size()); ++i) {
    out.push_back(entry(indices[static_cast<size_t>(i)], ec));
    if (ec)
      return {};
  }
  return out;
}

std::vector<Entry> File::children(const Entry &storage) const {
  std::error_code ec;
  std::vector<Entry> out = children(storage, ec);
  // The path is looked up for the message by walking the trees. For a stale entry that is skipped,
  // because its index may by now belong to something else.
  if (ec)
    throw error(ec, file_name(),
                state_ && ec != errc::stale_entry ? pathOf(*state_, storage.index) : std::string(),
                storage.index);
  return out;
}

std::vector<WalkEntry> File::walk(std::error_code &ec) const {
  ec.clear();
  if (!state_)
    return failWith(ec, make_error_code(errc::closed), std::vector<WalkEntry>());
  return walkOf(*state_, ec);
}

std::vector<WalkEntry> File::walk() const {
  std::error_code ec;
  std::vector<WalkEntry> out = walk(ec);
  throwAt(ec, file_name());
  return out;
}

Entry File::find(const std::vector<std::string> &names, std::error_code &ec) const {
  ec.clear();
  if (!state_)
    return failWith(ec, make_error_code(errc::closed), Entry());
  // These pointers borrow the text of names, which stays unchanged until the lookup is done.
  std::vector<const char *> pointers;
  for (const std::string &name : names)
    pointers.push_back(name.c_str());
  int32_t index = -1;
  const int32_t status =
      tables().ext.iOLEextFindPath(state_->doc, pointers.empty() ? nullptr : pointers.data(),
                                   static_cast<int32_t>(pointers.size()), &index);
  // A name the library refuses (too long, not UTF-8) names nothing stored.
  if (status == OLEERR_NOTFOUND || status == OLEERR_BADARG)
    return failWith(ec, make_error_code(errc::not_found), Entry());
  if (status != 0)
    return failWith(ec, detail::infoError(status), Entry());
  return entry(index, ec);
}

namespace {

// The path a list of UTF-8 names spells, for messages.
std::string pathText(const std::vector<std::string> &names) {
  std::vector<units> unitNames;
  // A name that is not UTF-8 must not hide the error being reported, so failures of the conversion
  // are ignored and the path is spelled as well as it can be.
  std::error_code ignored;
  for (const std::string &name : names)
    unitNames.push_back(from_utf8(name, ignored));
  return join_path(unitNames);
}

} // namespace

Entry File::find(const std::vector<std::string> &names) const {
  std::error_code ec;
  Entry e = find(names, ec);
  if (ec)
    throw error(ec, file_name(), pathText(names), -1);
  return e;
}

// Splits the path into names of UTF-16 units, then turns them back into UTF-8, the form the
// library's lookup takes. A malformed path fails in split_path, before the file is consulted.
Entry File::find(std::string_view path, std::error_code &ec) const {
  const std::vector<units> parts = split_path(path, ec);
  if (ec)
    return Entry();
  std::vector<std::string> names;
  for (const units &part : parts)
    names.push_back(to_utf8(part));
  return find(names, ec);
}

Entry File::find(std::string_view path) const {
  std::error_code ec;
  Entry e = find(path, ec);
  throwAt(ec, file_name(), path);
  return e;
}

// The error code is dropped, so a closed File and a malformed path answer false just like a
// missing entry.
bool File::exists(std::string_view path) const {
  std::error_code ec;
  return static_cast<bool>(find(path, ec));
}

// Opens the stream over a handle of its own if the library has wide reading, otherwise over a
// context that allows one open stream. The new Stream shares the file's state, so it stays usable
// after the File is destroyed.
Stream File::open_stream(const Entry &entry, std::error_code &ec) const {
  ec.clear();
  if (!state_)
    return failWith(ec, make_error_code(errc::closed), Stream());
  if ((ec = staleUnless(*state_, entry)))
    return Stream();
  if (!entry.is_stream())
    return failWith(ec, make_error_code(errc::not_a_stream), Stream());
  const OLEInterface &ole = tables().ole;
  auto stream = std::make_unique<detail::StreamState>();
  stream->file = state_;
  stream->entry = entry;
  if (detail::haveWideReading()) {
    const int32_t status =
        tables().ext.iOLEextStreamOpen(state_->doc, entry.index, &stream->handle);
    if (status != 0) {
      // With handle and doc null, ~StreamState has nothing to close.
      stream->handle = nullptr;
      stream->doc = nullptr;
      stream->file = nullptr;
      return failWith(ec,
                      status == OLEERR_NOMEMORY ? make_error_code(errc::no_memory)
                      : status == OLEERR_BADARG ? make_error_code(errc::not_found)
                                                : detail::chainError(state_->doc, entry.index),
                      Stream());
    }
    // The size the library gives for the open stream replaces the one in the entry, because read
    // and seek take their limit from entry.size. A negative answer leaves the entry's value.
    const int64_t size = tables().ext.iOLEextStreamSize(stream->handle);
    if (size >= 0)
      stream->entry.size = static_cast<uint64_t>(size);
    return Stream(std::move(stream));
  }
  // A context has one open stream: the first Stream reads through the File's own, the others
  // through clones of it, which share its I/O object.
  if (!state_->mainBusy) {
    stream->doc = state_->doc;
    state_->mainBusy = true;
  } else {
    stream->doc = ole.pOLEclone(state_->doc);
    if (stream->doc == nullptr) {
      stream->file = nullptr;
      return failWith(ec, make_error_code(errc::no_memory), Stream());
    }
    // Must be set before the stream is opened below: if that fails, ~StreamState runs and needs
    // the flag to release the clone, or else to clear mainBusy on the File's own context.
    stream->clone = true;
  }
  if (!tables().ext.iOLEextOpenStream(stream->doc, entry.index))
    return failWith(ec, detail::chainError(state_->doc, entry.index), Stream());
  return Stream(std::move(stream));
}

Stream File::open_stream(const Entry &entry) const {
  std::error_code ec;
  Stream s = open_stream(entry, ec);
  if (ec)
    throw error(ec, file_name(),
                state_ && ec != errc::stale_entry ? pathOf(*state_, entry.index) : std::string(),
                entry.index);
  return s;
}

Stream File::open_stream(std::string_view path, std::error_code &ec) const {
  const Entry e = find(path, ec);
  if (ec)
    return Stream();
  Stream s = open_stream(e, ec);
  // Remembering the path spares throwFor a walk through the trees when a later read fails.
  if (s)
    s.state_->path = std::string(path);
  return s;
}

Stream File::open_stream(std::string_view path) const {
  std::error_code ec;
  Stream s = open_stream(path, ec);
  throwAt(ec, file_name(), path);
  return s;
}

std::vector<std::uint8_t> File::read_all(std::string_view path, std::error_code &ec) const {
  Stream s = open_stream(path, ec);
  if (ec)
    return {};
  // On damage the bytes read so far are returned along with ec, so an error does not mean an empty
  // result.
  return s.read_all(ec);
}

std::vector<std::uint8_t> File::read_all(std::string_view path) const {
  std::error_code ec;
  std::vector<std::uint8_t> bytes = read_all(path, ec);
  throwAt(ec, file_name(), path);
  return bytes;
}

std::vector<std::uint8_t> File::read_all(const Entry &stream, std::error_code &ec) const {
  Stream s = open_stream(stream, ec);
  if (ec)
    return {};
  return s.read_all(ec);
}

std::vector<std::uint8_t> File::read_all(const Entry &stream) const {
  // Both calls throw by themselves, each naming the file and the entry.
  return open_stream(stream).read_all();
}

OLEDocument *File::native_handle() const noexcept {
  return state_ ? state_->doc : nullptr;
}

// ---- Stream -------------------------------------------------------------------------------------

Stream::Stream() noexcept = default;
Stream::~Stream() = default;
Stream::Stream(Stream &&other) noexcept = default;
Stream &Stream::operator=(Stream &&other) noexcept = default;
Stream::Stream(std::unique_ptr<detail::StreamState> state) noexcept : state_(std::move(state)) {}

namespace {

// Throws what ec says about the stream in state, naming its file and path.
void throwFor(const std::error_code &ec, detail::StreamState *state) {
  if (!ec)
    return;
  if (state == nullptr)
    throw error(ec);
  // A stream opened by its Entry: the path is looked for once, when a message needs it.
  if (state->path.empty() && state->file)
    state->path = pathOf(*state->file, state->entry.index);
  throw error(ec, state->file ? state->file->name : std::string(), state->path, state->entry.index);
}

} // namespace

// Delivers as much of length as the stream still has, and moves the position by it. At the end it
// returns 0 with ec clear; a count below what the size promises comes with ec set, which is how a
// caller tells the end from damage.
std::size_t Stream::read(void *buffer, std::size_t length, std::error_code &ec) noexcept {
  ec.clear();
  if (!state_)
    return failWith(ec, make_error_code(errc::closed), size_t{0});
  detail::StreamState &s = *state_;
  const uint64_t size = s.entry.size;
  // Tested before the buffer, so a null buffer is accepted when there is nothing to copy.
  if (s.position >= size || length == 0)
    return 0;
  if (buffer == nullptr)
    return failWith(ec, make_error_code(errc::bad_argument), size_t{0});
  // With size 1000, position 900 and length 4096, want is 100.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(length, size - s.position));
  size_t got = 0;
  bool failed = false;
  while (got < want) {
    // The cap of 2^30 also makes the cast to uint32_t for lOLEread lossless.
    const size_t chunk = std::min(want - got, detail::kChunk);
    char *at = static_cast<char *>(buffer) + got;
    const int64_t n = s.handle != nullptr
                          ? tables().ext.iOLEextStreamRead(s.handle, at, chunk)
                          : tables().ole.lOLEread(s.doc, at, static_cast<uint32_t>(chunk));
    // Kept for after the loop, where a negative result becomes io_error and a mere shortfall
    // stream_damaged.
    failed = n < 0;
    if (n <= 0)
      break;
    got += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < chunk)
      break;
  }
  // Bytes that arrived before a failure count as read, so the next call goes on behind them.
  s.position += got;
  // Short of the size: the chain ends early (or the file cannot be read there).
  if (got < want)
    ec = failed ? errc::io_error : errc::stream_damaged;
  return got;
}

std::size_t Stream::read(void *buffer, std::size_t length) {
  std::error_code ec;
  const size_t got = read(buffer, length, ec);
  // When this throws, the count is lost to the caller, though the position has already moved past
  // the bytes delivered.
  throwFor(ec, state_.get());
  return got;
}

std::vector<std::uint8_t> Stream::read_all(std::error_code &ec) {
  ec.clear();
  if (!state_)
    return failWith(ec, make_error_code(errc::closed), std::vector<std::uint8_t>());
  // Reading starts at the present position, not at the beginning. Capping the position at the size
  // keeps the unsigned subtraction from wrapping.
  const uint64_t left = state_->entry.size - std::min(state_->position, state_->entry.size);
  std::vector<std::uint8_t> bytes(static_cast<size_t>(left));
  // Cuts the vector to what arrived, so bytes read before the damage are returned without a tail
  // of zeros.
  bytes.resize(read(bytes.data(), bytes.size(), ec));
  return bytes;
}

std::vector<std::uint8_t> Stream::read_all() {
  std::error_code ec;
  std::vector<std::uint8_t> bytes = read_all(ec);
  throwFor(ec, state_.get());
  return bytes;
}

// Goes to a position between 0 and the size. In a stream of 100 bytes at position 40, moving by
// -50 from the current position would give -10 and is refused, while 20 past the end gives 120 and
// is cut to 100. After bad_argument the position is unchanged.
std::uint64_t Stream::seek(std::int64_t offset, std::ios_base::seekdir from,
                           std::error_code &ec) noexcept {
  ec.clear();
  if (!state_)
    return failWith(ec, make_error_code(errc::closed), uint64_t{0});
  detail::StreamState &s = *state_;
  const int64_t size = static_cast<int64_t>(s.entry.size);
  const int64_t base = from == std::ios_base::cur   ? static_cast<int64_t>(s.position)
                       : from == std::ios_base::end ? size
                                                    : 0;
  // The second half tests for overflow by subtraction, before the sum is formed.
  if ((offset < 0 && base + offset < 0) || (offset > 0 && offset > INT64_MAX - base))
    return failWith(ec, make_error_code(errc::bad_argument), s.position);
  const int64_t target = std::min(base + offset, size);
  if (s.handle != nullptr) {
    // The recorded position changes after the handle has moved, so a failed seek leaves the two in
    // agreement.
    if (tables().ext.iOLEextStreamSeek(s.handle, target, 0) < 0)
      return failWith(ec, make_error_code(errc::io_error), s.position);
    s.position = static_cast<uint64_t>(target);
    return s.position;
  }
  // lOLEseek takes an int32_t, so a larger target has to be turned away before the cast.
  if (static_cast<uint64_t>(target) > detail::kLargest32)
    return failWith(ec, make_error_code(errc::too_large), s.position);
  s.position = static_cast<uint64_t>(target);
  // The position may have no sector in a damaged file; the stream is then there, unreadable.
  if (tables().ole.lOLEseek(s.doc, static_cast<int32_t>(target), 0) < 0)
    ec = errc::stream_damaged;
  return s.position;
}

std::uint64_t Stream::seek(std::int64_t offset, std::ios_base::seekdir from) {
  std::error_code ec;
  const uint64_t at = seek(offset, from, ec);
  throwFor(ec, state_.get());
  return at;
}

std::uint64_t Stream::tell() const noexcept {
  return state_ ? state_->position : 0;
}
std::uint64_t Stream::size() const noexcept {
  return state_ ? state_->entry.size : 0;
}

const Entry &Stream::entry() const noexcept {
  static const Entry none{};
  return state_ ? state_->entry : none;
}

const std::string &Stream::file_name() const noexcept {
  static const std::string none;
  return state_ && state_->file ? state_->file->name : none;
}

// Empty for a stream opened by its Entry, until an error makes throwFor look the path up.
const std::string &Stream::path() const noexcept {
  static const std::string none;
  return state_ ? state_->path : none;
}

// ---- iostreams ----------------------------------------------------------------------------------

StreamBuf::StreamBuf(Stream stream, std::size_t buffer_size)
    : stream_(std::move(stream)), buffer_(std::max<size_t>(buffer_size, 1)) {
  // An empty get area makes the first read call underflow. The buffer holds at least one byte, so
  // underflow has room to fill even when a size of 0 was asked for.
  setg(buffer_.data(), buffer_.data(), buffer_.data());
}

// Records the error and reports it to the owning istream, if there is one. pending_ is cleared
// first because the throw below leaves the function early.
void StreamBuf::damaged(std::error_code ec) {
  error_ = ec;
  pending_.clear();
  if (owner_ == nullptr)
    return;
  // Thrown only to a stream that asked for it; istream's operations pass it on as it is.
  if ((owner_->exceptions() & std::ios_base::badbit) != 0)
    throw std::ios_base::failure(
        lmolefio::error(ec, stream_.file_name(), stream_.path(), stream_.entry().index).what(), ec);
  // badbit sets damage apart from the ordinary end of the stream, which underflow signals by eof
  // alone.
  owner_->setstate(std::ios_base::badbit);
}

StreamBuf::int_type StreamBuf::underflow() {
  if (gptr() < egptr())
    return traits_type::to_int_type(*gptr());
  if (pending_) {
    damaged(pending_);
    return traits_type::eof();
  }
  std::error_code ec;
  // Suppose a 4096-byte buffer and a chain that breaks after 5120 bytes: the first fill brings
  // 4096, the second 1024 with the error stored in pending_, and the third call reports it.
  const size_t n = stream_.read(buffer_.data(), buffer_.size(), ec);
  if (n == 0) {
    if (ec)
      damaged(ec);
    return traits_type::eof();
  }
  // Bytes before the damage are handed over; the damage comes with the next read.
  pending_ = ec;
  setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
  return traits_type::to_int_type(*gptr());
}

std::streamsize StreamBuf::showmanyc() {
  // The standard calls this when the get area is empty, so what the Stream has left is all there
  // is. The -1 says that no more characters will come.
  const uint64_t left = stream_.size() - std::min(stream_.tell(), stream_.size());
  if (left == 0)
    return -1;
  return static_cast<std::streamsize>(std::min<uint64_t>(left, PTRDIFF_MAX));
}

// Empties the buffer first, then reads directly or refills. For n = 10000 with 100 bytes buffered
// and a 4096-byte buffer, 100 are copied and the other 9900 are read straight into s.
std::streamsize StreamBuf::xsgetn(char *s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    const std::streamsize buffered = egptr() - gptr();
    if (buffered > 0) {
      const std::streamsize take = std::min(buffered, n - done);
      std::memcpy(s + done, gptr(), static_cast<size_t>(take));
      gbump(static_cast<int>(take));
      done += take;
      continue;
    }
    // Large reads go straight to the caller.
    if (!pending_ && static_cast<size_t>(n - done) >= buffer_.size()) {
      std::error_code ec;
      const size_t got = stream_.read(s + done, static_cast<size_t>(n - done), ec);
      done += static_cast<std::streamsize>(got);
      if (ec)
        damaged(ec); // the count comes back short: the read that met the damage reports it
      // Stream::read already gives all it can in one call, so a short count is the end or damage,
      // and asking again would bring nothing.
      break;
    }
    if (traits_type::eq_int_type(underflow(), traits_type::eof()))
      break;
  }
  return done;
}

StreamBuf::pos_type StreamBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                       std::ios_base::openmode mode) {
  if ((mode & std::ios_base::in) == 0)
    return pos_type(off_type(-1));
  const off_type buffered = egptr() - gptr();
  // The Stream is ahead of the reader by the bytes still buffered: at 4096 with 4000 unread, the
  // reader is at 96.
  const off_type here = static_cast<off_type>(stream_.tell()) - buffered;
  // This is what tellg asks; answering before the reset below keeps the buffered bytes.
  if (dir == std::ios_base::cur && off == 0)
    return pos_type(here);
  std::error_code ec;
  // A relative move is turned into an absolute one, since the Stream would count from its own
  // position, which is further on.
  const uint64_t at = dir == std::ios_base::cur ? stream_.seek(here + off, std::ios_base::beg, ec)
                                                : stream_.seek(off, dir, ec);
  // The buffered bytes belong to the old position, and so does the error waiting behind them; both
  // are dropped.
  setg(buffer_.data(), buffer_.data(), buffer_.data());
  pending_.clear();
  if (ec) {
    error_ = ec;
    return pos_type(off_type(-1));
  }
  return pos_type(static_cast<off_type>(at));
}

StreamBuf::pos_type StreamBuf::seekpos(pos_type pos, std::ios_base::openmode mode) {
  return seekoff(off_type(pos), std::ios_base::beg, mode);
}

IStream::IStream(Stream stream, std::size_t buffer_size)
    : std::istream(nullptr), buf_(std::move(stream), buffer_size) {
  // buf_ is a member and does not exist yet when the base is constructed, so the base starts
  // without a buffer, which sets badbit. Installing the buffer here clears that state again.
  rdbuf(&buf_);
  // Gives the buffer its owner; without one, damaged() could set no badbit and would merely record
  // the error.
  buf_.report_to(this);
}

// ---- Checking -----------------------------------------------------------------------------------

namespace {

// Tested apart from haveWideReading, because the checker is a slot of its own.
bool haveWideCheck() {
  return OLE_EXT_HAS_SLOT(tables().extFilled, iOLEextCheckFile64);
}

// ec is an input as well: callers make the Input in the same call, and a failure there arrives
// here with nothing to release.
std::vector<Finding> checkInput(detail::Input in, std::error_code &ec) {
  if (ec)
    return {};
  OLEAllocator heap;
  oleHostHeapAllocatorInit(&heap);
  std::vector<Finding> out;
  int32_t count = 0;
  int32_t status;
  if (in.io64 != nullptr) {
    OLECheckFindingEx *found = nullptr;
    status = tables().ext.iOLEextCheckFile64(in.io64, &heap, &found, &count);
    // Findings are copied on success alone, but the array is freed whenever there is one, through
    // the allocator the library was given.
    for (int32_t i = 0; status == 0 && i < count; ++i) {
      const OLECheckFindingEx &f = found[i];
      Finding finding;
      finding.kind = static_cast<OLECheckKind>(f.kind);
      finding.severity = static_cast<OLECheckSeverity>(f.severity);
      finding.entry = f.entry;
      finding.sector = f.sector;
      finding.mini = f.mini != 0;
      // The length is bounded by the array, so a message that fills it without a final 0 is still
      // read correctly.
      finding.message.assign(f.message, strnlen(f.message, sizeof f.message));
      out.push_back(std::move(finding));
    }
    if (found != nullptr)
      heap.free(&heap, found);
  } else {
    OLECheckFinding *found = nullptr;
    status = tables().ext.iOLEextCheckFile(in.io, &heap, &found, &count);
    for (int32_t i = 0; status == 0 && i < count; ++i) {
      const OLECheckFinding &f = found[i];
      Finding finding; // this library knows no severities: every finding counts as an error
      finding.kind = static_cast<OLECheckKind>(f.kind);
      finding.entry = f.entry;
      finding.sector = f.sector;
      finding.mini = f.mini != 0;
      finding.message.assign(f.message, strnlen(f.message, sizeof f.message));
      out.push_back(std::move(finding));
    }
    if (found != nullptr)
      heap.free(&heap, found);
  }
  // Done after the library has finished with the object and before the status is judged, so the
  // failing returns below release it too.
  in.release();
  // The checker is given an object nobody here has opened, so failing to open it gets a code of
  // its own.
  if (status == OLEERR_IOOPEN)
    return failWith(ec, make_error_code(errc::io_open), std::vector<Finding>());
  if (status != 0)
    return failWith(ec, detail::infoError(status), std::vector<Finding>());
  return out;
}

} // namespace

std::vector<Finding> check(const std::filesystem::path &path, std::error_code &ec) {
  ec.clear();
  return checkInput(detail::fileInput(path, haveWideCheck(), ec), ec);
}

std::vector<Finding> check(const std::filesystem::path &path) {
  std::error_code ec;
  std::vector<Finding> out = check(path, ec);
  // The file name is passed in the place of the path, which yields the same "name: message" text.
  throwIf(ec, detail::pathText(path));
  return out;
}

std::vector<Finding> check(const void *data, std::size_t size, std::error_code &ec) {
  ec.clear();
  return checkInput(detail::memoryInput(data, size, haveWideCheck(), ec), ec);
}

std::vector<Finding> check(OLEIo64 &io, std::error_code &ec) {
  ec.clear();
  // A caller's 64-bit object cannot be handed to the 32-bit checker, so this fails where the path
  // and memory forms would fall back.
  if (!haveWideCheck())
    return failWith(ec, make_error_code(errc::bad_state), std::vector<Finding>());
  detail::Input in;
  in.io64 = &io; // borrowed: released by nobody here
  return checkInput(in, ec);
}

std::vector<Finding> check(OLEIo64 &io) {
  std::error_code ec;
  std::vector<Finding> out = check(io, ec);
  throwIf(ec);
  return out;
}

std::vector<Finding> check(const void *data, std::size_t size) {
  std::error_code ec;
  std::vector<Finding> out = check(data, size, ec);
  throwIf(ec);
  return out;
}

} // namespace lmolefio
