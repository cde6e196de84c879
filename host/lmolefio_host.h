/*
 * lmolefio_host.h - a ready host layer for the library.
 *
 * The library reaches files and memory only through objects that the host lends it (lmolefio.h).
 * This layer supplies such objects for ordinary programs: a heap allocator, a file I/O object with
 * a read-ahead window, a memory I/O object, memory pools and a host context built from them.
 *
 * Every object keeps its own state; there is no global state, so threads that use separate objects
 * may run at once. One object serves one call at a time.
 *
 * Compiles as C and as C++.
 */
#ifndef LMOLEFIO_HOST_H
#define LMOLEFIO_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "lmolefio.h"
#include "lmolefio_ext.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Heap allocator ---------------------------------------------------------------------- */

/* Fills a over malloc, free and realloc. alloc of 0 bytes gives a unique block; a failed realloc
 * gives null and leaves the old block allocated and unchanged. */
void oleHostHeapAllocatorInit(OLEAllocator *a);

/* ---- File I/O object --------------------------------------------------------------------- */

enum {
  /* open opens the file read-only; the object has no write slot. */
  OLE_HOST_READ = 0,
  /* open creates or truncates the file for reading and writing and fills the write slot, which
   * stays null until then (the object the writer expects when it must open its output); close
   * empties the slot again. */
  OLE_HOST_WRITE = 1,
  /* The file is created or truncated when the object is made and the write slot is set at once;
   * open then only reports that the object is ready (after a close it reopens the file, keeping
   * its contents). */
  OLE_HOST_WRITE_READY = 2,
  /* 64-bit objects only: an existing file opened for reading and writing, its contents kept (the
   * object an in-place change works on). */
  OLE_HOST_UPDATE = 3
};

/* Paths. A path is 8-bit text: on POSIX systems the bytes the system takes; on Windows UTF-8 (a
 * path whose bytes are not UTF-8 is taken in the ANSI code page, as before paths were UTF-8),
 * opened through the system's UTF-16 calls, so that any name opens. The W forms below take UTF-16
 * paths on Windows as they are. */

/* A file I/O object over path. windowBytes is the read-ahead window (0: 256 KiB). Reads inside the
 * window are memory copies; a read outside it refills the window at the position asked for, and
 * a read at least as large as the window goes straight to the caller's buffer. A refill reads the
 * whole window while reads run on from one window into the next; reads that jump elsewhere after
 * using less than half of a window halve the refills that follow, down to 4 KiB, and reading on
 * doubles them again, so that scattered small reads do not each cost a whole window. seek makes no
 * system call. Writes go straight through at the current position. Positions are 0 .. 2^31 - 1.
 * Returns null when memory runs out, the mode is unknown or (OLE_HOST_WRITE_READY) the file
 * cannot be created (errno says why). */
OLEIoObject *oleHostFileIoNew(const char *path, int32_t mode, uint32_t windowBytes);

/* Closes the file if it is open and releases the object. Null is ignored. */
void oleHostFileIoDelete(OLEIoObject *io);

/* Counters of a file I/O object since it was made: calls of its read slot, and read or write
 * system calls it made (opening and closing not counted). Either pointer may be null. Returns 0
 * when io is not a file I/O object of this layer. */
int32_t oleHostFileIoStats(const OLEIoObject *io, uint64_t *reads, uint64_t *syscalls);

/* A 64-bit file I/O object over path (lmolefio_ext.h), ready at once: the file is opened when the
 * object is made, at position 0, and closed when it is deleted. OLE_HOST_READ opens it read-only
 * and leaves write and flush null; OLE_HOST_WRITE and OLE_HOST_WRITE_READY create or truncate it;
 * OLE_HOST_UPDATE opens an existing file for reading and writing and keeps its contents. The
 * read-ahead window is the 32-bit object's (windowBytes, 0: 256 KiB). Positions are
 * 0 .. 2^63 - 2^31; size gives the file's size, from the system at open, at a lock taken, and from
 * the object's own writes since; flush makes the writes durable (fsync); truncate (not with
 * OLE_HOST_READ) sets the file's length. lock takes the hold of one change on the file (any mode):
 * flock on POSIX, which belongs to this object's open file (two objects exclude each other in one
 * process too), a lock on one byte far past any data on Windows, so that readers are never kept
 * out; a wait naps between tries. Once held, an object whose path now names another file (a
 * rewrite renamed it over the one held) opens the path again and takes that file's hold. Deleting
 * the object gives the hold back. A read is short only at the end of the file, and -1 when the
 * system reports an error before any byte is read. Null when memory runs out, the mode is unknown
 * or the file cannot be opened (errno says why; on Windows the system's reason mapped to the
 * nearest errno value, EIO for the rest). */
OLEIo64 *oleHostFileIo64New(const char *path, int32_t mode, uint32_t windowBytes);

#ifdef _WIN32
/* The same two over a UTF-16 path, which may hold any name the system allows. */
OLEIoObject *oleHostFileIoNewW(const wchar_t *path, int32_t mode, uint32_t windowBytes);
OLEIo64 *oleHostFileIo64NewW(const wchar_t *path, int32_t mode, uint32_t windowBytes);
#endif

/* Closes the file and releases the object. Null is ignored. */
void oleHostFileIo64Delete(OLEIo64 *io);

/* As oleHostFileIoStats, for a 64-bit file I/O object of this layer (flush counts as a system
 * call). */
int32_t oleHostFileIo64Stats(const OLEIo64 *io, uint64_t *reads, uint64_t *syscalls);

/* ---- Memory I/O object ------------------------------------------------------------------- */

/* A memory I/O object holding a copy of size bytes (bytes may be null when size is 0). Readable
 * and writable at the current position; a write past the end grows the contents (a gap left by a
 * seek past the end reads as zeros). open sets the position to 0; close keeps the contents. */
OLEIoObject *oleHostMemIoNew(const void *bytes, size_t size);

/* The current contents and their size, valid until the next write or the deletion; null with size
 * 0 when io holds nothing or is not a memory I/O object of this layer. size may be null. */
const unsigned char *oleHostMemIoBytes(OLEIoObject *io, size_t *size);

/* Releases the object and its contents. Null is ignored. */
void oleHostMemIoDelete(OLEIoObject *io);

/* A 64-bit memory I/O object (lmolefio_ext.h) holding a copy of size bytes, readable and writable
 * at the current position as the 32-bit one, with positions up to 2^63 - 2^31 (what memory
 * holds), size the contents' size, a flush that does nothing and succeeds, truncate, and a lock
 * that one holder takes at a time (a second is refused at once: nothing else could give it back
 * while it waited). */
OLEIo64 *oleHostMemIo64New(const void *bytes, size_t size);

/* As oleHostMemIoBytes, for a 64-bit memory I/O object of this layer. */
const unsigned char *oleHostMemIo64Bytes(OLEIo64 *io, size_t *size);

/* Releases the object and its contents. Null is ignored. */
void oleHostMemIo64Delete(OLEIo64 *io);

/* ---- Memory pools ------------------------------------------------------------------------ */

/* A pool: alloc hands out 16-byte aligned blocks by bump allocation from chunks that grow
 * geometrically (the first lives inside the pool record, so an unused or barely used pool costs
 * one allocation); a request too large for a chunk gets a block of its own. free does nothing and
 * realloc gives null except for a null block (then it allocates): blocks go only with the pool.
 * Chunks come from heap (which must outlive the pool), or from malloc when heap is null. Null when
 * the pool record cannot be allocated. */
OLEAllocator *oleHostPoolNew(OLEAllocator *heap);

/* Releases the pool and every block taken from it. Null is ignored. */
void oleHostPoolDelete(OLEAllocator *pool);

typedef struct OLEHostPoolStats {
  uint64_t requested; /* bytes asked for through alloc */
  uint64_t reserved;  /* bytes taken from the heap: the record and every chunk */
  uint32_t chunks;    /* heap blocks held besides the record, large blocks included */
} OLEHostPoolStats;

/* Fills stats for pool; returns 0 (stats untouched) when pool is not a pool of this layer. */
int32_t oleHostPoolStats(const OLEAllocator *pool, OLEHostPoolStats *stats);

/* ---- Host context ------------------------------------------------------------------------ */

/* A zero-filled OLEHostContext whose embedded allocator is the heap allocator and whose poolCreate
 * and poolDestroy make and release pools of this layer (poolCreate writes 0, or OLEERR_NOMEMORY
 * when it gives null, through a non-null status). Null when memory runs out. */
OLEHostContext *oleHostContextNew(void);

/* The same over the allocator heap: the embedded allocator forwards to it, and the context and
 * its pools take their memory from it. heap must outlive the context and every pool made from it.
 * Null when heap is null or gives no memory. */
OLEHostContext *oleHostContextNewWith(OLEAllocator *heap);

/* Releases the context. Pools made from it must already be destroyed. Null is ignored. */
void oleHostContextDelete(OLEHostContext *host);

#ifdef __cplusplus
}
#endif

#endif /* LMOLEFIO_HOST_H */
