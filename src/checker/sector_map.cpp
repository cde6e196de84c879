// The sector map: the check's owner of every sector and mini sector, as runs.
#include "checker/sector_map.h"

#include <algorithm>
#include <cstring>

namespace {

// What an owner number stands for in the map: an OLEMAP kind, 0 when nothing claims the unit, and
// the directory entry behind it, -1 for a table.
struct Claim {
  int32_t kind;
  int32_t entry;
};

Claim claimOf(int32_t owner) {
  switch (owner) {
  case kOwnerNone:
    return {0, -1};
  case kOwnerFat:
    return {OLEMAP_FAT, -1};
  case kOwnerDifat:
    return {OLEMAP_DIFAT, -1};
  case kOwnerDirectory:
    return {OLEMAP_DIRECTORY, -1};
  case kOwnerMiniFat:
    return {OLEMAP_MINIFAT, -1};
  case kOwnerMiniStream:
    return {OLEMAP_MINISTREAM, 0};
  // Stream owners are offset by kOwnerEntry, so owner 21 is directory entry 5.
  default:
    return {OLEMAP_STREAM, owner - kOwnerEntry};
  }
}

// Compares what two runs are used for and leaves out start and count; addUnit tests separately
// that they touch.
bool sameUse(const OLEMapRun &a, const OLEMapRun &b) {
  return a.kind == b.kind && a.ownerKind == b.ownerKind && a.entry == b.entry &&
         a.otherKind == b.otherKind && a.otherEntry == b.otherEntry;
}

// Adds one unit's run, merged into the last run when it continues it.
bool addUnit(CheckState *st, CheckArray<OLEMapRun> *runs, const OLEMapRun &run) {
  if (runs->count > 0) {
    OLEMapRun &last = runs->items[runs->count - 1];
    // A run of start 4 and count 3 ends before 7, so a unit at 7 with the same use makes its count
    // 4. Units must come in rising order for this to find every neighbour.
    if (sameUse(last, run) && last.start + last.count == run.start) {
      last.count += run.count;
      return true;
    }
  }
  return runs->push(st, run);
}

// Entries are set to -1 because 0 is a real entry, the root.
OLEMapRun plainRun(int64_t start, int64_t count, int32_t kind) {
  OLEMapRun run{};
  run.start = start;
  run.count = count;
  run.kind = kind;
  run.ownerKind = kind;
  run.entry = -1;
  run.otherEntry = -1;
  return run;
}

// The second claims of one map, sorted by unit, the first noted for each unit kept.
int32_t sortedClaims(const CheckState &st, bool mini, CheckShared *out) {
  int32_t n = 0;
  for (int32_t i = 0; i < st.sharedCount; ++i)
    if (st.shared[i].mini == mini)
      out[n++] = st.shared[i];
  // Stability matters: claims on one sector stay in the order the check met them, and mapUnits
  // takes the first of them.
  std::stable_sort(out, out + n,
                   [](const CheckShared &a, const CheckShared &b) { return a.sector < b.sector; });
  return n;
}

// Every unit of one map (regular or mini) into runs.
bool mapUnits(CheckState *st, bool mini, int32_t units, CheckArray<OLEMapRun> *runs) {
  // Room for at least one claim, so that an empty list never asks for zero bytes and null can only
  // mean a failed allocation.
  CheckShared *claims = static_cast<CheckShared *>(checkAlloc(
      st, static_cast<uint64_t>(st->sharedCount > 0 ? st->sharedCount : 1) * sizeof(CheckShared)));
  if (claims == nullptr)
    return false;
  const int32_t claimCount = sortedClaims(*st, mini, claims);
  int32_t next = 0;
  bool ok = true;
  // Units and sorted claims advance together in one pass. With claims on 3, 3 and 8, unit 3 takes
  // the first claim, and unit 4 skips both before waiting at 8.
  for (int32_t u = 0; u < units && ok; ++u) {
    while (next < claimCount && claims[next].sector < u)
      ++next;
    const CheckShared *second =
        next < claimCount && claims[next].sector == u ? &claims[next] : nullptr;
    ok = addUnit(st, runs, unitRun(*st, mini, u, second));
  }
  checkFree(st, claims);
  return ok;
}

} // namespace

// The unit must lie within the map's arrays, and mini needs miniFat and miniOwner to be there. An
// owner decides before the table's value is looked at; second counts only for an owned unit.
OLEMapRun unitRun(const CheckState &st, bool mini, int32_t unit, const CheckShared *second) {
  const int32_t owner = mini ? st.miniOwner[unit] : st.owner[unit];
  const int32_t value = mini ? st.miniFat[unit] : st.fat[unit];
  OLEMapRun run = plainRun(unit, 1, 0);
  const Claim first = claimOf(owner);
  if (first.kind != 0) {
    run.kind = run.ownerKind = first.kind;
    run.entry = first.entry;
    if (second != nullptr) {
      const Claim other = claimOf(second->owner);
      // Only kind turns to shared: ownerKind and entry keep the first claim, so both claimants can
      // be read from the run.
      run.kind = OLEMAP_SHARED;
      run.otherKind = other.kind;
      run.otherEntry = other.entry;
    }
    return run;
  }
  // Nobody owns the unit, so the table's value tells why. The cut last sector is tested first and
  // is a tail whatever its FAT entry says; a value that is neither uncovered nor free is a link or
  // mark that no chain led to.
  if (!mini && unit == st.fileSectors - 1 && st.lastSectorBytes < st.sectorSize)
    run.kind = OLEMAP_TAIL;
  else if (value == kUncovered)
    run.kind = OLEMAP_BEYOND;
  else if (value == cfb::FREESECT)
    run.kind = OLEMAP_FREE;
  else
    run.kind = OLEMAP_ORPHAN;
  run.ownerKind = run.kind;
  return run;
}

// On false, size and sectors are left as they were.
bool fileExtent(const CheckState &st, int64_t *size, int64_t *sectors) {
  if (st.model == nullptr || !st.model->sizeKnown)
    return false;
  *size = st.model->fileSize;
  *sectors = static_cast<int64_t>(st.model->fileSectors);
  return true;
}

// entries needs room for st.entryCount records, filled in directory order so that indexes in runs
// and parents fit them.
void fillMapEntries(const CheckState &st, OLEMapEntry *entries) {
  for (int32_t i = 0; i < st.entryCount; ++i) {
    const CheckEntry &e = st.entries[i];
    OLEMapEntry &m = entries[i];
    std::memset(&m, 0, sizeof m);
    std::memcpy(m.nameUnits, e.units, sizeof m.nameUnits);
    // As the reader names entries: up to the first 0 unit within the stored length, where that
    // length is one a name can have.
    const uint32_t limit =
        e.nameLength >= 2 && e.nameLength <= cfb::kDirNameBytes ? e.nameLength / 2 : 32;
    // A stored length of 10 allows 5 units, and a zero at unit 4 ends the name there. The limit is
    // tested first, so a name without a zero never reads past the field.
    while (m.nameUnitCount < limit && e.units[m.nameUnitCount] != 0)
      ++m.nameUnitCount;
    m.type = e.type;
    // The root (-2) and an unreached entry (-1) both get parent -1; only the flag tells them
    // apart.
    m.parent = e.reachedFrom >= 0 ? e.reachedFrom : -1;
    m.flags = e.reachedFrom != -1 ? OLEMAP_REACHED : 0;
    m.startSector = e.start;
    std::memcpy(m.clsid, e.clsid, sizeof m.clsid);
    m.stateBits = e.stateBits;
    m.nameLength = e.nameLength;
    m.creationTime = e.creationTime;
    m.modifiedTime = e.modifiedTime;
    m.size = streamSize(&st, e);
    // Streams only: the root's size is that of the mini stream itself, which lies in regular
    // sectors even when it is small.
    m.mini = e.type == cfb::kTypeStream && inMiniStream(&st, m.size) ? 1 : 0;
  }
}

int32_t buildSectorMap(OLEIo64 *io, OLEAllocator *allocator, OLESectorMap **map) {
  if (map == nullptr)
    return OLEERR_BADARG;
  *map = nullptr;
  CheckState st;
  int32_t status = checkBegin64(io, allocator, &st);
  // A failed begin leaves st holding nothing; every later return has to pass through checkEnd.
  if (status != 0)
    return status;
  int64_t size = 0;
  int64_t sectors = 0;
  // No geometry: the header was not a compound file's, and there is nothing to place.
  if (st.sectorSize == 0 || !fileExtent(st, &size, &sectors)) {
    checkEnd(&st);
    return OLEERR_CORRUPT;
  }
  CheckArray<OLEMapRun> runs;
  CheckArray<OLEMapRun> miniRuns;
  // The header sits at -1, just before sector 0, and its own kind keeps addUnit from merging
  // sector 0 into it.
  bool ok = runs.push(&st, plainRun(-1, 1, OLEMAP_HEADER));
  // When the check stopped early there are no owners to read, so all sectors become one unchecked
  // run.
  if (!st.tablesRead) {
    if (ok && sectors > 0)
      ok = runs.push(&st, plainRun(0, sectors, OLEMAP_UNCHECKED));
  } else {
    ok = ok && mapUnits(&st, false, st.fileSectors, &runs);
    if (ok && st.miniFat != nullptr)
      ok = mapUnits(&st, true, st.miniSectors, &miniRuns);
  }
  // Header, runs, mini runs and entries share one block, laid out in this order; the pointers set
  // below must follow the same order.
  const uint64_t bytes = sizeof(OLESectorMap) +
                         static_cast<uint64_t>(runs.count + miniRuns.count) * sizeof(OLEMapRun) +
                         static_cast<uint64_t>(st.entryCount) * sizeof(OLEMapEntry);
  uint8_t *block = ok ? static_cast<uint8_t *>(checkAlloc(&st, bytes)) : nullptr;
  if (block != nullptr) {
    OLESectorMap *out = reinterpret_cast<OLESectorMap *>(block);
    std::memset(out, 0, sizeof *out);
    out->fileSize = static_cast<uint64_t>(size);
    out->sectorSize = static_cast<uint32_t>(st.sectorSize);
    out->miniSectorSize = 1u << cfb::kMiniSectorShift;
    out->sectorCount = sectors;
    out->miniSectorCount = st.tablesRead ? st.miniSectors : 0;
    // With 512-byte sectors, a file of 1700 bytes has its third sector at 1536, which leaves a
    // tail of 164. A full last sector gives 0.
    const int64_t last = sectors > 0 ? size - sectorOffsetOf(st, sectors - 1) : 0;
    out->tailBytes = last < st.sectorSize ? static_cast<uint32_t>(last) : 0;
    out->runCount = runs.count;
    out->miniRunCount = miniRuns.count;
    out->entryCount = st.entryCount;
    out->runs = reinterpret_cast<OLEMapRun *>(block + sizeof(OLESectorMap));
    out->miniRuns = out->runs + runs.count;
    out->entries = reinterpret_cast<OLEMapEntry *>(out->miniRuns + miniRuns.count);
    std::copy(runs.items, runs.items + runs.count, out->runs);
    std::copy(miniRuns.items, miniRuns.items + miniRuns.count, out->miniRuns);
    fillMapEntries(st, out->entries);
    *map = out;
  }
  status = block != nullptr ? 0 : OLEERR_NOMEMORY;
  // The lists go back through st, so they are released before checkEnd.
  runs.release(&st);
  miniRuns.release(&st);
  checkEnd(&st);
  return status;
}
