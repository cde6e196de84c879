// The writer's tree of entries. Each OLENode is a directory entry to be written and, through its
// OLENodeSet base, the red-black set of its children, kept in the format's sibling order so that
// the set's own links become the directory's left, right and child links when the file is
// written.
#ifndef LMOLEFIO_WRITER_NODE_SET_H
#define LMOLEFIO_WRITER_NODE_SET_H

#include "lmolefio.h"

#include <cstddef>
#include <cstdint>

class OLENode;
class OLEOutBuffer;
class OLEWriter;
struct OLEHeaderImage;
struct OLEDataBlock;

// One node of a set's tree. Absent links point at the set's sentinel, never null. Allocated from
// the pool of the set that holds it and never freed by itself.
struct OLESetNode {
  OLESetNode *left;
  OLESetNode *right;
  OLESetNode *parent;
  uint8_t color; // cfb::kColorRed or cfb::kColorBlack
  OLENode *value;
  int32_t index; // directory index drawn from the set's counter at insertion
};

class OLENodeSet {
public:
  // The pool is created only when host is not null; a shared pool (one the writer holds for all
  // its entries) is used instead and left to its owner.
  explicit OLENodeSet(OLEHostContext *host, OLEAllocator *sharedPool = nullptr);
  OLENodeSet(const OLENodeSet &) = delete;
  OLENodeSet &operator=(const OLENodeSet &) = delete;

  // The key first, the member second.
  virtual bool less(const OLENode *a, const OLENode *b) const = 0;
  virtual bool equal(const OLENode *a, const OLENode *b) const = 0;

  // Adds value as a member; *out receives its set node. 0, OLEERR_BADSTATE for a name already
  // present, OLEERR_NOMEMORY without a pool or set node. On failure nothing changes (the counter
  // included) and *out is null.
  int32_t insert(OLENode *value, OLESetNode **out);
  // The member equal to key, or the sentinel.
  OLESetNode *find(const OLENode *key) const;
  // Writes the in-order members' directory indices, sibling links and colors (see the writer's
  // directory output); table[index] = member for index < limit. Stops when *visited reaches limit.
  void numberMembers(OLENode **table, int32_t limit, int32_t *visited);
  // Destroys every member together with its whole subtree. Iterative, so a deep tree cannot
  // exhaust the stack.
  void clear();

  OLESetNode *leftmost() const;
  OLESetNode *successor(OLESetNode *node) const;

  int32_t *indexCounter = nullptr;
  OLESetNode sentinel;
  OLESetNode *root;
  int32_t count = 0;
  OLEAllocator *pool = nullptr;
  OLEHostContext *host;
  bool ownsPool = false;

protected:
  // Releases the pool. Members are cleared by OLENode's destruction first.
  ~OLENodeSet();

private:
  void rotateLeft(OLESetNode *x);
  void rotateRight(OLESetNode *x);
  void insertFixup(OLESetNode *x);
  // Moves every member onto the list at *doomed (through OLENode::nextDoomed), leaving the set's
  // values null.
  void detachMembers(OLENode **doomed);
};

class OLENode final : public OLENodeSet {
public:
  // Copies name into the node's own pool; name stays null when there is no name or no memory
  // for it (and always without a host, which gives no pool).
  OLENode(const char *name, int32_t type, OLEHostContext *host, const OLEHeaderImage *header,
          OLEAllocator *sharedPool = nullptr);
  // A lookup key: borrows name, takes no pool. Lives only for one find.
  struct KeyTag {};
  OLENode(KeyTag, const char *borrowedName);
  // A lookup key over a full name: borrows the units.
  OLENode(KeyTag, const uint16_t *borrowedUnits, size_t length);
  ~OLENode();

  // The format's sibling order (format/names.h) over the nodes' names; a missing name is the empty
  // one. equal: the same name, case-insensitively. Between two 8-bit names it is the 8-bit order
  // (ASCII letters folded); where either node has a full name it is the order over units (every
  // unit upper-cased), an 8-bit name counting as one unit per byte. A writer keeps one kind in a
  // tree: full names everywhere once it takes them (OLEWriter::useFullNames).
  bool less(const OLENode *a, const OLENode *b) const override;
  bool equal(const OLENode *a, const OLENode *b) const override;

  OLENode *findChild(const char *childName) const;
  OLENode *findChild(const uint16_t *childUnits, size_t length) const;
  // Gives the node a full name, copied into its pool (at most kDirMaxNameUnits units): 0, or
  // OLEERR_NOMEMORY.
  int32_t setUnits(const uint16_t *from, size_t length);
  int32_t addChild(OLENode *child);

  // --- stream data (writer.cpp) ---
  // Appends length bytes: 0; OLEERR_BADARG for a negative length or data that would carry the
  // stream (or all streams of the writer) past byteLimit; OLEERR_BADSTATE for a node that is not a
  // stream; OLEERR_NOMEMORY when a block cannot be had, with size counting exactly the bytes
  // stored so far.
  int32_t append(const void *data, int32_t length);
  // One block of blockSize bytes whose contents are undefined; wanted is how many blocks the
  // caller will need in a row, so that they can come from one allocation. *status 0 or
  // OLEERR_NOMEMORY.
  OLEDataBlock *newBlock(int32_t *status, int32_t wanted);
  // A last block for bytes (< blockSize) bytes, in whole mini sectors unless a spare whole block
  // is at hand. *status 0 or OLEERR_NOMEMORY.
  OLEDataBlock *newTailBlock(int32_t *status, int32_t bytes);
  // Makes room for needed bytes in the last block (needed <= blockSize): 0 or OLEERR_NOMEMORY.
  int32_t growLastBlock(int32_t needed);
  // Appends to the held blocks, whatever the writer's options.
  int32_t hold(const uint8_t *from, int32_t length);
  void appendBlock(OLEDataBlock *block);
  // 0, or OLEERR_BADARG when this is not the root entry.
  int32_t setRootSize(int64_t rootSize);

  // --- layout (layout.cpp) ---
  int32_t layOutStream(int64_t *offset);
  int32_t layOutSmallStream(int64_t *offset, int64_t *miniOffset, int32_t *firstContainerSector);
  void linkContainer(int32_t sector);

  // --- output (serialize.cpp) ---
  // Enters the node's chain into table, whose entry 0 is that of sector base.
  int32_t fillFat(int32_t *table, int32_t entries, int32_t base = 0) const;
  int32_t writeDirEntry(OLEOutBuffer *out);
  int32_t writeBlocks(OLEOutBuffer *out) const;
  int32_t writeMiniBlocks(OLEOutBuffer *out) const;

  bool isStream() const;
  int32_t miniSectorCount() const; // mini sectors of a small stream's data

  int32_t leftIndex = -1;
  int32_t rightIndex = -1;
  int32_t childIndex = -1;
  int32_t entryIndex = -1;
  const OLEHeaderImage *header;
  const char *name = nullptr;
  size_t nameLength = 0; // of name, measured once: every level of a descent compares it
  // The full name written instead of name when set (extended interface).
  const uint16_t *units = nullptr;
  size_t unitCount = 0;
  // Stored metadata, 0 unless the extended interface sets it.
  uint8_t clsid[16] = {};
  uint32_t stateBits = 0;
  uint64_t creationTime = 0;
  uint64_t modifiedTime = 0;
  int32_t type;
  int32_t blockSize;
  int32_t miniBlockSize = 0;
  int32_t startSector;
  int32_t miniStartSector;
  int32_t *chain = nullptr;
  int32_t chainLength = 0;
  int32_t *miniChain = nullptr;
  int32_t miniChainLength = 0;
  int64_t size = 0;
  int32_t blockCount = 0;
  int32_t lastBlockFill;
  int32_t color;
  OLEDataBlock *firstBlock = nullptr;
  OLEDataBlock *lastBlock = nullptr;

  // Bytes appended to every stream of the writer, shared like indexCounter; null for none.
  int64_t *byteCounter = nullptr;
  // The most bytes one stream, and all streams together, may hold (the writer's file limit).
  int64_t byteLimit = INT32_MAX;
  // Blocks allocated together by newBlock and not yet handed out: records, and the bytes of
  // the run in one piece so that a run goes to the output in one write.
  uint8_t *spareBlocks = nullptr;
  uint8_t *spareData = nullptr;
  int32_t spareCount = 0;
  // Write-through: the writer this stream's data goes out through once it reaches the cutoff
  // (null otherwise), the writer's run holding its last sector (-1 before the first), and a block
  // kept for reuse as the held tail.
  OLEWriter *throughWriter = nullptr;
  int32_t lastRun = -1;
  OLEDataBlock *spareTail = nullptr;
  // Thread of clear()'s work list.
  OLENode *nextDoomed = nullptr;
};

#endif
