// Opening streams by name: at the root, anywhere, in a named storage, and picture streams.
#include "reader_fixture.h"

#include <algorithm>

namespace olet {
namespace {

class LookupTest : public ReaderTest {};

const std::string kMeta = "\x03META";
const std::string kPres = "\x02OlePres000";

// Root: Shared (storage) holding Name (storage); Other (storage) holding Name (stream, 30 bytes);
// Doc (stream). Entries in that index order.
CfbFile sharedNames() {
  CfbBuilder b;
  const int shared = b.addStorage(CfbBuilder::kRoot, "Shared");
  b.addStorage(shared, "Name");
  const int other = b.addStorage(CfbBuilder::kRoot, "Other");
  b.addStream(other, "Name", patternBytes(30, 1));
  b.addStream(CfbBuilder::kRoot, "Doc", patternBytes(500, 2));
  return b.build();
}

TEST_F(LookupTest, FindStreamLooksEverywhereOpenStreamAtTheRoot) {
  ASSERT_NE(open(sharedNames()), nullptr);
  ASSERT_EQ(api.iOLEfindStream(doc, "Name"), 1);
  EXPECT_EQ(readAll(), patternBytes(30, 1));
  // Not a child of the root; the scan then finds the storage first, which does not open.
  EXPECT_EQ(api.iOLEopenStream(doc, "Name"), 0);
  ASSERT_EQ(api.iOLEopenStream(doc, "Doc"), 1);
  EXPECT_EQ(api.lOLEtell(doc), 0);
  EXPECT_EQ(api.iOLEfindStream(doc, "Shared"), 0); // a storage
  EXPECT_EQ(api.iOLEfindStream(doc, nullptr), 0);
  EXPECT_EQ(api.iOLEopenStream(doc, nullptr), 0);
  EXPECT_EQ(api.iOLEopenStream(nullptr, "Doc"), 0);
}

TEST_F(LookupTest, SubStreamFindsTheStorageByNameAlone) {
  ASSERT_NE(open(sharedNames()), nullptr);
  ASSERT_EQ(api.iOLEopenSubStream(doc, "Name", "Other"), 1);
  EXPECT_EQ(readAll(), patternBytes(30, 1));
  EXPECT_EQ(api.iOLEopenSubStream(doc, "Name", "Missing"), 0);
  EXPECT_EQ(api.iOLEopenSubStream(doc, "Name", "Doc"), 0);  // a stream has no children
  ASSERT_EQ(api.iOLEopenSubStream(doc, "Doc", nullptr), 1); // as iOLEopenStream
  EXPECT_EQ(readAll(), patternBytes(500, 2));
}

TEST_F(LookupTest, TheRootIsTheFirstRootTypedEntry) {
  CfbBuilder b;
  b.setTree(Tree::Explicit);
  DirEntry decoy; // index 1 holds what looks like a root's name but is a storage
  decoy.name = "Decoy";
  decoy.type = cfb::kTypeStorage;
  b.addEntry(decoy);
  DirEntry s;
  s.name = "Inside";
  const int inside = b.addEntry(s, -1, patternBytes(40, 3));
  b.entry(CfbBuilder::kRoot).type = cfb::kTypeStorage; // entry 0 is not the root
  b.entry(CfbBuilder::kRoot).name = "Zero";
  b.entry(1).type = cfb::kTypeRoot;
  b.entry(1).child = inside;
  CfbFile f = b.build();
  // Entry 1 is now the type-5 entry; its start sector is the container's.
  f.setDirField(1, cfb::kDirStartSector, CfbImage::u(f.layout().container.at(0)));
  f.setDirField(1, cfb::kDirSizeLow, 64);
  f.setDirField(0, cfb::kDirStartSector, CfbImage::u(-2));
  ASSERT_NE(open(f), nullptr);
  ASSERT_EQ(api.iOLEopenStream(doc, "Inside"), 1);
  EXPECT_EQ(readAll(), patternBytes(40, 3));
}

CfbFile pictures() {
  CfbBuilder b;
  b.addStream(CfbBuilder::kRoot, "WordDocument", patternBytes(2000, 1));
  const int pool = b.addStorage(CfbBuilder::kRoot, "ObjectPool");
  const int seven = b.addStorage(pool, "_7");
  b.addStream(seven, kMeta, patternBytes(300, 2));
  const int eight = b.addStorage(pool, "_8");
  b.addStream(eight, "\x03PIC", patternBytes(76, 3));
  b.addStorage(pool, "_9");
  return b.build();
}

TEST_F(LookupTest, OpenPictureReturnsTheSizeOfWhatItExamined) {
  ASSERT_NE(open(pictures()), nullptr);
  EXPECT_EQ(api.lOLEopenPicture(doc, "_9", 3), 0); // no META anywhere reached: fresh size 0
  EXPECT_EQ(api.lOLEopenPicture(doc, "_7", 3), 300);
  EXPECT_EQ(api.lOLEtell(doc), 0);
  EXPECT_EQ(readAll(), patternBytes(300, 2));
  // _8 has children but no META: the scan opens the one _7 holds.
  EXPECT_EQ(api.lOLEopenPicture(doc, "_8", 3), 300);
  api.iOLEcloseStream(doc, nullptr);
  ASSERT_EQ(api.iOLEopenStream(doc, "WordDocument"), 1);
  api.iOLEcloseStream(doc, nullptr);
  EXPECT_EQ(api.lOLEopenPicture(doc, "Missing", 3), 2000); // nothing examined: kept
  EXPECT_EQ(api.lOLEopenPicture(nullptr, "_7", 3), 0);
}

// The presentation stream is found along the right links of a storage's child only.
TEST_F(LookupTest, PresentationLookupFollowsRightLinks) {
  struct Case {
    std::vector<std::string> chain; // names along the right links from the child
    bool opens;
  };
  const Case cases[] = {
      {{"aaa", kPres, "zzz"}, true}, {{kPres}, true}, // the child itself, whatever its right link
      {{"aaa", kPres}, true},                         // the last of the chain
      {{"aaa", "bbb"}, false},       {{}, false},
  };
  for (const Case &c : cases) {
    CfbBuilder b;
    b.setTree(Tree::Explicit);
    const int obj = b.addEntry([] {
      DirEntry e;
      e.name = "Obj";
      e.type = cfb::kTypeStorage;
      return e;
    }());
    b.entry(CfbBuilder::kRoot).child = obj;
    int previous = -1;
    for (size_t i = 0; i < c.chain.size(); ++i) {
      DirEntry e;
      e.name = c.chain[i];
      const int index = b.addEntry(e, -1, patternBytes(10 + i, static_cast<uint32_t>(i)));
      if (previous < 0)
        b.entry(obj).child = index;
      else
        b.entry(previous).right = index;
      previous = index;
    }
    ASSERT_NE(open(b.build()), nullptr);
    const int32_t size = api.lOLEopenPicture(doc, "Obj", 5);
    EXPECT_EQ(doc->stream.chainLow != nullptr, c.opens);
    if (c.opens) {
      const auto at = std::find(c.chain.begin(), c.chain.end(), kPres) - c.chain.begin();
      EXPECT_EQ(size, 10 + static_cast<int32_t>(at));
    }
  }
}

} // namespace
} // namespace olet
