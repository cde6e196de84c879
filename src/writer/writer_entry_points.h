// The writer's entry points and the commit that closing a context runs.
#ifndef LMOLEFIO_WRITER_WRITER_ENTRY_POINTS_H
#define LMOLEFIO_WRITER_WRITER_ENTRY_POINTS_H

#include "lmolefio.h"

#include <cstdint>

OLEDocument *OLE_CALL pOLEopenWriter(OLEIoObject *io, OLEHostContext *host, int32_t flags);
int32_t OLE_CALL iOLEopenEntry(OLEDocument *document, const char *path, int32_t type, int32_t mode);
int32_t OLE_CALL iOLEwrite(OLEDocument *document, const void *data, int32_t length);

// Commits (write mode) and destroys the context's writer. Returns 0 when there was no writer or
// the file was written completely, nonzero when the commit or the final flush failed.
int32_t commitWriter(OLEDocument *document);

#endif
