// Layout planning: the sector counts of every region, then the sector numbers of the directory,
// the large streams and the mini stream container, in file order, as chain arrays from which the
// FAT and the mini FAT are written.
#include "writer/layout.h"

#include "format/compound_file.h"
#include "writer/header_image.h"
#include "writer/node_set.h"
#include "writer/writer.h"

namespace {

// Rounds up without forming a + b - 1, which could overflow; for a >= 0 and b > 0, 129 over 128
// gives 2.
int64_t ceilDiv(int64_t a, int64_t b) {
  return a / b + (a % b != 0 ? 1 : 0);
}

// Sector numbers are signed 32-bit: the commit refuses a plan with more sectors than that.
int32_t sectorAt(int64_t offset, uint32_t shift) {
  return static_cast<int32_t>(offset >> shift);
}

// Returns null for a missing pool, an empty request or one whose byte count would pass INT32_MAX;
// callers report each as OLEERR_NOMEMORY. The entries are not initialised here.
int32_t *allocChain(OLEAllocator *pool, int64_t entries) {
  if (pool == nullptr || entries <= 0 || entries > INT32_MAX / 4)
    return nullptr;
  return static_cast<int32_t *>(pool->alloc(pool, static_cast<uint32_t>(entries * 4)));
}

} // namespace

// Counts the content sectors first, then raises the FAT and DIFAT counts until they cover the
// content and themselves.
OLESectorPlan OLEWriter::planSectors() const {
  OLESectorPlan plan;
  plan.sectorShift = header->sectorShift;
  const int64_t perSector = plan.entriesPerSector();
  const int64_t dirPerSector = plan.dirPerSector();
  const int64_t difatPerSector = plan.difatPerSector();
  const int32_t cutoff = header->miniStreamCutoff;
  const int64_t miniPerSector = int64_t{1} << (header->sectorShift - header->miniSectorShift);
  int64_t smallBlocks = 0;
  for (int32_t i = 0; i < nodeCount; ++i) {
    const OLENode *node = nodes[i];
    // A stream of exactly the cutoff size is large, the same test as in layOut, so plan and layout
    // agree. An empty stream needs only its directory entry.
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
  int64_t total = ceilDiv(n, dirPerSector) + plan.largeSectors;
  int64_t a = ceilDiv(miniPerSector * smallBlocks, perSector);
  if (a > 0)
    total += ceilDiv(plan.miniSectors, miniPerSector) + a + 1;
  int64_t b = ceilDiv(total, perSector) + a;
  int64_t f = 0;
  if (b >= cfb::kHeaderDifatEntries)
    f = ceilDiv(b - cfb::kHeaderDifatEntries, perSector);
  b += f;
  // The root takes one entry more: with 4 entries per sector, 4 nodes need 2 sectors.
  plan.dirSectors = ceilDiv(n + 1, dirPerSector);
  plan.containerSectors = ceilDiv(plan.miniSectors, miniPerSector);
  // The compact plan replaces the estimates a, b and f but reads the directory and container
  // counts, so those must be set before this call.
  if (compact()) {
    planCompactTables(&plan);
    return plan;
  }
  // The counts only grow, and each change is tested again from the top, because a new FAT or DIFAT
  // sector needs a FAT entry too. On exit the header and DIFAT can list all b FAT sectors, and the
  // FAT has an entry for every planned sector.
  for (;;) {
    if (b > cfb::kHeaderDifatEntries + difatPerSector * f) {
      ++f;
      ++b;
    } else if (perSector * b <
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

// Finds the smallest FAT that covers everything. With 128 entries per sector and 1020 content
// sectors, b = 8 fails (1024 < 1028) and b = 9 holds (1152 >= 1029).
void OLEWriter::planCompactTables(OLESectorPlan *plan) {
  const int64_t perSector = plan->entriesPerSector();
  const int64_t difatPerSector = plan->difatPerSector();
  plan->miniFatSectors = ceilDiv(plan->miniSectors, perSector);
  const int64_t content =
      plan->miniFatSectors + plan->dirSectors + plan->largeSectors + plan->containerSectors;
  // The FAT has an entry for every sector, its own and the DIFAT's included, and the DIFAT
  // names the FAT sectors the header cannot; each FAT sector added covers 127 more sectors at
  // least, so the walk up from the lower bound is short.
  int64_t b = ceilDiv(content, perSector);
  if (b < 1)
    b = 1;
  for (;;) {
    const int64_t f =
        b > cfb::kHeaderDifatEntries ? ceilDiv(b - cfb::kHeaderDifatEntries, difatPerSector) : 0;
    if (perSector * b >= content + b + f) {
      plan->fatSectors = b;
      plan->difatSectors = f;
      return;
    }
    ++b;
  }
}

// The shared offset advances through directory, large streams and small streams, so the call order
// is the file order. It can end inside a sector, after the last mini sector.
int32_t OLEWriter::layOut(int64_t *offset, int64_t *miniOffset) {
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

// Small streams share container sectors, so the container's chain is pieced together from the
// parts held by the nodes that open new sectors; the root gets the first sector.
int32_t OLEWriter::layOutSmallStreams(int64_t *offset, int64_t *miniOffset) {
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
    // A node that opened no sector passes ENDOFCHAIN, which leaves previous as the chain's end
    // until a later node opens one.
    if (previous != nullptr)
      previous->linkContainer(node->startSector);
    if (node->startSector != cfb::ENDOFCHAIN)
      previous = node;
  }
  return 0;
}

// dirChain[k] holds the sector after directory sector k. With 5 nodes and 4 entries per sector,
// entry 4 opens the second sector, giving the start sector + 1, then ENDOFCHAIN.
int32_t OLEWriter::layOutDirectory(int64_t *offset) {
  const uint32_t shift = header->sectorShift;
  const int64_t dirPerSector = int64_t{1} << (shift - 7);
  dirStartSector = sectorAt(*offset, shift);
  dirChain = allocChain(pool, ceilDiv(nodeCount, dirPerSector) + 1);
  if (dirChain == nullptr)
    return OLEERR_NOMEMORY;
  *offset += cfb::kDirEntrySize; // the root entry
  dirChainLength = 0;
  for (int32_t i = 1; i <= nodeCount; ++i) {
    if (i % dirPerSector == 0)
      dirChain[dirChainLength++] = sectorAt(*offset, shift);
    *offset += cfb::kDirEntrySize;
  }
  // Unused slots are skipped so that the next region starts on a sector boundary; sectorAt rounds
  // down and would otherwise give it the directory's last sector.
  const int64_t used = (nodeCount + 1) % dirPerSector;
  if (used != 0)
    *offset += (dirPerSector - used) * cfb::kDirEntrySize;
  dirChain[dirChainLength++] = cfb::ENDOFCHAIN;
  return 0;
}

// The first sector goes to startSector and chain[j] names the successor of block j: three blocks
// from sector 5 give startSector 5 and chain 6, 7, ENDOFCHAIN.
int32_t OLENode::layOutStream(int64_t *offset) {
  if (!isStream() || blockCount == 0) {
    startSector = cfb::ENDOFCHAIN;
    return 0;
  }
  const uint32_t shift = header->sectorShift;
  startSector = sectorAt(*offset, shift);
  chain = allocChain(pool, int64_t{blockCount} + 1);
  if (chain == nullptr)
    return OLEERR_NOMEMORY;
  *offset += blockSize;
  for (int32_t j = 0; j + 1 < blockCount; ++j) {
    chain[j] = sectorAt(*offset, shift);
    *offset += blockSize;
  }
  chain[blockCount - 1] = cfb::ENDOFCHAIN;
  chainLength = blockCount;
  return 0;
}

// Here startSector is the first container sector this stream opens, not where its data begins;
// that is miniStartSector. It must be ENDOFCHAIN on entry.
int32_t OLENode::layOutSmallStream(int64_t *offset, int64_t *miniOffset,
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
    // Only a mini sector on a boundary opens a container sector. With 8 per sector and 6 already
    // used, a stream of 5 fills two places, then opens one sector at step 2.
    if (*offset % blockSize == 0) {
      if (startSector == cfb::ENDOFCHAIN)
        startSector = sectorAt(*offset, shift);
      else
        chain[chainLength++] = sectorAt(*offset, shift);
    }
    *offset += miniBlockSize;
  }
  // Written even when no sector was opened; linkContainer later overwrites this last entry to join
  // the next part.
  chain[chainLength++] = cfb::ENDOFCHAIN;
  if (startSector != cfb::ENDOFCHAIN)
    *firstContainerSector = startSector;
  const uint32_t miniShift = header->miniSectorShift;
  // miniOffset counts bytes within the mini stream, so offset 640 with 64-byte mini sectors is
  // mini sector 10.
  miniStartSector = sectorAt(*miniOffset, miniShift);
  miniChain = allocChain(pool, int64_t{k} + 1);
  if (miniChain == nullptr)
    return OLEERR_NOMEMORY;
  *miniOffset += miniBlockSize;
  for (int32_t j = 0; j + 1 < k; ++j) {
    miniChain[j] = sectorAt(*miniOffset, miniShift);
    *miniOffset += miniBlockSize;
  }
  miniChain[k - 1] = cfb::ENDOFCHAIN;
  miniChainLength = k;
  return 0;
}

// Replaces the terminator with the next part's first sector; a node without a chain is left alone.
void OLENode::linkContainer(int32_t sector) {
  if (chain != nullptr && chainLength > 0)
    chain[chainLength - 1] = sector;
}
