// The directory's entries exactly as stored (128 bytes each), for the extended interface: full
// names, class ids, state bits, times and the stored links and sizes that OLEDirEntry does not
// keep. Read on first use, so that an open through the 22 slots makes the same host calls as
// ever; held in OLEFile::dirRecords and released with the file's tables.
#ifndef LMOLEFIO_READER_DIRECTORY_RECORDS_H
#define LMOLEFIO_READER_DIRECTORY_RECORDS_H

#include "reader/document.h"

#include <cstdint>

// Reads the stored entries 0 .. dirEntryCount - 1 again, walking the directory chain through the
// FAT (bounded by the FAT's size), unless they are held already. 0, OLEERR_NOMEMORY, or
// OLEERR_CORRUPT when the chain or a read fails (the context is left as it was).
int32_t loadDirRecords(OLEDocument *document);

// The 128 stored bytes of entry index, once loadDirRecords has succeeded; index must be valid.
inline const uint8_t *dirRecord(const OLEFile &file, int32_t index) {
  return file.dirRecords + static_cast<uint32_t>(index) * 128u;
}

// Frees the records, if any (closeContext calls it).
void releaseDirRecords(OLEDocument *document);

#endif
