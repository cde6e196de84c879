// Every layer that reads a file reads it alike: the 22 slots, the extended table on a context of
// pOLEopen and on one of iOLEextOpen64, the C++ File, the checker and an update context committed
// with no change. Over every file the suite builds, the saved fuzz inputs, the real documents of
// the repository, and patched variants of each (the cutoff, a size's high half, the FAT count, a
// last sector cut short, chains past the end, DIFAT and directory loops, a chain into a free
// sector): the same entries and the same bytes, or the same refusal. The 64-bit context is the
// reference; the 22 slots' view of it is worked out from its records by the 22 slots' own limits.
#include "format/compound_file.h"
#include "lmolefio.h"
#include "lmolefio.hpp"
#include "lmolefio_ext.h"
#include "lmolefio_host.h"
#include "reader/file_model.h"
#include "support/cfb_image.h"
#include "support/counting_allocator.h"
#include "support/memory_io64.h"
#include "support/test_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace olet {
namespace {

namespace fs = std::filesystem;

// How a layer got a stream's bytes.
enum class Got {
  None,    // not a stream, or no entry there
  Whole,   // all its size
  Cut,     // fewer: its chain, or the file, ends first
  Refused, // it does not open
};

const char *gotName(Got got) {
  switch (got) {
  case Got::None:
    return "none";
  case Got::Whole:
    return "whole";
  case Got::Cut:
    return "cut";
  case Got::Refused:
    return "refused";
  }
  return "?";
}

struct StreamRead {
  Got got = Got::None;
  std::vector<uint8_t> bytes;
};

// What one layer read: whether the file opened, every entry's record and every stream's bytes.
struct Reading {
  bool opened = false;
  std::vector<OLEEntryInfo> entries;
  std::vector<StreamRead> streams; // by index
};

// Reads a stream in pieces through next(buffer, length) (-1 for a failure) against its size.
StreamRead readPieces(uint64_t size, const std::function<int64_t(uint8_t *, size_t)> &next) {
  StreamRead out;
  std::vector<uint8_t> piece(70000);
  for (;;) {
    const int64_t n = next(piece.data(), piece.size());
    if (n <= 0)
      break;
    out.bytes.insert(out.bytes.end(), piece.begin(), piece.begin() + n);
    if (out.bytes.size() > size)
      break;
  }
  out.got = out.bytes.size() == size ? Got::Whole : Got::Cut;
  return out;
}

class Layers {
public:
  Layers() {
    GetOLEInterface(&api_);
    EXPECT_EQ(GetOLEExtInterface(&ext_, sizeof ext_), static_cast<int32_t>(sizeof ext_));
  }

  // A context's entries and streams through the extended table.
  Reading readExtended(OLEDocument *doc) const {
    Reading r;
    r.opened = true;
    const int32_t count = ext_.iOLEextEntryCount(doc);
    for (int32_t i = 0; i < count; ++i) {
      OLEEntryInfo info;
      EXPECT_EQ(ext_.iOLEextEntryInfo(doc, i, &info), 0);
      r.entries.push_back(info);
      StreamRead s;
      OLEStream64 *stream = nullptr;
      const int32_t opened = ext_.iOLEextStreamOpen(doc, i, &stream);
      if (opened == 0) {
        const int64_t size = ext_.iOLEextStreamSize(stream);
        s = readPieces(static_cast<uint64_t>(size), [&](uint8_t *buffer, size_t length) {
          return ext_.iOLEextStreamRead(stream, buffer, length);
        });
        ext_.iOLEextStreamClose(stream);
      } else {
        s.got = opened == OLEERR_NOTFOUND ? Got::None : Got::Refused;
      }
      r.streams.push_back(s);
    }
    return r;
  }

  Reading read64(const std::vector<uint8_t> &bytes) const {
    OLEIo64 *io = oleHostMemIo64New(bytes.data(), bytes.size());
    OLEDocument *doc = nullptr;
    Reading r;
    if (ext_.iOLEextOpen64(io, heap_, &doc) == 0) {
      r = readExtended(doc);
      api_.iOLEclose(doc);
    }
    oleHostMemIo64Delete(io);
    return r;
  }

  // The 22 slots by directory index (their chain table and positioning), and the extended table
  // on the same context.
  void read32(const std::vector<uint8_t> &bytes, Reading *slots, Reading *extended) const {
    OLEIoObject *io = oleHostMemIoNew(bytes.data(), bytes.size());
    OLEDocument *doc = api_.pOLEopen(io, heap_);
    if (doc != nullptr) {
      *extended = readExtended(doc);
      slots->opened = true;
      for (int32_t i = 0; i < ext_.iOLEextEntryCount(doc); ++i) {
        StreamRead s;
        if (ext_.iOLEextOpenStream(doc, i) == 1) {
          const int32_t size = api_.lOLEseek(doc, 0, 2);
          EXPECT_EQ(api_.lOLEseek(doc, 0, 0), 0);
          s = readPieces(static_cast<uint64_t>(size), [&](uint8_t *buffer, size_t length) {
            return int64_t{api_.lOLEread(doc, buffer, static_cast<uint32_t>(length))};
          });
          api_.iOLEcloseStream(doc, nullptr);
        } else {
          s.got = Got::Refused;
        }
        slots->streams.push_back(s);
      }
      api_.iOLEclose(doc);
    }
    oleHostMemIoDelete(io);
  }

  Reading readCpp(const std::vector<uint8_t> &bytes) const {
    Reading r;
    std::error_code ec;
    lmolefio::File file = lmolefio::File::open(bytes.data(), bytes.size(), ec);
    if (ec)
      return r;
    r.opened = true;
    for (int32_t i = 0; i < file.entry_count(); ++i) {
      const lmolefio::Entry e = file.entry(i, ec);
      EXPECT_FALSE(ec) << i;
      OLEEntryInfo info{};
      info.type = static_cast<uint32_t>(e.type);
      info.size = e.size;
      r.entries.push_back(info);
      StreamRead s;
      if (e.is_stream()) {
        lmolefio::Stream stream = file.open_stream(e, ec);
        if (ec) {
          s.got = Got::Refused;
          ec.clear();
        } else {
          // A stream cut short reads what it holds, then reports the cut.
          bool cut = false;
          s = readPieces(e.size, [&](uint8_t *buffer, size_t length) {
            if (cut)
              return int64_t{0};
            std::error_code readError;
            const size_t n = stream.read(buffer, length, readError);
            cut = static_cast<bool>(readError);
            return static_cast<int64_t>(n);
          });
        }
      }
      r.streams.push_back(s);
    }
    return r;
  }

  // The checker's findings: whether one is an error.
  bool checkFindsAnError(const std::vector<uint8_t> &bytes, std::string *text) const {
    OLEIo64 *io = oleHostMemIo64New(bytes.data(), bytes.size());
    OLECheckFindingEx *findings = nullptr;
    int32_t count = 0;
    EXPECT_EQ(ext_.iOLEextCheckFile64(io, heap_, &findings, &count), 0);
    bool error = false;
    for (int32_t i = 0; i < count; ++i) {
      error = error || findings[i].severity == OLECHECK_ERROR;
      *text += std::string("  ") + findings[i].message + "\n";
    }
    if (findings != nullptr)
      heap_.allocator()->free(heap_.allocator(), findings);
    oleHostMemIo64Delete(io);
    return error;
  }

  // An update context on the bytes: its entries and streams, then a commit with no change, which
  // must leave the file byte for byte. *refused when it does not open.
  Reading readUpdate(const std::vector<uint8_t> &bytes, uint32_t sectorSize, bool *refused) const {
    MemoryIo64 io(bytes);
    OLEUpdate *update = nullptr;
    Reading r;
    *refused = ext_.iOLEextUpdateOpen(io.io(), 0, &update) != 0;
    if (*refused)
      return r;
    r.opened = true;
    for (int32_t i = 0; i < ext_.iOLEextUpdateEntryCount(update); ++i) {
      OLEEntryInfo info;
      EXPECT_EQ(ext_.iOLEextUpdateEntryInfo(update, i, &info), 0);
      r.entries.push_back(info);
      StreamRead s;
      if (info.type == OLE_TYPE_STREAM) {
        uint64_t at = 0;
        bool failed = false;
        // In a file of 512-byte sectors a size's high half is not read.
        const uint64_t size = sectorSize == 4096 ? info.size : info.size & 0xFFFFFFFFu;
        s = readPieces(size, [&](uint8_t *buffer, size_t length) {
          int32_t got = 0;
          if (ext_.iOLEextUpdateRead(update, i, static_cast<int64_t>(at), buffer,
                                     static_cast<int32_t>(length), &got) != 0) {
            failed = true;
            return int64_t{-1};
          }
          at += static_cast<uint64_t>(got);
          return int64_t{got};
        });
        if (failed && s.bytes.empty())
          s.got = Got::Refused;
      }
      r.streams.push_back(s);
    }
    EXPECT_EQ(ext_.iOLEextUpdateCommit(update), 0);
    EXPECT_EQ(ext_.iOLEextUpdateClose(update), 0);
    EXPECT_TRUE(io.bytes() == bytes) << "a commit with no change changed the file";
    return r;
  }

private:
  OLEInterface api_{};
  OLEExtInterface ext_{};
  mutable CountingAllocator heap_;
};

// ---- the 22 slots' view, from the reference's records
// --------------------------------------------

// What the 22 slots make of the reference: whether they open the file, how many entries they
// hold, and which of those they take as unused. Their records hold names of at most 33 bytes,
// sizes and start sectors as signed 32-bit values and a signed 16-bit entry count; a record that
// does not fit refuses the file before the first unused record and is taken as unused after it.
struct SlotsView {
  bool opens = false;
  int32_t count = 0;
  std::vector<bool> unused;
  std::vector<bool> beyondReach; // a stream past 32 bits in a file of 4096-byte sectors
};

SlotsView slotsView(const Reading &reference, const HeaderValues &header, bool littleEndian) {
  SlotsView v;
  if (!reference.opened)
    return v;
  const auto signedCount = [](uint32_t c) { return static_cast<int32_t>(c); };
  if (signedCount(header.fatSectorCount) < 0 || signedCount(header.fatSectorCount) > 32767 ||
      signedCount(header.miniFatSectorCount) < 0 || signedCount(header.miniFatSectorCount) > 32767)
    return v;
  bool hole = false;
  int32_t used = 0;
  const int32_t records = static_cast<int32_t>(reference.entries.size());
  v.unused.assign(static_cast<size_t>(records), false);
  v.beyondReach.assign(static_cast<size_t>(records), false);
  for (int32_t i = 0; i < records; ++i) {
    const OLEEntryInfo &e = reference.entries[static_cast<size_t>(i)];
    if (e.type == OLE_TYPE_EMPTY) {
      hole = true;
      v.unused[static_cast<size_t>(i)] = true;
      continue;
    }
    if (i >= 32767)
      return v;
    const uint32_t limit = littleEndian ? 66 : 67; // the first name length that passes 33 bytes
    bool fits = e.nameLength < limit;
    if (e.type == OLE_TYPE_STREAM || e.type == OLE_TYPE_ROOT) {
      fits = fits && e.startSector >= -4 && static_cast<int32_t>(e.size & 0xFFFFFFFFu) >= 0;
      v.beyondReach[static_cast<size_t>(i)] = header.sectorShift == 12 && (e.size >> 32) != 0;
    }
    if (!fits) {
      if (!hole)
        return v;
      v.unused[static_cast<size_t>(i)] = true;
      continue;
    }
    used = i + 1;
  }
  v.opens = true;
  v.count = used;
  return v;
}

// ---- the inputs and their variants --------------------------------------------------------------

struct Input {
  std::string name;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> fileBytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Input> builtFiles() {
  std::vector<Input> out;
  const auto shapes = [](CfbBuilder &b) {
    b.addStream(CfbBuilder::kRoot, "Big", patternBytes(9000, 1));
    b.addStream(CfbBuilder::kRoot, "Small", patternBytes(300, 2));
    const int sub = b.addStorage(CfbBuilder::kRoot, "Sub");
    b.addStream(sub, "Inner", patternBytes(700, 3));
    b.addStream(sub, "Other", patternBytes(4096, 4));
    b.addStream(sub, "Empty", std::vector<uint8_t>{});
  };
  struct Shape {
    const char *name;
    int shift;
    ByteOrder order;
    std::function<void(CfbBuilder &)> arrange;
  };
  const Shape list[] = {
      {"base", 9, ByteOrder::Little, [](CfbBuilder &) {}},
      {"version 4", 12, ByteOrder::Little, [](CfbBuilder &) {}},
      {"big-endian", 9, ByteOrder::Big, [](CfbBuilder &) {}},
      {"fragmented", 9, ByteOrder::Little, [](CfbBuilder &b) { b.setFragment(true); }},
      {"tables last", 9, ByteOrder::Little, [](CfbBuilder &b) { b.setTablesLast(true); }},
      {"110 FAT sectors", 9, ByteOrder::Little, [](CfbBuilder &b) { b.setMinFatSectors(110); }},
      {"237 FAT sectors", 9, ByteOrder::Little, [](CfbBuilder &b) { b.setMinFatSectors(237); }},
      {"many small streams", 9, ByteOrder::Little,
       [](CfbBuilder &b) {
         for (int i = 0; i < 60; ++i)
           b.addStream(CfbBuilder::kRoot, "m" + std::to_string(i), patternBytes(200, 10 + i));
       }},
      {"an unused entry between", 9, ByteOrder::Little,
       [](CfbBuilder &b) {
         DirEntry unused;
         unused.type = cfb::kTypeEmpty;
         unused.nameLength = 0;
         unused.start = 0;
         b.addEntry(unused);
         b.addStream(CfbBuilder::kRoot, "After", patternBytes(100, 9));
       }},
  };
  for (const Shape &s : list) {
    CfbBuilder b(s.shift, s.order);
    shapes(b);
    s.arrange(b);
    out.push_back({s.name, b.build().bytes()});
  }
  return out;
}

std::vector<Input> savedFiles() {
  std::vector<Input> out;
  for (const fs::directory_entry &e : fs::directory_iterator(LMOLEFIO_FUZZ_REGRESSIONS)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("read-", 0) == 0 || name.rfind("check-", 0) == 0)
      out.push_back({name, fileBytes(e.path())});
  }
  for (const char *path : {LMOLEFIO_SAMPLE_DOC, LMOLEFIO_PROPS_DIR "/datasets.xls",
                           LMOLEFIO_PROPS_DIR "/iris.xls", LMOLEFIO_PROPS_DIR "/latin-1.xls"})
    out.push_back({fs::path(path).filename().string(), fileBytes(path)});
  std::sort(out.begin(), out.end(), [](const Input &a, const Input &b) { return a.name < b.name; });
  return out;
}

// Where a file keeps its tables, as the model finds them: what the patches aim at.
struct Shape {
  bool readable = false;
  HeaderValues header{};
  bool littleEndian = true;
  uint32_t sectorSize = 512;
  std::vector<uint32_t> difat;
  std::vector<uint32_t> directory;
  std::vector<uint32_t> fatSectors;
  std::vector<std::pair<uint32_t, uint32_t>> streams; // regular streams: index, first sector
  std::vector<uint32_t> recordOffsets;                // file offsets of the directory's records
  uint32_t cutoff = 4096;                             // as readers take it
};

Shape shapeOf(const std::vector<uint8_t> &bytes) {
  Shape s;
  CountingAllocator heap;
  OLEIo64 *io = oleHostMemIo64New(bytes.data(), bytes.size());
  FileModel *model = nullptr;
  if (modelOpen(ByteSource{io, nullptr}, heap, ModelOptions{false, true, false, false, 0},
                &model) == Status::Ok) {
    s.readable = true;
    s.header = model->header;
    s.littleEndian = model->littleEndian;
    s.sectorSize = model->sectorSize;
    s.cutoff = modelMiniCutoff(*model);
    s.difat.assign(model->difatSectors, model->difatSectors + model->difatSectorCount);
    s.fatSectors.assign(model->fatSectors, model->fatSectors + model->fatSectorCount);
    const RunList &runs = modelDirectoryRuns(*model);
    for (uint32_t r = 0; r < runs.count; ++r)
      for (uint32_t k = 0; k < runs.runs[r].count; ++k)
        s.directory.push_back(runs.runs[r].start + k);
    const uint32_t perSector = model->sectorSize / cfb::kDirEntrySize;
    for (int32_t i = 0; i < model->dir.count; ++i) {
      const uint32_t sector = s.directory[static_cast<size_t>(i) / perSector];
      s.recordOffsets.push_back(static_cast<uint32_t>(modelSectorOffset(*model, sector)) +
                                static_cast<uint32_t>(i % static_cast<int32_t>(perSector)) *
                                    cfb::kDirEntrySize);
      if (model->dir.links[i].type == cfb::kTypeStream &&
          modelEntrySize(*model, i) >= modelMiniCutoff(*model))
        s.streams.push_back(
            {static_cast<uint32_t>(i),
             dirU32(model->dir, dirRecordAt(model->dir, i) + cfb::kDirStartSector)});
    }
    modelClose(model);
  }
  oleHostMemIo64Delete(io);
  return s;
}

void put32(std::vector<uint8_t> &bytes, const Shape &s, size_t at, uint32_t value) {
  if (at + 4 > bytes.size())
    return;
  for (int k = 0; k < 4; ++k)
    bytes[at + static_cast<size_t>(k)] =
        static_cast<uint8_t>(s.littleEndian ? value >> (8 * k) : value >> (8 * (3 - k)));
}

size_t sectorAt(const Shape &s, uint32_t sector) {
  return (size_t{sector} + 1) * s.sectorSize;
}

// Sets the FAT entry of sector, found through the FAT's list.
void setFat(std::vector<uint8_t> &bytes, const Shape &s, uint32_t sector, uint32_t value) {
  const uint32_t per = s.sectorSize / 4;
  if (sector / per < s.fatSectors.size())
    put32(bytes, s, sectorAt(s, s.fatSectors[sector / per]) + 4 * (sector % per), value);
}

// The variants of a file: each patches one thing, where the file has it.
std::vector<Input> variantsOf(const Input &in) {
  std::vector<Input> out{in};
  const Shape s = shapeOf(in.bytes);
  if (!s.readable)
    return out;
  const auto add = [&](const std::string &what,
                       const std::function<void(std::vector<uint8_t> &)> &f) {
    std::vector<uint8_t> bytes = in.bytes;
    f(bytes);
    if (bytes != in.bytes)
      out.push_back({in.name + " / " + what, std::move(bytes)});
  };
  add("cutoff past 2^31 - 1",
      [&](auto &b) { put32(b, s, cfb::kHdrMiniStreamCutoff, 0x80000000u); });
  add("cutoff 1024", [&](auto &b) { put32(b, s, cfb::kHdrMiniStreamCutoff, 1024); });
  add("junk in the sizes' high halves", [&](auto &b) {
    for (const uint32_t at : s.recordOffsets)
      if (at + 128 <= b.size() && (b[at + cfb::kDirType] == cfb::kTypeStream))
        put32(b, s, at + cfb::kDirSizeHigh, 0x00612C48u);
  });
  add("a FAT count past the file",
      [&](auto &b) { put32(b, s, cfb::kHdrFatSectorCount, s.header.fatSectorCount + 3); });
  add("the last sector cut short",
      [&](auto &b) { b.resize(b.size() > s.sectorSize ? b.size() - s.sectorSize / 2 : b.size()); });
  add("chains past the end", [&](auto &b) { b.resize(std::max<size_t>(1024, b.size() * 3 / 5)); });
  if (!s.difat.empty())
    add("a DIFAT loop", [&](auto &b) {
      put32(b, s, sectorAt(s, s.difat.back()) + s.sectorSize - 4, s.difat.front());
    });
  if (s.directory.size() > 1)
    add("a directory loop",
        [&](auto &b) { setFat(b, s, s.directory.back(), s.directory.front()); });
  for (const auto &stream : s.streams)
    if (stream.second <= kMaxRegularSector) {
      add("a stream's chain into a free sector",
          [&](auto &b) { setFat(b, s, stream.second, kFreeSector); });
      break;
    }
  return out;
}

// ---- the comparison
// ------------------------------------------------------------------------------

// Compares a layer's reading of one entry's stream with the reference's.
void expectSameStream(const char *layer, size_t i, const StreamRead &got, const StreamRead &want) {
  EXPECT_EQ(gotName(got.got), std::string(gotName(want.got))) << layer << ", entry " << i;
  EXPECT_TRUE(got.bytes == want.bytes) << layer << ", entry " << i << ": " << got.bytes.size()
                                       << " bytes against " << want.bytes.size();
}

uint64_t readerSize(const OLEEntryInfo &e, const HeaderValues &h) {
  return h.sectorShift == 12 ? e.size : (e.size & 0xFFFFFFFFu);
}

void compareLayers(const Layers &layers, const Input &in) {
  SCOPED_TRACE(in.name);
  const Reading reference = layers.read64(in.bytes);
  const Shape shape = shapeOf(in.bytes);
  EXPECT_EQ(reference.opened, shape.readable);

  // The C++ interface: the reference exactly.
  const Reading cpp = layers.readCpp(in.bytes);
  ASSERT_EQ(cpp.opened, reference.opened) << "the C++ File";
  ASSERT_EQ(cpp.entries.size(), reference.entries.size()) << "the C++ File";
  for (size_t i = 0; i < reference.entries.size(); ++i) {
    EXPECT_EQ(cpp.entries[i].type, reference.entries[i].type) << "the C++ File, entry " << i;
    if (reference.entries[i].type == OLE_TYPE_STREAM) {
      EXPECT_EQ(cpp.entries[i].size, readerSize(reference.entries[i], shape.header))
          << "the C++ File, entry " << i;
    }
    expectSameStream("the C++ File", i, cpp.streams[i], reference.streams[i]);
  }

  // The 22 slots and the extended table on their context: the reference as their limits see it.
  const SlotsView view = slotsView(reference, shape.header, shape.littleEndian);
  Reading slots;
  Reading extended;
  layers.read32(in.bytes, &slots, &extended);
  ASSERT_EQ(slots.opened, view.opens) << "the 22 slots";
  if (view.opens) {
    ASSERT_EQ(slots.streams.size(), static_cast<size_t>(view.count)) << "the 22 slots";
    ASSERT_EQ(extended.entries.size(), static_cast<size_t>(view.count)) << "the 32-bit context";
    for (size_t i = 0; i < static_cast<size_t>(view.count); ++i) {
      StreamRead want = reference.streams[i];
      if (view.unused[i] || view.beyondReach[i] || reference.entries[i].type != OLE_TYPE_STREAM)
        want = StreamRead{Got::Refused, {}};
      // A stream whose first unit has no place in the file cannot be positioned at 0: it does
      // not open through the 22 slots, where the reference reads none of it.
      if (want.got == Got::Cut && want.bytes.empty() && slots.streams[i].got == Got::Refused)
        want.got = Got::Refused;
      // A read the host cuts short counts the whole units before it only.
      if (want.got == Got::Cut) {
        const uint64_t size = readerSize(reference.entries[i], shape.header);
        const size_t unit = size < shape.cutoff ? 64 : shape.sectorSize;
        want.bytes.resize(want.bytes.size() / unit * unit);
      }
      expectSameStream("the 22 slots", i, slots.streams[i], want);
      EXPECT_EQ(0, std::memcmp(&extended.entries[i], &reference.entries[i], sizeof(OLEEntryInfo)))
          << "the 32-bit context, entry " << i;
      StreamRead wantExt = reference.streams[i];
      if (view.unused[i])
        wantExt = StreamRead{Got::None, {}};
      expectSameStream("the 32-bit context", i, extended.streams[i], wantExt);
    }
  }

  // The checker: an error wherever the readers refuse or cut, and none but where they read whole.
  std::string findings;
  const bool error = layers.checkFindsAnError(in.bytes, &findings);
  bool whole = reference.opened;
  for (const StreamRead &s : reference.streams)
    whole = whole && (s.got == Got::Whole || s.got == Got::None);
  if (!whole) {
    EXPECT_TRUE(error) << "the readers refuse or cut a stream, the checker finds no error";
  }

  // An update context: refused only where the checker finds an error; otherwise it reads what the
  // reference reads, and a commit with no change leaves the file as it was.
  bool refused = false;
  const Reading update = layers.readUpdate(in.bytes, shape.sectorSize, &refused);
  if (!error) {
    EXPECT_FALSE(refused) << "an update context refuses a file the checker finds sound:\n"
                          << findings;
  }
  if (update.opened) {
    // The update context also counts the unused slots after the last used entry.
    ASSERT_GE(update.entries.size(), reference.entries.size()) << "the update context";
    for (size_t i = reference.entries.size(); i < update.entries.size(); ++i)
      EXPECT_EQ(update.entries[i].type, OLE_TYPE_EMPTY) << "the update context " << i;
    for (size_t i = 0; i < reference.entries.size(); ++i) {
      EXPECT_EQ(update.entries[i].type, reference.entries[i].type) << "the update context " << i;
      if (reference.streams[i].got == Got::Whole)
        expectSameStream("the update context", i, update.streams[i], reference.streams[i]);
    }
  }
}

TEST(EveryLayer, ReadsEveryBuiltFileAndItsVariantsAlike) {
  const Layers layers;
  for (const Input &base : builtFiles())
    for (const Input &in : variantsOf(base))
      compareLayers(layers, in);
}

TEST(EveryLayer, ReadsEverySavedFileAndItsVariantsAlike) {
  const Layers layers;
  for (const Input &base : savedFiles())
    for (const Input &in : variantsOf(base))
      compareLayers(layers, in);
}

} // namespace
} // namespace olet
