// Writes the seed corpus of the fuzz targets: compound files laid out by the image builder and by
// the library's own writer for fuzz_read, and operation sequences in fuzz_write's encoding.
//
//   fuzz_make_corpus DIR    writes DIR/read/* and DIR/write/*
#include "lmolefio.h"
#include "support/cfb_image.h"
#include "support/counting_host.h"
#include "support/fake_io.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Builds the seed files in memory and saves each under DIR/read or DIR/write. The read seeds are
// compound files, made by CfbBuilder or the library's writer, with steering bytes stamped into the
// header by steer before saving. The write seeds are byte strings assembled with Ops, some behind
// a prefix that selects a failing host or writer options. Contents come from this seeded
// generator, so every run yields the same bytes. The numbers Ops emits must stay in step with the
// decoder in write_driver.cpp, or the seeds turn into different operations.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 7u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of a generator that wraps at a power of two repeat
    // after very few steps.
    out[i] = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

bool save(const std::string &path, const std::vector<uint8_t> &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr)
    return false;
  // The file is closed even after a short write, and the close is tested too, since buffered bytes
  // may fail to reach the disk only then.
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// The steering bytes of fuzz_read: the header's class id.
std::vector<uint8_t> steer(std::vector<uint8_t> bytes, uint32_t seed) {
  std::vector<uint8_t> s = pattern(16, seed);
  // Overwrites bytes 8 to 23; the bound on the size keeps an image shorter than 24 bytes from
  // being written past its end.
  for (size_t i = 0; i < 16 && 8 + i < bytes.size(); ++i)
    bytes[8 + i] = s[i];
  return bytes;
}

// A META stream: a 16-bit header length, the header, the picture.
std::vector<uint8_t> metaStream(uint16_t headerLength, size_t pictureBytes) {
  // headerLength counts the two length bytes themselves, so it must be at least 2. With 22 and
  // 3000 the stream is 3022 bytes and starts 16 00 in hex, low byte first.
  std::vector<uint8_t> out = pattern(headerLength + pictureBytes, headerLength);
  out[0] = static_cast<uint8_t>(headerLength);
  out[1] = static_cast<uint8_t>(headerLength >> 8);
  return out;
}

// A word-processing document with embedded objects.
olet::CfbBuilder wordDocument(int shift, olet::ByteOrder order) {
  // shift is the power of two of the sector size: 9 gives 512 bytes, 12 gives 4096.
  olet::CfbBuilder b(shift, order);
  b.addStream(olet::CfbBuilder::kRoot, "WordDocument", pattern(6000, 1));
  b.addStream(olet::CfbBuilder::kRoot, "1Table", pattern(700, 2));
  int pool = b.addStorage(olet::CfbBuilder::kRoot, "ObjectPool");
  int one = b.addStorage(pool, "_1");
  b.addStream(one, "\x03META", metaStream(22, 3000));
  b.addStream(one, "\x03PIC", pattern(120, 3));
  b.addStream(one, "\x02OlePres000", pattern(300, 4));
  // This object storage sits directly under the root, unlike _1 inside ObjectPool, so both places
  // are covered.
  int two = b.addStorage(olet::CfbBuilder::kRoot, "_7");
  b.addStream(two, "\x03META", metaStream(2, 100));
  b.addStream(two, "\x03PIC", pattern(60, 5));
  b.addStream(olet::CfbBuilder::kRoot, "\x05SummaryInformation", pattern(200, 6));
  return b;
}

std::vector<uint8_t> viaWriter() {
  OLEInterface api{};
  GetOLEInterface(&api);
  olet::CountingHost host;
  olet::FakeIo io;
  OLEDocument *doc = api.pOLEopenWriter(io.io(), host, OLE_WRITER_CREATE);
  if (doc == nullptr)
    return {};
  struct Item {
    const char *path;
    int32_t type;
    size_t size;
  };
  // Parents come before their children, as each path is created in turn. The sizes 4096 and 4097
  // sit on and just above the cutoff for small streams, and "empty" never gets a write.
  const Item items[] = {{"Data", 1, 0},           {"Data\\small", 2, 64},
                        {"Data\\edge", 2, 4096},  {"Data\\over", 2, 4097},
                        {"Data\\Deep", 1, 0},     {"Data\\Deep\\leaf", 2, 600},
                        {"WordDocument", 2, 900}, {"_3", 1, 0},
                        {"_3\\\x03META", 2, 700}, {"empty", 2, 0}};
  uint32_t seed = 10;
  for (const Item &item : items) {
    api.iOLEopenEntry(doc, item.path, item.type, OLE_ENTRY_CREATE);
    std::vector<uint8_t> data = pattern(item.size, seed++);
    if (!data.empty())
      api.iOLEwrite(doc, data.data(), static_cast<int32_t>(data.size()));
  }
  // The bytes are taken only after the close, when the writer has finished with the I/O object.
  api.iOLEclose(doc);
  return io.bytes();
}

// fuzz_write's encoding (see write_driver.cpp): one code byte per operation.
struct Ops {
  std::vector<uint8_t> bytes;
  // Create a storage (stream = false) or stream under the root or under entry parent (>= 0),
  // named by alphabet indices ("aAbBzZ_[`09.").
  Ops &create(bool stream, int parent, const std::vector<uint8_t> &letters) {
    // Bit 0 tells stream from storage and bit 7 says that a parent number follows. create(true, 1,
    // {3}) emits 81 01 40 00 03 in hex.
    bytes.push_back(static_cast<uint8_t>((stream ? 1 : 0) | (parent >= 0 ? 0x80 : 0)));
    if (parent >= 0)
      bytes.push_back(static_cast<uint8_t>(parent));
    bytes.push_back(0x40);
    // The length is stored less one, so letters must not be empty: a size of 0 would wrap to 255.
    bytes.push_back(static_cast<uint8_t>(letters.size() - 1));
    bytes.insert(bytes.end(), letters.begin(), letters.end());
    return *this;
  }
  // Append one of the edge lengths (0, 1, 63, 64, 65, 511, 512, 513, 4095, 4096, 4097, 65536).
  Ops &appendEdge(uint8_t edge, uint8_t seed) {
    // edge is an index into the list above, not a length: 3 stands for 64 bytes and 9 for 4096.
    bytes.insert(bytes.end(), {3, 0, edge, seed});
    return *this;
  }
  Ops &appendSmall(uint8_t length, uint8_t seed) {
    // Here the length itself is stored in one byte, so a piece has at most 255 bytes.
    bytes.insert(bytes.end(), {4, 1, length, seed});
    return *this;
  }
  Ops &endEntry() {
    bytes.push_back(5);
    return *this;
  }
  Ops &refused(uint8_t which) {
    bytes.insert(bytes.end(), {6, 0, 0, which});
    return *this;
  }
};

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  // The read and write directories must already exist, because fopen does not create them.
  const std::string read = std::string(argv[1]) + "/read/";
  const std::string write = std::string(argv[1]) + "/write/";
  // Collected with &=, which does not short-circuit, so one failed save does not keep the later
  // seeds from being written.
  bool ok = true;

  ok &= save(read + "word-v3.cfb",
             steer(wordDocument(9, olet::ByteOrder::Little).build().bytes(), 1));
  ok &= save(read + "word-v4.cfb",
             steer(wordDocument(12, olet::ByteOrder::Little).build().bytes(), 2));
  ok &= save(read + "word-big-endian.cfb",
             steer(wordDocument(9, olet::ByteOrder::Big).build().bytes(), 3));
  {
    olet::CfbBuilder b = wordDocument(9, olet::ByteOrder::Little);
    b.setFragment(true);
    b.setTablesLast(true);
    b.setExtraEmptyEntries(3);
    ok &= save(read + "fragmented.cfb", steer(b.build().bytes(), 4));
  }
  {
    olet::CfbBuilder b;
    b.setTree(olet::Tree::RightChain);
    // Sizes run from 0 to 1443 bytes in steps of 37, so the first stream is empty.
    for (int i = 0; i < 40; ++i)
      b.addStream(olet::CfbBuilder::kRoot, "s" + std::to_string(i), pattern(i * 37, i));
    ok &= save(read + "sibling-chain.cfb", steer(b.build().bytes(), 5));
  }
  {
    // Case-folded order that a byte-wise descent gets wrong, and a stream above the cutoff.
    olet::CfbBuilder b;
    // The names are equally long, so letters decide their order. Folded, aa precedes BB, but as
    // raw bytes B (0x42) precedes a (0x61), which sends a plain comparison to the wrong side.
    b.addStream(olet::CfbBuilder::kRoot, "aa", pattern(10, 1));
    b.addStream(olet::CfbBuilder::kRoot, "BB", pattern(5000, 2));
    b.addStream(olet::CfbBuilder::kRoot, "_x", pattern(70, 3));
    int s = b.addStorage(olet::CfbBuilder::kRoot, "Storage");
    b.addStream(s, "Inner", pattern(4096, 4));
    ok &= save(read + "name-order.cfb", steer(b.build().bytes(), 6));
  }
  {
    // A sibling cycle and a storage that holds itself.
    olet::CfbBuilder b;
    b.setTree(olet::Tree::Explicit);
    int a = b.addStream(olet::CfbBuilder::kRoot, "A", pattern(100, 1));
    int s = b.addStorage(olet::CfbBuilder::kRoot, "S");
    b.entry(olet::CfbBuilder::kRoot).child = a;
    // Following right from A reaches S, and left from S returns to A, so a walk that doesn't
    // remember visited entries never ends.
    b.entry(a).right = s;
    b.entry(s).left = a;
    b.entry(s).child = s;
    ok &= save(read + "cycles.cfb", steer(b.build().bytes(), 7));
  }
  ok &= save(read + "writer.cfb", steer(viaWriter(), 8));

  // The first stream, aA, receives 64 and then 4096 bytes, so it grows past the small-stream
  // cutoff between two appends.
  ok &= save(write + "flat", Ops()
                                 .create(true, -1, {0, 1})
                                 .appendEdge(3, 1)
                                 .appendEdge(9, 2)
                                 .endEntry()
                                 .create(true, -1, {2, 3, 4})
                                 .appendSmall(200, 3)
                                 .create(true, -1, {6})
                                 .bytes);
  // Counting creates from 0, entries 0 and 1 are nested storages and 2 is a stream, so the last
  // create names a stream as its parent.
  ok &= save(write + "nested", Ops()
                                   .create(false, -1, {0})
                                   .create(false, 0, {1, 2})
                                   .create(true, 1, {3})
                                   .appendEdge(10, 4)
                                   .appendEdge(11, 5)
                                   .create(true, 0, {4, 4})
                                   .appendEdge(4, 6)
                                   .create(true, 2, {5})
                                   .refused(0)
                                   .refused(1)
                                   .refused(3)
                                   .bytes);
  // The root gets a and A, then bb and BB, pairs that differ only in case.
  ok &= save(write + "duplicates", Ops()
                                       .create(true, -1, {0})
                                       .create(true, -1, {1})
                                       .create(false, -1, {2, 2})
                                       .create(false, -1, {3, 3})
                                       .create(true, 2, {0})
                                       .appendEdge(7, 1)
                                       .appendEdge(8, 2)
                                       .bytes);
  {
    Ops many;
    // Every fifth entry is a storage, 24 of 120. The first two letters spell i in base 12, so no
    // two names are the same bytes, yet some differ only in case: entry 0 is aaa and entry 12 is
    // aAa.
    for (int i = 0; i < 120; ++i)
      many.create(i % 5 != 0, -1,
                  {static_cast<uint8_t>(i % 12), static_cast<uint8_t>(i / 12),
                   static_cast<uint8_t>((i * 7) % 12)});
    ok &= save(write + "many", many.bytes);
  }
  ok &= save(write + "random", pattern(600, 99));
  {
    // A failing host: 0xFF, then the number of the call that fails (top bit: every call on).
    Ops nested = Ops().create(false, -1, {0}).create(true, 0, {3}).appendEdge(11, 4);
    std::vector<uint8_t> once{0xFF, 9, 0};
    once.insert(once.end(), nested.bytes.begin(), nested.bytes.end());
    ok &= save(write + "failing-host-once", once);
    // The same operations, but 0x80 sets the top bit, so every call from number 20 on fails
    // instead of a single one.
    std::vector<uint8_t> onward{0xFF, 20, 0x80};
    onward.insert(onward.end(), nested.bytes.begin(), nested.bytes.end());
    ok &= save(write + "failing-host-onward", onward);
  }
  {
    // The writer's options: 0xFE, then bits 1 (compact) and 2 (write-through), bit 3 an output
    // that cannot seek, bit 6 version 4, bit 7 a 64-bit output; one large stream in pieces, small
    // ones, and one that crosses the cutoff.
    Ops mixed = Ops()
                    .create(true, -1, {0})
                    .appendEdge(11, 1)
                    .appendEdge(8, 2)
                    .create(false, -1, {1})
                    .create(true, 1, {2})
                    .appendEdge(5, 3)
                    .create(true, -1, {3, 3})
                    .appendEdge(8, 4)
                    .appendEdge(1, 5);
    // Each value is a sum of the bits above: 12 is write-through (4) plus unseekable (8), and 0xC6
    // is 64-bit output, version 4, write-through and compact together.
    const struct {
      const char *name;
      uint8_t options;
    } kOptions[] = {{"compact", 2},
                    {"write-through", 4},
                    {"compact-write-through", 6},
                    {"write-through-unseekable", 12},
                    {"version4", 0x40},
                    {"version4-compact", 0x42},
                    {"version4-write-through", 0x44},
                    {"io64-write-through", 0x84},
                    {"io64-version4-compact-write-through", 0xC6}};
    for (const auto &o : kOptions) {
      std::vector<uint8_t> bytes{0xFE, o.options};
      bytes.insert(bytes.end(), mixed.bytes.begin(), mixed.bytes.end());
      ok &= save(write + o.name, bytes);
    }
    // Both prefixes are combined, the failing host first and the options after it: call 12 fails
    // once while writing compact and write-through.
    std::vector<uint8_t> failing{0xFF, 12, 0x00, 0xFE, 6};
    failing.insert(failing.end(), mixed.bytes.begin(), mixed.bytes.end());
    ok &= save(write + "failing-host-write-through", failing);
  }
  if (!ok)
    std::fprintf(stderr, "fuzz_make_corpus: could not write every file under %s\n", argv[1]);
  return ok ? 0 : 1;
}
