// Opening a file for change: the committed header, FAT, mini FAT and directory, and the I/O at
// 64-bit offsets every room uses.
#include "update/update.h"

#include "format/compound_file.h"
#include "reader/file_model.h"
#include "update/refusal.h"

#include <algorithm>
#include <cstdio>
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

bool OLEUpdate::readSectorBytes(uint32_t sector, size_t offset, void *buffer, size_t length) {
  auto it = pending_.find(sector);
  if (it != pending_.end()) {
    std::memcpy(buffer, it->second.data() + offset, length);
    return true;
  }
  return readAt(sectorPos(sector) + offset, buffer, length);
}

// --- opening ---

int32_t OLEUpdate::open(OLEIo64 *io, int32_t waitMs, OLEUpdate **out, char *why, size_t size) {
  if (io == nullptr || out == nullptr || (why == nullptr && size > 0))
    return OLEERR_BADARG;
  *out = nullptr;
  if (size > 0)
    why[0] = '\0';
  if (!OLE_IO64_HAS_SLOT(io, read) || !OLE_IO64_HAS_SLOT(io, write) ||
      !OLE_IO64_HAS_SLOT(io, seek) || !OLE_IO64_HAS_SLOT(io, size) || !OLE_IO64_HAS_SLOT(io, flush))
    return OLEERR_BADARG;
  auto *u = new (std::nothrow) OLEUpdate;
  if (u == nullptr)
    return OLEERR_NOMEMORY;
  u->io_ = io;
  int32_t status = OLEERR_NOMEMORY;
  try {
    status = u->begin(waitMs);
  } catch (const std::bad_alloc &) {
    status = OLEERR_NOMEMORY;
  }
  if (status != 0) {
    if (size > 0)
      std::snprintf(why, size, "%s", u->message_.c_str());
    delete u;
    return status;
  }
  u->opened_ = true;
  *out = u;
  return 0;
}

// The hold first, so that nothing is read of a file another change is writing; then the
// committed state; then the check that refuses damaged files.
int32_t OLEUpdate::begin(int32_t waitMs) {
  if (OLE_IO64_HAS_SLOT(io_, lock)) {
    const int32_t status = io_->lock(io_, OLE_IO64_LOCK, waitMs);
    if (status == OLEERR_LOCKED) {
      message_ = "the file is being changed by another process";
      return status;
    }
    if (status != 0)
      return OLEERR_IOOPEN;
    held_ = true;
  }
  int32_t status = load();
  if (status != 0 && status != OLEERR_CORRUPT)
    return status;
  // A file the model refuses is refused as it is; the check may still say why.
  char text[sizeof(OLECheckFindingEx::message) + 32];
  const int32_t refused = changeRefusal(io_, text, sizeof text);
  if (refused == OLEERR_DAMAGED)
    message_ = text;
  return status != 0 ? status : refused;
}

OLEUpdate::~OLEUpdate() {
  // What this change appended past the committed end goes; after a commit whose header may have
  // reached the file, nothing is cut.
  if (opened_ && !uncertain_ && OLE_IO64_HAS_SLOT(io_, truncate)) {
    const int64_t size = io_->size(io_);
    if (size > static_cast<int64_t>(oldFileSize_))
      io_->truncate(io_, static_cast<int64_t>(oldFileSize_));
  }
  if (held_)
    io_->lock(io_, OLE_IO64_UNLOCK, 0);
  modelClose(model_);
}

namespace {

// The runs of a chain, sector by sector.
void expand(const RunList &runs, std::vector<uint32_t> *out) {
  out->clear();
  out->reserve(static_cast<size_t>(runs.units));
  for (uint32_t r = 0; r < runs.count; ++r)
    for (uint32_t k = 0; k < runs.runs[r].count; ++k)
      out->push_back(runs.runs[r].start + k);
}

struct Runs {
  OLEAllocator *heap;
  RunList list{};
  ~Runs() { runListFree(heap, &list); }
};

} // namespace

// The committed state as the file model reads it: the header's values, the FAT list and every FAT
// and mini FAT entry, the directory and the chains. Every rule for a malformed field is the
// model's (the cutoff, a version 3 size's high half, a short last table sector, a FAT count the
// file has no room for); the context keeps the model for them.
int32_t OLEUpdate::load() {
  heap_ = runtimeHeap();
  Status status = modelOpen(ByteSource{io_, nullptr}, &heap_,
                            ModelOptions{false, true, false, false, 0}, &model_);
  if (status != Status::Ok) {
    model_ = nullptr;
    return errorCode(status);
  }
  const FileModel &m = *model_;
  if (m.fileSize < cfb::kHeaderSize ||
      sourceReadAt(m.source, 0, header_, sizeof header_) != int64_t{sizeof header_})
    return OLEERR_CORRUPT;
  oldFileSize_ = static_cast<uint64_t>(m.fileSize);
  dir_.le = m.littleEndian;
  shift_ = m.sectorShift;
  ss_ = m.sectorSize;
  perSector_ = m.entriesPerSector;
  cutoff_ = modelMiniCutoff(m);
  oldLimit_ = m.fileSectors;

  if (m.fatSectorCount == 0)
    return OLEERR_CORRUPT;
  fatSectors_.assign(m.fatSectors, m.fatSectors + m.fatSectorCount);
  for (uint32_t s : fatSectors_)
    if (s >= oldLimit_)
      return OLEERR_CORRUPT;
  difat_.assign(m.difatSectors, m.difatSectors + m.difatSectorCount);
  // The DIFAT's committed images keep what the model does not use (entries past the list).
  oldDifat_.assign(difat_.size() * ss_, 0xFF);
  for (size_t j = 0; j < difat_.size(); ++j)
    if (sourceReadAt(m.source, static_cast<int64_t>(sectorPos(difat_[j])),
                     oldDifat_.data() + j * ss_, static_cast<uint32_t>(ss_)) < 0)
      return OLEERR_CORRUPT;
  // Room for the FAT to grow is kept (untouched memory until used), so that a change that adds a
  // FAT sector does not copy it.
  fat_.reserve(fatSectors_.size() * perSector_ + 64 * perSector_);
  fat_.resize(fatSectors_.size() * perSector_);
  status = modelTableEntries(model_, false, 0, m.fatSectorCount, fat_.data());
  if (status != Status::Ok)
    return errorCode(status);
  fatDirty_.assign(fatSectors_.size(), 0);

  expand(modelDirectoryRuns(m), &dirChain_);
  dirStart_ = m.header.firstDirSector;
  const DirTable &table = m.dir;
  const size_t slots = std::min<size_t>(m.dirSlots, dirChain_.size() * (ss_ / kEntry));
  if (dirChain_.empty() || static_cast<size_t>(table.count) > slots)
    return OLEERR_CORRUPT;
  // The records the model read along the chain; the slots it could not read are unused.
  dir_.bytes.assign(dirChain_.size() * ss_, 0);
  std::memcpy(dir_.bytes.data(), table.records, slots * kEntry);
  if (dir_.type(0) != cfb::kTypeRoot || dir_.bytes.size() / kEntry > 0x7FFFFFFF)
    return OLEERR_CORRUPT;

  expand(m.miniFatRuns, &miniFatChain_);
  miniFatStart_ = miniFatChain_.empty() ? kEnd : m.header.firstMiniFatSector;
  miniFat_.resize(miniFatChain_.size() * perSector_);
  status = modelTableEntries(model_, true, 0, static_cast<uint32_t>(miniFatChain_.size()),
                             miniFat_.data());
  if (status != Status::Ok)
    return errorCode(status);
  oldMiniFatBytes_.resize(miniFat_.size() * 4);
  for (size_t i = 0; i < miniFat_.size(); ++i)
    put32(oldMiniFatBytes_.data() + 4 * i, miniFat_[i]);
  const uint64_t rootSize = entrySize(0);
  if (rootSize > 0) {
    Runs runs{&heap_};
    ChainEnd end = ChainEnd::Complete;
    status = modelChainRuns(model_, false, link(0, kStart), UINT64_MAX, false, &runs.list, &end);
    if (status != Status::Ok)
      return errorCode(status);
    expand(runs.list, &miniChain_);
  }
  miniUsed_ =
      std::min<uint64_t>(ceilDiv(rootSize, kMiniSize), miniChain_.size() * (ss_ / kMiniSize));

  oldFatSize_ = fat_.size();
  oldFat_.resize(fatSectors_.size());
  taken_.assign(fat_.size(), false);
  difatDirty_.assign(difat_.size(), 0);
  scanFree();
  tree_.findMisordered();
  oldFatSectors_ = fatSectors_;
  oldDifatSectors_ = difat_;
  oldDir_ = dir_.bytes;
  return 0;
}
