// The sector map through the extended table: every sector and mini sector in exactly one run on
// sound files of every shape, and damage shown where it lies.
#include "lmolefio_ext.h"
#include "support/cfb_image.h"
#include "support/counting_allocator.h"
#include "support/five_streams.h"
#include "support/memory_io64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace olet {
namespace {

// Builds compound files, sound or damaged, asks the library for their sector map and checks which
// run holds a given sector or mini sector. mapOf() copies the result into a Mapped and frees the
// library's block before returning, so the pointers inside head are dead by then and only its
// counts and sizes may be read. expectWholeMap() checks that the runs leave no gap and do not
// overlap, which is what lets at() answer with the first run that holds a unit. The damage cases
// change a file and return the runs they expect there.
struct Mapped {
  int32_t status = -1;
  OLESectorMap head{};
  std::vector<OLEMapRun> runs;
  std::vector<OLEMapRun> mini;
  std::vector<OLEMapEntry> entries;
};

// The table is filled on the first call and shared by all tests after that.
const OLEExtInterface &ext() {
  static const OLEExtInterface table = [] {
    OLEExtInterface t;
    std::memset(&t, 0, sizeof t);
    GetOLEExtInterface(&t, sizeof t);
    return t;
  }();
  return table;
}

// The heap comes from the caller, so that a test can make a chosen allocation fail and still get
// the checks on leaks done here.
Mapped mapOf(const std::vector<uint8_t> &bytes, CountingAllocator &heap) {
  MemoryIo64 io(bytes);
  Mapped m;
  OLESectorMap *map = nullptr;
  m.status = ext().iOLEextSectorMap(io.io(), heap.allocator(), &map);
  if (m.status == 0) {
    m.head = *map;
    m.runs.assign(map->runs, map->runs + map->runCount);
    m.mini.assign(map->miniRuns, map->miniRuns + map->miniRunCount);
    m.entries.assign(map->entries, map->entries + map->entryCount);
    // Runs, mini runs and entries all lie in the block that map points to, so the single free
    // below releases them together.
    EXPECT_EQ(heap.live(), 1); // the one block, and nothing else
    heap.allocator()->free(heap.allocator(), map);
  } else {
    // A failed call must not leave a pointer to a partly built map.
    EXPECT_EQ(map, nullptr);
  }
  EXPECT_TRUE(heap.allReturned());
  return m;
}

Mapped mapOf(const std::vector<uint8_t> &bytes) {
  CountingAllocator heap;
  return mapOf(bytes, heap);
}

// Every unit once: runs in order from first, touching, none empty, adjacent ones of another use,
// adding up to units.
void expectCovered(const std::vector<OLEMapRun> &runs, int64_t first, int64_t units,
                   const std::string &what) {
  // next is the unit the following run has to start at; a higher start would be a gap, a lower one
  // an overlap. With no runs it stays at first, so an empty list passes only when units is 0.
  int64_t next = first;
  for (size_t i = 0; i < runs.size(); ++i) {
    const OLEMapRun &r = runs[i];
    EXPECT_EQ(r.start, next) << what << ": run " << i;
    EXPECT_GT(r.count, 0) << what << ": run " << i;
    if (i > 0) {
      const OLEMapRun &p = runs[i - 1];
      // Two neighbours that agree in all five fields should have been one run. A difference in the
      // other owner alone is enough to keep them apart.
      EXPECT_FALSE(p.kind == r.kind && p.entry == r.entry && p.ownerKind == r.ownerKind &&
                   p.otherKind == r.otherKind && p.otherEntry == r.otherEntry)
          << what << ": runs " << i - 1 << " and " << i << " are one use";
    }
    next = r.start + r.count;
  }
  EXPECT_EQ(next, first + units) << what;
}

// The header is mapped as unit -1, so the sector runs start there and cover sectorCount + 1 units.
// Mini sectors have no header and start at 0. A failed ASSERT leaves only this helper, and the
// calling test goes on.
void expectWholeMap(const Mapped &m, const std::string &what) {
  ASSERT_EQ(m.status, 0) << what;
  ASSERT_FALSE(m.runs.empty()) << what;
  EXPECT_EQ(m.runs[0].kind, OLEMAP_HEADER) << what;
  EXPECT_EQ(m.runs[0].count, 1) << what;
  expectCovered(m.runs, -1, m.head.sectorCount + 1, what);
  expectCovered(m.mini, 0, m.head.miniSectorCount, what + " (mini)");
}

// The run holding unit.
OLEMapRun at(const std::vector<OLEMapRun> &runs, int64_t unit) {
  // A run covers start up to, but not including, start + count.
  for (const OLEMapRun &r : runs)
    if (unit >= r.start && unit < r.start + r.count)
      return r;
  ADD_FAILURE() << "no run holds " << unit;
  // The failure is already recorded; an all-zero run lets the caller carry on with its other
  // checks.
  return OLEMapRun{};
}

// The builder's layout says where it put each table and chain, and each of those sectors is looked
// up in the map. As the lookup goes sector by sector, it works for fragmented files as well.
TEST(SectorMap, SoundFilesOfEveryShapeAreCoveredOnceWithEachOwner) {
  struct Case {
    const char *name;
    std::function<CfbFile()> make;
  };
  const std::vector<Case> cases = {
      {"version 3", [] { return fiveStreams().build(); }},
      {"version 4", [] { return fiveStreams(12).build(); }},
      {"big-endian", [] { return fiveStreams(9, ByteOrder::Big).build(); }},
      {"fragmented",
       [] {
         CfbBuilder b = fiveStreams();
         b.setFragment(true);
         return b.build();
       }},
      {"DIFAT sectors",
       [] {
         CfbBuilder b = fiveStreams();
         // The header has room for 109 FAT sectors. The other 131 need more than the 127 places of
         // one 512-byte DIFAT sector, so at least two DIFAT sectors are linked together.
         b.setMinFatSectors(240);
         return b.build();
       }},
  };
  for (const Case &c : cases) {
    const CfbFile f = c.make();
    const Mapped m = mapOf(f.bytes());
    expectWholeMap(m, c.name);
    EXPECT_EQ(m.head.sectorSize, f.sectorSize()) << c.name;
    EXPECT_EQ(m.head.sectorCount, f.layout().sectorCount) << c.name;
    // Small's 100 bytes take 2 mini sectors of 64 and Inner's 700 take 11. The number is the same
    // in version 4, where only the regular sectors are larger.
    EXPECT_EQ(m.head.miniSectorCount, 13) << c.name;
    EXPECT_EQ(m.head.tailBytes, 0u) << c.name;
    // Each table and chain where the builder put it.
    const Layout &l = f.layout();
    for (int32_t s : l.fat)
      EXPECT_EQ(at(m.runs, s).kind, OLEMAP_FAT) << c.name << " " << s;
    for (int32_t s : l.difat)
      EXPECT_EQ(at(m.runs, s).kind, OLEMAP_DIFAT) << c.name << " " << s;
    for (int32_t s : l.miniFat)
      EXPECT_EQ(at(m.runs, s).kind, OLEMAP_MINIFAT) << c.name << " " << s;
    for (int32_t s : l.directory)
      EXPECT_EQ(at(m.runs, s).kind, OLEMAP_DIRECTORY) << c.name << " " << s;
    // The sectors that hold the mini stream belong to the root, which is entry 0. Which stream
    // uses which part of them is told by the mini runs.
    for (int32_t s : l.container) {
      EXPECT_EQ(at(m.runs, s).kind, OLEMAP_MINISTREAM) << c.name << " " << s;
      EXPECT_EQ(at(m.runs, s).entry, 0) << c.name;
    }
    for (int entry : {kBig, kOther})
      for (int32_t s : f.chain(entry)) {
        EXPECT_EQ(at(m.runs, s).kind, OLEMAP_STREAM) << c.name << " " << s;
        EXPECT_EQ(at(m.runs, s).entry, entry) << c.name << " " << s;
      }
    // The chains of small streams are made of mini sector numbers, so they are looked up in
    // m.mini; the same number in m.runs would be an unrelated sector.
    for (int entry : {kSmall, kInner})
      for (int32_t u : f.chain(entry)) {
        EXPECT_EQ(at(m.mini, u).kind, OLEMAP_STREAM) << c.name << " m" << u;
        EXPECT_EQ(at(m.mini, u).entry, entry) << c.name << " m" << u;
      }
    // The entries name the owners: Inner lies under Sub.
    ASSERT_GE(m.entries.size(), 6u) << c.name;
    EXPECT_EQ(m.entries[kInner].parent, kSub) << c.name;
    EXPECT_EQ(m.entries[kBig].parent, 0) << c.name;
    EXPECT_EQ(m.entries[kInner].flags & OLEMAP_REACHED, OLEMAP_REACHED) << c.name;
    EXPECT_EQ(m.entries[kInner].nameUnitCount, 5u) << c.name;
    EXPECT_EQ(m.entries[kInner].mini, 1u) << c.name;
    EXPECT_EQ(m.entries[kOther].size, 4096u) << c.name;
  }
}

// Where a kind of damage is shown: the unit, its use, and the owners.
struct Expect {
  bool mini;
  int64_t unit;
  int32_t kind;
  // -1 means that no directory entry owns the unit, as with tables and free sectors.
  int32_t entry = -1;
  int32_t ownerKind = 0; // 0: kind itself
  int32_t otherKind = 0;
  int32_t otherEntry = -1;
};

// Each case gets a fresh file and lists only the units that show its damage. The whole map is
// checked besides, so damage in one place must not leave gaps or overlaps in another.
TEST(SectorMap, DamageIsShownWhereItLies) {
  struct Case {
    const char *name;
    std::function<std::vector<Expect>(CfbFile &)> corrupt;
  };
  const std::vector<Case> cases = {
      {"two chains share a sector: the second chain stops there, the first goes on",
       [](CfbFile &f) {
         // Big is followed first and runs on through Other's sectors from number 4, so sector 5 is
         // Big's as well. Other then arrives at sector 4, is noted there as the other owner, and
         // keeps only 0 to 3.
         const int32_t shared = f.chain(kOther)[4];
         f.setFat(f.chain(kBig).back(), shared);
         return std::vector<Expect>{
             {false, shared, OLEMAP_SHARED, kBig, OLEMAP_STREAM, OLEMAP_STREAM, kOther},
             {false, f.chain(kOther)[5], OLEMAP_STREAM, kBig},
             {false, f.chain(kOther)[3], OLEMAP_STREAM, kOther}};
       }},
      {"a chain through a FAT sector",
       [](CfbFile &f) {
         // The FAT has the sector before any stream is followed, so it stays the owner, with no
         // entry, and Big is noted as the other.
         const int32_t fat = f.layout().fat[0];
         f.setFat(f.chain(kBig).back(), fat);
         return std::vector<Expect>{
             {false, fat, OLEMAP_SHARED, -1, OLEMAP_FAT, OLEMAP_STREAM, kBig}};
       }},
      {"a sector marked in use on no chain, beside a free one",
       [](CfbFile &f) {
         const int32_t s = f.sectorCount();
         f.setSectorCount(s + 2);
         f.setFat(s + 1, cfb::ENDOFCHAIN);
         return std::vector<Expect>{{false, s, OLEMAP_FREE}, {false, s + 1, OLEMAP_ORPHAN}};
       }},
      {"sectors past what the FAT covers",
       [](CfbFile &f) {
         f.setSectorCount(130); // one FAT sector covers 128
         return std::vector<Expect>{
             {false, 127, OLEMAP_FREE}, {false, 128, OLEMAP_BEYOND}, {false, 129, OLEMAP_BEYOND}};
       }},
      {"a last sector cut short that nothing uses",
       [](CfbFile &f) {
         const int32_t s = f.sectorCount();
         f.setSectorCount(s + 1);
         // Only 100 bytes of the last sector are left, yet it still counts as one unit of the map.
         f.truncate(f.sectorOffset(s) + 100);
         return std::vector<Expect>{{false, s, OLEMAP_TAIL}};
       }},
      {"a stream cut by the file's end keeps what is left",
       [](CfbFile &f) {
         const int32_t last = f.chain(kOther).back();
         // If other sectors lie behind Other's last one, the cut removes them too. No single run
         // is then expected, and only the checks on the whole map apply.
         const bool atEnd = last == f.sectorCount() - 1;
         f.truncate(f.sectorOffset(last) + 100);
         return atEnd ? std::vector<Expect>{{false, last, OLEMAP_STREAM, kOther}}
                      : std::vector<Expect>{};
       }},
      {"a used entry in no tree keeps its sectors",
       [](CfbFile &f) {
         hideInner(f);
         return std::vector<Expect>{{true, f.chain(kInner)[0], OLEMAP_STREAM, kInner}};
       }},
      {"a chain that loops keeps the sectors it passed",
       [](CfbFile &f) {
         // Big passes sectors 0 to 5 and is led back to 2. Sectors 6 to 9 are still marked in use,
         // but no chain arrives at them any more, so they are orphans.
         f.setFat(f.chain(kBig)[5], f.chain(kBig)[2]);
         return std::vector<Expect>{{false, f.chain(kBig)[5], OLEMAP_STREAM, kBig},
                                    {false, f.chain(kBig)[6], OLEMAP_ORPHAN}};
       }},
      {"mini sectors shared",
       [](CfbFile &f) {
         // The same rule as for regular sectors: Small is followed first and becomes the owner,
         // Inner is the other.
         const int32_t shared = f.chain(kInner)[0];
         f.setMiniFat(f.chain(kSmall)[1], shared);
         return std::vector<Expect>{
             {true, shared, OLEMAP_SHARED, kSmall, OLEMAP_STREAM, OLEMAP_STREAM, kInner}};
       }},
      {"a stored cutoff past 2^31 - 1 keeps small streams in the mini stream, as readers do",
       [](CfbFile &f) {
         // Read as a signed 32-bit number this is -2, and no size is below that. A signed
         // comparison would look for Small's 100 bytes in regular sectors.
         f.setMiniStreamCutoff(0xFFFFFFFEu);
         return std::vector<Expect>{{true, f.chain(kSmall)[0], OLEMAP_STREAM, kSmall}};
       }},
      {"a mini sector marked in use on no chain",
       [](CfbFile &f) {
         f.setMiniFat(f.chain(kSmall)[0], cfb::ENDOFCHAIN);
         // With the size set to 64, the one mini sector left is all that Small needs. Its old
         // second one still has its end mark, but nothing leads to it.
         f.setDirField(kSmall, cfb::kDirSizeLow, 64);
         return std::vector<Expect>{{true, f.chain(kSmall)[1], OLEMAP_ORPHAN}};
       }},
  };
  for (const Case &c : cases) {
    CfbFile f = fiveStreams().build();
    const std::vector<Expect> expected = c.corrupt(f);
    const Mapped m = mapOf(f.bytes());
    expectWholeMap(m, c.name);
    for (const Expect &e : expected) {
      const OLEMapRun r = at(e.mini ? m.mini : m.runs, e.unit);
      EXPECT_EQ(r.kind, e.kind) << c.name << ": unit " << e.unit;
      EXPECT_EQ(r.entry, e.entry) << c.name << ": unit " << e.unit;
      // For a plain use the owner's kind is the run's own kind. Only shared units name it
      // separately, since their kind is OLEMAP_SHARED.
      EXPECT_EQ(r.ownerKind, e.ownerKind != 0 ? e.ownerKind : e.kind) << c.name;
      EXPECT_EQ(r.otherKind, e.otherKind) << c.name;
      EXPECT_EQ(r.otherEntry, e.otherEntry) << c.name;
    }
  }
}

TEST(SectorMap, WhatTheCheckCannotReadIsUncheckedOrRefused) {
  CfbFile f = fiveStreams().build();
  f.setFatSectorCount(0x7FFFFFFF); // the check stops at the header
  Mapped m = mapOf(f.bytes());
  ASSERT_EQ(m.status, 0);
  // The header and one run for all the rest: without a FAT no sector can be told from another. The
  // number of sectors is still known, so the map can be checked for being whole.
  ASSERT_EQ(m.runs.size(), 2u);
  EXPECT_EQ(m.runs[1].kind, OLEMAP_UNCHECKED);
  expectWholeMap(m, "unchecked");
  EXPECT_TRUE(m.mini.empty());

  CfbFile notOne = fiveStreams().build();
  // Breaks the first byte of the signature, so the file is no longer a compound file. The next
  // check gives 100 bytes, too few for the 512-byte header.
  notOne.put8(0, 'P');
  EXPECT_EQ(mapOf(notOne.bytes()).status, OLEERR_CORRUPT);
  EXPECT_EQ(mapOf(std::vector<uint8_t>(100, 0)).status, OLEERR_CORRUPT);

  CountingAllocator heap;
  OLESectorMap *out = nullptr;
  // One argument is null at a time while the other two are good, so each refusal is due to that
  // one.
  EXPECT_EQ(ext().iOLEextSectorMap(nullptr, heap.allocator(), &out), OLEERR_BADARG);
  MemoryIo64 io(f.bytes());
  EXPECT_EQ(ext().iOLEextSectorMap(io.io(), nullptr, &out), OLEERR_BADARG);
  EXPECT_EQ(ext().iOLEextSectorMap(io.io(), heap.allocator(), nullptr), OLEERR_BADARG);
}

TEST(SectorMap, EveryAllocationFailureGivesNoMemoryAndReturnsEverything) {
  CfbFile f = fiveStreams().build();
  f.setFat(f.chain(kBig).back(), f.chain(kOther)[4]); // a shared sector: its note is allocated
  int n = 1;
  // Each round fails one later allocation, until n is past the last one and the call succeeds.
  // mapOf() checks each time that the map is null on failure and that nothing is still held.
  for (;; ++n) {
    CountingAllocator heap;
    heap.failNth(n);
    const Mapped m = mapOf(f.bytes(), heap);
    if (m.status == 0)
      break;
    EXPECT_EQ(m.status, OLEERR_NOMEMORY) << n;
    ASSERT_LT(n, 200);
  }
  // Success at n means n - 1 allocations were made, so at least five of them were failed in turn.
  EXPECT_GT(n, 5);
}

} // namespace
} // namespace olet
