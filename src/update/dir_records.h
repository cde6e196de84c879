// The directory as a change holds it: its 128-byte records, whole sectors of them, read and
// written in the file's byte order. The sibling tree and the update context both work on it.
#ifndef LMOLEFIO_UPDATE_DIR_RECORDS_H
#define LMOLEFIO_UPDATE_DIR_RECORDS_H

#include "format/compound_file.h"
#include "lmolefio_ext.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace update {

constexpr size_t kEntry = cfb::kDirEntrySize;
constexpr uint32_t kNone = 0xFFFFFFFFu; // FREESECT and NOSTREAM alike
constexpr uint32_t kEnd = 0xFFFFFFFEu;
constexpr uint32_t kFatSect = 0xFFFFFFFDu;
constexpr uint32_t kDifSect = 0xFFFFFFFCu;
constexpr uint32_t kMaxSector = 0xFFFFFFF9u;

constexpr int kLeft = cfb::kDirLeft;
constexpr int kRight = cfb::kDirRight;
constexpr int kChild = cfb::kDirChild;
constexpr int kStart = cfb::kDirStartSector;

struct DirRecords {
  std::vector<uint8_t> bytes;
  bool le = true;

  int32_t count() const { return static_cast<int32_t>(bytes.size() / kEntry); }
  uint8_t *rec(int32_t index) { return bytes.data() + static_cast<size_t>(index) * kEntry; }
  const uint8_t *rec(int32_t index) const {
    return bytes.data() + static_cast<size_t>(index) * kEntry;
  }

  uint32_t get16(const uint8_t *p) const {
    return le ? p[0] | (uint32_t{p[1]} << 8) : p[1] | (uint32_t{p[0]} << 8);
  }
  uint32_t get32(const uint8_t *p) const {
    if (le)
      return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    return p[3] | (uint32_t{p[2]} << 8) | (uint32_t{p[1]} << 16) | (uint32_t{p[0]} << 24);
  }
  void put16(uint8_t *p, uint32_t v) const {
    const auto lo = static_cast<uint8_t>(v), hi = static_cast<uint8_t>(v >> 8);
    p[0] = le ? lo : hi;
    p[1] = le ? hi : lo;
  }
  void put32(uint8_t *p, uint32_t v) const {
    for (int i = 0; i < 4; ++i)
      p[le ? i : 3 - i] = static_cast<uint8_t>(v >> (8 * i));
  }

  uint8_t type(int32_t index) const { return rec(index)[cfb::kDirType]; }
  uint32_t link(int32_t index, int field) const { return get32(rec(index) + field); }
  void setLink(int32_t index, int field, uint32_t value) { put32(rec(index) + field, value); }
  bool red(uint32_t e) const {
    return e < static_cast<uint32_t>(count()) &&
           rec(static_cast<int32_t>(e))[cfb::kDirColor] == cfb::kColorRed;
  }
  void paint(uint32_t e, uint8_t colour) {
    if (e < static_cast<uint32_t>(count()))
      rec(static_cast<int32_t>(e))[cfb::kDirColor] = colour;
  }

  // The name's units: those before the first 0 unit among the first min(length, 64) / 2.
  size_t nameUnits(int32_t index, uint16_t *units) const;
  // Stores units as the entry's name, with its length (the terminating 0 counted).
  void setName(int32_t index, const uint16_t *units, size_t count);
  // A storage, a stream or the root, at an index in range.
  bool live(int32_t index) const;
  bool storage(int32_t index) const;
  // An unused record: every link NOSTREAM, everything else 0.
  void clear(int32_t index);
};

} // namespace update

#endif
