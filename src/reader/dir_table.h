// The directory as its stored records, for the extended interface and the layers above the
// reader: every entry's 128 bytes as stored, with the links the tree walks follow, checked once.
// A context of the 22 entry points builds one from its loaded directory on the first extended
// call (loadDirTable); the file model builds its own (file_model.h).
#ifndef LMOLEFIO_READER_DIR_TABLE_H
#define LMOLEFIO_READER_DIR_TABLE_H

#include "format/status.h"
#include "lmolefio.h"
#include "lmolefio_ext.h"

#include <cstdint>

// What the walks need of an entry. A link is valid (0 .. count - 1, to a used entry) or NOSTREAM;
// type is 0 for an entry taken for unused.
struct DirLinks {
  int32_t left;
  int32_t right;
  int32_t child;
  uint32_t walkMark;
  int32_t walkNext;
  uint8_t type;
};

struct DirTable {
  int32_t count;
  bool littleEndian;
  uint8_t *records; // count * 128 bytes, as stored
  DirLinks *links;
  uint32_t walkEpoch;
};

// The stored name of a record: its units in host order and how many of them the name has (those
// before the first 0 unit among the first min(length, 64) / 2).
struct StoredName {
  uint16_t units[OLE_EXT_NAME_UNITS];
  uint32_t count;
  uint32_t length; // the stored name length field
};

// Every field of a stored record, decoded in the file's byte order; links, start and sizes as
// stored.
struct DirRecord {
  uint16_t units[32]; // the 64-byte name field
  uint32_t nameLength;
  uint8_t type;
  uint8_t color;
  uint32_t left;
  uint32_t right;
  uint32_t child;
  uint8_t clsid[16];
  uint32_t stateBits;
  uint64_t creationTime;
  uint64_t modifiedTime;
  uint32_t startSector;
  uint32_t sizeLow;
  uint32_t sizeHigh;
};

// Decodes the 128 bytes of a record as stored.
void dirDecodeRecord(bool littleEndian, const uint8_t *record, DirRecord *out);

inline const uint8_t *dirRecordAt(const DirTable &table, int32_t index) {
  return table.records + static_cast<uint32_t>(index) * 128u;
}
inline bool dirValidIndex(const DirTable &table, int32_t index) {
  return index >= 0 && index < table.count;
}

uint32_t dirU16(const DirTable &table, const uint8_t *bytes);
uint32_t dirU32(const DirTable &table, const uint8_t *bytes);
uint64_t dirU64(const DirTable &table, const uint8_t *bytes);

void dirStoredName(const DirTable &table, int32_t index, StoredName *name);

// Takes over records (count * 128 bytes from allocator) and makes the links: stored links that
// leave the table or reach an entry of type 0 point nowhere. NoMemory (records are then freed).
Status dirTableBuild(OLEAllocator *allocator, uint8_t *records, int32_t count, bool littleEndian,
                     DirTable *table);
void dirTableFree(OLEAllocator *allocator, DirTable *table);

// Everything entry index stores, as OLEEntryInfo (index must be valid).
void dirEntryInfo(const DirTable &table, int32_t index, OLEEntryInfo *info);

// The child of storage named by units (count of them), in the full-name view; -1 when none.
int32_t dirFindChildUnits(DirTable &table, int32_t storage, const uint16_t *units, uint32_t count);
// The same for a UTF-8 name: 0 with *index, OLEERR_NOTFOUND, OLEERR_BADARG (not UTF-8, too long).
int32_t dirFindChild(DirTable &table, int32_t storage, const char *name, int32_t *index);
// Follows count UTF-8 names from the root; results as dirFindChild (a name on the way that is no
// storage: OLEERR_NOTFOUND; a null name: OLEERR_BADARG).
int32_t dirFindPath(DirTable &table, const char *const *names, int32_t count, int32_t *index);
// The children of storage in stored tree order: up to capacity indices, *count all of them.
void dirListChildren(DirTable &table, int32_t storage, int32_t *indices, int32_t capacity,
                     int32_t *count);

#endif
