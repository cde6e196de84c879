// The directory: a chain of sectors of 128-byte entries, loaded once into OLEDirEntry records.
#include "format/compound_file.h"
#include "reader/document.h"

#include <cstring>

namespace {

// Decodes one stored entry; false when it is corrupt beyond use.
bool decodeEntry(const OLEDocument *document, const uint8_t *raw, uint32_t nameLength,
                 OLEDirEntry *entry) {
  // One byte per UTF-16 unit: its low-order byte, which comes first in a little-endian file.
  uint32_t j = document->byteOrder == 1 ? 0 : 1;
  int k = 0;
  while (j <= nameLength && k < 33) {
    entry->name[k++] = static_cast<char>(raw[j]);
    j += 2;
  }
  if (k == 33 && j <= nameLength)
    return false; // longer than the 64-byte name field can hold
  entry->name[33] = '\0';
  entry->nameLength = static_cast<uint8_t>(std::strlen(entry->name));

  entry->type = raw[cfb::kDirType];
  entry->left = static_cast<int32_t>(getU32(document, raw + cfb::kDirLeft));
  entry->right = static_cast<int32_t>(getU32(document, raw + cfb::kDirRight));
  entry->child = static_cast<int32_t>(getU32(document, raw + cfb::kDirChild));
  entry->startSector = cfb::FREESECT;
  entry->size = 0;
  if (entry->type == cfb::kTypeStream || entry->type == cfb::kTypeRoot) {
    entry->startSector = static_cast<int32_t>(getU32(document, raw + cfb::kDirStartSector));
    entry->size = static_cast<int32_t>(getU32(document, raw + cfb::kDirSizeLow));
    if (entry->startSector < cfb::MAXREGSECT_NEGATIVE || entry->size < 0)
      return false;
  }
  return true;
}

void markUnused(OLEDirEntry *entry) {
  std::memset(entry, 0, sizeof *entry);
  entry->type = cfb::kTypeEmpty;
  entry->left = entry->right = entry->child = cfb::NOSTREAM;
  entry->startSector = cfb::FREESECT;
}

// Counts the directory's sectors. Every sector of a chain is distinct, so a chain longer than the
// FAT has entries is a cycle.
int32_t countChain(const OLEDocument *document) {
  const int32_t bound = fatEntryCount(document);
  int32_t s = document->firstDirSector;
  int32_t c = 1;
  for (;;) {
    int32_t ok = 0;
    const int32_t next = lookupNext(document, s, &ok);
    if (ok == 0 || next == s)
      return -1;
    if (next == cfb::ENDOFCHAIN)
      return c;
    if (++c > bound)
      return -1;
    s = next;
  }
}

int32_t loadEntries(OLEDocument *document, int32_t sectors) {
  const int32_t perSector = document->sectorSize / cfb::kDirEntrySize;
  int64_t capacity = static_cast<int64_t>(sectors) * perSector;
  if (capacity > cfb::kMaxDirEntries)
    capacity = cfb::kMaxDirEntries;
  const uint32_t bytes = static_cast<uint32_t>(capacity) * sizeof(OLEDirEntry);
  document->dirEntries = static_cast<OLEDirEntry *>(docAlloc(document, bytes));
  if (document->dirEntries == nullptr)
    return -1;
  std::memset(document->dirEntries, 0, bytes);
  document->dirEntryCount = 0;

  // An unused entry (name length 0) keeps its place, so that the entries after it keep their
  // indices: implementations that delete entries in place leave such holes anywhere.
  int32_t used = 0;
  int32_t s = document->firstDirSector;
  if (!seekSector(document, s))
    return -1;
  for (int32_t read = 1, n = 0;; ++n) {
    uint8_t raw[cfb::kDirEntrySize];
    if (document->io->read(document->io, raw, cfb::kDirEntrySize) != cfb::kDirEntrySize)
      return -1;
    const uint32_t nameLength = getU16(document, raw + cfb::kDirNameLength);
    if (nameLength != 0) {
      if (n >= capacity)
        return -1; // more entries than the library can index
      OLEDirEntry &entry = document->dirEntries[n];
      if (!decodeEntry(document, raw, nameLength, &entry))
        return -1;
      if (entry.type == cfb::kTypeRoot)
        document->miniStreamStart = entry.startSector;
      used = n + 1;
    } else if (n < capacity) {
      markUnused(&document->dirEntries[n]);
    }
    if ((n + 1) % perSector != 0)
      continue; // the next entry follows directly
    int32_t ok = 0;
    s = lookupNext(document, s, &ok);
    if (ok == 0)
      return -1;
    if (s == cfb::ENDOFCHAIN || ++read > sectors)
      break;
    if (!seekSector(document, s))
      return -1;
  }
  document->dirEntryCount = used;
  return 0;
}

} // namespace

int32_t loadDirectory(OLEDocument *document) {
  const int32_t sectors = countChain(document);
  if (sectors < 0 || loadEntries(document, sectors) != 0) {
    docFree(document, document->dirEntries);
    document->dirEntries = nullptr;
    document->dirEntryCount = 0;
    return -1;
  }
  // Links past the loaded entries point nowhere.
  for (int32_t i = 0; i < document->dirEntryCount; ++i) {
    OLEDirEntry &entry = document->dirEntries[i];
    if (entry.left >= document->dirEntryCount)
      entry.left = cfb::NOSTREAM;
    if (entry.right >= document->dirEntryCount)
      entry.right = cfb::NOSTREAM;
    if (entry.child >= document->dirEntryCount)
      entry.child = cfb::NOSTREAM;
  }
  return 0;
}

void beginWalk(OLEDocument *document) {
  if (++document->walkEpoch == 0) {
    for (int32_t i = 0; i < document->dirEntryCount; ++i)
      document->dirEntries[i].walkMark = 0;
    document->walkEpoch = 1;
  }
}

bool markEntry(OLEDocument *document, int32_t index) {
  if (index < 0 || index >= document->dirEntryCount)
    return false;
  OLEDirEntry &entry = document->dirEntries[index];
  if (entry.walkMark == document->walkEpoch)
    return false;
  entry.walkMark = document->walkEpoch;
  return true;
}
