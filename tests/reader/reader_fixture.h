// A reader test opens a built image through the interface table over a recording I/O object and
// a counting allocator; every test ends with every block given back.
#ifndef LMOLEFIO_TESTS_READER_READER_FIXTURE_H
#define LMOLEFIO_TESTS_READER_READER_FIXTURE_H

#include "lmolefio.h"
#include "reader/document.h"
#include "support/cfb_image.h"
#include "support/counting_allocator.h"
#include "support/fake_io.h"
#include "support/test_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace olet {

inline std::vector<uint8_t> bytesOf(const std::string &s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

inline std::vector<OLEPathName> pathOf(const std::vector<std::string> &names) {
  std::vector<OLEPathName> path(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    std::memset(path[i].name, 0, sizeof path[i].name);
    std::strncpy(path[i].name, names[i].c_str(), sizeof path[i].name - 1);
  }
  return path;
}

class ReaderTest : public ::testing::Test {
protected:
  void SetUp() override { GetOLEInterface(&api); }
  void TearDown() override {
    closeDocument();
    EXPECT_TRUE(heap.allReturned());
  }

  OLEDocument *open(const std::vector<uint8_t> &bytes) {
    closeDocument();
    io = std::make_unique<FakeIo>(bytes);
    doc = api.pOLEopen(io->io(), heap);
    return doc;
  }
  OLEDocument *open(const CfbImage &image) { return open(image.bytes()); }

  void closeDocument() {
    if (doc != nullptr) {
      EXPECT_EQ(api.iOLEclose(doc), 1);
    }
    doc = nullptr;
  }

  // The whole open stream from position 0, in reads of `chunk` bytes.
  std::vector<uint8_t> readAll(uint32_t chunk = 100000) {
    std::vector<uint8_t> out;
    EXPECT_EQ(api.lOLEseek(doc, 0, 0), 0);
    std::vector<uint8_t> buffer(chunk);
    for (;;) {
      const int32_t got = api.lOLEread(doc, buffer.data(), chunk);
      if (got <= 0)
        break;
      out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    return out;
  }

  int32_t lookupNextOf(int32_t sector) const {
    int32_t ok = 0;
    return lookupNext(doc, sector, &ok);
  }

  OLEInterface api{};
  CountingAllocator heap;
  std::unique_ptr<FakeIo> io;
  OLEDocument *doc = nullptr;
};

} // namespace olet

#endif
