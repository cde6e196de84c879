// The file model: header, FAT list, table cache, chains as runs, the directory, stream reads.
#include "reader/file_model.h"

#include "format/compound_file.h"
#include "reader/byte_order.h"

#include <algorithm>
#include <climits>
#include <cstring>

// ---- the byte source ----------------------------------------------------------------------------

namespace {

// Reads n bytes where the source stands: the count read (short at the end), or -1.
int64_t readHere(const ByteSource &source, void *buffer, int32_t n) {
  if (source.io64 != nullptr) {
    OLEIo64 *io = source.io64;
    int64_t done = 0;
    // A host may hand back less than asked before the end; ask again until the end says so.
    while (done < n) {
      const int32_t got =
          io->read(io, static_cast<uint8_t *>(buffer) + done, static_cast<int32_t>(n - done));
      if (got < 0)
        return done > 0 ? done : -1;
      if (got == 0 || got > n - done)
        break;
      done += got;
    }
    return done;
  }
  const int32_t got = source.io32->read(source.io32, buffer, n);
  return got < 0 || got > n ? -1 : got;
}

} // namespace

int64_t sourceReadAt(const ByteSource &source, int64_t offset, void *buffer, uint32_t length) {
  if (offset < 0 || length > static_cast<uint32_t>(INT32_MAX))
    return -1;
  const int32_t n = static_cast<int32_t>(length);
  if (source.io64 != nullptr) {
    if (source.io64->seek(source.io64, offset, 0) != offset)
      return -1;
    return readHere(source, buffer, n);
  }
  OLEIoObject *io = source.io32;
  // A 32-bit host object addresses 0 .. 2^31 - 1 only: what lies beyond cannot be reached.
  if (offset > INT32_MAX || io->seek(io, static_cast<int32_t>(offset), 0) == 0)
    return -1;
  const int64_t room = int64_t{INT32_MAX} - offset;
  return readHere(source, buffer, room < n ? static_cast<int32_t>(room) : n);
}

int64_t sourceSize(const ByteSource &source) {
  if (source.io64 != nullptr) {
    OLEIo64 *io = source.io64;
    if (OLE_IO64_HAS_SLOT(io, size))
      return io->size(io);
    return io->seek(io, 0, 2);
  }
  OLEIoObject *io = source.io32;
  if (io->seek(io, 0, 2) == 0)
    return -1;
  return io->tell(io);
}

// ---- fields -------------------------------------------------------------------------------------

uint32_t modelU16(const FileModel &model, const uint8_t *bytes) {
  return loadU16(model.littleEndian, bytes);
}

uint32_t modelU32(const FileModel &model, const uint8_t *bytes) {
  return loadU32(model.littleEndian, bytes);
}

uint64_t modelFatEntries(const FileModel &model) {
  return uint64_t{model.fatSectorCount} * model.entriesPerSector;
}

uint64_t modelMiniFatEntries(const FileModel &model) {
  return model.miniFatRuns.units * model.entriesPerSector;
}

namespace {

void *modelAlloc(FileModel *model, uint64_t bytes) {
  if (bytes > UINT32_MAX)
    return nullptr;
  return model->allocator->alloc(model->allocator, static_cast<uint32_t>(bytes));
}

void modelFree(FileModel *model, void *block) {
  if (block != nullptr)
    model->allocator->free(model->allocator, block);
}

// ---- the header and the FAT list ----------------------------------------------------------------

// The header's 512 bytes. The read decides, not the seek before it: a host whose seek to 0
// reports failure while it stands at 0 still opens.
int64_t readHeaderBytes(const ByteSource &source, uint8_t *raw) {
  if (source.io64 != nullptr)
    source.io64->seek(source.io64, 0, 0);
  else
    source.io32->seek(source.io32, 0, 0);
  return readHere(source, raw, cfb::kHeaderSize);
}

Status readHeaderValues(FileModel *model) {
  uint8_t raw[cfb::kHeaderSize];
  std::memset(raw, 0, sizeof raw);
  const int64_t got = readHeaderBytes(model->source, raw);
  model->headerBytes = got < 0 ? 0 : static_cast<uint32_t>(got);
  if (model->headerBytes != cfb::kHeaderSize)
    return Status::Corrupt;
  HeaderValues &h = model->header;
  std::memcpy(h.signature, raw, sizeof h.signature);
  for (int i = 0; i < cfb::kSignatureChecked; ++i)
    if (raw[i] != cfb::kSignature[i])
      return Status::Corrupt;
  // The byte order mark decides how every other field reads.
  model->littleEndian = raw[cfb::kHdrByteOrder] == 0xFE && raw[cfb::kHdrByteOrder + 1] == 0xFF;
  std::memcpy(h.reserved, raw + cfb::kHdrReserved, sizeof h.reserved);
  std::memcpy(h.clsid, raw + cfb::kHdrClsid, sizeof h.clsid);
  h.minorVersion = static_cast<uint16_t>(modelU16(*model, raw + cfb::kHdrMinorVersion));
  h.majorVersion = static_cast<uint16_t>(modelU16(*model, raw + cfb::kHdrMajorVersion));
  h.byteOrderMark = static_cast<uint16_t>(modelU16(*model, raw + cfb::kHdrByteOrder));
  h.sectorShift = static_cast<uint16_t>(modelU16(*model, raw + cfb::kHdrSectorShift));
  h.miniSectorShift = static_cast<uint16_t>(modelU16(*model, raw + cfb::kHdrMiniSectorShift));
  h.dirSectorCount = modelU32(*model, raw + cfb::kHdrDirSectorCount);
  h.fatSectorCount = modelU32(*model, raw + cfb::kHdrFatSectorCount);
  h.firstDirSector = modelU32(*model, raw + cfb::kHdrFirstDirSector);
  h.transactionSignature = modelU32(*model, raw + cfb::kHdrTransactionSignature);
  h.miniStreamCutoff = modelU32(*model, raw + cfb::kHdrMiniStreamCutoff);
  h.firstMiniFatSector = modelU32(*model, raw + cfb::kHdrFirstMiniFatSector);
  h.miniFatSectorCount = modelU32(*model, raw + cfb::kHdrMiniFatSectorCount);
  h.firstDifatSector = modelU32(*model, raw + cfb::kHdrFirstDifatSector);
  h.difatSectorCount = modelU32(*model, raw + cfb::kHdrDifatSectorCount);
  for (int i = 0; i < cfb::kHeaderDifatEntries; ++i)
    h.difat[i] = modelU32(*model, raw + cfb::kHdrDifat + 4 * i);

  // Only the two geometries of the format: every size below follows from them. A permissive
  // model reads on with the geometry the major version implies.
  uint32_t shift = h.sectorShift;
  if (shift != cfb::kSectorShiftV3 && shift != cfb::kSectorShiftV4) {
    if (!model->permissive ||
        (h.majorVersion != cfb::kMajorVersion3 && h.majorVersion != cfb::kMajorVersion4))
      return Status::Corrupt;
    shift = h.majorVersion == cfb::kMajorVersion3 ? cfb::kSectorShiftV3 : cfb::kSectorShiftV4;
  }
  if (h.miniSectorShift != cfb::kMiniSectorShift && !model->permissive)
    return Status::Corrupt;
  model->sectorShift = shift;
  model->sectorSize = 1u << shift;
  model->miniSectorShift = cfb::kMiniSectorShift;
  model->entriesPerSector = model->sectorSize / 4;
  const int64_t size = sourceSize(model->source);
  model->sizeKnown = size >= 0;
  if (size < 0 && model->source.io32 == nullptr)
    return model->permissive ? Status::Ok : Status::Corrupt;
  if (size < 0) {
    // A 32-bit object cannot seek to the end of a file past 2^31 - 1 bytes. Its size is then
    // unknown, and walks are bounded by the tables alone; what lies past its reach fails to read.
    model->fileSize = INT32_MAX;
    model->fileSectors = uint64_t{kMaxRegularSector} + 1;
    return Status::Ok;
  }
  model->fileSize = size;
  // A sector that begins before the end counts, however little of it is there.
  model->fileSectors =
      size <= int64_t{model->sectorSize}
          ? 0
          : (static_cast<uint64_t>(size) - model->sectorSize + model->sectorSize - 1) >>
                model->sectorShift;
  return Status::Ok;
}

// Reads sector's bytes into raw, what the file does not hold of it filled with fill; *held how
// many bytes the file holds. Corrupt when the source gives less than that: it failed, the file
// did not end.
Status readSectorInto(FileModel *model, uint32_t sector, uint8_t *raw, uint8_t fill,
                      uint32_t *held) {
  const int64_t offset = modelSectorOffset(*model, sector);
  int64_t got = 0;
  int64_t expect = 0;
  if (offset < model->fileSize) {
    expect = std::min<int64_t>(model->sectorSize, model->fileSize - offset);
    got = std::max<int64_t>(0, sourceReadAt(model->source, offset, raw, model->sectorSize));
  }
  std::memset(raw + got, fill, model->sectorSize - static_cast<uint32_t>(got));
  *held = static_cast<uint32_t>(got);
  return got < expect ? Status::Corrupt : Status::Ok;
}

// Reads sector as entriesPerSector table words, decoded in place; what the file does not hold of
// it (the end of the file cuts it short, or it lies wholly past it) reads as FREESECT.
Status readTableSector(FileModel *model, uint32_t sector, uint32_t *words, uint32_t *held) {
  const Status status =
      readSectorInto(model, sector, reinterpret_cast<uint8_t *>(words), 0xFF, held);
  decodeU32Words(model->littleEndian, words, model->entriesPerSector);
  return status;
}

bool isRegular(uint32_t sector) {
  return sector <= kMaxRegularSector;
}

// Notes a departure of a permissive model; false when no memory is left for it.
bool note(FileModel *model, ModelNoteKind kind, uint32_t a, uint32_t b = 0, uint32_t c = 0) {
  if (model->noteCount == model->noteCapacity) {
    const uint32_t grown = model->noteCapacity < 8 ? 8 : model->noteCapacity * 2;
    void *block = model->allocator->realloc(model->allocator, model->notes,
                                            static_cast<uint32_t>(grown * sizeof(ModelNote)));
    if (block == nullptr)
      return false;
    model->notes = static_cast<ModelNote *>(block);
    model->noteCapacity = grown;
  }
  model->notes[model->noteCount++] = ModelNote{kind, a, b, c};
  return true;
}

bool isUnusedSlot(uint32_t value) {
  return value == kFreeSector || value == kEndOfChain;
}

} // namespace

// The FAT's sectors: the header's list, then the DIFAT chain's. A FAT cannot have more sectors
// than the file, so the count the header gives is held to that; a list that ends early (an entry
// that names no sector, a DIFAT sector met again or past the file) keeps the sectors it names.
// A permissive model keeps every entry as stored, so that its caller judges each one.
Status modelLoadFatList(FileModel *model, uint32_t tableLimit) {
  const HeaderValues &h = model->header;
  const bool permissive = model->permissive;
  uint64_t count = h.fatSectorCount;
  if (permissive ? count > tableLimit : count > model->fileSectors)
    count = permissive ? tableLimit : model->fileSectors;
  model->fatSectorCount = 0;
  if (count > 0) {
    model->fatSectors = static_cast<uint32_t *>(modelAlloc(model, count * 4));
    if (model->fatSectors == nullptr)
      return Status::NoMemory;
  }
  bool ok = true; // no note failed for memory
  uint32_t n = 0;
  bool ended = false;
  // One entry of a list as stored: a FAT sector while the count lasts (a strict model ends the
  // list at one that names no sector), past it a slot that should be unused. False for a used
  // slot past the count, where a list's noting ends.
  const auto take = [&](uint32_t v, ModelNoteKind past, uint32_t where) {
    if (n < count && !ended) {
      if (!permissive && !isRegular(v))
        ended = true;
      else
        model->fatSectors[n++] = v;
      return true;
    }
    if (!permissive || isUnusedSlot(v))
      return true;
    ok = ok && note(model, past, where, v);
    return false;
  };
  for (int i = 0; i < cfb::kHeaderDifatEntries; ++i)
    take(h.difat[i], ModelNoteKind::HeaderDifatPastCount, static_cast<uint32_t>(i));
  // Each DIFAT sector lists entriesPerSector - 1 FAT sectors and then the next DIFAT sector: no
  // more DIFAT sectors are needed than that many FAT sectors take.
  const uint32_t listed = model->entriesPerSector - 1;
  const uint64_t most = n < count ? (count - n + listed - 1) / listed : 0;
  uint32_t *words = nullptr;
  if (!ended && most > 0) {
    model->difatSectors = static_cast<uint32_t *>(modelAlloc(model, most * 4));
    words = static_cast<uint32_t *>(modelAlloc(model, model->sectorSize));
    if (model->difatSectors == nullptr || words == nullptr) {
      modelFree(model, words);
      return Status::NoMemory;
    }
  }
  uint32_t d = h.firstDifatSector;
  uint32_t from = kFreeSector; // the DIFAT sector whose link led to d
  while (!ended && n < count && model->difatSectorCount < most) {
    if (!isRegular(d) || d >= model->fileSectors) {
      if (permissive)
        ok = ok && (from == kFreeSector ? note(model, ModelNoteKind::DifatStart, d,
                                               static_cast<uint32_t>(count - n))
                                        : note(model, ModelNoteKind::DifatLink, from, d,
                                               static_cast<uint32_t>(count - n)));
      break;
    }
    bool again = false;
    for (uint32_t k = 0; k < model->difatSectorCount && !again; ++k)
      again = model->difatSectors[k] == d;
    if (again) {
      if (permissive)
        ok = ok && note(model, ModelNoteKind::DifatCycle, d);
      break;
    }
    uint32_t held = 0;
    const Status read = readTableSector(model, d, words, &held);
    if (read != Status::Ok && !permissive) {
      modelFree(model, words);
      return read;
    }
    if (permissive && held != model->sectorSize)
      ok = ok && note(model, ModelNoteKind::DifatShort, d);
    model->difatSectors[model->difatSectorCount++] = d;
    for (uint32_t j = 0; j < listed; ++j)
      if (!take(words[j], ModelNoteKind::DifatPastCount, d))
        break;
    from = d;
    d = words[listed];
    // Every FAT sector is listed: readers stop here.
    if (permissive && n == count && !isUnusedSlot(d))
      ok = ok && note(model, ModelNoteKind::DifatLastLink, from, d);
  }
  modelFree(model, words);
  // What the DIFAT could not list names no sector.
  if (permissive)
    for (; n < count; ++n)
      model->fatSectors[n] = kFreeSector;
  model->fatSectorCount = n;
  return ok ? Status::Ok : Status::NoMemory;
}

namespace {

// ---- the table cache ----------------------------------------------------------------------------

// The decoded entries of table sector `sector`: from the cache, or read into the slot that
// `index` (its place in its table) maps to.
Status tableSector(FileModel *model, uint64_t index, uint32_t sector, const uint32_t **entries) {
  TableSlot &slot = model->slots[index % kTableSlots];
  if (slot.entries != nullptr && slot.sector == sector) {
    *entries = slot.entries;
    return Status::Ok;
  }
  if (slot.entries == nullptr) {
    slot.entries = static_cast<uint32_t *>(modelAlloc(model, model->sectorSize));
    if (slot.entries == nullptr)
      return Status::NoMemory;
  }
  slot.sector = kFreeSector;
  uint32_t held = 0;
  const Status status = readTableSector(model, sector, slot.entries, &held);
  if (status != Status::Ok)
    return status;
  slot.sector = sector;
  *entries = slot.entries;
  return Status::Ok;
}

// The file sector of the index-th sector of the FAT (mini: of the mini FAT), or false.
bool tableSectorAt(const FileModel &model, bool mini, uint64_t index, uint32_t *sector) {
  if (!mini) {
    if (index >= model.fatSectorCount)
      return false;
    *sector = model.fatSectors[index];
    return true;
  }
  const ChainRun *run = runListFind(model.miniFatRuns, index);
  if (run == nullptr)
    return false;
  *sector = run->start + static_cast<uint32_t>(index - run->first);
  return true;
}

} // namespace

Status modelFatNext(FileModel *model, uint32_t sector, uint32_t *next) {
  const uint32_t *entries = nullptr;
  uint32_t count = 0;
  const Status status = modelFatSpan(model, sector, &entries, &count);
  if (status == Status::Ok)
    *next = entries[0];
  return status;
}

Status modelFatSpan(FileModel *model, uint32_t sector, const uint32_t **entries, uint32_t *count) {
  if (!isRegular(sector))
    return Status::Corrupt;
  const uint32_t q = sector >> (model->sectorShift - 2);
  if (q >= model->fatSectorCount)
    return Status::Corrupt;
  const uint32_t *block = nullptr;
  const Status status = tableSector(model, q, model->fatSectors[q], &block);
  if (status != Status::Ok)
    return status;
  const uint32_t within = sector & (model->entriesPerSector - 1);
  *entries = block + within;
  *count = model->entriesPerSector - within;
  return Status::Ok;
}

Status modelMiniFatNext(FileModel *model, uint32_t sector, uint32_t *next) {
  if (!isRegular(sector))
    return Status::Corrupt;
  const uint32_t q = sector >> (model->sectorShift - 2);
  uint32_t at = 0;
  if (!tableSectorAt(*model, true, q, &at))
    return Status::Corrupt;
  if (model->heldMiniFat != nullptr) {
    *next = model->heldMiniFat[sector];
    return Status::Ok;
  }
  const uint32_t *entries = nullptr;
  // The mini FAT's sectors share the cache with the FAT's: slots are told apart by sector.
  const Status status = tableSector(model, model->fatSectorCount + q, at, &entries);
  if (status != Status::Ok)
    return status;
  *next = entries[sector & (model->entriesPerSector - 1)];
  return Status::Ok;
}

Status modelTableEntries(FileModel *model, bool mini, uint32_t index, uint32_t count,
                         uint32_t *entries) {
  const uint32_t per = model->entriesPerSector;
  for (uint32_t k = 0; k < count;) {
    uint32_t first = 0;
    if (!tableSectorAt(*model, mini, uint64_t{index} + k, &first))
      return Status::Corrupt;
    // Sectors that follow one another in the file, and lie inside it, are read at once.
    uint32_t run = 1;
    uint32_t next = 0;
    while (k + run < count && run < (1u << 30) / model->sectorSize &&
           tableSectorAt(*model, mini, uint64_t{index} + k + run, &next) && next == first + run &&
           modelSectorOffset(*model, next) + model->sectorSize <= model->fileSize)
      ++run;
    uint32_t *out = entries + uint64_t{k} * per;
    if (run == 1) {
      uint32_t held = 0;
      const Status status = readTableSector(model, first, out, &held);
      if (status != Status::Ok)
        return status;
    } else {
      const uint32_t bytes = run * model->sectorSize;
      if (sourceReadAt(model->source, modelSectorOffset(*model, first), out, bytes) != bytes)
        return Status::Corrupt;
      decodeU32Words(model->littleEndian, out, size_t{run} * per);
    }
    k += run;
  }
  return Status::Ok;
}

uint32_t modelMiniCutoff(const FileModel &model) {
  // The format fixes the cutoff at 4096, but writers that store another value place streams by
  // it; every reader compares sizes with it unsigned, so a stored value past 2^31 - 1 puts every
  // stream below it in the mini stream.
  return model.header.miniStreamCutoff;
}

// ---- chains as runs -----------------------------------------------------------------------------

void runListFree(OLEAllocator *allocator, RunList *list) {
  if (list->runs != nullptr)
    allocator->free(allocator, list->runs);
  std::memset(list, 0, sizeof *list);
}

const ChainRun *runListFind(const RunList &list, uint64_t unit) {
  if (unit >= list.units || list.count == 0)
    return nullptr;
  // The last run whose first unit is at or before unit.
  uint32_t lo = 0;
  uint32_t hi = list.count;
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (list.runs[mid].first <= unit)
      lo = mid;
    else
      hi = mid;
  }
  return &list.runs[lo];
}

namespace {

Status appendUnit(FileModel *model, RunList *list, uint32_t unit) {
  if (list->count > 0) {
    ChainRun &last = list->runs[list->count - 1];
    if (last.start + last.count == unit && last.count < UINT32_MAX) {
      ++last.count;
      ++list->units;
      return Status::Ok;
    }
  }
  if (list->count == list->capacity) {
    const uint32_t grown = list->capacity < 8 ? 8 : list->capacity * 2;
    if (grown <= list->capacity || uint64_t{grown} * sizeof(ChainRun) > UINT32_MAX)
      return Status::NoMemory;
    void *block = model->allocator->realloc(model->allocator, list->runs,
                                            static_cast<uint32_t>(grown * sizeof(ChainRun)));
    if (block == nullptr)
      return Status::NoMemory;
    list->runs = static_cast<ChainRun *>(block);
    list->capacity = grown;
  }
  list->runs[list->count++] = ChainRun{list->units, unit, 1};
  ++list->units;
  return Status::Ok;
}

// *disjoint is false when two runs of the list share a unit: a chain that returns to a unit it
// passed.
Status checkDisjoint(FileModel *model, const RunList &list, bool *disjoint) {
  *disjoint = true;
  if (list.count < 2)
    return Status::Ok;
  ChainRun *sorted =
      static_cast<ChainRun *>(modelAlloc(model, uint64_t{list.count} * sizeof(ChainRun)));
  if (sorted == nullptr)
    return Status::NoMemory;
  std::memcpy(sorted, list.runs, list.count * sizeof(ChainRun));
  std::sort(sorted, sorted + list.count,
            [](const ChainRun &a, const ChainRun &b) { return a.start < b.start; });
  for (uint32_t i = 1; i < list.count; ++i)
    if (uint64_t{sorted[i - 1].start} + sorted[i - 1].count > sorted[i].start)
      *disjoint = false;
  modelFree(model, sorted);
  return Status::Ok;
}

} // namespace

namespace {

// Cuts list down to its first units units.
void runListTruncate(RunList *list, uint64_t units) {
  while (list->count > 0 && list->runs[list->count - 1].first >= units)
    --list->count;
  if (list->count > 0) {
    ChainRun &last = list->runs[list->count - 1];
    if (last.first + last.count > units)
      last.count = static_cast<uint32_t>(units - last.first);
  }
  if (list->units > units)
    list->units = units;
}

} // namespace

Status modelChainRuns(FileModel *model, bool mini, uint32_t start, uint64_t maxUnits, bool toEnd,
                      RunList *out, ChainEnd *end) {
  runListFree(model->allocator, out);
  *end = ChainEnd::Complete;
  // No chain holds more distinct units than its table has entries.
  const uint64_t bound = mini ? modelMiniFatEntries(*model) : modelFatEntries(*model);
  uint32_t s = start;
  uint32_t checkedAt = 64; // runs: a cycle shows as runs that overlap, looked for as they double
  while (toEnd || out->units < maxUnits) {
    if (s == kEndOfChain || s == static_cast<uint32_t>(cfb::FATSECT)) {
      if (out->units < maxUnits)
        *end = ChainEnd::Short;
      break;
    }
    if (!isRegular(s) || s >= bound) {
      *end = ChainEnd::Broken;
      break;
    }
    if (out->units >= bound) {
      *end = ChainEnd::Cycle; // more units than there are entries: the chain cycles
      return Status::Corrupt;
    }
    Status status = appendUnit(model, out, s);
    if (status != Status::Ok)
      return status;
    if (out->count >= checkedAt) {
      checkedAt *= 2;
      bool disjoint = true;
      status = checkDisjoint(model, *out, &disjoint);
      if (status != Status::Ok)
        return status;
      if (!disjoint) {
        *end = ChainEnd::Cycle;
        return Status::Corrupt;
      }
    }
    uint32_t next = 0;
    status = mini ? modelMiniFatNext(model, s, &next) : modelFatNext(model, s, &next);
    if (status != Status::Ok)
      return status; // a table sector the source cannot read, or no memory
    s = next;
  }
  bool disjoint = true;
  const Status status = checkDisjoint(model, *out, &disjoint);
  if (status != Status::Ok)
    return status;
  if (!disjoint) {
    *end = ChainEnd::Cycle; // a unit held twice
    return Status::Corrupt;
  }
  runListTruncate(out, maxUnits);
  return Status::Ok;
}

// ---- opening ------------------------------------------------------------------------------------

int32_t modelRootIndex(const FileModel &model) {
  const DirTable &dir = *model.directory;
  return rootIndexAmong(dir.count, [&](int32_t i) { return dir.links[i].type; });
}

Status modelResolveContainer(FileModel *model, ChainEnd *how) {
  if (model->containerResolved)
    return Status::Ok;
  const int32_t root = modelRootIndex(*model);
  if (root < 0)
    return Status::Corrupt;
  const DirTable &dir = *model->directory;
  const uint32_t start = dirU32(dir, dirRecordAt(dir, root) + cfb::kDirStartSector);
  // As much of the root's chain as the mini FAT can address; where it breaks, the container
  // ends, and mini sectors past it have no place in the file.
  const uint64_t perSector = uint64_t{1} << (model->sectorShift - model->miniSectorShift);
  const uint64_t need = (modelMiniFatEntries(*model) + perSector - 1) / perSector;
  ChainEnd end = ChainEnd::Complete;
  const Status status =
      modelChainRuns(model, false, start, need, false, &model->containerRuns, &end);
  if (how != nullptr && end == ChainEnd::Cycle)
    *how = end; // the container's own chain returns on itself
  if (status != Status::Ok)
    return status;
  model->containerResolved = true;
  return Status::Ok;
}

Status modelLoadDirectory(FileModel *model) {
  if (model->dir.records != nullptr)
    return Status::Ok;
  RunList &runs = model->dirRuns;
  ChainEnd end = ChainEnd::Complete;
  Status status =
      modelChainRuns(model, false, model->header.firstDirSector, UINT64_MAX, true, &runs, &end);
  if (status != Status::Ok)
    return status;
  const uint32_t perSector = model->sectorSize / cfb::kDirEntrySize;
  // Indices are 32-bit and the records one block: the directory stops where either would end.
  constexpr uint64_t kMaxEntries = (uint64_t{UINT32_MAX} / cfb::kDirEntrySize) / 2;
  uint64_t slots = std::min(runs.units * perSector, kMaxEntries);
  uint8_t *records = static_cast<uint8_t *>(modelAlloc(model, slots * cfb::kDirEntrySize));
  if (records == nullptr && slots > 0)
    return Status::NoMemory;
  // Entries past the last used one are free slots of the chain; a sector that cannot be read
  // ends the directory after the entries read.
  uint64_t read = 0;
  for (uint32_t r = 0; r < runs.count && read < slots; ++r) {
    const ChainRun &run = runs.runs[r];
    const uint64_t want = std::min<uint64_t>(uint64_t{run.count} * perSector, slots - read);
    // One read per run of sectors, in pieces the source can take.
    uint64_t done = 0;
    while (done < want) {
      const uint64_t piece = std::min<uint64_t>(want - done, 1u << 16);
      const int64_t offset =
          modelSectorOffset(*model, run.start) + static_cast<int64_t>(done * cfb::kDirEntrySize);
      const uint32_t bytes = static_cast<uint32_t>(piece * cfb::kDirEntrySize);
      const int64_t held = std::max<int64_t>(0, std::min<int64_t>(bytes, model->fileSize - offset));
      const int64_t got =
          held == 0 ? 0
                    : sourceReadAt(model->source, offset, records + (read + done) * 128u, bytes);
      // What the file holds must come: less is the source failing, not the file's end.
      if (got < held) {
        modelFree(model, records);
        return Status::Corrupt;
      }
      done += static_cast<uint64_t>(got) / cfb::kDirEntrySize;
      if (static_cast<uint64_t>(got) != piece * cfb::kDirEntrySize)
        break;
    }
    read += done;
    if (done != want)
      break;
  }
  uint64_t used = 0;
  for (uint64_t i = 0; i < read; ++i)
    if (records[i * 128u + static_cast<uint32_t>(cfb::kDirType)] != cfb::kTypeEmpty)
      used = i + 1;
  if (used == 0) {
    modelFree(model, records);
    return Status::Corrupt; // not even a root
  }
  model->dirSlots = static_cast<uint32_t>(read);
  status = dirTableBuild(model->allocator, records, static_cast<int32_t>(used), model->littleEndian,
                         &model->dir);
  if (status == Status::Ok)
    model->directory = &model->dir;
  return status;
}

namespace {

// Reads count sectors of a table whole into *held (nothing for an empty table).
Status holdTable(FileModel *model, bool mini, uint64_t count, uint32_t **held) {
  if (count == 0)
    return Status::Ok;
  *held = static_cast<uint32_t *>(modelAlloc(model, count * model->sectorSize));
  if (*held == nullptr)
    return Status::NoMemory;
  return modelTableEntries(model, mini, 0, static_cast<uint32_t>(count), *held);
}

} // namespace

Status modelOpen(const ByteSource &source, OLEAllocator *allocator, const ModelOptions &options,
                 FileModel **out) {
  if (allocator == nullptr || out == nullptr ||
      (source.io64 == nullptr) == (source.io32 == nullptr))
    return Status::BadArg;
  FileModel *model = static_cast<FileModel *>(allocator->alloc(allocator, sizeof(FileModel)));
  if (model == nullptr)
    return Status::NoMemory;
  std::memset(model, 0, sizeof *model);
  model->allocator = allocator;
  model->source = source;
  model->permissive = options.permissive;
  model->directory = &model->dir;
  for (TableSlot &slot : model->slots)
    slot.sector = kFreeSector;
  Status status = readHeaderValues(model);
  if (options.permissive) {
    // The caller judges what was read and goes on with modelLoadFatList.
    *out = model;
    return Status::Ok;
  }
  for (int k = 0; k < kTableSlots && status == Status::Ok && options.cacheUpFront; ++k) {
    model->slots[k].entries = static_cast<uint32_t *>(modelAlloc(model, model->sectorSize));
    if (model->slots[k].entries == nullptr)
      status = Status::NoMemory;
  }
  const auto beyond = [&](uint32_t count) {
    return options.tableLimit > 0 &&
           (static_cast<int32_t>(count) < 0 || static_cast<int32_t>(count) > options.tableLimit);
  };
  if (status == Status::Ok &&
      (beyond(model->header.fatSectorCount) || beyond(model->header.miniFatSectorCount)))
    status = Status::Corrupt;
  if (status == Status::Ok)
    status = modelLoadFatList(model, 0);
  if (status == Status::Ok && model->header.miniFatSectorCount > 0) {
    ChainEnd end = ChainEnd::Complete;
    status = modelChainRuns(model, false, model->header.firstMiniFatSector,
                            model->header.miniFatSectorCount, false, &model->miniFatRuns, &end);
  }
  if (status == Status::Ok && options.holdMiniFat)
    status = holdTable(model, true, model->miniFatRuns.units, &model->heldMiniFat);
  if (status == Status::Ok && options.directory)
    status = modelLoadDirectory(model);
  if (status != Status::Ok) {
    modelClose(model);
    return status;
  }
  *out = model;
  return Status::Ok;
}

bool modelReadable(const FileModel &model) {
  return model.sectorSize != 0;
}

Status modelReadTableSector(FileModel *model, uint32_t sector, uint32_t *words, uint32_t *held) {
  return readTableSector(model, sector, words, held);
}

Status modelReadRecordSector(FileModel *model, uint32_t sector, uint8_t *records, uint32_t *held) {
  return readSectorInto(model, sector, records, 0, held);
}

void modelClose(FileModel *model) {
  if (model == nullptr)
    return;
  modelFree(model, model->notes);
  for (TableSlot &slot : model->slots)
    modelFree(model, slot.entries);
  modelFree(model, model->fatSectors);
  modelFree(model, model->difatSectors);
  modelFree(model, model->heldMiniFat);
  runListFree(model->allocator, &model->miniFatRuns);
  runListFree(model->allocator, &model->dirRuns);
  runListFree(model->allocator, &model->containerRuns);
  dirTableFree(model->allocator, &model->dir);
  model->allocator->free(model->allocator, model);
}

// ---- streams ------------------------------------------------------------------------------------

uint64_t modelRecordSize(const FileModel &model, const uint8_t *record) {
  const uint64_t low = modelU32(model, record + cfb::kDirSizeLow);
  if (model.sectorShift == cfb::kSectorShiftV3)
    return low;
  return low | (uint64_t{modelU32(model, record + cfb::kDirSizeHigh)} << 32);
}

uint64_t modelEntrySize(const FileModel &model, int32_t index) {
  return modelRecordSize(model, dirRecordAt(*model.directory, index));
}

Status modelStreamOpen(FileModel *model, int32_t index, StreamCursor *cursor, ChainEnd *how) {
  std::memset(cursor, 0, sizeof *cursor);
  ChainEnd end = ChainEnd::Complete;
  if (how == nullptr)
    how = &end;
  *how = ChainEnd::Complete;
  const DirTable &dir = *model->directory;
  if (!dirValidIndex(dir, index) || dir.links[index].type != cfb::kTypeStream)
    return Status::BadArg;
  const uint8_t *record = dirRecordAt(dir, index);
  cursor->size = modelEntrySize(*model, index);
  // No file holds 2^63 bytes, and positions are signed 64-bit values at the interface.
  if (cursor->size > uint64_t{INT64_MAX})
    return Status::Corrupt;
  cursor->mini = cursor->size < modelMiniCutoff(*model);
  if (cursor->mini) {
    const Status status = modelResolveContainer(model, how);
    if (status != Status::Ok)
      return status;
  }
  const uint32_t start = dirU32(dir, record + cfb::kDirStartSector);
  const uint32_t shift = cursor->mini ? model->miniSectorShift : model->sectorShift;
  const uint64_t units = (cursor->size + (uint64_t{1} << shift) - 1) >> shift;
  // The units the size needs: what the chain holds after them is not looked at, as other readers
  // read such streams whole.
  Status status = modelChainRuns(model, cursor->mini, start, units, false, &cursor->runs, how);
  if (status == Status::Ok && *how == ChainEnd::Broken)
    status = Status::Corrupt;
  if (status != Status::Ok)
    runListFree(model->allocator, &cursor->runs);
  return status;
}

void modelStreamRelease(FileModel *model, StreamCursor *cursor) {
  runListFree(model->allocator, &cursor->runs);
}

namespace {

// Where byte `offset` of the stream lies in the file, and how many bytes from there on are
// consecutive in both the stream and the file (at most `most`); false past the chain.
bool locate(const FileModel &model, const StreamCursor &cursor, uint64_t offset, uint64_t most,
            int64_t *at, uint64_t *span) {
  const uint32_t shift = cursor.mini ? model.miniSectorShift : model.sectorShift;
  const uint64_t unit = offset >> shift;
  const ChainRun *run = runListFind(cursor.runs, unit);
  if (run == nullptr)
    return false;
  const uint64_t within = offset - (run->first << shift);
  const uint64_t runBytes = (uint64_t{run->count} << shift) - within;
  if (!cursor.mini) {
    *at = modelSectorOffset(model, run->start) + static_cast<int64_t>(within);
    *span = std::min(most, runBytes);
    return true;
  }
  const uint64_t unitStart = uint64_t{run->start} + (unit - run->first);
  // A mini sector's place in the container, then the container's place in the file.
  const uint64_t inContainer = (unitStart << shift) + (offset & ((uint64_t{1} << shift) - 1));
  const uint64_t sectorIndex = inContainer >> model.sectorShift;
  const ChainRun *host = runListFind(model.containerRuns, sectorIndex);
  if (host == nullptr)
    return false;
  const uint64_t hostWithin = inContainer - (host->first << model.sectorShift);
  *at = modelSectorOffset(model, host->start) + static_cast<int64_t>(hostWithin);
  const uint64_t hostBytes = (uint64_t{host->count} << model.sectorShift) - hostWithin;
  *span = std::min({most, runBytes, hostBytes});
  return true;
}

} // namespace

int64_t modelStreamRead(FileModel *model, const StreamCursor &cursor, uint64_t offset, void *buffer,
                        uint64_t length) {
  if (offset >= cursor.size || length == 0)
    return 0;
  length = std::min(length, cursor.size - offset);
  uint8_t *out = static_cast<uint8_t *>(buffer);
  uint64_t done = 0;
  while (done < length) {
    int64_t at = 0;
    uint64_t span = 0;
    if (!locate(*model, cursor, offset + done, length - done, &at, &span))
      break;
    // Pieces the host's 32-bit counts can take: 1 GiB at most.
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(span, 1u << 30));
    const int64_t got = sourceReadAt(model->source, at, out + done, piece);
    if (got < 0)
      return done > 0 ? static_cast<int64_t>(done) : -1;
    done += static_cast<uint64_t>(got);
    if (static_cast<uint64_t>(got) != piece)
      break;
  }
  return static_cast<int64_t>(done);
}
