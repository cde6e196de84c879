#include "writer/writer.h"

#include "format/compound_file.h"
#include "format/names.h"
#include "writer/header_image.h"
#include "writer/node_set.h"
#include "writer/out_buffer.h"

#include <cstring>
#include <new>

OLEWriter::OLEWriter(OLEHostContext *hostContext) : host(hostContext) {}

OLEWriter::~OLEWriter() {
  delete header;
  header = nullptr;
  delete root;
  root = nullptr;
  delete out;
  out = nullptr;
  if (runs != nullptr) {
    host->allocator.free(&host->allocator, runs);
    runs = nullptr;
  }
  if (pool != nullptr) {
    host->poolDestroy(host, pool);
    pool = nullptr;
  }
}

void *OLEWriter::poolAlloc(int64_t bytes) const {
  if (pool == nullptr || bytes < 0 || bytes > UINT32_MAX)
    return nullptr;
  return pool->alloc(pool, static_cast<uint32_t>(bytes));
}

int32_t OLEWriter::start(OLEIoObject *io, uint32_t startFlags) {
  return start(io, nullptr, startFlags);
}

int32_t OLEWriter::start64(OLEIo64 *io, uint32_t startFlags) {
  return start(nullptr, io, startFlags);
}

int64_t OLEWriter::fileLimit() const {
  // A version 3 file stays within signed 32-bit offsets, which is all that many of its readers
  // address; so does every file through a 32-bit I/O object. A version 4 file over a 64-bit one
  // may take as many sectors as a signed 32-bit sector number counts.
  if (io64Output && header != nullptr && header->version4())
    return int64_t{INT32_MAX} << cfb::kSectorShiftV4;
  return INT32_MAX;
}

int32_t OLEWriter::start(OLEIoObject *io, OLEIo64 *io64, uint32_t startFlags) {
  flags = startFlags;
  header = new (std::nothrow) OLEHeaderImage();
  if (header == nullptr)
    return OLEERR_NOMEMORY;
  io64Output = io64 != nullptr;
  // The geometry comes first: every node takes its block sizes from it.
  if ((startFlags & kWriteMode) != 0 && (startFlags & kVersion4) != 0)
    header->useVersion4();
  root = new (std::nothrow) OLENode(cfb::kRootEntryName, cfb::kTypeRoot, host, header);
  if (root == nullptr || root->pool == nullptr || root->name == nullptr)
    return OLEERR_NOMEMORY;
  root->indexCounter = &nextIndex;
  int32_t attached = 0;
  if ((startFlags & kWriteMode) != 0) {
    out = new (std::nothrow) OLEOutBuffer(host);
    if (out == nullptr)
      return OLEERR_NOMEMORY;
    attached = io64 != nullptr ? out->attach64(io64) : out->attach(io);
    flags = kWriteMode;
    options = startFlags & (kCompactLayout | kWriteThrough);
    // Writing through puts the header last, at offset 0: the output must seek, and start empty
    // at 0 like any output of the writer.
    if ((options & kWriteThrough) != 0) {
      bool seekable = attached == 0;
      if (seekable && io64 != nullptr)
        seekable = io64->tell(io64) == 0 && io64->seek(io64, 0, 0) == 0;
      else if (seekable)
        seekable = io->seek != nullptr && io->tell != nullptr && io->tell(io) == 0 &&
                   io->seek(io, 0, 0) != 0;
      if (!seekable)
        options &= ~kWriteThrough;
    }
    // The format's mark for "no DIFAT sector" in the files the options or version 4 shape (the
    // default version 3 file keeps its own).
    if (formatMarks())
      header->firstDifatSector = cfb::ENDOFCHAIN;
    // The header's place: it is written last.
    if ((options & kWriteThrough) != 0)
      attached = out->putZeros(1 << header->sectorShift);
  }
  int32_t status = 0;
  pool = host->poolCreate(host, 4096, 0, &status);
  if (pool == nullptr)
    return OLEERR_NOMEMORY;
  nodes = static_cast<OLENode **>(poolAlloc(int64_t{kNodeGrowth} * sizeof(OLENode *)));
  if (nodes == nullptr)
    return OLEERR_NOMEMORY;
  nodeCapacity = kNodeGrowth;
  return attached;
}

OLENode *OLEWriter::resolveStorage(const char *storagePath) const {
  OLENode *node = root;
  if (node == nullptr)
    return nullptr;
  cfb::PathComponents components(storagePath);
  char component[cfb::kNameBufferChars];
  while (components.next(component)) {
    node = node->findChild(component);
    // A stream holds no entries: a path through one names nothing.
    if (node == nullptr || node->isStream())
      return nullptr;
  }
  return node;
}

int32_t OLEWriter::createEntry(const char *path, int32_t type, OLENode **created) {
  *created = nullptr;
  if (!writeMode())
    return OLEERR_BADSTATE;
  if (type != cfb::kTypeStorage && type != cfb::kTypeStream)
    return OLEERR_BADARG;
  char storagePath[cfb::kPathBufferChars];
  char name[cfb::kNameBufferChars];
  cfb::splitPath(path, storagePath, name);
  OLENode *parent = resolveStorage(storagePath);
  if (parent == nullptr)
    return OLEERR_BADSTATE;
  return addEntry(parent, name, nullptr, 0, type, created);
}

int32_t OLEWriter::createFullEntry(OLENode *parent, const uint16_t *units, size_t count,
                                   int32_t type, OLENode **created) {
  *created = nullptr;
  if (!writeMode() || !fullNames || parent == nullptr || parent->isStream())
    return OLEERR_BADSTATE;
  if (type != cfb::kTypeStorage && type != cfb::kTypeStream)
    return OLEERR_BADARG;
  if (count == 0 || count > static_cast<size_t>(cfb::kDirMaxNameUnits))
    return OLEERR_BADARG;
  return addEntry(parent, "", units, count, type, created);
}

int32_t OLEWriter::useFullNames() {
  if (!writeMode() || root == nullptr || nodeCount != 0)
    return OLEERR_BADSTATE;
  uint16_t units[sizeof cfb::kRootEntryName];
  size_t count = 0;
  for (; cfb::kRootEntryName[count] != '\0'; ++count)
    units[count] = static_cast<unsigned char>(cfb::kRootEntryName[count]);
  const int32_t status = root->setUnits(units, count);
  if (status == 0)
    fullNames = true;
  return status;
}

int32_t OLEWriter::addEntry(OLENode *parent, const char *name, const uint16_t *units, size_t count,
                            int32_t type, OLENode **created) {
  // Entries draw from the writer's pool: a pool per entry costs more than a small stream holds.
  OLENode *node = new (std::nothrow) OLENode(name, type, host, header, pool);
  if (node == nullptr)
    return OLEERR_NOMEMORY;
  // A node without a pool or its name would be written nameless or lose its data.
  if (node->pool == nullptr || node->name == nullptr) {
    delete node;
    return OLEERR_NOMEMORY;
  }
  // A writer that keeps full names gives every entry its units, those of an 8-bit name too, so
  // that each tree is ordered by one rule.
  if (fullNames) {
    uint16_t widened[cfb::kNameBufferChars];
    if (units == nullptr) {
      for (count = 0; count < node->nameLength && count < cfb::kNameBufferChars; ++count)
        widened[count] = static_cast<unsigned char>(node->name[count]);
      units = widened;
    }
    if (node->setUnits(units, count) != 0) {
      delete node;
      return OLEERR_NOMEMORY;
    }
  }
  node->indexCounter = &nextIndex;
  node->byteCounter = &dataBytes;
  node->byteLimit = fileLimit();
  if (writingThrough())
    node->throughWriter = this;
  if (nodeCount == nodeCapacity) {
    int64_t capacity = int64_t{nodeCapacity} + kNodeGrowth;
    OLENode **grown = capacity > INT32_MAX
                          ? nullptr
                          : static_cast<OLENode **>(
                                poolAlloc(capacity * static_cast<int64_t>(sizeof(OLENode *))));
    if (grown == nullptr) {
      delete node;
      return OLEERR_NOMEMORY;
    }
    if (nodeCount > 0)
      std::memcpy(grown, nodes, static_cast<size_t>(nodeCount) * sizeof(OLENode *));
    nodes = grown;
    nodeCapacity = static_cast<int32_t>(capacity);
  }
  int32_t status = parent->addChild(node);
  if (status != 0) {
    delete node;
    return status;
  }
  nodes[nodeCount++] = node;
  *created = node;
  return 0;
}

OLENode *OLEWriter::findEntry(const char *path) const {
  char storagePath[cfb::kPathBufferChars];
  char name[cfb::kNameBufferChars];
  cfb::splitPath(path, storagePath, name);
  OLENode *parent = resolveStorage(storagePath);
  return parent == nullptr ? nullptr : parent->findChild(name);
}

// --- stream data ---

int32_t OLENode::append(const void *data, int32_t length) {
  if (length < 0)
    return OLEERR_BADARG;
  if (length == 0 || data == nullptr)
    return 0;
  if (!isStream())
    return OLEERR_BADSTATE;
  if (size + length > byteLimit || (byteCounter != nullptr && *byteCounter + length > byteLimit))
    return OLEERR_BADARG;
  const uint8_t *from = static_cast<const uint8_t *>(data);
  // A stream below the cutoff is held: it may still end in the mini stream.
  if (throughWriter != nullptr && header != nullptr &&
      (startSector != cfb::ENDOFCHAIN || size + length >= header->miniStreamCutoff))
    return throughWriter->appendThrough(this, from, length);
  return hold(from, length);
}

int32_t OLENode::hold(const uint8_t *from, int32_t length) {
  int32_t remaining = length;
  int32_t status = 0;
  if (lastBlock != nullptr && lastBlockFill < blockSize) {
    int32_t room = blockSize - lastBlockFill;
    int32_t n = room < remaining ? room : remaining;
    if (lastBlockFill + n > lastBlock->capacity)
      status = growLastBlock(lastBlockFill + n);
    if (status != 0)
      return status;
    std::memcpy(lastBlock->data + lastBlockFill, from, static_cast<size_t>(n));
    lastBlockFill += n;
    size += n;
    from += n;
    remaining -= n;
  }
  while (remaining > 0) {
    const int32_t whole = remaining / blockSize;
    OLEDataBlock *block = whole > 0 ? newBlock(&status, whole) : newTailBlock(&status, remaining);
    if (block == nullptr)
      break;
    int32_t n = blockSize < remaining ? blockSize : remaining;
    std::memcpy(block->data, from, static_cast<size_t>(n));
    if (n < block->capacity)
      std::memset(block->data + n, 0, static_cast<size_t>(block->capacity - n));
    appendBlock(block);
    lastBlockFill = n;
    size += n;
    from += n;
    remaining -= n;
  }
  if (byteCounter != nullptr)
    *byteCounter += length - remaining;
  return status;
}

OLEDataBlock *OLENode::newBlock(int32_t *status, int32_t wanted) {
  *status = 0;
  // Blocks are carved from runs of up to kRun blocks, so that a large stream costs few pool
  // allocations, the pool's bookkeeping stays small beside the data, and a run's bytes, in one
  // piece, go to the output in one write.
  constexpr int32_t kRun = 64;
  if (spareCount == 0) {
    int32_t run = wanted < 1 ? 1 : (wanted > kRun ? kRun : wanted);
    const size_t bytes =
        (sizeof(OLEDataBlock) + static_cast<size_t>(blockSize)) * static_cast<size_t>(run);
    uint8_t *area = pool == nullptr
                        ? nullptr
                        : static_cast<uint8_t *>(pool->alloc(pool, static_cast<uint32_t>(bytes)));
    if (area == nullptr) {
      *status = OLEERR_NOMEMORY;
      return nullptr;
    }
    spareBlocks = area;
    spareData = area + sizeof(OLEDataBlock) * static_cast<size_t>(run);
    spareCount = run;
  }
  OLEDataBlock *block = reinterpret_cast<OLEDataBlock *>(spareBlocks);
  block->data = spareData;
  block->next = nullptr;
  block->capacity = blockSize;
  spareBlocks += sizeof(OLEDataBlock);
  spareData += blockSize;
  --spareCount;
  return block;
}

namespace {

int32_t roundToMini(int32_t bytes, int32_t mini) {
  return mini > 0 ? (bytes + mini - 1) / mini * mini : bytes;
}

} // namespace

OLEDataBlock *OLENode::newTailBlock(int32_t *status, int32_t bytes) {
  if (spareCount > 0)
    return newBlock(status, 1);
  *status = 0;
  int32_t capacity = roundToMini(bytes, miniBlockSize);
  if (capacity > blockSize || capacity <= 0)
    capacity = blockSize;
  uint8_t *area =
      pool == nullptr
          ? nullptr
          : static_cast<uint8_t *>(pool->alloc(
                pool, static_cast<uint32_t>(sizeof(OLEDataBlock) + static_cast<size_t>(capacity))));
  if (area == nullptr) {
    *status = OLEERR_NOMEMORY;
    return nullptr;
  }
  OLEDataBlock *block = reinterpret_cast<OLEDataBlock *>(area);
  block->data = area + sizeof(OLEDataBlock);
  block->next = nullptr;
  block->capacity = capacity;
  return block;
}

int32_t OLENode::growLastBlock(int32_t needed) {
  // Doubling bounds what the smaller copies leave in the pool by what the block finally holds.
  int32_t capacity = roundToMini(needed, miniBlockSize);
  if (capacity < 2 * lastBlock->capacity)
    capacity = 2 * lastBlock->capacity;
  if (capacity > blockSize)
    capacity = blockSize;
  uint8_t *data = pool == nullptr
                      ? nullptr
                      : static_cast<uint8_t *>(pool->alloc(pool, static_cast<uint32_t>(capacity)));
  if (data == nullptr)
    return OLEERR_NOMEMORY;
  std::memcpy(data, lastBlock->data, static_cast<size_t>(lastBlockFill));
  std::memset(data + lastBlockFill, 0, static_cast<size_t>(capacity - lastBlockFill));
  lastBlock->data = data;
  lastBlock->capacity = capacity;
  return 0;
}

void OLENode::appendBlock(OLEDataBlock *block) {
  block->next = nullptr;
  if (lastBlock == nullptr)
    firstBlock = block;
  else
    lastBlock->next = block;
  lastBlock = block;
  ++blockCount;
}

int32_t OLENode::setRootSize(int64_t rootSize) {
  if (type != cfb::kTypeRoot)
    return OLEERR_BADARG;
  size = rootSize;
  return 0;
}
