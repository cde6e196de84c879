/*
 * lmolefio.h - the only header a host needs.
 *
 * The library reads and writes compound files (the OLE2 structured storage format). A host calls
 * GetOLEInterface once to fill an OLEInterface table and then reaches everything through it. All
 * I/O goes through OLEIoObject records and all memory through OLEAllocator records that the host
 * lends; the library owns no file and no heap of its own (picture extraction writes one file).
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

/* iOLEgetWordPicture and lOLEopenPicture: kind 3 selects the META stream; any other kind the PIC
 * stream (picture) or the presentation stream (open picture). */
enum { OLE_PICTURE_META = 3 };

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

/* One storage name of a storage path; a path is an array of these plus a depth. */
typedef struct OLEPathName {
  char name[36];
} OLEPathName;

/* One record of a storage listing. */
typedef struct OLEListEntry {
  char name[36]; /* at most 35 bytes, NUL-terminated */
  uint32_t type;
  uint32_t size;
} OLEListEntry;

/* One node of a directory snapshot. */
typedef struct OLETreeNode OLETreeNode;
struct OLETreeNode {
  char name[36];
  uint32_t type;
  uint32_t size;
  uint32_t entryIndex;
  uint32_t childCount;
  OLETreeNode **children; /* childCount pointers, or null */
  OLETreeNode *parent;    /* null for the root */
};

/* The I/O object the library builds over a context's open stream. */
typedef OLEIoObject OLEStreamIo;

/* The table of entry points, slot k at word k. */
typedef struct OLEInterface {
  OLEDocument *(OLE_CALL *pOLEopen)(OLEIoObject *io, OLEAllocator *allocator);
  OLEDocument *(OLE_CALL *pOLEclone)(OLEDocument *context);
  int32_t(OLE_CALL *iOLEopenStream)(OLEDocument *context, const char *name);
  int32_t(OLE_CALL *iOLEfindStream)(OLEDocument *context, const char *name);
  int32_t(OLE_CALL *iOLEopenSubStream)(OLEDocument *context, const char *streamName,
                                       const char *storageName);
  int32_t(OLE_CALL *lOLEseek)(OLEDocument *context, int32_t lOffset, int32_t iFromWhere);
  int32_t(OLE_CALL *lOLEtell)(OLEDocument *context);
  int32_t(OLE_CALL *lOLEread)(OLEDocument *context, void *buffer, uint32_t length);
  int32_t(OLE_CALL *iOLEclose)(OLEDocument *context);
  int32_t(OLE_CALL *iOLErelease)(OLEDocument *context);
  int32_t(OLE_CALL *iOLEcloseStream)(OLEDocument *context, const char *name);
  OLEStreamIo *(OLE_CALL *pOLEstreamIo)(OLEDocument *context);
  OLEIoObject *(OLE_CALL *pOLEfreeStreamIo)(OLEDocument *context);
  int32_t(OLE_CALL *iOLEgetWordPicture)(OLEDocument *context, int32_t objectNumber, void *target,
                                        int32_t kind);
  int32_t(OLE_CALL *lOLEopenPicture)(OLEDocument *context, const char *storageName, int32_t kind);
  int32_t(OLE_CALL *iOLEopenStreamPath)(OLEDocument *context, const OLEPathName *path,
                                        int32_t depth, const char *name);
  int32_t(OLE_CALL *iOLEentryType)(OLEDocument *context, const OLEPathName *path, int32_t depth,
                                   const char *name);
  int32_t(OLE_CALL *iOLElistStorage)(OLEDocument *context, const OLEPathName *path, int32_t depth,
                                     OLEListEntry **out);
  OLEDocument *(OLE_CALL *pOLEopenWriter)(OLEIoObject *io, OLEHostContext *host, int32_t flags);
  int32_t(OLE_CALL *iOLEopenEntry)(OLEDocument *context, const char *path, int32_t type,
                                   int32_t mode);
  int32_t(OLE_CALL *iOLEwrite)(OLEDocument *context, const void *data, int32_t length);
  int32_t(OLE_CALL *iOLEgetTree)(OLEDocument *context, OLEAllocator *allocator, OLETreeNode **out);
} OLEInterface;

/* Fills the 22 slots of table and returns it. Cannot fail. */
LMOLEFIO_API OLEInterface *OLE_CALL GetOLEInterface(OLEInterface *table);

#ifdef __cplusplus
}
#endif

#endif /* LMOLEFIO_H */
