// _lmolefio: the native half of the Python package, on the C++ interface (lmolefio.hpp). The
// Python half (lmolefio/__init__.py) gives it its Pythonic shape: streams as io.RawIOBase,
// property sets as mappings, the exception classes.
//
// Every call that reads or writes releases the GIL. One C++ object serves one thread at a time,
// so each File, Writer and Update carries a mutex, taken after the GIL is released; a Stream
// takes the mutex of its File, since the streams of one file share its I/O object. A File over a
// Python file object reads it from inside the library's calls: the I/O callbacks take the GIL
// again (never while it is waited for with the mutex held, as every caller releases it first).
#include "lmolefio.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace py::literals;

namespace {

// ---- Errors -------------------------------------------------------------------------------------

// The Python layer's factory: (code, is_os_error, message, path or None, entry) -> exception.
py::object &errorFactory() {
  // Allocated on the heap and not freed, so that no destructor drops a Python reference after the
  // interpreter has shut down. It holds a null object until _set_error_factory stores one, which
  // raiseErrorAbout tests for.
  static py::object *factory = new py::object(); // lives as long as the interpreter
  return *factory;
}

// what: the path or file name concerned (str, bytes from the file system, or None); partial: the
// bytes read before the failure, kept as the exception's partial.
[[noreturn]] void raiseErrorAbout(const std::error_code &ec, py::object what,
                                  std::int32_t entry = -1, py::object partial = py::none()) {
  // Codes of the generic category are errno values from the operating system; the flag lets the
  // factory tell them from the library's own codes, whose numbers may coincide.
  const bool os = ec.category() == std::generic_category();
  py::object exc;
  // Before the Python half has set its factory there is still something to raise: a plain
  // RuntimeError with the message alone, without code, path or entry.
  if (errorFactory())
    exc = errorFactory()(ec.value(), os, ec.message(), what, entry);
  else
    exc = py::module_::import("builtins").attr("RuntimeError")(ec.message());
  // Set as an attribute after construction, so the factory's signature stays the same whether or
  // not bytes were read before the failure. An empty bytes object is not None and is attached too.
  if (!partial.is_none())
    exc.attr("partial") = partial;
  // The type is taken from the instance, so whichever exception class the factory chose is the one
  // Python sees. error_already_set then picks up the error indicator set here, which is why the
  // two lines belong together and the GIL must be held.
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// path: a path inside the file (UTF-8, escaped), "" for none.
[[noreturn]] void raiseError(const std::error_code &ec, const std::string &path = {},
                             std::int32_t entry = -1) {
  // An empty path becomes None, so the exception shows no path instead of an empty one. The path
  // is a str here, while callers that concern a file name on disk pass bytes to raiseErrorAbout
  // themselves.
  raiseErrorAbout(ec, path.empty() ? py::object(py::none()) : py::object(py::str(path)), entry);
}

// A stream's chain that ends early, loops or leaves the file: the stream is damaged, the file is
// still read.
bool isChainDamage(const std::error_code &ec) {
  // scanEntries relies on this to mark a stream as cut and go on with the next one; a code outside
  // these three ends the scan with an exception.
  return ec == lmolefio::errc::stream_damaged || ec == lmolefio::errc::chain_loop ||
         ec == lmolefio::errc::chain_out_of_range;
}

// ---- Python values ------------------------------------------------------------------------------

struct PyTypes {
  // uuid and timedelta are the classes themselves, called to make values; epoch is a ready
  // datetime instance that datetimeOf adds to.
  py::object uuid, epoch, timedelta;
};

// Looked up once, under the GIL; never released.
const PyTypes &pyTypes() {
  // A leaked pointer for the same reason as the error factory: the references must not be dropped
  // once the interpreter is gone. Making it on first use keeps the two imports out of module
  // start-up.
  static PyTypes *types = [] {
    auto *t = new PyTypes();
    t->uuid = py::module_::import("uuid").attr("UUID");
    py::module_ datetime = py::module_::import("datetime");
    t->timedelta = datetime.attr("timedelta");
    // FILETIME counts from 1601-01-01 UTC. The epoch carries a time zone, so the sums made from it
    // are aware datetimes as well.
    t->epoch =
        datetime.attr("datetime")(1601, 1, 1, "tzinfo"_a = datetime.attr("timezone").attr("utc"));
    return t;
  }();
  return *types;
}

// Reads exactly 16 bytes from the pointer, so the caller must have that many. bytes_le takes the
// first three fields as little-endian: stored bytes 01 02 03 04 at the start read as 04030201 in
// the UUID's text.
py::object uuidOf(const std::uint8_t *bytes) {
  return pyTypes().uuid("bytes_le"_a = py::bytes(reinterpret_cast<const char *>(bytes), 16));
}

// A FILETIME as an aware datetime in UTC (microseconds: the 100 ns digit is dropped); None for 0
// and for what datetime cannot hold (past the year 9999).
py::object datetimeOf(std::uint64_t filetime) {
  // Values above INT64_MAX are turned away before any arithmetic; those below it that are still
  // too late for datetime are caught by the OverflowError further down.
  if (filetime == 0 || filetime > static_cast<std::uint64_t>(INT64_MAX))
    return py::none();
  // Whole 100 ns ticks to microseconds, rounded down. 116444736000000000 gives 11644473600000000
  // microseconds, so 11644473600 seconds and no remainder, which added to 1601 is 1970-01-01 00:00
  // UTC.
  const std::uint64_t micro = filetime / 10;
  const std::uint64_t seconds = micro / 1000000;
  const PyTypes &t = pyTypes();
  try {
    // Seconds and the remainder are passed apart, the remainder being below one million, so the
    // timedelta is built from integers and no precision goes through a float.
    return t.epoch + t.timedelta("seconds"_a = seconds, "microseconds"_a = micro % 1000000);
  } catch (py::error_already_set &e) {
    // Just the overflow means a date out of range. Another exception, such as a lack of memory,
    // goes on to the caller instead of turning into None.
    if (!e.matches(PyExc_OverflowError))
      throw;
    return py::none();
  }
}

// Stored UTF-16 units as str; a lone surrogate stays one (it names the entry as stored).
py::str strOfUnits(const lmolefio::units &u) {
  // The units in memory order, given explicitly: a null order would take a leading U+FEFF or
  // U+FFFE for a byte order mark.
  const char16_t probe = 1;
  // Finds the byte order of this machine: the first byte of a 16-bit 1 is 1 on a little-endian
  // one, giving -1, which the decoder reads as little-endian; 1 means big-endian.
  int order = *reinterpret_cast<const unsigned char *>(&probe) == 1 ? -1 : 1;
  PyObject *s =
      PyUnicode_DecodeUTF16(reinterpret_cast<const char *>(u.data()),
                            static_cast<Py_ssize_t>(u.size() * 2), "surrogatepass", &order);
  // The decoder can still fail, for example for want of memory; the Python error is then set
  // already and is only carried over into C++.
  if (s == nullptr)
    throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// Low byte first whatever the machine's order, so U+0041 gives 41 00. No decoding takes place,
// hence lone surrogates and zero units come through unchanged.
py::bytes bytesOfUnits(const lmolefio::units &u) {
  std::string out;
  out.reserve(u.size() * 2);
  for (char16_t c : u) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return py::bytes(out);
}

// A str as UTF-16 units, lone surrogates kept.
lmolefio::units unitsOfStr(py::handle text) {
  // The -le codec writes no byte order mark, so the result holds two bytes for each unit and
  // nothing else. A character beyond U+FFFF comes out as two units, the form in which names are
  // stored.
  PyObject *b = PyUnicode_AsEncodedString(text.ptr(), "utf-16-le", "surrogatepass");
  if (b == nullptr)
    throw py::error_already_set();
  py::bytes bytes = py::reinterpret_steal<py::bytes>(b);
  const std::string raw = bytes;
  lmolefio::units u(raw.size() / 2, u'\0');
  // Puts the units together from bytes, so the result does not depend on the machine's order. The
  // casts to unsigned char matter: a plain char of 0x80 or more would be sign-extended and spoil
  // the high byte.
  for (size_t i = 0; i < u.size(); ++i)
    u[i] = static_cast<char16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                 (static_cast<unsigned char>(raw[2 * i + 1]) << 8));
  return u;
}

// A path argument in the library's spelling: a str is a path as lmolefio.hpp reads it ('/'
// between names, the tool's escapes; control characters may also be given as they are); a
// sequence of str is the names themselves, without escapes.
std::string pathArg(py::handle arg) {
  // Has to come before the sequence test, since a str is itself a sequence of str: "ab" would
  // otherwise be taken as the two names "a" and "b".
  if (PyUnicode_Check(arg.ptr())) {
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(arg.ptr(), &size);
    if (utf8 != nullptr)
      return std::string(utf8, static_cast<size_t>(size));
    // Lone surrogates, which UTF-8 cannot carry: written \uNNNN, as the escapes spell them.
    PyErr_Clear();
    // The slow way, character by character: iterating over a str gives strings of length one, and
    // those that are not surrogates are appended in UTF-8 as they are.
    std::string out;
    for (py::handle c : arg) {
      const Py_UCS4 code = PyUnicode_READ_CHAR(c.ptr(), 0);
      if (code >= 0xD800 && code <= 0xDFFF) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(code));
        out += escape;
      } else {
        out += py::reinterpret_borrow<py::str>(c).cast<std::string>();
      }
    }
    return out;
  }
  // bytes would pass for a sequence, of integers, so it is refused by name and the message speaks
  // of paths rather than of its items.
  if (PyBytes_Check(arg.ptr()) || !PySequence_Check(arg.ptr()))
    throw py::type_error("a path is a str or a sequence of names (str)");
  // The names go through UTF-16 units and join_path, which adds the escapes. A name that contains
  // '/' therefore stays one name here, where in a str path the slash would separate two.
  std::vector<lmolefio::units> names;
  for (py::handle name : py::reinterpret_borrow<py::sequence>(arg)) {
    if (!PyUnicode_Check(name.ptr()))
      throw py::type_error("a path's names are str");
    names.push_back(unitsOfStr(name));
  }
  return lmolefio::join_path(names);
}

// A contiguous buffer of a Python object, held until the end of the scope.
class BufferView {
public:
  // When the object gives no buffer the constructor throws, the destructor does not run and there
  // is nothing to release. While the view is held, a bytearray refuses to be resized, so data()
  // stays valid with the GIL released.
  BufferView(py::handle obj, bool writable) {
    if (PyObject_GetBuffer(obj.ptr(), &view_, writable ? PyBUF_WRITABLE : PyBUF_SIMPLE) != 0)
      throw py::error_already_set();
  }
  // Needs the GIL. Users of this class therefore declare the view outside the scope that releases
  // it, so that the view ends after the GIL is back.
  ~BufferView() { PyBuffer_Release(&view_); }
  BufferView(const BufferView &) = delete;
  BufferView &operator=(const BufferView &) = delete;
  void *data() const { return view_.buf; }
  // Py_buffer's len counts bytes, not items, so an array of 10 four-byte integers gives 40.
  size_t size() const { return static_cast<size_t>(view_.len); }

private:
  Py_buffer view_{};
};

// ---- Sources ------------------------------------------------------------------------------------

// A Python object's buffer, read in place (bytes, bytearray, memoryview, mmap ...): no copy.
struct BufferSource {
  // The table of callbacks handed to the library. Its user pointer leads back to this object, so
  // the object must stay at its address while a File uses it; hence the deleted copies and the
  // unique_ptr in Shared.
  OLEIo64 io{};
  Py_buffer view{};
  // The read position, kept here because a buffer has none. It may lie beyond the end, where reads
  // give 0 bytes.
  std::int64_t position = 0;

  // Takes the buffer first: if that throws, no callback has been set up and no view is left to
  // release. The lambdas capture nothing, as they must to convert to C function pointers.
  explicit BufferSource(py::handle obj) {
    if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_SIMPLE) != 0)
      throw py::error_already_set();
    io.structSize = sizeof io;
    io.user = this;
    // Copies straight from memory and touches no Python object, so it runs without the GIL. The
    // view held since the constructor keeps the bytes in place.
    io.read = [](OLEIo64 *self, void *buffer, int32_t length) -> int32_t {
      auto *s = static_cast<BufferSource *>(self->user);
      // Clamped to 0, since a seek may have put the position beyond the end. With 100 bytes,
      // position 90 and a request for 32, left is 10 and 10 bytes are copied; at position 120 it
      // is 0.
      const std::int64_t left = std::max<std::int64_t>(s->view.len - s->position, 0);
      // A negative length counts as 0. The minimum is taken in 64 bits and cannot exceed length,
      // so narrowing it to 32 bits loses nothing.
      const int32_t n = static_cast<int32_t>(std::min<std::int64_t>(std::max(length, 0), left));
      std::memcpy(buffer, static_cast<const char *>(s->view.buf) + s->position,
                  static_cast<size_t>(n));
      s->position += n;
      return n;
    };
    io.seek = [](OLEIo64 *self, int64_t offset, int32_t whence) -> int64_t {
      auto *s = static_cast<BufferSource *>(self->user);
      // Whence as in fseek: 1 counts from the position, 2 from the end, and other values from the
      // start.
      const std::int64_t base = whence == 1 ? s->position : whence == 2 ? s->view.len : 0;
      // Refuses a target before the start or one that would overflow, and leaves the position
      // alone. From position 10 an offset of -20 gives -10 and so fails; an offset beyond the end
      // is accepted.
      if ((offset < 0 && base + offset < 0) || (offset > 0 && offset > INT64_MAX - base))
        return -1;
      s->position = base + offset;
      return s->position;
    };
    io.tell = [](OLEIo64 *self) -> int64_t {
      return static_cast<BufferSource *>(self->user)->position;
    };
    io.size = [](OLEIo64 *self) -> int64_t {
      return static_cast<BufferSource *>(self->user)->view.len;
    };
  }
  ~BufferSource() { PyBuffer_Release(&view); }
  BufferSource(const BufferSource &) = delete;
  BufferSource &operator=(const BufferSource &) = delete;
};

// A seekable binary Python file object, read through its own methods (readinto into the
// library's buffer, no copy, where it has one), the GIL taken for each call. The first exception
// a method raises is kept and raised again when the library's call returns.
struct FileObjectSource {
  OLEIo64 io{};
  // Bound methods of the file object, looked up once. Either readinto or read is set, and the one
  // that is null tells readSome which way to go.
  py::object readinto, read, seek, tell;
  // Measured once in the constructor; the size callback answers from it without the GIL, so growth
  // of the file after opening is not reported.
  std::int64_t size = -1;
  // The first exception raised inside a callback, waiting for raisePending. The library itself
  // learns of it only through a return value of -1.
  std::optional<py::error_already_set> error;

  // Runs with the GIL held and outside any call of the library, so an exception from these methods
  // goes straight to the caller without passing through guard.
  explicit FileObjectSource(py::handle file) {
    if (py::hasattr(file, "readinto"))
      readinto = file.attr("readinto");
    else
      read = file.attr("read");
    seek = file.attr("seek");
    tell = file.attr("tell");
    // The size is found by seeking to the end, and the file is then put back where it was, so that
    // measuring it leaves the position unchanged.
    const py::object start = tell();
    size = seek(0, 2).cast<std::int64_t>();
    seek(start, 0);
    io.structSize = sizeof io;
    io.user = this;
    // Called from inside the library on a thread that has released the GIL, so it is taken again
    // first. gil is declared before guard runs, which means the exception handling in guard also
    // happens under it.
    io.read = [](OLEIo64 *self, void *buffer, int32_t length) -> int32_t {
      auto *s = static_cast<FileObjectSource *>(self->user);
      py::gil_scoped_acquire gil;
      return s->guard([&]() -> int32_t { return s->readSome(buffer, length); });
    };
    io.seek = [](OLEIo64 *self, int64_t offset, int32_t whence) -> int64_t {
      auto *s = static_cast<FileObjectSource *>(self->user);
      py::gil_scoped_acquire gil;
      return s->guard([&] { return s->seek(offset, whence).cast<std::int64_t>(); });
    };
    io.tell = [](OLEIo64 *self) -> int64_t {
      auto *s = static_cast<FileObjectSource *>(self->user);
      py::gil_scoped_acquire gil;
      return s->guard([&] { return s->tell().cast<std::int64_t>(); });
    };
    io.size = [](OLEIo64 *self) -> int64_t {
      return static_cast<FileObjectSource *>(self->user)->size;
    };
  }

  // Keeps C++ exceptions from passing through the library's own frames: each one caught becomes
  // -1, the failure value of these callbacks, and the exception is stored. Must be called with the
  // GIL held, since it handles Python objects.
  template <typename F> auto guard(F &&f) -> decltype(f()) {
    try {
      return f();
    } catch (py::error_already_set &e) {
      // Later exceptions are dropped in favour of the first: once a read has failed, the library
      // may call again while it winds up, and what follows is usually a consequence.
      if (!error)
        error = std::move(e);
    } catch (const py::cast_error &) {
      if (!error) {
        // A seek or tell that returns None, say, cannot be cast to an integer. A TypeError is set
        // and captured at once, so that it waits in error like one the file object raised.
        PyErr_SetString(PyExc_TypeError, "the file object returned a position that is no int");
        error = py::error_already_set();
      }
    }
    return -1;
  }

  // Fills the request with as many calls as it takes, since a raw file may return fewer bytes than
  // asked for. For 4096 bytes of which the first call gives 1000, the next asks for 3096 at offset
  // 1000. A result below length means the end of the file.
  int32_t readSome(void *buffer, int32_t length) {
    int32_t done = 0;
    while (done < length) {
      char *at = static_cast<char *>(buffer) + done;
      const int32_t want = length - done;
      std::int64_t n;
      if (readinto) {
        // The view of the library's buffer is released however readinto ends, so that nothing
        // it left the view to (a traceback's frame) can reach the buffer later.
        struct View {
          // The one strong reference to the memoryview, dropped by the destructor after the
          // release.
          PyObject *ptr;
          ~View() {
            // Called by name as a Python method. A failure, for example because something still
            // exports the view, is cleared, since a destructor has no way to report it.
            PyObject *done = PyObject_CallMethod(ptr, "release", nullptr);
            if (done == nullptr)
              PyErr_Clear();
            Py_XDECREF(done);
            Py_DECREF(ptr);
          }
        };
        // A memoryview laid directly over the library's buffer, so readinto writes there without a
        // copy. It covers just the part still wanted, and the file object cannot write past it.
        PyObject *memory = PyMemoryView_FromMemory(at, want, PyBUF_WRITE);
        if (memory == nullptr)
          throw py::error_already_set();
        const View view{memory};
        py::object got = readinto(py::handle(view.ptr));
        // None is what a non-blocking raw file returns when it has nothing yet. Taking it as 0
        // would look like the end of the file and cut the data short, so it is raised as
        // BlockingIOError.
        if (got.is_none()) {
          PyErr_SetString(PyExc_BlockingIOError, "the file object has no bytes ready");
          throw py::error_already_set();
        }
        n = got.cast<std::int64_t>();
      } else {
        // The fallback for objects without readinto: read returns a new object, whose bytes are
        // copied. Going through BufferView accepts bytes, bytearray and the like; None has no
        // buffer and raises a TypeError.
        py::object got = read(want);
        BufferView bytes(got, false);
        n = static_cast<std::int64_t>(bytes.size());
        // Copies only what fits. A result that is too long is left uncopied here and raised as an
        // error just below, so the library's buffer is not overrun.
        if (n <= want)
          std::memcpy(at, bytes.data(), static_cast<size_t>(n));
      }
      // Applies to both ways of reading. The number comes from foreign code, and a wrong one would
      // move done beyond the buffer on the next round.
      if (n < 0 || n > want) {
        PyErr_SetString(PyExc_ValueError, "the file object read more bytes than asked for");
        throw py::error_already_set();
      }
      // Zero bytes is the end of the file; without this the loop would ask for ever.
      if (n == 0)
        break;
      done += static_cast<int32_t>(n);
    }
    return done;
  }

  // Raises what a method raised during the last call of the library, if anything.
  void raisePending() {
    if (error) {
      // Moved out and reset before the throw, so the exception is raised once and the next call on
      // the file starts with none pending.
      py::error_already_set e = std::move(*error);
      error.reset();
      throw e;
    }
  }
};

// ---- Entries ------------------------------------------------------------------------------------

struct PyEntry {
  // The library's record, held by value: the Python object stays usable after its file is closed,
  // but does not follow later changes to the directory.
  lmolefio::Entry e;
  std::string path; // escaped, "/" for the root; "" where no tree reaches it
  int depth = -1;   // 0 for the root; -1 where not known
};

// An unknown parent makes the child's path unknown too, since a path with a missing beginning
// would mislead. The root's "/" is replaced by nothing before the separator is added, so "/" and
// "A" give "/A" rather than "//A", and "/A" and "B" give "/A/B".
std::string childPath(const std::string &parent, const lmolefio::Entry &child) {
  if (parent.empty())
    return {};
  return (parent == "/" ? std::string() : parent) + "/" + lmolefio::escape_name(child.name_units);
}

// Counts separators: "/A/B" has two and so depth 2. The root needs its own case, as its single '/'
// would otherwise make it 1.
int depthOf(const std::string &path) {
  if (path.empty())
    return -1;
  return path == "/" ? 0 : static_cast<int>(std::count(path.begin(), path.end(), '/'));
}

// EntryType's members for the stored types 0..5, made once (they live as long as the module).
PyObject *entryTypes[6];

// The array is filled by addEntryFields while the module is set up, before an Entry can reach
// this. A number above 5 goes out as a plain int, so a damaged entry can still be shown.
py::object entryType(std::uint32_t stored) {
  if (stored <= 5)
    return py::reinterpret_borrow<py::object>(entryTypes[stored]);
  return py::int_(stored);
}

// ---- The fields a listing reads ----------------------------------------------------------------

// A listing reads a few fields of every entry. Through pybind11's dispatch each read cost about
// five times the field's own conversion (argument vectors, a type lookup per call), so these
// fields are plain getters of the type (installed by addEntryFields) and Entry objects are made
// with the type looked up once.

const py::detail::type_info *entryTypeInfo() {
  // The result is kept for good, even a null one, so the first call must come after the class
  // Entry is registered with pybind11. Getters and entryObject run later than that.
  static const py::detail::type_info *info = py::detail::get_type_info(typeid(PyEntry));
  return info;
}

py::object entryObject(PyEntry &&entry) {
  // pybind11 hands the source over as const void*, so the const is cast away to let the strings be
  // moved. The entry passed in is left moved-from.
  const auto move = [](const void *from) -> void * {
    return new PyEntry(std::move(*const_cast<PyEntry *>(static_cast<const PyEntry *>(from))));
  };
  // Makes an owned Entry object without a further type lookup. The null after the type information
  // stands for the copy constructor, which the move policy does not need.
  py::handle made = py::detail::type_caster_generic::cast(
      &entry, py::return_value_policy::move, py::handle(), entryTypeInfo(), nullptr, move);
  if (!made)
    throw py::error_already_set();
  // The cast returns a new reference, so it is taken over rather than counted again.
  return py::reinterpret_steal<py::object>(made);
}

// The getter of one field: the descriptor has checked that self is an Entry.
template <py::object (*Field)(const PyEntry &)> PyObject *entryField(PyObject *self, void *) {
  // A slot function called by Python itself: the result must be a new reference, or null with an
  // error set. The field's function is a template argument, so each field gets its own C function
  // and the closure pointer is not needed.
  auto *instance = reinterpret_cast<py::detail::instance *>(self);
  const py::detail::value_and_holder v = instance->get_value_and_holder(entryTypeInfo(), false);
  // Ours (a holder made from a moved entry) or a view of an entry another object owns; never
  // what Entry.__new__ leaves, memory no entry was made in.
  if (!v || (instance->owned && !v.holder_constructed())) {
    // Reading the value here would touch memory in which no PyEntry was constructed, so the access
    // ends in a TypeError.
    PyErr_SetString(PyExc_TypeError, "an Entry made without its file");
    return nullptr;
  }
  try {
    // No C++ exception may leave a function called from C. Both kinds are turned into a Python
    // error below, and null is returned for them.
    return Field(*v.template value_ptr<PyEntry>()).release().ptr();
  } catch (py::error_already_set &e) {
    e.restore();
  } catch (const std::exception &e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// The field functions below convert one member each and leave the checks on self to entryField.
py::object fieldIndex(const PyEntry &x) {
  return py::int_(x.e.index);
}
// Decoded from the stored units at each read, not kept as a str; the units stay the one source,
// which raw_name also reads.
py::object fieldName(const PyEntry &x) {
  return strOfUnits(x.e.name_units);
}
py::object fieldPath(const PyEntry &x) {
  return py::str(x.path);
}
py::object fieldDepth(const PyEntry &x) {
  return py::int_(x.depth);
}
py::object fieldSize(const PyEntry &x) {
  return py::int_(x.e.size);
}
py::object fieldIsStream(const PyEntry &x) {
  return py::bool_(x.e.is_stream());
}
py::object fieldIsStorage(const PyEntry &x) {
  return py::bool_(x.e.is_storage());
}
py::object fieldIsRoot(const PyEntry &x) {
  return py::bool_(x.e.is_root());
}
// An EntryType member, or a plain int where the stored number is above 5. stored_type gives the
// number in either case.
py::object fieldType(const PyEntry &x) {
  return entryType(static_cast<std::uint32_t>(x.e.type));
}

// Has to live as long as the class: a descriptor made from an entry of this table keeps a pointer
// to it and does not copy it. For the same reason it is not a local of addEntryFields.
PyGetSetDef entryFields[] = {
    {"index", entryField<fieldIndex>, nullptr, "Directory index (0 is the root).", nullptr},
    {"name", entryField<fieldName>, nullptr, "The name as stored (a lone surrogate stays one).",
     nullptr},
    {"path", entryField<fieldPath>, nullptr,
     "'/'-separated, with the tool's escapes ('/' for the root); '' where no tree reaches the "
     "entry or it is not known.",
     nullptr},
    {"depth", entryField<fieldDepth>, nullptr, "0 for the root; -1 where not known.", nullptr},
    {"type", entryField<fieldType>, nullptr,
     "An EntryType (an int for a type the format does not know).", nullptr},
    {"size", entryField<fieldSize>, nullptr,
     "A stream's size as readers take it (0 for anything else).", nullptr},
    {"is_stream", entryField<fieldIsStream>, nullptr, nullptr, nullptr},
    {"is_storage", entryField<fieldIsStorage>, nullptr, "True for storages and the root.", nullptr},
    {"is_root", entryField<fieldIsRoot>, nullptr, nullptr, nullptr},
};

// Called once from the module's initialisation, after EntryType is complete. The released
// references in entryTypes are not given back, so entryType can lend them out for the life of the
// process.
void addEntryFields(py::handle entryClass, py::handle entryTypeEnum) {
  for (std::uint32_t t = 0; t <= 5; ++t)
    entryTypes[t] = entryTypeEnum(t).release().ptr();
  for (PyGetSetDef &field : entryFields) {
    // The descriptor is made for this class, so Python checks that self is an Entry before it
    // calls the getter; entryField builds on that check.
    py::object descriptor = py::reinterpret_steal<py::object>(
        PyDescr_NewGetSet(reinterpret_cast<PyTypeObject *>(entryClass.ptr()), &field));
    if (!descriptor || PyObject_SetAttrString(entryClass.ptr(), field.name, descriptor.ptr()) != 0)
      throw py::error_already_set();
  }
}

// The entry at path, its path spelt with the names as stored: each name is looked up in turn
// (lookups fold case) through findPrefix(names so far, ec); root() for the root.
template <typename FindPrefix, typename Root>
PyEntry entryAt(const std::string &path, std::error_code &ec, FindPrefix findPrefix, Root root) {
  // On a failure the entry found so far is returned with an empty path, so callers have to look at
  // ec before they use it.
  PyEntry out;
  const std::vector<lmolefio::units> names = lmolefio::split_path(path, ec);
  if (ec)
    return out;
  // prefix grows with the names as the caller spelt them, stored with the names as the directory
  // has them. For "/abc/x" with the entries "ABC" and "X", the lookups are [abc] and [abc, x], and
  // the path becomes "/ABC/X".
  std::vector<lmolefio::units> prefix, stored;
  for (const lmolefio::units &name : names) {
    prefix.push_back(name);
    out.e = findPrefix(prefix, ec);
    if (ec)
      return out;
    stored.push_back(out.e.name_units);
  }
  // No names at all means the root itself, which is not found by a lookup; the loop has not run,
  // so out.e is still unset here.
  if (names.empty())
    out.e = root();
  out.path = lmolefio::join_path(stored);
  out.depth = depthOf(out.path);
  return out;
}

// The children of storage, with their paths.
std::vector<PyEntry> withPaths(std::vector<lmolefio::Entry> list, const PyEntry &storage) {
  std::vector<PyEntry> out;
  out.reserve(list.size());
  // The path is worked out while the entry still has its name and the depth while the path is
  // still there; the moves come last.
  for (lmolefio::Entry &e : list) {
    std::string path = childPath(storage.path, e);
    const int depth = depthOf(path);
    out.push_back({std::move(e), std::move(path), depth});
  }
  return out;
}

// find, get and the entry-or-path arguments of a File and an Update, over the derived class's
// findPath(path, ec) and settle(ec, path) (raises for ec, after what a file object raised).
template <typename Derived> class Lookups {
public:
  // Runs with the GIL held; findPath releases it for the lookup itself. The entry is returned only
  // after settle has had its chance to raise.
  PyEntry find(py::handle arg) {
    const std::string path = pathArg(arg);
    std::error_code ec;
    PyEntry out = self().findPath(path, ec);
    self().settle(ec, path);
    return out;
  }

  // None for a path that does not exist, where find raises. A malformed path, a damaged directory
  // or an exception from the file object still raises.
  std::optional<PyEntry> get(py::handle arg) {
    const std::string path = pathArg(arg);
    std::error_code ec;
    PyEntry out = self().findPath(path, ec);
    // Cleared before settle, so that an absent path does not raise there, while settle still runs
    // and passes on what a file object raised.
    if (ec == lmolefio::errc::not_found)
      ec.clear();
    self().settle(ec, path);
    // A lookup that failed is recognised by the negative index of its entry, since the code that
    // told of it has been cleared.
    if (out.e.index < 0)
      return std::nullopt;
    return out;
  }

protected:
  // An Entry is copied and used as it is, without a lookup, so its path may be empty. Anything
  // else is treated as a path and raises if it does not exist.
  PyEntry resolve(py::handle arg) {
    if (py::isinstance<PyEntry>(arg))
      return arg.cast<const PyEntry &>();
    return find(arg);
  }

private:
  // The derived class passes itself as the template argument, which lets the calls be resolved at
  // compile time. It names this base a friend because its findPath and settle are private.
  Derived &self() { return static_cast<Derived &>(*this); }
};

// ---- Reading ------------------------------------------------------------------------------------

struct Shared {
  // The sources outlive the File that reads them (members end in reverse order).
  std::unique_ptr<BufferSource> buffer;
  // At most one of the two sources is set; both are null for a file opened by its path, which the
  // library reads itself.
  std::unique_ptr<FileObjectSource> fileObject;
  // Guards file and the walked paths, and is shared by the streams opened from the file.
  std::mutex lock;
  lmolefio::File file;
  // Paths by directory index, from one walk, made when first needed.
  bool walked = false;
  // An entry the walk did not reach keeps an empty string at its index.
  std::vector<std::string> paths;

  // Called with the GIL held, after the library's call has returned. Does nothing for a file
  // opened by path or over a buffer, where no Python code runs during a read.
  void raisePending() {
    if (fileObject)
      fileObject->raisePending();
  }
  // After a call of the library: what the file object raised, else the library's error.
  void check(const std::error_code &ec, const std::string &path = {}, std::int32_t entry = -1) {
    // First, and even when ec is clear: the exception from the file object is the cause, and the
    // library's code would say no more than that a read failed.
    raisePending();
    if (ec)
      raiseError(ec, path, entry);
  }
  // Under the lock.
  void walkPaths() {
    // The flag rather than paths.empty() tells that the walk was done, so a file whose walk gave
    // nothing is not walked again at each call.
    if (walked)
      return;
    std::error_code ec;
    std::vector<lmolefio::WalkEntry> all = file.walk(ec);
    // Sized by the number of directory entries and not by the walk's length, since the index is
    // the key and the walk may skip entries. A negative count is taken as 0.
    paths.assign(static_cast<size_t>(std::max(file.entry_count(), 0)), std::string());
    for (lmolefio::WalkEntry &w : all)
      if (w.entry.index >= 0 && static_cast<size_t>(w.entry.index) < paths.size())
        paths[static_cast<size_t>(w.entry.index)] = std::move(w.path);
    walked = true;
  }
  // Under the lock, like walkPaths. The first call costs a walk over the whole directory, later
  // ones an index into the list.
  std::string pathOf(std::int32_t index) {
    walkPaths();
    return index >= 0 && static_cast<size_t>(index) < paths.size()
               ? paths[static_cast<size_t>(index)]
               : std::string();
  }
};

// Runs f with the GIL released and the lock held.
template <typename F> auto unlocked(std::mutex &lock, F &&f) -> decltype(f()) {
  // The order of the two declarations is the rule of the whole module: the GIL goes before the
  // mutex is waited for, and on the way out the mutex is freed before the GIL is waited for. In
  // the other order, a thread could hold one and wait for a second thread that holds the other. f
  // must not touch Python objects.
  py::gil_scoped_release nogil;
  std::lock_guard<std::mutex> hold(lock);
  return f();
}

class FileHandle;

class StreamHandle {
public:
  // Holding the Shared keeps the file and its source alive for as long as the stream exists, even
  // if Python has dropped the File object.
  StreamHandle(std::shared_ptr<Shared> shared, lmolefio::Stream stream, PyEntry entry)
      : shared_(std::move(shared)), stream_(std::move(stream)), entry_(std::move(entry)) {}
  // Needed to hand a stream out of openStream. The moved-from handle has a null shared_, which the
  // destructor tests before it takes the lock.
  StreamHandle(StreamHandle &&) = default;
  // The stream ends under its file's lock: another thread may be reading the same file.
  ~StreamHandle() {
    if (stream_ && shared_)
      close();
  }

  // Reads into a writable buffer; the bytes read. A damaged stream gives what it has first,
  // and raises on the next read.
  size_t readinto(py::handle target) {
    // Held throughout the call, so the target can be neither freed nor resized while the library
    // writes into it without the GIL.
    BufferView view(target, true);
    // Damage kept back from the previous read is raised before anything new is read.
    raiseDeferred();
    std::error_code ec;
    const size_t got =
        unlocked(shared_->lock, [&] { return stream_.read(view.data(), view.size(), ec); });
    return settle(got, ec);
  }

  // Up to size bytes (all that is left for a negative size), read straight into the bytes object.
  py::bytes read(std::int64_t size) {
    raiseDeferred();
    // The position may lie beyond the end after a seek, and the unsigned difference would then
    // wrap to a huge number. With size 100 and position 150 the minimum is 100 and 0 is left; at
    // position 30 it is 70.
    const std::uint64_t left = stream_.size() - std::min(stream_.tell(), stream_.size());
    const std::uint64_t want =
        size < 0 ? left : std::min<std::uint64_t>(left, static_cast<std::uint64_t>(size));
    if (want > static_cast<std::uint64_t>(PY_SSIZE_T_MAX))
      throw py::value_error("larger than a bytes object can hold");
    // A size the file cannot hold is damage: such a stream is read in growing pieces until its
    // chain ends, so that a wrong size never allocates more than the data there is.
    const std::uint64_t fileSize = shared_->file.header().file_size;
    // No larger than the file at first. A stream that claims 1 GiB in a file of 64 KiB starts with
    // 64 KiB. A file size of 0 sets no bound, and the whole amount is asked for at once.
    std::uint64_t piece = fileSize > 0 ? std::min(want, fileSize) : want;
    // Given null, the bytes object has uninitialised contents. Filling it in place is allowed
    // while no other code has seen it, and the part not filled is cut off before it is returned.
    PyObject *raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(piece));
    if (raw == nullptr)
      throw py::error_already_set();
    size_t total = 0;
    std::error_code ec;
    for (;;) {
      // Worked out anew in each round, because resizing may move the object.
      char *at = PyBytes_AS_STRING(raw) + total;
      const size_t room = static_cast<size_t>(piece) - total;
      const size_t got = unlocked(shared_->lock, [&] { return stream_.read(at, room, ec); });
      total += got;
      // Stops on an error, on a read shorter than its room, which is the end of the chain, or when
      // all that was wanted is there. Only a piece filled to the brim with more still wanted goes
      // round again.
      if (ec || got < room || total >= want)
        break;
      // Doubled, but not beyond what is wanted: for 150 KiB wanted in a file of 64 KiB the pieces
      // grow to 128 KiB and then to 150 KiB.
      piece = std::min(want, piece * 2);
      // On failure this function frees the object itself and sets raw to null, so there is nothing
      // left to release before the throw.
      if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(piece)) != 0)
        throw py::error_already_set();
    }
    // Cuts off the tail that no read filled, so uninitialised bytes do not get out.
    if (total != piece && _PyBytes_Resize(&raw, static_cast<Py_ssize_t>(total)) != 0)
      throw py::error_already_set();
    py::bytes out = py::reinterpret_steal<py::bytes>(raw);
    // A read to the end that ends early raises at once (with what it read as the exception's
    // partial), since no later read would tell.
    if (size < 0 && ec && ec != lmolefio::errc::closed) {
      // The file object's exception goes first here as well; the damage is reported if there is
      // none.
      shared_->raisePending();
      raiseErrorAbout(ec, py::str(entry_.path), entry_.e.index, out);
    }
    // For a read of a given size, bytes read before the damage are returned now and the error is
    // kept for the next call. A closed stream raises ValueError from here.
    settle(total, ec);
    return out;
  }

  std::uint64_t seek(std::int64_t offset, int whence) {
    if (whence < 0 || whence > 2)
      throw py::value_error("whence is 0, 1 or 2");
    // Python's numbers 0, 1 and 2 in the library's terms; values outside that range have been
    // refused above.
    const std::ios_base::seekdir from = whence == 0   ? std::ios_base::beg
                                        : whence == 1 ? std::ios_base::cur
                                                      : std::ios_base::end;
    std::error_code ec;
    const std::uint64_t at =
        unlocked(shared_->lock, [&] { return stream_.seek(offset, from, ec); });
    // The kept damage belonged to the old position. After a seek the next read starts somewhere
    // else and reports its own errors, so a caller can step back and read the good part again.
    deferred_.clear();
    // A ValueError, as Python's own file objects raise for a negative position, instead of the
    // library's exception.
    if (ec == lmolefio::errc::bad_argument)
      throw py::value_error("negative seek position");
    shared_->check(ec, entry_.path, entry_.e.index);
    return at;
  }

  std::uint64_t tell() const { return stream_.tell(); }
  std::uint64_t size() const { return stream_.size(); }
  const PyEntry &entry() const { return entry_; }
  // A default Stream, which close leaves behind, tests as false.
  bool closed() const { return !stream_; }
  void close() {
    // Assigning an empty stream ends the old one inside the lock. A second close does the same to
    // an empty stream.
    unlocked(shared_->lock, [&] { stream_ = lmolefio::Stream(); });
  }

private:
  // Sorts out the result of a read: the file object's exception, then a closed stream, then
  // damage. If 40 of 100 bytes came before the damage, 40 is returned and the error is kept; if
  // none came, it is raised at once.
  size_t settle(size_t got, const std::error_code &ec) {
    shared_->raisePending();
    if (ec == lmolefio::errc::closed)
      throw py::value_error("I/O operation on closed stream");
    if (ec && got > 0) {
      deferred_ = ec;
      return got;
    }
    if (ec)
      raiseError(ec, entry_.path, entry_.e.index);
    return got;
  }
  // Cleared before the throw, so the error is raised one time and the read after that tries the
  // stream again.
  void raiseDeferred() {
    if (deferred_) {
      const std::error_code ec = deferred_;
      deferred_.clear();
      raiseError(ec, entry_.path, entry_.e.index);
    }
  }

  // Declared before stream_, so it is destroyed after it.
  std::shared_ptr<Shared> shared_;
  lmolefio::Stream stream_;
  PyEntry entry_;
  // Damage met by a read that still returned bytes; a clear code means there is none.
  std::error_code deferred_;
};

class FileHandle : public Lookups<FileHandle> {
public:
  explicit FileHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // path is in the file system's encoding and need not be UTF-8, so it goes into the exception as
  // bytes for the Python layer to decode.
  static FileHandle openPath(const std::string &path) {
    auto shared = std::make_shared<Shared>();
    std::error_code ec;
    unlocked(shared->lock, [&] { shared->file = lmolefio::File::open(path, ec); });
    if (ec)
      raiseErrorAbout(ec, py::bytes(path));
    return FileHandle(std::move(shared));
  }

  static FileHandle openBuffer(py::handle data) {
    auto shared = std::make_shared<Shared>();
    // Created inside Shared before the file is opened, so the callback table given to the library
    // already has its final address, and stays there when shared is moved into the handle.
    shared->buffer = std::make_unique<BufferSource>(data);
    std::error_code ec;
    unlocked(shared->lock, [&] { shared->file = lmolefio::File::open(shared->buffer->io, ec); });
    if (ec)
      raiseError(ec);
    return FileHandle(std::move(shared));
  }

  static FileHandle openFileObject(py::handle file) {
    auto shared = std::make_shared<Shared>();
    // The constructor calls the file object's methods, so it has to run here with the GIL held and
    // not inside the opening below.
    shared->fileObject = std::make_unique<FileObjectSource>(file);
    std::error_code ec;
    unlocked(shared->lock,
             [&] { shared->file = lmolefio::File::open(shared->fileObject->io, ec); });
    // check instead of a plain test of ec: if the file object raised during the opening, that
    // exception comes out and not the library's read error.
    shared->check(ec);
    return FileHandle(std::move(shared));
  }

  // Ends the library's file but leaves the source in Shared. The buffer or file object is let go
  // when the last File or Stream that shares it is gone.
  void close() {
    unlocked(shared_->lock, [&] { shared_->file = lmolefio::File(); });
  }
  bool closed() const { return !shared_->file; }

  // Returns a reference into the file; the binding copies it, so the Python object does not depend
  // on the file staying open.
  const lmolefio::Header &header() const {
    requireOpen();
    return shared_->file.header();
  }
  std::int32_t entryCount() const { return shared_->file.entry_count(); }

  // The path comes from the cached walk, since a directory index alone does not say where in the
  // tree the entry hangs.
  PyEntry entry(std::int32_t index) {
    requireOpen();
    std::error_code ec;
    PyEntry out;
    // Entry and path are fetched under one lock, as pathOf requires it. The path is left out when
    // the entry could not be read, which saves the walk.
    unlocked(shared_->lock, [&] {
      out.e = shared_->file.entry(index, ec);
      if (!ec)
        out.path = shared_->pathOf(index);
    });
    // An index out of range becomes an IndexError, what Python code expects of an index.
    if (ec == lmolefio::errc::bad_argument)
      throw py::index_error("no directory entry " + std::to_string(index));
    shared_->check(ec, {}, index);
    out.depth = depthOf(out.path);
    return out;
  }

  std::vector<PyEntry> children(py::handle arg) {
    const PyEntry storage = resolve(arg);
    std::error_code ec;
    std::vector<lmolefio::Entry> list =
        unlocked(shared_->lock, [&] { return shared_->file.children(storage.e, ec); });
    shared_->check(ec, storage.path, storage.e.index);
    // If the storage came as an Entry without a known path, its children get empty paths and depth
    // -1.
    return withPaths(std::move(list), storage);
  }

  py::list walk() {
    requireOpen();
    std::error_code ec;
    std::vector<lmolefio::WalkEntry> all =
        unlocked(shared_->lock, [&] { return shared_->file.walk(ec); });
    shared_->check(ec);
    // Made at its full length with empty slots; the loop fills every one, since both run over the
    // same list.
    py::list out(all.size());
    size_t i = 0;
    for (lmolefio::WalkEntry &w : all)
      out[i++] = entryObject(PyEntry{std::move(w.entry), std::move(w.path), w.depth});
    return out;
  }

  // What a scan records of every entry walk() gives, in one release of the GIL for the walk and
  // the reads (the bytes objects are made before it), so that threads scanning separate files run
  // in parallel: (record, bytes or None, cut). record is a dict of plain values (path, type,
  // size, clsid and times in the library's text, state_bits); bytes are a stream's where it holds
  // at most limit bytes and those read so far at most budget (None for the others and for
  // non-streams); cut tells a chain that ended before the size (bytes then holds what it has).
  py::list scanEntries(std::uint64_t limit, std::uint64_t budget) {
    requireOpen();
    std::error_code ec;
    std::vector<lmolefio::WalkEntry> all =
        unlocked(shared_->lock, [&] { return shared_->file.walk(ec); });
    shared_->check(ec);
    // A size the file cannot hold is damage: such a stream is left to reads in pieces.
    const std::uint64_t fileSize = shared_->file.header().file_size;
    // A null entry marks what is not read: non-streams, streams over a limit and streams larger
    // than the file. These give None at the end, while an empty stream gives empty bytes.
    std::vector<py::object> buffers(all.size());
    std::uint64_t total = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      const lmolefio::Entry &e = all[i].entry;
      // Streams that do not fit are passed over and smaller ones after them can still be taken.
      // With a limit of 100 and a budget of 150, sizes 100, 60 and 40 give: taken, skipped (160 is
      // too much), taken (140).
      if (!e.is_stream() || e.size > limit || total + e.size > budget ||
          (fileSize > 0 && e.size > fileSize))
        continue;
      buffers[i] = py::reinterpret_steal<py::object>(
          PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(e.size)));
      if (!buffers[i])
        throw py::error_already_set();
      // Counts the sizes set aside, before a byte is read, so the budget also bounds the memory
      // allocated here.
      total += e.size;
    }
    std::vector<size_t> got(all.size(), 0);
    // One mark for each entry, kept as char and turned into a bool when the tuple is made.
    std::vector<char> cut(all.size(), 0);
    std::error_code failed;
    // Works only on memory already allocated and on the library's objects; the pointer taken from
    // buffers[i] changes no reference count, so no GIL is needed.
    unlocked(shared_->lock, [&] {
      for (size_t i = 0; i < all.size() && !failed; ++i) {
        if (!buffers[i])
          continue;
        PyObject *bytes = buffers[i].ptr();
        // The stream ends with each round of the loop, still inside the lock that its file
        // requires.
        lmolefio::Stream stream = shared_->file.open_stream(all[i].entry, failed);
        if (!failed)
          got[i] = stream.read(PyBytes_AS_STRING(bytes),
                               static_cast<size_t>(PyBytes_GET_SIZE(bytes)), failed);
        // Covers damage met at the opening as well as during the read; got[i] then tells how much
        // came before it, possibly nothing. Clearing the code lets the loop go on, where another
        // error stops it.
        if (isChainDamage(failed)) {
          cut[i] = 1;
          failed.clear();
        }
      }
    });
    shared_->check(failed);
    // Indexed by the stored type 0 to 5; a larger number is written out, such as "type 7".
    static const char *const kTypes[] = {"empty",     "storage",  "stream",
                                         "lockbytes", "property", "root"};
    // 0 stands for no time and becomes None; other values are given as the library's text, which
    // spares the building of datetime objects.
    const auto text = [](std::uint64_t filetime) {
      return filetime == 0 ? py::object(py::none())
                           : py::object(py::str(lmolefio::filetime_text(filetime)));
    };
    py::list out(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      const lmolefio::Entry &e = all[i].entry;
      py::dict record;
      record["path"] = all[i].path;
      const auto stored = static_cast<std::uint32_t>(e.type);
      record["type"] =
          stored <= 5 ? py::str(kTypes[stored]) : py::str("type " + std::to_string(stored));
      record["size"] = e.size;
      record["clsid"] = lmolefio::clsid_text(e.class_id);
      record["state_bits"] = e.state_bits;
      record["created"] = text(e.created_filetime);
      record["modified"] = text(e.modified_filetime);
      py::object data = py::none();
      if (buffers[i]) {
        // Ownership goes to the raw pointer first, since resizing may replace the object and needs
        // the sole reference to it. On failure the object is already freed.
        PyObject *bytes = buffers[i].release().ptr();
        if (got[i] != static_cast<size_t>(PyBytes_GET_SIZE(bytes)) &&
            _PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(got[i])) != 0)
          throw py::error_already_set();
        data = py::reinterpret_steal<py::object>(bytes);
      }
      // Record, data and mark at the same index as the entry in the walk, so the order of the list
      // is the order of walk().
      out[i] = py::make_tuple(record, data, static_cast<bool>(cut[i]));
    }
    return out;
  }

  StreamHandle openStream(py::handle arg) {
    const PyEntry stream = resolve(arg);
    std::error_code ec;
    lmolefio::Stream s =
        unlocked(shared_->lock, [&] { return shared_->file.open_stream(stream.e, ec); });
    shared_->check(ec, stream.path, stream.e.index);
    PyEntry entry = stream;
    // Takes the size the opened stream reports, so that Stream.entry.size and Stream.size agree.
    entry.e.size = s.size();
    return StreamHandle(shared_, std::move(s), std::move(entry));
  }

  // Reading to the end is the strict case of StreamHandle::read: a chain that ends early raises,
  // with the bytes it gave as partial. The stream is closed as s goes out of scope.
  py::bytes readAll(py::handle arg) {
    StreamHandle s = openStream(arg);
    return s.read(-1);
  }

  // The property set of a stream as flat records (the Python layer makes them mappings).
  py::list properties(py::handle arg) {
    const PyEntry stream = resolve(arg);
    std::error_code ec;
    // Opening, reading and parsing share one release of the GIL and one hold of the lock. The
    // early returns give an empty list, which is not used, as check raises for the ec they leave
    // set.
    std::vector<lmolefio::Property> list = unlocked(shared_->lock, [&] {
      lmolefio::Stream s = shared_->file.open_stream(stream.e, ec);
      if (ec)
        return std::vector<lmolefio::Property>();
      const std::vector<std::uint8_t> bytes = s.read_all(ec);
      if (ec)
        return std::vector<lmolefio::Property>();
      return lmolefio::parse_properties(bytes.data(), bytes.size(), ec);
    });
    shared_->check(ec, stream.path, stream.e.index);
    return propertyRecords(list);
  }

  // The order of these 15 fields is a contract with write_properties, which reads them back by
  // position. name and text are None where the property has none, which differs from an empty str.
  static py::list propertyRecords(const std::vector<lmolefio::Property> &list) {
    py::list out;
    for (const lmolefio::Property &p : list)
      out.append(
          py::make_tuple(static_cast<int>(p.kind), p.section, p.id, p.type,
                         py::bytes(reinterpret_cast<const char *>(p.fmtid.data()), p.fmtid.size()),
                         p.code_page, p.count, p.integer, p.real,
                         p.name ? py::object(py::str(*p.name)) : py::object(py::none()),
                         p.text ? py::object(py::str(*p.text)) : py::object(py::none()),
                         py::bytes(reinterpret_cast<const char *>(p.bytes.data()), p.bytes.size()),
                         p.format, p.offset, p.flags));
    return out;
  }

private:
  // Raises a Python exception, so it is called with the GIL held, before unlocked.
  void requireOpen() const {
    if (!shared_->file)
      raiseError(lmolefio::errc::closed);
  }

  friend class Lookups<FileHandle>;
  PyEntry findPath(const std::string &path, std::error_code &ec) {
    requireOpen();
    return unlocked(shared_->lock, [&] {
      return entryAt(
          path, ec,
          [&](const std::vector<lmolefio::units> &prefix, std::error_code &e) {
            // The names are unescaped already, so they are passed one by one and not as a joined
            // path; a '/' within a name is then not taken as a separator.
            std::vector<std::string> names;
            for (const lmolefio::units &name : prefix)
              names.push_back(lmolefio::to_utf8(name));
            return shared_->file.find(names, e);
          },
          [&] { return shared_->file.root(); });
    });
  }
  void settle(const std::error_code &ec, const std::string &path) { shared_->check(ec, path); }

  std::shared_ptr<Shared> shared_;
};

// ---- Checking -----------------------------------------------------------------------------------

py::list findingRecords(const std::vector<lmolefio::Finding> &list) {
  py::list out;
  for (const lmolefio::Finding &f : list)
    out.append(py::make_tuple(static_cast<int>(f.kind), static_cast<int>(f.severity), f.entry,
                              f.sector, f.mini, f.message));
  return out;
}

// Opens the file by itself and shares no object with other threads, so the GIL is released but no
// mutex is taken.
py::list checkPath(const std::string &path) {
  std::error_code ec;
  std::vector<lmolefio::Finding> list;
  {
    py::gil_scoped_release nogil;
    list = lmolefio::check(path, ec);
  }
  if (ec)
    raiseErrorAbout(ec, py::bytes(path));
  return findingRecords(list);
}

py::list checkBuffer(py::handle data) {
  // Outlives the inner block, so the data stays in place during the check and is released with the
  // GIL held.
  BufferView view(data, false);
  std::error_code ec;
  std::vector<lmolefio::Finding> list;
  {
    py::gil_scoped_release nogil;
    list = lmolefio::check(view.data(), view.size(), ec);
  }
  if (ec)
    raiseError(ec);
  return findingRecords(list);
}

// A seekable binary file object, read through its own methods as the check goes (never whole).
py::list checkFileObject(py::handle file) {
  // Lives on this function's stack for the length of the check, which is as long as the library
  // uses its callbacks. These take back the GIL released below for each call.
  FileObjectSource source(file);
  std::error_code ec;
  std::vector<lmolefio::Finding> list;
  {
    py::gil_scoped_release nogil;
    list = lmolefio::check(source.io, ec);
  }
  // Before the library's code is looked at, since a failing method of the file object is the
  // reason for that code.
  source.raisePending();
  if (ec)
    raiseError(ec);
  return findingRecords(list);
}

// ---- Writing and changing -----------------------------------------------------------------------

lmolefio::Writer::Meta metaOf(py::bytes clsid, std::uint32_t stateBits, std::uint64_t created,
                              std::uint64_t modified) {
  lmolefio::Writer::Meta meta;
  const std::string id = clsid;
  // Tested before the copy, which takes its length from the bytes given and would otherwise write
  // past the array or leave part of it unset.
  if (id.size() != meta.class_id.size())
    throw py::value_error("a class id is 16 bytes");
  std::memcpy(meta.class_id.data(), id.data(), id.size());
  meta.state_bits = stateBits;
  meta.created_filetime = created;
  meta.modified_filetime = modified;
  return meta;
}

class WriterHandle {
public:
  // None as the path means a file built in memory, to be fetched with bytes(). A path is bytes in
  // the file system's encoding and goes back into an exception in that form.
  WriterHandle(py::object path, bool compact, bool writeThrough, bool version4) {
    lmolefio::WriteOptions options;
    options.compact = compact;
    options.write_through = writeThrough;
    options.version4 = version4;
    std::error_code ec;
    std::string where;
    if (path.is_none()) {
      unlocked(lock_, [&] { writer_ = lmolefio::Writer::create_in_memory(options, ec); });
    } else {
      where = path.cast<std::string>();
      unlocked(lock_, [&] { writer_ = lmolefio::Writer::create(where, options, ec); });
    }
    // where is empty for a writer in memory, and the exception then has no file name.
    if (ec)
      raiseErrorAbout(ec, where.empty() ? py::object(py::none()) : py::object(py::bytes(where)));
  }

  void createStorage(py::handle arg) {
    const std::string path = pathArg(arg);
    std::error_code ec;
    unlocked(lock_, [&] { writer_.create_storage(path, ec); });
    if (ec)
      raiseError(ec, path);
  }
  void createStream(py::handle arg, py::handle data) {
    const std::string path = pathArg(arg);
    // Holds the caller's buffer while the library reads it without the GIL.
    BufferView view(data, false);
    std::error_code ec;
    unlocked(lock_, [&] { writer_.create_stream(path, view.data(), view.size(), ec); });
    if (ec)
      raiseError(ec, path);
  }
  void append(py::handle data) {
    BufferView view(data, false);
    std::error_code ec;
    unlocked(lock_, [&] { writer_.append(view.data(), view.size(), ec); });
    if (ec)
      raiseError(ec);
  }
  void setMeta(py::handle arg, py::bytes clsid, std::uint32_t stateBits, std::uint64_t created,
               std::uint64_t modified) {
    const std::string path = pathArg(arg);
    // The class id is checked here, before the lock is taken, so a wrong length raises a
    // ValueError and the writer is not touched.
    const lmolefio::Writer::Meta meta = metaOf(std::move(clsid), stateBits, created, modified);
    std::error_code ec;
    unlocked(lock_, [&] { writer_.set_meta(path, meta, ec); });
    if (ec)
      raiseError(ec, path);
  }
  void commit() {
    std::error_code ec;
    unlocked(lock_, [&] { writer_.commit(ec); });
    if (ec)
      raiseError(ec);
  }
  py::bytes bytes() {
    // The one place that waits for a mutex with the GIL held. It causes no deadlock, because
    // unlocked gives up this mutex before it waits for the GIL and a Writer calls no Python code.
    // The lock lasts until the bytes are copied, as b refers to the writer's own storage.
    std::lock_guard<std::mutex> hold(lock_);
    const std::vector<std::uint8_t> &b = writer_.bytes();
    return py::bytes(reinterpret_cast<const char *>(b.data()), b.size());
  }
  // Drops what was not committed.
  void close() {
    unlocked(lock_, [&] { writer_ = lmolefio::Writer(); });
  }
  // A default Writer, as close leaves it, tests as false.
  bool closed() const { return !writer_; }

private:
  std::mutex lock_;
  lmolefio::Writer writer_;
};

// The lookups come from Lookups as for a File, but there is no file object here that could raise,
// so errors are the library's codes alone. The mutex belongs to this one object.
class UpdateHandle : public Lookups<UpdateHandle> {
public:
  explicit UpdateHandle(const std::string &path) {
    std::error_code ec;
    unlocked(lock_, [&] { update_ = lmolefio::Update::open(path, ec); });
    if (ec)
      raiseErrorAbout(ec, py::bytes(path));
  }

  std::int32_t entryCount() const { return update_.entry_count(); }
  // The entry comes without its path, which stays empty with depth -1: no walk is kept here, as
  // the tree may change with each edit. find gives an entry with its path.
  PyEntry entry(std::int32_t index) {
    std::error_code ec;
    PyEntry out;
    out.e = unlocked(lock_, [&] { return update_.entry(index, ec); });
    if (ec == lmolefio::errc::bad_argument)
      throw py::index_error("no directory entry " + std::to_string(index));
    if (ec)
      raiseError(ec, {}, index);
    return out;
  }
  std::vector<PyEntry> children(py::handle arg) {
    const PyEntry storage = resolve(arg);
    std::error_code ec;
    std::vector<lmolefio::Entry> list =
        unlocked(lock_, [&] { return update_.children(storage.e, ec); });
    if (ec)
      raiseError(ec, storage.path, storage.e.index);
    return withPaths(std::move(list), storage);
  }
  PyEntry createStorage(py::handle arg) {
    const std::string path = pathArg(arg);
    std::error_code ec;
    unlocked(lock_, [&] { update_.create_storage(path, ec); });
    if (ec)
      raiseError(ec, path);
    // Looked up again after the change, so the caller gets the entry with its index and its path
    // spelt as stored.
    return find(arg);
  }
  PyEntry createStream(py::handle arg, py::handle data) {
    const std::string path = pathArg(arg);
    // Stays alive until the function returns, which covers the write done without the GIL.
    BufferView view(data, false);
    std::error_code ec;
    unlocked(lock_, [&] { update_.create_stream(path, view.data(), view.size(), ec); });
    if (ec)
      raiseError(ec, path);
    return find(arg);
  }
  void remove(py::handle arg) {
    const std::string path = pathArg(arg);
    std::error_code ec;
    unlocked(lock_, [&] { update_.remove(path, ec); });
    if (ec)
      raiseError(ec, path);
  }
  // Both paths are converted before the lock is taken, so a bad argument changes nothing. An error
  // is reported with the old path, whichever of the two caused it.
  void move(py::handle fromArg, py::handle toArg) {
    const std::string from = pathArg(fromArg), to = pathArg(toArg);
    std::error_code ec;
    unlocked(lock_, [&] { update_.move(from, to, ec); });
    if (ec)
      raiseError(ec, from);
  }
  // fields is passed on to the library next to the values. The class id must be 16 bytes even
  // where the call is about another field, since metaOf checks it in any case.
  void setMeta(py::handle arg, py::bytes clsid, std::uint32_t stateBits, std::uint64_t created,
               std::uint64_t modified, std::uint32_t fields) {
    const PyEntry entry = resolve(arg);
    const lmolefio::Writer::Meta meta = metaOf(std::move(clsid), stateBits, created, modified);
    std::error_code ec;
    unlocked(lock_, [&] { update_.set_meta(entry.e, meta, fields, ec); });
    if (ec)
      raiseError(ec, entry.path, entry.e.index);
  }
  // The offset comes with each call, as an Update keeps no position. An error raises even if some
  // bytes were read, unlike Stream.readinto, which returns them first.
  size_t readinto(py::handle arg, std::uint64_t offset, py::handle target) {
    const PyEntry entry = resolve(arg);
    BufferView view(target, true);
    std::error_code ec;
    const size_t got = unlocked(
        lock_, [&] { return update_.read(entry.e, offset, view.data(), view.size(), ec); });
    if (ec)
      raiseError(ec, entry.path, entry.e.index);
    return got;
  }
  void write(py::handle arg, std::uint64_t offset, py::handle data) {
    const PyEntry entry = resolve(arg);
    BufferView view(data, false);
    std::error_code ec;
    unlocked(lock_, [&] { update_.write(entry.e, offset, view.data(), view.size(), ec); });
    if (ec)
      raiseError(ec, entry.path, entry.e.index);
  }
  void resize(py::handle arg, std::uint64_t size) {
    const PyEntry entry = resolve(arg);
    std::error_code ec;
    unlocked(lock_, [&] { update_.resize(entry.e, size, ec); });
    if (ec)
      raiseError(ec, entry.path, entry.e.index);
  }
  void commit() {
    std::error_code ec;
    unlocked(lock_, [&] { update_.commit(ec); });
    if (ec)
      raiseError(ec);
  }
  void close() {
    unlocked(lock_, [&] { update_ = lmolefio::Update(); });
  }
  bool closed() const { return !update_; }

private:
  friend class Lookups<UpdateHandle>;
  PyEntry findPath(const std::string &path, std::error_code &ec) {
    // The whole path is resolved under one hold of the lock, so another thread cannot change the
    // tree between two of its names.
    return unlocked(lock_, [&] {
      return entryAt(
          path, ec,
          [&](const std::vector<lmolefio::units> &prefix, std::error_code &e) {
            return update_.find(lmolefio::join_path(prefix), e);
          },
          [&] { return update_.root(); });
    });
  }
  void settle(const std::error_code &ec, const std::string &path) {
    if (ec)
      raiseError(ec, path);
  }

  std::mutex lock_;
  lmolefio::Update update_;
};

// The stored types, as one enumeration for Python.
enum class PropertyType : std::uint32_t {};

} // namespace

PYBIND11_MODULE(_lmolefio, m) {
  m.doc() = "The native module of lmolefio; use the package lmolefio.";
  m.attr("__version__") = LMOLEFIO_VERSION;
  // Called by the Python half to install its factory. Until then errors are raised as
  // RuntimeError.
  m.def("_set_error_factory", [](py::object factory) { errorFactory() = std::move(factory); });

  // With arithmetic the members compare with plain integers, so an exception's code can be matched
  // against them.
  py::enum_<lmolefio::errc>(m, "ErrorCode", py::arithmetic(), "What failed (Error.code).")
      .value("NO_MEMORY", lmolefio::errc::no_memory)
      .value("CORRUPT", lmolefio::errc::corrupt)
      .value("BAD_STATE", lmolefio::errc::bad_state)
      .value("IO_OPEN", lmolefio::errc::io_open)
      .value("WRITE_FAILED", lmolefio::errc::write_failed)
      .value("BAD_ARGUMENT", lmolefio::errc::bad_argument)
      .value("NOT_FOUND", lmolefio::errc::not_found)
      .value("NOT_PROPERTY_SET", lmolefio::errc::not_property_set)
      .value("NOT_COMPOUND_FILE", lmolefio::errc::not_compound_file)
      .value("HEADER_TRUNCATED", lmolefio::errc::header_truncated)
      .value("STREAM_DAMAGED", lmolefio::errc::stream_damaged)
      .value("NOT_A_STREAM", lmolefio::errc::not_a_stream)
      .value("NOT_A_STORAGE", lmolefio::errc::not_a_storage)
      .value("ALREADY_EXISTS", lmolefio::errc::already_exists)
      .value("INVALID_PATH", lmolefio::errc::invalid_path)
      .value("NAME_TOO_LONG", lmolefio::errc::name_too_long)
      .value("TOO_LARGE", lmolefio::errc::too_large)
      .value("CLOSED", lmolefio::errc::closed)
      .value("IO_ERROR", lmolefio::errc::io_error)
      .value("BAD_ESCAPE", lmolefio::errc::bad_escape)
      .value("NOT_UTF8", lmolefio::errc::not_utf8)
      .value("EMPTY_NAME", lmolefio::errc::empty_name)
      .value("DOT_NAME", lmolefio::errc::dot_name)
      .value("NUL_IN_NAME", lmolefio::errc::nul_in_name)
      .value("BAD_TIME", lmolefio::errc::bad_time)
      .value("BAD_DURATION", lmolefio::errc::bad_duration)
      .value("BAD_CLASS_ID", lmolefio::errc::bad_class_id)
      .value("CHAIN_LOOP", lmolefio::errc::chain_loop)
      .value("CHAIN_OUT_OF_RANGE", lmolefio::errc::chain_out_of_range)
      .value("STALE_ENTRY", lmolefio::errc::stale_entry)
      .value("MOVE_INTO_ITSELF", lmolefio::errc::move_into_itself)
      .value("ROOT_REFUSED", lmolefio::errc::root_refused)
      .value("NOT_IN_CODE_PAGE", lmolefio::errc::not_in_code_page)
      .value("BAD_FILE_NAME", lmolefio::errc::bad_file_name);

  py::enum_<OLECheckSeverity>(m, "Severity", py::arithmetic(),
                              "How much a finding of check() matters; they compare in that order.")
      .value("NOTE", OLECHECK_NOTE)
      .value("WARNING", OLECHECK_WARNING)
      .value("ERROR", OLECHECK_ERROR);

  py::enum_<OLECheckKind>(m, "CheckKind", py::arithmetic(), "What a finding of check() is about.")
      .value("HEADER", OLECHECK_HEADER)
      .value("READ", OLECHECK_READ)
      .value("TABLE_SECTOR", OLECHECK_TABLE_SECTOR)
      .value("LINK_RANGE", OLECHECK_LINK_RANGE)
      .value("CHAIN_CYCLE", OLECHECK_CHAIN_CYCLE)
      .value("SECTOR_SHARED", OLECHECK_SECTOR_SHARED)
      .value("SECTOR_UNUSED", OLECHECK_SECTOR_UNUSED)
      .value("FAT_PAST_EOF", OLECHECK_FAT_PAST_EOF)
      .value("SIZE_MISMATCH", OLECHECK_SIZE_MISMATCH)
      .value("STORAGE_SIZE", OLECHECK_STORAGE_SIZE)
      .value("NAME_LENGTH", OLECHECK_NAME_LENGTH)
      .value("ENTRY_TYPE", OLECHECK_ENTRY_TYPE)
      .value("ROOT", OLECHECK_ROOT)
      .value("TREE_CYCLE", OLECHECK_TREE_CYCLE)
      .value("ENTRY_SHARED", OLECHECK_ENTRY_SHARED)
      .value("SIBLING_ORDER", OLECHECK_SIBLING_ORDER)
      .value("UNREACHABLE", OLECHECK_UNREACHABLE)
      .value("LIMIT", OLECHECK_LIMIT)
      .value("TRUNCATED", OLECHECK_TRUNCATED)
      .value("SIBLING_ORDER_ASCII", OLECHECK_SIBLING_ORDER_ASCII);

  // The constants are cast to the empty enum class PropertyType, which gives pybind11 a distinct
  // C++ type to register. Record tuples carry the type as a plain integer.
  py::enum_<PropertyType>(m, "PropertyType", py::arithmetic(),
                          "The stored type of a property value (VECTOR: a flag on the others).")
      .value("EMPTY", PropertyType(OLEPROP_VT_EMPTY))
      .value("I2", PropertyType(OLEPROP_VT_I2))
      .value("I4", PropertyType(OLEPROP_VT_I4))
      .value("R4", PropertyType(OLEPROP_VT_R4))
      .value("R8", PropertyType(OLEPROP_VT_R8))
      .value("CY", PropertyType(OLEPROP_VT_CY))
      .value("DATE", PropertyType(OLEPROP_VT_DATE))
      .value("BSTR", PropertyType(OLEPROP_VT_BSTR))
      .value("ERROR", PropertyType(OLEPROP_VT_ERROR))
      .value("BOOL", PropertyType(OLEPROP_VT_BOOL))
      .value("VARIANT", PropertyType(OLEPROP_VT_VARIANT))
      .value("DECIMAL", PropertyType(OLEPROP_VT_DECIMAL))
      .value("I1", PropertyType(OLEPROP_VT_I1))
      .value("UI1", PropertyType(OLEPROP_VT_UI1))
      .value("UI2", PropertyType(OLEPROP_VT_UI2))
      .value("UI4", PropertyType(OLEPROP_VT_UI4))
      .value("I8", PropertyType(OLEPROP_VT_I8))
      .value("UI8", PropertyType(OLEPROP_VT_UI8))
      .value("INT", PropertyType(OLEPROP_VT_INT))
      .value("UINT", PropertyType(OLEPROP_VT_UINT))
      .value("LPSTR", PropertyType(OLEPROP_VT_LPSTR))
      .value("LPWSTR", PropertyType(OLEPROP_VT_LPWSTR))
      .value("FILETIME", PropertyType(OLEPROP_VT_FILETIME))
      .value("BLOB", PropertyType(OLEPROP_VT_BLOB))
      .value("CF", PropertyType(OLEPROP_VT_CF))
      .value("CLSID", PropertyType(OLEPROP_VT_CLSID))
      .value("VECTOR", PropertyType(OLEPROP_VT_VECTOR));
  py::enum_<OLEPropKind>(m, "RecordKind", py::arithmetic(), "A property set record's kind.")
      .value("SET", OLEPROP_SET)
      .value("SECTION", OLEPROP_SECTION)
      .value("VALUE", OLEPROP_VALUE)
      .value("ELEMENT", OLEPROP_ELEMENT)
      .value("DAMAGED", OLEPROP_DAMAGED);

  py::enum_<lmolefio::entry_type> entryTypeEnum(m, "EntryType", py::arithmetic(),
                                                "The type of a directory entry, as stored.");
  // The numbers 3 and 4 are cast from their values. All six members must be there before
  // addEntryFields, which makes the shared objects for 0 to 5 by calling this enumeration.
  entryTypeEnum.value("EMPTY", lmolefio::entry_type::empty)
      .value("STORAGE", lmolefio::entry_type::storage)
      .value("STREAM", lmolefio::entry_type::stream)
      .value("LOCKBYTES", static_cast<lmolefio::entry_type>(3))
      .value("PROPERTY", static_cast<lmolefio::entry_type>(4))
      .value("ROOT", lmolefio::entry_type::root);

  py::class_<PyEntry> entryClass(m, "Entry",
                                 "One directory entry: a copy of what the directory stores.");
  // Needs both classes registered: it calls the enumeration for its members and puts descriptors
  // on Entry.
  addEntryFields(entryClass, entryTypeEnum);
  // The remaining fields go through pybind11's usual dispatch, which costs more for each read; a
  // listing does not need them for every entry.
  entryClass
      .def_property_readonly(
          "raw_name", [](const PyEntry &x) { return bytesOfUnits(x.e.name_units); },
          "The UTF-16 units of the name, little-endian.")
      .def_property_readonly(
          "stored_name_units", [](const PyEntry &x) { return bytesOfUnits(x.e.raw_name); },
          "Every unit the stored name length covers but its last zero (zero units within too), "
          "little-endian.")
      .def_property_readonly("stored_type",
                             [](const PyEntry &x) { return static_cast<uint32_t>(x.e.type); })
      .def_property_readonly(
          "stored_size", [](const PyEntry &x) { return x.e.stored_size; },
          "Both halves of the size field, as stored.")
      .def_property_readonly(
          "clsid", [](const PyEntry &x) { return uuidOf(x.e.class_id.data()); },
          "The class id as a uuid.UUID (all zeros: none).")
      .def_property_readonly("state_bits", [](const PyEntry &x) { return x.e.state_bits; })
      .def_property_readonly(
          "created", [](const PyEntry &x) { return datetimeOf(x.e.created_filetime); },
          "Creation time, a datetime in UTC, or None.")
      .def_property_readonly(
          "modified", [](const PyEntry &x) { return datetimeOf(x.e.modified_filetime); },
          "Modification time, a datetime in UTC, or None.")
      .def_property_readonly("created_filetime",
                             [](const PyEntry &x) { return x.e.created_filetime; })
      .def_property_readonly("modified_filetime",
                             [](const PyEntry &x) { return x.e.modified_filetime; })
      .def_property_readonly("left", [](const PyEntry &x) { return x.e.left; })
      .def_property_readonly("right", [](const PyEntry &x) { return x.e.right; })
      .def_property_readonly("child", [](const PyEntry &x) { return x.e.child; })
      .def_property_readonly("start_sector", [](const PyEntry &x) { return x.e.start_sector; })
      .def_property_readonly("color", [](const PyEntry &x) { return x.e.color; })
      .def("__repr__",
           [](const PyEntry &x) {
             // Shows the path where it is known and the bare name otherwise, so that entries from
             // Update.entry can be told apart as well. {!r} quotes it and escapes what cannot be
             // printed.
             return py::str("<lmolefio.Entry {} {!r} {} bytes>")
                 .format(entryType(static_cast<uint32_t>(x.e.type)),
                         x.path.empty() ? strOfUnits(x.e.name_units) : py::str(x.path), x.e.size);
           })
      .def("__eq__",
           [](const PyEntry &a, py::object other) {
             // An object of another type compares unequal instead of raising.
             if (!py::isinstance<PyEntry>(other))
               return false;
             const PyEntry &b = other.cast<const PyEntry &>();
             // The path counts too, so an entry fetched by index from an Update, without a path,
             // is not equal to the same one from find. Sibling links, colour, start sector and
             // depth are left out of the comparison.
             return a.e.index == b.e.index && a.e.name_units == b.e.name_units &&
                    static_cast<uint32_t>(a.e.type) == static_cast<uint32_t>(b.e.type) &&
                    a.e.stored_size == b.e.stored_size && a.e.class_id == b.e.class_id &&
                    a.e.state_bits == b.e.state_bits &&
                    a.e.created_filetime == b.e.created_filetime &&
                    a.e.modified_filetime == b.e.modified_filetime && a.path == b.path;
           })
      .def("__hash__", [](const PyEntry &x) {
        // Uses three of the fields that equality compares and no others, so equal entries have
        // equal hashes, as sets and dicts require.
        return py::hash(py::make_tuple(x.e.index, x.path, x.e.stored_size));
      });

  // The fields are read-only. clsid is taken from the raw header bytes 8 to 23, which follow the
  // 8-byte signature.
  py::class_<lmolefio::Header>(m, "Header", "The header's fields, and the file's size in bytes.")
      .def_readonly("major_version", &lmolefio::Header::major_version)
      .def_readonly("minor_version", &lmolefio::Header::minor_version)
      .def_readonly("little_endian", &lmolefio::Header::little_endian)
      .def_readonly("sector_shift", &lmolefio::Header::sector_shift)
      .def_readonly("mini_sector_shift", &lmolefio::Header::mini_sector_shift)
      .def_readonly("sector_size", &lmolefio::Header::sector_size)
      .def_readonly("mini_sector_size", &lmolefio::Header::mini_sector_size)
      .def_readonly("mini_stream_cutoff", &lmolefio::Header::mini_stream_cutoff)
      .def_readonly("directory_sectors", &lmolefio::Header::directory_sectors)
      .def_readonly("first_directory_sector", &lmolefio::Header::first_directory_sector)
      .def_readonly("fat_sectors", &lmolefio::Header::fat_sectors)
      .def_readonly("mini_fat_sectors", &lmolefio::Header::mini_fat_sectors)
      .def_readonly("first_mini_fat_sector", &lmolefio::Header::first_mini_fat_sector)
      .def_readonly("difat_sectors", &lmolefio::Header::difat_sectors)
      .def_readonly("first_difat_sector", &lmolefio::Header::first_difat_sector)
      .def_readonly("transaction_signature", &lmolefio::Header::transaction_signature)
      .def_readonly("file_size", &lmolefio::Header::file_size)
      .def_property_readonly("clsid",
                             [](const lmolefio::Header &h) { return uuidOf(h.bytes.data() + 8); })
      .def_property_readonly("bytes", [](const lmolefio::Header &h) {
        return py::bytes(reinterpret_cast<const char *>(h.bytes.data()), h.bytes.size());
      });

  py::class_<StreamHandle>(m, "Stream")
      .def("readinto", &StreamHandle::readinto)
      .def("read", &StreamHandle::read, "size"_a = -1)
      .def("seek", &StreamHandle::seek, "offset"_a, "whence"_a = 0)
      .def("tell", &StreamHandle::tell)
      .def_property_readonly("size", &StreamHandle::size)
      .def_property_readonly("entry", &StreamHandle::entry)
      .def_property_readonly("closed", &StreamHandle::closed)
      .def("close", &StreamHandle::close);

  // Made through the three static functions, as there is no constructor. The header is returned as
  // a copy, so it can still be read once the file is closed.
  py::class_<FileHandle>(m, "File")
      .def_static("open_path", [](py::bytes path) { return FileHandle::openPath(path); })
      .def_static("open_buffer", &FileHandle::openBuffer)
      .def_static("open_file_object", &FileHandle::openFileObject)
      .def("close", &FileHandle::close)
      .def_property_readonly("closed", &FileHandle::closed)
      .def_property_readonly("header", &FileHandle::header, py::return_value_policy::copy)
      .def_property_readonly("entry_count", &FileHandle::entryCount)
      .def("entry", &FileHandle::entry)
      .def("find", &FileHandle::find)
      .def("get", &FileHandle::get)
      .def("children", &FileHandle::children)
      .def("walk", &FileHandle::walk)
      .def("scan_entries", &FileHandle::scanEntries, "limit"_a, "budget"_a)
      .def("open_stream", &FileHandle::openStream)
      .def("read", &FileHandle::readAll)
      .def("properties", &FileHandle::properties);

  // Takes bytes and not str: the Python side encodes the path for the file system first, and bytes
  // that are not UTF-8 get through.
  m.def("check_path", [](py::bytes path) { return checkPath(path); });
  m.def("check_buffer", &checkBuffer);
  m.def("check_file_object", &checkFileObject);
  m.def("parse_properties", [](py::handle data) {
    // Parses a property set held in memory, with no file and no lock involved; the view keeps the
    // data in place while the GIL is released.
    BufferView view(data, false);
    std::error_code ec;
    std::vector<lmolefio::Property> list;
    {
      py::gil_scoped_release nogil;
      list = lmolefio::parse_properties(view.data(), view.size(), ec);
    }
    if (ec)
      raiseError(ec);
    return FileHandle::propertyRecords(list);
  });
  // changes: records as parse_properties gives them (kind, section, id, type, fmtid, code page,
  // count, integer, real, name, text, bytes, format, offset, flags).
  m.def(
      "write_properties",
      [](py::object old, py::list changes) {
        // The records are turned into C++ values completely before the GIL is released, since
        // reading a tuple needs it. A wrong record raises before the library is called.
        std::vector<lmolefio::Property> list;
        for (py::handle item : changes) {
          const py::tuple t = py::reinterpret_borrow<py::tuple>(item);
          // Checked before the fields are taken by position, so a short tuple gives this message
          // and not an index error.
          if (t.size() != 15)
            throw py::value_error("a property record has 15 fields");
          lmolefio::Property p;
          p.kind = static_cast<OLEPropKind>(t[0].cast<int>());
          p.section = t[1].cast<std::int32_t>();
          p.id = t[2].cast<std::uint32_t>();
          p.type = t[3].cast<std::uint32_t>();
          const std::string fmtid = t[4].cast<std::string>();
          // Must match the fixed array before the copy below, whose length comes from the bytes
          // given.
          if (fmtid.size() != p.fmtid.size())
            throw py::value_error("a format id is 16 bytes");
          std::memcpy(p.fmtid.data(), fmtid.data(), fmtid.size());
          p.code_page = t[5].cast<std::uint32_t>();
          p.count = t[6].cast<std::uint32_t>();
          p.integer = t[7].cast<std::int64_t>();
          p.real = t[8].cast<double>();
          // None leaves the optional unset, the counterpart of what propertyRecords writes; an
          // empty str sets it to an empty text.
          if (!t[9].is_none())
            p.name = t[9].cast<std::string>();
          if (!t[10].is_none())
            p.text = t[10].cast<std::string>();
          const std::string bytes = t[11].cast<std::string>();
          p.bytes.assign(bytes.begin(), bytes.end());
          p.format = t[12].cast<std::uint32_t>();
          p.offset = t[13].cast<std::uint32_t>();
          p.flags = t[14].cast<std::uint32_t>();
          list.push_back(std::move(p));
        }
        // Optional because old may be None, and BufferView has no empty state. The library then
        // gets a null pointer and length 0 for the old set.
        std::optional<BufferView> view;
        if (!old.is_none())
          view.emplace(old, false);
        std::error_code ec;
        std::vector<std::uint8_t> out;
        {
          py::gil_scoped_release nogil;
          out = lmolefio::write_properties(view ? view->data() : nullptr, view ? view->size() : 0,
                                           list, ec);
        }
        if (ec)
          raiseError(ec);
        return py::bytes(reinterpret_cast<const char *>(out.data()), out.size());
      },
      "old"_a, "changes"_a);
  // Gives the library's format ids as 16 raw bytes, the form in which a record tuple carries its
  // fmtid, so the two can be compared directly.
  const auto fmtid = [](const lmolefio::clsid &id) {
    return py::bytes(reinterpret_cast<const char *>(id.data()), id.size());
  };
  m.attr("FMTID_SUMMARY") = fmtid(lmolefio::fmtid::summary);
  m.attr("FMTID_DOC_SUMMARY") = fmtid(lmolefio::fmtid::doc_summary);
  m.attr("FMTID_USER_DEFINED") = fmtid(lmolefio::fmtid::user_defined);
  m.def("code_page_name",
        [](std::uint32_t code_page) { return std::string(lmolefio::code_page_name(code_page)); });
  // Goes through UTF-16 units, so a name with a lone surrogate can be escaped as well, where a
  // conversion to UTF-8 would fail.
  m.def("escape_name", [](py::str name) { return lmolefio::escape_name(unitsOfStr(name)); });
  m.def("split_path", [](py::handle path) {
    std::error_code ec;
    // Accepts the same arguments as the path methods. A sequence of names is joined with escapes
    // first and then split again, which puts it through the library's checks on names.
    const std::string text = pathArg(path);
    const std::vector<lmolefio::units> names = lmolefio::split_path(text, ec);
    if (ec)
      raiseError(ec, text);
    py::list out;
    for (const lmolefio::units &name : names)
      out.append(strOfUnits(name));
    return out;
  });

  // The four arguments have no defaults here, so the caller has to give each of them. The object
  // is built in place, as its mutex cannot be moved.
  py::class_<WriterHandle>(m, "Writer")
      .def(py::init<py::object, bool, bool, bool>(), "path"_a, "compact"_a, "write_through"_a,
           "version4"_a)
      .def("create_storage", &WriterHandle::createStorage)
      .def("create_stream", &WriterHandle::createStream)
      .def("append", &WriterHandle::append)
      .def("set_meta", &WriterHandle::setMeta)
      .def("commit", &WriterHandle::commit)
      .def("bytes", &WriterHandle::bytes)
      .def("close", &WriterHandle::close)
      .def_property_readonly("closed", &WriterHandle::closed);

  // The factory returns a pointer because an UpdateHandle, holding a mutex, cannot be returned by
  // value; pybind11 takes ownership of it. The path comes as bytes, as for File.open_path.
  py::class_<UpdateHandle>(m, "Update")
      .def(py::init([](py::bytes path) { return new UpdateHandle(path); }))
      .def_property_readonly("entry_count", &UpdateHandle::entryCount)
      .def("entry", &UpdateHandle::entry)
      .def("find", &UpdateHandle::find)
      .def("get", &UpdateHandle::get)
      .def("children", &UpdateHandle::children)
      .def("create_storage", &UpdateHandle::createStorage)
      .def("create_stream", &UpdateHandle::createStream)
      .def("remove", &UpdateHandle::remove)
      .def("move", &UpdateHandle::move)
      .def("set_meta", &UpdateHandle::setMeta)
      .def("readinto", &UpdateHandle::readinto)
      .def("write", &UpdateHandle::write)
      .def("resize", &UpdateHandle::resize)
      .def("commit", &UpdateHandle::commit)
      .def("close", &UpdateHandle::close)
      .def_property_readonly("closed", &UpdateHandle::closed);
}
