// The FAT as a change holds it, and which sectors the change may take: only those the committed
// state leaves free, so that a crash before the header switches finds its sectors untouched.
#include "update/update.h"

#include "format/compound_file.h"

#include <algorithm>

using namespace update;

namespace {

uint64_t ceilDiv(uint64_t a, uint64_t b) {
  return (a + b - 1) / b;
}

} // namespace

int32_t OLEUpdate::walkChain(uint32_t start, std::vector<uint32_t> *chain) const {
  chain->clear();
  for (uint32_t s = start; s != kEnd;) {
    // A chain longer than the FAT has entries returns to a sector it passed.
    if (s >= fat_.size() || chain->size() >= fat_.size())
      return OLEERR_CORRUPT;
    chain->push_back(s);
    s = fat_[s];
  }
  return 0;
}

// Which FAT sectors cover a sector free for this change, so that allocation passes the others
// by. A stream whose chain reaches a sector the FAT calls free still holds its bytes there for any
// reader that follows the stored links: such sectors are never handed out. Only a file with free
// sectors inside it can have them; they are found in one pass over the FAT (every link into a
// free sector) and the directory (start sectors).
void OLEUpdate::scanFree() {
  rescan_ = false;
  mayFree_.assign(fatSectors_.size(), 0);
  bool anyInside = false;
  for (size_t k = 0; k < fatSectors_.size(); ++k) {
    const size_t begin = k * perSector_;
    const size_t end = static_cast<size_t>(std::min<uint64_t>(begin + perSector_, oldLimit_));
    // Without an early exit, so that the compiler runs it on whole vectors.
    uint32_t any = 0;
    for (size_t e = begin; e < end; ++e)
      any |= fat_[e] == kNone ? 1u : 0u;
    anyInside = anyInside || any != 0;
    // Sectors past the end of the file are free whatever the FAT says.
    mayFree_[k] = static_cast<uint8_t>(any != 0 || begin + perSector_ > oldLimit_);
  }
  if (!anyInside || guarded_)
    return;
  guarded_ = true;
  const size_t inside = static_cast<size_t>(std::min<uint64_t>(fat_.size(), oldLimit_));
  for (size_t p = 0; p < fat_.size(); ++p) {
    const uint32_t next = fat_[p];
    if (next < inside && fat_[next] == kNone && fat_[p] != kNone)
      guard_.insert(next);
  }
  for (int32_t i = 1; i < entryCount(); ++i) {
    const uint32_t start = link(i, kStart);
    if (dir_.type(i) == cfb::kTypeStream && entrySize(i) >= cutoff_ && start < inside &&
        fat_[start] == kNone)
      guard_.insert(start);
  }
}

uint32_t OLEUpdate::committed(uint32_t sector) const {
  const auto it = oldValue_.find(sector);
  return it != oldValue_.end() ? it->second : fat_[sector];
}

bool OLEUpdate::fresh(uint32_t sector) const {
  return sector >= oldLimit_ ||
         ((sector >= oldFatSize_ || committed(sector) == kNone) && guard_.count(sector) == 0);
}

void OLEUpdate::setFat(uint32_t sector, uint32_t value) {
  // The committed value is kept for the first change of each entry.
  if (sector < oldFatSize_)
    oldValue_.emplace(sector, fat_[sector]);
  fat_[sector] = value;
  fatDirty_[sector / perSector_] = 1;
}

void OLEUpdate::markDifat(size_t k) {
  if (k < cfb::kHeaderDifatEntries)
    return;
  const size_t j = (k - cfb::kHeaderDifatEntries) / (perSector_ - 1);
  if (j >= difatDirty_.size())
    difatDirty_.resize(j + 1, 0);
  difatDirty_[j] = 1;
}

// First fit. Nothing becomes allocatable during a change (freed sectors wait for the commit), so
// the cursor only moves forward and every sector below it is taken or in committed use.
int32_t OLEUpdate::allocate(uint32_t *sector) {
  if (rescan_)
    scanFree();
  for (;;) {
    while (cursor_ < fat_.size()) {
      const size_t k = cursor_ / perSector_;
      if (k < mayFree_.size() && !mayFree_[k]) {
        cursor_ = static_cast<uint32_t>((k + 1) * perSector_);
        continue;
      }
      const uint32_t c = cursor_++;
      if (c > kMaxSector)
        return OLEERR_NOMEMORY;
      if (fresh(c)) {
        setFat(c, kEnd);
        *sector = c;
        return 0;
      }
    }
    const int32_t status = growFat();
    if (status != 0)
      return status;
  }
}

// One more FAT sector, placed in the range it covers, and a DIFAT sector when the header's 109
// and the DIFAT sectors are full.
int32_t OLEUpdate::growFat() {
  if (fat_.size() + perSector_ > uint64_t{kMaxSector} + 1)
    return OLEERR_NOMEMORY;
  const size_t k = fatSectors_.size();
  fat_.resize(fat_.size() + perSector_, kNone);
  fatDirty_.push_back(1);
  mayFree_.push_back(1);
  fatSectors_.push_back(kNone);
  uint32_t at = 0;
  int32_t status = allocate(&at);
  if (status != 0)
    return status;
  setFat(at, kFatSect);
  fatSectors_[k] = at;
  markDifat(k);
  const size_t listed = k + 1;
  const size_t need =
      listed > cfb::kHeaderDifatEntries
          ? static_cast<size_t>(ceilDiv(listed - cfb::kHeaderDifatEntries, perSector_ - 1))
          : 0;
  while (difat_.size() < need) {
    status = allocate(&at);
    if (status != 0)
      return status;
    setFat(at, kDifSect);
    difat_.push_back(at);
    difatDirty_.resize(difat_.size(), 0);
    difatDirty_.back() = 1;
    if (difat_.size() >= 2)
      difatDirty_[difat_.size() - 2] = 1; // its link to the next one
  }
  return 0;
}

int32_t OLEUpdate::relocate(std::vector<uint32_t> &chain, size_t i, uint32_t *start) {
  uint32_t f = 0;
  const int32_t status = allocate(&f);
  if (status != 0)
    return status;
  const uint32_t old = chain[i];
  setFat(f, i + 1 < chain.size() ? chain[i + 1] : kEnd);
  if (i == 0)
    *start = f;
  else
    setFat(chain[i - 1], f);
  setFat(old, kNone);
  chain[i] = f;
  return 0;
}

int32_t OLEUpdate::append(std::vector<uint32_t> &chain, uint32_t *start, uint32_t *sector) {
  const int32_t status = allocate(sector);
  if (status != 0)
    return status;
  if (chain.empty())
    *start = *sector;
  else
    setFat(chain.back(), *sector);
  chain.push_back(*sector);
  return 0;
}

void OLEUpdate::freeChain(const std::vector<uint32_t> &chain, size_t from) {
  for (size_t k = from; k < chain.size(); ++k)
    setFat(chain[k], kNone);
  if (from > 0 && from < chain.size())
    setFat(chain[from - 1], kEnd);
}
