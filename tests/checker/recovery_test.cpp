// The recovery through the extended table: streams as far as their chains read and why they stop,
// entries no tree reaches, removed entries, space on no chain and slack, each with the bytes at
// the places it gives.
#include "lmolefio_ext.h"
#include "support/cfb_image.h"
#include "support/counting_allocator.h"
#include "support/five_streams.h"
#include "support/memory_io64.h"
#include "support/test_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace olet {
namespace {

// Builds sound compound files in memory, damages them where a test calls for it, runs the recovery
// on the bytes and compares what comes back with the known contents of the streams. recover()
// copies the library's result into a Recovered, whose items own their bytes, so a test can look at
// them after the library's block is freed. The tests then pick items by kind and entry with of(),
// or by index where the order matters. One test passes in its own heap to make allocations fail;
// the others use the overload that makes a fresh one.
struct Item {
  OLERecoverItem item;
  std::vector<uint8_t> bytes; // read at the extents
};

struct Recovered {
  int32_t status = -1;
  std::vector<Item> items;
  std::vector<OLEMapEntry> entries;

  // The items of kind (and entry, when given).
  std::vector<Item> of(int32_t kind, int32_t entry = -2) const {
    // The default of -2 means any entry, which leaves -1 free to be asked for as a value of its
    // own. Matches keep the order in which the recovery gave them.
    std::vector<Item> out;
    for (const Item &i : items)
      if (i.item.kind == kind && (entry == -2 || i.item.entry == entry))
        out.push_back(i);
    return out;
  }
};

// Every extent is checked against the file's bounds and every item's size against its extents, so
// each test that calls this gets those checks too. On a failure status the result stays empty and
// nothing is freed here.
Recovered recover(const std::vector<uint8_t> &bytes, CountingAllocator &heap) {
  OLEExtInterface ext;
  // Zeroed first, so that a function the call does not fill in is null and not stack garbage.
  std::memset(&ext, 0, sizeof ext);
  GetOLEExtInterface(&ext, sizeof ext);
  MemoryIo64 io(bytes);
  Recovered r;
  OLERecovery *out = nullptr;
  r.status = ext.iOLEextRecover(io.io(), heap.allocator(), &out);
  if (r.status == 0) {
    for (int32_t i = 0; i < out->itemCount; ++i) {
      Item item{out->items[i], {}};
      uint64_t total = 0;
      for (int32_t k = 0; k < item.item.extentCount; ++k) {
        // All items share one extents array; an item owns the stretch of extentCount entries from
        // firstExtent. The bytes are joined in that order, which makes a fragmented stream come
        // out in reading order.
        const OLEExtent &x = out->extents[item.item.firstExtent + k];
        EXPECT_GE(x.offset, 0);
        EXPECT_LE(static_cast<uint64_t>(x.offset + x.length), bytes.size());
        item.bytes.insert(item.bytes.end(), bytes.begin() + x.offset,
                          bytes.begin() + x.offset + x.length);
        total += static_cast<uint64_t>(x.length);
      }
      // An item's size is what was recovered, not what the directory entry claims: a 5000-byte
      // stream cut after four sectors of 512 must say 2048.
      EXPECT_EQ(total, item.item.size);
      r.items.push_back(item);
    }
    r.entries.assign(out->entries, out->entries + out->entryCount);
    // One free releases the items, extents and entries together, so everything a test needs has to
    // be copied before this.
    heap.allocator()->free(heap.allocator(), out);
  }
  // Checked on failure as well: a call that gives up must have returned whatever it had allocated
  // by then.
  EXPECT_TRUE(heap.allReturned());
  return r;
}

Recovered recover(const std::vector<uint8_t> &bytes) {
  CountingAllocator heap;
  return recover(bytes, heap);
}

// n must not be greater than bytes.size(), or the end iterator would lie past the vector.
std::vector<uint8_t> prefix(const std::vector<uint8_t> &bytes, size_t n) {
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
}

TEST(Recovery, ASoundFileGivesEveryStreamWholeAndNothingElse) {
  // Sectors of 512 and of 4096 bytes. The same contents must come back from both, though Big takes
  // ten sectors in the first and two in the second.
  for (int shift : {9, 12}) {
    const CfbFile f = fiveStreams(shift).build();
    const Recovered r = recover(f.bytes());
    ASSERT_EQ(r.status, 0);
    // The builder pads with zeros: no space, no slack.
    ASSERT_EQ(r.items.size(), 4u) << shift;
    const std::vector<std::pair<int, std::vector<uint8_t>>> streams = {
        {kBig, patternBytes(5000, 1)},
        {kSmall, patternBytes(100, 2)},
        {kInner, patternBytes(700, 3)},
        {kOther, patternBytes(4096, 4)}};
    // Items are matched by index, so the order of the streams is part of what is tested.
    for (size_t i = 0; i < streams.size(); ++i) {
      const Item &item = r.items[i];
      EXPECT_EQ(item.item.kind, OLERECOVER_STREAM);
      EXPECT_EQ(item.item.entry, streams[i].first);
      EXPECT_EQ(item.item.cut, OLECUT_NONE);
      EXPECT_EQ(item.bytes, streams[i].second) << shift << " entry " << streams[i].first;
      // Other is exactly 4096 bytes, the usual cutoff. Only smaller streams live in the mini
      // stream, so it counts as a regular one.
      EXPECT_EQ(item.item.mini, streams[i].first == kSmall || streams[i].first == kInner);
    }
  }
}

// Each case breaks one link and expects the sectors up to and including the one whose link is bad.
// With the link of chain[2] freed, sectors 0, 1 and 2 are still read, which gives 3 * 512 bytes.
TEST(Recovery, AStreamStopsAtItsFirstBadLinkAndSaysWhy) {
  struct Case {
    const char *name;
    int entry;
    std::function<void(CfbFile &)> corrupt;
    int32_t cut;
    size_t kept; // bytes read, a prefix of the stream
  };
  const std::vector<Case> cases = {
      {"ENDOFCHAIN early", kBig, [](CfbFile &f) { f.setFat(f.chain(kBig)[3], cfb::ENDOFCHAIN); },
       OLECUT_SHORT, 4 * 512},
      {"a link to a free sector", kBig,
       [](CfbFile &f) { f.setFat(f.chain(kBig)[2], cfb::FREESECT); }, OLECUT_LINK, 3 * 512},
      {"a link past the table", kBig, [](CfbFile &f) { f.setFat(f.chain(kBig)[0], 99999); },
       OLECUT_LINK, 512},
      {"a loop", kBig, [](CfbFile &f) { f.setFat(f.chain(kBig)[5], f.chain(kBig)[1]); },
       OLECUT_LOOP, 6 * 512},
      {"into a sector another chain owns", kOther,
       [](CfbFile &f) { f.setFat(f.chain(kOther)[1], f.chain(kBig)[7]); }, OLECUT_SHARED, 2 * 512},
      {"the file's end", kOther,
       [](CfbFile &f) {
         f.setSectorCount(f.chain(kOther)[5]); // the chain's sixth sector is the first gone
       },
       OLECUT_END, 5 * 512},
      {"a mini chain into another's mini sector", kInner,
       [](CfbFile &f) { f.setMiniFat(f.chain(kInner)[2], f.chain(kSmall)[0]); }, OLECUT_SHARED,
       3 * 64},
      {"a mini chain that ends early", kInner,
       [](CfbFile &f) { f.setMiniFat(f.chain(kInner)[6], cfb::ENDOFCHAIN); }, OLECUT_SHORT, 7 * 64},
  };
  for (const Case &c : cases) {
    CfbBuilder b = fiveStreams();
    b.setTablesLast(false); // the file's end then falls in Other, laid out last
    CfbFile f = b.build();
    // Read before the damage, so that the expected bytes come from the same file in its sound
    // state.
    const std::vector<uint8_t> whole = [&] {
      const Recovered sound = recover(f.bytes());
      return sound.of(OLERECOVER_STREAM, c.entry).at(0).bytes;
    }();
    c.corrupt(f);
    const Recovered r = recover(f.bytes());
    ASSERT_EQ(r.status, 0) << c.name;
    const std::vector<Item> items = r.of(OLERECOVER_STREAM, c.entry);
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(items[0].item.cut, c.cut) << c.name;
    EXPECT_EQ(items[0].bytes, prefix(whole, c.kept)) << c.name;
  }
}

TEST(Recovery, AnEntryNoTreeReachesIsReadAsFarAsItsChainGoes) {
  CfbFile f = fiveStreams().build();
  hideInner(f);
  const Recovered r = recover(f.bytes());
  ASSERT_EQ(r.status, 0);
  const std::vector<Item> items = r.of(OLERECOVER_UNREACHABLE);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].item.entry, kInner);
  EXPECT_EQ(items[0].bytes, patternBytes(700, 3));
  // Inner keeps its place in the entries, just without the reached flag. The three streams left
  // show that it is not also given as an ordinary one.
  EXPECT_EQ(r.entries[kInner].flags & OLEMAP_REACHED, 0u);
  EXPECT_EQ(r.of(OLERECOVER_STREAM).size(), 3u);
}

// An entry another writer left unused (type 0) with its name, start and size.
void unuse(CfbFile &f, int entry) {
  // The links of the tree are not touched. A test that needs sound trees must unlink the entry
  // itself.
  f.setDirField(entry, cfb::kDirType, cfb::kTypeEmpty, 1);
}

// While the chain is still linked it is followed as usual. Once its links are freed, only the
// start and size are left, so the recovery takes the sectors that follow the start and marks the
// item as guessed.
TEST(Recovery, ARemovedEntryGivesTheBytesItsSectorsStillHold) {
  struct Case {
    const char *name;
    int entry;
    std::function<void(CfbFile &)> remove;
    int32_t cut;
    bool guessed;
    size_t kept;
  };
  const std::vector<Case> cases = {
      {"its chain still linked", kBig, [](CfbFile &) {}, OLECUT_NONE, false, 5000},
      {"its chain freed, laid out in one run", kBig,
       [](CfbFile &f) {
         for (int32_t s : f.chain(kBig))
           f.setFat(s, cfb::FREESECT);
       },
       OLECUT_NONE, true, 5000},
      {"its chain freed, a sector since taken by another stream", kBig,
       [](CfbFile &f) {
         for (int32_t s : f.chain(kBig))
           f.setFat(s, cfb::FREESECT);
         // chain() must still give the sectors as they were built, since the FAT no longer links
         // them. The guessed run reads sectors 0 to 5 and stops at the seventh, now Other's, hence
         // 6 * 512 bytes.
         f.setFat(f.chain(kOther).back(), f.chain(kBig)[6]); // Other now runs into it
         f.setFat(f.chain(kBig)[6], cfb::ENDOFCHAIN);
       },
       OLECUT_SHARED, true, 6 * 512},
      {"a mini stream, its mini chain freed", kInner,
       [](CfbFile &f) {
         for (int32_t m : f.chain(kInner))
           f.setMiniFat(m, cfb::FREESECT);
       },
       OLECUT_NONE, true, 700},
  };
  for (const Case &c : cases) {
    CfbFile f = fiveStreams().build();
    // Unlinked from its tree first, so that the trees stay sound.
    if (c.entry == kBig) {
      // The root's tree is rebuilt without Big: Sub becomes the root's child, Small hangs on its
      // left, and the sides left over get NOSTREAM.
      f.setDirField(0, cfb::kDirChild, kSub);
      f.setDirField(kSub, cfb::kDirLeft, kSmall);
      f.setDirField(kSub, cfb::kDirRight, CfbImage::u(cfb::NOSTREAM));
      f.setDirField(kSmall, cfb::kDirLeft, CfbImage::u(cfb::NOSTREAM));
      f.setDirField(kSmall, cfb::kDirRight, CfbImage::u(cfb::NOSTREAM));
    } else {
      hideInner(f);
    }
    unuse(f, c.entry);
    c.remove(f);
    const Recovered r = recover(f.bytes());
    ASSERT_EQ(r.status, 0) << c.name;
    const std::vector<Item> items = r.of(OLERECOVER_REMOVED);
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(items[0].item.entry, c.entry) << c.name;
    EXPECT_EQ(items[0].item.cut, c.cut) << c.name;
    // guessed is compared as true or false, so any nonzero value counts as set.
    EXPECT_EQ(items[0].item.guessed != 0, c.guessed) << c.name;
    const std::vector<uint8_t> whole =
        c.entry == kBig ? patternBytes(5000, 1) : patternBytes(700, 3);
    EXPECT_EQ(items[0].bytes, prefix(whole, c.kept)) << c.name;
  }
}

TEST(Recovery, SpaceAndSlackThatHoldAnythingButZeros) {
  CfbBuilder b = fiveStreams();
  b.setTablesLast(false);
  CfbFile f = b.build();
  // Three sectors on no chain: two free holding bytes around one of zeros, then an orphan.
  const int32_t s = f.sectorCount();
  // The FAT entries of the added sectors already read as free, so only the orphan needs one
  // written. Sector s + 1 stays zero and must give no item, which is why s and s + 2 come back as
  // two.
  f.setSectorCount(s + 4);
  std::memset(f.sector(s), 0x5A, 512);
  std::memset(f.sector(s + 2), 0x5B, 512);
  std::memset(f.sector(s + 3), 0x5C, 512);
  f.setFat(s + 3, cfb::ENDOFCHAIN);
  // Slack after Big's end (5000 of 5120 bytes) and after Small's (100 of 128 in its mini sector).
  f.sector(f.chain(kBig).back())[5000 - 9 * 512] = 0x77;
  // Small's second mini sector holds its last 36 bytes (100 - 64), so slack starts at offset 36
  // and this byte is number 3 of its 28.
  f.bytes()[f.miniSectorOffset(f.chain(kSmall).back()) + 100 - 64 + 3] = 0x66;
  const Recovered r = recover(f.bytes());
  ASSERT_EQ(r.status, 0);
  const std::vector<Item> space = r.of(OLERECOVER_SPACE);
  ASSERT_EQ(space.size(), 3u);
  EXPECT_EQ(space[0].item.start, s);
  EXPECT_EQ(space[0].item.mapKind, OLEMAP_FREE);
  EXPECT_EQ(space[0].bytes, std::vector<uint8_t>(512, 0x5A));
  EXPECT_EQ(space[1].item.start, s + 2);
  EXPECT_EQ(space[2].item.start, s + 3);
  EXPECT_EQ(space[2].item.mapKind, OLEMAP_ORPHAN);
  const std::vector<Item> slack = r.of(OLERECOVER_SLACK);
  ASSERT_EQ(slack.size(), 2u);
  EXPECT_EQ(slack[0].item.entry, kBig);
  // One nonzero byte is enough for the whole slack to be given: 5120 - 5000 = 120 bytes.
  ASSERT_EQ(slack[0].bytes.size(), 120u);
  EXPECT_EQ(slack[0].bytes[0], 0x77);
  EXPECT_EQ(slack[1].item.entry, kSmall);
  EXPECT_EQ(slack[1].item.mini, 1);
  ASSERT_EQ(slack[1].bytes.size(), 28u);
  EXPECT_EQ(slack[1].bytes[3], 0x66);
  // Slack comes last.
  EXPECT_EQ(r.items.back().item.kind, OLERECOVER_SLACK);
}

TEST(Recovery, EveryAllocationFailureGivesNoMemoryAndReturnsEverything) {
  CfbFile f = fiveStreams().build();
  // Leaves a removed entry in the file, so that allocations made for one are failed too.
  unuse(f, kBig);
  int n = 1;
  // Fails the first allocation, then the second, and so on, until a run needs fewer than n and
  // succeeds. recover() checks after each round that nothing is still held.
  for (;; ++n) {
    CountingAllocator heap;
    heap.failNth(n);
    const Recovered r = recover(f.bytes(), heap);
    if (r.status == 0)
      break;
    EXPECT_EQ(r.status, OLEERR_NOMEMORY) << n;
    // Ends the loop if the recovery never succeeds.
    ASSERT_LT(n, 200);
  }
  // The run that succeeds at n made n - 1 allocations, so this asks for at least eight and shows
  // that the loop really failed some.
  EXPECT_GT(n, 8);
}

} // namespace
} // namespace olet
