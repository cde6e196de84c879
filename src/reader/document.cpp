// The document context's memory and its release.
#include "reader/document.h"

#include "writer/writer_entry_points.h"

void *docAlloc(OLEDocument *document, uint32_t size) {
  return document->allocator->alloc(document->allocator, size);
}

void docFree(OLEDocument *document, void *block) {
  if (block != nullptr)
    document->allocator->free(document->allocator, block);
}

// Releases everything a context holds, in any state of loading. Returns 1, or 0 when the
// context's writer failed to write its file completely.
int32_t closeContext(OLEDocument *document, int32_t closeIo) {
  if (closeIo == 1 && document->io != nullptr)
    document->io->close(document->io);
  const int32_t committed = document->writer != nullptr ? commitWriter(document) : 0;
  // The host may end a context with a stream or wrappers still open; they go with it.
  releaseChain(document);
  releaseStreamIo(document);
  docFree(document, document->miniContainer);
  docFree(document, document->miniFat);
  if (document->fatSectors != nullptr) {
    for (int32_t i = 0; i < document->fatSectorCount; ++i)
      docFree(document, document->fatSectors[i]);
    docFree(document, document->fatSectors);
  }
  docFree(document, document->dirEntries);
  docFree(document, document);
  return committed == 0 ? 1 : 0;
}

int32_t OLE_CALL iOLEclose(OLEDocument *document) {
  return document == nullptr ? -1 : closeContext(document, 1);
}

int32_t OLE_CALL iOLErelease(OLEDocument *document) {
  return document == nullptr ? -1 : closeContext(document, 0);
}
