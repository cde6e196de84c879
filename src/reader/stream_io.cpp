// Placeholder until the stream I/O object lands.
#include "reader/document.h"

OLEStreamIo *OLE_CALL pOLEstreamIo(OLEDocument *) { return nullptr; }
OLEIoObject *OLE_CALL pOLEfreeStreamIo(OLEDocument *document) {
  return document == nullptr ? nullptr : document->io;
}
void releaseStreamIo(OLEDocument *) {}
