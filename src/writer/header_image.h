// The header of the file the writer will produce, held from the writer's start. Its defaults fix
// the writer's geometry: version 3, little-endian, 512-byte sectors, 64-byte mini sectors, cutoff
// 4096; useVersion4 makes it version 4 with 4096-byte sectors (mini sectors and cutoff as they
// were). The commit fills in the counts and first sectors and writes it as bytes 0 to 511, then,
// in version 4, zeros to the end of the header's 4096-byte sector.
#ifndef LMOLEFIO_WRITER_HEADER_IMAGE_H
#define LMOLEFIO_WRITER_HEADER_IMAGE_H

#include "format/compound_file.h"

#include <cstdint>

class OLEOutBuffer;

struct OLEHeaderImage {
  uint8_t magic[8] = {cfb::kSignature[0], cfb::kSignature[1], cfb::kSignature[2],
                      cfb::kSignature[3], cfb::kSignature[4], cfb::kSignature[5],
                      cfb::kSignature[6], cfb::kSignature[7]};
  uint32_t clsid[4] = {0, 0, 0, 0};
  uint32_t minorVersion = cfb::kMinorVersionWritten;
  uint32_t majorVersion = cfb::kMajorVersion3;
  uint32_t byteOrderMark = cfb::kByteOrderMark;
  uint32_t sectorShift = cfb::kSectorShiftV3;
  uint32_t miniSectorShift = cfb::kMiniSectorShift;
  uint32_t reserved1 = 0;
  uint32_t reserved2 = 0;
  int32_t dirSectorCount = 0;
  int32_t fatSectorCount = 0;
  int32_t firstDirSector = cfb::FREESECT;
  uint32_t transactionSignature = 0;
  int32_t miniStreamCutoff = cfb::kMiniStreamCutoff;
  // ENDOFCHAIN, not FREESECT, while there is no mini FAT: some readers follow the field as a
  // chain whatever the count says, and fail on FREESECT.
  int32_t firstMiniFatSector = cfb::ENDOFCHAIN;
  int32_t miniFatSectorCount = 0;
  int32_t firstDifatSector = cfb::FREESECT;
  int32_t difatSectorCount = 0;
  int32_t difat[cfb::kHeaderDifatEntries] = {};

  void useVersion4() {
    minorVersion = cfb::kMinorVersionV4;
    majorVersion = cfb::kMajorVersion4;
    sectorShift = cfb::kSectorShiftV4;
  }
  bool version4() const { return majorVersion == cfb::kMajorVersion4; }

  // The header's sector through out: 512 bytes, then zeros up to the sector size. 0 or OLEERR_WRITE
  // from the first put that fails.
  int32_t write(OLEOutBuffer *out) const;
};

#endif
