// Contexts over an OLEIo64, and the stream handles of the extended interface: several streams
// open at once on one context, each with its own 64-bit position, read through the file model.
#ifndef LMOLEFIO_READER_STREAM_HANDLES_H
#define LMOLEFIO_READER_STREAM_HANDLES_H

#include "lmolefio_ext.h"
#include "reader/document.h"
#include "reader/file_model.h"

#include <cstdint>

struct OLEStream64 {
  OLEDocument *document;
  OLEStream64 *next; // the context's list of open handles
  OLEStream64 *prev;
  StreamCursor cursor;
  uint64_t position;
};

// A reading context over io: the file model with its directory, nothing in OLEFile. 0 with
// *out, or OLEERR_BADARG, OLEERR_NOMEMORY, OLEERR_CORRUPT (not a compound file this library
// reads, or its tables cannot be read).
int32_t openContext64(OLEIo64 *io, OLEAllocator *allocator, OLEDocument **out);

// The context's file model, which every reading context holds from its open (over its 32-bit
// I/O object, with the 22 slots' view of the directory, for a context of the 22 entry points).
// 0, or OLEERR_BADARG (a null context, or one that reads no file).
int32_t contextModel(OLEDocument *document, FileModel **model);

// The header's values, the file's size and the entry count. 0, or as contextModel.
int32_t contextFileInfo(OLEDocument *document, OLEFileInfo *info);

// Releases every open handle and the model (releaseContext calls it).
void releaseModelLink(OLEDocument *document);

int32_t streamHandleOpen(OLEDocument *document, int32_t index, OLEStream64 **out);
int64_t streamHandleRead(OLEStream64 *stream, void *buffer, size_t length);
int64_t streamHandleSeek(OLEStream64 *stream, int64_t offset, int32_t whence);
int64_t streamHandleTell(const OLEStream64 *stream);
int64_t streamHandleSize(const OLEStream64 *stream);
int32_t streamHandleClose(OLEStream64 *stream);
// How the chain of the stream at directory index stands (OLE_CHAIN_*, iOLEextStreamChain).
int32_t streamChainState(OLEDocument *document, int32_t index, int32_t *state);

#endif
