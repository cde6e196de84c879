// The plan of a file the writer will produce: how many sectors each region takes. Region order
// after the header: DIFAT (F), FAT (B), mini FAT (A), directory (D), large streams (X, one run
// each in creation order), mini stream container (C).
#ifndef LMOLEFIO_WRITER_LAYOUT_H
#define LMOLEFIO_WRITER_LAYOUT_H

#include "format/compound_file.h"

#include <cstdint>

struct OLESectorPlan {
  int64_t fatSectors = 0;       // B
  int64_t miniFatSectors = 0;   // A
  int64_t difatSectors = 0;     // F
  int64_t dirSectors = 0;       // D
  int64_t largeSectors = 0;     // X
  int64_t containerSectors = 0; // C
  int64_t miniSectors = 0;      // M, mini sectors in use
  int64_t smallStreams = 0;     // streams with 0 < size < cutoff
  uint32_t sectorShift = cfb::kSectorShiftV3;

  // Table entries in one sector: FAT and mini FAT entries, DIFAT entries (the last word links
  // on) and directory entries.
  int64_t entriesPerSector() const { return int64_t{1} << (sectorShift - 2); }
  int64_t difatPerSector() const { return entriesPerSector() - 1; }
  int64_t dirPerSector() const { return int64_t{1} << (sectorShift - 7); }

  // Bytes of the whole file, header included.
  int64_t fileBytes() const {
    return (1 + difatSectors + fatSectors + miniFatSectors + dirSectors + largeSectors +
            containerSectors) *
           (int64_t{1} << sectorShift);
  }
};

#endif
