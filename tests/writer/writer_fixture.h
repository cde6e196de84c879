// Shared pieces of the writer tests: a writer over a recording I/O object and a counting host,
// sector offsets of written images, and the round trip through the reader.
#ifndef LMOLEFIO_TESTS_WRITER_WRITER_FIXTURE_H
#define LMOLEFIO_TESTS_WRITER_WRITER_FIXTURE_H

#include "lmolefio.h"
#include "support/counting_allocator.h"
#include "support/counting_host.h"
#include "support/fake_io.h"
#include "support/test_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace olet {

// Offset of sector n of a 512-byte-sector file.
inline size_t sectorAt(int32_t n) {
  return (static_cast<size_t>(n) + 1) * 512;
}

// One entry of a file to write: a storage (data unused) or a stream, by full path.
struct EntryToWrite {
  std::string path;
  int32_t type;
  std::vector<uint8_t> data;
  // Pieces in which the data is handed to iOLEwrite (0: all at once).
  size_t piece = 0;
};

// Writes entries through the interface table; the bytes written land in io. Returns the result
// of iOLEclose (1 for a complete file). Every entry point result is checked.
inline int32_t writeThroughInterface(const OLEInterface &api, OLEHostContext *host, FakeIo &io,
                                     const std::vector<EntryToWrite> &entries,
                                     int32_t flags = OLE_WRITER_CREATE) {
  OLEDocument *doc = api.pOLEopenWriter(io.io(), host, flags);
  EXPECT_NE(doc, nullptr);
  if (doc == nullptr)
    return -2;
  for (const EntryToWrite &e : entries) {
    EXPECT_EQ(api.iOLEopenEntry(doc, e.path.c_str(), e.type, OLE_ENTRY_CREATE), 0) << e.path;
    size_t piece = e.piece == 0 ? e.data.size() : e.piece;
    for (size_t at = 0; at < e.data.size(); at += piece) {
      size_t n = std::min(piece, e.data.size() - at);
      EXPECT_EQ(api.iOLEwrite(doc, e.data.data() + at, static_cast<int32_t>(n)), 0) << e.path;
    }
  }
  return api.iOLEclose(doc);
}

} // namespace olet

#endif
