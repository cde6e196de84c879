// The extended interface's 64-bit reading: contexts over an OLEIo64, stream handles with 64-bit
// positions, and the same answers as a context of the 22 slots on every file both can read; files
// past 2 and 4 GiB as sparse files, with patterned pieces where a wrapped offset would land.
#include "lmolefio.h"
#include "lmolefio_ext.h"
#include "lmolefio_host.h"
#include "support/cfb_image.h"
#include "support/counting_allocator.h"
#include "support/fake_io.h"
#include "support/sparse_cfb.h"
#include "support/test_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace olet {
namespace {

// An OLEIo64 over bytes in memory that counts its reads and can fail them from the nth on, or
// lack the size slot (an older, shorter record).
class VecIo64 {
public:
  explicit VecIo64(std::vector<uint8_t> bytes, bool withSize = true) : bytes_(std::move(bytes)) {
    record_.io.structSize = withSize ? sizeof(OLEIo64) : offsetof(OLEIo64, size);
    record_.io.read = read;
    record_.io.seek = seek;
    record_.io.tell = tell;
    record_.io.size = withSize ? size : nullptr;
    record_.self = this;
  }
  OLEIo64 *io() { return &record_.io; }
  int reads() const { return reads_; }
  void failReadsFrom(int n) { failFrom_ = n; }

private:
  struct Record {
    OLEIo64 io;
    VecIo64 *self;
  };
  static VecIo64 *from(OLEIo64 *io) { return reinterpret_cast<Record *>(io)->self; }
  static int32_t OLE_CALL read(OLEIo64 *io, void *buffer, int32_t length) {
    VecIo64 *v = from(io);
    ++v->reads_;
    if (v->failFrom_ > 0 && v->reads_ >= v->failFrom_)
      return -1;
    if (length < 0 || v->position_ >= v->bytes_.size())
      return length < 0 ? -1 : 0;
    const size_t n = std::min(static_cast<size_t>(length), v->bytes_.size() - v->position_);
    std::memcpy(buffer, v->bytes_.data() + v->position_, n);
    v->position_ += n;
    return static_cast<int32_t>(n);
  }
  static int64_t OLE_CALL seek(OLEIo64 *io, int64_t offset, int32_t whence) {
    VecIo64 *v = from(io);
    const int64_t base = whence == 0   ? 0
                         : whence == 1 ? static_cast<int64_t>(v->position_)
                         : whence == 2 ? static_cast<int64_t>(v->bytes_.size())
                                       : -1;
    if (base < 0 || base + offset < 0)
      return -1;
    v->position_ = static_cast<size_t>(base + offset);
    return base + offset;
  }
  static int64_t OLE_CALL tell(OLEIo64 *io) { return static_cast<int64_t>(from(io)->position_); }
  static int64_t OLE_CALL size(OLEIo64 *io) {
    return static_cast<int64_t>(from(io)->bytes_.size());
  }

  Record record_{};
  std::vector<uint8_t> bytes_;
  size_t position_ = 0;
  int reads_ = 0;
  int failFrom_ = 0;
};

class Ext64 : public ::testing::Test {
protected:
  void SetUp() override {
    GetOLEInterface(&api);
    ASSERT_EQ(GetOLEExtInterface(&ext, sizeof ext), static_cast<int32_t>(sizeof ext));
    ASSERT_TRUE(OLE_EXT_HAS_SLOT(static_cast<int32_t>(sizeof ext), iOLEextStreamClose));
  }
  void TearDown() override {
    closeAll();
    EXPECT_TRUE(heap.allReturned());
  }
  void closeAll() {
    if (doc64 != nullptr) {
      EXPECT_EQ(api.iOLEclose(doc64), 1);
    }
    if (doc32 != nullptr) {
      EXPECT_EQ(api.iOLEclose(doc32), 1);
    }
    doc64 = doc32 = nullptr;
  }
  // Both contexts over one image.
  void openBoth(const CfbImage &image) {
    closeAll();
    io64 = std::make_unique<VecIo64>(image.bytes());
    io32 = std::make_unique<FakeIo>(image.bytes());
    ASSERT_EQ(ext.iOLEextOpen64(io64->io(), heap, &doc64), 0);
    doc32 = api.pOLEopen(io32->io(), heap);
    ASSERT_NE(doc32, nullptr);
  }
  // Every byte of the stream at index through a handle, in pieces of step bytes.
  std::vector<uint8_t> readHandle(OLEDocument *doc, int32_t index, size_t step = 777) {
    OLEStream64 *s = nullptr;
    EXPECT_EQ(ext.iOLEextStreamOpen(doc, index, &s), 0) << index;
    std::vector<uint8_t> out;
    if (s == nullptr)
      return out;
    std::vector<uint8_t> buffer(step);
    for (int64_t n; (n = ext.iOLEextStreamRead(s, buffer.data(), step)) > 0;)
      out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    EXPECT_EQ(ext.iOLEextStreamTell(s), static_cast<int64_t>(out.size()));
    EXPECT_EQ(ext.iOLEextStreamClose(s), 0);
    return out;
  }
  std::vector<uint8_t> readLegacy(int32_t index) {
    std::vector<uint8_t> out;
    if (ext.iOLEextOpenStream(doc32, index) != 1)
      return out;
    uint8_t buffer[1000];
    for (int32_t n; (n = api.lOLEread(doc32, buffer, sizeof buffer)) > 0;)
      out.insert(out.end(), buffer, buffer + n);
    api.iOLEcloseStream(doc32, nullptr);
    return out;
  }

  OLEInterface api;
  OLEExtInterface ext;
  CountingAllocator heap;
  std::unique_ptr<VecIo64> io64;
  std::unique_ptr<FakeIo> io32;
  OLEDocument *doc64 = nullptr;
  OLEDocument *doc32 = nullptr;
};

// ---- one answer on both kinds of context --------------------------------------------------------

struct Shape {
  const char *what;
  int shift;
  ByteOrder order;
  bool fragment;
  int minFat;
};

class Ext64Shapes : public Ext64, public ::testing::WithParamInterface<Shape> {};

TEST_P(Ext64Shapes, EntriesLookupsAndEveryStreamAgreeWithThe32BitContext) {
  const Shape &c = GetParam();
  CfbBuilder b(c.shift, c.order);
  b.setFragment(c.fragment);
  b.setMinFatSectors(c.minFat);
  const int docs = b.addStorage(CfbBuilder::kRoot, "Docs");
  std::vector<std::vector<uint8_t>> data;
  const size_t sizes[] = {0, 1, 63, 64, 65, 4095, 4096, 4097, 20000, 70001};
  std::vector<int> streams;
  for (size_t k = 0; k < sizeof sizes / sizeof sizes[0]; ++k) {
    data.push_back(patternBytes(sizes[k], static_cast<uint32_t>(k + 3)));
    streams.push_back(
        b.addStream(k % 2 == 0 ? CfbBuilder::kRoot : docs, "s" + std::to_string(k), data.back()));
  }
  openBoth(b.build());

  ASSERT_EQ(ext.iOLEextEntryCount(doc64), ext.iOLEextEntryCount(doc32));
  for (int32_t i = 0; i < ext.iOLEextEntryCount(doc64); ++i) {
    OLEEntryInfo a, e;
    ASSERT_EQ(ext.iOLEextEntryInfo(doc64, i, &a), 0);
    ASSERT_EQ(ext.iOLEextEntryInfo(doc32, i, &e), 0);
    EXPECT_EQ(std::memcmp(&a, &e, sizeof a), 0) << "entry " << i;
  }
  for (int32_t storage : {0, docs}) {
    int32_t n64 = 0, n32 = 0;
    int32_t list64[32], list32[32];
    ASSERT_EQ(ext.iOLEextListChildren(doc64, storage, list64, 32, &n64), 0);
    ASSERT_EQ(ext.iOLEextListChildren(doc32, storage, list32, 32, &n32), 0);
    ASSERT_EQ(n64, n32);
    EXPECT_TRUE(std::equal(list64, list64 + n64, list32));
  }
  for (size_t k = 0; k < streams.size(); ++k) {
    const std::string name = "S" + std::to_string(k); // found as the format folds case
    const char *path[] = {"docs", name.c_str()};
    int32_t found = -1;
    if (k % 2 == 0) {
      ASSERT_EQ(ext.iOLEextFindChild(doc64, 0, name.c_str(), &found), 0);
    } else {
      ASSERT_EQ(ext.iOLEextFindPath(doc64, path, 2, &found), 0);
    }
    EXPECT_EQ(found, streams[k]);
    EXPECT_EQ(readHandle(doc64, streams[k]), data[k]) << "64-bit context, stream " << k;
    EXPECT_EQ(readHandle(doc32, streams[k], 4096), data[k]) << "32-bit context, stream " << k;
    EXPECT_EQ(readLegacy(streams[k]), data[k]) << "22 slots, stream " << k;
  }
  OLEFileInfo info64, info32;
  ASSERT_EQ(ext.iOLEextFileInfo(doc64, &info64), 0);
  ASSERT_EQ(ext.iOLEextFileInfo(doc32, &info32), 0);
  EXPECT_EQ(std::memcmp(&info64, &info32, sizeof info64), 0);
  EXPECT_EQ(info64.majorVersion, c.shift == 12 ? 4u : 3u);
  EXPECT_EQ(info64.sectorShift, static_cast<uint32_t>(c.shift));
  EXPECT_EQ(info64.fileSize, io32->bytes().size());
  EXPECT_EQ(info64.entryCount, static_cast<uint32_t>(ext.iOLEextEntryCount(doc64)));
  EXPECT_GE(info64.fatSectorCount, static_cast<uint32_t>(c.minFat));
}

INSTANTIATE_TEST_SUITE_P(Files, Ext64Shapes,
                         ::testing::Values(Shape{"v3", 9, ByteOrder::Little, false, 0},
                                           Shape{"v4", 12, ByteOrder::Little, false, 0},
                                           Shape{"v3BigEndian", 9, ByteOrder::Big, false, 0},
                                           Shape{"v3Fragmented", 9, ByteOrder::Little, true, 0},
                                           Shape{"v4Fragmented", 12, ByteOrder::Little, true, 0},
                                           Shape{"v3WithDifat", 9, ByteOrder::Little, true, 240}),
                         [](const ::testing::TestParamInfo<Shape> &info) {
                           return info.param.what;
                         });

// ---- handles ------------------------------------------------------------------------------------

TEST_F(Ext64, HandlesKeepTheirOwnPositionsAndSeekInsideTheStream) {
  CfbBuilder b;
  b.setFragment(true);
  const std::vector<uint8_t> big = patternBytes(50000, 9);
  const std::vector<uint8_t> small = patternBytes(3000, 10);
  const int bigIndex = b.addStream(CfbBuilder::kRoot, "Big", big);
  const int smallIndex = b.addStream(CfbBuilder::kRoot, "Small", small);
  openBoth(b.build());
  OLEStream64 *a = nullptr, *a2 = nullptr, *m = nullptr;
  ASSERT_EQ(ext.iOLEextStreamOpen(doc64, bigIndex, &a), 0);
  ASSERT_EQ(ext.iOLEextStreamOpen(doc64, bigIndex, &a2), 0);
  ASSERT_EQ(ext.iOLEextStreamOpen(doc64, smallIndex, &m), 0);
  EXPECT_EQ(ext.iOLEextStreamSize(a), 50000);
  EXPECT_EQ(ext.iOLEextStreamSize(m), 3000);

  // Interleaved reads, each handle where it was left.
  uint8_t buffer[5000];
  ASSERT_EQ(ext.iOLEextStreamSeek(a, 1000, 0), 1000);
  ASSERT_EQ(ext.iOLEextStreamRead(a, buffer, 700), 700);
  EXPECT_EQ(0, std::memcmp(buffer, big.data() + 1000, 700));
  ASSERT_EQ(ext.iOLEextStreamRead(m, buffer, 100), 100);
  EXPECT_EQ(0, std::memcmp(buffer, small.data(), 100));
  ASSERT_EQ(ext.iOLEextStreamRead(a2, buffer, 10), 10);
  EXPECT_EQ(0, std::memcmp(buffer, big.data(), 10));
  ASSERT_EQ(ext.iOLEextStreamRead(a, buffer, 5000), 5000);
  EXPECT_EQ(0, std::memcmp(buffer, big.data() + 1700, 5000));
  EXPECT_EQ(ext.iOLEextStreamTell(a), 6700);

  // Seeks: from the end, from here, and refusals that keep the position.
  EXPECT_EQ(ext.iOLEextStreamSeek(a, -100, 2), 49900);
  EXPECT_EQ(ext.iOLEextStreamRead(a, buffer, 5000), 100) << "short at the end";
  EXPECT_EQ(0, std::memcmp(buffer, big.data() + 49900, 100));
  EXPECT_EQ(ext.iOLEextStreamRead(a, buffer, 5000), 0);
  EXPECT_EQ(ext.iOLEextStreamSeek(a, -50000, 1), 0);
  EXPECT_EQ(ext.iOLEextStreamSeek(a, 50001, 0), -1);
  EXPECT_EQ(ext.iOLEextStreamSeek(a, -1, 0), -1);
  EXPECT_EQ(ext.iOLEextStreamSeek(a, 1, 2), -1);
  EXPECT_EQ(ext.iOLEextStreamSeek(a, INT64_MIN, 1), -1);
  EXPECT_EQ(ext.iOLEextStreamSeek(a, INT64_MAX, 1), -1);
  EXPECT_EQ(ext.iOLEextStreamSeek(a, 0, 3), -1);
  EXPECT_EQ(ext.iOLEextStreamTell(a), 0);
  EXPECT_EQ(ext.iOLEextStreamSeek(m, 2999, 0), 2999);
  EXPECT_EQ(ext.iOLEextStreamRead(m, buffer, 10), 1);
  EXPECT_EQ(buffer[0], small[2999]);
  EXPECT_EQ(ext.iOLEextStreamRead(a, buffer, 0), 0);
  EXPECT_EQ(ext.iOLEextStreamRead(a, nullptr, 10), -1);

  // One closed; the others go with the context (TearDown checks every block came back).
  EXPECT_EQ(ext.iOLEextStreamClose(a2), 0);
  EXPECT_EQ(ext.iOLEextStreamClose(nullptr), OLEERR_BADARG);
  EXPECT_EQ(ext.iOLEextStreamRead(nullptr, buffer, 1), -1);
  EXPECT_EQ(ext.iOLEextStreamSeek(nullptr, 0, 0), -1);
  EXPECT_EQ(ext.iOLEextStreamTell(nullptr), -1);
  EXPECT_EQ(ext.iOLEextStreamSize(nullptr), -1);
  // And on the 32-bit context too, beside its one stream of the 22 slots.
  OLEStream64 *legacy = nullptr;
  ASSERT_EQ(ext.iOLEextStreamOpen(doc32, bigIndex, &legacy), 0);
  ASSERT_EQ(api.iOLEopenStream(doc32, "Small"), 1);
  ASSERT_EQ(ext.iOLEextStreamSeek(legacy, 40000, 0), 40000);
  uint8_t one[100];
  ASSERT_EQ(api.lOLEread(doc32, one, 100), 100);
  EXPECT_EQ(0, std::memcmp(one, small.data(), 100));
  ASSERT_EQ(ext.iOLEextStreamRead(legacy, buffer, 1000), 1000);
  EXPECT_EQ(0, std::memcmp(buffer, big.data() + 40000, 1000));
  ASSERT_EQ(api.lOLEread(doc32, one, 100), 100);
  EXPECT_EQ(0, std::memcmp(one, small.data() + 100, 100));
}

TEST_F(Ext64, AStreamHeldAsRunsCostsAFewWordsWhateverItsSize) {
  CfbBuilder b;
  const int index = b.addStream(CfbBuilder::kRoot, "One", patternBytes(400000, 4));
  openBoth(b.build());
  // The first handle also fills the model's FAT cache; the second costs only itself.
  OLEStream64 *first = nullptr;
  ASSERT_EQ(ext.iOLEextStreamOpen(doc64, index, &first), 0);
  const size_t before = heap.liveBytes();
  OLEStream64 *s = nullptr;
  ASSERT_EQ(ext.iOLEextStreamOpen(doc64, index, &s), 0);
  // 782 sectors in one run: the handle and a short run list, not a word per sector.
  EXPECT_LT(heap.liveBytes() - before, 400u);
  EXPECT_EQ(ext.iOLEextStreamClose(s), 0);
  EXPECT_EQ(ext.iOLEextStreamClose(first), 0);
}

TEST_F(Ext64, RefusalsAndDamage) {
  OLEDocument *none = nullptr;
  VecIo64 notCfb(std::vector<uint8_t>(4096, 0x41));
  EXPECT_EQ(ext.iOLEextOpen64(notCfb.io(), heap, &none), OLEERR_CORRUPT);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(ext.iOLEextOpen64(nullptr, heap, &none), OLEERR_BADARG);
  EXPECT_EQ(ext.iOLEextOpen64(notCfb.io(), nullptr, &none), OLEERR_BADARG);
  EXPECT_EQ(ext.iOLEextOpen64(notCfb.io(), heap, nullptr), OLEERR_BADARG);

  CfbBuilder b;
  const int a = b.addStream(CfbBuilder::kRoot, "A", patternBytes(9000, 1));
  const int c = b.addStream(CfbBuilder::kRoot, "C", patternBytes(9000, 2));
  const int storage = b.addStorage(CfbBuilder::kRoot, "S");
  CfbFile file = b.build();
  // C's chain returns to its first sector from its third; A's stops after two of its 18.
  file.setFat(file.chain(c).at(2), file.chain(c).front());
  file.setFat(file.chain(a).at(1), cfb::ENDOFCHAIN);
  openBoth(file);
  OLEStream64 *s = nullptr;
  EXPECT_EQ(ext.iOLEextStreamOpen(doc64, c, &s), OLEERR_CORRUPT);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(ext.iOLEextStreamOpen(doc64, storage, &s), OLEERR_NOTFOUND);
  EXPECT_EQ(ext.iOLEextStreamOpen(doc64, 99, &s), OLEERR_BADARG);
  EXPECT_EQ(ext.iOLEextStreamOpen(doc64, a, nullptr), OLEERR_BADARG);
  // A chain shorter than its size reads what it holds.
  const std::vector<uint8_t> got = readHandle(doc64, a);
  ASSERT_EQ(got.size(), 1024u);
  EXPECT_EQ(got, std::vector<uint8_t>(b.data(a).begin(), b.data(a).begin() + 1024));

  // A read the host fails is -1, not a short count; nothing read, nothing moved.
  ASSERT_EQ(ext.iOLEextStreamOpen(doc64, a, &s), 0);
  io64->failReadsFrom(io64->reads() + 1);
  uint8_t buffer[100];
  EXPECT_EQ(ext.iOLEextStreamRead(s, buffer, 100), -1);
  EXPECT_EQ(ext.iOLEextStreamTell(s), 0);

  // A writer's context has nothing to read.
  OLEFileInfo info;
  EXPECT_EQ(ext.iOLEextFileInfo(nullptr, &info), OLEERR_BADARG);
  EXPECT_EQ(ext.iOLEextFileInfo(doc64, nullptr), OLEERR_BADARG);
}

TEST_F(Ext64, AnOlderRecordWithoutTheSizeSlotIsMeasuredBySeeking) {
  CfbBuilder b;
  const std::vector<uint8_t> data = patternBytes(5000, 6);
  const int index = b.addStream(CfbBuilder::kRoot, "A", data);
  const CfbFile file = b.build();
  VecIo64 old(file.bytes(), false);
  ASSERT_EQ(ext.iOLEextOpen64(old.io(), heap, &doc64), 0);
  OLEFileInfo info;
  ASSERT_EQ(ext.iOLEextFileInfo(doc64, &info), 0);
  EXPECT_EQ(info.fileSize, file.bytes().size());
  EXPECT_EQ(readHandle(doc64, index), data);
}

// The 22 slots address 32-bit positions only: on a context over an OLEIo64 they find nothing and
// open nothing, and never touch a null I/O object.
TEST_F(Ext64, The22SlotsFindNothingInA64BitContext) {
  CfbBuilder b;
  b.addStream(CfbBuilder::kRoot, "A", patternBytes(100, 6));
  openBoth(b.build());
  uint8_t buffer[10];
  EXPECT_EQ(api.iOLEopenStream(doc64, "A"), 0);
  EXPECT_EQ(api.iOLEfindStream(doc64, "A"), 0);
  EXPECT_EQ(api.lOLEread(doc64, buffer, 10), 0);
  EXPECT_EQ(api.lOLEseek(doc64, 0, 0), -1);
  EXPECT_EQ(api.pOLEclone(doc64), nullptr);
  // A stream I/O object, as on any context, over no stream: it reads nothing.
  OLEStreamIo *wrapper = api.pOLEstreamIo(doc64);
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->read(wrapper, buffer, 10), 0);
  EXPECT_EQ(api.iOLEentryType(doc64, nullptr, 0, "A"), 0);
  EXPECT_EQ(ext.iOLEextOpenStream(doc64, 1), 0);
  OLEListEntry *list = nullptr;
  EXPECT_LE(api.iOLElistStorage(doc64, nullptr, 0, &list), 0);
  EXPECT_EQ(list, nullptr);
  // The extended slots see everything.
  EXPECT_EQ(ext.iOLEextEntryCount(doc64), 2);
}

// ---- past 2 and 4 GiB ---------------------------------------------------------------------------

constexpr uint64_t kGiB = uint64_t{1} << 30;

class Ext64Large : public Ext64 {
protected:
  // Writes the file; false (the test then skips) when the folder holds no sparse file that size.
  bool make(std::vector<SparseStream> streams) {
    streams_ = std::move(streams);
    path_ = dir_.file("large.cfb");
    std::string error;
    if (!writeSparseCfb(path_, streams_, &layout_, &error))
      return false;
    // Pieces where the stream crosses 2 and 4 GiB in the file, then written again with them.
    for (size_t i = 0; i < streams_.size(); ++i) {
      SparseStream &s = streams_[i];
      if (s.size < 4096)
        continue;
      const uint64_t base = (uint64_t{layout_.start[i]} + 1) << 12;
      for (uint64_t mark : {2 * kGiB, 4 * kGiB})
        if (mark > base + 100 && mark < base + s.size)
          s.pieces.push_back(mark - base - 100);
      s.pieces.push_back(0);
      s.pieces.push_back(s.size - 1000);
    }
    return writeSparseCfb(path_, streams_, &layout_, &error);
  }
  // Reads length bytes at offset through a fresh handle on the stream at index and compares every
  // byte with what the file holds there.
  void expectBytes(OLEDocument *doc, int32_t index, uint64_t offset, size_t length) {
    OLEStream64 *s = nullptr;
    ASSERT_EQ(ext.iOLEextStreamOpen(doc, index, &s), 0);
    ASSERT_EQ(ext.iOLEextStreamSeek(s, static_cast<int64_t>(offset), 0),
              static_cast<int64_t>(offset));
    std::vector<uint8_t> got(length);
    const uint64_t size = streams_[static_cast<size_t>(index - 1)].size;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, size - offset));
    ASSERT_EQ(ext.iOLEextStreamRead(s, got.data(), length), static_cast<int64_t>(want));
    for (size_t k = 0; k < want; ++k)
      ASSERT_EQ(got[k], sparseByte(streams_, static_cast<size_t>(index - 1), offset + k))
          << "stream " << index << " offset " << offset + k;
    EXPECT_EQ(ext.iOLEextStreamClose(s), 0);
  }
  TempFolder dir_;
  std::string path_;
  std::vector<SparseStream> streams_;
  SparseLayout layout_;
};

TEST_F(Ext64Large, AStreamPastFourGiBAndTheStreamsAroundItReadWhole) {
  // Directory index k + 1 is stream k.
  if (!make({{"Big", 4 * kGiB + 5000, {}}, {"After", 10000, {}}, {"Small", 100, {}}}))
    GTEST_SKIP() << "the temporary folder holds no sparse file past 4 GiB";
  ASSERT_GT(layout_.fileSize, 4 * kGiB);
  ASSERT_GT(layout_.difatSectors, 0u);
  OLEIo64 *file = oleHostFileIo64New(path_.c_str(), OLE_HOST_READ, 0);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(ext.iOLEextOpen64(file, heap, &doc64), 0);
  OLEEntryInfo info;
  ASSERT_EQ(ext.iOLEextEntryInfo(doc64, 1, &info), 0);
  EXPECT_STREQ(info.name, "Big");
  EXPECT_EQ(info.size, 4 * kGiB + 5000);
  int32_t found = -1;
  ASSERT_EQ(ext.iOLEextFindChild(doc64, 0, "after", &found), 0);
  EXPECT_EQ(found, 2);
  OLEFileInfo header;
  ASSERT_EQ(ext.iOLEextFileInfo(doc64, &header), 0);
  EXPECT_EQ(header.majorVersion, 4u);
  EXPECT_EQ(header.fileSize, layout_.fileSize);

  const SparseStream &big = streams_[0];
  for (uint64_t piece : big.pieces)
    expectBytes(doc64, 1, piece > 3000 ? piece - 3000 : 0, kSparsePiece + 6000);
  expectBytes(doc64, 1, 3 * kGiB, 4096); // a hole reads as zeros
  expectBytes(doc64, 2, 0, 10000);       // the regular stream past 4 GiB in the file
  expectBytes(doc64, 3, 0, 100);         // the mini stream
  // Several handles over the big one at once, and a read that spans 2^32 in one call.
  OLEStream64 *s = nullptr;
  ASSERT_EQ(ext.iOLEextStreamOpen(doc64, 1, &s), 0);
  EXPECT_EQ(ext.iOLEextStreamSize(s), static_cast<int64_t>(4 * kGiB + 5000));
  EXPECT_EQ(ext.iOLEextStreamSeek(s, 0, 2), static_cast<int64_t>(4 * kGiB + 5000));
  uint8_t byte = 0;
  EXPECT_EQ(ext.iOLEextStreamRead(s, &byte, 1), 0);
  EXPECT_EQ(ext.iOLEextStreamClose(s), 0);
  api.iOLEclose(doc64);
  doc64 = nullptr;
  oleHostFileIo64Delete(file);

  // The 22 slots over a 32-bit object: the stream past 32 bits and the one past 2 GiB do not
  // open (never a wrapped read); the mini stream, below 2 GiB, does.
  OLEIoObject *io = oleHostFileIoNew(path_.c_str(), OLE_HOST_READ, 0);
  ASSERT_NE(io, nullptr);
  doc32 = api.pOLEopen(io, heap);
  ASSERT_NE(doc32, nullptr);
  EXPECT_EQ(api.iOLEopenStream(doc32, "Big"), 0);
  EXPECT_EQ(api.iOLEopenStream(doc32, "After"), 0);
  ASSERT_EQ(api.iOLEopenStream(doc32, "Small"), 1);
  uint8_t small[100];
  ASSERT_EQ(api.lOLEread(doc32, small, 100), 100);
  for (size_t k = 0; k < 100; ++k)
    EXPECT_EQ(small[k], sparseByte(streams_, 2, k));
  api.iOLEcloseStream(doc32, nullptr);
  // A handle on the 32-bit context reads below 2 GiB and refuses beyond, never wrapping.
  ASSERT_EQ(ext.iOLEextStreamOpen(doc32, 1, &s), 0);
  uint8_t piece[200];
  ASSERT_EQ(ext.iOLEextStreamRead(s, piece, 200), 200);
  EXPECT_EQ(piece[0], sparseByte(streams_, 0, 0));
  ASSERT_EQ(ext.iOLEextStreamSeek(s, static_cast<int64_t>(big.pieces[0]) + 100, 0),
            static_cast<int64_t>(big.pieces[0]) + 100);
  EXPECT_EQ(ext.iOLEextStreamRead(s, piece, 200), -1);
  EXPECT_EQ(ext.iOLEextStreamClose(s), 0);
  api.iOLEclose(doc32);
  doc32 = nullptr;
  oleHostFileIoDelete(io);
}

// The FAT of a file past 4 GiB is 4 MiB: the context holds the list of its sectors and a few of
// them at a time, never the whole table, and a stream in one run costs a few words.
TEST_F(Ext64Large, TheFatIsReadAsItIsNeededAndNeverHeldWhole) {
  if (!make({{"Big", 4 * kGiB + 5000, {}}, {"Small", 100, {}}}))
    GTEST_SKIP() << "the temporary folder holds no sparse file past 4 GiB";
  ASSERT_GT(uint64_t{layout_.fatSectors} * 4096, uint64_t{4} << 20);
  OLEIo64 *file = oleHostFileIo64New(path_.c_str(), OLE_HOST_READ, 0);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(ext.iOLEextOpen64(file, heap, &doc64), 0);
  EXPECT_LT(heap.liveBytes(), size_t{64} << 10) << "after the open";
  OLEStream64 *big = nullptr;
  OLEStream64 *small = nullptr;
  ASSERT_EQ(ext.iOLEextStreamOpen(doc64, 1, &big), 0); // walks 1M links through the FAT
  ASSERT_EQ(ext.iOLEextStreamOpen(doc64, 2, &small), 0);
  EXPECT_LT(heap.peakBytes(), size_t{160} << 10);
  EXPECT_LT(heap.liveBytes(), size_t{160} << 10);
  EXPECT_EQ(ext.iOLEextStreamClose(big), 0);
  EXPECT_EQ(ext.iOLEextStreamClose(small), 0);
  api.iOLEclose(doc64);
  doc64 = nullptr;
  oleHostFileIo64Delete(file);
}

} // namespace
} // namespace olet
