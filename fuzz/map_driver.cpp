// The sector map and the recovery on any bytes at all, and what they promise.
#include "drivers.h"

#include "lmolefio_ext.h"
#include "support/counting_allocator.h"
#include "support/memory_io64.h"

#include <cstring>
#include <string>
#include <vector>

namespace olefuzz {
namespace {

// Builds a sector map and a recovery list from one input, through the same I/O object and the same
// limited heap, and returns the first broken promise as text, or an empty string. The map is
// checked on its own first: its runs must tile the sectors, and the mini sectors, without gap or
// overlap. The recovery is then checked against that map, so both results must stay alive until
// the checks are over. Only after both are freed is the heap asked for blocks still out.
constexpr size_t kAllocatorLimit = 256u << 20;

// The static table is filled on the first call and shared by later ones; it is zeroed first, so a
// slot that the fill leaves alone is null, not garbage.
const OLEExtInterface &ext() {
  static const OLEExtInterface table = [] {
    OLEExtInterface t;
    std::memset(&t, 0, sizeof t);
    GetOLEExtInterface(&t, sizeof t);
    return t;
  }();
  return table;
}

// Every unit in exactly one run, from first on; false with why.
std::string covers(const OLEMapRun *runs, int32_t count, int64_t first, int64_t units,
                   int32_t entries, const char *what) {
  // next is the one unit the coming run may start at, so a gap, an overlap and a wrong order all
  // fail the same test. With first -1 and 11 units, a run of 1 at -1 and a run of 10 at 0 leave
  // next at 10, which is -1 + 11.
  int64_t next = first;
  for (int32_t i = 0; i < count; ++i) {
    const OLEMapRun &r = runs[i];
    if (r.start != next || r.count <= 0)
      return std::string(what) + ": run " + std::to_string(i) + " starts at " +
             std::to_string(r.start) + ", not " + std::to_string(next);
    // The range test relies on OLEMAP_HEADER and OLEMAP_UNCHECKED being the lowest and highest
    // kinds; a kind added outside them would be refused here.
    if (r.kind < OLEMAP_HEADER || r.kind > OLEMAP_UNCHECKED || r.entry < -1 || r.entry >= entries ||
        r.otherEntry < -1 || r.otherEntry >= entries)
      return std::string(what) + ": run " + std::to_string(i) + " of kind " +
             std::to_string(r.kind) + " names entry " + std::to_string(r.entry);
    next = r.start + r.count;
  }
  // Without this an empty list, or one that stops early, would pass.
  if (next != first + units)
    return std::string(what) + ": the runs end at " + std::to_string(next) + " of " +
           std::to_string(first + units);
  return "";
}

// The use of sector s in the map.
const OLEMapRun *runAt(const OLESectorMap &map, int64_t s) {
  for (int32_t i = 0; i < map.runCount; ++i)
    if (s >= map.runs[i].start && s < map.runs[i].start + map.runs[i].count)
      return &map.runs[i];
  return nullptr;
}

// Every item's extents inside the file and where the map places them.
std::string recoveryHolds(const OLERecovery &r, const OLESectorMap &map, size_t size) {
  for (int32_t i = 0; i < r.itemCount; ++i) {
    const OLERecoverItem &item = r.items[i];
    const std::string name = "item " + std::to_string(i);
    if (item.kind < OLERECOVER_STREAM || item.kind > OLERECOVER_SLACK ||
        item.entry >= r.entryCount || item.firstExtent < 0 || item.extentCount < 0 ||
        item.firstExtent > r.extentCount - item.extentCount)
      return name + ": kind " + std::to_string(item.kind) + ", extents out of the list";
    uint64_t total = 0;
    for (int32_t k = 0; k < item.extentCount; ++k) {
      const OLEExtent &x = r.extents[item.firstExtent + k];
      if (x.offset < 0 || x.length <= 0 || static_cast<uint64_t>(x.offset + x.length) > size)
        return name + ": an extent outside the file";
      total += static_cast<uint64_t>(x.length);
      // Mini items are held only to the file's bounds and the size sum, as the runs looked up
      // below are those of whole sectors. The zero test keeps 0 out of the step and the division.
      if (item.mini || map.sectorSize == 0)
        continue;
      // A stream's bytes lie in its own sectors; space in sectors on no chain.
      for (int64_t at = x.offset; at < x.offset + x.length; at += map.sectorSize) {
        // The header fills the place of sector -1: with 512-byte sectors, offset 0 gives 0 - 1 =
        // -1 and offset 1536 gives 3 - 1 = 2.
        const OLEMapRun *run = runAt(map, at / map.sectorSize - 1);
        const bool stream = item.kind == OLERECOVER_STREAM || item.kind == OLERECOVER_UNREACHABLE ||
                            item.kind == OLERECOVER_SLACK;
        // The kind alone is not enough: the run must also name the item's entry, or another
        // stream's bytes would pass.
        const bool owned = run != nullptr && run->entry == item.entry &&
                           (run->kind == OLEMAP_STREAM || run->kind == OLEMAP_SHARED ||
                            run->kind == OLEMAP_MINISTREAM);
        const bool unowned =
            run != nullptr && (run->kind == OLEMAP_FREE || run->kind == OLEMAP_ORPHAN ||
                               run->kind == OLEMAP_BEYOND || run->kind == OLEMAP_TAIL);
        if (stream && !owned)
          return name + ": a stream's bytes outside its sectors";
        if (!stream && !unowned)
          return name + ": space in a sector a chain owns";
      }
    }
    if (total != item.size)
      return name + ": its size is not its extents'";
  }
  return "";
}

} // namespace

std::string exerciseMap(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  olet::CountingAllocator heap;
  heap.setLimitBytes(kAllocatorLimit);
  olet::MemoryIo64 io(bytes);
  OLESectorMap *map = nullptr;
  const int32_t status = ext().iOLEextSectorMap(io.io(), heap.allocator(), &map);
  std::string failure;
  if (status != 0 && status != OLEERR_CORRUPT && status != OLEERR_NOMEMORY)
    failure = "map: status " + std::to_string(status);
  else if ((status == 0) != (map != nullptr))
    failure = "map: status and result disagree";
  if (failure.empty() && map != nullptr) {
    // The header counts as unit -1, hence sectorCount + 1 units; the mini map has no header and
    // starts at 0.
    failure = covers(map->runs, map->runCount, -1, map->sectorCount + 1, map->entryCount, "map");
    if (failure.empty())
      failure = covers(map->miniRuns, map->miniRunCount, 0, map->miniSectorCount, map->entryCount,
                       "mini map");
    if (failure.empty() && (map->runCount == 0 || map->runs[0].kind != OLEMAP_HEADER))
      failure = "map: the header does not come first";
  }
  // Recovery runs even when the map was refused or failed its checks; the failure.empty() tests
  // below keep the first message.
  OLERecovery *recovery = nullptr;
  const int32_t rstatus = ext().iOLEextRecover(io.io(), heap.allocator(), &recovery);
  if (failure.empty() && rstatus != 0 && rstatus != OLEERR_CORRUPT && rstatus != OLEERR_NOMEMORY)
    failure = "recovery: status " + std::to_string(rstatus);
  // Running out of memory is still allowed here, since the recovery makes its own allocations
  // under the same limit.
  if (failure.empty() && status == 0 && rstatus == OLEERR_CORRUPT)
    failure = "a map, but no recovery";
  if (failure.empty() && recovery != nullptr && map != nullptr)
    failure = recoveryHolds(*recovery, *map, size);
  // These run on the failing paths too. One free per result must give back everything, since its
  // arrays are not freed separately.
  if (map != nullptr)
    heap.allocator()->free(heap.allocator(), map);
  if (recovery != nullptr)
    heap.allocator()->free(heap.allocator(), recovery);
  if (failure.empty() && !heap.allReturned())
    failure = "a block not given back";
  return failure;
}

} // namespace olefuzz
