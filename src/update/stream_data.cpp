// Streams' bytes as a change holds them: large streams written to fresh sectors (a committed one
// copied before it changes), small ones held as bytes and placed in the mini stream at commit.
#include "update/update.h"

#include "format/compound_file.h"

#include <algorithm>
#include <cstring>

using namespace update;

namespace {

// Loads a stream's bytes on first use into streams_ and keeps every later read, write and resize
// on that held state. A stream at or above cutoff_ is a chain of whole sectors, and writes reach
// the file at once; a smaller one is a byte vector. Crossing the cutoff converts between the two
// forms in write and setSize. The directory entry's start and size are updated with each change,
// so the methods read them back from there. placeSmallStreams must run before the mini FAT and
// directory are written, because it fills in both.
constexpr size_t kMiniSize = size_t{1} << cfb::kMiniSectorShift;

// Rounds up: 513 bytes in 512-byte sectors give 2, and 0 bytes give 0. b must not be zero, and a +
// b - 1 must fit in 64 bits.
uint64_t ceilDiv(uint64_t a, uint64_t b) {
  return (a + b - 1) / b;
}

} // namespace

namespace update {

// Words of eight bytes, each mixed in by a multiply and a rotation: fast enough to follow a
// stream written at disk speed.
void Digest::add(const uint8_t *bytes, size_t n) {
  // The result does not depend on how the bytes are split among calls, since a partial word waits
  // in tail. From an empty digest, 20 bytes fill tail with bytes 0 to 7, the inner loop takes 8 to
  // 15 as one word, and 16 to 19 stay in tail.
  for (size_t i = 0; i < n; ++i) {
    tail |= uint64_t{bytes[i]} << (8 * (length % 8));
    ++length;
    if (length % 8 != 0)
      continue;
    // Whole words straight from the bytes while they last.
    value = (value ^ tail) * 0x100000001B3ull;
    value = (value << 31) | (value >> 33);
    tail = 0;
    // i is the last byte consumed, so the next word is bytes i + 1 to i + 8, and i + 8 must be
    // below n.
    while (i + 8 < n) {
      uint64_t word = 0;
      for (int b = 0; b < 8; ++b)
        word |= uint64_t{bytes[i + 1 + static_cast<size_t>(b)]} << (8 * b);
      value = (value ^ word) * 0x100000001B3ull;
      value = (value << 31) | (value >> 33);
      i += 8;
      length += 8;
    }
  }
}

uint64_t Digest::final() const {
  // Leaves the state unchanged, so adding may go on afterwards. Mixing in length tells trailing
  // zero bytes apart: one zero byte leaves tail at 0, just as no bytes do.
  return ((value ^ tail) * 0x100000001B3ull) ^ length;
}

} // namespace update

// Follows the mini FAT from start and copies each mini sector out of the container sector that
// holds it. With 64-byte mini sectors in 512-byte containers, mini sector 10 lies in miniChain_[1]
// at offset 128. A size of 0 takes no step, so start is not looked at.
int32_t OLEUpdate::readMini(uint32_t start, uint64_t size, std::vector<uint8_t> *out) {
  out->assign(static_cast<size_t>(size), 0);
  const size_t perContainer = ss_ / kMiniSize;
  uint32_t m = start;
  for (size_t at = 0, steps = 0; at < size; at += kMiniSize, ++steps) {
    // The step count stops a chain that loops, as no sound chain is longer than the mini FAT.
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
  // Built aside and stored after it loads without error, so a failed load leaves no half-filled
  // entry behind.
  Stream s;
  const uint64_t size = entrySize(index);
  s.small = size < cutoff_;
  // A digest must cover the stream from its first byte, so one that already has content cannot
  // start it.
  s.sequential = size == 0;
  int32_t status = 0;
  if (s.small) {
    status = readMini(link(index, kStart), size, &s.bytes);
  } else {
    status = walkChain(link(index, kStart), &s.chain, ceilDiv(size, ss_));
    if (status == 0 && s.chain.size() < ceilDiv(size, ss_))
      status = OLEERR_CORRUPT;
  }
  if (status != 0)
    return status;
  *out = &streams_.emplace(index, std::move(s)).first->second;
  return 0;
}

// Counts growth of the chain alone. With 512-byte sectors, a chain of 3 asked to hold 2000 bytes
// needs 4, so 1 more. A small stream owns no sectors of its own, so it counts from zero.
uint64_t OLEUpdate::sectorsToHold(const Stream &s, uint64_t size) const {
  const uint64_t need = ceilDiv(size, ss_);
  const uint64_t have = s.small ? 0 : s.chain.size();
  return need > have ? need - have : 0;
}

int32_t OLEUpdate::reserve(int32_t index, uint64_t size) {
  const uint64_t limit = shift_ == cfb::kSectorShiftV3 ? 0xFFFFFFFFu : (uint64_t{1} << 62);
  Stream *s = nullptr;
  const int32_t status = streamAt(index, &s);
  if (status != 0)
    return status;
  if (size > limit)
    return tooLarge();
  // Below the cutoff the bytes stay in memory for now, so no room is asked for.
  return size < cutoff_ ? 0 : roomFor(sectorsToHold(*s, size));
}

int32_t OLEUpdate::streamAt(int32_t index, Stream **out) {
  if (!dir_.live(index) || dir_.type(index) != cfb::kTypeStream)
    return OLEERR_BADARG;
  return stream(index, out);
}

void OLEUpdate::freeMini(uint32_t start, uint64_t size) {
  // Stops after the mini sectors that size needs, so an empty stream frees nothing whatever its
  // start field holds. The table's size caps a damaged length.
  const uint64_t units = std::min<uint64_t>(ceilDiv(size, kMiniSize), miniFat_.size());
  for (uint32_t m = start, steps = 0; m < miniFat_.size() && steps < units; ++steps) {
    const uint32_t next = miniFat_[m];
    miniFat_[m] = kNone;
    m = next;
  }
}

// The stream's sectors go free; its bytes are not read.
void OLEUpdate::dropStream(int32_t index) {
  // Must run while the directory entry still has its start and size, as a stream that was not
  // loaded is freed from them. A small stream already marked dirty has no mini sectors left to
  // free: its first change gave them up.
  auto it = streams_.find(index);
  if (it != streams_.end() && !it->second.small) {
    freeChain(it->second.chain, 0);
  } else if (it == streams_.end() && entrySize(index) >= cutoff_) {
    // Freed as it is walked, so that no list of a long chain is held (the committed entries are
    // kept per FAT sector); the sectors its size needs and no more.
    const uint64_t sectors = std::min<uint64_t>(ceilDiv(entrySize(index), ss_), fat_.size());
    for (uint32_t sector = link(index, kStart), steps = 0; sector < fat_.size() && steps < sectors;
         ++steps) {
      const uint32_t next = fat_[sector];
      setFat(sector, kNone);
      sector = next;
    }
  } else if (it == streams_.end() || !it->second.dirty) {
    freeMini(link(index, kStart), entrySize(index));
  }
  streams_.erase(index);
}

// Needs offset no further than the end of the chain, because one step appends at most one sector;
// write fills gaps beforehand. With 512-byte sectors, 100 bytes at offset 1000 become 24 bytes in
// sector 1 of the chain, then 76 at the start of sector 2.
int32_t OLEUpdate::writeLarge(int32_t index, Stream &s, uint64_t offset, const uint8_t *data,
                              size_t length) {
  if (s.sequential && offset == s.digest.length)
    s.digest.add(data, length);
  else
    s.sequential = false;
  uint32_t start = link(index, kStart);
  // An empty stream's stored start may be stale, so it is not carried over.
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
      // A sector replaced whole needs no read; a partial write must first bring in the bytes
      // around it.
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
    // A run grows only while it is contiguous both in the file and in the caller's buffer, since
    // runData points there without a copy.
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
  // Stored after a failure too, because append and relocate may already have changed the first
  // sector of the chain.
  setLink(index, kStart, start);
  if (pos > entrySize(index))
    setEntrySize(index, pos);
  if (status != 0)
    s.sequential = false;
  return status;
}

int32_t OLEUpdate::read(int32_t index, uint64_t offset, void *buffer, int32_t length,
                        int32_t *got) {
  *got = 0;
  if (length < 0)
    return OLEERR_BADARG;
  Stream *s = nullptr;
  int32_t status = streamAt(index, &s);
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
  if (length < 0 || (buffer == nullptr && length > 0))
    return OLEERR_BADARG;
  const uint64_t end = offset + static_cast<uint64_t>(length);
  const uint64_t limit = shift_ == cfb::kSectorShiftV3 ? 0xFFFFFFFFu : (uint64_t{1} << 62);
  // offset is tested by itself as well, since a huge one could wrap the sum and leave end small.
  if (offset > limit || end > limit)
    return OLEERR_BADARG;
  Stream *s = nullptr;
  int32_t status = streamAt(index, &s);
  if (status != 0 || length == 0)
    return status;
  if (!s->small || end >= cutoff_) {
    // Asked before anything is changed, so a refusal leaves the stream as it was.
    status = roomFor(sectorsToHold(*s, end));
    if (status != 0)
      return status;
  }
  changed_ = true;
  s->changed = true;
  // The gap is filled with zeros. setSize does so by calling write at the current end, so that
  // inner call does not come back into this branch.
  if (offset > entrySize(index)) {
    status = setSize(index, offset);
    if (status != 0)
      return status;
  }
  const auto *data = static_cast<const uint8_t *>(buffer);
  if (s->small) {
    // The bytes are all in memory by now, so the old mini sectors can go. dirty keeps them from
    // being freed twice and marks the stream for placing.
    if (!s->dirty) {
      freeMini(link(index, kStart), entrySize(index));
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
    // The held bytes are written again from offset 0, so the digest restarts and covers them. With
    // a cutoff of 4096, adding 200 bytes to a stream of 4000 writes the 4000 first, then the 200
    // at offset 4000.
    s->sequential = true;
    s->digest = update::Digest();
    setEntrySize(index, 0);
    status = writeLarge(index, *s, 0, held.data(), held.size());
    if (status != 0)
      return status;
  }
  return writeLarge(index, *s, offset, data, static_cast<size_t>(length));
}

int32_t OLEUpdate::setSize(int32_t index, uint64_t size) {
  Stream *s = nullptr;
  int32_t status = streamAt(index, &s);
  if (status != 0)
    return status;
  const uint64_t old = entrySize(index);
  if (size == old)
    return 0;
  if (size > old && size >= cutoff_) {
    status = roomFor(sectorsToHold(*s, size));
    if (status != 0)
      return status;
  }
  changed_ = true;
  s->changed = true;
  if (size > old) {
    static const uint8_t zeros[4096] = {};
    // Each piece starts at the size the previous one left, and write itself turns a small stream
    // into a large one when a piece reaches the cutoff.
    for (uint64_t at = old; at < size && status == 0;) {
      const auto n = static_cast<int32_t>(std::min<uint64_t>(sizeof zeros, size - at));
      status = write(index, at, zeros, n);
      at += static_cast<uint64_t>(n);
    }
    return status;
  }
  if (s->small) {
    if (!s->dirty) {
      freeMini(link(index, kStart), entrySize(index));
      setLink(index, kStart, kEnd);
      s->dirty = true;
    }
    s->bytes.resize(static_cast<size_t>(size));
    setEntrySize(index, size);
    return 0;
  }
  if (size == 0 || size < s->digest.length) {
    // Emptied, the stream may be written anew from its start; cut, its digest covers too much.
    s->sequential = size == 0;
    s->digest = update::Digest();
  }
  if (size >= cutoff_) {
    const size_t keep = static_cast<size_t>(ceilDiv(size, ss_));
    // freeChain reads the sectors being dropped, so it must come before the resize. With 512-byte
    // sectors, cutting 5000 bytes to 4100 keeps 9 of 10 and makes the ninth the end.
    freeChain(s->chain, keep);
    s->chain.resize(std::min(keep, s->chain.size()));
    setEntrySize(index, size);
    return 0;
  }
  // Below the cutoff the stream moves into the mini stream at commit.
  std::vector<uint8_t> held(static_cast<size_t>(size));
  int32_t got = 0;
  // Read while the stream still counts as large and keeps its old size; freeing the chain first
  // would lose the way to the bytes.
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
  // The mini stream is the chain of entry 0, so moving or adding its first container changes the
  // root's start.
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
    // Copied before relocate, which puts another sector number in miniChain_[k].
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
  // All mini sectors are chosen before any is linked, so each can name its successor: 5, 6, 9
  // become 5 to 6, 6 to 9, 9 to the end. The cursor moves only forward, so none is handed out
  // twice in one pass. Numbers from miniUsedAtStart_ on lie past the mini stream's used part and
  // are taken whatever the table says.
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
    // Clears what an earlier stream left in the slot. Of 150 bytes, the third 64-byte mini sector
    // holds 22, followed by 42 zeros.
    std::memset(dest + n, 0, kMiniSize - n);
    miniUsed_ = std::max<uint64_t>(miniUsed_, uint64_t{m} + 1);
  }
  setLink(index, kStart, taken[0]);
  return 0;
}

// Every small stream the change wrote goes into the mini stream; the root's size then covers it.
int32_t OLEUpdate::placeSmallStreams() {
  miniCursor_ = 0;
  // Fixed before the loop, because placeSmall raises miniUsed_ as it goes. The cursor returns to 0
  // so that mini sectors freed by this change can be used again.
  miniUsedAtStart_ = miniUsed_;
  for (auto &[index, s] : streams_)
    if (s.small && s.dirty) {
      const int32_t status = placeSmall(index, s);
      if (status != 0)
        return status;
    }
  const uint64_t miniBytes = miniUsed_ * kMiniSize;
  // The root's size is raised here and not lowered: 11 mini sectors of 64 bytes need at least 704.
  if (miniBytes > entrySize(0))
    setEntrySize(0, miniBytes);
  return 0;
}
