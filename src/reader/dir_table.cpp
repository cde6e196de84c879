// The directory's stored records and the full-name view's lookups over them.
#include "reader/dir_table.h"

#include "format/compound_file.h"
#include "format/names.h"
#include "format/unicode.h"
#include "reader/byte_order.h"
#include "reader/child_search.h"

#include <cstring>

static_assert(cfb::kDirEntrySize == 128, "dirRecordAt steps by 128 bytes");

uint32_t dirU16(const DirTable &table, const uint8_t *bytes) {
  return loadU16(table.littleEndian, bytes);
}

uint32_t dirU32(const DirTable &table, const uint8_t *bytes) {
  return loadU32(table.littleEndian, bytes);
}

// The low word comes first in either byte order; only the bytes within each 32-bit word follow the
// table's flag.
uint64_t dirU64(const DirTable &table, const uint8_t *bytes) {
  return uint64_t{dirU32(table, bytes)} | (uint64_t{dirU32(table, bytes + 4)} << 32);
}

// Copies the fields as stored, with no check on links, type or name length, so callers must not
// use left, right or child as indices. record must hold a full 128-byte entry.
void dirDecodeRecord(bool littleEndian, const uint8_t *record, DirRecord *out) {
  for (int i = 0; i < 32; ++i)
    out->units[i] = static_cast<uint16_t>(loadU16(littleEndian, record + 2 * i));
  out->nameLength = loadU16(littleEndian, record + cfb::kDirNameLength);
  out->type = record[cfb::kDirType];
  out->color = record[cfb::kDirColor];
  out->left = loadU32(littleEndian, record + cfb::kDirLeft);
  out->right = loadU32(littleEndian, record + cfb::kDirRight);
  out->child = loadU32(littleEndian, record + cfb::kDirChild);
  std::memcpy(out->clsid, record + cfb::kDirClsid, sizeof out->clsid);
  out->stateBits = loadU32(littleEndian, record + cfb::kDirStateBits);
  const auto u64 = [&](int at) {
    return uint64_t{loadU32(littleEndian, record + at)} |
           (uint64_t{loadU32(littleEndian, record + at + 4)} << 32);
  };
  out->creationTime = u64(cfb::kDirCreationTime);
  out->modifiedTime = u64(cfb::kDirModifiedTime);
  out->startSector = loadU32(littleEndian, record + cfb::kDirStartSector);
  out->sizeLow = loadU32(littleEndian, record + cfb::kDirSizeLow);
  out->sizeHigh = loadU32(littleEndian, record + cfb::kDirSizeHigh);
}

// The stored length counts bytes, so it is halved and capped at the array. Counting also stops at
// the first zero unit: a length of 10 over "Root" and its terminator gives a limit of 5 and a
// count of 4. name->length keeps the stored figure, even one past the cap.
void dirStoredName(const DirTable &table, int32_t index, StoredName *name) {
  const uint8_t *record = dirRecordAt(table, index);
  for (int i = 0; i < OLE_EXT_NAME_UNITS; ++i)
    name->units[i] = static_cast<uint16_t>(dirU16(table, record + 2 * i));
  name->length = dirU16(table, record + cfb::kDirNameLength);
  uint32_t limit = name->length / 2;
  if (limit > OLE_EXT_NAME_UNITS)
    limit = OLE_EXT_NAME_UNITS;
  uint32_t n = 0;
  while (n < limit && name->units[n] != 0)
    ++n;
  name->count = n;
}

namespace {

// Turns a stored link into one that can be followed, or NOSTREAM when it is negative as a signed
// value, not below count, or names an entry of type 0. The range tests must come before the type
// byte is read, as link is the index for that read.
int32_t cutLink(const DirTable &table, const uint8_t *records, uint32_t stored) {
  const int32_t link = static_cast<int32_t>(stored);
  if (link < 0 || link >= table.count ||
      records[static_cast<uint32_t>(link) * 128u + static_cast<uint32_t>(cfb::kDirType)] == 0)
    return cfb::NOSTREAM;
  return link;
}

// The full-name view of a table as child_search.h walks it, for one key.
class FullNameTree {
public:
  // Keeps a reference to the table and the caller's pointer to the key, so both must outlive the
  // tree.
  FullNameTree(DirTable &table, const uint16_t *units, uint32_t count)
      : table_(table), units_(units), count_(count) {}
  int32_t count() const { return table_.count; }
  int32_t left(int32_t i) const { return table_.links[i].left; }
  int32_t right(int32_t i) const { return table_.links[i].right; }
  int compare(int32_t i) {
    load(i);
    return cfb::compareNameUnits(units_, count_, name_.units, name_.count);
  }
  // Comparing the counts first keeps memcmp to units that belong to both names.
  bool exact(int32_t i) {
    load(i);
    return name_.count == count_ && std::memcmp(name_.units, units_, 2u * count_) == 0;
  }
  // Raising the epoch makes every old mark stale without touching the entries. When the counter
  // wraps to 0 the marks are cleared and it restarts at 1, since otherwise marks left from long
  // ago could match again.
  void beginWalk() {
    if (++table_.walkEpoch == 0) {
      for (int32_t k = 0; k < table_.count; ++k)
        table_.links[k].walkMark = 0;
      table_.walkEpoch = 1;
    }
  }
  bool mark(int32_t i) {
    if (table_.links[i].walkMark == table_.walkEpoch)
      return false;
    table_.links[i].walkMark = table_.walkEpoch;
    return true;
  }
  // The walk's stack is threaded through the table's own links and needs no allocation, so two
  // walks over one table must not overlap.
  int32_t &next(int32_t i) { return table_.links[i].walkNext; }

private:
  // Keeps the last decoded name, so a compare followed by exact on the same entry decodes it once.
  void load(int32_t i) {
    if (i != loaded_) {
      dirStoredName(table_, i, &name_);
      loaded_ = i;
    }
  }
  DirTable &table_;
  const uint16_t *units_;
  uint32_t count_;
  StoredName name_{};
  int32_t loaded_ = -1;
};

} // namespace

// Takes over records in every outcome: the table owns them on success, and they are freed here
// when count is not positive or the links cannot be allocated. After either of those the table is
// left empty, with null pointers.
Status dirTableBuild(OLEAllocator *allocator, uint8_t *records, int32_t count, bool littleEndian,
                     DirTable *table) {
  std::memset(table, 0, sizeof *table);
  table->littleEndian = littleEndian;
  // Must be set before the links are built, because cutLink checks each one against it.
  table->count = count;
  if (count <= 0) {
    if (records != nullptr)
      allocator->free(allocator, records);
    table->count = 0;
    return Status::Ok;
  }
  DirLinks *links = static_cast<DirLinks *>(
      allocator->alloc(allocator, static_cast<uint32_t>(count) * sizeof(DirLinks)));
  if (links == nullptr) {
    allocator->free(allocator, records);
    table->count = 0;
    return Status::NoMemory;
  }
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t *record = records + static_cast<uint32_t>(i) * 128u;
    DirLinks &l = links[i];
    l.type = record[cfb::kDirType];
    l.left = cutLink(*table, records, dirU32(*table, record + cfb::kDirLeft));
    l.right = cutLink(*table, records, dirU32(*table, record + cfb::kDirRight));
    l.child = cutLink(*table, records, dirU32(*table, record + cfb::kDirChild));
    // Mark 0 means never visited: the epoch starts at 0 and beginWalk raises it to at least 1
    // before any mark is compared.
    l.walkMark = 0;
    l.walkNext = -1;
  }
  table->records = records;
  table->links = links;
  return Status::Ok;
}

// Clearing the table afterwards makes a second call do nothing.
void dirTableFree(OLEAllocator *allocator, DirTable *table) {
  if (table->records != nullptr)
    allocator->free(allocator, table->records);
  if (table->links != nullptr)
    allocator->free(allocator, table->links);
  std::memset(table, 0, sizeof *table);
}

// Reports left, right and child as stored in the record, not the cut links that searches follow,
// so a caller may see values that name no entry.
void dirEntryInfo(const DirTable &table, int32_t index, OLEEntryInfo *info) {
  DirRecord r;
  dirDecodeRecord(table.littleEndian, dirRecordAt(table, index), &r);
  std::memset(info, 0, sizeof *info);
  StoredName name;
  dirStoredName(table, index, &name);
  std::memcpy(info->nameUnits, name.units, sizeof info->nameUnits);
  info->nameUnitCount = name.count;
  info->nameLength = name.length;
  cfb::utf16ToUtf8(name.units, name.count, info->name, sizeof info->name);
  info->type = r.type;
  info->color = r.color;
  info->left = static_cast<int32_t>(r.left);
  info->right = static_cast<int32_t>(r.right);
  info->child = static_cast<int32_t>(r.child);
  info->startSector = static_cast<int32_t>(r.startSector);
  // A high word of 1 and a low word of 5 give 4294967301.
  info->size = uint64_t{r.sizeLow} | (uint64_t{r.sizeHigh} << 32);
  info->creationTime = r.creationTime;
  info->modifiedTime = r.modifiedTime;
  std::memcpy(info->clsid, r.clsid, sizeof info->clsid);
  info->stateBits = r.stateBits;
}

// Starts at the storage's cut child link, so a storage without children gives -1. storage is used
// as an index unchecked. The search writes walk marks, which is why the table is not const.
int32_t dirFindChildUnits(DirTable &table, int32_t storage, const uint16_t *units, uint32_t count) {
  FullNameTree tree(table, units, count);
  return searchChildren(tree, table.links[storage].child, NameView::Full);
}

// Returns 0 or an OLEERR code; *index is written only on success.
int32_t dirFindChild(DirTable &table, int32_t storage, const char *name, int32_t *index) {
  uint16_t units[OLE_EXT_NAME_UNITS];
  const int32_t count = cfb::utf8ToUtf16(name, units, OLE_EXT_NAME_UNITS);
  if (count < 0)
    return OLEERR_BADARG;
  const int32_t found = dirFindChildUnits(table, storage, units, static_cast<uint32_t>(count));
  if (found < 0)
    return OLEERR_NOTFOUND;
  *index = found;
  return 0;
}

// Starts at entry 0, so an empty path gives index 0. For the names "A" and "B" it finds A under
// entry 0, requires A to be a storage, then looks for B under A.
int32_t dirFindPath(DirTable &table, const char *const *names, int32_t count, int32_t *index) {
  int32_t at = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (names[i] == nullptr)
      return OLEERR_BADARG;
    if (i > 0 && table.links[at].type != cfb::kTypeStorage)
      return OLEERR_NOTFOUND;
    // The storage index is passed by value, so at can be both the place to search and the place
    // for the result.
    const int32_t status = dirFindChild(table, at, names[i], &at);
    if (status != 0)
      return status;
  }
  *index = at;
  return 0;
}

// Counts every child reached but stores no more than capacity: five children with a capacity of 2
// write two indices and set *count to 5, so a caller can size its array with a capacity of 0.
void dirListChildren(DirTable &table, int32_t storage, int32_t *indices, int32_t capacity,
                     int32_t *count) {
  // A null key is enough here, as walkInOrder follows links and never calls compare or exact.
  FullNameTree tree(table, nullptr, 0);
  int32_t n = 0;
  walkInOrder(tree, table.links[storage].child, [&](int32_t at) {
    if (n < capacity)
      indices[n] = at;
    ++n;
    return true;
  });
  *count = n;
}
