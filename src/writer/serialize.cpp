// The commit: plans the file, builds its tables and writes it in one pass from its first byte to
// its last: header, DIFAT, FAT, mini FAT, directory, large streams, mini stream container.
#include "writer/serialize.h"

#include "format/compound_file.h"
#include "writer/header_image.h"
#include "writer/node_set.h"
#include "writer/out_buffer.h"
#include "writer/writer.h"

#include <cstring>

namespace {

uint32_t word(int32_t value) {
  return static_cast<uint32_t>(value);
}

// Enters a run into an allocation table that starts at sector base: table[start - base] = chain[0],
// table[chain[j-1] - base] = chain[j].
int32_t enterChain(int32_t *table, int32_t entries, int32_t start, const int32_t *chain,
                   int32_t length, int32_t base = 0) {
  // A sector outside the table means the layout and the table disagree: the writer's own fault.
  if (start < base || start - base >= entries)
    return OLEERR_BADSTATE;
  table[start - base] = chain[0];
  for (int32_t j = 1; j < length; ++j) {
    if (chain[j - 1] < base || chain[j - 1] - base >= entries)
      return OLEERR_BADSTATE;
    table[chain[j - 1] - base] = chain[j];
  }
  return 0;
}

} // namespace

int32_t OLEWriter::finishOutput() {
  return out != nullptr ? out->finish() : 0;
}

int32_t OLEWriter::commit() {
  if (!writeMode())
    return OLEERR_BADSTATE;
  if (out == nullptr || out->buffer == nullptr || !out->attached() || root == nullptr ||
      header == nullptr)
    return OLEERR_WRITE;
  if (writingThrough())
    return commitThrough();
  const OLESectorPlan plan = planSectors();
  // The file must stay within what its version and the host's positions address.
  if (plan.fileBytes() > fileLimit())
    return OLEERR_BADSTATE;
  const int32_t b = static_cast<int32_t>(plan.fatSectors);
  const int32_t a = static_cast<int32_t>(plan.miniFatSectors);
  const int32_t f = static_cast<int32_t>(plan.difatSectors);
  header->fatSectorCount = b;
  if (a > 0)
    header->firstMiniFatSector = f + b;
  header->miniFatSectorCount = a;
  header->firstDirSector = f + b + a;
  if (f > 0) {
    header->firstDifatSector = 0;
    header->difatSectorCount = f;
  }
  // Version 4 counts the directory's sectors; version 3 leaves the field 0.
  if (header->version4())
    header->dirSectorCount = static_cast<int32_t>(plan.dirSectors);
  int64_t offset = int64_t{f + b + a} << header->sectorShift;
  int64_t miniOffset = 0;
  int32_t status = layOut(&offset, &miniOffset);
  if (status != 0)
    return status;
  for (int32_t i = 0; i < cfb::kHeaderDifatEntries; ++i)
    header->difat[i] = i < b ? f + i : cfb::FREESECT;
  // Every table is built before the first byte goes out, so that running out of memory leaves
  // the output untouched.
  OLEAllocationTables tables;
  status = buildAllocationTables(plan, &tables);
  if (status != 0)
    return status;
  status = writeHeader();
  if (status == 0)
    status = writeDifat(b - cfb::kHeaderDifatEntries, f);
  if (status == 0)
    status = writeAllocationTables(tables);
  if (status == 0)
    status = writeDirectory(tables.byIndex);
  if (status == 0)
    status = writeStreamData(plan);
  return status;
}

int32_t OLEWriter::writeHeader() {
  return header->write(out);
}

int32_t OLEWriter::writeDifat(int32_t remaining, int32_t difatSectors) {
  return writeDifatSectors(difatSectors, remaining + cfb::kHeaderDifatEntries, 0, difatSectors);
}

int32_t OLEWriter::writeDifatSectors(int32_t firstFat, int32_t fatCount, int32_t firstDifat,
                                     int32_t difatCount) {
  const int32_t remaining = fatCount - cfb::kHeaderDifatEntries;
  const int32_t perSector = 1 << (header->sectorShift - 2);
  const int32_t unused = formatMarks() ? cfb::FREESECT : cfb::ENDOFCHAIN;
  for (int32_t k = 0; k < difatCount; ++k) {
    for (int32_t j = 0; j < perSector - 1; ++j) {
      int32_t n = (perSector - 1) * k + j;
      int32_t status =
          out->putU32(word(n < remaining ? firstFat + cfb::kHeaderDifatEntries + n : unused));
      if (status != 0)
        return status;
    }
    int32_t status = out->putU32(word(k < difatCount - 1 ? firstDifat + k + 1 : cfb::ENDOFCHAIN));
    if (status != 0)
      return status;
  }
  return 0;
}

int32_t OLEWriter::buildAllocationTables(const OLESectorPlan &plan, OLEAllocationTables *tables) {
  const int64_t fatEntries = plan.fatSectors * plan.entriesPerSector();
  const int64_t miniFatEntries = plan.miniFatSectors * plan.entriesPerSector();
  tables->fatEntries = static_cast<int32_t>(fatEntries);
  tables->fat = static_cast<int32_t *>(poolAlloc(fatEntries * 4));
  if (tables->fat == nullptr)
    return OLEERR_NOMEMORY;
  // Sectors of the file with no chain of their own (the DIFAT and FAT sectors) get 0. Entries past
  // the end of the file are free: a zero there reads as a sector in use to implementations that
  // modify a file in place, and they then grow it into something unreadable.
  const int64_t fileSectors = plan.fileBytes() / (int64_t{1} << header->sectorShift) - 1;
  std::memset(tables->fat, 0, static_cast<size_t>(fileSectors) * 4);
  for (int64_t i = fileSectors; i < fatEntries; ++i)
    tables->fat[i] = cfb::FREESECT;
  if (formatMarks()) {
    for (int64_t i = 0; i < plan.difatSectors; ++i)
      tables->fat[i] = cfb::DIFSECT;
    for (int64_t i = 0; i < plan.fatSectors; ++i)
      tables->fat[plan.difatSectors + i] = cfb::FATSECT;
  }
  int32_t status =
      enterChain(tables->fat, tables->fatEntries, dirStartSector, dirChain, dirChainLength);
  for (int32_t i = 0; status == 0 && i < nodeCount; ++i)
    status = nodes[i]->fillFat(tables->fat, tables->fatEntries);
  if (status != 0)
    return status;
  if (plan.miniFatSectors > 0) {
    // The mini FAT's own chain.
    const int32_t first = static_cast<int32_t>(plan.difatSectors + plan.fatSectors);
    const int32_t last = first + static_cast<int32_t>(plan.miniFatSectors) - 1;
    for (int32_t s = first; s <= last; ++s)
      tables->fat[s] = s < last ? s + 1 : cfb::ENDOFCHAIN;
    tables->miniFatEntries = static_cast<int32_t>(miniFatEntries);
    status = checkMiniChains(tables->miniFatEntries);
    if (status != 0)
      return status;
    status = root->setRootSize(plan.miniSectors << header->miniSectorShift);
    if (status != 0)
      return status;
  }
  return numberEntries(&tables->byIndex);
}

int32_t OLEWriter::numberEntries(OLENode ***byIndex) {
  OLENode **table = static_cast<OLENode **>(
      poolAlloc((int64_t{nodeCount} + 1) * static_cast<int64_t>(sizeof(OLENode *))));
  *byIndex = table;
  if (table == nullptr)
    return OLEERR_NOMEMORY;
  for (int32_t i = 0; i <= nodeCount; ++i)
    table[i] = nullptr;
  int32_t visited = 0;
  root->numberMembers(table, nodeCount + 1, &visited);
  for (int32_t i = 0; i < nodeCount; ++i)
    nodes[i]->numberMembers(table, nodeCount + 1, &visited);
  for (int32_t i = 1; i <= nodeCount; ++i)
    if (table[i] == nullptr)
      return OLEERR_BADSTATE; // a gap in the numbering would corrupt the directory
  return 0;
}

int32_t OLEWriter::writeAllocationTables(const OLEAllocationTables &tables) {
  int32_t status = out->putU32s(tables.fat, 0, tables.fatEntries);
  if (status != 0)
    return status;
  return writeMiniFat(tables.miniFatEntries);
}

// The small streams take their mini sectors one after another in creation order, so the mini FAT
// is the run of their chains: it is written from them rather than held.
int32_t OLEWriter::checkMiniChains(int32_t entries) const {
  int64_t next = 0;
  for (int32_t i = 0; i < nodeCount; ++i) {
    const OLENode *node = nodes[i];
    if (node->miniChain == nullptr)
      continue;
    if (node->miniStartSector != next)
      return OLEERR_BADSTATE;
    next += node->miniChainLength;
  }
  return next <= entries ? 0 : OLEERR_NOMEMORY;
}

int32_t OLEWriter::writeMiniFat(int32_t entries) {
  // Unused entries are ENDOFCHAIN in the default layout, free in the others.
  const int32_t unused = formatMarks() ? cfb::FREESECT : cfb::ENDOFCHAIN;
  int32_t written = 0;
  for (int32_t i = 0; i < nodeCount; ++i) {
    const OLENode *node = nodes[i];
    if (node->miniChain == nullptr)
      continue;
    int32_t status = out->putU32s(node->miniChain, 0, node->miniChainLength);
    if (status != 0)
      return status;
    written += node->miniChainLength;
  }
  return out->putU32s(nullptr, unused, entries - written);
}

int32_t OLENode::fillFat(int32_t *table, int32_t entries, int32_t base) const {
  if (chain == nullptr || startSector == cfb::ENDOFCHAIN)
    return 0;
  return enterChain(table, entries, startSector, chain, chainLength, base);
}

int32_t OLEWriter::writeDirectory(OLENode **table) {
  int32_t status = root->writeDirEntry(out);
  for (int32_t i = 1; status == 0 && i <= nodeCount; ++i)
    status = table[i]->writeDirEntry(out);
  const int32_t dirPerSector = 1 << (header->sectorShift - 7);
  const int32_t used = (nodeCount + 1) % dirPerSector;
  if (status == 0 && used != 0)
    status = out->putZeros((dirPerSector - used) * cfb::kDirEntrySize);
  return status;
}

int32_t OLENode::writeDirEntry(OLEOutBuffer *out) {
  childIndex = root->index;
  uint8_t entry[cfb::kDirEntrySize];
  std::memset(entry, 0, sizeof entry);
  int32_t characters = 0;
  if (units != nullptr) {
    // A full name, unit by unit (setUnits kept it within the field).
    for (; static_cast<size_t>(characters) < unitCount; ++characters) {
      entry[2 * characters] = static_cast<uint8_t>(units[characters]);
      entry[2 * characters + 1] = static_cast<uint8_t>(units[characters] >> 8);
    }
  } else if (name != nullptr) {
    while (characters < cfb::kDirMaxNameUnits && name[characters] != '\0') {
      // Each 8-bit character becomes the UTF-16LE unit of the same value.
      entry[2 * characters] = static_cast<uint8_t>(name[characters]);
      ++characters;
    }
  }
  const uint32_t nameBytes = word(2 * characters + 2);
  entry[cfb::kDirNameLength] = static_cast<uint8_t>(nameBytes);
  entry[cfb::kDirNameLength + 1] = static_cast<uint8_t>(nameBytes >> 8);
  entry[cfb::kDirType] = static_cast<uint8_t>(type);
  entry[cfb::kDirColor] = static_cast<uint8_t>(color);
  auto put32 = [&entry](int at, int32_t value) {
    uint32_t v = word(value);
    entry[at] = static_cast<uint8_t>(v);
    entry[at + 1] = static_cast<uint8_t>(v >> 8);
    entry[at + 2] = static_cast<uint8_t>(v >> 16);
    entry[at + 3] = static_cast<uint8_t>(v >> 24);
  };
  put32(cfb::kDirLeft, leftIndex);
  put32(cfb::kDirRight, rightIndex);
  put32(cfb::kDirChild, childIndex);
  put32(cfb::kDirStartSector, miniStartSector != cfb::ENDOFCHAIN ? miniStartSector : startSector);
  put32(cfb::kDirSizeLow, static_cast<int32_t>(size & 0xFFFFFFFF));
  put32(cfb::kDirSizeHigh, static_cast<int32_t>(size >> 32));
  // Metadata the extended interface set; all 0 otherwise, as the 22 entry points write it.
  std::memcpy(entry + cfb::kDirClsid, clsid, sizeof clsid);
  put32(cfb::kDirStateBits, static_cast<int32_t>(stateBits));
  put32(cfb::kDirCreationTime, static_cast<int32_t>(creationTime & 0xFFFFFFFFu));
  put32(cfb::kDirCreationTime + 4, static_cast<int32_t>(creationTime >> 32));
  put32(cfb::kDirModifiedTime, static_cast<int32_t>(modifiedTime & 0xFFFFFFFFu));
  put32(cfb::kDirModifiedTime + 4, static_cast<int32_t>(modifiedTime >> 32));
  return out->putBytes(entry, cfb::kDirEntrySize);
}

int32_t OLEWriter::writeStreamData(const OLESectorPlan &plan) {
  const int32_t cutoff = header->miniStreamCutoff;
  int32_t status = 0;
  for (int32_t i = 0; status == 0 && i < nodeCount; ++i)
    if (nodes[i]->size >= cutoff)
      status = nodes[i]->writeBlocks(out);
  for (int32_t i = 0; status == 0 && i < nodeCount; ++i)
    if (nodes[i]->size < cutoff)
      status = nodes[i]->writeMiniBlocks(out);
  // The container ends on a sector boundary. Its length is known from the plan, so the padding
  // does not depend on the host's idea of the position.
  if (status == 0) {
    const int64_t containerBytes = plan.containerSectors << header->sectorShift;
    const int64_t miniBytes = plan.miniSectors << header->miniSectorShift;
    status = out->putZeros(static_cast<int32_t>(containerBytes - miniBytes));
  }
  return status;
}

int32_t OLENode::writeBlocks(OLEOutBuffer *out) const {
  // Whole blocks whose bytes lie one after another go out as one run, straight from the blocks
  // when the run is long; the last block's unused tail is written as zeros.
  const OLEDataBlock *block = firstBlock;
  while (block != nullptr && block->next != nullptr) {
    const uint8_t *start = block->data;
    int64_t length = 0;
    while (block->next != nullptr && block->data == start + length &&
           length + blockSize <= INT32_MAX / 2) {
      length += blockSize;
      block = block->next;
    }
    int32_t status = out->putRun(start, static_cast<int32_t>(length));
    if (status != 0)
      return status;
  }
  if (block == nullptr)
    return 0;
  int32_t status = out->putBytes(block->data, lastBlockFill);
  return status != 0 ? status : out->putZeros(blockSize - lastBlockFill);
}

int32_t OLENode::writeMiniBlocks(OLEOutBuffer *out) const {
  for (const OLEDataBlock *block = firstBlock; block != nullptr; block = block->next) {
    const int32_t length = block->next != nullptr ? blockSize : lastBlockFill;
    int32_t status = out->putBytes(block->data, length);
    if (status != 0)
      return status;
  }
  if (firstBlock == nullptr)
    return 0;
  const int32_t tail = lastBlockFill % miniBlockSize;
  return tail != 0 ? out->putZeros(miniBlockSize - tail) : 0;
}
