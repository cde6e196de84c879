// The FAT (held as raw sector images, read an entry at a time), the DIFAT chain that lists FAT
// sectors beyond the header's 109, and the mini FAT (decoded once).
#include "format/compound_file.h"
#include "reader/document.h"

#include <cstring>

namespace {

void releaseFat(OLEDocument *document) {
  if (document->file.fatSectors == nullptr)
    return;
  for (int32_t i = 0; i < document->file.fatSectorCount; ++i)
    docFree(document, document->file.fatSectors[i]);
  docFree(document, document->file.fatSectors);
  document->file.fatSectors = nullptr;
}

// Allocates the FAT's pointer array, every slot null, so that a partial load releases cleanly.
bool allocFatArray(OLEDocument *document) {
  const uint32_t bytes = static_cast<uint32_t>(document->file.fatSectorCount) * sizeof(uint8_t *);
  document->file.fatSectors = static_cast<uint8_t **>(docAlloc(document, bytes));
  if (document->file.fatSectors == nullptr)
    return false;
  for (int32_t i = 0; i < document->file.fatSectorCount; ++i)
    document->file.fatSectors[i] = nullptr;
  return true;
}

// Reads FAT sector number `sector` as entry `index`. `lenient`: a short read is accepted and
// what was not read stays zero (the last FAT sector listed in the header may be cut short).
bool loadFatSector(OLEDocument *document, int32_t index, int32_t sector, bool lenient) {
  if (!seekSector(document, sector))
    return false;
  const uint32_t sectorBytes = static_cast<uint32_t>(document->file.sectorSize); // 512 or 4096
  uint8_t *buffer = static_cast<uint8_t *>(docAlloc(document, sectorBytes));
  if (buffer == nullptr)
    return false;
  document->file.fatSectors[index] = buffer;
  if (lenient)
    std::memset(buffer, 0, sectorBytes);
  const int32_t got = document->io->read(document->io, buffer, document->file.sectorSize);
  return lenient || got == document->file.sectorSize;
}

} // namespace

int32_t loadFat(OLEDocument *document, const uint8_t *difat) {
  // An empty FAT loads; every lookup then fails, and so does the directory.
  if (document->file.fatSectorCount == 0)
    return 0;
  if (!allocFatArray(document))
    return -1;
  for (int32_t i = 0; i < document->file.fatSectorCount; ++i) {
    const int32_t s = static_cast<int32_t>(getU32(document->file, difat + 4 * i));
    if (!loadFatSector(document, i, s, i == document->file.fatSectorCount - 1)) {
      releaseFat(document);
      return -1;
    }
  }
  return 0;
}

int32_t iBldDIF_Fat(OLEDocument *document, const uint8_t *difat) {
  const int32_t first = document->file.firstDifatSector;
  if (first <= cfb::FREESECT && first >= cfb::DIFSECT)
    return -1;
  if (document->file.difatSectorCount <= 0)
    return -1;
  if (!allocFatArray(document))
    return -1;

  uint8_t *difatSector = nullptr;
  int32_t status = -1;
  int32_t n = 0;
  for (; n < cfb::kHeaderDifatEntries; ++n) {
    const int32_t s = static_cast<int32_t>(getU32(document->file, difat + 4 * n));
    if (!loadFatSector(document, n, s, false))
      goto done;
  }

  difatSector =
      static_cast<uint8_t *>(docAlloc(document, static_cast<uint32_t>(document->file.sectorSize)));
  if (difatSector == nullptr)
    goto done;

  // Each pass over a DIFAT sector loads entriesPerSector - 1 FAT sectors, so the walk ends even
  // when the chain returns to an earlier sector.
  for (int32_t d = first;;) {
    if (!seekSector(document, d) ||
        document->io->read(document->io, difatSector, document->file.sectorSize) !=
            document->file.sectorSize)
      goto done;
    int32_t v = 0;
    for (int32_t j = 0;
         n < document->file.fatSectorCount && j < document->file.fatEntriesPerSector;) {
      v = static_cast<int32_t>(getU32(document->file, difatSector + 4 * j));
      ++j;
      if (j == document->file.fatEntriesPerSector)
        break; // v names the next DIFAT sector
      if (!loadFatSector(document, n, v, false))
        goto done;
      ++n;
    }
    if (n == document->file.fatSectorCount)
      break;
    d = v;
  }
  status = 0;

done:
  docFree(document, difatSector);
  if (status != 0)
    releaseFat(document);
  return status;
}

int32_t loadMiniFat(OLEDocument *document) {
  document->file.miniFat = nullptr;
  if (document->file.miniFatSectorCount == 0)
    return 0;
  const int32_t perSector = document->file.fatEntriesPerSector;
  const uint32_t bytes = static_cast<uint32_t>(document->file.miniFatSectorCount) *
                         static_cast<uint32_t>(document->file.sectorSize);
  int32_t *table = static_cast<int32_t *>(docAlloc(document, bytes));
  if (table == nullptr)
    return -1;

  // Each sector is read straight into its place in the table and decoded there.
  int32_t s = document->file.firstMiniFatSector;
  for (int32_t k = 0; k < document->file.miniFatSectorCount; ++k) {
    uint8_t *raw = reinterpret_cast<uint8_t *>(table + k * perSector);
    int32_t ok = 0;
    if (!seekSector(document, s) ||
        document->io->read(document->io, raw, document->file.sectorSize) !=
            document->file.sectorSize) {
      docFree(document, table);
      return -1;
    }
    for (int32_t e = 0; e < perSector; ++e) {
      const int32_t value = static_cast<int32_t>(getU32(document->file, raw + 4 * e));
      std::memcpy(raw + 4 * e, &value, 4);
    }
    s = lookupNext(document->file, s, &ok);
    if (ok == 0) {
      docFree(document, table);
      return -1;
    }
  }
  document->file.miniFat = table;
  return 0;
}
