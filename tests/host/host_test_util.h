// Small helpers for the host layer's tests: patterned files and a counting heap.
#ifndef LMOLEFIO_TESTS_HOST_TEST_UTIL_H
#define LMOLEFIO_TESTS_HOST_TEST_UTIL_H

#include "lmolefio_host.h"
#include "support/test_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace host_test {

// The byte at offset i of every patterned file: differs between neighbouring bytes and between
// sectors, so that a piece read from the wrong place shows.
inline uint8_t patternByte(uint64_t i) {
  return static_cast<uint8_t>((i * 131u) ^ (i >> 9) ^ ((i >> 17) * 29u));
}

inline std::vector<uint8_t> pattern(size_t size, uint64_t from = 0) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = patternByte(from + i);
  }
  return bytes;
}

inline bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    return false;
  }
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

inline std::vector<uint8_t> readFile(const std::string &path) {
  std::vector<uint8_t> bytes;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return bytes;
  }
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  std::fclose(f);
  return bytes;
}

// An OLEAllocator over malloc that knows every live block and can refuse from the nth alloc on.
// The record's host word leads the slot functions back to the counter.
struct CountingHeap {
  OLEAllocator record{};
  std::set<void *> live;
  int allocs = 0;
  int badFrees = 0;
  int failFrom = 0; // 0: never fail

  CountingHeap() {
    record.hostWord0 = reinterpret_cast<uintptr_t>(this);
    record.alloc = alloc;
    record.free = release;
    record.realloc = resize;
  }
  ~CountingHeap() {
    for (void *p : live) {
      std::free(p);
    }
  }
  CountingHeap(const CountingHeap &) = delete;
  CountingHeap &operator=(const CountingHeap &) = delete;

  OLEAllocator *allocator() { return &record; }

private:
  static CountingHeap *from(OLEAllocator *self) {
    return reinterpret_cast<CountingHeap *>(self->hostWord0);
  }

  static void *OLE_CALL alloc(OLEAllocator *self, uint32_t size) {
    CountingHeap *h = from(self);
    ++h->allocs;
    if (h->failFrom != 0 && h->allocs >= h->failFrom) {
      return nullptr;
    }
    void *p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) {
      h->live.insert(p);
    }
    return p;
  }

  static int32_t OLE_CALL release(OLEAllocator *self, void *block) {
    CountingHeap *h = from(self);
    if (block == nullptr) {
      return 1;
    }
    if (h->live.erase(block) == 0) {
      ++h->badFrees;
      return 0;
    }
    std::free(block);
    return 1;
  }

  static void *OLE_CALL resize(OLEAllocator *self, void *block, uint32_t size) {
    CountingHeap *h = from(self);
    if (block != nullptr && h->live.count(block) == 0) {
      ++h->badFrees;
      return nullptr;
    }
    void *p = std::realloc(block, size == 0 ? 1 : size);
    if (p != nullptr) {
      h->live.erase(block);
      h->live.insert(p);
    }
    return p;
  }
};

} // namespace host_test

#endif
