// An independent, strict decoder of compound file images, for checking what a builder or the
// library's writer produced: every chain is range- and cycle-checked, every count compared.
#ifndef LMOLEFIO_TESTS_SUPPORT_CFB_DECODE_H
#define LMOLEFIO_TESTS_SUPPORT_CFB_DECODE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace olet {

struct DecodedEntry {
  std::vector<uint16_t> units; // the name's units before the zero unit
  std::string name;            // low byte of each unit
  uint16_t nameLength = 0;
  uint8_t type = 0;
  uint8_t color = 0;
  int32_t left = -1;
  int32_t right = -1;
  int32_t child = -1;
  int32_t start = -1;
  uint32_t sizeLow = 0;
  uint32_t sizeHigh = 0;
};

class CfbDecoder {
public:
  // Decodes header, DIFAT, FAT, mini FAT and directory. False (with error()) on anything
  // inconsistent: bad signature or shifts, a FAT sector not marked FATSECT, a DIFAT sector not
  // marked DIFSECT, a chain that leaves the file, meets a special value or loops, a directory
  // sector cut short by the end of the file, a header count that disagrees with its chain.
  // Unused entries are kept in entries().
  bool decode(const std::vector<uint8_t> &bytes);
  const std::string &error() const { return error_; }

  bool bigEndian() const { return big_; }
  int sectorShift() const { return shift_; }
  uint32_t sectorSize() const { return 1u << shift_; }
  uint16_t majorVersion() const { return major_; }
  uint32_t miniStreamCutoff() const { return cutoff_; }
  const std::vector<int32_t> &fatSectors() const { return fatSectors_; }
  const std::vector<int32_t> &difatSectors() const { return difatSectors_; }
  const std::vector<int32_t> &miniFatSectors() const { return miniFatSectors_; }
  const std::vector<int32_t> &dirSectors() const { return dirSectors_; }
  const std::vector<int32_t> &fat() const { return fat_; }
  const std::vector<int32_t> &miniFat() const { return miniFat_; }
  const std::vector<DecodedEntry> &entries() const { return entries_; }
  // Sectors in the file after the header (a partial last sector counts).
  int32_t fileSectors() const { return fileSectors_; }

  // Follows a regular or mini chain from start to ENDOFCHAIN; false on a break or loop.
  bool chain(int32_t start, std::vector<int32_t> *out, std::string *why = nullptr) const;
  bool miniChain(int32_t start, std::vector<int32_t> *out, std::string *why = nullptr) const;
  // The bytes of stream entry index (from the mini stream below the cutoff); the chain must hold
  // at least size bytes.
  bool stream(int index, std::vector<uint8_t> *out, std::string *why = nullptr) const;

  // The children of a storage, in in-order sequence of its sibling tree (left, node, right);
  // false on a link out of range or an entry met twice.
  bool children(int storage, std::vector<int> *out, std::string *why = nullptr) const;
  // True when the in-order sequence is strictly increasing in the format's name order.
  bool isSearchTree(int storage, std::string *why = nullptr) const;
  // True when the sibling tree also obeys the red-black rules (black root, no red child of a
  // red node, one black count on every path).
  bool isRedBlack(int storage, std::string *why = nullptr) const;
  // Index of the entry at a path of names separated by '/', found among children (by the
  // in-order walk, names compared exactly); -1 when absent. "" is the root (0).
  int find(const std::string &path) const;

private:
  uint16_t g16(size_t offset) const;
  uint32_t g32(size_t offset) const;
  size_t sectorOffset(int32_t sector) const { return (static_cast<size_t>(sector) + 1) << shift_; }
  bool fail(const std::string &why);

  std::vector<uint8_t> copy_;
  std::string error_;
  bool big_ = false;
  int shift_ = 9;
  uint16_t major_ = 0;
  uint32_t cutoff_ = 0;
  int32_t fileSectors_ = 0;
  std::vector<int32_t> fatSectors_;
  std::vector<int32_t> difatSectors_;
  std::vector<int32_t> miniFatSectors_;
  std::vector<int32_t> dirSectors_;
  std::vector<int32_t> container_;
  std::vector<int32_t> fat_;
  std::vector<int32_t> miniFat_;
  std::vector<DecodedEntry> entries_;
};

} // namespace olet

#endif
