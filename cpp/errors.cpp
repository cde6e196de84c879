/*
 * Turns errc values into standard error codes, and those codes into exceptions that say which
 * file, path or entry they concern. Calls that report through an std::error_code have throwing
 * twins, which hand the code to throwIf or throwAt; these do nothing on success and otherwise
 * throw an error whose text starts with what whatOf composes. Beside this stands process-wide
 * state: the counter behind newToken, and the library's function tables, filled once on first use
 * and shared by all callers.
 */
#include "state.h"

#include <atomic>
#include <cerrno>

namespace lmolefio {

namespace {

class Category : public std::error_category {
public:
  const char *name() const noexcept override { return "lmolefio"; }
  std::string message(int code) const override {
    // There is no default case, so a compiler that warns about unhandled enumerators points at an
    // errc added without a text. A number that matches no enumerator falls out of the switch to
    // the last return.
    switch (static_cast<errc>(code)) {
    case errc::no_memory:
      return "out of memory";
    case errc::corrupt:
      return "damaged compound file: its header, allocation tables or directory cannot be read";
    case errc::bad_state:
      return "not possible in the present state";
    case errc::io_open:
      return "the file cannot be opened";
    case errc::write_failed:
      return "the file cannot be written";
    case errc::bad_argument:
      return "bad argument";
    case errc::not_found:
      return "no such entry";
    case errc::not_property_set:
      return "the stream holds no property set";
    case errc::damaged:
      return "damaged compound file: a change would spread the damage; it is left as it is";
    case errc::being_changed:
      return "the file is being changed by another process";
    case errc::version_limit:
      return "past 2 GiB, the most a version 3 file holds";
    case errc::not_committed:
      return "the changed file would not read back as the change; nothing was committed";
    case errc::not_compound_file:
      return "not a compound file";
    case errc::header_truncated:
      return "damaged compound file: the header is cut short";
    case errc::stream_damaged:
      return "damaged stream: its sector chain ends before its size";
    case errc::not_a_stream:
      return "not a stream";
    case errc::not_a_storage:
      return "not a storage";
    case errc::already_exists:
      return "the name is already taken among its siblings";
    case errc::invalid_path:
      return "the empty name cannot be written";
    case errc::name_too_long:
      return "name longer than 31 UTF-16 units";
    case errc::too_large:
      return "larger than 2 GiB, which the library cannot address";
    case errc::closed:
      return "the object is closed";
    case errc::io_error:
      return "the file cannot be read";
    case errc::bad_escape:
      return "'\\' must start \\xNN, or \\uNNNN in a full name (hex digits)";
    case errc::not_utf8:
      return "not UTF-8 (write other units as \\uNNNN)";
    case errc::empty_name:
      return "empty name in path (write the empty name as \\x00)";
    case errc::dot_name:
      return "'.' or '..' in path (write a name '.' as \\x2E)";
    case errc::nul_in_name:
      return "\\x00 stands for the empty name only";
    case errc::bad_time:
      return "not a time (YYYY-MM-DDTHH:MM:SS[.fraction][Z], UTC; a FILETIME number; none)";
    case errc::bad_duration:
      return "not a duration (PT1H30M, or seconds)";
    case errc::bad_class_id:
      return "not a class id ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX})";
    case errc::chain_loop:
      return "damaged stream: its sector chain returns to a sector it passed";
    case errc::chain_out_of_range:
      return "damaged stream: its sector chain links to no sector of the file";
    case errc::stale_entry:
      return "the entry was removed, moved or replaced since it was looked up (or is of another "
             "file): look it up again";
    case errc::move_into_itself:
      return "a storage cannot be moved into itself";
    case errc::root_refused:
      return "the root cannot be removed, moved or made";
    case errc::not_in_code_page:
      return "the text does not fit the 8-bit string's code page (set it as a wide string)";
    case errc::bad_file_name:
      return "not a file name of an entry ('%' must start %XX or %uXXXX (hex digits), %00 "
             "stands for the empty name only, other text must be UTF-8)";
    }
    return "unknown lmolefio error " + std::to_string(code);
  }
};

// "file: path: ", leaving out what is not known; a path unknown names the entry by index.
std::string whatOf(const std::string &file, const std::string &path, int32_t entry) {
  std::string out = file;
  // The path wins over the index, and a negative entry means none: file "a.doc" with no path and
  // entry 5 gives "a.doc: entry 5", with entry -1 just "a.doc".
  const std::string about = !path.empty() ? path
                            : entry >= 0  ? "entry " + std::to_string(entry)
                                          : std::string();
  if (!about.empty())
    out += (out.empty() ? "" : ": ") + about;
  return out;
}

// A system_error's what() is what_arg, ": " and the message; with nothing to say before the
// message it is the message alone.
std::system_error systemError(std::error_code code, const std::string &what) {
  return what.empty() ? std::system_error(code) : std::system_error(code, what);
}

} // namespace

const std::error_category &category() noexcept {
  // Error categories are compared by address, so the codes made here must all refer to this one
  // object. The local static is built once even when threads race for the first call.
  static const Category instance;
  return instance;
}

std::error_code make_error_code(errc code) noexcept {
  return {static_cast<int>(code), category()};
}

error::error(std::error_code code, std::string path, std::int32_t entry)
    : error(code, std::string(), std::move(path), entry) {}

// The base is initialised before the members, so whatOf reads file and path while they still hold
// their text; the moves must stay after it.
error::error(std::error_code code, std::string file, std::string path, std::int32_t entry)
    : std::system_error(systemError(code, whatOf(file, path, entry))), file_(std::move(file)),
      path_(std::move(path)), entry_(entry) {}

namespace detail {

// The path becomes a string just on the throwing branch, so a successful call costs no more than
// the test.
void throwIf(const std::error_code &ec, std::string_view path, int32_t entry) {
  if (ec)
    throw error(ec, std::string(path), entry);
}

void throwAt(const std::error_code &ec, const std::string &file, std::string_view path,
             int32_t entry) {
  if (ec)
    throw error(ec, file, std::string(path), entry);
}

// Numbers start at 1, so 0 is not handed out. entryOf stamps entries with a file state's token and
// staleUnless compares the two. Relaxed order is enough: uniqueness comes from the atomic
// addition, and no other memory is published with it.
uint64_t newToken() noexcept {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Must run before another call can overwrite errno. Zero becomes EIO because an error_code of
// value 0 would read as success.
std::error_code lastSystemError() {
  return {errno != 0 ? errno : EIO, std::generic_category()};
}

const Tables &tables() {
  static const Tables instance = [] {
    Tables t{};
    GetOLEInterface(&t.ole);
    // The size passed is that of the table this build knows; the result is kept because
    // OLE_EXT_HAS_SLOT needs it to tell whether a function is present.
    t.extFilled = GetOLEExtInterface(&t.ext, sizeof t.ext);
    return t;
  }();
  return instance;
}

} // namespace detail
} // namespace lmolefio
