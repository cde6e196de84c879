// The extended table's slots for changing a file in place (src/update/).
#ifndef LMOLEFIO_INTERFACE_UPDATE_SLOTS_H
#define LMOLEFIO_INTERFACE_UPDATE_SLOTS_H

#include "lmolefio_ext.h"

// Fills the update slots of table.
void fillUpdateSlots(OLEExtInterface *table);

#endif
