// The extended interface: entries by directory index, full names and stored metadata, on the
// contexts of the 22 entry points.
#include "lmolefio_ext.h"

#include "checker/checker.h"
#include "format/compound_file.h"
#include "format/names.h"
#include "format/unicode.h"
#include "interface/context_slots.h"
#include "interface/update_slots.h"
#include "reader/directory_records.h"
#include "reader/document.h"
#include "writer/node_set.h"
#include "writer/writer.h"
#include "writer/writer_entry_points.h"

#include <cstddef>
#include <cstring>

static_assert(sizeof(OLEEntryInfo) == 256, "OLEEntryInfo has one layout everywhere");
static_assert(offsetof(OLEEntryInfo, nameUnits) == 104);
static_assert(offsetof(OLEEntryInfo, size) == 208);
static_assert(offsetof(OLEEntryInfo, clsid) == 232);
static_assert(sizeof(OLEEntryInfo::name) >= OLE_EXT_NAME_UNITS * cfb::kUtf8BytesPerUnit + 1,
              "every stored name fits in UTF-8");
static_assert(sizeof(OLEExtInterface) == OLE_EXT_SLOT_COUNT * sizeof(void *));
static_assert(sizeof(OLEEntryMeta) == 40);
static_assert(sizeof(OLECheckFinding) == 136, "OLECheckFinding has one layout everywhere");
static_assert(offsetof(OLECheckFinding, mini) == 12);
static_assert(offsetof(OLECheckFinding, message) == 16);

namespace {

// The stored name of a record: its units in host order and how many of them the name has.
struct StoredName {
  uint16_t units[OLE_EXT_NAME_UNITS];
  uint32_t count;
  uint32_t length; // the stored name length field
};

void readName(const OLEFile &file, const uint8_t *record, StoredName *name) {
  for (int i = 0; i < OLE_EXT_NAME_UNITS; ++i)
    name->units[i] = static_cast<uint16_t>(getU16(file, record + 2 * i));
  name->length = getU16(file, record + cfb::kDirNameLength);
  uint32_t limit = name->length / 2;
  if (limit > OLE_EXT_NAME_UNITS)
    limit = OLE_EXT_NAME_UNITS;
  uint32_t n = 0;
  while (n < limit && name->units[n] != 0)
    ++n;
  name->count = n;
}

uint64_t getU64(const OLEFile &file, const uint8_t *bytes) {
  return static_cast<uint64_t>(getU32(file, bytes)) | static_cast<uint64_t>(getU32(file, bytes + 4))
                                                          << 32;
}

// The stored records, read on first use.
int32_t needRecords(OLEDocument *document) {
  return document->file.dirEntryCount > 0 ? loadDirRecords(document) : 0;
}

bool sameUnits(const StoredName &a, const uint16_t *b, uint32_t bCount) {
  return a.count == bCount && std::memcmp(a.units, b, 2u * bCount) == 0;
}

// The in-order walk of the child tree under top, bounded by the marks of a walk: each entry is
// visited at most once, links out of range end their branch. visit returns false to stop.
template <typename Visit> void walkChildren(OLEFile &file, int32_t top, Visit visit) {
  beginWalk(file);
  int32_t stackTop = -1;
  for (int32_t c = top;;) {
    while (markEntry(file, c)) {
      file.dirEntries[c].walkNext = stackTop;
      stackTop = c;
      c = file.dirEntries[c].left;
    }
    if (stackTop == -1)
      return;
    const int32_t at = stackTop;
    stackTop = file.dirEntries[at].walkNext;
    if (!visit(at))
      return;
    c = file.dirEntries[at].right;
  }
}

// The child of storage named by units, or -1. The descent in the format's order comes first;
// when it misses, or finds a name equal only after upper-casing, the whole child tree is
// searched (writers that order siblings otherwise exist).
int32_t findChildUnits(OLEDocument *document, int32_t storage, const uint16_t *units,
                       uint32_t count) {
  OLEFile &file = document->file;
  const int32_t top = file.dirEntries[storage].child;
  StoredName name;
  int32_t folded = -1;
  int32_t c = top;
  for (int32_t steps = 0; validEntryIndex(file, c) && steps < file.dirEntryCount; ++steps) {
    readName(file, dirRecord(file, c), &name);
    const int order = cfb::compareNameUnits(units, count, name.units, name.count);
    if (order == 0) {
      if (sameUnits(name, units, count))
        return c;
      folded = c;
      break;
    }
    c = order < 0 ? file.dirEntries[c].left : file.dirEntries[c].right;
  }
  int32_t exact = -1;
  walkChildren(file, top, [&](int32_t at) {
    readName(file, dirRecord(file, at), &name);
    if (cfb::compareNameUnits(units, count, name.units, name.count) != 0)
      return true;
    if (sameUnits(name, units, count)) {
      exact = at;
      return false;
    }
    if (folded < 0)
      folded = at;
    return true;
  });
  return exact >= 0 ? exact : folded;
}

// Checks the context and a storage index and makes sure the records are held.
int32_t prepare(OLEDocument *document, int32_t storage) {
  if (document == nullptr || !validEntryIndex(document->file, storage))
    return OLEERR_BADARG;
  return needRecords(document);
}

int32_t findChildUtf8(OLEDocument *document, int32_t storage, const char *text, int32_t *index) {
  uint16_t units[OLE_EXT_NAME_UNITS];
  const int32_t count = cfb::utf8ToUtf16(text, units, OLE_EXT_NAME_UNITS);
  if (count < 0)
    return OLEERR_BADARG;
  const int32_t found = findChildUnits(document, storage, units, static_cast<uint32_t>(count));
  if (found < 0)
    return OLEERR_NOTFOUND;
  *index = found;
  return 0;
}

int32_t OLE_CALL iOLEextEntryCount(OLEDocument *document) {
  return document == nullptr ? -1 : document->file.dirEntryCount;
}

int32_t OLE_CALL iOLEextEntryInfo(OLEDocument *document, int32_t index, OLEEntryInfo *info) {
  if (info == nullptr)
    return OLEERR_BADARG;
  const int32_t status = prepare(document, index);
  if (status != 0)
    return status;
  const OLEFile &file = document->file;
  const uint8_t *record = dirRecord(file, index);
  std::memset(info, 0, sizeof *info);
  StoredName name;
  readName(file, record, &name);
  std::memcpy(info->nameUnits, name.units, sizeof info->nameUnits);
  info->nameUnitCount = name.count;
  info->nameLength = name.length;
  cfb::utf16ToUtf8(name.units, name.count, info->name, sizeof info->name);
  info->type = record[cfb::kDirType];
  info->color = record[cfb::kDirColor];
  info->left = static_cast<int32_t>(getU32(file, record + cfb::kDirLeft));
  info->right = static_cast<int32_t>(getU32(file, record + cfb::kDirRight));
  info->child = static_cast<int32_t>(getU32(file, record + cfb::kDirChild));
  info->startSector = static_cast<int32_t>(getU32(file, record + cfb::kDirStartSector));
  info->size = getU64(file, record + cfb::kDirSizeLow);
  info->creationTime = getU64(file, record + cfb::kDirCreationTime);
  info->modifiedTime = getU64(file, record + cfb::kDirModifiedTime);
  std::memcpy(info->clsid, record + cfb::kDirClsid, sizeof info->clsid);
  info->stateBits = getU32(file, record + cfb::kDirStateBits);
  return 0;
}

int32_t OLE_CALL iOLEextOpenStream(OLEDocument *document, int32_t index) {
  if (document == nullptr || !validEntryIndex(document->file, index))
    return 0;
  if (iOLEopenByIndex(static_cast<int16_t>(index), document) != kOpenOk)
    return 0;
  if (lOLEseek(document, 0, 0) == -1) {
    iOLEcloseStream(document, nullptr);
    return 0;
  }
  return 1;
}

int32_t OLE_CALL iOLEextFindChild(OLEDocument *document, int32_t storage, const char *name,
                                  int32_t *index) {
  if (name == nullptr || index == nullptr)
    return OLEERR_BADARG;
  const int32_t status = prepare(document, storage);
  return status != 0 ? status : findChildUtf8(document, storage, name, index);
}

int32_t OLE_CALL iOLEextFindPath(OLEDocument *document, const char *const *names, int32_t count,
                                 int32_t *index) {
  if (index == nullptr || count < 0 || (count > 0 && names == nullptr))
    return OLEERR_BADARG;
  int32_t status = prepare(document, 0);
  if (status != 0)
    return status;
  int32_t at = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (names[i] == nullptr)
      return OLEERR_BADARG;
    if (i > 0 && document->file.dirEntries[at].type != cfb::kTypeStorage)
      return OLEERR_NOTFOUND;
    status = findChildUtf8(document, at, names[i], &at);
    if (status != 0)
      return status;
  }
  *index = at;
  return 0;
}

int32_t OLE_CALL iOLEextListChildren(OLEDocument *document, int32_t storage, int32_t *indices,
                                     int32_t capacity, int32_t *count) {
  if (count == nullptr || capacity < 0 || (capacity > 0 && indices == nullptr) ||
      document == nullptr || !validEntryIndex(document->file, storage))
    return OLEERR_BADARG;
  int32_t n = 0;
  walkChildren(document->file, document->file.dirEntries[storage].child, [&](int32_t at) {
    if (n < capacity)
      indices[n] = at;
    ++n;
    return true;
  });
  *count = n;
  return 0;
}

int32_t OLE_CALL iOLEextCompareNames(const uint16_t *a, int32_t aUnits, const uint16_t *b,
                                     int32_t bUnits) {
  const size_t aCount = a == nullptr || aUnits < 0 ? 0 : static_cast<size_t>(aUnits);
  const size_t bCount = b == nullptr || bUnits < 0 ? 0 : static_cast<size_t>(bUnits);
  return cfb::compareNameUnits(a, aCount, b, bCount);
}

// --- writing ---

namespace {

OLEDocument *openFullNameWriter(OLEIoObject *io, OLEIo64 *io64, OLEHostContext *host,
                                int32_t flags) {
  if ((flags & OLE_WRITER_CREATE) == 0)
    return nullptr;
  OLEDocument *document = openNewWriter(io, io64, host, static_cast<uint32_t>(flags));
  if (document == nullptr || document->writerLink.writer->useFullNames() == 0)
    return document;
  // Nothing was written yet: the writer goes without a commit, its output closed.
  delete document->writerLink.writer;
  document->writerLink.writer = nullptr;
  closeContext(document, 0); // a write-mode context holds nothing of its own
  return nullptr;
}

} // namespace

OLEDocument *OLE_CALL pOLEextOpenWriter(OLEIoObject *io, OLEHostContext *host, int32_t flags) {
  return io == nullptr ? nullptr : openFullNameWriter(io, nullptr, host, flags);
}

OLEDocument *OLE_CALL pOLEextOpenWriter64(OLEIo64 *io, OLEHostContext *host, int32_t flags) {
  return io == nullptr ? nullptr : openFullNameWriter(nullptr, io, host, flags);
}

// The entry a path of UTF-8 names leads to from the writer's root, or null; stops at a stream on
// the way. A writer of 8-bit names is searched by them (every unit must fit a byte).
OLENode *findWriterNode(const OLEWriter *writer, const char *const *names, int32_t count,
                        int32_t *status) {
  OLENode *node = writer->root;
  for (int32_t i = 0; i < count && node != nullptr; ++i) {
    uint16_t units[OLE_EXT_NAME_UNITS];
    const int32_t n =
        names[i] == nullptr ? -1 : cfb::utf8ToUtf16(names[i], units, cfb::kDirMaxNameUnits);
    if (n < 0) {
      *status = OLEERR_BADARG;
      return nullptr;
    }
    if (node->isStream())
      return nullptr;
    if (writer->fullNames) {
      node = node->findChild(units, static_cast<size_t>(n));
      continue;
    }
    char name[cfb::kNameBufferChars];
    for (int32_t k = 0; k < n; ++k) {
      if (units[k] == 0 || units[k] > 0xFF)
        return nullptr;
      name[k] = static_cast<char>(units[k]);
    }
    name[n] = '\0';
    node = node->findChild(name);
  }
  return node;
}

int32_t OLE_CALL iOLEextCreateEntry(OLEDocument *document, const char *const *names, int32_t count,
                                    int32_t type) {
  if (document == nullptr || names == nullptr || count < 1 || names[count - 1] == nullptr)
    return OLEERR_BADARG;
  OLEWriter *writer = document->writerLink.writer;
  if (writer == nullptr || !writer->fullNames)
    return OLEERR_BADSTATE;
  document->writerLink.writeEntry = nullptr;
  uint16_t units[OLE_EXT_NAME_UNITS];
  const int32_t n = cfb::utf8ToUtf16(names[count - 1], units, cfb::kDirMaxNameUnits);
  if (n <= 0)
    return OLEERR_BADARG;
  int32_t status = OLEERR_BADSTATE;
  OLENode *parent = findWriterNode(writer, names, count - 1, &status);
  if (parent == nullptr)
    return status;
  OLENode *node = nullptr;
  status = writer->createFullEntry(parent, units, static_cast<size_t>(n), type, &node);
  if (status == 0)
    document->writerLink.writeEntry = node;
  return status;
}

int32_t OLE_CALL iOLEextSetEntryMeta(OLEDocument *document, const char *const *names, int32_t count,
                                     const OLEEntryMeta *meta) {
  if (document == nullptr || meta == nullptr || count < 0 || (count > 0 && names == nullptr))
    return OLEERR_BADARG;
  const OLEWriter *writer = document->writerLink.writer;
  if (writer == nullptr || !writer->writeMode())
    return OLEERR_BADSTATE;
  int32_t status = OLEERR_NOTFOUND;
  OLENode *node = findWriterNode(writer, names, count, &status);
  if (node == nullptr)
    return status;
  std::memcpy(node->clsid, meta->clsid, sizeof node->clsid);
  node->stateBits = meta->stateBits;
  node->creationTime = meta->creationTime;
  node->modifiedTime = meta->modifiedTime;
  return 0;
}

int32_t OLE_CALL iOLEextCheckFile(OLEIoObject *io, OLEAllocator *allocator,
                                  OLECheckFinding **findings, int32_t *count) {
  return checkFile(io, allocator, findings, count);
}

} // namespace

extern "C" LMOLEFIO_API int32_t OLE_CALL GetOLEExtInterface(OLEExtInterface *table, uint32_t size) {
  if (table == nullptr || size < sizeof(void *))
    return -1;
  // The full table is built here and copied whole slots at a time, so that a shorter host table
  // gets exactly the slots it has room for.
  OLEExtInterface full;
  full.iOLEextEntryCount = iOLEextEntryCount;
  full.iOLEextEntryInfo = iOLEextEntryInfo;
  full.iOLEextOpenStream = iOLEextOpenStream;
  full.iOLEextFindChild = iOLEextFindChild;
  full.iOLEextFindPath = iOLEextFindPath;
  full.iOLEextListChildren = iOLEextListChildren;
  full.iOLEextCompareNames = iOLEextCompareNames;
  full.pOLEextOpenWriter = pOLEextOpenWriter;
  full.iOLEextCreateEntry = iOLEextCreateEntry;
  full.iOLEextSetEntryMeta = iOLEextSetEntryMeta;
  full.iOLEextCheckFile = iOLEextCheckFile;
  full.pOLEextOpenWriter64 = pOLEextOpenWriter64;
  fillUpdateSlots(&full);
  uint32_t bytes = size < sizeof full ? size : static_cast<uint32_t>(sizeof full);
  bytes -= bytes % static_cast<uint32_t>(sizeof(void *));
  std::memcpy(table, &full, bytes);
  return static_cast<int32_t>(bytes);
}
