// The header: signature, byte order, geometry, and the choice of FAT loader.
#include "format/compound_file.h"
#include "reader/document.h"

#include <climits>

// Sector N begins where sector N + 1 would if the header were sector 0. Computed wide so that an
// offset past what the host's 32-bit seek can reach fails instead of wrapping around.
bool sectorOffset(const OLEDocument *document, int32_t sector, int32_t byteOffset,
                  int32_t *offset) {
  const int64_t at =
      (static_cast<int64_t>(sector) + 1) * (int64_t{1} << document->sectorShift) + byteOffset;
  if (at < 0 || at > INT32_MAX)
    return false;
  *offset = static_cast<int32_t>(at);
  return true;
}

bool seekSector(OLEDocument *document, int32_t sector) {
  int32_t offset = 0;
  if (!sectorOffset(document, sector, 0, &offset))
    return false;
  return document->io->seek(document->io, offset, 0) != 0;
}

int32_t readHeader(OLEDocument *document) {
  OLEIoObject *io = document->io;
  uint8_t header[cfb::kHeaderSize];

  document->miniStreamStart = -1;
  io->seek(io, 0, 0); // the read below decides
  if (io->read(io, header, cfb::kHeaderSize) != cfb::kHeaderSize)
    return -1;
  for (int i = 0; i < cfb::kSignatureChecked; ++i)
    if (header[i] != cfb::kSignature[i])
      return -1;

  document->byteOrder = 1;
  if (getU16(document, header + cfb::kHdrByteOrder) != cfb::kByteOrderMark)
    document->byteOrder = 0;

  document->sectorShift = getU16(document, header + cfb::kHdrSectorShift);
  document->miniSectorShift = getU16(document, header + cfb::kHdrMiniSectorShift);
  document->fatSectorCount =
      static_cast<int32_t>(getU32(document, header + cfb::kHdrFatSectorCount));
  document->firstDirSector =
      static_cast<int32_t>(getU32(document, header + cfb::kHdrFirstDirSector));
  document->miniStreamCutoff =
      static_cast<int32_t>(getU32(document, header + cfb::kHdrMiniStreamCutoff));
  document->firstMiniFatSector =
      static_cast<int32_t>(getU32(document, header + cfb::kHdrFirstMiniFatSector));
  document->miniFatSectorCount =
      static_cast<int32_t>(getU32(document, header + cfb::kHdrMiniFatSectorCount));
  document->firstDifatSector =
      static_cast<int32_t>(getU32(document, header + cfb::kHdrFirstDifatSector));
  document->difatSectorCount =
      static_cast<int32_t>(getU32(document, header + cfb::kHdrDifatSectorCount));

  // Only the two geometries of the format are read: every table size below follows from them.
  if (document->sectorShift != cfb::kSectorShiftV3 && document->sectorShift != cfb::kSectorShiftV4)
    return -1;
  if (document->miniSectorShift != cfb::kMiniSectorShift)
    return -1;
  if (document->fatSectorCount < 0 || document->fatSectorCount > cfb::kMaxTableSectors)
    return -1;
  if (document->miniFatSectorCount < 0 || document->miniFatSectorCount > cfb::kMaxTableSectors)
    return -1;

  document->sectorSize = 1 << document->sectorShift;
  document->miniSectorSize = 1 << document->miniSectorShift;
  document->miniPerSector = 1 << (document->sectorShift - document->miniSectorShift);
  document->fatEntriesPerSector = document->sectorSize / 4;

  const uint8_t *difat = header + cfb::kHdrDifat;
  const int32_t loaded = document->fatSectorCount > cfb::kHeaderDifatEntries
                             ? iBldDIF_Fat(document, difat)
                             : loadFat(document, difat);
  return loaded == 0 ? 0 : -1;
}
