// Writing: a full-name writer context over a NewFile beside the target, or memory.
#include "state.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

namespace lmolefio {

namespace detail {

namespace {

// Storage paths ordered as the format compares names, so that one the writer would take for
// another is found.
struct PathLess {
  // Paths compare name by name, and when one is a prefix of the other the shorter comes first, so
  // {A} sorts before {A, B}. Two paths are the same key when each pair of names compares equal
  // under compare_names, even if their units differ.
  bool operator()(const std::vector<units> &a, const std::vector<units> &b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
      if (const int order = compare_names(a[i], b[i]); order != 0)
        return order < 0;
    return a.size() < b.size();
  }
};

// iOLEwrite takes its length as an int32_t, whose largest value is 2147483647. A piece of 1 << 30
// = 1073741824 bytes fits, where a larger size_t could be cut short by the cast.
constexpr size_t kChunk = size_t{1} << 30;

} // namespace

// Owns what one writer needs, from creation until its file is published or dropped. The entry made
// with index i is described by paths[i], types[i] and metas[i], so the three vectors must grow
// together and keep their order.
struct WriterState {
  OLEHostContext *host = nullptr;
  OLEIoObject *io = nullptr; // a library without the 64-bit writer: the 32-bit output
  OLEIo64 *io64 = nullptr;
  bool wide = false; // io64 is the output
  bool memory = false;
  OLEDocument *doc = nullptr;
  // Names the final file in error messages too. Memory output leaves it empty.
  std::filesystem::path target;
  NewFile file; // where the bytes go until they are published; empty for direct and memory
  // Filled by end() for memory output, once the document has closed successfully; empty until
  // then.
  std::vector<std::uint8_t> bytes;
  // The entries made, by the index their Entry carries (the root 0): their paths, types and what
  // set_meta gave them so far (so that fields may be set one at a time), and the index of each
  // path as the format compares names.
  std::vector<std::vector<units>> paths{{}};
  std::vector<int32_t> types{OLE_TYPE_ROOT};
  std::vector<OLEEntryMeta> metas{OLEEntryMeta{}};
  // The root is entered from the start as the empty path with index 0, so the parent lookup for a
  // top-level name succeeds like any other.
  std::map<std::vector<units>, size_t, PathLess> made{{{}, 0}};
  // Copied into the generation of each Entry handed out, which lets set_meta refuse an Entry that
  // came from somewhere else.
  uint64_t token = newToken();
  bool haveStream = false; // the entry made last is a stream, which append() extends
  bool finished = false;   // written: only publishing is left

  // Ends the context (which writes the file), the I/O object and the host context; returns what
  // iOLEclose returned.
  int32_t end() {
    // Stays -1 when no document is open. A later call, such as the destructor's after finish(),
    // therefore neither copies bytes nor flushes, and finds only null pointers to release.
    int32_t result = -1;
    // The document must be closed first: closing writes the file, and it does so through the I/O
    // object and host context that are deleted further down.
    if (doc != nullptr)
      result = tables().ole.iOLEclose(doc);
    doc = nullptr;
    // The finished bytes are copied out here because the I/O object that holds them is deleted a
    // few lines below.
    if (memory && result == 1) {
      size_t size = 0;
      const unsigned char *data =
          io64 != nullptr ? oleHostMemIo64Bytes(io64, &size) : oleHostMemIoBytes(io, &size);
      if (data != nullptr)
        bytes.assign(data, data + size);
    }
    // A write the system reports only when it is made durable fails the commit here.
    if (!memory && io64 != nullptr && result == 1 && !io64->flush(io64))
      result = 0;
    // The memory and file variants have their own delete functions, so the flag must match how the
    // object was made. At most one of io and io64 is set; the other call gets null.
    if (memory) {
      oleHostMemIoDelete(io);
      oleHostMemIo64Delete(io64);
    } else {
      oleHostFileIoDelete(io);
      oleHostFileIo64Delete(io64);
    }
    io = nullptr;
    io64 = nullptr;
    oleHostContextDelete(host);
    host = nullptr;
    return result;
  }

  // The body runs before the members are destroyed, so the I/O object is closed before file, the
  // NewFile it was writing to, is destroyed.
  ~WriterState() { end(); } // an unpublished file goes with its NewFile
};

} // namespace detail

using detail::failWith;
using detail::tables;
using detail::throwIf;

namespace {

// The direct option has no flag here: it only decides which path create() opens.
int32_t writerFlags(const WriteOptions &options) {
  int32_t flags = OLE_WRITER_CREATE;
  if (options.version4)
    flags |= OLE_WRITER_VERSION4;
  if (options.compact)
    flags |= OLE_WRITER_COMPACT;
  if (options.write_through)
    flags |= OLE_WRITER_WRITE_THROUGH;
  return flags;
}

// The 64-bit writer, where the library has it: files past 2 GiB in version 4.
bool has64() {
  // The slot test comes first so that the function pointer is read only when the library has
  // filled that part of the table.
  return OLE_EXT_HAS_SLOT(tables().extFilled, pOLEextOpenWriter64) &&
         tables().ext.pOLEextOpenWriter64 != nullptr;
}

// Picks the library's writer from the kind of I/O object the caller made, so has64() must have
// been consulted before. Null means failure; the I/O object and host stay with state, which
// releases them.
OLEDocument *open(detail::WriterState &state, const WriteOptions &options) {
  state.wide = state.io64 != nullptr;
  if (state.wide)
    return tables().ext.pOLEextOpenWriter64(state.io64, state.host, writerFlags(options));
  // Without the 64-bit writer there is no version 4 either.
  if (options.version4)
    return nullptr;
  return tables().ext.pOLEextOpenWriter(state.io, state.host, writerFlags(options));
}

// Units of each name, checked as the writer takes them: 1 to 31 units, valid UTF-8.
std::vector<units> namesToUnits(const std::vector<std::string> &names, std::error_code &ec) {
  // Only the conversion can fail in this loop. The limit of 31 units is applied by checkNames,
  // which createEntry calls; set_meta does without it, since an overlong name is simply not found
  // among the entries made. An empty list gives an empty path, which stands for the root.
  std::vector<units> out;
  for (const std::string &name : names) {
    out.push_back(from_utf8(name, ec));
    if (ec)
      return {};
  }
  return out;
}

// Stored names hold 1 to 31 units besides their terminating 0.
void checkNames(const std::vector<units> &names, std::error_code &ec) {
  // Stops at the first bad name, so ec tells about that one. The length is counted in units and
  // not in UTF-8 bytes. The caller must pass a cleared ec, because an error already set would end
  // the loop after one name.
  for (const units &name : names) {
    if (name.empty())
      ec = errc::invalid_path;
    else if (name.size() > 31)
      ec = errc::name_too_long;
    if (ec)
      return;
  }
}

} // namespace

// These are defaulted here, where WriterState is a complete type, because destroying state_ needs
// its definition. A Writer that is default-made or moved from has a null state_, and its methods
// then report errc::closed.
Writer::Writer() noexcept = default;
Writer::~Writer() = default;
Writer::Writer(Writer &&other) noexcept = default;
Writer &Writer::operator=(Writer &&other) noexcept = default;

// Every early return drops state, whose destructor closes whatever was opened so far; a Writer
// returned with an error therefore has no state.
Writer Writer::create(const std::filesystem::path &path, WriteOptions options,
                      std::error_code &ec) {
  ec.clear();
  auto state = std::make_unique<detail::WriterState>();
  state->target = path;
  // Without direct, the bytes go to a separate new file and the target is left alone until
  // publish(). It has to be made before the I/O object, which opens it by its path.
  if (!options.direct) {
    state->file = NewFile::create(path, ec);
    if (ec)
      return Writer();
  }
  state->host = oleHostContextNew();
  // Cleared so that a nonzero value after the open below comes from that attempt. A null I/O
  // object with errno still 0 is reported as no_memory further down.
  errno = 0;
  const std::filesystem::path out = options.direct ? path : state->file.path();
  if (has64()) {
    state->io64 = detail::newFileIo64(out, OLE_HOST_WRITE_READY);
    if (state->io64 == nullptr && errno != 0)
      return failWith(ec, detail::lastSystemError(), Writer());
  } else {
    state->io = detail::newFileIo(out, OLE_HOST_WRITE_READY);
    if (state->io == nullptr && options.direct && errno != 0)
      return failWith(ec, detail::lastSystemError(), Writer());
  }
  if (state->host == nullptr || (state->io == nullptr && state->io64 == nullptr))
    return failWith(ec, make_error_code(errc::no_memory), Writer());
  state->doc = open(*state, options);
  if (state->doc == nullptr)
    return failWith(ec, make_error_code(errc::io_open), Writer());
  // The state is handed over only now that the document is open, so a Writer that has a state
  // began with a working document.
  Writer writer;
  writer.state_ = std::move(state);
  return writer;
}

Writer Writer::create(const std::filesystem::path &path, WriteOptions options) {
  std::error_code ec;
  Writer writer = create(path, options, ec);
  detail::throwAt(ec, detail::pathText(path));
  return writer;
}

// Takes the same steps as create() but with a growing memory object in place of a file. The result
// can be read through bytes() after finish().
Writer Writer::create_in_memory(WriteOptions options, std::error_code &ec) {
  ec.clear();
  auto state = std::make_unique<detail::WriterState>();
  state->memory = true;
  state->host = oleHostContextNew();
  if (has64())
    state->io64 = oleHostMemIo64New(nullptr, 0);
  else
    state->io = oleHostMemIoNew(nullptr, 0);
  if (state->host == nullptr || (state->io == nullptr && state->io64 == nullptr))
    return failWith(ec, make_error_code(errc::no_memory), Writer());
  state->doc = open(*state, options);
  if (state->doc == nullptr)
    return failWith(ec, make_error_code(errc::no_memory), Writer());
  Writer writer;
  writer.state_ = std::move(state);
  return writer;
}

Writer Writer::create_in_memory(WriteOptions options) {
  std::error_code ec;
  Writer writer = create_in_memory(options, ec);
  throwIf(ec);
  return writer;
}

namespace {

// An Entry for what the writer made at path.
Entry madeEntry(const detail::WriterState &state, const std::vector<units> &path, int32_t index,
                int32_t type) {
  // The index and token together let set_meta find the entry again without its path. Sizes are
  // left at their defaults; createStream fills them in.
  Entry e;
  e.index = index;
  e.generation = state.token;
  if (!path.empty()) {
    e.name_units = path.back();
    e.raw_name = path.back();
    e.name = to_utf8(path.back());
  }
  e.type = static_cast<entry_type>(type);
  return e;
}

// Makes the entry of type at names (as units); the shared part of create_storage and
// create_stream. The parent missing is reported as its own path (*about).
Entry createEntry(detail::WriterState *state, const std::vector<units> &path, int32_t type,
                  std::string *about, std::error_code &ec) {
  // Rules that can be checked from the writer's own records are tested before the library is
  // called, so each gets its own error and a refused request changes nothing. The order matters: a
  // missing parent is reported before a duplicate is looked for.
  if (state == nullptr || state->doc == nullptr)
    return failWith(ec, make_error_code(errc::closed), Entry());
  if (path.empty())
    return failWith(ec, make_error_code(errc::root_refused), Entry());
  checkNames(path, ec);
  if (ec)
    return Entry();
  // For a path of one name this is the empty path, which made maps to the root. For {A, B} it is
  // {A}, which must have been created earlier, as parents are not made on demand.
  const std::vector<units> parent(path.begin(), path.end() - 1);
  const auto up = state->made.find(parent);
  if (up == state->made.end() || state->types[up->second] == OLE_TYPE_STREAM) {
    *about = join_path(parent);
    return failWith(
        ec, make_error_code(up == state->made.end() ? errc::not_found : errc::not_a_storage),
        Entry());
  }
  // The lookup uses PathLess, so a name that differs only in ways the format ignores counts as a
  // duplicate.
  if (state->made.count(path) != 0)
    return failWith(ec, make_error_code(errc::already_exists), Entry());
  // The strings are all stored before any pointer is taken. Growing utf8 may move its strings,
  // which would leave earlier c_str() pointers dangling, so the two loops must not be merged.
  std::vector<std::string> utf8;
  std::vector<const char *> pointers;
  for (const units &name : path)
    utf8.push_back(to_utf8(name));
  for (const std::string &name : utf8)
    pointers.push_back(name.c_str());
  const int32_t status = tables().ext.iOLEextCreateEntry(
      state->doc, pointers.data(), static_cast<int32_t>(pointers.size()), type);
  switch (status) {
  case 0:
    break;
  case OLEERR_NOMEMORY:
    return failWith(ec, make_error_code(errc::no_memory), Entry());
  case OLEERR_BADSTATE:
    return failWith(ec, make_error_code(errc::already_exists), Entry());
  default:
    return failWith(ec, make_error_code(errc::invalid_path), Entry());
  }
  // The records change only after the library has accepted the entry. Making a storage clears
  // haveStream, so append() refuses until the next stream is made.
  state->haveStream = type == OLE_TYPE_STREAM;
  // The size is read before the push below, so it is the index the new entry will get: with only
  // the root present it is 1.
  state->made.emplace(path, state->paths.size());
  state->paths.push_back(path);
  state->types.push_back(type);
  state->metas.push_back(OLEEntryMeta{});
  return madeEntry(*state, path, static_cast<int32_t>(state->paths.size() - 1), type);
}

// Throws ec about the entry at path (or, where ec is about another path, that one).
void throwAbout(const std::error_code &ec, const detail::WriterState *state,
                const std::string &about, const std::string &path) {
  // Does nothing when ec is clear, so callers can call it unconditionally. The file part of the
  // message is empty when there is no state.
  if (ec)
    throw error(ec, state != nullptr ? detail::pathText(state->target) : std::string(),
                about.empty() ? path : about, -1);
}

} // namespace

Entry Writer::create_storage(std::string_view path, std::error_code &ec) {
  std::string about;
  const std::vector<units> names = split_path(path, ec);
  return ec ? Entry() : createEntry(state_.get(), names, OLE_TYPE_STORAGE, &about, ec);
}

// Repeats the steps of the overload above instead of calling it, because the message needs about,
// which that one discards.
Entry Writer::create_storage(std::string_view path) {
  std::error_code ec;
  std::string about;
  const std::vector<units> names = split_path(path, ec);
  const Entry e = ec ? Entry() : createEntry(state_.get(), names, OLE_TYPE_STORAGE, &about, ec);
  throwAbout(ec, state_.get(), about, std::string(path));
  return e;
}

Entry Writer::create_storage(const std::vector<std::string> &names, std::error_code &ec) {
  ec.clear();
  std::string about;
  const std::vector<units> path = namesToUnits(names, ec);
  return ec ? Entry() : createEntry(state_.get(), path, OLE_TYPE_STORAGE, &about, ec);
}

Entry Writer::create_storage(const std::vector<std::string> &names) {
  std::error_code ec;
  std::string about;
  const std::vector<units> path = namesToUnits(names, ec);
  const Entry e = ec ? Entry() : createEntry(state_.get(), path, OLE_TYPE_STORAGE, &about, ec);
  // The names are converted a second time only to build the message. A separate code takes any
  // failure, so that the error being reported is not overwritten.
  std::error_code ignored;
  throwAbout(ec, state_.get(), about, join_path(namesToUnits(names, ignored)));
  return e;
}

namespace {

// A stream at path and its first bytes.
Entry createStream(Writer &writer, detail::WriterState *state, const std::vector<units> &path,
                   const void *data, std::size_t size, std::string *about, std::error_code &ec) {
  // The entry is made before its bytes are written. If append() then fails, the entry stays
  // recorded, and another attempt at the same path gives already_exists.
  Entry e = createEntry(state, path, OLE_TYPE_STREAM, about, ec);
  if (!ec)
    writer.append(data, size, ec);
  // The sizes cover the first bytes only; a later append() does not update an Entry already
  // returned.
  if (!ec)
    e.size = e.stored_size = size;
  return ec ? Entry() : e;
}

} // namespace

// A size of 0 makes an empty stream, and data may then be null.
Entry Writer::create_stream(std::string_view path, const void *data, std::size_t size,
                            std::error_code &ec) {
  std::string about;
  const std::vector<units> names = split_path(path, ec);
  return ec ? Entry() : createStream(*this, state_.get(), names, data, size, &about, ec);
}

Entry Writer::create_stream(std::string_view path, const void *data, std::size_t size) {
  std::error_code ec;
  std::string about;
  const std::vector<units> names = split_path(path, ec);
  const Entry e = ec ? Entry() : createStream(*this, state_.get(), names, data, size, &about, ec);
  throwAbout(ec, state_.get(), about, std::string(path));
  return e;
}

Entry Writer::create_stream(const std::vector<std::string> &names, const void *data,
                            std::size_t size, std::error_code &ec) {
  ec.clear();
  std::string about;
  const std::vector<units> path = namesToUnits(names, ec);
  return ec ? Entry() : createStream(*this, state_.get(), path, data, size, &about, ec);
}

Entry Writer::create_stream(const std::vector<std::string> &names, const void *data,
                            std::size_t size) {
  std::error_code ec;
  std::string about;
  const std::vector<units> path = namesToUnits(names, ec);
  const Entry e = ec ? Entry() : createStream(*this, state_.get(), path, data, size, &about, ec);
  std::error_code ignored;
  throwAbout(ec, state_.get(), about, join_path(namesToUnits(names, ignored)));
  return e;
}

// Adds to the stream made last; there is no way to return to an earlier one. Large data is written
// in pieces: 2.5 GiB becomes two of 1 GiB and one of 0.5 GiB. If a later piece fails, the earlier
// ones are not taken back.
void Writer::append(const void *data, std::size_t size, std::error_code &ec) {
  ec.clear();
  if (!state_ || state_->doc == nullptr)
    return (void)(ec = errc::closed);
  if (!state_->haveStream)
    return (void)(ec = errc::not_a_stream);
  if (size != 0 && data == nullptr)
    return (void)(ec = errc::bad_argument);
  size_t done = 0;
  while (done < size) {
    const size_t chunk = std::min(size - done, detail::kChunk);
    const int32_t status = tables().ole.iOLEwrite(
        state_->doc, static_cast<const char *>(data) + done, static_cast<int32_t>(chunk));
    if (status != 0) {
      // The length passed is between 1 and kChunk and the pointer is not null, so a bad argument
      // status is reported as the stream having grown too large.
      ec = status == OLEERR_NOMEMORY ? errc::no_memory
           : status == OLEERR_WRITE  ? errc::write_failed
           : status == OLEERR_BADARG ? errc::too_large
                                     : errc::bad_state;
      return;
    }
    done += chunk;
  }
}

// While haveStream is set, the last element of paths is the stream being written, so the message
// can name it.
void Writer::append(const void *data, std::size_t size) {
  std::error_code ec;
  append(data, size, ec);
  if (ec)
    throw error(ec, state_ ? detail::pathText(state_->target) : std::string(),
                state_ && state_->haveStream ? join_path(state_->paths.back()) : std::string(), -1);
}

// Copies the times as raw file times and does not set created or modified, so applyMeta takes the
// raw values and no precision is lost in a conversion.
EntryMeta EntryMeta::of(const Entry &entry) noexcept {
  EntryMeta meta;
  meta.class_id = entry.class_id;
  meta.state_bits = entry.state_bits;
  meta.created_filetime = entry.created_filetime;
  meta.modified_filetime = entry.modified_filetime;
  return meta;
}

namespace detail {

// Changes only the members whose bits are in fields. With meta_field::class_id alone, state bits
// and both times keep what m already held.
void applyMeta(OLEEntryMeta &m, const EntryMeta &meta, uint32_t fields) {
  if ((fields & meta_field::class_id) != 0)
    std::memcpy(m.clsid, meta.class_id.data(), sizeof m.clsid);
  if ((fields & meta_field::state_bits) != 0)
    m.stateBits = meta.state_bits;
  // A time given in created takes precedence over created_filetime; the modified time below
  // follows the same rule.
  if ((fields & meta_field::created) != 0)
    m.creationTime = meta.created ? to_filetime(*meta.created) : meta.created_filetime;
  if ((fields & meta_field::modified) != 0)
    m.modifiedTime = meta.modified ? to_filetime(*meta.modified) : meta.modified_filetime;
}

} // namespace detail

namespace {

// Sets the meta of the entry made as index (path: its names).
void setMetaAt(detail::WriterState *state, size_t index, const EntryMeta &meta, uint32_t fields,
               std::error_code &ec) {
  ec.clear();
  if (state == nullptr || state->doc == nullptr)
    return (void)(ec = errc::closed);
  // The library is given the whole structure each time, so the new fields are merged into a copy
  // of what was set before. The copy replaces the record only on success, which keeps metas in
  // step with what the library accepted.
  OLEEntryMeta &m = state->metas[index];
  OLEEntryMeta next = m;
  detail::applyMeta(next, meta, fields);
  std::vector<std::string> utf8;
  std::vector<const char *> pointers;
  for (const units &name : state->paths[index])
    utf8.push_back(to_utf8(name));
  for (const std::string &name : utf8)
    pointers.push_back(name.c_str());
  // The root has no names, so it is passed as a null list with a count of 0.
  const int32_t status =
      tables().ext.iOLEextSetEntryMeta(state->doc, pointers.empty() ? nullptr : pointers.data(),
                                       static_cast<int32_t>(pointers.size()), &next);
  if (status == OLEERR_NOTFOUND || status == OLEERR_BADARG)
    ec = errc::not_found;
  else if (status != 0)
    ec = errc::bad_state;
  else
    m = next;
}

// The index of the entry made at path, or -1.
int32_t madeAt(const detail::WriterState &state, const std::vector<units> &path) {
  // Finds names as the format compares them, so the caller need not spell a name exactly as it was
  // created.
  const auto at = state.made.find(path);
  return at == state.made.end() ? -1 : static_cast<int32_t>(at->second);
}

void setMetaOfPath(detail::WriterState *state, const std::vector<units> &path,
                   const EntryMeta &meta, uint32_t fields, std::error_code &ec) {
  // The state is tested here as well as in setMetaAt because madeAt dereferences it first.
  if (state == nullptr || state->doc == nullptr)
    return (void)(ec = errc::closed);
  const int32_t index = madeAt(*state, path);
  if (index < 0)
    return (void)(ec = errc::not_found);
  setMetaAt(state, static_cast<size_t>(index), meta, fields, ec);
}

} // namespace

// An empty list of names addresses the root, which createEntry would refuse.
void Writer::set_meta(const std::vector<std::string> &names, const EntryMeta &meta,
                      std::uint32_t fields, std::error_code &ec) {
  ec.clear();
  const std::vector<units> path = namesToUnits(names, ec);
  if (!ec)
    setMetaOfPath(state_.get(), path, meta, fields, ec);
}

void Writer::set_meta(const std::vector<std::string> &names, const EntryMeta &meta,
                      std::error_code &ec) {
  set_meta(names, meta, meta_field::all, ec);
}

void Writer::set_meta(const std::vector<std::string> &names, const EntryMeta &meta,
                      std::uint32_t fields) {
  std::error_code ec;
  set_meta(names, meta, fields, ec);
  std::error_code ignored;
  throwAbout(ec, state_.get(), {}, join_path(namesToUnits(names, ignored)));
}

void Writer::set_meta(std::string_view path, const EntryMeta &meta, std::uint32_t fields,
                      std::error_code &ec) {
  const std::vector<units> names = split_path(path, ec);
  if (!ec)
    setMetaOfPath(state_.get(), names, meta, fields, ec);
}

void Writer::set_meta(std::string_view path, const EntryMeta &meta, std::error_code &ec) {
  set_meta(path, meta, meta_field::all, ec);
}

void Writer::set_meta(std::string_view path, const EntryMeta &meta, std::uint32_t fields) {
  std::error_code ec;
  set_meta(path, meta, fields, ec);
  throwAbout(ec, state_.get(), {}, std::string(path));
}

// Goes straight to the index without a path lookup. The token is checked first, since an Entry
// read from a file or made by another writer may carry an index that is in range here but means a
// different entry.
void Writer::set_meta(const Entry &entry, const EntryMeta &meta, std::uint32_t fields,
                      std::error_code &ec) {
  ec.clear();
  if (!state_ || state_->doc == nullptr)
    return (void)(ec = errc::closed);
  if (entry.generation != state_->token || entry.index < 0 ||
      static_cast<size_t>(entry.index) >= state_->paths.size())
    return (void)(ec = errc::stale_entry);
  setMetaAt(state_.get(), static_cast<size_t>(entry.index), meta, fields, ec);
}

void Writer::set_meta(const Entry &entry, const EntryMeta &meta, std::error_code &ec) {
  set_meta(entry, meta, meta_field::all, ec);
}

void Writer::set_meta(const Entry &entry, const EntryMeta &meta, std::uint32_t fields) {
  std::error_code ec;
  set_meta(entry, meta, fields, ec);
  if (ec)
    throw error(ec, state_ ? detail::pathText(state_->target) : std::string(),
                state_ && ec != errc::stale_entry
                    ? join_path(state_->paths[static_cast<size_t>(entry.index)])
                    : std::string(),
                entry.index);
}

// Ends the document whatever the result, so there is no second try: after a failure, another
// finish() and publish() both report closed. Entries can no longer be made, extended or given meta
// afterwards.
void Writer::finish(std::error_code &ec) noexcept {
  ec.clear();
  if (!state_ || state_->doc == nullptr)
    return (void)(ec = errc::closed);
  // The value is 1 only when the close succeeded and, for a file written through io64, the flush
  // did too.
  if (state_->end() != 1)
    return (void)(ec = errc::write_failed);
  state_->finished = true;
}

void Writer::finish() {
  std::error_code ec;
  finish(ec);
  detail::throwAt(ec, state_ ? detail::pathText(state_->target) : std::string());
}

// Lets a caller look at the written file between finish() and publish(): the new file's own path,
// or the target for direct output. Memory output has no path.
std::filesystem::path Writer::written_path() const {
  if (!state_ || state_->memory)
    return {};
  return state_->file ? state_->file.path() : state_->target;
}

// Needs a successful finish() first. With the document still open the error is bad_state; after a
// failed finish() or an earlier publish() it is closed.
void Writer::publish(std::error_code &ec) noexcept {
  ec.clear();
  if (!state_ || !state_->finished)
    return (void)(ec = state_ && state_->doc != nullptr ? errc::bad_state : errc::closed);
  state_->finished = false; // published once, whatever the result
  // Direct and memory output have no NewFile, so for them publishing succeeds with nothing to do.
  if (state_->file)
    state_->file.publish(ec);
}

void Writer::publish() {
  std::error_code ec;
  publish(ec);
  detail::throwAt(ec, state_ ? detail::pathText(state_->target) : std::string());
}

// A failed finish() skips publishing, so unless the output is direct, an existing target is not
// replaced by an incomplete file.
void Writer::commit(std::error_code &ec) noexcept {
  finish(ec);
  if (!ec)
    publish(ec);
}

void Writer::commit() {
  std::error_code ec;
  commit(ec);
  detail::throwAt(ec, state_ ? detail::pathText(state_->target) : std::string());
}

const std::vector<std::uint8_t> &Writer::bytes() const noexcept {
  // The function returns a reference, so a Writer without state needs an empty vector that
  // outlives the call.
  static const std::vector<std::uint8_t> none;
  return state_ ? state_->bytes : none;
}

} // namespace lmolefio
