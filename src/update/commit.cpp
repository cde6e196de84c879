// The commit: small streams into the mini stream, the changed table and directory sectors to
// fresh sectors, then flush, the header in one write, flush.
#include "update/update.h"

#include "format/compound_file.h"

#include <algorithm>
#include <cstring>

using namespace update;

namespace {

uint64_t ceilDiv(uint64_t a, uint64_t b) {
  return (a + b - 1) / b;
}

} // namespace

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

// Everything but the header, to fresh sectors in file order; the file then ends on a sector
// boundary.
bool OLEUpdate::writePending() {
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
  return ok;
}

void OLEUpdate::makeHeader(uint8_t *header) const {
  std::memcpy(header, header_, cfb::kHeaderSize);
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
}

// The new state is the committed one: what this change freed may be used by the next.
void OLEUpdate::settle(const uint8_t *header) {
  std::memcpy(header_, header, cfb::kHeaderSize);
  const uint64_t end = cursor_ > 0 ? sectorPos(cursor_ - 1) + ss_ : 0;
  const int64_t size = io_->size(io_);
  oldFileSize_ = size > 0 ? static_cast<uint64_t>(size) : end;
  oldLimit_ = oldFileSize_ > ss_ ? ceilDiv(oldFileSize_ - ss_, ss_) : 0;
  oldFat_.assign(fatSectors_.size(), {});
  taken_.assign(fat_.size(), false);
  spare_.clear();
  oldFatSize_ = fat_.size();
  rescan_ = true; // at the next allocation
  oldFatSectors_ = fatSectors_;
  oldDifatSectors_ = difat_;
  std::vector<uint8_t> image(ss_);
  oldDifat_.resize(difat_.size() * ss_);
  for (size_t j = 0; j < difat_.size(); ++j)
    if (difatDirty_[j]) {
      difatImage(j, image.data());
      std::memcpy(oldDifat_.data() + j * ss_, image.data(), ss_);
    }
  std::fill(difatDirty_.begin(), difatDirty_.end(), 0);
  oldDir_ = dir_.bytes;
  oldMiniFatBytes_ = std::move(miniFatBytes_);
  miniFatBytes_.clear();
  std::fill(fatDirty_.begin(), fatDirty_.end(), 0);
  pending_.clear();
  cursor_ = 0;
  changed_ = false;
}

// Small streams into the mini stream, then the mini FAT and the directory, sector by sector
// against their committed images, then the FAT and DIFAT sectors that change.
int32_t OLEUpdate::placeAll() {
  int32_t status = placeSmallStreams();
  if (status != 0)
    return status;
  tree_.layOut();
  miniFatBytes_.resize(miniFat_.size() * 4);
  for (size_t i = 0; i < miniFat_.size(); ++i)
    put32(miniFatBytes_.data() + 4 * i, miniFat_[i]);
  uint32_t miniFatStart = miniFatChain_.empty() ? kEnd : miniFatStart_;
  status = placeTable(miniFatChain_, miniFatBytes_.data(), miniFatBytes_.size(), oldMiniFatBytes_,
                      &miniFatStart);
  if (status == 0)
    status = placeTable(dirChain_, dir_.bytes.data(), dir_.bytes.size(), oldDir_, &dirStart_);
  if (status == 0)
    status = settleFat();
  if (status == 0 && !miniFatChain_.empty())
    miniFatStart_ = miniFatStart;
  return status;
}

void OLEUpdate::abandon() {
  if (OLE_IO64_HAS_SLOT(io_, truncate)) {
    const int64_t size = io_->size(io_);
    if (size > static_cast<int64_t>(oldFileSize_))
      io_->truncate(io_, static_cast<int64_t>(oldFileSize_));
  }
}

int32_t OLEUpdate::commit() {
  if (!changed_)
    return 0;
  placingTables_ = true;
  int32_t status = placeAll();
  placingTables_ = false;
  if (status != 0)
    return status;
  if (!writePending()) {
    abandon();
    return OLEERR_WRITE;
  }
  uint8_t header[cfb::kHeaderSize];
  makeHeader(header);
  status = verifyPending(header);
  if (status != 0) {
    abandon();
    return status;
  }
  if (io_->flush(io_) == 0) {
    abandon();
    return OLEERR_WRITE;
  }
  // From the header write on, the file may hold the new state: nothing is cut off any more.
  uncertain_ = true;
  if (!writeAt(0, header, sizeof header) || io_->flush(io_) == 0)
    return OLEERR_WRITE;
  uncertain_ = false;
  settle(header);
  return 0;
}
