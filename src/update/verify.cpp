// The pending state read back before the commit: the file as it stands once every sector of the
// change is written, with the new header laid over its first 512 bytes, opened through the file
// model and compared with the committed state plus the change. Only when they agree is the
// header written, so a change is never committed and then found wrong.
//
// What is compared: the header's tables (FAT and DIFAT lists, first directory sector, mini FAT
// chain), every FAT and mini FAT sector the change wrote, the directory record by record, and
// every stream the change wrote (a small one byte for byte, a large one by its chain, and by
// its bytes' digest when it was written from its start on). What the
// change did not touch is shown unchanged by ownership: every FAT or mini FAT entry in committed
// use whose value changes must lie on a committed chain of something the change took over (a
// stream it wrote or removed, the directory, the mini FAT, the mini stream) or be a table
// sector; committed chains share no sector (the open refuses files whose do), so no other chain
// changed. Small streams that share a mini stream sector the change copied are compared byte for
// byte with the committed ones.
#include "update/update.h"

#include "format/compound_file.h"

#include <algorithm>
#include <cstring>
#include <new>

using namespace update;

namespace {

constexpr size_t kMiniSize = size_t{1} << cfb::kMiniSectorShift;

uint64_t ceilDiv(uint64_t a, uint64_t b) {
  return (a + b - 1) / b;
}

PendingView *asView(OLEIo64 *io) {
  return reinterpret_cast<PendingView *>(io);
}

int32_t OLE_CALL viewRead(OLEIo64 *self, void *buffer, int32_t length) {
  PendingView *v = asView(self);
  if (length < 0)
    return -1;
  auto *out = static_cast<uint8_t *>(buffer);
  int32_t done = 0;
  if (v->position < cfb::kHeaderSize && length > 0) {
    const int32_t n =
        std::min<int32_t>(length, static_cast<int32_t>(cfb::kHeaderSize - v->position));
    std::memcpy(out, v->header + v->position, static_cast<size_t>(n));
    done = n;
    v->position += n;
  }
  if (done < length) {
    if (v->base->seek(v->base, v->position, 0) != v->position)
      return done > 0 ? done : -1;
    const int32_t got = v->base->read(v->base, out + done, length - done);
    if (got < 0)
      return done > 0 ? done : -1;
    done += got;
    v->position += got;
  }
  return done;
}

int64_t OLE_CALL viewSize(OLEIo64 *self) {
  return asView(self)->base->size(asView(self)->base);
}

int64_t OLE_CALL viewSeek(OLEIo64 *self, int64_t offset, int32_t whence) {
  PendingView *v = asView(self);
  const int64_t base = whence == 0   ? 0
                       : whence == 1 ? v->position
                       : whence == 2 ? viewSize(self)
                                     : -1;
  if (base < 0 || offset < -base)
    return -1;
  v->position = base + offset;
  return v->position;
}

int64_t OLE_CALL viewTell(OLEIo64 *self) {
  return asView(self)->position;
}

// Whether sector lies in one of the runs (sorted by start, disjoint).
bool inRuns(const std::vector<std::pair<uint32_t, uint32_t>> &runs, uint32_t sector) {
  auto it = std::upper_bound(runs.begin(), runs.end(), std::make_pair(sector, UINT32_MAX));
  if (it == runs.begin())
    return false;
  --it;
  return sector - it->first < it->second;
}

} // namespace

PendingView::PendingView(OLEIo64 *over) : base(over) {
  std::memset(&io, 0, sizeof io);
  io.structSize = sizeof io;
  io.read = viewRead;
  io.seek = viewSeek;
  io.tell = viewTell;
  io.size = viewSize;
}

int32_t OLEUpdate::mismatch(const char *what) {
  message_ = std::string("the changed file would not read back as the change: ") + what +
             "; nothing was committed";
  return OLEERR_MISMATCH;
}

// Adds the committed chain from start (of the FAT, or of the mini FAT) to *runs, as the committed
// model reads it.
int32_t OLEUpdate::committedChain(bool mini, uint32_t start,
                                  std::vector<std::pair<uint32_t, uint32_t>> *runs,
                                  uint64_t units) {
  if (start > kMaxRegularSector || units == 0)
    return 0;
  RunList list{};
  ChainEnd end = ChainEnd::Complete;
  const Status status = modelChainRuns(model_, mini, start, units, false, &list, &end);
  for (uint32_t r = 0; status == Status::Ok && r < list.count; ++r)
    runs->emplace_back(list.runs[r].start, list.runs[r].count);
  runListFree(&heap_, &list);
  return status == Status::NoMemory ? OLEERR_NOMEMORY : 0;
}

int32_t OLEUpdate::verifyPending(const uint8_t *header) {
  auto view = std::unique_ptr<PendingView>(new (std::nothrow) PendingView(io_));
  if (!view)
    return OLEERR_NOMEMORY;
  std::memcpy(view->header, header, cfb::kHeaderSize);
  FileModel *p = nullptr;
  const Status opened = modelOpen(ByteSource{&view->io, nullptr}, &heap_,
                                  ModelOptions{false, true, false, false, 0}, &p);
  if (opened == Status::NoMemory)
    return OLEERR_NOMEMORY;
  if (opened != Status::Ok)
    return mismatch("it does not open");
  const int32_t status = comparePending(p);
  if (status != 0) {
    modelClose(p);
    return status;
  }
  // The pending state is the committed one once the header is written: its model serves on.
  modelClose(model_);
  model_ = p;
  view_ = std::move(view);
  return 0;
}

int32_t OLEUpdate::comparePending(FileModel *p) {
  // The tables as the header and the DIFAT list them.
  if (p->fatSectorCount != fatSectors_.size() ||
      !std::equal(fatSectors_.begin(), fatSectors_.end(), p->fatSectors))
    return mismatch("the FAT's sectors differ");
  if (p->difatSectorCount != difat_.size() ||
      !std::equal(difat_.begin(), difat_.end(), p->difatSectors))
    return mismatch("the DIFAT's sectors differ");
  std::vector<uint32_t> entries(perSector_);
  for (size_t k = 0; k < fatSectors_.size(); ++k) {
    if (!fatDirty_[k])
      continue;
    if (modelTableEntries(p, false, static_cast<uint32_t>(k), 1, entries.data()) != Status::Ok ||
        !std::equal(entries.begin(), entries.end(),
                    fat_.begin() + static_cast<std::ptrdiff_t>(k * perSector_)))
      return mismatch("a FAT sector differs");
  }
  if (p->miniFatRuns.units != miniFatChain_.size())
    return mismatch("the mini FAT's chain differs");
  for (size_t q = 0; q < miniFatChain_.size(); ++q) {
    if (pending_.count(miniFatChain_[q]) == 0)
      continue;
    if (modelTableEntries(p, true, static_cast<uint32_t>(q), 1, entries.data()) != Status::Ok ||
        !std::equal(entries.begin(), entries.end(),
                    miniFat_.begin() + static_cast<std::ptrdiff_t>(q * perSector_)))
      return mismatch("a mini FAT sector differs");
  }

  // The directory, record by record; past the model's last used entry every slot is unused.
  const DirTable &dir = p->dir;
  if (p->header.firstDirSector != dirStart_ || dir.count > entryCount() ||
      std::memcmp(dir.records, dir_.bytes.data(), static_cast<size_t>(dir.count) * kEntry) != 0)
    return mismatch("the directory differs");
  for (int32_t i = dir.count; i < entryCount(); ++i)
    if (dir_.type(i) != cfb::kTypeEmpty)
      return mismatch("the directory ends early");

  // Every stream the change wrote, as the model finds it.
  std::vector<uint8_t> bytes;
  for (const auto &[index, s] : streams_) {
    if (!s.changed || !dir_.live(index) || dir_.type(index) != cfb::kTypeStream)
      continue;
    StreamCursor cursor;
    if (modelStreamOpen(p, index, &cursor) != Status::Ok)
      return mismatch("a written stream does not open");
    const uint64_t size = entrySize(index);
    bool same = cursor.size == size && cursor.mini == s.small;
    if (same && s.small) {
      bytes.resize(static_cast<size_t>(size));
      same = modelStreamRead(p, cursor, 0, bytes.data(), size) == static_cast<int64_t>(size) &&
             bytes == s.bytes;
    } else if (same) {
      const size_t units = static_cast<size_t>(ceilDiv(size, ss_));
      size_t at = 0;
      for (uint32_t r = 0; same && r < cursor.runs.count; ++r)
        for (uint32_t k = 0; same && k < cursor.runs.runs[r].count; ++k, ++at)
          same = at < units && at < s.chain.size() && s.chain[at] == cursor.runs.runs[r].start + k;
      same = same && at == units;
      // Written from its start on: its bytes as the model reads them against their digest.
      if (same && s.sequential && s.digest.length == size) {
        Digest again;
        bytes.resize(std::min<size_t>(4u << 20, static_cast<size_t>(size)));
        for (uint64_t done = 0; same && done < size;) {
          const uint64_t n = std::min<uint64_t>(bytes.size(), size - done);
          same = modelStreamRead(p, cursor, done, bytes.data(), n) == static_cast<int64_t>(n);
          again.add(bytes.data(), static_cast<size_t>(n));
          done += n;
        }
        same = same && again.final() == s.digest.final();
      }
    }
    modelStreamRelease(p, &cursor);
    if (!same)
      return mismatch("a written stream reads back otherwise");
  }
  return checkOwnership(p);
}

int32_t OLEUpdate::checkOwnership(FileModel *p) {
  // What the change took over, as the committed state has it.
  std::vector<std::pair<uint32_t, uint32_t>> owned, miniOwned;
  const FileModel &c = *model_;
  int32_t status = committedChain(false, c.header.firstDirSector, &owned);
  for (uint32_t r = 0; r < c.miniFatRuns.count; ++r)
    owned.emplace_back(c.miniFatRuns.runs[r].start, c.miniFatRuns.runs[r].count);
  const uint8_t *oldRoot = oldDir_.data();
  if (status == 0)
    status = committedChain(false, get32(oldRoot + kStart), &owned);
  for (uint32_t s : oldFatSectors_)
    owned.emplace_back(s, 1);
  for (uint32_t s : oldDifatSectors_)
    owned.emplace_back(s, 1);
  const bool miniResolved = modelResolveContainer(model_) == Status::Ok;
  const int32_t oldCount = static_cast<int32_t>(oldDir_.size() / kEntry);
  for (int32_t i = 1; i < oldCount && status == 0; ++i) {
    const uint8_t *was = oldDir_.data() + static_cast<size_t>(i) * kEntry;
    if (was[cfb::kDirType] != cfb::kTypeStream)
      continue;
    const bool recordChanged = i >= entryCount() || dir_.type(i) != cfb::kTypeStream ||
                               std::memcmp(was + kStart, dir_.rec(i) + kStart, 12) != 0;
    if (!recordChanged && streams_.count(i) == 0)
      continue;
    // A stream owns the units its size needs, whatever the stored links past them say.
    const uint32_t start = get32(was + kStart);
    const uint64_t size = modelRecordSize(c, was);
    if (size < cutoff_) {
      if (miniResolved)
        status = committedChain(true, start, &miniOwned, ceilDiv(size, kMiniSize));
    } else {
      status = committedChain(false, start, &owned, ceilDiv(size, ss_));
    }
  }
  if (status != 0)
    return status;
  std::sort(owned.begin(), owned.end());
  std::sort(miniOwned.begin(), miniOwned.end());

  // Every committed FAT entry in use that changes belongs to what the change took over.
  for (size_t k = 0; k < oldFat_.size(); ++k) {
    if (oldFat_[k].empty())
      continue;
    for (size_t e = 0; e < perSector_; ++e) {
      const size_t x = k * perSector_ + e;
      const uint32_t was = oldFat_[k][e];
      if (x < oldLimit_ && was != kNone && was != fat_[x] &&
          !inRuns(owned, static_cast<uint32_t>(x)))
        return mismatch("a FAT entry of a chain the change did not take over changes");
    }
  }
  // Mini sectors past the committed mini stream's end hold nothing, whatever their entries say.
  const uint64_t oldMini = std::min<uint64_t>(oldMiniFatBytes_.size() / 4,
                                              ceilDiv(modelRecordSize(c, oldRoot), kMiniSize));
  for (size_t m = 0; m < oldMini && m < miniFat_.size(); ++m) {
    const uint32_t was = get32(oldMiniFatBytes_.data() + 4 * m);
    if (was != kNone && was != miniFat_[m] && !inRuns(miniOwned, static_cast<uint32_t>(m)))
      return mismatch("a mini FAT entry of a stream the change did not take over changes");
  }
  return compareCopiedMini(p);
}

// Small streams the change did not write whose mini sectors lie in a copied sector of the mini
// stream read as they did.
int32_t OLEUpdate::compareCopiedMini(FileModel *p) {
  std::vector<uint32_t> oldContainer;
  for (uint32_t r = 0; r < model_->containerRuns.count; ++r)
    for (uint32_t k = 0; k < model_->containerRuns.runs[r].count; ++k)
      oldContainer.push_back(model_->containerRuns.runs[r].start + k);
  const size_t perContainer = ss_ / kMiniSize;
  auto copied = [&](uint32_t m) {
    const size_t k = m / perContainer;
    return k < miniChain_.size() && (k >= oldContainer.size() || miniChain_[k] != oldContainer[k]);
  };
  std::vector<uint8_t> now, was;
  for (int32_t i = 1; i < entryCount(); ++i) {
    if (dir_.type(i) != cfb::kTypeStream || streams_.count(i) != 0 ||
        static_cast<size_t>(i) * kEntry >= oldDir_.size())
      continue;
    const uint64_t size = entrySize(i);
    if (size == 0 || size >= cutoff_)
      continue;
    bool touches = false;
    uint32_t m = link(i, kStart);
    for (uint64_t n = 0; n < ceilDiv(size, kMiniSize) && m < miniFat_.size() && !touches; ++n) {
      touches = copied(m);
      m = miniFat_[m];
    }
    if (!touches)
      continue;
    StreamCursor a, b;
    bool same = modelStreamOpen(p, i, &a) == Status::Ok;
    if (same && modelStreamOpen(model_, i, &b) == Status::Ok) {
      now.resize(static_cast<size_t>(size));
      was.resize(static_cast<size_t>(size));
      same = modelStreamRead(p, a, 0, now.data(), size) == static_cast<int64_t>(size) &&
             modelStreamRead(model_, b, 0, was.data(), size) == static_cast<int64_t>(size) &&
             now == was;
      modelStreamRelease(model_, &b);
    }
    modelStreamRelease(p, &a);
    if (!same)
      return mismatch("a small stream the change did not write reads otherwise");
  }
  return 0;
}
