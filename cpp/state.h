// What the C++ interface's objects hold: the C tables, the host objects and contexts they end.
#ifndef LMOLEFIO_CPP_STATE_H
#define LMOLEFIO_CPP_STATE_H

#include "lmolefio.hpp"
#include "lmolefio_host.h"

#include <string>
#include <system_error>

namespace lmolefio::detail {

struct Tables {
  OLEInterface ole;
  OLEExtInterface ext;
  int32_t extFilled;
};
// Filled once, then only read.
const Tables &tables();

// Sets ec to code and returns fallback, so that error paths read as one statement.
template <typename T> T failWith(std::error_code &ec, std::error_code code, T fallback) {
  ec = code;
  return fallback;
}

// Throws lmolefio::error when ec is set.
void throwIf(const std::error_code &ec, std::string_view path = {}, int32_t entry = -1);
// The same for an operation on the compound file named file.
void throwAt(const std::error_code &ec, const std::string &file, std::string_view path = {},
             int32_t entry = -1);

// A number no other object or entry state of this process is given: what an Entry's generation
// holds.
uint64_t newToken() noexcept;

// What the escaped spellings of names share: hex digits and surrogate units.
constexpr char kHex[] = "0123456789ABCDEF";
inline bool isHigh(uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
inline bool isLow(uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}
// A hex digit's value, or -1.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The code of errno, in the generic category.
std::error_code lastSystemError();

// The host layer's file objects over path (windowBytes 0), by the UTF-16 path on Windows; null as
// the host layer's constructors give it, errno set.
OLEIoObject *newFileIo(const std::filesystem::path &path, int32_t mode);
OLEIo64 *newFileIo64(const std::filesystem::path &path, int32_t mode);
// path as UTF-8 for messages (a lone surrogate in its three-byte form); never throws.
std::string pathText(const std::filesystem::path &path);

enum class Ownership { file, memory, borrowed };

// An I/O object the interface made, or the caller's: a 32-bit one (io, not yet opened) or a
// 64-bit one (io64, ready).
struct Input {
  OLEIoObject *io = nullptr;
  OLEIo64 *io64 = nullptr;
  Ownership own = Ownership::borrowed;
  uint64_t size = 0; // of a regular file or memory block; 0 otherwise
  void release();
};

// An I/O object over the file at path: refuses what cannot be opened and, for a 32-bit one
// (wide false), what the 32-bit contexts cannot address.
Input fileInput(const std::filesystem::path &path, bool wide, std::error_code &ec);
Input memoryInput(const void *data, size_t size, bool wide, std::error_code &ec);

// The 64-bit reading slots: contexts of any size and stream handles.
bool haveWideReading();

struct FileState {
  OLEAllocator heap{};
  Input input;
  OLEDocument *doc = nullptr;
  std::string name;            // the path opened, for messages
  uint64_t token = newToken(); // every Entry of this file carries it
  Header header;
  bool wide = false;     // sizes use both halves (4096-byte sectors)
  bool mainBusy = false; // a Stream reads through doc itself
  ~FileState();
};

struct StreamState {
  std::shared_ptr<FileState> file;
  OLEStream64 *handle = nullptr; // a stream handle, where the library has them; otherwise
  OLEDocument *doc = nullptr;    // file->doc, or a clone of it, with its one open stream
  bool clone = false;
  Entry entry;
  std::string path; // as opened, or found when first needed for a message
  uint64_t position = 0;
  ~StreamState();
};

Entry entryFromInfo(const OLEEntryInfo &info, bool wide);

// Sets in m the fields of meta that fields names (meta_field bits).
void applyMeta(OLEEntryMeta &m, const EntryMeta &meta, uint32_t fields);

// The code of a stream that did not open: a chain that loops or links outside the file, asked of
// the library where it can tell (errc::stream_damaged otherwise).
std::error_code chainError(OLEDocument *doc, int32_t index);

} // namespace lmolefio::detail

#endif
