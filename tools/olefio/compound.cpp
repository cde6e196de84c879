/*
 * Opens compound files, lists their directories and copies out their streams, with the path, name
 * and error helpers the commands share. Reader works through two views of one file: file_, opened
 * by open() and used by fullDirectory, copyEntry and entryInfo, and a second view opened on first
 * need, which directory and copyStream go through and which is limited to 2 GiB. open() must
 * succeed before any other call. Both listings give a flat vector of nodes with the root at index
 * 0 and parents ahead of their children, linked by index, and the path and find functions rely on
 * that layout.
 */
#include "compound.h"
#include "lmolefio_host.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <fstream>
#include <io.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace olefio {

namespace {

// Host I/O positions are signed 32-bit.
constexpr uint64_t kLargestFile = INT32_MAX;

// The bytes of a snapshot name: at most 36, up to the first 0.
std::string nodeName(const OLETreeNode &node) {
  return std::string(node.name, strnlen(node.name, sizeof node.name));
}

} // namespace

// Fills the interface table through which the calls on lib_.ole go, and the heap allocator from
// which directory() makes its pool, so neither can be used before construction.
Library::Library() {
  GetOLEInterface(&ole);
  oleHostHeapAllocatorInit(&heap);
}

// Returns text as a complete JSON string, quotes included. Bytes from 0x80 up pass through
// unchanged, so the result is valid JSON only if text is valid UTF-8.
std::string jsonString(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 would be negative, pass the test for u < 0x20 and
    // be escaped as a control character.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + '"';
}

const char *typeName(uint32_t type) {
  switch (type) {
  case OLE_TYPE_ROOT:
    return "root";
  case OLE_TYPE_STORAGE:
    return "storage";
  case OLE_TYPE_STREAM:
    return "stream";
  default:
    return "other";
  }
}

#ifdef _WIN32
// Operands are UTF-8 (main takes them as UTF-16 and converts them), and a path made from 8-bit
// text would read each byte as a character there: the path is made from the UTF-16 form. A lone
// surrogate, which a Windows name may hold, comes through in its three-byte form.
std::filesystem::path filePath(const std::string &operand) {
  std::error_code ec;
  const lmolefio::units units = lmolefio::from_utf8(operand, ec);
  // wchar_t is 16 bits wide on Windows, so each UTF-16 unit becomes one wide character with
  // nothing to convert.
  return std::filesystem::path(std::wstring(units.begin(), units.end()));
}

int openForReading(const std::string &operand) {
  // Bytes as they are: no line ends rewritten, no end at a 0x1A byte.
  return ::_wopen(filePath(operand).c_str(), O_RDONLY | O_BINARY);
}

int statFile(const std::string &operand, struct stat *st) {
  // struct stat is struct _stat64 here (64-bit sizes, _FILE_OFFSET_BITS).
  return ::_wstat64(filePath(operand).c_str(), st);
}

std::string operandOf(const std::filesystem::path &path) {
  const std::wstring &native = path.native();
  return lmolefio::to_utf8(std::u16string(native.begin(), native.end()));
}

std::FILE *openStdio(const std::string &operand, const char *mode) {
  const std::wstring wideMode(mode, mode + std::strlen(mode));
  return ::_wfopen(filePath(operand).c_str(), wideMode.c_str());
}

bool writeThroughLibrary(const std::filesystem::path &path,
                         const std::function<bool(const char *name)> &write) {
  // A path the ANSI code page holds is given as it is.
  const std::wstring &wide = path.native();
  BOOL lossy = FALSE;
  // This first call only measures and sets lossy. Without WC_NO_BEST_FIT_CHARS a character could
  // be swapped for a similar one with lossy left FALSE, and the library would then write to
  // another file name. The length n counts the terminating zero, because -1 was passed for the
  // input length.
  const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, nullptr, 0,
                                    nullptr, &lossy);
  if (n > 0 && !lossy) {
    std::string ansi(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, &ansi[0], n, nullptr,
                        nullptr);
    return write(ansi.c_str());
  }
  // Else the library writes a temporary file of an ASCII name, which it reaches relative to the
  // current folder, and the bytes are copied to path.
  std::error_code ec;
  lmolefio::NewFile scratch = lmolefio::NewFile::create_temporary(ec);
  if (ec)
    return false;
  wchar_t here[MAX_PATH + 1];
  // The current folder belongs to the whole process, so no other thread may use relative paths
  // until it is restored below. A length above MAX_PATH means the buffer was too small and here
  // was not filled, so the folder is not changed then.
  const DWORD length = GetCurrentDirectoryW(MAX_PATH + 1, here);
  if (length == 0 || length > MAX_PATH ||
      !SetCurrentDirectoryW(scratch.path().parent_path().c_str()))
    return false;
  const std::string name = operandOf(scratch.path().filename());
  const bool written = write(name.c_str());
  // Restoring comes first in the condition, so it happens even when write failed. It must also
  // come before path is opened, since a relative path would otherwise land in the temporary
  // folder.
  if (!SetCurrentDirectoryW(here) || !written)
    return false;
  std::ifstream in(scratch.path(), std::ios::binary);
  std::ofstream to(path, std::ios::binary | std::ios::trunc);
  char buffer[65536];
  // The last read normally comes up short and sets the end and fail bits, but its bytes still
  // count: 70000 bytes go out as 65536 and then 4464, and only then does the loop stop.
  while (in && to) {
    in.read(buffer, sizeof buffer);
    to.write(buffer, in.gcount());
  }
  // Success needs the input read to its end and the output flushed; a full disk may show only at
  // the flush.
  return in.eof() && !in.bad() && to.flush().good();
}
#else
std::filesystem::path filePath(const std::string &operand) {
  return std::filesystem::path(operand);
}

int openForReading(const std::string &operand) {
  // O_CLOEXEC keeps the descriptor from leaking into a program started later.
  return ::open(operand.c_str(), O_RDONLY | O_CLOEXEC);
}

int statFile(const std::string &operand, struct stat *st) {
  return ::stat(operand.c_str(), st);
}

std::string operandOf(const std::filesystem::path &path) {
  return path.string();
}

std::FILE *openStdio(const std::string &operand, const char *mode) {
  return std::fopen(operand.c_str(), mode);
}

bool writeThroughLibrary(const std::filesystem::path &path,
                         const std::function<bool(const char *name)> &write) {
  return write(path.c_str());
}
#endif

// Words an error for the user. Codes of the library's own category are told apart first, because
// strerror further down would read their numbers as errno values.
std::string openFailure(const std::error_code &ec) {
  if (ec.category() == lmolefio::category()) {
    switch (static_cast<lmolefio::errc>(ec.value())) {
    case lmolefio::errc::no_memory:
      return "out of memory";
    case lmolefio::errc::io_open:
      return "cannot open";
    default:
      return ec.message(); // the tool's own wording
    }
  }
  if (ec == std::errc::is_a_directory)
    return "is a directory";
  return std::string("cannot open: ") + std::strerror(ec.value());
}

// Opens the file for all later calls. Standard input is first spooled to a real file and path_ set
// to that, because file8() opens the same path a second time, which a pipe would not allow.
bool Reader::open(const std::string &file, std::string *error) {
  path_ = file;
  if (file == "-") {
    if (!spool_.fill(error))
      return false;
    path_ = spool_.path();
  }
  std::error_code ec;
  file_ = lmolefio::File::open(filePath(path_), ec);
  if (ec) {
    *error =
        ec == lmolefio::errc::no_memory ? "out of memory reading the directory" : openFailure(ec);
    return false;
  }
  const lmolefio::Header &header = file_.header();
  header_.assign(header.bytes.begin(), header.bytes.end());
  fileSize_ = header.file_size;
  return true;
}

// Opens the second view once and remembers the outcome either way: success in file8_, failure as
// text in error8_. Later calls return the same result without trying again, and callers that get
// null take their message from error8_.
const lmolefio::File *Reader::file8() {
  if (file8_ || !error8_.empty())
    return file8_ ? &file8_ : nullptr;
  // A file of 2147483647 bytes still passes; one byte more is refused before it is opened, as
  // positions past that do not fit a signed 32-bit number.
  if (fileSize_ > kLargestFile) {
    error8_ = "larger than 2 GiB, which the library cannot address";
    return nullptr;
  }
  std::error_code ec;
  const lmolefio::File::OpenOptions classic{true};
  file8_ = lmolefio::File::open(filePath(path_), classic, ec);
  if (ec) {
    error8_ = openFailure(ec);
    return nullptr;
  }
  return &file8_;
}

// Lists the tree from the library's snapshot, with names as bytes. Everything needed is copied
// into the nodes before the pool is deleted, and each way out after the pool is made deletes it.
bool Reader::directory(std::vector<Node> *nodes, std::string *error) {
  nodes->clear();
  // A pool takes the whole snapshot back at once.
  OLEAllocator *pool = oleHostPoolNew(&lib_.heap);
  if (pool == nullptr) {
    *error = "out of memory";
    return false;
  }
  OLEDocument *doc8 = document8();
  if (doc8 == nullptr) {
    oleHostPoolDelete(pool);
    *error = error8_;
    return false;
  }
  OLETreeNode *top = nullptr;
  const int32_t result = lib_.ole.iOLEgetTree(doc8, pool, &top);
  if (result != 0 || top == nullptr) {
    oleHostPoolDelete(pool);
    *error = result == OLEERR_NOMEMORY ? "out of memory reading the directory"
                                       : "cannot read the directory";
    return false;
  }
  // An explicit stack of snapshot nodes, each with its parent's index, so a deep tree cannot
  // exhaust the call stack. The root has parent -1.
  std::vector<std::pair<const OLETreeNode *, int>> pending{{top, -1}};
  while (!pending.empty()) {
    const auto [snap, parent] = pending.back();
    pending.pop_back();
    const int index = static_cast<int>(nodes->size());
    Node node;
    node.name = nodeName(*snap);
    node.type = snap->type;
    node.size = node.type == OLE_TYPE_STREAM ? snap->size : 0;
    node.entry = static_cast<int32_t>(snap->entryIndex);
    node.parent = parent;
    nodes->push_back(std::move(node));
    // The parent is looked up by index each time, since push_back may move the nodes and leave a
    // pointer or reference to one dangling.
    if (parent >= 0)
      nodeAt(*nodes, parent).children.push_back(index);
    // Children are pushed last to first, so the first is popped first: A, B, C go on as C, B, A
    // and get their indexes in the order A, B, C. The count is unsigned, hence the loop down to 1
    // with i - 1 inside.
    for (uint32_t i = snap->childCount; i > 0 && snap->children != nullptr; --i)
      if (snap->children[i - 1] != nullptr)
        pending.push_back({snap->children[i - 1], index});
  }
  oleHostPoolDelete(pool);
  // Only the lists of child indexes are sorted. The nodes stay where they are, so the indexes held
  // in parent and children remain valid.
  for (Node &node : *nodes)
    std::sort(node.children.begin(), node.children.end(), [&](int a, int b) {
      return compareNames(nodeAt(*nodes, a).name, nodeAt(*nodes, b).name) < 0;
    });
  return true;
}

// Lists the tree from file_, with no 2 GiB limit. It fills units and leaves name empty, so its
// nodes go with unitPathOf and the find that takes units, while those of directory() go with
// pathOf and the find that takes strings.
bool Reader::fullDirectory(std::vector<Node> *nodes, std::string *error) {
  nodes->clear();
  std::error_code ec;
  // Depth first, each entry once: a corrupt tree that leads back to an entry is cut there.
  const std::vector<lmolefio::WalkEntry> walk = file_.walk(ec);
  if (ec) {
    *error = ec == lmolefio::errc::no_memory ? "out of memory reading the directory"
                                             : "cannot read the directory";
    return false;
  }
  std::vector<int> open; // the node of each depth on the way down
  for (const lmolefio::WalkEntry &item : walk) {
    const int index = static_cast<int>(nodes->size());
    const size_t depth = static_cast<size_t>(item.depth);
    // Cuts the way down back to this item's ancestors. For depths 0, 1, 2, 1 the fourth item
    // shrinks open to the root alone, so its parent is node 0 and not the third item. This needs a
    // walk whose depth grows by at most one from item to item.
    open.resize(depth);
    Node node;
    node.units.assign(item.entry.name_units.begin(), item.entry.name_units.end());
    node.type = static_cast<uint32_t>(item.entry.type);
    node.size = item.entry.size;
    node.entry = item.entry.index;
    node.parent = depth == 0 ? -1 : open[depth - 1];
    nodes->push_back(std::move(node));
    if (depth > 0)
      nodeAt(*nodes, open[depth - 1]).children.push_back(index);
    open.push_back(index);
  }
  const auto before = [&](int a, int b) {
    const lmolefio::units &x = (*nodes)[static_cast<size_t>(a)].units;
    const lmolefio::units &y = (*nodes)[static_cast<size_t>(b)].units;
    const int order = lmolefio::compare_names(std::u16string(x.begin(), x.end()),
                                              std::u16string(y.begin(), y.end()));
    return order != 0 ? order < 0 : x < y; // one name to the format: by their units
  };
  for (Node &node : *nodes)
    std::sort(node.children.begin(), node.children.end(), before);
  return true;
}

// Climbs from the node to the root and reverses the names. The root's own name is left out, so the
// root gives an empty path, and find turns that back into 0.
std::vector<lmolefio::units> Reader::unitPathOf(const std::vector<Node> &nodes, int node) {
  std::vector<lmolefio::units> names;
  for (int at = node; at > 0; at = nodes[static_cast<size_t>(at)].parent)
    names.push_back(nodes[static_cast<size_t>(at)].units);
  std::reverse(names.begin(), names.end());
  return names;
}

// Follows names down from the root and returns the node's index, or -1 as soon as one is missing.
// Units must match exactly, case included. If siblings share a name, the first in sorted order is
// taken, so a path from unitPathOf can lead to a different entry than it came from.
int Reader::find(const std::vector<Node> &nodes, const std::vector<lmolefio::units> &names) {
  int at = 0;
  for (const lmolefio::units &name : names) {
    int next = -1;
    for (const int child : nodes[static_cast<size_t>(at)].children)
      if (nodes[static_cast<size_t>(child)].units == name) {
        next = child;
        break;
      }
    if (next < 0)
      return -1;
    at = next;
  }
  return at;
}

std::vector<std::string> Reader::pathOf(const std::vector<Node> &nodes, int node) {
  std::vector<std::string> names;
  for (int at = node; at > 0; at = nodeAt(nodes, at).parent)
    names.push_back(nodeAt(nodes, at).name);
  std::reverse(names.begin(), names.end());
  return names;
}

// Byte-name counterpart of the search by units, with the same results: 0 for an empty path, -1 for
// a missing name, the first of equal siblings.
int Reader::find(const std::vector<Node> &nodes, const std::vector<std::string> &names) {
  int at = 0;
  for (const std::string &name : names) {
    int next = -1;
    for (const int child : nodeAt(nodes, at).children)
      if (nodeAt(nodes, child).name == name) {
        next = child;
        break;
      }
    if (next < 0)
      return -1;
    at = next;
  }
  return at;
}

// Turns storage names into the fixed-size slots the library takes. Slots start zeroed and a name
// as long as the field is refused, so each copied name keeps a zero after it; cutting it short
// instead could reach another storage.
bool makeStoragePath(const std::vector<std::string> &storages, std::vector<OLEPathName> *path) {
  path->assign(storages.size(), OLEPathName{});
  for (size_t i = 0; i < storages.size(); ++i) {
    if (storages[i].size() >= sizeof(OLEPathName::name))
      return false;
    std::memcpy((*path)[i].name, storages[i].data(), storages[i].size());
  }
  return true;
}

// Copies a stream reached by its names: the last is the stream, those before it the storages
// leading there. names must hold at least one, since the last is split off unchecked.
bool Reader::copyStream(const std::vector<std::string> &names, uint64_t expected, const Sink &sink,
                        std::string *error) {
  const std::vector<std::string> storages(names.begin(), names.end() - 1);
  std::vector<OLEPathName> path;
  // The library takes a first storage named "Root Entry" for the root itself.
  if (!makeStoragePath(storages, &path) || (!storages.empty() && storages[0] == "Root Entry")) {
    *error = "the library cannot reach this entry by path";
    return false;
  }
  // A stream directly under the root has no storages, and is asked for with a null pointer and a
  // count of 0.
  const OLEPathName *slots = path.empty() ? nullptr : path.data();
  if (document8() == nullptr) {
    *error = error8_;
    return false;
  }
  if (!lib_.ole.iOLEopenStreamPath(document8(), slots, static_cast<int32_t>(path.size()),
                                   names.back().c_str())) {
    *error = "cannot open the stream (its sector chain is damaged)";
    return false;
  }
  return copyOpen(names.back(), expected, sink, error);
}

// Copies a stream by its directory entry number, so it works for names that copyStream cannot pass
// as a path, and for files too large for the second view.
bool Reader::copyEntry(int32_t entry, uint64_t expected, const Sink &sink, std::string *error) {
  std::error_code ec;
  lmolefio::Stream stream = file_.open_stream(file_.entry(entry, ec), ec);
  if (ec) {
    *error = "cannot open the stream (its sector chain is damaged)";
    return false;
  }
  // Large pieces: a stream of gigabytes goes out in few calls.
  std::vector<unsigned char> buffer(1 << 20);
  uint64_t total = 0;
  while (true) {
    const size_t n = stream.read(buffer.data(), buffer.size(), ec);
    total += n;
    // Bytes that arrive together with an error are still handed on before the loop ends, so the
    // output holds all that could be read.
    if (n > 0 && !sink(buffer.data(), n)) {
      *error = "cannot write the output";
      return false;
    }
    if (n == 0 || ec)
      break;
  }
  // A read error is not reported by itself but shows as a short total: 4096 bytes read of 5000
  // expected gives "damaged stream: 4096 of its 5000 bytes could be read". The sink has already
  // received those bytes by then.
  if (total != expected) {
    *error = "damaged stream: " + std::to_string(total) + " of its " + std::to_string(expected) +
             " bytes could be read";
    return false;
  }
  return true;
}

bool Reader::entryInfo(int32_t entry, lmolefio::Entry *info, std::string *error) {
  std::error_code ec;
  *info = file_.entry(entry, ec);
  if (!ec)
    return true;
  *error = ec == lmolefio::errc::no_memory ? "out of memory reading the directory"
                                           : "cannot read the directory entry";
  return false;
}

// Copies the context's open stream to sink and closes it.
bool Reader::copyOpen(const std::string &closeName, uint64_t expected, const Sink &sink,
                      std::string *error) {
  std::vector<unsigned char> buffer(65536);
  uint64_t total = 0;
  bool ok = true;
  while (true) {
    const int32_t n =
        lib_.ole.lOLEread(document8(), buffer.data(), static_cast<uint32_t>(buffer.size()));
    // Zero and negative results both end the loop; the comparison with expected afterwards tells a
    // complete copy from a damaged one.
    if (n <= 0)
      break;
    total += static_cast<uint32_t>(n);
    if (!sink(buffer.data(), static_cast<size_t>(n))) {
      ok = false;
      *error = "cannot write the output";
      // Leaves the loop instead of returning, so the stream is closed below even when the sink
      // refuses the data.
      break;
    }
  }
  lib_.ole.iOLEcloseStream(document8(), closeName.c_str());
  // Skipped after a sink failure, where the short total is no sign of damage and would overwrite
  // the real message.
  if (ok && total != expected) {
    *error = "damaged stream: " + std::to_string(total) + " of its " + std::to_string(expected) +
             " bytes could be read";
    ok = false;
  }
  return ok;
}

const char kTimeForms[] = "a FILETIME number, ISO 8601 time (UTC unless it has an offset) or none";
const char kClassIdForm[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";

// Orders names by length first, then with ASCII letters taken as capitals: "Z" comes before "AA",
// and "ab" before "AC". Bytes outside a to z compare as they are.
int compareNames(const std::string &a, const std::string &b) {
  if (a.size() != b.size())
    return a.size() < b.size() ? -1 : 1;
  const auto fold = [](unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
  };
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = fold(static_cast<unsigned char>(a[i]));
    const unsigned char y = fold(static_cast<unsigned char>(b[i]));
    if (x != y)
      return x < y ? -1 : 1;
  }
  // Names that differ only in case are ordered by their bytes, so "AB" comes before "ab". Only
  // identical names give 0, which keeps the order of sorted siblings definite.
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

} // namespace olefio
