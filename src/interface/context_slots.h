// The slots whose work spans reader and writer: ending a context and closing what the host has
// open on it. The reader knows nothing of the writer; these send each step to the layer it
// belongs to.
#ifndef LMOLEFIO_INTERFACE_CONTEXT_SLOTS_H
#define LMOLEFIO_INTERFACE_CONTEXT_SLOTS_H

#include "lmolefio.h"

#include <cstdint>

// -1 for a null context. Otherwise the context ends: its I/O object is closed (iOLEclose only),
// its writer, if any, commits and goes (in write mode the file is written and the writer's I/O
// object closed), and its tables and memory are released. 1, or 0 when the writer's file was not
// written completely.
int32_t OLE_CALL iOLEclose(OLEDocument *document);
int32_t OLE_CALL iOLErelease(OLEDocument *document);
// Closes the open stream; with none open, ends the entry being written. 1, or 0 when there was
// neither (or the context is null).
int32_t OLE_CALL iOLEcloseStream(OLEDocument *document, const char *name);
// The picture of an embedded object; the host's open stream is set aside as iOLEcloseStream
// closes it.
int32_t OLE_CALL iOLEgetWordPicture(OLEDocument *document, int32_t objectNumber, void *target,
                                    int32_t kind);

#endif
