// Every host call of a scenario fails in turn: each scenario runs once counting the calls of its
// allocators, pools and I/O slots through one FaultPlan, then once for each N with the Nth call
// failing, and once more for each N with every call from the Nth on failing. Every run must end
// without a crash, with every block back where it came from and the I/O object closed, and with
// a failure reported somewhere along the way or the right result: never success with wrong data.
#include "lmolefio.h"
#include "support/cfb_image.h"
#include "support/counting_allocator.h"
#include "support/counting_host.h"
#include "support/fake_io.h"
#include "support/fault_plan.h"
#include "support/test_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace olet {
namespace {

// One stream of the scenario files: where it lives and what it holds.
struct KnownStream {
  std::vector<std::string> storages;
  std::string name;
  std::vector<uint8_t> data;
};

std::string fullPath(const KnownStream &s) {
  std::string out;
  for (const std::string &storage : s.storages)
    out += storage + "\\";
  return out + s.name;
}

std::vector<OLEPathName> pathOf(const std::vector<std::string> &storages) {
  std::vector<OLEPathName> path(storages.size() + 1);
  for (size_t i = 0; i < storages.size(); ++i) {
    std::snprintf(path[i].name, sizeof path[i].name, "%s", storages[i].c_str());
  }
  return path;
}

std::vector<uint8_t> metaStream(uint16_t headerLength, size_t pictureBytes) {
  std::vector<uint8_t> out = patternBytes(headerLength + pictureBytes, 77);
  out[0] = static_cast<uint8_t>(headerLength);
  out[1] = static_cast<uint8_t>(headerLength >> 8);
  return out;
}

// A document with sector and mini streams, nested storages and an embedded picture object.
const std::vector<KnownStream> &documentStreams() {
  static const std::vector<KnownStream> streams = {
      {{}, "WordDocument", patternBytes(5000, 1)}, {{}, "small", patternBytes(130, 2)},
      {{"Data"}, "large", patternBytes(9000, 3)},  {{"Data", "Deep"}, "leaf", patternBytes(700, 4)},
      {{"_1"}, "\x03META", metaStream(22, 12000)}, {{"_1"}, "\x03PIC", patternBytes(90, 5)},
  };
  return streams;
}

std::vector<uint8_t> documentImage() {
  CfbBuilder b;
  std::vector<std::pair<std::vector<std::string>, int>> storages{{{}, CfbBuilder::kRoot}};
  auto storageOf = [&](const std::vector<std::string> &path) {
    for (auto &known : storages)
      if (known.first == path)
        return known.second;
    std::vector<std::string> parentPath(path.begin(), path.end() - 1);
    int parent = CfbBuilder::kRoot;
    for (auto &known : storages)
      if (known.first == parentPath)
        parent = known.second;
    int index = b.addStorage(parent, path.back());
    storages.push_back({path, index});
    return index;
  };
  for (const KnownStream &s : documentStreams()) {
    int parent = CfbBuilder::kRoot;
    for (size_t depth = 1; depth <= s.storages.size(); ++depth)
      parent = storageOf(std::vector<std::string>(s.storages.begin(), s.storages.begin() + depth));
    b.addStream(parent, s.name, s.data);
  }
  return b.build().bytes();
}

// What one run of a scenario came to: whether any step reported a failure, and whether every
// result that was reported as a success carried the right data.
struct Outcome {
  bool failureReported = false;
  bool wrongData = false;
  std::string what;
  void failed() { failureReported = true; }
  void wrong(const std::string &why) {
    wrongData = true;
    if (what.empty())
      what = why;
  }
};

// The host objects of one run, all counting into one plan.
struct Hosts {
  explicit Hosts(const std::vector<uint8_t> &bytes)
      : heap(&plan), treeHeap(&plan), host(&plan), io(bytes, &plan) {}
  FaultPlan plan;
  CountingAllocator heap;
  CountingAllocator treeHeap;
  CountingHost host;
  FakeIo io;
};

// Reads the open stream in pieces of 1000 bytes; a short count is a reported failure.
void readAndCompare(const OLEInterface &api, OLEDocument *doc, const std::vector<uint8_t> &want,
                    Outcome &out, const std::string &what) {
  std::vector<uint8_t> got(want.size());
  size_t at = 0;
  while (at < want.size()) {
    const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(1000, want.size() - at));
    const int32_t n = api.lOLEread(doc, got.data() + at, piece);
    if (n != static_cast<int32_t>(piece)) {
      out.failed();
      return;
    }
    at += piece;
  }
  if (got != want)
    out.wrong(what + ": bytes differ");
}

void disposeTree(OLEAllocator *allocator, OLETreeNode *node) {
  for (uint32_t i = 0; i < node->childCount; ++i)
    disposeTree(allocator, node->children[i]);
  allocator->free(allocator, node->children);
  allocator->free(allocator, node);
}

// Open, walk and read: the snapshot, a listing, every stream by path and by name, the stream
// I/O object and a clone.
Outcome readScenario(const OLEInterface &api, Hosts &h) {
  Outcome out;
  OLEDocument *doc = api.pOLEopen(h.io.io(), h.heap);
  if (doc == nullptr) {
    out.failed();
    return out;
  }
  OLETreeNode *top = nullptr;
  if (api.iOLEgetTree(doc, h.treeHeap, &top) != 0) {
    out.failed(); // a partial snapshot is not walked; its blocks go with the allocator
  } else {
    if (top->childCount != 4)
      out.wrong("snapshot of the root");
    disposeTree(h.treeHeap, top);
  }
  OLEPathName data[1];
  std::snprintf(data[0].name, sizeof data[0].name, "Data");
  OLEListEntry *list = nullptr;
  const int32_t listed = api.iOLElistStorage(doc, data, 1, &list);
  if (listed == -1)
    out.failed();
  else if (listed != 2)
    out.wrong("listing of Data gave " + std::to_string(listed));
  if (listed > 0)
    h.heap.allocator()->free(h.heap.allocator(), list);

  for (const KnownStream &s : documentStreams()) {
    std::vector<OLEPathName> path = pathOf(s.storages);
    const int32_t depth = static_cast<int32_t>(s.storages.size());
    if (api.iOLEentryType(doc, path.data(), depth, s.name.c_str()) != OLE_TYPE_STREAM)
      out.wrong("type of " + s.name);
    if (api.iOLEopenStreamPath(doc, path.data(), depth, s.name.c_str()) != 1) {
      out.failed();
      continue;
    }
    readAndCompare(api, doc, s.data, out, s.name + " by path");
    api.iOLEcloseStream(doc, nullptr);
  }
  const KnownStream &main = documentStreams()[0];
  if (api.iOLEopenStream(doc, main.name.c_str()) != 1) {
    out.failed();
  } else {
    OLEStreamIo *sio = api.pOLEstreamIo(doc);
    if (sio == nullptr) {
      out.failed();
    } else if (sio->seek(sio, 100, 0) != 1) {
      out.failed();
    } else {
      std::vector<uint8_t> got(300);
      const int32_t n = sio->read(sio, got.data(), 300);
      if (n != 300)
        out.failed();
      else if (!std::equal(got.begin(), got.end(), main.data.begin() + 100))
        out.wrong("stream I/O read");
    }
    api.pOLEfreeStreamIo(doc);
    // The clone reads while the parent keeps its stream open.
    OLEDocument *clone = api.pOLEclone(doc);
    if (clone == nullptr) {
      out.failed();
    } else {
      const KnownStream &large = documentStreams()[2];
      if (api.iOLEopenSubStream(clone, large.name.c_str(), "Data") != 1)
        out.failed();
      else
        readAndCompare(api, clone, large.data, out, "large through the clone");
      api.iOLErelease(clone); // leaves a stream open for the release to free
    }
    if (api.lOLEseek(doc, 4000, 0) != 4000)
      out.failed();
    else
      readAndCompare(api, doc, std::vector<uint8_t>(main.data.begin() + 4000, main.data.end()), out,
                     "parent after the clone");
  }
  api.iOLEclose(doc);
  return out;
}

// A file written entry by entry, in pieces, then read back (without faults) when every call
// reported success.
// Writes the document's storages and streams in pieces of 3000 bytes with the writer's flags,
// then reads the file back. With write-through, large streams reach the output while they are
// written, so a failing write can surface in iOLEwrite as well as in the close.
Outcome writeScenario(const OLEInterface &api, Hosts &h, int32_t flags) {
  Outcome out;
  h.io.setOpenFillsWrite(true);
  OLEDocument *doc = api.pOLEopenWriter(h.io.io(), h.host, flags);
  if (doc == nullptr) {
    out.failed();
    return out;
  }
  const char *storages[] = {"Data", "Data\\Deep", "_1"};
  for (const char *s : storages)
    if (api.iOLEopenEntry(doc, s, OLE_TYPE_STORAGE, OLE_ENTRY_CREATE) != 0)
      out.failed();
  for (const KnownStream &s : documentStreams()) {
    if (api.iOLEopenEntry(doc, fullPath(s).c_str(), OLE_TYPE_STREAM, OLE_ENTRY_CREATE) != 0) {
      out.failed();
      continue;
    }
    for (size_t at = 0; at < s.data.size(); at += 3000) {
      const size_t n = std::min<size_t>(3000, s.data.size() - at);
      if (api.iOLEwrite(doc, s.data.data() + at, static_cast<int32_t>(n)) != 0)
        out.failed();
    }
  }
  if (api.iOLEclose(doc) != 1)
    out.failed();
  if (out.failureReported)
    return out;
  CountingAllocator heap;
  FakeIo written(h.io.bytes());
  OLEDocument *back = api.pOLEopen(written.io(), heap);
  if (back == nullptr) {
    out.wrong("the written file does not open");
    return out;
  }
  for (const KnownStream &s : documentStreams()) {
    std::vector<OLEPathName> path = pathOf(s.storages);
    if (api.iOLEopenStreamPath(back, path.data(), static_cast<int32_t>(s.storages.size()),
                               s.name.c_str()) != 1 ||
        api.lOLEseek(back, 0, 2) != static_cast<int32_t>(s.data.size())) {
      out.wrong(s.name + " missing from the written file");
      continue;
    }
    api.lOLEseek(back, 0, 0);
    Outcome readBack;
    readAndCompare(api, back, s.data, readBack, s.name + " written");
    if (readBack.failureReported || readBack.wrongData)
      out.wrong(s.name + " written wrongly");
    api.iOLEcloseStream(back, nullptr);
  }
  api.iOLEclose(back);
  if (!heap.allReturned())
    out.wrong("reading back leaked");
  return out;
}

std::vector<uint8_t> fileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Both kinds of picture extraction in the middle of reading "WordDocument".
Outcome pictureScenario(const OLEInterface &api, Hosts &h) {
  Outcome out;
  const std::string target = tempFile("lmolefio-faults");
  OLEDocument *doc = api.pOLEopen(h.io.io(), h.heap);
  if (doc == nullptr) {
    out.failed();
  } else {
    const KnownStream &main = documentStreams()[0];
    const KnownStream &meta = documentStreams()[4];
    const KnownStream &pic = documentStreams()[5];
    if (api.iOLEopenStream(doc, "WordDocument") != 1 || api.lOLEseek(doc, 1234, 0) != 1234) {
      out.failed();
    } else {
      if (api.iOLEgetWordPicture(doc, 1, const_cast<char *>(target.c_str()), 3) != 1) {
        out.failed();
      } else {
        if (fileBytes(target) != std::vector<uint8_t>(meta.data.begin() + 22, meta.data.end()))
          out.wrong("picture file");
        if (api.lOLEtell(doc) != 1234)
          out.wrong("main stream position after the META picture");
      }
      std::vector<uint8_t> header(76);
      if (api.iOLEgetWordPicture(doc, 1, header.data(), 5) != 1) {
        out.failed();
      } else {
        if (!std::equal(header.begin(), header.end(), pic.data.begin()))
          out.wrong("PIC header");
        if (api.lOLEtell(doc) != 1234)
          out.wrong("main stream position after the PIC header");
      }
      // The host goes on reading where it was, whatever the extraction gave.
      if (api.lOLEtell(doc) == 1234)
        readAndCompare(api, doc, std::vector<uint8_t>(main.data.begin() + 1234, main.data.end()),
                       out, "main stream after the pictures");
    }
    api.iOLEclose(doc);
  }
  std::remove(target.c_str());
  return out;
}

// The writer's read mode: the file's entries opened by full path.
Outcome readModeScenario(const OLEInterface &api, Hosts &h) {
  Outcome out;
  OLEDocument *doc = api.pOLEopenWriter(h.io.io(), h.host, OLE_WRITER_READ);
  if (doc == nullptr) {
    out.failed();
    return out;
  }
  for (const KnownStream &s : documentStreams()) {
    if (api.iOLEopenEntry(doc, fullPath(s).c_str(), OLE_TYPE_STREAM, OLE_ENTRY_OPEN) != 0) {
      out.failed();
      continue;
    }
    readAndCompare(api, doc, s.data, out, s.name + " in read mode");
    api.iOLEcloseStream(doc, nullptr);
  }
  if (api.iOLEopenEntry(doc, "Data", OLE_TYPE_STREAM, OLE_ENTRY_OPEN) == 0)
    out.wrong("a storage opened as a stream");
  if (api.iOLEclose(doc) != 1)
    out.failed();
  return out;
}

// A file whose FAT needs two DIFAT sectors past the header's 109 entries, read stream by stream.
const std::vector<KnownStream> &difatStreams() {
  static const std::vector<KnownStream> streams = {
      {{}, "one", patternBytes(3000, 11)},
      {{}, "two", patternBytes(6000, 12)},
  };
  return streams;
}

std::vector<uint8_t> difatImage() {
  CfbBuilder b;
  for (const KnownStream &s : difatStreams())
    b.addStream(CfbBuilder::kRoot, s.name, s.data);
  b.setMinFatSectors(237);
  return b.build().bytes();
}

Outcome difatScenario(const OLEInterface &api, Hosts &h) {
  Outcome out;
  OLEDocument *doc = api.pOLEopen(h.io.io(), h.heap);
  if (doc == nullptr) {
    out.failed();
    return out;
  }
  for (const KnownStream &s : difatStreams()) {
    if (api.iOLEopenStream(doc, s.name.c_str()) != 1) {
      out.failed();
      continue;
    }
    readAndCompare(api, doc, s.data, out, s.name);
    api.iOLEcloseStream(doc, nullptr);
  }
  api.iOLEclose(doc);
  return out;
}

struct Scenario {
  const char *name;
  std::function<Outcome(const OLEInterface &, Hosts &)> run;
  std::vector<uint8_t> (*image)(); // the file it reads; null for the writer, which starts empty
};

const Scenario kScenarios[] = {
    {"OpenWalkRead", readScenario, documentImage},
    {"WriteFile",
     [](const OLEInterface &api, Hosts &h) { return writeScenario(api, h, OLE_WRITER_CREATE); },
     nullptr},
    {"WriteFileCompact",
     [](const OLEInterface &api, Hosts &h) {
       return writeScenario(api, h, OLE_WRITER_CREATE | OLE_WRITER_COMPACT);
     },
     nullptr},
    {"WriteFileThrough",
     [](const OLEInterface &api, Hosts &h) {
       return writeScenario(api, h, OLE_WRITER_CREATE | OLE_WRITER_WRITE_THROUGH);
     },
     nullptr},
    {"WriteFileCompactThrough",
     [](const OLEInterface &api, Hosts &h) {
       return writeScenario(api, h,
                            OLE_WRITER_CREATE | OLE_WRITER_COMPACT | OLE_WRITER_WRITE_THROUGH);
     },
     nullptr},
    {"ExtractPicture", pictureScenario, documentImage},
    {"ReadModeByPath", readModeScenario, documentImage},
    {"OpenWithDifatSectors", difatScenario, difatImage},
};

class FaultInjection : public ::testing::TestWithParam<Scenario> {
protected:
  void SetUp() override {
    GetOLEInterface(&api);
    if (GetParam().image != nullptr)
      image = GetParam().image();
  }

  // One run; checks what every run must hold and returns the outcome.
  Outcome runOnce(long n, bool onward, long *calls, bool *failed) {
    Hosts h(image);
    if (onward)
      h.plan.failFrom(n);
    else
      h.plan.failAt(n);
    Outcome out = GetParam().run(api, h);
    *calls = h.plan.calls();
    *failed = h.plan.failedOnce();
    const std::string where =
        std::string(onward ? "every call from " : "call ") + std::to_string(n) + " failing";
    EXPECT_TRUE(h.heap.allReturned()) << where;
    EXPECT_TRUE(h.treeHeap.live() == 0 || out.failureReported) << where;
    EXPECT_TRUE(h.host.allReturned()) << where;
    // A close that itself failed leaves the fake open; it was still called.
    EXPECT_TRUE(!h.io.isOpen() || h.io.count(FakeIo::Slot::Close) > 0)
        << where << ": the I/O object was left open";
    EXPECT_FALSE(out.wrongData) << where << ": " << out.what;
    return out;
  }

  OLEInterface api{};
  std::vector<uint8_t> image;
};

TEST_P(FaultInjection, EveryHostCallFailsInTurn) {
  long calls = 0;
  bool failed = false;
  Outcome clean = runOnce(0, false, &calls, &failed);
  ASSERT_FALSE(clean.failureReported) << "the scenario fails without any fault";
  ASSERT_GT(calls, 0);
  long runs = 1;
  for (bool onward : {false, true}) {
    for (long n = 1; n <= calls && !HasFailure(); ++n) {
      long seen = 0;
      bool hit = false;
      runOnce(n, onward, &seen, &hit);
      EXPECT_TRUE(hit) << "call " << n << " of " << calls << " was never made";
      ++runs;
    }
  }
  RecordProperty("host_calls", static_cast<int>(calls));
  RecordProperty("runs", static_cast<int>(runs));
  std::printf("[ faults   ] %s: %ld host calls, %ld runs\n", GetParam().name, calls, runs);
}

void PrintTo(const Scenario &s, std::ostream *os) {
  *os << s.name;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultInjection, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
} // namespace olet
