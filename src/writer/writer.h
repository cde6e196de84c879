// The writer state a document context carries while it is open through pOLEopenWriter: the tree
// of entries, the header image, the output buffer (write mode), a pool for its tables and the
// flat list of entries in creation order that layout and output walk.
#ifndef LMOLEFIO_WRITER_WRITER_H
#define LMOLEFIO_WRITER_WRITER_H

#include "lmolefio.h"
#include "lmolefio_ext.h"
#include "writer/header_image.h"
#include "writer/layout.h"

#include <cstdint>

class OLENode;
class OLEOutBuffer;
struct OLEHeaderImage;
struct OLEAllocationTables;

// One sector's worth of buffered stream data. Record and bytes come from the owning node's pool.
// A block holds a whole sector's bytes (capacity = the block size) except a stream's last one,
// which may hold fewer, in whole mini sectors: a small stream takes about what it holds.
struct OLEDataBlock {
  uint8_t *data;
  OLEDataBlock *next;
  int32_t capacity;
};

class OLEWriter {
public:
  static constexpr uint32_t kWriteMode = 1;
  // Options of write mode (OLE_WRITER_COMPACT, OLE_WRITER_WRITE_THROUGH).
  static constexpr uint32_t kCompactLayout = 2;
  static constexpr uint32_t kWriteThrough = 4;
  // 4096-byte sectors, version 4 (OLE_WRITER_VERSION4).
  static constexpr uint32_t kVersion4 = 8;
  static constexpr int32_t kNodeGrowth = 2048;

  explicit OLEWriter(OLEHostContext *host);
  ~OLEWriter();
  OLEWriter(const OLEWriter &) = delete;
  OLEWriter &operator=(const OLEWriter &) = delete;

  // Builds the header image, the root, the output buffer (write mode, attached to io) and the
  // pool. 0, or the first failure; a failed attach is reported after the other steps ran. What
  // was made stays for the destructor.
  int32_t start(OLEIoObject *io, uint32_t startFlags);
  // The same over a 64-bit I/O object, which the writer neither opens nor closes.
  int32_t start64(OLEIo64 *io, uint32_t startFlags);
  // The most bytes the file may take, and the streams may hold together: INT32_MAX, but for a
  // version 4 file over a 64-bit I/O object as many 4096-byte sectors as a signed 32-bit sector
  // number counts.
  int64_t fileLimit() const;
  bool writeMode() const { return (flags & kWriteMode) != 0; }
  // The fewest table sectors, marked as the format marks them.
  bool compact() const { return (options & kCompactLayout) != 0; }
  // Large streams' data go out as they arrive (granted only for an output that can seek).
  bool writingThrough() const { return (options & kWriteThrough) != 0; }
  // Tables marked as the format marks them (FATSECT, DIFSECT, FREESECT for what is unused): in
  // every file but the default version 3 one, whose marks stay what they always were.
  bool formatMarks() const { return options != 0 || (header != nullptr && header->version4()); }

  // The node a storage path names (empty: the root), or null when a component is missing or names
  // a stream. Full paths are split, and components cut, as format/names.h says.
  OLENode *resolveStorage(const char *storagePath) const;
  // Creates a storage (1) or stream (2) at a full path. 0; OLEERR_BADSTATE (read mode, missing
  // parent, a stream in the storage part, a name already present); OLEERR_BADARG (type);
  // OLEERR_NOMEMORY. *out is the node, or null on every failure.
  int32_t createEntry(const char *path, int32_t type, OLENode **created);
  // The same under parent with a full name of count units (1 to kDirMaxNameUnits); only for a
  // writer that took full names.
  int32_t createFullEntry(OLENode *parent, const uint16_t *units, size_t count, int32_t type,
                          OLENode **created);
  // Makes this writer keep full names (extended interface): every entry then carries UTF-16
  // units, ordered by the full order of format/names.h. Only before the first entry: 0, or
  // OLEERR_BADSTATE, OLEERR_NOMEMORY.
  int32_t useFullNames();
  bool fullNames = false;

private:
  int32_t start(OLEIoObject *io, OLEIo64 *io64, uint32_t startFlags);
  // Makes the node (8-bit name, or full name when units is not null) and adds it under parent.
  int32_t addEntry(OLENode *parent, const char *name, const uint16_t *units, size_t count,
                   int32_t type, OLENode **created);

public:
  OLENode *findEntry(const char *path) const;
  // Read mode: mirrors a directory snapshot under the root, depth first in the snapshot's order
  // and without recursion, each node carrying its entry's directory index. Nothing is mirrored
  // below `failed` (the node whose children were being gathered when the snapshot ran out of
  // memory), below a null child pointer, below a node that cannot be made or whose name a
  // sibling already has, nor deeper than maxDepth. scratch serves the walk's stack.
  void mirrorSnapshot(OLETreeNode *top, const OLETreeNode *failed, OLEAllocator *scratch,
                      int32_t maxDepth);

  // --- layout (layout.cpp) ---
  OLESectorPlan planSectors() const;
  // The fewest FAT, DIFAT and mini FAT sectors for the content counted in plan (its large
  // sectors, mini sectors, directory and container already set).
  static void planCompactTables(OLESectorPlan *plan);
  int32_t layOut(int64_t *offset, int64_t *miniOffset);
  int32_t layOutDirectory(int64_t *offset);

  // --- output (serialize.cpp) ---
  // Lays out and writes the whole file. 0; OLEERR_BADSTATE in read mode or when the file would
  // not fit in signed 32-bit offsets (nothing written); OLEERR_NOMEMORY (nothing written);
  // OLEERR_WRITE.
  int32_t commit();
  // The output buffer's last flush and close: 0 or OLEERR_WRITE (0 without an output buffer).
  int32_t finishOutput();
  int32_t writeHeader();
  int32_t writeDifat(int32_t remaining, int32_t difatSectors);
  int32_t buildAllocationTables(const OLESectorPlan &plan, OLEAllocationTables *tables);
  int32_t writeAllocationTables(const OLEAllocationTables &tables);
  // The mini FAT, written from the small streams' chains: checkMiniChains (before anything is
  // written) that they follow each other and fit in entries, writeMiniFat the entries.
  int32_t checkMiniChains(int32_t entries) const;
  int32_t writeMiniFat(int32_t entries);
  int32_t writeDirectory(OLENode **table);
  int32_t writeStreamData(const OLESectorPlan &plan);
  // Numbers every entry from the trees; byIndex receives nodeCount + 1 entries (entry 0 unused).
  int32_t numberEntries(OLENode ***byIndex);
  int32_t layOutSmallStreams(int64_t *offset, int64_t *miniOffset);
  // DIFAT sectors listing the FAT sectors from firstFat + 109 on; the sectors are numbered from
  // firstDifat.
  int32_t writeDifatSectors(int32_t firstFat, int32_t fatCount, int32_t firstDifat,
                            int32_t difatCount);

  // --- write-through (write_through.cpp) ---
  // Data of node that goes to the output now: what it holds, then whole sectors of data; a tail
  // of less than a sector stays held. 0, OLEERR_NOMEMORY, OLEERR_BADARG (past 2 GiB) or
  // OLEERR_WRITE (the output failed, now or before: the file cannot be completed).
  int32_t appendThrough(OLENode *node, const uint8_t *data, int32_t length);
  // The rest of a written-through file after its data: tails, mini stream, mini FAT, directory,
  // FAT, DIFAT, and the header at offset 0.
  int32_t commitThrough();

  OLENode *root = nullptr;
  OLEHeaderImage *header = nullptr;
  OLEHostContext *host;
  OLEAllocator *pool = nullptr;
  OLEOutBuffer *out = nullptr;
  int32_t nextIndex = 1;
  int32_t nodeCount = 0;
  int32_t nodeCapacity = 0;
  OLENode **nodes = nullptr;
  int32_t dirStartSector = -1;
  int32_t dirChainLength = 0;
  int32_t *dirChain = nullptr;
  uint32_t flags = 0;
  // kCompactLayout and kWriteThrough as granted by start.
  uint32_t options = 0;
  // Bytes appended to all streams, bounded by fileLimit.
  int64_t dataBytes = 0;
  // The output is a 64-bit I/O object.
  bool io64Output = false;

  // Write-through: the data sectors written so far as runs of consecutive sectors of one stream,
  // in file order (from the host's allocator), each linked to its stream's next run; a stream
  // written in one piece is one run, whatever its size. Then the data sectors written after the
  // header, and the first failure of the output.
  struct SectorRun {
    int32_t first;
    int32_t count;
    int32_t next; // index of the stream's next run, or -1
  };
  SectorRun *runs = nullptr;
  int32_t runCount = 0;
  int32_t runCapacity = 0;
  int32_t dataSectors = 0;
  int32_t throughStatus = 0;

private:
  void *poolAlloc(int64_t bytes) const;
  bool reserveRuns(int64_t count);
  // Writes the FAT of a written-through file: entries 0 .. dataSectors - 1 from the runs, then
  // the tail table of the sectors after the data, then free entries up to entries.
  int32_t writeThroughFat(const int32_t *tail, int32_t tailEntries, int64_t entries);
  int32_t sendSectors(OLENode *node, const uint8_t *data, int32_t sectors);
  void chainSectors(OLENode *node, int32_t sectors);
};

#endif
