// The FAT as a change holds it, and which sectors the change may take: only those the committed
// state leaves free, so that a crash before the header switches finds its sectors untouched.
#include "update/update.h"

#include "format/compound_file.h"

#include <algorithm>

using namespace update;

namespace {

// A version 3 file stays within 2^31 - 1 bytes: the most many of its readers address.
constexpr uint64_t kMaxFileV3 = 0x7FFFFFFF;

uint64_t ceilDiv(uint64_t a, uint64_t b) {
  return (a + b - 1) / b;
}

} // namespace

int32_t OLEUpdate::walkChain(uint32_t start, std::vector<uint32_t> *chain, uint64_t most) const {
  chain->clear();
  for (uint32_t s = start; s != kEnd && chain->size() < most;) {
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
  uint64_t free = 0;
  for (size_t k = 0; k < fatSectors_.size(); ++k) {
    const size_t begin = k * perSector_;
    const size_t end = static_cast<size_t>(std::min<uint64_t>(begin + perSector_, oldLimit_));
    // Without an early exit, so that the compiler runs it on whole vectors.
    uint32_t any = 0;
    for (size_t e = begin; e < end; ++e)
      any += fat_[e] == kNone ? 1u : 0u;
    free += any;
    anyInside = anyInside || any != 0;
    // Sectors past the end of the file are free whatever the FAT says.
    mayFree_[k] = static_cast<uint8_t>(any != 0 || begin + perSector_ > oldLimit_);
  }
  top_ = oldLimit_;
  if (anyInside && !guarded_) {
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
  freeLeft_ = free > guard_.size() ? free - guard_.size() : 0;
}

uint32_t OLEUpdate::committed(uint32_t sector) const {
  const size_t k = sector / perSector_;
  if (k < oldFat_.size() && !oldFat_[k].empty())
    return oldFat_[k][sector % perSector_];
  return fat_[sector];
}

bool OLEUpdate::fresh(uint32_t sector) const {
  return sector >= oldLimit_ ||
         ((sector >= oldFatSize_ || committed(sector) == kNone) && guard_.count(sector) == 0);
}

void OLEUpdate::setFat(uint32_t sector, uint32_t value) {
  const size_t k = sector / perSector_;
  // The committed entries of a FAT sector are kept from its first change on.
  if (sector < oldFatSize_ && oldFat_[k].empty()) {
    const auto first = fat_.begin() + static_cast<std::ptrdiff_t>(k * perSector_);
    oldFat_[k].assign(first, first + static_cast<std::ptrdiff_t>(perSector_));
  }
  fat_[sector] = value;
  if (!fatDirty_[k]) {
    fatDirty_[k] = 1;
    if (k < mayFree_.size() && mayFree_[k])
      spare_.emplace(static_cast<uint32_t>(k), static_cast<uint32_t>(k * perSector_));
  }
}

void OLEUpdate::markDifat(size_t k) {
  if (k < cfb::kHeaderDifatEntries)
    return;
  const size_t j = (k - cfb::kHeaderDifatEntries) / (perSector_ - 1);
  if (j >= difatDirty_.size())
    difatDirty_.resize(j + 1, 0);
  difatDirty_[j] = 1;
}

bool OLEUpdate::takeable(uint32_t sector) const {
  return !taken_[sector] && fresh(sector);
}

int32_t OLEUpdate::take(uint32_t c, uint32_t *sector) {
  if (c > kMaxSector)
    return OLEERR_NOMEMORY;
  if (c >= top_ && shift_ == cfb::kSectorShiftV3 && sectorPos(c) + ss_ > kMaxFileV3)
    return tooLarge();
  setFat(c, kEnd);
  taken_[c] = true;
  if (c < oldLimit_ && freeLeft_ > 0)
    --freeLeft_;
  top_ = std::max<uint64_t>(top_, uint64_t{c} + 1);
  *sector = c;
  return 0;
}

// A sector that a FAT sector already changing maps comes first: it costs no FAT sector more, so
// a change does not spread over tables that lie between the data (as in files written piece by
// piece). Then, for the copies a commit makes, the first sector past the end of the file: the FAT
// sector that maps it changes with the first one and maps the copies after it, where a free
// sector inside the file would cost a FAT sector each, every one of them another copy. Data takes
// the first free sector instead, so that space freed inside the file is used again. Nothing
// becomes allocatable during a change (freed sectors wait for the commit), so every search only
// moves forward.
int32_t OLEUpdate::allocate(uint32_t *sector) {
  if (rescan_)
    scanFree();
  for (;;) {
    while (!spare_.empty()) {
      auto it = spare_.begin();
      const uint32_t end = static_cast<uint32_t>(
          std::min<uint64_t>(uint64_t{it->first + 1} * perSector_, fat_.size()));
      uint32_t &at = it->second;
      while (at < end && !takeable(at))
        ++at;
      if (at < end)
        return take(at++, sector);
      spare_.erase(it);
    }
    if (placingTables_) {
      uint64_t at = std::max<uint64_t>(top_, oldLimit_);
      while (at < fat_.size() && !takeable(static_cast<uint32_t>(at)))
        ++at;
      if (at < fat_.size())
        return take(static_cast<uint32_t>(at), sector);
      const int32_t status = growFat();
      if (status != 0)
        return status;
      continue;
    }
    while (cursor_ < fat_.size()) {
      const size_t k = cursor_ / perSector_;
      if (k < mayFree_.size() && !mayFree_[k]) {
        cursor_ = static_cast<uint32_t>((k + 1) * perSector_);
        continue;
      }
      const uint32_t c = cursor_++;
      if (takeable(c))
        return take(c, sector);
    }
    const int32_t status = growFat();
    if (status != 0)
      return status;
  }
}

int32_t OLEUpdate::tooLarge() {
  message_ = "the change would carry the file past 2 GiB (2147483647 bytes), the most a "
             "version 3 file holds (a version 4 file holds more)";
  return OLEERR_TOOLARGE;
}

int32_t OLEUpdate::roomFor(uint64_t sectors) {
  if (shift_ != cfb::kSectorShiftV3)
    return 0;
  // What the free sectors inside the file cannot take goes past its end, with the FAT and DIFAT
  // sectors that cover it.
  const uint64_t past = sectors > freeLeft_ ? sectors - freeLeft_ : 0;
  if (past == 0)
    return 0;
  const uint64_t fat = ceilDiv(top_ + past, perSector_ - 1);
  const uint64_t fatMore = fat > fatSectors_.size() ? fat - fatSectors_.size() : 0;
  const uint64_t difatMore = ceilDiv(fatMore, perSector_ - 1);
  const uint64_t last = top_ + past + fatMore + difatMore; // sectors below this in use
  return ((last + 1) << shift_) > kMaxFileV3 ? tooLarge() : 0;
}

// One more FAT sector, placed in the range it covers, and a DIFAT sector when the header's 109
// and the DIFAT sectors are full.
int32_t OLEUpdate::growFat() {
  if (fat_.size() + perSector_ > uint64_t{kMaxSector} + 1)
    return OLEERR_NOMEMORY;
  const size_t k = fatSectors_.size();
  fat_.resize(fat_.size() + perSector_, kNone);
  taken_.resize(fat_.size(), false);
  fatDirty_.push_back(1);
  mayFree_.push_back(1);
  fatSectors_.push_back(kNone);
  spare_.emplace(static_cast<uint32_t>(k), static_cast<uint32_t>(k * perSector_));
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
