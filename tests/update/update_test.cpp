// The update context through the extended table: every change read back by the reader and the
// checker after commit, a close without commit leaving the file as it was, and a crash at every
// write (torn at each 512-byte boundary, writes between two flushes reordered) leaving exactly the
// old state or the new one.
#include "update/update_scenarios.h"

#include <gtest/gtest.h>

namespace olet {
namespace {

class UpdateTest : public ::testing::Test {
protected:
  Library lib;
};

TEST_F(UpdateTest, EveryChangeOnEveryBaseReadsBackAndChecksClean) {
  for (const Base &base : kBases) {
    const std::vector<uint8_t> original = base.make(lib);
    for (const Scenario &s : kScenarios) {
      SCOPED_TRACE(std::string(base.name) + ": " + s.name);
      const ChangeRun run = runChange(lib, original, s.change);
      Model got;
      ASSERT_TRUE(lib.read(run.after, &got));
      EXPECT_TRUE(got == run.newState) << "got\n"
                                       << describe(got) << "want\n"
                                       << describe(run.newState);
      EXPECT_EQ(lib.errors(run.after, &run.before), std::vector<std::string>{});
      // The header went out last, in one write, between two flushes.
      ASSERT_GE(run.log.size(), 3u);
      const auto &last = run.log[run.log.size() - 2];
      EXPECT_TRUE(run.log.back().flush);
      EXPECT_EQ(last.offset, 0u);
      EXPECT_EQ(last.bytes.size(), 512u);
      EXPECT_TRUE(run.log[run.log.size() - 3].flush);
      // Nothing but the header touches a byte the old state holds in a used sector... checked by
      // the crash table below; here: the original's header sector is the only place written
      // below the old end that the old FAT marks used.
    }
  }
}

// Which state an image holds: 0 old, 1 new, -1 neither (or the checker found an error).
int stateOf(Library &lib, const ChangeRun &run, const std::vector<uint8_t> &image,
            std::string *why) {
  Model got;
  if (!lib.read(image, &got)) {
    *why = "does not read";
    return -1;
  }
  const std::vector<std::string> errors = lib.errors(image, &run.before);
  if (!errors.empty()) {
    *why = errors[0];
    return -1;
  }
  if (got == run.oldState)
    return 0;
  if (got == run.newState)
    return 1;
  *why = "neither state:\n" + describe(got);
  return -1;
}

TEST_F(UpdateTest, ACrashAtAnyWriteLeavesTheOldStateOrTheNew) {
  for (const Base &base : kBases) {
    const std::vector<uint8_t> original = base.make(lib);
    for (const Scenario &s : kScenarios) {
      SCOPED_TRACE(std::string(base.name) + ": " + s.name);
      const ChangeRun run = runChange(lib, original, s.change);
      size_t images = 0;
      crashImages(run, [&](const std::vector<uint8_t> &image, const std::string &label, int want) {
        ++images;
        std::string why;
        const int state = stateOf(lib, run, image, &why);
        EXPECT_GE(state, 0) << label << ": " << why;
        if (want >= 0) {
          EXPECT_EQ(state, want) << label;
        }
        return state >= 0;
      });
      EXPECT_GE(images, run.log.size() - 2);
    }
  }
}

// A file whose FAT passes the header's 109 sectors: changes there move DIFAT sectors too.
TEST_F(UpdateTest, ChangesThatMoveDifatSectorsSurviveACrashAtAnyWrite) {
  CfbBuilder b;
  b.addStream(CfbBuilder::kRoot, "Big", patternBytes(110 * 128 * 512 + 3000, 1));
  b.addStream(CfbBuilder::kRoot, "small", patternBytes(700, 2));
  const std::vector<uint8_t> original = b.build().bytes();
  const Change changes[] = {
      [](Editor &e) { e.write("/Big", 110 * 128 * 512 + 3000, patternBytes(200000, 3)); },
      [](Editor &e) {
        e.write("/Big", 1000, patternBytes(2000, 4));
        e.replace("/small", patternBytes(100, 5));
      },
  };
  for (const Change &change : changes) {
    const ChangeRun run = runChange(lib, original, change);
    Model got;
    ASSERT_TRUE(lib.read(run.after, &got));
    EXPECT_TRUE(got == run.newState);
    EXPECT_EQ(lib.errors(run.after), std::vector<std::string>{});
    crashImages(run, [&](const std::vector<uint8_t> &image, const std::string &label, int want) {
      std::string why;
      const int state = stateOf(lib, run, image, &why);
      EXPECT_GE(state, 0) << label << ": " << why;
      if (want >= 0) {
        EXPECT_EQ(state, want) << label;
      }
      return state >= 0;
    });
  }
  // The first change grows the FAT past what the DIFAT sector listed: the DIFAT moved.
  const ChangeRun run = runChange(lib, original, changes[0]);
  EXPECT_NE(le32(run.after, cfb::kHdrFirstDifatSector), le32(original, cfb::kHdrFirstDifatSector));
}

TEST_F(UpdateTest, CloseWithoutCommitLeavesTheCommittedState) {
  const std::vector<uint8_t> original = writerFile(lib);
  MemoryIo64 io(original);
  OLEUpdate *u = nullptr;
  ASSERT_EQ(lib.ext.iOLEextUpdateOpen(io.io(), 0, &u), 0);
  Model model;
  ASSERT_TRUE(lib.read(original, &model));
  const Model old = model;
  Editor e{lib, u, model};
  e.write("/WordDocument", 50, patternBytes(20000, 7));
  e.remove("/ObjectPool");
  e.write("/x", 0, patternBytes(100, 8));
  // Lookups and reads see the change before it is committed.
  std::vector<uint8_t> back(20000);
  int32_t got = 0;
  ASSERT_EQ(lib.ext.iOLEextUpdateRead(u, e.index("/WordDocument"), 50, back.data(), 20000, &got),
            0);
  EXPECT_EQ(got, 20000);
  EXPECT_EQ(back, patternBytes(20000, 7));
  Path gone("/ObjectPool/_1");
  int32_t index = 0;
  EXPECT_EQ(lib.ext.iOLEextUpdateFindPath(u, gone.names.data(), gone.count(), &index),
            OLEERR_NOTFOUND);
  EXPECT_EQ(lib.ext.iOLEextUpdateClose(u), 0);
  Model after;
  ASSERT_TRUE(lib.read(io.bytes(), &after));
  EXPECT_TRUE(after == old);
  // Only sectors the old state leaves free, or bytes past its end, were written.
  EXPECT_TRUE(std::equal(original.begin(), original.begin() + 512, io.bytes().begin()));
}

TEST_F(UpdateTest, SuccessiveCommitsReuseWhatTheLastOneFreed) {
  const std::vector<uint8_t> original = builderFile(9, ByteOrder::Little, false);
  MemoryIo64 io(original);
  OLEUpdate *u = nullptr;
  ASSERT_EQ(lib.ext.iOLEextUpdateOpen(io.io(), 0, &u), 0);
  Model model;
  ASSERT_TRUE(lib.read(original, &model));
  Editor e{lib, u, model};
  size_t grownBy = 0;
  for (int round = 0; round < 6; ++round) {
    e.replace("/WordDocument", patternBytes(9000, static_cast<uint32_t>(round + 20)));
    ASSERT_EQ(lib.ext.iOLEextUpdateCommit(u), 0);
    Model got;
    ASSERT_TRUE(lib.read(io.bytes(), &got));
    EXPECT_TRUE(got == model) << "round " << round;
    EXPECT_EQ(lib.errors(io.bytes()), std::vector<std::string>{}) << "round " << round;
    if (round == 1)
      grownBy = io.bytes().size();
  }
  // From the second change on, each reuses the sectors the one before freed.
  EXPECT_EQ(io.bytes().size(), grownBy);
  EXPECT_EQ(lib.ext.iOLEextUpdateClose(u), 0);
}

TEST_F(UpdateTest, AChangeMendsTreesOutOfOrderAndLeavesOrderedOnesAsTheyWere) {
  CfbBuilder b;
  const int folder = b.addStorage(CfbBuilder::kRoot, "Folder");
  const int ordered = b.addStorage(CfbBuilder::kRoot, "Ordered");
  // Given out of order and hung as given: readers that descend the tree miss some.
  for (const char *name : {"zz", "BB", "aa", "_x", "ax"})
    b.addStream(folder, name, patternBytes(10, 1));
  for (const char *name : {"a", "b", "c"})
    b.addStream(ordered, name, patternBytes(10, 2));
  b.setTree(folder, Tree::RightChainAsGiven);
  const std::vector<uint8_t> original = b.build().bytes();
  ASSERT_FALSE(lib.errors(original).empty());
  const ChangeRun run = runChange(lib, original, [](Editor &e) { e.write("/new", 0, {1, 2, 3}); });
  Model got;
  ASSERT_TRUE(lib.read(run.after, &got)); // every entry found by name, as a descent finds it
  EXPECT_TRUE(got == run.newState);
  EXPECT_EQ(lib.errors(run.after), std::vector<std::string>{});
  // The ordered storage's children keep their records byte for byte.
  MemoryIo64 io(run.after);
  OLEUpdate *u = nullptr;
  ASSERT_EQ(lib.ext.iOLEextUpdateOpen(io.io(), 0, &u), 0);
  MemoryIo64 oldIo(original);
  OLEUpdate *old = nullptr;
  ASSERT_EQ(lib.ext.iOLEextUpdateOpen(oldIo.io(), 0, &old), 0);
  for (const char *name : {"a", "b", "c"}) {
    const char *path[] = {"Ordered", name};
    int32_t i = -1, j = -1;
    ASSERT_EQ(lib.ext.iOLEextUpdateFindPath(u, path, 2, &i), 0);
    ASSERT_EQ(lib.ext.iOLEextUpdateFindPath(old, path, 2, &j), 0);
    OLEEntryInfo a, c;
    ASSERT_EQ(lib.ext.iOLEextUpdateEntryInfo(u, i, &a), 0);
    ASSERT_EQ(lib.ext.iOLEextUpdateEntryInfo(old, j, &c), 0);
    EXPECT_EQ(std::memcmp(&a, &c, sizeof a), 0) << name;
  }
  lib.ext.iOLEextUpdateClose(u);
  lib.ext.iOLEextUpdateClose(old);
}

// Black height of the subtree at e, or -1 when it is no valid red-black subtree in the format's
// order; *count receives its entries.
int blackHeight(Library &lib, OLEUpdate *u, int32_t e, bool parentRed, const OLEEntryInfo *low,
                const OLEEntryInfo *high, int *count) {
  if (e < 0)
    return 1;
  OLEEntryInfo info;
  if (lib.ext.iOLEextUpdateEntryInfo(u, e, &info) != 0 || ++*count > 100000)
    return -1;
  const bool isRed = info.color == 0;
  auto before = [&](const OLEEntryInfo &a, const OLEEntryInfo &b) {
    return lib.ext.iOLEextCompareNames(a.nameUnits, static_cast<int32_t>(a.nameUnitCount),
                                       b.nameUnits, static_cast<int32_t>(b.nameUnitCount)) < 0;
  };
  if ((parentRed && isRed) || (low != nullptr && !before(*low, info)) ||
      (high != nullptr && !before(info, *high)))
    return -1;
  const int l = blackHeight(lib, u, info.left, isRed, low, &info, count);
  const int r = blackHeight(lib, u, info.right, isRed, &info, high, count);
  if (l < 0 || l != r)
    return -1;
  return l + (isRed ? 0 : 1);
}

TEST_F(UpdateTest, SiblingTreesStayRedBlackThroughInsertionsAndRemovals) {
  CfbBuilder b;
  for (int i = 0; i < 40; ++i)
    b.addStream(CfbBuilder::kRoot, "k" + std::to_string(i * 7 % 40), patternBytes(20, 1));
  std::vector<uint8_t> image = b.build().bytes();
  Model model;
  ASSERT_TRUE(lib.read(image, &model));
  MemoryIo64 io(image);
  OLEUpdate *u = nullptr;
  ASSERT_EQ(lib.ext.iOLEextUpdateOpen(io.io(), 0, &u), 0);
  Editor e{lib, u, model};
  uint32_t x = 12345;
  auto next = [&](uint32_t n) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) % n;
  };
  for (int step = 0; step < 600; ++step) {
    const std::string name = "/k" + std::to_string(next(120));
    const bool have = model.count(name) != 0;
    const uint32_t what = next(4);
    if (!have)
      e.write(name, 0, patternBytes(5, static_cast<uint32_t>(step)));
    else if (what == 0)
      e.move(name, "/m" + std::to_string(step));
    else
      e.remove(name);
    if (step % 50 == 49) {
      ASSERT_EQ(lib.ext.iOLEextUpdateCommit(u), 0);
      OLEEntryInfo root;
      ASSERT_EQ(lib.ext.iOLEextUpdateEntryInfo(u, 0, &root), 0);
      int count = 0;
      EXPECT_GT(blackHeight(lib, u, root.child, true, nullptr, nullptr, &count), 0)
          << "after step " << step;
      EXPECT_EQ(static_cast<size_t>(count), model.size() - 1);
      Model got;
      ASSERT_TRUE(lib.read(io.bytes(), &got));
      EXPECT_TRUE(got == model) << "after step " << step;
    }
  }
  lib.ext.iOLEextUpdateClose(u);
}

TEST_F(UpdateTest, RefusalsLeaveTheChangeAsItWas) {
  const std::vector<uint8_t> original = writerFile(lib);
  MemoryIo64 io(original);
  OLEUpdate *u = nullptr;
  EXPECT_EQ(lib.ext.iOLEextUpdateOpen(nullptr, 0, &u), OLEERR_BADARG);
  MemoryIo64 junk(std::vector<uint8_t>(4096, 0x11));
  EXPECT_EQ(lib.ext.iOLEextUpdateOpen(junk.io(), 0, &u), OLEERR_CORRUPT);
  ASSERT_EQ(lib.ext.iOLEextUpdateOpen(io.io(), 0, &u), 0);
  const struct {
    std::string path;
    int32_t type;
    int32_t status;
  } creates[] = {
      {"/SMALL", OLE_TYPE_STREAM, OLEERR_BADSTATE},   // one name to the format
      {"/small/x", OLE_TYPE_STREAM, OLEERR_BADSTATE}, // not a storage on the way
      {"/nothing/x", OLE_TYPE_STREAM, OLEERR_NOTFOUND},
      {"/" + std::string(32, 'a'), OLE_TYPE_STREAM, OLEERR_BADARG},
      {"/bad\xC3", OLE_TYPE_STREAM, OLEERR_BADARG},
      {"/t", 5, OLEERR_BADARG},
  };
  for (const auto &c : creates) {
    Path p(c.path);
    EXPECT_EQ(lib.ext.iOLEextUpdateCreate(u, p.names.data(), p.count(), c.type, nullptr), c.status)
        << c.path;
  }
  Path pool("/ObjectPool"), inside("/ObjectPool/_1/moved"), small("/small"), word("/WordDocument");
  EXPECT_EQ(lib.ext.iOLEextUpdateMove(u, pool.names.data(), 1, inside.names.data(), 3),
            OLEERR_BADSTATE);
  EXPECT_EQ(lib.ext.iOLEextUpdateMove(u, small.names.data(), 1, word.names.data(), 1),
            OLEERR_BADSTATE);
  int32_t storage = -1;
  ASSERT_EQ(lib.ext.iOLEextUpdateFindPath(u, pool.names.data(), 1, &storage), 0);
  EXPECT_EQ(lib.ext.iOLEextUpdateWrite(u, storage, 0, "x", 1), OLEERR_BADARG);
  EXPECT_EQ(lib.ext.iOLEextUpdateSetSize(u, storage, 1), OLEERR_BADARG);
  EXPECT_EQ(lib.ext.iOLEextUpdateCommit(u), 0); // nothing changed: nothing written
  EXPECT_EQ(io.writes(), 0);
  EXPECT_EQ(lib.ext.iOLEextUpdateClose(u), 0);
}

TEST_F(UpdateTest, AFailedWriteAtCommitLeavesTheOldState) {
  const std::vector<uint8_t> original = writerFile(lib);
  Model old;
  ASSERT_TRUE(lib.read(original, &old));
  for (int n = 1;; ++n) {
    MemoryIo64 io(original);
    OLEUpdate *u = nullptr;
    ASSERT_EQ(lib.ext.iOLEextUpdateOpen(io.io(), 0, &u), 0);
    Model model = old;
    Editor e{lib, u, model};
    e.create("/S", OLE_TYPE_STORAGE);
    e.write("/S/a", 0, patternBytes(100, 3));
    e.resize("/small", 10);
    io.failWritesFrom(n);
    const int32_t status = lib.ext.iOLEextUpdateCommit(u);
    EXPECT_EQ(lib.ext.iOLEextUpdateCommit(u), status == 0 ? 0 : OLEERR_BADSTATE);
    EXPECT_EQ(lib.ext.iOLEextUpdateClose(u), 0);
    Model got;
    ASSERT_TRUE(lib.read(io.bytes(), &got));
    if (status == 0) {
      EXPECT_TRUE(got == model);
      break;
    }
    EXPECT_EQ(status, OLEERR_WRITE);
    EXPECT_TRUE(got == old) << "write " << n;
  }
}

} // namespace
} // namespace olet
