/*
 * lmolefio.h - the only header a host needs.
 *
 * The library reads and writes compound files (the OLE2 structured storage format). A host calls
 * GetOLEInterface once to fill an OLEInterface table and then reaches everything through it.
 *
 * Resources. All file I/O goes through OLEIoObject records that the host lends; the one file the
 * library opens itself is the picture file that iOLEgetWordPicture writes. The reader takes every
 * block from the OLEAllocator it is given and owns no heap. The writer (pOLEopenWriter) takes its
 * context from the host context's allocator and its names, stream data and tables from pools that
 * the host context makes, each released whole; its objects themselves (the writer, one per entry,
 * the header image and the output buffer) come from the C++ runtime heap (new and delete). The
 * library keeps no global state and starts no threads: contexts that share no host object may be
 * used on separate threads; one context serves one call at a time.
 *
 * Names. Entry names are 8-bit strings, NUL-terminated: a stored name gives one byte per UTF-16
 * unit (its low byte), and a written name turns each byte into one unit. Names are compared
 * byte for byte, case-sensitively, except that the writer refuses a second name among siblings
 * that differs from the first only in the case of ASCII letters. Some stream names begin with a
 * control byte, for example "\005SummaryInformation" and "\003META".
 *
 * Paths. The reading slots 15 to 17 take a storage path as an array of OLEPathName slots, one
 * storage name each, from the root down, plus a depth; the root itself is not a component (a
 * depth below 1, a null path or a first component "Root Entry" all name the root). The writer's
 * iOLEopenEntry takes a full path as one string of names separated by backslashes ('\\' in C),
 * from the root down, a leading backslash optional: "ObjectPool\\_1\\\003META".
 *
 * Binary layout. On 32-bit x86 every record has the exact byte layout the host application was
 * built against: OLEIoObject is 68 bytes, OLEAllocator 16, OLEHostContext has its allocator at
 * byte 132 and its pool slots at bytes 1392 and 1396, OLEListEntry is 44 bytes, OLETreeNode 60,
 * OLEPathName 36 and OLEInterface 88. On 64-bit systems every 32-bit word of a host record
 * becomes one pointer-sized word; OLEListEntry and OLEPathName keep their byte layouts and
 * OLETreeNode keeps its field order with natural alignment.
 *
 * Compiles as C and as C++.
 */
#ifndef LMOLEFIO_H
#define LMOLEFIO_H

#include <stddef.h>
#include <stdint.h>

/* Every entry point and every function slot of a host record uses this convention: stdcall on
 * 32-bit x86 (Windows and Linux i386), the platform default elsewhere. */
#if defined(_M_IX86) || defined(__i386__)
#if defined(_MSC_VER)
#define OLE_CALL __stdcall
#else
#define OLE_CALL __attribute__((stdcall))
#endif
#else
#define OLE_CALL
#endif

/* The export. On Windows the module exports GetOLEInterface through its .def file (by name and as
 * ordinal 26); on other systems the shared object makes it its only visible symbol. */
#if defined(_WIN32)
#define LMOLEFIO_API
#elif defined(LMOLEFIO_BUILDING) && (defined(__GNUC__) || defined(__clang__))
#define LMOLEFIO_API __attribute__((visibility("default")))
#else
#define LMOLEFIO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes: 0 is success. */
enum {
  OLEERR_NOMEMORY = 2, /* an allocator, pool or the runtime heap gave nothing */
  OLEERR_CORRUPT = 4,  /* a directory link out of range (recorded in the context only) */
  OLEERR_BADSTATE = 6, /* not possible in the present state */
  OLEERR_IOOPEN = 14,  /* the output I/O object cannot be used for writing */
  OLEERR_WRITE = 16,   /* the output I/O object has no write slot, or its write failed */
  OLEERR_BADARG = 34   /* a null or out-of-range argument */
};

/* Directory entry types. */
enum { OLE_TYPE_EMPTY = 0, OLE_TYPE_STORAGE = 1, OLE_TYPE_STREAM = 2, OLE_TYPE_ROOT = 5 };

/* Picture kinds of iOLEgetWordPicture and lOLEopenPicture. Only OLE_PICTURE_META is told apart:
 * every other kind selects the PIC stream (iOLEgetWordPicture) or the presentation stream
 * (lOLEopenPicture), and the two names below are the ones to pass for that. */
enum { OLE_PICTURE_PIC = 0, OLE_PICTURE_PRESENTATION = 0, OLE_PICTURE_META = 3 };

/* Sizes and limits, in bytes (one byte per character of a name). */
enum {
  OLE_NAME_MAX = 31,          /* characters of a name the writer keeps; it cuts longer ones */
  OLE_WRITER_PATH_MAX = 1023, /* characters of a full path that iOLEopenEntry reads */
  OLE_NAME_FIELD_SIZE = 36,   /* bytes of OLEPathName, OLEListEntry and OLETreeNode names */
  OLE_PIC_SIZE = 76           /* bytes of the PIC stream that iOLEgetWordPicture copies */
};

/* pOLEopenWriter flags: 0 opens an existing file to find its entries by path; bit 0 creates one.
 * With bit 0: COMPACT, the fewest table sectors; WRITE_THROUGH, data out as it comes (seekable). */
enum { OLE_WRITER_READ = 0, OLE_WRITER_CREATE = 1 };
enum { OLE_WRITER_COMPACT = 2, OLE_WRITER_WRITE_THROUGH = 4 };

/* iOLEopenEntry modes. */
enum { OLE_ENTRY_OPEN = 0, OLE_ENTRY_CREATE = 1 };

typedef struct OLEIoObject OLEIoObject;
typedef struct OLEAllocator OLEAllocator;
typedef struct OLEHostContext OLEHostContext;
typedef struct OLEDocument OLEDocument; /* opaque */

/* A host I/O object. Words marked host are the host's own: the library neither reads nor writes
 * them (the I/O objects the library builds itself fill them as noted). */
struct OLEIoObject {
  uintptr_t tag;       /* host; 3 in the library's own objects */
  uintptr_t subtag;    /* host; 5 in the library's own objects */
  uintptr_t hostWord2; /* host */
  uintptr_t hostWord3; /* host */
  void *owner;         /* host; the document read, in the library's own objects */
  uintptr_t hostWord5; /* host */
  void *base;          /* host; the document's own I/O object, in the library's own objects */
  uintptr_t hostWord7; /* host */
  /* Nonzero when the object is ready for use. */
  int32_t(OLE_CALL *open)(OLEIoObject *self);
  /* Reads up to length bytes at the current position; returns the count read. */
  int32_t(OLE_CALL *read)(OLEIoObject *self, void *buffer, int32_t length);
  /* Writes length bytes at the current position; nonzero on success. May be null in an object
   * whose open fills it in. */
  int32_t(OLE_CALL *write)(OLEIoObject *self, const void *buffer, int32_t length);
  /* whence 0 from the start, 1 from the current position, 2 from the end; nonzero on success. */
  int32_t(OLE_CALL *seek)(OLEIoObject *self, int32_t offset, int32_t whence);
  /* The current position in bytes from the start. */
  int32_t(OLE_CALL *tell)(OLEIoObject *self);
  /* Its result is not used. */
  int32_t(OLE_CALL *close)(OLEIoObject *self);
  /* Never called by the library; does nothing in the library's own objects. */
  int32_t(OLE_CALL *extra)(OLEIoObject *self, uint32_t a, uint32_t b);
  uintptr_t hostWord15; /* host */
  uintptr_t hostWord16; /* host */
};

/* A host allocator. A pool is an allocator of which the library calls only alloc. */
struct OLEAllocator {
  uintptr_t hostWord0; /* host */
  void *(OLE_CALL *alloc)(OLEAllocator *self, uint32_t size);
  int32_t(OLE_CALL *free)(OLEAllocator *self, void *block);
  void *(OLE_CALL *realloc)(OLEAllocator *self, void *block, uint32_t size);
};

/* The host context given to pOLEopenWriter. The library touches only the embedded allocator and
 * the two pool slots; every other word belongs to the host. */
struct OLEHostContext {
  uintptr_t hostWords0[33];
  OLEAllocator allocator;
  uintptr_t hostWords37[311];
  /* Called as poolCreate(host, 4096, 0, &status); returns a new pool or null. */
  OLEAllocator *(OLE_CALL *poolCreate)(OLEHostContext *host, int32_t chunkSize, int32_t flags,
                                       int32_t *status);
  /* Releases a pool and every block taken from it. */
  int32_t(OLE_CALL *poolDestroy)(OLEHostContext *host, OLEAllocator *pool);
};

/* One storage name of a storage path; a path is an array of these plus a depth. The name is
 * NUL-terminated, or fills all OLE_NAME_FIELD_SIZE bytes. */
typedef struct OLEPathName {
  char name[OLE_NAME_FIELD_SIZE];
} OLEPathName;

/* One record of a storage listing. */
typedef struct OLEListEntry {
  char name[OLE_NAME_FIELD_SIZE]; /* at most 35 bytes, NUL-terminated, zero-padded */
  uint32_t type;                  /* OLE_TYPE_STORAGE or OLE_TYPE_STREAM (as stored) */
  uint32_t size;                  /* bytes of a stream; 0 for a storage */
} OLEListEntry;

/* One node of a directory snapshot. */
typedef struct OLETreeNode OLETreeNode;
struct OLETreeNode {
  char name[OLE_NAME_FIELD_SIZE]; /* NUL-terminated, zero-padded */
  uint32_t type;                  /* OLE_TYPE_*, as stored; OLE_TYPE_ROOT for the top node */
  uint32_t size;                  /* bytes of a stream; 0 for the top node */
  uint32_t entryIndex;            /* the entry's directory index; 0 for the top node */
  uint32_t childCount;
  OLETreeNode **children; /* childCount pointers, or null */
  OLETreeNode *parent;    /* null for the top node */
};

/* The I/O object the library builds over a context's open stream. */
typedef OLEIoObject OLEStreamIo;

/* The table of entry points, slot k at word k; GetOLEInterface fills it. Slots 0, 1 and 18 make a
 * context; every other slot takes one and must not be called after slot 8 or 9 ended it. The
 * usual road: open (0 or 18), open a stream (2 to 4, 14 or 15), read it (5 to 7, or 11), close it
 * (10), close the context (8 or 9). Strings are NUL-terminated 8-bit names (see Names above). */
typedef struct OLEInterface {
  /* 0. Opens the compound file that io reads: calls io->open once, then loads the header, the
   * allocation tables and the directory, which stay fixed for the life of the context. Returns
   * the new context, or null when io or allocator is null, the context cannot be allocated, open
   * returns 0, or the file is not a compound file the library can read. After a failure nothing
   * stays allocated, and io->close has been called once (also when open failed), unless the very
   * first allocation failed. io and allocator belong to the host and must outlive the context;
   * every block the context holds comes from allocator and goes back to it on close. */
  OLEDocument *(OLE_CALL *pOLEopen)(OLEIoObject *io, OLEAllocator *allocator);
  /* 1. A second, independent context over the same I/O object and allocator: it loads the file
   * again into tables of its own and never calls open or close. Null for a null context, a
   * context without an I/O object (a writer's context in create mode), and on the failures of
   * pOLEopen. End a clone with iOLErelease: iOLEclose would close the I/O object its parent
   * still reads. Every read seeks first, so a clone and its parent may be used in turn. */
  OLEDocument *(OLE_CALL *pOLEclone)(OLEDocument *context);
  /* 2. Opens the stream name among the root storage's children and positions it at 0. When the
   * root's child tree does not lead to name, the first entry of that name anywhere in the
   * directory is taken instead. Returns 1 when the stream is open, 0 otherwise (no such entry,
   * not a stream, a damaged chain, no memory, a null argument). A context has at most one open
   * stream: close it with iOLEcloseStream before the next open, by any slot. */
  int32_t(OLE_CALL *iOLEopenStream)(OLEDocument *context, const char *name);
  /* 3. Opens the first stream named name in directory order, in whatever storage, at 0. 1 or 0
   * as iOLEopenStream. */
  int32_t(OLE_CALL *iOLEfindStream)(OLEDocument *context, const char *name);
  /* 4. Opens streamName among the children of the first entry named storageName (in directory
   * order, whatever its type), at 0, with the same fallback as iOLEopenStream. A null
   * storageName makes it iOLEopenStream. 1 or 0 as iOLEopenStream. */
  int32_t(OLE_CALL *iOLEopenSubStream)(OLEDocument *context, const char *streamName,
                                       const char *storageName);
  /* 5. Moves the open stream's position: iFromWhere 0 from the start, 1 from the position, 2
   * from the end. A position before 0 or past the end is clamped to it. Returns the new
   * position, or -1 for another iFromWhere (position unchanged), no open stream, or when the I/O
   * object's seek fails or the position has no sector in a damaged file (position changed). */
  int32_t(OLE_CALL *lOLEseek)(OLEDocument *context, int32_t lOffset, int32_t iFromWhere);
  /* 6. The position in the open stream (still the last one after iOLEcloseStream); -1 in a new
   * context before any stream was positioned, and for a null context. */
  int32_t(OLE_CALL *lOLEtell)(OLEDocument *context);
  /* 7. Reads up to length bytes at the position into buffer and advances the position. Returns
   * the count read: fewer than length at the end of the stream, 0 at its end, without an open
   * stream or for a null argument. A failed seek or short read of the I/O object ends the read
   * early, and the count then covers only the pieces read whole. */
  int32_t(OLE_CALL *lOLEread)(OLEDocument *context, void *buffer, uint32_t length);
  /* 8. Ends the context: calls the I/O object's close (first of all), then, for a writer's
   * context, writes the file (create mode) and releases the writer, then frees every block the
   * context holds, an open stream and stream I/O objects included. Returns 1; 0 when a writer
   * could not write its file completely (out of memory, or the output's write failed); -1 for a
   * null context. The context no longer exists afterwards, whatever the result. */
  int32_t(OLE_CALL *iOLEclose)(OLEDocument *context);
  /* 9. iOLEclose without the I/O object's close: the host closes it (what a clone needs). The
   * output of a writer in create mode is closed all the same, once the file is written. Results
   * as iOLEclose. */
  int32_t(OLE_CALL *iOLErelease)(OLEDocument *context);
  /* 10. Closes the open stream (name is not used). Returns 1 when it closed one; in a writer's
   * context without an open stream it ends the entry being written instead (also 1). 0 when
   * there was nothing to close, or for a null context. */
  int32_t(OLE_CALL *iOLEcloseStream)(OLEDocument *context, const char *name);
  /* 11. A new I/O object over the context's open stream, for code that reads through I/O
   * objects: its read, seek and tell are lOLEread, lOLEseek (1 or 0) and lOLEtell on whatever
   * stream the context has open at the call, sharing its position; open, write and close return
   * 1 and do nothing. Allocated from the context's allocator; null when that fails. A second
   * call while one exists stacks the new one on top. */
  OLEStreamIo *(OLE_CALL *pOLEstreamIo)(OLEDocument *context);
  /* 12. Frees the newest I/O object made by pOLEstreamIo, if any (the one before it becomes the
   * newest), and returns the context's own I/O object (null for a writer's context in create
   * mode, or a null context). Those left when the context closes go with it. */
  OLEIoObject *(OLE_CALL *pOLEfreeStreamIo)(OLEDocument *context);
  /* 13. The picture of embedded object objectNumber of a word-processing document, whose
   * storage is named "_" and the number in decimal ("_7", "_-3"). The host must have the root's
   * "WordDocument" stream open (iOLEopenStream); the call sets it aside and opens it again at
   * the same position before it returns.
   * - kind OLE_PICTURE_META: target is a file name (char *). The file is created or replaced
   *   through the operating system and receives the META stream's picture data: the stream after
   *   its header, whose 16-bit little-endian length counts its own 2 bytes. A short write to the
   *   file ends the copy without failing the call.
   * - any other kind (OLE_PICTURE_PIC): target is a buffer of at least OLE_PIC_SIZE bytes, which
   *   receives the first OLE_PIC_SIZE bytes of the PIC stream.
   * Returns 1 when every step succeeded; 0 otherwise (the file cannot be created, which returns
   * before the open stream is touched; no such object or stream; a PIC stream shorter than
   * OLE_PIC_SIZE; "WordDocument" cannot be opened again). */
  int32_t(OLE_CALL *iOLEgetWordPicture)(OLEDocument *context, int32_t objectNumber, void *target,
                                        int32_t kind);
  /* 14. Opens, at 0, the META stream (kind OLE_PICTURE_META) or the presentation stream
   * "\002OlePres000" (any other kind, OLE_PICTURE_PRESENTATION) of the first entry named
   * storageName. Returns the context's stream size after the attempt: the size of the entry that
   * the open examined (also when it then failed), or, when no entry was reached, the size left
   * by the last open (0 in a new context). The result does not say whether a stream is open. */
  int32_t(OLE_CALL *lOLEopenPicture)(OLEDocument *context, const char *storageName, int32_t kind);
  /* 15. Opens the stream name inside the storage that path and depth name (see Paths above), at
   * 0. Only the storages' own child trees are searched, with no fallback. 1 opened, 0 not. */
  int32_t(OLE_CALL *iOLEopenStreamPath)(OLEDocument *context, const OLEPathName *path,
                                        int32_t depth, const char *name);
  /* 16. The type (OLE_TYPE_*, as stored, 0 to 255) of the entry name inside the storage that
   * path and depth name; 0 when there is none, which an entry of stored type 0 also gives. With a
   * path that names the root and the empty name: the root's own type. */
  int32_t(OLE_CALL *iOLEentryType)(OLEDocument *context, const OLEPathName *path, int32_t depth,
                                   const char *name);
  /* 17. Lists the children of the storage that path and depth name, in the order of its child
   * tree (each entry after its left subtree, before its right one). The root is not listed this
   * way (a path that names it gives 0): iOLEgetTree covers it. Returns the number n of records
   * and stores in *out one block of n OLEListEntry records; 0 when there is nothing to list (no
   * such storage, the root, an empty storage, a null argument), -1 when memory runs out; *out is
   * written only when the result is positive. The block belongs to the caller, who frees it with
   * the context's allocator: the one given to pOLEopen, or the host context's embedded allocator
   * for a writer's context. It may outlive the context. */
  int32_t(OLE_CALL *iOLElistStorage)(OLEDocument *context, const OLEPathName *path, int32_t depth,
                                     OLEListEntry **out);
  /* 18. A context with a writer. flags (OLE_WRITER_*):
   * - OLE_WRITER_CREATE: a new, empty compound file, laid out and written to io when the context
   *   is closed. io is taken now: when its write slot is null, its open is called and must fill
   *   it in. Entries are made with iOLEopenEntry and filled with iOLEwrite; io is closed after
   *   the file is written (by iOLEclose and iOLErelease alike). Added to it, OLE_WRITER_COMPACT
   *   lays the file out in the fewest table sectors, and OLE_WRITER_WRITE_THROUGH sends the data
   *   of large streams to io as it comes, the header last, when io can seek and tell and starts
   *   at position 0 (otherwise the file is written as without it, with the same result); other
   *   bits are ignored.
   * - OLE_WRITER_READ: opens the existing file that io reads, as pOLEopen does, so that
   *   iOLEopenEntry with OLE_ENTRY_OPEN finds streams by full path; every reading slot works too.
   * - other values with bit 0 clear are refused.
   * Returns the context, or null when io or host is null, host has no poolCreate or poolDestroy,
   * flags are refused, io cannot be written (create mode) or read (read mode), or memory runs
   * out; whatever was made is released, io closed if it had been taken. The context comes from
   * host->allocator; see Resources above for the writer's memory. */
  OLEDocument *(OLE_CALL *pOLEopenWriter)(OLEIoObject *io, OLEHostContext *host, int32_t flags);
  /* 19. In a writer's context, by full path (see Paths above; only the first
   * OLE_WRITER_PATH_MAX characters count and every name is cut to OLE_NAME_MAX characters):
   * - mode OLE_ENTRY_CREATE (create mode): makes a storage (type OLE_TYPE_STORAGE) or a stream
   *   (OLE_TYPE_STREAM) inside an existing storage, parents before children. The new entry is
   *   the entry being written, which iOLEwrite appends to, until the next iOLEopenEntry or
   *   iOLEcloseStream. Returns 0; OLEERR_BADSTATE for a context in read mode, a missing parent
   *   storage, or a name already present among its siblings (the case of ASCII letters aside);
   *   OLEERR_BADARG for another type; OLEERR_NOMEMORY.
   * - mode OLE_ENTRY_OPEN (read mode): opens the stream at path as the context's open stream, at
   *   0. Returns 0; OLEERR_BADSTATE when there is no entry at path or the first seek failed; -1
   *   when the entry cannot be opened as a stream (a storage, a damaged chain, create mode).
   * Either mode: OLEERR_BADARG for a null context or path or another mode (which leaves the
   * entry being written as it was), OLEERR_BADSTATE for a context without a writer. */
  int32_t(OLE_CALL *iOLEopenEntry)(OLEDocument *context, const char *path, int32_t type,
                                   int32_t mode);
  /* 20. Appends length bytes from data to the entry being written; the bytes are copied and
   * held until the file is written on close (with OLE_WRITER_WRITE_THROUGH, those of streams at
   * or above the mini stream cutoff go out in whole sectors as they come). Returns 0 (also for
   * length 0 or null data); OLEERR_BADARG for a null context, no entry being written, no writer, a
   * negative length, or when the stream, or all streams together, would pass 2^31 - 1 bytes (in
   * a version 4 context of pOLEextOpenWriter64, the bound OLE_WRITER_VERSION4 of lmolefio_ext.h
   * gives); OLEERR_BADSTATE when the entry is a storage; OLEERR_NOMEMORY; with write-through,
   * OLEERR_WRITE from the first failed write to io on. */
  int32_t(OLE_CALL *iOLEwrite)(OLEDocument *context, const void *data, int32_t length);
  /* 21. A snapshot of the whole directory as a tree of OLETreeNode records. *out receives the top
   * node (the root: type OLE_TYPE_ROOT, size 0, entry index 0); each node's children array
   * lists its childCount children in pre-order of the storage's child tree (the top entry, then
   * its left subtree, then its right one), which differs from iOLElistStorage's order. Returns
   * 0; OLEERR_BADARG for a null argument or a context without a directory (a writer's context in
   * create mode), with nothing allocated and *out untouched; OLEERR_NOMEMORY when an allocation
   * fails: the snapshot is then incomplete (*out is the top node, or null when that failed, and
   * a node's childCount may exceed the children filled in): dispose of it, do not walk it.
   * Ownership: every node and children array comes from allocator and belongs to the caller.
   * The library calls only allocator->alloc, never its free or realloc, and keeps no block:
   * when a storage has more than 256 children its children array is replaced by a larger one
   * and the replaced array stays allocated, reachable from nothing. So take a snapshot from a
   * pool and destroy the pool to dispose of it; with a heap, free nodes and arrays by walking the
   * tree and accept that replaced arrays are lost. Scratch memory comes from the context's own
   * allocator and is given back before the call returns. */
  int32_t(OLE_CALL *iOLEgetTree)(OLEDocument *context, OLEAllocator *allocator, OLETreeNode **out);
} OLEInterface;

/* Fills the 22 slots of table (writable memory for 22 pointers) and returns it. Cannot fail; every
 * call writes the same addresses. */
LMOLEFIO_API OLEInterface *OLE_CALL GetOLEInterface(OLEInterface *table);

#ifdef __cplusplus
}
#endif

#endif /* LMOLEFIO_H */
