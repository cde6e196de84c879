// Changing a file in place: the update context over the host's 64-bit file object.
#include "state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lmolefio {

namespace detail {

struct UpdateState {
  OLEIo64 *io = nullptr;
  OLEUpdate *update = nullptr;
  bool wide = false; // sizes use both halves (4096-byte sectors)
  std::string path;
  ~UpdateState() {
    if (update != nullptr)
      tables().ext.iOLEextUpdateClose(update); // drops what was not committed
    oleHostFileIo64Delete(io);
  }
};

} // namespace detail

using detail::failWith;
using detail::tables;
using detail::throwIf;

namespace {

constexpr size_t kChunk = size_t{1} << 30;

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
  default:
    return errc::bad_argument;
  }
}

bool haveSlots() {
  return OLE_EXT_HAS_SLOT(tables().extFilled, iOLEextUpdateSetSize);
}

// The UTF-8 names of a path, and pointers to them for the table.
struct Names {
  std::vector<std::string> utf8;
  std::vector<const char *> pointers;
  bool parse(std::string_view path, std::error_code &ec) {
    for (const units &name : split_path(path, ec))
      utf8.push_back(to_utf8(name));
    for (const std::string &name : utf8)
      pointers.push_back(name.c_str());
    return !ec;
  }
  const char *const *data() const { return pointers.empty() ? nullptr : pointers.data(); }
  int32_t count() const { return static_cast<int32_t>(pointers.size()); }
};

} // namespace

Update::Update() noexcept = default;
Update::~Update() = default;
Update::Update(Update &&other) noexcept = default;
Update &Update::operator=(Update &&other) noexcept = default;

Update Update::open(const std::filesystem::path &path, std::error_code &ec) {
  ec.clear();
  if (!haveSlots())
    return failWith(ec, make_error_code(errc::bad_state), Update());
  namespace fs = std::filesystem;
  std::error_code fec;
  const fs::file_status status = fs::status(path, fec);
  if (status.type() == fs::file_type::not_found)
    return failWith(ec, std::make_error_code(std::errc::no_such_file_or_directory), Update());
  if (fs::is_directory(status))
    return failWith(ec, std::make_error_code(std::errc::is_a_directory), Update());
  auto state = std::make_unique<detail::UpdateState>();
  state->path = path.string();
  errno = 0;
  state->io = oleHostFileIo64New(state->path.c_str(), OLE_HOST_UPDATE, 0);
  if (state->io == nullptr)
    return failWith(ec, errno != 0 ? detail::lastSystemError() : make_error_code(errc::no_memory),
                    Update());
  // Told apart before the library's refusal, which says only that it cannot change the file.
  unsigned char head[512] = {};
  const int32_t got = state->io->read(state->io, head, static_cast<int32_t>(sizeof head));
  static const unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (got < 8 || std::memcmp(head, kSignature, sizeof kSignature) != 0)
    return failWith(ec, make_error_code(errc::not_compound_file), Update());
  if (got < static_cast<int32_t>(sizeof head))
    return failWith(ec, make_error_code(errc::header_truncated), Update());
  const bool little = (head[28] | (head[29] << 8)) == 0xFFFE;
  state->wide = (little ? head[30] | (head[31] << 8) : head[31] | (head[30] << 8)) == 12;
  if (state->io->seek(state->io, 0, 0) != 0)
    return failWith(ec, make_error_code(errc::io_error), Update());
  const int32_t result = tables().ext.iOLEextUpdateOpen(state->io, 0, &state->update);
  if (result != 0) {
    state->update = nullptr;
    return failWith(ec, updateError(result), Update());
  }
  Update u;
  u.state_ = std::move(state);
  return u;
}

Update Update::open(const std::filesystem::path &path) {
  std::error_code ec;
  Update u = open(path, ec);
  throwIf(ec, path.string());
  return u;
}

std::int32_t Update::entry_count() const noexcept {
  return state_ ? std::max<int32_t>(tables().ext.iOLEextUpdateEntryCount(state_->update), 0) : 0;
}

Entry Update::entry(std::int32_t index, std::error_code &ec) const {
  ec.clear();
  if (!state_)
    return failWith(ec, make_error_code(errc::closed), Entry());
  OLEEntryInfo info;
  const int32_t status = tables().ext.iOLEextUpdateEntryInfo(state_->update, index, &info);
  if (status != 0)
    return failWith(ec, updateError(status), Entry());
  Entry e = detail::entryFromInfo(info, state_->wide);
  e.index = index;
  return e;
}

Entry Update::entry(std::int32_t index) const {
  std::error_code ec;
  Entry e = entry(index, ec);
  throwIf(ec, {}, index);
  return e;
}

std::vector<Entry> Update::children(const Entry &storage, std::error_code &ec) const {
  ec.clear();
  if (!state_)
    return failWith(ec, make_error_code(errc::closed), std::vector<Entry>());
  if (!storage.is_storage())
    return failWith(ec, make_error_code(errc::not_a_storage), std::vector<Entry>());
  std::vector<int32_t> indices(static_cast<size_t>(entry_count()));
  int32_t n = 0;
  const int32_t status = tables().ext.iOLEextUpdateListChildren(
      state_->update, storage.index, indices.data(), static_cast<int32_t>(indices.size()), &n);
  if (status != 0)
    return failWith(ec, updateError(status), std::vector<Entry>());
  std::vector<Entry> out;
  for (int32_t i = 0; i < n && i < static_cast<int32_t>(indices.size()); ++i) {
    out.push_back(entry(indices[static_cast<size_t>(i)], ec));
    if (ec)
      return {};
  }
  return out;
}

std::vector<Entry> Update::children(const Entry &storage) const {
  std::error_code ec;
  std::vector<Entry> out = children(storage, ec);
  throwIf(ec, {}, storage.index);
  return out;
}

Entry Update::find(std::string_view path, std::error_code &ec) const {
  ec.clear();
  if (!state_)
    return failWith(ec, make_error_code(errc::closed), Entry());
  Names names;
  if (!names.parse(path, ec))
    return Entry();
  int32_t index = -1;
  const int32_t status =
      tables().ext.iOLEextUpdateFindPath(state_->update, names.data(), names.count(), &index);
  if (status == OLEERR_BADARG || status == OLEERR_NOTFOUND)
    return failWith(ec, make_error_code(errc::not_found), Entry());
  if (status != 0)
    return failWith(ec, updateError(status), Entry());
  return entry(index, ec);
}

Entry Update::find(std::string_view path) const {
  std::error_code ec;
  Entry e = find(path, ec);
  throwIf(ec, path);
  return e;
}

namespace {

Entry createIn(const std::unique_ptr<detail::UpdateState> &state, const Update &self,
               std::string_view path, int32_t type, std::error_code &ec) {
  ec.clear();
  if (!state)
    return failWith(ec, make_error_code(errc::closed), Entry());
  Names names;
  if (!names.parse(path, ec))
    return Entry();
  for (const std::string &name : names.utf8) {
    std::error_code bad;
    const size_t units = from_utf8(name, bad).size();
    if (units == 0 || units > 31)
      return failWith(ec, make_error_code(units == 0 ? errc::invalid_path : errc::name_too_long),
                      Entry());
  }
  if (names.count() == 0)
    return failWith(ec, make_error_code(errc::already_exists), Entry());
  int32_t index = -1;
  const int32_t status =
      tables().ext.iOLEextUpdateCreate(state->update, names.data(), names.count(), type, &index);
  if (status != 0)
    return failWith(ec, updateError(status), Entry());
  return self.entry(index, ec);
}

} // namespace

Entry Update::create_storage(std::string_view path, std::error_code &ec) {
  return createIn(state_, *this, path, OLE_TYPE_STORAGE, ec);
}

Entry Update::create_storage(std::string_view path) {
  std::error_code ec;
  Entry e = create_storage(path, ec);
  throwIf(ec, path);
  return e;
}

Entry Update::create_stream(std::string_view path, const void *data, std::size_t size,
                            std::error_code &ec) {
  Entry e = createIn(state_, *this, path, OLE_TYPE_STREAM, ec);
  if (!ec && size != 0) {
    write(e, 0, data, size, ec);
    if (!ec)
      e = entry(e.index, ec);
  }
  return e;
}

Entry Update::create_stream(std::string_view path, const void *data, std::size_t size) {
  std::error_code ec;
  Entry e = create_stream(path, data, size, ec);
  throwIf(ec, path);
  return e;
}

void Update::remove(std::string_view path, std::error_code &ec) {
  ec.clear();
  if (!state_)
    return (void)(ec = errc::closed);
  Names names;
  if (!names.parse(path, ec))
    return;
  if (names.count() == 0)
    return (void)(ec = errc::bad_argument); // the root stays
  const int32_t status =
      tables().ext.iOLEextUpdateRemove(state_->update, names.data(), names.count());
  if (status != 0)
    ec = status == OLEERR_BADARG ? make_error_code(errc::not_found) : updateError(status);
}

void Update::remove(std::string_view path) {
  std::error_code ec;
  remove(path, ec);
  throwIf(ec, path);
}

void Update::move(std::string_view from, std::string_view to, std::error_code &ec) {
  ec.clear();
  if (!state_)
    return (void)(ec = errc::closed);
  Names a, b;
  if (!a.parse(from, ec) || !b.parse(to, ec))
    return;
  if (a.count() == 0 || b.count() == 0)
    return (void)(ec = errc::bad_argument);
  const int32_t status =
      tables().ext.iOLEextUpdateMove(state_->update, a.data(), a.count(), b.data(), b.count());
  if (status != 0)
    ec = updateError(status);
}

void Update::move(std::string_view from, std::string_view to) {
  std::error_code ec;
  move(from, to, ec);
  throwIf(ec, from);
}

void Update::set_meta(const Entry &entry, const Writer::Meta &meta, std::uint32_t fields,
                      std::error_code &ec) {
  ec.clear();
  if (!state_)
    return (void)(ec = errc::closed);
  OLEEntryMeta m{};
  std::memcpy(m.clsid, meta.class_id.data(), sizeof m.clsid);
  m.stateBits = meta.state_bits;
  m.creationTime = meta.created_filetime;
  m.modifiedTime = meta.modified_filetime;
  const int32_t status = tables().ext.iOLEextUpdateSetMeta(state_->update, entry.index, &m,
                                                           static_cast<int32_t>(fields));
  if (status != 0)
    ec = updateError(status);
}

void Update::set_meta(const Entry &entry, const Writer::Meta &meta, std::uint32_t fields) {
  std::error_code ec;
  set_meta(entry, meta, fields, ec);
  throwIf(ec, {}, entry.index);
}

std::size_t Update::read(const Entry &stream, std::uint64_t offset, void *buffer,
                         std::size_t length, std::error_code &ec) {
  ec.clear();
  if (!state_)
    return failWith(ec, make_error_code(errc::closed), size_t{0});
  if (!stream.is_stream())
    return failWith(ec, make_error_code(errc::not_a_stream), size_t{0});
  if (offset > static_cast<uint64_t>(INT64_MAX))
    return 0;
  size_t done = 0;
  while (done < length) {
    const size_t chunk = std::min(length - done, kChunk);
    int32_t got = 0;
    const int32_t status = tables().ext.iOLEextUpdateRead(
        state_->update, stream.index, static_cast<int64_t>(offset + done),
        static_cast<char *>(buffer) + done, static_cast<int32_t>(chunk), &got);
    if (status != 0)
      return failWith(ec,
                      status == OLEERR_CORRUPT ? make_error_code(errc::stream_damaged)
                                               : updateError(status),
                      done);
    done += static_cast<size_t>(std::max(got, 0));
    if (static_cast<size_t>(got) < chunk)
      break;
  }
  return done;
}

std::size_t Update::read(const Entry &stream, std::uint64_t offset, void *buffer,
                         std::size_t length) {
  std::error_code ec;
  const size_t n = read(stream, offset, buffer, length, ec);
  throwIf(ec, {}, stream.index);
  return n;
}

void Update::write(const Entry &stream, std::uint64_t offset, const void *data, std::size_t size,
                   std::error_code &ec) {
  ec.clear();
  if (!state_)
    return (void)(ec = errc::closed);
  if (!stream.is_stream())
    return (void)(ec = errc::not_a_stream);
  if (size != 0 && data == nullptr)
    return (void)(ec = errc::bad_argument);
  for (size_t done = 0; done < size;) {
    const size_t chunk = std::min(size - done, kChunk);
    if (offset + done > static_cast<uint64_t>(INT64_MAX))
      return (void)(ec = errc::too_large);
    const int32_t status = tables().ext.iOLEextUpdateWrite(
        state_->update, stream.index, static_cast<int64_t>(offset + done),
        static_cast<const char *>(data) + done, static_cast<int32_t>(chunk));
    if (status != 0)
      return (void)(ec = status == OLEERR_BADARG ? make_error_code(errc::too_large)
                                                 : updateError(status));
    done += chunk;
  }
}

void Update::write(const Entry &stream, std::uint64_t offset, const void *data, std::size_t size) {
  std::error_code ec;
  write(stream, offset, data, size, ec);
  throwIf(ec, {}, stream.index);
}

void Update::resize(const Entry &stream, std::uint64_t size, std::error_code &ec) {
  ec.clear();
  if (!state_)
    return (void)(ec = errc::closed);
  if (!stream.is_stream())
    return (void)(ec = errc::not_a_stream);
  if (size > static_cast<uint64_t>(INT64_MAX))
    return (void)(ec = errc::too_large);
  const int32_t status =
      tables().ext.iOLEextUpdateSetSize(state_->update, stream.index, static_cast<int64_t>(size));
  if (status != 0)
    ec = status == OLEERR_BADARG ? make_error_code(errc::too_large) : updateError(status);
}

void Update::resize(const Entry &stream, std::uint64_t size) {
  std::error_code ec;
  resize(stream, size, ec);
  throwIf(ec, {}, stream.index);
}

void Update::commit(std::error_code &ec) noexcept {
  ec.clear();
  if (!state_)
    return (void)(ec = errc::closed);
  const int32_t status = tables().ext.iOLEextUpdateCommit(state_->update);
  if (status != 0) {
    ec = updateError(status);
    state_.reset(); // only closing is left after a failed commit
  }
}

void Update::commit() {
  std::error_code ec;
  const std::string path = state_ ? state_->path : std::string();
  commit(ec);
  throwIf(ec, path);
}

} // namespace lmolefio
