// Placeholder until the writer lands: the slots exist and refuse cleanly.
#include "writer/writer_entry_points.h"

#include "reader/document.h"

OLEDocument *OLE_CALL pOLEopenWriter(OLEIoObject *, OLEHostContext *, int32_t) { return nullptr; }

int32_t OLE_CALL iOLEopenEntry(OLEDocument *document, const char *path, int32_t, int32_t) {
  if (document == nullptr || path == nullptr)
    return OLEERR_BADARG;
  return OLEERR_BADSTATE;
}

int32_t OLE_CALL iOLEwrite(OLEDocument *, const void *, int32_t) { return OLEERR_BADARG; }

int32_t commitWriter(OLEDocument *) { return 0; }
