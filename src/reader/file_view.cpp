// The 22 entry points' view of the file model: the header's values, the mini FAT decoded whole,
// the FAT's entries, and the directory's records as OLEDirEntry with 8-bit names. The model decides
// what the file holds; this view adds only the limits of the 22 slots' records: table counts and
// the directory's size in signed 16 bits, names of at most 33 bytes, sizes and start sectors as
// signed 32-bit values.
#include "format/compound_file.h"
#include "reader/document.h"
#include "reader/file_model.h"

#include <cstring>

namespace {

// The header's values and the table counts; the mini FAT, which the model holds decoded whole.
void loadTables(OLEDocument *document, const FileModel *model) {
  OLEFile &file = document->file;
  file.byteOrder = model->littleEndian ? 1 : 0;
  file.sectorShift = model->sectorShift;
  file.miniSectorShift = model->miniSectorShift;
  file.sectorSize = static_cast<int32_t>(model->sectorSize);
  file.fatEntriesPerSector = static_cast<int32_t>(model->entriesPerSector);
  file.miniStreamCutoff = modelMiniCutoff(*model);

  // The model holds the mini FAT whole for this view; the FAT it reads a sector at a time.
  file.fatSectorCount = static_cast<int32_t>(model->fatSectorCount);
  file.miniFat = reinterpret_cast<int32_t *>(model->heldMiniFat);
  file.miniFatSectorCount =
      file.miniFat == nullptr ? 0 : static_cast<int32_t>(model->miniFatRuns.units);
}

// The 8-bit view of one record of a used type; false when the record does not fit the view.
bool decodeEntry(const DirTable &dir, const uint8_t *raw, OLEDirEntry *entry, bool version4) {
  // One byte per UTF-16 unit: its low-order byte, which comes first in a little-endian record. A
  // name length of 0 holds no unit at all: the name is empty.
  const uint32_t nameLength = dirU16(dir, raw + cfb::kDirNameLength);
  uint32_t j = dir.littleEndian ? 0 : 1;
  int k = 0;
  while (nameLength != 0 && j <= nameLength && k < 33) {
    entry->name[k++] = static_cast<char>(raw[j]);
    j += 2;
  }
  if (k == 33 && j <= nameLength)
    return false; // longer than the 64-byte name field can hold
  entry->name[33] = '\0';
  entry->nameLength = static_cast<uint8_t>(std::strlen(entry->name));

  entry->type = raw[cfb::kDirType];
  entry->left = static_cast<int32_t>(dirU32(dir, raw + cfb::kDirLeft));
  entry->right = static_cast<int32_t>(dirU32(dir, raw + cfb::kDirRight));
  entry->child = static_cast<int32_t>(dirU32(dir, raw + cfb::kDirChild));
  entry->startSector = cfb::FREESECT;
  entry->size = 0;
  if (entry->type == cfb::kTypeStream || entry->type == cfb::kTypeRoot) {
    entry->startSector = static_cast<int32_t>(dirU32(dir, raw + cfb::kDirStartSector));
    entry->size = static_cast<int32_t>(dirU32(dir, raw + cfb::kDirSizeLow));
    if (entry->startSector < cfb::MAXREGSECT_NEGATIVE || entry->size < 0)
      return false;
    // A file of 4096-byte sectors stores 64-bit sizes: a stream past 32 bits is out of the
    // 32-bit reader's reach, and opening it fails rather than read its low half alone.
    entry->beyondReach = version4 && dirU32(dir, raw + cfb::kDirSizeHigh) != 0;
  }
  return true;
}

void markUnused(OLEDirEntry *entry) {
  std::memset(entry, 0, sizeof *entry);
  entry->type = cfb::kTypeEmpty;
  entry->left = entry->right = entry->child = cfb::NOSTREAM;
  entry->startSector = cfb::FREESECT;
}

// A link counts only when it reaches a used entry.
void cutLink(const OLEFile &file, int32_t *link) {
  if (*link >= file.dirEntryCount || (*link >= 0 && file.dirEntries[*link].type == cfb::kTypeEmpty))
    *link = cfb::NOSTREAM;
}

// The directory's records as OLEDirEntry. An unused record (type 0) keeps its place, so that the
// entries after it keep their indices: implementations that delete entries in place leave such
// holes anywhere. Past the first hole, what is left of a directory may be leftovers of older
// saves: a record there that does not fit the view is taken as unused. Before any hole, such a
// record refuses the file.
bool loadDirectoryView(OLEDocument *document, FileModel *model) {
  DirTable &dir = model->dir;
  OLEFile &file = document->file;
  const int32_t records = dir.count;
  const int32_t capacity = records < cfb::kMaxDirEntries ? records : cfb::kMaxDirEntries;
  const uint32_t bytes = static_cast<uint32_t>(capacity) * sizeof(OLEDirEntry);
  file.dirEntries = static_cast<OLEDirEntry *>(docAlloc(document, bytes));
  if (file.dirEntries == nullptr)
    return false;
  std::memset(file.dirEntries, 0, bytes);
  const bool version4 = model->sectorShift == cfb::kSectorShiftV4;
  bool holeSeen = false;
  int32_t used = 0;
  for (int32_t n = 0; n < records; ++n) {
    const uint8_t *raw = dirRecordAt(dir, n);
    if (raw[cfb::kDirType] == cfb::kTypeEmpty) {
      holeSeen = true;
      if (n < capacity)
        markUnused(&file.dirEntries[n]);
      continue;
    }
    if (n >= capacity)
      return false; // more entries than the 22 slots can index
    OLEDirEntry &entry = file.dirEntries[n];
    if (!decodeEntry(dir, raw, &entry, version4)) {
      if (!holeSeen)
        return false;
      markUnused(&entry);
      continue;
    }
    used = n + 1;
  }
  file.dirEntryCount = used;
  // Links past the loaded entries, or to unused ones, point nowhere.
  for (int32_t i = 0; i < used; ++i) {
    OLEDirEntry &entry = file.dirEntries[i];
    cutLink(file, &entry.left);
    cutLink(file, &entry.right);
    cutLink(file, &entry.child);
  }
  // The model's directory becomes this view, so that the extended interface on this context walks
  // the same tree and finds the same root.
  dir.count = used;
  for (int32_t i = 0; i < used; ++i) {
    const OLEDirEntry &entry = file.dirEntries[i];
    DirLinks &links = dir.links[i];
    links.type = entry.type;
    links.left = entry.left < 0 ? cfb::NOSTREAM : entry.left;
    links.right = entry.right < 0 ? cfb::NOSTREAM : entry.right;
    links.child = entry.child < 0 ? cfb::NOSTREAM : entry.child;
  }
  const int32_t root = modelRootIndex(*model);
  file.miniStreamStart = root < 0 ? -1 : file.dirEntries[root].startSector;
  return true;
}

} // namespace

int32_t lookupNext(OLEDocument *document, int32_t sector, int32_t *ok) {
  uint32_t next = 0;
  FileModel *model = document->modelLink.model;
  *ok = sector >= 0 && model != nullptr &&
                modelFatNext(model, static_cast<uint32_t>(sector), &next) == Status::Ok
            ? 1
            : 0;
  return *ok == 1 ? static_cast<int32_t>(next) : sector;
}

int32_t loadFile(OLEDocument *document) {
  document->file.miniStreamStart = -1;
  FileModel *model = nullptr;
  if (modelOpen(ByteSource{nullptr, document->io}, document->allocator,
                ModelOptions{false, true, true, true, cfb::kMaxTableSectors}, &model) != Status::Ok)
    return -1;
  // The table counts are signed 16-bit values in the 22 slots' records: the model refuses more.
  document->modelLink.model = model;
  loadTables(document, model);
  return loadDirectoryView(document, model) ? 0 : -1;
}

void beginWalk(OLEFile &file) {
  if (++file.walkEpoch == 0) {
    for (int32_t i = 0; i < file.dirEntryCount; ++i)
      file.dirEntries[i].walkMark = 0;
    file.walkEpoch = 1;
  }
}

bool markEntry(OLEFile &file, int32_t index) {
  if (index < 0 || index >= file.dirEntryCount)
    return false;
  OLEDirEntry &entry = file.dirEntries[index];
  if (entry.walkMark == file.walkEpoch)
    return false;
  entry.walkMark = file.walkEpoch;
  return true;
}
