// Full names: `olefio tree` on files whose names lie beyond U+00FF lists what olefile and libgsf
// list, name for name (the lines of each, sorted, are equal).
#include "lmolefio.h"
#include "lmolefio_ext.h"
#include "lmolefio_host.h"
#include "support/cfb_image.h"
#include "tool/tool_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace olet {
namespace {

DirEntry named(std::vector<uint16_t> units, uint8_t type = cfb::kTypeStream) {
  DirEntry e;
  e.units = std::move(units);
  e.units.push_back(0);
  e.type = type;
  if (type == cfb::kTypeStorage)
    e.start = 0;
  return e;
}

std::vector<uint8_t> bytes(size_t n, uint8_t fill) {
  return std::vector<uint8_t>(n, fill);
}

struct Scenario {
  const char *name;
  CfbFile (*make)();
};

// An installer package's tables: names packed into U+3800..U+4840, one of them U+3800 itself,
// and the summary stream beside them.
CfbFile installer() {
  CfbBuilder b;
  const std::vector<std::vector<uint16_t>> names = {
      {0x4840, 0x3F7F, 0x4164, 0x422F, 0x4836},
      {0x4840, 0x3F3F, 0x4577, 0x446C, 0x3B6A, 0x45E4, 0x4824},
      {0x4840, 0x3B3F, 0x43F2, 0x4438, 0x45B1},
      {0x3800},
      {0x4840, 0x4559, 0x44F2, 0x4568, 0x4737},
      {0x4840, 0x3FFF, 0x43E4, 0x41EC, 0x45E4, 0x44AC, 0x4831},
  };
  uint8_t fill = 1;
  for (const auto &units : names)
    b.addEntry(named(units), CfbBuilder::kRoot, bytes(40u * fill, fill)), ++fill;
  b.addStream(CfbBuilder::kRoot, "\x05SummaryInformation", bytes(5000, 9));
  return b.build();
}

// CJK and Cyrillic storages and streams, Latin-1 letters and an astral pair.
CfbFile scripts() {
  CfbBuilder b;
  const int cjk = b.addEntry(named({0x6587, 0x6863}, cfb::kTypeStorage), CfbBuilder::kRoot);
  b.addEntry(named({0x5185, 0x5BB9}), cjk, bytes(4096, 2));
  b.addEntry(named({0x56FE, 0x7247, '1'}), cjk, bytes(100, 3));
  const int cyr =
      b.addEntry(named({0x0414, 0x0430, 0x043D, 0x043D, 0x044B, 0x0435}, cfb::kTypeStorage), cjk);
  b.addEntry(named({0x0424, 0x0430, 0x0439, 0x043B}), cyr, bytes(7000, 4));
  b.addEntry(named({0x00E9, 't', 0x00E9}), CfbBuilder::kRoot, bytes(10, 5));
  b.addEntry(named({0xD83D, 0xDE00, 'x'}), CfbBuilder::kRoot, bytes(11, 6));
  b.addEntry(named({0x0141, 'o', 'd', 'z'}), CfbBuilder::kRoot, bytes(12, 7));
  b.addStream(CfbBuilder::kRoot, "Lodz", bytes(13, 8)); // the same 8-bit name as the last
  return b.build();
}

// Names with an unpaired surrogate, which no strict UTF-16 decoder takes as they are.
CfbFile lone() {
  CfbBuilder b;
  b.addEntry(named({'a', 0xD800, 'b'}), CfbBuilder::kRoot, bytes(3, 1));
  b.addEntry(named({0xDC00}), CfbBuilder::kRoot, bytes(4, 2));
  return b.build();
}

// The same kinds of names written by our extended writer, read back as an image.
CfbFile written() {
  OLEInterface ole;
  GetOLEInterface(&ole);
  OLEExtInterface ext;
  GetOLEExtInterface(&ext, sizeof ext);
  OLEHostContext *host = oleHostContextNew();
  OLEIoObject *io = oleHostMemIoNew(nullptr, 0);
  OLEDocument *w = ext.pOLEextOpenWriter(io, host, OLE_WRITER_CREATE);
  const std::vector<std::vector<const char *>> paths = {
      {"\xE6\x96\x87\xE6\xA1\xA3"},
      {"\xE6\x96\x87\xE6\xA1\xA3", "\xD0\xB4\xD0\xBE\xD0\xBA"},
      {"\xE3\xA0\x80"},
      {"\xE4\xA1\x80\xE3\xBD\xBF\xE4\x85\xA4"},
      {"\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80"},
  };
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(ext.iOLEextCreateEntry(w, paths[i].data(), static_cast<int32_t>(paths[i].size()),
                                     i == 0 ? OLE_TYPE_STORAGE : OLE_TYPE_STREAM),
              0);
    if (i > 0) {
      EXPECT_EQ(ole.iOLEwrite(w, "data", static_cast<int32_t>(i)), 0);
    }
  }
  EXPECT_EQ(ole.iOLEclose(w), 1);
  size_t size = 0;
  const unsigned char *bytes = oleHostMemIoBytes(io, &size);
  CfbImage image;
  image.bytes().assign(bytes, bytes + size);
  oleHostMemIoDelete(io);
  oleHostContextDelete(host);
  return CfbFile(image, Layout{});
}

class OlefileNames : public ToolTest {
protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (std::system("/usr/bin/python3 -c 'import olefile' >/dev/null 2>&1") != 0)
      FAIL() << "/usr/bin/python3 with olefile is needed (apt-get install -y python3-olefile)";
  }
  // lossy: olefile decodes an unpaired surrogate as U+FFFD, where we show the unit as \uDXXX.
  void compare(const CfbFile &file, const std::string &name, bool lossy = false) {
    const std::string path = at(name + ".cfb");
    writeFile(path, std::string(file.bytes().begin(), file.bytes().end()));
    const RunResult ours = runTool({"tree", path});
    ASSERT_EQ(ours.status, 0) << ours.err;
    const RunResult oracle = runProgram("/usr/bin/python3", {OLEFILE_NAMES, path});
    ASSERT_EQ(oracle.status, 0) << oracle.err;
    std::string shown = ours.out;
    if (lossy)
      shown = std::regex_replace(shown, std::regex("\\\\uD[89A-F][0-9A-F]{2}"), "\xEF\xBF\xBD");
    EXPECT_EQ(sortedLines(shown), oracle.out) << "olefile";
#ifdef GSF_NAMES
    // libgsf drops a name it cannot decode, so it is asked only about names UTF-16 can hold.
    if (!lossy) {
      const RunResult gsf = runProgram("/usr/bin/python3", {GSF_NAMES, path});
      ASSERT_EQ(gsf.status, 0) << gsf.err;
      EXPECT_EQ(sortedLines(ours.out), gsf.out) << "gsf";
    }
#endif
  }
};

TEST_F(OlefileNames, InstallerNamesAreListedAsOlefileListsThem) {
  compare(installer(), "installer");
}

TEST_F(OlefileNames, CjkCyrillicLatinAndAstralNamesAreListedAsOlefileListsThem) {
  compare(scripts(), "scripts");
}

TEST_F(OlefileNames, NamesOurExtendedWriterStoresAreListedAsOlefileListsThem) {
  compare(written(), "written");
}

TEST_F(OlefileNames, UnpairedSurrogatesAreListedAsOlefileListsThem) {
  compare(lone(), "lone", true);
}

} // namespace
} // namespace olet
