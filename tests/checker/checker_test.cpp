// The checker on built images: clean files give no finding, and every corruption, one per row,
// is named by its kind and the entry or sector concerned.
#include "checker/check_state.h"
#include "checker/checker.h"
#include "support/cfb_image.h"
#include "support/counting_allocator.h"
#include "support/counting_host.h"
#include "support/fake_io.h"
#include "writer/writer_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace olet {
namespace {

// Builds compound files in memory, breaks them in one known way and compares the checker's
// findings with what that break must give. runCheck and check drive checkFile through a fake I/O
// object and a counting allocator; checkWide drives checkFile64 through WideFile. The table from
// rows() feeds both paths, so the two can be compared finding by finding. Many expectations rest
// on the fixed shape of baseBuilder's file: a change to its sizes or to the order of its entries
// shifts the sector counts and entry numbers that the rows name.
constexpr int kAny = -2; // an expected entry or sector that the row does not pin down

// The status starts at -1, so a result that was never filled in cannot pass for success.
struct Checked {
  int32_t status = -1;
  std::vector<OLECheckFinding> findings;
};

// The caller passes the allocator and the I/O object so that it can arm failures in them first and
// read their counters afterwards. The image is put into io here, which replaces what io held.
Checked runCheck(const std::vector<uint8_t> &bytes, CountingAllocator &heap, FakeIo &io) {
  io.bytes() = bytes;
  Checked out;
  OLECheckFinding *list = nullptr;
  // Starts at -1 to show that the checker sets the count itself: to 0 or more on success, and to 0
  // on failure.
  int32_t count = -1;
  out.status = checkFile(io.io(), heap.allocator(), &list, &count);
  if (out.status == 0) {
    EXPECT_GE(count, 0);
    // A file without findings must give a null list, not an empty allocation that a host could
    // forget to free.
    EXPECT_EQ(list == nullptr, count == 0);
    out.findings.assign(list, list + count);
    heap.allocator()->free(heap.allocator(), list);
  } else {
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);
  }
  return out;
}

// The plain run, with no failure armed. Beyond the findings it holds the checker to its manners:
// memory all returned, the file opened and closed once, and not one write.
Checked check(const std::vector<uint8_t> &bytes) {
  CountingAllocator heap;
  FakeIo io;
  Checked out = runCheck(bytes, heap, io);
  EXPECT_TRUE(heap.allReturned());
  EXPECT_EQ(io.count(FakeIo::Slot::Open), 1);
  EXPECT_EQ(io.count(FakeIo::Slot::Close), 1);
  EXPECT_EQ(io.count(FakeIo::Slot::Write), 0);
  return out;
}

std::string describe(const std::vector<OLECheckFinding> &findings) {
  std::string text;
  for (const OLECheckFinding &f : findings)
    text += "  kind " + std::to_string(f.kind) + " entry " + std::to_string(f.entry) + " sector " +
            std::to_string(f.sector) + (f.mini ? " (mini)" : "") + ": " + f.message + "\n";
  return text.empty() ? "  (none)\n" : text;
}

// The message is a fixed array, so the search stays inside its bounds; a string function would run
// on past an unterminated one.
bool messageEnds(const OLECheckFinding &f) {
  for (char c : f.message)
    if (c == '\0')
      return true;
  return false;
}

// Root; Big (5000 bytes, 10 sectors), Small (100, 2 mini sectors), Sub with Inner (700, 11 mini
// sectors) and Other (4096, 8 sectors); Sub's children hang as a right chain: Inner, then Other.
enum { kBig = 1, kSmall = 2, kSub = 3, kInner = 4, kOther = 5 };

// Other, at exactly 4096 bytes, is the smallest stream kept in whole sectors; Small and Inner lie
// in the mini stream, 13 mini sectors of 64 bytes, which take two 512-byte sectors. The six
// directory entries take two sectors of four, so slots 6 and 7 stay unused. With shift 9 one FAT
// sector of 128 entries covers the whole file with room to spare, and the rows use that spare
// room.
CfbBuilder baseBuilder(int shift = 9, ByteOrder order = ByteOrder::Little) {
  CfbBuilder b(shift, order);
  b.addStream(CfbBuilder::kRoot, "Big", std::vector<uint8_t>(5000, 0x11));
  b.addStream(CfbBuilder::kRoot, "Small", std::vector<uint8_t>(100, 0x22));
  const int sub = b.addStorage(CfbBuilder::kRoot, "Sub");
  b.addStream(sub, "Inner", std::vector<uint8_t>(700, 0x33));
  b.addStream(sub, "Other", std::vector<uint8_t>(4096, 0x44));
  b.setTree(sub, Tree::RightChain);
  return b;
}

// Rows call this again after they have changed the stream's links, and still expect the sector the
// stream ended on when it was built.
int32_t lastSectorOf(const CfbFile &f, int entry) {
  return f.chain(entry).back();
}

TEST(CheckerClean, BuiltFilesHaveNoFinding) {
  struct Case {
    const char *name;
    std::function<CfbFile()> make;
  };
  // These files are either strictly by the format or carry a habit of real producers that costs no
  // reader any data. The builders run inside the loop, one case at a time.
  const std::vector<Case> cases = {
      {"base", [] { return baseBuilder().build(); }},
      {"4096-byte sectors", [] { return baseBuilder(12).build(); }},
      {"fragmented chains",
       [] {
         CfbBuilder b = baseBuilder();
         b.setFragment(true);
         return b.build();
       }},
      {"tables last",
       [] {
         CfbBuilder b = baseBuilder();
         b.setTablesLast(true);
         return b.build();
       }},
      {"110 FAT sectors, one DIFAT sector",
       [] {
         CfbBuilder b = baseBuilder();
         // The header lists 109 FAT sectors, so the 110th is the first that needs a DIFAT sector.
         b.setMinFatSectors(110);
         return b.build();
       }},
      {"237 FAT sectors, two DIFAT sectors",
       [] {
         CfbBuilder b = baseBuilder();
         // A 512-byte DIFAT sector lists 127 FAT sectors and ends with a link to the next one: 109
         // + 127 = 236, so the 237th forces a second DIFAT sector and with it a link to follow.
         b.setMinFatSectors(237);
         return b.build();
       }},
      {"file that ends inside its last sector after the data",
       [] {
         CfbBuilder b = baseBuilder();
         // 4600 bytes are eight full sectors and 504 bytes in a ninth. Cutting the file right
         // after those 504 loses padding and no data, so it is no fault; a row of the corruption
         // table cuts four bytes earlier.
         b.setData(kOther, std::vector<uint8_t>(4600, 0x44));
         CfbFile f = b.build();
         f.truncate(f.sectorOffset(lastSectorOf(f, kOther)) + 504);
         return f;
       }},
      {"free sectors at the end",
       [] {
         CfbFile f = baseBuilder().build();
         // The new sectors are in no chain, and their FAT entries still say free, so they are
         // spare room and not a leak.
         f.setSectorCount(f.sectorCount() + 3);
         return f;
       }},
      {"root only", [] { return CfbBuilder().build(); }},
      {"empty stream whose start is another stream's (as SheetJS writes)",
       [] {
         CfbBuilder b = baseBuilder();
         const int empty = b.addStream(CfbBuilder::kRoot, "Empty", std::vector<uint8_t>{});
         // Sector 0 belongs to something else, but a stream of size 0 reads nothing from it, so
         // this must not count as a shared sector.
         b.entry(empty).start = 0;
         b.keepStartAndSize(empty);
         b.entry(kSub).start = 0; // a storage's start is not looked at
         b.keepStartAndSize(kSub);
         return b.build();
       }},
      {"table tails of ENDOFCHAIN past the end (as SheetJS writes)",
       [] {
         CfbFile f = baseBuilder().build();
         // An end mark past the end of the file leads nowhere and is accepted. A link there, as in
         // the row that sets entry 100 to 101, is reported.
         for (int32_t s = f.sectorCount(); s < f.entriesPerSector(); ++s)
           f.setFat(s, cfb::ENDOFCHAIN);
         // The two sectors of the mini stream hold 16 mini sectors, so entry 20 and those after it
         // lie past its end.
         for (int32_t m = 20; m < f.entriesPerSector(); ++m)
           f.setMiniFat(m, cfb::ENDOFCHAIN);
         return f;
       }},
      {"empty stream and empty storage",
       [] {
         CfbBuilder b;
         b.addStream(CfbBuilder::kRoot, "Empty", std::vector<uint8_t>{});
         b.addStorage(CfbBuilder::kRoot, "Nothing");
         return b.build();
       }},
      {"equal lengths ordered with capitals folded",
       [] {
         CfbBuilder b;
         // The marks '[', '_' and '`' lie between 'Z' and 'a' in ASCII. Folding to capitals puts
         // "Zx" before "_x", while folding to small letters would put it after, so these names
         // tell the two foldings apart.
         for (const char *n : {"aa", "BB", "cC", "Dd", "_x", "ax", "[x", "`x", "Zx", "a_", "A["})
           b.addStream(CfbBuilder::kRoot, n, std::vector<uint8_t>(10, 1));
         return b.build();
       }},
      {"unused entry between used ones",
       [] {
         CfbBuilder b;
         b.addStream(CfbBuilder::kRoot, "A", std::vector<uint8_t>(10, 1));
         // A free slot in mid-directory is in no tree and has no name; the checker must pass over
         // it without calling it unreachable or its name length wrong.
         DirEntry unused;
         unused.type = cfb::kTypeEmpty;
         unused.nameLength = 0;
         unused.start = 0;
         b.addEntry(unused);
         b.addStream(CfbBuilder::kRoot, "B", std::vector<uint8_t>(10, 2));
         return b.build();
       }},
  };
  for (const Case &c : cases) {
    const Checked got = check(c.make().bytes());
    EXPECT_EQ(got.status, 0) << c.name;
    EXPECT_TRUE(got.findings.empty()) << c.name << ":\n" << describe(got.findings);
  }
}

// Parents stand before their children because entries are created in list order, and a path whose
// parent is missing is refused.
std::vector<EntryToWrite> writerEntries() {
  std::vector<EntryToWrite> entries = {
      {"WordDocument", 2, patternBytes(9000, 1)},
      {"1Table", 2, patternBytes(300, 2)},
      {"ObjectPool", 1, {}},
      {"ObjectPool\\_1", 1, {}},
      {"ObjectPool\\_1\\\x03PIC", 2, patternBytes(76, 3)},
      {"Empty", 2, {}},
      {"aa", 2, patternBytes(5, 4)},
      {"BB", 2, patternBytes(5, 5)},
      {"cC", 2, patternBytes(5000, 6)},
  };
  // Sizes run from 0 to 5850 in steps of 150 and so cross the 4096-byte cutoff: S27 with 4050
  // bytes goes to the mini stream, S28 with 4200 to sectors of its own.
  for (int i = 0; i < 40; ++i)
    entries.push_back({"ObjectPool\\S" + std::to_string(i), 2,
                       patternBytes(static_cast<size_t>(i * 150), 10u + static_cast<uint32_t>(i))});
  return entries;
}

// Writes the entries through the public interface and checks the bytes that came out, so writer
// and checker are tested against each other and not against a built image.
Checked checkWritten(int32_t flags) {
  OLEInterface api;
  GetOLEInterface(&api);
  CountingHost host;
  FakeIo out;
  EXPECT_EQ(writeThroughInterface(api, host.host(), out, writerEntries(), flags), 1);
  return check(out.bytes());
}

// The compact layout and write-through write what the format says, nothing less.
TEST(CheckerClean, FilesOfOurWritersOptionsHaveNoFinding) {
  for (const int32_t flags :
       {OLE_WRITER_CREATE | OLE_WRITER_COMPACT, OLE_WRITER_CREATE | OLE_WRITER_WRITE_THROUGH,
        OLE_WRITER_CREATE | OLE_WRITER_COMPACT | OLE_WRITER_WRITE_THROUGH}) {
    const Checked got = checkWritten(flags);
    EXPECT_EQ(got.status, 0) << flags;
    EXPECT_TRUE(got.findings.empty()) << "flags " << flags << ":\n" << describe(got.findings);
  }
}

// The writer's default layout (flags 1, kept byte for byte) marks the FAT's own sectors 0 instead
// of FATSECT; readers read it and no in-place writer takes 0 for free, so it is no finding.
TEST(CheckerClean, FileOfOurWritersDefaultLayoutHasNoFinding) {
  const Checked got = checkWritten(OLE_WRITER_CREATE);
  ASSERT_EQ(got.status, 0);
  EXPECT_TRUE(got.findings.empty()) << describe(got.findings);
}

// One corruption of the base file: it changes the file and says where the finding must point.
struct Where {
  // Entry and sector are -1 when the fault belongs to none, as with a header field; kAny leaves
  // the value open.
  int entry;
  int sector;
  bool mini = false;
};

struct Row {
  const char *name;
  OLECheckKind kind;
  // False where one break has several effects. A chain bent back in its middle, for instance, also
  // leaves the sectors after the bend unused.
  bool only; // the expected finding is the only one
  std::function<Where(CfbFile &)> corrupt;
  // Rows that need another shape, such as a second FAT sector or 4096-byte sectors, give their own
  // builder here.
  std::function<CfbFile()> make = [] { return baseBuilder().build(); };
};

// Built once and shared by the test of the older path and the one that compares both paths. A row
// added here is therefore checked twice, the second time for equal findings from checkFile64
// unless it reports a limit.
const std::vector<Row> &rows() {
  static const std::vector<Row> table = {
      // Header fields.
      {"signature bytes 4 to 7", OLECHECK_HEADER, true,
       [](CfbFile &f) {
         f.put8(5, 0);
         return Where{-1, -1};
       }},
      {"not a compound file", OLECHECK_HEADER, true,
       [](CfbFile &f) {
         f.put8(0, 'P');
         return Where{-1, -1};
       }},
      {"shorter than a header", OLECHECK_HEADER, true,
       [](CfbFile &f) {
         f.truncate(300);
         return Where{-1, -1};
       }},
      {"big-endian file", OLECHECK_HEADER, true,
       [](CfbFile &) {
         return Where{-1, -1};
       },
       [] { return baseBuilder(9, ByteOrder::Big).build(); }},
      {"byte order mark swapped", OLECHECK_HEADER, false,
       [](CfbFile &f) {
         f.put8(cfb::kHdrByteOrder, 0xFF);
         f.put8(cfb::kHdrByteOrder + 1, 0xFE);
         return Where{-1, -1};
       }},
      {"sector shift 10 in version 3", OLECHECK_HEADER, true,
       [](CfbFile &f) {
         // Shift 10 would mean 1024-byte sectors; version 3 goes with 9 and version 4 with 12.
         f.setSectorShiftField(10);
         return Where{-1, -1};
       }},
      {"version 4 with 512-byte sectors", OLECHECK_HEADER, true,
       [](CfbFile &f) {
         f.setMajorVersion(4);
         return Where{-1, -1};
       }},
      {"major version 5", OLECHECK_HEADER, true,
       [](CfbFile &f) {
         f.setMajorVersion(5);
         return Where{-1, -1};
       }},
      {"mini sector shift 7", OLECHECK_HEADER, true,
       [](CfbFile &f) {
         f.setMiniSectorShift(7);
         return Where{-1, -1};
       }},
      {"mini stream cutoff 2048", OLECHECK_HEADER, true,
       [](CfbFile &f) {
         f.setMiniStreamCutoff(2048);
         return Where{-1, -1};
       }},
      {"directory sector count in version 3", OLECHECK_HEADER, true,
       [](CfbFile &f) {
         f.setDirSectorCount(2);
         return Where{-1, -1};
       }},
      {"directory sector count in version 4", OLECHECK_HEADER, true,
       [](CfbFile &f) {
         // The field counts the directory's sectors in version 4 and must be 0 in version 3. Six
         // entries fit in one 4096-byte sector, which holds 32, so 7 cannot be right.
         f.setDirSectorCount(7);
         return Where{-1, -1};
       },
       [] { return baseBuilder(12).build(); }},
      {"reserved bytes", OLECHECK_HEADER, true,
       [](CfbFile &f) {
         f.put8(cfb::kHdrReserved + 3, 1);
         return Where{-1, -1};
       }},
      {"DIFAT count without DIFAT sectors", OLECHECK_HEADER, true,
       [](CfbFile &f) {
         // The count and the first-sector field must agree. This row gives a count with no sector
         // to start from, and the next one a start with a count of 0.
         f.setDifatSectorCount(1);
         return Where{-1, -1};
       }},
      {"first DIFAT sector without DIFAT sectors", OLECHECK_HEADER, true,
       [](CfbFile &f) {
         f.setFirstDifatSector(3);
         return Where{-1, -1};
       }},
      {"FAT sector count beyond the limit", OLECHECK_LIMIT, true,
       [](CfbFile &f) {
         // 40000 FAT sectors of 128 entries would map 5120000 sectors, about 2.6 GB. The row
         // expects this to be named as a limit and not as damage.
         f.setFatSectorCount(40000);
         return Where{-1, -1};
       }},
      {"directory of more entries than the limit", OLECHECK_LIMIT, true,
       [](CfbFile &) {
         return Where{-1, -1};
       },
       [] {
         CfbBuilder b = baseBuilder();
         // The extra entries alone reach the limit, and the six of the base file take the
         // directory past it.
         b.setExtraEmptyEntries(cfb::kMaxDirEntries);
         return b.build();
       }},
      {"mini FAT sector count in the header", OLECHECK_SIZE_MISMATCH, true,
       [](CfbFile &f) {
         // The 13 mini sectors need 13 of the 128 entries in one mini FAT sector, so a count of 2
         // disagrees with the chain.
         f.setMiniFatSectorCount(2);
         return Where{-1, -1};
       }},
      // FAT and DIFAT sectors.
      {"header DIFAT entry past the FAT sector count", OLECHECK_TABLE_SECTOR, true,
       [](CfbFile &f) {
         // The FAT sector count stays 1, so slot 1 of the header's list should be free; the
         // finding names the stray value.
         f.setHeaderDifat(1, 7);
         return Where{-1, 7};
       }},
      {"FAT sector out of range", OLECHECK_TABLE_SECTOR, false,
       [](CfbFile &f) {
         // Slot 0 names the base file's single FAT sector. Without it no chain can be followed, so
         // other findings may come along.
         f.setHeaderDifat(0, 9999);
         return Where{-1, 9999};
       }},
      {"FAT sector listed twice", OLECHECK_TABLE_SECTOR, false,
       [](CfbFile &f) {
         // Both slots now name the first FAT sector, which leaves the real second one listed
         // nowhere.
         f.setHeaderDifat(1, f.layout().fat[0]);
         return Where{-1, f.layout().fat[0]};
       },
       [] {
         CfbBuilder b = baseBuilder();
         b.setMinFatSectors(2);
         return b.build();
       }},
      {"FAT sector not marked FATSECT", OLECHECK_TABLE_SECTOR, true,
       [](CfbFile &f) {
         // The FAT is still readable, but a program that writes in place would take its sector for
         // free space.
         f.setFat(f.layout().fat[0], cfb::FREESECT);
         return Where{-1, f.layout().fat[0]};
       }},
      {"sector marked FATSECT that is no FAT sector", OLECHECK_TABLE_SECTOR, true,
       [](CfbFile &f) {
         // The sector is appended first so that the mark stands on a sector that exists; it is in
         // no FAT list, which is the fault.
         const int32_t s = f.sectorCount();
         f.setSectorCount(s + 1);
         f.setFat(s, cfb::FATSECT);
         return Where{-1, s};
       }},
      {"DIFAT sector not marked DIFSECT", OLECHECK_TABLE_SECTOR, true,
       [](CfbFile &f) {
         f.setFat(f.layout().difat[0], cfb::FREESECT);
         return Where{-1, f.layout().difat[0]};
       },
       [] {
         CfbBuilder b = baseBuilder();
         b.setMinFatSectors(110);
         return b.build();
       }},
      {"DIFAT chain that returns to itself", OLECHECK_CHAIN_CYCLE, false,
       [](CfbFile &f) {
         // The last of the 128 entries links to the next DIFAT sector. Pointing it at its own
         // sector closes the loop, which is why this row needs a file with two of them.
         const int32_t d = f.layout().difat[0];
         f.putSectorU32(d, f.entriesPerSector() - 1, CfbImage::u(d));
         return Where{-1, d};
       },
       [] {
         CfbBuilder b = baseBuilder();
         b.setMinFatSectors(237);
         return b.build();
       }},
      {"first DIFAT sector out of range", OLECHECK_LINK_RANGE, false,
       [](CfbFile &f) {
         f.setFirstDifatSector(70000);
         return Where{-1, -1};
       },
       [] {
         CfbBuilder b = baseBuilder();
         b.setMinFatSectors(110);
         return b.build();
       }},
      {"FAT entry in use past the end of the file", OLECHECK_FAT_PAST_EOF, true,
       [](CfbFile &f) {
         // Entry 100 exists in the FAT sector, but the file has far fewer sectors than that.
         f.setFat(100, 101);
         return Where{-1, 100};
       }},
      {"allocated sector that no chain uses", OLECHECK_SECTOR_UNUSED, true,
       [](CfbFile &f) {
         // Two sectors are appended and the second alone is marked. The free one before it must
         // stay unreported, so the finding has to name s + 1.
         const int32_t s = f.sectorCount();
         f.setSectorCount(s + 2);
         f.setFat(s + 1, cfb::ENDOFCHAIN);
         return Where{-1, s + 1};
       }},
      // Chains.
      {"stream chain that cycles", OLECHECK_CHAIN_CYCLE, false,
       [](CfbFile &f) {
         // The sixth sector links back to the third. The finding names the sector the chain
         // returns to, not the one with the bad link, and the last four sectors are left without
         // an owner.
         f.setFat(f.chain(kBig)[5], f.chain(kBig)[2]);
         return Where{kBig, f.chain(kBig)[2]};
       }},
      {"stream sector that links to itself", OLECHECK_CHAIN_CYCLE, true,
       [](CfbFile &f) {
         // The loop closes on the tenth and last sector, after the whole stream has been walked.
         // The length therefore still fits the size, and the cycle is the one finding.
         const int32_t s = lastSectorOf(f, kBig);
         f.setFat(s, s);
         return Where{kBig, s};
       }},
      {"stream link out of range", OLECHECK_LINK_RANGE, false,
       [](CfbFile &f) {
         // The finding names the sector whose link is bad, since 99999 is no sector of the file.
         // For a bad start no sector holds the link, so that row expects the value itself.
         f.setFat(f.chain(kBig)[3], 99999);
         return Where{kBig, f.chain(kBig)[3]};
       }},
      {"stream chain ending on FREESECT", OLECHECK_LINK_RANGE, true,
       [](CfbFile &f) {
         // The chain has its full ten sectors and just the end mark is wrong, so nothing else is
         // reported.
         f.setFat(lastSectorOf(f, kBig), cfb::FREESECT);
         return Where{kBig, lastSectorOf(f, kBig)};
       }},
      {"stream chain ending on FATSECT", OLECHECK_LINK_RANGE, false,
       [](CfbFile &f) {
         // The same mark also claims that a data sector belongs to the FAT, so a second finding
         // may stand beside this one.
         f.setFat(lastSectorOf(f, kOther), cfb::FATSECT);
         return Where{kOther, lastSectorOf(f, kOther)};
       }},
      {"stream start out of range", OLECHECK_LINK_RANGE, false,
       [](CfbFile &f) {
         f.setDirField(kBig, cfb::kDirStartSector, 99999);
         return Where{kBig, 99999};
       }},
      {"file cut inside a stream", OLECHECK_LINK_RANGE, false,
       [](CfbFile &f) {
         // The index of Other's last sector used as a sector count cuts the file just before that
         // sector. The seventh sector, chain index 6, then holds a link past the end.
         f.setSectorCount(lastSectorOf(f, kOther));
         return Where{kOther, f.chain(kOther)[6]};
       }},
      {"two chains share sectors", OLECHECK_SECTOR_SHARED, false,
       [](CfbFile &f) {
         // Big is entry 1 and is walked before Other, so it runs on into Other's sectors and owns
         // them first. The finding goes to the stream that comes later and meets a sector already
         // taken.
         f.setFat(lastSectorOf(f, kBig), f.chain(kOther)[4]);
         return Where{kOther, f.chain(kOther)[4]};
       }},
      {"stream chain through a FAT sector", OLECHECK_SECTOR_SHARED, false,
       [](CfbFile &f) {
         // Here Big is blamed: the FAT sector already has its owner before any stream is walked.
         f.setFat(lastSectorOf(f, kBig), f.layout().fat[0]);
         return Where{kBig, f.layout().fat[0]};
       }},
      {"directory chain that cycles", OLECHECK_CHAIN_CYCLE, false,
       [](CfbFile &f) {
         // The directory belongs to no entry, so the finding carries a sector and entry -1; the
         // same holds for the mini FAT below.
         f.setFat(f.layout().directory[1], f.layout().directory[0]);
         return Where{-1, f.layout().directory[0]};
       }},
      {"first directory sector out of range", OLECHECK_LINK_RANGE, false,
       [](CfbFile &f) {
         f.setFirstDirSector(5000);
         return Where{-1, 5000};
       }},
      {"mini FAT chain that cycles", OLECHECK_CHAIN_CYCLE, false,
       [](CfbFile &f) {
         const int32_t s = f.layout().miniFat[0];
         f.setFat(s, s);
         return Where{-1, s};
       }},
      {"mini stream chain that cycles", OLECHECK_CHAIN_CYCLE, false,
       [](CfbFile &f) {
         f.setMiniFat(f.chain(kInner)[5], f.chain(kInner)[1]);
         return Where{kInner, f.chain(kInner)[1], true};
       }},
      {"mini link past the end of the mini stream", OLECHECK_LINK_RANGE, false,
       [](CfbFile &f) {
         // Mini sector 100 has an entry in the mini FAT but lies past the 16 mini sectors the mini
         // stream's sectors can hold.
         f.setMiniFat(f.chain(kSmall)[0], 100);
         // Keeps entry 100 itself free, so that the link to it is what gets tested and not an
         // entry in use past the end.
         f.setMiniFat(100, cfb::FREESECT);
         return Where{kSmall, f.chain(kSmall)[0], true};
       }},
      {"mini sectors shared", OLECHECK_SECTOR_SHARED, false,
       [](CfbFile &f) {
         f.setMiniFat(f.chain(kSmall)[1], f.chain(kInner)[0]);
         return Where{kInner, f.chain(kInner)[0], true};
       }},
      {"mini FAT entry in use past the mini stream", OLECHECK_FAT_PAST_EOF, true,
       [](CfbFile &f) {
         f.setMiniFat(120, 121);
         return Where{-1, 120, true};
       }},
      {"allocated mini sector that no stream uses", OLECHECK_SECTOR_UNUSED, true,
       [](CfbFile &f) {
         // Small is cut to its first mini sector and its size set to 64, which fills that one
         // exactly. Chain and size agree again, and the second mini sector stays marked with no
         // stream that uses it.
         f.setMiniFat(f.chain(kSmall)[0], cfb::ENDOFCHAIN);
         f.setDirField(kSmall, cfb::kDirSizeLow, 64);
         return Where{-1, f.chain(kSmall)[1], true};
       }},
      // Sizes.
      {"stream size longer than its chain", OLECHECK_SIZE_MISMATCH, true,
       [](CfbFile &f) {
         // 6000 bytes need 12 sectors and the chain has 10.
         f.setDirField(kBig, cfb::kDirSizeLow, 6000);
         return Where{kBig, -1};
       }},
      {"stream size shorter than its chain", OLECHECK_SIZE_MISMATCH, true,
       [](CfbFile &f) {
         // 4500 bytes need 9 sectors, one fewer than the chain has. The value stays above 4096 on
         // purpose: a smaller one would make the start a mini sector number.
         f.setDirField(kBig, cfb::kDirSizeLow, 4500);
         return Where{kBig, -1};
       }},
      {"mini stream size longer than its chain", OLECHECK_SIZE_MISMATCH, true,
       [](CfbFile &f) {
         // 200 bytes need four mini sectors and the chain has two.
         f.setDirField(kSmall, cfb::kDirSizeLow, 200);
         return Where{kSmall, -1, true};
       }},
      {"root size longer than the mini stream's chain", OLECHECK_SIZE_MISMATCH, false,
       [](CfbFile &f) {
         // The root's size is the mini stream's length. 5000 bytes would need 10 sectors, and the
         // mini stream has two.
         f.setDirField(0, cfb::kDirSizeLow, 5000);
         return Where{0, -1};
       }},
      {"empty stream that starts out of range", OLECHECK_LINK_RANGE, true,
       [](CfbFile &f) {
         // An empty stream may start anywhere inside the file, but 4000 is no mini sector at all.
         // Its former mini sectors are freed below so that they do not turn up as unused.
         f.setDirField(kSmall, cfb::kDirSizeLow, 0);
         f.setDirField(kSmall, cfb::kDirStartSector, 4000);
         f.setMiniFat(f.chain(kSmall)[0], cfb::FREESECT);
         f.setMiniFat(f.chain(kSmall)[1], cfb::FREESECT);
         return Where{kSmall, -1, true};
       }},
      {"file that ends inside a stream's last sector", OLECHECK_SIZE_MISMATCH, true,
       [](CfbFile &f) {
         // The last sector holds 504 bytes of the stream, so a cut after 500 loses four of them.
         f.truncate(f.sectorOffset(lastSectorOf(f, kOther)) + 500);
         return Where{kOther, -1};
       },
       [] {
         CfbBuilder b = baseBuilder();
         b.setData(kOther, std::vector<uint8_t>(4600, 0x44)); // 504 bytes in the file's last
         return b.build();
       }},
      {"file that ends inside the mini stream", OLECHECK_SIZE_MISMATCH, false,
       [](CfbFile &f) {
         const int32_t last = f.layout().container.back();
         f.truncate(f.sectorOffset(last) + 10);
         return Where{0, -1};
       },
       [] {
         CfbBuilder b = baseBuilder();
         b.setTablesLast(false);
         // With Big and Other both small, no stream has sectors of its own that could follow the
         // mini stream's last sector.
         b.setData(kOther, std::vector<uint8_t>(100, 0x44)); // the container ends the file
         b.setData(kBig, std::vector<uint8_t>(300, 0x11));
         return b.build();
       }},
      {"storage with a size", OLECHECK_STORAGE_SIZE, true,
       [](CfbFile &f) {
         f.setDirField(kSub, cfb::kDirSizeLow, 10);
         return Where{kSub, -1};
       }},
      // Names.
      {"odd name length", OLECHECK_NAME_LENGTH, true,
       [](CfbFile &f) {
         // "Big" takes three units and a zero, so its right length is 8 bytes. This row and the
         // three after it try an odd 9, a 66 past the 64-byte field, a 6 that leaves out the zero
         // and a 12 that runs past it.
         f.setDirField(kBig, cfb::kDirNameLength, 9, 2);
         return Where{kBig, -1};
       }},
      {"name length over 64", OLECHECK_NAME_LENGTH, true,
       [](CfbFile &f) {
         f.setDirField(kBig, cfb::kDirNameLength, 66, 2);
         return Where{kBig, -1};
       }},
      {"name length short of the zero unit", OLECHECK_NAME_LENGTH, true,
       [](CfbFile &f) {
         f.setDirField(kBig, cfb::kDirNameLength, 6, 2);
         return Where{kBig, -1};
       }},
      {"name length past a zero unit", OLECHECK_NAME_LENGTH, true,
       [](CfbFile &f) {
         f.setDirField(kBig, cfb::kDirNameLength, 12, 2);
         return Where{kBig, -1};
       }},
      {"name length 0 in a used entry", OLECHECK_NAME_LENGTH, true,
       [](CfbFile &f) {
         f.setDirField(kSub, cfb::kDirNameLength, 0, 2);
         return Where{kSub, -1};
       }},
      // Entries and trees.
      {"unknown object type", OLECHECK_ENTRY_TYPE, true,
       [](CfbFile &f) {
         // Being the single finding, it also shows that the checker still follows the child link
         // of an entry of unknown type: Inner and Other are not called unreachable.
         f.setDirField(kSub, cfb::kDirType, 7, 1);
         return Where{kSub, -1};
       }},
      {"entry 0 not the root", OLECHECK_ROOT, false,
       [](CfbFile &f) {
         f.setDirField(0, cfb::kDirType, cfb::kTypeStorage, 1);
         return Where{0, -1};
       }},
      {"a second root", OLECHECK_ROOT, false,
       [](CfbFile &f) {
         f.setDirField(kSub, cfb::kDirType, cfb::kTypeRoot, 1);
         return Where{kSub, -1};
       }},
      {"root with a sibling", OLECHECK_ROOT, true,
       [](CfbFile &f) {
         // Big is already in the root's tree, yet no shared entry is expected, so the checker must
         // report the root's sibling link without following it.
         f.setDirField(0, cfb::kDirRight, kBig);
         return Where{0, -1};
       }},
      {"sibling link out of range", OLECHECK_LINK_RANGE, true,
       [](CfbFile &f) {
         f.setDirField(kOther, cfb::kDirLeft, 500);
         return Where{kOther, -1};
       }},
      {"negative sibling link", OLECHECK_LINK_RANGE, true,
       [](CfbFile &f) {
         // Of the negative values just -1, NOSTREAM, means no link; -16 has to be reported like an
         // index past the end.
         f.setDirField(kOther, cfb::kDirRight, CfbImage::u(-16));
         return Where{kOther, -1};
       }},
      {"link to an unused entry", OLECHECK_LINK_RANGE, true,
       [](CfbFile &f) {
         // Slot 7 lies inside the directory's second sector but holds no entry, so the link is in
         // range and still wrong.
         f.setDirField(kOther, cfb::kDirLeft, 7);
         return Where{kOther, -1};
       }},
      {"stream with a child", OLECHECK_LINK_RANGE, true,
       [](CfbFile &f) {
         f.setDirField(kOther, cfb::kDirChild, kBig);
         return Where{kOther, -1};
       }},
      {"tree that returns to an entry", OLECHECK_TREE_CYCLE, true,
       [](CfbFile &f) {
         // Inner is already above Other in the same tree, which makes this a cycle. The finding
         // names the entry returned to, not the one with the link.
         f.setDirField(kOther, cfb::kDirRight, kInner);
         return Where{kInner, -1};
       }},
      {"tree that returns to the root", OLECHECK_TREE_CYCLE, true,
       [](CfbFile &f) {
         f.setDirField(kOther, cfb::kDirRight, 0);
         return Where{0, -1};
       }},
      {"entry in two trees", OLECHECK_ENTRY_SHARED, true,
       [](CfbFile &f) {
         // Big was reached from the root's tree and not from Sub's, so meeting it again is sharing
         // and not a cycle.
         f.setDirField(kOther, cfb::kDirRight, kBig);
         return Where{kBig, -1};
       }},
      {"siblings out of order", OLECHECK_SIBLING_ORDER, true,
       [](CfbFile &f) {
         // Turns the chain around: Other on top, Inner to its right. Equal lengths leave the
         // letters to decide, and 'I' before 'O' means Inner belongs on the left.
         f.setDirField(kSub, cfb::kDirChild, kOther);
         f.setDirField(kOther, cfb::kDirRight, kInner);
         // Inner's old link to Other has to go, or the tree would be a cycle as well.
         f.setDirField(kInner, cfb::kDirRight, CfbImage::u(cfb::NOSTREAM));
         return Where{kInner, -1};
       }},
      {"used entry in no tree", OLECHECK_UNREACHABLE, true,
       [](CfbFile &f) {
         // Sub now starts at Other, and Inner's link is cleared so that it does not point into the
         // tree from outside.
         f.setDirField(kSub, cfb::kDirChild, kOther);
         f.setDirField(kInner, cfb::kDirRight, CfbImage::u(cfb::NOSTREAM));
         return Where{kInner, -1};
       }},
      {"directory sector cut short", OLECHECK_READ, false,
       [](CfbFile &f) {
         // Leaves 200 of the sector's 512 bytes, fewer than two entries of 128, so the read comes
         // up short.
         const int32_t last = f.layout().directory.back();
         f.truncate(f.sectorOffset(last) + 200);
         return Where{-1, last};
       }},
  };
  return table;
}

TEST(CheckerCorrupt, EachFaultIsNamed) {
  for (const Row &row : rows()) {
    CfbFile file = row.make();
    // Changes the file and returns the expected place in one call, so it has to run before the
    // bytes are handed to the checker.
    const Where where = row.corrupt(file);
    const Checked got = check(file.bytes());
    ASSERT_EQ(got.status, 0) << row.name;
    bool found = false;
    for (const OLECheckFinding &f : got.findings) {
      EXPECT_TRUE(messageEnds(f)) << row.name;
      // Kind, entry, sector and the mini flag must match in one and the same finding; two findings
      // that each match in part do not count.
      if (f.kind == row.kind && (where.entry == kAny || f.entry == where.entry) &&
          (where.sector == kAny || f.sector == where.sector) && (f.mini != 0) == where.mini)
        found = true;
    }
    EXPECT_TRUE(found) << row.name << ": expected kind " << row.kind << " entry " << where.entry
                       << " sector " << where.sector << ", got:\n"
                       << describe(got.findings);
    if (row.only) {
      EXPECT_EQ(got.findings.size(), 1u) << row.name << ":\n" << describe(got.findings);
    }
  }
}

// Siblings of equal length are ordered with capitals folded: "aa" before "BB", though 'B' is
// below 'a' as a byte. A writer that compares bytes puts "BB" first, and a reader that descends
// by the format's order then misses it.
TEST(CheckerOrder, EqualLengthsCompareWithCapitalsFolded) {
  struct Case {
    const char *top;
    const char *below;
    bool left; // below hangs left of top
    bool fault;
  };
  // Shorter names come first whatever their letters, so "XY" belongs left of "abc". Between equal
  // lengths the folded letters decide: '[' is below '`', so "A[" comes before "a`". Names that
  // fold to the same letters, such as "ab" and "AB", are a fault on either side because siblings
  // must differ.
  const std::vector<Case> cases = {
      {"aa", "BB", false, false}, {"aa", "BB", true, true},  {"BB", "aa", true, false},
      {"Zx", "_x", false, false}, {"_x", "Zx", false, true}, {"ab", "AB", false, true},
      {"abc", "XY", true, false}, {"XY", "abc", true, true}, {"a`", "A[", false, true},
      {"A[", "a`", false, false},
  };
  for (const Case &c : cases) {
    CfbBuilder b;
    // The builder must leave the tree alone: the links are set by hand below, and half of the
    // cases are wrong on purpose.
    b.setTree(Tree::Explicit);
    const int top = b.addStream(CfbBuilder::kRoot, c.top, std::vector<uint8_t>(10, 1));
    const int below = b.addStream(CfbBuilder::kRoot, c.below, std::vector<uint8_t>(10, 2));
    b.entry(CfbBuilder::kRoot).child = top;
    (c.left ? b.entry(top).left : b.entry(top).right) = below;
    const Checked got = check(b.build().bytes());
    const std::string label = std::string(c.top) + (c.left ? " <- " : " -> ") + c.below;
    if (!c.fault) {
      EXPECT_TRUE(got.findings.empty()) << label << ":\n" << describe(got.findings);
      continue;
    }
    ASSERT_EQ(got.findings.size(), 1u) << label << ":\n" << describe(got.findings);
    EXPECT_EQ(got.findings[0].kind, OLECHECK_SIBLING_ORDER) << label;
    // The entry that hangs in the wrong place is named, not the one it hangs from.
    EXPECT_EQ(got.findings[0].entry, below) << label;
  }
}

// Beyond ASCII a unit is upper-cased as Unicode simply upper-cases it, as Windows does: U+00E9
// sorts as U+00C9, below U+00CB, though its own value is above; U+044F as U+042F, above U+042E.
TEST(CheckerOrder, NamesBeyondAsciiCompareUpperCased) {
  struct Case {
    std::vector<uint16_t> top;
    std::vector<uint16_t> below;
    bool left;
    bool fault;
  };
  // The closing 0 in each name is its terminator. In the last case the two names have two units
  // and one: length decides before any value is compared, so 0x3801 belongs on the left although
  // it is above 0x3800.
  const std::vector<Case> cases = {
      {{0xCB, 'a', 0}, {0xE9, 'a', 0}, true, false},
      {{0xCB, 'a', 0}, {0xE9, 'a', 0}, false, true},
      {{0x42E, 0}, {0x44F, 0}, false, false},
      {{0x44F, 0}, {0x42E, 0}, false, true},
      {{0x44F, 0}, {0x42F, 0}, false, true}, // one name to the format
      {{0x3800, 0x4840, 0}, {0x3801, 0}, true, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    CfbBuilder b;
    b.setTree(Tree::Explicit);
    // Copies, not copy assignment: g++ 12 at -O3 warns of a null memmove inside
    // vector::operator= onto the empty vector here (-Wnonnull, a false positive).
    DirEntry top;
    top.units = std::vector<uint16_t>(c.top);
    DirEntry below;
    below.units = std::vector<uint16_t>(c.below);
    const int t = b.addEntry(top, CfbBuilder::kRoot, std::vector<uint8_t>(10, 1));
    const int w = b.addEntry(below, CfbBuilder::kRoot, std::vector<uint8_t>(10, 2));
    b.entry(CfbBuilder::kRoot).child = t;
    (c.left ? b.entry(t).left : b.entry(t).right) = w;
    const Checked got = check(b.build().bytes());
    if (!c.fault) {
      EXPECT_TRUE(got.findings.empty()) << i << ":\n" << describe(got.findings);
      continue;
    }
    ASSERT_EQ(got.findings.size(), 1u) << i << ":\n" << describe(got.findings);
    EXPECT_EQ(got.findings[0].kind, OLECHECK_SIBLING_ORDER) << i;
    EXPECT_EQ(got.findings[0].entry, w) << i;
  }
}

// A misplaced entry deeper than its parent: ordered against its parent but not its grandparent.
TEST(CheckerOrder, EveryAncestorBoundsASubtree) {
  CfbBuilder b;
  b.setTree(Tree::Explicit);
  const int m = b.addStream(CfbBuilder::kRoot, "M", std::vector<uint8_t>(10, 1));
  const int d = b.addStream(CfbBuilder::kRoot, "D", std::vector<uint8_t>(10, 2));
  const int z = b.addStream(CfbBuilder::kRoot, "Z", std::vector<uint8_t>(10, 3));
  b.entry(CfbBuilder::kRoot).child = m;
  b.entry(m).left = d;
  b.entry(d).right = z; // after D, but right of M's left: must sort before M
  const Checked got = check(b.build().bytes());
  ASSERT_EQ(got.findings.size(), 1u) << describe(got.findings);
  EXPECT_EQ(got.findings[0].kind, OLECHECK_SIBLING_ORDER);
  EXPECT_EQ(got.findings[0].entry, z);
}

TEST(CheckerLimits, FindingsStopAtTheCapWithATruncationMark) {
  CfbBuilder b;
  // Two findings for each of 600 entries make 1200, more than the list may hold. The mark takes
  // the last place inside the cap and not one beyond it, and a cut list is still a successful
  // check.
  for (int i = 0; i < 600; ++i) {
    DirEntry e;
    e.name = "E" + std::to_string(i);
    e.type = 7; // unknown and in no tree: two findings each
    b.addEntry(e);
  }
  const Checked got = check(b.build().bytes());
  ASSERT_EQ(got.status, 0);
  ASSERT_EQ(got.findings.size(), static_cast<size_t>(kCheckMaxFindings));
  EXPECT_EQ(got.findings.back().kind, OLECHECK_TRUNCATED);
  EXPECT_EQ(got.findings[0].kind, OLECHECK_ENTRY_TYPE);
}

// Fails the first allocation, then the second and so on, until a run gets through untouched. In
// each failed run the memory must be returned and the file closed.
TEST(CheckerHost, EveryAllocationFailureGivesNoMemoryAndReturnsEverything) {
  CfbFile file = baseBuilder().build();
  file.setDirField(kBig, cfb::kDirSizeLow, 6000); // one finding, so the list is allocated too
  int n = 1;
  for (;; ++n) {
    CountingAllocator heap;
    heap.failNth(n);
    FakeIo io;
    const Checked got = runCheck(file.bytes(), heap, io);
    EXPECT_TRUE(heap.allReturned()) << n;
    EXPECT_EQ(io.count(FakeIo::Slot::Close), 1) << n;
    // The armed failure was not reached, so the run made fewer than n allocations. It must find
    // the planted fault, which shows that the whole path was covered.
    if (got.status == 0) {
      EXPECT_EQ(got.findings.size(), 1u);
      break;
    }
    EXPECT_EQ(got.status, OLEERR_NOMEMORY) << n;
    // Ends the loop should the check keep failing for another reason.
    ASSERT_LT(n, 100);
  }
  EXPECT_GT(n, 3); // tables, directory and findings were all allocated
}

TEST(CheckerHost, OpenFailureAndBadArguments) {
  CountingAllocator heap;
  FakeIo io(baseBuilder().build().bytes());
  io.failNth(FakeIo::Slot::Open, 1);
  OLECheckFinding *list = nullptr;
  int32_t count = 0;
  EXPECT_EQ(checkFile(io.io(), heap.allocator(), &list, &count), OLEERR_IOOPEN);
  // Close is expected even though the open failed, while nothing may be read.
  EXPECT_EQ(io.count(FakeIo::Slot::Close), 1);
  EXPECT_EQ(io.count(FakeIo::Slot::Read), 0);
  // The four required arguments are left out one at a time, so a missing test for one of them
  // cannot hide behind another.
  EXPECT_EQ(checkFile(nullptr, heap.allocator(), &list, &count), OLEERR_BADARG);
  EXPECT_EQ(checkFile(io.io(), nullptr, &list, &count), OLEERR_BADARG);
  EXPECT_EQ(checkFile(io.io(), heap.allocator(), nullptr, &count), OLEERR_BADARG);
  EXPECT_EQ(checkFile(io.io(), heap.allocator(), &list, nullptr), OLEERR_BADARG);
  EXPECT_TRUE(heap.allReturned());
}

TEST(CheckerHost, FailingReadsAreFindingsNotCrashes) {
  const std::vector<uint8_t> bytes = baseBuilder().build().bytes();
  int reads = 0;
  {
    CountingAllocator heap;
    FakeIo io;
    ASSERT_TRUE(runCheck(bytes, heap, io).findings.empty());
    // The number of reads in an undisturbed run tells how many places there are to fail.
    reads = io.count(FakeIo::Slot::Read);
  }
  // Guards the loop below, which would prove little with hardly any reads.
  ASSERT_GT(reads, 3);
  for (int n = 1; n <= reads; ++n) {
    CountingAllocator heap;
    FakeIo io;
    // Reads fail from the nth on. The check must still end with status 0 and say in its findings
    // what it could not read, since a damaged medium is a result and not a failed call.
    io.failFrom(FakeIo::Slot::Read, n);
    const Checked got = runCheck(bytes, heap, io);
    EXPECT_EQ(got.status, 0) << n;
    EXPECT_FALSE(got.findings.empty()) << n;
    EXPECT_TRUE(heap.allReturned()) << n;
  }
}

// ---- The wide path: iOLEextCheckFile64's findings, with severities ----------------------------

// A file behind a 64-bit I/O object: an image, then regions placed anywhere (a file past 2 GiB
// without its gigabytes), with bytes between them reading as 0xFF (FREESECT in a table).
class WideFile {
public:
  // The callbacks capture nothing and find their object through io_.user, so a WideFile must stay
  // at its address: a copy or a move would leave the pointer at the old object. The size is taken
  // from image_, which is declared before size_ and so already holds the moved bytes.
  explicit WideFile(std::vector<uint8_t> image) : image_(std::move(image)), size_(image_.size()) {
    std::memset(&io_, 0, sizeof io_);
    io_.structSize = sizeof io_;
    io_.user = this;
    io_.read = [](OLEIo64 *self, void *buffer, int32_t length) -> int32_t {
      return static_cast<WideFile *>(self->user)->read(buffer, length);
    };
    io_.seek = [](OLEIo64 *self, int64_t offset, int32_t whence) -> int64_t {
      WideFile *f = static_cast<WideFile *>(self->user);
      const int64_t base = whence == 0 ? 0 : whence == 1 ? f->at_ : f->size_;
      // A seek before the start fails and leaves the position as it was. One past the end is
      // allowed, and a read there returns 0 bytes.
      if (base + offset < 0)
        return -1;
      return f->at_ = base + offset;
    };
    io_.tell = [](OLEIo64 *self) { return static_cast<WideFile *>(self->user)->at_; };
    io_.size = [](OLEIo64 *self) { return static_cast<WideFile *>(self->user)->size_; };
  }
  // Bytes at offset; the file grows to hold them.
  void place(int64_t offset, std::vector<uint8_t> bytes) {
    // The size follows the furthest region, so a gap before it becomes part of the file without
    // taking memory.
    size_ = std::max(size_, offset + static_cast<int64_t>(bytes.size()));
    regions_.emplace_back(offset, std::move(bytes));
  }
  OLEIo64 *io() { return &io_; }
  int64_t maxRead() const { return maxRead_; }

private:
  // Builds the bytes one by one: 0xFF first, then the image, then the regions, so a region wins
  // over the image and a later region over an earlier one. A read that meets the end returns fewer
  // bytes than asked for.
  int32_t read(void *buffer, int32_t length) {
    uint8_t *out = static_cast<uint8_t *>(buffer);
    int32_t n = 0;
    for (; n < length && at_ < size_; ++n, ++at_) {
      uint8_t byte = 0xFF;
      if (at_ < static_cast<int64_t>(image_.size()))
        byte = image_[static_cast<size_t>(at_)];
      for (const auto &r : regions_)
        if (at_ >= r.first && at_ < r.first + static_cast<int64_t>(r.second.size()))
          byte = r.second[static_cast<size_t>(at_ - r.first)];
      out[n] = byte;
    }
    // Remembers how far reading got, which lets a test show that the checker really went past 2
    // GiB.
    maxRead_ = std::max(maxRead_, at_);
    return n;
  }

  std::vector<uint8_t> image_;
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> regions_;
  int64_t size_;
  int64_t at_ = 0;
  int64_t maxRead_ = 0;
  OLEIo64 io_;
};

struct WideChecked {
  int32_t status = -1;
  std::vector<OLECheckFindingEx> findings;
};

WideChecked checkWide(WideFile &file) {
  CountingAllocator heap;
  WideChecked out;
  OLECheckFindingEx *list = nullptr;
  int32_t count = -1;
  // Findings are copied and their list freed on success alone; the leak test below applies to a
  // failed run too.
  out.status = checkFile64(file.io(), heap.allocator(), &list, &count);
  if (out.status == 0) {
    EXPECT_EQ(list == nullptr, count == 0);
    out.findings.assign(list, list + count);
    heap.allocator()->free(heap.allocator(), list);
  }
  EXPECT_TRUE(heap.allReturned());
  return out;
}

WideChecked checkWide(const std::vector<uint8_t> &bytes) {
  WideFile file(bytes);
  return checkWide(file);
}

std::string describe(const std::vector<OLECheckFindingEx> &findings) {
  std::string text;
  for (const OLECheckFindingEx &f : findings)
    text += "  severity " + std::to_string(f.severity) + " kind " + std::to_string(f.kind) +
            " entry " + std::to_string(f.entry) + " sector " + std::to_string(f.sector) + ": " +
            f.message + "\n";
  return text.empty() ? "  (none)\n" : text;
}

// Relies on a worse severity having a larger number, and gives 0 for an empty list.
int32_t worst(const std::vector<OLECheckFindingEx> &findings) {
  int32_t w = 0;
  for (const OLECheckFindingEx &f : findings)
    w = std::max(w, f.severity);
  return w;
}

// Every fault of the table: the wide path finds what the older slot finds, field for field, and
// gives each finding a severity.
TEST(CheckerSeverity, TheWidePathFindsWhatTheOlderSlotFinds) {
  for (const Row &row : rows()) {
    CfbFile file = row.make();
    row.corrupt(file);
    const Checked narrow = check(file.bytes());
    const WideChecked wide = checkWide(file.bytes());
    // Past the older slot's limits the wide path looks further, by design.
    if (std::any_of(narrow.findings.begin(), narrow.findings.end(),
                    [](const OLECheckFinding &f) { return f.kind == OLECHECK_LIMIT; }))
      continue;
    ASSERT_EQ(wide.status, 0) << row.name;
    // Stops here when the counts differ, since the loop below indexes both lists with one counter.
    // The order of the findings is compared along with their contents.
    ASSERT_EQ(wide.findings.size(), narrow.findings.size()) << row.name << ":\n"
                                                            << describe(wide.findings);
    for (size_t i = 0; i < narrow.findings.size(); ++i) {
      const OLECheckFinding &n = narrow.findings[i];
      const OLECheckFindingEx &w = wide.findings[i];
      EXPECT_EQ(w.kind, n.kind) << row.name;
      EXPECT_EQ(w.entry, n.entry) << row.name;
      EXPECT_EQ(w.sector, n.sector) << row.name;
      EXPECT_EQ(w.mini, n.mini) << row.name;
      EXPECT_STREQ(w.message, n.message) << row.name;
      EXPECT_TRUE(w.severity == OLECHECK_ERROR || w.severity == OLECHECK_WARNING ||
                  w.severity == OLECHECK_NOTE)
          << row.name << ": " << w.severity;
    }
  }
}

// Files that producers write and every reader reads whole: warnings only, no error.
TEST(CheckerSeverity, ProducersQuirksAreWarnings) {
  struct Quirk {
    const char *name;
    OLECheckKind kind;
    std::function<void(CfbBuilder &)> make;
  };
  const std::vector<Quirk> quirks = {
      // Macintosh spreadsheets and presentations: the root's name "R", length 2, no terminator.
      {"root name length 2", OLECHECK_NAME_LENGTH,
       [](CfbBuilder &b) {
         DirEntry &root = b.entry(CfbBuilder::kRoot);
         root.units = {'R'};
         root.nameLength = 2;
       }},
      // Desktop publishing: length 32 for a name whose terminator comes earlier.
      {"name length 32 past the terminator", OLECHECK_NAME_LENGTH,
       [](CfbBuilder &b) { b.entry(kBig).nameLength = 32; }},
      // Old word processors: garbage in a storage's size field, both halves.
      {"storage size garbage", OLECHECK_STORAGE_SIZE,
       [](CfbBuilder &b) {
         // A storage has no data of its own, so garbage in either half of its size misleads no
         // reader.
         b.entry(kSub).sizeLow = 0x00610073;
         b.entry(kSub).sizeHigh = 0x12345678;
       }},
  };
  for (const Quirk &q : quirks) {
    CfbBuilder b = baseBuilder();
    q.make(b);
    const WideChecked got = checkWide(b.build().bytes());
    ASSERT_EQ(got.status, 0) << q.name;
    // Exactly one finding, so the quirk must not set off others that would count as errors.
    ASSERT_EQ(got.findings.size(), 1u) << q.name << ":\n" << describe(got.findings);
    EXPECT_EQ(got.findings[0].kind, q.kind) << q.name;
    EXPECT_EQ(got.findings[0].severity, OLECHECK_WARNING) << q.name;
  }
}

// Damage that costs a reader data: each is an error, whatever else is found beside it.
TEST(CheckerSeverity, DamageIsAnError) {
  struct Damage {
    const char *name;
    OLECheckKind kind;
    std::function<void(CfbFile &)> corrupt;
  };
  // Each break is expected to give its kind as an error. The first link goes 40 past the last
  // sector: it still has an entry in the FAT sector of 128, but no sector in the file.
  const std::vector<Damage> damage = {
      {"chain past the end of the file", OLECHECK_LINK_RANGE,
       [](CfbFile &f) { f.setFat(lastSectorOf(f, kBig), f.sectorCount() + 40); }},
      {"last chain cut by the end of the file", OLECHECK_SIZE_MISMATCH,
       [](CfbFile &f) { f.truncate(f.sectorOffset(lastSectorOf(f, kOther)) + 100); }},
      {"chain loop", OLECHECK_CHAIN_CYCLE,
       [](CfbFile &f) { f.setFat(lastSectorOf(f, kBig), f.chain(kBig)[2]); }},
      {"sector shared by two streams", OLECHECK_SECTOR_SHARED,
       [](CfbFile &f) { f.setFat(lastSectorOf(f, kBig), f.chain(kOther)[5]); }},
      {"entry unreachable", OLECHECK_UNREACHABLE,
       [](CfbFile &f) {
         f.setDirField(kSub, cfb::kDirChild, kOther);
         f.setDirField(kInner, cfb::kDirRight, CfbImage::u(cfb::NOSTREAM));
       }},
      {"sibling order hides an entry from lookups", OLECHECK_SIBLING_ORDER,
       [](CfbFile &f) {
         // Sub's children as a right chain Other, then Inner: "Inner" sorts before "Other".
         f.setDirField(kSub, cfb::kDirChild, kOther);
         f.setDirField(kOther, cfb::kDirRight, kInner);
         f.setDirField(kInner, cfb::kDirRight, CfbImage::u(cfb::NOSTREAM));
       }},
      {"tree loop", OLECHECK_TREE_CYCLE,
       [](CfbFile &f) { f.setDirField(kOther, cfb::kDirRight, kInner); }},
  };
  for (const Damage &d : damage) {
    CfbFile file = baseBuilder().build();
    d.corrupt(file);
    const WideChecked got = checkWide(file.bytes());
    ASSERT_EQ(got.status, 0) << d.name;
    bool found = false;
    // Kind and severity have to meet in one finding. Side effects of other kinds and milder
    // severities are let through.
    for (const OLECheckFindingEx &f : got.findings)
      found = found || (f.kind == d.kind && f.severity == OLECHECK_ERROR);
    EXPECT_TRUE(found) << d.name << ":\n" << describe(got.findings);
  }
}

TEST(CheckerSeverity, LeakedSectorsAreNotes) {
  for (bool mini : {false, true}) {
    CfbFile file = baseBuilder().build();
    if (mini) {
      // One mini sector past the streams', inside the mini stream (its size grown to hold it).
      const int32_t m = file.layout().miniSectorCount;
      // Grown by one mini sector, from 13 to 14, or 896 bytes. That still fits in the two sectors
      // the mini stream has, so no size mismatch arises beside the leak.
      file.setDirField(0, cfb::kDirSizeLow, static_cast<uint32_t>(m + 1) * 64);
      file.setMiniFat(m, cfb::ENDOFCHAIN);
    } else
      file.setFat(file.addSector(), cfb::ENDOFCHAIN);
    const WideChecked got = checkWide(file.bytes());
    ASSERT_EQ(got.status, 0);
    ASSERT_EQ(got.findings.size(), 1u) << mini << ":\n" << describe(got.findings);
    EXPECT_EQ(got.findings[0].kind, OLECHECK_SECTOR_UNUSED);
    EXPECT_EQ(got.findings[0].severity, OLECHECK_NOTE);
  }
}

// An order that the format keeps but that folds letters beyond ASCII: U+00E9 sorts as U+00C9,
// before U+00D0, yet its own value is above. Wine, folding ASCII only, looks for U+00D0 on the
// other side. Only the wide path reports it, as a warning; the older slot's hosts see nothing new.
TEST(CheckerSeverity, AnOrderOnlyAsciiFoldingReadersMissIsAWarning) {
  CfbBuilder b;
  b.setTree(Tree::Explicit);
  DirEntry top;
  top.units = std::vector<uint16_t>{0xE9, 0};
  DirEntry right;
  right.units = std::vector<uint16_t>{0xD0, 0};
  const int t = b.addEntry(top, CfbBuilder::kRoot, std::vector<uint8_t>(10, 1));
  const int r = b.addEntry(right, CfbBuilder::kRoot, std::vector<uint8_t>(10, 2));
  b.entry(CfbBuilder::kRoot).child = t;
  b.entry(t).right = r;
  const CfbFile file = b.build();
  // The older slot must stay silent here: by the format's own order this tree is right.
  EXPECT_TRUE(check(file.bytes()).findings.empty());
  const WideChecked got = checkWide(file.bytes());
  ASSERT_EQ(got.findings.size(), 1u) << describe(got.findings);
  EXPECT_EQ(got.findings[0].kind, OLECHECK_SIBLING_ORDER_ASCII);
  EXPECT_EQ(got.findings[0].entry, r);
  EXPECT_EQ(got.findings[0].severity, OLECHECK_WARNING);
  EXPECT_NE(std::string(got.findings[0].message).find("Wine"), std::string::npos);
}

// Past the cap, the truncation mark takes the worst severity it hides: 999 warnings, then errors.
TEST(CheckerSeverity, TheTruncationMarkCarriesTheWorstItHides) {
  CfbBuilder b;
  // 1100 warnings are more than the list holds, so what is kept before the mark is warnings, and
  // the errors found later leave no trace but the mark's severity.
  for (int i = 0; i < 1100; ++i) {
    DirEntry e;
    e.name = "S" + std::to_string(i);
    e.type = cfb::kTypeStorage;
    e.sizeLow = 1; // a warning each
    b.addEntry(e, CfbBuilder::kRoot);
  }
  CfbFile file = b.build();
  file.setFat(file.addSector(), cfb::ENDOFCHAIN); // a note, reported after the entries
  // An entry out of every tree: the unreachable errors come after the storages' warnings.
  file.setDirField(0, cfb::kDirChild, CfbImage::u(cfb::NOSTREAM));
  const WideChecked got = checkWide(file.bytes());
  ASSERT_EQ(got.findings.size(), static_cast<size_t>(kCheckMaxFindings));
  const OLECheckFindingEx &mark = got.findings.back();
  EXPECT_EQ(mark.kind, OLECHECK_TRUNCATED);
  EXPECT_EQ(mark.severity, OLECHECK_ERROR);
  // The mark is left out of the range, because its own error severity would otherwise hide what
  // the kept findings carry.
  EXPECT_EQ(worst({got.findings.begin(), got.findings.end() - 1}), OLECHECK_WARNING);
}

// A version 4 file of 2.4 GiB: 600 FAT sectors (109 listed in the header, the rest through a
// DIFAT sector), the directory and a stream's sectors past 2 GiB. Nothing is wrong; then the
// stream's chain runs past the end of the file: an error at a sector past 2 GiB.
TEST(CheckerSeverity, FilesPast2GiBAreCheckedWhole) {
  // The header lists 109 FAT sectors and the DIFAT sector the other 491, well within the 1023 that
  // a 4096-byte one can list. 600 FAT sectors of 1024 entries map 614400 sectors, enough to reach
  // the directory at 590002.
  constexpr int32_t kFatSectors = 600;
  constexpr int32_t kDifat = kFatSectors;
  constexpr int32_t kData = 590000; // at byte 590001 * 4096, past 2^31
  constexpr int32_t kDir = kData + 2;
  // The two files differ in the link of the stream's last sector alone, so a new finding in the
  // second can come from nothing else.
  const auto build = [&](int32_t lastLink) {
    CfbImage image(12);
    // The image stores just the tables, sectors 0 to 600. The stretch from there to the data stays
    // a gap, read as 0xFF, and the FAT marks it free.
    image.setSectorCount(kDifat + 1);
    std::vector<int32_t> fat;
    for (int32_t s = 0; s < kFatSectors; ++s)
      fat.push_back(s);
    image.useFatSectors(fat);
    for (int32_t s : fat)
      image.fillSectorU32(s, CfbImage::u(cfb::FREESECT));
    image.fillSectorU32(kDifat, CfbImage::u(cfb::FREESECT));
    image.writeDifat({kDifat});
    for (int32_t s : fat)
      image.setFat(s, cfb::FATSECT);
    // Entry 590000 lies in FAT sector 576, since 576 * 1024 = 589824. That sector is past the 109
    // of the header, so the chain can be read only by way of the DIFAT sector.
    image.setFat(kData, kData + 1);
    image.setFat(kData + 1, lastLink);
    image.setFat(kDir, cfb::ENDOFCHAIN);
    image.setFirstDirSector(kDir);
    image.setDirSectorCount(1);

    // The directory sector, laid out on its own and placed at its offset.
    CfbImage dir(12);
    dir.setSectorCount(1);
    DirEntry root;
    root.name = "Root Entry";
    root.type = cfb::kTypeRoot;
    root.child = 1;
    DirEntry big;
    big.name = "Big";
    big.start = kData;
    big.sizeLow = 8192;
    dir.putDirEntry(0, 0, root);
    dir.putDirEntry(0, 1, big);
    // Held by pointer because the I/O object inside points back at its WideFile, whose address
    // must not change when build returns it.
    auto file = std::make_unique<WideFile>(image.bytes());
    // The header fills the first 4096 bytes, so sector s starts at (s + 1) * 4096.
    file->place((int64_t{kData} + 1) * 4096, std::vector<uint8_t>(8192, 0x5A));
    file->place((int64_t{kDir} + 1) * 4096,
                std::vector<uint8_t>(dir.sector(0), dir.sector(0) + 4096));
    return file;
  };

  const auto clean = build(cfb::ENDOFCHAIN);
  const WideChecked ok = checkWide(*clean);
  ASSERT_EQ(ok.status, 0);
  EXPECT_TRUE(ok.findings.empty()) << describe(ok.findings);
  // Guards against a clean result from a check that stopped early.
  EXPECT_GT(clean->maxRead(), int64_t{INT32_MAX}) << "the directory was not read";

  // Sector 592000 is covered by the FAT, which maps 614400, but the file ends after 590003. The
  // stream still has the two sectors its 8192 bytes need, so the bad link is the one finding.
  const auto broken = build(kData + 2000);
  const WideChecked got = checkWide(*broken);
  ASSERT_EQ(got.findings.size(), 1u) << describe(got.findings);
  EXPECT_EQ(got.findings[0].kind, OLECHECK_LINK_RANGE);
  EXPECT_EQ(got.findings[0].severity, OLECHECK_ERROR);
  EXPECT_EQ(got.findings[0].sector, kData + 1);
}

// What the check learnt, kept for the caller until checkEnd: every sector's FAT entry and owner,
// every mini sector's, and the entries the trees reach.
TEST(CheckerTables, TheStateGoesToTheCallerWhole) {
  const CfbFile f = baseBuilder().build();
  WideFile file(f.bytes());
  CountingAllocator heap;
  CheckState st;
  // On success the state belongs to the caller, and checkEnd has to be called to give its tables
  // back.
  ASSERT_EQ(checkBegin64(file.io(), heap.allocator(), &st), 0);
  EXPECT_EQ(st.findingCount, 0);
  EXPECT_TRUE(st.tablesRead);
  ASSERT_EQ(st.fileSectors, f.sectorCount());
  for (int32_t s = 0; s < f.sectorCount(); ++s)
    EXPECT_EQ(st.fat[s], f.fat(s)) << s;
  for (const int entry : {kBig, kOther})
    for (const int32_t s : f.chain(entry))
      EXPECT_EQ(st.owner[s], kOwnerEntry + entry) << entry;
  for (const int32_t s : f.layout().directory)
    EXPECT_EQ(st.owner[s], kOwnerDirectory);
  for (const int32_t s : f.layout().fat)
    EXPECT_EQ(st.owner[s], kOwnerFat);
  for (const int entry : {kSmall, kInner})
    for (const int32_t m : f.chain(entry))
      EXPECT_EQ(st.miniOwner[m], kOwnerEntry + entry) << entry;
  // reachedFrom names the storage whose tree holds the entry; 0 is the root.
  EXPECT_EQ(st.entries[kInner].reachedFrom, kSub);
  EXPECT_EQ(st.entries[kBig].reachedFrom, 0);
  checkEnd(&st);
  EXPECT_TRUE(heap.allReturned());

  // No state stays behind a check that ran out of memory.
  for (long n = 1;; ++n) {
    // The failing allocation moves on by one in each round until the check gets through.
    CountingAllocator failing;
    failing.failNth(n);
    WideFile again(f.bytes());
    CheckState partial;
    const int32_t status = checkBegin64(again.io(), failing.allocator(), &partial);
    if (status == 0) {
      checkEnd(&partial);
      EXPECT_TRUE(failing.allReturned());
      break;
    }
    // checkEnd is not called after a failure, so checkBegin64 must have returned its partial
    // tables itself.
    EXPECT_EQ(status, OLEERR_NOMEMORY);
    EXPECT_TRUE(failing.allReturned()) << n;
  }
}

} // namespace
} // namespace olet
