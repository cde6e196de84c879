// The property set slots of the extended table: the reader's stream bytes handed to
// src/properties, and its results packed into one block of host memory.
#ifndef LMOLEFIO_INTERFACE_PROPERTY_SLOTS_H
#define LMOLEFIO_INTERFACE_PROPERTY_SLOTS_H

#include "lmolefio_ext.h"

int32_t OLE_CALL iOLEextReadProperties(OLEDocument *document, int32_t index,
                                       OLEAllocator *allocator, OLEProperty **list, int32_t *count);
int32_t OLE_CALL iOLEextParseProperties(const uint8_t *bytes, int32_t size, OLEAllocator *allocator,
                                        OLEProperty **list, int32_t *count);
int32_t OLE_CALL iOLEextWriteProperties(const uint8_t *old, int32_t size,
                                        const OLEProperty *changes, int32_t count,
                                        OLEAllocator *allocator, uint8_t **out, int32_t *outSize);

#endif
