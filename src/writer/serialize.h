// The tables the commit builds in memory before it writes anything: the FAT and the table of
// entries by directory index (the mini FAT is written from the streams' chains). All come from
// the writer's pool.
#ifndef LMOLEFIO_WRITER_SERIALIZE_H
#define LMOLEFIO_WRITER_SERIALIZE_H

#include <cstdint>

class OLENode;

struct OLEAllocationTables {
  int32_t *fat = nullptr;
  int32_t fatEntries = 0;
  int32_t miniFatEntries = 0;
  OLENode **byIndex = nullptr; // nodeCount + 1 entries, entry 0 unused (the root)
};

#endif
