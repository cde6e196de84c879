// The interop scenarios: file layouts written by us, by Wine and by SheetJS cfb, and the canonical
// listing every dumper prints. Header-only so that the Windows program built with mingw shares
// the very same table.
//
// Canonical listing, one line per entry below the root, sorted by the driver:
//   storage <path>
//   stream <path> <size> <sha256 of the bytes>
// A path joins the names from the root down with '/'. Name bytes 0x21..0x7e other than '%' and
// '/' stand for themselves; every other byte is %XX (upper-case hex).
#ifndef LMOLEFIO_INTEROP_SCENARIOS_H
#define LMOLEFIO_INTEROP_SCENARIOS_H

#include "../../cpp/sha256.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace interop {

using Sha256 = lmolefio::detail::Sha256;

enum { kStorage = 1, kStream = 2 };

struct Entry {
  std::string path; // names from the root down, separated by backslashes
  int type;
  uint32_t size;   // streams only
  uint32_t seed;   // picks the pattern of the bytes
  uint16_t header; // nonzero: the stream begins with this 16-bit little-endian header length
};

// Byte i of a stream: varies within a sector and from sector to sector, so that a sector out of
// place or a mini sector read from the wrong offset changes the digest. The seed enters by xor,
// so that no run of one stream's bytes recurs shifted in another's.
inline uint8_t patternByte(uint64_t i, uint32_t seed) {
  return static_cast<uint8_t>((i * 7 + (i >> 9) * 13 + (i >> 17)) ^ (uint64_t{seed} * 101));
}

// Fills buffer with bytes offset .. offset + n - 1 of the entry's stream.
inline void fillBytes(const Entry &e, uint64_t offset, uint8_t *buffer, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    const uint64_t i = offset + k;
    if (e.header != 0 && i < 2) {
      buffer[k] = static_cast<uint8_t>(i == 0 ? e.header & 0xff : e.header >> 8);
    } else {
      buffer[k] = patternByte(i, e.seed);
    }
  }
}

inline std::string escapeName(const std::string &name) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (c > 0x20 && c < 0x7f && c != '%' && c != '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// The canonical path of a backslash-separated path.
inline std::string canonicalPath(const std::string &path) {
  std::string out, name;
  for (char c : path) {
    if (c == '\\') {
      out += escapeName(name) + "/";
      name.clear();
    } else {
      name.push_back(c);
    }
  }
  return out + escapeName(name);
}

inline std::string formatCount(uint64_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(n));
  return text;
}

inline std::string storageLine(const std::string &canonical) {
  return "storage " + canonical;
}

inline std::string streamLine(const std::string &canonical, uint64_t size,
                              const std::string &digest) {
  return "stream " + canonical + " " + formatCount(size) + " " + digest;
}

// The expected line of an entry, from its definition.
inline std::string expectedLine(const Entry &e) {
  if (e.type == kStorage) {
    return storageLine(canonicalPath(e.path));
  }
  Sha256 digest;
  std::vector<uint8_t> chunk(65536);
  for (uint64_t at = 0; at < e.size; at += chunk.size()) {
    const size_t n = static_cast<size_t>(e.size - at < chunk.size() ? e.size - at : chunk.size());
    fillBytes(e, at, chunk.data(), n);
    digest.update(chunk.data(), n);
  }
  return streamLine(canonicalPath(e.path), e.size, digest.hex());
}

// What Wine adds to a file when it modifies it in place: a storage holding a stream, and a
// stream at the root.
inline std::vector<Entry> wineAdditions() {
  return {{"WineAdded", kStorage, 0, 0, 0},
          {"WineAdded\\Data", kStream, 5000, 77, 0},
          {"WineNote", kStream, 700, 78, 0}};
}

inline std::vector<std::string> scenarioNames() {
  return {"root",   "small",  "boundaries", "only4095", "only4096", "many3000", "deep8",
          "stg500", "fat110", "difat2",     "names",    "names31",  "control",  "worddoc"};
}

inline std::string numbered(const char *format, int n) {
  char text[64];
  std::snprintf(text, sizeof text, format, n);
  return text;
}

// The entries of a scenario in creation order (parents before children). A name with the suffix
// "+wine" adds wineAdditions(). ok is false for an unknown name.
inline std::vector<Entry> scenario(const std::string &full, bool &ok) {
  ok = true;
  std::string name = full;
  bool wine = false;
  const std::string suffix = "+wine";
  if (name.size() > suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.resize(name.size() - suffix.size());
    wine = true;
  }
  std::vector<Entry> v;
  auto storage = [&v](const std::string &path) { v.push_back({path, kStorage, 0, 0, 0}); };
  auto stream = [&v](const std::string &path, uint32_t size) {
    v.push_back({path, kStream, size, static_cast<uint32_t>(v.size() + 1), 0});
  };
  if (name == "root") {
    // The root alone.
  } else if (name == "small") {
    stream("Small", 20);
  } else if (name == "boundaries") {
    // Both sides of the mini sector size and of the mini stream cutoff, at the root and below.
    stream("Empty", 0);
    for (uint32_t size : {64u, 65u, 4095u, 4096u, 4097u}) {
      stream(numbered("S%u", static_cast<int>(size)), size);
    }
    storage("Sub");
    stream("Sub\\S4095", 4095);
    stream("Sub\\S4097", 4097);
  } else if (name == "only4095") {
    stream("S4095", 4095); // a mini stream and nothing in regular sectors
  } else if (name == "only4096") {
    stream("S4096", 4096); // regular sectors only, no mini stream
  } else if (name == "many3000") {
    storage("Many");
    for (int i = 0; i < 3000; ++i) {
      stream(numbered("Many\\Item%04d", i), static_cast<uint32_t>(i % 97));
    }
  } else if (name == "deep8") {
    std::string path;
    for (int level = 1; level <= 8; ++level) {
      path += (level > 1 ? "\\" : "") + numbered("Level%d", level);
      storage(path);
      stream(path + "\\Data", static_cast<uint32_t>(100 * level));
    }
    stream(path + "\\Large", 5000);
  } else if (name == "stg500") {
    for (int i = 0; i < 500; ++i) {
      storage(numbered("Stg%03d", i));
      if (i % 50 == 7) {
        stream(numbered("Stg%03d", i) + "\\S", 300);
      }
    }
  } else if (name == "fat110") {
    // More than 109 FAT sectors (109 * 128 sectors of 512 bytes = 7,143,424 bytes): the FAT no
    // longer fits the header's DIFAT.
    stream("Big", 7300000);
    stream("Tiny", 10);
  } else if (name == "difat2") {
    // More than 109 + 127 FAT sectors: a second DIFAT sector.
    stream("Huge", 15600000);
  } else if (name == "names") {
    // Equal lengths with mixed case, and '_', '[', '`' beside letters: they sort differently
    // with capital folding, small-letter folding and plain bytes.
    for (const char *n : {"aa", "BB", "cC", "Dd", "_x", "ax", "[x", "`x", "Zx", "zy", "a_", "A[",
                          "a`", "AbC", "aBd", "ABE", "abf"}) {
      stream(n, 30);
    }
    storage("Folder");
    for (const char *n : {"xY", "Xz", "_1", "[1", "`1", "a1", "B1"}) {
      stream(std::string("Folder\\") + n, 70);
    }
    storage("Folder\\Sub_");
    stream("Folder\\Sub_\\q", 5);
  } else if (name == "names31") {
    const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcde";
    const std::string b = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdf";
    stream(a, 100);
    stream(b, 5000);
    storage("Storage_with_a_31_char_name_xyz");
    stream("Storage_with_a_31_char_name_xyz\\" + a, 10);
    stream("Storage_with_a_31_char_name_xyz\\Stream_31_characters_long_00001", 4100);
    stream("X", 1);
  } else if (name == "control") {
    // Names beginning with the bytes 1, 3 and 5, as embedded objects and property sets use.
    stream("\x01"
           "CompObj",
           90);
    stream("\x01"
           "Ole",
           20);
    stream("\x03"
           "ObjInfo",
           6);
    stream("\x05"
           "SummaryInformation",
           400);
    stream("\x05"
           "DocumentSummaryInformation",
           4200);
    storage("\x03"
            "Store");
    stream("\x03"
           "Store\\\x01"
           "x",
           8);
    stream("Plain", 12);
  } else if (name == "worddoc") {
    // Laid out as word-processing documents are: the main stream at the root and one storage per
    // embedded object in ObjectPool, each with its META and PIC streams.
    stream("WordDocument", 9000);
    stream("1Table", 500);
    storage("ObjectPool");
    storage("ObjectPool\\_123");
    v.push_back({"ObjectPool\\_123\\\x03"
                 "META",
                 kStream, 30000, 900, 22});
    stream("ObjectPool\\_123\\\x03"
           "PIC",
           200);
    stream("ObjectPool\\_123\\\x01"
           "CompObj",
           80);
    storage("ObjectPool\\_456");
    v.push_back({"ObjectPool\\_456\\\x03"
                 "META",
                 kStream, 20482, 901, 2});
    stream("ObjectPool\\_456\\\x03"
           "PIC",
           76);
  } else {
    ok = false;
  }
  if (wine) {
    for (const Entry &e : wineAdditions()) {
      v.push_back(e);
    }
  }
  return v;
}

} // namespace interop

#endif
