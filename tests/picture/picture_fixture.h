// A document opened through the interface table over a recording I/O object and a counting
// allocator; every test ends with the document closed and every block given back.
#ifndef LMOLEFIO_TESTS_PICTURE_PICTURE_FIXTURE_H
#define LMOLEFIO_TESTS_PICTURE_PICTURE_FIXTURE_H

#include "lmolefio.h"
#include "reader/document.h"
#include "support/cfb_image.h"
#include "support/counting_allocator.h"
#include "support/fake_io.h"
#include "support/test_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace olet {

class DocumentTest : public ::testing::Test {
protected:
  void SetUp() override { GetOLEInterface(&api); }
  void TearDown() override {
    closeDocument();
    EXPECT_TRUE(heap.allReturned());
  }

  OLEDocument *open(const CfbImage &image) {
    closeDocument();
    io = std::make_unique<FakeIo>(image.bytes());
    doc = api.pOLEopen(io->io(), heap);
    return doc;
  }

  void closeDocument() {
    if (doc != nullptr) {
      EXPECT_EQ(api.iOLEclose(doc), 1);
    }
    doc = nullptr;
  }

  // Reads n bytes at the open stream's current position.
  std::vector<uint8_t> readHere(uint32_t n) {
    std::vector<uint8_t> out(n);
    const int32_t got = api.lOLEread(doc, out.data(), n);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  }

  OLEInterface api{};
  CountingAllocator heap;
  std::unique_ptr<FakeIo> io;
  OLEDocument *doc = nullptr;
};

} // namespace olet

#endif
