// Compound files past 2 and 4 GiB that cost no disk: a version 4 file (4096-byte sectors) laid out
// by hand, with its tables written whole and its large streams left as holes but for patterned
// pieces at chosen offsets, where a position cut to 32 bits would read something else.
#ifndef LMOLEFIO_TESTS_SUPPORT_SPARSE_CFB_H
#define LMOLEFIO_TESTS_SUPPORT_SPARSE_CFB_H

#include <cstdint>
#include <string>
#include <vector>

namespace olet {

// One stream of the root storage. A stream below 4096 bytes lives in the mini stream and is
// patterned whole; a larger one holds kSparsePiece patterned bytes at each offset of pieces (cut
// at its end) and zeros elsewhere.
struct SparseStream {
  std::string name; // ASCII
  uint64_t size = 0;
  std::vector<uint64_t> pieces;
};

constexpr uint64_t kSparsePiece = 8192;

// The byte at offset of stream number index (its place in the list) as the file holds it.
uint8_t sparseByte(const std::vector<SparseStream> &streams, size_t index, uint64_t offset);

// Where a built file put things, for tests that look at the bytes around them.
struct SparseLayout {
  uint64_t fileSize = 0;
  uint32_t fatSectors = 0;
  uint32_t difatSectors = 0;
  std::vector<uint32_t> start; // each stream's first sector (mini sector for a mini stream)
};

// Writes the file at path (created or truncated): header, FAT (and DIFAT where more than 109 FAT
// sectors), one directory sector (at most 31 streams), a mini FAT and container for the small
// streams, then each large stream in one run of sectors, in list order. Children of the root in
// the format's order, as a right-leaning chain. False (with *error) when a write fails.
bool writeSparseCfb(const std::string &path, const std::vector<SparseStream> &streams,
                    SparseLayout *layout, std::string *error);

} // namespace olet

#endif
