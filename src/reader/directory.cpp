// The directory: a chain of sectors of 128-byte entries, loaded once into OLEDirEntry records.
#include "format/compound_file.h"
#include "reader/document.h"

#include <cstring>

namespace {

// Decodes one stored entry of a used type; false when it is corrupt beyond use.
bool decodeEntry(const OLEDocument *document, const uint8_t *raw, uint32_t nameLength,
                 OLEDirEntry *entry) {
  // One byte per UTF-16 unit: its low-order byte, which comes first in a little-endian file. A
  // name length of 0 holds no unit at all: the name is empty.
  uint32_t j = document->file.byteOrder == 1 ? 0 : 1;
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
  entry->left = static_cast<int32_t>(getU32(document->file, raw + cfb::kDirLeft));
  entry->right = static_cast<int32_t>(getU32(document->file, raw + cfb::kDirRight));
  entry->child = static_cast<int32_t>(getU32(document->file, raw + cfb::kDirChild));
  entry->startSector = cfb::FREESECT;
  entry->size = 0;
  if (entry->type == cfb::kTypeStream || entry->type == cfb::kTypeRoot) {
    entry->startSector = static_cast<int32_t>(getU32(document->file, raw + cfb::kDirStartSector));
    entry->size = static_cast<int32_t>(getU32(document->file, raw + cfb::kDirSizeLow));
    if (entry->startSector < cfb::MAXREGSECT_NEGATIVE || entry->size < 0)
      return false;
    // A file of 4096-byte sectors stores 64-bit sizes: a stream past 32 bits is out of the
    // 32-bit reader's reach, and opening it fails rather than read its low half alone.
    entry->beyondReach = document->file.sectorShift == cfb::kSectorShiftV4 &&
                         getU32(document->file, raw + cfb::kDirSizeHigh) != 0;
  }
  return true;
}

void markUnused(OLEDirEntry *entry) {
  std::memset(entry, 0, sizeof *entry);
  entry->type = cfb::kTypeEmpty;
  entry->left = entry->right = entry->child = cfb::NOSTREAM;
  entry->startSector = cfb::FREESECT;
}

// Counts the directory's sectors: those of the chain that the FAT covers, up to ENDOFCHAIN. A
// chain that runs on into a number the FAT does not cover (a special value, a sector past the
// table) is broken after the sectors counted; whether that costs the file is the loader's call.
// Every sector of a chain is distinct, so a chain longer than the FAT has entries is a cycle.
int32_t countChain(const OLEDocument *document, bool *broken) {
  const int32_t bound = fatEntryCount(document->file);
  int32_t s = document->file.firstDirSector;
  int32_t c = 0;
  *broken = true;
  for (;;) {
    int32_t ok = 0;
    const int32_t next = lookupNext(document->file, s, &ok);
    if (ok == 0)
      return c;
    if (next == s || ++c > bound)
      return -1;
    if (next == cfb::ENDOFCHAIN) {
      *broken = false;
      return c;
    }
    s = next;
  }
}

// Reads the entries of the counted sectors. An unused entry (type 0) keeps its place, so that the
// entries after it keep their indices: implementations that delete entries in place leave such
// holes anywhere. Past the first hole, what is left of a directory may be leftovers of older saves
// or a chain a writer allocated too long: an entry there that does not decode is taken as unused,
// and a sector that cannot be read ends the directory, keeping the entries read so far. Before
// any hole, either refuses the file.
int32_t loadEntries(OLEDocument *document, int32_t sectors, bool broken) {
  const int32_t perSector = document->file.sectorSize / cfb::kDirEntrySize;
  int64_t capacity = static_cast<int64_t>(sectors) * perSector;
  if (capacity > cfb::kMaxDirEntries)
    capacity = cfb::kMaxDirEntries;
  const uint32_t bytes = static_cast<uint32_t>(capacity) * sizeof(OLEDirEntry);
  document->file.dirEntries = static_cast<OLEDirEntry *>(docAlloc(document, bytes));
  if (document->file.dirEntries == nullptr)
    return -1;
  std::memset(document->file.dirEntries, 0, bytes);
  document->file.dirEntryCount = 0;

  bool holeSeen = false;
  bool unread = false; // a counted sector could not be read
  int32_t used = 0;
  int32_t n = 0;
  int32_t s = document->file.firstDirSector;
  for (int32_t k = 0; k < sectors && !unread; ++k) {
    if (k > 0) {
      int32_t ok = 0;
      s = lookupNext(document->file, s, &ok); // the count vouched for this link
    }
    if (!seekSector(document, s)) {
      unread = true;
      break;
    }
    for (int32_t slot = 0; slot < perSector; ++slot, ++n) {
      uint8_t raw[cfb::kDirEntrySize];
      if (document->io->read(document->io, raw, cfb::kDirEntrySize) != cfb::kDirEntrySize) {
        unread = true;
        break;
      }
      if (raw[cfb::kDirType] == cfb::kTypeEmpty) {
        holeSeen = true;
        if (n < capacity)
          markUnused(&document->file.dirEntries[n]);
        continue;
      }
      if (n >= capacity)
        return -1; // more entries than the library can index
      OLEDirEntry &entry = document->file.dirEntries[n];
      const uint32_t nameLength = getU16(document->file, raw + cfb::kDirNameLength);
      if (!decodeEntry(document, raw, nameLength, &entry)) {
        if (!holeSeen)
          return -1;
        markUnused(&entry);
        continue;
      }
      // The root is entry 0; a later entry whose type reads 5 does not move the mini stream.
      // Only without a root at 0 does the last such entry say where it starts.
      if (entry.type == cfb::kTypeRoot &&
          (n == 0 || document->file.dirEntries[0].type != cfb::kTypeRoot))
        document->file.miniStreamStart = entry.startSector;
      used = n + 1;
    }
  }
  if ((broken || unread) && !holeSeen)
    return -1;
  document->file.dirEntryCount = used;
  return 0;
}

// A link counts only when it reaches a used entry.
void cutLink(const OLEDocument *document, int32_t *link) {
  if (*link >= document->file.dirEntryCount ||
      (*link >= 0 && document->file.dirEntries[*link].type == cfb::kTypeEmpty))
    *link = cfb::NOSTREAM;
}

} // namespace

int32_t loadDirectory(OLEDocument *document) {
  bool broken = false;
  const int32_t sectors = countChain(document, &broken);
  if (sectors <= 0 || loadEntries(document, sectors, broken) != 0) {
    docFree(document, document->file.dirEntries);
    document->file.dirEntries = nullptr;
    document->file.dirEntryCount = 0;
    return -1;
  }
  // Links past the loaded entries, or to unused ones, point nowhere.
  for (int32_t i = 0; i < document->file.dirEntryCount; ++i) {
    OLEDirEntry &entry = document->file.dirEntries[i];
    cutLink(document, &entry.left);
    cutLink(document, &entry.right);
    cutLink(document, &entry.child);
  }
  return 0;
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
