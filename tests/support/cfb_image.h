// Compound file images built byte by byte, so that a test states a valid, corrupt or unusual file
// in a few lines.
//
// CfbImage is the low level: a header, numbered sectors and field writers in the image's byte
// order. CfbBuilder is the high level: entries, stream data and sibling trees in, a consistent
// file and its Layout out; the result is a CfbImage again, so one field can then be corrupted.
#ifndef LMOLEFIO_TESTS_SUPPORT_CFB_IMAGE_H
#define LMOLEFIO_TESTS_SUPPORT_CFB_IMAGE_H

#include "format/compound_file.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace olet {

// Big: every 16- and 32-bit field of header, FAT, DIFAT, mini FAT and directory (and each UTF-16
// name unit) is stored most significant byte first. Stream data is never swapped.
enum class ByteOrder { Little, Big };

// A directory entry as stored. Links and start are stored as given (as 32-bit values).
struct DirEntry {
  // Each byte becomes one UTF-16 unit, followed by a zero unit.
  std::string name;
  // When non-empty, written instead of name, exactly as given (no zero unit added).
  std::vector<uint16_t> units;
  // The stored name length in bytes; -1 computes it: 2 * (units written, zero unit included).
  int nameLength = -1;
  uint8_t type = cfb::kTypeStream;
  uint8_t color = cfb::kColorBlack;
  int32_t left = cfb::NOSTREAM;
  int32_t right = cfb::NOSTREAM;
  int32_t child = cfb::NOSTREAM;
  int32_t start = cfb::ENDOFCHAIN;
  uint32_t sizeLow = 0;
  uint32_t sizeHigh = 0;
  uint32_t stateBits = 0;
  uint8_t clsid[16] = {};
  uint64_t creationTime = 0; // FILETIME, stored as two 32-bit halves, low first
  uint64_t modifiedTime = 0;
};

// The UTF-16 units an entry stores (name bytes plus a zero unit, or units as given).
std::vector<uint16_t> nameUnits(const DirEntry &entry);

// The format's sibling order (the library's format/names.h) over stored units: shorter names
// first; names of equal length compared unit by unit with ASCII letters folded to capitals, units
// unsigned. <0, 0, >0 like strcmp.
int compareNames(const std::vector<uint16_t> &a, const std::vector<uint16_t> &b);
int compareNames(const std::string &a, const std::string &b);

class CfbImage {
public:
  // A header sector (512 bytes, or 4096 for shift 12) and no sectors. The header is valid and
  // empty: signature, minor version 0x3E, major 3 (shift 9) or 4 (other shifts), byte order mark,
  // the shift, mini sector shift 6, cutoff 4096, all counts 0, first directory / mini FAT / DIFAT
  // sector ENDOFCHAIN and the 109 header DIFAT entries FREESECT. Sector shifts other than 9 and 12
  // are accepted (the header sector is then max(512, sector size)) for tests of refusals.
  explicit CfbImage(int sectorShift = 9, ByteOrder order = ByteOrder::Little);

  int sectorShift() const { return shift_; }
  uint32_t sectorSize() const { return 1u << shift_; }
  // Entries of a FAT, DIFAT or mini FAT sector, and directory entries per sector.
  int entriesPerSector() const { return static_cast<int>(sectorSize() / 4); }
  int dirEntriesPerSector() const { return static_cast<int>(sectorSize() / cfb::kDirEntrySize); }
  ByteOrder order() const { return order_; }
  size_t headerSectorSize() const { return headerSize_; }

  // The image.
  std::vector<uint8_t> &bytes() { return data_; }
  const std::vector<uint8_t> &bytes() const { return data_; }
  size_t size() const { return data_.size(); }
  // Cuts (or zero-extends) the image to length bytes.
  void truncate(size_t length) { data_.resize(length); }

  // Raw fields in the image's byte order at any offset; the image grows (zero-filled) to hold
  // what is written. Reads beyond the end throw std::out_of_range.
  void put8(size_t offset, uint8_t value);
  void put16(size_t offset, uint16_t value);
  void put32(size_t offset, uint32_t value);
  void putField(size_t offset, int width, uint32_t value); // width 1, 2 or 4
  void putBytes(size_t offset, const void *bytes, size_t length);
  uint8_t get8(size_t offset) const;
  uint16_t get16(size_t offset) const;
  uint32_t get32(size_t offset) const;
  void patchU32(size_t offset, uint32_t value) { put32(offset, value); }
  void patchU16(size_t offset, uint16_t value) { put16(offset, value); }

  // Named header fields (all in the image's byte order).
  void setSignature(const uint8_t signature[8]) { putBytes(0, signature, 8); }
  void setMinorVersion(uint16_t v) { put16(cfb::kHdrMinorVersion, v); }
  void setMajorVersion(uint16_t v) { put16(cfb::kHdrMajorVersion, v); }
  void setByteOrderMark(uint16_t v) { put16(cfb::kHdrByteOrder, v); }
  void setSectorShiftField(uint16_t v) { put16(cfb::kHdrSectorShift, v); }
  void setMiniSectorShift(uint16_t v) { put16(cfb::kHdrMiniSectorShift, v); }
  void setDirSectorCount(uint32_t v) { put32(cfb::kHdrDirSectorCount, v); }
  void setFatSectorCount(uint32_t v) { put32(cfb::kHdrFatSectorCount, v); }
  void setFirstDirSector(int32_t v) { put32(cfb::kHdrFirstDirSector, u(v)); }
  void setTransactionSignature(uint32_t v) { put32(cfb::kHdrTransactionSignature, v); }
  void setMiniStreamCutoff(uint32_t v) { put32(cfb::kHdrMiniStreamCutoff, v); }
  void setFirstMiniFatSector(int32_t v) { put32(cfb::kHdrFirstMiniFatSector, u(v)); }
  void setMiniFatSectorCount(uint32_t v) { put32(cfb::kHdrMiniFatSectorCount, v); }
  void setFirstDifatSector(int32_t v) { put32(cfb::kHdrFirstDifatSector, u(v)); }
  void setDifatSectorCount(uint32_t v) { put32(cfb::kHdrDifatSectorCount, v); }
  // Header DIFAT entry index (0 to 108).
  void setHeaderDifat(int index, int32_t sector);
  int32_t headerDifat(int index) const;

  // Sectors. Sector n begins at (n + 1) << shift (at headerSectorSize() + n * sectorSize()).
  // addSector appends one sector filled with fill and returns its number.
  int32_t addSector(uint8_t fill = 0);
  // Resizes the image to exactly count sectors after the header (new ones zero).
  void setSectorCount(int32_t count);
  int32_t sectorCount() const;
  size_t sectorOffset(int32_t sector) const;
  // The bytes of a sector that exists (throws std::out_of_range otherwise).
  uint8_t *sector(int32_t sector);
  const uint8_t *sector(int32_t sector) const;
  // 32-bit entry index of a sector (FAT, DIFAT and mini FAT sectors hold such entries).
  void putSectorU32(int32_t sector, int index, uint32_t value);
  uint32_t sectorU32(int32_t sector, int index) const;
  // Fills a whole sector with 32-bit entries of value (FREESECT for a fresh table sector).
  void fillSectorU32(int32_t sector, uint32_t value);

  // FAT. useFatSectors declares which sectors hold the FAT, in DIFAT order; with writeHeader it
  // also sets the FAT sector count and the header DIFAT entries (the first 109; the rest belong in
  // DIFAT sectors, see writeDifat). The declared FAT sectors are not cleared; addFatSector does
  // both for one new sector (filled with FREESECT) and returns it.
  void useFatSectors(const std::vector<int32_t> &sectors, bool writeHeader = true);
  int32_t addFatSector();
  const std::vector<int32_t> &fatSectors() const { return fat_; }
  // Byte offset of the FAT entry of sector (throws std::out_of_range when not covered).
  size_t fatEntryOffset(int32_t sector) const;
  void setFat(int32_t sector, int32_t value);
  int32_t fat(int32_t sector) const;
  // Links sectors into a chain ending in ENDOFCHAIN (an empty list does nothing).
  void setChain(const std::vector<int32_t> &sectors);
  // Writes the FAT sector numbers past the first 109 into the given DIFAT sectors (each
  // entriesPerSector() - 1 numbers and a next link; the last link ENDOFCHAIN, unused entries
  // FREESECT), sets first DIFAT sector and DIFAT count, and marks them DIFSECT in the FAT.
  void writeDifat(const std::vector<int32_t> &difatSectors);

  // Mini FAT and mini stream: the sectors holding the mini FAT, in chain order, and the sectors of
  // the mini stream container (the root's chain), in chain order.
  void useMiniFatSectors(const std::vector<int32_t> &sectors) { miniFat_ = sectors; }
  void useContainerSectors(const std::vector<int32_t> &sectors) { container_ = sectors; }
  size_t miniFatEntryOffset(int32_t miniSector) const;
  void setMiniFat(int32_t miniSector, int32_t value);
  int32_t miniFat(int32_t miniSector) const;
  // File offset of mini sector m (64-byte mini sectors inside the container).
  size_t miniSectorOffset(int32_t miniSector) const;

  // Directory. putDirEntry writes all 128 bytes of one entry at sector/slot (slot 0 to
  // dirEntriesPerSector() - 1). useDirSectors declares the directory chain so that entries can be
  // addressed by directory index.
  void putDirEntry(int32_t sector, int slot, const DirEntry &entry);
  size_t dirEntryOffset(int32_t sector, int slot) const;
  void useDirSectors(const std::vector<int32_t> &sectors) { dir_ = sectors; }
  const std::vector<int32_t> &dirSectors() const { return dir_; }
  size_t dirEntryOffset(int index) const;
  void putDirEntry(int index, const DirEntry &entry);
  // Sets one 32-bit (or, with width, 8/16-bit) field of entry index, e.g. cfb::kDirLeft.
  void setDirField(int index, int fieldOffset, uint32_t value, int width = 4);

  static uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }

private:
  // Marks every declared FAT sector FATSECT where the FAT covers it.
  void markFatSectors();

  int shift_;
  ByteOrder order_;
  size_t headerSize_;
  std::vector<uint8_t> data_;
  std::vector<int32_t> fat_;
  std::vector<int32_t> miniFat_;
  std::vector<int32_t> container_;
  std::vector<int32_t> dir_;
};

// How the children of one storage are linked.
enum class Tree {
  Balanced,          // a balanced search tree in the format's order, valid red-black colors
  RightChain,        // sorted in the format's order, each hung off the previous one's right
  RightChainAsGiven, // in insertion order, each off the previous one's right (not a search tree)
  Explicit           // child, left and right kept exactly as set on the entries
};

// Where build() put everything. Sector lists are in chain (or DIFAT) order.
struct Layout {
  struct Place {
    bool mini = false;          // chain holds mini sector numbers
    std::vector<int32_t> chain; // empty for storages and empty streams
    uint32_t size = 0;
  };
  std::vector<int32_t> fat;
  std::vector<int32_t> difat;
  std::vector<int32_t> miniFat;
  std::vector<int32_t> directory;
  std::vector<int32_t> container; // the mini stream container (the root's chain)
  std::vector<Place> entries;     // by directory index; entries[0] is the root (the container)
  int32_t sectorCount = 0;        // sectors after the header
  int32_t miniSectorCount = 0;
  int dirEntryCount = 0; // entries written, the padding not counted
};

// A built file: the image with its FAT, mini FAT, container and directory declared, so that
// setFat, setMiniFat, dirEntryOffset(index) and friends address it directly.
class CfbFile : public CfbImage {
public:
  CfbFile(CfbImage image, Layout layout) : CfbImage(std::move(image)), layout_(std::move(layout)) {}
  const Layout &layout() const { return layout_; }
  // The regular or mini chain of entry index.
  const std::vector<int32_t> &chain(int index) const { return layout_.entries.at(index).chain; }

private:
  Layout layout_;
};

class CfbBuilder {
public:
  // Entry 0 is the root, "Root Entry"; the file is little- or big-endian with 512- or 4096-byte
  // sectors.
  explicit CfbBuilder(int sectorShift = 9, ByteOrder order = ByteOrder::Little);

  static constexpr int kRoot = 0;

  // Adds a storage or stream under parent (a storage or the root) and returns its index, which is
  // its directory index. Names are 8-bit: each byte one UTF-16 unit.
  int addStorage(int parent, const std::string &name);
  int addStream(int parent, const std::string &name, std::vector<uint8_t> data);
  int addStream(int parent, const std::string &name, const std::string &data);
  // Adds an entry as given; parent -1 links it into no tree (its links are kept as set). For a
  // stream (type 2) data is placed as for addStream; other types keep their stored start and size.
  int addEntry(const DirEntry &entry, int parent = -1, std::vector<uint8_t> data = {});

  // The entry as it will be written. Links and colors are recomputed at build time except under
  // Tree::Explicit; start and size are recomputed for the root and for streams unless
  // keepStartAndSize(index) was called.
  DirEntry &entry(int index) { return entries_.at(index).e; }
  const DirEntry &entry(int index) const { return entries_.at(index).e; }
  int entryCount() const { return static_cast<int>(entries_.size()); }
  void setData(int index, std::vector<uint8_t> data);
  const std::vector<uint8_t> &data(int index) const { return entries_.at(index).data; }
  void keepStartAndSize(int index) { entries_.at(index).keepStartAndSize = true; }

  // Sibling trees: the default for every storage, or the tree of one storage's children.
  void setTree(Tree tree) { tree_ = tree; }
  void setTree(int storage, Tree tree);

  // Every chain (streams, mini streams, container, directory, mini FAT) laid out in reverse
  // sector order, so that no link goes to the next sector.
  void setFragment(bool on) { fragment_ = on; }
  // At least n FAT sectors (more are FREESECT-filled), for DIFAT cases such as 110, 236, 237.
  void setMinFatSectors(int n) { minFat_ = n; }
  // The header's mini stream cutoff; streams smaller than it go to the mini stream.
  void setMiniStreamCutoff(uint32_t cutoff) { cutoff_ = cutoff; }
  // Extra empty entries after the last one (beyond the padding to a full sector).
  void setExtraEmptyEntries(int n) { extraEmpty_ = n; }
  // Puts the DIFAT and then the FAT at the end of the file instead of the front, so that the
  // last FAT sector is the file's last sector (to cut it short).
  void setTablesLast(bool on) { tablesLast_ = on; }

  // A consistent file: header counts, FAT with FATSECT/DIFSECT marks, DIFAT chain, mini FAT,
  // directory padded with empty entries, every chain ending in ENDOFCHAIN. Sector order: FAT,
  // DIFAT, directory, mini FAT, container, then stream data in entry order (with setTablesLast:
  // directory ... stream data, DIFAT, FAT).
  CfbFile build() const;

private:
  struct Item {
    DirEntry e;
    int parent = -1;
    std::vector<uint8_t> data;
    bool keepStartAndSize = false;
    bool hasTree = false;
    Tree tree = Tree::Balanced;
    std::vector<int> children;
  };
  int shift_;
  ByteOrder order_;
  Tree tree_ = Tree::Balanced;
  bool fragment_ = false;
  int minFat_ = 0;
  uint32_t cutoff_ = cfb::kMiniStreamCutoff;
  int extraEmpty_ = 0;
  bool tablesLast_ = false;
  std::vector<Item> entries_;
};

} // namespace olet

#endif
