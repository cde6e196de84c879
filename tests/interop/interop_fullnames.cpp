// Writes a file of full names for the structured storage oracle, and prints how many entries it
// holds besides the root:
//   interop_fullnames ours FILE      names beyond ASCII without small letters (CJK, installer,
//                                    astral, capitals), through the extended interface's writer
//   interop_fullnames reversed FILE  the same entries laid out by the test image builder with
//                                    each storage's siblings in descending order, hung off each
//                                    other's right: a reader that finds names by descending the
//                                    trees misses some
//   interop_fullnames cased FILE     small letters beyond ASCII, through the extended writer
//
// Upper-casing beyond ASCII is where orders part: the format (and Windows) upper-case every
// letter, so "\u00E0" sorts as "\u00C0"; a reader that folds ASCII letters only sorts it as
// 0xE0. Names without small letters beyond ASCII sort the same under both.
#include "lmolefio.h"
#include "lmolefio_ext.h"
#include "lmolefio_host.h"
#include "support/cfb_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Item {
  std::vector<const char *> path; // UTF-8 names from the root
  int32_t type;
};

std::vector<Item> items(const std::string &kind) {
  std::vector<Item> out;
  if (kind == "cased") {
    // Single letters whose order changes when letters beyond ASCII are upper-cased.
    for (const char *name : {"A", "z", "\xC2\xB5", "\xC3\x87", "\xC3\x8B", "\xC3\x96", "\xC3\x9F",
                             "\xC3\xA0", "\xC3\xA9", "\xC3\xB1", "\xD0\x96", "\xD0\xB5",
                             "\xC3\xA9t", "\xC3\x89u", "\xC3\xA8v", "\xD1\x8F\xD0\xB1"})
      out.push_back({{name}, OLE_TYPE_STREAM});
    return out;
  }
  for (const char *name :
       {"A", "z", "Zz", "\xC3\x87", "\xC3\x8B", "\xC3\x96", "\xC3\x89U", "\xC3\x88V", "\xD0\x96",
        "\xD0\x95", "\xD0\xAF\xD0\x91", "\xCE\xA9\xCE\x94", "12", "\xE5\x86\x85\xE5\xAE\xB9",
        "\xF0\x9F\x98\x80"})
    out.push_back({{name}, OLE_TYPE_STREAM});
  const char *storage = "\xE6\x96\x87\xE6\xA1\xA3";
  out.push_back({{storage}, OLE_TYPE_STORAGE});
  for (const char *name :
       {"\xD0\x94\xD0\x9E\xD0\x9A", "\xD0\x90\xD0\x91\xD0\x92", "\xE3\xA0\x80\xE4\x84\x80",
        "\xE4\xA1\x80\xE3\xBD\xBF", "\xE3\xA0\x80", "\xE4\xA1\x80\xE4\x84\xA4\xE4\x88\xAF",
        "\xE5\x9B\xBE\xE7\x89\x87", "\xF0\x9F\x98\x81x"})
    out.push_back({{storage, name}, OLE_TYPE_STREAM});
  return out;
}

std::string bytesFor(size_t i) {
  return std::string(10 + 300 * i, static_cast<char>('a' + i % 26));
}

std::vector<uint16_t> utf16(const char *text) {
  std::vector<uint16_t> units;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (*p != 0) {
    uint32_t c = *p++;
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    c &= more == 3 ? 0x07 : more == 2 ? 0x0F : more == 1 ? 0x1F : 0x7F;
    while (more-- > 0)
      c = (c << 6) | (*p++ & 0x3Fu);
    if (c >= 0x10000) {
      units.push_back(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(c));
    }
  }
  return units;
}

int writeOurs(const std::string &kind, const char *file) {
  OLEInterface ole;
  GetOLEInterface(&ole);
  OLEExtInterface ext;
  GetOLEExtInterface(&ext, sizeof ext);
  OLEHostContext *host = oleHostContextNew();
  OLEIoObject *io = oleHostFileIoNew(file, OLE_HOST_WRITE, 0);
  OLEDocument *w = ext.pOLEextOpenWriter(io, host, OLE_WRITER_CREATE);
  if (w == nullptr)
    return 1;
  const std::vector<Item> all = items(kind);
  for (size_t i = 0; i < all.size(); ++i) {
    const Item &item = all[i];
    if (ext.iOLEextCreateEntry(w, item.path.data(), static_cast<int32_t>(item.path.size()),
                               item.type) != 0)
      return 1;
    const std::string data = bytesFor(i);
    if (item.type == OLE_TYPE_STREAM &&
        ole.iOLEwrite(w, data.data(), static_cast<int32_t>(data.size())) != 0)
      return 1;
  }
  const bool written = ole.iOLEclose(w) == 1;
  oleHostFileIoDelete(io);
  oleHostContextDelete(host);
  return written ? 0 : 1;
}

int writeReversed(const char *file) {
  olet::CfbBuilder b;
  b.setTree(olet::Tree::RightChainAsGiven);
  std::vector<Item> all = items("ours");
  // Descending in the format's order (which the builder's ASCII folding agrees with here),
  // storages before their children.
  std::stable_sort(all.begin(), all.end(), [](const Item &x, const Item &y) {
    if (x.path.size() != y.path.size())
      return x.path.size() < y.path.size();
    const std::vector<uint16_t> a = utf16(x.path.back()), b = utf16(y.path.back());
    return olet::compareNames(b, a) < 0;
  });
  int parent = olet::CfbBuilder::kRoot;
  for (size_t i = 0; i < all.size(); ++i) {
    olet::DirEntry e;
    e.units = utf16(all[i].path.back());
    e.units.push_back(0);
    e.type = static_cast<uint8_t>(all[i].type);
    const int at = all[i].path.size() == 1 ? olet::CfbBuilder::kRoot : parent;
    if (e.type == cfb::kTypeStorage) {
      e.start = 0;
      parent = b.addEntry(e, at);
    } else {
      const std::string data = bytesFor(i);
      b.addEntry(e, at, std::vector<uint8_t>(data.begin(), data.end()));
    }
  }
  const olet::CfbFile image = b.build();
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char *>(image.bytes().data()),
            static_cast<std::streamsize>(image.bytes().size()));
  return out ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3)
    return 2;
  const std::string kind = argv[1];
  const int status = kind == "reversed" ? writeReversed(argv[2]) : writeOurs(kind, argv[2]);
  if (status == 0)
    std::printf("%zu\n", items(kind == "reversed" ? "ours" : kind).size());
  return status;
}
