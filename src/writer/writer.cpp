#include "writer/writer.h"

#include "format/compound_file.h"
#include "format/names.h"
#include "writer/header_image.h"
#include "writer/node_set.h"
#include "writer/out_buffer.h"

#include <cstring>
#include <new>

namespace {

constexpr int64_t kMaxBytes = INT32_MAX;

} // namespace

OLEWriter::OLEWriter(OLEHostContext *hostContext) : host(hostContext) {}

OLEWriter::~OLEWriter() {
  delete header;
  header = nullptr;
  delete root;
  root = nullptr;
  delete out;
  out = nullptr;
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
  flags = startFlags;
  header = new (std::nothrow) OLEHeaderImage();
  if (header == nullptr)
    return OLEERR_NOMEMORY;
  root = new (std::nothrow) OLENode(cfb::kRootEntryName, cfb::kTypeRoot, host, header);
  if (root == nullptr || root->pool == nullptr || root->name == nullptr)
    return OLEERR_NOMEMORY;
  root->indexCounter = &nextIndex;
  int32_t attached = 0;
  if ((startFlags & kWriteMode) != 0) {
    out = new (std::nothrow) OLEOutBuffer(host);
    if (out == nullptr)
      return OLEERR_NOMEMORY;
    attached = out->attach(io);
    flags = kWriteMode;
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

int32_t OLEWriter::createEntry(const char *path, int32_t type, OLENode **out) {
  *out = nullptr;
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
  OLENode *node = new (std::nothrow) OLENode(name, type, host, header);
  if (node == nullptr)
    return OLEERR_NOMEMORY;
  // A node without its pool or its name would be written nameless or lose its data.
  if (node->pool == nullptr || node->name == nullptr) {
    delete node;
    return OLEERR_NOMEMORY;
  }
  node->indexCounter = &nextIndex;
  node->byteCounter = &dataBytes;
  if (nodeCount == nodeCapacity) {
    int64_t capacity = int64_t{nodeCapacity} + kNodeGrowth;
    OLENode **grown = capacity > INT32_MAX
                          ? nullptr
                          : static_cast<OLENode **>(poolAlloc(capacity * sizeof(OLENode *)));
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
  *out = node;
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
  if (int64_t{size} + length > kMaxBytes ||
      (byteCounter != nullptr && *byteCounter + length > kMaxBytes))
    return OLEERR_BADARG;
  const uint8_t *from = static_cast<const uint8_t *>(data);
  int32_t remaining = length;
  if (lastBlock != nullptr && lastBlockFill < blockSize) {
    int32_t room = blockSize - lastBlockFill;
    int32_t n = room < remaining ? room : remaining;
    std::memcpy(lastBlock->data + lastBlockFill, from, static_cast<size_t>(n));
    lastBlockFill += n;
    size += n;
    from += n;
    remaining -= n;
  }
  int32_t status = 0;
  while (remaining > 0) {
    int32_t wanted = remaining / blockSize + (remaining % blockSize != 0 ? 1 : 0);
    OLEDataBlock *block = newBlock(&status, wanted);
    if (block == nullptr)
      break;
    int32_t n = blockSize < remaining ? blockSize : remaining;
    std::memcpy(block->data, from, static_cast<size_t>(n));
    if (n < blockSize)
      std::memset(block->data + n, 0, static_cast<size_t>(blockSize - n));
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
  // allocations and the pool's bookkeeping stays small beside the data.
  constexpr int32_t kRun = 64;
  const size_t stride = sizeof(OLEDataBlock) + static_cast<size_t>(blockSize);
  if (spareCount == 0) {
    int32_t run = wanted < 1 ? 1 : (wanted > kRun ? kRun : wanted);
    uint8_t *bytes = pool == nullptr
                         ? nullptr
                         : static_cast<uint8_t *>(pool->alloc(
                               pool, static_cast<uint32_t>(stride * static_cast<size_t>(run))));
    if (bytes == nullptr) {
      *status = OLEERR_NOMEMORY;
      return nullptr;
    }
    spareBlocks = bytes;
    spareCount = run;
  }
  OLEDataBlock *block = reinterpret_cast<OLEDataBlock *>(spareBlocks);
  block->data = spareBlocks + sizeof(OLEDataBlock);
  block->next = nullptr;
  spareBlocks += stride;
  --spareCount;
  return block;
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

int32_t OLENode::setRootSize(int32_t rootSize) {
  if (type != cfb::kTypeRoot)
    return OLEERR_BADARG;
  size = rootSize;
  return 0;
}
