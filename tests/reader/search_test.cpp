// Finding names in child trees, resolving storage paths, entry types and opening by path.
#include "reader_fixture.h"

namespace olet {
namespace {

class SearchTest : public ReaderTest {};

// Root children aa (top) and BB under it; `bbRight` hangs BB where capital folding puts it (AA
// before BB: right), otherwise where a byte-wise order puts it (BB before aa: left).
CfbFile aaAndBB(bool bbRight) {
  CfbBuilder b;
  b.setTree(Tree::Explicit);
  DirEntry aa;
  aa.name = "aa";
  const int a = b.addEntry(aa, -1, patternBytes(10, 1));
  DirEntry bb;
  bb.name = "BB";
  const int c = b.addEntry(bb, -1, patternBytes(20, 2));
  b.entry(CfbBuilder::kRoot).child = a;
  (bbRight ? b.entry(a).right : b.entry(a).left) = c;
  return b.build();
}

TEST_F(SearchTest, DescendsAsWritersOrderNamesAndWalksTreesOrderedOtherwise) {
  for (const bool bbRight : {true, false}) {
    SCOPED_TRACE(bbRight);
    ASSERT_NE(open(aaAndBB(bbRight)), nullptr);
    EXPECT_EQ(iOLEchildByName(doc, "BB", 0), 2);
    EXPECT_EQ(iOLEsearchDir(doc, "BB", 0), 2);
    EXPECT_EQ(api.iOLEentryType(doc, nullptr, 0, "BB"), cfb::kTypeStream);
    EXPECT_EQ(api.iOLEentryType(doc, nullptr, 0, "bb"), 0); // found only by its exact bytes
    ASSERT_EQ(api.iOLEopenStreamPath(doc, nullptr, 0, "BB"), 1);
    EXPECT_EQ(readAll(), patternBytes(20, 2));
  }
}

// Pool (storage) holds _7 (storage) and Data (stream); Other (storage) holds X (stream); Stream
// is a stream at the root.
CfbFile pools() {
  CfbBuilder b;
  const int pool = b.addStorage(CfbBuilder::kRoot, "Pool");
  b.addStorage(pool, "_7");
  b.addStream(pool, "Data", patternBytes(300, 3));
  const int other = b.addStorage(CfbBuilder::kRoot, "Other");
  b.addStream(other, "X", patternBytes(40, 4));
  b.addStream(CfbBuilder::kRoot, "Stream", patternBytes(50, 5));
  b.addStorage(CfbBuilder::kRoot, "Empty");
  return b.build();
}

TEST_F(SearchTest, SearchDirScansTheDirectoryOnlyAfterTheTreeMisses) {
  ASSERT_NE(open(pools()), nullptr);
  const int16_t other = iOLEchildByName(doc, "Other", 0);
  const int16_t x = iOLEchildByName(doc, "X", other);
  ASSERT_GT(x, 0);
  EXPECT_EQ(iOLEsearchDir(doc, "X", 0), x); // not a child of the root: found by the scan
  EXPECT_EQ(iOLEchildByName(doc, "X", 0), -1);
  EXPECT_EQ(api.iOLEentryType(doc, nullptr, 0, "X"), 0);
  EXPECT_EQ(api.iOLEopenStreamPath(doc, nullptr, 0, "X"), 0);
  EXPECT_EQ(iOLEsearchDir(doc, "Nowhere", 0), doc->file.dirEntryCount);
  // A storage without children is not scanned.
  const int16_t empty = iOLEchildByName(doc, "Empty", 0);
  EXPECT_EQ(iOLEsearchDir(doc, "X", empty), -1);
  EXPECT_EQ(iOLEsearchDir(doc, "X", -1), -1);
  EXPECT_EQ(iOLEsearchDir(doc, "X", static_cast<int16_t>(doc->file.dirEntryCount)), -1);
}

TEST_F(SearchTest, ALinkOutOfRangeIsRecordedAsCorruption) {
  CfbFile f = aaAndBB(true);
  f.setDirField(1, cfb::kDirRight, CfbImage::u(-5));
  ASSERT_NE(open(f), nullptr);
  EXPECT_EQ(doc->lastError, 0);
  EXPECT_EQ(iOLEsearchDir(doc, "BB", 0), -1);
  EXPECT_EQ(doc->lastError, OLEERR_CORRUPT);
  // The plain descent treats it as absent and the walk finds nothing behind it either.
  EXPECT_EQ(iOLEchildByName(doc, "BB", 0), -1);
}

TEST_F(SearchTest, EveryDescentEndsOnACycle) {
  CfbFile f = aaAndBB(true);
  f.setDirField(2, cfb::kDirRight, 1); // BB -> aa -> BB ...
  f.setDirField(2, cfb::kDirLeft, 1);
  ASSERT_NE(open(f), nullptr);
  EXPECT_EQ(iOLEchildByName(doc, "ZZ", 0), -1);
  EXPECT_EQ(iOLEsearchDir(doc, "ZZ", 0), doc->file.dirEntryCount);
  EXPECT_EQ(iOLEchildByName(doc, "BB", 0), 2);
}

TEST_F(SearchTest, ResolvesPathsAndAnswersEntryTypes) {
  ASSERT_NE(open(pools()), nullptr);
  struct Case {
    std::vector<std::string> path;
    int32_t depth;
    const char *name;
    int32_t type;
  };
  const Case cases[] = {
      {{"Pool"}, 1, "_7", cfb::kTypeStorage},
      {{"Pool"}, 1, "Data", cfb::kTypeStream},
      {{"Root Entry", "Pool"}, 2, "_7", 0}, // the path is ignored: _7 is looked for at the root
      {{"Root Entry", "Pool"}, 2, "Pool", cfb::kTypeStorage},
      {{}, 0, "", cfb::kTypeRoot},
      {{"Pool"}, 1, "", 0},
      {{"Stream"}, 1, "_7", 0}, // a stream is not a storage on a path
      {{"Nowhere"}, 1, "_7", 0},
      {{"Pool", "_7"}, 2, "Data", 0},
      {{"Other"}, 1, "X", cfb::kTypeStream},
      {{"Other"}, 0, "Pool", cfb::kTypeStorage}, // depth 0 ignores the path
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = pathOf(c.path);
    EXPECT_EQ(api.iOLEentryType(doc, c.path.empty() ? nullptr : path.data(), c.depth, c.name),
              c.type);
  }
  EXPECT_EQ(api.iOLEentryType(doc, nullptr, 0, nullptr), 0);
  // A component of exactly 36 bytes without a terminator is read as 36 characters.
  OLEPathName unterminated;
  std::memset(unterminated.name, 'P', sizeof unterminated.name);
  EXPECT_EQ(api.iOLEentryType(doc, &unterminated, 1, "_7"), 0);
}

TEST_F(SearchTest, OpensStreamsByPathOnly) {
  ASSERT_NE(open(pools()), nullptr);
  const auto pool = pathOf({"Pool"});
  EXPECT_EQ(api.iOLEopenStreamPath(doc, pool.data(), 1, "_7"), 0); // a storage
  EXPECT_EQ(api.iOLEopenStreamPath(doc, pool.data(), 1, nullptr), 0);
  ASSERT_EQ(api.iOLEopenStreamPath(doc, pool.data(), 1, "Data"), 1);
  EXPECT_EQ(api.lOLEtell(doc), 0);
  EXPECT_EQ(readAll(), patternBytes(300, 3));
  const auto other = pathOf({"Root Entry", "Other"});
  ASSERT_EQ(api.iOLEopenStreamPath(doc, other.data(), 2, "Stream"), 1);
  EXPECT_EQ(readAll(), patternBytes(50, 5));
}

// Real writers hang thousands of siblings off each other's right link: finding, listing and
// snapshotting them must not depend on a deep call stack.
TEST_F(SearchTest, FindsEveryEntryOfAListShapedTree) {
  CfbBuilder b;
  b.setTree(Tree::RightChain);
  const int n = 5000;
  for (int i = 0; i < n; ++i)
    b.addStream(CfbBuilder::kRoot, "s" + std::to_string(i), patternBytes(8, i));
  ASSERT_NE(open(b.build()), nullptr);
  for (const int i : {0, 1, 2500, n - 1}) {
    const std::string name = "s" + std::to_string(i);
    ASSERT_EQ(api.iOLEopenStream(doc, name.c_str()), 1) << name;
    EXPECT_EQ(readAll(), patternBytes(8, i));
  }
}

} // namespace
} // namespace olet
