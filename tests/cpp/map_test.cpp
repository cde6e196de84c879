// The sector map, the recovery and the salvaged copy through the C++ interface: owners named by
// path, bytes read at the places the recovery gives, and copies of damaged files that read clean.
#include "lmolefio.hpp"

#include "support/cfb_image.h"
#include "support/five_streams.h"
#include "support/test_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using lmolefio::chain_cut;
using lmolefio::recovered_kind;
using lmolefio::sector_use;
using olet::CfbBuilder;
using olet::CfbFile;
using olet::CfbImage;
using olet::hideInner;
using olet::kBig;
using olet::kInner;
using olet::kOther;
using olet::kSmall;
using olet::kSub;
using olet::patternBytes;

// Sub with state bits and a time, for the copy to keep.
CfbBuilder baseBuilder() {
  CfbBuilder b = olet::fiveStreams();
  b.entry(olet::kSub).stateBits = 7;
  b.entry(olet::kSub).modifiedTime = 133486382450000000;
  // The last salvage test reads this exact time and the 7 above back from the copied Sub, so
  // changing either value here means changing it there as well.
  return b;
}

const lmolefio::SectorRun &runAt(const std::vector<lmolefio::SectorRun> &runs, int64_t unit) {
  // Runs are half-open: a run with start 5 and count 3 holds units 5, 6 and 7. The result refers
  // into the caller's vector, which has to outlive it.
  for (const lmolefio::SectorRun &r : runs)
    if (unit >= r.start && unit < r.start + r.count)
      return r;
  // Throwing makes a missing run fail the test with its number, where returning a reference would
  // need a run that does not exist.
  throw std::runtime_error("no run holds " + std::to_string(unit));
}

TEST(CppMap, OwnersAreNamedByPath) {
  CfbFile f = baseBuilder().build();
  hideInner(f);
  // Big's last sector stops being an end of chain and links to the fifth sector of Other, so from
  // there on both chains claim the same sectors.
  f.setFat(f.chain(kBig).back(), f.chain(kOther)[4]); // Big runs into Other
  const lmolefio::SectorMap map = lmolefio::sector_map(f.bytes().data(), f.bytes().size());
  EXPECT_EQ(map.file_size, f.bytes().size());
  EXPECT_EQ(map.sector_size, 512u);
  EXPECT_EQ(map.runs.front().use, sector_use::header);
  EXPECT_EQ(runAt(map.runs, f.chain(kBig)[0]).owner, "/Big");
  EXPECT_EQ(runAt(map.runs, f.layout().container[0]).use, sector_use::mini_stream);
  EXPECT_EQ(runAt(map.runs, f.layout().container[0]).owner, "/");
  EXPECT_EQ(runAt(map.runs, f.layout().fat[0]).owner, "");
  const lmolefio::SectorRun &shared = runAt(map.runs, f.chain(kOther)[4]);
  // Both claimants are reported, and which is which matters: Big comes first as owner, Other
  // second as other_owner.
  EXPECT_EQ(shared.use, sector_use::shared);
  EXPECT_EQ(shared.owner, "/Big");
  EXPECT_EQ(shared.other_owner, "/Sub/Other");
  EXPECT_EQ(shared.other_use, sector_use::stream);
  // No path leads to the hidden entry, so its owner is given by number and name. At 700 bytes its
  // data lies in the mini stream, hence the lookup in mini_runs.
  EXPECT_EQ(runAt(map.mini_runs, f.chain(kInner)[0]).owner, "#4:Inner");
  EXPECT_EQ(runAt(map.mini_runs, f.chain(kSmall)[0]).owner, "/Small");
  // The header counts as sector -1, so a sector starts at (n + 1) * 512: sector 3 gives 4 * 512 =
  // 2048.
  EXPECT_EQ(map.offset(-1), 0);
  EXPECT_EQ(map.offset(3), 2048);
  EXPECT_STREQ(lmolefio::to_string(sector_use::beyond), "beyond-fat");

  // The input is longer than a 512-byte header, so it is refused for its content and not for being
  // too short. The overload with an error code reports the failure there; the one without throws.
  std::error_code ec;
  const std::vector<uint8_t> text(600, 'x');
  lmolefio::sector_map(text.data(), text.size(), ec);
  EXPECT_EQ(ec, lmolefio::errc::not_compound_file);
  EXPECT_THROW(lmolefio::sector_map(fs::path("/nonexistent/file.doc")), lmolefio::error);
}

TEST(CppMap, TheRecoveryReadsEachItemWhereItLies) {
  CfbFile f = baseBuilder().build();
  hideInner(f);
  const int32_t s = f.sectorCount();
  // Sectors count from 0, so growing the file by one adds sector number s, which no chain owns.
  // The fill has to come after the growth, when that sector exists.
  f.setSectorCount(s + 1);
  std::memset(f.sector(s), 0x5A, 512);
  const lmolefio::Recovery r = lmolefio::Recovery::open(f.bytes().data(), f.bytes().size());
  std::vector<std::string> kinds;
  for (const lmolefio::RecoveredItem &item : r.items())
    kinds.push_back(std::string(lmolefio::to_string(item.kind)) + " " + item.owner);
  // The order is part of the check, since the items are picked by index below. Free space has no
  // owner, which leaves "space " with its trailing blank.
  EXPECT_EQ(kinds, (std::vector<std::string>{"stream /Big", "stream /Small", "unreachable #4:Inner",
                                             "stream /Sub/Other", "space "}));
  const lmolefio::RecoveredItem &inner = r.items()[2];
  EXPECT_EQ(inner.stored.name, "Inner");
  EXPECT_EQ(inner.stored.size, 700u);
  EXPECT_TRUE(inner.mini);
  EXPECT_EQ(r.read_all(inner), patternBytes(700, 3));
  const lmolefio::RecoveredItem &space = r.items()[4];
  EXPECT_EQ(space.use, sector_use::free);
  EXPECT_EQ(space.start, s);
  EXPECT_EQ(r.read_all(space), std::vector<uint8_t>(512, 0x5A));
  // A sink that stops takes no more: Big, laid out in pieces, gives its first.
  CfbBuilder fragmented = baseBuilder();
  fragmented.setFragment(true);
  const CfbFile g = fragmented.build();
  const lmolefio::Recovery rg = lmolefio::Recovery::open(g.bytes().data(), g.bytes().size());
  // 5000 bytes need ten sectors of 512, and fragmenting leaves no two of them adjacent, so there
  // is one extent per sector. The assertion also guards the use of the first item below.
  ASSERT_EQ(rg.items()[0].extents.size(), 10u);
  int calls = 0;
  // Returning false ends the copy after the first extent. Had the copy gone on, calls would reach
  // 10.
  rg.copy(rg.items()[0], [&calls](const void *, size_t n) {
    EXPECT_EQ(n, 512u);
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(rg.read_all(rg.items()[0]), patternBytes(5000, 1));
}

struct Salvaged {
  std::vector<std::string> tree; // "path size" of every entry but the root
  std::vector<lmolefio::SalvagedStream> streams;
  std::vector<lmolefio::Finding> errors;
};

// Salvages the bytes to out, then judges the copy by opening it as an ordinary file and running
// the checker on it. Only findings of error severity are kept; lesser ones do not fail a case.
Salvaged salvageOf(const std::vector<uint8_t> &bytes, const fs::path &out) {
  Salvaged s;
  const lmolefio::Recovery r = lmolefio::Recovery::open(bytes.data(), bytes.size());
  s.streams = r.salvage(out);
  const lmolefio::File copy = lmolefio::File::open(out);
  for (const lmolefio::WalkEntry &item : copy.walk())
    if (item.depth > 0)
      s.tree.push_back(item.path + " " + std::to_string(item.entry.size));
  for (const lmolefio::Finding &finding : lmolefio::check(out))
    if (finding.severity == OLECHECK_ERROR)
      s.errors.push_back(finding);
  return s;
}

TEST(CppMap, ASalvagedCopyHoldsWhatCanBeReadAndReadsClean) {
  struct Case {
    const char *name;
    std::function<void(CfbFile &)> corrupt;
    std::vector<std::string> tree;
    std::vector<std::string> cuts; // "path owner cut" of streams cut short or renamed
  };
  // Expected sizes follow from whole sectors. Big cut after its fourth sector keeps 4 * 512 = 2048
  // bytes. Where the chains meet, Big already has its 5000 bytes from its own ten sectors, while
  // Other keeps the four before the shared one, again 2048.
  const std::vector<Case> cases = {
      {"a sound file",
       [](CfbFile &) {},
       {"/Big 5000", "/Small 100", "/Sub 0", "/Sub/Inner 700", "/Sub/Other 4096"},
       {}},
      {"a chain that ends early",
       [](CfbFile &f) { f.setFat(f.chain(kBig)[3], cfb::ENDOFCHAIN); },
       {"/Big 2048", "/Small 100", "/Sub 0", "/Sub/Inner 700", "/Sub/Other 4096"},
       {"/Big /Big short"}},
      {"two chains share a sector",
       [](CfbFile &f) { f.setFat(f.chain(kBig).back(), f.chain(kOther)[4]); },
       {"/Big 5000", "/Small 100", "/Sub 0", "/Sub/Inner 700", "/Sub/Other 2048"},
       {"/Sub/Other /Sub/Other shared"}},
      {"an entry no tree reaches",
       hideInner,
       {"/Big 5000", "/Small 100", "/Sub 0", "/Sub/Other 4096", "/Unreachable 0",
        "/Unreachable/Inner 700"},
       {"/Unreachable/Inner #4:Inner "}},
      {"two siblings of one name",
       [](CfbFile &f) {
         // Sub now holds Other alone, and Inner hangs to the right of Small. The sibling links of
         // both are cleared so that no old link still leads to Inner or onward from it.
         f.setDirField(kSub, cfb::kDirChild, kOther); // Inner moves to the root as a second Big
         f.setDirField(kOther, cfb::kDirLeft, CfbImage::u(cfb::NOSTREAM));
         f.setDirField(kOther, cfb::kDirRight, CfbImage::u(cfb::NOSTREAM));
         f.setDirField(kSmall, cfb::kDirRight, kInner);
         f.setDirField(kInner, cfb::kDirLeft, CfbImage::u(cfb::NOSTREAM));
         f.setDirField(kInner, cfb::kDirRight, CfbImage::u(cfb::NOSTREAM));
         // The name starts the directory entry as UTF-16, so letter i goes to offset 2 * i and the
         // terminating zero to offset 6.
         for (int i = 0; i < 3; ++i)
           f.setDirField(kInner, 2 * i, static_cast<uint32_t>("BIG"[i]), 2);
         f.setDirField(kInner, 6, 0, 2);
         // The stored length is in bytes and counts the terminator: (3 + 1) * 2 = 8. Names compare
         // without regard to case, so BIG collides with Big and the copy has to rename it.
         f.setDirField(kInner, cfb::kDirNameLength, 8, 2);
       },
       {"/Big 5000", "/Small 100", "/BIG~4 700", "/Sub 0", "/Sub/Other 4096"},
       {"/BIG~4 /BIG "}},
  };
  olet::TempFolder folder;
  for (const Case &c : cases) {
    CfbFile f = baseBuilder().build();
    // The file is built anew for each case, so damage does not add up.
    c.corrupt(f);
    const fs::path out = fs::path(folder.path()) / "salvaged.cfb";
    const Salvaged s = salvageOf(f.bytes(), out);
    std::vector<std::string> tree = s.tree;
    std::vector<std::string> want = c.tree;
    // Siblings may come in another order in the copy; sorting both lists compares the contents
    // only.
    std::sort(tree.begin(), tree.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(tree, want) << c.name;
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(s.errors.empty()) << c.name << ": " << s.errors.front().message;
    std::vector<std::string> cuts;
    // A renamed stream is listed even when nothing was cut; its cut then prints as empty text,
    // which is why some expected strings end in a blank.
    for (const lmolefio::SalvagedStream &stream : s.streams)
      if (stream.cut != chain_cut::none || stream.renamed)
        cuts.push_back(stream.path + " " + stream.owner + " " + lmolefio::to_string(stream.cut));
    EXPECT_EQ(cuts, c.cuts) << c.name;
  }
  // Metadata goes with the storages; the bytes are those the chain holds.
  CfbFile f = baseBuilder().build();
  const fs::path out = fs::path(folder.path()) / "meta.cfb";
  lmolefio::Recovery::open(f.bytes().data(), f.bytes().size()).salvage(out);
  const lmolefio::File copy = lmolefio::File::open(out);
  EXPECT_EQ(copy.find("/Sub").state_bits, 7u);
  EXPECT_EQ(copy.find("/Sub").modified_filetime, 133486382450000000u);
  EXPECT_EQ(copy.read_all("/Sub/Inner"), patternBytes(700, 3));
}

TEST(CppMap, ThePictureHasACellPerSectorAndATitleOnEach) {
  const CfbFile f = baseBuilder().build();
  const lmolefio::SectorMap map = lmolefio::sector_map(f.bytes().data(), f.bytes().size());
  lmolefio::SvgOptions options;
  options.title = "a <test> & more";
  const std::string svg = lmolefio::sector_map_svg(map, options);
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_NE(svg.find("a &lt;test&gt; &amp; more"), std::string::npos);
  // One cell more than there are sectors, because the header has a cell too.
  EXPECT_NE(svg.find("data-cells=\"" + std::to_string(map.sectors + 1) + "\""), std::string::npos);
  EXPECT_NE(svg.find("data-per-cell=\"1\""), std::string::npos);
  EXPECT_NE(svg.find("<title>sector -1, bytes 0 to 511: header</title>"), std::string::npos);
  EXPECT_NE(svg.find(": stream /Sub/Other</title>"), std::string::npos);
  // Past max_cells a cell stands for several sectors, and the heading says how many.
  options.max_cells = 4;
  const std::string grouped = lmolefio::sector_map_svg(map, options);
  // Division rounded up, header included: 30 sectors would make 31 cells, and (31 + 3) / 4 = 8
  // sectors per cell.
  const int64_t per = (map.sectors + 1 + 3) / 4;
  EXPECT_NE(grouped.find("one cell for every " + std::to_string(per) + " sectors"),
            std::string::npos);
  EXPECT_NE(grouped.find("data-cells=\"4\""), std::string::npos);
  options.mini = true;
  // Raised again so that the limit of 4 no longer applies to the mini stream picture.
  options.max_cells = 1000;
  // Small takes 2 mini sectors for its 100 bytes and Inner 11 for its 700, together 13.
  EXPECT_NE(lmolefio::sector_map_svg(map, options).find("13 mini sectors of 64 bytes"),
            std::string::npos);
}

} // namespace
