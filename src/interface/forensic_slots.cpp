// The sector map and the recovery on the extended table.
#include "interface/forensic_slots.h"

#include "checker/sector_map.h"

#include <cstddef>

// Connects two entries of the extended table to buildSectorMap and buildRecovery, with arguments
// and result codes passed through unchanged. The assertions stop the build when a checked record
// changes size or a checked field moves, because a host compiled against the old layout would read
// wrong bytes.
static_assert(sizeof(OLEMapRun) == 40, "OLEMapRun has one layout everywhere");
static_assert(sizeof(OLEMapEntry) == 136, "OLEMapEntry has one layout everywhere");
static_assert(offsetof(OLEMapEntry, size) == 88);
static_assert(offsetof(OLEMapEntry, modifiedTime) == 128);
static_assert(sizeof(OLEExtent) == 16, "OLEExtent has one layout everywhere");
static_assert(sizeof(OLERecoverItem) == 56, "OLERecoverItem has one layout everywhere");
static_assert(offsetof(OLERecoverItem, size) == 32);

namespace {

int32_t OLE_CALL iOLEextSectorMap(OLEIo64 *io, OLEAllocator *allocator, OLESectorMap **map) {
  return buildSectorMap(io, allocator, map);
}

int32_t OLE_CALL iOLEextRecover(OLEIo64 *io, OLEAllocator *allocator, OLERecovery **recovery) {
  return buildRecovery(io, allocator, recovery);
}

} // namespace

// Sets these two slots and leaves the rest of the table as it was.
void fillForensicSlots(OLEExtInterface *table) {
  table->iOLEextSectorMap = iOLEextSectorMap;
  table->iOLEextRecover = iOLEextRecover;
}
