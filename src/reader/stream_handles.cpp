// Contexts over an OLEIo64 and the extended interface's stream handles.
#include "reader/stream_handles.h"

#include "format/compound_file.h"

#include <cstring>

// Opens compound files through a 64-bit I/O object and lets a caller keep several streams of one
// context open, each with its own position. openContext64 hangs the file model on the context's
// modelLink, and the later calls reach it there. Opened handles join a doubly linked list in the
// same modelLink, so that releaseModelLink can close the ones still open before the model goes. A
// handle must not outlive its context, because reads and the close go through the context to the
// model.
int32_t openContext64(OLEIo64 *io, OLEAllocator *allocator, OLEDocument **out) {
  // A call refused here leaves *out untouched; past this test *out stays null until the open has
  // succeeded.
  if (io == nullptr || allocator == nullptr || out == nullptr || io->structSize < 8 ||
      !OLE_IO64_HAS_SLOT(io, read) || !OLE_IO64_HAS_SLOT(io, seek))
    return OLEERR_BADARG;
  *out = nullptr;
  OLEDocument *document = emptyContext(allocator);
  if (document == nullptr)
    return OLEERR_NOMEMORY;
  document->stream.position = -1;
  FileModel *model = nullptr;
  const Status status = modelOpen(ByteSource{io, nullptr}, allocator,
                                  ModelOptions{false, true, false, false, 0}, &model);
  if (status != Status::Ok) {
    // modelLink is filled in only after modelOpen succeeds, so the context closed here was never
    // given a model.
    closeContext(document, 0);
    return errorCode(status);
  }
  document->modelLink.io64 = io;
  document->modelLink.model = model;
  *out = document;
  return 0;
}

int32_t contextModel(OLEDocument *document, FileModel **model) {
  if (document == nullptr)
    return OLEERR_BADARG;
  // A writer's context in write mode reads no file.
  if (document->modelLink.model == nullptr)
    return OLEERR_BADARG;
  *model = document->modelLink.model;
  return 0;
}

// Fills info only once the model is known to exist, so a refused call leaves the caller's
// structure as it was.
int32_t contextFileInfo(OLEDocument *document, OLEFileInfo *info) {
  if (info == nullptr)
    return OLEERR_BADARG;
  FileModel *model = nullptr;
  const int32_t status = contextModel(document, &model);
  if (status != 0)
    return status;
  const HeaderValues &h = model->header;
  std::memset(info, 0, sizeof *info);
  info->fileSize = static_cast<uint64_t>(model->fileSize);
  info->majorVersion = h.majorVersion;
  info->minorVersion = h.minorVersion;
  info->byteOrderMark = h.byteOrderMark;
  info->sectorShift = h.sectorShift;
  info->miniSectorShift = h.miniSectorShift;
  info->miniStreamCutoff = h.miniStreamCutoff;
  info->dirSectorCount = h.dirSectorCount;
  info->fatSectorCount = h.fatSectorCount;
  info->firstDirSector = h.firstDirSector;
  info->firstMiniFatSector = h.firstMiniFatSector;
  info->miniFatSectorCount = h.miniFatSectorCount;
  info->firstDifatSector = h.firstDifatSector;
  info->difatSectorCount = h.difatSectorCount;
  info->transactionSignature = h.transactionSignature;
  info->entryCount = static_cast<uint32_t>(model->directory->count);
  std::memcpy(info->clsid, h.clsid, sizeof info->clsid);
  return 0;
}

// Each close unlinks the head of the list, which moves link.streams on and ends the loop. The
// handles must go before the model, because streamHandleClose hands the model their cursors to
// release. With the pointer cleared, contextModel refuses the context from then on.
void releaseModelLink(OLEDocument *document) {
  OLEModelLink &link = document->modelLink;
  while (link.streams != nullptr)
    streamHandleClose(link.streams);
  modelClose(link.model);
  link.model = nullptr;
}

namespace {

// The model of a reading context in which index is a stream: 0, or the slots' refusals.
int32_t streamModel(OLEDocument *document, int32_t index, FileModel **model) {
  const int32_t status = contextModel(document, model);
  if (status != 0)
    return status;
  // The index is checked before it is used on links, so a bad index is OLEERR_BADARG and a valid
  // one that is no stream is OLEERR_NOTFOUND.
  if (!dirValidIndex(*(*model)->directory, index))
    return OLEERR_BADARG;
  if ((*model)->directory->links[index].type != cfb::kTypeStream)
    return OLEERR_NOTFOUND;
  return 0;
}

} // namespace

int32_t streamHandleOpen(OLEDocument *document, int32_t index, OLEStream64 **out) {
  if (out == nullptr)
    return OLEERR_BADARG;
  *out = nullptr;
  FileModel *model = nullptr;
  int32_t status = streamModel(document, index, &model);
  if (status != 0)
    return status;
  OLEStream64 *stream = static_cast<OLEStream64 *>(docAlloc(document, sizeof(OLEStream64)));
  if (stream == nullptr)
    return OLEERR_NOMEMORY;
  // Zeroing sets position to 0 and prev to null, which marks the handle as the head of the list it
  // joins below.
  std::memset(stream, 0, sizeof *stream);
  status = errorCode(modelStreamOpen(model, index, &stream->cursor));
  if (status != 0) {
    // The handle is not in the list yet, so freeing its memory is enough.
    docFree(document, stream);
    return status;
  }
  stream->document = document;
  stream->next = document->modelLink.streams;
  if (stream->next != nullptr)
    stream->next->prev = stream;
  document->modelLink.streams = stream;
  *out = stream;
  return 0;
}

int64_t streamHandleRead(OLEStream64 *stream, void *buffer, size_t length) {
  if (stream == nullptr || (buffer == nullptr && length > 0))
    return -1;
  // The count fits: no more is read than the stream's chain holds, which lies in the file.
  const int64_t got = modelStreamRead(stream->document->modelLink.model, stream->cursor,
                                      stream->position, buffer, uint64_t{length});
  // Only a positive count moves the position; at 0 or a negative result it stays, so the same read
  // can be repeated.
  if (got > 0)
    stream->position += static_cast<uint64_t>(got);
  return got;
}

// Whence 0, 1 and 2 count from the start, the position and the end. With size 100 and position 40,
// whence 1 accepts offsets from -40 to 60, and whence 2 with -10 gives 90. The end itself is a
// valid target.
int64_t streamHandleSeek(OLEStream64 *stream, int64_t offset, int32_t whence) {
  if (stream == nullptr)
    return -1;
  const uint64_t size = stream->cursor.size;
  uint64_t base = 0;
  switch (whence) {
  case 0:
    break;
  case 1:
    base = stream->position;
    break;
  case 2:
    base = size;
    break;
  default:
    return -1;
  }
  // Inside 0 .. size only, computed without overflow.
  uint64_t target = 0;
  if (offset < 0) {
    // Negating INT64_MIN would overflow, so its magnitude, 2^63, is written out.
    const uint64_t back = offset == INT64_MIN ? uint64_t{1} << 63 : static_cast<uint64_t>(-offset);
    if (back > base)
      return -1;
    target = base - back;
  } else {
    // Compares with the room left after base instead of adding first, so the sum cannot wrap; a
    // base past the end leaves no room.
    if (static_cast<uint64_t>(offset) > size - (base > size ? size : base))
      return -1;
    target = base + static_cast<uint64_t>(offset);
  }
  if (target > size || target > uint64_t{INT64_MAX})
    return -1;
  // The only assignment in a seek, so a refused one keeps the old position.
  stream->position = target;
  return static_cast<int64_t>(target);
}

int64_t streamHandleTell(const OLEStream64 *stream) {
  return stream == nullptr ? -1 : static_cast<int64_t>(stream->position);
}

int64_t streamHandleSize(const OLEStream64 *stream) {
  if (stream == nullptr)
    return -1;
  return static_cast<int64_t>(stream->cursor.size); // below 2^63: see modelStreamOpen
}

int32_t streamHandleClose(OLEStream64 *stream) {
  if (stream == nullptr)
    return OLEERR_BADARG;
  OLEDocument *document = stream->document;
  // A null prev means the handle is the head, so the context's list pointer has to move instead of
  // a neighbour's link.
  if (stream->prev != nullptr)
    stream->prev->next = stream->next;
  else
    document->modelLink.streams = stream->next;
  if (stream->next != nullptr)
    stream->next->prev = stream->prev;
  // The cursor lies inside the handle, so it is released before the handle's memory.
  modelStreamRelease(document->modelLink.model, &stream->cursor);
  docFree(document, stream);
  return 0;
}

int32_t streamChainState(OLEDocument *document, int32_t index, int32_t *state) {
  if (state == nullptr)
    return OLEERR_BADARG;
  FileModel *model = nullptr;
  const int32_t status = streamModel(document, index, &model);
  if (status != 0)
    return status;
  StreamCursor cursor;
  ChainEnd how = ChainEnd::Complete;
  // A chain found broken or cyclic makes the open fail with Corrupt, yet that is the answer sought
  // here, so it becomes a state and the call returns 0. Other failures are returned as errors and
  // leave *state unset. Only a successful open leaves a cursor to release.
  const Status opened = modelStreamOpen(model, index, &cursor, &how);
  if (opened == Status::Ok)
    modelStreamRelease(model, &cursor);
  else if (opened != Status::Corrupt || (how != ChainEnd::Broken && how != ChainEnd::Cycle))
    return errorCode(opened);
  *state = how == ChainEnd::Short    ? OLE_CHAIN_SHORT
           : how == ChainEnd::Broken ? OLE_CHAIN_OUT_OF_RANGE
           : how == ChainEnd::Cycle  ? OLE_CHAIN_LOOP
                                     : OLE_CHAIN_SOUND;
  return 0;
}
