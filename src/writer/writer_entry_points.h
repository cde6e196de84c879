// The writer's entry points, and what the interface layer runs for a context's writer when the
// host closes the context or its stream.
#ifndef LMOLEFIO_WRITER_WRITER_ENTRY_POINTS_H
#define LMOLEFIO_WRITER_WRITER_ENTRY_POINTS_H

#include "lmolefio.h"

#include <cstdint>

OLEDocument *OLE_CALL pOLEopenWriter(OLEIoObject *io, OLEHostContext *host, int32_t flags);
int32_t OLE_CALL iOLEopenEntry(OLEDocument *document, const char *path, int32_t type, int32_t mode);
int32_t OLE_CALL iOLEwrite(OLEDocument *document, const void *data, int32_t length);

// Ends the entry being written: 1, or 0 when there was none.
int32_t endWriteEntry(OLEDocument *document);
// Commits (write mode) and destroys the context's writer. Returns 0 when there was no writer or
// the file was written completely, nonzero when the commit or the final flush failed.
int32_t commitWriter(OLEDocument *document);

#endif
