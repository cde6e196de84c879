// Picture extraction from an embedded object's storage while "WordDocument" is open: the META copy
// to a file, the PIC header into a buffer, and the main stream back where the host left it.
#include "picture_fixture.h"
#include "support/fault_plan.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <sys/resource.h>

namespace olet {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kMainPosition = 1234;
// The picture copy's buffer: each piece is read into it and written out whole.
constexpr uint32_t kCopyBufferSize = 65536;

// A META stream: a 16-bit little-endian header length h, h - 2 more header bytes, then data.
std::vector<uint8_t> metaStream(size_t size, uint16_t headerLength, uint32_t seed) {
  std::vector<uint8_t> bytes = patternBytes(size, seed);
  if (size >= 1) {
    bytes[0] = static_cast<uint8_t>(headerLength & 0xFF);
  }
  if (size >= 2) {
    bytes[1] = static_cast<uint8_t>(headerLength >> 8);
  }
  return bytes;
}

const std::vector<uint8_t> kMain = patternBytes(6000, 10);
const std::vector<uint8_t> kMeta7 = metaStream(30000, 22, 11);
const std::vector<uint8_t> kPic7 = patternBytes(100, 12);
const std::vector<uint8_t> kPic8 = patternBytes(60, 13);
const std::vector<uint8_t> kMeta10 = metaStream(20482, 2, 14);
const std::vector<uint8_t> kMetaMinus3 = metaStream(300, 10, 15); // in the mini stream
const std::vector<uint8_t> kPicMinus3 = patternBytes(76, 16);
const std::vector<uint8_t> kPicMin = patternBytes(80, 17);
const std::vector<uint8_t> kMeta11 = metaStream(1, 0, 18);     // too short for its header length
const std::vector<uint8_t> kMeta12 = metaStream(5000, 0, 19);  // h = 0 moves back to 0
const std::vector<uint8_t> kMeta13 = metaStream(50, 1000, 20); // header longer than the stream
// Pictures of one copy buffer exactly, one byte more, two buffers, and two and a part (h = 2).
const std::vector<uint8_t> kMeta20 = metaStream(2 + 65536, 2, 23);
const std::vector<uint8_t> kMeta21 = metaStream(2 + 65537, 2, 24);
const std::vector<uint8_t> kMeta22 = metaStream(2 + 131072, 2, 25);
const std::vector<uint8_t> kMeta23 = metaStream(2 + 150000, 2, 26);

const char kMeta[] = "\x03META";
const char kPic[] = "\x03PIC";

// Object _7's storage comes first, so its META stream is the first of the directory.
CfbFile wordImage() {
  CfbBuilder b;
  b.addStream(CfbBuilder::kRoot, "WordDocument", kMain);
  const int pool = b.addStorage(CfbBuilder::kRoot, "ObjectPool");
  const int s7 = b.addStorage(pool, "_7");
  b.addStream(s7, kMeta, kMeta7);
  b.addStream(s7, kPic, kPic7);
  b.addStream(s7,
              "\x01"
              "CompObj",
              patternBytes(20, 21));
  b.addStream(b.addStorage(pool, "_8"), kPic, kPic8);
  b.addStream(b.addStorage(pool, "_9"),
              "\x01"
              "CompObj",
              patternBytes(30, 22));
  b.addStream(b.addStorage(pool, "_10"), kMeta, kMeta10);
  const int m3 = b.addStorage(pool, "_-3");
  b.addStream(m3, kMeta, kMetaMinus3);
  b.addStream(m3, kPic, kPicMinus3);
  b.addStream(b.addStorage(pool, "_-2147483648"), kPic, kPicMin);
  b.addStream(b.addStorage(pool, "_11"), kMeta, kMeta11);
  b.addStream(b.addStorage(pool, "_12"), kMeta, kMeta12);
  b.addStream(b.addStorage(pool, "_13"), kMeta, kMeta13);
  b.addStream(b.addStorage(pool, "_20"), kMeta, kMeta20);
  b.addStream(b.addStorage(pool, "_21"), kMeta, kMeta21);
  b.addStream(b.addStorage(pool, "_22"), kMeta, kMeta22);
  b.addStream(b.addStorage(pool, "_23"), kMeta, kMeta23);
  return b.build();
}

std::vector<uint8_t> tail(const std::vector<uint8_t> &bytes, size_t from) {
  return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
}

std::vector<uint8_t> head(const std::vector<uint8_t> &bytes, size_t n) {
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

class WordPictureTest : public DocumentTest {
protected:
  void SetUp() override {
    DocumentTest::SetUp();
    ASSERT_TRUE(folder_.ok());
    openAtMain();
  }
  // A fresh document with "WordDocument" open at kMainPosition.
  void openAtMain() {
    ASSERT_NE(open(wordImage()), nullptr);
    ASSERT_EQ(api.iOLEopenStream(doc, "WordDocument"), 1);
    ASSERT_EQ(api.lOLEseek(doc, kMainPosition, 0), kMainPosition);
  }

  std::string target(const std::string &name = "picture.wmf") const { return folder_.file(name); }

  int32_t metaTo(int32_t object, const std::string &path) {
    return api.iOLEgetWordPicture(doc, object, const_cast<char *>(path.c_str()), OLE_PICTURE_META);
  }

  static std::vector<uint8_t> fileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
  }

  // "WordDocument" is the open stream, at position, and the host's object is placed to match.
  void expectMainAt(int32_t position) {
    EXPECT_EQ(api.lOLEtell(doc), position);
    EXPECT_EQ(doc->stream.streamSize, static_cast<int32_t>(kMain.size()));
    const std::vector<uint8_t> expected(kMain.begin() + position, kMain.begin() + position + 32);
    EXPECT_EQ(readHere(32), expected);
  }

  TempFolder folder_{"lmolefio-picture"};
};

// ---- META to a file ----

TEST_F(WordPictureTest, MetaCopiedInPiecesAfterTheHeader) {
  struct Case {
    int32_t object;
    const std::vector<uint8_t> *meta;
    int32_t headerLength;
    std::vector<int32_t> pieceEnds; // stream offsets where the pieces of the copy end
  };
  const Case cases[] = {
      {7, &kMeta7, 22, {30000}},
      {23, &kMeta23, 2, {2 + 65536, 2 + 2 * 65536, 150002}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.object);
    const std::string out = target("picture" + std::to_string(c.object) + ".wmf");
    // The FAT sectors of the object's chain come into the file model's cache with a first copy,
    // so that the reads of the second are the stream's alone.
    EXPECT_EQ(metaTo(c.object, out), 1);
    ASSERT_EQ(api.lOLEseek(doc, kMainPosition, 0), kMainPosition);
    io->clearCalls();
    const size_t requestsBefore = heap.requestedSizes().size();
    EXPECT_EQ(metaTo(c.object, out), 1);

    // Reads of the object's stream: the 2-byte header length, then the copy. The stream lies in
    // adjacent sectors, so each piece of the copy is one read of the host's object, and it ends
    // short of a sector boundary.
    std::vector<int32_t> pieceEnds;
    int32_t offset = -1;
    for (const FakeIo::Call &call : io->calls()) {
      if (call.slot != FakeIo::Slot::Read) {
        continue;
      }
      if (offset < 0) {
        EXPECT_EQ(call.a, 2);
        offset = c.headerLength;
        continue;
      }
      offset += call.a;
      if (offset % 512 != 0) {
        pieceEnds.push_back(offset);
      }
      if (offset == static_cast<int32_t>(c.meta->size())) {
        break; // the copy's last read; reading "WordDocument" again follows
      }
    }
    EXPECT_EQ(pieceEnds, c.pieceEnds);
    // One copy buffer, of a piece's size.
    const std::vector<uint32_t> &sizes = heap.requestedSizes();
    EXPECT_EQ(std::count(sizes.begin() + static_cast<std::ptrdiff_t>(requestsBefore), sizes.end(),
                         kCopyBufferSize),
              1);

    EXPECT_EQ(fileBytes(out), tail(*c.meta, static_cast<size_t>(c.headerLength)));
    expectMainAt(kMainPosition);
    ASSERT_EQ(api.lOLEseek(doc, kMainPosition, 0), kMainPosition); // expectMainAt read on
  }
  EXPECT_EQ(fileBytes(target("picture7.wmf")).size(), 29978u);
}

TEST_F(WordPictureTest, MetaOfTwoFullPiecesExactly) {
  const std::string out = target();
  EXPECT_EQ(metaTo(10, out), 1);
  EXPECT_EQ(fileBytes(out), tail(kMeta10, 2));
  EXPECT_EQ(fileBytes(out).size(), 20480u);
  expectMainAt(kMainPosition);
}

// Pictures that fill the copy buffer once or more reach the file whole.
TEST_F(WordPictureTest, MetaLargerThanTheCopyBuffer) {
  const std::pair<int32_t, const std::vector<uint8_t> *> cases[] = {
      {20, &kMeta20}, {21, &kMeta21}, {22, &kMeta22}, {23, &kMeta23}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    const std::string out = target("picture" + std::to_string(c.first) + ".wmf");
    EXPECT_EQ(metaTo(c.first, out), 1);
    EXPECT_EQ(fileBytes(out), tail(*c.second, 2));
    expectMainAt(kMainPosition);
    ASSERT_EQ(api.lOLEseek(doc, kMainPosition, 0), kMainPosition); // expectMainAt read on
  }
}

TEST_F(WordPictureTest, MetaInTheMiniStreamAndNegativeObjectNumber) {
  const std::string out = target();
  EXPECT_EQ(metaTo(-3, out), 1);
  EXPECT_EQ(fileBytes(out), tail(kMetaMinus3, 10));
  expectMainAt(kMainPosition);
}

TEST_F(WordPictureTest, HeaderLengthBelowTwoMovesBackToTheStart) {
  const std::string out = target();
  EXPECT_EQ(metaTo(12, out), 1);
  EXPECT_EQ(fileBytes(out), kMeta12);
  expectMainAt(kMainPosition);
}

TEST_F(WordPictureTest, HeaderBeyondTheStreamGivesAnEmptyPicture) {
  const std::string out = target();
  EXPECT_EQ(metaTo(13, out), 1);
  ASSERT_TRUE(fs::exists(out));
  EXPECT_EQ(fs::file_size(out), 0u);
  expectMainAt(kMainPosition);
}

TEST_F(WordPictureTest, MetaTooShortForItsHeaderFails) {
  const std::string out = target();
  EXPECT_EQ(metaTo(11, out), 0);
  EXPECT_EQ(fs::file_size(out), 0u);
  expectMainAt(kMainPosition);
}

TEST_F(WordPictureTest, ReplacesAnExistingFile) {
  const std::string out = target();
  { std::ofstream(out, std::ios::binary) << std::string(40000, 'x'); }
  EXPECT_EQ(metaTo(10, out), 1);
  EXPECT_EQ(fileBytes(out), tail(kMeta10, 2));
}

// The storage has children but no META stream; the directory-wide scan finds the first one, _7's.
TEST_F(WordPictureTest, StorageWithoutMetaCopiesTheFirstMetaOfTheDirectory) {
  const std::string out = target();
  EXPECT_EQ(metaTo(9, out), 1);
  EXPECT_EQ(fileBytes(out), tail(kMeta7, 22));
  expectMainAt(kMainPosition);
}

TEST_F(WordPictureTest, MissingStorageFailsAndLeavesAnEmptyFile) {
  const std::string out = target();
  EXPECT_EQ(metaTo(99, out), 0);
  ASSERT_TRUE(fs::exists(out)); // the file is made before the storage is looked for
  EXPECT_EQ(fs::file_size(out), 0u);
  expectMainAt(kMainPosition);
}

// An output file that cannot be made fails before the main stream is touched.
TEST_F(WordPictureTest, UnwritableTargetLeavesTheMainStreamUntouched) {
  for (const std::string &path : {target("missing-folder/picture.wmf"), folder_.path()}) {
    SCOPED_TRACE(path);
    io->clearCalls();
    const long live = heap.live();
    const int calls = heap.calls();
    EXPECT_EQ(metaTo(7, path), 0);
    EXPECT_TRUE(io->calls().empty());
    EXPECT_EQ(heap.calls(), calls);
    EXPECT_EQ(heap.live(), live);
    EXPECT_EQ(api.lOLEtell(doc), kMainPosition);
  }
  EXPECT_FALSE(fs::exists(target("missing-folder")));
  expectMainAt(kMainPosition);
}

TEST_F(WordPictureTest, FailingWriteFails) {
  if (!fs::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full";
  }
  EXPECT_EQ(metaTo(7, "/dev/full"), 0);
  expectMainAt(kMainPosition);
}

// A file size limit makes the system take only part of the picture.
TEST_F(WordPictureTest, ShortWriteFailsAndKeepsWhatWasWritten) {
  const std::string out = target();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  rlimit lowered = saved;
  lowered.rlim_cur = 15000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
  const int32_t result = metaTo(7, out);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(fileBytes(out), head(tail(kMeta7, 22), 15000));
  expectMainAt(kMainPosition);
}

// A read of the host's object failing in the middle of the copy would end it like the end of the
// stream; the truncated picture is reported.
TEST_F(WordPictureTest, ReadFailingMidCopyFails) {
  const std::string out = target();
  // The object's stream lies in adjacent sectors, so each piece of the copy is one read of the
  // host's object: the header's, then the copy's first and second pieces; the second fails. (A
  // first copy brought the FAT sectors of the object's chain into the file model's cache.)
  EXPECT_EQ(metaTo(23, out), 1);
  ASSERT_EQ(api.lOLEseek(doc, kMainPosition, 0), kMainPosition);
  io->failNth(FakeIo::Slot::Read, io->count(FakeIo::Slot::Read) + 3);
  EXPECT_EQ(metaTo(23, out), 0);
  io->clearFailures();
  EXPECT_LT(fileBytes(out).size(), kMeta23.size() - 2);
  EXPECT_EQ(fileBytes(out), head(tail(kMeta23, 2), 65536)); // the first piece reached the file
  expectMainAt(kMainPosition);
}

TEST_F(WordPictureTest, CopyBufferAllocationFailureFails) {
  const std::string out = target();
  // The object's chain table comes first, then the copy buffer.
  const size_t before = heap.requestedSizes().size();
  heap.failNth(heap.calls() + 2);
  EXPECT_EQ(metaTo(7, out), 0);
  heap.failNth(0);
  ASSERT_GT(heap.requestedSizes().size(), before + 1);
  EXPECT_EQ(heap.requestedSizes()[before + 1], kCopyBufferSize);
  EXPECT_EQ(fs::file_size(out), 0u);
  expectMainAt(kMainPosition);
}

// ---- PIC into a buffer ----

TEST_F(WordPictureTest, PicGivesItsFirst76Bytes) {
  std::vector<uint8_t> buffer(100, 0xEE);
  EXPECT_EQ(api.iOLEgetWordPicture(doc, 7, buffer.data(), 5), 1);
  EXPECT_EQ(head(buffer, 76), head(kPic7, 76));
  EXPECT_EQ(tail(buffer, 76), std::vector<uint8_t>(24, 0xEE));
  expectMainAt(kMainPosition);
}

TEST_F(WordPictureTest, PicOfExactly76Bytes) {
  std::vector<uint8_t> buffer(76);
  EXPECT_EQ(api.iOLEgetWordPicture(doc, -3, buffer.data(), 0), 1);
  EXPECT_EQ(buffer, kPicMinus3);
  expectMainAt(kMainPosition);
}

TEST_F(WordPictureTest, PicOfFewerBytesFails) {
  std::vector<uint8_t> buffer(76, 0xEE);
  EXPECT_EQ(api.iOLEgetWordPicture(doc, 8, buffer.data(), 5), 0);
  EXPECT_EQ(head(buffer, 60), kPic8);
  expectMainAt(kMainPosition);
}

TEST_F(WordPictureTest, LowestObjectNumberFitsTheStorageName) {
  std::vector<uint8_t> buffer(76);
  EXPECT_EQ(api.iOLEgetWordPicture(doc, INT32_MIN, buffer.data(), 5), 1);
  EXPECT_EQ(buffer, head(kPicMin, 76));
  expectMainAt(kMainPosition);
}

TEST_F(WordPictureTest, PicOfMissingStorageFails) {
  std::vector<uint8_t> buffer(76);
  EXPECT_EQ(api.iOLEgetWordPicture(doc, 12345, buffer.data(), 5), 0);
  expectMainAt(kMainPosition);
}

// ---- the main stream ----

TEST_F(WordPictureTest, NoStreamOpenFailsButReopensAtTheLastPosition) {
  ASSERT_EQ(api.iOLEcloseStream(doc, "WordDocument"), 1);
  std::vector<uint8_t> buffer(76);
  EXPECT_EQ(api.iOLEgetWordPicture(doc, 7, buffer.data(), 5), 0);
  expectMainAt(kMainPosition);

  ASSERT_EQ(api.lOLEseek(doc, kMainPosition, 0), kMainPosition);
  ASSERT_EQ(api.iOLEcloseStream(doc, "WordDocument"), 1);
  const std::string out = target();
  EXPECT_EQ(metaTo(7, out), 0);
  EXPECT_EQ(fs::file_size(out), 0u);
  expectMainAt(kMainPosition);
}

TEST_F(WordPictureTest, NoStreamEverOpenReopensAtTheStart) {
  ASSERT_NE(open(wordImage()), nullptr);
  ASSERT_EQ(api.lOLEtell(doc), -1);
  std::vector<uint8_t> buffer(76);
  EXPECT_EQ(api.iOLEgetWordPicture(doc, 7, buffer.data(), 5), 0);
  expectMainAt(0);
}

TEST_F(WordPictureTest, AnotherOpenStreamIsClosedAndWordDocumentOpened) {
  ASSERT_EQ(api.iOLEcloseStream(doc, "WordDocument"), 1);
  ASSERT_EQ(api.iOLEopenSubStream(doc, kPic, "_8"), 1);
  ASSERT_EQ(api.lOLEseek(doc, 40, 0), 40);
  std::vector<uint8_t> buffer(76);
  EXPECT_EQ(api.iOLEgetWordPicture(doc, 7, buffer.data(), 5), 1);
  EXPECT_EQ(buffer, head(kPic7, 76));
  expectMainAt(40);
}

TEST_F(WordPictureTest, NullArgumentsFailWithoutTouchingAnything) {
  io->clearCalls();
  EXPECT_EQ(api.iOLEgetWordPicture(doc, 7, nullptr, OLE_PICTURE_META), 0);
  EXPECT_EQ(api.iOLEgetWordPicture(doc, 7, nullptr, 5), 0);
  EXPECT_TRUE(io->calls().empty());
  std::vector<uint8_t> buffer(76);
  EXPECT_EQ(api.iOLEgetWordPicture(nullptr, 7, buffer.data(), 5), 0);
  expectMainAt(kMainPosition);
}

// ---- every host call failing in turn ----

// Each allocation and each call of the host's I/O object that the extraction makes is failed in
// turn: the result is 0 every time, nothing leaks, and the document can still be closed.
TEST_F(WordPictureTest, EveryFailingHostCallFailsTheExtraction) {
  const std::string out = target();
  std::vector<uint8_t> buffer(76);
  const std::function<int32_t()> calls[] = {
      [&] { return metaTo(7, out); },
      [&] { return metaTo(-3, out); },
      [&] { return api.iOLEgetWordPicture(doc, -3, buffer.data(), 5); },
  };
  for (size_t c = 0; c < std::size(calls); ++c) {
    SCOPED_TRACE(c);
    bool clean = false;
    for (long n = 1; n < 1000 && !clean; ++n) {
      SCOPED_TRACE(n);
      closeDocument();
      ASSERT_TRUE(heap.allReturned());
      openAtMain();
      FaultPlan plan(n);
      io->attach(&plan);
      heap.attach(&plan);
      const int32_t result = calls[c]();
      io->attach(nullptr);
      heap.attach(nullptr);
      clean = !plan.failedOnce();
      EXPECT_EQ(result, clean ? 1 : 0);
      if (clean) {
        EXPECT_GT(n, 5); // the sweep went through the calls of the extraction
      }
    }
    EXPECT_TRUE(clean);
  }
}

} // namespace
} // namespace olet
