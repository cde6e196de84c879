// lmolefio::diff: files that hold the same whatever their layout, moves told from removals and
// additions, damaged streams, and property sets compared by their values.
#include "lmolefio.hpp"

#include "support/cfb_image.h"
#include "support/test_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using lmolefio::Difference;
using lmolefio::File;
using lmolefio::Writer;
using Kind = Difference::kind;

// One entry for written() to create. The order of a list is the order of creation, so a storage
// has to stand before what it holds.
struct Item {
  std::string path; // a trailing '/' makes a storage
  std::vector<uint8_t> data;
  Writer::Meta meta;
};

// Builds a whole compound file in memory and gives back its bytes, so the tests can state a file
// as a list of items. A path may not be empty, as its last character is looked at. The data of a
// storage item is left unused.
std::vector<uint8_t> written(const std::vector<Item> &items, lmolefio::WriteOptions options = {}) {
  Writer w = Writer::create_in_memory(options);
  for (const Item &item : items) {
    if (item.path.back() == '/')
      w.create_storage(item.path.substr(0, item.path.size() - 1));
    else
      w.create_stream(item.path, item.data);
    // The path loses its trailing '/' here as it did at creation, since the slash belongs to Item
    // and not to the stored name. Items with a default meta pass through here too.
    w.set_meta(item.path.back() == '/' ? item.path.substr(0, item.path.size() - 1) : item.path,
               item.meta);
  }
  w.commit();
  return w.bytes();
}

std::vector<Difference> diffOf(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  // The first argument is the state before and the second the state after, so an entry found in b
  // alone comes out as added.
  return lmolefio::diff(File::open_bytes(a), File::open_bytes(b));
}

// "kind path" or "moved from path", one per difference, for comparing whole results.
std::vector<std::string> summary(const std::vector<Difference> &differences) {
  std::vector<std::string> out;
  // The order of the differences is kept, so a test that compares summaries checks the order of
  // the results as well.
  for (const Difference &d : differences) {
    switch (d.what) {
    case Kind::added:
      out.push_back("added " + d.path);
      break;
    case Kind::removed:
      out.push_back("removed " + d.path);
      break;
    case Kind::moved:
      out.push_back("moved " + d.from + " " + d.path);
      break;
    case Kind::changed:
      out.push_back("changed " + d.path);
      break;
    }
  }
  return out;
}

const std::vector<Item> &baseItems() {
  // Built on the first call and shared afterwards by const reference. A test that wants other
  // items changes a copy.
  static const std::vector<Item> items = [] {
    Writer::Meta stamped;
    // The stamp goes on one stream and one storage, so the metadata of both kinds of entry takes
    // part in the comparisons.
    stamped.class_id[0] = 0x42;
    stamped.state_bits = 3;
    stamped.created_filetime = 133486382450000000;
    // The tests below reach these by index (1 is /Small, 4 and 5 are /Sub/Deeper and its leaf), so
    // a new item belongs at the end. The sizes lie on both sides of the format's 4096-byte cutoff:
    // 300 and 10 bytes go to the mini stream, 5000 and 70000 to sectors of their own.
    return std::vector<Item>{
        {"/Big", olet::patternBytes(70000, 1), {}},
        {"/Small", olet::patternBytes(300, 2), stamped},
        {"/Sub/", {}, stamped},
        {"/Sub/Inner", olet::patternBytes(5000, 3), {}},
        {"/Sub/Deeper/", {}, {}},
        {"/Sub/Deeper/Leaf", olet::patternBytes(10, 4), {}},
        {"/Empty", {}, {}},
    };
  }();
  return items;
}

TEST(CppDiff, TheSameEntriesInAnyLayoutAreNoDifference) {
  const std::vector<uint8_t> plain = written(baseItems());
  lmolefio::WriteOptions compact;
  compact.compact = true;
  lmolefio::WriteOptions v4;
  v4.version4 = true;
  // The items in another order: other directory indices, other sectors.
  std::vector<Item> reversed = baseItems();
  std::swap(reversed[0], reversed[1]);
  // The last item goes to the front, which gives /Empty, /Small, /Big, /Sub and the rest as
  // before. Storages still come ahead of their contents, as the writer needs.
  std::rotate(reversed.begin(), reversed.end() - 1, reversed.end());
  for (const std::vector<uint8_t> &other :
       {plain, written(baseItems(), compact), written(baseItems(), v4), written(reversed)}) {
    // The second diff is run just when the check fails, to list what differed.
    EXPECT_TRUE(diffOf(plain, other).empty())
        << ::testing::PrintToString(summary(diffOf(plain, other)));
  }
}

// The whole summary is compared, so a storage that goes or moves must give one line for itself and
// none for what it holds.
TEST(CppDiff, EachKindOfChangeIsNamedOnce) {
  struct Case {
    const char *name;
    // Takes the items by reference and edits them in place; a lambda without captures converts to
    // this pointer.
    void (*change)(std::vector<Item> &);
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a stream added",
       [](std::vector<Item> &v) {
         v.push_back({"/Sub/New", {1, 2}, {}});
       },
       {"added /Sub/New"}},
      {"a storage removed with what it holds",
       [](std::vector<Item> &v) {
         // The end is exclusive, so indices 4 and 5 go. The leaf has to go too, or the writer
         // would be asked for a stream in a storage that does not exist.
         v.erase(v.begin() + 4, v.begin() + 6); // /Sub/Deeper and its leaf
       },
       {"removed /Sub/Deeper"}},
      {"a stream renamed",
       [](std::vector<Item> &v) { v[1].path = "/Smaller"; },
       {"moved /Small /Smaller"}},
      {"a storage moved with what it holds",
       [](std::vector<Item> &v) {
         // Both paths are rewritten because items hold full paths, yet the expected result names
         // the storage alone.
         v[4].path = "/Deeper/";
         v[5].path = "/Deeper/Leaf";
       },
       {"moved /Sub/Deeper /Deeper"}},
      {"a stream's bytes",
       [](std::vector<Item> &v) { v[3].data[4000] ^= 1; },
       {"changed /Sub/Inner"}},
      {"a storage's times",
       [](std::vector<Item> &v) { v[2].meta.modified_filetime = 5; },
       {"changed /Sub"}},
      {"moved and changed: no move",
       [](std::vector<Item> &v) {
         // With one byte more (301 against 300) the content no longer matches, so nothing ties the
         // new path to the old one and the two are told apart as a removal and an addition.
         v[1].path = "/Other";
         v[1].data.push_back(0);
       },
       {"removed /Small", "added /Other"}},
  };
  const std::vector<uint8_t> base = written(baseItems());
  for (const Case &c : cases) {
    // A fresh copy for each case, so changes do not add up.
    std::vector<Item> items = baseItems();
    c.change(items);
    EXPECT_EQ(summary(diffOf(base, written(items))), c.expected) << c.name;
  }
}

TEST(CppDiff, ChangedPartsAndDigests) {
  std::vector<Item> items = baseItems();
  items[1].data = {'a', 'b', 'c'};
  // The last byte of the class id changes while the first keeps its 0x42, so a comparison that
  // stopped early would miss it.
  items[1].meta.class_id[15] = 9;
  items[1].meta.state_bits = 0;
  const std::vector<Difference> d = diffOf(written(baseItems()), written(items));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].path, "/Small");
  EXPECT_TRUE(d[0].parts.size && d[0].parts.bytes && d[0].parts.class_id && d[0].parts.state_bits);
  // Both files carry the same creation stamp and no modification time, so neither part may be
  // flagged.
  EXPECT_FALSE(d[0].parts.type || d[0].parts.created || d[0].parts.modified);
  EXPECT_EQ(d[0].before.size, 300u);
  EXPECT_EQ(d[0].after.size, 3u);
  // SHA-256 of "abc", as the standard's own example gives it.
  EXPECT_EQ(d[0].after_sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A SHA-256 digest is 32 bytes, written as 64 hex digits.
  EXPECT_EQ(d[0].before_sha256.size(), 64u);
  EXPECT_NE(d[0].before_sha256, d[0].after_sha256);
}

TEST(CppDiff, AMoveAmongEqualCandidatesKeepsItsName) {
  // Three empty streams; two move into a storage, one of them renamed.
  const std::vector<Item> before = {
      {"/A", {}, {}}, {"/B", {}, {}}, {"/C", {}, {}}, {"/S/", {}, {}}};
  // /B and /C are gone, /S/C and /S/X are new, and the four are alike in content. /C must pair
  // with /S/C by name first, which leaves /B for /S/X; pairing in plain order would have sent /B
  // to /S/C.
  const std::vector<Item> after = {
      {"/A", {}, {}}, {"/S/", {}, {}}, {"/S/C", {}, {}}, {"/S/X", {}, {}}};
  EXPECT_EQ(summary(diffOf(written(before), written(after))),
            (std::vector<std::string>{"moved /C /S/C", "moved /B /S/X"}));
}

TEST(CppDiff, AStreamBecomingAStorage) {
  const std::vector<Item> before = {{"/X", {1, 2, 3}, {}}};
  // /X/Y holds the very bytes /X had, but /X still exists as a path, so it counts as changed in
  // type and /X/Y as added, not moved.
  const std::vector<Item> after = {{"/X/", {}, {}}, {"/X/Y", {1, 2, 3}, {}}};
  const std::vector<Difference> d = diffOf(written(before), written(after));
  ASSERT_EQ(summary(d), (std::vector<std::string>{"changed /X", "added /X/Y"}));
  EXPECT_TRUE(d[0].parts.type);
  EXPECT_FALSE(d[0].parts.bytes); // a storage has no bytes to compare
}

TEST(CppDiff, ADamagedStreamCountsWithTheBytesItsChainHolds) {
  olet::CfbBuilder b;
  const int big = b.addStream(olet::CfbBuilder::kRoot, "Big", olet::patternBytes(6000, 7));
  b.addStream(olet::CfbBuilder::kRoot, "Note", olet::patternBytes(100, 8));
  olet::CfbFile healthy = b.build();
  olet::CfbFile cut = healthy;
  // The directory entry is left alone, so the stream still claims 6000 bytes while its chain holds
  // 6 * 512 = 3072.
  cut.setFat(cut.chain(big)[5], -2); // ENDOFCHAIN after 6 of its 12 sectors
  const std::vector<Difference> same = diffOf(cut.bytes(), cut.bytes());
  EXPECT_TRUE(same.empty());
  const std::vector<Difference> d = diffOf(healthy.bytes(), cut.bytes());
  ASSERT_EQ(summary(d), (std::vector<std::string>{"changed /Big"}));
  EXPECT_TRUE(d[0].parts.bytes);
  EXPECT_FALSE(d[0].parts.size); // the stored size is the same
  EXPECT_FALSE(d[0].before_cut);
  EXPECT_TRUE(d[0].after_cut);
}

// A property set stream of one section (the user-defined one) from changes.
std::vector<uint8_t> userSet(const std::vector<std::pair<std::string, std::string>> &values) {
  static const uint8_t kUserDefined[16] = {0x05, 0xD5, 0xCD, 0xD5, 0x9C, 0x2E, 0x1B, 0x10,
                                           0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE};
  std::vector<lmolefio::Property> changes;
  // The order given here is kept in the changes, which is how the test below gets the same names
  // under other ids.
  for (const auto &[name, text] : values) {
    lmolefio::Property p;
    p.kind = OLEPROP_VALUE;
    std::memcpy(p.fmtid.data(), kUserDefined, 16);
    p.name = name;
    p.type = OLEPROP_VT_LPSTR;
    p.text = text;
    changes.push_back(p);
  }
  // With no existing set passed in, the result is built from the changes alone.
  return lmolefio::write_properties(nullptr, 0, changes);
}

TEST(CppDiff, PropertySetsAreComparedByValueAndByDictionaryName) {
  const auto file = [](const std::vector<std::pair<std::string, std::string>> &values) {
    // The doubled backslash leaves the escape \x05 in the path text, for the library to read as
    // one unit.
    return written({{"/\\x05DocumentSummaryInformation", userSet(values), {}}});
  };
  // The same names and values under other ids (the dictionary in another order): other bytes,
  // but no value differs.
  const std::vector<Difference> renumbered = diffOf(file({{"Client", "Acme"}, {"Case", "12"}}),
                                                    file({{"Case", "12"}, {"Client", "Acme"}}));
  ASSERT_EQ(renumbered.size(), 1u);
  EXPECT_TRUE(renumbered[0].parts.bytes);
  EXPECT_TRUE(renumbered[0].properties.empty());
  const std::vector<Difference> d =
      diffOf(file({{"Client", "Acme"}, {"Case", "12"}}), file({{"Case", "13"}, {"Owner", "Bo"}}));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_TRUE(d[0].parts.bytes);
  std::vector<std::string> got;
  for (const lmolefio::PropertyDifference &p : d[0].properties) {
    // The name is dereferenced next, so a property without one must end the test here.
    ASSERT_TRUE(p.name.has_value());
    // A side that lacks the property has an empty list, shown as "-": Owner, new in the second
    // set, gives "Owner - Bo".
    got.push_back(*p.name + " " + (p.before.empty() ? "-" : *p.before[0].text) + " " +
                  (p.after.empty() ? "-" : *p.after[0].text));
  }
  // In the second set's order, then what only the first held.
  EXPECT_EQ(got, (std::vector<std::string>{"Case 12 13", "Owner - Bo", "Client Acme -"}));
}

TEST(CppDiff, BothErrorForms) {
  std::error_code ec;
  // A File made without opening anything is closed. It is tried as the second argument with an
  // error code and as the first with the throwing form.
  const File closed;
  const File open = File::open_bytes(written(baseItems()));
  EXPECT_TRUE(lmolefio::diff(open, closed, {}, ec).empty());
  EXPECT_EQ(ec, lmolefio::errc::closed);
  EXPECT_THROW(lmolefio::diff(closed, open), lmolefio::error);
  // Progress counts the stream bytes of both files.
  uint64_t last = 0;
  uint64_t total = 0;
  lmolefio::DiffOptions options;
  options.progress = [&](uint64_t done, uint64_t all) {
    EXPECT_GE(done, last);
    last = done;
    total = all;
  };
  // ec still holds the closed error from above, so the check that follows also shows that a
  // successful call clears it.
  EXPECT_TRUE(lmolefio::diff(open, open, options, ec).empty());
  EXPECT_FALSE(ec);
  // The same file on both sides is counted twice: 2 * 75310 = 150620 bytes. Storages and the empty
  // stream add nothing.
  EXPECT_EQ(total, 2u * (70000 + 300 + 5000 + 10));
  EXPECT_EQ(last, total);
}

} // namespace
