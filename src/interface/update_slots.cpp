// The update slots: argument checks, UTF-8 paths, and the runtime heap's failures as results.
#include "interface/update_slots.h"

#include "format/compound_file.h"
#include "format/unicode.h"
#include "update/refusal.h"
#include "update/update.h"

#include <cstdio>
#include <new>
#include <vector>

namespace {

// Runs op, turning an exhausted heap into OLEERR_NOMEMORY; a failed commit leaves the context
// fit only for closing.
template <typename Op> int32_t guarded(OLEUpdate *u, Op op) {
  // Tested before op runs, so the lambdas below can use the update without a null check of their
  // own.
  if (u == nullptr)
    return OLEERR_BADARG;
  // Set when a commit returns an error. From then on each call that goes through here gets
  // OLEERR_BADSTATE; closing, the message and the entry count do not pass through here and still
  // work.
  if (u->broken)
    return OLEERR_BADSTATE;
  try {
    return op();
  } catch (const std::bad_alloc &) {
    return OLEERR_NOMEMORY;
  }
}

// An entry name in UTF-16 units. Its length is kept in count, and users of the name rely on that
// instead of a terminator.
struct Name {
  uint16_t units[OLE_EXT_NAME_UNITS];
  size_t count;
};

// Converts one path component. A result of 0 is refused along with errors, so a name has at least
// one unit.
bool toUnits(const char *text, Name *name) {
  if (text == nullptr)
    return false;
  const int32_t n = cfb::utf8ToUtf16(text, name->units, cfb::kDirMaxNameUnits);
  if (n <= 0)
    return false;
  name->count = static_cast<size_t>(n);
  return true;
}

// Follows count names from the root; *parent receives the storage that holds the last.
int32_t resolve(OLEUpdate *u, const char *const *names, int32_t count, int32_t *parent,
                int32_t *index) {
  if (count < 0 || (count > 0 && names == nullptr))
    return OLEERR_BADARG;
  // Entry 0 is the root. For the names A, B the first round sets parent to 0 and at to A, the
  // second sets parent to A and at to B. An empty path yields the root as index and -1 as parent.
  // index is written only on success, whereas parent may already have changed when a later name
  // fails.
  int32_t at = 0;
  *parent = -1;
  for (int32_t i = 0; i < count; ++i) {
    Name name;
    if (!toUnits(names[i], &name))
      return OLEERR_BADARG;
    // Only a storage can have children, so a path that runs through a stream ends as not found.
    if (!u->storageAt(at))
      return OLEERR_NOTFOUND;
    int32_t child = -1;
    const int32_t status = u->findChild(at, name.units, name.count, &child);
    if (status != 0)
      return status;
    *parent = at;
    at = child;
  }
  *index = at;
  return 0;
}

// Same as the waiting form with a wait of 0 and no buffer for a reason. No flag is defined here,
// so anything but 0 is refused.
int32_t OLE_CALL iOLEextUpdateOpen(OLEIo64 *io, int32_t flags, OLEUpdate **update) {
  if (flags != 0 || update == nullptr)
    return OLEERR_BADARG;
  return OLEUpdate::open(io, 0, update, nullptr, 0);
}

// -1 is the lowest wait accepted. The reason is optional: why may be null if whySize is 0.
int32_t OLE_CALL iOLEextUpdateOpenWait(OLEIo64 *io, int32_t waitMs, OLEUpdate **update, char *why,
                                       int32_t whySize) {
  if (update == nullptr || waitMs < -1 || whySize < 0 || (why == nullptr && whySize > 0))
    return OLEERR_BADARG;
  return OLEUpdate::open(io, waitMs, update, why, static_cast<size_t>(whySize));
}

int32_t OLE_CALL iOLEextUpdateMessage(OLEUpdate *update, char *text, int32_t size) {
  if (update == nullptr || text == nullptr || size < 1)
    return OLEERR_BADARG;
  // Cuts the message to size - 1 characters and terminates it, hence the minimum size of 1. The
  // "%s" keeps percent signs in the message from being read as formats.
  std::snprintf(text, static_cast<size_t>(size), "%s", update->message().c_str());
  return 0;
}

// Needs no update context, just the host's io. The null test has to come before the slot tests,
// which look into io.
int32_t OLE_CALL iOLEextChangeRefusal(OLEIo64 *io, char *why, int32_t whySize) {
  if (io == nullptr || whySize < 0 || (why == nullptr && whySize > 0) ||
      !OLE_IO64_HAS_SLOT(io, read) || !OLE_IO64_HAS_SLOT(io, seek))
    return OLEERR_BADARG;
  try {
    return update::changeRefusal(io, why, static_cast<size_t>(whySize));
  } catch (const std::bad_alloc &) {
    return OLEERR_NOMEMORY;
  }
}

int32_t OLE_CALL iOLEextUpdateReserve(OLEUpdate *update, int32_t index, int64_t size) {
  // Refused before the cast, which would turn a negative size into a huge unsigned one. The
  // offsets and sizes below are tested for the same reason.
  if (size < 0)
    return OLEERR_BADARG;
  return guarded(update,
                 [&]() -> int32_t { return update->reserve(index, static_cast<uint64_t>(size)); });
}

// Bypasses guarded, because a context whose commit failed must still be closable. The pointer is
// invalid afterwards.
int32_t OLE_CALL iOLEextUpdateClose(OLEUpdate *update) {
  if (update == nullptr)
    return OLEERR_BADARG;
  delete update;
  return 0;
}

int32_t OLE_CALL iOLEextUpdateCommit(OLEUpdate *update) {
  return guarded(update, [&]() -> int32_t {
    const int32_t status = update->commit();
    if (status != 0)
      update->broken = true;
    return status;
  });
}

// Reports a null context as -1, not as an error code, since the result is a count.
int32_t OLE_CALL iOLEextUpdateEntryCount(OLEUpdate *update) {
  return update == nullptr ? -1 : update->entryCount();
}

int32_t OLE_CALL iOLEextUpdateEntryInfo(OLEUpdate *update, int32_t index, OLEEntryInfo *info) {
  if (info == nullptr)
    return OLEERR_BADARG;
  return guarded(update, [&]() -> int32_t { return update->entryInfo(index, info); });
}

int32_t OLE_CALL iOLEextUpdateFindPath(OLEUpdate *update, const char *const *names, int32_t count,
                                       int32_t *index) {
  if (index == nullptr)
    return OLEERR_BADARG;
  return guarded(update, [&]() -> int32_t {
    int32_t parent = -1;
    return resolve(update, names, count, &parent, index);
  });
}

int32_t OLE_CALL iOLEextUpdateListChildren(OLEUpdate *update, int32_t storage, int32_t *indices,
                                           int32_t capacity, int32_t *count) {
  if (count == nullptr || capacity < 0 || (capacity > 0 && indices == nullptr))
    return OLEERR_BADARG;
  return guarded(update, [&]() -> int32_t {
    std::vector<int32_t> list;
    const int32_t status = update->listChildren(storage, &list);
    if (status != 0)
      return status;
    // Writes no more than capacity indices but reports the full number: with five children and
    // capacity 3, three are written and count is 5. A host can call with capacity 0 to learn the
    // size it needs.
    for (size_t i = 0; i < list.size() && i < static_cast<size_t>(capacity); ++i)
      indices[i] = list[i];
    *count = static_cast<int32_t>(list.size());
    return 0;
  });
}

int32_t OLE_CALL iOLEextUpdateCreate(OLEUpdate *update, const char *const *names, int32_t count,
                                     int32_t type, int32_t *index) {
  if (names == nullptr || count < 1)
    return OLEERR_BADARG;
  return guarded(update, [&]() -> int32_t {
    Name name;
    // The last name is the one to be created, so it is only converted; the names before it must
    // already exist.
    if (!toUnits(names[count - 1], &name))
      return OLEERR_BADARG;
    int32_t grand = -1, parent = -1;
    // Resolves everything but the last name. With count 1 the path is empty and parent becomes the
    // root. grand is required by resolve and not used further.
    int32_t status = resolve(update, names, count - 1, &grand, &parent);
    if (status != 0)
      return status;
    int32_t at = -1;
    status = update->create(parent, name.units, name.count, type, &at);
    // The new entry's index is optional, and it is stored only when the entry was created.
    if (status == 0 && index != nullptr)
      *index = at;
    return status;
  });
}

int32_t OLE_CALL iOLEextUpdateRemove(OLEUpdate *update, const char *const *names, int32_t count) {
  // At least one name is required, so resolve always yields a real parent and the root cannot be
  // named for removal.
  if (names == nullptr || count < 1)
    return OLEERR_BADARG;
  return guarded(update, [&]() -> int32_t {
    int32_t parent = -1, index = -1;
    const int32_t status = resolve(update, names, count, &parent, &index);
    return status != 0 ? status : update->remove(parent, index);
  });
}

int32_t OLE_CALL iOLEextUpdateMove(OLEUpdate *update, const char *const *names, int32_t count,
                                   const char *const *newNames, int32_t newCount) {
  if (names == nullptr || count < 1 || newNames == nullptr || newCount < 1)
    return OLEERR_BADARG;
  return guarded(update, [&]() -> int32_t {
    int32_t parent = -1, index = -1;
    // The source must exist in full, and its parent is needed to take it out of its present
    // storage.
    int32_t status = resolve(update, names, count, &parent, &index);
    if (status != 0)
      return status;
    Name name;
    if (!toUnits(newNames[newCount - 1], &name))
      return OLEERR_BADARG;
    int32_t grand = -1, target = -1;
    // The new path splits into target storage and new name: moving A, x to B, y resolves B and
    // passes y as the name. With a single new name the target is the root.
    status = resolve(update, newNames, newCount - 1, &grand, &target);
    if (status != 0)
      return status;
    return update->move(parent, index, target, name.units, name.count);
  });
}

int32_t OLE_CALL iOLEextUpdateSetMeta(OLEUpdate *update, int32_t index, const OLEEntryMeta *meta,
                                      int32_t fields) {
  if (meta == nullptr)
    return OLEERR_BADARG;
  return guarded(update, [&]() -> int32_t { return update->setMeta(index, *meta, fields); });
}

int32_t OLE_CALL iOLEextUpdateRead(OLEUpdate *update, int32_t index, int64_t offset, void *buffer,
                                   int32_t length, int32_t *got) {
  // A null buffer is allowed for a read of length 0; got is required even then.
  if (got == nullptr || offset < 0 || length < 0 || (buffer == nullptr && length > 0))
    return OLEERR_BADARG;
  return guarded(update, [&]() -> int32_t {
    return update->read(index, static_cast<uint64_t>(offset), buffer, length, got);
  });
}

int32_t OLE_CALL iOLEextUpdateWrite(OLEUpdate *update, int32_t index, int64_t offset,
                                    const void *buffer, int32_t length) {
  if (offset < 0)
    return OLEERR_BADARG;
  return guarded(update, [&]() -> int32_t {
    return update->write(index, static_cast<uint64_t>(offset), buffer, length);
  });
}

int32_t OLE_CALL iOLEextUpdateSetSize(OLEUpdate *update, int32_t index, int64_t size) {
  if (size < 0)
    return OLEERR_BADARG;
  return guarded(update,
                 [&]() -> int32_t { return update->setSize(index, static_cast<uint64_t>(size)); });
}

} // namespace

// Sets the update slots and leaves the table's other entries alone.
void fillUpdateSlots(OLEExtInterface *table) {
  table->iOLEextUpdateOpen = iOLEextUpdateOpen;
  table->iOLEextUpdateClose = iOLEextUpdateClose;
  table->iOLEextUpdateCommit = iOLEextUpdateCommit;
  table->iOLEextUpdateEntryCount = iOLEextUpdateEntryCount;
  table->iOLEextUpdateEntryInfo = iOLEextUpdateEntryInfo;
  table->iOLEextUpdateFindPath = iOLEextUpdateFindPath;
  table->iOLEextUpdateListChildren = iOLEextUpdateListChildren;
  table->iOLEextUpdateCreate = iOLEextUpdateCreate;
  table->iOLEextUpdateRemove = iOLEextUpdateRemove;
  table->iOLEextUpdateMove = iOLEextUpdateMove;
  table->iOLEextUpdateSetMeta = iOLEextUpdateSetMeta;
  table->iOLEextUpdateRead = iOLEextUpdateRead;
  table->iOLEextUpdateWrite = iOLEextUpdateWrite;
  table->iOLEextUpdateSetSize = iOLEextUpdateSetSize;
  table->iOLEextUpdateOpenWait = iOLEextUpdateOpenWait;
  table->iOLEextUpdateMessage = iOLEextUpdateMessage;
  table->iOLEextChangeRefusal = iOLEextChangeRefusal;
  table->iOLEextUpdateReserve = iOLEextUpdateReserve;
}
