// The extended table's slots that show where everything in a file lies and what can be taken
// back from it (src/checker/sector_map.h).
#ifndef LMOLEFIO_INTERFACE_FORENSIC_SLOTS_H
#define LMOLEFIO_INTERFACE_FORENSIC_SLOTS_H

#include "lmolefio_ext.h"

// Fills the sector map and recovery slots of table.
void fillForensicSlots(OLEExtInterface *table);

#endif
