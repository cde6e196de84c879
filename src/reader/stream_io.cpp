// The document's open stream as an I/O object of the host's kind.
//
// A wrapper holds the document, not a stream: every call acts on whatever stream the document has
// open at that moment and shares the document's position.
//
// Several wrappers may exist at once, because the host may still hold one when it asks for the
// next. The newest sits in streamIo, the earlier ones in olderStreamIo (oldest first).
// pOLEfreeStreamIo releases the newest and makes the most recent earlier one the newest, so that
// each pOLEfreeStreamIo undoes one pOLEstreamIo; closing the document releases all that remain.
#include "reader/document.h"

#include <cstring>

namespace {

constexpr uintptr_t kStreamIoTag = 3;
constexpr uintptr_t kStreamIoSubtag = 5;

OLEDocument *ownerOf(OLEIoObject *self) {
  return self == nullptr ? nullptr : static_cast<OLEDocument *>(self->owner);
}

int32_t OLE_CALL streamIoNothing(OLEIoObject *) {
  return 1;
}

int32_t OLE_CALL streamIoRead(OLEIoObject *self, void *buffer, int32_t length) {
  // A negative length would become a huge unsigned one and overrun the caller's buffer.
  if (length <= 0) {
    return 0;
  }
  return lOLEread(ownerOf(self), buffer, static_cast<uint32_t>(length));
}

int32_t OLE_CALL streamIoWrite(OLEIoObject *, const void *, int32_t) {
  return 1;
}

int32_t OLE_CALL streamIoSeek(OLEIoObject *self, int32_t offset, int32_t whence) {
  return lOLEseek(ownerOf(self), offset, whence) != -1 ? 1 : 0;
}

int32_t OLE_CALL streamIoTell(OLEIoObject *self) {
  return lOLEtell(ownerOf(self));
}

int32_t OLE_CALL streamIoExtra(OLEIoObject *, uint32_t, uint32_t) {
  return 0;
}

} // namespace

OLEStreamIo *OLE_CALL pOLEstreamIo(OLEDocument *document) {
  if (document == nullptr) {
    return nullptr;
  }
  auto *wrapper = static_cast<OLEIoObject *>(docAlloc(document, sizeof(OLEIoObject)));
  if (wrapper == nullptr) {
    return nullptr;
  }
  if (document->wrappers.streamIo != nullptr) {
    // Keep the earlier wrapper reachable: append it to a list one longer than before.
    const int32_t count = document->wrappers.olderStreamIoCount;
    const uint64_t bytes = (static_cast<uint64_t>(count) + 1) * sizeof(OLEIoObject *);
    auto *older =
        bytes <= UINT32_MAX
            ? static_cast<OLEIoObject **>(docAlloc(document, static_cast<uint32_t>(bytes)))
            : nullptr;
    if (older == nullptr) {
      docFree(document, wrapper);
      return nullptr;
    }
    if (count > 0) {
      std::memcpy(older, document->wrappers.olderStreamIo,
                  static_cast<size_t>(count) * sizeof(OLEIoObject *));
      docFree(document, document->wrappers.olderStreamIo);
    }
    older[count] = document->wrappers.streamIo;
    document->wrappers.olderStreamIo = older;
    document->wrappers.olderStreamIoCount = count + 1;
  }

  std::memset(wrapper, 0, sizeof(*wrapper));
  wrapper->tag = kStreamIoTag;
  wrapper->subtag = kStreamIoSubtag;
  wrapper->owner = document;
  wrapper->base = document->io;
  wrapper->open = streamIoNothing;
  wrapper->read = streamIoRead;
  wrapper->write = streamIoWrite;
  wrapper->seek = streamIoSeek;
  wrapper->tell = streamIoTell;
  wrapper->close = streamIoNothing;
  wrapper->extra = streamIoExtra;
  document->wrappers.streamIo = wrapper;
  return wrapper;
}

OLEIoObject *OLE_CALL pOLEfreeStreamIo(OLEDocument *document) {
  if (document == nullptr) {
    return nullptr;
  }
  if (document->wrappers.streamIo != nullptr) {
    docFree(document, document->wrappers.streamIo);
    document->wrappers.streamIo = nullptr;
    if (document->wrappers.olderStreamIoCount > 0) {
      document->wrappers.olderStreamIoCount -= 1;
      document->wrappers.streamIo =
          document->wrappers.olderStreamIo[document->wrappers.olderStreamIoCount];
      if (document->wrappers.olderStreamIoCount == 0) {
        docFree(document, document->wrappers.olderStreamIo);
        document->wrappers.olderStreamIo = nullptr;
      }
    }
  }
  return document->io;
}

void releaseStreamIo(OLEDocument *document) {
  if (document == nullptr) {
    return;
  }
  if (document->wrappers.streamIo != nullptr) {
    docFree(document, document->wrappers.streamIo);
    document->wrappers.streamIo = nullptr;
  }
  if (document->wrappers.olderStreamIo != nullptr) {
    for (int32_t i = 0; i < document->wrappers.olderStreamIoCount; ++i) {
      docFree(document, document->wrappers.olderStreamIo[i]);
    }
    docFree(document, document->wrappers.olderStreamIo);
    document->wrappers.olderStreamIo = nullptr;
  }
  document->wrappers.olderStreamIoCount = 0;
}
