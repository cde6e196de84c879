// The checker's entry and the file's tables: header, DIFAT, FAT, and at the end the sectors that
// nothing uses. The directory half is in check_directory.cpp.
#include "checker/check_state.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The usual severity of a kind (lmolefio_ext.h says why); the calls that differ say so.
OLECheckSeverity kindSeverity(OLECheckKind kind) {
  switch (kind) {
  case OLECHECK_SECTOR_UNUSED:
    return OLECHECK_NOTE;
  case OLECHECK_FAT_PAST_EOF:
  case OLECHECK_STORAGE_SIZE:
  case OLECHECK_NAME_LENGTH:
  case OLECHECK_LIMIT:
  case OLECHECK_SIBLING_ORDER_ASCII:
    return OLECHECK_WARNING;
  default:
    return OLECHECK_ERROR;
  }
}

void addFindingV(CheckState *st, OLECheckSeverity severity, OLECheckKind kind, int32_t entry,
                 int32_t sector, bool mini, const char *format, va_list args) {
  if (st->noMemory)
    return;
  if (st->legacy && kind == OLECHECK_SIBLING_ORDER_ASCII)
    return;
  if (st->findingCount >= kCheckMaxFindings) {
    // The truncation mark stands for what it hides: an error left out must still count.
    if (severity > st->worstDropped)
      st->worstDropped = severity;
    OLECheckFindingEx &mark = st->findings[st->findingCount - 1];
    if (mark.severity < severity)
      mark.severity = severity;
    return;
  }
  if (st->findingCount == st->findingCapacity) {
    const int32_t capacity = st->findingCapacity == 0 ? 16 : 2 * st->findingCapacity;
    OLECheckFindingEx *grown = static_cast<OLECheckFindingEx *>(
        checkAlloc(st, static_cast<uint64_t>(capacity) * sizeof(OLECheckFindingEx)));
    if (grown == nullptr)
      return;
    if (st->findingCount > 0)
      std::memcpy(grown, st->findings,
                  static_cast<size_t>(st->findingCount) * sizeof(OLECheckFindingEx));
    checkFree(st, st->findings);
    st->findings = grown;
    st->findingCapacity = capacity;
  }
  OLECheckFindingEx &f = st->findings[st->findingCount++];
  std::memset(&f, 0, sizeof f);
  if (st->findingCount == kCheckMaxFindings) {
    f.kind = OLECHECK_TRUNCATED;
    f.severity = severity;
    f.entry = -1;
    f.sector = -1;
    std::snprintf(f.message, sizeof f.message, "more findings than the %d listed",
                  kCheckMaxFindings - 1);
    return;
  }
  f.kind = kind;
  f.severity = severity;
  f.entry = entry;
  f.sector = sector;
  f.mini = mini ? 1 : 0;
  std::vsnprintf(f.message, sizeof f.message, format, args);
}

} // namespace

void addFinding(CheckState *st, OLECheckKind kind, int32_t entry, int32_t sector, bool mini,
                const char *format, ...) {
  va_list args;
  va_start(args, format);
  addFindingV(st, kindSeverity(kind), kind, entry, sector, mini, format, args);
  va_end(args);
}

void addFindingAs(CheckState *st, OLECheckSeverity severity, OLECheckKind kind, int32_t entry,
                  int32_t sector, bool mini, const char *format, ...) {
  va_list args;
  va_start(args, format);
  addFindingV(st, severity, kind, entry, sector, mini, format, args);
  va_end(args);
}

void RunReport::add(int32_t sector) {
  if (first_ >= 0 && sector == last_ + 1) {
    last_ = sector;
    return;
  }
  flush();
  first_ = last_ = sector;
}

void RunReport::flush() {
  if (first_ < 0)
    return;
  const char *unit = mini_ ? "mini sector" : "sector";
  if (first_ == last_)
    addFindingAs(st_, severity_, kind_, -1, first_, mini_, "%s: %s %d", what_, unit,
                 static_cast<int>(first_));
  else
    addFindingAs(st_, severity_, kind_, -1, first_, mini_, "%s: %ss %d to %d", what_, unit,
                 static_cast<int>(first_), static_cast<int>(last_));
  first_ = -1;
}

void noteShared(CheckState *st, int32_t sector, bool mini, int32_t owner) {
  if (st->sharedCount == st->sharedCapacity) {
    const int32_t capacity = st->sharedCapacity == 0 ? 8 : 2 * st->sharedCapacity;
    CheckShared *grown = static_cast<CheckShared *>(
        checkAlloc(st, static_cast<uint64_t>(capacity) * sizeof(CheckShared)));
    if (grown == nullptr)
      return;
    if (st->sharedCount > 0)
      std::memcpy(grown, st->shared, static_cast<size_t>(st->sharedCount) * sizeof(CheckShared));
    checkFree(st, st->shared);
    st->shared = grown;
    st->sharedCapacity = capacity;
  }
  st->shared[st->sharedCount++] = CheckShared{sector, owner, mini};
}

void *checkAlloc(CheckState *st, uint64_t bytes) {
  if (st->noMemory)
    return nullptr;
  void *block = nullptr;
  if (bytes <= UINT32_MAX)
    block = st->allocator->alloc(st->allocator, static_cast<uint32_t>(bytes));
  if (block == nullptr)
    st->noMemory = true;
  return block;
}

void checkFree(CheckState *st, void *block) {
  if (block != nullptr)
    st->allocator->free(st->allocator, block);
}

// A source that fails is a sector the file does not hold whole: the count says so, whatever the
// model's status.
uint32_t readTableWords(CheckState *st, int32_t sector, uint32_t *words) {
  uint32_t held = 0;
  static_cast<void>(modelReadTableSector(st->model, static_cast<uint32_t>(sector), words, &held));
  return held;
}

uint32_t readRecords(CheckState *st, int32_t sector, uint8_t *records) {
  uint32_t held = 0;
  static_cast<void>(
      modelReadRecordSector(st->model, static_cast<uint32_t>(sector), records, &held));
  return held;
}

namespace {

const char *specialName(int32_t value) {
  switch (value) {
  case cfb::FREESECT:
    return "FREESECT";
  case cfb::FATSECT:
    return "FATSECT";
  case cfb::DIFSECT:
    return "DIFSECT";
  default:
    return nullptr;
  }
}

// Who owns a sector, for messages.
void describeOwner(int32_t owner, char *text, size_t size) {
  switch (owner) {
  case kOwnerFat:
    std::snprintf(text, size, "the FAT");
    break;
  case kOwnerDifat:
    std::snprintf(text, size, "the DIFAT");
    break;
  case kOwnerDirectory:
    std::snprintf(text, size, "the directory");
    break;
  case kOwnerMiniFat:
    std::snprintf(text, size, "the mini FAT");
    break;
  case kOwnerMiniStream:
    std::snprintf(text, size, "the mini stream");
    break;
  default:
    std::snprintf(text, size, "entry %d", static_cast<int>(owner - kOwnerEntry));
    break;
  }
}

} // namespace

namespace {

// How many sectors from s on (s within the file) link each to the next, lie inside the file
// with their successor and belong to nothing yet: compared a block at a time while all match.
int32_t freeForwardRun(const CheckState *st, int32_t s) {
  constexpr int32_t kBlock = 16;
  const int32_t most = st->fileSectors - 1 - s; // the successor must lie inside the file too
  const int32_t *fat = st->fat + s;
  const int32_t *owner = st->owner + s;
  int32_t k = 0;
  for (; k + kBlock <= most; k += kBlock) {
    uint32_t differ = 0;
    for (int32_t j = 0; j < kBlock; ++j)
      differ |= static_cast<uint32_t>(fat[k + j] ^ (s + k + j + 1)) |
                static_cast<uint32_t>(owner[k + j] ^ kOwnerNone);
    if (differ != 0)
      break;
  }
  while (k < most && fat[k] == s + k + 1 && owner[k] == kOwnerNone)
    ++k;
  return k;
}

} // namespace

int32_t walkChain(CheckState *st, int32_t start, int32_t owner, int32_t entry, const char *what,
                  bool *complete) {
  bool ended = true;
  int32_t n = 0;
  int32_t s = start;
  int32_t from = -1; // the sector whose link led to s, -1 for the start
  // Each step owns a sector not owned before, so the walk ends within fileSectors steps.
  while (s != cfb::ENDOFCHAIN) {
    // A run of sectors that each link to the next and that nothing owns yet: owned at once.
    if (s >= 0 && s < st->fileSectors) {
      const int32_t k = freeForwardRun(st, s);
      for (int32_t j = 0; j < k; ++j)
        st->owner[s + j] = owner;
      n += k;
      if (k > 0)
        from = s + k - 1;
      s += k;
    }
    if (s < 0 || s >= st->fileSectors || st->fat[s] == kUncovered) {
      const char *reason = s < 0                  ? ""
                           : s >= st->fileSectors ? ", past the end of the file"
                                                  : ", beyond the FAT";
      const char *special = specialName(s);
      if (from < 0 && special != nullptr)
        addFinding(st, OLECHECK_LINK_RANGE, entry, -1, false, "%s starts at %s", what, special);
      else if (from < 0)
        addFinding(st, OLECHECK_LINK_RANGE, entry, s < 0 ? -1 : s, false,
                   "%s starts at sector %d%s", what, static_cast<int>(s), reason);
      else if (special != nullptr)
        addFinding(st, OLECHECK_LINK_RANGE, entry, from, false,
                   "%s ends on %s at sector %d instead of ENDOFCHAIN", what, special,
                   static_cast<int>(from));
      else
        addFinding(st, OLECHECK_LINK_RANGE, entry, from, false, "%s links sector %d to %d%s", what,
                   static_cast<int>(from), static_cast<int>(s), reason);
      ended = false;
      break;
    }
    if (st->owner[s] == owner) {
      addFinding(st, OLECHECK_CHAIN_CYCLE, entry, s, false, "%s returns to sector %d", what,
                 static_cast<int>(s));
      ended = false;
      break;
    }
    if (st->owner[s] != kOwnerNone) {
      char other[32];
      describeOwner(st->owner[s], other, sizeof other);
      addFinding(st, OLECHECK_SECTOR_SHARED, entry, s, false, "sector %d is used by %s and by %s",
                 static_cast<int>(s), what, other);
      noteShared(st, s, false, owner);
      ended = false;
      break;
    }
    st->owner[s] = owner;
    ++n;
    from = s;
    s = st->fat[s];
  }
  if (complete != nullptr)
    *complete = ended;
  return n;
}

namespace {

// A table's sector count past the check's limit: a warning where the file holds that many
// sectors, an error where it cannot (or the count is negative).
OLECheckSeverity tableCountSeverity(CheckState *st, int32_t count) {
  if (count < 0 || !st->model->sizeKnown)
    return OLECHECK_ERROR;
  const int64_t sectors = st->model->fileSize / st->sectorSize - 1; // the header sector aside
  return count <= sectors ? OLECHECK_WARNING : OLECHECK_ERROR;
}

// The header's fields, as the model read them; false when nothing further can be read.
bool checkHeader(CheckState *st) {
  const HeaderValues &h = st->model->header;
  const uint8_t *sig = h.signature;
  for (int i = 0; i < cfb::kSignatureChecked; ++i)
    if (sig[i] != cfb::kSignature[i]) {
      addFinding(st, OLECHECK_HEADER, -1, -1, false,
                 "no compound file signature: the file begins %02X %02X %02X %02X", sig[0], sig[1],
                 sig[2], sig[3]);
      return false;
    }
  for (int i = cfb::kSignatureChecked; i < 8; ++i)
    if (sig[i] != cfb::kSignature[i]) {
      addFinding(st, OLECHECK_HEADER, -1, -1, false,
                 "signature bytes 4 to 7 are %02X %02X %02X %02X, not A1 B1 1A E1", sig[4], sig[5],
                 sig[6], sig[7]);
      break;
    }

  // Readers take any other mark for a big-endian file, and so does the model.
  if (!st->model->littleEndian)
    addFinding(st, OLECHECK_HEADER, -1, -1, false,
               "byte order mark is %02X %02X, not FE FF; read as big-endian",
               static_cast<unsigned>(h.byteOrderMark >> 8),
               static_cast<unsigned>(h.byteOrderMark & 0xFF));

  st->majorVersion = h.majorVersion;
  const uint32_t shift = h.sectorShift;
  const bool v3 = st->majorVersion == 3;
  const bool v4 = st->majorVersion == 4;
  if (!v3 && !v4)
    addFinding(st, OLECHECK_HEADER, -1, -1, false, "major version %u is neither 3 nor 4",
               static_cast<unsigned>(st->majorVersion));
  if (shift != cfb::kSectorShiftV3 && shift != cfb::kSectorShiftV4) {
    if (!modelReadable(*st->model)) {
      addFinding(st, OLECHECK_HEADER, -1, -1, false,
                 "sector shift %u is neither 9 nor 12; nothing further can be read",
                 static_cast<unsigned>(shift));
      return false;
    }
    addFinding(st, OLECHECK_HEADER, -1, -1, false,
               "sector shift %u is neither 9 nor 12; read as %u, as version %u has it",
               static_cast<unsigned>(shift), static_cast<unsigned>(st->model->sectorShift),
               static_cast<unsigned>(st->majorVersion));
  } else if ((v3 && shift != cfb::kSectorShiftV3) || (v4 && shift != cfb::kSectorShiftV4)) {
    addFinding(st, OLECHECK_HEADER, -1, -1, false, "sector shift %u does not belong to version %u",
               static_cast<unsigned>(shift), static_cast<unsigned>(st->majorVersion));
  }
  if (h.miniSectorShift != cfb::kMiniSectorShift)
    addFinding(st, OLECHECK_HEADER, -1, -1, false, "mini sector shift %u is not 6; read as 6",
               static_cast<unsigned>(h.miniSectorShift));
  for (const uint8_t byte : h.reserved)
    if (byte != 0) {
      addFindingAs(st, OLECHECK_WARNING, OLECHECK_HEADER, -1, -1, false,
                   "reserved header bytes 34 to 39 are not 0");
      break;
    }

  st->sectorSize = static_cast<int32_t>(st->model->sectorSize);
  st->entriesPerSector = st->sectorSize / 4;
  st->miniPerSector = 1 << (st->model->sectorShift - cfb::kMiniSectorShift);

  st->dirSectorCount = static_cast<int32_t>(h.dirSectorCount);
  st->fatSectorCount = static_cast<int32_t>(h.fatSectorCount);
  st->firstDirSector = static_cast<int32_t>(h.firstDirSector);
  st->miniStreamCutoff = static_cast<int32_t>(h.miniStreamCutoff);
  st->firstMiniFatSector = static_cast<int32_t>(h.firstMiniFatSector);
  st->miniFatSectorCount = static_cast<int32_t>(h.miniFatSectorCount);
  st->firstDifatSector = static_cast<int32_t>(h.firstDifatSector);
  st->difatSectorCount = static_cast<int32_t>(h.difatSectorCount);

  // Counts and first sectors that readers do not rely on: they follow the chains instead.
  if (st->model->sectorShift == cfb::kSectorShiftV3 && st->dirSectorCount != 0)
    addFindingAs(st, OLECHECK_WARNING, OLECHECK_HEADER, -1, -1, false,
                 "number of directory sectors is %d; with 512-byte sectors it must be 0",
                 static_cast<int>(st->dirSectorCount));
  if (st->miniStreamCutoff != cfb::kMiniStreamCutoff)
    addFinding(st, OLECHECK_HEADER, -1, -1, false, "mini stream cutoff is %u, not 4096",
               static_cast<unsigned>(st->miniStreamCutoff));
  // A count past the limit may be a sound file too large to look at; a negative one, or one the
  // file has no room for, is damage.
  const int32_t maxTable = st->limits.tableSectors;
  if (st->fatSectorCount < 0 || st->fatSectorCount > maxTable) {
    addFindingAs(st, tableCountSeverity(st, st->fatSectorCount), OLECHECK_LIMIT, -1, -1, false,
                 "number of FAT sectors %d is beyond 0 to %d; the tables are not checked",
                 static_cast<int>(st->fatSectorCount), static_cast<int>(maxTable));
    return false;
  }
  if (st->miniFatSectorCount < 0 || st->miniFatSectorCount > maxTable) {
    addFindingAs(st, tableCountSeverity(st, st->miniFatSectorCount), OLECHECK_LIMIT, -1, -1, false,
                 "number of mini FAT sectors %d is beyond 0 to %d; read as 0",
                 static_cast<int>(st->miniFatSectorCount), static_cast<int>(maxTable));
    st->miniFatSectorCount = 0;
  }
  const int32_t beyondHeader = st->fatSectorCount - cfb::kHeaderDifatEntries;
  const int32_t difatNeeded =
      beyondHeader <= 0 ? 0
                        : (beyondHeader + st->entriesPerSector - 2) / (st->entriesPerSector - 1);
  if (st->difatSectorCount != difatNeeded)
    addFinding(st, OLECHECK_HEADER, -1, -1, false,
               "number of DIFAT sectors is %d; %d FAT sectors need %d",
               static_cast<int>(st->difatSectorCount), static_cast<int>(st->fatSectorCount),
               static_cast<int>(difatNeeded));
  if (difatNeeded == 0 && st->firstDifatSector != cfb::ENDOFCHAIN &&
      st->firstDifatSector != cfb::FREESECT)
    addFindingAs(st, OLECHECK_WARNING, OLECHECK_HEADER, -1, -1, false,
                 "first DIFAT sector is %d without DIFAT sectors; it must be ENDOFCHAIN",
                 static_cast<int>(st->firstDifatSector));
  if (st->miniFatSectorCount == 0 && st->firstMiniFatSector != cfb::ENDOFCHAIN &&
      st->firstMiniFatSector != cfb::FREESECT)
    addFindingAs(st, OLECHECK_WARNING, OLECHECK_HEADER, -1, -1, false,
                 "first mini FAT sector is %d without mini FAT sectors; it must be ENDOFCHAIN",
                 static_cast<int>(st->firstMiniFatSector));
  return true;
}

// The FAT's sectors in DIFAT order, as the model listed them from the header and the DIFAT chain,
// and what the model met on the way; the DIFAT sectors are owned. Slots past the FAT sectors hold
// FREESECT, or a lone ENDOFCHAIN as some writers leave there, ours included.
void collectFatSectors(CheckState *st) {
  FileModel *model = st->model;
  if (modelLoadFatList(model, static_cast<uint32_t>(st->limits.tableSectors)) != Status::Ok) {
    st->noMemory = true;
    return;
  }
  const uint32_t count = static_cast<uint32_t>(st->fatSectorCount);
  for (uint32_t k = 0; k < model->noteCount; ++k) {
    const ModelNote &n = model->notes[k];
    const int32_t a = static_cast<int32_t>(n.a);
    const int32_t b = static_cast<int32_t>(n.b);
    switch (n.kind) {
    case ModelNoteKind::HeaderDifatPastCount:
      addFindingAs(st, OLECHECK_WARNING, OLECHECK_TABLE_SECTOR, -1, b < 0 ? -1 : b, false,
                   "header DIFAT entry %d is %d past the %d FAT sectors; it must be FREESECT",
                   static_cast<int>(a), static_cast<int>(b), static_cast<int>(count));
      break;
    case ModelNoteKind::DifatStart:
      addFinding(st, OLECHECK_LINK_RANGE, -1, -1, false,
                 "first DIFAT sector is %d, out of range, with %d FAT sectors still to list",
                 static_cast<int>(a), static_cast<int>(n.b));
      break;
    case ModelNoteKind::DifatLink:
      addFinding(st, OLECHECK_LINK_RANGE, -1, a, false,
                 "DIFAT sector %d links to %d, out of range, with %d FAT sectors still to list",
                 static_cast<int>(a), static_cast<int>(b), static_cast<int>(n.c));
      break;
    case ModelNoteKind::DifatCycle:
      addFinding(st, OLECHECK_CHAIN_CYCLE, -1, a, false, "the DIFAT chain returns to sector %d",
                 static_cast<int>(a));
      break;
    case ModelNoteKind::DifatShort:
      addFinding(st, OLECHECK_READ, -1, a, false, "DIFAT sector %d cannot be read whole",
                 static_cast<int>(a));
      break;
    case ModelNoteKind::DifatPastCount:
      addFindingAs(st, OLECHECK_WARNING, OLECHECK_TABLE_SECTOR, -1, a, false,
                   "DIFAT sector %d lists sector %d past the %d FAT sectors", static_cast<int>(a),
                   static_cast<int>(b), static_cast<int>(count));
      break;
    case ModelNoteKind::DifatLastLink:
      addFindingAs(st, OLECHECK_WARNING, OLECHECK_LINK_RANGE, -1, a, false,
                   "the last DIFAT sector %d links to %d instead of ENDOFCHAIN",
                   static_cast<int>(a), static_cast<int>(b));
      break;
    }
  }
  for (uint32_t k = 0; k < model->difatSectorCount; ++k)
    st->owner[model->difatSectors[k]] = kOwnerDifat;
}

// Reads the FAT sectors of the model's list into st->fat and owns them.
void loadFat(CheckState *st) {
  const int32_t *list = reinterpret_cast<const int32_t *>(st->model->fatSectors);
  uint32_t *words = reinterpret_cast<uint32_t *>(st->buffer);
  const int32_t perSector = st->entriesPerSector;
  RunReport pastEnd(st, OLECHECK_WARNING, OLECHECK_FAT_PAST_EOF, false,
                    "FAT entries in use past the end of the file");
  for (int32_t k = 0; k < st->fatSectorCount && !st->noMemory; ++k) {
    const int32_t f = list[k];
    const int64_t first = static_cast<int64_t>(k) * perSector;
    // FAT sectors that follow one another, nothing owns yet and whose entries all belong to
    // sectors of the file: read at once into their place.
    int32_t run = 0;
    while (k + run < st->fatSectorCount && list[k + run] == f + run && f + run >= 0 &&
           f + run < st->fileSectors && st->owner[f + run] == kOwnerNone &&
           first + static_cast<int64_t>(run + 1) * perSector <= st->fileSectors)
      ++run;
    if (run > 0 &&
        modelTableEntries(st->model, false, static_cast<uint32_t>(k), static_cast<uint32_t>(run),
                          reinterpret_cast<uint32_t *>(st->fat + first)) == Status::Ok) {
      for (int32_t j = 0; j < run; ++j)
        st->owner[f + j] = kOwnerFat;
      k += run - 1;
      continue;
    }
    bool read = false;
    if (f < 0 || f >= st->fileSectors) {
      addFinding(st, OLECHECK_TABLE_SECTOR, -1, f < 0 ? -1 : f, false,
                 "FAT sector %d is sector %d, out of range", static_cast<int>(k),
                 static_cast<int>(f));
    } else if (st->owner[f] == kOwnerFat) {
      addFinding(st, OLECHECK_TABLE_SECTOR, -1, f, false,
                 "sector %d is listed twice as a FAT sector", static_cast<int>(f));
    } else if (st->owner[f] == kOwnerDifat) {
      addFinding(st, OLECHECK_SECTOR_SHARED, -1, f, false,
                 "sector %d is listed as a FAT sector and a DIFAT sector", static_cast<int>(f));
      noteShared(st, f, false, kOwnerFat);
    } else {
      st->owner[f] = kOwnerFat;
      if (readTableWords(st, f, words) != static_cast<uint32_t>(st->sectorSize))
        addFinding(st, OLECHECK_READ, -1, f, false,
                   "FAT sector %d cannot be read whole; its missing entries taken as FREESECT",
                   static_cast<int>(f));
      read = true;
    }
    // Entries of an unread FAT sector past the file's end are FREESECT for no sector: the work
    // stays bounded by the file, whatever count the header claims.
    if (!read && first >= st->fileSectors)
      continue;
    for (int32_t j = 0; j < perSector; ++j) {
      const int64_t sector = first + j;
      const int32_t v = read ? static_cast<int32_t>(words[j]) : cfb::FREESECT;
      if (sector < st->fileSectors)
        st->fat[sector] = v;
      else if (v != cfb::FREESECT && v != cfb::ENDOFCHAIN)
        pastEnd.add(static_cast<int32_t>(sector)); // a lone ENDOFCHAIN there links nowhere
    }
  }
  pastEnd.flush();
}

// FATSECT and DIFSECT marks against the sectors that are FAT and DIFAT sectors, and sectors
// allocated without an owner; each kind of fault reported in runs. A FAT or DIFAT sector marked 0
// passes: the writer's default layout marks them so, every reader reads such files, and no
// writer that changes a file in place takes 0 for a free sector (FREESECT there is a fault).
void checkSectorUse(CheckState *st) {
  // Readers find the tables through the header and the DIFAT, never through these marks; a
  // sector nothing uses is only space lost.
  RunReport fatUnmarked(st, OLECHECK_WARNING, OLECHECK_TABLE_SECTOR, false,
                        "FAT sectors not marked FATSECT");
  RunReport difatUnmarked(st, OLECHECK_WARNING, OLECHECK_TABLE_SECTOR, false,
                          "DIFAT sectors not marked DIFSECT");
  RunReport fatMarked(st, OLECHECK_WARNING, OLECHECK_TABLE_SECTOR, false,
                      "marked FATSECT but no FAT sector");
  RunReport difatMarked(st, OLECHECK_WARNING, OLECHECK_TABLE_SECTOR, false,
                        "marked DIFSECT but no DIFAT sector");
  RunReport unused(st, OLECHECK_NOTE, OLECHECK_SECTOR_UNUSED, false,
                   "allocated but used by no chain");
  // Most sectors are quiet: owned by a chain and marked neither FATSECT nor DIFSECT, or free and
  // owned by nothing. Blocks of quiet sectors are passed over at once.
  const auto quiet = [](int32_t v, int32_t o) {
    return (o > kOwnerDifat && v != cfb::FATSECT && v != cfb::DIFSECT) ||
           (o == kOwnerNone && (v == cfb::FREESECT || v == kUncovered));
  };
  constexpr int32_t kBlock = 16;
  for (int32_t s = 0; s < st->fileSectors; ++s) {
    if (s % kBlock == 0 && s + kBlock <= st->fileSectors) {
      bool all = true;
      for (int32_t j = 0; j < kBlock; ++j)
        all &= quiet(st->fat[s + j], st->owner[s + j]);
      if (all) {
        s += kBlock - 1;
        continue;
      }
    }
    const int32_t v = st->fat[s];
    const int32_t o = st->owner[s];
    if (v == kUncovered)
      continue;
    if (o == kOwnerFat && v != cfb::FATSECT && v != 0)
      fatUnmarked.add(s);
    else if (o == kOwnerDifat && v != cfb::DIFSECT && v != 0)
      difatUnmarked.add(s);
    else if (o != kOwnerFat && v == cfb::FATSECT)
      fatMarked.add(s);
    else if (o != kOwnerDifat && v == cfb::DIFSECT)
      difatMarked.add(s);
    else if (o == kOwnerNone && v != cfb::FREESECT)
      unused.add(s);
  }
  fatUnmarked.flush();
  difatUnmarked.flush();
  fatMarked.flush();
  difatMarked.flush();
  unused.flush();
}

void runCheck(CheckState *st) {
  FileModel *model = nullptr;
  if (modelOpen(st->source, st->allocator, ModelOptions{true, false, false, false, 0}, &model) !=
      Status::Ok) {
    st->noMemory = true;
    return;
  }
  st->model = model;
  if (model->headerBytes != cfb::kHeaderSize) {
    addFinding(st, OLECHECK_HEADER, -1, -1, false, "the file is shorter than a header (%d bytes)",
               static_cast<int>(model->headerBytes));
    return;
  }
  if (!checkHeader(st))
    return;

  if (!model->sizeKnown) {
    addFinding(st, OLECHECK_READ, -1, -1, false, "the file's end cannot be found");
    return;
  }
  const int64_t size = model->fileSize;
  const int64_t headerSector = st->sectorSize; // sector -1: 512 bytes, or 4096
  if (size < headerSector) {
    if (size < cfb::kHeaderSize) {
      addFinding(st, OLECHECK_READ, -1, -1, false, "the file's size cannot be learnt");
      return;
    }
    addFinding(st, OLECHECK_HEADER, -1, -1, false,
               "the file (%lld bytes) is shorter than its header sector",
               static_cast<long long>(size));
  }
  const uint64_t sectors = model->fileSectors;
  if (sectors > static_cast<uint64_t>(st->limits.sectors)) {
    addFinding(st, OLECHECK_LIMIT, -1, -1, false,
               "the file holds %llu sectors, more than %lld; the tables are not checked",
               static_cast<unsigned long long>(sectors),
               static_cast<long long>(st->limits.sectors));
    return;
  }
  st->fileSectors = static_cast<int32_t>(sectors);
  if (st->fileSectors > 0)
    st->lastSectorBytes = static_cast<int32_t>(
        size - headerSector - static_cast<int64_t>(st->fileSectors - 1) * st->sectorSize);

  const uint64_t words = st->fileSectors > 0 ? static_cast<uint64_t>(st->fileSectors) : 1;
  st->fat = static_cast<int32_t *>(checkAlloc(st, 4 * words));
  st->owner = static_cast<int32_t *>(checkAlloc(st, 4 * words));
  st->buffer = static_cast<uint8_t *>(checkAlloc(st, static_cast<uint64_t>(st->sectorSize)));
  if (st->noMemory)
    return;
  // The FAT's read fills every sector it covers; those past it stay uncovered.
  std::memset(st->owner, 0, sizeof(int32_t) * static_cast<size_t>(st->fileSectors));
  static_assert(kOwnerNone == 0, "owners start as none");
  const int64_t covered = std::min<int64_t>(
      st->fileSectors, static_cast<int64_t>(st->fatSectorCount) * st->entriesPerSector);
  for (int64_t s = covered; s < st->fileSectors; ++s)
    st->fat[s] = kUncovered;
  collectFatSectors(st);
  if (st->noMemory)
    return;
  loadFat(st);
  if (st->noMemory)
    return;
  st->tablesRead = true;
  checkDirectory(st);
  if (!st->noMemory)
    checkSectorUse(st);
}

} // namespace

namespace {

void freeTables(CheckState *st) {
  modelClose(st->model);
  st->model = nullptr;
  checkFree(st, st->fat);
  checkFree(st, st->owner);
  checkFree(st, st->buffer);
  checkFree(st, st->entries);
  checkFree(st, st->miniFat);
  checkFree(st, st->miniOwner);
  checkFree(st, st->shared);
  st->fat = st->owner = st->miniFat = st->miniOwner = nullptr;
  st->buffer = nullptr;
  st->entries = nullptr;
  st->shared = nullptr;
}

// After runCheck: hands out the findings and frees everything else.
int32_t finishCheck(CheckState *st, OLECheckFindingEx **findings, int32_t *count) {
  freeTables(st);
  if (st->noMemory) {
    checkFree(st, st->findings);
    return OLEERR_NOMEMORY;
  }
  *findings = st->findingCount > 0 ? st->findings : nullptr;
  if (st->findingCount == 0)
    checkFree(st, st->findings);
  *count = st->findingCount;
  return 0;
}

void initState(CheckState *st, OLEAllocator *allocator) {
  std::memset(st, 0, sizeof *st);
  st->allocator = allocator;
}

} // namespace

int32_t checkFile(OLEIoObject *io, OLEAllocator *allocator, OLECheckFinding **findings,
                  int32_t *count) {
  if (io == nullptr || allocator == nullptr || findings == nullptr || count == nullptr)
    return OLEERR_BADARG;
  *findings = nullptr;
  *count = 0;
  if (io->open(io) == 0) {
    io->close(io);
    return OLEERR_IOOPEN;
  }
  CheckState st;
  initState(&st, allocator);
  st.source = ByteSource{nullptr, io};
  st.limits = CheckLimits{cfb::kMaxTableSectors, cfb::kMaxDirEntries, INT32_MAX};
  st.legacy = true;
  runCheck(&st);
  io->close(io);
  OLECheckFindingEx *wide = nullptr;
  int32_t n = 0;
  const int32_t status = finishCheck(&st, &wide, &n);
  if (status != 0 || n == 0)
    return status;
  // The older record: the same finding without its severity; its sector fits 32 bits.
  OLECheckFinding *narrow = static_cast<OLECheckFinding *>(
      allocator->alloc(allocator, static_cast<uint32_t>(n) * sizeof(OLECheckFinding)));
  if (narrow == nullptr) {
    allocator->free(allocator, wide);
    return OLEERR_NOMEMORY;
  }
  for (int32_t i = 0; i < n; ++i) {
    OLECheckFinding &f = narrow[i];
    std::memset(&f, 0, sizeof f);
    f.kind = wide[i].kind;
    f.entry = wide[i].entry;
    f.sector = static_cast<int32_t>(wide[i].sector);
    f.mini = wide[i].mini;
    std::memcpy(f.message, wide[i].message, sizeof f.message);
  }
  allocator->free(allocator, wide);
  *findings = narrow;
  *count = n;
  return 0;
}

namespace {

void runCheck64(OLEIo64 *io, OLEAllocator *allocator, CheckState *st) {
  initState(st, allocator);
  st->source = ByteSource{io, nullptr};
  st->limits =
      CheckLimits{OLE_CHECK64_MAX_TABLE_SECTORS, OLE_CHECK64_MAX_ENTRIES, OLE_CHECK64_MAX_SECTORS};
  runCheck(st);
}

} // namespace

int32_t checkFile64(OLEIo64 *io, OLEAllocator *allocator, OLECheckFindingEx **findings,
                    int32_t *count) {
  if (io == nullptr || allocator == nullptr || findings == nullptr || count == nullptr)
    return OLEERR_BADARG;
  *findings = nullptr;
  *count = 0;
  if (!OLE_IO64_HAS_SLOT(io, read) || !OLE_IO64_HAS_SLOT(io, seek))
    return OLEERR_BADARG;
  CheckState st;
  runCheck64(io, allocator, &st);
  return finishCheck(&st, findings, count);
}

int32_t checkBegin64(OLEIo64 *io, OLEAllocator *allocator, CheckState *st) {
  if (io == nullptr || allocator == nullptr || st == nullptr || !OLE_IO64_HAS_SLOT(io, read) ||
      !OLE_IO64_HAS_SLOT(io, seek))
    return OLEERR_BADARG;
  runCheck64(io, allocator, st);
  if (st->noMemory) {
    checkEnd(st);
    return OLEERR_NOMEMORY;
  }
  return 0;
}

void checkEnd(CheckState *st) {
  freeTables(st);
  checkFree(st, st->findings);
  st->findings = nullptr;
  st->findingCount = 0;
}
