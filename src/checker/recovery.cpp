// The recovery: every stream as far as the check's chains read, removed entries, space on no chain
// that holds anything but zeros, and slack, as places in the file.
#include "checker/sector_map.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t kMiniSize = 1 << cfb::kMiniSectorShift;

// The places of one walk: extents in file order of the walk, merged where they touch.
struct Walk {
  CheckArray<OLEExtent> *extents;
  int32_t first;
  uint64_t bytes = 0;

  bool add(CheckState *st, int64_t offset, int64_t length) {
    if (length <= 0)
      return true;
    bytes += static_cast<uint64_t>(length);
    if (extents->count > first) {
      OLEExtent &last = extents->items[extents->count - 1];
      if (last.offset + last.length == offset) {
        last.length += length;
        return true;
      }
    }
    return extents->push(st, OLEExtent{offset, length});
  }
};

struct Recover {
  explicit Recover(CheckState *state) : st(state) {}
  CheckState *st;
  int64_t fileSize = 0;
  CheckArray<OLERecoverItem> items;
  CheckArray<OLERecoverItem> slackItems; // after everything else
  CheckArray<OLEExtent> extents;
  // Sectors (mini sectors) each owner holds: how far the check took its chain.
  int64_t *owned = nullptr;
  int64_t *miniOwned = nullptr;
  int32_t ownerSlots = 0;
  // The mini stream's container in chain order.
  int32_t *container = nullptr;
  int32_t containerCount = 0;
  // Marks of a removed entry's walk (walk number per unit), so that it never takes a unit twice.
  int32_t *marks = nullptr;
  int32_t *miniMarks = nullptr;
  uint8_t *buffer = nullptr; // one sector

  int32_t entries() const { return st->entryCount; }

  // Where mini sector m begins in the file, and how many of its bytes the file holds; -1 where
  // the container does not reach it.
  int64_t miniOffset(int32_t m, int64_t *held) const {
    const int64_t inContainer = static_cast<int64_t>(m) * kMiniSize;
    const int64_t index = inContainer >> st->model->sectorShift;
    *held = 0;
    if (index >= containerCount)
      return -1;
    const int64_t offset = sectorOffsetOf(*st, container[index]) +
                           (inContainer & static_cast<int64_t>(st->sectorSize - 1));
    *held = std::min<int64_t>(kMiniSize, std::max<int64_t>(0, fileSize - offset));
    return offset;
  }

  // The bytes of sector s the file holds.
  int64_t sectorHeld(int64_t s) const {
    const int64_t offset = sectorOffsetOf(*st, s);
    return std::min<int64_t>(st->sectorSize, std::max<int64_t>(0, fileSize - offset));
  }

  // Adds unit u of a walk, length bytes of it from its start (clipped at the file's end); false
  // when the file ends first (the bytes it holds are added).
  bool addUnit(Walk &w, bool mini, int32_t u, int64_t length, bool *failed) {
    int64_t held = 0;
    int64_t offset = 0;
    if (mini) {
      offset = miniOffset(u, &held);
    } else {
      offset = sectorOffsetOf(*st, u);
      held = sectorHeld(u);
    }
    if (offset >= 0 && !w.add(st, offset, std::min(held, length)))
      *failed = true;
    return offset >= 0 && held >= length;
  }

  bool unitValid(bool mini, int64_t u) const {
    if (mini)
      return u >= 0 && u < st->miniSectors && st->miniFat[u] != kUncovered;
    return u >= 0 && u < st->fileSectors && st->fat[u] != kUncovered;
  }
  int32_t ownerOf(bool mini, int32_t u) const { return mini ? st->miniOwner[u] : st->owner[u]; }
  int32_t nextOf(bool mini, int32_t u) const { return mini ? st->miniFat[u] : st->fat[u]; }

  OLERecoverItem newItem(int32_t kind, int32_t entry, int32_t mapKind, bool mini, int64_t start) {
    OLERecoverItem item{};
    item.kind = kind;
    item.entry = entry;
    item.mapKind = mapKind;
    item.mini = mini ? 1 : 0;
    item.start = start;
    item.firstExtent = extents.count;
    return item;
  }

  bool finish(OLERecoverItem &item, const Walk &w, CheckArray<OLERecoverItem> *to = nullptr) {
    item.size = w.bytes;
    item.extentCount = extents.count - item.firstExtent;
    return (to != nullptr ? to : &items)->push(st, item);
  }

  // A stream's chain as the check took it: units in chain order while the owner is the entry,
  // up to the units its size needs.
  bool stream(int32_t index) {
    const CheckEntry &e = st->entries[index];
    const uint64_t size = streamSize(st, e);
    const bool mini = inMiniStream(st, size);
    if (mini && st->miniFat == nullptr)
      return true; // no mini stream was read: nothing to place
    const int64_t unit = mini ? kMiniSize : st->sectorSize;
    const uint64_t needed = (size + static_cast<uint64_t>(unit) - 1) / static_cast<uint64_t>(unit);
    const int32_t owner = kOwnerEntry + index;
    const int64_t taken = (mini ? miniOwned : owned)[owner];
    OLERecoverItem item = newItem(e.reachedFrom != -1 ? OLERECOVER_STREAM : OLERECOVER_UNREACHABLE,
                                  index, OLEMAP_STREAM, mini, e.start);
    Walk w{&extents, extents.count};
    bool failed = false;
    int32_t u = e.start;
    int32_t lastUnit = -1;
    uint64_t k = 0;
    for (; k < needed && static_cast<int64_t>(k) < taken; ++k) {
      const uint64_t left = size - k * static_cast<uint64_t>(unit);
      const int64_t length = left < static_cast<uint64_t>(unit) ? static_cast<int64_t>(left) : unit;
      lastUnit = u;
      if (!addUnit(w, mini, u, length, &failed)) {
        item.cut = OLECUT_END;
        ++k;
        break;
      }
      u = nextOf(mini, u);
    }
    item.count = static_cast<int64_t>(k);
    if (failed)
      return false;
    if (item.cut == OLECUT_NONE && k < needed) {
      // Why the check stopped taking the chain, from the link it would follow next.
      if (u == cfb::ENDOFCHAIN)
        item.cut = OLECUT_SHORT;
      else if (!mini && u >= st->fileSectors &&
               u < static_cast<int64_t>(st->fatSectorCount) * st->entriesPerSector)
        item.cut = OLECUT_END; // a sector the FAT maps but the file no longer holds
      else if (!unitValid(mini, u))
        item.cut = OLECUT_LINK;
      else
        item.cut = ownerOf(mini, u) == owner ? OLECUT_LOOP : OLECUT_SHARED;
    }
    if (!finish(item, w))
      return false;
    return item.cut != OLECUT_NONE || lastUnit < 0 || slack(index, mini, lastUnit, size);
  }

  // An unused slot that keeps a name and a start: the units from its start that no chain owns,
  // following what the table still links and taking the next unit where it links nothing.
  bool removed(int32_t index, int32_t walk) {
    const CheckEntry &e = st->entries[index];
    const uint64_t size = streamSize(st, e);
    const bool mini = inMiniStream(st, size);
    if (size == 0 || e.nameUnits == 0 || (mini && st->miniFat == nullptr))
      return true;
    int32_t *&marksOf = mini ? miniMarks : marks;
    if (marksOf == nullptr) {
      // Made for the first removed entry: most files have none.
      const int32_t units = std::max(mini ? st->miniSectors : st->fileSectors, 1);
      marksOf =
          static_cast<int32_t *>(checkAlloc(st, static_cast<uint64_t>(units) * sizeof(int32_t)));
      if (marksOf == nullptr)
        return false;
      std::fill(marksOf, marksOf + units, -1);
    }
    int32_t *mark = marksOf;
    const int64_t unit = mini ? kMiniSize : st->sectorSize;
    const int64_t limit = mini ? st->miniSectors : st->fileSectors;
    const uint64_t needed = (size + static_cast<uint64_t>(unit) - 1) / static_cast<uint64_t>(unit);
    OLERecoverItem item = newItem(OLERECOVER_REMOVED, index, OLEMAP_FREE, mini, e.start);
    Walk w{&extents, extents.count};
    bool failed = false;
    int64_t u = e.start;
    uint64_t k = 0;
    for (; k < needed; ++k) {
      if (u < 0 || u >= limit) {
        item.cut = u == cfb::ENDOFCHAIN ? OLECUT_SHORT : u >= limit ? OLECUT_END : OLECUT_LINK;
        break;
      }
      const int32_t at = static_cast<int32_t>(u);
      if (ownerOf(mini, at) != kOwnerNone || mark[at] == walk) {
        item.cut = mark[at] == walk ? OLECUT_LOOP : OLECUT_SHARED;
        break;
      }
      mark[at] = walk;
      const uint64_t left = size - k * static_cast<uint64_t>(unit);
      const int64_t length = left < static_cast<uint64_t>(unit) ? static_cast<int64_t>(left) : unit;
      if (!addUnit(w, mini, at, length, &failed)) {
        item.cut = OLECUT_END;
        ++k;
        break;
      }
      const int32_t next = nextOf(mini, at);
      if (next == cfb::FREESECT || next == kUncovered) {
        u = u + 1; // the chain is gone: writers mostly lay a stream out in one run
        item.guessed = k + 1 < needed ? 1 : item.guessed;
      } else {
        u = next;
      }
    }
    if (k == 0 && item.cut != OLECUT_NONE)
      return true; // nothing of it is left
    item.count = static_cast<int64_t>(k);
    return !failed && finish(item, w);
  }

  // Reads length bytes at offset into buffer; false where the file cannot be read.
  bool readAt(int64_t offset, int32_t length) {
    return sourceReadAt(st->source, offset, buffer, static_cast<uint32_t>(length)) == length;
  }

  static bool zeros(const uint8_t *bytes, int64_t length) {
    for (int64_t i = 0; i < length; ++i)
      if (bytes[i] != 0)
        return false;
    return true;
  }

  // Runs of units on no chain that hold anything but zeros, one item per run of one map kind.
  bool space(bool mini) {
    const int32_t units = mini ? st->miniSectors : st->fileSectors;
    OLERecoverItem item{};
    Walk w{&extents, 0};
    bool open = false;
    for (int32_t u = 0; u <= units; ++u) {
      bool take = false;
      int32_t kind = 0;
      int64_t offset = -1;
      int64_t held = 0;
      if (u < units && ownerOf(mini, u) == kOwnerNone) {
        kind = unitRun(*st, mini, u, nullptr).kind;
        if (mini) {
          offset = miniOffset(u, &held);
        } else {
          offset = sectorOffsetOf(*st, u);
          held = sectorHeld(u);
        }
        take = offset >= 0 && held > 0 && readAt(offset, static_cast<int32_t>(held)) &&
               !zeros(buffer, held);
      }
      if (open && (!take || kind != item.mapKind || item.start + item.count != u)) {
        if (!finish(item, w))
          return false;
        open = false;
      }
      if (!take)
        continue;
      if (!open) {
        item = newItem(OLERECOVER_SPACE, -1, kind, mini, u);
        w = Walk{&extents, extents.count};
        open = true;
      }
      ++item.count;
      if (!w.add(st, offset, held))
        return false;
    }
    return true;
  }

  // The bytes after a stream's end in its last unit (sector or mini sector), when they are not
  // all zeros.
  bool slack(int32_t index, bool mini, int32_t lastUnit, uint64_t size) {
    const int64_t unit = mini ? kMiniSize : st->sectorSize;
    const int64_t used = static_cast<int64_t>(size % static_cast<uint64_t>(unit));
    if (used == 0)
      return true;
    int64_t held = 0;
    const int64_t start = mini ? miniOffset(lastUnit, &held) : sectorOffsetOf(*st, lastUnit);
    held = mini ? held : sectorHeld(lastUnit);
    const int64_t length = held - used;
    if (start < 0 || length <= 0 || !readAt(start + used, static_cast<int32_t>(length)) ||
        zeros(buffer, length))
      return true;
    OLERecoverItem item = newItem(OLERECOVER_SLACK, index, OLEMAP_STREAM, mini, lastUnit);
    item.count = 1;
    Walk w{&extents, extents.count};
    return w.add(st, start + used, length) && finish(item, w, &slackItems);
  }

  bool prepare() {
    int64_t sectors = 0;
    if (!fileExtent(*st, &fileSize, &sectors))
      return false;
    ownerSlots = kOwnerEntry + entries();
    owned = static_cast<int64_t *>(
        checkAlloc(st, uint64_t{2} * static_cast<uint64_t>(ownerSlots) * sizeof(int64_t)));
    buffer = static_cast<uint8_t *>(checkAlloc(st, static_cast<uint64_t>(st->sectorSize)));
    if (st->noMemory)
      return false;
    miniOwned = owned + ownerSlots;
    std::fill(owned, owned + 2 * ownerSlots, 0);
    for (int32_t s = 0; s < st->fileSectors; ++s)
      if (st->owner[s] >= 0 && st->owner[s] < ownerSlots)
        ++owned[st->owner[s]];
    if (st->miniFat != nullptr) {
      for (int32_t m = 0; m < st->miniSectors; ++m)
        if (st->miniOwner[m] >= 0 && st->miniOwner[m] < ownerSlots)
          ++miniOwned[st->miniOwner[m]];
    }
    // The container as the check took the root's chain.
    const int64_t count = owned[kOwnerMiniStream];
    container = static_cast<int32_t *>(
        checkAlloc(st, static_cast<uint64_t>(std::max<int64_t>(count, 1)) * sizeof(int32_t)));
    if (container == nullptr)
      return false;
    int32_t s = entries() > 0 ? st->entries[0].start : cfb::ENDOFCHAIN;
    while (containerCount < count && s >= 0 && s < st->fileSectors &&
           st->owner[s] == kOwnerMiniStream) {
      container[containerCount++] = s;
      s = st->fat[s];
    }
    return true;
  }

  bool run() {
    if (!prepare())
      return false;
    for (int32_t i = 1; i < entries(); ++i)
      if (st->entries[i].type == cfb::kTypeStream && !stream(i))
        return false;
    // The root's slack: what lies after the mini stream in the container's last sector.
    if (entries() > 0 && st->entries[0].type == cfb::kTypeRoot) {
      const uint64_t rootSize = streamSize(st, st->entries[0]);
      const uint64_t last = rootSize == 0 ? UINT64_MAX : (rootSize - 1) >> st->model->sectorShift;
      if (last < static_cast<uint64_t>(containerCount) &&
          !slack(0, false, container[last], rootSize))
        return false;
    }
    for (int32_t i = 1; i < entries(); ++i)
      if (st->entries[i].type == cfb::kTypeEmpty && !removed(i, i))
        return false;
    if (!space(false) || (st->miniFat != nullptr && !space(true)))
      return false;
    for (int32_t i = 0; i < slackItems.count; ++i)
      if (!items.push(st, slackItems.items[i]))
        return false;
    return true;
  }

  void release() {
    items.release(st);
    slackItems.release(st);
    extents.release(st);
    checkFree(st, owned);
    checkFree(st, container);
    checkFree(st, marks);
    checkFree(st, miniMarks);
    checkFree(st, buffer);
  }
};

} // namespace

int32_t buildRecovery(OLEIo64 *io, OLEAllocator *allocator, OLERecovery **recovery) {
  if (recovery == nullptr)
    return OLEERR_BADARG;
  *recovery = nullptr;
  CheckState st;
  int32_t status = checkBegin64(io, allocator, &st);
  if (status != 0)
    return status;
  if (st.sectorSize == 0) {
    checkEnd(&st);
    return OLEERR_CORRUPT;
  }
  Recover r(&st);
  // Past the check's limits nothing was placed: an empty recovery.
  const bool ok = !st.tablesRead || r.run();
  const uint64_t bytes = sizeof(OLERecovery) +
                         static_cast<uint64_t>(r.items.count) * sizeof(OLERecoverItem) +
                         static_cast<uint64_t>(r.extents.count) * sizeof(OLEExtent) +
                         static_cast<uint64_t>(st.entryCount) * sizeof(OLEMapEntry);
  uint8_t *block = ok && !st.noMemory ? static_cast<uint8_t *>(checkAlloc(&st, bytes)) : nullptr;
  if (block != nullptr) {
    OLERecovery *out = reinterpret_cast<OLERecovery *>(block);
    std::memset(out, 0, sizeof *out);
    out->itemCount = r.items.count;
    out->extentCount = r.extents.count;
    out->entryCount = st.entryCount;
    out->items = reinterpret_cast<OLERecoverItem *>(block + sizeof(OLERecovery));
    out->extents = reinterpret_cast<OLEExtent *>(out->items + r.items.count);
    out->entries = reinterpret_cast<OLEMapEntry *>(out->extents + r.extents.count);
    std::copy(r.items.items, r.items.items + r.items.count, out->items);
    std::copy(r.extents.items, r.extents.items + r.extents.count, out->extents);
    fillMapEntries(st, out->entries);
    *recovery = out;
  }
  status = block != nullptr ? 0 : OLEERR_NOMEMORY;
  r.release();
  checkEnd(&st);
  return status;
}
