// The document context's memory and its release.
#include "reader/document.h"

void *docAlloc(OLEDocument *document, uint32_t size) {
  return document->allocator->alloc(document->allocator, size);
}

void docFree(OLEDocument *document, void *block) {
  if (block != nullptr)
    document->allocator->free(document->allocator, block);
}

void closeContextIo(OLEDocument *document, int32_t closeIo) {
  if (closeIo == 1 && document->io != nullptr)
    document->io->close(document->io);
}

void releaseContext(OLEDocument *document) {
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
}

void closeContext(OLEDocument *document, int32_t closeIo) {
  closeContextIo(document, closeIo);
  releaseContext(document);
}
