// The update context: the committed state as loaded, the change held beside it, and the commit.
#include "update/update.h"

#include "format/compound_file.h"
#include "format/names.h"
#include "format/unicode.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr int kLeft = cfb::kDirLeft;
constexpr int kRight = cfb::kDirRight;
constexpr int kChild = cfb::kDirChild;
constexpr int kStart = cfb::kDirStartSector;
constexpr size_t kMiniSize = size_t{1} << cfb::kMiniSectorShift;
constexpr int32_t kIoChunk = 1 << 30;

uint64_t ceilDiv(uint64_t a, uint64_t b) {
  return (a + b - 1) / b;
}

// The format's upper-casing of one unit, ASCII (nearly every name) without the table.
inline uint16_t upper(uint16_t unit) {
  if (unit < 0x80)
    return unit >= 'a' && unit <= 'z' ? static_cast<uint16_t>(unit - ('a' - 'A')) : unit;
  return cfb::upperUnit(unit);
}

} // namespace

// --- fields ---

uint32_t OLEUpdate::get16(const uint8_t *p) const {
  return le_ ? p[0] | (uint32_t{p[1]} << 8) : p[1] | (uint32_t{p[0]} << 8);
}
uint32_t OLEUpdate::get32(const uint8_t *p) const {
  if (le_)
    return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  return p[3] | (uint32_t{p[2]} << 8) | (uint32_t{p[1]} << 16) | (uint32_t{p[0]} << 24);
}
void OLEUpdate::put16(uint8_t *p, uint32_t v) const {
  const auto lo = static_cast<uint8_t>(v), hi = static_cast<uint8_t>(v >> 8);
  p[0] = le_ ? lo : hi;
  p[1] = le_ ? hi : lo;
}
void OLEUpdate::put32(uint8_t *p, uint32_t v) const {
  for (int i = 0; i < 4; ++i)
    p[le_ ? i : 3 - i] = static_cast<uint8_t>(v >> (8 * i));
}

uint8_t OLEUpdate::type(int32_t index) const {
  return rec(index)[cfb::kDirType];
}

uint64_t OLEUpdate::entrySize(int32_t index) const {
  const uint64_t low = get32(rec(index) + cfb::kDirSizeLow);
  // Version 3 keeps only the low half; its high half may hold anything.
  if (shift_ == cfb::kSectorShiftV3)
    return low;
  return low | (uint64_t{get32(rec(index) + cfb::kDirSizeHigh)} << 32);
}

void OLEUpdate::setEntrySize(int32_t index, uint64_t size) {
  put32(rec(index) + cfb::kDirSizeLow, static_cast<uint32_t>(size));
  if (shift_ != cfb::kSectorShiftV3)
    put32(rec(index) + cfb::kDirSizeHigh, static_cast<uint32_t>(size >> 32));
}

uint32_t OLEUpdate::link(int32_t index, int field) const {
  return get32(rec(index) + field);
}
void OLEUpdate::setLink(int32_t index, int field, uint32_t value) {
  put32(rec(index) + field, value);
}

size_t OLEUpdate::nameUnits(int32_t index, uint16_t *units) const {
  const uint8_t *r = rec(index);
  size_t limit = get16(r + cfb::kDirNameLength) / 2;
  if (limit > OLE_EXT_NAME_UNITS)
    limit = OLE_EXT_NAME_UNITS;
  size_t n = 0;
  while (n < limit && (units[n] = static_cast<uint16_t>(get16(r + 2 * n))) != 0)
    ++n;
  return n;
}

bool OLEUpdate::liveIndex(int32_t index) const {
  if (index < 0 || index >= entryCount())
    return false;
  const uint8_t t = type(index);
  return t == cfb::kTypeStorage || t == cfb::kTypeStream || t == cfb::kTypeRoot;
}

bool OLEUpdate::isStorage(int32_t index) const {
  return liveIndex(index) && (type(index) == cfb::kTypeStorage || type(index) == cfb::kTypeRoot);
}

// --- I/O ---

bool OLEUpdate::readAt(uint64_t pos, void *buffer, size_t length) {
  if (io_->seek(io_, static_cast<int64_t>(pos), 0) != static_cast<int64_t>(pos))
    return false;
  auto *out = static_cast<uint8_t *>(buffer);
  while (length > 0) {
    const int32_t want = length > size_t{kIoChunk} ? kIoChunk : static_cast<int32_t>(length);
    const int32_t got = io_->read(io_, out, want);
    if (got <= 0)
      return false;
    out += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

bool OLEUpdate::writeAt(uint64_t pos, const void *buffer, size_t length) {
  if (io_->seek(io_, static_cast<int64_t>(pos), 0) != static_cast<int64_t>(pos))
    return false;
  const auto *in = static_cast<const uint8_t *>(buffer);
  while (length > 0) {
    const int32_t n = length > size_t{kIoChunk} ? kIoChunk : static_cast<int32_t>(length);
    if (io_->write(io_, in, n) == 0)
      return false;
    in += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Reads whole sectors in their order, runs of neighbours in one read. A sector that the end of the
// file cuts short reads as zeros past the end, as the reader takes a last table sector.
bool OLEUpdate::readSectors(const std::vector<uint32_t> &sectors, uint8_t *out) {
  size_t i = 0;
  while (i < sectors.size()) {
    size_t j = i + 1;
    while (j < sectors.size() && sectors[j] == sectors[j - 1] + 1 && j - i < 2048)
      ++j;
    const uint64_t pos = sectorPos(sectors[i]);
    const size_t bytes = (j - i) * ss_;
    uint8_t *at = out + i * ss_;
    const uint64_t avail = pos >= oldFileSize_ ? 0 : oldFileSize_ - pos;
    const size_t take = avail < bytes ? static_cast<size_t>(avail) : bytes;
    if (take + ss_ <= bytes)
      return false; // more than a cut last sector is missing
    std::memset(at + take, 0, bytes - take);
    if (take > 0 && !readAt(pos, at, take))
      return false;
    i = j;
  }
  return true;
}

bool OLEUpdate::readSectorBytes(uint32_t sector, size_t offset, void *buffer, size_t length) {
  auto it = pending_.find(sector);
  if (it != pending_.end()) {
    std::memcpy(buffer, it->second.data() + offset, length);
    return true;
  }
  return readAt(sectorPos(sector) + offset, buffer, length);
}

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

// --- opening ---

int32_t OLEUpdate::open(OLEIo64 *io, OLEUpdate **out) {
  if (io == nullptr || out == nullptr)
    return OLEERR_BADARG;
  *out = nullptr;
  if (!OLE_IO64_HAS_SLOT(io, read) || !OLE_IO64_HAS_SLOT(io, write) ||
      !OLE_IO64_HAS_SLOT(io, seek) || !OLE_IO64_HAS_SLOT(io, size) || !OLE_IO64_HAS_SLOT(io, flush))
    return OLEERR_BADARG;
  auto *u = new (std::nothrow) OLEUpdate;
  if (u == nullptr)
    return OLEERR_NOMEMORY;
  u->io_ = io;
  int32_t status = OLEERR_NOMEMORY;
  try {
    status = u->load();
  } catch (const std::bad_alloc &) {
    status = OLEERR_NOMEMORY;
  }
  if (status != 0) {
    delete u;
    return status;
  }
  *out = u;
  return 0;
}

int32_t OLEUpdate::load() {
  const int64_t fileSize = io_->size(io_);
  if (fileSize < cfb::kHeaderSize)
    return OLEERR_CORRUPT;
  oldFileSize_ = static_cast<uint64_t>(fileSize);
  if (!readAt(0, header_, sizeof header_))
    return OLEERR_CORRUPT;
  for (int i = 0; i < cfb::kSignatureChecked; ++i)
    if (header_[i] != cfb::kSignature[i])
      return OLEERR_CORRUPT;
  le_ =
      (header_[cfb::kHdrByteOrder] | (header_[cfb::kHdrByteOrder + 1] << 8)) == cfb::kByteOrderMark;
  shift_ = get16(header_ + cfb::kHdrSectorShift);
  if ((shift_ != cfb::kSectorShiftV3 && shift_ != cfb::kSectorShiftV4) ||
      get16(header_ + cfb::kHdrMiniSectorShift) != cfb::kMiniSectorShift)
    return OLEERR_CORRUPT;
  ss_ = size_t{1} << shift_;
  perSector_ = ss_ / 4;
  cutoff_ = get32(header_ + cfb::kHdrMiniStreamCutoff);
  oldLimit_ = oldFileSize_ > ss_ ? ceilDiv(oldFileSize_ - ss_, ss_) : 0;

  // Every table sector lies in the file, which bounds every count below.
  const uint64_t sectors = oldLimit_;
  const uint32_t fatCount = get32(header_ + cfb::kHdrFatSectorCount);
  const uint32_t difatCount = get32(header_ + cfb::kHdrDifatSectorCount);
  if (fatCount == 0 || fatCount > sectors || difatCount > sectors)
    return OLEERR_CORRUPT;
  for (uint32_t i = 0; i < fatCount && i < cfb::kHeaderDifatEntries; ++i)
    fatSectors_.push_back(get32(header_ + cfb::kHdrDifat + 4 * i));
  uint32_t d = get32(header_ + cfb::kHdrFirstDifatSector);
  std::vector<uint8_t> image(ss_);
  for (uint32_t j = 0; j < difatCount && fatSectors_.size() < fatCount; ++j) {
    if (d >= sectors || !readAt(sectorPos(d), image.data(), ss_))
      return OLEERR_CORRUPT;
    difat_.push_back(d);
    oldDifat_.insert(oldDifat_.end(), image.begin(), image.end());
    for (size_t e = 0; e + 1 < perSector_ && fatSectors_.size() < fatCount; ++e)
      fatSectors_.push_back(get32(image.data() + 4 * e));
    d = get32(image.data() + 4 * (perSector_ - 1));
  }
  if (fatSectors_.size() != fatCount)
    return OLEERR_CORRUPT;
  for (uint32_t s : fatSectors_)
    if (s >= sectors)
      return OLEERR_CORRUPT;
  // Read straight into the table and decoded where it lies. Room for the FAT to grow is kept
  // (untouched memory until used), so that a change that adds a FAT sector does not copy it.
  fat_.reserve(fatCount * perSector_ + 64 * perSector_);
  fat_.resize(fatCount * perSector_);
  auto *raw = reinterpret_cast<uint8_t *>(fat_.data());
  if (!readSectors(fatSectors_, raw))
    return OLEERR_CORRUPT;
  const uint32_t probe = 1;
  uint8_t first = 0;
  std::memcpy(&first, &probe, 1);
  if ((first == 1) != le_)
    for (size_t i = 0; i < fat_.size(); ++i)
      fat_[i] = get32(raw + 4 * i);
  fatDirty_.assign(fatCount, 0);

  dirStart_ = get32(header_ + cfb::kHdrFirstDirSector);
  if (walkChain(dirStart_, &dirChain_) != 0 || dirChain_.empty())
    return OLEERR_CORRUPT;
  dir_.resize(dirChain_.size() * ss_);
  if (!readSectors(dirChain_, dir_.data()))
    return OLEERR_CORRUPT;
  if (type(0) != cfb::kTypeRoot || dir_.size() / kEntry > 0x7FFFFFFF)
    return OLEERR_CORRUPT;

  miniFatStart_ = get32(header_ + cfb::kHdrFirstMiniFatSector);
  if (miniFatStart_ < kDifSect) {
    if (walkChain(miniFatStart_, &miniFatChain_) != 0)
      return OLEERR_CORRUPT;
    oldMiniFatBytes_.resize(miniFatChain_.size() * ss_);
    if (!readSectors(miniFatChain_, oldMiniFatBytes_.data()))
      return OLEERR_CORRUPT;
    miniFat_.resize(miniFatChain_.size() * perSector_);
    for (size_t i = 0; i < miniFat_.size(); ++i)
      miniFat_[i] = get32(oldMiniFatBytes_.data() + 4 * i);
  }
  const uint64_t rootSize = entrySize(0);
  if (rootSize > 0 && walkChain(link(0, kStart), &miniChain_) != 0)
    return OLEERR_CORRUPT;
  miniUsed_ =
      std::min<uint64_t>(ceilDiv(rootSize, kMiniSize), miniChain_.size() * (ss_ / kMiniSize));

  oldFatSize_ = fat_.size();
  difatDirty_.assign(difat_.size(), 0);
  scanFree();
  findMisorderedTrees();
  oldFatSectors_ = fatSectors_;
  oldDifatSectors_ = difat_;
  oldDir_ = dir_;
  return 0;
}

// A storage whose children the stored tree holds out of the format's order (or twice under one
// name) hides entries from readers that descend it. Such trees are laid out anew by the next
// commit; trees in order stay byte for byte.
void OLEUpdate::findMisorderedTrees() {
  const int32_t count = entryCount();
  std::vector<uint8_t> seen(static_cast<size_t>(count), 0);
  std::vector<int32_t> stack;
  for (int32_t storage = 0; storage < count; ++storage) {
    if (!isStorage(storage))
      continue;
    int32_t previous = -1;
    Key previousKey{};
    bool ordered = true;
    stack.clear();
    uint32_t c = link(storage, kChild);
    for (;;) {
      while (c < static_cast<uint32_t>(count) && c != 0 && !seen[c] &&
             liveIndex(static_cast<int32_t>(c))) {
        seen[c] = 1;
        stack.push_back(static_cast<int32_t>(c));
        c = link(static_cast<int32_t>(c), kLeft);
      }
      if (stack.empty())
        break;
      const int32_t at = stack.back();
      stack.pop_back();
      if (previous >= 0 && compare(previousKey, at) >= 0)
        ordered = false;
      previous = at;
      previousKey = key(at);
      c = link(at, kRight);
    }
    if (!ordered)
      dirtyKids_.insert(storage);
  }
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
    if (type(i) == cfb::kTypeStream && entrySize(i) >= cutoff_ && start < inside &&
        fat_[start] == kNone)
      guard_.insert(start);
  }
}

// --- allocation ---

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

// --- streams ---

int32_t OLEUpdate::readMini(uint32_t start, uint64_t size, std::vector<uint8_t> *out) {
  out->assign(static_cast<size_t>(size), 0);
  const size_t perContainer = ss_ / kMiniSize;
  uint32_t m = start;
  for (size_t at = 0, steps = 0; at < size; at += kMiniSize, ++steps) {
    if (m >= miniFat_.size() || steps >= miniFat_.size() || m / perContainer >= miniChain_.size())
      return OLEERR_CORRUPT;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kMiniSize, size - at));
    if (!readSectorBytes(miniChain_[m / perContainer], (m % perContainer) * kMiniSize,
                         out->data() + at, n))
      return OLEERR_CORRUPT;
    m = miniFat_[m];
  }
  return 0;
}

int32_t OLEUpdate::stream(int32_t index, Stream **out) {
  auto it = streams_.find(index);
  if (it != streams_.end()) {
    *out = &it->second;
    return 0;
  }
  Stream s;
  const uint64_t size = entrySize(index);
  s.small = size < cutoff_;
  int32_t status = 0;
  if (s.small) {
    status = readMini(link(index, kStart), size, &s.bytes);
  } else {
    status = walkChain(link(index, kStart), &s.chain);
    if (status == 0 && s.chain.size() < ceilDiv(size, ss_))
      status = OLEERR_CORRUPT;
  }
  if (status != 0)
    return status;
  *out = &streams_.emplace(index, std::move(s)).first->second;
  return 0;
}

void OLEUpdate::freeMini(uint32_t start) {
  for (uint32_t m = start, steps = 0; m < miniFat_.size() && steps < miniFat_.size(); ++steps) {
    const uint32_t next = miniFat_[m];
    miniFat_[m] = kNone;
    m = next;
  }
}

int32_t OLEUpdate::writeLarge(int32_t index, Stream &s, uint64_t offset, const uint8_t *data,
                              size_t length) {
  uint32_t start = link(index, kStart);
  if (s.chain.empty())
    start = kEnd;
  int32_t status = 0;
  // Writes to neighbouring fresh sectors go out as one.
  uint64_t runPos = 0;
  const uint8_t *runData = nullptr;
  size_t runLen = 0;
  auto flushRun = [&]() {
    if (runLen > 0 && !writeAt(runPos, runData, runLen))
      status = OLEERR_WRITE;
    runLen = 0;
  };
  std::vector<uint8_t> image;
  uint64_t pos = offset;
  while (length > 0 && status == 0) {
    const size_t i = static_cast<size_t>(pos / ss_);
    const size_t inner = static_cast<size_t>(pos % ss_);
    const size_t n = std::min(ss_ - inner, length);
    uint32_t sector = 0;
    if (i >= s.chain.size()) {
      status = append(s.chain, &start, &sector);
    } else if (!fresh(s.chain[i])) {
      // A committed sector: its copy takes the change, the original stays for the old state.
      image.assign(ss_, 0);
      if (n < ss_ && !readSectorBytes(s.chain[i], 0, image.data(), ss_))
        status = OLEERR_CORRUPT;
      if (status == 0)
        status = relocate(s.chain, i, &start);
      if (status == 0) {
        std::memcpy(image.data() + inner, data, n);
        flushRun();
        if (status == 0 && !writeAt(sectorPos(s.chain[i]), image.data(), ss_))
          status = OLEERR_WRITE;
      }
      pos += n;
      data += n;
      length -= n;
      continue;
    } else {
      sector = s.chain[i];
    }
    if (status != 0)
      break;
    const uint64_t at = sectorPos(sector) + inner;
    if (runLen > 0 && at == runPos + runLen && data == runData + runLen && runLen < (1u << 24)) {
      runLen += n;
    } else {
      flushRun();
      runPos = at;
      runData = data;
      runLen = n;
    }
    pos += n;
    data += n;
    length -= n;
  }
  flushRun();
  setLink(index, kStart, start);
  if (pos > entrySize(index))
    setEntrySize(index, pos);
  return status;
}

int32_t OLEUpdate::read(int32_t index, uint64_t offset, void *buffer, int32_t length,
                        int32_t *got) {
  *got = 0;
  if (!liveIndex(index) || type(index) != cfb::kTypeStream || length < 0)
    return OLEERR_BADARG;
  Stream *s = nullptr;
  int32_t status = stream(index, &s);
  if (status != 0)
    return status;
  const uint64_t size = entrySize(index);
  if (offset >= size)
    return 0;
  const size_t n =
      static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(length), size - offset));
  auto *out = static_cast<uint8_t *>(buffer);
  if (s->small) {
    std::memcpy(out, s->bytes.data() + offset, n);
  } else {
    size_t done = 0;
    while (done < n) {
      const uint64_t pos = offset + done;
      size_t i = static_cast<size_t>(pos / ss_);
      const size_t inner = static_cast<size_t>(pos % ss_);
      size_t take = std::min(ss_ - inner, n - done);
      // Neighbouring sectors that no pending image holds are read at once.
      while (done + take < n && i + 1 < s->chain.size() && s->chain[i + 1] == s->chain[i] + 1 &&
             pending_.count(s->chain[i]) == 0 && pending_.count(s->chain[i + 1]) == 0 &&
             take < (1u << 24)) {
        take += std::min(ss_, n - done - take);
        ++i;
      }
      const size_t first = static_cast<size_t>(pos / ss_);
      if (!readSectorBytes(s->chain[first], inner, out + done, take))
        return OLEERR_CORRUPT;
      done += take;
    }
  }
  *got = static_cast<int32_t>(n);
  return 0;
}

int32_t OLEUpdate::write(int32_t index, uint64_t offset, const void *buffer, int32_t length) {
  if (!liveIndex(index) || type(index) != cfb::kTypeStream || length < 0 ||
      (buffer == nullptr && length > 0))
    return OLEERR_BADARG;
  const uint64_t end = offset + static_cast<uint64_t>(length);
  const uint64_t limit = shift_ == cfb::kSectorShiftV3 ? 0xFFFFFFFFu : (uint64_t{1} << 62);
  if (offset > limit || end > limit)
    return OLEERR_BADARG;
  Stream *s = nullptr;
  int32_t status = stream(index, &s);
  if (status != 0 || length == 0)
    return status;
  changed_ = true;
  if (offset > entrySize(index)) {
    status = setSize(index, offset);
    if (status != 0)
      return status;
  }
  const auto *data = static_cast<const uint8_t *>(buffer);
  if (s->small) {
    if (!s->dirty) {
      freeMini(link(index, kStart));
      setLink(index, kStart, kEnd);
      s->dirty = true;
    }
    if (end < cutoff_) {
      if (s->bytes.size() < end)
        s->bytes.resize(static_cast<size_t>(end), 0);
      std::memcpy(s->bytes.data() + offset, data, static_cast<size_t>(length));
      setEntrySize(index, s->bytes.size());
      return 0;
    }
    // Now past the cutoff: the bytes so far move into sectors of their own.
    std::vector<uint8_t> held = std::move(s->bytes);
    s->bytes.clear();
    s->small = false;
    s->dirty = false;
    s->chain.clear();
    setEntrySize(index, 0);
    status = writeLarge(index, *s, 0, held.data(), held.size());
    if (status != 0)
      return status;
  }
  return writeLarge(index, *s, offset, data, static_cast<size_t>(length));
}

int32_t OLEUpdate::setSize(int32_t index, uint64_t size) {
  if (!liveIndex(index) || type(index) != cfb::kTypeStream)
    return OLEERR_BADARG;
  Stream *s = nullptr;
  int32_t status = stream(index, &s);
  if (status != 0)
    return status;
  const uint64_t old = entrySize(index);
  if (size == old)
    return 0;
  changed_ = true;
  if (size > old) {
    static const uint8_t zeros[4096] = {};
    for (uint64_t at = old; at < size && status == 0;) {
      const auto n = static_cast<int32_t>(std::min<uint64_t>(sizeof zeros, size - at));
      status = write(index, at, zeros, n);
      at += static_cast<uint64_t>(n);
    }
    return status;
  }
  if (s->small) {
    if (!s->dirty) {
      freeMini(link(index, kStart));
      setLink(index, kStart, kEnd);
      s->dirty = true;
    }
    s->bytes.resize(static_cast<size_t>(size));
    setEntrySize(index, size);
    return 0;
  }
  if (size >= cutoff_) {
    const size_t keep = static_cast<size_t>(ceilDiv(size, ss_));
    freeChain(s->chain, keep);
    s->chain.resize(std::min(keep, s->chain.size()));
    setEntrySize(index, size);
    return 0;
  }
  // Below the cutoff the stream moves into the mini stream at commit.
  std::vector<uint8_t> held(static_cast<size_t>(size));
  int32_t got = 0;
  status = read(index, 0, held.data(), static_cast<int32_t>(size), &got);
  if (status != 0)
    return status;
  freeChain(s->chain, 0);
  s->chain.clear();
  s->small = true;
  s->dirty = true;
  s->bytes = std::move(held);
  setLink(index, kStart, kEnd);
  setEntrySize(index, size);
  return 0;
}

// The container sector k of the mini stream, ready to change: a copy when the committed state
// uses it, a new zeroed sector past its end.
int32_t OLEUpdate::miniImage(uint32_t k, uint8_t **image) {
  uint32_t start = link(0, kStart);
  if (miniChain_.empty())
    start = kEnd;
  int32_t status = 0;
  while (status == 0 && miniChain_.size() <= k) {
    uint32_t f = 0;
    status = append(miniChain_, &start, &f);
    if (status == 0)
      pending_[f].assign(ss_, 0);
  }
  if (status == 0 && !fresh(miniChain_[k])) {
    std::vector<uint8_t> copy(ss_);
    if (!readSectorBytes(miniChain_[k], 0, copy.data(), ss_))
      status = OLEERR_CORRUPT;
    if (status == 0)
      status = relocate(miniChain_, k, &start);
    if (status == 0)
      pending_[miniChain_[k]] = std::move(copy);
  }
  if (status == 0 && pending_.count(miniChain_[k]) == 0) {
    std::vector<uint8_t> copy(ss_);
    if (!readSectorBytes(miniChain_[k], 0, copy.data(), ss_))
      status = OLEERR_CORRUPT;
    pending_[miniChain_[k]] = std::move(copy);
  }
  setLink(0, kStart, start);
  if (status == 0)
    *image = pending_[miniChain_[k]].data();
  return status;
}

int32_t OLEUpdate::placeSmall(int32_t index, Stream &s) {
  s.dirty = false;
  if (s.bytes.empty()) {
    setLink(index, kStart, kEnd);
    return 0;
  }
  const size_t perContainer = ss_ / kMiniSize;
  const size_t count = static_cast<size_t>(ceilDiv(s.bytes.size(), kMiniSize));
  std::vector<uint32_t> taken;
  taken.reserve(count);
  while (taken.size() < count) {
    if (miniCursor_ >= miniFat_.size())
      miniFat_.resize(miniFat_.size() + perSector_, kNone);
    const uint32_t m = miniCursor_++;
    if (miniFat_[m] == kNone || m >= miniUsedAtStart_)
      taken.push_back(m);
  }
  for (size_t j = 0; j < count; ++j) {
    const uint32_t m = taken[j];
    miniFat_[m] = j + 1 < count ? taken[j + 1] : kEnd;
    uint8_t *image = nullptr;
    const int32_t status = miniImage(m / static_cast<uint32_t>(perContainer), &image);
    if (status != 0)
      return status;
    const size_t at = j * kMiniSize;
    const size_t n = std::min(kMiniSize, s.bytes.size() - at);
    uint8_t *dest = image + (m % perContainer) * kMiniSize;
    std::memcpy(dest, s.bytes.data() + at, n);
    std::memset(dest + n, 0, kMiniSize - n);
    miniUsed_ = std::max<uint64_t>(miniUsed_, uint64_t{m} + 1);
  }
  setLink(index, kStart, taken[0]);
  return 0;
}

// --- directory ---

int OLEUpdate::compare(int32_t a, int32_t b) const {
  uint16_t x[OLE_EXT_NAME_UNITS], y[OLE_EXT_NAME_UNITS];
  const size_t nx = nameUnits(a, x), ny = nameUnits(b, y);
  // The format's order: the shorter name first, then unit by unit upper-cased.
  if (nx != ny)
    return nx < ny ? -1 : 1;
  for (size_t i = 0; i < nx; ++i) {
    const uint16_t ux = upper(x[i]), uy = upper(y[i]);
    if (ux != uy)
      return ux < uy ? -1 : 1;
  }
  return 0;
}

// Read straight from the record: a descent compares one name against every entry on its path.
int OLEUpdate::compare(const Key &a, int32_t b) const {
  const uint8_t *r = rec(b);
  size_t limit = get16(r + cfb::kDirNameLength) / 2;
  if (limit > OLE_EXT_NAME_UNITS)
    limit = OLE_EXT_NAME_UNITS;
  size_t ny = 0;
  while (ny < limit && get16(r + 2 * ny) != 0)
    ++ny;
  if (a.length != ny)
    return a.length < ny ? -1 : 1;
  for (size_t i = 0; i < ny; ++i) {
    const uint16_t uy = upper(static_cast<uint16_t>(get16(r + 2 * i)));
    if (a.upper[i] != uy)
      return a.upper[i] < uy ? -1 : 1;
  }
  return 0;
}

// The children of a storage as its tree holds them, each once, links out of range ending their
// branch.
void OLEUpdate::children(int32_t storage, std::vector<int32_t> *out) const {
  out->clear();
  const int32_t count = entryCount();
  std::vector<uint8_t> seen(static_cast<size_t>(count), 0);
  std::vector<int32_t> stack;
  auto valid = [&](uint32_t i) {
    return i < static_cast<uint32_t>(count) && !seen[i] && liveIndex(static_cast<int32_t>(i)) &&
           i != 0;
  };
  seen[static_cast<size_t>(storage)] = 1;
  uint32_t c = link(storage, kChild);
  for (;;) {
    while (valid(c)) {
      seen[c] = 1;
      stack.push_back(static_cast<int32_t>(c));
      c = link(static_cast<int32_t>(c), kLeft);
    }
    if (stack.empty())
      break;
    const int32_t at = stack.back();
    stack.pop_back();
    out->push_back(at);
    c = link(at, kRight);
  }
}

bool OLEUpdate::Key::operator<(const Key &o) const {
  if (length != o.length)
    return length < o.length;
  for (uint32_t i = 0; i < length; ++i)
    if (upper[i] != o.upper[i])
      return upper[i] < o.upper[i];
  return index < o.index;
}

OLEUpdate::Key OLEUpdate::probe(const uint16_t *units, size_t count) const {
  Key k{};
  k.length = static_cast<uint32_t>(count);
  for (size_t i = 0; i < count; ++i)
    k.upper[i] = upper(units[i]);
  k.index = -1;
  return k;
}

OLEUpdate::Key OLEUpdate::key(int32_t index) const {
  uint16_t units[OLE_EXT_NAME_UNITS];
  Key k = probe(units, nameUnits(index, units));
  k.index = index;
  return k;
}

std::set<OLEUpdate::Key> *OLEUpdate::kids(int32_t storage) {
  auto it = kids_.find(storage);
  if (it != kids_.end())
    return &it->second;
  std::vector<int32_t> list;
  children(storage, &list);
  std::set<Key> &set = kids_[storage];
  // An ordered tree lists its children in order: each goes in at the end without a search.
  for (int32_t k : list)
    set.insert(set.end(), key(k));
  return &set;
}

int32_t OLEUpdate::findChild(int32_t storage, const uint16_t *units, size_t count, int32_t *index) {
  if (!isStorage(storage))
    return OLEERR_BADARG;
  const std::set<Key> *set = kids(storage);
  const Key p = probe(units, count);
  int32_t found = -1;
  for (auto it = set->lower_bound(p); it != set->end(); ++it) {
    if (it->length != p.length || std::memcmp(it->upper, p.upper, 2 * p.length) != 0)
      break;
    uint16_t name[OLE_EXT_NAME_UNITS];
    const size_t n = nameUnits(it->index, name);
    // An exact match is preferred among names the format takes for one.
    if (found < 0 || (n == count && std::memcmp(name, units, 2 * n) == 0))
      found = it->index;
  }
  if (found < 0)
    return OLEERR_NOTFOUND;
  *index = found;
  return 0;
}

int32_t OLEUpdate::listChildren(int32_t storage, std::vector<int32_t> *out) {
  if (!isStorage(storage))
    return OLEERR_BADARG;
  out->clear();
  for (const Key &k : *kids(storage))
    out->push_back(k.index);
  return 0;
}

// --- sibling trees changed in place ---
//
// A storage whose tree is in the format's order gets each new child by a red-black insertion and
// loses one by a red-black deletion, so a change touches the records on one path, not every
// sibling. The colours are kept as stored: a tree that is not a valid red-black one stays an
// ordered binary tree, whatever its balance. A storage whose tree is not in order is laid out anew
// at commit instead (dirtyKids_).

bool OLEUpdate::red(uint32_t e) const {
  return e < static_cast<uint32_t>(entryCount()) &&
         rec(static_cast<int32_t>(e))[cfb::kDirColor] == cfb::kColorRed;
}

void OLEUpdate::paint(uint32_t e, uint8_t colour) {
  if (e < static_cast<uint32_t>(entryCount()))
    rec(static_cast<int32_t>(e))[cfb::kDirColor] = colour;
}

// Puts next where old hangs under parent (-1: at the top of storage's tree).
void OLEUpdate::hang(int32_t storage, int32_t parent, uint32_t old, uint32_t next) {
  if (parent < 0)
    setLink(storage, kChild, next);
  else if (link(parent, kLeft) == old)
    setLink(parent, kLeft, next);
  else
    setLink(parent, kRight, next);
}

// Rotates the subtree at n (under parent) left or right; returns the new top.
uint32_t OLEUpdate::rotate(int32_t storage, int32_t parent, int32_t n, bool left) {
  const int near = left ? kRight : kLeft, far = left ? kLeft : kRight;
  const uint32_t r = link(n, near);
  setLink(n, near, link(static_cast<int32_t>(r), far));
  setLink(static_cast<int32_t>(r), far, static_cast<uint32_t>(n));
  hang(storage, parent, static_cast<uint32_t>(n), r);
  return r;
}

// The entries from the top of storage's tree down to the one where name x belongs: a leaf's
// parent for a new name (found false), or the entry itself (found true). Bounded by the entries.
bool OLEUpdate::descend(int32_t storage, int32_t x, std::vector<int32_t> *path) const {
  path->clear();
  const uint32_t count = static_cast<uint32_t>(entryCount());
  // x's name is upper-cased once for the whole path.
  const Key kx = key(x);
  for (uint32_t at = link(storage, kChild); at < count && path->size() < count;) {
    path->push_back(static_cast<int32_t>(at));
    if (static_cast<int32_t>(at) == x)
      return true;
    at = link(static_cast<int32_t>(at), compare(kx, static_cast<int32_t>(at)) < 0 ? kLeft : kRight);
  }
  return false;
}

void OLEUpdate::treeInsert(int32_t storage, int32_t x) {
  if (dirtyKids_.count(storage) != 0)
    return;
  std::vector<int32_t> path;
  if (descend(storage, x, &path) || path.size() >= static_cast<size_t>(entryCount())) {
    dirtyKids_.insert(storage); // not the ordered tree it seemed: lay it out anew
    return;
  }
  setLink(x, kLeft, kNone);
  setLink(x, kRight, kNone);
  paint(static_cast<uint32_t>(x), cfb::kColorRed);
  if (path.empty()) {
    setLink(storage, kChild, static_cast<uint32_t>(x));
  } else {
    const int32_t p = path.back();
    setLink(p, compare(key(x), p) < 0 ? kLeft : kRight, static_cast<uint32_t>(x));
  }
  path.push_back(x);
  // path[i] is the red entry whose parent may be red too.
  size_t i = path.size() - 1;
  while (i >= 2 && red(static_cast<uint32_t>(path[i - 1]))) {
    const int32_t p = path[i - 1], g = path[i - 2];
    const int32_t gg = i >= 3 ? path[i - 3] : -1;
    const bool leftSide = link(g, kLeft) == static_cast<uint32_t>(p);
    const uint32_t uncle = link(g, leftSide ? kRight : kLeft);
    if (red(uncle)) {
      paint(static_cast<uint32_t>(p), cfb::kColorBlack);
      paint(uncle, cfb::kColorBlack);
      paint(static_cast<uint32_t>(g), cfb::kColorRed);
      i -= 2;
      continue;
    }
    int32_t top = p;
    if (link(p, leftSide ? kRight : kLeft) == static_cast<uint32_t>(path[i]))
      top = static_cast<int32_t>(rotate(storage, g, p, leftSide));
    rotate(storage, gg, g, !leftSide);
    paint(static_cast<uint32_t>(top), cfb::kColorBlack);
    paint(static_cast<uint32_t>(g), cfb::kColorRed);
    break;
  }
  paint(link(storage, kChild), cfb::kColorBlack);
}

void OLEUpdate::treeDelete(int32_t storage, int32_t z) {
  if (dirtyKids_.count(storage) != 0)
    return;
  std::vector<int32_t> path;
  if (!descend(storage, z, &path)) {
    dirtyKids_.insert(storage);
    return;
  }
  path.pop_back(); // z's ancestors
  const uint32_t count = static_cast<uint32_t>(entryCount());
  const int32_t zParent = path.empty() ? -1 : path.back();
  uint32_t x = kNone;   // what takes the removed place
  int32_t xParent = -1; // its parent (-1: the top)
  bool removedRed = red(static_cast<uint32_t>(z));
  const uint32_t zl = link(z, kLeft), zr = link(z, kRight);
  if (zl >= count || zr >= count) {
    x = zl < count ? zl : zr;
    hang(storage, zParent, static_cast<uint32_t>(z), x);
    xParent = zParent;
  } else {
    // The successor y, the leftmost of z's right subtree, takes z's place and colour.
    std::vector<int32_t> below{static_cast<int32_t>(zr)};
    while (link(below.back(), kLeft) < count && below.size() < count)
      below.push_back(static_cast<int32_t>(link(below.back(), kLeft)));
    const int32_t y = below.back();
    removedRed = red(static_cast<uint32_t>(y));
    x = link(y, kRight);
    if (y == static_cast<int32_t>(zr)) {
      xParent = y;
    } else {
      xParent = below[below.size() - 2];
      setLink(xParent, kLeft, x);
      setLink(y, kRight, zr);
    }
    setLink(y, kLeft, zl);
    hang(storage, zParent, static_cast<uint32_t>(z), static_cast<uint32_t>(y));
    paint(static_cast<uint32_t>(y), rec(z)[cfb::kDirColor]);
    // The path down to x's parent now runs through y in z's place, then down z's old right
    // subtree to y's old parent.
    path.push_back(y);
    for (size_t k = 0; k + 1 < below.size(); ++k)
      path.push_back(below[k]);
  }
  setLink(z, kLeft, kNone);
  setLink(z, kRight, kNone);
  if (removedRed)
    return;
  // path ends with xParent (or is empty when x is at the top).
  while (xParent >= 0 && !red(x)) {
    const bool leftSide = link(xParent, kLeft) == x;
    const int32_t grand = path.size() >= 2 ? path[path.size() - 2] : -1;
    uint32_t w = link(xParent, leftSide ? kRight : kLeft);
    if (w >= count)
      break; // not a valid red-black tree: order is all that is kept
    if (red(w)) {
      paint(w, cfb::kColorBlack);
      paint(static_cast<uint32_t>(xParent), cfb::kColorRed);
      rotate(storage, grand, xParent, leftSide);
      path.insert(path.end() - 1, static_cast<int32_t>(w));
      w = link(xParent, leftSide ? kRight : kLeft);
      if (w >= count)
        break;
    }
    const uint32_t nearChild = link(static_cast<int32_t>(w), leftSide ? kLeft : kRight);
    const uint32_t farChild = link(static_cast<int32_t>(w), leftSide ? kRight : kLeft);
    if (!red(nearChild) && !red(farChild)) {
      paint(w, cfb::kColorRed);
      x = static_cast<uint32_t>(xParent);
      path.pop_back();
      xParent = path.empty() ? -1 : path.back();
      continue;
    }
    if (!red(farChild)) {
      paint(nearChild, cfb::kColorBlack);
      paint(w, cfb::kColorRed);
      rotate(storage, xParent, static_cast<int32_t>(w), !leftSide);
      w = link(xParent, leftSide ? kRight : kLeft);
    }
    const int32_t g2 = path.size() >= 2 ? path[path.size() - 2] : -1;
    paint(w, rec(xParent)[cfb::kDirColor]);
    paint(static_cast<uint32_t>(xParent), cfb::kColorBlack);
    paint(link(static_cast<int32_t>(w), leftSide ? kRight : kLeft), cfb::kColorBlack);
    rotate(storage, g2, xParent, leftSide);
    x = link(storage, kChild);
    xParent = -1;
  }
  paint(x, cfb::kColorBlack);
}

// Lays the children (in the format's order) out as a balanced tree, coloured red-black: the levels
// that are full are black, the partial last level red.
void OLEUpdate::rebuild(int32_t storage, const std::vector<int32_t> &list) {
  size_t full = 0;
  while ((size_t{2} << full) - 1 <= list.size())
    ++full;
  struct Builder {
    OLEUpdate *u;
    const std::vector<int32_t> &k;
    size_t full;
    uint32_t build(size_t lo, size_t hi, size_t depth) {
      if (lo >= hi)
        return kNone;
      const size_t mid = lo + (hi - lo) / 2;
      const int32_t e = k[mid];
      u->setLink(e, kLeft, build(lo, mid, depth + 1));
      u->setLink(e, kRight, build(mid + 1, hi, depth + 1));
      u->rec(e)[cfb::kDirColor] = depth < full ? cfb::kColorBlack : cfb::kColorRed;
      return static_cast<uint32_t>(e);
    }
  } builder{this, list, full};
  setLink(storage, kChild, builder.build(0, list.size(), 0));
}

void OLEUpdate::clearEntry(int32_t index) {
  uint8_t *r = rec(index);
  std::memset(r, 0, kEntry);
  put32(r + kLeft, kNone);
  put32(r + kRight, kNone);
  put32(r + kChild, kNone);
}

int32_t OLEUpdate::freeEntry(int32_t *index) {
  const int32_t count = entryCount();
  for (int32_t i = freeHint_ < 1 ? 1 : freeHint_; i < count; ++i) {
    if (type(i) == cfb::kTypeEmpty) {
      freeHint_ = i + 1;
      *index = i;
      return 0;
    }
  }
  if (count > 0x7FFFFFFF - static_cast<int32_t>(ss_ / kEntry))
    return OLEERR_NOMEMORY;
  dir_.resize(dir_.size() + ss_, 0);
  for (int32_t i = count; i < entryCount(); ++i)
    clearEntry(i);
  freeHint_ = count + 1;
  *index = count;
  return 0;
}

// True when index lies in the subtree under top (top included).
bool OLEUpdate::under(int32_t top, int32_t index) const {
  std::vector<int32_t> work{top}, list;
  std::vector<uint8_t> seen(static_cast<size_t>(entryCount()), 0);
  while (!work.empty()) {
    const int32_t at = work.back();
    work.pop_back();
    if (at == index)
      return true;
    if (seen[static_cast<size_t>(at)] || !isStorage(at))
      continue;
    seen[static_cast<size_t>(at)] = 1;
    auto it = kids_.find(at);
    if (it != kids_.end()) {
      for (const Key &k : it->second)
        work.push_back(k.index);
    } else {
      children(at, &list);
      work.insert(work.end(), list.begin(), list.end());
    }
  }
  return false;
}

int32_t OLEUpdate::create(int32_t parent, const uint16_t *units, size_t count, int32_t type,
                          int32_t *index) {
  if (count < 1 || count > cfb::kDirMaxNameUnits ||
      (type != cfb::kTypeStorage && type != cfb::kTypeStream))
    return OLEERR_BADARG;
  if (!isStorage(parent))
    return OLEERR_BADSTATE;
  int32_t existing = 0;
  if (findChild(parent, units, count, &existing) == 0)
    return OLEERR_BADSTATE;
  int32_t at = 0;
  int32_t status = freeEntry(&at);
  if (status != 0)
    return status;
  changed_ = true;
  clearEntry(at);
  uint8_t *r = rec(at);
  for (size_t i = 0; i < count; ++i)
    put16(r + 2 * i, units[i]);
  put16(r + cfb::kDirNameLength, static_cast<uint32_t>(2 * (count + 1)));
  r[cfb::kDirType] = static_cast<uint8_t>(type);
  r[cfb::kDirColor] = cfb::kColorBlack;
  put32(r + kStart, kEnd);
  streams_.erase(at);
  kids(parent)->insert(key(at));
  treeInsert(parent, at);
  *index = at;
  return 0;
}

int32_t OLEUpdate::remove(int32_t parent, int32_t index) {
  if (!isStorage(parent) || !liveIndex(index) || index == 0)
    return OLEERR_BADARG;
  std::set<Key> *set = kids(parent);
  if (set->erase(key(index)) == 0)
    return OLEERR_NOTFOUND;
  changed_ = true;
  treeDelete(parent, index);
  // Everything under the entry goes; bounded by the entries, each taken once (a stream alone
  // needs no walk).
  std::vector<int32_t> work{index}, list;
  std::vector<uint8_t> seen(isStorage(index) ? static_cast<size_t>(entryCount()) : 1, 0);
  while (!work.empty()) {
    const int32_t at = work.back();
    work.pop_back();
    const size_t mark = seen.size() == 1 ? 0 : static_cast<size_t>(at);
    if (seen[mark] || !liveIndex(at) || at == 0)
      continue;
    seen[mark] = 1;
    if (isStorage(at)) {
      listChildren(at, &list);
      work.insert(work.end(), list.begin(), list.end());
      kids_.erase(at);
      dirtyKids_.erase(at);
    } else {
      // The stream's sectors go free; its bytes are not read.
      auto it = streams_.find(at);
      if (it != streams_.end() && !it->second.small) {
        freeChain(it->second.chain, 0);
      } else if (it == streams_.end() && entrySize(at) >= cutoff_) {
        std::vector<uint32_t> chain;
        if (walkChain(link(at, kStart), &chain) == 0)
          freeChain(chain, 0);
      } else if (it == streams_.end() || !it->second.dirty) {
        freeMini(link(at, kStart));
      }
      streams_.erase(at);
    }
    clearEntry(at);
    if (at < freeHint_)
      freeHint_ = at;
  }
  return 0;
}

int32_t OLEUpdate::move(int32_t oldParent, int32_t index, int32_t parent, const uint16_t *units,
                        size_t count) {
  if (count < 1 || count > cfb::kDirMaxNameUnits || !liveIndex(index) || index == 0 ||
      !isStorage(oldParent))
    return OLEERR_BADARG;
  if (!isStorage(parent) || under(index, parent))
    return OLEERR_BADSTATE;
  int32_t existing = -1;
  if (findChild(parent, units, count, &existing) == 0 && existing != index)
    return OLEERR_BADSTATE;
  std::set<Key> *from = kids(oldParent);
  if (from->erase(key(index)) == 0)
    return OLEERR_NOTFOUND;
  changed_ = true;
  treeDelete(oldParent, index);
  uint8_t *r = rec(index);
  std::memset(r, 0, cfb::kDirNameBytes);
  for (size_t i = 0; i < count; ++i)
    put16(r + 2 * i, units[i]);
  put16(r + cfb::kDirNameLength, static_cast<uint32_t>(2 * (count + 1)));
  kids(parent)->insert(key(index));
  treeInsert(parent, index);
  return 0;
}

int32_t OLEUpdate::setMeta(int32_t index, const OLEEntryMeta &meta, int32_t fields) {
  if (!liveIndex(index))
    return OLEERR_BADARG;
  changed_ = true;
  uint8_t *r = rec(index);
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

int32_t OLEUpdate::entryInfo(int32_t index, OLEEntryInfo *info) const {
  if (index < 0 || index >= entryCount())
    return OLEERR_BADARG;
  std::memset(info, 0, sizeof *info);
  const uint8_t *r = rec(index);
  for (int i = 0; i < OLE_EXT_NAME_UNITS; ++i)
    info->nameUnits[i] = static_cast<uint16_t>(get16(r + 2 * i));
  uint16_t units[OLE_EXT_NAME_UNITS];
  const size_t n = nameUnits(index, units);
  info->nameUnitCount = static_cast<uint32_t>(n);
  info->nameLength = get16(r + cfb::kDirNameLength);
  cfb::utf16ToUtf8(units, n, info->name, sizeof info->name);
  info->type = r[cfb::kDirType];
  info->color = r[cfb::kDirColor];
  info->left = static_cast<int32_t>(get32(r + kLeft));
  info->right = static_cast<int32_t>(get32(r + kRight));
  info->child = static_cast<int32_t>(get32(r + kChild));
  info->startSector = static_cast<int32_t>(get32(r + kStart));
  info->size = get32(r + cfb::kDirSizeLow) | (uint64_t{get32(r + cfb::kDirSizeHigh)} << 32);
  info->creationTime =
      get32(r + cfb::kDirCreationTime) | (uint64_t{get32(r + cfb::kDirCreationTime + 4)} << 32);
  info->modifiedTime =
      get32(r + cfb::kDirModifiedTime) | (uint64_t{get32(r + cfb::kDirModifiedTime + 4)} << 32);
  std::memcpy(info->clsid, r + cfb::kDirClsid, sizeof info->clsid);
  info->stateBits = get32(r + cfb::kDirStateBits);
  return 0;
}

// --- commit ---

// Sends a table's new image to fresh sectors: sectors whose bytes differ from the committed image
// are copied, new ones appended; unchanged ones stay where they are.
int32_t OLEUpdate::placeTable(std::vector<uint32_t> &chain, const uint8_t *data, size_t bytes,
                              const std::vector<uint8_t> &old, uint32_t *start) {
  const size_t count = bytes / ss_;
  pending_.reserve(pending_.size() + count);
  for (size_t j = 0; j < count; ++j) {
    const uint8_t *slice = data + j * ss_;
    int32_t status = 0;
    if (j < chain.size()) {
      if ((j + 1) * ss_ <= old.size() && std::memcmp(old.data() + j * ss_, slice, ss_) == 0)
        continue;
      if (!fresh(chain[j]))
        status = relocate(chain, j, start);
    } else {
      uint32_t f = 0;
      status = append(chain, start, &f);
    }
    if (status != 0)
      return status;
    pending_[chain[j]].assign(slice, slice + ss_);
  }
  return 0;
}

// The DIFAT sector j as the new FAT list has it, on the committed image where there is one.
void OLEUpdate::difatImage(size_t j, uint8_t *out) const {
  const size_t entries = perSector_ - 1;
  if ((j + 1) * ss_ <= oldDifat_.size())
    std::memcpy(out, oldDifat_.data() + j * ss_, ss_);
  else
    for (size_t e = 0; e < perSector_; ++e)
      put32(out + 4 * e, kNone);
  for (size_t e = 0; e < entries; ++e) {
    const size_t k = cfb::kHeaderDifatEntries + j * entries + e;
    if (k < fatSectors_.size())
      put32(out + 4 * e, fatSectors_[k]);
  }
  if (j + 1 < difat_.size())
    put32(out + 4 * entries, difat_[j + 1]);
  else if ((j + 1) * ss_ > oldDifat_.size())
    put32(out + 4 * entries, kEnd);
}

// Moves every FAT and DIFAT sector that changes off its committed place. Each move changes FAT
// entries (and may need a FAT sector more), so this runs until nothing moves; a sector moves at
// most once, which bounds it.
int32_t OLEUpdate::settleFat() {
  std::vector<uint8_t> image(ss_);
  for (bool moved = true; moved;) {
    moved = false;
    for (size_t k = 0; k < fatSectors_.size(); ++k) {
      if (!fatDirty_[k] || fresh(fatSectors_[k]))
        continue;
      uint32_t f = 0;
      const int32_t status = allocate(&f);
      if (status != 0)
        return status;
      setFat(f, kFatSect);
      setFat(fatSectors_[k], kNone);
      fatSectors_[k] = f;
      markDifat(k);
      moved = true;
    }
    for (size_t j = 0; j < difat_.size(); ++j) {
      if (!difatDirty_[j] || fresh(difat_[j]))
        continue;
      difatImage(j, image.data());
      if ((j + 1) * ss_ <= oldDifat_.size() &&
          std::memcmp(image.data(), oldDifat_.data() + j * ss_, ss_) == 0)
        continue;
      uint32_t f = 0;
      const int32_t status = allocate(&f);
      if (status != 0)
        return status;
      setFat(f, kDifSect);
      setFat(difat_[j], kNone);
      difat_[j] = f;
      if (j > 0)
        difatDirty_[j - 1] = 1; // its link to this one
      moved = true;
    }
  }
  return 0;
}

int32_t OLEUpdate::commit() {
  if (!changed_)
    return 0;
  int32_t status = 0;
  // Small streams into the mini stream.
  miniCursor_ = 0;
  miniUsedAtStart_ = miniUsed_;
  for (auto &[index, s] : streams_)
    if (status == 0 && s.small && s.dirty)
      status = placeSmall(index, s);
  if (status != 0)
    return status;
  const uint64_t miniBytes = miniUsed_ * kMiniSize;
  if (miniBytes > entrySize(0))
    setEntrySize(0, miniBytes);

  for (int32_t storage : dirtyKids_) {
    std::vector<int32_t> list;
    listChildren(storage, &list);
    rebuild(storage, list);
  }
  dirtyKids_.clear();

  // The mini FAT and the directory, sector by sector against their committed images.
  std::vector<uint8_t> miniFatBytes(miniFat_.size() * 4);
  for (size_t i = 0; i < miniFat_.size(); ++i)
    put32(miniFatBytes.data() + 4 * i, miniFat_[i]);
  uint32_t miniFatStart = miniFatChain_.empty() ? kEnd : miniFatStart_;
  status = placeTable(miniFatChain_, miniFatBytes.data(), miniFatBytes.size(), oldMiniFatBytes_,
                      &miniFatStart);
  if (status == 0)
    status = placeTable(dirChain_, dir_.data(), dir_.size(), oldDir_, &dirStart_);
  if (status == 0)
    status = settleFat();
  if (status != 0)
    return status;
  if (!miniFatChain_.empty())
    miniFatStart_ = miniFatStart;

  // Everything goes to fresh sectors first, in file order.
  std::vector<uint32_t> order;
  order.reserve(pending_.size());
  for (const auto &p : pending_)
    order.push_back(p.first);
  std::sort(order.begin(), order.end());
  bool ok = true;
  // Neighbouring sectors go out in one write.
  std::vector<uint8_t> run;
  for (size_t i = 0; i < order.size() && ok;) {
    size_t j = i + 1;
    while (j < order.size() && order[j] == order[j - 1] + 1 && j - i < 2048)
      ++j;
    run.resize((j - i) * ss_);
    for (size_t k = i; k < j; ++k)
      std::memcpy(run.data() + (k - i) * ss_, pending_[order[k]].data(), ss_);
    ok = writeAt(sectorPos(order[i]), run.data(), run.size());
    i = j;
  }
  std::vector<uint8_t> image(ss_);
  for (size_t k = 0; k < fatSectors_.size() && ok; ++k) {
    if (!fatDirty_[k])
      continue;
    for (size_t e = 0; e < perSector_; ++e)
      put32(image.data() + 4 * e, fat_[k * perSector_ + e]);
    ok = writeAt(sectorPos(fatSectors_[k]), image.data(), ss_);
  }
  for (size_t j = 0; j < difat_.size() && ok; ++j) {
    if (!difatDirty_[j] || !fresh(difat_[j]))
      continue;
    difatImage(j, image.data());
    ok = writeAt(sectorPos(difat_[j]), image.data(), ss_);
  }
  // The last sector in use is whole, so that the file ends on a sector boundary.
  const uint64_t end = cursor_ > 0 ? sectorPos(cursor_ - 1) + ss_ : 0;
  const int64_t have = io_->size(io_);
  if (ok && have >= 0 && static_cast<uint64_t>(have) < end) {
    std::vector<uint8_t> zeros(
        static_cast<size_t>(std::min<uint64_t>(end - static_cast<uint64_t>(have), 1u << 20)));
    for (uint64_t at = static_cast<uint64_t>(have); ok && at < end;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), end - at));
      ok = writeAt(at, zeros.data(), n);
      at += n;
    }
  }
  if (!ok)
    return OLEERR_WRITE;

  uint8_t header[cfb::kHeaderSize];
  std::memcpy(header, header_, sizeof header);
  put32(header + cfb::kHdrFatSectorCount, static_cast<uint32_t>(fatSectors_.size()));
  put32(header + cfb::kHdrFirstDirSector, dirStart_);
  if (shift_ == cfb::kSectorShiftV4)
    put32(header + cfb::kHdrDirSectorCount, static_cast<uint32_t>(dirChain_.size()));
  if (!miniFatChain_.empty()) {
    put32(header + cfb::kHdrFirstMiniFatSector, miniFatStart_);
    put32(header + cfb::kHdrMiniFatSectorCount, static_cast<uint32_t>(miniFatChain_.size()));
  }
  if (!difat_.empty() || !oldDifatSectors_.empty()) {
    put32(header + cfb::kHdrFirstDifatSector, difat_.empty() ? kEnd : difat_[0]);
    put32(header + cfb::kHdrDifatSectorCount, static_cast<uint32_t>(difat_.size()));
  }
  for (size_t i = 0; i < cfb::kHeaderDifatEntries && i < fatSectors_.size(); ++i)
    put32(header + cfb::kHdrDifat + 4 * i, fatSectors_[i]);
  if (io_->flush(io_) == 0 || !writeAt(0, header, sizeof header) || io_->flush(io_) == 0)
    return OLEERR_WRITE;

  // The new state is the committed one: what this change freed may be used by the next.
  std::memcpy(header_, header, sizeof header);
  const int64_t size = io_->size(io_);
  oldFileSize_ = size > 0 ? static_cast<uint64_t>(size) : end;
  oldLimit_ = oldFileSize_ > ss_ ? ceilDiv(oldFileSize_ - ss_, ss_) : 0;
  oldValue_.clear();
  oldFatSize_ = fat_.size();
  rescan_ = true; // at the next allocation
  oldFatSectors_ = fatSectors_;
  oldDifatSectors_ = difat_;
  oldDifat_.resize(difat_.size() * ss_);
  for (size_t j = 0; j < difat_.size(); ++j)
    if (difatDirty_[j]) {
      difatImage(j, image.data());
      std::memcpy(oldDifat_.data() + j * ss_, image.data(), ss_);
    }
  std::fill(difatDirty_.begin(), difatDirty_.end(), 0);
  oldDir_ = dir_;
  oldMiniFatBytes_ = std::move(miniFatBytes);
  std::fill(fatDirty_.begin(), fatDirty_.end(), 0);
  pending_.clear();
  cursor_ = 0;
  changed_ = false;
  return 0;
}
