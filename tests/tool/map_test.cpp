// olefio map and recover as a user runs them: every sector on one line with its owner, the
// picture as a real renderer draws it, and what a file still holds found again byte for byte.
#include "support/cfb_image.h"
#include "support/five_streams.h"
#include "tool/tool_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace olet {
namespace {

// Runs map and recover on the sample and on images damaged on purpose, and checks that sectors and
// lost bytes are accounted for. The damaged images are edited in memory as a CfbFile, written out
// through imageText, and the same object then supplies the sector numbers to expect. The
// tab-separated output goes through fields, and kindCounts adds it up by kind; the picture test
// uses those sums as the truth for the rendered image.
const std::string kSample = SAMPLE_DOC;

std::string imageText(const CfbImage &image) {
  return std::string(image.bytes().begin(), image.bytes().end());
}

// Cuts text into lines and lines into fields. Empty fields are kept, so two tabs in a row give an
// empty string between them, and a final newline adds no extra row.
std::vector<std::vector<std::string>> fields(const std::string &text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> row;
    size_t at = 0;
    for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
      row.push_back(line.substr(at, tab - at));
    // What follows the last tab is a field too, so a row has one field more than the line has
    // tabs.
    row.push_back(line.substr(at));
    out.push_back(row);
  }
  return out;
}

// Sectors of each kind, as map's lines count them.
std::map<std::string, long long> kindCounts(const std::string &lines) {
  // The map keeps the kinds sorted by name, an order the picture test depends on when it builds
  // its expected text.
  std::map<std::string, long long> out;
  // Field 1 is the length of a run and field 2 its kind: "6, 10, stream, /WordDocument" adds 10 to
  // stream.
  for (const std::vector<std::string> &row : fields(lines))
    out[row.at(2)] += std::stoll(row.at(1));
  return out;
}

// Builds a new image on each call, so one test's damage cannot reach another's.
CfbFile baseFile() {
  CfbBuilder b = fiveStreams();
  b.setTablesLast(false);
  return b.build();
}

// Damage of every kind the map draws: a shared sector, an orphan, sectors past the FAT, a tail.
CfbFile damagedFile() {
  CfbFile f = baseFile();
  // Big's last sector now points on into a sector of Other, which gives that sector two owners.
  f.setFat(f.chain(kBig).back(), f.chain(kOther)[4]);
  // Taken before the image grows: s is the first new sector, and s + 1, marked as the end of a
  // chain no entry starts, becomes the orphan.
  const int32_t s = f.sectorCount();
  // A 512-byte FAT sector holds 128 four-byte entries, for sectors 0 to 127. With 131 sectors, 128
  // and 129 lie past the FAT, and 130 is cut to 100 bytes below and becomes the tail.
  f.setSectorCount(131); // past the 128 one FAT sector covers
  f.setFat(s + 1, cfb::ENDOFCHAIN);
  f.truncate(f.sectorOffset(130) + 100);
  return f;
}

// The runs follow on without a gap: 1 + 2 + 1 + 3 + 10 + 2 make 19 blocks of 512 bytes, the 9728
// bytes of the file. The 5000 bytes of WordDocument need 10 sectors.
TEST_F(ToolTest, MapPrintsEverySectorOnceWithItsOwner) {
  const RunResult r = runTool({"map", kSample});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "-1\t1\theader\t-\n"
                   "0\t2\tfat\t-\n"
                   "2\t1\tminifat\t-\n"
                   "3\t3\tdirectory\t-\n"
                   "6\t10\tstream\t/WordDocument\n"
                   "16\t2\tministream\t/\n");
  EXPECT_EQ(runTool({"map", "-"}, readFile(kSample)).out, r.out); // standard input alike
  // Here a unit is 64 bytes, so the 136 bytes of SummaryInformation take 3 and the 110 of META
  // take 2. The 10 units are 640 bytes, which is why the mini stream above has 2 sectors.
  const RunResult mini = runTool({"map", "--mini", kSample});
  EXPECT_EQ(mini.out, "0\t1\tstream\t/1Table\n"
                      "1\t3\tstream\t/\\x05SummaryInformation\n"
                      "4\t2\tstream\t/ObjectPool/_1/\\x03META\n"
                      "6\t2\tstream\t/ObjectPool/_1/\\x03PIC\n"
                      "8\t1\tstream\t/ObjectPool/_1/\\x01Ole\n"
                      "9\t1\tstream\t/ObjectPool/_1/\\x03ObjInfo\n");
  const RunResult json = runTool({"map", "--json", kSample});
  // Both sides are cut to the same length, so the check covers the totals and the beginning of the
  // first run.
  EXPECT_EQ(json.out.substr(0, 160),
            std::string("{\"file_size\": 9728, \"sector_size\": 512, \"mini_sector_size\": 64, "
                        "\"sectors\": 18, \"mini_sectors\": 10, \"tail_bytes\": 0, \"mini\": "
                        "false, \"runs\": [\n  {\"start\": -1, \"count\": 1,")
                .substr(0, 160));
  EXPECT_NE(json.out.find("{\"start\": 6, \"count\": 10, \"kind\": \"stream\", \"owner\": "
                          "\"/WordDocument\", \"entry\": 1}"),
            std::string::npos)
      << json.out;
}

// Adds up the run lengths to prove that damage makes map neither skip a sector nor count one
// twice, even where two streams claim it.
TEST_F(ToolTest, MapShowsDamageWhereItLies) {
  const CfbFile f = damagedFile();
  writeFile(at("damaged.cfb"), imageText(f));
  const RunResult r = runTool({"map", at("damaged.cfb")});
  ASSERT_EQ(r.status, 0) << r.err;
  long long covered = 0;
  bool shared = false;
  for (const std::vector<std::string> &row : fields(r.out)) {
    covered += std::stoll(row.at(1));
    if (row.at(2) == "shared") {
      shared = true;
      EXPECT_EQ(row, (std::vector<std::string>{std::to_string(f.chain(kOther)[4]), "1", "shared",
                                               "/Big", "/Sub/Other"}));
    }
  }
  EXPECT_TRUE(shared) << r.out;
  EXPECT_EQ(covered, 131 + 1); // every sector and the header
  const std::map<std::string, long long> kinds = kindCounts(r.out);
  EXPECT_EQ(kinds.at("beyond-fat"), 2);
  EXPECT_EQ(kinds.at("tail"), 1);
  EXPECT_EQ(kinds.at("orphan"), 1);
  // The reader refuses nothing here, but a file it refuses is mapped too.
  CfbFile refused = baseFile();
  // Compound files use a shift of 9 or 12. With 10 in the header, map must still exit 0.
  refused.setSectorShiftField(10);
  writeFile(at("refused.cfb"), imageText(refused));
  EXPECT_EQ(runTool({"map", at("refused.cfb")}).status, 0);
  // 600 bytes are more than a 512-byte header, so the refusal must come from the contents and not
  // from the length.
  writeFile(at("text.txt"), std::string(600, 'x'));
  const RunResult text = runTool({"map", at("text.txt")});
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.err.find("not a compound file"), std::string::npos) << text.err;
}

// The picture drawn by librsvg: the middle of every cell shows the color of its use, and the
// uses' shares are those map prints.
// The program of that name on PATH, or "".
std::string onPath(const std::string &name) {
  const char *path = std::getenv("PATH");
  // With PATH unset the list is empty, the loop finds no folder and the caller gets "".
  std::istringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = folder + "/" + name;
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

// Takes two independent roads to the same figures: map's lines added up by kind, and the cells a
// script counts in the rendered PNG with the SVG beside it.
TEST_F(ToolTest, MapPictureRendersWithEachKindsShareOfCells) {
  const std::string renderer = onPath("rsvg-convert");
  if (renderer.empty())
    GTEST_SKIP() << "rsvg-convert (librsvg2-bin) is not installed; the picture is not rendered";
  writeFile(at("damaged.cfb"), imageText(damagedFile()));
  struct Case {
    std::string file;
    bool mini;
  };
  for (const Case &c : {Case{kSample, false}, Case{kSample, true}, Case{at("damaged.cfb"), false},
                        Case{at("damaged.cfb"), true}}) {
    // Without --mini the place is filled by "--", the usual end of options, so both forms share
    // one argument list.
    const std::string mini = c.mini ? "--mini" : "--";
    const RunResult lines = runTool({"map", mini, c.file});
    ASSERT_EQ(lines.status, 0) << lines.err;
    ASSERT_EQ(runTool({"map", "--svg", at("map.svg"), mini, c.file}).status, 0);
    const RunResult render = runProgram(renderer, {at("map.svg"), "-o", at("map.png")});
    ASSERT_EQ(render.status, 0) << render.err;
    const RunResult cells =
        runProgram("/usr/bin/python3", {SVG_CELLS, at("map.svg"), at("map.png")});
    ASSERT_EQ(cells.status, 0) << cells.err;
    std::string expected;
    // The text follows the sorted order of kindCounts, and the script has to print its kinds in
    // that same order.
    for (const auto &[kind, count] : kindCounts(lines.out))
      expected += kind + " " + std::to_string(count) + "\n";
    EXPECT_EQ(cells.out, expected) << c.file << (c.mini ? " --mini" : "");
  }
}

// Removes two streams in place and looks for their bytes in what recover writes, one from regular
// sectors and one from the mini stream.
TEST_F(ToolTest, RecoverFindsAStreamRemovedInPlaceByteForByte) {
  writeFile(at("copy.doc"), readFile(kSample));
  const std::string word = runTool({"cat", kSample, "/WordDocument"}).out;
  const std::string table = runTool({"cat", kSample, "/1Table"}).out;
  // An empty string is a prefix of anything, so without this check a failed cat would make the
  // search for the stream succeed on the first item.
  ASSERT_EQ(word.size(), 5000u);
  ASSERT_EQ(runTool({"rm", at("copy.doc"), "/WordDocument", "/1Table"}).status, 0);
  const std::string before = readFile(at("copy.doc"));
  const RunResult r = runTool({"recover", at("copy.doc"), at("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(at("copy.doc")), before); // FILE is only read
  // Among the space items, one starts with each removed stream's bytes.
  bool foundWord = false;
  bool foundTable = false;
  for (const std::vector<std::string> &row : fields(r.out)) {
    ASSERT_EQ(row.size(), 5u) << r.out;
    EXPECT_EQ(row[1], "space");
    const std::string bytes = readFile(at("out/" + row[0]));
    EXPECT_EQ(std::to_string(bytes.size()), row[2]);
    // Only the start is compared, since recovered space comes in whole sectors: 5000 bytes lie in
    // 10 sectors, or 5120 bytes.
    foundWord = foundWord || bytes.compare(0, word.size(), word) == 0;
    // The 64 bytes of 1Table are below the 4096-byte cutoff, so they lay in the mini stream and
    // must turn up in an item marked so.
    foundTable =
        foundTable || (row[4] == "free, mini" && bytes.compare(0, table.size(), table) == 0);
  }
  EXPECT_TRUE(foundWord) << r.out;
  EXPECT_TRUE(foundTable) << r.out;
  const std::string index = readFile(at("out/recovered.json"));
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(index.rfind("{\n  \"file\": \"" + at("copy.doc") + "\",\n  \"items\": [\n", 0), 0u)
      << index;
  EXPECT_NE(index.find("\"kind\": \"space\", \"entry\": -1, \"owner\": null, \"use\": \"free\""),
            std::string::npos);
  // A second run replaces nothing.
  const RunResult again = runTool({"recover", at("copy.doc"), at("out")});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("cannot be created"), std::string::npos) << again.err;
}

// Combines a chain cut short with an entry no longer reachable from the root, then checks the
// recovered pieces, the index and the salvaged file against each other.
TEST_F(ToolTest, RecoverListsUnreachableEntriesAndSalvagesADamagedFile) {
  CfbFile f = baseFile();
  f.setFat(f.chain(kBig)[3], cfb::ENDOFCHAIN); // Big cut after 4 sectors
  hideInner(f);
  writeFile(at("bad.cfb"), imageText(f));
  const RunResult r = runTool({"recover", "--salvage", at("saved.cfb"), at("bad.cfb"), at("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  // Big's sectors past the cut are on no chain now, still marked in use.
  EXPECT_EQ(r.out, "0001-unreachable-e4\tunreachable\t700\t#4:Inner\twhole, mini\n"
                   "0002-space-s" +
                       std::to_string(f.chain(kBig)[4]) +
                       "\tspace\t3072\t-\torphan\n"
                       "salvaged\t/Big\t2048\t/Big\tcut short\n"
                       "salvaged\t/Unreachable/Inner\t700\t#4:Inner\trenamed\n");
  EXPECT_EQ(readFile(at("out/0001-unreachable-e4")), bytesOf(700, 3));
  EXPECT_NE(readFile(at("out/recovered.json"))
                .find("{\"path\": \"/Big\", \"owner\": \"/Big\", \"stored_size\": 5000, \"size\": "
                      "2048, \"cut\": \"short\", \"renamed\": false}"),
            std::string::npos);
  const RunResult check = runTool({"check", at("saved.cfb")});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(runTool({"cat", at("saved.cfb"), "/Big"}).out, bytesOf(5000, 1).substr(0, 2048));
  // --salvage alone; and never over FILE itself.
  EXPECT_EQ(runTool({"recover", "--salvage", at("again.cfb"), at("bad.cfb")}).status, 0);
  // FILE as its own salvage target is refused with status 1, and the next check shows that its
  // bytes are unchanged.
  const RunResult self = runTool({"recover", "--salvage", at("bad.cfb"), at("bad.cfb")});
  EXPECT_EQ(self.status, 1);
  EXPECT_EQ(readFile(at("bad.cfb")), imageText(f));
  // With neither a folder nor --salvage there is nowhere to write, which is a usage error.
  EXPECT_EQ(runTool({"recover", at("bad.cfb")}).status, 2);
}

} // namespace
} // namespace olet
