// olefio recover --salvage on damaged files of every kind: the copy is read with no error by our
// checker and by every oracle here (olefile, libgsf, libolecf, SheetJS), and olefile and SheetJS
// list in it what our reader lists. An oracle that is not installed is left out.
#include "support/cfb_image.h"
#include "support/five_streams.h"
#include "tool/tool_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace olet {
namespace {

// The five streams with Sub's children hung as a right chain (Inner, then Other).
CfbBuilder baseBuilder() {
  CfbBuilder b = fiveStreams();
  // Several rows below depend on this shape: Sub's child link names Inner, and Inner's right link
  // names Other, the last sibling. A row that rewires the siblings changes just the links that
  // differ from it.
  b.setTree(kSub, Tree::RightChain);
  return b;
}

// One way to break a file. The test calls make for a fresh image and then corrupt, which edits
// that image in place, so no damage carries over into the next row.
struct Damage {
  const char *name;
  std::function<void(CfbFile &)> corrupt;
  // A row may leave this out and get the base layout; one that needs its sectors arranged
  // differently supplies its own builder.
  std::function<CfbFile()> make = [] { return baseBuilder().build(); };
};

const std::vector<Damage> &damages() {
  // The k constants serve as directory entry numbers: they pick the entry to patch and are also
  // written as the values of child and sibling links.
  static const std::vector<Damage> table = {
      {"a stream chain that cycles",
       [](CfbFile &f) { f.setFat(f.chain(kBig)[5], f.chain(kBig)[2]); }},
      {"a stream link out of range", [](CfbFile &f) { f.setFat(f.chain(kBig)[3], 99999); }},
      {"a chain ending on FREESECT",
       [](CfbFile &f) { f.setFat(f.chain(kBig).back(), cfb::FREESECT); }},
      {"a stream that starts out of range",
       [](CfbFile &f) { f.setDirField(kBig, cfb::kDirStartSector, 99999); }},
      {"the file cut inside a stream", [](CfbFile &f) { f.setSectorCount(f.chain(kOther)[5]); },
       [] {
         // The cut falls at the sixth sector of Other's chain. Tables placed at the end of the
         // file would be lost with it, and the case would no longer be about a stream cut short.
         CfbBuilder b = baseBuilder();
         b.setTablesLast(false);
         return b.build();
       }},
      {"two chains share sectors",
       [](CfbFile &f) { f.setFat(f.chain(kBig).back(), f.chain(kOther)[4]); }},
      {"a chain through a FAT sector",
       [](CfbFile &f) { f.setFat(f.chain(kBig).back(), f.layout().fat[0]); }},
      {"a mini chain that cycles",
       [](CfbFile &f) { f.setMiniFat(f.chain(kInner)[5], f.chain(kInner)[1]); }},
      {"mini sectors shared",
       [](CfbFile &f) { f.setMiniFat(f.chain(kSmall)[1], f.chain(kInner)[0]); }},
      {"a mini link past the mini stream",
       [](CfbFile &f) { f.setMiniFat(f.chain(kSmall)[0], 100); }},
      {"a size longer than the chain",
       [](CfbFile &f) { f.setDirField(kBig, cfb::kDirSizeLow, 6000); }},
      {"the root's size longer than the mini stream's chain",
       [](CfbFile &f) { f.setDirField(0, cfb::kDirSizeLow, 5000); }},
      {"an entry in no tree",
       [](CfbFile &f) {
         // Sub now leads straight to Other, which has no link to Inner, so Inner keeps its entry
         // and data but no tree reaches it.
         f.setDirField(kSub, cfb::kDirChild, kOther);
         f.setDirField(kInner, cfb::kDirRight, CfbImage::u(cfb::NOSTREAM));
       }},
      {"siblings out of order",
       [](CfbFile &f) {
         // The chain Inner, Other becomes Other, Inner. Inner's old right link must be ended too,
         // or the two would point at each other and this would be a cycle instead.
         f.setDirField(kSub, cfb::kDirChild, kOther);
         f.setDirField(kOther, cfb::kDirRight, kInner);
         f.setDirField(kInner, cfb::kDirRight, CfbImage::u(cfb::NOSTREAM));
       }},
      {"two siblings of one name",
       [](CfbFile &f) {
         // Inner and Other both have five letters, so overwriting five two-byte units leaves the
         // stored name length right. The capitals make the names equal only when case is ignored.
         for (int i = 0; i < 5; ++i)
           f.setDirField(kOther, 2 * i, static_cast<uint32_t>("INNER"[i]), 2);
       }},
      {"a tree that returns to an entry",
       [](CfbFile &f) { f.setDirField(kOther, cfb::kDirRight, kInner); }},
      {"an entry in two trees", [](CfbFile &f) { f.setDirField(kOther, cfb::kDirRight, kBig); }},
      {"an unknown entry type", [](CfbFile &f) { f.setDirField(kSub, cfb::kDirType, 7, 1); }},
      {"an empty name and one of 32 units",
       [](CfbFile &f) {
         f.setDirField(kSmall, 0, 0, 2);
         // 32 units of two bytes fill the 64-byte name field and leave no room for a closing zero.
         // The letters wrap after z, so the last unit, at i = 31, is f.
         for (int i = 0; i < 32; ++i)
           f.setDirField(kBig, 2 * i, 'a' + static_cast<uint32_t>(i % 26), 2);
         f.setDirField(kBig, cfb::kDirNameLength, 64, 2);
       }},
      {"a directory sector cut short",
       [](CfbFile &f) { f.truncate(f.sectorOffset(f.layout().directory.back()) + 200); }},
      {"no compound file header", [](CfbFile &f) { f.setSectorShiftField(10); }},
  };
  return table;
}

TEST_F(ToolTest, EverySalvagedCopyIsReadWithNoErrorByEveryReader) {
  const std::string dumpers = INTEROP_DIR;
  for (const Damage &d : damages()) {
    CfbFile f = d.make();
    d.corrupt(f);
    writeFile(at("damaged.cfb"), std::string(f.bytes().begin(), f.bytes().end()));
    // Each pass reuses the same two paths. Without this, a copy from the previous damage could be
    // read as if it were this one's.
    std::remove(at("salvaged.cfb").c_str());
    const RunResult r = runTool({"recover", "--salvage", at("salvaged.cfb"), at("damaged.cfb")});
    if (r.status != 0) {
      // Only a file with no compound file header is refused: there is nothing to copy.
      EXPECT_NE(r.err.find("not a compound file"), std::string::npos) << d.name << ": " << r.err;
      continue;
    }
    // The checks from here on are EXPECTs, so one failing reader does not hide the results of the
    // others or of later damages; d.name tells which row failed.
    const RunResult check = runTool({"check", at("salvaged.cfb")});
    EXPECT_EQ(check.status, 0) << d.name << ": olefio check\n" << check.out;
    const RunResult ours = runProgram(INTEROP_DUMP, {at("salvaged.cfb")});
    EXPECT_EQ(ours.status, 0) << d.name << ": " << ours.err;
    const RunResult olefile =
        runProgram(INTEROP_PYTHON, {dumpers + "/olefile_dump.py", at("salvaged.cfb")});
    EXPECT_EQ(olefile.status, 0) << d.name << ": olefile\n" << olefile.err;
    // Lines are sorted on both sides because readers may walk siblings in different orders; only
    // what is listed has to agree.
    EXPECT_EQ(sortedLines(olefile.out), sortedLines(ours.out)) << d.name;
    // The other oracles, where they are here: each reads the copy with no error.
    if (!std::string(GSF_PROGRAM).empty()) {
      // GSF_PROGRAM only decides whether this runs; the program started is Python with the dump
      // script. Just the exit status counts here, and the listing is not compared.
      const RunResult gsf =
          runProgram(INTEROP_PYTHON, {dumpers + "/gsf_dump.py", at("salvaged.cfb")});
      EXPECT_EQ(gsf.status, 0) << d.name << ": libgsf\n" << gsf.err;
    }
    if (!std::string(OLECF_PROGRAM).empty()) {
      const RunResult olecf =
          runProgram(INTEROP_PYTHON, {dumpers + "/olecf_dump.py", at("salvaged.cfb")});
      EXPECT_EQ(olecf.status, 0) << d.name << ": libolecf\n" << olecf.err;
    }
    if (!std::string(NODE_PROGRAM).empty()) {
      // Here NODE_PROGRAM is itself the interpreter that gets started, unlike the two settings
      // above.
      const RunResult sheetjs =
          runProgram(NODE_PROGRAM, {dumpers + "/cfb_dump.js", at("salvaged.cfb")});
      EXPECT_EQ(sheetjs.status, 0) << d.name << ": SheetJS\n" << sheetjs.err;
      EXPECT_EQ(sortedLines(sheetjs.out), sortedLines(ours.out)) << d.name;
    }
  }
}

} // namespace
} // namespace olet
