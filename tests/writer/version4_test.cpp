// Version 4 files (4096-byte sectors) from the extended openers in every writer mode, the writer
// over a 64-bit I/O object, and the bounds each kind of file is held to.
#include "format/compound_file.h"
#include "lmolefio.h"
#include "lmolefio_ext.h"
#include "reader/document.h"
#include "support/cfb_decode.h"
#include "support/io64.h"
#include "writer/node_set.h"
#include "writer/writer.h"
#include "writer_fixture.h"
#include "written_entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace olet {
namespace {

// Entry lists shared by the tests here, from a file with nothing but its root to one of 5 MiB.
// The22SlotWriterIgnoresTheVersion4Bit takes the second list by index, so a new list belongs at
// the end.
std::vector<std::vector<EntryToWrite>> cases() {
  std::vector<std::vector<EntryToWrite>> out;
  out.push_back({});
  // One stream on each side of the 4096-byte cutoff: the 100 bytes go to the mini stream, the 5000
  // bytes take two sectors of their own.
  out.push_back({{"Small", cfb::kTypeStream, patternBytes(100, 1)},
                 {"Large", cfb::kTypeStream, patternBytes(5000, 2)}});
  // The storage comes first because entries are created in list order and a stream under a missing
  // storage is refused. The sizes run from 1 to 4095 (i = 8 gives 1 + 4616 % 4095 = 522), so all
  // 700 streams stay below the cutoff and load the mini stream and the directory.
  std::vector<EntryToWrite> many{{"Entries", cfb::kTypeStorage, {}}};
  for (int i = 0; i < 700; ++i)
    many.push_back(
        {"Entries\\e" + std::to_string(i), cfb::kTypeStream,
         patternBytes(static_cast<size_t>(1 + (i * 577) % 4095), static_cast<uint32_t>(i))});
  out.push_back(many);
  // The edges of the cutoff: 4095 bytes stay in the mini stream, 4096 fill one sector exactly,
  // 4097 need a second one. Entries without data and a one-byte stream inside a storage are there
  // too.
  out.push_back({{"a", cfb::kTypeStream, patternBytes(4095, 3)},
                 {"b", cfb::kTypeStream, patternBytes(4096, 4)},
                 {"c", cfb::kTypeStream, patternBytes(4097, 5), 1000},
                 {"empty", cfb::kTypeStream, {}},
                 {"st", cfb::kTypeStorage, {}},
                 {"st\\one", cfb::kTypeStream, patternBytes(1, 6)}});
  // 5 MiB are 1280 sectors of 4096 bytes. A FAT sector holds 1024 entries, so this list needs more
  // than one.
  out.push_back({{"Big", cfb::kTypeStream, patternBytes(5u << 20, 7), 1 << 20}});
  return out;
}

// Decodes strictly (the version 4 header fields, the directory sector count among them) and
// checks every entry's type and bytes.
void expectHolds(const std::vector<uint8_t> &bytes, const std::vector<EntryToWrite> &entries,
                 const std::string &label) {
  // Fatal, so that the header reads below stay inside the buffer. It ends this function but not
  // the calling test.
  ASSERT_GE(bytes.size(), 4096u) << label;
  EXPECT_EQ(le16(bytes, cfb::kHdrMajorVersion), 4u) << label;
  // Sizes are stored as powers of two: 1 << 12 is the 4096-byte sector, and the mini sector stays
  // at 1 << 6 = 64 bytes.
  EXPECT_EQ(le16(bytes, cfb::kHdrSectorShift), 12u) << label;
  EXPECT_EQ(le16(bytes, cfb::kHdrMiniSectorShift), 6u) << label;
  EXPECT_EQ(le32(bytes, cfb::kHdrMiniStreamCutoff), 4096u) << label;
  // The header takes a whole sector in version 4, so the complete file, header included, is a
  // multiple of 4096.
  EXPECT_EQ(bytes.size() % 4096, 0u) << label;
  CfbDecoder d;
  ASSERT_TRUE(d.decode(bytes)) << label << ": " << d.error();
  expectEntries(d, entries, label);
}

// Writes entries through the extended table's writer over io or io64.
int32_t writeEntries(const OLEInterface &api, const OLEExtInterface &ext, OLEHostContext *host,
                     OLEIoObject *io, OLEIo64 *io64, const std::vector<EntryToWrite> &entries,
                     int32_t flags) {
  // The caller passes one of the two objects and null for the other; io64 decides which opener is
  // used.
  OLEDocument *doc = io64 != nullptr ? ext.pOLEextOpenWriter64(io64, host, flags)
                                     : ext.pOLEextOpenWriter(io, host, flags);
  EXPECT_NE(doc, nullptr) << flags;
  // -2 is neither the 1 of a complete file nor the 0 of a failed close, so a caller that compares
  // with 1 fails here as well.
  if (doc == nullptr)
    return -2;
  for (const EntryToWrite &e : entries) {
    EXPECT_EQ(api.iOLEopenEntry(doc, e.path.c_str(), e.type, OLE_ENTRY_CREATE), 0) << e.path;
    // An empty stream gives a piece of 0, which would never advance, but the loop below does not
    // run for it.
    const size_t piece = e.piece == 0 ? e.data.size() : e.piece;
    for (size_t at = 0; at < e.data.size(); at += piece) {
      // The last piece is cut to what remains: 4097 bytes in pieces of 1000 go out as four of 1000
      // and one of 97.
      const size_t n = std::min(piece, e.data.size() - at);
      EXPECT_EQ(api.iOLEwrite(doc, e.data.data() + at, static_cast<int32_t>(n)), 0) << e.path;
    }
  }
  return api.iOLEclose(doc);
}

// The two options in all four combinations; 0 is the default layout, buffered until the close.
const int32_t kModes[] = {0, OLE_WRITER_COMPACT, OLE_WRITER_WRITE_THROUGH,
                          OLE_WRITER_COMPACT | OLE_WRITER_WRITE_THROUGH};

// Holds both interface tables. The helpers write a list of entries with a fresh host and a fresh
// I/O object per call, so two files can be compared without shared state.
class Version4Test : public ::testing::Test {
protected:
  void SetUp() override {
    GetOLEInterface(&api);
    // The result is the size filled in. Anything but the full size could leave slots unset that
    // the tests call, so the test stops here.
    ASSERT_EQ(GetOLEExtInterface(&ext, sizeof ext), static_cast<int32_t>(sizeof ext));
  }
  std::vector<uint8_t> write32(const std::vector<EntryToWrite> &entries, int32_t flags) {
    CountingHost host;
    FakeIo io;
    EXPECT_EQ(writeEntries(api, ext, host.host(), io.io(), nullptr, entries, flags), 1) << flags;
    // Checked after writeEntries has closed the document, when the writer must have given back
    // everything it took from the host.
    EXPECT_TRUE(host.allReturned());
    return io.bytes();
  }
  // Same steps as write32, but over the 64-bit object, so that any difference in the bytes comes
  // from the I/O path.
  std::vector<uint8_t> write64(const std::vector<EntryToWrite> &entries, int32_t flags) {
    CountingHost host;
    MemIo64 io;
    EXPECT_EQ(writeEntries(api, ext, host.host(), nullptr, io.io(), entries, flags), 1) << flags;
    EXPECT_TRUE(host.allReturned());
    return io.bytes;
  }
  OLEInterface api;
  OLEExtInterface ext;
};

TEST_F(Version4Test, EveryModeWritesAVersion4FileThatHoldsTheContent) {
  for (const std::vector<EntryToWrite> &entries : cases()) {
    for (int32_t mode : kModes) {
      const int32_t flags = OLE_WRITER_CREATE | OLE_WRITER_VERSION4 | mode;
      const std::string label =
          std::to_string(entries.size()) + " entries, flags " + std::to_string(flags);
      const std::vector<uint8_t> bytes = write32(entries, flags);
      expectHolds(bytes, entries, label);
      // The options shape the file into the fewest sectors, as in version 3.
      if (mode != 0) {
        // Equality works both ways: a larger file has a sector to spare, a smaller one lacks
        // something the count expects. The default layout is left out because it is not held to
        // the minimum.
        EXPECT_EQ(static_cast<int64_t>(bytes.size()), minimumBytes(entries, 4096)) << label;
      }
      // The reader opens it and reads every stream back.
      CountingAllocator heap;
      FakeIo in(bytes);
      OLEDocument *doc = api.pOLEopen(in.io(), heap);
      ASSERT_NE(doc, nullptr) << label;
      // The read goes by names directly under the root, so storages and nested streams are passed
      // over; expectHolds has already compared those.
      for (const EntryToWrite &e : entries) {
        if (e.type != cfb::kTypeStream || e.path.find('\\') != std::string::npos)
          continue;
        ASSERT_EQ(api.iOLEopenStream(doc, e.path.c_str()), 1) << label << ": " << e.path;
        std::vector<uint8_t> got(e.data.size());
        // For the stream without data this asks for 0 bytes and expects 0 back.
        EXPECT_EQ(api.lOLEread(doc, got.data(), static_cast<uint32_t>(got.size())),
                  static_cast<int32_t>(got.size()))
            << label;
        EXPECT_TRUE(got == e.data) << label << ": " << e.path;
        api.iOLEcloseStream(doc, nullptr);
      }
      // Closing comes before the heap check, since the document owns memory from that allocator
      // until then.
      EXPECT_EQ(api.iOLEclose(doc), 1);
      EXPECT_TRUE(heap.allReturned());
    }
  }
}

TEST_F(Version4Test, TheDefaultModeCountsTheDirectorySectorsAndPadsTheHeaderSector) {
  std::vector<EntryToWrite> entries;
  for (int i = 0; i < 40; ++i) // 41 entries: two directory sectors of 32
    entries.push_back({"s" + std::to_string(i), cfb::kTypeStream, patternBytes(10, 1)});
  const std::vector<uint8_t> bytes = write32(entries, OLE_WRITER_CREATE | OLE_WRITER_VERSION4);
  // A directory entry is 128 bytes, so 41 of them are 5248 bytes and spill over one 4096-byte
  // sector.
  EXPECT_EQ(le32(bytes, cfb::kHdrDirSectorCount), 2u);
  EXPECT_EQ(le16(bytes, cfb::kHdrMinorVersion), 0x3Eu);
  // The header fields end at byte 512 while sector 0 begins at 4096; the bytes between must be
  // zero.
  EXPECT_TRUE(
      std::all_of(bytes.begin() + 512, bytes.begin() + 4096, [](uint8_t b) { return b == 0; }));
}

TEST_F(Version4Test, The64BitObjectGetsTheSameBytesAsThe32BitOne) {
  for (const std::vector<EntryToWrite> &entries : cases()) {
    // Version 0 leaves the bit out and gives a version 3 file, so both sector sizes are compared.
    // The cast gives both values of the braced list one type, which the loop needs to deduce it.
    for (int32_t version : {0, static_cast<int>(OLE_WRITER_VERSION4)})
      for (int32_t mode : kModes) {
        const int32_t flags = OLE_WRITER_CREATE | version | mode;
        EXPECT_TRUE(write64(entries, flags) == write32(entries, flags))
            << entries.size() << " entries, flags " << flags;
      }
  }
}

// writeThroughInterface opens through the plain table. There the bit must be neither refused nor
// obeyed: the file is byte for byte the one written without it.
TEST_F(Version4Test, The22SlotWriterIgnoresTheVersion4Bit) {
  const std::vector<EntryToWrite> entries = cases()[1];
  for (int32_t mode : kModes) {
    CountingHost host;
    FakeIo with, without;
    ASSERT_EQ(writeThroughInterface(api, host.host(), with, entries,
                                    OLE_WRITER_CREATE | OLE_WRITER_VERSION4 | mode),
              1);
    ASSERT_EQ(writeThroughInterface(api, host.host(), without, entries, OLE_WRITER_CREATE | mode),
              1);
    EXPECT_TRUE(with.bytes() == without.bytes()) << mode;
    // Equal files alone would also pass if both were version 4, so the version is checked on its
    // own.
    EXPECT_EQ(le16(with.bytes(), cfb::kHdrMajorVersion), 3u);
  }
}

// Writing through matters here: the data goes out during iOLEwrite, so the failure shows in that
// call and not first at the close.
TEST_F(Version4Test, The64BitObjectIsNeitherOpenedNorClosedAndAFailedWriteIsReported) {
  CountingHost host;
  MemIo64 io;
  io.failWritesFrom = 2;
  OLEDocument *doc = ext.pOLEextOpenWriter64(
      io.io(), host.host(), OLE_WRITER_CREATE | OLE_WRITER_VERSION4 | OLE_WRITER_WRITE_THROUGH);
  ASSERT_NE(doc, nullptr);
  ASSERT_EQ(api.iOLEopenEntry(doc, "Data", OLE_TYPE_STREAM, OLE_ENTRY_CREATE), 0);
  const std::vector<uint8_t> data = patternBytes(1 << 20, 9);
  EXPECT_EQ(api.iOLEwrite(doc, data.data(), static_cast<int32_t>(data.size())), OLEERR_WRITE);
  // After a failed write the close returns 0 instead of 1, but it still releases the document and
  // what it holds.
  EXPECT_EQ(api.iOLEclose(doc), 0);
  EXPECT_TRUE(host.allReturned());
  // Without write and seek it is refused.
  MemIo64 partial;
  partial.record.write = nullptr;
  EXPECT_EQ(ext.pOLEextOpenWriter64(partial.io(), host.host(), OLE_WRITER_CREATE), nullptr);
  MemIo64 shorter;
  // A record whose stated size ends where seek begins does not contain seek, so the opener must go
  // by structSize and not read past it.
  shorter.record.structSize = static_cast<uint32_t>(offsetof(OLEIo64, seek));
  EXPECT_EQ(ext.pOLEextOpenWriter64(shorter.io(), host.host(), OLE_WRITER_CREATE), nullptr);
  EXPECT_EQ(ext.pOLEextOpenWriter64(nullptr, host.host(), OLE_WRITER_CREATE), nullptr);
  // The object is usable here; the read flag alone makes the opener return null.
  EXPECT_EQ(ext.pOLEextOpenWriter64(io.io(), host.host(), OLE_WRITER_READ), nullptr);
  // The same host served the four refused opens, so this also shows that none of them kept a pool.
  EXPECT_TRUE(host.allReturned());
}

// The bounds: a version 3 file and any file through a 32-bit object stay within 2^31 - 1 bytes;
// a version 4 file through a 64-bit object passes them. The byte count is set near the bound so
// that nothing of that size is held.
TEST_F(Version4Test, AWritePastTheFilesBoundIsRefusedWholeAndTheStreamKeepsItsBytes) {
  // One way to open the writer and the result wanted from the write that crosses 2^31 - 1 bytes.
  struct Row {
    bool io64;
    int32_t flags;
    int32_t want;
  };
  // Both conditions must hold for the last row to pass: version 4 alone or the 64-bit object alone
  // keeps the lower bound.
  const Row rows[] = {
      {false, OLE_WRITER_CREATE, OLEERR_BADARG},
      {false, OLE_WRITER_CREATE | OLE_WRITER_VERSION4, OLEERR_BADARG},
      {true, OLE_WRITER_CREATE, OLEERR_BADARG},
      {true, OLE_WRITER_CREATE | OLE_WRITER_VERSION4, 0},
  };
  const std::vector<uint8_t> piece = patternBytes(4096, 3);
  for (const Row &row : rows) {
    CountingHost host;
    FakeIo io32;
    MemIo64 io64;
    OLEDocument *doc = row.io64 ? ext.pOLEextOpenWriter64(io64.io(), host.host(), row.flags)
                                : ext.pOLEextOpenWriter(io32.io(), host.host(), row.flags);
    ASSERT_NE(doc, nullptr);
    ASSERT_EQ(api.iOLEopenEntry(doc, "Data", OLE_TYPE_STREAM, OLE_ENTRY_CREATE), 0);
    // These 100 bytes are what the stream must still hold after the refusal.
    ASSERT_EQ(api.iOLEwrite(doc, piece.data(), 100), 0);
    // Leaves room for 200 bytes below the bound, so the next 4096 would pass it by 3896.
    doc->writerLink.writer->dataBytes = INT32_MAX - 200;
    EXPECT_EQ(api.iOLEwrite(doc, piece.data(), 4096), row.want) << row.io64 << " " << row.flags;
    // A refused write stores nothing, not even the 200 bytes that would have fitted, so the size
    // stays 100. An accepted one gives 100 + 4096 = 4196.
    EXPECT_EQ(doc->writerLink.writeEntry->size, row.want == 0 ? 4196 : 100);
    // The file as it stands is still written whole.
    doc->writerLink.writer->dataBytes = doc->writerLink.writeEntry->size;
    EXPECT_EQ(api.iOLEclose(doc), 1);
    EXPECT_TRUE(host.allReturned());
  }
}

TEST_F(Version4Test, WritingThroughPastTheBoundIsRefusedBeforeAnythingGoesOut) {
  for (bool io64 : {false, true}) {
    CountingHost host;
    FakeIo io32;
    MemIo64 mem;
    // Without the version 4 bit both objects are held to the same bound, so both turns of the loop
    // expect the same refusal.
    const int32_t flags = OLE_WRITER_CREATE | OLE_WRITER_WRITE_THROUGH;
    OLEDocument *doc = io64 ? ext.pOLEextOpenWriter64(mem.io(), host.host(), flags)
                            : ext.pOLEextOpenWriter(io32.io(), host.host(), flags);
    ASSERT_NE(doc, nullptr);
    // The bound is tested through the count of sectors already written, which has a meaning only
    // in this mode.
    ASSERT_TRUE(doc->writerLink.writer->writingThrough());
    ASSERT_EQ(api.iOLEopenEntry(doc, "Data", OLE_TYPE_STREAM, OLE_ENTRY_CREATE), 0);
    // As if 2 GiB of sectors had been written already.
    doc->writerLink.writer->dataSectors = (INT32_MAX >> 9) - 4;
    const std::vector<uint8_t> piece = patternBytes(8192, 4);
    // Taken after the open and the creation of the entry, so that the comparison covers the
    // refused write alone.
    const size_t before = io64 ? mem.bytes.size() : io32.bytes().size();
    EXPECT_EQ(api.iOLEwrite(doc, piece.data(), 8192), OLEERR_BADARG) << io64;
    EXPECT_EQ(io64 ? mem.bytes.size() : io32.bytes().size(), before);
    EXPECT_EQ(doc->writerLink.writeEntry->size, 0);
    // No sector was really written, so 0 is the true count, and the close can finish a file with
    // an empty stream.
    doc->writerLink.writer->dataSectors = 0;
    EXPECT_EQ(api.iOLEclose(doc), 1);
    EXPECT_TRUE(host.allReturned());
  }
}

// Version 4 plans of files far too large to hold in a test (node sizes without data), in the
// default and the compact layout: the FAT covers every sector, the header and the DIFAT list every
// FAT sector, and the compact plan has no FAT sector to spare.
TEST_F(Version4Test, PlansOfFilesPast4GiBCoverEverySector) {
  for (uint32_t options : {0u, OLEWriter::kCompactLayout}) {
    // Even 5 GiB are 1310720 sectors, whose FAT takes at least 1280 sectors. The header lists 109
    // of them, so each of these plans needs DIFAT sectors.
    for (int64_t bytes : {int64_t{5} << 30, int64_t{9} << 30, int64_t{1} << 40}) {
      CountingHost host;
      MemIo64 io;
      OLEWriter writer(host.host());
      ASSERT_EQ(writer.start64(io.io(), OLEWriter::kWriteMode | OLEWriter::kVersion4 | options), 0);
      for (int i = 0; i < 3; ++i) {
        OLENode *node = nullptr;
        ASSERT_EQ(writer.createEntry(("s" + std::to_string(i)).c_str(), cfb::kTypeStream, &node),
                  0);
        // The first stream is the huge one; the others get 101 and 102 bytes, so the plan also has
        // a mini stream and its table.
        node->size = i == 0 ? bytes : 100 + i;
        // The block count is kept in step with the size, rounded up to blocks of 4096: 101 bytes
        // make one block. No block exists behind it, so the writer may plan but not write.
        node->blockCount = static_cast<int32_t>((node->size + 4095) / 4096);
      }
      const OLESectorPlan p = writer.planSectors();
      const std::string label = std::to_string(options) + ", " + std::to_string(bytes);
      // All sectors after the header. The FAT and DIFAT sectors count too, because the FAT has an
      // entry for them as well.
      const int64_t sectors = p.difatSectors + p.fatSectors + p.miniFatSectors + p.dirSectors +
                              p.largeSectors + p.containerSectors;
      EXPECT_EQ(p.largeSectors, (bytes + 4095) / 4096) << label;
      // The added one is the header, which fills a whole sector but has no FAT entry.
      EXPECT_EQ(p.fileBytes(), (sectors + 1) * 4096) << label;
      EXPECT_GE(1024 * p.fatSectors, sectors) << label;
      // A DIFAT sector has 1024 slots, the last of which links to the next one, leaving 1023 for
      // FAT sectors.
      EXPECT_GE(109 + 1023 * p.difatSectors, p.fatSectors) << label;
      EXPECT_LE(p.fileBytes(), writer.fileLimit()) << label;
      if (options != 0) {
        // Tries the plan with one FAT sector less, with the DIFAT count worked out again, and
        // wants it to fall short. For 5 GiB, 1281 FAT sectors have 1311744 entries, but the file
        // would have at least 1310720 + 1281 + 2 = 1312003 sectors.
        const int64_t fewer = p.fatSectors - 1;
        const int64_t difat = fewer > 109 ? (fewer - 109 + 1022) / 1023 : 0;
        EXPECT_LT(1024 * fewer, sectors - p.fatSectors - p.difatSectors + fewer + difat) << label;
      }
    }
  }
}

// Written through, the writer keeps the data sectors as runs of consecutive sectors: one for a
// stream written in one piece, whatever its size, one more each time streams take turns.
TEST_F(Version4Test, WritingThroughKeepsRunsOfSectorsNotOneEntryPerSector) {
  for (int32_t version : {0, static_cast<int>(OLE_WRITER_VERSION4)}) {
    CountingHost host;
    MemIo64 io;
    OLEDocument *doc = ext.pOLEextOpenWriter64(
        io.io(), host.host(), OLE_WRITER_CREATE | OLE_WRITER_WRITE_THROUGH | version);
    ASSERT_NE(doc, nullptr);
    const OLEWriter *writer = doc->writerLink.writer;
    // A and B start empty here and gain their bytes below, turn by turn, so that the list matches
    // the file by the time it is checked.
    std::vector<EntryToWrite> entries = {{"One", cfb::kTypeStream, patternBytes(8 << 20, 1)},
                                         {"A", cfb::kTypeStream, {}},
                                         {"B", cfb::kTypeStream, {}}};
    ASSERT_EQ(api.iOLEopenEntry(doc, "One", OLE_TYPE_STREAM, OLE_ENTRY_CREATE), 0);
    // 128 pieces of 64 KiB. A piece is a whole number of sectors in both versions, so nothing
    // partial is left between calls.
    for (size_t at = 0; at < entries[0].data.size(); at += 65536)
      ASSERT_EQ(api.iOLEwrite(doc, entries[0].data.data() + at, 65536), 0);
    EXPECT_EQ(writer->runCount, 1) << version;
    // A and B in turns of 64 KiB: each turn but the first of each begins a run.
    const char *const a[] = {"A"}, *const b[] = {"B"};
    // Even turns write A, odd ones B. The first turn of each creates its entry; later turns point
    // writeEntry back at the existing one.
    for (int turn = 0; turn < 6; ++turn) {
      const bool first = turn % 2 == 0;
      std::vector<uint8_t> piece = patternBytes(65536, static_cast<uint32_t>(10 + turn));
      if (turn < 2)
        ASSERT_EQ(ext.iOLEextCreateEntry(doc, first ? a : b, 1, OLE_TYPE_STREAM), 0);
      else
        doc->writerLink.writeEntry = doc->writerLink.writer->findEntry(first ? "A" : "B");
      ASSERT_EQ(api.iOLEwrite(doc, piece.data(), 65536), 0);
      std::vector<uint8_t> &data = entries[first ? 1 : 2].data;
      data.insert(data.end(), piece.begin(), piece.end());
    }
    // One run for the first stream and one for each of the six turns, 1 + 6 = 7, since no turn
    // continues the stream written just before it.
    EXPECT_EQ(writer->runCount, 7) << version;
    EXPECT_EQ(api.iOLEclose(doc), 1);
    EXPECT_TRUE(host.allReturned());
    // expectHolds insists on the version 4 header, so the version 3 file is decoded and compared
    // here by hand.
    if (version != 0) {
      expectHolds(io.bytes, entries, "runs");
    } else {
      CfbDecoder d;
      ASSERT_TRUE(d.decode(io.bytes)) << d.error();
      for (const EntryToWrite &e : entries) {
        std::vector<uint8_t> got;
        std::string why;
        ASSERT_TRUE(d.stream(d.find(e.path), &got, &why)) << why;
        EXPECT_TRUE(got == e.data) << e.path;
      }
    }
  }
}

} // namespace
} // namespace olet
