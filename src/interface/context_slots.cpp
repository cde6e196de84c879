/*
 * Ends contexts and closes what is open on them by calling the reader and the writer in turn.
 * iOLEclose and iOLErelease share closeDocument and differ only in the closeIo flag.
 * closeStreamOrEntry serves iOLEcloseStream and is also handed to wordPicture.
 */
#include "interface/context_slots.h"

#include "reader/document.h"
#include "writer/writer_entry_points.h"

namespace {

// The steps in this order: the host sees its I/O object closed before the writer's pools go.
int32_t closeDocument(OLEDocument *document, int32_t closeIo) {
  closeContextIo(document, closeIo);
  const Status committed = commitWriter(document->writerLink);
  releaseContext(document);
  return committed == Status::Ok ? 1 : 0;
}

bool closeStreamOrEntry(OLEDocument *document) {
  // An open read stream is closed first and ends the test, so an entry being written then stays
  // open until another call.
  return closeReadStream(document) || endWriteEntry(document->writerLink);
}

} // namespace

int32_t OLE_CALL iOLEclose(OLEDocument *document) {
  return document == nullptr ? -1 : closeDocument(document, 1);
}

int32_t OLE_CALL iOLErelease(OLEDocument *document) {
  return document == nullptr ? -1 : closeDocument(document, 0);
}

int32_t OLE_CALL iOLEcloseStream(OLEDocument *document, const char *) {
  return document != nullptr && closeStreamOrEntry(document) ? 1 : 0;
}

int32_t OLE_CALL iOLEgetWordPicture(OLEDocument *document, int32_t objectNumber, void *target,
                                    int32_t kind) {
  return wordPicture(document, objectNumber, target, kind, closeStreamOrEntry);
}
