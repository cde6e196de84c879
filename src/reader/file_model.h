// The file model: a compound file read with 64-bit positions, for the extended interface and the
// layers above the reader (in-place updates, properties). It holds only what the file's shape
// decides, never a copy of the data:
//
//   - the header's values, decoded (HeaderValues);
//   - the list of FAT sectors (the header's 109 and the DIFAT chain's), one word per FAT sector;
//   - a small cache of decoded FAT and mini FAT sectors, so that a FAT entry is read when it is
//     needed and the FAT is never held whole (modelFatNext, modelMiniFatNext);
//   - chains as runs of consecutive units (RunList): a stream written in one piece is one run,
//     whatever its size; the directory's and the mini FAT's chains are held this way too, and the
//     mini stream's container once a mini stream is first read;
//   - the directory as its stored 128-byte records, with links checked for the tree walks
//     (DirTable, dir_table.h);
//   - streams read at any 64-bit offset for any length (StreamCursor, modelStreamRead).
//
// Every block comes from the model's allocator; every walk is bounded by the file's size. The
// model reads through a ByteSource: an OLEIo64 (any size) or a 32-bit OLEIoObject (offsets past
// 2^31 - 1 are refused, never wrapped). One model serves one call at a time.
//
// A layer above reads the committed state through: modelOpen (header, FAT list, directory, and
// the mini FAT whole when asked), the
// sector geometry and modelSectorOffset, modelFatNext / modelMiniFatNext, modelTableEntries (table
// sectors decoded whole), modelChainRuns (a chain of either table as runs), the DirTable's records
// and links, and StreamCursor for bytes.
//
// Every rule for a malformed field lives here, so that every layer reads a damaged file alike:
//   - a table sector (FAT, mini FAT, DIFAT) that the end of the file cuts short, or that lies
//     wholly past it, reads as FREESECT where it is missing: a chain that needs those entries is
//     broken, never continued into sector 0;
//   - the FAT has the header's count of sectors, at most as many as the file has; its list ends at
//     the first entry that names no sector, and the DIFAT chain ends at a sector it already
//     passed, at one that names no sector, or at one that cannot be read;
//   - the mini FAT has the header's count of sectors, as far as its chain reaches;
//   - chains end on ENDOFCHAIN or FATSECT; a link to FREESECT, DIFSECT, any other special value or
//     a sector the table does not cover breaks the chain, and so does a unit met twice; a stream's
//     chain is followed for the units its size needs only (none for an empty stream, whatever
//     its start says), what follows is not looked at (modelStreamOpen); sectors past the end of the
//     file (mini sectors past the mini stream) belong to the chain and read as missing;
//   - the mini stream cutoff is the stored value, compared unsigned: one past 2^31 - 1 puts every
//     stream below it in the mini stream (modelMiniCutoff);
//   - a size in a file of 512-byte sectors is its low 32 bits; writers left the high half
//     undefined (modelRecordSize);
//   - the mini stream is the root's chain: entry 0 when its type is the root's, else the last
//     entry whose type reads 5 (modelRootIndex);
//   - the directory is its chain's records up to the last used one; a chain that breaks, or a
//     sector that cannot be read, ends it after the records read, and a chain that returns to a
//     sector refuses the file.
#ifndef LMOLEFIO_READER_FILE_MODEL_H
#define LMOLEFIO_READER_FILE_MODEL_H

#include "format/compound_file.h"
#include "format/status.h"
#include "lmolefio.h"
#include "lmolefio_ext.h"
#include "reader/dir_table.h"

#include <cstdint>

// Where the model's bytes come from: exactly one of io64 and io32 is set.
struct ByteSource {
  OLEIo64 *io64;
  OLEIoObject *io32;
};

// Reads length bytes at offset; the count read (short at the end of the file), or -1 when the
// source cannot seek there (an offset a 32-bit source cannot address included) or fails.
int64_t sourceReadAt(const ByteSource &source, int64_t offset, void *buffer, uint32_t length);
// The size of the source in bytes, or -1.
int64_t sourceSize(const ByteSource &source);

// The header as stored, every field decoded in the file's byte order.
struct HeaderValues {
  uint8_t signature[8];
  uint8_t reserved[6]; // bytes 34 to 39
  uint8_t clsid[16];
  uint16_t minorVersion;
  uint16_t majorVersion;
  uint16_t byteOrderMark;
  uint16_t sectorShift;
  uint16_t miniSectorShift;
  uint32_t dirSectorCount;
  uint32_t fatSectorCount;
  uint32_t firstDirSector;
  uint32_t transactionSignature;
  uint32_t miniStreamCutoff;
  uint32_t firstMiniFatSector;
  uint32_t miniFatSectorCount;
  uint32_t firstDifatSector;
  uint32_t difatSectorCount;
  uint32_t difat[109];
};

// Special sector numbers as unsigned values.
constexpr uint32_t kMaxRegularSector = 0xFFFFFFFAu;
constexpr uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr uint32_t kFreeSector = 0xFFFFFFFFu;

// A run of count consecutive units (sectors or mini sectors) from start, unit first of the chain.
struct ChainRun {
  uint64_t first;
  uint32_t start;
  uint32_t count;
};

// A chain as runs. units is the sum of the counts.
struct RunList {
  ChainRun *runs;
  uint32_t count;
  uint32_t capacity;
  uint64_t units;
};

// How a chain walk ended.
enum class ChainEnd {
  Complete, // the units asked for were reached (and, walked to its end, the chain ended well)
  Short,    // ENDOFCHAIN or FATSECT before the units asked for
  Broken,   // a link to no sector (FREESECT, DIFSECT, another special value, past the table)
  Cycle,    // a return to a unit passed (the walk's Status is then Corrupt)
};

// One decoded FAT or mini FAT sector held in the cache.
struct TableSlot {
  uint32_t sector; // the file sector it came from; kFreeSector when empty
  uint32_t *entries;
};

constexpr int kTableSlots = 16;

// A departure a permissive model met while listing the FAT's sectors (ModelOptions::permissive),
// with the numbers that say where: kept in order in FileModel::notes for its caller to report.
enum class ModelNoteKind : uint8_t {
  HeaderDifatPastCount, // a header DIFAT entry (a) past the FAT's sectors holds b, not FREESECT
  DifatStart,           // the first DIFAT sector (a) names no sector of the file, b still to list
  DifatLink,            // DIFAT sector a links to b, no sector of the file, c still to list
  DifatCycle,           // the DIFAT chain returns to sector a
  DifatShort,           // DIFAT sector a is not held whole by the file (or cannot be read)
  DifatPastCount,       // DIFAT sector a lists sector b past the FAT's sectors
  DifatLastLink,        // the last DIFAT sector a links to b, not ENDOFCHAIN or FREESECT
};

struct ModelNote {
  ModelNoteKind kind;
  uint32_t a;
  uint32_t b;
  uint32_t c;
};

struct FileModel {
  OLEAllocator *allocator;
  ByteSource source;
  bool permissive;
  uint32_t headerBytes; // what the header's read gave, up to 512
  bool sizeKnown;       // false when the source could not tell its size
  int64_t fileSize;
  HeaderValues header;
  bool littleEndian;
  uint32_t sectorShift;
  uint32_t sectorSize;
  uint32_t miniSectorShift;
  uint32_t entriesPerSector; // FAT entries in one sector
  // Sectors that begin inside the file: every valid chain lies among them, so they bound walks.
  uint64_t fileSectors;
  // The FAT's sectors in order, as the header and the DIFAT chain list them.
  uint32_t *fatSectors;
  uint32_t fatSectorCount;
  // The DIFAT chain's sectors in chain order, those read.
  uint32_t *difatSectors;
  uint32_t difatSectorCount;
  RunList miniFatRuns;    // the mini FAT's chain
  RunList dirRuns;        // the directory's chain as far as it was read, once loaded
  uint32_t dirSlots;      // records read along dirRuns (used ones and the free slots after them)
  RunList containerRuns;  // the mini stream's container (the root's chain), once resolved
  bool containerResolved; // see containerRuns
  TableSlot slots[kTableSlots];
  // With ModelOptions::holdMiniFat, the mini FAT decoded whole (modelMiniFatEntries words, or null
  // when empty): its links are read from there, not the cache.
  uint32_t *heldMiniFat;
  ModelNote *notes; // a permissive model's departures, in the order met
  uint32_t noteCount;
  uint32_t noteCapacity;
  DirTable dir; // count 0 until modelLoadDirectory
  // The directory the model's streams are found in: dir, or a table the model's owner keeps
  // (a context of the 22 entry points makes its own from its loaded directory).
  DirTable *directory;
};

// What an open reads beyond the header, the FAT list and the mini FAT's chain.
struct ModelOptions {
  // Nothing refused past the header's read: the geometry a version implies where the shifts are
  // not the format's, no size, no table read by the open (the caller calls modelLoadFatList, which
  // keeps the FAT's list as stored and notes every departure). For the checker.
  bool permissive;
  bool directory;   // the directory (modelLoadDirectory)
  bool holdMiniFat; // the mini FAT decoded whole, kept as heldMiniFat
  // The table cache's sectors allocated by the open, so that no later read allocates.
  bool cacheUpFront;
  // The most FAT or mini FAT sectors the header may declare (as a signed count) for the owner's
  // records; 0 for no limit. A count beyond refuses the file before anything is held.
  int32_t tableLimit;
};

// Opens a model over source. Ok, or NoMemory, Corrupt (not a compound file this library reads,
// or its tables cannot be read), BadArg. On success *out is the model (release with modelClose).
// A permissive open gives Ok with a model whenever it can allocate one; modelReadable says
// whether the header was read, bore the signature and gave a geometry (the size may be unknown).
Status modelOpen(const ByteSource &source, OLEAllocator *allocator, const ModelOptions &options,
                 FileModel **out);
void modelClose(FileModel *model);
bool modelReadable(const FileModel &model);

// Lists the FAT's sectors (modelOpen does for a model that is not permissive): the header's list
// and the DIFAT chain's, up to the header's count. A permissive model keeps every entry as stored
// up to that count (FREESECT where the DIFAT chain ended first) and notes each departure; count
// is at most tableLimit then. Ok, NoMemory, Corrupt (a DIFAT sector the source fails to read).
Status modelLoadFatList(FileModel *model, uint32_t tableLimit);

// Reads sector as table words (decoded; FREESECT where the file does not hold it) or as directory
// records (as stored; zero where the file does not hold it), sectorSize bytes, and *held how many
// of its bytes the file holds (0 when the source fails). Ok, or Corrupt when the source fails.
Status modelReadTableSector(FileModel *model, uint32_t sector, uint32_t *words, uint32_t *held);
Status modelReadRecordSector(FileModel *model, uint32_t sector, uint8_t *records, uint32_t *held);

// The file offset where sector begins (the header takes the place of sector -1).
inline int64_t modelSectorOffset(const FileModel &model, uint32_t sector) {
  return (static_cast<int64_t>(sector) + 1) << model.sectorShift;
}

// Decodes little- or big-endian fields as the file stores them.
uint32_t modelU16(const FileModel &model, const uint8_t *bytes);
uint32_t modelU32(const FileModel &model, const uint8_t *bytes);

// Entries the FAT covers (its sectors times entries per sector) and the mini FAT covers.
uint64_t modelFatEntries(const FileModel &model);
uint64_t modelMiniFatEntries(const FileModel &model);

// The FAT entries from sector's on, as far as its FAT sector goes: *entries (valid until the next
// call on the model) and *count of them. Ok, Corrupt (a sector the FAT does not cover, or a FAT
// sector the source fails to read), NoMemory.
Status modelFatSpan(FileModel *model, uint32_t sector, const uint32_t **entries, uint32_t *count);

// The decoded entries of count table sectors from the index-th on (the FAT's, or the mini FAT's
// in its chain order), entriesPerSector words each into entries: Ok, Corrupt (a sector the table
// does not have, or one the source fails to read), NoMemory. Adjacent sectors are read at once.
Status modelTableEntries(FileModel *model, bool mini, uint32_t index, uint32_t count,
                         uint32_t *entries);

// The cutoff below which a stream's bytes live in the mini stream (sizes compared unsigned).
uint32_t modelMiniCutoff(const FileModel &model);

// The FAT (mini FAT) entry of sector: Ok with *next, Corrupt for a sector the table does not
// cover (special values included) or a table sector that cannot be read, NoMemory.
Status modelFatNext(FileModel *model, uint32_t sector, uint32_t *next);
Status modelMiniFatNext(FileModel *model, uint32_t sector, uint32_t *next);

// Walks the chain from start through the FAT (mini: the mini FAT) into out (emptied first): its
// first maxUnits units. With toEnd the walk goes on past them to the chain's end, which must be
// found as it must within them (out still holds maxUnits units at most). *end says how it
// stopped. Corrupt for a chain that returns to a unit it passed (or holds more units than its
// table has entries: *end Cycle) and for a table sector the source fails to read; NoMemory.
Status modelChainRuns(FileModel *model, bool mini, uint32_t start, uint64_t maxUnits, bool toEnd,
                      RunList *out, ChainEnd *end);
void runListFree(OLEAllocator *allocator, RunList *list);
// The run holding unit, or null past the end.
const ChainRun *runListFind(const RunList &list, uint64_t unit);

// The directory's chain as far as it was read (modelLoadDirectory): its sectors as runs.
inline const RunList &modelDirectoryRuns(const FileModel &model) {
  return model.dirRuns;
}

// Reads the directory into model->dir (once) and makes it the model's directory. Ok, NoMemory,
// Corrupt.
Status modelLoadDirectory(FileModel *model);

// The mini stream's container, resolved once (as much of the root's chain as the mini FAT can
// address). Ok, NoMemory, Corrupt.
Status modelResolveContainer(FileModel *model, ChainEnd *how = nullptr);

// A stream's bytes: its chain as runs, its size and whether it lives in the mini stream.
struct StreamCursor {
  RunList runs;
  uint64_t size;
  bool mini;
};

// The stored size of a directory record (128 bytes as stored) as every reader takes it: 64 bits
// in a file of 4096-byte sectors; the low half alone in one of 512-byte sectors, whose high half
// writers left undefined. modelEntrySize: the same for entry index of the model's directory.
uint64_t modelRecordSize(const FileModel &model, const uint8_t *record);
uint64_t modelEntrySize(const FileModel &model, int32_t index);

// The entry whose chain is the mini stream's container: entry 0 when its type is the root's, else
// the last entry whose type reads 5; -1 when there is none. rootIndexAmong states the rule over
// any list of count entries whose stored types typeAt(i) gives.
template <typename TypeAt> int32_t rootIndexAmong(int32_t count, TypeAt typeAt) {
  if (count > 0 && typeAt(0) == cfb::kTypeRoot)
    return 0;
  int32_t root = -1;
  for (int32_t i = 1; i < count; ++i)
    if (typeAt(i) == cfb::kTypeRoot)
      root = i;
  return root;
}
int32_t modelRootIndex(const FileModel &model);

// Prepares a cursor over the stream at directory index. Ok, BadArg (no stream there), Corrupt
// (its chain returns on itself or links to no sector), NoMemory. A chain that ends before the
// size leaves the cursor with the units it has: reads end where they end. *how (when not null)
// says how the chain's walk ended: Short, Broken or Cycle tell a damaged one apart.
Status modelStreamOpen(FileModel *model, int32_t index, StreamCursor *cursor,
                       ChainEnd *how = nullptr);
void modelStreamRelease(FileModel *model, StreamCursor *cursor);
// Reads up to length bytes at offset; the count (short only at the end of the stream or of its
// chain), or -1 when the file cannot be read where the stream lies.
int64_t modelStreamRead(FileModel *model, const StreamCursor &cursor, uint64_t offset, void *buffer,
                        uint64_t length);

#endif
