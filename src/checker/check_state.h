// The checker's working state, shared by its two halves: the file's tables (check_file.cpp) and
// its directory (check_directory.cpp). Internal to the checker.
#ifndef LMOLEFIO_CHECKER_CHECK_STATE_H
#define LMOLEFIO_CHECKER_CHECK_STATE_H

#include "checker/checker.h"
#include "format/compound_file.h"
#include "reader/file_model.h"

#include <cstdint>

// Owners of sectors (CheckState::owner) and mini sectors (miniOwner): which structure a sector
// belongs to. A stream's chain is owned by kOwnerEntry + its directory index.
constexpr int32_t kOwnerNone = 0;
constexpr int32_t kOwnerFat = 1;
constexpr int32_t kOwnerDifat = 2;
constexpr int32_t kOwnerDirectory = 3;
constexpr int32_t kOwnerMiniFat = 4;
constexpr int32_t kOwnerMiniStream = 5;
constexpr int32_t kOwnerEntry = 16;

// The FAT entry of a sector that lies in the file but beyond what the FAT covers.
constexpr int32_t kUncovered = INT32_MIN;

// One directory entry as stored, decoded.
struct CheckEntry {
  uint16_t units[32]; // the 64-byte name field
  uint32_t nameLength;
  int32_t nameUnits; // units before the first zero unit (at most 32)
  uint8_t type;
  int32_t left;
  int32_t right;
  int32_t child;
  int32_t start;
  uint32_t sizeLow;
  uint32_t sizeHigh;
  uint64_t size;       // the stream's size as readers take it (modelRecordSize)
  int32_t reachedFrom; // storage whose tree reached the entry; -1 not reached, -2 the root
  uint8_t clsid[16];   // what the entry stores beside its place, for a salvaged copy
  uint32_t stateBits;
  uint64_t creationTime;
  uint64_t modifiedTime;
};

// A sector (or mini sector) that a chain reached when another already owned it: owner[sector]
// (miniOwner) is the first claim, this the second. The chain stops there.
struct CheckShared {
  int32_t sector;
  int32_t owner;
  bool mini;
};

// What a check may take on: past these, an OLECHECK_LIMIT finding and no further look.
struct CheckLimits {
  int32_t tableSectors; // FAT or mini FAT sectors
  int32_t entries;      // directory entries
  int64_t sectors;      // sectors of the file
};

struct CheckState {
  ByteSource source;
  CheckLimits limits;
  // The older slot's hosts see what they always saw: no kind added since.
  bool legacy;
  OLEAllocator *allocator;
  // The file model in its permissive mode: every byte the check looks at is read and decoded by
  // it, under the rules every reader follows.
  FileModel *model;
  bool noMemory;

  OLECheckFindingEx *findings;
  int32_t findingCount;
  int32_t findingCapacity;
  int32_t worstDropped; // the worst severity left out past the cap, 0 for none

  // Header fields.
  uint16_t majorVersion;
  int32_t sectorSize;
  int32_t entriesPerSector; // of a FAT, DIFAT or mini FAT sector
  int32_t miniPerSector;
  int32_t miniStreamCutoff;
  int32_t fatSectorCount;
  int32_t firstDirSector;
  int32_t dirSectorCount;
  int32_t firstMiniFatSector;
  int32_t miniFatSectorCount;
  int32_t firstDifatSector;
  int32_t difatSectorCount;

  // Sectors of the file (a last one cut short included), and per sector its FAT entry
  // (kUncovered beyond the FAT) and owner.
  int32_t fileSectors;
  int32_t lastSectorBytes; // what the file holds of its last sector
  int32_t *fat;
  int32_t *owner;
  uint8_t *buffer; // one sector

  // The directory, capped at the reader's limit.
  CheckEntry *entries;
  int32_t entryCount;

  // The mini stream: mini sectors it holds, their mini FAT entries and owners.
  int32_t miniSectors;
  int64_t miniStreamHeld; // bytes of the mini stream the file holds, when its end cuts it
  int32_t *miniFat;
  int32_t *miniOwner;

  // The second claims on shared sectors, in the order the check met them.
  CheckShared *shared;
  int32_t sharedCount;
  int32_t sharedCapacity;
  // The check went as far as the tables and the directory (not stopped by the header or a limit).
  bool tablesRead;
};

// Adds a finding (entry and sector -1 for none) of the kind's usual severity (see
// lmolefio_ext.h); addFindingAs gives it another. Past the cap the list ends in one
// OLECHECK_TRUNCATED finding, which takes the worst severity of those dropped.
void addFinding(CheckState *st, OLECheckKind kind, int32_t entry, int32_t sector, bool mini,
                const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 6, 7)))
#endif
    ;
void addFindingAs(CheckState *st, OLECheckSeverity severity, OLECheckKind kind, int32_t entry,
                  int32_t sector, bool mini, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 7, 8)))
#endif
    ;

// Reports runs of consecutive sectors (or mini sectors) in one finding each: add them in rising
// order, then flush. A message reads "<what>: sectors 4 to 9".
class RunReport {
public:
  RunReport(CheckState *st, OLECheckSeverity severity, OLECheckKind kind, bool mini,
            const char *what)
      : st_(st), severity_(severity), kind_(kind), mini_(mini), what_(what) {}
  void add(int32_t sector);
  void flush();

private:
  CheckState *st_;
  OLECheckSeverity severity_;
  OLECheckKind kind_;
  bool mini_;
  const char *what_;
  int32_t first_ = -1;
  int32_t last_ = -1;
};

// Records the second claim on a shared sector (CheckShared).
void noteShared(CheckState *st, int32_t sector, bool mini, int32_t owner);

// Blocks from the check's allocator; a failed allocation sets noMemory.
void *checkAlloc(CheckState *st, uint64_t bytes);
void checkFree(CheckState *st, void *block);

// Reads sector through the model, as table words (FREESECT where the file does not hold it) or as
// directory records (zero there), into a buffer of one sector. The bytes the file holds of it; 0
// also when the source fails there.
uint32_t readTableWords(CheckState *st, int32_t sector, uint32_t *words);
uint32_t readRecords(CheckState *st, int32_t sector, uint8_t *records);

// Follows a chain from start through the FAT, owning each sector for owner; what stops it other
// than ENDOFCHAIN is a finding about entry (-1 for a table) that names the chain by what, and
// clears *complete (may be null). Returns the sectors owned, which a second walk of as many steps
// from start can trace again safely.
int32_t walkChain(CheckState *st, int32_t start, int32_t owner, int32_t entry, const char *what,
                  bool *complete);

// A stream's byte count as readers take it (modelRecordSize): the high word counts only in files
// of 4096-byte sectors, whose readers read it.
uint64_t streamSize(const CheckState *st, const CheckEntry &e);

// Whether a stream of size bytes lies in the mini stream, by the model's one cutoff rule.
inline bool inMiniStream(const CheckState *st, uint64_t size) {
  return size < modelMiniCutoff(*st->model);
}

// The directory: its chain, entries, mini stream, stream chains and trees.
void checkDirectory(CheckState *st);

// The check of checkFile64 with its working state kept: for callers that read what it learnt of
// the file (where every sector belongs, the trees, the tables), such as the sector map. On 0, st
// holds the tables and findings until checkEnd; OLEERR_BADARG, OLEERR_NOMEMORY (st then holds
// nothing).
int32_t checkBegin64(OLEIo64 *io, OLEAllocator *allocator, CheckState *st);
void checkEnd(CheckState *st);

#endif
