// What keeps a change from making a file worse: damaged files refused byte for byte, malformed
// fields changed by the reader's rules, a refused or dropped change leaving the file as long as it
// was, the version 3 limit up front, the read-back before the header, the hold of one change at a
// time, and what a small change writes.
#include "update/update_scenarios.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace olet {
namespace {

class GuardTest : public ::testing::Test {
protected:
  Library lib;

  // Opens a change over io: the status, and why (as the slot gives it).
  int32_t open(MemoryIo64 &io, OLEUpdate **u, std::string *why = nullptr) {
    char text[256] = "x";
    const int32_t status =
        lib.ext.iOLEextUpdateOpenWait(io.io(), 0, u, text, static_cast<int32_t>(sizeof text));
    if (why != nullptr)
      *why = text;
    return status;
  }
  std::string message(OLEUpdate *u) {
    char text[256] = "x";
    EXPECT_EQ(lib.ext.iOLEextUpdateMessage(u, text, static_cast<int32_t>(sizeof text)), 0);
    return text;
  }
};

// A file of the usual shape to damage or patch.
CfbBuilder usualFile() {
  CfbBuilder b;
  b.addStream(CfbBuilder::kRoot, "WordDocument", patternBytes(9000, 1));
  b.addStream(CfbBuilder::kRoot, "small", patternBytes(700, 2));
  b.addStream(CfbBuilder::kRoot, "Other", patternBytes(6000, 3));
  return b;
}

TEST_F(GuardTest, MalformedFilesChangeByTheReadersRulesOrAreRefusedByteForByte) {
  enum Outcome { Changed, Refused };
  const struct Fixture {
    const char *name;
    std::function<std::vector<uint8_t>()> make;
    Outcome outcome;
    const char *why; // in the refusal's reason
  } fixtures[] = {
      {"a version 3 size with junk in its high half",
       [] {
         CfbFile f = usualFile().build();
         f.setDirField(2, cfb::kDirSizeHigh, 0x00610062);
         return f.bytes();
       },
       Changed, ""},
      {"a mini stream cutoff above 2^31 - 1",
       [] {
         CfbBuilder b = usualFile();
         b.setMiniStreamCutoff(0x80001000u);
         return b.build().bytes();
       },
       Refused, "cutoff"},
      {"a chain past the end of the file",
       [] {
         CfbFile f = usualFile().build();
         const size_t last = f.sectorOffset(f.chain(3).back());
         f.truncate(last - 3 * 512);
         return f.bytes();
       },
       Refused, "past the end of the file"},
      {"two chains through one sector",
       [] {
         CfbFile f = usualFile().build();
         f.setFat(f.chain(1)[5], f.chain(3)[2]);
         return f.bytes();
       },
       Refused, "entry 1"},
      {"a chain that returns to a sector it passed",
       [] {
         CfbFile f = usualFile().build();
         f.setFat(f.chain(3).back(), f.chain(3)[0]);
         return f.bytes();
       },
       Refused, "returns to sector"},
      {"a chain into a free sector",
       [] {
         CfbFile f = usualFile().build();
         f.setFat(f.chain(3)[4], cfb::FREESECT);
         return f.bytes();
       },
       Refused, "FREESECT"},
      {"a last FAT sector cut short by the end of the file",
       [] {
         CfbBuilder b = usualFile();
         b.setTablesLast(true);
         CfbFile f = b.build();
         f.truncate(f.size() - 200);
         return f.bytes();
       },
       Refused, "cannot be read whole"},
      {"a FAT sector count the file has no room for",
       [] {
         CfbFile f = usualFile().build();
         f.setFatSectorCount(1000);
         return f.bytes();
       },
       Refused, "FAT sectors"},
  };
  for (const Fixture &fx : fixtures) {
    SCOPED_TRACE(fx.name);
    const std::vector<uint8_t> original = fx.make();
    MemoryIo64 io(original);
    OLEUpdate *u = nullptr;
    std::string why;
    const int32_t status = open(io, &u, &why);
    if (fx.outcome == Refused) {
      EXPECT_EQ(status, OLEERR_DAMAGED);
      EXPECT_NE(why.find(fx.why), std::string::npos) << why;
      EXPECT_EQ(io.writes(), 0);
      EXPECT_TRUE(io.bytes() == original);
      // The rewrite's question gets the same answer in the same words.
      char again[256] = "";
      EXPECT_EQ(lib.ext.iOLEextChangeRefusal(io.io(), again, sizeof again), OLEERR_DAMAGED);
      EXPECT_EQ(why, again);
      continue;
    }
    ASSERT_EQ(status, 0) << why;
    Model model;
    ASSERT_TRUE(lib.read(original, &model));
    Editor e{lib, u, model};
    e.replace("/small", patternBytes(300, 9));
    e.replace("/Other", patternBytes(5000, 10));
    e.write("/new", 0, patternBytes(100, 11));
    ASSERT_EQ(lib.ext.iOLEextUpdateCommit(u), 0) << message(u);
    EXPECT_EQ(lib.ext.iOLEextUpdateClose(u), 0);
    Model got;
    ASSERT_TRUE(lib.read(io.bytes(), &got));
    EXPECT_TRUE(got == model) << describe(got);
    EXPECT_EQ(lib.errors(io.bytes(), &original), std::vector<std::string>{});
    // Every record the change wrote holds a version 3 size's high half as 0.
    OLEUpdate *again = nullptr;
    ASSERT_EQ(lib.ext.iOLEextUpdateOpen(io.io(), 0, &again), 0);
    for (const char *name : {"small", "Other", "new"}) {
      const char *path[] = {name};
      int32_t index = -1;
      OLEEntryInfo info;
      ASSERT_EQ(lib.ext.iOLEextUpdateFindPath(again, path, 1, &index), 0);
      ASSERT_EQ(lib.ext.iOLEextUpdateEntryInfo(again, index, &info), 0);
      EXPECT_EQ(info.size >> 32, 0u) << name;
    }
    lib.ext.iOLEextUpdateClose(again);
  }
}

// A stream owns the units its size needs and no more, whatever its stored links say: writers
// leave any start on an empty stream (another stream's first sector, for one), and a chain may run
// on past its size into sectors that are another's. A change of such a stream frees only what it
// owns; the other streams read as before.
TEST_F(GuardTest, AChangeFreesOnlyTheUnitsAStreamsSizeNeeds) {
  const auto withEmpty = [](auto patch) {
    return [patch] {
      CfbBuilder b = usualFile();
      const int empty = b.addStream(CfbBuilder::kRoot, "empty", std::vector<uint8_t>{});
      CfbFile f = b.build();
      patch(f, empty);
      return f.bytes();
    };
  };
  const struct Fixture {
    const char *name;
    std::function<std::vector<uint8_t>()> make;
  } fixtures[] = {
      {"an empty stream starting at another's first mini sector",
       withEmpty([](CfbFile &f, int empty) {
         f.setDirField(empty, cfb::kDirStartSector, CfbImage::u(f.chain(2)[0]));
       })},
      {"a chain running on past its size into another stream's chain",
       withEmpty([](CfbFile &f, int) {
         f.setDirField(3, cfb::kDirSizeLow, 5000);
         f.setFat(f.chain(3)[9], f.chain(1)[0]);
       })},
  };
  const std::function<void(Editor &)> changes[] = {
      [](Editor &e) { e.remove("/empty"); },
      [](Editor &e) { e.remove("/Other"); },
      [](Editor &e) { e.write("/empty", 0, patternBytes(100, 7)); },
      [](Editor &e) { e.write("/empty", 0, patternBytes(5000, 8)); },
      [](Editor &e) { e.replace("/Other", patternBytes(9000, 9)); },
      [](Editor &e) { e.resize("/Other", 100); },
  };
  for (const Fixture &fx : fixtures) {
    SCOPED_TRACE(fx.name);
    const std::vector<uint8_t> original = fx.make();
    Model old;
    ASSERT_TRUE(lib.read(original, &old));
    for (const auto &change : changes) {
      MemoryIo64 io(original);
      OLEUpdate *u = nullptr;
      std::string why;
      const int32_t status = open(io, &u, &why);
      if (status == OLEERR_DAMAGED) {
        // Refused whole: the file as it was.
        EXPECT_TRUE(io.bytes() == original);
        continue;
      }
      ASSERT_EQ(status, 0) << why;
      Model model = old;
      Editor e{lib, u, model};
      change(e);
      // Then new data that would land in whatever the change freed.
      e.write("/after", 0, patternBytes(3000, 10));
      e.write("/tiny", 0, patternBytes(200, 11));
      ASSERT_EQ(lib.ext.iOLEextUpdateCommit(u), 0) << message(u);
      lib.ext.iOLEextUpdateClose(u);
      Model got;
      ASSERT_TRUE(lib.read(io.bytes(), &got));
      EXPECT_TRUE(got == model) << describe(got);
      EXPECT_EQ(lib.errors(io.bytes(), &original), std::vector<std::string>{});
    }
  }
}

// Metadata alone rewrites the record, and with it a version 3 size's high half.
TEST_F(GuardTest, AnyChangeOfARecordWritesAVersion3SizesHighHalfAsZero) {
  CfbFile f = usualFile().build();
  f.setDirField(3, cfb::kDirSizeHigh, 0x7777);
  MemoryIo64 io(f.bytes());
  OLEUpdate *u = nullptr;
  ASSERT_EQ(open(io, &u), 0);
  OLEEntryMeta meta{};
  meta.stateBits = 5;
  ASSERT_EQ(lib.ext.iOLEextUpdateSetMeta(u, 3, &meta, OLE_UPDATE_STATE), 0);
  ASSERT_EQ(lib.ext.iOLEextUpdateCommit(u), 0) << message(u);
  OLEEntryInfo info;
  ASSERT_EQ(lib.ext.iOLEextUpdateEntryInfo(u, 3, &info), 0);
  EXPECT_EQ(info.size, 6000u);
  lib.ext.iOLEextUpdateClose(u);
  Model got;
  ASSERT_TRUE(lib.read(io.bytes(), &got));
  EXPECT_EQ(got["/Other"].bytes, patternBytes(6000, 3));
}

TEST_F(GuardTest, ARefusedOrDroppedChangeLeavesTheFileAsLongAsItWas) {
  const std::vector<uint8_t> original = writerFile(lib);
  Model old;
  ASSERT_TRUE(lib.read(original, &old));
  {
    // Dropped: what it appended is cut off; free sectors inside the file may hold its bytes.
    MemoryIo64 io(original);
    OLEUpdate *u = nullptr;
    ASSERT_EQ(open(io, &u), 0);
    Model model = old;
    Editor e{lib, u, model};
    e.write("/grown", 0, patternBytes(300000, 4));
    e.write("/WordDocument", 0, patternBytes(9000, 5));
    EXPECT_GT(io.bytes().size(), original.size());
    EXPECT_EQ(lib.ext.iOLEextUpdateClose(u), 0);
    EXPECT_EQ(io.bytes().size(), original.size());
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + 512, io.bytes().begin()));
    Model got;
    ASSERT_TRUE(lib.read(io.bytes(), &got));
    EXPECT_TRUE(got == old);
  }
  // Refused at commit, at every write before the header: the file as it was, as long as it was.
  for (int n = 1;; ++n) {
    MemoryIo64 io(original);
    OLEUpdate *u = nullptr;
    ASSERT_EQ(open(io, &u), 0);
    Model model = old;
    Editor e{lib, u, model};
    e.write("/grown", 0, patternBytes(30000, 6));
    e.replace("/small", patternBytes(100, 7));
    io.failWritesFrom(n);
    const int32_t status = lib.ext.iOLEextUpdateCommit(u);
    lib.ext.iOLEextUpdateClose(u);
    if (status == 0)
      break;
    // The header write is the last: a failure there may leave the new state, nothing is cut.
    if (io.log().empty() || io.log().back().offset != 0) {
      EXPECT_EQ(io.bytes().size(), original.size()) << "write " << n;
      Model got;
      ASSERT_TRUE(lib.read(io.bytes(), &got));
      EXPECT_TRUE(got == old) << "write " << n;
    }
  }
}

TEST_F(GuardTest, AVersion3FileStaysWithin2GiBAndIsRefusedBeforeAnythingIsWritten) {
  for (int shift : {9, 12}) {
    SCOPED_TRACE(shift);
    const std::vector<uint8_t> original = builderFile(shift, ByteOrder::Little, false);
    MemoryIo64 io(original);
    OLEUpdate *u = nullptr;
    ASSERT_EQ(open(io, &u), 0);
    const char *path[] = {"WordDocument"};
    int32_t index = -1;
    ASSERT_EQ(lib.ext.iOLEextUpdateFindPath(u, path, 1, &index), 0);
    const int64_t sizes[] = {int64_t{1} << 30, (int64_t{5} << 29), int64_t{9} << 29};
    for (const int64_t size : sizes) {
      const int32_t status = lib.ext.iOLEextUpdateReserve(u, index, size);
      if (shift == 12 || size < (int64_t{2} << 30) - 65536) {
        EXPECT_EQ(status, 0) << size;
        continue;
      }
      EXPECT_EQ(status, OLEERR_TOOLARGE) << size;
      EXPECT_NE(message(u).find("2 GiB"), std::string::npos) << message(u);
    }
    if (shift == 9) {
      // A write whose end the file cannot hold is refused whole, before a byte of it is written.
      EXPECT_EQ(lib.ext.iOLEextUpdateWrite(u, index, int64_t{5} << 29, "x", 1), OLEERR_TOOLARGE);
      EXPECT_EQ(lib.ext.iOLEextUpdateSetSize(u, index, int64_t{5} << 29), OLEERR_TOOLARGE);
      EXPECT_EQ(io.writes(), 0);
    }
    lib.ext.iOLEextUpdateClose(u);
    EXPECT_TRUE(io.bytes() == original);
  }
}

// A host that loses a write while reporting success: the read-back finds it before the header,
// and nothing is committed. Every write of the change but the header's is lost once: the data of
// a large stream written from its start, the copies of the mini stream, directory and tables.
TEST_F(GuardTest, ACommitThatWouldNotReadBackIsNotCommitted) {
  const std::vector<uint8_t> original = writerFile(lib);
  Model old;
  ASSERT_TRUE(lib.read(original, &old));
  const Change change = [](Editor &e) {
    e.replace("/small", patternBytes(200, 8));
    e.write("/ObjectPool/_1/extra", 0, patternBytes(50, 9));
    e.replace("/WordDocument", patternBytes(20000, 10));
  };
  int total = 0;
  for (int n = 0; n == 0 || n < total; ++n) {
    MemoryIo64 io(original);
    OLEUpdate *u = nullptr;
    ASSERT_EQ(open(io, &u), 0);
    io.loseWrite(n);
    Model model = old;
    Editor e{lib, u, model};
    change(e);
    const int32_t status = lib.ext.iOLEextUpdateCommit(u);
    const std::string why = status == 0 ? "" : message(u);
    lib.ext.iOLEextUpdateClose(u);
    if (n == 0) {
      ASSERT_EQ(status, 0) << why;
      total = io.writes(); // the last of them the header's
      continue;
    }
    SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(total) + " lost");
    EXPECT_EQ(status, OLEERR_MISMATCH);
    EXPECT_NE(why.find("nothing was committed"), std::string::npos) << why;
    EXPECT_EQ(io.bytes().size(), original.size());
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + 512, io.bytes().begin()));
    Model got;
    ASSERT_TRUE(lib.read(io.bytes(), &got));
    EXPECT_TRUE(got == old);
  }
  EXPECT_GE(total, 4);
}

TEST_F(GuardTest, OneChangeAtATimeOnAnObject) {
  const std::vector<uint8_t> original = writerFile(lib);
  MemoryIo64 io(original);
  OLEUpdate *first = nullptr, *second = nullptr;
  ASSERT_EQ(open(io, &first), 0);
  EXPECT_TRUE(io.held());
  std::string why;
  EXPECT_EQ(open(io, &second, &why), OLEERR_LOCKED);
  EXPECT_EQ(why, "the file is being changed by another process");
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(lib.ext.iOLEextUpdateOpen(io.io(), 0, &second), OLEERR_LOCKED);
  EXPECT_EQ(lib.ext.iOLEextUpdateClose(first), 0);
  EXPECT_FALSE(io.held());
  ASSERT_EQ(open(io, &second), 0);
  lib.ext.iOLEextUpdateClose(second);
  EXPECT_TRUE(io.bytes() == original);
}

// set, mv and rm of a small stream: the entry's directory sector and the FAT sector (or two) that
// map the copies, the mini FAT sector for rm, the header.
TEST_F(GuardTest, ASmallChangeWritesAFewSectors) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  for (const char *path : {LMOLEFIO_SAMPLE_DOC, LMOLEFIO_PROPS_DIR "/iris.xls",
                           LMOLEFIO_PROPS_DIR "/latin-1.xls", LMOLEFIO_PROPS_DIR "/datasets.xls"}) {
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    files.emplace_back(path, std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
  }
  for (const Base &base : kBases)
    files.emplace_back(base.name, base.make(lib));
  for (const auto &[name, original] : files) {
    SCOPED_TRACE(name);
    Model old;
    ASSERT_TRUE(lib.read(original, &old));
    std::string small;
    for (const auto &[path, node] : old)
      if (node.type == OLE_TYPE_STREAM && !node.bytes.empty() && node.bytes.size() < 4096 &&
          path.find('/', 1) == std::string::npos)
        small = path;
    ASSERT_FALSE(small.empty());
    const bool v4 = (le32(original, cfb::kHdrSectorShift) & 0xFFFF) == 12;
    // Version 4: a copy of the directory sector (and for rm of the mini FAT's) and of the FAT
    // sector that maps them, 4096 bytes each, beside the header: the least a copy on write takes.
    const uint64_t most = v4 ? 512 + 3 * 4096 : 8192;
    const Change changes[] = {
        [&](Editor &e) { e.meta(small, 0x44, 3, 1, 2); },
        [&](Editor &e) { e.move(small, "/renamed"); },
        [&](Editor &e) { e.remove(small); },
    };
    for (const Change &change : changes) {
      MemoryIo64 io(original);
      OLEUpdate *u = nullptr;
      ASSERT_EQ(open(io, &u), 0);
      Model model = old;
      Editor e{lib, u, model};
      change(e);
      ASSERT_EQ(lib.ext.iOLEextUpdateCommit(u), 0) << message(u);
      lib.ext.iOLEextUpdateClose(u);
      EXPECT_LE(io.written(), most) << small;
      Model got;
      ASSERT_TRUE(lib.read(io.bytes(), &got));
      EXPECT_TRUE(got == model);
    }
  }
}

} // namespace
} // namespace olet

namespace olet {
namespace {

// A file grown by many changes, each a commit of its own, holds its FAT sectors among the data,
// as files written piece by piece do: a small change there still writes a few sectors, not one
// FAT sector after another. (A rename among many siblings may recolour a red-black path of
// records in as many directory sectors; the rename here is among few.)
TEST_F(GuardTest, ASmallChangeInAFileOfInterleavedTablesWritesAFewSectors) {
  std::vector<uint8_t> image = builderFile(9, ByteOrder::Little, false);
  for (int round = 0; round < 40; ++round) {
    MemoryIo64 io(image);
    OLEUpdate *u = nullptr;
    ASSERT_EQ(open(io, &u), 0);
    Model model;
    ASSERT_TRUE(lib.read(image, &model));
    Editor e{lib, u, model};
    e.write("/big" + std::to_string(round), 0, patternBytes(70000, static_cast<uint32_t>(round)));
    e.write("/s" + std::to_string(round), 0, patternBytes(300, static_cast<uint32_t>(round)));
    ASSERT_EQ(lib.ext.iOLEextUpdateCommit(u), 0) << message(u);
    lib.ext.iOLEextUpdateClose(u);
    image = io.bytes();
  }
  {
    // A free sector here and there among them: each large stream gives up its last.
    MemoryIo64 io(image);
    OLEUpdate *u = nullptr;
    ASSERT_EQ(open(io, &u), 0);
    Model model;
    ASSERT_TRUE(lib.read(image, &model));
    Editor e{lib, u, model};
    for (int round = 0; round < 40; ++round)
      e.resize("/big" + std::to_string(round), 70000 - 600);
    ASSERT_EQ(lib.ext.iOLEextUpdateCommit(u), 0) << message(u);
    lib.ext.iOLEextUpdateClose(u);
    image = io.bytes();
  }
  // The FAT's sectors lie among the streams' sectors.
  const uint32_t fatCount = le32(image, cfb::kHdrFatSectorCount);
  ASSERT_GE(fatCount, 40u);
  uint32_t lastFat = 0;
  for (uint32_t k = 0; k < fatCount && k < 109; ++k)
    lastFat = std::max(lastFat, le32(image, cfb::kHdrDifat + 4 * k));
  EXPECT_GT(lastFat, 1000u);
  Model old;
  ASSERT_TRUE(lib.read(image, &old));
  const Change changes[] = {
      [](Editor &e) { e.meta("/s7", 0x55, 1, 2, 3); },
      [](Editor &e) { e.move("/ObjectPool/_1/\x01Ole", "/ObjectPool/_1/Moved"); },
      [](Editor &e) { e.remove("/s33"); },
  };
  for (const Change &change : changes) {
    MemoryIo64 io(image);
    OLEUpdate *u = nullptr;
    ASSERT_EQ(open(io, &u), 0);
    Model model = old;
    Editor e{lib, u, model};
    change(e);
    ASSERT_EQ(lib.ext.iOLEextUpdateCommit(u), 0) << message(u);
    lib.ext.iOLEextUpdateClose(u);
    EXPECT_LE(io.written(), 8192u);
    Model got;
    ASSERT_TRUE(lib.read(io.bytes(), &got));
    EXPECT_TRUE(got == model);
    EXPECT_EQ(lib.errors(io.bytes()), std::vector<std::string>{});
  }
}

} // namespace
} // namespace olet
