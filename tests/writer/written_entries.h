// What the writer-option tests share: the smallest file that holds a set of entries, and the
// check that a decoded file holds every entry written.
#ifndef LMOLEFIO_TESTS_WRITER_WRITTEN_ENTRIES_H
#define LMOLEFIO_TESTS_WRITER_WRITTEN_ENTRIES_H

#include "format/compound_file.h"
#include "support/cfb_decode.h"
#include "writer_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace olet {

inline int64_t ceilDiv(int64_t a, int64_t b) {
  return (a + b - 1) / b;
}

// The smallest file of sectorSize-byte sectors that holds the entries: every table sector
// counted, found by trying FAT sizes from one upward.
inline int64_t minimumBytes(const std::vector<EntryToWrite> &entries, int64_t sectorSize = 512) {
  const int64_t perSector = sectorSize / 4;
  int64_t large = 0, mini = 0;
  for (const EntryToWrite &e : entries) {
    const int64_t n = static_cast<int64_t>(e.data.size());
    if (n >= 4096)
      large += ceilDiv(n, sectorSize);
    else if (n > 0)
      mini += ceilDiv(n, 64);
  }
  const int64_t content = large + ceilDiv(mini, sectorSize / 64) + ceilDiv(mini, perSector) +
                          ceilDiv(static_cast<int64_t>(entries.size()) + 1, sectorSize / 128);
  for (int64_t fat = 1;; ++fat) {
    const int64_t difat = fat <= 109 ? 0 : ceilDiv(fat - 109, perSector - 1);
    if (perSector * fat >= content + fat + difat)
      return (1 + content + fat + difat) * sectorSize;
  }
}

inline std::string slashed(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// Every entry is in the decoded file with its type, and every stream with its bytes.
inline void expectEntries(CfbDecoder &d, const std::vector<EntryToWrite> &entries,
                          const std::string &label) {
  for (const EntryToWrite &e : entries) {
    const int index = d.find(slashed(e.path));
    ASSERT_GT(index, 0) << label << ": " << e.path;
    EXPECT_EQ(d.entries()[static_cast<size_t>(index)].type, e.type) << label << ": " << e.path;
    if (e.type != cfb::kTypeStream)
      continue;
    std::vector<uint8_t> got;
    std::string why;
    ASSERT_TRUE(d.stream(index, &got, &why)) << label << ": " << e.path << ": " << why;
    EXPECT_TRUE(got == e.data) << label << ": " << e.path;
  }
}

} // namespace olet

#endif
