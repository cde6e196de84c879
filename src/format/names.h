// Entry names as the format orders them, and the backslash-separated full paths the writer takes.
// Reader, writer and the tests' image builder all order siblings through this one module.
//
// Sibling order: a shorter name comes first; names of one length compare unit by unit with the
// ASCII letters a-z folded to capitals, units unsigned. So "Z" < "aa", "aa" < "BB", "DATA" and
// "data" are one name, and "a" < "_" (a folds to 0x41, below 0x5F). Units beyond ASCII are
// compared as they are here; an order that folds them too takes the same shape (explicit
// lengths, <0, 0, >0) and sits beside compareNames.
#ifndef LMOLEFIO_FORMAT_NAMES_H
#define LMOLEFIO_FORMAT_NAMES_H

#include "format/compound_file.h"

#include <cstddef>
#include <type_traits>

namespace cfb {

// The root entry's name; a storage path that starts with it names the root as a whole.
constexpr char kRootEntryName[] = "Root Entry";

// Longest full path the writer looks at, and the longest name a directory entry holds; the
// buffers for them, terminators included.
constexpr size_t kMaxPathChars = 1023;
constexpr size_t kMaxNameChars = static_cast<size_t>(kDirMaxNameUnits);
constexpr size_t kPathBufferChars = kMaxPathChars + 1;
constexpr size_t kNameBufferChars = kMaxNameChars + 1;

// An ASCII small letter as its capital; every other unit unchanged (as an unsigned value).
template <typename Unit> constexpr std::make_unsigned_t<Unit> foldCapital(Unit c) {
  using U = std::make_unsigned_t<Unit>;
  const U u = static_cast<U>(c);
  return (u >= U{'a'} && u <= U{'z'}) ? static_cast<U>(u - U{'a' - 'A'}) : u;
}

// The sibling order over names of `aLength` and `bLength` units (terminators not counted, so
// that callers measure each name once): <0 when a sorts first, 0 for the same name, >0.
template <typename Unit>
inline int compareFolded(const Unit *a, size_t aLength, const Unit *b, size_t bLength) {
  if (aLength != bLength)
    return aLength < bLength ? -1 : 1;
  for (size_t i = 0; i < aLength; ++i) {
    const auto x = foldCapital(a[i]);
    const auto y = foldCapital(b[i]);
    if (x != y)
      return x < y ? -1 : 1;
  }
  return 0;
}

// The order of the library's 8-bit names (each byte one unit).
inline int compareNames(const char *a, size_t aLength, const char *b, size_t bLength) {
  return compareFolded(a, aLength, b, bLength);
}

// Splits a full path at its last backslash: `storagePath` (kPathBufferChars) receives the
// storages, `name` (kNameBufferChars) the entry's own name. Only the first kMaxPathChars
// characters of the path count, and the name is cut to kMaxNameChars, so that order, duplicate
// checks and lookups all see the name that is written. A null path gives two empty strings;
// "\Data" and "Data" both give an empty storage path and the name Data.
void splitPath(const char *path, char *storagePath, char *name);

// The components of a storage path from the root down: one leading backslash is skipped, and
// every component is cut to kMaxNameChars like a name. A null or empty path has no components;
// a lone backslash, or two in a row, make an empty component.
class PathComponents {
public:
  explicit PathComponents(const char *storagePath);
  // The next component into `component` (kNameBufferChars); false when none is left.
  bool next(char *component);

private:
  const char *rest_;
  bool done_;
};

} // namespace cfb

#endif
