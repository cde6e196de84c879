// The directory's entries exactly as stored, for the extended interface on a context of the 22
// entry points: full names, class ids, state bits, times and the stored links and sizes that
// OLEDirEntry does not keep. Read on first use, so that an open through the 22 slots makes the
// same host calls as ever; held in OLEFile::dirTable with the links the loader checked, and
// released with the file's tables. A context over an OLEIo64 holds them in its file model.
#ifndef LMOLEFIO_READER_DIRECTORY_RECORDS_H
#define LMOLEFIO_READER_DIRECTORY_RECORDS_H

#include "reader/dir_table.h"
#include "reader/document.h"

#include <cstdint>

// Reads the stored entries 0 .. dirEntryCount - 1 again, walking the directory chain through the
// FAT (bounded by the FAT's size), unless they are held already. 0, OLEERR_NOMEMORY, or
// OLEERR_CORRUPT when the chain or a read fails (the context is left as it was).
int32_t loadDirRecords(OLEDocument *document);

// Frees the records, if any (closeContext calls it).
void releaseDirRecords(OLEDocument *document);

// The context's directory for the extended interface: the model's for a context over an
// OLEIo64, else the records of loadDirRecords. 0 with *table, or the error of loadDirRecords;
// OLEERR_BADARG for a null context.
int32_t contextDirTable(OLEDocument *document, DirTable **table);

#endif
