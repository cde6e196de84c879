// The writer's options: the compact layout (the fewest table sectors, marked as the format marks
// them) and writing through (large streams' data out as it arrives, the header last). Files are
// decoded with the strict decoder and compared with what was written and with the format's
// minimum size.
#include "format/compound_file.h"
#include "lmolefio.h"
#include "support/cfb_decode.h"
#include "writer/node_set.h"
#include "writer/writer.h"
#include "writer_fixture.h"
#include "written_entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace olet {
namespace {

// Decodes strictly and checks every entry's type and bytes, and the table markings.
void expectHolds(const std::vector<uint8_t> &bytes, const std::vector<EntryToWrite> &entries,
                 const std::string &label) {
  CfbDecoder d;
  ASSERT_TRUE(d.decode(bytes)) << label << ": " << d.error();
  expectEntries(d, entries, label);
  // A fatal failure inside expectEntries returns from that function alone; without this test the
  // table checks would run on after it.
  if (::testing::Test::HasFatalFailure())
    return;
  // A FAT sector is marked as such in its own entry. The default layout puts 0 there, so this
  // function suits files written with an option.
  for (int32_t s : d.fatSectors())
    EXPECT_EQ(d.fat()[static_cast<size_t>(s)], cfb::FATSECT) << label;
  for (int32_t s : d.difatSectors())
    EXPECT_EQ(d.fat()[static_cast<size_t>(s)], cfb::DIFSECT) << label;
  // The FAT comes in whole sectors, so it can have entries past the end of the file, and those
  // must be free. Fatal, to stop at the first wrong entry instead of reporting a whole sector of
  // them.
  for (size_t s = static_cast<size_t>(d.fileSectors()); s < d.fat().size(); ++s)
    ASSERT_EQ(d.fat()[s], cfb::FREESECT) << label << ": FAT entry " << s;
  // A mini FAT entry is free, ends a chain or links to another mini sector. The marks for FAT and
  // DIFAT sectors have no place in it.
  for (int32_t e : d.miniFat())
    EXPECT_TRUE(e == cfb::FREESECT || e == cfb::ENDOFCHAIN || e >= 0) << label;
}

// A list of entries and the words that name it in failure messages.
struct Case {
  std::string label;
  std::vector<EntryToWrite> entries;
};

// Each list loads another part of the layout: the directory, the mini stream, the cutoff, writes
// in pieces, the DIFAT. Storages stand before the entries inside them, because creation follows
// the list and needs the parent.
std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"root only", {}});
  out.push_back({"one small and one large",
                 {{"Small", cfb::kTypeStream, patternBytes(100, 1)},
                  {"Large", cfb::kTypeStream, patternBytes(5000, 2)}}});
  // A stream of 64 bytes is exactly one mini sector. The 3000 of them need 375 sectors of mini
  // stream and 24 of mini FAT (3000 / 128, rounded up).
  Case many{"3000 streams of 64 bytes in one storage", {{"Entries", cfb::kTypeStorage, {}}}};
  for (int i = 0; i < 3000; ++i)
    many.entries.push_back({"Entries\\e" + std::to_string(i), cfb::kTypeStream,
                            patternBytes(64, static_cast<uint32_t>(i))});
  out.push_back(many);
  Case mixed{"streams of 100 to 3000 bytes in storages", {}};
  for (int s = 0; s < 3; ++s)
    mixed.entries.push_back({"S" + std::to_string(s), cfb::kTypeStorage, {}});
  // The sizes stay between 100 and 3000 (i = 3 gives 100 + 2931 % 2901 = 130), all below the
  // cutoff, and i % 3 deals the streams out to the three storages in turn.
  for (int i = 0; i < 300; ++i)
    mixed.entries.push_back(
        {"S" + std::to_string(i % 3) + "\\s" + std::to_string(i), cfb::kTypeStream,
         patternBytes(static_cast<size_t>(100 + (i * 977) % 2901), static_cast<uint32_t>(i))});
  out.push_back(mixed);
  // With 512-byte sectors, 4096 bytes fill eight and 4097 need a ninth, while 4095 still go to the
  // mini stream.
  out.push_back({"sizes around the cutoff, empty entries",
                 {{"a", cfb::kTypeStream, patternBytes(4095, 3)},
                  {"b", cfb::kTypeStream, patternBytes(4096, 4)},
                  {"c", cfb::kTypeStream, patternBytes(4097, 5)},
                  {"empty", cfb::kTypeStream, {}},
                  {"st", cfb::kTypeStorage, {}},
                  {"st\\one", cfb::kTypeStream, patternBytes(1, 6)}}});
  // Pieces held below the cutoff, then flushed when the stream reaches it.
  out.push_back({"data in pieces",
                 {{"p1000", cfb::kTypeStream, patternBytes(10000, 7), 1000},
                  {"p7", cfb::kTypeStream, patternBytes(3000, 8), 7},
                  {"p4095", cfb::kTypeStream, patternBytes(9000, 9), 4095},
                  {"p513", cfb::kTypeStream, patternBytes(20000, 10), 513}}});
  // More FAT sectors than the header lists: two DIFAT sectors.
  out.push_back({"a stream of 16 MiB", {{"Big", cfb::kTypeStream, patternBytes(16 << 20, 11)}}});
  return out;
}

// Writes a list of entries with given flags through the interface table, with a fresh host and I/O
// object for each file.
class WriterOptionsTest : public ::testing::Test {
protected:
  void SetUp() override { GetOLEInterface(&api); }
  // Clearing the Seek slot before the open makes the output one that cannot go back, which writing
  // through depends on for its header.
  std::vector<uint8_t> write(const std::vector<EntryToWrite> &entries, int32_t flags,
                             bool seekable = true) {
    CountingHost host;
    FakeIo io;
    if (!seekable)
      io.setNull(FakeIo::Slot::Seek);
    EXPECT_EQ(writeThroughInterface(api, host.host(), io, entries, flags), 1) << flags;
    EXPECT_TRUE(host.allReturned());
    return io.bytes();
  }
  OLEInterface api;
};

TEST_F(WriterOptionsTest, CompactAndWrittenThroughFilesHoldTheContentInTheFewestSectors) {
  for (const Case &c : cases()) {
    const int64_t minimum = minimumBytes(c.entries);
    // The flags without an option are missing on purpose: the default layout is not held to the
    // minimum.
    for (int32_t flags :
         {OLE_WRITER_CREATE | OLE_WRITER_COMPACT, OLE_WRITER_CREATE | OLE_WRITER_WRITE_THROUGH,
          OLE_WRITER_CREATE | OLE_WRITER_COMPACT | OLE_WRITER_WRITE_THROUGH}) {
      const std::string label = c.label + ", flags " + std::to_string(flags);
      std::vector<uint8_t> bytes = write(c.entries, flags);
      // An exact match: a spare table sector would make the file larger, a missing one smaller.
      EXPECT_EQ(static_cast<int64_t>(bytes.size()), minimum) << label;
      expectHolds(bytes, c.entries, label);
    }
  }
}

TEST_F(WriterOptionsTest, TheDefaultLayoutIsUntouchedByTheOptionsCode) {
  // The worked example of the default layout, byte counts and table markings unchanged.
  std::vector<EntryToWrite> entries = {{"Small", cfb::kTypeStream, patternBytes(100, 1)},
                                       {"Large", cfb::kTypeStream, patternBytes(5000, 2)}};
  std::vector<uint8_t> bytes = write(entries, OLE_WRITER_CREATE);
  // The contents need 14 sectors: ten for Large and one each for Small's bytes, the mini FAT, the
  // directory and the FAT. With the header that is 7680 bytes, so the default layout has one
  // sector more.
  ASSERT_EQ(bytes.size(), 8192u);
  // The default layout leaves 0 where the options write the FAT mark, and this pins it.
  EXPECT_EQ(le32(bytes, sectorAt(0)), 0u); // the FAT's own entry
  // Sector 2 begins at (2 + 1) * 512 = 1536, so this is the 32-bit value at offset 1544, the
  // end-of-chain mark.
  EXPECT_EQ(le32(bytes, sectorAt(2) + 4 * 2), 0xFFFFFFFEu);
}

TEST_F(WriterOptionsTest, AnOutputThatCannotSeekGetsTheBufferedFileOfTheSameLayout) {
  for (const Case &c : cases()) {
    // The count is tested first because the list with nothing but the root has no entries[0] to
    // look at.
    if (c.entries.size() == 1 && c.entries[0].data.size() > (1 << 20))
      continue; // the same path as the other large cases, at sixteen times the cost
    // Without seek the option has no effect on the result: the open succeeds and the bytes are
    // those of a file written without it.
    EXPECT_TRUE(write(c.entries, OLE_WRITER_CREATE | OLE_WRITER_WRITE_THROUGH, false) ==
                write(c.entries, OLE_WRITER_CREATE))
        << c.label;
    // The fallback drops writing through alone; the compact layout must survive it.
    EXPECT_TRUE(write(c.entries, OLE_WRITER_CREATE | OLE_WRITER_COMPACT | OLE_WRITER_WRITE_THROUGH,
                      false) == write(c.entries, OLE_WRITER_CREATE | OLE_WRITER_COMPACT))
        << c.label;
  }
}

TEST_F(WriterOptionsTest, WritingThroughPutsTheDataFirstAndTheHeaderLast) {
  CountingHost host;
  FakeIo io;
  std::vector<uint8_t> data = patternBytes(100000, 12);
  // Two pieces, 65536 and 34464 bytes, so the data has to continue across calls.
  std::vector<EntryToWrite> entries = {{"Data", cfb::kTypeStream, data, 65536}};
  ASSERT_EQ(writeThroughInterface(api, host.host(), io, entries,
                                  OLE_WRITER_CREATE | OLE_WRITER_WRITE_THROUGH),
            1);
  const std::vector<uint8_t> &b = io.bytes();
  // Sector 0 onward holds the stream; the last write of all is the header at offset 0.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), b.begin() + 512));
  ASSERT_FALSE(io.calls().empty());
  const std::vector<FakeIo::Call> &calls = io.calls();
  // Searching from the back finds the last write of the whole run.
  auto lastWrite = std::find_if(calls.rbegin(), calls.rend(), [](const FakeIo::Call &k) {
    return k.slot == FakeIo::Slot::Write;
  });
  ASSERT_NE(lastWrite, calls.rend());
  // The recorded argument is the length, and 512 bytes are the size of the header.
  EXPECT_EQ(lastWrite->a, 512);
  auto seek = std::find_if(calls.rbegin(), calls.rend(),
                           [](const FakeIo::Call &k) { return k.slot == FakeIo::Slot::Seek; });
  ASSERT_NE(seek, calls.rend());
  EXPECT_EQ(seek->a, 0);
  // Distances are counted from the end of the list, so the smaller one is the later call: the seek
  // to 0 comes first, then the header.
  EXPECT_LT(lastWrite - calls.rbegin(), seek - calls.rbegin());
  EXPECT_EQ(b[0], 0xD0);
  expectHolds(b, entries, "header last");
}

// Streams appended in turn: each one's sectors are wherever they landed, chained by the FAT, and
// the writer holds less than a sector of each large stream.
TEST_F(WriterOptionsTest, StreamsAppendedInTurnAreChainedWhereTheirSectorsLanded) {
  CountingHost host;
  FakeIo io;
  {
    // The inner block ends the writer's life before the host is asked whether all was returned.
    OLEWriter writer(host.host());
    ASSERT_EQ(writer.start(io.io(), OLEWriter::kWriteMode | OLEWriter::kWriteThrough), 0);
    ASSERT_TRUE(writer.writingThrough());
    const char *names[] = {"a", "b", "c", "d"};
    OLENode *nodes[4];
    std::vector<uint8_t> expected[4];
    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(writer.createEntry(names[i], cfb::kTypeStream, &nodes[i]), 0);
    // No stream grows by whole sectors, so part of a sector is usually left over between rounds.
    // The round number is added to vary this further.
    const int32_t pieces[4] = {1500, 3000, 100, 777};
    // b passes the cutoff in the second round (6001 bytes), a in the third (4503) and d in the
    // sixth (4677), so the streams turn into large ones at different times.
    for (int round = 0; round < 12; ++round) {
      for (int i = 0; i < 4; ++i) {
        if (i == 2 && round > 2)
          continue; // c stays small
        // The seed differs for every piece, so a piece stored in the wrong place or in the wrong
        // stream changes the bytes.
        std::vector<uint8_t> piece = patternBytes(static_cast<size_t>(pieces[i] + round),
                                                  static_cast<uint32_t>(round * 4 + i));
        ASSERT_EQ(nodes[i]->append(piece.data(), static_cast<int32_t>(piece.size())), 0);
        expected[i].insert(expected[i].end(), piece.begin(), piece.end());
        // Below the cutoff a stream keeps all its data, since it may yet end up in the mini
        // stream. From 4096 bytes on, whole sectors have gone out and at most one block remains.
        if (nodes[i]->size >= 4096) {
          EXPECT_LE(nodes[i]->blockCount, 1) << names[i];
        }
      }
    }
    // The image is looked at after both calls, commit first and finishOutput second.
    ASSERT_EQ(writer.commit(), 0);
    ASSERT_EQ(writer.finishOutput(), 0);
    std::vector<EntryToWrite> entries;
    for (int i = 0; i < 4; ++i)
      entries.push_back({names[i], cfb::kTypeStream, expected[i]});
    expectHolds(io.bytes(), entries, "in turn");
    // Interleaving costs no space: the chains jump about, but no sector is left unused.
    EXPECT_EQ(static_cast<int64_t>(io.bytes().size()), minimumBytes(entries));
    CfbDecoder d;
    ASSERT_TRUE(d.decode(io.bytes()));
    std::vector<int32_t> chain;
    ASSERT_TRUE(d.chain(d.entries()[static_cast<size_t>(d.find("a"))].start, &chain));
    // One step in the chain that is not to the next sector proves that the streams really took
    // turns on disk. Without this check the test could pass on streams that were never
    // interleaved.
    bool gap = false;
    for (size_t j = 1; j < chain.size(); ++j)
      gap = gap || chain[j] != chain[j - 1] + 1;
    EXPECT_TRUE(gap) << "a's sectors are interleaved with b's and d's";
  }
  EXPECT_TRUE(host.allReturned());
}

TEST_F(WriterOptionsTest, AnOutputNotAtItsStartIsNotWrittenThrough) {
  CountingHost host;
  FakeIo io(std::vector<uint8_t>(100, 0));
  // Position 100 is not the start of the output, while writing through goes back to offset 0 for
  // its header. The start still succeeds, with the mode off.
  io.setPosition(100);
  OLEWriter writer(host.host());
  ASSERT_EQ(writer.start(io.io(), OLEWriter::kWriteMode | OLEWriter::kWriteThrough), 0);
  EXPECT_FALSE(writer.writingThrough());
}

} // namespace
} // namespace olet
