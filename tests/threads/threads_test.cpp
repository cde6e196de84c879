// The library keeps no state of its own, so contexts on separate threads that share no host object
// run at once. Eight threads each write, read, list and extract from their own files through their
// own host objects (the host layer's file and memory I/O, heap allocator, pools, host context);
// run under ThreadSanitizer this must give no report.
#include "lmolefio.h"
#include "lmolefio_host.h"
#include "support/test_data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using olet::patternBytes;

// The start barrier in the first test waits for this many arrivals, so the number of threads
// started there must come from this same constant. Worker also shifts 4096 by its index, which
// gives arguments from 4096 for thread 0 to 524288 for thread 7.
constexpr int kThreads = 8;
constexpr int kRounds = 20;

// One stream to write and later compare. storages is the chain of parents from the root down and
// is empty for a stream of the root itself.
struct Planned {
  std::vector<std::string> storages;
  std::string name;
  std::vector<uint8_t> data;
};

// Each thread its own sizes and bytes, sector and mini streams, and a picture object.
std::vector<Planned> plannedFor(int thread) {
  // The first two bytes become 10 as a little-endian 16-bit value, and read() expects the
  // extracted picture to be this stream from byte 10 on. Thread 0 thus stores 600 bytes and
  // expects 590 back.
  std::vector<uint8_t> meta = patternBytes(600 + 97 * thread, 50 + thread);
  meta[0] = 10;
  meta[1] = 0;
  // read() picks entries by position: index 2 must stay "large" and index 4 the picture. "leaf"
  // has exactly 4096 bytes, the smallest size that is no longer kept in the mini stream.
  return {
      {{}, "WordDocument", patternBytes(5000 + 311 * thread, thread)},
      {{"Data"}, "small", patternBytes(100 + thread, 10 + thread)},
      {{"Data"}, "large", patternBytes(9000 + 1000 * thread, 20 + thread)},
      {{"Data", "Deep"}, "leaf", patternBytes(4096, 30 + thread)},
      {{"_1"}, "\x03META", meta},
  };
}

// Storages and name are joined by single backslashes with none in front: "leaf" becomes
// Data\Deep\leaf, and a root stream is its bare name.
std::string joined(const Planned &s) {
  std::string out;
  for (const std::string &storage : s.storages)
    out += storage + "\\";
  return out + s.name;
}

class Worker {
public:
  Worker(const OLEInterface &api, int index)
      : api_(api), index_(index), planned_(plannedFor(index)), filePath_(folder_.file("file.cfb")),
        picturePath_(folder_.file("picture.wmf")) {}

  void run() {
    // Without a folder its path is empty and filePath_ would be "/file.cfb", so nothing may be
    // opened after this fails.
    if (!check(folder_.ok(), "scratch folder"))
      return;
    // A round that records an error is the last one, so one fault is not reported twenty times.
    for (int round = 0; round < kRounds && errors_.empty(); ++round) {
      OLEIoObject *file = oleHostFileIoNew(filePath_.c_str(), OLE_HOST_WRITE, 0);
      if (!check(file != nullptr, "file I/O for writing"))
        return;
      write(file);
      oleHostFileIoDelete(file);

      OLEIoObject *memory = oleHostMemIoNew(nullptr, 0);
      if (!check(memory != nullptr, "memory I/O"))
        return;
      write(memory);
      size_t size = 0;
      const unsigned char *bytes = oleHostMemIoBytes(memory, &size);
      std::ifstream in(filePath_, std::ios::binary);
      std::vector<uint8_t> onDisk{std::istreambuf_iterator<char>(in), {}};
      // Both targets received the same calls with the same data, so they must agree byte for byte.
      // The sizes are compared first, which keeps memcmp within both buffers.
      check(size == onDisk.size() && std::memcmp(bytes, onDisk.data(), size) == 0,
            "file and memory output differ");

      OLEIoObject *reading = oleHostFileIoNew(filePath_.c_str(), OLE_HOST_READ, 4096u << index_);
      if (!check(reading != nullptr, "file I/O for reading"))
        return;
      read(reading);
      oleHostFileIoDelete(reading);
      // This reads what write() put into the memory object above, so it has to come before that
      // object is deleted.
      readByPath(memory);
      oleHostMemIoDelete(memory);
    }
  }

  const std::vector<std::string> &errors() const { return errors_; }

private:
  // Failures are collected instead of asserted, and the main thread reports them after the joins.
  // The result is passed through so that callers can guard the next step with it.
  bool check(bool ok, const std::string &what) {
    if (!ok)
      errors_.push_back("thread " + std::to_string(index_) + ": " + what);
    return ok;
  }

  void write(OLEIoObject *io) {
    OLEHostContext *host = oleHostContextNew();
    if (!check(host != nullptr, "host context"))
      return;
    OLEDocument *doc = api_.pOLEopenWriter(io, host, OLE_WRITER_CREATE);
    if (check(doc != nullptr, "pOLEopenWriter")) {
      // Parents come before children: "Data" must exist when "Data\\Deep" is created, and all
      // three before the streams that go into them.
      for (const char *storage : {"Data", "Data\\Deep", "_1"})
        check(api_.iOLEopenEntry(doc, storage, OLE_TYPE_STORAGE, OLE_ENTRY_CREATE) == 0, storage);
      for (const Planned &s : planned_) {
        check(api_.iOLEopenEntry(doc, joined(s).c_str(), OLE_TYPE_STREAM, OLE_ENTRY_CREATE) == 0,
              "create " + s.name);
        // Data goes in pieces of 1500 bytes, which do not line up with sectors. The 5000 bytes of
        // thread 0's "WordDocument" are written as 1500, 1500, 1500 and 500.
        for (size_t at = 0; at < s.data.size(); at += 1500) {
          const size_t n = std::min<size_t>(1500, s.data.size() - at);
          check(api_.iOLEwrite(doc, s.data.data() + at, static_cast<int32_t>(n)) == 0,
                "write " + s.name);
        }
      }
      // The success values differ: iOLEclose gives 1, while iOLEopenEntry and iOLEwrite give 0.
      // The document was opened with host, so it is closed before host is deleted.
      check(api_.iOLEclose(doc) == 1, "closing the writer");
    }
    oleHostContextDelete(host);
  }

  // Expects the stream to be open and at its start. A short read shows in n even where the bytes
  // that did arrive are right.
  bool readOpen(OLEDocument *doc, const Planned &s) {
    std::vector<uint8_t> got(s.data.size());
    const int32_t n = api_.lOLEread(doc, got.data(), static_cast<uint32_t>(got.size()));
    return check(n == static_cast<int32_t>(got.size()) && got == s.data, "bytes of " + s.name);
  }

  void read(OLEIoObject *io) {
    OLEAllocator heap;
    oleHostHeapAllocatorInit(&heap);
    OLEDocument *doc = api_.pOLEopen(io, &heap);
    if (!check(doc != nullptr, "pOLEopen"))
      return;
    OLEAllocator *pool = oleHostPoolNew(&heap);
    OLETreeNode *top = nullptr;
    // The three children of the root are "WordDocument", "Data" and "_1". top is looked at only
    // inside this condition, because the pool handed to iOLEgetTree is deleted right after it.
    check(pool != nullptr && api_.iOLEgetTree(doc, pool, &top) == 0 && top->childCount == 3,
          "snapshot");
    oleHostPoolDelete(pool);
    OLEPathName data[1];
    std::snprintf(data[0].name, sizeof data[0].name, "Data");
    OLEListEntry *list = nullptr;
    // "Data" holds "small", "large" and "Deep". The list is freed through heap, the allocator the
    // document was opened with.
    check(api_.iOLElistStorage(doc, data, 1, &list) == 3, "listing of Data");
    if (list != nullptr)
      heap.free(&heap, list);
    for (const Planned &s : planned_) {
      // One element more than there are storages, so that data() points at a real element even for
      // a root stream; the count passed on leaves it out.
      std::vector<OLEPathName> path(s.storages.size() + 1);
      for (size_t i = 0; i < s.storages.size(); ++i)
        std::snprintf(path[i].name, sizeof path[i].name, "%s", s.storages[i].c_str());
      if (check(api_.iOLEopenStreamPath(doc, path.data(), static_cast<int32_t>(s.storages.size()),
                                        s.name.c_str()) == 1,
                "open " + s.name))
        readOpen(doc, s);
      api_.iOLEcloseStream(doc, nullptr);
    }
    // A clone reads beside its parent, then the picture while "WordDocument" is open.
    OLEDocument *clone = api_.pOLEclone(doc);
    if (check(clone != nullptr, "pOLEclone")) {
      if (check(api_.iOLEfindStream(clone, "large") == 1, "large through the clone"))
        readOpen(clone, planned_[2]);
      api_.iOLErelease(clone);
    }
    if (check(api_.iOLEopenStream(doc, "WordDocument") == 1, "WordDocument")) {
      // The position is set to an odd place so that the check after the picture call shows whether
      // extracting from another storage moved the open stream.
      api_.lOLEseek(doc, 77, 0);
      check(api_.iOLEgetWordPicture(doc, 1, const_cast<char *>(picturePath_.c_str()),
                                    OLE_PICTURE_META) == 1,
            "picture");
      check(api_.lOLEtell(doc) == 77, "position after the picture");
      std::ifstream in(picturePath_, std::ios::binary);
      std::vector<uint8_t> picture{std::istreambuf_iterator<char>(in), {}};
      const std::vector<uint8_t> &meta = planned_[4].data;
      check(picture == std::vector<uint8_t>(meta.begin() + 10, meta.end()), "picture bytes");
    }
    check(api_.iOLEclose(doc) == 1, "closing the reader");
  }

  void readByPath(OLEIoObject *io) {
    OLEHostContext *host = oleHostContextNew();
    if (!check(host != nullptr, "host context"))
      return;
    OLEDocument *doc = api_.pOLEopenWriter(io, host, OLE_WRITER_READ);
    if (check(doc != nullptr, "read mode")) {
      for (const Planned &s : planned_) {
        if (check(api_.iOLEopenEntry(doc, joined(s).c_str(), OLE_TYPE_STREAM, OLE_ENTRY_OPEN) == 0,
                  "by path " + s.name))
          readOpen(doc, s);
        api_.iOLEcloseStream(doc, nullptr);
      }
      check(api_.iOLErelease(doc) == 1, "releasing read mode");
    }
    oleHostContextDelete(host);
  }

  const OLEInterface &api_;
  int index_;
  std::vector<Planned> planned_;
  // Members are initialised in the order of declaration, so this must stay above filePath_ and
  // picturePath_, which are built from it.
  olet::TempFolder folder_{"lmolefio-threads"};
  std::string filePath_;
  std::string picturePath_;
  std::vector<std::string> errors_;
};

TEST(Threads, EightThreadsWriteReadListAndExtractAtOnce) {
  OLEInterface api{};
  GetOLEInterface(&api);
  // The workers are all built before any thread starts and the vector is not changed afterwards,
  // so threads can index it without a lock. Each worker is held by pointer because its TempFolder
  // cannot be copied.
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < kThreads; ++i)
    workers.push_back(std::make_unique<Worker>(api, i));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value since the loop goes on changing it; the rest is captured by reference
    // and outlives the threads because of the joins below.
    threads.emplace_back([&, i] {
      // Every thread starts at once, so that their calls overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads)
        std::this_thread::yield();
      workers[i]->run();
    });
  }
  for (std::thread &t : threads)
    t.join();
  for (const auto &w : workers)
    for (const std::string &e : w->errors())
      ADD_FAILURE() << e;
}

// Each thread also fetches the table itself: the table's contents are the same every time.
TEST(Threads, TablesFilledOnEveryThreadAreIdentical) {
  // The vector has its full size from the start, so no element moves while threads fill their own.
  // Its elements start out zeroed, which matters to a comparison by memcmp.
  std::vector<OLEInterface> tables(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&tables, i] { GetOLEInterface(&tables[i]); });
  for (std::thread &t : threads)
    t.join();
  for (int i = 1; i < kThreads; ++i)
    EXPECT_EQ(std::memcmp(&tables[0], &tables[i], sizeof(OLEInterface)), 0) << i;
}

} // namespace
