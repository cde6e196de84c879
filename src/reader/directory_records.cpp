// The stored directory entries, read again on demand.
#include "reader/directory_records.h"

#include "format/compound_file.h"
#include "reader/file_model.h"

int32_t loadDirRecords(OLEDocument *document) {
  OLEFile &file = document->file;
  if (file.dirTable.records != nullptr)
    return 0;
  const int32_t count = file.dirEntryCount;
  if (count <= 0 || document->io == nullptr)
    return 0; // nothing to hold; callers check the index against the count
  uint8_t *records =
      static_cast<uint8_t *>(docAlloc(document, static_cast<uint32_t>(count) * cfb::kDirEntrySize));
  if (records == nullptr)
    return OLEERR_NOMEMORY;

  // The same chain the loader walked; it stopped after entry count - 1, so this walk does too.
  const int32_t perSector = file.sectorSize / cfb::kDirEntrySize;
  const int32_t bound = fatEntryCount(file);
  int32_t s = file.firstDirSector;
  int32_t done = 0;
  bool failed = false;
  for (int32_t sectors = 0; done < count && !failed; ++sectors) {
    if (sectors > bound || !seekSector(document, s)) {
      failed = true;
      break;
    }
    for (int32_t k = 0; k < perSector && done < count; ++k, ++done) {
      uint8_t *at = records + static_cast<uint32_t>(done) * cfb::kDirEntrySize;
      if (document->io->read(document->io, at, cfb::kDirEntrySize) != cfb::kDirEntrySize) {
        failed = true;
        break;
      }
    }
    if (failed || done == count)
      break;
    int32_t ok = 0;
    s = lookupNext(file, s, &ok);
    failed = ok == 0 || s == cfb::ENDOFCHAIN;
  }
  if (done != count) {
    docFree(document, records);
    return OLEERR_CORRUPT;
  }
  DirTable table;
  if (dirTableBuild(document->allocator, records, count, file.byteOrder == 1, &table) != Status::Ok)
    return OLEERR_NOMEMORY;
  // The walks follow the links the loader kept, and take what it took for unused as unused, so
  // that both views see one tree.
  for (int32_t i = 0; i < count; ++i) {
    const OLEDirEntry &entry = file.dirEntries[i];
    table.links[i].left = entry.left;
    table.links[i].right = entry.right;
    table.links[i].child = entry.child;
    table.links[i].type = entry.type;
  }
  file.dirTable = table;
  return 0;
}

void releaseDirRecords(OLEDocument *document) {
  dirTableFree(document->allocator, &document->file.dirTable);
}

int32_t contextDirTable(OLEDocument *document, DirTable **table) {
  if (document == nullptr)
    return OLEERR_BADARG;
  if (document->modelLink.io64 != nullptr) {
    *table = &document->modelLink.model->dir;
    return 0;
  }
  const int32_t status = document->file.dirEntryCount > 0 ? loadDirRecords(document) : 0;
  if (status == 0)
    *table = &document->file.dirTable;
  return status;
}
