/*
 * lmolefio_ext.h - the extended interface: full names and entry metadata.
 *
 * The 22 entry points of lmolefio.h speak 8-bit names and show no class ids, state bits or
 * times. The extended interface reaches every directory entry by its directory index, with its
 * full name and everything the directory stores about it. It works on the same OLEDocument
 * contexts that the 22 entry points make and end (pOLEopen, pOLEclone, pOLEopenWriter; iOLEclose,
 * iOLErelease), so a host may mix both tables freely; it never changes what an entry point of
 * the 22 does.
 *
 * A host calls GetOLEExtInterface with its own OLEExtInterface and that record's size. The table
 * only ever grows at its end: a host built against an older, shorter table gets the slots it
 * knows, and a host built against a newer one sees from the result which slots this library
 * filled (OLE_EXT_HAS_SLOT).
 *
 * Conventions as in lmolefio.h: every slot uses OLE_CALL; all file access goes through the
 * context's I/O object and all memory through its allocator; no global state. The first call
 * that needs stored names or metadata reads the directory's entries again through the context's
 * I/O object (a bounded walk of the directory chain) and keeps them until the context is closed.
 *
 * Names. The UTF-8 name of an entry is its stored UTF-16 name converted. A name may hold an
 * unpaired surrogate (nothing stops a writer from storing one); such a unit is written as the
 * three-byte sequence its code point would take (ED A0 80 to ED BF BF, as WTF-8 does), so every
 * name has a UTF-8 spelling from which the same units come back. The raw units are given too.
 *
 * Name order. Names are compared as the format orders siblings: a name of fewer UTF-16 units
 * first; names of one length unit by unit after upper-casing each unit, as unsigned 16-bit
 * values. Upper-casing is Unicode 14.0 simple upper-casing of each UTF-16 code unit: a unit
 * maps to the upper-case mapping of its code point where that is a single code point of the
 * Basic Multilingual Plane, and to itself otherwise (surrogates, and the few letters whose upper
 * case is two code points, such as U+00DF). Two names that compare equal are one name to the
 * format, so a lookup finds either.
 *
 * Compiles as C and as C++.
 */
#ifndef LMOLEFIO_EXT_H
#define LMOLEFIO_EXT_H

#include "lmolefio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result of a lookup that found no entry of that name. */
enum { OLEERR_NOTFOUND = 36 };

/* Result of a property set slot given a stream that holds no property set. */
enum { OLEERR_NOTPROPSET = 48 };

/* Result of iOLEextWriteProperties for 8-bit text, kept to its type (OLEPROP_KEEP_TYPE), that
 * the section's code page cannot hold. */
enum { OLEERR_NOTINCODEPAGE = 58 };

/* Results of changes in place (the update slots) and of the check that guards them:
 *   OLEERR_DAMAGED   the file's check finds damage a change would spread (chains past the end
 *                    of the file, a sector used twice, a loop, a directory that cannot be
 *                    walked, header fields readers take differently); the file is not changed.
 *                    iOLEextChangeRefusal says which findings refuse and hands out the message.
 *   OLEERR_LOCKED    the file is being changed by another process (or another context in this
 *                    one) and stayed so for the time the caller would wait.
 *   OLEERR_TOOLARGE  the change would carry the file past what its version holds (a version 3
 *                    file stays within 2^31 - 1 bytes); nothing of it was committed.
 *   OLEERR_MISMATCH  before the commit, the file as the commit would leave it did not read back
 *                    as the committed state plus the change: nothing was committed and the file
 *                    is as long as it was. */
enum { OLEERR_DAMAGED = 50, OLEERR_LOCKED = 52, OLEERR_TOOLARGE = 54, OLEERR_MISMATCH = 56 };

/* Longest stored name: the 64-byte name field holds 32 UTF-16 units (the last normally the
 * terminating 0). */
enum { OLE_EXT_NAME_UNITS = 32 };

/* Everything the directory stores about one entry, as stored: nothing is cut or cleaned up.
 * An entry that the 22 entry points take for unused (type 0; or, past the first such entry, one
 * that does not decode) is no stream to them and no link reaches it, whatever it stores here.
 * The layout is the same on every platform (256 bytes, no pointers). */
typedef struct OLEEntryInfo {
  /* The name in UTF-8 (WTF-8 for an unpaired surrogate), NUL-terminated: nameUnitCount units
   * converted. A name holding a 0 unit before its end is cut there, as the format ends names. */
  char name[104];
  /* The 32 units of the stored name field, in host order, whatever the name length says. */
  uint16_t nameUnits[OLE_EXT_NAME_UNITS];
  /* Units of the name: those before the first 0 unit among the first min(nameLength, 64) / 2. */
  uint32_t nameUnitCount;
  /* The stored name length, in bytes, the terminating 0 unit included (at most 64 if valid). */
  uint32_t nameLength;
  /* The stored type byte: 0 unused, 1 storage, 2 stream, 5 root; any other value as stored. */
  uint32_t type;
  /* The stored color byte: 0 red, 1 black. */
  uint32_t color;
  /* The stored left sibling, right sibling and child links (-1: none), not range-checked. */
  int32_t left;
  int32_t right;
  int32_t child;
  /* The stored starting sector (for the root: of the mini stream), for every type. */
  int32_t startSector;
  /* Reserved, 0. */
  uint32_t reserved0;
  uint32_t reserved1;
  /* The stored size: both 32-bit halves (version 3 files may hold anything in the high half). */
  uint64_t size;
  /* The stored creation and modification times, FILETIME: 100 ns units since 1601-01-01 UTC;
   * 0 when not set. */
  uint64_t creationTime;
  uint64_t modifiedTime;
  /* The stored class id, as its 16 bytes lie in the file. */
  uint8_t clsid[16];
  /* The stored state bits. */
  uint32_t stateBits;
  /* Reserved, 0. */
  uint32_t reserved2;
} OLEEntryInfo;

/* What a writer stores about an entry beside its name and data (iOLEextSetEntryMeta); the same
 * fields as in OLEEntryInfo. 40 bytes on every platform. */
typedef struct OLEEntryMeta {
  uint8_t clsid[16];
  uint32_t stateBits;
  uint32_t reserved;     /* 0 */
  uint64_t creationTime; /* FILETIME; 0 for none */
  uint64_t modifiedTime;
} OLEEntryMeta;
/* A writer flag of the extended openers (pOLEextOpenWriter, pOLEextOpenWriter64), beside
 * OLE_WRITER_COMPACT and OLE_WRITER_WRITE_THROUGH, in any combination with them: a version 4 file,
 * 4096-byte sectors (mini sectors 64 bytes, mini stream cutoff 4096 as in version 3).
 * pOLEopenWriter ignores this bit, as it ignores every bit it does not know.
 *
 * What a file may hold. A version 3 file (the flag clear) stays within 2^31 - 1 bytes, whichever
 * opener made it: the most that many of its readers address. A version 4 file made through a
 * 32-bit OLEIoObject is held to the same bound, the most its positions reach; one made through
 * pOLEextOpenWriter64 may take up to 2^31 - 1 sectors of 4096 bytes (about 8 TiB), its streams
 * any size within that. A write that would carry a stream, or all streams together, past the
 * bound is refused whole with OLEERR_BADARG and the stream keeps what it held; a file whose
 * tables would still pass it is not written, and closing the context reports the failure (0). */
enum { OLE_WRITER_VERSION4 = 8 };

/* A host I/O object with 64-bit positions, for files past 2 GiB: the extended slots that take one
 * (reading, writing, checking and changing files of any size the format allows) never call the
 * 32-bit OLEIoObject. The library neither opens nor closes it: the host hands it over ready and
 * ends it after the context that uses it is closed. One object serves one call at a time.
 *
 * Versioned by size: structSize is sizeof(OLEIo64) as the host was built, and a slot that lies past
 * it is absent to the library, as a null one is. Slots are only ever added at the end. */
typedef struct OLEIo64 OLEIo64;
struct OLEIo64 {
  uint32_t structSize; /* sizeof(OLEIo64) as the host knows it */
  uint32_t reserved;   /* 0 */
  void *user;          /* host; never read or written by the library */
  /* Reads up to length bytes at the current position and moves past them; the count read (less
   * than length only at the end of the file), or -1 on an error. */
  int32_t(OLE_CALL *read)(OLEIo64 *self, void *buffer, int32_t length);
  /* Writes length bytes at the current position and moves past them; nonzero when all were
   * written. Null in an object that is only read. */
  int32_t(OLE_CALL *write)(OLEIo64 *self, const void *buffer, int32_t length);
  /* whence 0 from the start, 1 from the current position, 2 from the end; the new position, or -1
   * (a position below 0 is refused and the position is left as it was). */
  int64_t(OLE_CALL *seek)(OLEIo64 *self, int64_t offset, int32_t whence);
  /* The current position, or -1. */
  int64_t(OLE_CALL *tell)(OLEIo64 *self);
  /* The size of the file in bytes, or -1. */
  int64_t(OLE_CALL *size)(OLEIo64 *self);
  /* Makes every write so far durable (a file object: fsync); nonzero on success. Null in an object
   * that is only read. */
  int32_t(OLE_CALL *flush)(OLEIo64 *self);
  /* Sets the file's length to length bytes: what lies past it goes, a shorter file grows with
   * zeros; the position is kept. Nonzero on success. Null in an object that is only read. A
   * change in place cuts off with it what a refused or dropped change appended. */
  int32_t(OLE_CALL *truncate)(OLEIo64 *self, int64_t length);
  /* Takes (mode OLE_IO64_LOCK) or gives back (OLE_IO64_UNLOCK) the hold of one change on the
   * file: while one object holds it, another object's OLE_IO64_LOCK waits up to waitMs
   * milliseconds (0: not at all, -1: as long as it takes) for it to be given back, in this process
   * or any other. 0, OLEERR_LOCKED (still held by another), or OLEERR_IOOPEN (the system refused;
   * a file object of a host without such locks may always give 0). Readers take no hold and a
   * hold never keeps them out. Closing the object gives its hold back. A change in place holds
   * the file from its open to its close; a rewrite that puts a new file in place of the old one
   * holds the old one until then. An object that opened a path may find, once it holds the file,
   * that the path names another file now (a rewrite renamed it over the old one): it then opens
   * the path again and takes the new file's hold, so lock is called before anything is read.
   * Null: the object takes no holds. */
  int32_t(OLE_CALL *lock)(OLEIo64 *self, int32_t mode, int32_t waitMs);
};

/* Modes of OLEIo64.lock. */
enum { OLE_IO64_UNLOCK = 0, OLE_IO64_LOCK = 1 };

/* True when io (structSize given) carries the slot named field, and it is set. */
#define OLE_IO64_HAS_SLOT(io, field)                                                               \
  ((io)->structSize >= offsetof(OLEIo64, field) + sizeof(((OLEIo64 *)0)->field) && (io)->field)

/* The header of an open file as stored, with the file's size (iOLEextFileInfo). 88 bytes on every
 * platform, no pointers. */
typedef struct OLEFileInfo {
  uint64_t fileSize;     /* bytes, as the I/O object reports them */
  uint32_t majorVersion; /* 3: 512-byte sectors, 4: 4096-byte sectors */
  uint32_t minorVersion;
  uint32_t byteOrderMark;    /* 0xFFFE in a little-endian file */
  uint32_t sectorShift;      /* 9 or 12 */
  uint32_t miniSectorShift;  /* 6 */
  uint32_t miniStreamCutoff; /* streams smaller than this live in the mini stream */
  uint32_t dirSectorCount;   /* 0 in a version 3 file */
  uint32_t fatSectorCount;
  uint32_t firstDirSector;
  uint32_t firstMiniFatSector;
  uint32_t miniFatSectorCount;
  uint32_t firstDifatSector;
  uint32_t difatSectorCount;
  uint32_t transactionSignature;
  uint32_t entryCount; /* directory entries the context holds */
  uint32_t reserved;   /* 0 */
  uint8_t clsid[16];   /* the header's class id */
} OLEFileInfo;

/* A stream opened through the extended table (iOLEextStreamOpen): its own 64-bit position, any
 * number open at once on one context. Opaque. */
typedef struct OLEStream64 OLEStream64;

/* What a checker finding is about (OLECheckFinding.kind). Kinds are only ever added. */
typedef enum OLECheckKind {
  OLECHECK_HEADER = 1,         /* a header field out of its range; the message names it */
  OLECHECK_READ = 2,           /* the file cannot be read where a table or entry lies */
  OLECHECK_TABLE_SECTOR = 3,   /* a FAT or DIFAT sector out of range, listed twice, or not
                                  marked FATSECT / DIFSECT in the FAT (or marked, unlisted) */
  OLECHECK_LINK_RANGE = 4,     /* a chain link, start sector or directory link out of range */
  OLECHECK_CHAIN_CYCLE = 5,    /* a chain (FAT, mini FAT, directory, DIFAT, a stream's) returns
                                  to a sector it passed */
  OLECHECK_SECTOR_SHARED = 6,  /* a sector used by two chains */
  OLECHECK_SECTOR_UNUSED = 7,  /* a run of sectors allocated that no chain uses */
  OLECHECK_FAT_PAST_EOF = 8,   /* a run of FAT entries in use for sectors beyond the end of the
                                  file (mini: of the mini stream); FREESECT and a lone
                                  ENDOFCHAIN, which links nowhere, are not counted */
  OLECHECK_SIZE_MISMATCH = 9,  /* a size that disagrees with its chain, or that the file's end
                                  cuts short */
  OLECHECK_STORAGE_SIZE = 10,  /* a storage whose size is not 0 */
  OLECHECK_NAME_LENGTH = 11,   /* a name length that is 0, odd, over 64 or not at the zero unit */
  OLECHECK_ENTRY_TYPE = 12,    /* an object type other than 0, 1, 2 and 5 */
  OLECHECK_ROOT = 13,          /* entry 0 is not the root (type 5), another entry is one, or the
                                  root has siblings */
  OLECHECK_TREE_CYCLE = 14,    /* a directory tree returns to an entry it passed */
  OLECHECK_ENTRY_SHARED = 15,  /* an entry reached from two storages (a shared subtree) */
  OLECHECK_SIBLING_ORDER = 16, /* siblings out of the format's name order (see Name order
                                  above), or two of one name: a reader that descends the tree
                                  by that order misses such entries */
  OLECHECK_UNREACHABLE = 17,   /* a used entry that no tree reaches */
  OLECHECK_LIMIT = 18,         /* beyond the check's limits (iOLEextCheckFile: 32767 FAT or mini
                                  FAT sectors or directory entries; iOLEextCheckFile64: the
                                  OLE_CHECK64_ limits): what lies beyond is not checked */
  OLECHECK_TRUNCATED = 19,     /* the last finding when there were more than the list holds;
                                  its severity is the worst of those left out */
  OLECHECK_SIBLING_ORDER_ASCII = 20 /* siblings in the format's order, but out of the order that
                                       folds ASCII letters only (a name with a letter beyond
                                       ASCII): readers that descend the tree by that order, such
                                       as Wine's structured storage, miss the entry; others,
                                       this library's included, find it */
} OLECheckKind;

/* How much a finding matters (OLECheckFindingEx.severity); a higher value matters more.
 *
 * OLECHECK_ERROR: a reader that follows the format loses, misreads or refuses data: a chain that
 * ends early, runs out of range or loops (OLECHECK_LINK_RANGE, OLECHECK_CHAIN_CYCLE), a sector or
 * entry claimed twice (OLECHECK_SECTOR_SHARED, OLECHECK_ENTRY_SHARED, OLECHECK_TREE_CYCLE), a
 * stream cut by the file's end or shorter than its size (OLECHECK_SIZE_MISMATCH), an entry no
 * tree reaches (OLECHECK_UNREACHABLE), an entry a lookup by the format's name order cannot find
 * (OLECHECK_SIBLING_ORDER: every reader that descends the tree misses it, a listing may still show
 * it), a directory that cannot be walked (OLECHECK_ROOT, OLECHECK_ENTRY_TYPE, OLECHECK_READ), and
 * header fields that readers refuse or read differently (signature, byte order, sector shifts,
 * mini stream cutoff: OLECHECK_HEADER), FAT sectors out of range or listed twice, a name length
 * past the 64-byte field (readers refuse the entry), a table sector count that the file has no
 * room for (OLECHECK_LIMIT).
 *
 * OLECHECK_WARNING: the file departs from the format in a way that readers cope with and that
 * producers are known to write; nothing is lost. Name lengths that do not fit the name
 * (OLECHECK_NAME_LENGTH: Macintosh spreadsheet and presentation programs store 2 for the root's
 * name "R" without its terminator, a desktop publishing program 32 with the terminator earlier;
 * readers take the name up to its zero unit), a storage's size field that is not 0
 * (OLECHECK_STORAGE_SIZE: old word processors leave garbage there; readers ignore it), unused
 * table slots that are not free (DIFAT slots past the FAT sectors, FAT entries in use past the
 * end of the file: OLECHECK_TABLE_SECTOR, OLECHECK_FAT_PAST_EOF), FAT and DIFAT sectors not
 * marked as such, a chain longer than its size needs, header counts that readers do not rely on
 * (directory sectors, DIFAT sectors, a first mini FAT or DIFAT sector with none, reserved bytes),
 * the root's sibling links, a stream's child link, an empty stream's start sector out of range
 * (OLECHECK_LINK_RANGE: no reader follows an empty stream's chain), OLECHECK_SIBLING_ORDER_ASCII
 * (which reader is hurt: see there), and OLECHECK_LIMIT for a file that may be sound but is larger
 * than the check looks at (what lies beyond was not checked).
 *
 * OLECHECK_NOTE: what only a writer that changes the file in place cares about: sectors and mini
 * sectors allocated that no chain uses (OLECHECK_SECTOR_UNUSED), space leaked but harmless. */
typedef enum OLECheckSeverity {
  OLECHECK_NOTE = 1,
  OLECHECK_WARNING = 2,
  OLECHECK_ERROR = 3
} OLECheckSeverity;

/* The most findings one check lists; the last is then OLECHECK_TRUNCATED. */
enum { OLE_CHECK_MAX_FINDINGS = 1000 };

/* One finding of iOLEextCheckFile. The same layout on every platform (136 bytes, no pointers). */
typedef struct OLECheckFinding {
  int32_t kind;      /* an OLECheckKind */
  int32_t entry;     /* the directory index concerned, or -1 */
  int32_t sector;    /* the sector concerned (a mini sector when mini is 1), or -1 */
  int32_t mini;      /* 1 when sector is a mini sector number, else 0 */
  char message[120]; /* a short English description, NUL-terminated */
} OLECheckFinding;

/* A file opened for change in place (iOLEextUpdateOpen, iOLEextUpdateOpenWait). Opaque. The
 * context holds the file (OLEIo64.lock) from its open to its close, so changes come one at a
 * time; a file whose check finds damage a change would spread is not opened (OLEERR_DAMAGED).
 * Until a commit, nothing that the file's committed state uses is overwritten: new and changed
 * data, and every table and directory sector whose entries change, go to sectors that state leaves
 * free, or past the end of the file. A commit reads the file back as it would leave it (through the
 * reader's file model: the directory, the tables it wrote, every stream it wrote) and compares it
 * with the committed state plus the change; only then does it flush, write the 512-byte header in
 * one write and flush again, so a crash at any point leaves either the old state or the new one.
 * Closing without a commit, and a commit that fails before its header write, leave the committed
 * state and cut the file back to its committed length (OLEIo64.truncate, when io has it); sectors
 * inside the file that state leaves free may hold bytes the change wrote. Sectors a change frees
 * are reused from the change after its commit on. Every rule for a malformed field (the mini
 * stream cutoff, a version 3 size's high half, which a change writes as 0) is the reader's. The
 * context's own memory comes from the C++ runtime heap. */
typedef struct OLEUpdate OLEUpdate;

/* Which fields of an OLEEntryMeta iOLEextUpdateSetMeta sets. */
enum {
  OLE_UPDATE_CLSID = 1,
  OLE_UPDATE_STATE = 2,
  OLE_UPDATE_CREATED = 4,
  OLE_UPDATE_MODIFIED = 8
};

/* One finding of iOLEextCheckFile64: an OLECheckFinding with its severity and a 64-bit sector
 * number. The same layout on every platform (144 bytes, no pointers). */
typedef struct OLECheckFindingEx {
  int32_t kind;      /* an OLECheckKind */
  int32_t severity;  /* an OLECheckSeverity */
  int32_t entry;     /* the directory index concerned, or -1 */
  int32_t mini;      /* 1 when sector is a mini sector number, else 0 */
  int64_t sector;    /* the sector concerned (a mini sector when mini is 1), or -1 */
  char message[120]; /* a short English description, NUL-terminated */
} OLECheckFindingEx;

/* The limits of iOLEextCheckFile64: FAT sectors (and mini FAT sectors) it reads, directory
 * entries it checks, and sectors of the file. What lies past them is an OLECHECK_LIMIT finding
 * and is not checked. A version 4 file of 4 TiB has 2^30 sectors in 2^20 FAT sectors. */
enum {
  OLE_CHECK64_MAX_TABLE_SECTORS = 1 << 20,
  OLE_CHECK64_MAX_ENTRIES = 1 << 20,
  OLE_CHECK64_MAX_SECTORS = 1 << 30
};

/* Property sets: the typed values that a stream such as \005SummaryInformation or
 * \005DocumentSummaryInformation holds (title, author, times, counts, user-defined values, a
 * thumbnail), as a flat list of records. A list read from a stream starts with one OLEPROP_SET
 * record (the stream's header); each section follows as an OLEPROP_SECTION record and then its
 * properties, a vector's elements right after it. Kinds are only ever added. */
typedef enum OLEPropKind {
  OLEPROP_SET = 1,            /* the header: fmtid the class id, id the system identifier, type
                                 the byte order mark (low 16 bits) and the version (high 16),
                                 count the number of sections */
  OLEPROP_SECTION = 2,        /* a section: fmtid, codePage, offset; count its properties */
  OLEPROP_VALUE = 3,          /* a property of the section before it */
  OLEPROP_ELEMENT = 4,        /* an element of the vector before it (count: its index) */
  OLEPROP_DAMAGED = 5,        /* a property (or a section, id 0xFFFFFFFF) that could not be
                                 read and was skipped: text says why, type as stored */
  OLEPROP_REMOVE = 6,         /* writing only: remove the property (fmtid, id or name) */
  OLEPROP_REMOVE_SECTION = 7, /* writing only: remove the section of format id fmtid */
  OLEPROP_CLASS_ID = 8        /* writing only: store fmtid as the header's class id */
} OLEPropKind;

/* The format ids of the well-known sections, as their 16 bytes lie in a stream (the first three
 * fields little-endian): initializers of a uint8_t[16]. The summary set, in the stream
 * \005SummaryInformation: {F29F85E0-4FF9-1068-AB91-08002B27B3D9}. The document summary set, the
 * first section of \005DocumentSummaryInformation: {D5CDD502-2E9C-101B-9397-08002B2CF9AE}. The
 * user-defined properties, its second section: {D5CDD505-2E9C-101B-9397-08002B2CF9AE}. */
#define OLEPROP_FMTID_SUMMARY                                                                      \
  { 0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10, 0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9 }
#define OLEPROP_FMTID_DOC_SUMMARY                                                                  \
  { 0x02, 0xD5, 0xCD, 0xD5, 0x9C, 0x2E, 0x1B, 0x10, 0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE }
#define OLEPROP_FMTID_USER_DEFINED                                                                 \
  { 0x05, 0xD5, 0xCD, 0xD5, 0x9C, 0x2E, 0x1B, 0x10, 0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE }

/* Stored types of a value (OLEProperty.type), as the format numbers them. */
enum {
  OLEPROP_VT_EMPTY = 0,
  OLEPROP_VT_I2 = 2,
  OLEPROP_VT_I4 = 3,
  OLEPROP_VT_R4 = 4,
  OLEPROP_VT_R8 = 5,
  OLEPROP_VT_CY = 6,
  OLEPROP_VT_DATE = 7,
  OLEPROP_VT_BSTR = 8,
  OLEPROP_VT_ERROR = 10,
  OLEPROP_VT_BOOL = 11,
  OLEPROP_VT_VARIANT = 12,
  OLEPROP_VT_DECIMAL = 14,
  OLEPROP_VT_I1 = 16,
  OLEPROP_VT_UI1 = 17,
  OLEPROP_VT_UI2 = 18,
  OLEPROP_VT_UI4 = 19,
  OLEPROP_VT_I8 = 20,
  OLEPROP_VT_UI8 = 21,
  OLEPROP_VT_INT = 22,
  OLEPROP_VT_UINT = 23,
  OLEPROP_VT_LPSTR = 30,
  OLEPROP_VT_LPWSTR = 31,
  OLEPROP_VT_FILETIME = 64,
  OLEPROP_VT_BLOB = 65,
  OLEPROP_VT_CF = 71,
  OLEPROP_VT_CLSID = 72,
  OLEPROP_VT_VECTOR = 0x1000
};

/* OLEProperty.flags. OLEPROP_LOSSY (read): the text did not convert cleanly to UTF-8 (a code
 * page this platform cannot convert, or bytes that are no text in it); U+FFFD stands for what did
 * not. OLEPROP_KEEP_TYPE (a change of kind OLEPROP_VALUE): a string given to an existing string
 * property takes that property's stored string type, and 8-bit text the section's code page
 * cannot hold is refused (OLEERR_NOTINCODEPAGE) instead of stored as VT_LPWSTR; a property the
 * section does not hold yet is written as without the flag.
 *
 * A section's 8-bit text is in its code page, or, where it stores none, in Windows-1252 (Mac
 * Roman, 10000, when the set's system identifier says Macintosh: its high 16 bits 1); codePage
 * still says 0 for such a section. */
enum { OLEPROP_LOSSY = 1, OLEPROP_KEEP_TYPE = 2 };

/* One record. In a list the library hands out, every pointer points into the list's own block.
 * A value is given by its type:
 *   integer types, VT_BOOL (0 or 1), VT_ERROR, VT_CY (units of 1/10000), VT_FILETIME (100 ns
 *     units since 1601-01-01 UTC; a duration for the summary set's total_edit_time)   integer
 *   VT_R4, VT_R8, VT_DATE                                                                real
 *   strings (both widths)                                                  text, in UTF-8
 *   VT_CF (clipboard data, such as the thumbnail): integer the format tag (-1 a Windows
 *     clipboard format, -2 a Macintosh one, -3 a format id, 0 none), format the id after a -1
 *     or -2 tag, bytes the tag and the data
 *   every type: bytes the value as stored after its type field, padding left out (for a
 *     vector: its count and elements; for VT_BLOB and VT_CF: without their length)
 * A vector (type with OLEPROP_VT_VECTOR) is followed by its count elements (OLEPROP_ELEMENT;
 * for a vector of VT_VARIANT each with its own type). */
typedef struct OLEProperty {
  int32_t kind;         /* an OLEPropKind */
  int32_t section;      /* index of the section in the stream (OLEPROP_SET: -1) */
  uint32_t id;          /* property id: 1 the code page, 0x80000000 the locale, ... */
  uint32_t type;        /* stored type */
  uint8_t fmtid[16];    /* the section's format id, as its 16 bytes lie in the stream */
  uint32_t codePage;    /* the section's code page (0 when it stores none) */
  uint32_t count;       /* vectors: elements that follow; OLEPROP_ELEMENT: its index */
  int64_t integer;      /* see above */
  double real;          /* see above */
  const char *name;     /* UTF-8: the well-known name (title, author, ...) or the dictionary's
                           name of a user-defined value; null when it has none */
  const char *text;     /* UTF-8, NUL-terminated; null when the value is no text */
  const uint8_t *bytes; /* see above; null when byteCount is 0 */
  uint32_t byteCount;
  uint32_t format; /* VT_CF: see above */
  uint32_t offset; /* of the record's bytes in the stream */
  uint32_t flags;  /* OLEPROP_LOSSY */
} OLEProperty;

/* Where everything in a file lies (iOLEextSectorMap) and what can be taken back from it
 * (iOLEextRecover), as the checker finds them: also in files the reader refuses, damage shown
 * where it is. Sectors are numbered as in the file (the header is sector -1); mini sectors are
 * the 64-byte units of the mini stream.
 *
 * What a sector or mini sector is used for (OLEMapRun.kind). Kinds are only ever added. */
typedef enum OLEMapKind {
  OLEMAP_HEADER = 1,     /* the header sector */
  OLEMAP_FAT = 2,        /* a FAT sector as the header and the DIFAT list them */
  OLEMAP_DIFAT = 3,      /* a DIFAT sector on the DIFAT's chain */
  OLEMAP_MINIFAT = 4,    /* on the mini FAT's chain */
  OLEMAP_DIRECTORY = 5,  /* on the directory's chain */
  OLEMAP_MINISTREAM = 6, /* the mini stream's container: the root's chain (entry 0) */
  OLEMAP_STREAM = 7,     /* on the chain of the stream at entry, regular or (mini map) mini */
  OLEMAP_FREE = 8,       /* FREESECT in the FAT (mini map: the mini FAT), on no chain */
  OLEMAP_ORPHAN = 9,     /* marked in use, but on no chain */
  OLEMAP_SHARED = 10,    /* on two chains: ownerKind and entry the first, otherKind and
                            otherEntry the second, whose walk stopped there */
  OLEMAP_BEYOND = 11,    /* in the file but past what the FAT (mini map: the mini FAT) covers */
  OLEMAP_TAIL = 12,      /* the file's last sector, cut short by its end and on no chain:
                            OLESectorMap.tailBytes bytes after the last whole sector */
  OLEMAP_UNCHECKED = 13  /* past what the check reads (its limits, a header it stops at) */
} OLEMapKind;

/* count consecutive sectors (mini sectors) of one use. 40 bytes on every platform. */
typedef struct OLEMapRun {
  int64_t start; /* the first; -1 for the header */
  int64_t count;
  int32_t kind;       /* an OLEMapKind */
  int32_t ownerKind;  /* OLEMAP_SHARED: the first claim's kind; otherwise kind */
  int32_t entry;      /* the directory index of the owner (a stream, or 0 for the mini stream's
                         container), -1 for none */
  int32_t otherKind;  /* OLEMAP_SHARED: the second claim's kind, else 0 */
  int32_t otherEntry; /* OLEMAP_SHARED: the second claim's directory index, else -1 */
  int32_t reserved;   /* 0 */
} OLEMapRun;

/* OLEMapEntry.flags: a tree reaches the entry (the root included). */
enum { OLEMAP_REACHED = 1 };

/* One directory slot as the checker read it, used or not: what names the owners of sectors
 * (paths follow parent up to the root) and what a salvaged copy keeps. 136 bytes on every
 * platform. */
typedef struct OLEMapEntry {
  uint16_t nameUnits[OLE_EXT_NAME_UNITS]; /* the stored name field, in host order */
  uint32_t nameUnitCount; /* units before the first 0 unit, within the stored length */
  uint32_t type;          /* the stored type byte (0: unused) */
  int32_t parent;         /* the storage whose tree reaches it, -1 for none */
  uint32_t flags;         /* OLEMAP_REACHED */
  int32_t startSector;    /* as stored */
  uint32_t mini;          /* 1: a stream whose chain is in the mini stream */
  uint64_t size;          /* as a reader takes it (version 3: the low 32 bits) */
  uint8_t clsid[16];      /* as stored */
  uint32_t stateBits;
  uint32_t nameLength; /* the stored name length, in bytes */
  uint64_t creationTime;
  uint64_t modifiedTime;
} OLEMapEntry;

/* A sector map: one block from the caller's allocator, its arrays inside it. Every sector of the
 * file (the header's and a last one cut short included) lies in exactly one run of runs, in
 * order; every mini sector of the mini stream in exactly one run of miniRuns. */
typedef struct OLESectorMap {
  uint64_t fileSize;
  uint32_t sectorSize;     /* 512 or 4096 */
  uint32_t miniSectorSize; /* 64 */
  int64_t sectorCount;     /* sectors after the header, a last one cut short included */
  int64_t miniSectorCount; /* mini sectors the mini stream holds */
  uint32_t tailBytes;      /* bytes of the last sector when the file's end cuts it, else 0 */
  int32_t runCount;
  int32_t miniRunCount;
  int32_t entryCount;
  OLEMapRun *runs;
  OLEMapRun *miniRuns;
  OLEMapEntry *entries; /* every directory slot the check read, by index */
} OLESectorMap;

/* What a recovered item is (OLERecoverItem.kind). Kinds are only ever added. */
typedef enum OLERecoverKind {
  OLERECOVER_STREAM = 1,      /* a stream a tree reaches, as far as its chain reads */
  OLERECOVER_UNREACHABLE = 2, /* a stream entry no tree reaches, as far as its chain reads */
  OLERECOVER_REMOVED = 3,     /* an unused slot that still holds a name and a start sector: the
                                 bytes from its start that sectors on no chain still hold */
  OLERECOVER_SPACE = 4,       /* a run of sectors (mini sectors) on no chain that are not all
                                 zeros: free, orphaned, past the FAT or the tail (mapKind) */
  OLERECOVER_SLACK = 5        /* the bytes after a stream's end in its last sector (mini
                                 sector), not all zeros */
} OLERecoverKind;

/* Why a chain stopped before its size (OLERecoverItem.cut). */
enum {
  OLECUT_NONE = 0,
  OLECUT_SHORT = 1,  /* ENDOFCHAIN before the size */
  OLECUT_LINK = 2,   /* a link to no sector: free, special, out of range, past the table */
  OLECUT_LOOP = 3,   /* back to a sector the chain passed */
  OLECUT_SHARED = 4, /* into a sector an earlier chain owns */
  OLECUT_END = 5     /* the file ends inside the chain */
};

/* Bytes of the file: what an item holds, in order. 16 bytes on every platform. */
typedef struct OLEExtent {
  int64_t offset;
  int64_t length;
} OLEExtent;

/* One item. 56 bytes on every platform. */
typedef struct OLERecoverItem {
  int32_t kind;        /* an OLERecoverKind */
  int32_t entry;       /* the directory index (streams, removed entries, slack), -1 for space */
  int32_t mapKind;     /* what its sectors are in the map (OLEMAP_STREAM ... OLEMAP_TAIL) */
  int32_t mini;        /* 1: start and count are mini sectors */
  int64_t start;       /* the first sector (mini sector) of the item */
  int64_t count;       /* sectors (mini sectors) it spans */
  uint64_t size;       /* bytes: the extents' lengths added up */
  int32_t cut;         /* streams and removed entries: an OLECUT_ value, why there are fewer bytes
                          than the entry's size */
  int32_t guessed;     /* removed entries: 1 when the FAT no longer links some sectors and the next
                          sector was taken */
  int32_t firstExtent; /* into OLERecovery.extents */
  int32_t extentCount;
} OLERecoverItem;

/* What can be taken back from a file: one block from the caller's allocator, its arrays inside
 * it. Items come in this order: streams and unreachable entries by directory index, removed
 * entries, space (regular sectors, then mini sectors), slack. */
typedef struct OLERecovery {
  int32_t itemCount;
  int32_t extentCount;
  int32_t entryCount;
  int32_t reserved; /* 0 */
  OLERecoverItem *items;
  OLEExtent *extents;
  OLEMapEntry *entries; /* as in OLESectorMap */
} OLERecovery;

/* The extended table, slot k at word k. New slots are only ever added at the end. */
typedef struct OLEExtInterface {
  /* Slot 0. The number of directory entries the context holds (indices 0 .. count - 1; entry 0 is
   * the root), or -1 for a null context. A context made to write a new file holds none. */
  int32_t(OLE_CALL *iOLEextEntryCount)(OLEDocument *context);

  /* Slot 1. Fills *info with entry index as stored. 0, or OLEERR_BADARG (null argument, index
   * out of range), OLEERR_NOMEMORY, OLEERR_CORRUPT (the directory could not be read again). */
  int32_t(OLE_CALL *iOLEextEntryInfo)(OLEDocument *context, int32_t index, OLEEntryInfo *info);

  /* Slot 2. Opens the stream at directory index as the context's one open stream, positioned at
   * 0: lOLEseek, lOLEtell, lOLEread, pOLEstreamIo and iOLEcloseStream then work on it as on a
   * stream opened by name. Reaches every stream, also those whose 8-bit names collide or are cut.
   * 1 opened, 0 not (index out of range, not a stream, a damaged chain). */
  int32_t(OLE_CALL *iOLEextOpenStream)(OLEDocument *context, int32_t index);

  /* Slot 3. Finds the child named name (UTF-8) of the storage at directory index storage
   * (0 for the root), comparing names in the format's order (see above); where the tree is
   * ordered otherwise, every child is looked at. Among children the format takes for one name, an
   * exact match is preferred. Stores the child's index in *index. 0, or OLEERR_NOTFOUND,
   * OLEERR_BADARG (null argument, storage out of range, name not UTF-8 or longer than 32 units),
   * OLEERR_NOMEMORY, OLEERR_CORRUPT. */
  int32_t(OLE_CALL *iOLEextFindChild)(OLEDocument *context, int32_t storage, const char *name,
                                      int32_t *index);

  /* Slot 4. Follows a path of count UTF-8 names from the root, each found as by
   * iOLEextFindChild among the children of the storage the previous one named (each but the last
   * must be a storage). count 0 gives the root, index 0. Results as iOLEextFindChild; a name on
   * the way that is not a storage gives OLEERR_NOTFOUND. */
  int32_t(OLE_CALL *iOLEextFindPath)(OLEDocument *context, const char *const *names, int32_t count,
                                     int32_t *index);

  /* Slot 5. The children of the entry at directory index storage, in the order of its child tree
   * as the file stores it (left subtree, entry, right subtree). Stores up to capacity directory
   * indices in indices (which may be null when capacity is 0) and the number of children in
   * *count, so a first call with capacity 0 sizes the array. A link out of range or to an entry
   * already listed ends that branch. 0, or OLEERR_BADARG (null count, storage out of range, a
   * negative capacity). */
  int32_t(OLE_CALL *iOLEextListChildren)(OLEDocument *context, int32_t storage, int32_t *indices,
                                         int32_t capacity, int32_t *count);

  /* Slot 6. Compares two names given as UTF-16 units in the format's order: <0, 0 (one name to
   * the format) or >0. Needs no context. */
  int32_t(OLE_CALL *iOLEextCompareNames)(const uint16_t *a, int32_t aUnits, const uint16_t *b,
                                         int32_t bUnits);

  /* Slot 7. Like pOLEopenWriter with OLE_WRITER_CREATE in flags (required; the option bits as
   * there), for a writer that keeps full names: entries created through iOLEextCreateEntry or
   * iOLEopenEntry are ordered among their siblings by the format's order over UTF-16 units, so
   * that readers that descend the trees find names beyond ASCII. New context, or null. */
  OLEDocument *(OLE_CALL *pOLEextOpenWriter)(OLEIoObject *io, OLEHostContext *host, int32_t flags);

  /* Slot 8. In a context from pOLEextOpenWriter: creates the storage or stream (type 1 or 2)
   * named by a path of count UTF-8 names from the root (all but the last existing storages) and
   * makes it the entry iOLEwrite appends to. A name holds 1 to 31 UTF-16 units. 0, or
   * OLEERR_BADARG (null or empty argument, a name not UTF-8 or too long, a bad type),
   * OLEERR_BADSTATE (another kind of context, a storage on the way missing, the name already
   * among its siblings as the format compares names), OLEERR_NOMEMORY. */
  int32_t(OLE_CALL *iOLEextCreateEntry)(OLEDocument *context, const char *const *names,
                                        int32_t count, int32_t type);

  /* Slot 9. In a writing context (from either opener): sets the class id, state bits and times
   * that the entry named by a path of count UTF-8 names (count 0: the root) is written with.
   * 0, or OLEERR_BADARG, OLEERR_BADSTATE (not a writing context), OLEERR_NOTFOUND. */
  int32_t(OLE_CALL *iOLEextSetEntryMeta)(OLEDocument *context, const char *const *names,
                                         int32_t count, const OLEEntryMeta *meta);

  /* Slot 10. Checks the compound file behind io and lists what is wrong with it (see
   * OLECheckFinding above); it reads the file itself, so it examines files that pOLEopen refuses.
   * io is used as pOLEopen and iOLEclose use it: open once before the first read, close once at
   * the end (also when open fails); in between seek, read and tell only (the file's size: a
   * seek to the end and tell). On success *findings is an array of *count findings allocated
   * from allocator (null when *count is 0), which the caller releases with allocator's free;
   * the check keeps nothing else. 0, or OLEERR_BADARG (a null argument), OLEERR_IOOPEN (open
   * failed), OLEERR_NOMEMORY (nothing is then handed out). Needs no context. */
  int32_t(OLE_CALL *iOLEextCheckFile)(OLEIoObject *io, OLEAllocator *allocator,
                                      OLECheckFinding **findings, int32_t *count);

  /* Slot 11. Like pOLEextOpenWriter, over a 64-bit I/O object (write, seek and tell needed; size
   * and flush are not called): the writer neither opens nor closes io, which must stay valid
   * until the context is closed. Every offset and size is 64-bit on this path, so with
   * OLE_WRITER_VERSION4 a file may pass 2 GiB and a stream 4 GiB (limits: see
   * OLE_WRITER_VERSION4). Write-through needs io to start at position 0. New context, or null
   * (io, host or flags refused, memory). */
  OLEDocument *(OLE_CALL *pOLEextOpenWriter64)(OLEIo64 *io, OLEHostContext *host, int32_t flags);

  /* Slot 12. Opens the compound file behind io for change in place (versions 3 and 4, either
   * sector size and byte order). io needs read, write, seek, size and flush (truncate and lock are
   * used when present); the library never closes it, and the host ends it after
   * iOLEextUpdateClose. flags: 0. Takes io's hold on the file without waiting (as
   * iOLEextUpdateOpenWait with waitMs 0) and refuses a damaged file as iOLEextChangeRefusal does.
   * Stores a new context in *update. 0, or OLEERR_BADARG (null argument, a slot missing, flags not
   * 0), OLEERR_LOCKED (another change holds the file), OLEERR_IOOPEN (the hold could not be
   * taken), OLEERR_DAMAGED, OLEERR_CORRUPT (not a file this library can change: bad signature or
   * geometry, tables or directory that do not read), OLEERR_NOMEMORY. */
  int32_t(OLE_CALL *iOLEextUpdateOpen)(OLEIo64 *io, int32_t flags, OLEUpdate **update);

  /* Slot 13. Ends the context; a change not committed is dropped, leaving the committed state
   * and the file's committed length; the hold on the file is given back. 0, or OLEERR_BADARG
   * (null). */
  int32_t(OLE_CALL *iOLEextUpdateClose)(OLEUpdate *update);

  /* Slot 14. Commits the changes made since the open or the last commit (none: nothing written),
   * reading the file back as the commit would leave it before the header is written. 0, or
   * OLEERR_MISMATCH (it did not read back as the change: nothing committed), OLEERR_TOOLARGE (the
   * copies it makes would carry a version 3 file past 2 GiB), OLEERR_WRITE (a write or flush
   * failed: the file holds the old state, or, when the header write or the last flush failed,
   * possibly the new one), OLEERR_NOMEMORY, OLEERR_CORRUPT (a sector to copy could not be read).
   * Every failure before the header write leaves the file as long as it was; iOLEextUpdateMessage
   * says why. After a failure the context is only closed. */
  int32_t(OLE_CALL *iOLEextUpdateCommit)(OLEUpdate *update);

  /* Slot 15. The number of directory entries as changed so far (removed ones are unused, type 0),
   * or -1 for null. */
  int32_t(OLE_CALL *iOLEextUpdateEntryCount)(OLEUpdate *update);

  /* Slot 16. As iOLEextEntryInfo, on the entries as changed so far (sibling links and colours
   * of storages whose children changed are laid out at commit). */
  int32_t(OLE_CALL *iOLEextUpdateEntryInfo)(OLEUpdate *update, int32_t index, OLEEntryInfo *info);

  /* Slot 17. As iOLEextFindPath, on the entries as changed so far. */
  int32_t(OLE_CALL *iOLEextUpdateFindPath)(OLEUpdate *update, const char *const *names,
                                           int32_t count, int32_t *index);

  /* Slot 18. The children of the storage at index storage, in the format's name order (otherwise
   * as iOLEextListChildren). 0, or OLEERR_BADARG (null count, not a storage, negative capacity),
   * OLEERR_NOMEMORY. */
  int32_t(OLE_CALL *iOLEextUpdateListChildren)(OLEUpdate *update, int32_t storage, int32_t *indices,
                                               int32_t capacity, int32_t *count);

  /* Slot 19. Creates an empty storage or stream (type 1 or 2) at a path of count UTF-8 names (all
   * but the last existing storages) and stores its index in *index (may be null). 0, or
   * OLEERR_BADARG (null or empty argument, a name not UTF-8 or not 1 to 31 units, a bad type),
   * OLEERR_NOTFOUND (a storage on the way missing), OLEERR_BADSTATE (one on the way not a storage,
   * the name already among its siblings as the format compares names), OLEERR_NOMEMORY. */
  int32_t(OLE_CALL *iOLEextUpdateCreate)(OLEUpdate *update, const char *const *names, int32_t count,
                                         int32_t type, int32_t *index);

  /* Slot 20. Removes the entry at a path of count UTF-8 names (count >= 1), a storage with
   * everything under it. 0, or OLEERR_BADARG, OLEERR_NOTFOUND. */
  int32_t(OLE_CALL *iOLEextUpdateRemove)(OLEUpdate *update, const char *const *names,
                                         int32_t count);

  /* Slot 21. Renames or moves the entry at a path of count names to a path of newCount names (the
   * storages on the way existing), keeping its index, data and metadata. 0, or OLEERR_BADARG,
   * OLEERR_NOTFOUND (either path), OLEERR_BADSTATE (the new name taken, or the new place under the
   * entry itself). */
  int32_t(OLE_CALL *iOLEextUpdateMove)(OLEUpdate *update, const char *const *names, int32_t count,
                                       const char *const *newNames, int32_t newCount);

  /* Slot 22. Sets the fields of meta that fields names (OLE_UPDATE_*) on the entry at index.
   * 0, or OLEERR_BADARG. */
  int32_t(OLE_CALL *iOLEextUpdateSetMeta)(OLEUpdate *update, int32_t index,
                                          const OLEEntryMeta *meta, int32_t fields);

  /* Slot 23. Reads up to length bytes of the stream at index from offset, as changed so far, and
   * stores the count read in *got (0 at or past the end). 0, or OLEERR_BADARG (not a stream, a
   * negative length, a null argument), OLEERR_CORRUPT (a broken chain), OLEERR_NOMEMORY. */
  int32_t(OLE_CALL *iOLEextUpdateRead)(OLEUpdate *update, int32_t index, int64_t offset,
                                       void *buffer, int32_t length, int32_t *got);

  /* Slot 24. Writes length bytes at offset into the stream at index, growing it (a gap reads as
   * zeros); pieces may follow one another in any size. 0, or OLEERR_BADARG (not a stream, a
   * negative offset or length, past 4 GiB - 1 in a version 3 file), OLEERR_TOOLARGE (the stream
   * would carry a version 3 file past 2^31 - 1 bytes: refused before any byte of the write is
   * written), OLEERR_WRITE, OLEERR_CORRUPT, OLEERR_NOMEMORY. */
  int32_t(OLE_CALL *iOLEextUpdateWrite)(OLEUpdate *update, int32_t index, int64_t offset,
                                        const void *buffer, int32_t length);

  /* Slot 25. Truncates the stream at index to size bytes, or grows it with zeros. Results as
   * iOLEextUpdateWrite. */
  int32_t(OLE_CALL *iOLEextUpdateSetSize)(OLEUpdate *update, int32_t index, int64_t size);

  /* Slot 26. Opens a reading context over io, a compound file of any size the format allows:
   * 64-bit positions throughout, the FAT read as it is needed, never held whole. io stays the
   * host's: it must outlive the context, which iOLEclose or iOLErelease ends (neither touches io).
   * Slots 0, 1, 3 to 5 and 27 to 33 work on it; the 22 entry points find no entry in it (they
   * address 32-bit positions only) and slot 2 opens nothing. 0 with *context, or OLEERR_BADARG
   * (a null argument, an io without read or seek), OLEERR_NOMEMORY, OLEERR_CORRUPT (not a
   * compound file this library reads, or its header, tables or directory cannot be read). */
  int32_t(OLE_CALL *iOLEextOpen64)(OLEIo64 *io, OLEAllocator *allocator, OLEDocument **context);

  /* Slot 27. Fills *info with the header of the context's file and its size; on a context of
   * pOLEopen the header is read again through its I/O object. 0, or OLEERR_BADARG (null, or a
   * writer's context), OLEERR_NOMEMORY, OLEERR_CORRUPT. */
  int32_t(OLE_CALL *iOLEextFileInfo)(OLEDocument *context, OLEFileInfo *info);

  /* Slot 28. Opens the stream at directory index, at position 0, as a handle of its own: any
   * number may be open at once on a reading context (of iOLEextOpen64 or pOLEopen), besides the
   * one stream of the 22 entry points. The stream's chain is held as runs of consecutive
   * sectors. A handle lives until iOLEextStreamClose or until its context ends, which closes it.
   * 0 with *stream, or OLEERR_BADARG (null, a writer's context, index out of range),
   * OLEERR_NOTFOUND (no stream at index), OLEERR_NOMEMORY, OLEERR_CORRUPT (a chain that returns
   * on itself or links to no sector, tables that cannot be read, a size of 2^63 or more). A chain
   * shorter than the stream's size opens; reads end where it ends. */
  int32_t(OLE_CALL *iOLEextStreamOpen)(OLEDocument *context, int32_t index, OLEStream64 **stream);

  /* Slot 29. Reads up to length bytes at the position and moves past them: the count, fewer only
   * at the end of the stream (or of its chain), or -1 when the file cannot be read there. */
  int64_t(OLE_CALL *iOLEextStreamRead)(OLEStream64 *stream, void *buffer, size_t length);

  /* Slot 30. whence 0 from the start, 1 from the position, 2 from the end; the new position, or
   * -1 for a position outside 0 .. size (the position is then kept). */
  int64_t(OLE_CALL *iOLEextStreamSeek)(OLEStream64 *stream, int64_t offset, int32_t whence);

  /* Slot 31. The position, or -1 for a null handle. */
  int64_t(OLE_CALL *iOLEextStreamTell)(OLEStream64 *stream);

  /* Slot 32. The stream's size (64 bits in a version 4 file; in version 3 the low 32 bits of the
   * stored size, as the format leaves the high half to chance there), or -1. */
  int64_t(OLE_CALL *iOLEextStreamSize)(OLEStream64 *stream);

  /* Slot 33. Closes the handle. 0, or OLEERR_BADARG for null. */
  int32_t(OLE_CALL *iOLEextStreamClose)(OLEStream64 *stream);

  /* Slot 34. iOLEextCheckFile for a file behind a 64-bit I/O object, of any size up to the
   * OLE_CHECK64_ limits, with the severity of every finding (OLECheckFindingEx). io is used as
   * OLEIo64 says: neither opened nor closed, only seek, read and size (or, without size, a seek
   * to the end) are called. The findings are those iOLEextCheckFile gives for the same file (in
   * the same order, with the same kinds and messages) as long as that file lies within the older
   * slot's limits. On success *findings is an array of *count findings allocated from allocator
   * (null when *count is 0), which the caller releases with allocator's free. 0, or OLEERR_BADARG
   * (a null argument, an io without read or seek), OLEERR_NOMEMORY (nothing is then handed out;
   * the tables of a file take 8 bytes per sector). Needs no context. */
  int32_t(OLE_CALL *iOLEextCheckFile64)(OLEIo64 *io, OLEAllocator *allocator,
                                        OLECheckFindingEx **findings, int32_t *count);

  /* Slot 35. The property set in the stream at directory index of a reading context (of
   * pOLEopen or iOLEextOpen64), as a list (see OLEProperty). The stream is read through a handle
   * of its own (as iOLEextStreamOpen gives), so the context's one open stream is left as it is.
   * On success *list is one block of *count records from allocator (strings and bytes inside
   * it), which the caller releases with allocator's free. A damaged property or section is a
   * record of kind OLEPROP_DAMAGED and the next one is read. 0, or OLEERR_BADARG (a null
   * argument, a writer's context, index out of range or not a stream), OLEERR_NOTPROPSET (the
   * stream holds no property set, or one past 256 MiB), OLEERR_CORRUPT (the stream could not be
   * read whole), OLEERR_NOMEMORY (nothing is then handed out). */
  int32_t(OLE_CALL *iOLEextReadProperties)(OLEDocument *context, int32_t index,
                                           OLEAllocator *allocator, OLEProperty **list,
                                           int32_t *count);

  /* Slot 36. The same for size bytes of a stream that the host holds. Needs no context. */
  int32_t(OLE_CALL *iOLEextParseProperties)(const uint8_t *bytes, int32_t size,
                                            OLEAllocator *allocator, OLEProperty **list,
                                            int32_t *count);

  /* Slot 37. Writes a property set: the set in size bytes at old (null and 0: an empty set) with
   * count changes applied in order, each an OLEProperty record:
   *   OLEPROP_VALUE sets the property id (or, with id 0 and a name, the one of that well-known
   *     name, or the user-defined one the section's dictionary names, compared without regard
   *     to ASCII case; a new name is added to the dictionary) in the section fmtid to the value
   *     given by type and the fields above, its elements in the records that follow (OLEPROP_
   *     ELEMENT, count of them); text is UTF-8, stored in the section's code page, a VT_LPSTR
   *     that the code page cannot hold (and every one in a UTF-16 set, 1200) as VT_LPWSTR
   *     unless the change's flags hold OLEPROP_KEEP_TYPE (see there). A
   *     section the set lacks is added, with codePage (0: 1252, or 1200 when a name for its
   *     dictionary needs it); a user-defined section
   *     ({D5CDD505-2E9C-101B-9397-08002B2CF9AE}) goes second, after a document summary one.
   *   OLEPROP_REMOVE removes a property as named the same way; one not there is no error.
   *   OLEPROP_REMOVE_SECTION removes the section fmtid; OLEPROP_CLASS_ID sets the class id.
   * Every section no change touches is copied byte for byte, and in a section that changes every
   * other property keeps its stored bytes. On success *out is a block of *outSize bytes from
   * allocator, the whole stream, which the caller releases. 0, or OLEERR_BADARG (a null or
   * unusable argument or change: a vector inside a vector, the dictionary or a section's code
   * page set, a class id without 16 bytes), OLEERR_NOTINCODEPAGE (see OLEPROP_KEEP_TYPE),
   * OLEERR_NOTPROPSET (old holds no property set),
   * OLEERR_CORRUPT (a section of old that does not read: such a set is not changed),
   * OLEERR_NOMEMORY. Needs no context. */
  int32_t(OLE_CALL *iOLEextWriteProperties)(const uint8_t *old, int32_t size,
                                            const OLEProperty *changes, int32_t count,
                                            OLEAllocator *allocator, uint8_t **out,
                                            int32_t *outSize);

  /* Slot 38. The UTF-8 spelling of count UTF-16 units, as every slot spells names (see Names
   * above: a lone surrogate in its three-byte form, a 0 unit as a 0 byte): writes up to capacity
   * - 1 bytes of it and a terminating 0 to out (nothing when capacity is 0; out may then be null)
   * and returns the length of the whole spelling, so that a result of capacity or more says that
   * out holds only its start (cut before a sequence that did not fit). -1 for a null argument.
   * Needs no context. */
  int64_t(OLE_CALL *iOLEextUnitsToUtf8)(const uint16_t *units, size_t count, char *out,
                                        size_t capacity);

  /* Slot 39. The UTF-16 units of length bytes of UTF-8 text: writes up to capacity of them to out
   * (which may be null when capacity is 0) and returns the number the whole text takes, or -1 for
   * text that is not UTF-8 (a bad lead or continuation byte, an overlong form, a code point past
   * U+10FFFF, a sequence cut short) or a null argument. A surrogate code point (ED A0 80 to
   * ED BF BF, a name's lone unit) is taken with OLE_UTF8_SURROGATES in flags and refused without
   * it, as text that is stored as text must be UTF-8 proper. Needs no context. */
  int64_t(OLE_CALL *iOLEextUtf8ToUnits)(const char *text, size_t length, uint16_t *out,
                                        size_t capacity, int32_t flags);

  /* Slot 40. The usual name of a code page as property sets number them ("windows-1252",
   * "macintosh", "UTF-16LE", "iso-8859-15"), a NUL-terminated string that lives as long as the
   * library, or null for a number the library names not. Needs no context. */
  const char *(OLE_CALL *pOLEextCodePageName)(uint32_t codePage);

  /* Slot 41. How the sector chain of the stream at directory index of a reading context stands,
   * in *state: OLE_CHAIN_SOUND (as long as the size needs), OLE_CHAIN_SHORT (it ends before; the
   * stream opens and reads end there), OLE_CHAIN_LOOP (it returns to a sector it passed, or the
   * mini stream's container does) or OLE_CHAIN_OUT_OF_RANGE (it links to no sector of the file);
   * the last two are why iOLEextStreamOpen refuses a stream as OLEERR_CORRUPT. 0, or
   * OLEERR_BADARG (a null argument, a writer's context, index out of range), OLEERR_NOTFOUND (no
   * stream at index), OLEERR_NOMEMORY, OLEERR_CORRUPT (damage that is no chain's: the tables
   * cannot be read, a size of 2^63 or more). */
  int32_t(OLE_CALL *iOLEextStreamChain)(OLEDocument *context, int32_t index, int32_t *state);

  /* Slot 42. The sector map of the file behind io (see OLESectorMap), as the checker of
   * iOLEextCheckFile64 finds it, within its limits (past them: OLEMAP_UNCHECKED). io is used as
   * there: only seek, read and size are called. On success *map is one block from allocator,
   * which the caller releases with allocator's free. 0, or OLEERR_BADARG (a null argument, an io
   * without read or seek), OLEERR_CORRUPT (no compound file header: nothing to map),
   * OLEERR_NOMEMORY (the tables take 8 bytes per sector and mini sector). Needs no context. */
  int32_t(OLE_CALL *iOLEextSectorMap)(OLEIo64 *io, OLEAllocator *allocator, OLESectorMap **map);

  /* Slot 43. What can be taken back from the file behind io (see OLERecovery): every stream as
   * far as its chain reads (also those no tree reaches), removed entries, space on no chain that
   * holds anything but zeros, slack. The items say where the bytes lie; the caller reads them
   * through io. Reads every sector on no chain once. Results and io's use as iOLEextSectorMap's;
   * on success *recovery is one block from allocator. Needs no context. */
  int32_t(OLE_CALL *iOLEextRecover)(OLEIo64 *io, OLEAllocator *allocator, OLERecovery **recovery);

  /* Slot 44. iOLEextUpdateOpen with a wait and a reason. Takes io's hold on the file
   * (OLEIo64.lock, when io has it) before anything is read, waiting up to waitMs milliseconds (0:
   * not at all, -1: as long as it takes) while another change holds it; then checks the file as
   * iOLEextChangeRefusal does. 0 with *update; OLEERR_LOCKED (why: "the file is being changed by
   * another process"; the file untouched), OLEERR_IOOPEN (the hold could not be taken),
   * OLEERR_DAMAGED (why names the finding; the file untouched), or a result of
   * iOLEextUpdateOpen. why receives up to whySize bytes, NUL-terminated ("" when there is no
   * reason to give); it may be null when whySize is 0. */
  int32_t(OLE_CALL *iOLEextUpdateOpenWait)(OLEIo64 *io, int32_t waitMs, OLEUpdate **update,
                                           char *why, int32_t whySize);

  /* Slot 45. Why the context's last failed operation failed, in words (a size the file cannot
   * hold, a commit whose read-back did not match), NUL-terminated into up to size bytes of text;
   * "" when it gave no reason. 0, or OLEERR_BADARG. Works after a failed commit too. */
  int32_t(OLE_CALL *iOLEextUpdateMessage)(OLEUpdate *update, char *text, int32_t size);

  /* Slot 46. Whether the file behind io may be changed, by the rule the update slots apply: a
   * mini stream cutoff other than 4096 refuses (readers differ on where the streams below it
   * lie, and a change would add to them); so does a finding of iOLEextCheckFile64's check of
   * OLECHECK_ERROR severity, of any kind but OLECHECK_HEADER (a byte order, version or count a
   * change keeps or mends), OLECHECK_SIBLING_ORDER (a change lays such trees out anew),
   * OLECHECK_UNREACHABLE and OLECHECK_NAME_LENGTH (a change leaves such entries as they are).
   * For a host that replaces a file by a new one instead (a rewrite), so that both ways refuse
   * the same files with the same words. io: read, seek and size. 0 (may be changed),
   * OLEERR_DAMAGED (why receives the reason: the first refusing finding's message, and how many
   * more there are), OLEERR_NOMEMORY, OLEERR_BADARG. */
  int32_t(OLE_CALL *iOLEextChangeRefusal)(OLEIo64 *io, char *why, int32_t whySize);

  /* Slot 47. Says that the stream at index is to hold size bytes, before they are written:
   * OLEERR_TOOLARGE at once when the file cannot hold them (a version 3 file stays within
   * 2^31 - 1 bytes; iOLEextUpdateMessage says so), 0 otherwise; nothing changes either way.
   * OLEERR_BADARG (not a stream, a negative size). */
  int32_t(OLE_CALL *iOLEextUpdateReserve)(OLEUpdate *update, int32_t index, int64_t size);

  /* Slots appended later go here. */
} OLEExtInterface;

/* iOLEextStreamChain's states. */
enum { OLE_CHAIN_SOUND = 0, OLE_CHAIN_SHORT = 1, OLE_CHAIN_LOOP = 2, OLE_CHAIN_OUT_OF_RANGE = 3 };

/* iOLEextUtf8ToUnits: take surrogate code points in their three-byte form as lone units. */
enum { OLE_UTF8_SURROGATES = 1 };

/* The number of slots this header declares. */
enum { OLE_EXT_SLOT_COUNT = (int)(sizeof(OLEExtInterface) / sizeof(void *)) };

/* True when a result of GetOLEExtInterface covers the slot named field. */
#define OLE_EXT_HAS_SLOT(filled, field)                                                            \
  ((filled) >= 0 &&                                                                                \
   (size_t)(filled) >= offsetof(OLEExtInterface, field) + sizeof(((OLEExtInterface *)0)->field))

/* Fills the slots of table that fit into size bytes (whole slots only; at most the library's
 * own table) and returns the number of bytes filled, or -1 when table is null or size is smaller
 * than one slot. Bytes of the host's table past those filled are left as they are. Exported by
 * name (not by ordinal) from LMOLEFIO.dll and from liblmolefio.so. */
LMOLEFIO_API int32_t OLE_CALL GetOLEExtInterface(OLEExtInterface *table, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif /* LMOLEFIO_EXT_H */
