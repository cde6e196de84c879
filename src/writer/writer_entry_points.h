// The writer's entry points, and what the interface layer runs for a context's writer when the
// host closes the context or its stream.
#ifndef LMOLEFIO_WRITER_WRITER_ENTRY_POINTS_H
#define LMOLEFIO_WRITER_WRITER_ENTRY_POINTS_H

#include "format/status.h"
#include "lmolefio.h"
#include "lmolefio_ext.h"
#include "reader/document.h"

#include <cstdint>

// A context writing a new file through io or io64 (exactly one of them), with the writer's flags
// (create bit required) as given, version 4 included; null on any failure, nothing left open.
OLEDocument *openNewWriter(OLEIoObject *io, OLEIo64 *io64, OLEHostContext *host, uint32_t flags);
OLEDocument *OLE_CALL pOLEopenWriter(OLEIoObject *io, OLEHostContext *host, int32_t flags);
int32_t OLE_CALL iOLEopenEntry(OLEDocument *document, const char *path, int32_t type, int32_t mode);
int32_t OLE_CALL iOLEwrite(OLEDocument *document, const void *data, int32_t length);

// Ends the entry being written; false when there was none.
bool endWriteEntry(OLEWriterLink &link);
// Commits (write mode) and destroys the context's writer. Ok when there was no writer or the file
// was written completely; otherwise the first failure of the commit or of the final flush.
Status commitWriter(OLEWriterLink &link);

#endif
