// The header: signature, byte order, geometry, and the choice of FAT loader.
#include "format/compound_file.h"
#include "reader/document.h"

#include <climits>

// Sector N begins where sector N + 1 would if the header were sector 0. Computed wide so that an
// offset past what the host's 32-bit seek can reach fails instead of wrapping around.
bool sectorOffset(const OLEFile &file, int32_t sector, int32_t byteOffset, int32_t *offset) {
  // With a sectorShift of 9, sector 0 lands at 512 and sector -1 at 0. Sector 4194302 gives
  // 2147483136, which still fits; sector 4194303 gives 2^31 and is refused below.
  const int64_t at =
      (static_cast<int64_t>(sector) + 1) * (int64_t{1} << file.sectorShift) + byteOffset;
  // On failure *offset keeps its old value, so callers must test the result before using it.
  if (at < 0 || at > INT32_MAX)
    return false;
  *offset = static_cast<int32_t>(at);
  return true;
}

// False means either that the offset cannot be expressed or that the host's seek returned 0.
bool seekSector(OLEDocument *document, int32_t sector) {
  int32_t offset = 0;
  if (!sectorOffset(document->file, sector, 0, &offset))
    return false;
  return document->io->seek(document->io, offset, 0) != 0;
}

// Returns 0 or -1. Fields are stored before they are checked, so after -1 document->file may hold
// rejected values.
int32_t readHeader(OLEDocument *document) {
  OLEIoObject *io = document->io;
  uint8_t header[cfb::kHeaderSize];

  // Set ahead of every early return; iOLEopenByIndex takes -1 to mean that no mini stream can be
  // read.
  document->file.miniStreamStart = -1;
  io->seek(io, 0, 0); // the read below decides
  if (io->read(io, header, cfb::kHeaderSize) != cfb::kHeaderSize)
    return -1;
  for (int i = 0; i < cfb::kSignatureChecked; ++i)
    if (header[i] != cfb::kSignature[i])
      return -1;

  // getU16 decodes by this very field, so the mark is read under a trial value of 1 and a mismatch
  // switches to 0. This must be settled before any field below is read.
  document->file.byteOrder = 1;
  if (getU16(document->file, header + cfb::kHdrByteOrder) != cfb::kByteOrderMark)
    document->file.byteOrder = 0;

  document->file.sectorShift = getU16(document->file, header + cfb::kHdrSectorShift);
  document->file.miniSectorShift = getU16(document->file, header + cfb::kHdrMiniSectorShift);
  document->file.fatSectorCount =
      static_cast<int32_t>(getU32(document->file, header + cfb::kHdrFatSectorCount));
  document->file.firstDirSector =
      static_cast<int32_t>(getU32(document->file, header + cfb::kHdrFirstDirSector));
  document->file.miniStreamCutoff =
      static_cast<int32_t>(getU32(document->file, header + cfb::kHdrMiniStreamCutoff));
  document->file.firstMiniFatSector =
      static_cast<int32_t>(getU32(document->file, header + cfb::kHdrFirstMiniFatSector));
  document->file.miniFatSectorCount =
      static_cast<int32_t>(getU32(document->file, header + cfb::kHdrMiniFatSectorCount));
  document->file.firstDifatSector =
      static_cast<int32_t>(getU32(document->file, header + cfb::kHdrFirstDifatSector));
  document->file.difatSectorCount =
      static_cast<int32_t>(getU32(document->file, header + cfb::kHdrDifatSectorCount));

  // Only the two geometries of the format are read: every table size below follows from them.
  if (document->file.sectorShift != cfb::kSectorShiftV3 &&
      document->file.sectorShift != cfb::kSectorShiftV4)
    return -1;
  if (document->file.miniSectorShift != cfb::kMiniSectorShift)
    return -1;
  // The count is unsigned in the file, so 0x80000000 and above turn negative in the cast and are
  // caught by the first test.
  if (document->file.fatSectorCount < 0 || document->file.fatSectorCount > cfb::kMaxTableSectors)
    return -1;
  if (document->file.miniFatSectorCount < 0 ||
      document->file.miniFatSectorCount > cfb::kMaxTableSectors)
    return -1;

  // These shifts rely on the checks above. Shifts of 9 and 6 give 512-byte sectors, 64-byte mini
  // sectors, 8 mini sectors per sector and 128 FAT entries per sector.
  document->file.sectorSize = 1 << document->file.sectorShift;
  document->file.miniSectorSize = 1 << document->file.miniSectorShift;
  document->file.miniPerSector = 1 << (document->file.sectorShift - document->file.miniSectorShift);
  document->file.fatEntriesPerSector = document->file.sectorSize / 4;

  // Points into the local header buffer, so it is valid only until this function returns.
  const uint8_t *difat = header + cfb::kHdrDifat;
  // A count equal to kHeaderDifatEntries still fits the header's own array and goes to loadFat.
  const int32_t loaded = document->file.fatSectorCount > cfb::kHeaderDifatEntries
                             ? iBldDIF_Fat(document, difat)
                             : loadFat(document, difat);
  return loaded == 0 ? 0 : -1;
}
