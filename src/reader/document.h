// The document context and every reader operation. Internal: hosts see OLEDocument as opaque.
#ifndef LMOLEFIO_READER_DOCUMENT_H
#define LMOLEFIO_READER_DOCUMENT_H

#include "lmolefio.h"
#include "lmolefio_ext.h"

#include <cstdint>

class OLEWriter;
class OLENode;
struct FileModel;

// One loaded directory entry. Its position in OLEFile::dirEntries is its directory index.
struct OLEDirEntry {
  char name[34]; // up to 33 bytes of name; byte 33 is always 0
  uint8_t type;
  uint8_t nameLength; // strlen of name, measured once at loading for the name searches
  bool beyondReach;   // a stream whose stored size passes 32 bits (4096-byte sectors only)
  int32_t left;
  int32_t right;
  int32_t child;
  int32_t startSector; // -1 unless a stream or root entry
  int32_t size;        // 0 unless a stream or root entry
  // Scratch for bounded tree walks: an entry is visited at most once per walk (walkMark equal to
  // the file's walkEpoch), and walkNext threads the walk's explicit stack.
  uint32_t walkMark;
  int32_t walkNext;
};

// The file as the 22 entry points see it: the file model's header values, its mini FAT decoded
// whole and the 8-bit view of its directory records (file_view.cpp). Fixed from the open on but
// for two pieces of bookkeeping, the walk epoch and the mini stream container's sectors, which
// the first open of a mini stream resolves for every later one.
struct OLEFile {
  uint16_t byteOrder; // 1 little-endian, anything else big-endian
  uint32_t sectorShift;
  uint32_t miniSectorShift;
  int32_t sectorSize;
  int32_t fatEntriesPerSector;
  uint32_t miniStreamCutoff;  // streams smaller than it (compared unsigned) live in the mini stream
  int32_t miniFatSectorCount; // the mini FAT's sectors held (miniFat's length / entries each)
  int32_t fatSectorCount;     // the FAT's sectors the model lists
  // The mini FAT, which the model holds whole (FileModel::heldMiniFat): miniFatSectorCount times
  // fatEntriesPerSector decoded entries, or null. The FAT is read through the model's cache.
  const int32_t *miniFat;
  OLEDirEntry *dirEntries;
  int32_t dirEntryCount;
  int32_t miniStreamStart; // -1 without a root entry
  int32_t *miniContainer;
  int32_t miniContainerCount;
  int32_t miniContainerResolved;
  uint32_t walkEpoch; // see OLEDirEntry::walkMark
};

// The one stream that may be open: its chain table, size and position, and the loop check that
// opening it uses.
struct OLEOpenStream {
  int32_t *chainLow;
  int32_t *chainHigh;
  int32_t chainEntries; // entries in the chain table, the terminator included; 0 when closed
  int32_t streamSize;   // of the stream last opened
  int32_t inMiniStream;
  int32_t position; // -1 in a new context
  int32_t loopCount;
  int32_t loopTargets[128];
  // The first long runs of adjacent sectors the open's walk stored (entries `entry` to entry +
  // count - 1, from sector `sector` on): reading across them looks at no entry of the table.
  struct KnownRun {
    int32_t entry;
    int32_t count;
    int32_t sector;
  } knownRuns[4];
  int32_t knownRunCount;
};

// The I/O objects made over the open stream: the newest, and older ones the host may still hold.
struct OLEStreamWrappers {
  OLEIoObject *streamIo;
  OLEIoObject **olderStreamIo;
  int32_t olderStreamIoCount;
};

// The writer a context made by pOLEopenWriter carries, and the entry being written. Set and used
// only above the reader, which never looks inside.
struct OLEWriterLink {
  OLEWriter *writer;
  OLENode *writeEntry;
};

// The file model (file_model.h) under the context and the extended stream handles open on it.
// Every reading context has its model from the open: one over an OLEIo64 has nothing loaded in
// OLEFile, so that the 22 entry points find no entry in it; one of the 22 entry points holds
// OLEFile as its view of the model.
struct OLEModelLink {
  OLEIo64 *io64; // the host's 64-bit object, or null
  FileModel *model;
  OLEStream64 *streams; // the open handles, a list through OLEStream64::next
};

// A context. Allocated from `allocator` and zero-filled; every block it holds comes from there.
struct OLEDocument {
  OLEIoObject *io; // null in a write-mode context, whose I/O object the writer holds, and in one
                   // over an OLEIo64
  OLEAllocator *allocator;
  OLEFile file;
  OLEOpenStream stream;
  OLEStreamWrappers wrappers;
  OLEWriterLink writerLink;
  OLEModelLink modelLink;
  // OLEERR_CORRUPT once iOLEsearchDir has met a link out of range, else 0. Never reset and read by
  // nothing in the library: the search reports not found, and this keeps the reason for whoever
  // inspects the context (tests, a debugger).
  int32_t lastError;
};

// Status of the opening operations.
constexpr int16_t kOpenOk = 0;
constexpr int16_t kOpenFailed = -1;

// Sizes of the chain table's two parts.
constexpr int32_t kChainLowEntries = 16383;

// --- memory (document.cpp) ---
void *docAlloc(OLEDocument *document, uint32_t size);
void docFree(OLEDocument *document, void *block);

// --- context (document.cpp) ---
// Ending a context, in any state of loading, is two steps: closeContextIo closes the host's I/O
// object when closeIo is 1, then releaseContext frees everything the context holds, the context
// included. closeContext runs both. A context that carries a writer is ended by the interface
// layer, which commits the writer between the two steps.
void closeContextIo(OLEDocument *document, int32_t closeIo);
void releaseContext(OLEDocument *document);
void closeContext(OLEDocument *document, int32_t closeIo);
// Frees the file's tables and directory, whichever of them are present.
void releaseFile(OLEDocument *document);

// --- the file (file_view.cpp) ---
// Opens the context's file model over its I/O object and makes OLEFile its view: header values,
// the mini FAT whole, the directory's entries in 8-bit names. 0, or -1 when the model
// refuses the file or the view's own limits do (table counts and the directory's size in
// signed 16 bits, names of at most 33 bytes, sizes and start sectors as signed 32-bit values).
int32_t loadFile(OLEDocument *document);
// The FAT entry of a sector, from the file model; *ok is 0 (and the sector is returned) for a
// sector the FAT does not cover, every negative number included, and for one whose FAT sector
// cannot be read.
int32_t lookupNext(OLEDocument *document, int32_t sector, int32_t *ok);
// Number of sectors the FAT covers: the bound of every walk through it.
inline int32_t fatEntryCount(const OLEFile &file) {
  return file.fatSectorCount * file.fatEntriesPerSector;
}
// Number of mini sectors the mini FAT covers (0 without one).
inline int32_t miniFatEntryCount(const OLEFile &file) {
  return file.miniFat == nullptr ? 0 : file.miniFatSectorCount * file.fatEntriesPerSector;
}
inline bool validEntryIndex(const OLEFile &file, int32_t index) {
  return index >= 0 && index < file.dirEntryCount;
}
// Starts a new bounded walk over the directory; see OLEDirEntry::walkMark.
void beginWalk(OLEFile &file);
// Marks an entry for the current walk; false when the index is out of range or already marked.
bool markEntry(OLEFile &file, int32_t index);

// --- search and paths (directory_search.cpp) ---
int16_t iOLEsearchDir(OLEDocument *document, const char *name, int16_t storage);
int16_t iOLEchildByName(OLEDocument *document, const char *name, int16_t storage);
int16_t iOLEresolvePath(OLEDocument *document, const OLEPathName *path, int32_t depth);
// The children of storage (a valid index) in stored tree order, from the loaded directory: up to
// capacity indices, *count all of them. Reads nothing.
void listLoadedChildren(OLEDocument *document, int32_t storage, int32_t *indices, int32_t capacity,
                        int32_t *count);
// True for a path that names the root as a whole: no components, or "Root Entry" first.
bool storagePathIgnored(const OLEPathName *path, int32_t depth);
int32_t OLE_CALL iOLEentryType(OLEDocument *document, const OLEPathName *path, int32_t depth,
                               const char *name);
int32_t OLE_CALL iOLEopenStreamPath(OLEDocument *document, const OLEPathName *path, int32_t depth,
                                    const char *name);

// --- stream chains (stream_chain.cpp) ---
int16_t iOLEopenByIndex(int16_t index, OLEDocument *document);
int32_t iOLEcheckLink(OLEOpenStream &stream, int32_t from, int32_t to);
int32_t chainAt(const OLEOpenStream &stream, int32_t index);
void releaseChain(OLEDocument *document);
int32_t OLE_CALL lOLEseek(OLEDocument *document, int32_t lOffset, int32_t iFromWhere);
int32_t OLE_CALL lOLEtell(OLEDocument *document);
int32_t OLE_CALL lOLEread(OLEDocument *document, void *buffer, uint32_t length);
// Closes the open stream; false when none was open (or the context is null).
bool closeReadStream(OLEDocument *document);

// --- lookups (stream_lookup.cpp) ---
extern const char kPresentationStreamName[];
extern const char kMetaStreamName[];
extern const char kPicStreamName[];
int16_t iOLEfindEntry(OLEDocument *document, const char *name, const char *storageName,
                      int32_t anywhere);
int32_t OLE_CALL iOLEopenStream(OLEDocument *document, const char *name);
int32_t OLE_CALL iOLEfindStream(OLEDocument *document, const char *name);
int32_t OLE_CALL iOLEopenSubStream(OLEDocument *document, const char *streamName,
                                   const char *storageName);
int32_t OLE_CALL lOLEopenPicture(OLEDocument *document, const char *storageName, int32_t kind);

// --- listing and snapshot (storage_listing.cpp) ---
int32_t OLE_CALL iOLElistStorage(OLEDocument *document, const OLEPathName *path, int32_t depth,
                                 OLEListEntry **out);
int32_t OLE_CALL iOLEgetTree(OLEDocument *document, OLEAllocator *allocator, OLETreeNode **out);
// The snapshot behind iOLEgetTree: every block from the allocator's alloc, none released (child
// arrays that a larger one replaces stay allocated). *failed receives the node whose children
// were being gathered when an allocation failed, or null.
int32_t buildTree(OLEDocument *document, OLEAllocator *allocator, OLETreeNode **out,
                  OLETreeNode **failed);

// --- stream I/O object (stream_io.cpp) ---
OLEStreamIo *OLE_CALL pOLEstreamIo(OLEDocument *document);
OLEIoObject *OLE_CALL pOLEfreeStreamIo(OLEDocument *document);
void releaseStreamIo(OLEDocument *document);

// --- picture extraction (word_picture.cpp) ---
// Closes what the host has open on a context; false when nothing was open.
using OLEStreamCloser = bool (*)(OLEDocument *document);
// The picture behind iOLEgetWordPicture. setAside is the close that sets the host's open stream
// aside first, the same close that the host's iOLEcloseStream runs, so that on a context with more
// than a read stream to close the layer above decides what closing means.
int32_t wordPicture(OLEDocument *document, int32_t objectNumber, void *target, int32_t kind,
                    OLEStreamCloser setAside);

// --- opening (open_document.cpp) ---
// A zero-filled context over allocator with nothing loaded, no I/O object and position 0: what a
// writer in write mode carries. Null when the allocation fails.
OLEDocument *emptyContext(OLEAllocator *allocator);
OLEDocument *openContext(OLEIoObject *io, OLEAllocator *allocator, int32_t openIo);
OLEDocument *OLE_CALL pOLEopen(OLEIoObject *io, OLEAllocator *allocator);
OLEDocument *OLE_CALL pOLEclone(OLEDocument *document);

#endif
