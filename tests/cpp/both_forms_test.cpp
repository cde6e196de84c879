// Every operation that can fail comes in two forms, one that throws and one that reports through
// a std::error_code& (the container conveniences too): each pair is checked here when this file
// compiles, the forms' results alike.
#include "lmolefio.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace both_forms {

using namespace lmolefio;

// Values of each type, for calls that are never evaluated (so never defined).
template <typename T> T &a();
// The error forms take std::error_code&, which a temporary can't bind to, so ec() returns an
// lvalue reference. Being declared only, it may stand inside decltype and nowhere else: an
// evaluated call would compile and then fail to link.
std::error_code &ec();
const void *data();
std::string_view text();

// One operation of an object of Type: the throwing call and the same with ec() last give Result.
#define BOTH(Type, Result, call, ...)                                                              \
  static_assert(std::is_same_v<decltype(a<Type>().call(__VA_ARGS__)), Result>, #Type "::" #call);  \
  static_assert(std::is_same_v<decltype(a<Type>().call(__VA_ARGS__, ec())), Result>,               \
                #Type "::" #call " with std::error_code&")
// The same for an operation that takes nothing else.
#define BOTH0(Type, Result, call)                                                                  \
  static_assert(std::is_same_v<decltype(a<Type>().call()), Result>, #Type "::" #call);             \
  static_assert(std::is_same_v<decltype(a<Type>().call(ec())), Result>,                            \
                #Type "::" #call " with std::error_code&")
// The same for a function (static member or free), and one that takes nothing else.
#define BOTH_FREE0(Result, call)                                                                   \
  static_assert(std::is_same_v<decltype(call()), Result>, #call);                                  \
  static_assert(std::is_same_v<decltype(call(ec())), Result>, #call " with std::error_code&")
// It is kept apart from BOTH_FREE0 because an empty argument list would turn the second assertion
// into call(, ec()), which does not parse. Result is a single macro argument, and the preprocessor
// does not see angle brackets as grouping, so a result type with a comma between its template
// arguments needs an alias first.
#define BOTH_FREE(Result, call, ...)                                                               \
  static_assert(std::is_same_v<decltype(call(__VA_ARGS__)), Result>, #call);                       \
  static_assert(std::is_same_v<decltype(call(__VA_ARGS__, ec())), Result>,                         \
                #call " with std::error_code&")

using Bytes = std::vector<std::uint8_t>;
using Path = std::filesystem::path;
using Names = std::vector<std::string>;

// With options, the order is source, options, error code, so both lengths of each call are listed.
// a<Path>() is a non-const lvalue, hence a parameter that bound only to rvalues would be rejected
// here.
BOTH_FREE(File, File::open, a<Path>());
BOTH_FREE(File, File::open, a<Path>(), a<File::OpenOptions>());
// data() is typed const void *, so the memory forms are checked without a cast and for a pointer
// to any kind of element.
BOTH_FREE(File, File::open, data(), std::size_t{});
BOTH_FREE(File, File::open, data(), std::size_t{}, a<File::OpenOptions>());
BOTH_FREE(File, File::open, a<OLEIoObject>());
BOTH_FREE(File, File::open, a<OLEIo64>());
BOTH_FREE(File, File::open_bytes, a<Bytes>());
BOTH_FREE(File, File::open_bytes, a<std::string>(), a<File::OpenOptions>());
// Writing const File as the type makes a<Type>() a const object, so these lines also prove that
// the calls can be made on a const File. Dropping const from a member in the library breaks the
// build here.
BOTH(const File, Entry, entry, 0);
BOTH(const File, std::vector<Entry>, children, a<Entry>());
BOTH0(const File, std::vector<WalkEntry>, walk);
BOTH(const File, Entry, find, text());
// Entries are looked up either by one path text or by a list of names, and both have to give the
// same Entry type with and without the error code.
BOTH(const File, Entry, find, a<Names>());
BOTH(const File, Stream, open_stream, a<Entry>());
BOTH(const File, Stream, open_stream, text());
BOTH(const File, Bytes, read_all, text());
BOTH(const File, Bytes, read_all, a<Entry>());
BOTH(const File, std::vector<Property>, properties, text());

// Stream is given without const, as reading and seeking move its position. The container forms
// return the same std::size_t count as the pointer form, so a short read is visible with each of
// them.
BOTH(Stream, std::size_t, read, a<void *>(), std::size_t{});
BOTH(Stream, std::size_t, read, a<Bytes>());
BOTH(Stream, std::size_t, read, a<std::string>());
BOTH0(Stream, Bytes, read_all);
// The direction is spelled out although seek(50000) is also a valid throwing call: the two
// assertions pass the same arguments and differ in ec() alone.
BOTH(Stream, std::uint64_t, seek, 0, std::ios_base::beg);

BOTH_FREE(Writer, Writer::create, a<Path>(), a<WriteOptions>());
BOTH_FREE(Writer, Writer::create_in_memory, a<WriteOptions>());
BOTH(Writer, Entry, create_storage, text());
BOTH(Writer, Entry, create_storage, a<Names>());
BOTH(Writer, Entry, create_stream, text(), data(), std::size_t{});
BOTH(Writer, Entry, create_stream, a<Names>(), data(), std::size_t{});
BOTH(Writer, Entry, create_stream, text(), a<Bytes>());
BOTH(Writer, Entry, create_stream, text(), a<std::string>());
// append names no stream: it takes bytes alone and leaves the choice of stream to the order of the
// Writer's calls.
BOTH(Writer, void, append, data(), std::size_t{});
BOTH(Writer, void, append, a<Bytes>());
BOTH(Writer, void, set_meta, text(), a<EntryMeta>());
// A default for the mask can't serve the error form, since in set_meta(name, meta, ec()) the error
// code would land in the mask's place. Both lengths are therefore checked for each way of naming
// an entry.
BOTH(Writer, void, set_meta, text(), a<EntryMeta>(), meta_field::all);
BOTH(Writer, void, set_meta, a<Names>(), a<EntryMeta>());
BOTH(Writer, void, set_meta, a<Names>(), a<EntryMeta>(), meta_field::all);
BOTH(Writer, void, set_meta, a<Entry>(), a<EntryMeta>());
BOTH(Writer, void, set_meta, a<Entry>(), a<EntryMeta>(), meta_field::all);
BOTH0(Writer, void, commit);
BOTH0(Writer, void, finish);
BOTH0(Writer, void, publish);

BOTH_FREE(Update, Update::open, a<Path>());
BOTH_FREE(Update, Update::open, a<OLEIo64>());
BOTH_FREE(Update, Update::open, a<Path>(), a<Update::Options>());
BOTH_FREE(Update, Update::open, a<OLEIo64>(), a<Update::Options>());
BOTH_FREE(std::string, change_refusal, a<Path>());
// The zero duration is never waited for, because the call stands in an unevaluated operand.
BOTH_FREE(ChangeHold, ChangeHold::take, a<Path>(), std::chrono::milliseconds{});
// Lookups are checked on a const Update, while the reads further down use a plain one and so say
// nothing about const.
BOTH(const Update, Entry, entry, 0);
BOTH(const Update, std::vector<Entry>, children, a<Entry>());
BOTH(const Update, Entry, find, text());
BOTH(Update, Entry, create_storage, text());
BOTH(Update, Entry, create_stream, text(), data(), std::size_t{});
BOTH(Update, Entry, create_stream, text(), a<Bytes>());
BOTH(Update, Entry, create_stream, text(), a<std::string>());
BOTH(Update, void, remove, text());
BOTH(Update, void, move, text(), text());
BOTH(Update, void, set_meta, text(), a<EntryMeta>());
BOTH(Update, void, set_meta, text(), a<EntryMeta>(), meta_field::all);
BOTH(Update, void, set_meta, a<Entry>(), a<EntryMeta>());
BOTH(Update, void, set_meta, a<Entry>(), a<EntryMeta>(), meta_field::all);
// The position is std::uint64_t and the length std::size_t: the first addresses a place in a
// stream that may pass 4 GiB, the second a buffer in memory.
BOTH(Update, std::size_t, read, a<Entry>(), std::uint64_t{}, a<void *>(), std::size_t{});
BOTH(Update, Bytes, read_all, a<Entry>());
BOTH(Update, Bytes, read_all, text());
BOTH(Update, void, write, a<Entry>(), std::uint64_t{}, data(), std::size_t{});
BOTH(Update, void, write, a<Entry>(), std::uint64_t{}, a<Bytes>());
BOTH(Update, void, replace, a<Entry>(), data(), std::size_t{});
BOTH(Update, void, replace, a<Entry>(), a<std::string>());
BOTH(Update, void, resize, a<Entry>(), std::uint64_t{});
BOTH(Update, void, reserve, a<Entry>(), std::uint64_t{});
BOTH0(Update, void, commit);

BOTH_FREE(NewFile, NewFile::create, a<Path>());
// With no argument before the error code, this one needs the macro for empty calls.
BOTH_FREE0(NewFile, NewFile::create_temporary);
BOTH0(NewFile, void, publish);
BOTH(NewFile, void, copy_to, a<std::ostream>());

BOTH_FREE(std::vector<Finding>, check, a<Path>());
BOTH_FREE(std::vector<Finding>, check, data(), std::size_t{});
BOTH_FREE(std::vector<Finding>, check, a<OLEIo64>());
BOTH_FREE(std::vector<Property>, parse_properties, data(), std::size_t{});
BOTH_FREE(Bytes, write_properties, data(), std::size_t{}, a<std::vector<Property>>());
BOTH_FREE(std::vector<Difference>, diff, a<File>(), a<File>(), a<DiffOptions>());
BOTH_FREE(units, unescape_name, text());
BOTH_FREE(std::vector<units>, split_path, text());
BOTH_FREE(std::string, unescape_name_8bit, text());
BOTH_FREE(std::vector<std::string>, split_path_8bit, text());
BOTH_FREE(units, from_utf8, text());
// The optional stays in the result of both forms. The error code is added to it and does not
// replace it.
BOTH_FREE(std::optional<time_point>, parse_time, text());
BOTH_FREE(std::uint64_t, parse_filetime, text());
BOTH_FREE(duration, parse_duration, text());
BOTH_FREE(clsid, parse_clsid, text());

} // namespace both_forms
