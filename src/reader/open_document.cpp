// The opening sequence: a context, its I/O object opened when asked, then the file model and the
// 22 slots' view of it, everything released again when either fails.
#include "reader/document.h"

#include <cstring>

OLEDocument *emptyContext(OLEAllocator *allocator) {
  OLEDocument *document =
      static_cast<OLEDocument *>(allocator->alloc(allocator, sizeof(OLEDocument)));
  if (document == nullptr)
    return nullptr;
  std::memset(document, 0, sizeof *document);
  document->allocator = allocator;
  return document;
}

OLEDocument *openContext(OLEIoObject *io, OLEAllocator *allocator, int32_t openIo) {
  OLEDocument *document = emptyContext(allocator);
  if (document == nullptr)
    return nullptr;
  document->stream.position = -1;
  document->io = io;
  if ((openIo == 1 && io->open(io) == 0) || loadFile(document) != 0) {
    closeContext(document, openIo == 1 ? 1 : 0);
    return nullptr;
  }
  return document;
}

OLEDocument *OLE_CALL pOLEopen(OLEIoObject *io, OLEAllocator *allocator) {
  if (io == nullptr || allocator == nullptr)
    return nullptr;
  return openContext(io, allocator, 1);
}

OLEDocument *OLE_CALL pOLEclone(OLEDocument *document) {
  if (document == nullptr || document->io == nullptr || document->allocator == nullptr)
    return nullptr;
  return openContext(document->io, document->allocator, 0);
}
