// The extended interface: entries by directory index, full names and stored metadata, on the
// contexts of the 22 entry points.
#include "lmolefio_ext.h"

#include "checker/checker.h"
#include "format/compound_file.h"
#include "format/names.h"
#include "format/unicode.h"
#include "interface/context_slots.h"
#include "interface/forensic_slots.h"
#include "interface/property_slots.h"
#include "interface/text_slots.h"
#include "interface/update_slots.h"
#include "reader/document.h"
#include "reader/stream_handles.h"
#include "writer/node_set.h"
#include "writer/writer.h"
#include "writer/writer_entry_points.h"

#include <cstddef>
#include <cstring>

// Hosts compile these structures into their own code, so a changed size or offset would make the
// two sides read different fields. The assertions stop such a change at build time.
static_assert(sizeof(OLEEntryInfo) == 256, "OLEEntryInfo has one layout everywhere");
static_assert(offsetof(OLEEntryInfo, nameUnits) == 104);
static_assert(offsetof(OLEEntryInfo, size) == 208);
static_assert(offsetof(OLEEntryInfo, clsid) == 232);
static_assert(sizeof(OLEEntryInfo::name) >= OLE_EXT_NAME_UNITS * cfb::kUtf8BytesPerUnit + 1,
              "every stored name fits in UTF-8");
// Holds only while the table consists of pointer-sized slots and nothing else, which
// GetOLEExtInterface relies on when it cuts the table by sizeof(void *).
static_assert(sizeof(OLEExtInterface) == OLE_EXT_SLOT_COUNT * sizeof(void *));
static_assert(sizeof(OLEEntryMeta) == 40);
static_assert(sizeof(OLECheckFinding) == 136, "OLECheckFinding has one layout everywhere");
static_assert(offsetof(OLECheckFinding, mini) == 12);
static_assert(offsetof(OLECheckFinding, message) == 16);
static_assert(sizeof(OLEFileInfo) == 88, "OLEFileInfo has one layout everywhere");
static_assert(offsetof(OLEFileInfo, clsid) == 72);
static_assert(sizeof(OLECheckFindingEx) == 144, "OLECheckFindingEx has one layout everywhere");
static_assert(offsetof(OLECheckFindingEx, sector) == 16);
static_assert(offsetof(OLECheckFindingEx, message) == 24);

namespace {

// A context with io64 set keeps its directory count in the model, any other in file. Neither way
// loads anything, so directoryAt can use the count for its range check before it asks for the
// model.
int32_t OLE_CALL iOLEextEntryCount(OLEDocument *document) {
  if (document == nullptr)
    return -1;
  if (document->modelLink.io64 != nullptr)
    return document->modelLink.model->dir.count;
  return document->file.dirEntryCount;
}

// The context's directory, with index a valid entry of it.
int32_t directoryAt(OLEDocument *document, int32_t index, DirTable **table) {
  // The null test comes first because the count of a null document is -1. *table is set only when
  // the result is 0, so callers must look at the status before they use it.
  if (document == nullptr || index < 0 || index >= iOLEextEntryCount(document))
    return OLEERR_BADARG;
  FileModel *model = nullptr;
  const int32_t status = contextModel(document, &model);
  if (status == 0)
    *table = model->directory;
  return status;
}

int32_t OLE_CALL iOLEextEntryInfo(OLEDocument *document, int32_t index, OLEEntryInfo *info) {
  DirTable *table = nullptr;
  const int32_t status = info == nullptr ? OLEERR_BADARG : directoryAt(document, index, &table);
  if (status == 0)
    dirEntryInfo(*table, index, info);
  return status;
}

int32_t OLE_CALL iOLEextOpenStream(OLEDocument *document, int32_t index) {
  // The index is checked before it is narrowed to 16 bits below; unchecked, 65537 would become 1
  // and open another entry.
  if (document == nullptr || !validEntryIndex(document->file, index))
    return 0;
  if (iOLEopenByIndex(static_cast<int16_t>(index), document) != kOpenOk)
    return 0;
  // The stream is open by now, so a failed seek has to close it again; otherwise the host would be
  // told 0 and still have a stream open.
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
  DirTable *table = nullptr;
  // directoryAt checks that storage is a valid entry index, not that the entry is a storage.
  const int32_t status = directoryAt(document, storage, &table);
  return status != 0 ? status : dirFindChild(*table, storage, name, index);
}

int32_t OLE_CALL iOLEextFindPath(OLEDocument *document, const char *const *names, int32_t count,
                                 int32_t *index) {
  // A count of 0 may come with null names. The lookup starts at the root, hence the index 0 given
  // to directoryAt, which also refuses a directory without entries.
  if (index == nullptr || count < 0 || (count > 0 && names == nullptr))
    return OLEERR_BADARG;
  DirTable *table = nullptr;
  const int32_t status = directoryAt(document, 0, &table);
  return status != 0 ? status : dirFindPath(*table, names, count, index);
}

int32_t OLE_CALL iOLEextListChildren(OLEDocument *document, int32_t storage, int32_t *indices,
                                     int32_t capacity, int32_t *count) {
  if (count == nullptr || capacity < 0 || (capacity > 0 && indices == nullptr))
    return OLEERR_BADARG;
  // A context of the 22 entry points walks its loaded links: no stored entry is needed.
  if (document != nullptr && document->modelLink.io64 == nullptr) {
    if (!validEntryIndex(document->file, storage))
      return OLEERR_BADARG;
    listLoadedChildren(document, storage, indices, capacity, count);
    return 0;
  }
  // A null document arrives here as well, since the branch above skips it, and directoryAt turns
  // it into OLEERR_BADARG.
  DirTable *table = nullptr;
  const int32_t status = directoryAt(document, storage, &table);
  if (status == 0)
    dirListChildren(*table, storage, indices, capacity, count);
  return status;
}

int32_t OLE_CALL iOLEextCompareNames(const uint16_t *a, int32_t aUnits, const uint16_t *b,
                                     int32_t bUnits) {
  // A null pointer or negative count becomes length 0, so it compares as an empty name: equal to
  // another empty one, before all others, and never dereferenced.
  const size_t aCount = a == nullptr || aUnits < 0 ? 0 : static_cast<size_t>(aUnits);
  const size_t bCount = b == nullptr || bUnits < 0 ? 0 : static_cast<size_t>(bUnits);
  return cfb::compareNameUnits(a, aCount, b, bCount);
}

// --- 64-bit reading ---

int32_t OLE_CALL iOLEextOpen64(OLEIo64 *io, OLEAllocator *allocator, OLEDocument **context) {
  // This slot and the 64-bit reading slots after it add no checks or state of their own; arguments
  // and results pass through unchanged.
  return openContext64(io, allocator, context);
}

int32_t OLE_CALL iOLEextFileInfo(OLEDocument *document, OLEFileInfo *info) {
  return contextFileInfo(document, info);
}

int32_t OLE_CALL iOLEextStreamOpen(OLEDocument *document, int32_t index, OLEStream64 **stream) {
  return streamHandleOpen(document, index, stream);
}

int32_t OLE_CALL iOLEextStreamChain(OLEDocument *document, int32_t index, int32_t *state) {
  return streamChainState(document, index, state);
}

int64_t OLE_CALL iOLEextStreamRead(OLEStream64 *stream, void *buffer, size_t length) {
  return streamHandleRead(stream, buffer, length);
}

int64_t OLE_CALL iOLEextStreamSeek(OLEStream64 *stream, int64_t offset, int32_t whence) {
  return streamHandleSeek(stream, offset, whence);
}

int64_t OLE_CALL iOLEextStreamTell(OLEStream64 *stream) {
  return streamHandleTell(stream);
}

int64_t OLE_CALL iOLEextStreamSize(OLEStream64 *stream) {
  return streamHandleSize(stream);
}

int32_t OLE_CALL iOLEextStreamClose(OLEStream64 *stream) {
  return streamHandleClose(stream);
}

// --- writing ---

namespace {

// Takes one of io and io64, the other being null; the two slots below refuse a null object
// themselves, because here it would look like the unused kind. Without OLE_WRITER_CREATE nothing
// is opened.
OLEDocument *openFullNameWriter(OLEIoObject *io, OLEIo64 *io64, OLEHostContext *host,
                                int32_t flags) {
  if ((flags & OLE_WRITER_CREATE) == 0)
    return nullptr;
  OLEDocument *document = openNewWriter(io, io64, host, static_cast<uint32_t>(flags));
  // useFullNames gives 0 on success, so this returns both the finished writer and the null of a
  // failed open. Only a writer that cannot take full names goes on to be undone.
  if (document == nullptr || document->writerLink.writer->useFullNames() == 0)
    return document;
  // Nothing was written yet: the writer goes without a commit, its output closed.
  delete document->writerLink.writer;
  // The pointer is cleared before closeContext receives the document, which would otherwise still
  // carry the address of the deleted writer.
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
  // With count 0 the loop does not run and the root itself is the result, which is how a one-name
  // path finds its parent.
  OLENode *node = writer->root;
  for (int32_t i = 0; i < count && node != nullptr; ++i) {
    uint16_t units[OLE_EXT_NAME_UNITS];
    const int32_t n =
        names[i] == nullptr ? -1 : cfb::utf8ToUtf16(names[i], units, cfb::kDirMaxNameUnits);
    // Only a null, malformed or overlong name writes *status. For an entry that is not there, the
    // caller's preset value stands: OLEERR_BADSTATE in iOLEextCreateEntry, OLEERR_NOTFOUND in
    // iOLEextSetEntryMeta.
    if (n < 0) {
      *status = OLEERR_BADARG;
      return nullptr;
    }
    // Tested before each step down and not after the last, so a stream can be the entry found but
    // not a storage on the way to it.
    if (node->isStream())
      return nullptr;
    if (writer->fullNames) {
      node = node->findChild(units, static_cast<size_t>(n));
      continue;
    }
    char name[cfb::kNameBufferChars];
    for (int32_t k = 0; k < n; ++k) {
      // Narrowing a larger unit could hit the wrong entry: 0x141 would become 0x41, the letter A.
      // No 8-bit name can match it, so the entry counts as absent.
      if (units[k] == 0 || units[k] > 0xFF)
        return nullptr;
      name[k] = static_cast<char>(units[k]);
    }
    // utf8ToUtf16 was limited to kDirMaxNameUnits, so n is at most 31 and the terminator fits the
    // 32 characters of name.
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
  // The current entry is dropped before the new name is looked at, so a call that fails from here
  // on leaves no entry selected, and later writes cannot land in the previous one.
  document->writerLink.writeEntry = nullptr;
  uint16_t units[OLE_EXT_NAME_UNITS];
  const int32_t n = cfb::utf8ToUtf16(names[count - 1], units, cfb::kDirMaxNameUnits);
  // 0 is an empty name, refused like a malformed or overlong one.
  if (n <= 0)
    return OLEERR_BADARG;
  int32_t status = OLEERR_BADSTATE;
  // Looks up all names but the last. Parents are not created on the way: a missing one, or a
  // stream in its place, ends in OLEERR_BADSTATE, so storages must be made from the root down.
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
  // Unlike iOLEextCreateEntry this asks for write mode but not for full names, so a writer of
  // 8-bit names is accepted and searched by those.
  if (writer == nullptr || !writer->writeMode())
    return OLEERR_BADSTATE;
  int32_t status = OLEERR_NOTFOUND;
  OLENode *node = findWriterNode(writer, names, count, &status);
  if (node == nullptr)
    return status;
  // All checks are done by now, so the four values change together or not at all. With count 0
  // they are those of the root.
  std::memcpy(node->clsid, meta->clsid, sizeof node->clsid);
  node->stateBits = meta->stateBits;
  node->creationTime = meta->creationTime;
  node->modifiedTime = meta->modifiedTime;
  return 0;
}

int32_t OLE_CALL iOLEextCheckFile(OLEIoObject *io, OLEAllocator *allocator,
                                  OLECheckFinding **findings, int32_t *count) {
  // Works on an I/O object and an allocator, so no context has to be opened first; the same holds
  // for the 64-bit form below.
  return checkFile(io, allocator, findings, count);
}

int32_t OLE_CALL iOLEextCheckFile64(OLEIo64 *io, OLEAllocator *allocator,
                                    OLECheckFindingEx **findings, int32_t *count) {
  return checkFile64(io, allocator, findings, count);
}

} // namespace

// The slot functions above have internal linkage, so a host reaches them only through the pointers
// stored here. size is the host table's size in bytes, and the result is the number of bytes
// filled, or -1 when not even one slot fits.
extern "C" LMOLEFIO_API int32_t OLE_CALL GetOLEExtInterface(OLEExtInterface *table, uint32_t size) {
  if (table == nullptr || size < sizeof(void *))
    return -1;
  // The full table is built here and copied whole slots at a time, so that a shorter host table
  // gets exactly the slots it has room for.
  OLEExtInterface full;
  // full starts uninitialised, so a new slot needs an assignment here or in one of the fill
  // functions before the copy; otherwise the host receives an indeterminate pointer.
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
  full.iOLEextOpen64 = iOLEextOpen64;
  full.iOLEextFileInfo = iOLEextFileInfo;
  full.iOLEextStreamOpen = iOLEextStreamOpen;
  full.iOLEextStreamRead = iOLEextStreamRead;
  full.iOLEextStreamSeek = iOLEextStreamSeek;
  full.iOLEextStreamTell = iOLEextStreamTell;
  full.iOLEextStreamSize = iOLEextStreamSize;
  full.iOLEextStreamClose = iOLEextStreamClose;
  full.iOLEextCheckFile64 = iOLEextCheckFile64;
  full.iOLEextReadProperties = iOLEextReadProperties;
  full.iOLEextParseProperties = iOLEextParseProperties;
  full.iOLEextWriteProperties = iOLEextWriteProperties;
  fillTextSlots(&full);
  full.iOLEextStreamChain = iOLEextStreamChain;
  fillForensicSlots(&full);
  // A larger host table is filled only up to sizeof full and its remaining bytes stay untouched.
  // Rounding down avoids half a pointer: with 8-byte pointers a size of 20 gives 16, two slots.
  uint32_t bytes = size < sizeof full ? size : static_cast<uint32_t>(sizeof full);
  bytes -= bytes % static_cast<uint32_t>(sizeof(void *));
  std::memcpy(table, &full, bytes);
  return static_cast<int32_t>(bytes);
}
