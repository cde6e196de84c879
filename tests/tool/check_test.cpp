// olefio check as a user runs it: findings on standard output, exit 0 for none and 1 otherwise.
#include "support/cfb_image.h"
#include "tool/tool_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace olet {
namespace {

std::string imageText(const CfbImage &image) {
  return std::string(image.bytes().begin(), image.bytes().end());
}

CfbFile cleanFile() {
  CfbBuilder b;
  b.addStream(CfbBuilder::kRoot, "Data", std::vector<uint8_t>(5000, 7));
  b.addStream(CfbBuilder::kRoot, "Note", std::vector<uint8_t>(100, 8));
  const int sub = b.addStorage(CfbBuilder::kRoot, "Sub");
  b.addStream(sub, "Inner", std::vector<uint8_t>(30, 9));
  return b.build();
}

TEST_F(ToolTest, CheckPrintsNothingForACleanFile) {
  writeFile(at("clean.cfb"), imageText(cleanFile()));
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"check", at("clean.cfb")},
        std::vector<std::string>{"check", "--json", at("clean.cfb")}}) {
    const RunResult r = runTool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, args.size() == 3 ? "[]\n" : "");
    EXPECT_EQ(r.err, "");
  }
}

// Each line: KIND, ENTRY, SECTOR (mN for a mini sector), MESSAGE, tab-separated.
TEST_F(ToolTest, CheckNamesEachFaultOnItsLine) {
  struct Case {
    const char *name;
    void (*corrupt)(CfbFile &);
    const char *linePrefix;
  };
  const std::vector<Case> cases = {
      {"siblings out of order",
       [](CfbFile &f) {
         // The root's children as a right chain: Sub, Note, then Data, which sorts before Note.
         f.setDirField(0, cfb::kDirChild, 3);
         f.setDirField(3, cfb::kDirLeft, CfbImage::u(cfb::NOSTREAM));
         f.setDirField(3, cfb::kDirRight, 2);
         f.setDirField(2, cfb::kDirLeft, CfbImage::u(cfb::NOSTREAM));
         f.setDirField(2, cfb::kDirRight, 1);
         f.setDirField(1, cfb::kDirLeft, CfbImage::u(cfb::NOSTREAM));
         f.setDirField(1, cfb::kDirRight, CfbImage::u(cfb::NOSTREAM));
       },
       "sibling-order\t1\t-\t"},
      {"stream size", [](CfbFile &f) { f.setDirField(1, cfb::kDirSizeLow, 7000); },
       "size-mismatch\t1\t-\t"},
      {"mini chain cycle", [](CfbFile &f) { f.setMiniFat(f.chain(2)[1], f.chain(2)[0]); },
       "chain-cycle\t2\tm"},
      {"mini stream cutoff", [](CfbFile &f) { f.setMiniStreamCutoff(1000); }, "header\t-\t-\t"},
  };
  for (const Case &c : cases) {
    CfbFile file = cleanFile();
    c.corrupt(file);
    writeFile(at("bad.cfb"), imageText(file));
    const RunResult r = runTool({"check", at("bad.cfb")});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_NE(r.out.find(c.linePrefix), std::string::npos) << c.name << ":\n" << r.out;
  }
}

TEST_F(ToolTest, CheckExaminesFilesTheReaderRefuses) {
  CfbFile file = cleanFile();
  file.setSectorShiftField(10); // the reader takes only 9 and 12
  writeFile(at("shift.cfb"), imageText(file));
  const RunResult refused = runTool({"tree", at("shift.cfb")});
  EXPECT_EQ(refused.status, 1);
  const RunResult r = runTool({"check", at("shift.cfb")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "header\t-\t-\tsector shift 10 is neither 9 nor 12; read as 9, as version 3 "
                   "has it\n");

  const RunResult text = runTool({"check", "-"}, "not a compound file at all, but long enough");
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out.rfind("header\t-\t-\t", 0), 0u) << text.out;
}

TEST_F(ToolTest, CheckJsonCarriesEveryField) {
  CfbFile file = cleanFile();
  file.setDirField(3, cfb::kDirSizeLow, 12); // a storage with a size
  writeFile(at("bad.cfb"), imageText(file));
  const RunResult r = runTool({"check", "--json", at("bad.cfb")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "[\n  {\"kind\": \"storage-size\", \"code\": 10, \"entry\": 3, \"sector\": -1, "
                   "\"mini\": false, \"message\": \"storage entry 3 has size 12\"}\n]\n");
}

TEST_F(ToolTest, CheckReportsWhatItCannotReadAndBadUsage) {
  const RunResult missing = runTool({"check", at("missing.cfb")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("missing.cfb: cannot open"), std::string::npos) << missing.err;

  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"check"}, std::vector<std::string>{"check", "a", "b"},
        std::vector<std::string>{"check", "--8bit", "a"}}) {
    const RunResult r = runTool(args);
    EXPECT_EQ(r.status, 2) << args.size();
    EXPECT_EQ(r.out, "");
  }
}

} // namespace
} // namespace olet
