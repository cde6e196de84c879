// Loading the directory: names, types, sizes, links, the chain, and what ends or refuses it.
#include "reader_fixture.h"

#include <map>

namespace olet {
namespace {

// What a file must show of one storage or stream.
struct Shown {
  std::vector<std::string> storages; // the storages above it
  std::string name;
  uint32_t type;
  uint32_t size;
  std::vector<uint8_t> data; // a stream's bytes
};

std::string joined(const std::vector<std::string> &storages, const std::string &name) {
  std::string out;
  for (const std::string &s : storages)
    out += s + "/";
  return out + name;
}

class DirectoryTest : public ReaderTest {
protected:
  // The snapshot holds exactly the entries shown; each is found by path with its type, and each
  // stream by path, by name in its storage and by name anywhere, with its exact bytes.
  void expectShown(const std::vector<Shown> &shown, const char *rootName) {
    CountingAllocator snapshotHeap; // keeps the snapshot's blocks until the end of the check
    OLETreeNode *root = nullptr;
    ASSERT_EQ(api.iOLEgetTree(doc, snapshotHeap, &root), 0);
    EXPECT_STREQ(root->name, rootName);
    std::map<std::string, std::pair<uint32_t, uint32_t>> got, want;
    std::vector<std::pair<const OLETreeNode *, std::string>> stack{{root, ""}};
    while (!stack.empty()) {
      const auto [node, prefix] = stack.back();
      stack.pop_back();
      for (uint32_t i = 0; i < node->childCount; ++i) {
        const OLETreeNode *child = node->children[i];
        const std::string path = prefix + child->name;
        got[path] = {child->type, child->size};
        stack.emplace_back(child, path + "/");
      }
    }
    for (const Shown &e : shown)
      want[joined(e.storages, e.name)] = {e.type, e.size};
    EXPECT_EQ(got, want);

    for (const Shown &e : shown) {
      SCOPED_TRACE(joined(e.storages, e.name));
      const auto path = pathOf(e.storages);
      const int32_t depth = static_cast<int32_t>(e.storages.size());
      const char *name = e.name.c_str();
      const int32_t stream = e.type == cfb::kTypeStream ? 1 : 0;
      EXPECT_EQ(api.iOLEentryType(doc, path.data(), depth, name), static_cast<int32_t>(e.type));
      for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        int32_t opened = 0;
        if (k == 0)
          opened = api.iOLEopenStreamPath(doc, path.data(), depth, name);
        else if (k == 1 && e.storages.empty())
          opened = api.iOLEopenStream(doc, name);
        else if (k == 1)
          opened = api.iOLEopenSubStream(doc, name, e.storages.back().c_str());
        else
          opened = api.iOLEfindStream(doc, name);
        ASSERT_EQ(opened, stream);
        if (opened == 1) {
          EXPECT_EQ(readAll(), e.data);
          EXPECT_EQ(api.iOLEcloseStream(doc, name), 1);
        }
      }
    }
  }
};

// Root and five streams, every link explicit, so that single fields can be changed.
CfbBuilder fiveStreams(ByteOrder order = ByteOrder::Little) {
  CfbBuilder b(9, order);
  b.setTree(Tree::Explicit);
  for (int i = 1; i <= 5; ++i) {
    DirEntry e;
    e.name = "E" + std::to_string(i);
    b.addEntry(e, -1, patternBytes(10 * i, i));
  }
  b.entry(0).child = 1;
  for (int i = 1; i < 5; ++i)
    b.entry(i).right = i + 1;
  return b;
}

TEST_F(DirectoryTest, LoadsNamesTypesAndLinks) {
  CfbFile f = fiveStreams().build();
  ASSERT_NE(open(f), nullptr);
  ASSERT_EQ(doc->file.dirEntryCount, 6);
  EXPECT_STREQ(doc->file.dirEntries[0].name, "Root Entry");
  EXPECT_EQ(doc->file.dirEntries[0].type, cfb::kTypeRoot);
  EXPECT_EQ(doc->file.miniStreamStart, f.layout().container.at(0));
  EXPECT_STREQ(doc->file.dirEntries[3].name, "E3");
  EXPECT_EQ(doc->file.dirEntries[3].size, 30);
  EXPECT_EQ(doc->file.dirEntries[3].right, 4);
  EXPECT_EQ(doc->file.dirEntries[5].right, -1);
}

// Implementations that delete entries in place leave unused entries (type 0) anywhere in the
// directory; the entries after one keep their indices and stay reachable.
TEST_F(DirectoryTest, AnUnusedEntryKeepsItsPlace) {
  CfbFile f = fiveStreams().build();
  f.setDirField(2, cfb::kDirType, cfb::kTypeEmpty, 1);
  f.setDirField(1, cfb::kDirRight, 3); // unlinked, as a deletion leaves it
  ASSERT_NE(open(f), nullptr);
  EXPECT_EQ(doc->file.dirEntryCount, 6);
  EXPECT_EQ(doc->file.dirEntries[2].type, cfb::kTypeEmpty);
  EXPECT_STREQ(doc->file.dirEntries[2].name, "");
  EXPECT_EQ(doc->file.dirEntries[2].left, -1);
  EXPECT_EQ(api.iOLEentryType(doc, nullptr, 0, "E2"), 0);
  ASSERT_EQ(api.iOLEopenStream(doc, "E5"), 1);
  EXPECT_EQ(readAll(), patternBytes(50, 5));
  EXPECT_EQ(api.iOLEopenStream(doc, ""), 0);
}

TEST_F(DirectoryTest, TrailingUnusedEntriesAreNotCountedAndLinksToThemAreCut) {
  CfbFile f = fiveStreams().build();
  f.setDirField(5, cfb::kDirType, cfb::kTypeEmpty, 1);
  ASSERT_NE(open(f), nullptr);
  EXPECT_EQ(doc->file.dirEntryCount, 5);
  EXPECT_EQ(doc->file.dirEntries[4].right, -1); // was 5
  // An unused entry inside the directory counts as absent too.
  f.setDirField(3, cfb::kDirType, cfb::kTypeEmpty, 1);
  ASSERT_NE(open(f), nullptr);
  EXPECT_EQ(doc->file.dirEntryCount, 5);
  EXPECT_EQ(doc->file.dirEntries[2].right, -1); // was 3
  EXPECT_EQ(doc->file.dirEntries[4].right, -1);
}

TEST_F(DirectoryTest, ANegativeLinkStaysAndALinkPastTheEntriesIsCut) {
  CfbFile f = fiveStreams().build();
  f.setDirField(1, cfb::kDirLeft, 7);
  f.setDirField(2, cfb::kDirLeft, CfbImage::u(-3));
  f.setDirField(3, cfb::kDirChild, 6);
  ASSERT_NE(open(f), nullptr);
  EXPECT_EQ(doc->file.dirEntries[1].left, -1);
  EXPECT_EQ(doc->file.dirEntries[2].left, -3);
  EXPECT_EQ(doc->file.dirEntries[3].child, -1);
}

TEST_F(DirectoryTest, NameLengthBoundsDependOnByteOrder) {
  struct Case {
    ByteOrder order;
    uint32_t length;
    bool opens;
  };
  const Case cases[] = {
      {ByteOrder::Little, 64, true},  {ByteOrder::Little, 65, true},
      {ByteOrder::Little, 66, false}, {ByteOrder::Little, 0xFFFF, false},
      {ByteOrder::Big, 66, true},     {ByteOrder::Big, 67, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    CfbFile f = fiveStreams(c.order).build();
    f.setDirField(1, cfb::kDirNameLength, c.length, 2);
    EXPECT_EQ(open(f) != nullptr, c.opens);
    if (doc != nullptr) {
      EXPECT_STREQ(doc->file.dirEntries[1].name, "E1"); // still ends at its zero unit
    }
  }
}

TEST_F(DirectoryTest, KeepsOneByteOfEveryUnitInEitherByteOrder) {
  for (const ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
    CfbBuilder b = fiveStreams(order);
    b.entry(1).units = {0x0141, 0x0002, 0x00E9, 0x0000}; // low bytes A, 2, é
    b.entry(2).name = std::string("\x05SummaryInformation");
    CfbFile f = b.build();
    ASSERT_NE(open(f), nullptr);
    EXPECT_STREQ(doc->file.dirEntries[1].name, "A\x02\xE9");
    EXPECT_STREQ(doc->file.dirEntries[2].name, "\x05SummaryInformation");
  }
}

TEST_F(DirectoryTest, StartSectorAndSizeAreCheckedForStreamsOnly) {
  struct Case {
    int index;
    int field;
    uint32_t value;
    bool opens;
  };
  const Case cases[] = {
      {1, cfb::kDirStartSector, CfbImage::u(-2), true}, // an empty stream
      {1, cfb::kDirStartSector, CfbImage::u(-4), true},
      {1, cfb::kDirStartSector, CfbImage::u(-5), false},
      {1, cfb::kDirSizeLow, 0x80000000u, false},
      {1, cfb::kDirSizeHigh, 7, true},                   // the high word is not used
      {0, cfb::kDirStartSector, CfbImage::u(-5), false}, // the root too
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.field);
    CfbFile f = fiveStreams().build();
    f.setDirField(c.index, c.field, c.value);
    EXPECT_EQ(open(f) != nullptr, c.opens);
  }
  // A storage's stored start and size are ignored.
  CfbFile f = fiveStreams().build();
  f.setDirField(4, cfb::kDirType, cfb::kTypeStorage, 1);
  f.setDirField(4, cfb::kDirStartSector, CfbImage::u(-77));
  f.setDirField(4, cfb::kDirSizeLow, 0x90000000u);
  ASSERT_NE(open(f), nullptr);
  EXPECT_EQ(doc->file.dirEntries[4].startSector, -1);
  EXPECT_EQ(doc->file.dirEntries[4].size, 0);
}

TEST_F(DirectoryTest, TheChainMustEndOnEndOfChainWithoutCycles) {
  CfbBuilder b = fiveStreams();
  for (int i = 0; i < 20; ++i)
    b.addStream(CfbBuilder::kRoot, "More" + std::to_string(i), patternBytes(10, 40 + i));
  CfbFile good = b.build();
  const std::vector<int32_t> chain = good.layout().directory;
  ASSERT_GE(chain.size(), 3u);
  ASSERT_NE(open(good), nullptr);
  EXPECT_EQ(doc->file.dirEntryCount, 26);
  closeDocument();

  // A chain that breaks ends the directory after the sectors read (entries 0 to 7 here), as
  // other readers take it; a chain that returns to a sector refuses the file.
  CfbFile freeEnd = good;
  freeEnd.setFat(chain[1], cfb::FREESECT);
  ASSERT_NE(open(freeEnd), nullptr);
  EXPECT_EQ(doc->file.dirEntryCount, 8);
  closeDocument();

  CfbFile selfLink = good;
  selfLink.setFat(chain[1], chain[1]);
  EXPECT_EQ(open(selfLink), nullptr);

  CfbFile cycle = good; // back to the first sector: not a self link
  cycle.setFat(chain.back(), chain[0]);
  EXPECT_EQ(open(cycle), nullptr);

  CfbFile uncovered = good;
  uncovered.setFirstDirSector(100000);
  EXPECT_EQ(open(uncovered), nullptr);
}

TEST_F(DirectoryTest, AOneSectorDirectoryLoadsAllFourEntries) {
  CfbBuilder b;
  for (int i = 0; i < 3; ++i)
    b.addStream(CfbBuilder::kRoot, "S" + std::to_string(i), patternBytes(5, i));
  CfbFile f = b.build();
  ASSERT_EQ(f.layout().directory.size(), 1u);
  ASSERT_NE(open(f), nullptr);
  EXPECT_EQ(doc->file.dirEntryCount, 4);
}

TEST_F(DirectoryTest, RefusesMoreEntriesThanItCanIndex) {
  CfbBuilder b;
  b.setTree(Tree::RightChainAsGiven);
  for (int i = 0; i < cfb::kMaxDirEntries; ++i) // with the root: one too many
    b.addStorage(CfbBuilder::kRoot, "s" + std::to_string(i));
  CfbFile f = b.build();
  EXPECT_EQ(open(f), nullptr);
  // The same file with the last entry unused opens with the full count.
  f.setDirField(cfb::kMaxDirEntries, cfb::kDirType, cfb::kTypeEmpty, 1);
  ASSERT_NE(open(f), nullptr);
  EXPECT_EQ(doc->file.dirEntryCount, cfb::kMaxDirEntries);
}

// Root > {S > {a, big, T > {t}}, top}: nested storages, streams in the mini stream and one in
// sectors. With a hole, an unused entry (all zero, as an in-place deletion leaves it) lies in the
// middle of the directory; the spare slot after it is unused unless a case puts something there.
struct HoleFile {
  CfbBuilder b;
  int s = 0;
  int big = 0;
  int t = 0;
  int hole = -1;
  int spare = -1;
  std::vector<Shown> shown;
};

DirEntry zeroEntry() {
  DirEntry e;
  e.nameLength = 0;
  e.type = cfb::kTypeEmpty;
  e.color = 0;
  e.left = e.right = e.child = 0;
  e.start = 0;
  return e;
}

HoleFile holeFile(bool withHole) {
  HoleFile h;
  h.b.setTree(Tree::Balanced);
  h.s = h.b.addStorage(CfbBuilder::kRoot, "S");
  h.b.addStream(h.s, "a", patternBytes(100, 1));
  if (withHole)
    h.hole = h.b.addEntry(zeroEntry());
  h.big = h.b.addStream(h.s, "big", patternBytes(5000, 2));
  if (withHole)
    h.spare = h.b.addEntry(zeroEntry());
  const int tStorage = h.b.addStorage(h.s, "T");
  h.t = h.b.addStream(tStorage, "t", patternBytes(300, 3));
  h.b.addStream(CfbBuilder::kRoot, "top", patternBytes(70, 4));
  h.shown = {
      {{}, "S", cfb::kTypeStorage, 0, {}},
      {{"S"}, "a", cfb::kTypeStream, 100, patternBytes(100, 1)},
      {{"S"}, "big", cfb::kTypeStream, 5000, patternBytes(5000, 2)},
      {{"S"}, "T", cfb::kTypeStorage, 0, {}},
      {{"S", "T"}, "t", cfb::kTypeStream, 300, patternBytes(300, 3)},
      {{}, "top", cfb::kTypeStream, 70, patternBytes(70, 4)},
  };
  return h;
}

// A stream entry for the spare slot, linked into no tree.
void spareJunk(HoleFile &h) {
  DirEntry e;
  e.name = "junk";
  h.b.entry(h.spare) = e;
}

// Files that other readers open whole: leftovers after an unused entry, a directory chain that
// runs on past what can be read, a root without a name, a stream without a name, a stray type
// byte 5. Every entry that decodes is found, with its bytes.
TEST_F(DirectoryTest, HolesNeverCostTheFile) {
  struct Case {
    const char *what;
    bool withHole;
    void (*arrange)(HoleFile &); // on the builder, before build
    void (*damage)(HoleFile &, CfbFile &);
    const char *rootName;
  };
  const auto none = [](HoleFile &) {};
  const Case cases[] = {
      {"an unused entry in the middle", true, none, [](HoleFile &, CfbFile &) {}, "Root Entry"},
      {"junk name length after it", true, spareJunk,
       [](HoleFile &h, CfbFile &f) { f.setDirField(h.spare, cfb::kDirNameLength, 200, 2); },
       "Root Entry"},
      {"junk start sector after it", true, spareJunk,
       [](HoleFile &h, CfbFile &f) {
         f.setDirField(h.spare, cfb::kDirNameLength, 200, 2);
         f.setDirField(h.spare, cfb::kDirStartSector, CfbImage::u(-7));
       },
       "Root Entry"},
      {"junk start sector with a sound name after it", true, spareJunk,
       [](HoleFile &h, CfbFile &f) {
         f.setDirField(h.spare, cfb::kDirStartSector, CfbImage::u(-7));
       },
       "Root Entry"},
      {"junk size after it", true, spareJunk,
       [](HoleFile &h, CfbFile &f) { f.setDirField(h.spare, cfb::kDirSizeLow, 0x80000000u); },
       "Root Entry"},
      {"a link to junk taken as unused", true, spareJunk,
       [](HoleFile &h, CfbFile &f) {
         f.setDirField(h.spare, cfb::kDirNameLength, 200, 2);
         f.setDirField(h.t, cfb::kDirRight, CfbImage::u(h.spare));
       },
       "Root Entry"},
      {"a link to the unused entry", true, none,
       [](HoleFile &h, CfbFile &f) { f.setDirField(h.t, cfb::kDirLeft, CfbImage::u(h.hole)); },
       "Root Entry"},
      {"the chain runs on past the end of the file", false, none,
       [](HoleFile &, CfbFile &f) {
         const int32_t past = f.sectorCount() + 2;
         f.setFat(f.layout().directory.back(), past);
         f.setFat(past, cfb::ENDOFCHAIN);
       },
       "Root Entry"},
      {"the chain runs on into a free sector", false, none,
       [](HoleFile &, CfbFile &f) { f.setFat(f.layout().directory.back(), cfb::FREESECT); },
       "Root Entry"},
      {"the chain runs on beyond the FAT", false, none,
       [](HoleFile &, CfbFile &f) { f.setFat(f.layout().directory.back(), 100000); }, "Root Entry"},
      {"the root's name zeroed", false, none,
       [](HoleFile &, CfbFile &f) {
         for (int i = 0; i < cfb::kDirNameBytes; ++i)
           f.put8(f.dirEntryOffset(0) + static_cast<size_t>(i), 0);
         f.setDirField(0, cfb::kDirNameLength, 0, 2);
       },
       ""},
      {"a stream with an empty name", false,
       [](HoleFile &h) {
         DirEntry e;
         e.nameLength = 0; // no unit at all, not even the zero one
         h.spare = h.b.addEntry(e, h.s, patternBytes(200, 5));
         h.shown.push_back({{"S"}, "", cfb::kTypeStream, 200, patternBytes(200, 5)});
       },
       [](HoleFile &, CfbFile &) {}, "Root Entry"},
      {"a large stream's type byte reads 5", false,
       [](HoleFile &h) {
         for (Shown &e : h.shown)
           if (e.name == "big")
             e.type = cfb::kTypeRoot;
       },
       [](HoleFile &h, CfbFile &f) { f.setDirField(h.big, cfb::kDirType, cfb::kTypeRoot, 1); },
       "Root Entry"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    HoleFile h = holeFile(c.withHole);
    c.arrange(h);
    CfbFile f = h.b.build();
    c.damage(h, f);
    if (open(f) == nullptr) {
      ADD_FAILURE() << "refused";
      continue;
    }
    expectShown(h.shown, c.rootName);
  }
}

// Before any unused entry was read the directory must decode whole: what would be taken as
// unused after one refuses the file here. (A directory whose chain breaks is another matter: it
// ends where the break is, with or without an unused entry; see HolesNeverCostTheFile.)
TEST_F(DirectoryTest, BeforeAnyUnusedEntryTheDirectoryMustDecodeWhole) {
  struct Case {
    const char *what;
    bool withHole; // as the last entry, after the damage
    void (*damage)(CfbFile &);
  };
  const Case cases[] = {
      {"a name length of 200", true,
       [](CfbFile &f) { f.setDirField(2, cfb::kDirNameLength, 200, 2); }},
      {"a start sector of -7", true,
       [](CfbFile &f) { f.setDirField(2, cfb::kDirStartSector, CfbImage::u(-7)); }},
      {"a negative size", true,
       [](CfbFile &f) { f.setDirField(2, cfb::kDirSizeLow, 0x80000000u); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Eight entries: two full sectors, no padding.
    CfbBuilder b;
    for (uint32_t i = 1; i < 7; ++i)
      b.addStream(CfbBuilder::kRoot, "s" + std::to_string(i), patternBytes(20, i));
    if (c.withHole)
      b.addEntry(zeroEntry());
    else
      b.addStream(CfbBuilder::kRoot, "s7", patternBytes(20, 7));
    CfbFile f = b.build();
    ASSERT_EQ(f.layout().directory.size(), 2u);
    ASSERT_NE(open(f), nullptr);
    c.damage(f);
    EXPECT_EQ(open(f), nullptr);
  }
}

// The mini stream starts where the root, entry 0, says. Only a file without a root at 0 takes the
// start from the last entry whose type reads 5.
TEST_F(DirectoryTest, TheMiniStreamStartsWhereEntryZeroSays) {
  CfbBuilder b;
  b.addStream(CfbBuilder::kRoot, "small", patternBytes(100, 1));
  const int big1 = b.addStream(CfbBuilder::kRoot, "big1", patternBytes(5000, 2));
  const int big2 = b.addStream(CfbBuilder::kRoot, "big2", patternBytes(5000, 3));
  const CfbFile good = b.build();
  const int32_t container = good.layout().container.at(0);
  const int32_t start1 = good.chain(big1).at(0);
  const int32_t start2 = good.chain(big2).at(0);
  struct Case {
    uint8_t type0;
    bool big1IsRoot;
    bool big2IsRoot;
    int32_t start;
  };
  const Case cases[] = {
      {cfb::kTypeRoot, false, false, container}, {cfb::kTypeRoot, true, false, container},
      {cfb::kTypeRoot, true, true, container},   {cfb::kTypeStorage, true, false, start1},
      {cfb::kTypeStorage, true, true, start2},   {cfb::kTypeStorage, false, false, -1},
      {cfb::kTypeEmpty, true, true, start2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << int{c.type0} << c.big1IsRoot << c.big2IsRoot);
    CfbFile f = good;
    f.setDirField(0, cfb::kDirType, c.type0, 1);
    if (c.big1IsRoot)
      f.setDirField(big1, cfb::kDirType, cfb::kTypeRoot, 1);
    if (c.big2IsRoot)
      f.setDirField(big2, cfb::kDirType, cfb::kTypeRoot, 1);
    ASSERT_NE(open(f), nullptr);
    EXPECT_EQ(doc->file.miniStreamStart, c.start);
    if (c.type0 == cfb::kTypeRoot) {
      ASSERT_EQ(api.iOLEopenStream(doc, "small"), 1);
      EXPECT_EQ(readAll(), patternBytes(100, 1));
      EXPECT_EQ(api.iOLEcloseStream(doc, nullptr), 1);
      // An entry whose type reads 5 is not a stream.
      EXPECT_EQ(api.iOLEopenStream(doc, "big1"), c.big1IsRoot ? 0 : 1);
    }
  }
}

// The directory is the last thing an open reads: one read of each run of adjacent directory
// sectors, in chain order, and nothing past the chain's end.
TEST_F(DirectoryTest, AnOpenReadsTheDirectoryOnceARunAtATime) {
  for (const bool fragment : {false, true}) {
    SCOPED_TRACE(fragment);
    CfbBuilder b;
    b.setFragment(fragment);
    for (uint32_t i = 0; i < 9; ++i) // ten entries: three sectors, the last with two unused
      b.addStream(CfbBuilder::kRoot, "s" + std::to_string(i), patternBytes(30, i));
    CfbFile f = b.build();
    const std::vector<int32_t> &chain = f.layout().directory;
    ASSERT_EQ(chain.size(), 3u);
    ASSERT_NE(open(f), nullptr);
    std::vector<std::string> want;
    for (size_t k = 0; k < chain.size();) {
      size_t run = 1;
      while (k + run < chain.size() && chain[k + run] == chain[k] + static_cast<int32_t>(run))
        ++run;
      want.push_back("seek " + std::to_string(f.sectorOffset(chain[k])));
      want.push_back("read " + std::to_string(run * f.sectorSize()));
      k += run;
    }
    ASSERT_EQ(want.size(), fragment ? 6u : 2u);
    const std::vector<FakeIo::Call> &calls = io->calls();
    ASSERT_GE(calls.size(), want.size());
    std::vector<std::string> got;
    for (size_t i = calls.size() - want.size(); i < calls.size(); ++i) {
      const FakeIo::Call &c = calls[i];
      got.push_back(c.slot == FakeIo::Slot::Seek   ? "seek " + std::to_string(c.a)
                    : c.slot == FakeIo::Slot::Read ? "read " + std::to_string(c.a)
                                                   : "other");
    }
    EXPECT_EQ(got, want);
  }
}

} // namespace
} // namespace olet
