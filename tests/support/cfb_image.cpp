/*
 * Builds compound file images in memory, from single bytes up to whole directory trees. CfbImage
 * is the low layer: it owns a growing byte buffer, writes numbers in the chosen byte order and
 * turns sector, mini sector and directory indexes into offsets through lists of sectors registered
 * beforehand. It does little checking of consistency, so a caller can patch in odd values after
 * the fact. CfbBuilder is the high layer: it collects entries in directory order, and build()
 * links the sibling trees, assigns sectors and then drives a CfbImage to write the result.
 * Registration order matters, since FAT entries cannot be set until the FAT's own sectors are
 * known.
 */
#include "support/cfb_image.h"

#include "format/names.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace olet {

namespace {

constexpr uint32_t kMiniSectorSize = 1u << cfb::kMiniSectorShift;

// Keeps the bit pattern, so a negative marker such as -1 is stored as 0xFFFFFFFF.
uint32_t u(int32_t v) {
  return static_cast<uint32_t>(v);
}

// The name proper: the units before the first zero unit.
size_t nameLen(const std::vector<uint16_t> &units) {
  // Units with no zero among them count in full, so an unterminated name can be compared too.
  size_t n = 0;
  while (n < units.size() && units[n] != 0) {
    ++n;
  }
  return n;
}

// Rounds up, so 65 bytes in units of 64 give 2 and zero gives 0. The sum is made in 64 bits; the
// result must fit in 32.
uint32_t ceilDiv(uint64_t a, uint64_t b) {
  return static_cast<uint32_t>((a + b - 1) / b);
}

} // namespace

std::vector<uint16_t> nameUnits(const DirEntry &entry) {
  // Units set explicitly win and are used untouched, even without an ending zero.
  if (!entry.units.empty()) {
    return entry.units;
  }
  std::vector<uint16_t> units;
  units.reserve(entry.name.size() + 1);
  // Going through unsigned char keeps bytes above 0x7F from being sign-extended. "AB" becomes
  // 0x41, 0x42, 0.
  for (unsigned char c : entry.name) {
    units.push_back(c);
  }
  units.push_back(0);
  return units;
}

int compareNames(const std::vector<uint16_t> &a, const std::vector<uint16_t> &b) {
  // The ending zero is left out of both lengths, so a terminated name equals the same name without
  // it.
  return cfb::compareFolded(a.data(), nameLen(a), b.data(), nameLen(b));
}

int compareNames(const std::string &a, const std::string &b) {
  DirEntry x;
  x.name = a;
  DirEntry y;
  y.name = b;
  return compareNames(nameUnits(x), nameUnits(y));
}

// ---- CfbImage ----

CfbImage::CfbImage(int sectorShift, ByteOrder order)
    : shift_(sectorShift), order_(order),
      headerSize_(std::max<size_t>(cfb::kHeaderSize, size_t{1} << sectorShift)),
      data_(headerSize_, 0) {
  if (sectorShift < 0 || sectorShift > 24) {
    throw std::invalid_argument("CfbImage: sector shift out of range");
  }
  // A new image is a header with no sectors: each chain starts at ENDOFCHAIN and each header DIFAT
  // slot is free. The header area takes at least one full sector, so shift 12 reserves 4096 bytes.
  putBytes(0, cfb::kSignature, sizeof cfb::kSignature);
  setMinorVersion(0x3E);
  // Any shift other than 9 gets version 4, including shifts the format does not define;
  // setMajorVersion() can change it later.
  setMajorVersion(sectorShift == 9 ? 3 : 4);
  setByteOrderMark(cfb::kByteOrderMark);
  setSectorShiftField(static_cast<uint16_t>(sectorShift));
  setMiniSectorShift(cfb::kMiniSectorShift);
  setFirstDirSector(cfb::ENDOFCHAIN);
  setMiniStreamCutoff(cfb::kMiniStreamCutoff);
  setFirstMiniFatSector(cfb::ENDOFCHAIN);
  setFirstDifatSector(cfb::ENDOFCHAIN);
  for (int i = 0; i < cfb::kHeaderDifatEntries; ++i) {
    setHeaderDifat(i, cfb::FREESECT);
  }
}

// Like the other put functions, extends the image with zeros when the write ends past it, so a
// write never fails for being out of range.
void CfbImage::put8(size_t offset, uint8_t value) {
  if (data_.size() < offset + 1) {
    data_.resize(offset + 1);
  }
  data_[offset] = value;
}

void CfbImage::put16(size_t offset, uint16_t value) {
  if (data_.size() < offset + 2) {
    data_.resize(offset + 2);
  }
  uint8_t *p = data_.data() + offset;
  if (order_ == ByteOrder::Little) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
  } else {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
  }
}

void CfbImage::put32(size_t offset, uint32_t value) {
  if (data_.size() < offset + 4) {
    data_.resize(offset + 4);
  }
  uint8_t *p = data_.data() + offset;
  for (int i = 0; i < 4; ++i) {
    // For 0x11223344, little-endian stores 44 first (shifts 0, 8, 16, 24) and big-endian stores 11
    // first (24, 16, 8, 0).
    const int shift = order_ == ByteOrder::Little ? 8 * i : 8 * (3 - i);
    p[i] = static_cast<uint8_t>(value >> shift);
  }
}

// Narrower widths keep only the low bits of value: 0x1234 written with width 1 stores 0x34.
void CfbImage::putField(size_t offset, int width, uint32_t value) {
  switch (width) {
  case 1:
    put8(offset, static_cast<uint8_t>(value));
    break;
  case 2:
    put16(offset, static_cast<uint16_t>(value));
    break;
  case 4:
    put32(offset, value);
    break;
  default:
    throw std::invalid_argument("CfbImage::putField: width must be 1, 2 or 4");
  }
}

void CfbImage::putBytes(size_t offset, const void *bytes, size_t length) {
  if (data_.size() < offset + length) {
    data_.resize(offset + length);
  }
  // memcpy needs valid pointers even for zero bytes, and an empty source may well be null.
  if (length > 0) {
    std::memcpy(data_.data() + offset, bytes, length);
  }
}

// Unlike writes, reads do not grow the image: at() throws past the end.
uint8_t CfbImage::get8(size_t offset) const {
  return data_.at(offset);
}

uint16_t CfbImage::get16(size_t offset) const {
  const uint8_t a = data_.at(offset);
  const uint8_t b = data_.at(offset + 1);
  return order_ == ByteOrder::Little ? static_cast<uint16_t>(a | b << 8)
                                     : static_cast<uint16_t>(b | a << 8);
}

uint32_t CfbImage::get32(size_t offset) const {
  const uint32_t lo = get16(offset);
  const uint32_t hi = get16(offset + 2);
  // Each half is already in the right byte order; only their places differ. Big-endian bytes 11 22
  // 33 44 give 0x1122 in lo and 0x3344 in hi, joined as 0x11223344.
  return order_ == ByteOrder::Little ? (lo | hi << 16) : (hi | lo << 16);
}

void CfbImage::setHeaderDifat(int index, int32_t sector) {
  if (index < 0 || index >= cfb::kHeaderDifatEntries) {
    throw std::out_of_range("CfbImage::setHeaderDifat: index");
  }
  put32(cfb::kHdrDifat + 4 * static_cast<size_t>(index), u(sector));
}

int32_t CfbImage::headerDifat(int index) const {
  if (index < 0 || index >= cfb::kHeaderDifatEntries) {
    throw std::out_of_range("CfbImage::headerDifat: index");
  }
  return static_cast<int32_t>(get32(cfb::kHdrDifat + 4 * static_cast<size_t>(index)));
}

// Returns the new sector's number. Resizing first to the sector boundary drops any partial tail,
// so that the second resize fills the entire sector; a single resize would leave the tail's old
// bytes in place.
int32_t CfbImage::addSector(uint8_t fill) {
  const int32_t n = sectorCount();
  data_.resize(sectorOffset(n), 0);
  data_.resize(sectorOffset(n) + sectorSize(), fill);
  return n;
}

// Cuts sectors off or appends zeroed ones; the header is not counted.
void CfbImage::setSectorCount(int32_t count) {
  data_.resize(sectorOffset(count), 0);
}

int32_t CfbImage::sectorCount() const {
  // Guards the unsigned subtraction when the image has been cut to the header or less. Only whole
  // sectors are counted below.
  if (data_.size() <= headerSize_) {
    return 0;
  }
  return static_cast<int32_t>((data_.size() - headerSize_) / sectorSize());
}

// Does not check against the end of the image, so the put functions can use it to write beyond and
// extend it. With 512-byte sectors, sector 2 starts at 512 + 1024 = 1536.
size_t CfbImage::sectorOffset(int32_t sector) const {
  if (sector < 0) {
    throw std::out_of_range("CfbImage::sectorOffset: negative sector");
  }
  return headerSize_ + (static_cast<size_t>(sector) << shift_);
}

// The pointer goes stale as soon as a write, addSector() or setSectorCount() resizes the buffer.
uint8_t *CfbImage::sector(int32_t sector) {
  if (sector < 0 || sector >= sectorCount()) {
    throw std::out_of_range("CfbImage::sector: no such sector");
  }
  return data_.data() + sectorOffset(sector);
}

const uint8_t *CfbImage::sector(int32_t sector) const {
  if (sector < 0 || sector >= sectorCount()) {
    throw std::out_of_range("CfbImage::sector: no such sector");
  }
  return data_.data() + sectorOffset(sector);
}

void CfbImage::putSectorU32(int32_t sector, int index, uint32_t value) {
  // Only the index is limited, to stay inside the sector; a sector past the end is created by
  // put32().
  if (index < 0 || index >= entriesPerSector()) {
    throw std::out_of_range("CfbImage::putSectorU32: index");
  }
  put32(sectorOffset(sector) + 4 * static_cast<size_t>(index), value);
}

uint32_t CfbImage::sectorU32(int32_t sector, int index) const {
  if (index < 0 || index >= entriesPerSector()) {
    throw std::out_of_range("CfbImage::sectorU32: index");
  }
  return get32(sectorOffset(sector) + 4 * static_cast<size_t>(index));
}

void CfbImage::fillSectorU32(int32_t sector, uint32_t value) {
  const size_t base = sectorOffset(sector);
  if (data_.size() < base + sectorSize()) {
    data_.resize(base + sectorSize());
  }
  for (int i = 0; i < entriesPerSector(); ++i) {
    put32(base + 4 * static_cast<size_t>(i), value);
  }
}

// Registers which sectors hold the FAT, in order: the first covers sectors 0 to eps - 1, the next
// the following eps, and so on. Without writeHeader no byte of the image changes, only where
// setFat() and fat() look.
void CfbImage::useFatSectors(const std::vector<int32_t> &sectors, bool writeHeader) {
  fat_ = sectors;
  if (!writeHeader) {
    return;
  }
  setFatSectorCount(static_cast<uint32_t>(sectors.size()));
  for (int i = 0; i < cfb::kHeaderDifatEntries; ++i) {
    // The header takes only as many sectors as it has slots. The count above is still the full
    // one, so a longer list needs writeDifat() as well.
    setHeaderDifat(i, static_cast<size_t>(i) < sectors.size() ? sectors[i] : cfb::FREESECT);
  }
  markFatSectors();
}

int32_t CfbImage::addFatSector() {
  const int32_t s = addSector();
  // Must come before useFatSectors(), which may write the FATSECT mark into this very sector;
  // filling afterwards would wipe it.
  fillSectorU32(s, u(cfb::FREESECT));
  std::vector<int32_t> sectors = fat_;
  sectors.push_back(s);
  useFatSectors(sectors, true);
  return s;
}

void CfbImage::markFatSectors() {
  const size_t covered = fat_.size() * static_cast<size_t>(entriesPerSector());
  for (int32_t s : fat_) {
    // Sectors that the FAT cannot describe, or that start past the end of the image, are passed
    // over, so a deliberately odd list gets through these checks without setFat() throwing or
    // growing the image.
    if (s >= 0 && static_cast<size_t>(s) < covered && sectorOffset(s) < data_.size()) {
      setFat(s, cfb::FATSECT);
    }
  }
}

// With 128 entries per sector, sector 130 is entry 2 of the second FAT sector, 8 bytes in. Throws
// until useFatSectors() has registered enough sectors.
size_t CfbImage::fatEntryOffset(int32_t sector) const {
  const int eps = entriesPerSector();
  if (sector < 0 || static_cast<size_t>(sector / eps) >= fat_.size()) {
    throw std::out_of_range("CfbImage::fatEntryOffset: sector not covered by the FAT");
  }
  return sectorOffset(fat_[static_cast<size_t>(sector / eps)]) +
         4 * static_cast<size_t>(sector % eps);
}

void CfbImage::setFat(int32_t sector, int32_t value) {
  put32(fatEntryOffset(sector), u(value));
}

int32_t CfbImage::fat(int32_t sector) const {
  return static_cast<int32_t>(get32(fatEntryOffset(sector)));
}

// The list {5, 7, 6} writes 5 to 7, 7 to 6 and 6 to ENDOFCHAIN. An empty list writes nothing.
void CfbImage::setChain(const std::vector<int32_t> &sectors) {
  for (size_t i = 0; i < sectors.size(); ++i) {
    setFat(sectors[i], i + 1 < sectors.size() ? sectors[i + 1] : cfb::ENDOFCHAIN);
  }
}

// Lists the FAT sectors that the header has no room for, so useFatSectors() must have run with the
// full list. FAT sectors beyond the room given are not recorded.
void CfbImage::writeDifat(const std::vector<int32_t> &difatSectors) {
  // One slot per sector is kept for the link to the next DIFAT sector.
  const int per = entriesPerSector() - 1;
  size_t next = cfb::kHeaderDifatEntries;
  for (size_t d = 0; d < difatSectors.size(); ++d) {
    const int32_t s = difatSectors[d];
    for (int i = 0; i < per; ++i) {
      // Once the FAT sectors run out, the remaining slots are padded with FREESECT.
      putSectorU32(s, i, next < fat_.size() ? u(fat_[next]) : u(cfb::FREESECT));
      ++next;
    }
    putSectorU32(s, per, d + 1 < difatSectors.size() ? u(difatSectors[d + 1]) : u(cfb::ENDOFCHAIN));
  }
  setFirstDifatSector(difatSectors.empty() ? cfb::ENDOFCHAIN : difatSectors[0]);
  setDifatSectorCount(static_cast<uint32_t>(difatSectors.size()));
  const size_t covered = fat_.size() * static_cast<size_t>(entriesPerSector());
  for (int32_t s : difatSectors) {
    if (s >= 0 && static_cast<size_t>(s) < covered) {
      setFat(s, cfb::DIFSECT);
    }
  }
}

// Same arithmetic as fatEntryOffset(), but over the mini FAT's sectors.
size_t CfbImage::miniFatEntryOffset(int32_t miniSector) const {
  const int eps = entriesPerSector();
  if (miniSector < 0 || static_cast<size_t>(miniSector / eps) >= miniFat_.size()) {
    throw std::out_of_range("CfbImage::miniFatEntryOffset: not covered by the mini FAT");
  }
  return sectorOffset(miniFat_[static_cast<size_t>(miniSector / eps)]) +
         4 * static_cast<size_t>(miniSector % eps);
}

void CfbImage::setMiniFat(int32_t miniSector, int32_t value) {
  put32(miniFatEntryOffset(miniSector), u(value));
}

int32_t CfbImage::miniFat(int32_t miniSector) const {
  return static_cast<int32_t>(get32(miniFatEntryOffset(miniSector)));
}

// A mini sector is found by its byte position in the mini stream. Number 9 is at byte 576, which
// with 512-byte sectors is 64 bytes into the second container sector.
size_t CfbImage::miniSectorOffset(int32_t miniSector) const {
  if (miniSector < 0) {
    throw std::out_of_range("CfbImage::miniSectorOffset: negative");
  }
  const uint64_t byte = static_cast<uint64_t>(miniSector) * kMiniSectorSize;
  const uint64_t index = byte / sectorSize();
  if (index >= container_.size()) {
    throw std::out_of_range("CfbImage::miniSectorOffset: beyond the container");
  }
  return sectorOffset(container_[index]) + static_cast<size_t>(byte % sectorSize());
}

size_t CfbImage::dirEntryOffset(int32_t sector, int slot) const {
  if (slot < 0 || slot >= dirEntriesPerSector()) {
    throw std::out_of_range("CfbImage::dirEntryOffset: slot");
  }
  return sectorOffset(sector) + static_cast<size_t>(slot) * cfb::kDirEntrySize;
}

// Takes an index over the whole directory. With four entries per sector, index 5 is slot 1 of the
// second directory sector.
size_t CfbImage::dirEntryOffset(int index) const {
  const int per = dirEntriesPerSector();
  if (index < 0 || static_cast<size_t>(index / per) >= dir_.size()) {
    throw std::out_of_range("CfbImage::dirEntryOffset: index beyond the directory");
  }
  return dirEntryOffset(dir_[static_cast<size_t>(index / per)], index % per);
}

namespace {

void writeEntry(CfbImage &image, size_t at, const DirEntry &e) {
  std::vector<uint8_t> &bytes = image.bytes();
  if (bytes.size() < at + cfb::kDirEntrySize) {
    bytes.resize(at + cfb::kDirEntrySize);
  }
  // Clears the slot first, so a shorter name leaves nothing of an earlier entry behind it.
  std::memset(bytes.data() + at, 0, cfb::kDirEntrySize);
  const std::vector<uint16_t> units = nameUnits(e);
  // The stored name is clipped to its field, but the length below is not: with a 64-byte field, 40
  // units store 32 and still record 80 bytes.
  const size_t written = std::min<size_t>(units.size(), cfb::kDirNameBytes / 2);
  for (size_t i = 0; i < written; ++i) {
    image.put16(at + 2 * i, units[i]);
  }
  // A length of zero or more is written as given, even when it contradicts the name. A negative
  // one asks for the real length, ending zero included, capped to fit 16 bits.
  const int length = e.nameLength >= 0
                         ? e.nameLength
                         : static_cast<int>(std::min<size_t>(2 * units.size(), 65535));
  image.put16(at + cfb::kDirNameLength, static_cast<uint16_t>(length));
  image.put8(at + cfb::kDirType, e.type);
  image.put8(at + cfb::kDirColor, e.color);
  image.put32(at + cfb::kDirLeft, u(e.left));
  image.put32(at + cfb::kDirRight, u(e.right));
  image.put32(at + cfb::kDirChild, u(e.child));
  image.putBytes(at + cfb::kDirClsid, e.clsid, sizeof e.clsid);
  image.put32(at + cfb::kDirStateBits, e.stateBits);
  // Times go out as two 32-bit words, low word first in either byte order; only the bytes inside
  // each word follow the order.
  image.put32(at + cfb::kDirCreationTime, static_cast<uint32_t>(e.creationTime));
  image.put32(at + cfb::kDirCreationTime + 4, static_cast<uint32_t>(e.creationTime >> 32));
  image.put32(at + cfb::kDirModifiedTime, static_cast<uint32_t>(e.modifiedTime));
  image.put32(at + cfb::kDirModifiedTime + 4, static_cast<uint32_t>(e.modifiedTime >> 32));
  image.put32(at + cfb::kDirStartSector, u(e.start));
  image.put32(at + cfb::kDirSizeLow, e.sizeLow);
  image.put32(at + cfb::kDirSizeHigh, e.sizeHigh);
}

} // namespace

void CfbImage::putDirEntry(int32_t sector, int slot, const DirEntry &entry) {
  writeEntry(*this, dirEntryOffset(sector, slot), entry);
}

void CfbImage::putDirEntry(int index, const DirEntry &entry) {
  writeEntry(*this, dirEntryOffset(index), entry);
}

// Overwrites one field of an entry already written, leaving its other bytes alone.
void CfbImage::setDirField(int index, int fieldOffset, uint32_t value, int width) {
  putField(dirEntryOffset(index) + static_cast<size_t>(fieldOffset), width, value);
}

// ---- CfbBuilder ----

CfbBuilder::CfbBuilder(int sectorShift, ByteOrder order) : shift_(sectorShift), order_(order) {
  // The root is entry 0 from the start, so the parent index 0 is valid at once.
  Item root;
  root.e.name = "Root Entry";
  root.e.type = cfb::kTypeRoot;
  root.e.color = cfb::kColorBlack;
  root.e.start = cfb::ENDOFCHAIN;
  entries_.push_back(std::move(root));
}

// The returned index is also the entry's final place in the directory. A negative parent adds an
// entry that no storage lists as a child, though it still takes a directory slot.
int CfbBuilder::addEntry(const DirEntry &entry, int parent, std::vector<uint8_t> data) {
  if (parent >= 0) {
    if (parent >= entryCount() || (entries_[parent].e.type != cfb::kTypeStorage &&
                                   entries_[parent].e.type != cfb::kTypeRoot)) {
      throw std::invalid_argument("CfbBuilder: parent is not a storage");
    }
  }
  Item item;
  item.e = entry;
  item.parent = parent;
  item.data = std::move(data);
  const int index = entryCount();
  // The parent is updated only after this by index, since push_back may move the entries.
  entries_.push_back(std::move(item));
  if (parent >= 0) {
    entries_[parent].children.push_back(index);
  }
  return index;
}

int CfbBuilder::addStorage(int parent, const std::string &name) {
  DirEntry e;
  e.name = name;
  e.type = cfb::kTypeStorage;
  e.start = 0;
  return addEntry(e, parent);
}

int CfbBuilder::addStream(int parent, const std::string &name, std::vector<uint8_t> data) {
  DirEntry e;
  e.name = name;
  e.type = cfb::kTypeStream;
  return addEntry(e, parent, std::move(data));
}

int CfbBuilder::addStream(int parent, const std::string &name, const std::string &data) {
  return addStream(parent, name, std::vector<uint8_t>(data.begin(), data.end()));
}

void CfbBuilder::setData(int index, std::vector<uint8_t> data) {
  // at() throws for an unknown index. build() places data only for stream entries.
  entries_.at(index).data = std::move(data);
}

void CfbBuilder::setTree(int storage, Tree tree) {
  Item &item = entries_.at(storage);
  // From here on this storage ignores the builder-wide tree shape.
  item.hasTree = true;
  item.tree = tree;
}

namespace {

// Links sorted[lo, hi) as a balanced search tree; returns its root. Depth is logarithmic, so the
// recursion stays shallow.
int32_t linkBalanced(std::vector<DirEntry> &out, const std::vector<int> &sorted, size_t lo,
                     size_t hi, int depth, std::vector<int> &depths) {
  if (lo >= hi) {
    return cfb::NOSTREAM;
  }
  // Five names give the root at position 2, its children at 1 and 4, and leaves at 0 and 3.
  const size_t mid = lo + (hi - lo) / 2;
  const int index = sorted[mid];
  // depths goes by position in the sorted list, not by entry index.
  depths[mid] = depth;
  out[index].left = linkBalanced(out, sorted, lo, mid, depth + 1, depths);
  out[index].right = linkBalanced(out, sorted, mid + 1, hi, depth + 1, depths);
  return index;
}

} // namespace

CfbFile CfbBuilder::build() const {
  const uint32_t ss = 1u << shift_;
  const uint32_t eps = ss / 4;
  const uint32_t des = ss / cfb::kDirEntrySize;
  const size_t n = entries_.size();

  // Links are computed on copies, so build() leaves the builder unchanged and can be called again.
  std::vector<DirEntry> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = entries_[i].e;
  }

  // Sibling trees.
  for (size_t s = 0; s < n; ++s) {
    const Item &storage = entries_[s];
    if (storage.e.type != cfb::kTypeStorage && storage.e.type != cfb::kTypeRoot) {
      continue;
    }
    const Tree tree = storage.hasTree ? storage.tree : tree_;
    // Explicit keeps the links and colours that the caller put in the entries.
    if (tree == Tree::Explicit) {
      continue;
    }
    std::vector<int> kids = storage.children;
    if (tree != Tree::RightChainAsGiven) {
      std::vector<std::vector<uint16_t>> keys(n);
      for (int k : kids) {
        keys[k] = nameUnits(out[k]);
      }
      // The stable sort keeps names that compare equal in the order they were added.
      std::stable_sort(kids.begin(), kids.end(),
                       [&keys](int a, int b) { return compareNames(keys[a], keys[b]) < 0; });
    }
    for (int k : kids) {
      // Clears whatever links the entries came with, since the shapes below set only the ones they
      // use.
      out[k].left = out[k].right = cfb::NOSTREAM;
      out[k].color = cfb::kColorBlack;
    }
    if (kids.empty()) {
      out[s].child = cfb::NOSTREAM;
    } else if (tree == Tree::Balanced) {
      std::vector<int> depths(kids.size(), 0);
      out[s].child = linkBalanced(out, kids, 0, kids.size(), 0, depths);
      const int deepest = *std::max_element(depths.begin(), depths.end());
      for (size_t i = 0; i < kids.size(); ++i) {
        // Halving leaves gaps only at the deepest level, so painting that level red gives every
        // path the same black count. With five names, positions 0 and 3 turn red. A lone child is
        // the tree's root and stays black.
        out[kids[i]].color =
            (deepest > 0 && depths[i] == deepest) ? cfb::kColorRed : cfb::kColorBlack;
      }
    } else {
      // The other shapes use only right links, starting from the first child.
      out[s].child = kids[0];
      for (size_t i = 0; i + 1 < kids.size(); ++i) {
        out[kids[i]].right = kids[i + 1];
      }
    }
  }

  // Which streams go where.
  Layout layout;
  layout.entries.resize(n);
  uint64_t miniSectors = 0;
  uint64_t dataSectors = 0;
  // Starts at 1 because the root's bytes are the mini stream, sized further down.
  for (size_t i = 1; i < n; ++i) {
    if (entries_[i].e.type != cfb::kTypeStream) {
      continue;
    }
    const uint64_t size = entries_[i].data.size();
    Layout::Place &place = layout.entries[i];
    place.size = static_cast<uint32_t>(size);
    if (size == 0) {
      continue;
    }
    // Below the cutoff a stream goes into mini sectors, so 100 bytes take two of them. An empty
    // stream has left the loop already and gets no chain.
    if (size < cutoff_) {
      place.mini = true;
      miniSectors += ceilDiv(size, kMiniSectorSize);
    } else {
      dataSectors += ceilDiv(size, ss);
    }
  }
  // Nine mini sectors make 576 bytes, hence two container sectors of 512.
  const uint32_t containerSectors = ceilDiv(miniSectors * kMiniSectorSize, ss);
  const uint32_t miniFatSectors = ceilDiv(miniSectors, eps);
  const uint64_t dirSlots = n + static_cast<uint64_t>(std::max(extraEmpty_, 0));
  const uint32_t dirSectors = std::max<uint32_t>(1, ceilDiv(dirSlots, des));
  const uint64_t others = dirSectors + miniFatSectors + containerSectors + dataSectors;

  auto difatFor = [eps](uint64_t fat) -> uint64_t {
    // Only FAT sectors beyond the header's slots need DIFAT space, at eps - 1 per DIFAT sector.
    return fat > static_cast<uint64_t>(cfb::kHeaderDifatEntries)
               ? ceilDiv(fat - cfb::kHeaderDifatEntries, eps - 1)
               : 0;
  };
  uint64_t fatCount = std::max<uint64_t>(1, static_cast<uint64_t>(std::max(minFat_, 0)));
  // The FAT must also cover itself and the DIFAT, so it grows until it does. With 128 entries per
  // sector, 127 other sectors fit one FAT sector, but 128 need two, since one would have to cover
  // 129.
  while (fatCount * eps < others + fatCount + difatFor(fatCount)) {
    ++fatCount;
  }
  const uint64_t difatCount = difatFor(fatCount);
  const uint64_t total = fatCount + difatCount + others;
  // Keeps sector numbers within int32_t, which next counts in.
  if (total > 0x7FFFFFF0ull) {
    throw std::length_error("CfbBuilder: image too large");
  }

  // One counter numbers the sectors, so the order of the calls below is the order of the regions
  // in the file.
  int32_t next = 0;
  auto take = [&next, this](uint64_t count) {
    std::vector<int32_t> chain(static_cast<size_t>(count));
    for (auto &c : chain) {
      c = next++;
    }
    if (fragment_) {
      // Makes a chain run backwards through the file: sectors 4, 5, 6 are linked as 6, 5, 4.
      std::reverse(chain.begin(), chain.end());
    }
    return chain;
  };
  // The FAT and DIFAT are found through the DIFAT, not by chains: always in order.
  auto placeTables = [&]() {
    // The FAT comes before the DIFAT at the front of the file, and after it at the back.
    std::vector<int32_t> &first = tablesLast_ ? layout.difat : layout.fat;
    std::vector<int32_t> &second = tablesLast_ ? layout.fat : layout.difat;
    first.resize(static_cast<size_t>(tablesLast_ ? difatCount : fatCount));
    for (auto &c : first) {
      c = next++;
    }
    second.resize(static_cast<size_t>(tablesLast_ ? fatCount : difatCount));
    for (auto &c : second) {
      c = next++;
    }
  };
  if (!tablesLast_) {
    placeTables();
  }
  layout.directory = take(dirSectors);
  layout.miniFat = take(miniFatSectors);
  layout.container = take(containerSectors);
  // Mini sectors are numbered from zero within the mini stream, apart from file sectors.
  int32_t nextMini = 0;
  for (size_t i = 1; i < n; ++i) {
    Layout::Place &place = layout.entries[i];
    if (entries_[i].e.type != cfb::kTypeStream || place.size == 0) {
      continue;
    }
    if (place.mini) {
      place.chain.resize(ceilDiv(place.size, kMiniSectorSize));
      for (auto &c : place.chain) {
        c = nextMini++;
      }
      if (fragment_) {
        std::reverse(place.chain.begin(), place.chain.end());
      }
    } else {
      place.chain = take(ceilDiv(place.size, ss));
    }
  }
  if (tablesLast_) {
    placeTables();
  }
  // Recording the container as the root's chain lets the directory loop fill in its start and size
  // as for a stream. The size counts whole mini sectors and is not rounded up to a full sector.
  layout.entries[0].chain = layout.container;
  layout.entries[0].size = static_cast<uint32_t>(miniSectors * kMiniSectorSize);
  layout.sectorCount = next;
  layout.miniSectorCount = nextMini;
  layout.dirEntryCount = static_cast<int>(n);

  CfbImage image(shift_, order_);
  // Gives the image its final size before anything is written, with zeros wherever no data lands.
  image.setSectorCount(next);
  for (int32_t s : layout.fat) {
    // Has to come before useFatSectors(), writeDifat() and setChain(), whose entries it would
    // erase.
    image.fillSectorU32(s, u(cfb::FREESECT));
  }
  image.useFatSectors(layout.fat, true);
  image.writeDifat(layout.difat);
  image.setChain(layout.directory);
  image.setChain(layout.miniFat);
  image.setChain(layout.container);
  // The later steps find mini FAT entries, mini sectors and directory slots through these lists.
  image.useDirSectors(layout.directory);
  image.useMiniFatSectors(layout.miniFat);
  image.useContainerSectors(layout.container);
  for (int32_t s : layout.miniFat) {
    image.fillSectorU32(s, u(cfb::FREESECT));
  }

  // Stream data.
  std::vector<uint8_t> &bytes = image.bytes();
  for (size_t i = 1; i < n; ++i) {
    const Layout::Place &place = layout.entries[i];
    if (place.chain.empty()) {
      continue;
    }
    const std::vector<uint8_t> &data = entries_[i].data;
    const uint32_t unit = place.mini ? kMiniSectorSize : ss;
    for (size_t k = 0; k < place.chain.size(); ++k) {
      const size_t from = k * unit;
      // A stream of 1000 bytes copies 512 and then 488; the rest of its last sector stays zero.
      const size_t length = std::min<size_t>(unit, data.size() - from);
      const size_t at =
          place.mini ? image.miniSectorOffset(place.chain[k]) : image.sectorOffset(place.chain[k]);
      std::memcpy(bytes.data() + at, data.data() + from, length);
    }
    if (place.mini) {
      for (size_t k = 0; k < place.chain.size(); ++k) {
        image.setMiniFat(place.chain[k],
                         k + 1 < place.chain.size() ? place.chain[k + 1] : cfb::ENDOFCHAIN);
      }
    } else {
      image.setChain(place.chain);
    }
  }

  // Header.
  image.setDirSectorCount(shift_ == 9 ? 0 : dirSectors);
  image.setFirstDirSector(layout.directory.front());
  image.setMiniStreamCutoff(cutoff_);
  image.setFirstMiniFatSector(layout.miniFat.empty() ? cfb::ENDOFCHAIN : layout.miniFat.front());
  image.setMiniFatSectorCount(miniFatSectors);

  // Directory.
  for (size_t i = 0; i < n; ++i) {
    DirEntry e = out[i];
    const Layout::Place &place = layout.entries[i];
    const bool placed = i == 0 || entries_[i].e.type == cfb::kTypeStream;
    // Storages, and entries marked keepStartAndSize, are written with the start and size the
    // caller gave.
    if (placed && !entries_[i].keepStartAndSize) {
      e.start = place.chain.empty() ? cfb::ENDOFCHAIN : place.chain.front();
      e.sizeLow = place.size;
      e.sizeHigh = 0;
    }
    image.putDirEntry(static_cast<int>(i), e);
  }
  DirEntry empty;
  // Set to zero explicitly, because a derived length would count the ending zero of the empty name
  // and give 2.
  empty.nameLength = 0;
  empty.type = cfb::kTypeEmpty;
  empty.color = cfb::kColorRed;
  empty.start = 0;
  // The directory fills whole sectors: five entries at four per sector leave three slots to write
  // as empty.
  const int slots = static_cast<int>(layout.directory.size() * des);
  for (int i = static_cast<int>(n); i < slots; ++i) {
    image.putDirEntry(i, empty);
  }
  return CfbFile(std::move(image), std::move(layout));
}

} // namespace olet
