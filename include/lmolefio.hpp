// lmolefio.hpp - the C++ interface: compound files as values, streams, writers and errors the way
// the standard library reports them.
//
//   lmolefio::File file = lmolefio::File::open("report.doc");
//   for (const lmolefio::WalkEntry &item : file.walk())
//     std::cout << item.path << '\t' << item.entry.size << '\n';
//   std::vector<std::uint8_t> bytes = file.read_all("/WordDocument");
//
// It is built on the two C tables (lmolefio.h, lmolefio_ext.h) and the host layer, and adds no
// behaviour of its own to the format: what a File reads is what the extended table gives.
//
// Errors. Every operation that can fail has two forms: one throws lmolefio::error (a
// std::system_error carrying the code, the file and the path or entry concerned), the other takes
// a std::error_code& and reports through it, as std::filesystem does. Codes are lmolefio::errc in
// lmolefio::category(), or std::generic_category() for what the operating system refused (a file
// that cannot be opened or created). Memory exhaustion inside the standard containers still
// throws std::bad_alloc in either form.
//
// Ownership. File, Stream and Writer are move-only and end themselves: a File closes its context
// and I/O object, a Stream its reading context, a Writer that was not committed discards what it
// wrote (at a path nothing appears). A moved-from object is empty: its operations fail with
// errc::closed. A Stream keeps the file it reads open, so it may outlive the File it came from.
// One object serves one thread at a time; separate Files may be used on separate threads.
//
// Paths. A path is '/'-separated UTF-8, the root "" or "/", with the escapes of the olefio tool:
// \xNN for a unit below 0x100 (control units, '/' and '\' must be written so), \uNNNN for any
// unit (a lone surrogate), \x00 for the empty name, \x2E for a name "."; names are looked up as
// the format compares them (Unicode simple upper-casing). A path may also be given as a sequence
// of names (UTF-8, no escapes).
#ifndef LMOLEFIO_HPP
#define LMOLEFIO_HPP

#include "lmolefio.h"
#include "lmolefio_ext.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <istream>
#include <iterator>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

namespace lmolefio {

// ---- Errors -------------------------------------------------------------------------------------

// The library's codes keep the values of the C interface; the rest are this interface's own.
enum class errc : int {
  no_memory = OLEERR_NOMEMORY,
  corrupt = OLEERR_CORRUPT,             // the header, allocation tables or directory cannot be read
  bad_state = OLEERR_BADSTATE,          // not possible in the present state
  io_open = OLEERR_IOOPEN,              // the I/O object cannot be opened
  write_failed = OLEERR_WRITE,          // writing the output failed
  bad_argument = OLEERR_BADARG,         // a null, empty or out-of-range argument
  not_found = OLEERR_NOTFOUND,          // no entry of that name or path
  not_property_set = OLEERR_NOTPROPSET, // the stream holds no property set
  damaged = OLEERR_DAMAGED,             // damage a change would spread: the file is left as it is
  being_changed = OLEERR_LOCKED,        // another process is changing the file
  version_limit = OLEERR_TOOLARGE,      // past what the file's version holds (version 3: 2 GiB)
  not_committed = OLEERR_MISMATCH,      // the change would not read back as made; nothing committed
  not_compound_file = 256,              // no compound file signature
  header_truncated,                     // the file ends inside the 512-byte header
  stream_damaged,                       // a stream's sector chain ends before its size
  not_a_stream,
  not_a_storage,
  already_exists, // a name already among its siblings, as the format compares names
  invalid_path,   // a name the format cannot store: the empty one
  name_too_long,  // a name past 31 UTF-16 units
  too_large,      // past the 2 GiB the 32-bit reading and writing contexts address
  closed,         // an empty (moved-from) object, or a writer already committed
  io_error,       // an I/O object's read, seek or tell failed
  // What the text grammars refuse (paths and names, times, durations, class ids); each code's
  // message says how the text should be written.
  bad_escape,         // a '\' that starts no \xNN (or, in a full name, \uNNNN) escape
  not_utf8,           // a full name that is not UTF-8 (other units are written \uNNNN)
  empty_name,         // an empty name in a path (the empty name is written \x00)
  dot_name,           // a raw "." or ".." in a path (such a name is written \x2E, \x2E\x2E)
  nul_in_name,        // \x00 or \u0000 inside a longer name (\x00 stands for the empty name only)
  bad_time,           // not a time: ISO 8601, a FILETIME number or none
  bad_duration,       // not a duration: ISO 8601 (PT1H30M) or seconds
  bad_class_id,       // not a class id: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  chain_loop,         // a stream's sector chain returns to a sector it passed
  chain_out_of_range, // a stream's sector chain links to no sector of the file
  stale_entry,      // an Entry whose entry was removed, moved or replaced since, or of another file
  move_into_itself, // a storage moved to a place under itself
  root_refused,     // the root cannot be removed, moved or made
  not_in_code_page, // 8-bit text its section's code page cannot hold (see PropertySet)
  bad_file_name     // a file name that spells no name (see from_file_name)
};

const std::error_category &category() noexcept;
std::error_code make_error_code(errc code) noexcept;

// What the throwing forms throw: the code, and the file and the entry the operation was about,
// so that what() reads "report.doc: /ObjectPool/_1: no such entry" with whatever of the three is
// known (file is empty for a file in memory, path for an entry named by index).
class error : public std::system_error {
public:
  error(std::error_code code, std::string path = {}, std::int32_t entry = -1);
  error(std::error_code code, std::string file, std::string path, std::int32_t entry);
  const std::string &file() const noexcept { return file_; }
  // The entry's path, or the text refused (a path, a time).
  const std::string &path() const noexcept { return path_; }
  std::int32_t entry() const noexcept { return entry_; }

private:
  std::string file_;
  std::string path_;
  std::int32_t entry_;
};

} // namespace lmolefio

namespace std {
template <> struct is_error_code_enum<lmolefio::errc> : true_type {};
} // namespace std

namespace lmolefio {

// ---- Names, paths, times ------------------------------------------------------------------------

// A name as stored: UTF-16 units, which need not be valid UTF-16.
using units = std::u16string;

// The spelling of one full name in a path (see Paths above) and back. unescape_name refuses a bad
// escape (errc::bad_escape), text that is not UTF-8 (errc::not_utf8) and \x00 or \u0000 inside a
// longer name (errc::nul_in_name); each code's message says how to write the name instead.
std::string escape_name(std::u16string_view name);
units unescape_name(std::string_view text);
units unescape_name(std::string_view text, std::error_code &ec);
// A path into its names; "" and "/" give none (the root), a trailing '/' is allowed. Besides the
// refusals of unescape_name: an empty name between two '/' (errc::empty_name) and a raw "." or
// ".." (errc::dot_name).
std::vector<units> split_path(std::string_view path);
std::vector<units> split_path(std::string_view path, std::error_code &ec);
// "/" and the escaped names joined by '/'.
std::string join_path(const std::vector<units> &names);

// The 8-bit view of the 22 entry points, where a name is a string of bytes (each stored unit's
// low byte). Every byte below 0x20, of 0x7F and above, '/' and '\' is written \xNN, so that a
// spelled name is printable ASCII and a safe file name ("." and ".." are \x2E and \x2E\x2E, the
// empty name \x00); other bytes are taken as they are. The refusals are those of the full names
// above, but for UTF-8, which is not asked for.
std::string escape_name_8bit(std::string_view name);
std::string unescape_name_8bit(std::string_view text);
std::string unescape_name_8bit(std::string_view text, std::error_code &ec);
std::vector<std::string> split_path_8bit(std::string_view path);
std::vector<std::string> split_path_8bit(std::string_view path, std::error_code &ec);
std::string join_path_8bit(const std::vector<std::string> &names);

// Units as UTF-8, a lone surrogate in its three-byte form (how the extended table spells names).
std::string to_utf8(std::u16string_view name);
// The reverse: UTF-8 (a lone surrogate in its three-byte form too) as units; errc::not_utf8 for
// other bytes.
units from_utf8(std::string_view text);
units from_utf8(std::string_view text, std::error_code &ec);
// The format's order of two names: <0, 0 (one name to the format), >0.
int compare_names(std::u16string_view a, std::u16string_view b) noexcept;

// ---- File names ---------------------------------------------------------------------------------

// Names as file names (UTF-8) that Windows and POSIX systems both accept, for trees of files made
// from a compound file and back, the same on every system. A unit Windows forbids ('\', '/', ':',
// '*', '?', '"', '<', '>', '|'), a control unit (U+0000 to U+001F, U+007F to U+009F), '%' itself
// and a lone surrogate are written %XX (a unit below 0x100) or %uXXXX; so are a final '.' or
// space, which Windows drops, and the first unit of a device name (CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM0-9 and LPT0-9, also with an extension or with ¹²³: "%43ON.txt"). The empty name is
// %00. from_file_name(to_file_name(n)) == n for every name.
std::string to_file_name(std::u16string_view name);
// The file names of one storage's children, in order, as to_file_name spells them, except that a
// name whose file name a folder that folds case would take for one spelled before it (or for one
// of reserved, such as a file of the caller's own beside them) has its first unit escaped, or
// else every unit a case rule could fold. Only the third and later copies of one name (in a
// damaged file) keep a clashing file name.
std::vector<std::string> to_file_names(const std::vector<units> &siblings,
                                       const std::vector<std::string> &reserved = {});
// The name a file name stands for: %XX and %uXXXX give those units (%00 alone the empty name),
// other text must be UTF-8 (a lone surrogate in its three-byte form). errc::bad_file_name for a
// '%' that starts neither, %00 in a longer name and text that is not UTF-8.
units from_file_name(std::string_view file_name);
units from_file_name(std::string_view file_name, std::error_code &ec);

// A point of the system clock in the stored unit, 100 ns, which spans every year a FILETIME
// reaches (the clock's own nanoseconds end in 2262).
using time_point =
    std::chrono::time_point<std::chrono::system_clock,
                            std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>;
// A span of time in the same unit (the edit time of a document).
using duration = time_point::duration;
// A stored FILETIME (100 ns units since 1601-01-01 UTC) as a time point; none for 0 (not set) and
// for values past 2^63 - 1.
std::optional<time_point> from_filetime(std::uint64_t filetime) noexcept;
// A time point as FILETIME; 0 for times before 1601.
std::uint64_t to_filetime(time_point time) noexcept;

// Times as text: ISO 8601 UTC with the seven fraction digits a FILETIME holds,
// "2024-01-12T18:00:00.1234567Z"; a FILETIME of 0 (not set) is "none".
std::string time_text(time_point time);
std::string filetime_text(std::uint64_t filetime);
// The one time grammar: "none" (not set: none, FILETIME 0), a decimal FILETIME number, or ISO 8601
// YYYY-MM-DDTHH:MM:SS with an optional fraction (digits past the seventh are cut) and an optional
// Z or +HH:MM / -HH:MM offset (without one the time is UTC), 1601 to 9999. errc::bad_time for
// other text, an impossible date, or a time before 1601.
std::optional<time_point> parse_time(std::string_view text);
std::optional<time_point> parse_time(std::string_view text, std::error_code &ec);
std::uint64_t parse_filetime(std::string_view text);
std::uint64_t parse_filetime(std::string_view text, std::error_code &ec);
// Durations as ISO 8601, PnDTnHnMnS with only the parts that are not 0 (PT0S for none) and a
// fraction of a second where there is one; a negative one with a leading '-'.
std::string duration_text(duration span);
// ISO 8601 (days, hours, minutes and seconds, the seconds with a fraction) or a plain number of
// seconds; errc::bad_duration for other text or a span past what a FILETIME holds.
duration parse_duration(std::string_view text);
duration parse_duration(std::string_view text, std::error_code &ec);

// ---- Entries ------------------------------------------------------------------------------------

enum class entry_type : std::uint32_t { empty = 0, storage = 1, stream = 2, root = 5 };

// A class id as its 16 bytes lie in the file.
using clsid = std::array<std::uint8_t, 16>;
// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, the first three fields little-endian as stored.
std::string clsid_text(const clsid &id);
// The reverse, hex digits of either case; errc::bad_class_id for other text.
clsid parse_clsid(std::string_view text);
clsid parse_clsid(std::string_view text, std::error_code &ec);

// One directory entry, a copy of what the directory stores (nothing is cut or cleaned up), as
// plain fields; the functions only ask questions of them. An Entry is also a handle: index and
// generation say which entry of which File, Writer or Update it was read from and in which state,
// so that one used after its entry was removed, moved or replaced, or with another object, is
// refused (errc::stale_entry) rather than taken for whatever holds its index now.
struct Entry {
  std::int32_t index = -1;      // directory index; -1 in an Entry that names nothing
  std::uint64_t generation = 0; // which object, and which state of the entry, this copy is of
  std::string name;             // UTF-8 (a lone surrogate in its three-byte form)
  units name_units;             // the name's units: those before the first 0 unit
  units raw_name;               // every unit the stored name length covers, less its last 0
  entry_type type = entry_type::empty; // as stored (a value other than 0, 1, 2, 5 too)
  // The size as a reader takes it: in a version 3 file only the low 32 bits count. 0 for
  // anything but a stream.
  std::uint64_t size = 0;
  std::uint64_t stored_size = 0; // both halves as stored
  lmolefio::clsid class_id{};
  std::uint32_t state_bits = 0;
  std::optional<time_point> created; // none when not set (a FILETIME of 0)
  std::optional<time_point> modified;
  std::uint64_t created_filetime = 0; // the same, as stored
  std::uint64_t modified_filetime = 0;
  std::int32_t left = -1, right = -1, child = -1; // stored links, not range-checked
  std::int32_t start_sector = -1;
  std::uint32_t color = 0;

  bool is_stream() const noexcept { return type == entry_type::stream; }
  // Storages and the root hold children.
  bool is_storage() const noexcept {
    return type == entry_type::storage || type == entry_type::root;
  }
  bool is_root() const noexcept { return type == entry_type::root; }
  explicit operator bool() const noexcept { return index >= 0; }
};

// One step of File::walk: the entry, its path (escaped, "/" for the root) and its depth (0 for
// the root).
struct WalkEntry {
  Entry entry;
  std::string path;
  int depth = 0;
};

// The header's fields, and the file's size in bytes.
struct Header {
  std::uint16_t major_version = 0;
  std::uint16_t minor_version = 0;
  bool little_endian = true;
  std::uint32_t sector_shift = 0;
  std::uint32_t mini_sector_shift = 0;
  std::uint64_t sector_size = 0;      // 0 when the shift is out of range
  std::uint64_t mini_sector_size = 0; // likewise
  std::uint32_t mini_stream_cutoff = 0;
  std::uint32_t directory_sectors = 0;
  std::uint32_t first_directory_sector = 0;
  std::uint32_t fat_sectors = 0;
  std::uint32_t mini_fat_sectors = 0;
  std::uint32_t first_mini_fat_sector = 0;
  std::uint32_t difat_sectors = 0;
  std::uint32_t first_difat_sector = 0;
  std::uint32_t transaction_signature = 0;
  std::uint64_t file_size = 0;
  std::array<std::uint8_t, 512> bytes{}; // as stored
};

// ---- Property sets ------------------------------------------------------------------------------

// One record of a property set as a flat list (see OLEProperty in lmolefio_ext.h, whose fields
// these are): the set's header (OLEPROP_SET), each section (OLEPROP_SECTION) and then its values
// (OLEPROP_VALUE), a vector's elements right after it (OLEPROP_ELEMENT), and what could not be
// read (OLEPROP_DAMAGED). For writing, a list of changes: OLEPROP_VALUE to set, OLEPROP_REMOVE,
// OLEPROP_REMOVE_SECTION, OLEPROP_CLASS_ID.
struct Property {
  OLEPropKind kind = OLEPROP_VALUE;
  std::int32_t section = 0;
  std::uint32_t id = 0;
  std::uint32_t type = OLEPROP_VT_EMPTY;
  std::array<std::uint8_t, 16> fmtid{};
  std::uint32_t code_page = 0;
  std::uint32_t count = 0;
  std::int64_t integer = 0;
  double real = 0;
  std::optional<std::string> name; // the well-known or dictionary name
  std::optional<std::string> text; // UTF-8
  std::vector<std::uint8_t> bytes;
  std::uint32_t format = 0;
  std::uint32_t offset = 0;
  std::uint32_t flags = 0;
};

// The format ids of the well-known sections (the OLEPROP_FMTID_ initializers of lmolefio_ext.h)
// and the paths of the streams at the root that hold them.
namespace fmtid {
inline constexpr clsid summary = OLEPROP_FMTID_SUMMARY;
inline constexpr clsid doc_summary = OLEPROP_FMTID_DOC_SUMMARY;
inline constexpr clsid user_defined = OLEPROP_FMTID_USER_DEFINED; // the second section of
                                                                  // doc_summary_stream
} // namespace fmtid
inline constexpr std::string_view summary_stream = "/\\x05SummaryInformation";
inline constexpr std::string_view doc_summary_stream = "/\\x05DocumentSummaryInformation";

// The library's name of a code page as property sets number them ("windows-1252", "macintosh",
// "UTF-16LE"); empty for a number it names not.
std::string_view code_page_name(std::uint32_t code_page) noexcept;

// The property set in size bytes of a stream.
std::vector<Property> parse_properties(const void *data, std::size_t size);
std::vector<Property> parse_properties(const void *data, std::size_t size, std::error_code &ec);
// A property set's stream: the one in size bytes at old (null and 0: an empty set) with changes
// applied in order; sections no change touches stay byte for byte.
std::vector<std::uint8_t> write_properties(const void *old, std::size_t size,
                                           const std::vector<Property> &changes);
std::vector<std::uint8_t> write_properties(const void *old, std::size_t size,
                                           const std::vector<Property> &changes,
                                           std::error_code &ec);

// ---- Document properties ------------------------------------------------------------------------

// The well-known document properties, of the summary set (in summary_stream) and of the document
// summary set (in doc_summary_stream), each with one type: text, a count, a time, the edit time
// (a duration), a truth value, or the thumbnail.
enum class doc_property {
  // the summary set
  title,
  subject,
  author,
  keywords,
  comments,
  template_name,
  last_saved_by,
  revision,
  edit_time,
  last_printed,
  created,
  last_saved,
  pages,
  words,
  characters,
  thumbnail,
  application,
  security,
  // the document summary set
  category,
  presentation_target,
  byte_count,
  lines,
  paragraphs,
  slides,
  notes,
  hidden_slides,
  multimedia_clips,
  scale_crop,
  manager,
  company,
  links_dirty,
  characters_with_spaces,
  shared_document,
  hyperlinks_changed,
  content_type,
  content_status,
  language,
  document_version
};

// A picture stored with the properties (doc_property::thumbnail): the kind of format its
// clipboard value names, the format (a Windows clipboard format: 3 a metafile, 8 a DIB, 14 an
// enhanced metafile; a Macintosh four-character code, 'PICT' first in its high byte), and the
// picture's bytes after that.
struct Thumbnail {
  enum class format_kind { none, windows, macintosh, format_id, named };
  format_kind kind = format_kind::none;
  std::uint32_t format = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const Thumbnail &a, const Thumbnail &b) {
    return a.kind == b.kind && a.format == b.format && a.data == b.data;
  }
  friend bool operator!=(const Thumbnail &a, const Thumbnail &b) { return !(a == b); }
};

// One value as C++ holds it: text (UTF-8), a number, a real number, a truth value, a time, a
// duration, a thumbnail.
using PropertyValue =
    std::variant<std::string, std::int64_t, double, bool, time_point, duration, Thumbnail>;

// How text is stored: as the property holds it (an existing 8-bit string stays one, and text its
// code page cannot hold is refused with errc::not_in_code_page; a new property is an 8-bit string
// where the code page holds its text, else a UTF-16 one), or as a UTF-16 string.
enum class text_form { as_stored, wide };

// A file's document properties as a value: read from the two streams (either may be missing),
// changed through typed values, and written back where every property not changed keeps its
// bytes. A section without a code page reads as Windows-1252 (Mac Roman for a set written on a
// Macintosh).
class DocumentProperties {
public:
  DocumentProperties() = default; // no sets: every value none
  // The two streams' bytes (empty: that set is missing).
  static DocumentProperties parse(std::vector<std::uint8_t> summary,
                                  std::vector<std::uint8_t> doc_summary);
  static DocumentProperties parse(std::vector<std::uint8_t> summary,
                                  std::vector<std::uint8_t> doc_summary, std::error_code &ec);

  std::optional<std::string> title() const { return text(doc_property::title); }
  std::optional<std::string> subject() const { return text(doc_property::subject); }
  std::optional<std::string> author() const { return text(doc_property::author); }
  std::optional<std::string> keywords() const { return text(doc_property::keywords); }
  std::optional<std::string> comments() const { return text(doc_property::comments); }
  std::optional<std::string> template_name() const { return text(doc_property::template_name); }
  std::optional<std::string> last_saved_by() const { return text(doc_property::last_saved_by); }
  std::optional<std::string> revision() const { return text(doc_property::revision); }
  std::optional<std::string> application() const { return text(doc_property::application); }
  std::optional<std::string> category() const { return text(doc_property::category); }
  std::optional<std::string> manager() const { return text(doc_property::manager); }
  std::optional<std::string> company() const { return text(doc_property::company); }
  std::optional<std::int64_t> pages() const { return count(doc_property::pages); }
  std::optional<std::int64_t> words() const { return count(doc_property::words); }
  std::optional<std::int64_t> characters() const { return count(doc_property::characters); }
  std::optional<std::int64_t> lines() const { return count(doc_property::lines); }
  std::optional<std::int64_t> paragraphs() const { return count(doc_property::paragraphs); }
  std::optional<std::int64_t> slides() const { return count(doc_property::slides); }
  std::optional<time_point> created() const { return time(doc_property::created); }
  std::optional<time_point> last_saved() const { return time(doc_property::last_saved); }
  std::optional<time_point> last_printed() const { return time(doc_property::last_printed); }
  std::optional<duration> edit_time() const;
  std::optional<Thumbnail> thumbnail() const;
  // Any well-known property by its name in doc_property, as its type.
  std::optional<PropertyValue> get(doc_property property) const;
  std::optional<std::string> text(doc_property property) const;
  std::optional<std::int64_t> count(doc_property property) const;
  std::optional<time_point> time(doc_property property) const;

  // The user-defined properties: their names, and a value by name (ASCII case aside, as the
  // format's readers compare them); a value of a type PropertyValue has no place for is none.
  std::vector<std::string> user_names() const;
  std::optional<PropertyValue> user(std::string_view name) const;

  // Sets a value of the property's type (errc::bad_argument for another type, or a count past
  // 32 bits), making the set or the section where missing; text as form says.
  void set(doc_property property, const PropertyValue &value,
           text_form form = text_form::as_stored);
  void set(doc_property property, const PropertyValue &value, std::error_code &ec);
  void set(doc_property property, const PropertyValue &value, text_form form, std::error_code &ec);
  // A user-defined value: text, a 32- or 64-bit number, a real number, a truth value or a time.
  void set_user(std::string_view name, const PropertyValue &value,
                text_form form = text_form::as_stored);
  void set_user(std::string_view name, const PropertyValue &value, std::error_code &ec);
  void set_user(std::string_view name, const PropertyValue &value, text_form form,
                std::error_code &ec);
  // Removes a value; one not there is no error.
  void remove(doc_property property);
  void remove(doc_property property, std::error_code &ec);
  void remove_user(std::string_view name);
  void remove_user(std::string_view name, std::error_code &ec);

  // The two streams as they are now (empty: that set is missing), the flat records of each.
  const std::vector<std::uint8_t> &summary_bytes() const noexcept { return summary_.bytes; }
  const std::vector<std::uint8_t> &doc_summary_bytes() const noexcept { return doc_summary_.bytes; }
  const std::vector<Property> &summary_records() const noexcept { return summary_.records; }
  const std::vector<Property> &doc_summary_records() const noexcept { return doc_summary_.records; }

private:
  struct Set {
    std::vector<std::uint8_t> bytes;
    std::vector<Property> records;
  };
  const Property *find(doc_property property) const;
  void change(Set &set, const Property &change, std::error_code &ec);
  Set summary_;
  Set doc_summary_;
};

// ---- Reading ------------------------------------------------------------------------------------

namespace detail {
struct FileState;
struct StreamState;
struct WriterState;
struct UpdateState;
struct NewFileState;
struct RecoveryState;
// A contiguous range of bytes: anything with data() and size() over trivially copyable elements
// (std::vector, std::array, std::string, std::span, C arrays).
template <typename C>
using if_contiguous = std::enable_if_t<
    std::is_trivially_copyable_v<std::remove_pointer_t<decltype(std::data(std::declval<C &>()))>>,
    int>;
} // namespace detail

// An open stream with its own position. 64-bit positions throughout.
class Stream {
public:
  Stream() noexcept;
  ~Stream();
  Stream(Stream &&other) noexcept;
  Stream &operator=(Stream &&other) noexcept;
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;

  // Reads up to length bytes at the position and moves past them; fewer only at the end. A stream
  // whose chain ends before its size fails with errc::stream_damaged, after the bytes it gave.
  std::size_t read(void *buffer, std::size_t length);
  std::size_t read(void *buffer, std::size_t length, std::error_code &ec) noexcept;
  template <typename C, detail::if_contiguous<C> = 0> std::size_t read(C &&bytes) {
    return read(std::data(bytes), std::size(bytes) * sizeof(*std::data(bytes)));
  }
  template <typename C, detail::if_contiguous<C> = 0>
  std::size_t read(C &&bytes, std::error_code &ec) noexcept {
    return read(std::data(bytes), std::size(bytes) * sizeof(*std::data(bytes)), ec);
  }
  // Everything from the position to the end.
  std::vector<std::uint8_t> read_all();
  std::vector<std::uint8_t> read_all(std::error_code &ec);

  // Moves the position (std::ios::beg, cur or end); a position past the end is the end, one
  // before the start fails with errc::bad_argument. The new position.
  std::uint64_t seek(std::int64_t offset, std::ios_base::seekdir from = std::ios_base::beg);
  std::uint64_t seek(std::int64_t offset, std::ios_base::seekdir from,
                     std::error_code &ec) noexcept;
  std::uint64_t tell() const noexcept;
  std::uint64_t size() const noexcept;
  const Entry &entry() const noexcept;
  // The file the stream is read from ("" for one in memory) and the stream's path in it.
  const std::string &file_name() const noexcept;
  const std::string &path() const noexcept;
  explicit operator bool() const noexcept { return state_ != nullptr; }

private:
  friend class File;
  explicit Stream(std::unique_ptr<detail::StreamState> state) noexcept;
  std::unique_ptr<detail::StreamState> state_;
};

// A std::streambuf over a Stream (which it owns), for code that reads through iostreams. Seeking
// works. Nothing is thrown out of it: the end of the stream is the end, and a damaged stream ends
// after the bytes it gave, with error() saying why and, when the buffer reports to a stream
// (IStream does), badbit set there. A stream whose exceptions() include badbit gets a
// std::ios_base::failure whose code() is error() and whose what() names the file and the entry.
class StreamBuf : public std::streambuf {
public:
  explicit StreamBuf(Stream stream, std::size_t buffer_size = 65536);
  const std::error_code &error() const noexcept { return error_; }
  Stream &stream() noexcept { return stream_; }
  // The stream whose state damage is reported to (none: only error() says so).
  void report_to(std::ios *stream) noexcept { owner_ = stream; }

protected:
  int_type underflow() override;
  std::streamsize showmanyc() override;
  std::streamsize xsgetn(char *s, std::streamsize n) override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode mode) override;

private:
  void damaged(std::error_code ec);
  Stream stream_;
  std::vector<char> buffer_;
  std::error_code error_;
  std::error_code pending_; // met after bytes that were handed over: reported at the next read
  std::ios *owner_ = nullptr;
};

// A std::istream that owns its Stream: IStream in(file.open_stream("/Book")). The end of the
// stream sets eofbit (and failbit where the operation wanted more, as every istream does); a
// damaged stream sets badbit, error() says why.
class IStream : public std::istream {
public:
  explicit IStream(Stream stream, std::size_t buffer_size = 65536);
  IStream(const IStream &) = delete;
  IStream &operator=(const IStream &) = delete;
  const std::error_code &error() const noexcept { return buf_.error(); }

private:
  StreamBuf buf_;
};

// A compound file open for reading.
class File {
public:
  File() noexcept;
  ~File();
  File(File &&other) noexcept;
  File &operator=(File &&other) noexcept;
  File(const File &) = delete;
  File &operator=(const File &) = delete;

  struct OpenOptions {
    // A context the 22 entry points also read through native_handle() (files below 2 GiB, as far
    // as those address). Otherwise the file may have any size the format allows, and
    // native_handle() gives a context only the extended table reads.
    bool c_interface = false;
  };
  // The file at path.
  static File open(const std::filesystem::path &path);
  static File open(const std::filesystem::path &path, std::error_code &ec);
  static File open(const std::filesystem::path &path, const OpenOptions &options);
  static File open(const std::filesystem::path &path, const OpenOptions &options,
                   std::error_code &ec);
  // A copy of size bytes at data.
  static File open(const void *data, std::size_t size);
  static File open(const void *data, std::size_t size, std::error_code &ec);
  static File open(const void *data, std::size_t size, const OpenOptions &options);
  static File open(const void *data, std::size_t size, const OpenOptions &options,
                   std::error_code &ec);
  template <typename C, detail::if_contiguous<C> = 0> static File open_bytes(const C &bytes) {
    return open(std::data(bytes), std::size(bytes) * sizeof(*std::data(bytes)));
  }
  template <typename C, detail::if_contiguous<C> = 0>
  static File open_bytes(const C &bytes, std::error_code &ec) {
    return open(std::data(bytes), std::size(bytes) * sizeof(*std::data(bytes)), ec);
  }
  template <typename C, detail::if_contiguous<C> = 0>
  static File open_bytes(const C &bytes, const OpenOptions &options) {
    return open(std::data(bytes), std::size(bytes) * sizeof(*std::data(bytes)), options);
  }
  template <typename C, detail::if_contiguous<C> = 0>
  static File open_bytes(const C &bytes, const OpenOptions &options, std::error_code &ec) {
    return open(std::data(bytes), std::size(bytes) * sizeof(*std::data(bytes)), options, ec);
  }
  // The caller's I/O object, used as pOLEopen and iOLEclose use it (open now, close when the File
  // ends; also when the open fails). It must outlive the File and every Stream from it.
  static File open(OLEIoObject &io);
  static File open(OLEIoObject &io, std::error_code &ec);
  // The caller's 64-bit I/O object (ready, read and seek at least), for a file of any size; never
  // closed here. It must outlive the File and every Stream from it.
  static File open(OLEIo64 &io);
  static File open(OLEIo64 &io, std::error_code &ec);

  const Header &header() const noexcept;
  std::uint16_t version() const noexcept { return header().major_version; }
  std::uint64_t sector_size() const noexcept { return header().sector_size; }

  // Entries by directory index (0 .. entry_count() - 1; 0 is the root).
  std::int32_t entry_count() const noexcept;
  Entry entry(std::int32_t index) const;
  Entry entry(std::int32_t index, std::error_code &ec) const;
  Entry root() const { return entry(0); }
  // The children of a storage, in the order of its stored tree (which is the format's name order
  // in a sound file). A link out of range or back to a listed entry ends that branch.
  std::vector<Entry> children(const Entry &storage) const;
  std::vector<Entry> children(const Entry &storage, std::error_code &ec) const;
  // Every entry the trees reach from the root, depth-first (each storage before its children,
  // children in stored order), each once: a tree that leads back to an entry is cut there.
  std::vector<WalkEntry> walk() const;
  std::vector<WalkEntry> walk(std::error_code &ec) const;
  // The entry at path; errc::not_found when there is none.
  Entry find(std::string_view path) const;
  Entry find(std::string_view path, std::error_code &ec) const;
  Entry find(const std::vector<std::string> &names) const;
  Entry find(const std::vector<std::string> &names, std::error_code &ec) const;
  bool exists(std::string_view path) const;

  // A stream with its own position at 0; several may be open at once.
  Stream open_stream(const Entry &entry) const;
  Stream open_stream(const Entry &entry, std::error_code &ec) const;
  Stream open_stream(std::string_view path) const;
  Stream open_stream(std::string_view path, std::error_code &ec) const;
  // The whole stream.
  std::vector<std::uint8_t> read_all(std::string_view path) const;
  std::vector<std::uint8_t> read_all(std::string_view path, std::error_code &ec) const;
  std::vector<std::uint8_t> read_all(const Entry &stream) const;
  std::vector<std::uint8_t> read_all(const Entry &stream, std::error_code &ec) const;
  // The property set in the stream at path ("/\x05SummaryInformation").
  std::vector<Property> properties(std::string_view path) const;
  std::vector<Property> properties(std::string_view path, std::error_code &ec) const;
  // The document properties of the two streams at the root.
  DocumentProperties document_properties() const;
  DocumentProperties document_properties(std::error_code &ec) const;

  // The path the file was opened from ("" for one in memory or the caller's I/O object).
  const std::string &file_name() const noexcept;
  // The context, for what only the C tables give (the 22 entry points' 8-bit names: open with
  // c_interface for those).
  OLEDocument *native_handle() const noexcept;
  explicit operator bool() const noexcept { return state_ != nullptr; }

private:
  std::shared_ptr<detail::FileState> state_;
};

// ---- Checking -----------------------------------------------------------------------------------

// One finding of check(): what it is about (an OLECheckKind), how much it matters (error: a
// reader loses or misreads data; warning: a departure readers cope with; note: space a writer
// could reuse), the directory entry and sector concerned (-1: none; mini tells a mini sector), and
// a short English description.
struct Finding {
  OLECheckKind kind = OLECHECK_HEADER;
  OLECheckSeverity severity = OLECHECK_ERROR;
  std::int32_t entry = -1;
  std::int64_t sector = -1;
  bool mini = false;
  std::string message;
};

// What is wrong with a compound file of any size, also one that File::open refuses; none for a
// sound file. Fails only when the file cannot be read at all (not when it is damaged).
std::vector<Finding> check(const std::filesystem::path &path);
std::vector<Finding> check(const std::filesystem::path &path, std::error_code &ec);
std::vector<Finding> check(const void *data, std::size_t size);
std::vector<Finding> check(const void *data, std::size_t size, std::error_code &ec);
// The file behind the caller's 64-bit I/O object (ready, read and seek at least), of any size;
// never closed here.
std::vector<Finding> check(OLEIo64 &io);
std::vector<Finding> check(OLEIo64 &io, std::error_code &ec);

// ---- Writing ------------------------------------------------------------------------------------

// A file that replaces (or creates) target whole: written and read through path() until
// publish() puts it at target in one step, so that target holds its old bytes or all of the new
// ones, never a part. It is made beside target, unnamed where the system allows (O_TMPFILE:
// path() then reaches it through /proc/self/fd) and otherwise under a name no other run takes;
// dropped unpublished it leaves nothing behind (an unnamed one not even when the process is
// killed). publish() makes the file durable, gives it the permissions (and, where allowed, the
// owner) of the file it replaces or, for a new one, those the umask leaves, renames it over
// target and makes the rename durable. A target that is a symbolic link has the file it names
// replaced; the link stays.
class NewFile {
public:
  NewFile() noexcept;
  ~NewFile();
  NewFile(NewFile &&other) noexcept;
  NewFile &operator=(NewFile &&other) noexcept;
  NewFile(const NewFile &) = delete;
  NewFile &operator=(const NewFile &) = delete;

  static NewFile create(const std::filesystem::path &target);
  static NewFile create(const std::filesystem::path &target, std::error_code &ec);
  // A file for output that goes elsewhere when complete (standard output, say): made in the
  // system's temporary folder, given away by copy_to; it has no target to publish to.
  static NewFile create_temporary();
  static NewFile create_temporary(std::error_code &ec);

  // Where the file is written and read while this object lives (empty in an empty one).
  const std::filesystem::path &path() const noexcept;
  // The file it is to replace, links resolved.
  const std::filesystem::path &target() const noexcept;
  // Puts the file at target; the NewFile is empty afterwards, whatever the result (a failed one
  // leaves target as it was and removes the new file).
  void publish();
  void publish(std::error_code &ec) noexcept;
  // Appends the file's bytes to out (errc::write_failed when out fails).
  void copy_to(std::ostream &out);
  void copy_to(std::ostream &out, std::error_code &ec);
  explicit operator bool() const noexcept { return state_ != nullptr; }

private:
  friend class Writer;
  std::unique_ptr<detail::NewFileState> state_;
};

struct WriteOptions {
  bool compact = false;       // the fewest table sectors
  bool write_through = false; // large streams go out as they come (a file at a path)
  // 4096-byte sectors; such a file may pass 2 GiB (a version 3 file stays below).
  bool version4 = false;
  // Writes straight to the path, which is created or truncated at once, with no temporary file
  // and no rename: for a path the caller made to be written (a NewFile's path()). A writer
  // dropped uncommitted then leaves what it wrote there.
  bool direct = false;
};

// What an entry is written with besides its name and data (Writer::set_meta, Update::set_meta).
// A time is the time point where one is given and otherwise the FILETIME as it is (0: none), so
// that a stored value, whatever it holds, can be copied exactly (EntryMeta::of).
struct EntryMeta {
  lmolefio::clsid class_id{};
  std::uint32_t state_bits = 0;
  std::uint64_t created_filetime = 0;
  std::uint64_t modified_filetime = 0;
  std::optional<time_point> created;
  std::optional<time_point> modified;
  // What entry holds, its times as the FILETIMEs stored.
  static EntryMeta of(const Entry &entry) noexcept;
};

// Which fields of an EntryMeta a set_meta sets, in any combination.
namespace meta_field {
inline constexpr std::uint32_t class_id = 1, state_bits = 2, created = 4, modified = 8;
inline constexpr std::uint32_t all = class_id | state_bits | created | modified;
} // namespace meta_field

// A new compound file with full names, written when commit() is called. Entries are made parents
// before children; append() adds to the stream made last. The Entry an entry's making gives
// names it for set_meta (its index counts the entries made, the root 0; its size is what the
// making wrote).
class Writer {
public:
  Writer() noexcept;
  ~Writer();
  Writer(Writer &&other) noexcept;
  Writer &operator=(Writer &&other) noexcept;
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;

  // A file at path, which appears (or is replaced) only when commit() or publish() succeeds:
  // until then the bytes go to a NewFile beside it (unless options.direct), with what NewFile
  // promises.
  static Writer create(const std::filesystem::path &path, WriteOptions options = {});
  static Writer create(const std::filesystem::path &path, WriteOptions options,
                       std::error_code &ec);
  // A file in memory: bytes() after commit().
  static Writer create_in_memory(WriteOptions options = {});
  static Writer create_in_memory(WriteOptions options, std::error_code &ec);

  // A storage (its parent must exist); errc::already_exists for a name taken, errc::not_found
  // (with the parent's path) for a parent missing.
  Entry create_storage(std::string_view path);
  Entry create_storage(std::string_view path, std::error_code &ec);
  Entry create_storage(const std::vector<std::string> &names);
  Entry create_storage(const std::vector<std::string> &names, std::error_code &ec);
  // A stream (its parent must exist), then its first bytes.
  Entry create_stream(std::string_view path, const void *data = nullptr, std::size_t size = 0);
  Entry create_stream(std::string_view path, const void *data, std::size_t size,
                      std::error_code &ec);
  Entry create_stream(const std::vector<std::string> &names, const void *data = nullptr,
                      std::size_t size = 0);
  Entry create_stream(const std::vector<std::string> &names, const void *data, std::size_t size,
                      std::error_code &ec);
  template <typename C, detail::if_contiguous<C> = 0>
  Entry create_stream(std::string_view path, const C &bytes) {
    return create_stream(path, std::data(bytes), std::size(bytes) * sizeof(*std::data(bytes)));
  }
  template <typename C, detail::if_contiguous<C> = 0>
  Entry create_stream(std::string_view path, const C &bytes, std::error_code &ec) {
    return create_stream(path, std::data(bytes), std::size(bytes) * sizeof(*std::data(bytes)), ec);
  }
  // More bytes for the stream made last.
  void append(const void *data, std::size_t size);
  void append(const void *data, std::size_t size, std::error_code &ec);
  template <typename C, detail::if_contiguous<C> = 0> void append(const C &bytes) {
    append(std::data(bytes), std::size(bytes) * sizeof(*std::data(bytes)));
  }
  template <typename C, detail::if_contiguous<C> = 0>
  void append(const C &bytes, std::error_code &ec) {
    append(std::data(bytes), std::size(bytes) * sizeof(*std::data(bytes)), ec);
  }

  // The fields of meta that fields names, for the entry at path (the root: "/") or made as entry.
  using Meta = EntryMeta;
  void set_meta(std::string_view path, const EntryMeta &meta,
                std::uint32_t fields = meta_field::all);
  void set_meta(std::string_view path, const EntryMeta &meta, std::error_code &ec);
  void set_meta(std::string_view path, const EntryMeta &meta, std::uint32_t fields,
                std::error_code &ec);
  void set_meta(const std::vector<std::string> &names, const EntryMeta &meta,
                std::uint32_t fields = meta_field::all);
  void set_meta(const std::vector<std::string> &names, const EntryMeta &meta, std::error_code &ec);
  void set_meta(const std::vector<std::string> &names, const EntryMeta &meta, std::uint32_t fields,
                std::error_code &ec);
  void set_meta(const Entry &entry, const EntryMeta &meta, std::uint32_t fields = meta_field::all);
  void set_meta(const Entry &entry, const EntryMeta &meta, std::error_code &ec);
  void set_meta(const Entry &entry, const EntryMeta &meta, std::uint32_t fields,
                std::error_code &ec);

  // The two property set streams at the root from props (those of its sets that it holds).
  void set_document_properties(const DocumentProperties &props);
  void set_document_properties(const DocumentProperties &props, std::error_code &ec);

  // Lays the file out and writes it; at a path, then moves it over the path: finish() and
  // publish() in one. The writer is finished afterwards, whatever the result.
  void commit();
  void commit(std::error_code &ec) noexcept;
  // The two phases of commit() apart, so that the new file can be read back (File::open on
  // written_path()) before it replaces what is at the path. finish() lays the file out and writes
  // it; no more entries can be made afterwards, whatever the result. publish() then puts it at
  // the path. A writer dropped between the two leaves the path as it was. In memory, finish()
  // is all of commit() and publish() does nothing.
  void finish();
  void finish(std::error_code &ec) noexcept;
  // Where the file is written: the temporary file (readable until publish() or the writer's
  // end), or the path itself for options.direct; empty in memory.
  std::filesystem::path written_path() const;
  void publish();
  void publish(std::error_code &ec) noexcept;
  // The file made by a committed in-memory writer.
  const std::vector<std::uint8_t> &bytes() const noexcept;
  explicit operator bool() const noexcept { return state_ != nullptr; }

private:
  std::unique_ptr<detail::WriterState> state_;
};

// ---- Changing in place --------------------------------------------------------------------------

// An existing file changed in place: Writer's operations in the same shape, and reads, on the
// entries as changed so far. Nothing the file's committed state uses is overwritten, so until
// commit() (and for a dropped Update, for good) the file reads as it was; a crash leaves either
// state. An Entry it gives stays good across commits until its entry is removed (a storage with
// everything under it), moved or made anew at its index; then it is errc::stale_entry, and
// entry(index), find or children give the entry as it is.
//
// One change at a time: an Update holds the file from open() until it ends, and another change
// (an Update, or a ChangeHold) waits for it as long as Options::wait says, or fails with
// errc::being_changed. Readers never wait. A file whose check finds damage a change would spread
// is refused (errc::damaged). commit() reads the changed file back before it writes the header; a
// change that would not read back as made is not committed (errc::not_committed). After a
// refusal or a drop the file is as long as it was; sectors it leaves free may hold the dropped
// bytes. message() says why an operation was refused, also of an Update that open() refused.
class Update {
public:
  Update() noexcept;
  ~Update();
  Update(Update &&other) noexcept;
  Update &operator=(Update &&other) noexcept;
  Update(const Update &) = delete;
  Update &operator=(const Update &) = delete;

  struct Options {
    // How long open() waits while another change holds the file: 0 not at all, negative as long
    // as it takes.
    std::chrono::milliseconds wait{0};
  };
  static Update open(const std::filesystem::path &path);
  static Update open(const std::filesystem::path &path, std::error_code &ec);
  static Update open(const std::filesystem::path &path, const Options &options);
  static Update open(const std::filesystem::path &path, const Options &options,
                     std::error_code &ec);
  // The caller's 64-bit I/O object over the file (read, write, seek, size and flush), read from
  // its start; never closed here. It must outlive the Update. The hold on the file is taken
  // through its lock slot when it has one (the host layer's file objects do); without that slot
  // nothing keeps another change out, and the caller must.
  static Update open(OLEIo64 &io);
  static Update open(OLEIo64 &io, std::error_code &ec);
  static Update open(OLEIo64 &io, const Options &options);
  static Update open(OLEIo64 &io, const Options &options, std::error_code &ec);
  // Why the last operation that failed was refused, in words ("" when it gave no reason): the
  // finding that refused a damaged file, that another process is changing it, a size past what
  // the file's version holds, a read-back that did not match.
  const std::string &message() const noexcept { return message_; }

  std::int32_t entry_count() const noexcept;
  Entry entry(std::int32_t index) const;
  Entry entry(std::int32_t index, std::error_code &ec) const;
  Entry root() const { return entry(0); }
  // Children in the format's name order.
  std::vector<Entry> children(const Entry &storage) const;
  std::vector<Entry> children(const Entry &storage, std::error_code &ec) const;
  Entry find(std::string_view path) const;
  Entry find(std::string_view path, std::error_code &ec) const;

  // New entries (parents must exist); the Entry made. Refusals as Writer's.
  Entry create_storage(std::string_view path);
  Entry create_storage(std::string_view path, std::error_code &ec);
  Entry create_stream(std::string_view path, const void *data = nullptr, std::size_t size = 0);
  Entry create_stream(std::string_view path, const void *data, std::size_t size,
                      std::error_code &ec);
  template <typename C, detail::if_contiguous<C> = 0>
  Entry create_stream(std::string_view path, const C &bytes) {
    return create_stream(path, std::data(bytes), std::size(bytes) * sizeof(*std::data(bytes)));
  }
  template <typename C, detail::if_contiguous<C> = 0>
  Entry create_stream(std::string_view path, const C &bytes, std::error_code &ec) {
    return create_stream(path, std::data(bytes), std::size(bytes) * sizeof(*std::data(bytes)), ec);
  }
  // Removes an entry, a storage with everything under it; the root stays (errc::root_refused).
  void remove(std::string_view path);
  void remove(std::string_view path, std::error_code &ec);
  // Renames or moves an entry (with everything under it), keeping its data and metadata. A
  // storage into itself is errc::move_into_itself, a missing new parent errc::not_found with
  // the parent's path.
  void move(std::string_view from, std::string_view to);
  void move(std::string_view from, std::string_view to, std::error_code &ec);
  // The fields of meta that fields names, as Writer::set_meta.
  void set_meta(std::string_view path, const EntryMeta &meta,
                std::uint32_t fields = meta_field::all);
  void set_meta(std::string_view path, const EntryMeta &meta, std::error_code &ec);
  void set_meta(std::string_view path, const EntryMeta &meta, std::uint32_t fields,
                std::error_code &ec);
  void set_meta(const Entry &entry, const EntryMeta &meta, std::uint32_t fields = meta_field::all);
  void set_meta(const Entry &entry, const EntryMeta &meta, std::error_code &ec);
  void set_meta(const Entry &entry, const EntryMeta &meta, std::uint32_t fields,
                std::error_code &ec);

  // A stream's bytes as changed so far: read at offset (fewer only at the end), all of them,
  // write at offset (growing it; a gap reads as zeros), replace all of them, resize.
  std::size_t read(const Entry &stream, std::uint64_t offset, void *buffer, std::size_t length);
  std::size_t read(const Entry &stream, std::uint64_t offset, void *buffer, std::size_t length,
                   std::error_code &ec);
  std::vector<std::uint8_t> read_all(const Entry &stream);
  std::vector<std::uint8_t> read_all(const Entry &stream, std::error_code &ec);
  std::vector<std::uint8_t> read_all(std::string_view path);
  std::vector<std::uint8_t> read_all(std::string_view path, std::error_code &ec);
  void write(const Entry &stream, std::uint64_t offset, const void *data, std::size_t size);
  void write(const Entry &stream, std::uint64_t offset, const void *data, std::size_t size,
             std::error_code &ec);
  template <typename C, detail::if_contiguous<C> = 0>
  void write(const Entry &stream, std::uint64_t offset, const C &bytes) {
    write(stream, offset, std::data(bytes), std::size(bytes) * sizeof(*std::data(bytes)));
  }
  template <typename C, detail::if_contiguous<C> = 0>
  void write(const Entry &stream, std::uint64_t offset, const C &bytes, std::error_code &ec) {
    write(stream, offset, std::data(bytes), std::size(bytes) * sizeof(*std::data(bytes)), ec);
  }
  void replace(const Entry &stream, const void *data, std::size_t size);
  void replace(const Entry &stream, const void *data, std::size_t size, std::error_code &ec);
  template <typename C, detail::if_contiguous<C> = 0>
  void replace(const Entry &stream, const C &bytes) {
    replace(stream, std::data(bytes), std::size(bytes) * sizeof(*std::data(bytes)));
  }
  template <typename C, detail::if_contiguous<C> = 0>
  void replace(const Entry &stream, const C &bytes, std::error_code &ec) {
    replace(stream, std::data(bytes), std::size(bytes) * sizeof(*std::data(bytes)), ec);
  }
  void resize(const Entry &stream, std::uint64_t size);
  void resize(const Entry &stream, std::uint64_t size, std::error_code &ec);
  // Says that the stream is to hold size bytes: errc::version_limit at once, before anything is
  // written, when the file cannot hold them. Nothing changes.
  void reserve(const Entry &stream, std::uint64_t size);
  void reserve(const Entry &stream, std::uint64_t size, std::error_code &ec);

  // The document properties as changed so far, and writing them back: each set props holds
  // replaces its stream at the root (made where missing).
  DocumentProperties document_properties();
  DocumentProperties document_properties(std::error_code &ec);
  void set_document_properties(const DocumentProperties &props);
  void set_document_properties(const DocumentProperties &props, std::error_code &ec);

  // Makes the changes so far the file's state; the Update stays open for more. After a failure
  // it is closed (errc::closed from then on) and the file holds the old state.
  void commit();
  void commit(std::error_code &ec) noexcept;
  // The file being changed.
  const std::string &file_name() const noexcept;
  explicit operator bool() const noexcept { return state_ != nullptr; }

private:
  std::unique_ptr<detail::UpdateState> state_;
  std::string message_;
};

// Why the file at path may not be changed, by the rule every change applies (Update::open, and a
// rewrite that puts a new file in its place): "" when it may be, the reason otherwise (the
// finding that refuses a damaged file). ec: the file cannot be read.
std::string change_refusal(const std::filesystem::path &path);
std::string change_refusal(const std::filesystem::path &path, std::error_code &ec);

// The hold of one change on the file at path, as an Update takes it, for a change that replaces
// the file instead (a rewrite): taken before the file is read and kept until the new file is in
// place, so that changes wait for one another. A change that waited while the file was replaced
// goes on with the new file. Move-only; the hold ends with the object.
class ChangeHold {
public:
  ChangeHold() noexcept = default;
  ~ChangeHold();
  ChangeHold(ChangeHold &&other) noexcept;
  ChangeHold &operator=(ChangeHold &&other) noexcept;
  ChangeHold(const ChangeHold &) = delete;
  ChangeHold &operator=(const ChangeHold &) = delete;
  // wait as Update::Options::wait; errc::being_changed when the file stayed held.
  static ChangeHold take(const std::filesystem::path &path, std::chrono::milliseconds wait);
  static ChangeHold take(const std::filesystem::path &path, std::chrono::milliseconds wait,
                         std::error_code &ec);
  explicit operator bool() const noexcept { return io_ != nullptr; }

private:
  OLEIo64 *io_ = nullptr;
};

// ---- Comparing two files ------------------------------------------------------------------------

// Called now and then during a long operation: work done so far and in all (bytes, or whatever
// unit the operation names), total 0 when not known.
using progress_function = std::function<void(std::uint64_t done, std::uint64_t total)>;

// A value of a property set that differs: its section, id and name (see Property), and its
// records in each file (the value, then a vector's elements), empty where it is absent.
struct PropertyDifference {
  std::array<std::uint8_t, 16> fmtid{};
  std::uint32_t id = 0;
  std::optional<std::string> name;
  std::vector<Property> before;
  std::vector<Property> after;
};

// One difference between two files, entries matched by path. A storage added or removed is one
// difference that stands for everything under it; a moved entry (the same type, bytes, class id,
// state bits and times, a storage with the same entries under it, at another path) is one
// difference too. The root is never added, removed or moved, and neither its size nor a
// storage's counts: they say where the mini stream lies, not what the file holds.
struct Difference {
  enum class kind { added, removed, moved, changed };
  kind what = kind::changed;
  std::string path; // in the second file (in the first for removed)
  std::string from; // moved: the path in the first file
  Entry before;     // in the first file; empty (index -1) for added
  Entry after;      // in the second file; empty for removed
  // Streams: lower-case hex SHA-256 of the bytes, and whether the chain ended before the size
  // (the digest then covers the bytes it holds).
  std::string before_sha256, after_sha256;
  bool before_cut = false, after_cut = false;
  // Entries an added or removed storage stands for, itself included.
  std::uint64_t entries = 1;
  // changed: what differs.
  struct Parts {
    bool type = false;
    bool size = false;
    bool bytes = false;
    bool class_id = false;
    bool state_bits = false;
    bool created = false;
    bool modified = false;
  } parts;
  // changed, a property set stream (a name starting with \x05) whose bytes differ and which both
  // files hold as property sets: the values that differ (the dictionary compared by the names it
  // gives, not on its own), in the order of the second file's set, those only in the first last.
  std::vector<PropertyDifference> properties;
};

struct DiffOptions {
  progress_function progress; // bytes of stream data read, in both files
};

// What differs from a to b, in the order of b's tree (removed entries where a had them); none
// when the two hold the same entries, bytes and metadata, however differently laid out. Every
// stream is read whole; a damaged one counts with the bytes its chain holds (before_cut).
// Fails only when a file cannot be read at all (errc::io_error, errc::corrupt, errc::closed).
std::vector<Difference> diff(const File &a, const File &b, const DiffOptions &options = {});
std::vector<Difference> diff(const File &a, const File &b, const DiffOptions &options,
                             std::error_code &ec);

// ---- Where everything lies: the sector map --------------------------------------------------

// What a sector or mini sector is used for, as the checker finds it (OLEMapKind).
enum class sector_use : std::int32_t {
  none = 0,
  header = OLEMAP_HEADER,
  fat = OLEMAP_FAT,
  difat = OLEMAP_DIFAT,
  mini_fat = OLEMAP_MINIFAT,
  directory = OLEMAP_DIRECTORY,
  mini_stream = OLEMAP_MINISTREAM, // the mini stream's container, the root's chain
  stream = OLEMAP_STREAM,
  free = OLEMAP_FREE,
  orphan = OLEMAP_ORPHAN, // marked in use, on no chain
  shared = OLEMAP_SHARED, // on two chains
  beyond = OLEMAP_BEYOND, // past what the FAT (the mini FAT) covers
  tail = OLEMAP_TAIL,     // the last sector, cut short by the file's end, on no chain
  unchecked = OLEMAP_UNCHECKED
};
// "header", "fat", "difat", "minifat", "directory", "ministream", "stream", "free", "orphan",
// "shared", "beyond-fat", "tail", "unchecked" ("" for none).
const char *to_string(sector_use use) noexcept;

// A run of consecutive sectors (mini sectors) of one use. The owner of a stream's sectors is
// its path ("/" for the root, which owns the mini stream's container); an entry no tree reaches
// is "#INDEX:NAME" (name escaped as in paths). Tables and unused sectors have none ("", -1).
struct SectorRun {
  std::int64_t start = 0; // -1: the header
  std::int64_t count = 0;
  sector_use use = sector_use::none;
  sector_use owner_use = sector_use::none; // shared: the first claim's use; otherwise use
  std::int32_t entry = -1;
  std::string owner;
  sector_use other_use = sector_use::none; // shared: the second claim, whose chain stopped here
  std::int32_t other_entry = -1;
  std::string other_owner;
};

// Every sector of a file in exactly one run, in order (the header, sector -1, first), and every
// mini sector of its mini stream in exactly one of mini_runs.
struct SectorMap {
  std::uint64_t file_size = 0;
  std::uint32_t sector_size = 0;
  std::uint32_t mini_sector_size = 0;
  std::int64_t sectors = 0; // after the header, a last one cut short included
  std::int64_t mini_sectors = 0;
  std::uint32_t tail_bytes = 0; // of the last sector, when the file's end cuts it
  std::vector<SectorRun> runs;
  std::vector<SectorRun> mini_runs;
  // Where sector number begins in the file (-1, the header: 0).
  std::int64_t offset(std::int64_t sector) const noexcept;
};

// The map of a file of any size, also one File::open refuses: damage is shown where it lies
// (errc::not_compound_file only for a file with no compound file header).
SectorMap sector_map(const std::filesystem::path &path);
SectorMap sector_map(const std::filesystem::path &path, std::error_code &ec);
SectorMap sector_map(const void *data, std::size_t size);
SectorMap sector_map(const void *data, std::size_t size, std::error_code &ec);

// The map as a picture (SVG 1.1, for any browser): a cell per sector, or per group of sectors
// past max_cells (the scale then stated), each use a color and each stream a hue of its own,
// damage (shared, orphan, beyond, tail) outlined in red, a legend, and a title on every cell
// naming its owner and its offsets. mini: the mini sectors instead.
struct SvgOptions {
  std::string title; // heads the picture (the file's name, say)
  bool mini = false;
  std::size_t max_cells = 16384;
  std::size_t columns = 64;
};
std::string sector_map_svg(const SectorMap &map, const SvgOptions &options = {});

// ---- What can be taken back: recovery and salvage -------------------------------------------

enum class recovered_kind : std::int32_t {
  stream = OLERECOVER_STREAM,           // a stream a tree reaches, as far as its chain reads
  unreachable = OLERECOVER_UNREACHABLE, // a stream entry no tree reaches, as far as it reads
  removed = OLERECOVER_REMOVED,         // an unused slot still holding a name and a start
  space = OLERECOVER_SPACE,             // sectors on no chain that hold anything but zeros
  slack = OLERECOVER_SLACK              // the bytes after a stream's end in its last sector
};
// "stream", "unreachable", "removed", "space", "slack".
const char *to_string(recovered_kind kind) noexcept;

// Why a chain gave fewer bytes than its entry's size (OLECUT_).
enum class chain_cut : std::int32_t {
  none = OLECUT_NONE,
  short_chain = OLECUT_SHORT, // ENDOFCHAIN early
  bad_link = OLECUT_LINK,     // a link to no sector
  loop = OLECUT_LOOP,
  shared = OLECUT_SHARED, // into a sector an earlier chain owns
  file_end = OLECUT_END
};
// "", "short", "link", "loop", "shared", "end".
const char *to_string(chain_cut cut) noexcept;

struct Extent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct RecoveredItem {
  recovered_kind kind = recovered_kind::space;
  std::int32_t entry = -1;           // streams, removed entries, slack: the directory index
  std::string owner;                 // their path, or "#INDEX:NAME" (as SectorRun::owner)
  Entry stored;                      // what the directory slot stores (index -1 for space)
  sector_use use = sector_use::none; // space: free, orphan, beyond or tail
  bool mini = false;                 // start and count are mini sectors
  std::int64_t start = 0;
  std::int64_t count = 0;
  std::uint64_t size = 0; // bytes it holds: the extents' lengths added up
  chain_cut cut = chain_cut::none;
  bool guessed = false; // removed: the FAT no longer linked some sectors; the next were taken
  std::vector<Extent> extents; // where its bytes lie in the file, in order
};

// One stream of a salvaged copy: where it went, where it came from, how much of it was read.
struct SalvagedStream {
  std::string path;  // in the copy
  std::string owner; // in the file (as RecoveredItem::owner)
  std::uint64_t stored_size = 0;
  std::uint64_t size = 0; // bytes copied
  chain_cut cut = chain_cut::none;
  bool renamed = false; // its name was taken, empty, too long, or it had no path
};

struct SalvageOptions {
  progress_function progress; // bytes copied, of all the streams hold
};

// A file examined for what it still holds: the items the checker places, and their bytes read
// from the file at those places. The file is kept open and never written.
class Recovery {
public:
  Recovery() noexcept;
  ~Recovery();
  Recovery(Recovery &&other) noexcept;
  Recovery &operator=(Recovery &&other) noexcept;
  Recovery(const Recovery &) = delete;
  Recovery &operator=(const Recovery &) = delete;

  // errc::not_compound_file for a file with no compound file header.
  static Recovery open(const std::filesystem::path &path);
  static Recovery open(const std::filesystem::path &path, std::error_code &ec);
  static Recovery open(const void *data, std::size_t size);
  static Recovery open(const void *data, std::size_t size, std::error_code &ec);

  // Streams and unreachable entries by directory index, removed entries, space (sectors, then
  // mini sectors), slack.
  const std::vector<RecoveredItem> &items() const noexcept;
  // The item's bytes to sink, in pieces; false from sink stops (not an error).
  void copy(const RecoveredItem &item,
            const std::function<bool(const void *, std::size_t)> &sink) const;
  void copy(const RecoveredItem &item, const std::function<bool(const void *, std::size_t)> &sink,
            std::error_code &ec) const;
  std::vector<std::uint8_t> read_all(const RecoveredItem &item) const;
  std::vector<std::uint8_t> read_all(const RecoveredItem &item, std::error_code &ec) const;

  // A new file at out (written as Writer writes, so every reader reads it) with every stream the
  // trees reach at its path, as far as its chain reads, and every stream entry no tree reaches
  // under the storage "/Unreachable"; storages with their class ids, state bits and times. Names
  // that clash, are empty or too long get "~INDEX" (renamed). Every stream copied, in the order
  // of items().
  std::vector<SalvagedStream> salvage(const std::filesystem::path &out,
                                      const SalvageOptions &options = {}) const;
  std::vector<SalvagedStream> salvage(const std::filesystem::path &out,
                                      const SalvageOptions &options, std::error_code &ec) const;
  explicit operator bool() const noexcept { return state_ != nullptr; }

private:
  std::unique_ptr<detail::RecoveryState> state_;
};

} // namespace lmolefio

#endif // LMOLEFIO_HPP
