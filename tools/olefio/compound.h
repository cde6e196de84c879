// The library as the tool uses it: a compound file open for reading (a file or standard input)
// through the C++ interface, and a copy of its directory.
#ifndef OLEFIO_COMPOUND_H
#define OLEFIO_COMPOUND_H

#include "lmolefio.h"
#include "lmolefio.hpp"
#include "temp_file.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace olefio {

// The 22 entry points and a heap allocator, for the 8-bit view (--8bit) and pictures, which only
// they give; everything else goes through the C++ interface.
struct Library {
  Library();
  OLEInterface ole;
  OLEAllocator heap;
};

// One directory entry. Nodes live in one flat array (a file may nest storages as deep as it has
// entries, so nothing here recurses); node 0 is the root.
struct Node {
  std::string name;      // raw 8-bit name (8-bit view)
  lmolefio::units units; // the stored name (full view)
  uint32_t type = 0;
  uint64_t size = 0;
  int32_t entry = 0; // directory index
  int parent = -1;
  std::vector<int> children; // in compound-file name order
};

// Node index of nodes. Indices are int because -1 stands for "none"; they are never negative here.
inline Node &nodeAt(std::vector<Node> &nodes, int index) {
  return nodes[static_cast<size_t>(index)];
}
inline const Node &nodeAt(const std::vector<Node> &nodes, int index) {
  return nodes[static_cast<size_t>(index)];
}

const char *typeName(uint32_t type);

// UTF-8 text in JSON quotes: '"', '\' and the control characters (U+0000 to U+001F, U+007F)
// escaped, everything else as it is.
std::string jsonString(const std::string &text);

// Where a stream's bytes go; false stops the copy.
using Sink = std::function<bool(const void *bytes, size_t length)>;

// Where a file the user names (an operand, UTF-8) is reached: every command opens or looks at
// such files only through these, so that a system with paths of its own spells them in one place.
std::filesystem::path filePath(const std::string &operand);
// open(2) for reading, bytes as they are; -1 with errno.
int openForReading(const std::string &operand);
// stat(2); -1 with errno.
int statFile(const std::string &operand, struct stat *st);
// The operand filePath turns into path: UTF-8 (a lone surrogate in its three-byte form).
std::string operandOf(const std::filesystem::path &path);
// fopen(3) of an operand.
std::FILE *openStdio(const std::string &operand, const char *mode);
// Calls write with an 8-bit path under which the library's own file output (the picture slots,
// whose Windows form opens 8-bit paths in the ANSI code page) creates the file path; false when
// write returns false or the file cannot be put at path.
bool writeThroughLibrary(const std::filesystem::path &path,
                         const std::function<bool(const char *name)> &write);

// Why a file could not be opened or read, as it fits after "FILE: ".
std::string openFailure(const std::error_code &ec);

class Reader {
public:
  explicit Reader(Library &library) : lib_(library) {}
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  // Opens FILE ("-": all of standard input, kept in a temporary file) through the extended
  // interface's 64-bit reading, whatever its size. On failure false, with *error a reason that fits
  // after "FILE: ".
  bool open(const std::string &file, std::string *error);

  // The file, open whatever its size.
  const lmolefio::File &file() const { return file_; }
  // The same file as the 22 entry points read it (the 8-bit view), opened on first use; null for
  // a file they cannot address (past 2 GiB) or cannot read, error8() then says why.
  const lmolefio::File *file8();
  OLEDocument *document8() {
    const lmolefio::File *f = file8();
    return f != nullptr ? f->native_handle() : nullptr;
  }
  const std::string &error8() const { return error8_; }
  // The first 512 bytes of the file (the header), as read before the library opened it.
  const std::vector<unsigned char> &header() const { return header_; }
  uint64_t fileSize() const { return fileSize_; }

  // A copy of the whole directory, every storage's children in compound-file name order: in
  // the 8-bit view of the 22 entry points, or with full names (units) from the extended
  // interface.
  bool directory(std::vector<Node> *nodes, std::string *error);
  bool fullDirectory(std::vector<Node> *nodes, std::string *error);

  // The raw names from the root down to node (the root's own name left out).
  static std::vector<std::string> pathOf(const std::vector<Node> &nodes, int node);
  // The first node that the raw names lead to from the root, or -1.
  static int find(const std::vector<Node> &nodes, const std::vector<std::string> &names);
  // The same for full names.
  static std::vector<lmolefio::units> unitPathOf(const std::vector<Node> &nodes, int node);
  static int find(const std::vector<Node> &nodes, const std::vector<lmolefio::units> &names);

  // Sends the bytes of the stream at names (storages, then the stream's own name) to sink.
  // expected is the size the directory gives; fewer bytes than that are an error.
  bool copyStream(const std::vector<std::string> &names, uint64_t expected, const Sink &sink,
                  std::string *error);
  // The same for the stream at a directory index.
  bool copyEntry(int32_t entry, uint64_t expected, const Sink &sink, std::string *error);
  // Everything the directory stores about entry.
  bool entryInfo(int32_t entry, lmolefio::Entry *info, std::string *error);

private:
  bool copyOpen(const std::string &closeName, uint64_t expected, const Sink &sink,
                std::string *error);

  Library &lib_;
  std::string path_;
  Spool spool_; // standard input's copy, which the files below read
  lmolefio::File file_;
  lmolefio::File file8_;
  std::string error8_;
  std::vector<unsigned char> header_;
  uint64_t fileSize_ = 0;
};

// What the tool says a time or a class id must look like, after "--created takes " and the like.
extern const char kTimeForms[];
extern const char kClassIdForm[];

// The order the 22 entry points' snapshot is listed in for the 8-bit view: shorter names first,
// then byte by byte with ASCII letters folded to capitals, bytes unsigned; names equal under
// folding by their bytes, so the order is total. <0, 0, >0 like strcmp.
int compareNames(const std::string &a, const std::string &b);

// Fills a storage path (36-byte slots) for the library; false when a name does not fit a slot.
bool makeStoragePath(const std::vector<std::string> &storages, std::vector<OLEPathName> *path);

} // namespace olefio

#endif
