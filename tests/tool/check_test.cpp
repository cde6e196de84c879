// olefio check as a user runs it: findings on standard output with their severity first, exit 1
// only for an error (with --strict, a warning too).
#include "support/cfb_image.h"
#include "tool/tool_harness.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace olet {
namespace {

// The image goes through a string because writeFile takes text. Building it from an iterator range
// keeps the zero bytes, at which a C string would stop.
std::string imageText(const CfbImage &image) {
  return std::string(image.bytes().begin(), image.bytes().end());
}

// Entries are numbered in the order they are added, and the tests below rely on it: 0 the root, 1
// Data, 2 Note, 3 Sub, 4 Inner. The sizes matter too: 5000 bytes lie above the usual 4096-byte
// cutoff, so Data has ordinary sectors, while Note and Inner lie in the mini stream. Note's 100
// bytes need two 64-byte mini sectors, enough to make a loop from.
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
    // Three arguments mean the --json run, which still has to print a valid, empty array; the
    // plain run prints nothing at all.
    EXPECT_EQ(r.out, args.size() == 3 ? "[]\n" : "");
    EXPECT_EQ(r.err, "");
  }
}

// Each line: SEVERITY, KIND, ENTRY, SECTOR (mN for a mini sector), MESSAGE, tab-separated.
TEST_F(ToolTest, CheckNamesEachFaultOnItsLine) {
  struct Case {
    const char *name;
    // Captureless lambdas convert to this plain function pointer. Each one damages a fresh clean
    // file, so rows don't affect one another.
    void (*corrupt)(CfbFile &);
    const char *linePrefix;
  };
  const std::vector<Case> cases = {
      {"siblings out of order",
       [](CfbFile &f) {
         // The root's children as a right chain: Sub, Note, then Data, which sorts before Note.
         f.setDirField(0, cfb::kDirChild, 3);
         // Both links of all three siblings are set, so that nothing of the tree the builder laid
         // out remains. Compound files order names by length first, so Sub comes before Note;
         // Data, as long as Note, sorts before it alphabetically and is the entry reported.
         f.setDirField(3, cfb::kDirLeft, CfbImage::u(cfb::NOSTREAM));
         f.setDirField(3, cfb::kDirRight, 2);
         f.setDirField(2, cfb::kDirLeft, CfbImage::u(cfb::NOSTREAM));
         f.setDirField(2, cfb::kDirRight, 1);
         f.setDirField(1, cfb::kDirLeft, CfbImage::u(cfb::NOSTREAM));
         f.setDirField(1, cfb::kDirRight, CfbImage::u(cfb::NOSTREAM));
       },
       "error\tsibling-order\t1\t-\t"},
      {"stream size", [](CfbFile &f) { f.setDirField(1, cfb::kDirSizeLow, 7000); },
       "error\tsize-mismatch\t1\t-\t"},
      {"mini chain cycle", [](CfbFile &f) { f.setMiniFat(f.chain(2)[1], f.chain(2)[0]); },
       "error\tchain-cycle\t2\tm"},
      {"mini stream cutoff", [](CfbFile &f) { f.setMiniStreamCutoff(1000); },
       "error\theader\t-\t-\t"},
  };
  for (const Case &c : cases) {
    CfbFile file = cleanFile();
    c.corrupt(file);
    writeFile(at("bad.cfb"), imageText(file));
    const RunResult r = runTool({"check", at("bad.cfb")});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    // The line may stand anywhere in the output, since one corruption can bring further findings.
    // The cycle's prefix ends at "m", which pins a mini sector but not its number.
    EXPECT_NE(r.out.find(c.linePrefix), std::string::npos) << c.name << ":\n" << r.out;
  }
}

TEST_F(ToolTest, CheckExaminesFilesTheReaderRefuses) {
  CfbFile file = cleanFile();
  // A tree run on the same file must fail first, to show that check goes on where the reader
  // stops.
  file.setSectorShiftField(10); // the reader takes only 9 and 12
  writeFile(at("shift.cfb"), imageText(file));
  const RunResult refused = runTool({"tree", at("shift.cfb")});
  EXPECT_EQ(refused.status, 1);
  const RunResult r = runTool({"check", at("shift.cfb")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error\theader\t-\t-\tsector shift 10 is neither 9 nor 12; read as 9, as "
                   "version 3 has it\n");

  // Here the input comes from standard input, named by "-". Text without a compound file header is
  // still a finding on standard output with status 1, not a usage error.
  const RunResult text = runTool({"check", "-"}, "not a compound file at all, but long enough");
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out.rfind("error\theader\t-\t-\t", 0), 0u) << text.out;
}

TEST_F(ToolTest, CheckJsonCarriesEveryField) {
  CfbFile file = cleanFile();
  file.setDirField(3, cfb::kDirSizeLow, 12); // a storage with a size
  writeFile(at("bad.cfb"), imageText(file));
  const RunResult r = runTool({"check", "--json", at("bad.cfb")});
  EXPECT_EQ(r.status, 0); // a warning
  // The whole output is compared, so field order, spacing and the numeric code are all fixed here.
  // A sector that doesn't apply is -1 in JSON, where the plain line has "-".
  EXPECT_EQ(r.out, "[\n  {\"severity\": \"warning\", \"kind\": \"storage-size\", \"code\": 10, "
                   "\"entry\": 3, \"sector\": -1, \"mini\": false, \"message\": \"storage entry 3 "
                   "has size 12\"}\n]\n");
}

// Warnings and notes leave the status 0; --strict makes warnings count, never notes.
TEST_F(ToolTest, CheckExitsOneOnErrorsAndWithStrictOnWarnings) {
  CfbFile storageSize = cleanFile();
  storageSize.setDirField(3, cfb::kDirSizeLow, 12);
  CfbFile leaked = cleanFile();
  // The new sector is marked as the end of a chain, so it counts as allocated, but no entry or
  // other sector leads to it.
  leaked.setFat(leaked.addSector(), cfb::ENDOFCHAIN); // allocated, in no chain
  struct Case {
    const char *name;
    // A pointer to the base type, so the rows refer to the files above without copying them; those
    // files must outlive the table.
    const CfbImage *file;
    const char *prefix;
    int plain;
    int strict;
  };
  const CfbFile clean = cleanFile();
  const std::vector<Case> cases = {
      {"clean", &clean, "", 0, 0},
      {"storage size", &storageSize, "warning\tstorage-size\t3\t-\t", 0, 1},
      {"leaked sector", &leaked, "note\tsector-unused\t-\t", 0, 0},
  };
  for (const Case &c : cases) {
    writeFile(at("f.cfb"), imageText(*c.file));
    const RunResult plain = runTool({"check", at("f.cfb")});
    const RunResult strict = runTool({"check", "--strict", at("f.cfb")});
    EXPECT_EQ(plain.status, c.plain) << c.name << ":\n" << plain.out << plain.err;
    EXPECT_EQ(strict.status, c.strict) << c.name << ":\n" << strict.out << strict.err;
    // The option changes only the exit status, never the findings printed.
    EXPECT_EQ(plain.out, strict.out) << c.name;
    EXPECT_EQ(plain.out.rfind(c.prefix, 0), 0u) << c.name << ":\n" << plain.out;
  }
}

// What producers write and every reader reads whole exits 0 (1 with --strict); damage exits 1.
TEST_F(ToolTest, CheckTellsQuirksFromDamage) {
  struct Case {
    const char *name;
    // Either function may be null, and the loop tests each before calling it. A quirk has to run
    // before build(), which lays the entries out; damage needs the finished file, because it looks
    // up sector chains.
    std::function<void(CfbBuilder &)> quirk; // on the entries, before the layout
    std::function<void(CfbFile &)> damage;   // on the built file
    int plain;
    int strict;
  };
  const std::vector<Case> cases = {
      {"Macintosh root name",
       [](CfbBuilder &b) {
         b.entry(CfbBuilder::kRoot).units = {'R'};
         // Name lengths count bytes including the terminating null, so a one-letter name would
         // normally have 4; 2 leaves the terminator out.
         b.entry(CfbBuilder::kRoot).nameLength = 2;
       },
       nullptr, 0, 1},
      {"publisher name length", [](CfbBuilder &b) { b.entry(2).nameLength = 32; }, nullptr, 0, 1},
      {"word processor storage size", [](CfbBuilder &b) { b.entry(3).sizeLow = 0x6F0057; }, nullptr,
       0, 1},
      {"chain past the end", nullptr,
       [](CfbFile &f) { f.setFat(f.chain(1).back(), f.sectorCount() + 9); }, 1, 1},
      {"chain loop", nullptr, [](CfbFile &f) { f.setFat(f.chain(1).back(), f.chain(1)[0]); }, 1, 1},
      {"unreachable entry", nullptr,
       [](CfbFile &f) { f.setDirField(3, cfb::kDirChild, CfbImage::u(cfb::NOSTREAM)); }, 1, 1},
  };
  for (const Case &c : cases) {
    // The same contents as cleanFile(), built here because a quirk needs the builder itself. The
    // rows therefore use the same entry numbers.
    CfbBuilder b;
    b.addStream(CfbBuilder::kRoot, "Data", std::vector<uint8_t>(5000, 7));
    b.addStream(CfbBuilder::kRoot, "Note", std::vector<uint8_t>(100, 8));
    const int sub = b.addStorage(CfbBuilder::kRoot, "Sub");
    b.addStream(sub, "Inner", std::vector<uint8_t>(30, 9));
    if (c.quirk)
      c.quirk(b);
    CfbFile file = b.build();
    if (c.damage)
      c.damage(file);
    writeFile(at("f.cfb"), imageText(file));
    const RunResult plain = runTool({"check", at("f.cfb")});
    const RunResult strict = runTool({"check", "--strict", at("f.cfb")});
    EXPECT_EQ(plain.status, c.plain) << c.name << ":\n" << plain.out << plain.err;
    EXPECT_EQ(strict.status, c.strict) << c.name << ":\n" << strict.out << strict.err;
    EXPECT_FALSE(plain.out.empty()) << c.name;
    // Ties the status to the text: an error line appears exactly in the rows where the plain run
    // exits 1.
    EXPECT_EQ(plain.out.find("error\t") != std::string::npos, c.plain == 1) << c.name << ":\n"
                                                                            << plain.out;
    if (c.quirk) {
      // The reader reads it whole: every stream to its size.
      const RunResult tree = runTool({"tree", at("f.cfb")});
      EXPECT_EQ(tree.status, 0) << c.name << ": " << tree.err;
      // Data is read from ordinary sectors and Inner from the mini stream, so the two checks cover
      // both kinds of storage.
      EXPECT_NE(tree.out.find("stream\t5000\t/Data\n"), std::string::npos) << tree.out;
      EXPECT_NE(tree.out.find("stream\t30\t/Sub/Inner\n"), std::string::npos) << tree.out;
    }
  }
}

TEST_F(ToolTest, CheckReportsWhatItCannotReadAndBadUsage) {
  const RunResult missing = runTool({"check", at("missing.cfb")});
  // The status is the same as for a file with errors; the empty standard output and the message on
  // standard error tell the two apart.
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("missing.cfb: cannot open"), std::string::npos) << missing.err;

  // No file, two files and an unknown option each give status 2, which keeps misuse distinct from
  // findings.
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
