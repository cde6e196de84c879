// The checker: everything wrong with a compound file, as a list of findings. It reads the file's
// bytes itself, so that it can examine the files the reader refuses (a header field out of range,
// a broken FAT), and shares only the reader's decoding and sector addressing.
#ifndef LMOLEFIO_CHECKER_CHECKER_H
#define LMOLEFIO_CHECKER_CHECKER_H

#include "lmolefio.h"

#include <cstdint>

// What a finding is about. Values only ever get added.
enum OLECheckKind : int32_t {
  OLECHECK_HEADER = 1,         // a header field out of its range; the message names the field
  OLECHECK_READ = 2,           // the file cannot be read where a table or entry lies
  OLECHECK_TABLE_SECTOR = 3,   // a FAT or DIFAT sector out of range, listed twice, or misnamed
                               // in the FAT (not marked FATSECT / DIFSECT, or marked but unlisted)
  OLECHECK_LINK_RANGE = 4,     // a chain link, start sector or directory link out of range
  OLECHECK_CHAIN_CYCLE = 5,    // a chain returns to a sector it passed (FAT, mini FAT, directory,
                               // DIFAT or a stream's chain)
  OLECHECK_SECTOR_SHARED = 6,  // a sector used by two chains
  OLECHECK_SECTOR_UNUSED = 7,  // a run of sectors allocated in the FAT that no chain uses
  OLECHECK_FAT_PAST_EOF = 8,   // a run of FAT entries in use for sectors beyond the end of the
                               // file (mini: beyond the end of the mini stream); FREESECT and
                               // a lone ENDOFCHAIN, which links nowhere, are not counted
  OLECHECK_SIZE_MISMATCH = 9,  // a size that disagrees with its chain's length
  OLECHECK_STORAGE_SIZE = 10,  // a storage whose size is not 0
  OLECHECK_NAME_LENGTH = 11,   // a name length that is odd, 0, over 64, or without its zero unit
  OLECHECK_ENTRY_TYPE = 12,    // an object type other than 0, 1, 2 and 5
  OLECHECK_ROOT = 13,          // entry 0 is not the root (type 5), or another entry is one, or
                               // the root has siblings
  OLECHECK_TREE_CYCLE = 14,    // a directory tree returns to an entry it passed
  OLECHECK_ENTRY_SHARED = 15,  // an entry reached from two places (a shared subtree)
  OLECHECK_SIBLING_ORDER = 16, // siblings out of the format's order, or two of one name
  OLECHECK_UNREACHABLE = 17,   // a used entry that no tree reaches
  OLECHECK_LIMIT = 18,         // beyond this library's limits (32767 FAT or mini FAT sectors or
                               // directory entries): what lies beyond is not checked
  OLECHECK_TRUNCATED = 19      // the last finding: more were found than the list holds
};

// One finding. entry and sector are -1 when the finding concerns none; sector is a mini sector
// number when mini is 1.
struct OLECheckFinding {
  int32_t kind;
  int32_t entry;
  int32_t sector;
  int32_t mini;
  char message[120]; // English, NUL-terminated
};

// The most findings one check lists; the last one is then OLECHECK_TRUNCATED.
constexpr int32_t kCheckMaxFindings = 1000;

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

#endif
