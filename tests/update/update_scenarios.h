// Shared by the update tests: a model of what a file holds (read through our reader), the
// changes applied both to a file and to the model, the base files, and the crash images of a
// change (every prefix of its writes, the last one torn at each 512-byte boundary, the writes
// between two flushes reordered).
#ifndef LMOLEFIO_TESTS_UPDATE_UPDATE_SCENARIOS_H
#define LMOLEFIO_TESTS_UPDATE_UPDATE_SCENARIOS_H

#include "lmolefio.h"
#include "lmolefio_ext.h"
#include "support/cfb_image.h"
#include "support/counting_allocator.h"
#include "support/counting_host.h"
#include "support/fake_io.h"
#include "support/memory_io64.h"
#include "support/test_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace olet {
namespace {

struct Node {
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
  std::array<uint8_t, 16> clsid{};
  uint32_t state = 0;
  uint64_t created = 0;
  uint64_t modified = 0;
  bool operator==(const Node &o) const {
    return type == o.type && bytes == o.bytes && clsid == o.clsid && state == o.state &&
           created == o.created && modified == o.modified;
  }
};
// Every entry by its path ("" for the root, "/a/b" below it).
using Model = std::map<std::string, Node>;

// inline: not every test that includes this header describes a model.
inline std::string describe(const Model &m) {
  std::string out;
  for (const auto &[path, node] : m)
    out +=
        path + " t" + std::to_string(node.type) + " n" + std::to_string(node.bytes.size()) + "\n";
  return out;
}

class Library {
public:
  Library() {
    GetOLEInterface(&api);
    GetOLEExtInterface(&ext, sizeof ext);
  }
  OLEInterface api{};
  OLEExtInterface ext{};

  // The file as our reader sees it; false when it does not open or a walk fails.
  bool read(const std::vector<uint8_t> &image, Model *out) {
    out->clear();
    CountingAllocator heap;
    FakeIo io(image);
    OLEDocument *doc = api.pOLEopen(io.io(), heap);
    if (doc == nullptr)
      return false;
    const bool ok = walk(doc, 0, "", out, 0);
    api.iOLEclose(doc);
    return ok && heap.allReturned();
  }

  // The checker's findings but the notes a change may leave (unused sectors), and but those the
  // base file already has (a big-endian file's byte order).
  std::vector<std::string> errors(const std::vector<uint8_t> &image,
                                  const std::vector<uint8_t> *base = nullptr) {
    const std::vector<std::string> known =
        base == nullptr ? std::vector<std::string>{} : errors(*base);
    CountingAllocator heap;
    FakeIo io(image);
    OLECheckFinding *findings = nullptr;
    int32_t count = 0;
    std::vector<std::string> out;
    if (ext.iOLEextCheckFile(io.io(), heap, &findings, &count) != 0)
      return {"check failed"};
    for (int32_t i = 0; i < count; ++i)
      if (findings[i].kind != OLECHECK_SECTOR_UNUSED) {
        std::string text = std::to_string(findings[i].kind) + ": " + findings[i].message;
        if (std::find(known.begin(), known.end(), text) == known.end())
          out.push_back(text);
      }
    heap.allocator()->free(heap.allocator(), findings);
    return out;
  }

private:
  bool walk(OLEDocument *doc, int32_t index, const std::string &path, Model *out, int depth) {
    OLEEntryInfo info;
    if (depth > 64 || ext.iOLEextEntryInfo(doc, index, &info) != 0)
      return false;
    Node node;
    node.type = info.type;
    std::memcpy(node.clsid.data(), info.clsid, 16);
    node.state = info.stateBits;
    node.created = info.creationTime;
    node.modified = info.modifiedTime;
    if (info.type == OLE_TYPE_STREAM) {
      if (ext.iOLEextOpenStream(doc, index) != 1)
        return false;
      uint8_t buffer[4096];
      for (int32_t n; (n = api.lOLEread(doc, buffer, sizeof buffer)) > 0;)
        node.bytes.insert(node.bytes.end(), buffer, buffer + n);
      api.iOLEcloseStream(doc, nullptr);
      // A version 3 size's high half may hold anything; readers take the low half.
      if (node.bytes.size() != info.size && node.bytes.size() != (info.size & 0xFFFFFFFFu))
        return false;
    }
    (*out)[path] = node;
    if (info.type == OLE_TYPE_STREAM)
      return true;
    int32_t count = 0;
    if (ext.iOLEextListChildren(doc, index, nullptr, 0, &count) != 0)
      return false;
    std::vector<int32_t> kids(static_cast<size_t>(count));
    if (ext.iOLEextListChildren(doc, index, kids.data(), count, &count) != 0)
      return false;
    for (int32_t k : kids) {
      OLEEntryInfo child;
      if (ext.iOLEextEntryInfo(doc, k, &child) != 0)
        return false;
      // Every child must also be found by name, as readers that descend the tree look for it.
      int32_t found = -1;
      if (ext.iOLEextFindChild(doc, index, child.name, &found) != 0 || found != k)
        return false;
      if (!walk(doc, k, path + "/" + child.name, out, depth + 1))
        return false;
    }
    return true;
  }
};

// Names of a path ("/a/b") as the slots take them.
struct Path {
  explicit Path(const std::string &path) {
    size_t at = 1;
    while (at <= path.size()) {
      const size_t next = path.find('/', at);
      parts.push_back(path.substr(at, next == std::string::npos ? std::string::npos : next - at));
      if (next == std::string::npos)
        break;
      at = next + 1;
    }
    for (const std::string &p : parts)
      names.push_back(p.c_str());
  }
  int32_t count() const { return static_cast<int32_t>(names.size()); }
  std::vector<std::string> parts;
  std::vector<const char *> names;
};

// One change, applied both to the file (through the slots) and to the model of what it holds.
struct Editor {
  Library &lib;
  OLEUpdate *u;
  Model &m;

  int32_t index(const std::string &path) {
    Path p(path);
    int32_t at = -1;
    EXPECT_EQ(lib.ext.iOLEextUpdateFindPath(u, p.names.data(), p.count(), &at), 0) << path;
    return at;
  }
  void create(const std::string &path, int32_t type) {
    Path p(path);
    ASSERT_EQ(lib.ext.iOLEextUpdateCreate(u, p.names.data(), p.count(), type, nullptr), 0) << path;
    m[path].type = static_cast<uint32_t>(type);
  }
  void write(const std::string &path, uint64_t offset, const std::vector<uint8_t> &data) {
    if (m.count(path) == 0)
      create(path, OLE_TYPE_STREAM);
    // In pieces of uneven sizes, as a host appending would send them.
    size_t done = 0;
    for (size_t piece = 1000; done < data.size(); piece = piece * 3 % 7919 + 1) {
      const size_t n = std::min(piece, data.size() - done);
      ASSERT_EQ(lib.ext.iOLEextUpdateWrite(u, index(path), static_cast<int64_t>(offset + done),
                                           data.data() + done, static_cast<int32_t>(n)),
                0);
      done += n;
    }
    auto &b = m[path].bytes;
    if (b.size() < offset + data.size())
      b.resize(offset + data.size(), 0);
    std::copy(data.begin(), data.end(), b.begin() + static_cast<long>(offset));
  }
  void replace(const std::string &path, const std::vector<uint8_t> &data) {
    resize(path, 0);
    write(path, 0, data);
  }
  void resize(const std::string &path, uint64_t size) {
    ASSERT_EQ(lib.ext.iOLEextUpdateSetSize(u, index(path), static_cast<int64_t>(size)), 0);
    m[path].bytes.resize(size, 0);
  }
  void remove(const std::string &path) {
    Path p(path);
    ASSERT_EQ(lib.ext.iOLEextUpdateRemove(u, p.names.data(), p.count()), 0) << path;
    for (auto it = m.begin(); it != m.end();)
      it = it->first == path || it->first.rfind(path + "/", 0) == 0 ? m.erase(it) : std::next(it);
  }
  void move(const std::string &from, const std::string &to) {
    Path a(from), b(to);
    ASSERT_EQ(lib.ext.iOLEextUpdateMove(u, a.names.data(), a.count(), b.names.data(), b.count()),
              0);
    Model moved;
    for (auto it = m.begin(); it != m.end();) {
      if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
        moved[to + it->first.substr(from.size())] = it->second;
        it = m.erase(it);
      } else {
        ++it;
      }
    }
    m.insert(moved.begin(), moved.end());
  }
  void meta(const std::string &path, uint8_t clsidByte, uint32_t state, uint64_t created,
            uint64_t modified) {
    OLEEntryMeta meta{};
    std::memset(meta.clsid, clsidByte, sizeof meta.clsid);
    meta.stateBits = state;
    meta.creationTime = created;
    meta.modifiedTime = modified;
    ASSERT_EQ(lib.ext.iOLEextUpdateSetMeta(u, index(path), &meta,
                                           OLE_UPDATE_CLSID | OLE_UPDATE_STATE |
                                               OLE_UPDATE_CREATED | OLE_UPDATE_MODIFIED),
              0);
    Node &n = m[path];
    n.clsid.fill(clsidByte);
    n.state = state;
    n.created = created;
    n.modified = modified;
  }
};

using Change = std::function<void(Editor &)>;

// Base files: our writer's, and builder images of either sector size, byte order and layout.
std::vector<uint8_t> writerFile(Library &lib) {
  CountingHost host;
  FakeIo out;
  OLEDocument *w = lib.ext.pOLEextOpenWriter(out.io(), host, OLE_WRITER_CREATE);
  EXPECT_NE(w, nullptr);
  auto put = [&](std::vector<const char *> path, int32_t type, const std::vector<uint8_t> &data) {
    EXPECT_EQ(lib.ext.iOLEextCreateEntry(w, path.data(), static_cast<int32_t>(path.size()), type),
              0);
    if (!data.empty()) {
      EXPECT_EQ(lib.api.iOLEwrite(w, data.data(), static_cast<int32_t>(data.size())), 0);
    }
  };
  put({"WordDocument"}, OLE_TYPE_STREAM, patternBytes(9000, 1));
  put({"small"}, OLE_TYPE_STREAM, patternBytes(700, 2));
  put({"ObjectPool"}, OLE_TYPE_STORAGE, {});
  put({"ObjectPool", "_1"}, OLE_TYPE_STORAGE, {});
  put({"ObjectPool", "_1", "\x01Ole"}, OLE_TYPE_STREAM, patternBytes(20, 3));
  put({"ObjectPool", "_1", "data"}, OLE_TYPE_STREAM, patternBytes(5000, 4));
  put({"\xC3\xA9t\xC3\xA9"}, OLE_TYPE_STREAM, patternBytes(100, 5));
  EXPECT_EQ(lib.api.iOLEclose(w), 1);
  return out.bytes();
}

std::vector<uint8_t> builderFile(int shift, ByteOrder order, bool fragment, int minFat = 0) {
  CfbBuilder b(shift, order);
  b.setFragment(fragment);
  if (minFat > 0)
    b.setMinFatSectors(minFat);
  b.addStream(CfbBuilder::kRoot, "WordDocument", patternBytes(9000, 1));
  b.addStream(CfbBuilder::kRoot, "small", patternBytes(700, 2));
  const int pool = b.addStorage(CfbBuilder::kRoot, "ObjectPool");
  const int one = b.addStorage(pool, "_1");
  b.addStream(one, "\x01Ole", patternBytes(20, 3));
  b.addStream(one, "data", patternBytes(5000, 4));
  b.addStream(CfbBuilder::kRoot, "tail", patternBytes(64, 6));
  return b.build().bytes();
}

const struct Scenario {
  const char *name;
  Change change;
} kScenarios[] = {
    {"replace a small stream", [](Editor &e) { e.replace("/small", patternBytes(300, 9)); }},
    {"append to a large stream",
     [](Editor &e) { e.write("/WordDocument", 9000, patternBytes(777, 9)); }},
    {"overwrite inside a large stream",
     [](Editor &e) { e.write("/WordDocument", 100, patternBytes(1500, 9)); }},
    {"add storages and streams",
     [](Editor &e) {
       e.create("/New", OLE_TYPE_STORAGE);
       e.write("/New/big", 0, patternBytes(20000, 10));
       e.write("/New/tiny", 0, patternBytes(10, 11));
       e.create("/New/empty", OLE_TYPE_STREAM);
       e.write("/\xD0\x94\xD0\x9E\xD0\x9A", 0, patternBytes(3000, 12));
     }},
    {"remove a storage with everything under it", [](Editor &e) { e.remove("/ObjectPool"); }},
    {"remove streams",
     [](Editor &e) {
       e.remove("/WordDocument");
       e.remove("/small");
     }},
    {"rename and move",
     [](Editor &e) {
       e.move("/small", "/Renamed");
       e.move("/ObjectPool/_1/data", "/data");
       e.move("/ObjectPool/_1", "/_1");
     }},
    {"set class ids, state bits and times",
     [](Editor &e) {
       e.meta("/small", 0x11, 0xABCD, 0x01D0000000000001ull, 0x01D0000000000002ull);
       e.meta("/ObjectPool", 0x22, 7, 3, 4);
       e.meta("", 0x33, 1, 0, 5);
     }},
    {"grow past the cutoff and shrink below it",
     [](Editor &e) {
       e.write("/small", 700, patternBytes(6000, 13));
       e.resize("/WordDocument", 1000);
       e.resize("/ObjectPool/_1/data", 4096);
     }},
    {"truncate to nothing and grow with zeros",
     [](Editor &e) {
       e.resize("/small", 0);
       e.resize("/WordDocument", 12000);
     }},
    {"many new entries",
     [](Editor &e) {
       for (int i = 0; i < 60; ++i)
         e.write("/s" + std::to_string(i), 0,
                 patternBytes(static_cast<size_t>(i * 37), static_cast<uint32_t>(i)));
     }},
};

struct Base {
  const char *name;
  std::function<std::vector<uint8_t>(Library &)> make;
};
const Base kBases[] = {
    {"writer", [](Library &lib) { return writerFile(lib); }},
    {"v3", [](Library &) { return builderFile(9, ByteOrder::Little, false); }},
    {"v4", [](Library &) { return builderFile(12, ByteOrder::Little, false); }},
    {"v3 fragmented big-endian", [](Library &) { return builderFile(9, ByteOrder::Big, true); }},
    {"v3 with DIFAT sectors",
     [](Library &) { return builderFile(9, ByteOrder::Little, false, 110); }},
};

// Runs a change over a copy of the original and commits it; the log of its writes, the new image
// and the two states it may leave.
struct ChangeRun {
  std::vector<uint8_t> before, after;
  Model oldState, newState;
  std::vector<MemoryIo64::Op> log;
};

inline ChangeRun runChange(Library &lib, const std::vector<uint8_t> &original,
                           const Change &change) {
  ChangeRun run;
  run.before = original;
  EXPECT_TRUE(lib.read(original, &run.oldState));
  MemoryIo64 io(original);
  OLEUpdate *u = nullptr;
  EXPECT_EQ(lib.ext.iOLEextUpdateOpen(io.io(), 0, &u), 0);
  if (u == nullptr)
    return run;
  run.newState = run.oldState;
  Editor e{lib, u, run.newState};
  change(e);
  const int32_t committed = lib.ext.iOLEextUpdateCommit(u);
  char why[256] = "";
  lib.ext.iOLEextUpdateMessage(u, why, sizeof why);
  EXPECT_EQ(committed, 0) << why;
  EXPECT_EQ(lib.ext.iOLEextUpdateClose(u), 0);
  run.after = io.bytes();
  run.log = io.log();
  return run;
}

// Every image a crash during the change could leave, with the state it must read as: 0 the old,
// 1 the new, -1 either (writes reordered between two flushes).
inline void crashImages(
    const ChangeRun &run,
    const std::function<bool(const std::vector<uint8_t> &, const std::string &, int)> &visit) {
  std::vector<uint8_t> image = run.before;
  size_t groupStart = 0; // first op after the last flush
  for (size_t k = 0; k < run.log.size(); ++k) {
    const MemoryIo64::Op &op = run.log[k];
    if (op.flush) {
      // The writes since the last flush, in reverse order and cut after each.
      std::vector<uint8_t> reordered = run.before;
      for (size_t j = 0; j < groupStart; ++j)
        if (!run.log[j].flush)
          MemoryIo64::apply(reordered, run.log[j].offset, run.log[j].bytes.data(),
                            run.log[j].bytes.size());
      for (size_t j = k; j-- > groupStart;) {
        MemoryIo64::apply(reordered, run.log[j].offset, run.log[j].bytes.data(),
                          run.log[j].bytes.size());
        if (!visit(reordered, "reordered, after op " + std::to_string(j), -1))
          return;
      }
      groupStart = k + 1;
      continue;
    }
    // Only the header write switches to the new state.
    const int expected = op.offset == 0 ? 1 : 0;
    // Torn: only the first b bytes of this write arrived.
    for (size_t b = 512; b < op.bytes.size(); b += 512) {
      std::vector<uint8_t> torn = image;
      MemoryIo64::apply(torn, op.offset, op.bytes.data(), b);
      if (!visit(torn, "op " + std::to_string(k) + " torn at " + std::to_string(b), 0))
        return;
    }
    MemoryIo64::apply(image, op.offset, op.bytes.data(), op.bytes.size());
    if (!visit(image, "after op " + std::to_string(k), expected))
      return;
  }
}

} // namespace
} // namespace olet

#endif
