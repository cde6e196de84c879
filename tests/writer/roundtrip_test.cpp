// Files written through the interface read back through the reader, entry by entry and byte for
// byte, and again through a read-mode writer by full path.
#include "lmolefio.h"
#include "writer_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace olet {
namespace {

// The label becomes part of the test's name, so it must be unique and use characters that a test
// name allows. The lists below put a storage ahead of the entries inside it.
struct Scenario {
  std::string label;
  std::vector<EntryToWrite> entries;
};

// The last component is added after the loop, since no backslash follows it: "S\alsoEmpty" gives
// "S" and "alsoEmpty", and a path without a backslash gives one component.
std::vector<std::string> splitComponents(const std::string &path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (c == '\\') {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  parts.push_back(current);
  return parts;
}

// The field is zeroed before at most 35 bytes are copied, so a shorter name ends in zeros.
std::vector<OLEPathName> pathNames(const std::vector<std::string> &names) {
  std::vector<OLEPathName> path(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    std::memset(path[i].name, 0, sizeof path[i].name);
    std::memcpy(path[i].name, names[i].data(), std::min<size_t>(names[i].size(), 35));
  }
  return path;
}

// Every entry of a snapshot under the root, as full path -> (type, size).
void flatten(const OLETreeNode *node, const std::string &prefix,
             std::map<std::string, std::pair<uint32_t, uint32_t>> *out) {
  // The node passed in is not recorded itself, which keeps the root out of the result.
  for (uint32_t i = 0; i < node->childCount; ++i) {
    const OLETreeNode *child = node->children[i];
    // Top-level names get no leading backslash, so the keys have the same form as the paths the
    // entries were written with.
    std::string path = prefix.empty() ? child->name : prefix + "\\" + child->name;
    (*out)[path] = {child->type, child->size};
    flatten(child, path, out);
  }
}

// Every sector of the file has a FAT entry in use; every entry past the last sector is free.
void checkFatCoverage(const std::vector<uint8_t> &b) {
  // Gathers the FAT's sector numbers in order, the first 109 from the header and the rest from the
  // DIFAT chain, then walks the table entry by entry.
  const uint32_t fatCount = le32(b, 44);
  std::vector<int32_t> fatSectors;
  for (uint32_t i = 0; i < std::min<uint32_t>(fatCount, 109); ++i)
    fatSectors.push_back(sle32(b, 76 + 4 * i));
  int32_t difat = sle32(b, 68);
  // The chain is followed by the header's count of DIFAT sectors. Each holds 127 sector numbers,
  // and its last four bytes, at 508, name the next one.
  for (uint32_t k = 0; k < le32(b, 72); ++k) {
    for (int j = 0; j < 127 && fatSectors.size() < fatCount; ++j)
      fatSectors.push_back(sle32(b, sectorAt(difat) + 4 * j));
    difat = sle32(b, sectorAt(difat) + 508);
  }
  ASSERT_EQ(fatSectors.size(), fatCount);
  // The header fills the first 512 bytes and has no FAT entry. A file of 1536 bytes has sectors 0
  // and 1, so entries 0 and 1 must be in use and 2 to 127 free.
  const int64_t fileSectors = static_cast<int64_t>(b.size() / 512) - 1;
  int64_t index = 0;
  for (int32_t sector : fatSectors) {
    for (int j = 0; j < 128; ++j, ++index) {
      // The value -1 marks a free sector. Anything else counts as in use, including the 0 that
      // this writer gives its own FAT sectors.
      const int32_t entry = sle32(b, sectorAt(sector) + 4 * j);
      if (index < fileSectors)
        ASSERT_NE(entry, -1) << "sector " << index;
      else
        ASSERT_EQ(entry, -1) << "entry " << index;
    }
  }
}

class RoundTrip : public ::testing::TestWithParam<Scenario> {
protected:
  void SetUp() override { GetOLEInterface(&api); }
  OLEInterface api{};
};

// Writes the scenario once, then compares the same bytes through two independent ways of reading,
// so that a mistake shared by writer and read-mode writer still shows up in the reader.
TEST_P(RoundTrip, ReadsBackExactly) {
  const Scenario &s = GetParam();
  CountingHost host;
  FakeIo out;
  ASSERT_EQ(writeThroughInterface(api, host.host(), out, s.entries), 1);
  ASSERT_EQ(out.bytes().size() % 512, 0u);
  checkFatCoverage(out.bytes());

  // Maps keyed by path make the comparison independent of the order in which the directory tree is
  // walked. A storage is expected with size 0, as its data is empty.
  std::map<std::string, std::pair<uint32_t, uint32_t>> expected;
  for (const EntryToWrite &e : s.entries)
    expected[e.path] = {static_cast<uint32_t>(e.type), static_cast<uint32_t>(e.data.size())};

  // The reader: the whole tree, then every stream by its storage path.
  {
    // Kept apart from the snapshot's allocator, so that this one can be checked for leftovers
    // right after the close while the tree's blocks are still alive.
    CountingAllocator heap;
    FakeIo in(out.bytes());
    OLEDocument *doc = api.pOLEopen(in.io(), heap);
    ASSERT_NE(doc, nullptr);
    // The snapshot's blocks stay with their allocator, which releases them at its end.
    CountingAllocator snapshot;
    OLETreeNode *tree = nullptr;
    ASSERT_EQ(api.iOLEgetTree(doc, snapshot, &tree), 0);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->type, 5u);
    std::map<std::string, std::pair<uint32_t, uint32_t>> found;
    flatten(tree, "", &found);
    EXPECT_EQ(found, expected);

    for (const EntryToWrite &e : s.entries) {
      if (e.type != 2)
        continue;
      // The reader takes the storage path and the stream's name separately, so the last component
      // is split off.
      std::vector<std::string> parts = splitComponents(e.path);
      std::string name = parts.back();
      parts.pop_back();
      std::vector<OLEPathName> path = pathNames(parts);
      // A stream directly under the root has no storage path left and is opened with a null path
      // and a count of 0.
      ASSERT_EQ(api.iOLEopenStreamPath(doc, path.empty() ? nullptr : path.data(),
                                       static_cast<int32_t>(path.size()), name.c_str()),
                1)
          << e.path;
      // Ten bytes more than the stream holds: the returned count then shows that the read stops at
      // the stream's end, not at the end of the buffer.
      std::vector<uint8_t> got(e.data.size() + 10);
      EXPECT_EQ(api.lOLEread(doc, got.data(), static_cast<uint32_t>(got.size())),
                static_cast<int32_t>(e.data.size()))
          << e.path;
      got.resize(e.data.size());
      EXPECT_TRUE(got == e.data) << e.path;
      api.iOLEcloseStream(doc, name.c_str());
    }
    EXPECT_EQ(api.iOLEclose(doc), 1);
    EXPECT_TRUE(heap.allReturned());
  }

  // A read-mode writer opens every stream by its full path.
  {
    FakeIo in(out.bytes());
    OLEDocument *doc = api.pOLEopenWriter(in.io(), host.host(), OLE_WRITER_READ);
    ASSERT_NE(doc, nullptr);
    for (const EntryToWrite &e : s.entries) {
      if (e.type != 2)
        continue;
      // Success is 0 here, while the reader's call above answers 1.
      ASSERT_EQ(api.iOLEopenEntry(doc, e.path.c_str(), 0, 0), 0) << e.path;
      std::vector<uint8_t> got(e.data.size() + 1);
      EXPECT_EQ(api.lOLEread(doc, got.data(), static_cast<uint32_t>(got.size())),
                static_cast<int32_t>(e.data.size()))
          << e.path;
      got.resize(e.data.size());
      EXPECT_TRUE(got == e.data) << e.path;
      api.iOLEcloseStream(doc, nullptr);
    }
    EXPECT_EQ(api.iOLEclose(doc), 1);
  }
  // The host served both the writer that made the file and the read-mode writer, so this covers
  // the two of them.
  EXPECT_TRUE(host.allReturned());
}

std::vector<Scenario> scenarios() {
  std::vector<Scenario> all;
  all.push_back({"RootOnly", {}});
  all.push_back({"EmptyStreamsAndStorages",
                 {{"empty", 2, {}}, {"S", 1, {}}, {"S\\alsoEmpty", 2, {}}, {"T", 1, {}}}});
  {
    Scenario s{"Boundaries", {}};
    int seed = 1;
    // Sizes lie on both sides of a 64-byte mini sector, a 512-byte sector and the 4096-byte limit
    // from which a stream gets sectors of its own. 65536 bytes take 128 sectors, as many as one
    // FAT sector describes. Each stream has its own seed, so swapped data would be noticed.
    for (size_t n : {1, 63, 64, 65, 511, 512, 513, 4095, 4096, 4097, 8192, 65024, 65536, 65537})
      s.entries.push_back({"s" + std::to_string(n), 2, patternBytes(n, seed++)});
    all.push_back(s);
  }
  {
    Scenario s{"ManySmallStreams", {}};
    // Sizes run from 1 to 700 bytes, so all of them live in the mini stream. At one mini sector or
    // more each, 400 streams need more than three mini FAT sectors of 128 entries.
    for (int i = 0; i < 400; ++i)
      s.entries.push_back({"small" + std::to_string(i), 2,
                           patternBytes(static_cast<size_t>(1 + (i * 37) % 700), i)});
    all.push_back(s);
  }
  {
    Scenario s{"DeepNesting", {}};
    std::string path;
    for (int depth = 0; depth < 120; ++depth) {
      path += (path.empty() ? "" : "\\") + std::string("L") + std::to_string(depth);
      s.entries.push_back({path, 1, {}});
      // Every tenth level also gets a stream. Up to level 70 it has at most 3600 bytes and goes
      // into the mini stream; from level 80, with 4100 bytes, it gets its own sectors.
      if (depth % 10 == 0)
        s.entries.push_back({path + "\\data", 2, patternBytes(100 + depth * 50, depth)});
    }
    all.push_back(s);
  }
  {
    Scenario s{"MoreThanTwoThousandEntries", {}};
    for (int st = 0; st < 3; ++st) {
      std::string storage = "Storage" + std::to_string(st);
      s.entries.push_back({storage, 1, {}});
      // Three storages with 720 streams each make 2163 entries. Every fifth stream has 4100 bytes
      // and the others 1 to 89, so large and small ones alternate within a storage.
      for (int i = 0; i < 720; ++i)
        s.entries.push_back({storage + "\\e" + std::to_string(i), 2,
                             patternBytes(static_cast<size_t>(i % 5 == 0 ? 4100 : i % 90), i)});
    }
    all.push_back(s);
  }
  // The big stream fills 120 * 128 sectors and so needs 120 FAT sectors for itself. The header
  // lists 109, which forces a DIFAT sector.
  all.push_back({"MoreThanOneHundredNineFatSectors",
                 {{"big", 2, patternBytes(120 * 128 * 512, 99), 65536},
                  {"small", 2, patternBytes(3000, 98)}}});
  {
    Scenario s{"MixedCaseAndPunctuation", {}};
    // The characters [, _ and ` sort between the upper-case and lower-case letters, so their place
    // among the names depends on which way case is folded. Writer and readers must agree on it, or
    // a lookup takes the wrong branch.
    for (const char *n : {"_x", "ax", "AY", "[b", "`c", "Zz", "aB", "@1", "{z", "_", "a", "B",
                          "abc", "ABD", "x_y", "X[Y", "\xE9t\xE9"})
      s.entries.push_back({n, 2, patternBytes(std::strlen(n) * 10, n[0])});
    s.entries.push_back({"Dir", 1, {}});
    for (const char *n : {"_q", "aq", "Qa", "[q", "`q"})
      s.entries.push_back({std::string("Dir\\") + n, 2, patternBytes(5000, n[1])});
    all.push_back(s);
  }
  {
    // The name field of an entry holds 32 units including the terminator, so 31 characters is the
    // longest name. The second name is used both inside the storage and at the root, with
    // different sizes, so the path must tell them apart.
    const std::string s31(31, 'S');
    const std::string t31 = "abcdefghijklmnopqrstuvwxyz01234";
    all.push_back({"ThirtyOneCharacterNames",
                   {{s31, 1, {}},
                    {s31 + "\\" + t31, 2, patternBytes(5000, 31)},
                    {t31, 2, patternBytes(31, 32)}}});
  }
  // Some literals are split after the control byte because a hex escape takes in all hex digits
  // that follow: the D of Document and the C of CompObj would become part of the number.
  all.push_back({"ControlByteNames",
                 {{"\x05SummaryInformation", 2, patternBytes(400, 1)},
                  {"\x05"
                   "DocumentSummaryInformation",
                   2, patternBytes(300, 2)},
                  {"\x01"
                   "CompObj",
                   2, patternBytes(100, 3)},
                  {"ObjectPool", 1, {}},
                  {"ObjectPool\\_1234", 1, {}},
                  {"ObjectPool\\_1234\\\x03META", 2, patternBytes(9000, 4)},
                  {"ObjectPool\\_1234\\\x03PIC", 2, patternBytes(76, 5)},
                  {"ObjectPool\\_1234\\\x02OlePres000", 2, patternBytes(700, 6)},
                  {"WordDocument", 2, patternBytes(20000, 7)}}});
  // Lengths that are not multiples of the piece leave a short last one: 100003 is 14286 * 7 + 1,
  // and 50000 is 97 * 512 + 336.
  all.push_back({"DataInManyPieces",
                 {{"odd", 2, patternBytes(100003, 8), 7},
                  {"bytes", 2, patternBytes(3000, 9), 1},
                  {"blocks", 2, patternBytes(50000, 10), 512}}});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RoundTrip, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario> &info) {
                           return info.param.label;
                         });

} // namespace
} // namespace olet
