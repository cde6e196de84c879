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

// The code of errno, in the generic category.
std::error_code lastSystemError();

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
  uint64_t position = 0;
  ~StreamState();
};

Entry entryFromInfo(const OLEEntryInfo &info, bool wide);

} // namespace lmolefio::detail

#endif
