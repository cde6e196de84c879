// Writes compound files that the library's own writer never produces (4096-byte sectors, big
// endian, fragmented chains, a DIFAT, unusual sibling trees) and damaged ones, built with the test
// support's image builder. The Linux build and the DLL under Wine must list them identically.
#include "support/cfb_image.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using olet::ByteOrder;
using olet::CfbBuilder;
using olet::CfbFile;
using olet::Tree;

std::vector<uint8_t> bytes(uint32_t seed, size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2246822519u + 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

std::vector<uint8_t> meta(uint16_t headerLength, size_t n, uint32_t seed) {
  std::vector<uint8_t> v = bytes(seed, n);
  v[0] = static_cast<uint8_t>(headerLength & 0xff);
  v[1] = static_cast<uint8_t>(headerLength >> 8);
  return v;
}

// A document with embedded objects, its pictures in both regular and mini streams.
CfbBuilder wordDocument(int shift, ByteOrder order) {
  CfbBuilder b(shift, order);
  b.addStream(CfbBuilder::kRoot, "WordDocument", bytes(1, 9000));
  b.addStream(CfbBuilder::kRoot, "1Table", bytes(2, 300));
  int pool = b.addStorage(CfbBuilder::kRoot, "ObjectPool");
  int seven = b.addStorage(pool, "_7");
  b.addStream(seven, "\x03META", meta(22, 3000, 3));
  b.addStream(seven, "\x03PIC", bytes(4, 76));
  b.addStream(seven, "\x02OlePres000", bytes(5, 5000));
  int twelve = b.addStorage(pool, "_12");
  b.addStream(twelve, "\x03META", meta(40, 30000, 6));
  b.addStream(twelve, "\x03PIC", bytes(7, 90));
  return b;
}

bool save(const std::string &dir, const char *name, const std::vector<uint8_t> &image) {
  std::string path = dir + "/" + name;
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    return false;
  }
  bool ok = image.empty() || std::fwrite(image.data(), 1, image.size(), f) == image.size();
  return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;

  ok &= save(dir, "f_word.cfb", wordDocument(9, ByteOrder::Little).build().bytes());
  ok &= save(dir, "f_word_v4.cfb", wordDocument(12, ByteOrder::Little).build().bytes());
  ok &= save(dir, "f_word_big_endian.cfb", wordDocument(9, ByteOrder::Big).build().bytes());
  {
    CfbBuilder b = wordDocument(9, ByteOrder::Little);
    b.setFragment(true);
    ok &= save(dir, "f_fragmented.cfb", b.build().bytes());
  }
  {
    CfbBuilder b(9);
    b.setMinFatSectors(237);
    b.addStream(CfbBuilder::kRoot, "Data", bytes(8, 70000));
    b.addStream(CfbBuilder::kRoot, "Mini", bytes(9, 100));
    ok &= save(dir, "f_difat.cfb", b.build().bytes());
  }
  {
    CfbBuilder b(9);
    b.setTree(Tree::RightChain);
    int s = b.addStorage(CfbBuilder::kRoot, "Chain");
    for (int i = 0; i < 40; ++i) {
      b.addStream(s, "entry" + std::to_string(i), bytes(100 + static_cast<uint32_t>(i), 10u * i));
    }
    ok &= save(dir, "f_right_chain.cfb", b.build().bytes());
  }
  {
    // Ordered byte-wise ("BB" before "aa"), so the descent for BB goes the wrong way.
    CfbBuilder b(9);
    b.setTree(Tree::Explicit);
    int aa = b.addStream(-1, "aa", bytes(10, 10));
    int bb = b.addStream(-1, "BB", bytes(11, 20));
    b.entry(CfbBuilder::kRoot).child = aa;
    b.entry(aa).right = bb;
    ok &= save(dir, "f_case_order.cfb", b.build().bytes());
  }
  {
    // Siblings that are one name to the format, as no sound file has them: a reader reaches each
    // along the chain, a folder that folds case would take them for one file.
    CfbBuilder b(9);
    b.setTree(Tree::RightChain);
    for (const char *name : {"Data", "DATA", "data"})
      b.addStream(CfbBuilder::kRoot, name, bytes(static_cast<uint32_t>(name[1]), 100));
    for (const char *name : {"Folder", "FOLDER"})
      b.addStream(b.addStorage(CfbBuilder::kRoot, name), "Inside",
                  bytes(static_cast<uint32_t>(name[1]), 10));
    ok &= save(dir, "f_case_twins.cfb", b.build().bytes());
  }
  {
    CfbFile f = wordDocument(9, ByteOrder::Little).build();
    f.setDirField(2, cfb::kDirLeft, 9999);
    ok &= save(dir, "f_bad_link.cfb", f.bytes());
  }
  {
    CfbFile f = wordDocument(9, ByteOrder::Little).build();
    const std::vector<int32_t> &chain = f.chain(1); // WordDocument
    f.setFat(chain.back(), chain.front());
    ok &= save(dir, "f_fat_cycle.cfb", f.bytes());
  }
  {
    CfbFile f = wordDocument(9, ByteOrder::Little).build();
    f.setDirField(3, cfb::kDirChild, 3); // ObjectPool is its own child
    ok &= save(dir, "f_tree_cycle.cfb", f.bytes());
  }
  {
    CfbFile f = wordDocument(9, ByteOrder::Little).build();
    f.truncate(f.size() - 6000);
    ok &= save(dir, "f_truncated.cfb", f.bytes());
  }
  {
    CfbBuilder b = wordDocument(9, ByteOrder::Little);
    b.setTablesLast(true);
    CfbFile f = b.build();
    f.truncate(f.size() - 100); // the last FAT sector cut short
    ok &= save(dir, "f_short_last_fat.cfb", f.bytes());
  }
  {
    CfbFile f = wordDocument(9, ByteOrder::Little).build();
    f.setSectorShiftField(20);
    ok &= save(dir, "f_bad_shift.cfb", f.bytes());
  }
  {
    CfbFile f = wordDocument(9, ByteOrder::Little).build();
    f.setDirField(1, cfb::kDirSizeLow, 0x7FFFFFF0); // WordDocument claims almost 2 GiB
    ok &= save(dir, "f_huge_size.cfb", f.bytes());
  }
  ok &= save(dir, "f_not_compound.cfb", bytes(12, 3000));
  ok &= save(dir, "f_empty_file.cfb", {});
  return ok ? 0 : 1;
}
