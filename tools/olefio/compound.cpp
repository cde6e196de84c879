#include "compound.h"
#include "lmolefio_host.h"
#include "names.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace olefio {

namespace {

// Host I/O positions are signed 32-bit.
constexpr uint64_t kLargestFile = INT32_MAX;

// The bytes of a snapshot name: at most 36, up to the first 0.
std::string nodeName(const OLETreeNode &node) {
  return std::string(node.name, strnlen(node.name, sizeof node.name));
}

} // namespace

Library::Library() {
  GetOLEInterface(&ole);
  oleHostHeapAllocatorInit(&heap);
}

std::string jsonString(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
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

std::filesystem::path filePath(const std::string &operand) {
  return std::filesystem::path(operand);
}

int openForReading(const std::string &operand) {
#ifdef _WIN32
  // Bytes as they are: no line ends rewritten, no end at a 0x1A byte.
  return ::open(operand.c_str(), O_RDONLY | O_BINARY);
#else
  return ::open(operand.c_str(), O_RDONLY | O_CLOEXEC);
#endif
}

int statFile(const std::string &operand, struct stat *st) {
  return ::stat(operand.c_str(), st);
}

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

const lmolefio::File *Reader::file8() {
  if (file8_ || !error8_.empty())
    return file8_ ? &file8_ : nullptr;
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
    if (parent >= 0)
      nodeAt(*nodes, parent).children.push_back(index);
    for (uint32_t i = snap->childCount; i > 0 && snap->children != nullptr; --i)
      if (snap->children[i - 1] != nullptr)
        pending.push_back({snap->children[i - 1], index});
  }
  oleHostPoolDelete(pool);
  for (Node &node : *nodes)
    std::sort(node.children.begin(), node.children.end(), [&](int a, int b) {
      return compareNames(nodeAt(*nodes, a).name, nodeAt(*nodes, b).name) < 0;
    });
  return true;
}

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
    open.resize(depth);
    Node node;
    node.units.assign(item.entry.raw_name.begin(), item.entry.raw_name.end());
    node.type = item.entry.stored_type;
    node.size = item.entry.size;
    node.entry = item.entry.index;
    node.parent = depth == 0 ? -1 : open[depth - 1];
    nodes->push_back(std::move(node));
    if (depth > 0)
      nodeAt(*nodes, open[depth - 1]).children.push_back(index);
    open.push_back(index);
  }
  const auto before = [&](int a, int b) {
    const Units &x = (*nodes)[static_cast<size_t>(a)].units;
    const Units &y = (*nodes)[static_cast<size_t>(b)].units;
    const int order = lmolefio::compare_names(std::u16string(x.begin(), x.end()),
                                              std::u16string(y.begin(), y.end()));
    return order != 0 ? order < 0 : x < y; // one name to the format: by their units
  };
  for (Node &node : *nodes)
    std::sort(node.children.begin(), node.children.end(), before);
  return true;
}

std::vector<Units> Reader::unitPathOf(const std::vector<Node> &nodes, int node) {
  std::vector<Units> names;
  for (int at = node; at > 0; at = nodes[static_cast<size_t>(at)].parent)
    names.push_back(nodes[static_cast<size_t>(at)].units);
  std::reverse(names.begin(), names.end());
  return names;
}

int Reader::find(const std::vector<Node> &nodes, const std::vector<Units> &names) {
  int at = 0;
  for (const Units &name : names) {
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

std::string clsidText(const uint8_t *b) {
  char text[40];
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[3],
                b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return text;
}

bool parseClsid(const std::string &text, uint8_t *clsid) {
  // The byte of the stored class id that each pair of hex digits of the text gives.
  static const int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
      text[19] != '-' || text[24] != '-')
    return false;
  size_t at = 1;
  for (int k = 0; k < 16; ++k) {
    if (text[at] == '-')
      ++at;
    unsigned value = 0;
    for (int d = 0; d < 2; ++d, ++at) {
      const char c = text[at];
      const int v = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                           : -1;
      if (v < 0)
        return false;
      value = value * 16 + static_cast<unsigned>(v);
    }
    clsid[kOrder[k]] = static_cast<uint8_t>(value);
  }
  return true;
}

bool makeStoragePath(const std::vector<std::string> &storages, std::vector<OLEPathName> *path) {
  path->assign(storages.size(), OLEPathName{});
  for (size_t i = 0; i < storages.size(); ++i) {
    if (storages[i].size() >= sizeof(OLEPathName::name))
      return false;
    std::memcpy((*path)[i].name, storages[i].data(), storages[i].size());
  }
  return true;
}

bool Reader::copyStream(const std::vector<std::string> &names, uint64_t expected, const Sink &sink,
                        std::string *error) {
  const std::vector<std::string> storages(names.begin(), names.end() - 1);
  std::vector<OLEPathName> path;
  // The library takes a first storage named "Root Entry" for the root itself.
  if (!makeStoragePath(storages, &path) || (!storages.empty() && storages[0] == "Root Entry")) {
    *error = "the library cannot reach this entry by path";
    return false;
  }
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
    if (n > 0 && !sink(buffer.data(), n)) {
      *error = "cannot write the output";
      return false;
    }
    if (n == 0 || ec)
      break;
  }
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
    if (n <= 0)
      break;
    total += static_cast<uint32_t>(n);
    if (!sink(buffer.data(), static_cast<size_t>(n))) {
      ok = false;
      *error = "cannot write the output";
      break;
    }
  }
  lib_.ole.iOLEcloseStream(document8(), closeName.c_str());
  if (ok && total != expected) {
    *error = "damaged stream: " + std::to_string(total) + " of its " + std::to_string(expected) +
             " bytes could be read";
    ok = false;
  }
  return ok;
}

// A FILETIME (100 ns units since 1601-01-01 UTC) as ISO 8601 UTC with seven fraction digits.
std::string fileTimeText(uint64_t filetime) {
  const uint64_t seconds = filetime / 10000000u;
  const uint32_t fraction = static_cast<uint32_t>(filetime % 10000000u);
  // Days from 1601-01-01 to the civil date: the proleptic Gregorian calendar, counted in
  // 400-year eras from 1601 (which starts an era, as 2001 does).
  int64_t days = static_cast<int64_t>(seconds / 86400u);
  const uint32_t rest = static_cast<uint32_t>(seconds % 86400u);
  // Shift to the era that starts on 0000-03-01 to reuse the usual civil-from-days steps.
  days += 584694; // days from 0000-03-01 to 1601-01-01
  const int64_t era = days / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  std::snprintf(text, sizeof text, "%04" PRId64 "-%02" PRId64 "-%02" PRId64 "T%02u:%02u:%02u.%07uZ",
                year, month, day, rest / 3600, rest / 60 % 60, rest % 60, fraction);
  return text;
}

const char kTimeForms[] = "a FILETIME number, ISO 8601 UTC time or none";

bool parseTime(const std::string &text, uint64_t *filetime) {
  if (text == "none") {
    *filetime = 0;
    return true;
  }
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    uint64_t value = 0;
    for (const char c : text) {
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      if (value > (UINT64_MAX - digit) / 10)
        return false;
      value = value * 10 + digit;
    }
    *filetime = value;
    return true;
  }
  // YYYY-MM-DDTHH:MM:SS: digits where the pattern has 'D', the pattern's other characters as they
  // are.
  static const char kPattern[] = "DDDD-DD-DDTDD:DD:DD";
  const size_t length = sizeof kPattern - 1;
  if (text.size() < length)
    return false;
  int64_t fields[6] = {};
  for (size_t i = 0, field = 0; i < length; ++i) {
    const char c = text[i];
    if (kPattern[i] != 'D') {
      if (c != kPattern[i])
        return false;
      ++field;
    } else if (c < '0' || c > '9') {
      return false;
    } else {
      fields[field] = fields[field] * 10 + (c - '0');
    }
  }
  const int64_t year = fields[0], month = fields[1], day = fields[2];
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1601 || month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) || fields[3] > 23 || fields[4] > 59 ||
      fields[5] > 59)
    return false;
  size_t at = length;
  uint64_t fraction = 0;
  if (at < text.size() && text[at] == '.') {
    uint64_t scale = 1000000;
    const size_t first = ++at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, scale /= 10)
      fraction += static_cast<uint64_t>(text[at] - '0') * scale;
    if (at == first)
      return false;
  }
  if (at < text.size() && text[at] == 'Z')
    ++at;
  if (at != text.size())
    return false;
  // Days from 1601-01-01 by the civil calendar, counted in eras from 0000-03-01.
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = y / 400;
  const int64_t yearOfEra = y - era * 400;
  const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  const int64_t days = era * 146097 + dayOfEra - 584694;
  const int64_t seconds = days * 86400 + fields[3] * 3600 + fields[4] * 60 + fields[5];
  *filetime = static_cast<uint64_t>(seconds) * 10000000u + fraction;
  return true;
}

} // namespace olefio
