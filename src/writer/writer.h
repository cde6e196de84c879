// The writer state a document context carries while it is open through pOLEopenWriter: the tree
// of entries, the header image, the output buffer (write mode), a pool for its tables and the
// flat list of entries in creation order that layout and output walk.
#ifndef LMOLEFIO_WRITER_WRITER_H
#define LMOLEFIO_WRITER_WRITER_H

#include "lmolefio.h"
#include "writer/layout.h"

#include <cstdint>

class OLENode;
class OLEOutBuffer;
struct OLEHeaderImage;
struct OLEAllocationTables;

// One sector's worth of buffered stream data. Record and bytes come from the owning node's pool.
struct OLEDataBlock {
  uint8_t *data;
  OLEDataBlock *next;
};

class OLEWriter {
public:
  static constexpr uint32_t kWriteMode = 1;
  static constexpr int32_t kNodeGrowth = 2048;

  explicit OLEWriter(OLEHostContext *host);
  ~OLEWriter();
  OLEWriter(const OLEWriter &) = delete;
  OLEWriter &operator=(const OLEWriter &) = delete;

  // Builds the header image, the root, the output buffer (write mode, attached to io) and the
  // pool. 0, or the first failure; a failed attach is reported after the other steps ran. What
  // was made stays for the destructor.
  int32_t start(OLEIoObject *io, uint32_t startFlags);
  bool writeMode() const { return (flags & kWriteMode) != 0; }

  // The node a storage path names (empty: the root), or null when a component is missing or names
  // a stream. Full paths are split, and components cut, as format/names.h says.
  OLENode *resolveStorage(const char *storagePath) const;
  // Creates a storage (1) or stream (2) at a full path. 0; OLEERR_BADSTATE (read mode, missing
  // parent, a stream in the storage part, a name already present); OLEERR_BADARG (type);
  // OLEERR_NOMEMORY. *out is the node, or null on every failure.
  int32_t createEntry(const char *path, int32_t type, OLENode **out);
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
  int32_t layOut(int32_t *offset, int32_t *miniOffset);
  int32_t layOutDirectory(int32_t *offset);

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
  int32_t writeDirectory(OLENode **table);
  int32_t writeStreamData(const OLESectorPlan &plan);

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
  // Bytes appended to all streams, bounded so that the file stays within signed 32-bit offsets.
  int64_t dataBytes = 0;

private:
  void *poolAlloc(int64_t bytes) const;
};

#endif
