// Where everything in a file lies, and what can be taken back from it: what a check learnt (the
// owner of every sector and mini sector, the shared ones, the trees, the decoded tables), handed
// out as the extended table's sector map (sector_map.cpp) and recovery (recovery.cpp). Nothing
// here decodes the format's tables again; the recovery reads only bytes at places the check
// found.
#ifndef LMOLEFIO_CHECKER_SECTOR_MAP_H
#define LMOLEFIO_CHECKER_SECTOR_MAP_H

#include "checker/check_state.h"

#include <climits>
#include <cstdint>

// iOLEextSectorMap and iOLEextRecover, their results as lmolefio_ext.h gives them.
int32_t buildSectorMap(OLEIo64 *io, OLEAllocator *allocator, OLESectorMap **map);
int32_t buildRecovery(OLEIo64 *io, OLEAllocator *allocator, OLERecovery **recovery);

// ---- shared by the two ----

// A growable array from the check's allocator; push fails (false) with st->noMemory set.
template <typename T> struct CheckArray {
  T *items = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;

  bool push(CheckState *st, const T &item) {
    if (count == capacity) {
      if (capacity > INT32_MAX / 2) {
        st->noMemory = true;
        return false;
      }
      const int32_t grown = capacity == 0 ? 16 : 2 * capacity;
      T *block = static_cast<T *>(checkAlloc(st, static_cast<uint64_t>(grown) * sizeof(T)));
      if (block == nullptr)
        return false;
      for (int32_t i = 0; i < count; ++i)
        block[i] = items[i];
      checkFree(st, items);
      items = block;
      capacity = grown;
    }
    items[count++] = item;
    return true;
  }
  void release(CheckState *st) {
    checkFree(st, items);
    items = nullptr;
    count = capacity = 0;
  }
};

// What the check read of every directory slot, as OLEMapEntry records (entryCount of them).
void fillMapEntries(const CheckState &st, OLEMapEntry *entries);

// The use of sector (mini: mini sector) unit as a one-unit run: its owner, or what the table
// says of it when no chain owns it. second is the second claim on it, or null.
OLEMapRun unitRun(const CheckState &st, bool mini, int32_t unit, const CheckShared *second);

// The file's size and its sectors after the header (a last one cut short included), as the check
// sees them; false when the size cannot be learnt.
bool fileExtent(const CheckState &st, int64_t *size, int64_t *sectors);

// The byte offset of sector s in the file.
inline int64_t sectorOffsetOf(const CheckState &st, int64_t sector) {
  return (sector + 1) << st.model->sectorShift;
}

#endif
