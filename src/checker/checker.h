// The checker: everything wrong with a compound file, as a list of findings. It reads through the
// file model in its permissive mode, which refuses nothing past the header and notes what the
// readers' rules meet, so that it examines the files the reader refuses (a header field out of
// range, a broken FAT) by the very rules every reader reads them by.
#ifndef LMOLEFIO_CHECKER_CHECKER_H
#define LMOLEFIO_CHECKER_CHECKER_H

#include "lmolefio_ext.h"

#include <cstdint>

// The finding record and its kinds are those of the extended interface.
constexpr int32_t kCheckMaxFindings = OLE_CHECK_MAX_FINDINGS;

// Checks the compound file behind io. The I/O object is used as pOLEopen and iOLEclose use it:
// `open` is called once before the first read and `close` once at the end, also when `open`
// failed; in between only `seek`, `read` and `tell` (the file's size: seek to the end and tell).
// Every block comes from allocator, and all but the result are given back before the return.
//
// Result: 0 with *findings an array of *count findings from allocator (null when the count is 0),
// which the caller frees with allocator's free; OLEERR_BADARG for a null argument, OLEERR_IOOPEN
// when `open` fails, OLEERR_NOMEMORY when an allocation fails (nothing is then handed out).
//
// Bounds: every chain walk takes at most as many steps as the file has sectors, every tree walk
// as many as the directory has entries (at most 32767, the reader's limit); the tables held are
// one word per sector of the file and of the mini stream, and one record per directory entry.
int32_t checkFile(OLEIoObject *io, OLEAllocator *allocator, OLECheckFinding **findings,
                  int32_t *count);

// The same check behind a 64-bit I/O object, with a severity for every finding and the larger
// limits of OLE_CHECK64_MAX_TABLE_SECTORS, OLE_CHECK64_MAX_ENTRIES and OLE_CHECK64_MAX_SECTORS.
// io is neither opened nor closed; only seek, read and size (or a seek to the end) are called.
// Results as checkFile's; OLEERR_BADARG also for an io without read or seek.
int32_t checkFile64(OLEIo64 *io, OLEAllocator *allocator, OLECheckFindingEx **findings,
                    int32_t *count);

#endif
