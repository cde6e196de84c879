// Writing through: the data of every stream that reaches the mini stream cutoff goes to the output
// as it arrives, in whole sectors after a placeholder for the header, so that the writer holds
// the entries and the FAT but not the data. Streams may be appended to in turn: each one's
// sectors are chained through the FAT wherever they landed. At the commit the rest follows the
// data: the held tails of large streams, the mini stream, the mini FAT, the directory, the FAT and
// the DIFAT; then the header is written over its placeholder at offset 0. The tables always take
// the fewest sectors and are marked as the format marks them.
#include "format/compound_file.h"
#include "writer/header_image.h"
#include "writer/layout.h"
#include "writer/node_set.h"
#include "writer/out_buffer.h"
#include "writer/serialize.h"
#include "writer/writer.h"

#include <cstring>

bool OLEWriter::reserveRuns(int64_t count) {
  if (count <= runCapacity)
    return true;
  int64_t capacity = runCapacity < 64 ? 64 : runCapacity;
  while (capacity < count)
    capacity *= 2;
  const int64_t bytes = capacity * static_cast<int64_t>(sizeof(SectorRun));
  if (capacity > INT32_MAX || bytes > UINT32_MAX || host->allocator.alloc == nullptr ||
      host->allocator.free == nullptr)
    return false;
  SectorRun *grown = static_cast<SectorRun *>(
      host->allocator.alloc(&host->allocator, static_cast<uint32_t>(bytes)));
  if (grown == nullptr)
    return false;
  if (runs != nullptr) {
    std::memcpy(grown, runs, static_cast<size_t>(runCount) * sizeof(SectorRun));
    host->allocator.free(&host->allocator, runs);
  }
  runs = grown;
  runCapacity = static_cast<int32_t>(capacity);
  return true;
}

// Writes sectors whole sectors from data as the next sectors of the file and chains them to the
// node's earlier ones. There is room for one more run already.
int32_t OLEWriter::sendSectors(OLENode *node, const uint8_t *data, int32_t sectors) {
  const int32_t sectorSize = 1 << header->sectorShift;
  int32_t status = out->putRun(data, sectors * sectorSize);
  if (status != 0) {
    throughStatus = status;
    return status;
  }
  chainSectors(node, sectors);
  return 0;
}

// Takes the file's next sectors for the node: they extend its last run when that run ends the
// data so far, else they begin a new run linked after it (or the node's first).
void OLEWriter::chainSectors(OLENode *node, int32_t sectors) {
  const int32_t first = dataSectors;
  dataSectors += sectors;
  if (node->lastRun >= 0) {
    SectorRun &last = runs[node->lastRun];
    if (last.first + last.count == first) {
      last.count += sectors;
      return;
    }
    last.next = runCount;
  } else {
    node->startSector = first;
  }
  runs[runCount] = SectorRun{first, sectors, -1};
  node->lastRun = runCount++;
}

int32_t OLEWriter::writeThroughFat(const int32_t *tail, int32_t tailEntries, int64_t entries) {
  // One buffer of entries at a time: the FAT is never held whole.
  int32_t chunk[1024];
  int32_t filled = 0;
  int32_t status = 0;
  auto put = [&](int32_t value) {
    chunk[filled++] = value;
    if (filled == 1024) {
      status = out->putU32s(chunk, 0, filled);
      filled = 0;
    }
    return status == 0;
  };
  for (int32_t r = 0; r < runCount; ++r) {
    const SectorRun &run = runs[r];
    const int32_t last = run.first + run.count - 1;
    for (int32_t sector = run.first; sector < last; ++sector)
      if (!put(sector + 1))
        return status;
    if (!put(run.next >= 0 ? runs[run.next].first : cfb::ENDOFCHAIN))
      return status;
  }
  for (int32_t i = 0; i < tailEntries; ++i)
    if (!put(tail[i]))
      return status;
  for (int64_t i = int64_t{dataSectors} + tailEntries; i < entries; ++i)
    if (!put(cfb::FREESECT))
      return status;
  return filled > 0 ? out->putU32s(chunk, 0, filled) : 0;
}

int32_t OLEWriter::appendThrough(OLENode *node, const uint8_t *data, int32_t length) {
  if (throughStatus != 0)
    return throughStatus;
  const int32_t sectorSize = node->blockSize;
  // The file's bound, for every sector this call may write, before anything goes out.
  const int64_t most = int64_t{node->blockCount} + length / sectorSize + 1;
  const int64_t fileSectors = int64_t{dataSectors} + most;
  if ((fileSectors + 1) * sectorSize > fileLimit())
    return OLEERR_BADARG;
  // The sectors of one call follow each other: at most one run more.
  if (!reserveRuns(int64_t{runCount} + 1))
    return OLEERR_NOMEMORY;
  int32_t remaining = length;
  // Held bytes first: complete the last held block, then every whole held block goes out.
  if (node->lastBlock != nullptr && node->lastBlockFill < sectorSize) {
    int32_t n = sectorSize - node->lastBlockFill;
    if (n > remaining)
      n = remaining;
    if (node->lastBlockFill + n > node->lastBlock->capacity) {
      int32_t status = node->growLastBlock(node->lastBlockFill + n);
      if (status != 0)
        return status;
    }
    std::memcpy(node->lastBlock->data + node->lastBlockFill, data, static_cast<size_t>(n));
    node->lastBlockFill += n;
    node->size += n;
    *node->byteCounter += n;
    data += n;
    remaining -= n;
  }
  OLEDataBlock *block = node->firstBlock;
  while (block != nullptr && (block->next != nullptr || node->lastBlockFill == sectorSize)) {
    int32_t status = sendSectors(node, block->data, 1);
    if (status != 0)
      return status;
    OLEDataBlock *next = block->next;
    if (block->capacity == sectorSize)
      node->spareTail = block;
    block = next;
  }
  node->firstBlock = block;
  node->lastBlock = block;
  node->blockCount = block != nullptr ? 1 : 0;
  if (block == nullptr)
    node->lastBlockFill = sectorSize;
  // Whole sectors of the new data go straight from the caller's bytes.
  const int32_t whole = remaining / sectorSize;
  if (whole > 0) {
    int32_t status = sendSectors(node, data, whole);
    if (status != 0)
      return status;
    const int32_t sent = whole * sectorSize;
    node->size += sent;
    *node->byteCounter += sent;
    data += sent;
    remaining -= sent;
  }
  if (remaining == 0)
    return 0;
  // The tail waits for more data or the commit, in a block used before where there is one.
  block = node->spareTail;
  node->spareTail = nullptr;
  if (block == nullptr) {
    int32_t status = 0;
    block = node->newBlock(&status, 1);
    if (block == nullptr)
      return status;
  }
  std::memcpy(block->data, data, static_cast<size_t>(remaining));
  std::memset(block->data + remaining, 0, static_cast<size_t>(sectorSize - remaining));
  node->appendBlock(block);
  node->lastBlockFill = remaining;
  node->size += remaining;
  *node->byteCounter += remaining;
  return 0;
}

int32_t OLEWriter::commitThrough() {
  if (throughStatus != 0)
    return throughStatus;
  const int32_t cutoff = header->miniStreamCutoff;
  const int32_t sectorSize = 1 << header->sectorShift;
  // The held tails of the large streams, one run each at most.
  if (!reserveRuns(int64_t{runCount} + nodeCount))
    return OLEERR_NOMEMORY;
  for (int32_t i = 0; i < nodeCount; ++i) {
    OLENode *node = nodes[i];
    if (node->size < cutoff || node->firstBlock == nullptr)
      continue;
    int32_t status = out->putBytes(node->firstBlock->data, node->lastBlockFill);
    if (status == 0)
      status = out->putZeros(sectorSize - node->lastBlockFill);
    if (status != 0) {
      throughStatus = status;
      return status;
    }
    chainSectors(node, 1);
  }
  // Plan what follows the data: mini stream (C), mini FAT (A), directory (D), FAT (B), DIFAT (F).
  OLESectorPlan plan;
  plan.sectorShift = header->sectorShift;
  plan.largeSectors = dataSectors;
  for (int32_t i = 0; i < nodeCount; ++i) {
    if (nodes[i]->size > 0 && nodes[i]->size < cutoff) {
      plan.miniSectors += nodes[i]->miniSectorCount();
      ++plan.smallStreams;
    }
  }
  const int64_t miniPerSector = int64_t{1} << (header->sectorShift - header->miniSectorShift);
  plan.containerSectors = (plan.miniSectors + miniPerSector - 1) / miniPerSector;
  plan.dirSectors = (int64_t{nodeCount} + plan.dirPerSector()) / plan.dirPerSector();
  planCompactTables(&plan);
  if (plan.fileBytes() > fileLimit())
    return OLEERR_BADSTATE;
  const int32_t x = dataSectors;
  const int32_t c = static_cast<int32_t>(plan.containerSectors);
  const int32_t a = static_cast<int32_t>(plan.miniFatSectors);
  const int32_t d = static_cast<int32_t>(plan.dirSectors);
  const int32_t b = static_cast<int32_t>(plan.fatSectors);
  const int32_t f = static_cast<int32_t>(plan.difatSectors);
  const int32_t firstMiniFat = x + c;
  const int32_t firstDir = firstMiniFat + a;
  const int32_t firstFat = firstDir + d;
  const int32_t firstDifat = firstFat + b;
  const int32_t fileSectors = firstDifat + f;
  int64_t offset = int64_t{x} << header->sectorShift;
  int64_t miniOffset = 0;
  int32_t status = layOutSmallStreams(&offset, &miniOffset);
  offset = int64_t{firstDir} << header->sectorShift;
  if (status == 0)
    status = layOutDirectory(&offset);
  if (status != 0)
    return status;
  // The FAT entries of the sectors after the data (container, mini FAT, directory, FAT, DIFAT),
  // in a table of their own; those of the data come from the runs as the FAT is written.
  const int64_t fatEntries = int64_t{b} * plan.entriesPerSector();
  const int32_t tailEntries = fileSectors - x;
  int32_t *tail = static_cast<int32_t *>(poolAlloc(int64_t{tailEntries} * 4));
  if (tail == nullptr)
    return OLEERR_NOMEMORY;
  for (int32_t i = 0; i < tailEntries; ++i)
    tail[i] = cfb::FREESECT;
  for (int32_t s = firstMiniFat; s < firstDir; ++s)
    tail[s - x] = s + 1 < firstDir ? s + 1 : cfb::ENDOFCHAIN;
  for (int32_t s = firstFat; s < firstDifat; ++s)
    tail[s - x] = cfb::FATSECT;
  for (int32_t s = firstDifat; s < fileSectors; ++s)
    tail[s - x] = cfb::DIFSECT;
  OLEAllocationTables tables;
  status = dirChainLength > 0 ? 0 : OLEERR_BADSTATE;
  if (status == 0) {
    // The directory's chain, and the container's pieces held by the small streams.
    tail[dirStartSector - x] = dirChain[0];
    for (int32_t j = 1; j < dirChainLength; ++j)
      tail[dirChain[j - 1] - x] = dirChain[j];
  }
  for (int32_t i = 0; status == 0 && i < nodeCount; ++i)
    if (nodes[i]->size < cutoff)
      status = nodes[i]->fillFat(tail, tailEntries, x);
  if (status != 0)
    return status;
  if (a > 0) {
    tables.miniFatEntries = a * static_cast<int32_t>(plan.entriesPerSector());
    status = checkMiniChains(tables.miniFatEntries);
    if (status == 0)
      status = root->setRootSize(plan.miniSectors << header->miniSectorShift);
    if (status != 0)
      return status;
  }
  status = numberEntries(&tables.byIndex);
  if (status != 0)
    return status;
  // Everything after the data, in file order.
  for (int32_t i = 0; status == 0 && i < nodeCount; ++i)
    if (nodes[i]->size < cutoff)
      status = nodes[i]->writeMiniBlocks(out);
  if (status == 0)
    status = out->putZeros(static_cast<int32_t>((plan.containerSectors << header->sectorShift) -
                                                (plan.miniSectors << header->miniSectorShift)));
  if (status == 0)
    status = writeMiniFat(tables.miniFatEntries);
  if (status == 0)
    status = writeDirectory(tables.byIndex);
  if (status == 0)
    status = writeThroughFat(tail, tailEntries, fatEntries);
  if (status == 0)
    status = writeDifatSectors(firstFat, b, firstDifat, f);
  if (status == 0)
    status = out->flush();
  if (status != 0)
    return status;
  // The header over its placeholder.
  header->fatSectorCount = b;
  header->firstDirSector = firstDir;
  if (header->version4())
    header->dirSectorCount = d;
  if (a > 0)
    header->firstMiniFatSector = firstMiniFat;
  header->miniFatSectorCount = a;
  if (f > 0) {
    header->firstDifatSector = firstDifat;
    header->difatSectorCount = f;
  }
  for (int32_t i = 0; i < cfb::kHeaderDifatEntries; ++i)
    header->difat[i] = i < b ? firstFat + i : cfb::FREESECT;
  if (!out->seekToStart())
    return OLEERR_WRITE;
  return writeHeader();
}
