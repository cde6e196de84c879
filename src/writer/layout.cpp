// Layout planning: the sector counts of every region, then the sector numbers of the directory,
// the large streams and the mini stream container, in file order, as chain arrays from which the
// FAT and the mini FAT are written.
#include "writer/layout.h"

#include "format/compound_file.h"
#include "writer/header_image.h"
#include "writer/node_set.h"
#include "writer/writer.h"

namespace {

int64_t ceilDiv(int64_t a, int64_t b) {
  return a / b + (a % b != 0 ? 1 : 0);
}

constexpr int64_t kFatEntriesPerSector = 128;
constexpr int64_t kDirEntriesPerSector = 4;
constexpr int64_t kDifatEntriesPerSector = kFatEntriesPerSector - 1; // the last word links on

int32_t *allocChain(OLEAllocator *pool, int64_t entries) {
  if (pool == nullptr || entries <= 0 || entries > INT32_MAX / 4)
    return nullptr;
  return static_cast<int32_t *>(pool->alloc(pool, static_cast<uint32_t>(entries * 4)));
}

} // namespace

OLESectorPlan OLEWriter::planSectors() const {
  OLESectorPlan plan;
  const int32_t cutoff = header->miniStreamCutoff;
  const int64_t miniPerSector = int64_t{1} << (header->sectorShift - header->miniSectorShift);
  int64_t smallBlocks = 0;
  for (int32_t i = 0; i < nodeCount; ++i) {
    const OLENode *node = nodes[i];
    if (node->size >= cutoff) {
      plan.largeSectors += node->blockCount;
    } else if (node->size > 0) {
      smallBlocks += node->blockCount;
      plan.miniSectors += node->miniSectorCount();
      ++plan.smallStreams;
    }
  }
  const int64_t n = nodeCount;
  // The estimate leaves out the root entry and counts a whole sector's mini sectors for every
  // block of a small stream; the completion step below makes the counts exact enough.
  int64_t total = ceilDiv(n, kDirEntriesPerSector) + plan.largeSectors;
  int64_t a = ceilDiv(miniPerSector * smallBlocks, kFatEntriesPerSector);
  if (a > 0)
    total += ceilDiv(plan.miniSectors, miniPerSector) + a + 1;
  int64_t b = ceilDiv(total, kFatEntriesPerSector) + a;
  int64_t f = 0;
  if (b >= cfb::kHeaderDifatEntries)
    f = ceilDiv(b - cfb::kHeaderDifatEntries, kFatEntriesPerSector);
  b += f;
  plan.dirSectors = ceilDiv(n + 1, kDirEntriesPerSector);
  plan.containerSectors = ceilDiv(plan.miniSectors, miniPerSector);
  if (compact()) {
    planCompactTables(&plan);
    return plan;
  }
  for (;;) {
    if (b > cfb::kHeaderDifatEntries + kDifatEntriesPerSector * f) {
      ++f;
      ++b;
    } else if (kFatEntriesPerSector * b <
               f + b + a + plan.dirSectors + plan.largeSectors + plan.containerSectors) {
      ++b;
    } else {
      break;
    }
  }
  plan.fatSectors = b;
  plan.miniFatSectors = a;
  plan.difatSectors = f;
  return plan;
}

void OLEWriter::planCompactTables(OLESectorPlan *plan) {
  plan->miniFatSectors = ceilDiv(plan->miniSectors, kFatEntriesPerSector);
  const int64_t content =
      plan->miniFatSectors + plan->dirSectors + plan->largeSectors + plan->containerSectors;
  // The FAT has an entry for every sector, its own and the DIFAT's included, and the DIFAT
  // names the FAT sectors the header cannot; each FAT sector added covers 127 more sectors at
  // least, so the walk up from the lower bound is short.
  int64_t b = ceilDiv(content, kFatEntriesPerSector);
  if (b < 1)
    b = 1;
  for (;;) {
    const int64_t f = b > cfb::kHeaderDifatEntries
                          ? ceilDiv(b - cfb::kHeaderDifatEntries, kDifatEntriesPerSector)
                          : 0;
    if (kFatEntriesPerSector * b >= content + b + f) {
      plan->fatSectors = b;
      plan->difatSectors = f;
      return;
    }
    ++b;
  }
}

int32_t OLEWriter::layOut(int32_t *offset, int32_t *miniOffset) {
  int32_t status = layOutDirectory(offset);
  if (status != 0)
    return status;
  const int32_t cutoff = header->miniStreamCutoff;
  for (int32_t i = 0; i < nodeCount; ++i) {
    if (nodes[i]->size >= cutoff) {
      status = nodes[i]->layOutStream(offset);
      if (status != 0)
        return status;
    }
  }
  return layOutSmallStreams(offset, miniOffset);
}

int32_t OLEWriter::layOutSmallStreams(int32_t *offset, int32_t *miniOffset) {
  const int32_t cutoff = header->miniStreamCutoff;
  int32_t status = 0;
  int32_t firstContainerSector = cfb::ENDOFCHAIN;
  OLENode *previous = nullptr;
  for (int32_t i = 0; i < nodeCount; ++i) {
    OLENode *node = nodes[i];
    if (node->size >= cutoff)
      continue;
    status = node->layOutSmallStream(offset, miniOffset, &firstContainerSector);
    if (status != 0)
      return status;
    if (firstContainerSector != cfb::ENDOFCHAIN && root->startSector == cfb::ENDOFCHAIN)
      root->startSector = firstContainerSector;
    if (previous != nullptr)
      previous->linkContainer(node->startSector);
    if (node->startSector != cfb::ENDOFCHAIN)
      previous = node;
  }
  return 0;
}

int32_t OLEWriter::layOutDirectory(int32_t *offset) {
  const uint32_t shift = header->sectorShift;
  dirStartSector = *offset >> shift;
  dirChain = allocChain(pool, ceilDiv(nodeCount, kDirEntriesPerSector) + 1);
  if (dirChain == nullptr)
    return OLEERR_NOMEMORY;
  *offset += cfb::kDirEntrySize; // the root entry
  dirChainLength = 0;
  for (int32_t i = 1; i <= nodeCount; ++i) {
    if (i % kDirEntriesPerSector == 0)
      dirChain[dirChainLength++] = *offset >> shift;
    *offset += cfb::kDirEntrySize;
  }
  int32_t used = (nodeCount + 1) % kDirEntriesPerSector;
  if (used != 0)
    *offset += static_cast<int32_t>((kDirEntriesPerSector - used) * cfb::kDirEntrySize);
  dirChain[dirChainLength++] = cfb::ENDOFCHAIN;
  return 0;
}

int32_t OLENode::layOutStream(int32_t *offset) {
  if (!isStream() || blockCount == 0) {
    startSector = cfb::ENDOFCHAIN;
    return 0;
  }
  const uint32_t shift = header->sectorShift;
  startSector = *offset >> shift;
  chain = allocChain(pool, int64_t{blockCount} + 1);
  if (chain == nullptr)
    return OLEERR_NOMEMORY;
  *offset += blockSize;
  for (int32_t j = 0; j + 1 < blockCount; ++j) {
    chain[j] = *offset >> shift;
    *offset += blockSize;
  }
  chain[blockCount - 1] = cfb::ENDOFCHAIN;
  chainLength = blockCount;
  return 0;
}

int32_t OLENode::layOutSmallStream(int32_t *offset, int32_t *miniOffset,
                                   int32_t *firstContainerSector) {
  if (!isStream() || size == 0) {
    startSector = cfb::ENDOFCHAIN;
    return 0;
  }
  const uint32_t shift = header->sectorShift;
  chain = allocChain(pool, int64_t{blockCount} + 1);
  if (chain == nullptr)
    return OLEERR_NOMEMORY;
  chainLength = 0;
  const int32_t k = miniSectorCount();
  for (int32_t step = 0; step < k; ++step) {
    if (*offset % blockSize == 0) {
      if (startSector == cfb::ENDOFCHAIN)
        startSector = *offset >> shift;
      else
        chain[chainLength++] = *offset >> shift;
    }
    *offset += miniBlockSize;
  }
  chain[chainLength++] = cfb::ENDOFCHAIN;
  if (startSector != cfb::ENDOFCHAIN)
    *firstContainerSector = startSector;
  const uint32_t miniShift = header->miniSectorShift;
  miniStartSector = *miniOffset >> miniShift;
  miniChain = allocChain(pool, int64_t{k} + 1);
  if (miniChain == nullptr)
    return OLEERR_NOMEMORY;
  *miniOffset += miniBlockSize;
  for (int32_t j = 0; j + 1 < k; ++j) {
    miniChain[j] = *miniOffset >> miniShift;
    *miniOffset += miniBlockSize;
  }
  miniChain[k - 1] = cfb::ENDOFCHAIN;
  miniChainLength = k;
  return 0;
}

void OLENode::linkContainer(int32_t sector) {
  if (chain != nullptr && chainLength > 0)
    chain[chainLength - 1] = sector;
}
