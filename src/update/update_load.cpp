// Opening a file for change: the committed header, FAT, mini FAT and directory, and the I/O at
// 64-bit offsets every room uses.
#include "update/update.h"

#include "format/compound_file.h"

#include <algorithm>
#include <cstring>
#include <new>

using namespace update;

namespace {

constexpr size_t kMiniSize = size_t{1} << cfb::kMiniSectorShift;
constexpr int32_t kIoChunk = 1 << 30;

uint64_t ceilDiv(uint64_t a, uint64_t b) {
  return (a + b - 1) / b;
}

} // namespace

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
  dir_.le =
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
  if ((first == 1) != dir_.le)
    for (size_t i = 0; i < fat_.size(); ++i)
      fat_[i] = get32(raw + 4 * i);
  fatDirty_.assign(fatCount, 0);

  dirStart_ = get32(header_ + cfb::kHdrFirstDirSector);
  if (walkChain(dirStart_, &dirChain_) != 0 || dirChain_.empty())
    return OLEERR_CORRUPT;
  dir_.bytes.resize(dirChain_.size() * ss_);
  if (!readSectors(dirChain_, dir_.bytes.data()))
    return OLEERR_CORRUPT;
  if (dir_.type(0) != cfb::kTypeRoot || dir_.bytes.size() / kEntry > 0x7FFFFFFF)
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
  tree_.findMisordered();
  oldFatSectors_ = fatSectors_;
  oldDifatSectors_ = difat_;
  oldDir_ = dir_.bytes;
  return 0;
}
