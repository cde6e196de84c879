// The extended interface through its table: full names from every plane, stored metadata, open
// by index, lookups in the format's name order and listings, on the contexts of the 22 slots.
#include "lmolefio.h"
#include "lmolefio_ext.h"
#include "support/cfb_image.h"
#include "support/counting_allocator.h"
#include "support/counting_host.h"
#include "support/fake_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace olet {
namespace {

std::vector<uint16_t> unitsOf(const std::u16string &text) {
  return std::vector<uint16_t>(text.begin(), text.end());
}

// A stream or storage entry whose name is given as UTF-16 units (the 0 unit is added).
DirEntry named(const std::vector<uint16_t> &units, uint8_t type = cfb::kTypeStream) {
  DirEntry e;
  e.units = units;
  // The 0 unit becomes part of the stored name, so {'a', 'b'} is held as three units. A test that
  // needs another stored length sets nameLength on the entry after this call.
  e.units.push_back(0);
  e.type = type;
  // A storage has no data of its own to point at, so its start is 0; an entry of another type
  // keeps the default of DirEntry.
  if (type == cfb::kTypeStorage)
    e.start = 0;
  return e;
}

std::vector<uint8_t> bytesOf(const std::string &s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Holds one reading context at a time, together with the bytes it reads and the allocator it takes
// its blocks from. Tests build an image, pass it to open() and then use doc through both tables;
// the helpers work on whatever doc is at that moment.
class ExtTest : public ::testing::Test {
protected:
  void SetUp() override {
    GetOLEInterface(&api);
    // A shorter fill would leave slots at the end of ext unset. The fatal check stops the test
    // before it can call through one of them.
    ASSERT_EQ(GetOLEExtInterface(&ext, sizeof ext), static_cast<int32_t>(sizeof ext));
  }
  void TearDown() override {
    // The context must go before the count is checked, since an open one still holds blocks of the
    // heap.
    close();
    EXPECT_TRUE(heap.allReturned());
  }
  // Replaces the current context and returns the new one, or null when the open fails; the callers
  // assert on that. The context stays owned by the fixture, so a test doesn't close it itself.
  OLEDocument *open(const CfbImage &image) {
    // The old context reads through the old FakeIo, which the next line destroys, so the close has
    // to come first.
    close();
    io = std::make_unique<FakeIo>(image.bytes());
    doc = api.pOLEopen(io->io(), heap);
    return doc;
  }
  void close() {
    if (doc != nullptr) {
      EXPECT_EQ(api.iOLEclose(doc), 1);
    }
    // Reset even when nothing was open, so that a second close(), such as the one in TearDown,
    // does nothing.
    doc = nullptr;
  }
  // Reads one entry of doc. A failed call is reported but doesn't end the test, and the caller
  // then gets the 0x5A filling back.
  OLEEntryInfo info(int32_t index) {
    OLEEntryInfo out;
    // The filling makes a field that the call leaves unwritten stand out: a reserved field that
    // should read 0 would read 0x5A5A5A5A or the like.
    std::memset(&out, 0x5A, sizeof out);
    EXPECT_EQ(ext.iOLEextEntryInfo(doc, index, &out), 0) << "entry " << index;
    return out;
  }
  // Reads from the current position of the open stream to its end. 5000 bytes from the start take
  // five full reads and a sixth that returns 0. A negative result ends the loop in the same way,
  // so an error shows only as missing bytes in the caller's comparison.
  std::vector<uint8_t> readOpenStream() {
    std::vector<uint8_t> out;
    uint8_t buffer[1000];
    for (int32_t n; (n = api.lOLEread(doc, buffer, sizeof buffer)) > 0;)
      out.insert(out.end(), buffer, buffer + n);
    return out;
  }
  // Puts index and status into one number for the tests: the index when the lookup succeeds,
  // otherwise the status negated. The root is index 0, so 0 is a find and not a failure.
  int32_t find(std::vector<const char *> names) {
    // No entry has this index, so a call that reports success without storing one is noticed.
    int32_t index = -99;
    const int32_t status =
        ext.iOLEextFindPath(doc, names.data(), static_cast<int32_t>(names.size()), &index);
    return status == 0 ? index : -status;
  }
  // Lists in two steps, as a host would: a call with no array and room for 0 to learn the count,
  // then a call with an array of that size.
  std::vector<int32_t> children(int32_t storage) {
    int32_t count = -1;
    EXPECT_EQ(ext.iOLEextListChildren(doc, storage, nullptr, 0, &count), 0);
    // A count of -1, left when the first call stores nothing, must not turn into a huge size_t, so
    // it becomes an empty array.
    std::vector<int32_t> out(static_cast<size_t>(count > 0 ? count : 0));
    int32_t again = -1;
    EXPECT_EQ(ext.iOLEextListChildren(doc, storage, out.data(), count, &again), 0);
    // The count is the number of children, whether or not an array was given to receive them.
    EXPECT_EQ(again, count);
    return out;
  }

  OLEInterface api;
  OLEExtInterface ext;
  // Serves the reading contexts; TearDown expects each block back once doc is closed.
  CountingAllocator heap;
  // The open context reads through this object, so it's replaced only after close().
  std::unique_ptr<FakeIo> io;
  // Null whenever no context is open; close() relies on it.
  OLEDocument *doc = nullptr;
};

// ---- the table ---------------------------------------------------------------------------------

TEST(ExtTable, FillsWholeSlotsUpToTheSmallerOfBothSizes) {
  // A complete table, used below as the reference for the partly filled ones.
  OLEExtInterface full;
  ASSERT_EQ(GetOLEExtInterface(&full, sizeof full), static_cast<int32_t>(sizeof full));
  const size_t slot = sizeof(void *);
  struct Case {
    uint32_t size;
    int32_t filled;
  } cases[] = {
      {static_cast<uint32_t>(slot), static_cast<int32_t>(slot)},
      {static_cast<uint32_t>(2 * slot + 3), static_cast<int32_t>(2 * slot)}, // whole slots only
      {static_cast<uint32_t>(sizeof full), static_cast<int32_t>(sizeof full)},
      {static_cast<uint32_t>(sizeof full + 5 * slot),
       static_cast<int32_t>(sizeof full)}, // newer host
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    // The buffer runs 8 slots past the full table, more than the largest size claimed below, which
    // is 5 slots past it. A fill that trusted the claimed size would therefore write inside the
    // buffer and be seen among the 0xEE bytes.
    std::vector<uint8_t> table(sizeof full + 8 * slot, 0xEE);
    EXPECT_EQ(GetOLEExtInterface(reinterpret_cast<OLEExtInterface *>(table.data()), c.size),
              c.filled);
    EXPECT_EQ(std::memcmp(table.data(), &full, static_cast<size_t>(c.filled)), 0);
    // Starts at the count returned and not at the size asked for. With 2 * slot + 3 asked, the 3
    // bytes left over must be untouched as well.
    for (size_t i = static_cast<size_t>(c.filled); i < table.size(); ++i)
      ASSERT_EQ(table[i], 0xEE) << "byte " << i << " past the filled slots was written";
  }
  EXPECT_EQ(GetOLEExtInterface(nullptr, sizeof full), -1);
  // One byte short of a single slot: nothing whole fits, and the answer is -1 and not a count of
  // 0.
  EXPECT_EQ(GetOLEExtInterface(&full, static_cast<uint32_t>(slot - 1)), -1);
  EXPECT_TRUE(OLE_EXT_HAS_SLOT(static_cast<int32_t>(sizeof full), iOLEextCompareNames));
  // The macro takes the count that the fill returned. With two slots filled, iOLEextEntryInfo is
  // still inside and iOLEextOpenStream is the first one outside.
  EXPECT_FALSE(OLE_EXT_HAS_SLOT(static_cast<int32_t>(2 * slot), iOLEextOpenStream));
  EXPECT_TRUE(OLE_EXT_HAS_SLOT(static_cast<int32_t>(2 * slot), iOLEextEntryInfo));
  // -1 is what a refused fill returns. It has to count as no slots at all, although it would be a
  // very large size if taken as unsigned.
  EXPECT_FALSE(OLE_EXT_HAS_SLOT(-1, iOLEextEntryCount));
}

TEST_F(ExtTest, NullAndOutOfRangeArgumentsAreRefused) {
  CfbBuilder b;
  // With the root at 0 and this stream at 1, index 2 is the first one out of range below.
  b.addStream(CfbBuilder::kRoot, "A", std::string("a"));
  ASSERT_NE(open(b.build()), nullptr);
  OLEEntryInfo out;
  int32_t index = 0, count = 0;
  const char *none[] = {nullptr};
  EXPECT_EQ(ext.iOLEextEntryCount(nullptr), -1);
  EXPECT_EQ(ext.iOLEextEntryInfo(nullptr, 0, &out), OLEERR_BADARG);
  EXPECT_EQ(ext.iOLEextEntryInfo(doc, 0, nullptr), OLEERR_BADARG);
  EXPECT_EQ(ext.iOLEextEntryInfo(doc, 2, &out), OLEERR_BADARG);
  EXPECT_EQ(ext.iOLEextEntryInfo(doc, -1, &out), OLEERR_BADARG);
  // This slot answers like the open calls of the 22 slots, with 1 for opened and 0 for refused, so
  // bad arguments give 0 here and not OLEERR_BADARG.
  EXPECT_EQ(ext.iOLEextOpenStream(nullptr, 1), 0);
  EXPECT_EQ(ext.iOLEextOpenStream(doc, 2), 0);
  EXPECT_EQ(ext.iOLEextOpenStream(doc, 0), 0); // the root is no stream
  EXPECT_EQ(ext.iOLEextFindChild(doc, 0, nullptr, &index), OLEERR_BADARG);
  EXPECT_EQ(ext.iOLEextFindChild(doc, 0, "A", nullptr), OLEERR_BADARG);
  EXPECT_EQ(ext.iOLEextFindChild(doc, 7, "A", &index), OLEERR_BADARG);
  EXPECT_EQ(ext.iOLEextFindChild(nullptr, 0, "A", &index), OLEERR_BADARG);
  // A null array is refused because the count says 1. With a count of 0 there is no name to read,
  // and the lookup gives the root.
  EXPECT_EQ(ext.iOLEextFindPath(doc, nullptr, 1, &index), OLEERR_BADARG);
  EXPECT_EQ(ext.iOLEextFindPath(doc, none, 1, &index), OLEERR_BADARG);
  EXPECT_EQ(ext.iOLEextFindPath(doc, nullptr, -1, &index), OLEERR_BADARG);
  EXPECT_EQ(ext.iOLEextListChildren(doc, 0, nullptr, 0, nullptr), OLEERR_BADARG);
  // A null array goes only with room for 0, the form that asks for the count alone.
  EXPECT_EQ(ext.iOLEextListChildren(doc, 0, nullptr, 1, &count), OLEERR_BADARG);
  EXPECT_EQ(ext.iOLEextListChildren(doc, 0, &index, -1, &count), OLEERR_BADARG);
  EXPECT_EQ(ext.iOLEextListChildren(doc, 5, &index, 1, &count), OLEERR_BADARG);
}

// ---- names from every plane -------------------------------------------------------------------

struct NameCase {
  // Labels the case in failure messages and is also the content of its stream, so reading the
  // stream back shows which entry was opened.
  const char *what;
  // The name without its 0 unit, which named() adds.
  std::vector<uint16_t> units;
  // The UTF-8 that the entry info must give. Null means that only the length is checked.
  const char *utf8;
};

// A proper pair becomes one 4-byte character: D83D DE00 is U+1F600, or F0 9F 98 80. A surrogate on
// its own takes the 3-byte form, so D800 becomes ED A0 80, and the name can be turned back into
// the same units. The literal for the lone high surrogate is split before "b" because a hex escape
// takes in every hex digit that follows it.
std::vector<NameCase> nameCases() {
  return {
      {"ASCII with a control byte", unitsOf(u"\x05SummaryInformation"), "\x05SummaryInformation"},
      {"Latin-1", unitsOf(u"\u00E9t\u00E9"), "\xC3\xA9t\xC3\xA9"},
      {"Cyrillic", unitsOf(u"\u0414\u043E\u043A\u0443\u043C\u0435\u043D\u0442"),
       "\xD0\x94\xD0\xBE\xD0\xBA\xD1\x83\xD0\xBC\xD0\xB5\xD0\xBD\xD1\x82"},
      {"CJK", unitsOf(u"\u6587\u6863"), "\xE6\x96\x87\xE6\xA1\xA3"},
      // Installer tables: names packed into U+3800..U+4840. U+3800's low byte is 0, which cuts
      // the 8-bit name to nothing.
      {"installer U+3800", {0x3800, 0x4100, 0x4840}, "\xE3\xA0\x80\xE4\x84\x80\xE4\xA1\x80"},
      {"installer",
       {0x4840, 0x3F7F, 0x4164, 0x422F},
       "\xE4\xA1\x80\xE3\xBD\xBF\xE4\x85\xA4\xE4\x88\xAF"},
      {"astral pair", {0xD83D, 0xDE00, 'x'}, "\xF0\x9F\x98\x80x"},
      {"lone high surrogate",
       {'a', 0xD800, 'b'},
       "a\xED\xA0\x80"
       "b"},
      {"lone low surrogate", {0xDFFF}, "\xED\xBF\xBF"},
      {"reversed pair", {0xDC00, 0xD800}, "\xED\xB0\x80\xED\xA0\x80"},
      {"31 units", std::vector<uint16_t>(31, 0x4E00), nullptr},
  };
}

// Takes each name through a full circle in both byte orders: stored units to UTF-8, that UTF-8
// back to the entry's index, and the index to the stream with the expected content.
TEST_F(ExtTest, EntryInfoGivesTheFullNameInUtf8AndTheRawUnits) {
  for (const ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
    SCOPED_TRACE(order == ByteOrder::Little ? "little-endian" : "big-endian");
    CfbBuilder b(9, order);
    // The names are linked in the order of the table, which isn't the format's order. Entry i of
    // the table therefore has directory index i + 1, after the root.
    b.setTree(Tree::RightChainAsGiven);
    const std::vector<NameCase> cases = nameCases();
    for (const NameCase &c : cases)
      b.addEntry(named(c.units), CfbBuilder::kRoot, bytesOf(c.what));
    ASSERT_NE(open(b.build()), nullptr);
    ASSERT_EQ(ext.iOLEextEntryCount(doc), static_cast<int32_t>(cases.size()) + 1);
    EXPECT_STREQ(info(0).name, "Root Entry");
    for (size_t i = 0; i < cases.size(); ++i) {
      const NameCase &c = cases[i];
      SCOPED_TRACE(c.what);
      const int32_t index = static_cast<int32_t>(i) + 1;
      const OLEEntryInfo e = info(index);
      ASSERT_EQ(e.nameUnitCount, c.units.size());
      EXPECT_EQ(std::vector<uint16_t>(e.nameUnits, e.nameUnits + e.nameUnitCount), c.units);
      // The stored length is in bytes and counts the 0 unit: 31 units give 64, which is the whole
      // name field.
      EXPECT_EQ(e.nameLength, 2 * (c.units.size() + 1));
      // The case without a literal is 31 times U+4E00, which takes 3 bytes in UTF-8, so the name
      // is 93 bytes long.
      if (c.utf8 != nullptr)
        EXPECT_STREQ(e.name, c.utf8);
      else
        EXPECT_EQ(std::strlen(e.name), 3 * c.units.size());
      // The UTF-8 name finds the entry again, and the stream it opens is this one.
      int32_t found = -1;
      EXPECT_EQ(ext.iOLEextFindChild(doc, 0, e.name, &found), 0);
      EXPECT_EQ(found, index);
      ASSERT_EQ(ext.iOLEextOpenStream(doc, index), 1);
      EXPECT_EQ(readOpenStream(), bytesOf(c.what));
      EXPECT_EQ(api.iOLEcloseStream(doc, nullptr), 1);
    }
  }
}

// Sets fields to values that a reader might drop or correct, and expects the entry info to hand
// them out unchanged.
TEST_F(ExtTest, EntryInfoGivesEveryStoredFieldAsStored) {
  CfbBuilder b(12); // version 4: the size's high half is part of the size
  const int storage = b.addStorage(CfbBuilder::kRoot, "Storage");
  const int stream = b.addStream(storage, "Stream", std::string(5000, 's'));
  DirEntry &s = b.entry(storage);
  for (int i = 0; i < 16; ++i)
    s.clsid[i] = static_cast<uint8_t>(0xF0 + i);
  s.stateBits = 0x80000001u;
  s.creationTime = 0x01D9'0102'0304'0506ull;
  s.modifiedTime = 0x01DA'AABB'CCDD'EEFFull;
  s.sizeLow = 77; // a storage's stored size and start, which the 22 slots never show
  s.start = 12345;
  b.keepStartAndSize(storage);
  b.entry(stream).modifiedTime = 1;
  CfbFile file = b.build();
  // Patched into the finished file. The entry now claims 2 * 2^32 + 5000 = 8589939592 bytes, far
  // more than the file holds, which does no harm here because the stream is never opened.
  file.setDirField(stream, cfb::kDirSizeHigh, 2);
  ASSERT_NE(open(file), nullptr);

  const OLEEntryInfo st = info(storage);
  EXPECT_STREQ(st.name, "Storage");
  EXPECT_EQ(st.type, static_cast<uint32_t>(OLE_TYPE_STORAGE));
  // The builder chooses the colour and the sibling links, so the expected values are read from the
  // file's own bytes.
  EXPECT_EQ(st.color, file.get8(file.dirEntryOffset(storage) + cfb::kDirColor));
  EXPECT_EQ(st.left,
            static_cast<int32_t>(file.get32(file.dirEntryOffset(storage) + cfb::kDirLeft)));
  EXPECT_EQ(st.child, stream);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(st.clsid[i], 0xF0 + i);
  EXPECT_EQ(st.stateBits, 0x80000001u);
  EXPECT_EQ(st.creationTime, 0x01D9'0102'0304'0506ull);
  EXPECT_EQ(st.modifiedTime, 0x01DA'AABB'CCDD'EEFFull);
  EXPECT_EQ(st.size, 77u);
  EXPECT_EQ(st.startSector, 12345);
  // info() filled the struct with 0x5A, so zeros here show that the call wrote the reserved
  // fields.
  EXPECT_EQ(st.reserved0 | st.reserved1 | st.reserved2, 0u);

  const OLEEntryInfo sm = info(stream);
  EXPECT_EQ(sm.size, (2ull << 32) | 5000u);
  EXPECT_EQ(sm.startSector, file.chain(stream).at(0));
  EXPECT_EQ(sm.creationTime, 0u);
  EXPECT_EQ(sm.modifiedTime, 1u);
  // -1 is the value for no link: the stream is the only child of its storage and has no children
  // itself.
  EXPECT_EQ(sm.left, -1);
  EXPECT_EQ(sm.right, -1);
  EXPECT_EQ(sm.child, -1);
  const OLEEntryInfo root = info(0);
  EXPECT_EQ(root.type, static_cast<uint32_t>(OLE_TYPE_ROOT));
  EXPECT_EQ(root.child, storage);
}

TEST_F(ExtTest, NamesAreCutAsTheFormatEndsThemAndStoredLinksStayAsStored) {
  CfbBuilder b;
  b.setTree(Tree::Explicit);
  // Stored as a, b, 0, c, 0. The UTF-8 name ends at the first 0 unit, while nameUnits still gives
  // the 'c' behind it.
  DirEntry early = named({'a', 'b', 0, 'c'}); // a 0 unit inside the stored length
  const int cut = b.addEntry(early, -1, bytesOf("cut"));
  DirEntry longLength = named(unitsOf(u"long"));
  longLength.nameLength = 65; // past the 64-byte field: the field's 32 units are the bound
  const int big = b.addEntry(longLength, -1, bytesOf("big"));
  DirEntry shortLength = named(unitsOf(u"abcdef"));
  shortLength.nameLength = 6; // 3 units, no room for the 0 unit
  const int brief = b.addEntry(shortLength, -1, bytesOf("brief"));
  // The links form a chain to the right: cut, then big, then brief. An in-order walk gives them in
  // that sequence.
  b.entry(0).child = cut;
  b.entry(cut).right = big;
  b.entry(big).right = brief;
  b.entry(brief).left = 40; // out of range: the 22-slot reader cuts it, the info keeps it
  CfbFile file = b.build();
  ASSERT_NE(open(file), nullptr);
  EXPECT_STREQ(info(cut).name, "ab");
  EXPECT_EQ(info(cut).nameUnits[3], 'c');
  EXPECT_STREQ(info(big).name, "long");
  EXPECT_EQ(info(big).nameLength, 65u);
  EXPECT_STREQ(info(brief).name, "abc");
  EXPECT_EQ(info(brief).left, 40);
  // There are four entries, so the left link 40 leads nowhere. The walk skips it and still lists
  // brief.
  EXPECT_EQ(children(0), (std::vector<int32_t>{cut, big, brief}));
}

// ---- open by index -----------------------------------------------------------------------------

TEST_F(ExtTest, OpenByIndexReachesStreamsWhose8BitNamesCollideOrAreCut) {
  CfbBuilder b;
  b.setTree(Tree::RightChainAsGiven);
  // U+0141 keeps its low byte 0x41 in the 8-bit view: both read as "A".
  const int plain = b.addStream(CfbBuilder::kRoot, "A", std::string("plain A"));
  const int polish = b.addEntry(named({0x0141}), CfbBuilder::kRoot, bytesOf("L with stroke"));
  // At 5000 bytes it's past the 4096-byte limit of the mini stream, so opening by index is tried
  // on both ways of storing a stream.
  const int installer = b.addEntry(named({0x3800, 0x4100}), CfbBuilder::kRoot,
                                   std::vector<uint8_t>(5000, 0x38)); // a regular stream
  ASSERT_NE(open(b.build()), nullptr);
  const struct {
    int index;
    std::vector<uint8_t> bytes;
  } cases[] = {{plain, bytesOf("plain A")},
               {polish, bytesOf("L with stroke")},
               {installer, std::vector<uint8_t>(5000, 0x38)}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.index);
    ASSERT_EQ(ext.iOLEextOpenStream(doc, c.index), 1);
    // Opening by index starts at position 0, also right after another stream was read to its end
    // in the round before.
    EXPECT_EQ(api.lOLEtell(doc), 0);
    EXPECT_EQ(readOpenStream(), c.bytes);
    // The 22 slots work on the stream opened by index.
    EXPECT_EQ(api.lOLEseek(doc, 2, 0), 2);
    uint8_t two[2];
    EXPECT_EQ(api.lOLEread(doc, two, 2), 2);
    EXPECT_EQ(two[0], c.bytes[2]);
    OLEStreamIo *wrapper = api.pOLEstreamIo(doc);
    ASSERT_NE(wrapper, nullptr);
    // Freeing the wrapper gives back the I/O object that the context was opened with. It's freed
    // while its stream is still open.
    EXPECT_EQ(api.pOLEfreeStreamIo(doc), io->io());
    EXPECT_EQ(api.iOLEcloseStream(doc, nullptr), 1);
    // The first close left no stream open, so a second one has nothing to do and returns 0.
    EXPECT_EQ(api.iOLEcloseStream(doc, nullptr), 0);
  }
  // The 8-bit view reaches only one of the two "A"s.
  ASSERT_EQ(api.iOLEopenStream(doc, "A"), 1);
  const std::vector<uint8_t> byName = readOpenStream();
  api.iOLEcloseStream(doc, "A");
  // Both entries read as "A" in 8 bits. Which of them is found isn't fixed by this test, only that
  // the content belongs to one of the two.
  EXPECT_TRUE(byName == bytesOf("plain A") || byName == bytesOf("L with stroke"));
}

TEST_F(ExtTest, OpenByIndexRefusesWhatIsNoReadableStream) {
  CfbBuilder b;
  const int storage = b.addStorage(CfbBuilder::kRoot, "S");
  const int broken = b.addStream(CfbBuilder::kRoot, "Broken", std::string(6000, 'b'));
  CfbFile file = b.build();
  // The first sector names itself as the next one, so following the chain for 6000 bytes would
  // never get past it.
  file.setFat(file.chain(broken)[0], file.chain(broken)[0]); // a chain that loops on itself
  ASSERT_NE(open(file), nullptr);
  EXPECT_EQ(ext.iOLEextOpenStream(doc, storage), 0);
  EXPECT_EQ(ext.iOLEextOpenStream(doc, broken), 0);
  uint8_t byte = 0;
  EXPECT_EQ(api.lOLEread(doc, &byte, 1), 0); // nothing was left open
}

// ---- lookups in the format's order -------------------------------------------------------------

TEST_F(ExtTest, FindComparesNamesAsTheFormatDoesBeyondAscii) {
  CfbBuilder b;
  b.setTree(Tree::RightChainAsGiven); // not a search tree: every child is looked at
  const int doc1 = b.addEntry(named(unitsOf(u"\u0414\u043E\u043A")), CfbBuilder::kRoot);
  const int ete = b.addEntry(named(unitsOf(u"\u00E9t\u00E9")), CfbBuilder::kRoot);
  const int lower = b.addStream(CfbBuilder::kRoot, "data", std::string("lower"));
  // The format takes "data" and "DATA" for one name, so this pair tests the preference: "DATA"
  // finds this entry although "data" is linked earlier, and "Data", which matches neither exactly,
  // finds the earlier one.
  const int upper = b.addStream(CfbBuilder::kRoot, "DATA", std::string("upper"));
  const int sharp = b.addEntry(named(unitsOf(u"\u00DF")), CfbBuilder::kRoot);
  const int storage = b.addEntry(named(unitsOf(u"\u6587"), cfb::kTypeStorage), CfbBuilder::kRoot);
  const int inner = b.addEntry(named({0x3800}), storage, bytesOf("inner"));
  // Differs from the lookup for ED A0 81 in the last bit of one unit, D800 against D801. Lone
  // surrogates must be compared by value and not be folded into one replacement character.
  const int lone = b.addEntry(named({0xD800}), storage, bytesOf("lone"));
  ASSERT_NE(open(b.build()), nullptr);
  // The expected errors are of two kinds: OLEERR_BADARG for a name that is no UTF-8 or exceeds 31
  // units, and OLEERR_NOTFOUND for a usable name that no entry has.
  struct Case {
    std::vector<const char *> path;
    int32_t expected; // an index, or an error code negated
  } cases[] = {
      {{}, 0},
      {{"\xD0\x94\xD0\xBE\xD0\xBA"}, doc1},
      {{"\xD0\xB4\xD0\x9E\xD0\xBA"}, doc1}, // other case, Cyrillic
      {{"\xC3\x89T\xC3\x89"}, ete},         // ÉTÉ finds été
      {{"data"}, lower},                    // an exact match first
      {{"DATA"}, upper},
      {{"Data"}, lower},     // else the first the format takes for one name
      {{"\xC3\x9F"}, sharp}, // ß has no one-letter capital
      {{"SS"}, -OLEERR_NOTFOUND},
      {{"\xE6\x96\x87", "\xE3\xA0\x80"}, inner},
      {{"\xE6\x96\x87", "\xED\xA0\x80"}, lone},
      {{"\xE6\x96\x87", "\xED\xA0\x81"}, -OLEERR_NOTFOUND},
      {{"data", "x"}, -OLEERR_NOTFOUND}, // a stream on the way
      {{"\xE6\x96\x87", "missing"}, -OLEERR_NOTFOUND},
      {{"\xC3"}, -OLEERR_BADARG},                               // cut UTF-8
      {{"\xC0\x80"}, -OLEERR_BADARG},                           // overlong
      {{"\xF4\x90\x80\x80"}, -OLEERR_BADARG},                   // past U+10FFFF
      {{"0123456789012345678901234567890123"}, -OLEERR_BADARG}, // 34 units
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    EXPECT_EQ(find(c.path), c.expected);
  }
}

TEST_F(ExtTest, FindDescendsASearchTreeWithoutReadingEveryName) {
  // A valid tree in the format's order, where Unicode upper-casing decides: with ASCII-only
  // folding the descent for "é..." names would go the wrong way.
  CfbBuilder b;
  b.setTree(Tree::Explicit);
  const int m = b.addEntry(named(unitsOf(u"\u00C9b")), -1); // Éb
  const int l = b.addEntry(named(unitsOf(u"\u00E9a")), -1); // éa < Éb
  const int r = b.addEntry(named(unitsOf(u"\u00E9c")), -1); // éc > Éb
  b.entry(0).child = m;
  b.entry(m).left = l;
  b.entry(m).right = r;
  ASSERT_NE(open(b.build()), nullptr);
  // The literal is in two parts because 'a' is a hex digit and would otherwise become part of the
  // escape \xA9. The same holds for the 'C' below.
  EXPECT_EQ(find({"\xC3\xA9"
                  "a"}),
            l);
  EXPECT_EQ(find({"\xC3\x89"
                  "C"}),
            r);
  EXPECT_EQ(children(0), (std::vector<int32_t>{l, m, r}));
  const uint16_t a[] = {0xE9, 'a'}, bb[] = {0xC9, 'b'}, c[] = {0xE9, 'c'};
  EXPECT_LT(ext.iOLEextCompareNames(a, 2, bb, 2), 0);
  EXPECT_GT(ext.iOLEextCompareNames(c, 2, bb, 2), 0);
  // The second name is the first unit of the first one. With an equal beginning, the length
  // decides.
  EXPECT_GT(ext.iOLEextCompareNames(a, 2, a, 1), 0); // longer sorts after
  // Two empty names are equal, and a null pointer is accepted when its length is 0.
  EXPECT_EQ(ext.iOLEextCompareNames(nullptr, 0, nullptr, 0), 0);
}

// ---- listings ----------------------------------------------------------------------------------

TEST_F(ExtTest, ListingFollowsTheStoredTreeAndStopsAtCyclesAndBadLinks) {
  CfbBuilder b;
  b.setTree(Tree::Explicit);
  const int s = b.addEntry(named(unitsOf(u"S"), cfb::kTypeStorage), -1);
  const int x = b.addEntry(named(unitsOf(u"x")), -1);
  const int y = b.addEntry(named(unitsOf(u"y")), -1);
  const int z = b.addEntry(named(unitsOf(u"z")), -1);
  b.entry(0).child = s;
  b.entry(s).child = y;
  b.entry(y).left = x;
  b.entry(y).right = z;
  // The walk reaches z from y, so following this link would start over at y. The listing must
  // contain y once and then end.
  b.entry(z).right = y; // a cycle back up
  b.entry(x).left = -7; // a link out of range
  ASSERT_NE(open(b.build()), nullptr);
  EXPECT_EQ(children(0), (std::vector<int32_t>{s}));
  EXPECT_EQ(children(s), (std::vector<int32_t>{x, y, z}));
  // A stream is a valid index for a listing: the call succeeds with a count of 0.
  EXPECT_TRUE(children(x).empty());
  // A smaller array takes the first ones; the count still says how many there are.
  int32_t two[2] = {-5, -5}, count = 0;
  EXPECT_EQ(ext.iOLEextListChildren(doc, s, two, 1, &count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(two[0], x);
  // The filling value is still there, so the call respected a room of 1 although it had three
  // children to give.
  EXPECT_EQ(two[1], -5);
}

// ---- the 22 slots and the host's objects -------------------------------------------------------

// The open reads the stored entries once, for both views: the extended calls read nothing.
TEST_F(ExtTest, TheStoredEntriesAreReadByTheOpenAndHeldUntilTheClose) {
  CfbBuilder b;
  b.setFragment(true); // a directory of several sectors, laid out backwards
  for (int i = 0; i < 9; ++i)
    b.addStream(CfbBuilder::kRoot, "s" + std::to_string(i), std::string(10, 'a'));
  const CfbFile file = b.build();
  // Ten entries of 128 bytes need three sectors of 512, four entries to a sector.
  ASSERT_GT(file.layout().directory.size(), 2u);

  ASSERT_NE(open(file), nullptr);
  // Forgets the reads made by the open, so that the check at the end sees only what the extended
  // calls cause.
  io->clearCalls();
  EXPECT_EQ(ext.iOLEextEntryCount(doc), 10);
  int32_t count = 0;
  EXPECT_EQ(ext.iOLEextListChildren(doc, 0, nullptr, 0, &count), 0);
  EXPECT_EQ(count, 9);
  EXPECT_STREQ(info(3).name, "s2");
  // Index 9 lies in the third directory sector, so the whole directory must already be in memory
  // and not just its first sector.
  EXPECT_STREQ(info(9).name, "s8");
  int32_t index = 0;
  EXPECT_EQ(ext.iOLEextFindChild(doc, 0, "S4", &index), 0);
  EXPECT_EQ(index, 5);
  EXPECT_TRUE(io->calls().empty());
}

TEST_F(ExtTest, ClonesAndWriterContextsServeTheExtensionToo) {
  CfbBuilder b;
  b.addEntry(named(unitsOf(u"\u0416")), CfbBuilder::kRoot, bytesOf("zhe"));
  ASSERT_NE(open(b.build()), nullptr);
  // The clone is released before the test ends, while its parent is left for TearDown to close.
  OLEDocument *clone = api.pOLEclone(doc);
  ASSERT_NE(clone, nullptr);
  OLEEntryInfo out;
  EXPECT_EQ(ext.iOLEextEntryInfo(clone, 1, &out), 0);
  EXPECT_STREQ(out.name, "\xD0\x96");
  ASSERT_EQ(ext.iOLEextOpenStream(clone, 1), 1);
  EXPECT_EQ(ext.iOLEextEntryInfo(doc, 1, &out), 0); // the parent, between reads of the clone
  // One byte more than is read and zeroed, so that the three bytes can be compared as a string.
  char three[4] = {};
  EXPECT_EQ(api.lOLEread(clone, three, 3), 3);
  EXPECT_STREQ(three, "zhe");
  api.iOLEcloseStream(clone, nullptr);
  EXPECT_EQ(api.iOLErelease(clone), 1);

  // A writer's context: one that reads an existing file sees its entries, one that writes a
  // new file holds none.
  CountingHost host;
  // Works on its own copy of the bytes, since doc is still open on the first FakeIo.
  FakeIo existing(io->bytes());
  OLEDocument *reading = api.pOLEopenWriter(existing.io(), host, OLE_WRITER_READ);
  ASSERT_NE(reading, nullptr);
  EXPECT_EQ(ext.iOLEextEntryCount(reading), 2);
  EXPECT_EQ(ext.iOLEextEntryInfo(reading, 1, &out), 0);
  EXPECT_STREQ(out.name, "\xD0\x96");
  EXPECT_EQ(api.iOLErelease(reading), 1);
  FakeIo output;
  OLEDocument *writing = api.pOLEopenWriter(output.io(), host, OLE_WRITER_CREATE);
  ASSERT_NE(writing, nullptr);
  // Not even a root is reported while the file is being written. Index 0 is therefore out of
  // range, and the empty path, which gives the root on a reading context, is refused below.
  EXPECT_EQ(ext.iOLEextEntryCount(writing), 0);
  EXPECT_EQ(ext.iOLEextEntryInfo(writing, 0, &out), OLEERR_BADARG);
  EXPECT_EQ(ext.iOLEextOpenStream(writing, 0), 0);
  int32_t index = 0;
  EXPECT_EQ(ext.iOLEextFindPath(writing, nullptr, 0, &index), OLEERR_BADARG);
  EXPECT_EQ(api.iOLEclose(writing), 1);
  // Checked after both writer contexts are gone, because a context still open would hold blocks of
  // the host.
  EXPECT_TRUE(host.allReturned());
}

// ---- writing full names and metadata -----------------------------------------------------------

class ExtWriterTest : public ExtTest {
protected:
  // Closes the writing context and opens what it wrote for reading.
  void reopen(OLEDocument *writing) {
    // The output is taken only after the close has reported success. A failed assertion here
    // leaves this helper but not the calling test, which would then go on with the old doc or
    // none.
    ASSERT_EQ(api.iOLEclose(writing), 1);
    written = output.bytes();
    close();
    io = std::make_unique<FakeIo>(written);
    doc = api.pOLEopen(io->io(), heap);
    ASSERT_NE(doc, nullptr);
  }
  // Creates the entry and writes its content in one step. The write names no target: it goes to
  // the entry that the create call has just made current.
  int32_t create(OLEDocument *writing, std::vector<const char *> path, int32_t type,
                 const std::string &bytes = "") {
    const int32_t status =
        ext.iOLEextCreateEntry(writing, path.data(), static_cast<int32_t>(path.size()), type);
    // Without this check a refused create would be followed by a write that has no entry to go to.
    if (status == 0 && !bytes.empty()) {
      EXPECT_EQ(api.iOLEwrite(writing, bytes.data(), static_cast<int32_t>(bytes.size())), 0);
    }
    return status;
  }
  // Every storage's children, in the order of the stored tree, strictly ascending in the format's
  // order: the tree is a search tree that a descent by name follows.
  void expectSearchTrees() {
    // Goes over all entries and not only the storages; a stream lists no children and passes at
    // once.
    for (int32_t s = 0; s < ext.iOLEextEntryCount(doc); ++s) {
      const std::vector<int32_t> kids = children(s);
      for (size_t k = 1; k < kids.size(); ++k) {
        const OLEEntryInfo a = info(kids[k - 1]), b = info(kids[k]);
        // Strictly below 0: two siblings that the format takes for one name fail here as well as
        // two in the wrong order.
        EXPECT_LT(ext.iOLEextCompareNames(a.nameUnits, static_cast<int32_t>(a.nameUnitCount),
                                          b.nameUnits, static_cast<int32_t>(b.nameUnitCount)),
                  0)
            << a.name << " before " << b.name;
      }
    }
  }

  // Serves the writing contexts, apart from the heap that the reading ones use, so each side's
  // blocks are counted separately.
  CountingHost host;
  // Receives the file being written. It has to outlive the writing context, which the tests close
  // themselves.
  FakeIo output;
  std::vector<uint8_t> written;
};

TEST_F(ExtWriterTest, FullNamesAreWrittenInTheFormatsOrderAndFoundByDescent) {
  OLEDocument *w = ext.pOLEextOpenWriter(output.io(), host, OLE_WRITER_CREATE);
  ASSERT_NE(w, nullptr);
  // Latin-1 and Cyrillic letters whose order changes when they are upper-cased: with ASCII-only
  // folding "\u00E9" (0xE9) sorts after "\u00CB" (0xCB); upper-cased it sorts before (0xC9).
  const struct {
    std::vector<const char *> path;
    int32_t type;
    std::string bytes;
  } entries[] = {
      {{"\xC3\xA9"}, OLE_TYPE_STREAM, "e acute"},
      {{"\xC3\x8B"}, OLE_TYPE_STREAM, "E diaeresis"},
      {{"\xC3\xBF"}, OLE_TYPE_STREAM, "y diaeresis"},
      {{"Z"}, OLE_TYPE_STREAM, "zed"},
      {{"\xE6\x96\x87\xE6\xA1\xA3"}, OLE_TYPE_STORAGE, ""},
      {{"\xE6\x96\x87\xE6\xA1\xA3", "\xD0\xB4\xD0\xBE\xD0\xBA"}, OLE_TYPE_STREAM, "cyrillic"},
      {{"\xE6\x96\x87\xE6\xA1\xA3", "\xD0\x90\xD0\x91\xD0\x92"}, OLE_TYPE_STREAM, "ABV"},
      {{"\xE3\xA0\x80\xE4\x84\x80"}, OLE_TYPE_STREAM, std::string(5000, 'i')},
      {{"\xF0\x9F\x98\x80"}, OLE_TYPE_STREAM, "astral"},
      {{"0123456789012345678901234567890"}, OLE_TYPE_STREAM, "31 units"},
  };
  // The table lists a storage before what lies in it, because a create whose parent doesn't exist
  // is refused.
  for (const auto &e : entries)
    ASSERT_EQ(create(w, e.path, e.type, e.bytes), 0) << e.path.back();
  // The 22 slots' own entry creation takes part in the same order.
  ASSERT_EQ(api.iOLEopenEntry(w, "\xE9t\xE9", OLE_TYPE_STREAM, OLE_ENTRY_CREATE), 0);
  ASSERT_EQ(api.iOLEwrite(w, "8-bit", 5), 0);
  reopen(w);
  expectSearchTrees();
  for (const auto &e : entries) {
    SCOPED_TRACE(e.path.back());
    const int32_t index = find(e.path);
    // A failed lookup comes back from find() as a negated status, and 0 would be the root, so only
    // a positive number is an entry made above.
    ASSERT_GT(index, 0);
    EXPECT_EQ(info(index).type, static_cast<uint32_t>(e.type));
    if (e.type == OLE_TYPE_STREAM) {
      ASSERT_EQ(ext.iOLEextOpenStream(doc, index), 1);
      EXPECT_EQ(readOpenStream(), bytesOf(e.bytes));
      api.iOLEcloseStream(doc, nullptr);
    }
  }
  // The 8-bit name was given as the bytes E9 74 E9. It's stored as the units U+00E9, 't', U+00E9
  // and so reads back as two-byte UTF-8 letters.
  EXPECT_STREQ(info(find({"\xC3\xA9t\xC3\xA9"})).name, "\xC3\xA9t\xC3\xA9");
  EXPECT_STREQ(info(0).name, "Root Entry");
}

TEST_F(ExtWriterTest, RefusesWhatTheFormatCannotHoldOrTheContextCannotDo) {
  // The full-name opener takes the create mode only; asking it to read gives null, not a context
  // without that ability.
  EXPECT_EQ(ext.pOLEextOpenWriter(output.io(), host, OLE_WRITER_READ), nullptr);
  OLEDocument *plain = api.pOLEopenWriter(output.io(), host, OLE_WRITER_CREATE);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(create(plain, {"A"}, OLE_TYPE_STREAM), OLEERR_BADSTATE); // not a full-name writer
  EXPECT_EQ(api.iOLEclose(plain), 1);
  FakeIo second;
  OLEDocument *w = ext.pOLEextOpenWriter(second.io(), host, OLE_WRITER_CREATE);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(create(w, {"\xD0\x94\xD0\x9E\xD0\x9A"}, OLE_TYPE_STORAGE), 0);
  // After this call the new stream is current and could be written to. The loop relies on that: a
  // refused create must also take the current entry away.
  ASSERT_EQ(create(w, {"s"}, OLE_TYPE_STREAM), 0);
  const struct {
    std::vector<const char *> path;
    int32_t type;
    int32_t status;
  } cases[] = {
      {{"\xD0\xB4\xD0\xBE\xD0\xBA"}, OLE_TYPE_STREAM, OLEERR_BADSTATE}, // the same name, other case
      {{"01234567890123456789012345678901"}, OLE_TYPE_STREAM, OLEERR_BADARG}, // 32 units
      {{""}, OLE_TYPE_STREAM, OLEERR_BADARG},
      {{"\xC3("}, OLE_TYPE_STREAM, OLEERR_BADARG},
      {{"x"}, OLE_TYPE_ROOT, OLEERR_BADARG},
      {{"missing", "x"}, OLE_TYPE_STREAM, OLEERR_BADSTATE},
      {{"s", "x"}, OLE_TYPE_STREAM, OLEERR_BADSTATE}, // a stream holds no entries
      {{"\xC3(", "x"}, OLE_TYPE_STREAM, OLEERR_BADARG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    EXPECT_EQ(create(w, c.path, c.type), c.status);
    // Holds from the first round on, where "s" was current before the call. Bytes meant for a
    // refused entry thus can't end up in the stream created before it.
    EXPECT_EQ(api.iOLEwrite(w, "x", 1), OLEERR_BADARG); // no entry to write to
  }
  EXPECT_EQ(ext.iOLEextCreateEntry(w, nullptr, 1, OLE_TYPE_STREAM), OLEERR_BADARG);
  // An empty path means the root, which exists from the start and can't be created.
  EXPECT_EQ(ext.iOLEextCreateEntry(w, nullptr, 0, OLE_TYPE_STREAM), OLEERR_BADARG);
  OLEEntryMeta meta{};
  const char *missing[] = {"missing"};
  // A missing entry is OLEERR_NOTFOUND here, while a create below a missing parent gives
  // OLEERR_BADSTATE.
  EXPECT_EQ(ext.iOLEextSetEntryMeta(w, missing, 1, &meta), OLEERR_NOTFOUND);
  EXPECT_EQ(ext.iOLEextSetEntryMeta(w, nullptr, 0, nullptr), OLEERR_BADARG);
  EXPECT_EQ(api.iOLEclose(w), 1);
  // Covers both writers of this test and shows that the refusals left no block behind.
  EXPECT_TRUE(host.allReturned());
}

TEST_F(ExtWriterTest, ClassIdsStateBitsAndTimesAreWrittenAsSet) {
  // Metadata can be set on either kind of writer, although only the full-name one accepts
  // iOLEextCreateEntry.
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full names" : "8-bit writer");
    output.bytes().clear();
    // Both rounds write to the same object. Without the rewind the second file would start where
    // the first one left the position, not at 0.
    output.setPosition(0);
    OLEDocument *w = full ? ext.pOLEextOpenWriter(output.io(), host, OLE_WRITER_CREATE)
                          : api.pOLEopenWriter(output.io(), host, OLE_WRITER_CREATE);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(api.iOLEopenEntry(w, "Storage", OLE_TYPE_STORAGE, OLE_ENTRY_CREATE), 0);
    ASSERT_EQ(api.iOLEopenEntry(w, "Storage\\Stream", OLE_TYPE_STREAM, OLE_ENTRY_CREATE), 0);
    OLEEntryMeta meta{};
    for (int i = 0; i < 16; ++i)
      meta.clsid[i] = static_cast<uint8_t>(i + 1);
    meta.stateBits = 0xA5A5A5A5u;
    meta.creationTime = 0x01D9000000000001ull;
    meta.modifiedTime = 0x01DA000000000002ull;
    const char *storage[] = {"Storage"};
    const char *stream[] = {"STORAGE", "stream"}; // found as the format compares names
    EXPECT_EQ(ext.iOLEextSetEntryMeta(w, storage, 1, &meta), 0);
    // The same struct is changed and passed again. The storage must keep 0xA5A5A5A5, so each call
    // has to take the values as they are at that moment.
    meta.stateBits = 7;
    EXPECT_EQ(ext.iOLEextSetEntryMeta(w, stream, 2, &meta), 0);
    meta.modifiedTime = 99;
    EXPECT_EQ(ext.iOLEextSetEntryMeta(w, nullptr, 0, &meta), 0); // the root
    reopen(w);
    const OLEEntryInfo st = info(find({"Storage"}));
    EXPECT_EQ(st.clsid[0], 1);
    EXPECT_EQ(st.clsid[15], 16);
    EXPECT_EQ(st.stateBits, 0xA5A5A5A5u);
    EXPECT_EQ(st.creationTime, 0x01D9000000000001ull);
    EXPECT_EQ(st.modifiedTime, 0x01DA000000000002ull);
    EXPECT_EQ(info(find({"Storage", "Stream"})).stateBits, 7u);
    EXPECT_EQ(info(0).modifiedTime, 99u);
    // The root was set from the struct after stateBits had become 7, so it shares that value with
    // the stream and differs from it in modifiedTime.
    EXPECT_EQ(info(0).stateBits, 7u);
  }
}

} // namespace
} // namespace olet
