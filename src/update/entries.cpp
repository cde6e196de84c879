// Directory entries as a change holds them: their fields, lookups, and the entry operations
// (create, remove, move, metadata), which keep the sibling trees through SiblingTree.
#include "update/update.h"

#include "format/compound_file.h"
#include "format/unicode.h"

#include <cstring>

using namespace update;

uint64_t OLEUpdate::entrySize(int32_t index) const {
  return modelRecordSize(*model_, dir_.rec(index));
}

// A version 3 size's high half, which readers ignore and old writers filled with anything, is
// written as 0.
void OLEUpdate::setEntrySize(int32_t index, uint64_t size) {
  put32(dir_.rec(index) + cfb::kDirSizeLow, static_cast<uint32_t>(size));
  put32(dir_.rec(index) + cfb::kDirSizeHigh, static_cast<uint32_t>(size >> 32));
}

// Reads the size through the model and stores it back, so both halves of the field are rewritten.
// Only streams and the root of a version 3 file are treated this way; any other record keeps its
// size bytes.
void OLEUpdate::touch(int32_t index) {
  const uint8_t t = dir_.type(index);
  if (shift_ == cfb::kSectorShiftV3 && (t == cfb::kTypeStream || t == cfb::kTypeRoot))
    setEntrySize(index, entrySize(index));
}

// Hands out the first unused record from freeHint_ on, or grows the directory when there is none.
// Entry 0 is never given out. The record is not marked as taken, so the caller must set its type.
int32_t OLEUpdate::freeEntry(int32_t *index) {
  const int32_t count = entryCount();
  for (int32_t i = freeHint_ < 1 ? 1 : freeHint_; i < count; ++i) {
    if (dir_.type(i) == cfb::kTypeEmpty) {
      freeHint_ = i + 1;
      *index = i;
      return 0;
    }
  }
  // Entry indexes are int32_t, so the count must still fit after another sector of records.
  if (count > 0x7FFFFFFF - static_cast<int32_t>(ss_ / kEntry))
    return OLEERR_NOMEMORY;
  // Growth is by a whole sector because placeTable writes the directory in slices of ss_ bytes.
  // With 512-byte sectors and 8 entries, the count becomes 12, this call returns 8 and the next
  // three find 9, 10 and 11.
  dir_.bytes.resize(dir_.bytes.size() + ss_, 0);
  // Zeroed links would point at entry 0; clear sets them to NOSTREAM.
  for (int32_t i = count; i < entryCount(); ++i)
    dir_.clear(i);
  freeHint_ = count + 1;
  *index = count;
  return 0;
}

// Names match by their upper-cased units, with an exact spelling preferred. When nothing matches,
// *index is left as it was.
int32_t OLEUpdate::findChild(int32_t storage, const uint16_t *units, size_t count, int32_t *index) {
  if (!dir_.storage(storage))
    return OLEERR_BADARG;
  return tree_.find(storage, units, count, index);
}

int32_t OLEUpdate::listChildren(int32_t storage, std::vector<int32_t> *out) {
  if (!dir_.storage(storage))
    return OLEERR_BADARG;
  tree_.list(storage, out);
  return 0;
}

// The arguments and the name are checked before a record is taken, so a refused call adds no
// entry.
int32_t OLEUpdate::create(int32_t parent, const uint16_t *units, size_t count, int32_t type,
                          int32_t *index) {
  if (count < 1 || count > cfb::kDirMaxNameUnits ||
      (type != cfb::kTypeStorage && type != cfb::kTypeStream))
    return OLEERR_BADARG;
  if (!dir_.storage(parent))
    return OLEERR_BADSTATE;
  int32_t existing = 0;
  // Names that differ only in case collide: with "Data" present, "DATA" is refused.
  if (findChild(parent, units, count, &existing) == 0)
    return OLEERR_BADSTATE;
  int32_t at = 0;
  int32_t status = freeEntry(&at);
  if (status != 0)
    return status;
  changed_ = true;
  dir_.clear(at);
  dir_.setName(at, units, count);
  // Taken after freeEntry, whose resize can move the records.
  uint8_t *r = dir_.rec(at);
  r[cfb::kDirType] = static_cast<uint8_t>(type);
  r[cfb::kDirColor] = cfb::kColorBlack;
  // A new entry owns no sectors: its chain is empty and clear has left its size 0.
  put32(r + kStart, kEnd);
  // Indexes are reused, so whatever was held for an earlier entry at this one must go.
  streams_.erase(at);
  // Comes after setName, since the tree builds its key from the name in the record.
  tree_.insert(parent, at);
  *index = at;
  return 0;
}

int32_t OLEUpdate::remove(int32_t parent, int32_t index) {
  if (!dir_.storage(parent) || !dir_.live(index) || index == 0)
    return OLEERR_BADARG;
  // Unlinked while the record still has its name, which the tree needs to find it.
  if (!tree_.erase(parent, index))
    return OLEERR_NOTFOUND;
  changed_ = true;
  // Everything under the entry goes; bounded by the entries, each taken once (a stream alone
  // needs no walk).
  std::vector<int32_t> work{index}, list;
  std::vector<uint8_t> seen(dir_.storage(index) ? static_cast<size_t>(entryCount()) : 1, 0);
  while (!work.empty()) {
    const int32_t at = work.back();
    work.pop_back();
    const size_t mark = seen.size() == 1 ? 0 : static_cast<size_t>(at);
    // A damaged tree may lead to an entry twice or back to the root; both are skipped.
    if (seen[mark] || !dir_.live(at) || at == 0)
      continue;
    seen[mark] = 1;
    if (dir_.storage(at)) {
      // Children are listed before clear wipes the child link. Forgetting the storage also keeps
      // layOut from rebuilding a cleared record, and a later entry at this index from inheriting
      // its children.
      tree_.list(at, &list);
      work.insert(work.end(), list.begin(), list.end());
      tree_.forget(at);
    } else {
      dropStream(at);
    }
    dir_.clear(at);
    // Keeps the hint at or below the lowest freed record: with a hint of 9, freeing 5 and then 3
    // leaves 3.
    if (at < freeHint_)
      freeHint_ = at;
  }
  return 0;
}

// Renames, moves or both. The entry keeps its index, so its own children and data stay attached.
int32_t OLEUpdate::move(int32_t oldParent, int32_t index, int32_t parent, const uint16_t *units,
                        size_t count) {
  if (count < 1 || count > cfb::kDirMaxNameUnits || !dir_.live(index) || index == 0 ||
      !dir_.storage(oldParent))
    return OLEERR_BADARG;
  // under is also true when parent is index itself, so a storage cannot end up inside itself.
  if (!dir_.storage(parent) || tree_.under(index, parent))
    return OLEERR_BADSTATE;
  int32_t existing = -1;
  // Finding the entry itself is no conflict, which lets a rename change only the case.
  if (findChild(parent, units, count, &existing) == 0 && existing != index)
    return OLEERR_BADSTATE;
  // The order matters: erase looks up the old name, insert files the entry under the new one.
  if (!tree_.erase(oldParent, index))
    return OLEERR_NOTFOUND;
  changed_ = true;
  dir_.setName(index, units, count);
  touch(index);
  tree_.insert(parent, index);
  return 0;
}

int32_t OLEUpdate::setMeta(int32_t index, const OLEEntryMeta &meta, int32_t fields) {
  if (!dir_.live(index))
    return OLEERR_BADARG;
  changed_ = true;
  touch(index);
  uint8_t *r = dir_.rec(index);
  if (fields & OLE_UPDATE_CLSID)
    std::memcpy(r + cfb::kDirClsid, meta.clsid, sizeof meta.clsid);
  if (fields & OLE_UPDATE_STATE)
    put32(r + cfb::kDirStateBits, meta.stateBits);
  if (fields & OLE_UPDATE_CREATED) {
    put32(r + cfb::kDirCreationTime, static_cast<uint32_t>(meta.creationTime));
    put32(r + cfb::kDirCreationTime + 4, static_cast<uint32_t>(meta.creationTime >> 32));
  }
  if (fields & OLE_UPDATE_MODIFIED) {
    put32(r + cfb::kDirModifiedTime, static_cast<uint32_t>(meta.modifiedTime));
    put32(r + cfb::kDirModifiedTime + 4, static_cast<uint32_t>(meta.modifiedTime >> 32));
  }
  return 0;
}

// Reports the record as stored, unused ones included. A NOSTREAM link comes out as -1.
int32_t OLEUpdate::entryInfo(int32_t index, OLEEntryInfo *info) const {
  if (index < 0 || index >= entryCount())
    return OLEERR_BADARG;
  std::memset(info, 0, sizeof *info);
  const uint8_t *r = dir_.rec(index);
  // All units are copied, even those after the terminating 0; nameUnitCount below stops before it.
  for (int i = 0; i < OLE_EXT_NAME_UNITS; ++i)
    info->nameUnits[i] = static_cast<uint16_t>(get16(r + 2 * i));
  uint16_t units[OLE_EXT_NAME_UNITS];
  const size_t n = dir_.nameUnits(index, units);
  info->nameUnitCount = static_cast<uint32_t>(n);
  info->nameLength = get16(r + cfb::kDirNameLength);
  cfb::utf16ToUtf8(units, n, info->name, sizeof info->name);
  info->type = r[cfb::kDirType];
  info->color = r[cfb::kDirColor];
  info->left = static_cast<int32_t>(get32(r + kLeft));
  info->right = static_cast<int32_t>(get32(r + kRight));
  info->child = static_cast<int32_t>(get32(r + kChild));
  info->startSector = static_cast<int32_t>(get32(r + kStart));
  // Both halves as they stand, unlike entrySize, so a version 3 file may show a stray high half
  // here.
  info->size = get32(r + cfb::kDirSizeLow) | (uint64_t{get32(r + cfb::kDirSizeHigh)} << 32);
  info->creationTime =
      get32(r + cfb::kDirCreationTime) | (uint64_t{get32(r + cfb::kDirCreationTime + 4)} << 32);
  info->modifiedTime =
      get32(r + cfb::kDirModifiedTime) | (uint64_t{get32(r + cfb::kDirModifiedTime + 4)} << 32);
  std::memcpy(info->clsid, r + cfb::kDirClsid, sizeof info->clsid);
  info->stateBits = get32(r + cfb::kDirStateBits);
  return 0;
}
