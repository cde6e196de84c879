// The document context's memory and its release.
#include "reader/document.h"
#include "reader/stream_handles.h"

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
  releaseModelLink(document); // before the file: the model reads links from its tables
  releaseFile(document);
  docFree(document, document);
}

void releaseFile(OLEDocument *document) {
  OLEFile &file = document->file;
  docFree(document, file.miniContainer);
  docFree(document, file.dirEntries);
  file.miniContainer = nullptr;
  file.miniFat = nullptr;
  file.dirEntries = nullptr;
}

void closeContext(OLEDocument *document, int32_t closeIo) {
  closeContextIo(document, closeIo);
  releaseContext(document);
}
