// The text slots of the extended table: the library's UTF-8 codec and its names of code pages,
// for hosts (and the C++ interface) that see only the public headers.
#ifndef LMOLEFIO_INTERFACE_TEXT_SLOTS_H
#define LMOLEFIO_INTERFACE_TEXT_SLOTS_H

#include "lmolefio_ext.h"

// Fills the text slots of table.
void fillTextSlots(OLEExtInterface *table);

#endif
