// Everything a host can do with a compound file it was handed, on any bytes at all.
#include "drivers.h"

#include "lmolefio.h"
#include "lmolefio_ext.h"
#include "lmolefio_host.h"
#include "reader/document.h"
#include "support/cfb_decode.h"
#include "support/counting_allocator.h"
#include "support/counting_host.h"
#include "support/fake_io.h"
#include "support/fault_plan.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace olefuzz {
namespace {

// Caps that keep one input fast whatever the directory claims.
constexpr size_t kMaxEntriesUsed = 48;
constexpr int kOpsPerStream = 8;
constexpr uint32_t kMaxCompareBytes = 1u << 20;
constexpr size_t kAllocatorLimit = 256u << 20;

// A deterministic stream of choices seeded from the input's steering bytes.
class Pattern {
public:
  Pattern(const uint8_t *data, size_t size) {
    state_ = 0x9E3779B97F4A7C15ull;
    for (size_t i = 8; i < 24 && i < size; ++i)
      state_ = (state_ ^ data[i]) * 0x100000001B3ull;
    flags_ = size > 8 ? data[8] : 0;
  }
  uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<uint32_t>(state_ >> 16);
  }
  uint32_t below(uint32_t n) { return n == 0 ? 0 : next() % n; }
  bool flag(int bit) const { return (flags_ >> bit) & 1; }

private:
  uint64_t state_;
  uint8_t flags_;
};

// One entry of the snapshot: the storage names above it, its own name, what the node says.
struct Entry {
  std::vector<std::string> storages;
  std::string name;
  uint32_t type;
  uint32_t size;
  uint32_t index;
};

struct Run {
  OLEInterface api{};
  std::string failure;

  bool fail(const std::string &what) {
    if (failure.empty())
      failure = what;
    return false;
  }
  bool ok() const { return failure.empty(); }
};

std::vector<OLEPathName> pathOf(const std::vector<std::string> &storages) {
  std::vector<OLEPathName> path(storages.size() + 1);
  for (size_t i = 0; i < storages.size(); ++i) {
    std::memset(path[i].name, 0, sizeof path[i].name);
    std::memcpy(path[i].name, storages[i].data(),
                std::min(storages[i].size(), sizeof path[i].name - 1));
  }
  return path;
}

std::string fullPath(const Entry &e) {
  std::string out;
  for (const std::string &s : e.storages)
    out += s + "\\";
  return out + e.name;
}

// Seeks and reads on the open stream in a pattern, checking what every result may be: a seek
// lands on the clamped position (or reports -1), a read never gives more than asked or than the
// stream holds, and the position moves by exactly what was read.
void exerciseStream(Run &run, OLEDocument *doc, Pattern &pattern, const char *where) {
  const OLEInterface &api = run.api;
  const int64_t size = doc->stream.streamSize;
  for (int op = 0; op < kOpsPerStream && run.ok(); ++op) {
    const uint32_t choice = pattern.below(8);
    if (choice < 3) {
      const int32_t whence = static_cast<int32_t>(pattern.below(4));
      int32_t offset;
      switch (pattern.below(5)) {
      case 0:
        offset = static_cast<int32_t>(pattern.below(1024)) - 512;
        break;
      case 1:
        offset = static_cast<int32_t>(pattern.next());
        break;
      case 2:
        offset = pattern.below(2) ? INT32_MAX : INT32_MIN;
        break;
      case 3:
        offset = static_cast<int32_t>(size) - static_cast<int32_t>(pattern.below(130));
        break;
      default:
        offset = static_cast<int32_t>(pattern.below(70000));
        break;
      }
      const int32_t before = api.lOLEtell(doc);
      const int32_t got = api.lOLEseek(doc, offset, whence);
      const int32_t after = api.lOLEtell(doc);
      if (whence == 3) {
        if (got != -1 || after != before)
          run.fail(std::string(where) + ": seek with whence 3 was not refused");
        continue;
      }
      if (size < 0)
        continue;
      int64_t base = whence == 0 ? 0 : whence == 1 ? before : size;
      int64_t target = std::clamp<int64_t>(base + offset, 0, size);
      if (after != target)
        run.fail(std::string(where) + ": seek left position " + std::to_string(after) +
                 ", expected " + std::to_string(target));
      if (got != -1 && got != target)
        run.fail(std::string(where) + ": seek returned " + std::to_string(got));
    } else {
      uint32_t length;
      switch (pattern.below(4)) {
      case 0:
        length = pattern.below(600);
        break;
      case 1:
        length = pattern.below(9000);
        break;
      case 2:
        length = 0xFFFFFFFFu - pattern.below(4); // lengths that overflow a careless subtraction
        break;
      default:
        length = 64 * (1 + pattern.below(70));
        break;
      }
      const int32_t before = api.lOLEtell(doc);
      const uint32_t room = length > 70000 ? 70000 : length;
      // Exactly the size the library may fill, so that a write past it is caught.
      std::vector<uint8_t> buffer(room);
      const int32_t got = api.lOLEread(doc, buffer.data(), room);
      const int32_t after = api.lOLEtell(doc);
      if (got < 0 || static_cast<uint32_t>(got) > room)
        run.fail(std::string(where) + ": read returned " + std::to_string(got));
      else if (size >= 0 && before >= 0 && got > size - before)
        run.fail(std::string(where) + ": read past the end of the stream");
      else if (before >= 0 && after != before + got)
        run.fail(std::string(where) + ": position moved by " + std::to_string(after - before) +
                 " for " + std::to_string(got) + " bytes read");
    }
  }
}

// The stream I/O object over whatever stream is open: its slots and its fixed words.
void exerciseStreamIo(Run &run, OLEDocument *doc, OLEIoObject *docIo, Pattern &pattern) {
  const OLEInterface &api = run.api;
  OLEStreamIo *first = api.pOLEstreamIo(doc);
  if (first == nullptr)
    return;
  if (first->tag != 3 || first->subtag != 5 || first->owner != doc || first->base != docIo)
    run.fail("stream I/O object words");
  if (first->open(first) != 1 || first->close(first) != 1)
    run.fail("stream I/O object open/close");
  uint8_t scratch[4] = {1, 2, 3, 4};
  if (first->write(first, scratch, 4) != 1)
    run.fail("stream I/O object write");
  first->extra(first, pattern.next(), pattern.next());
  // A second wrapper keeps the first usable; the close of the document releases the older one.
  OLEStreamIo *second = pattern.flag(1) ? api.pOLEstreamIo(doc) : nullptr;
  OLEStreamIo *use = second != nullptr ? second : first;
  for (int i = 0; i < 4; ++i) {
    const int32_t whence = static_cast<int32_t>(pattern.below(4));
    const int32_t offset = static_cast<int32_t>(pattern.below(20000)) - 1000;
    const int32_t seek = use->seek(use, offset, whence);
    if (seek != 0 && seek != 1)
      run.fail("stream I/O seek result");
    if (use->tell(use) != api.lOLEtell(doc))
      run.fail("stream I/O tell differs from the document's");
    std::vector<uint8_t> buffer(pattern.below(3000));
    const int32_t got = first->read(first, buffer.data(), static_cast<int32_t>(buffer.size()));
    if (got < 0 || static_cast<size_t>(got) > buffer.size())
      run.fail("stream I/O read result");
  }
  if (api.pOLEfreeStreamIo(doc) != docIo)
    run.fail("pOLEfreeStreamIo did not give back the document's I/O object");
  if (pattern.flag(2))
    api.pOLEstreamIo(doc); // left for the close to release
}

// Walks a snapshot without recursion, collecting every entry under a storage path; every node
// must be reached once. Returns false (with the failure set) on a malformed snapshot.
bool collectTree(Run &run, OLETreeNode *top, int32_t dirEntryCount, std::vector<Entry> *entries,
                 std::vector<OLETreeNode *> *nodes) {
  struct Frame {
    OLETreeNode *node;
    std::vector<std::string> storages;
  };
  std::unordered_set<OLETreeNode *> seen;
  std::vector<Frame> stack{{top, {}}};
  seen.insert(top);
  if (top->type != OLE_TYPE_ROOT || top->parent != nullptr)
    return run.fail("snapshot top node");
  while (!stack.empty()) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    OLETreeNode *node = frame.node;
    nodes->push_back(node);
    if (std::memchr(node->name, 0, sizeof node->name) == nullptr)
      return run.fail("snapshot name without terminator");
    if (node->childCount > 0 && node->children == nullptr)
      return run.fail("snapshot children missing");
    if (static_cast<int64_t>(node->childCount) > dirEntryCount)
      return run.fail("snapshot child count beyond the directory");
    std::vector<std::string> below = frame.storages;
    if (node != top)
      below.push_back(node->name);
    for (uint32_t i = 0; i < node->childCount; ++i) {
      OLETreeNode *child = node->children[i];
      if (child == nullptr || child->parent != node)
        return run.fail("snapshot child not linked to its parent");
      if (!seen.insert(child).second)
        return run.fail("snapshot node reached twice");
      if (static_cast<int64_t>(seen.size()) > dirEntryCount + 1)
        return run.fail("snapshot has more nodes than the directory entries");
      if (child->entryIndex >= static_cast<uint32_t>(dirEntryCount))
        return run.fail("snapshot entry index out of range");
      entries->push_back(Entry{frame.node == top ? std::vector<std::string>{} : below, child->name,
                               child->type, child->size, child->entryIndex});
      stack.push_back(Frame{child, below});
    }
  }
  return true;
}

void disposeTree(OLEAllocator *allocator, const std::vector<OLETreeNode *> &nodes) {
  for (OLETreeNode *node : nodes) {
    allocator->free(allocator, node->children);
    allocator->free(allocator, node);
  }
}

void compareReach(Run &run, const olet::CfbDecoder &decoder, const std::vector<Entry> &entries) {
  std::set<int> visited{0};
  std::set<uint32_t> reached;
  std::vector<int> pending{0};
  while (!pending.empty()) {
    const int parent = pending.back();
    pending.pop_back();
    std::vector<int> children;
    if (!decoder.children(parent, &children))
      return; // a broken tree: the reader's repair is its own
    for (int child : children) {
      // The reader takes an entry of type 0 for an unused one, and so, after an unused entry, a
      // stream whose start or size it refuses (before one, the file does not open); a link to
      // such an entry counts as absent, and what lies beyond it is the reader's loss to judge.
      const olet::DecodedEntry &e = decoder.entries()[child];
      const bool refused = (e.type == OLE_TYPE_STREAM || e.type == OLE_TYPE_ROOT) &&
                           (e.start < -4 || static_cast<int32_t>(e.sizeLow) < 0);
      if (e.type == OLE_TYPE_EMPTY || refused)
        return;
      if (!visited.insert(child).second)
        return; // an entry with two parents
      const uint8_t type = decoder.entries()[child].type;
      if (type == OLE_TYPE_STORAGE || type == OLE_TYPE_STREAM)
        reached.insert(static_cast<uint32_t>(child));
      // The snapshot follows the child link of an entry of any type, as it is stored.
      pending.push_back(child);
    }
  }
  std::set<uint32_t> snapshot;
  for (const Entry &e : entries)
    if (e.type == OLE_TYPE_STORAGE || e.type == OLE_TYPE_STREAM)
      snapshot.insert(e.index);
  if (snapshot != reached)
    run.fail("the snapshot holds " + std::to_string(snapshot.size()) +
             " storages and streams, the decoder reaches " + std::to_string(reached.size()));
}

// Streams that an independent strict decoder also reads must give the same bytes.
// And every storage and stream that the decoder reaches from the root must be in the snapshot,
// so that nothing of a sound file goes missing without a word.
void compareWithDecoder(Run &run, OLEDocument *doc, const std::vector<uint8_t> &bytes,
                        const std::vector<Entry> &entries, bool compareTree) {
  olet::CfbDecoder decoder;
  if (!decoder.decode(bytes))
    return;
  if (compareTree && !decoder.entries().empty() && decoder.entries()[0].type == 5)
    compareReach(run, decoder, entries);
  size_t done = 0;
  for (const Entry &e : entries) {
    if (e.type != OLE_TYPE_STREAM || e.size > kMaxCompareBytes || ++done > kMaxEntriesUsed)
      continue;
    std::vector<uint8_t> expected;
    if (!decoder.stream(static_cast<int>(e.index), &expected))
      continue;
    if (iOLEopenByIndex(static_cast<int16_t>(e.index), doc) != kOpenOk ||
        lOLEseek(doc, 0, 0) != 0) {
      closeReadStream(doc);
      continue;
    }
    std::vector<uint8_t> got(expected.size());
    const int32_t n = lOLEread(doc, got.data(), static_cast<uint32_t>(got.size()));
    closeReadStream(doc);
    if (n == static_cast<int32_t>(got.size()) && got != expected)
      run.fail("stream " + std::to_string(e.index) + " differs from the decoder's bytes");
  }
}

void exerciseLookups(Run &run, OLEDocument *doc, const std::vector<Entry> &entries,
                     Pattern &pattern) {
  const OLEInterface &api = run.api;
  size_t used = 0;
  for (const Entry &e : entries) {
    if (++used > kMaxEntriesUsed || !run.ok())
      break;
    // Now and then the name with its letters' case turned, or the path led by "Root Entry",
    // which makes the path name the root as a whole.
    std::string variant = e.name;
    if (pattern.below(4) == 0)
      for (char &c : variant)
        if (std::isalpha(static_cast<unsigned char>(c)))
          c = static_cast<char>(c ^ 0x20);
    const char *name = variant.c_str();
    std::vector<std::string> storages = e.storages;
    if (pattern.below(6) == 0)
      storages.insert(storages.begin(), "Root Entry");
    std::vector<OLEPathName> path = pathOf(storages);
    const int32_t depth = static_cast<int32_t>(storages.size());
    const int32_t type = api.iOLEentryType(doc, path.data(), depth, name);
    if (type < 0 || type > 255)
      run.fail("entry type out of range");
    std::string parent = e.storages.empty() ? std::string() : e.storages.back();
    for (int k = 0; k < 4 && run.ok(); ++k) {
      int32_t opened = 0;
      switch (k) {
      case 0:
        opened = api.iOLEopenStream(doc, name);
        break;
      case 1:
        opened = api.iOLEfindStream(doc, name);
        break;
      case 2:
        opened = api.iOLEopenSubStream(doc, name, e.storages.empty() ? nullptr : parent.c_str());
        break;
      default:
        opened = api.iOLEopenStreamPath(doc, path.data(), depth, name);
        break;
      }
      if (opened != 0 && opened != 1) {
        run.fail("lookup result not 0 or 1");
        break;
      }
      if (opened == 1) {
        if (api.lOLEtell(doc) != 0)
          run.fail("an opened stream is not at 0");
        if (k == 3 && pattern.flag(3))
          exerciseStreamIo(run, doc, doc->io, pattern);
        else
          exerciseStream(run, doc, pattern, "lookup");
        if (api.iOLEcloseStream(doc, name) != 1)
          run.fail("closing an open stream gave not 1");
      }
    }
    if (e.type == OLE_TYPE_STORAGE || pattern.below(8) == 0) {
      for (int32_t kind : {3, 5}) {
        api.lOLEopenPicture(doc, name, kind);
        if (doc->stream.chainLow != nullptr)
          exerciseStream(run, doc, pattern, "picture");
        api.iOLEcloseStream(doc, nullptr);
      }
    }
  }
}

void exerciseListings(Run &run, OLEDocument *doc, OLEAllocator *allocator,
                      const std::vector<Entry> &entries) {
  const OLEInterface &api = run.api;
  std::vector<std::vector<std::string>> storages{{}};
  for (const Entry &e : entries) {
    if (e.type == OLE_TYPE_STORAGE && storages.size() < kMaxEntriesUsed) {
      std::vector<std::string> p = e.storages;
      p.push_back(e.name);
      storages.push_back(std::move(p));
    }
  }
  storages.push_back({"Root Entry"});
  for (const auto &storagePath : storages) {
    std::vector<OLEPathName> path = pathOf(storagePath);
    OLEListEntry *out = nullptr;
    const int32_t n =
        api.iOLElistStorage(doc, path.data(), static_cast<int32_t>(storagePath.size()), &out);
    if (n < -1 || n > doc->file.dirEntryCount) {
      run.fail("listing count out of range");
    } else if (n > 0) {
      if (out == nullptr)
        run.fail("listing without records");
      for (int32_t i = 0; i < n && out != nullptr; ++i) {
        if (out[i].name[35] != 0)
          run.fail("listing name without terminator");
      }
      allocator->free(allocator, out);
    }
  }
}

void exercisePictures(Run &run, OLEDocument *doc, const std::vector<Entry> &entries,
                      Pattern &pattern, const char *picturePath) {
  const OLEInterface &api = run.api;
  std::vector<int32_t> objects{static_cast<int32_t>(pattern.next())};
  for (const Entry &e : entries) {
    if (e.name.size() > 1 && e.name[0] == '_' && objects.size() < 4)
      objects.push_back(static_cast<int32_t>(std::strtol(e.name.c_str() + 1, nullptr, 10)));
  }
  const bool mainOpen = api.iOLEopenStream(doc, "WordDocument") == 1;
  if (mainOpen)
    api.lOLEseek(doc, static_cast<int32_t>(pattern.below(5000)), 0);
  for (int32_t object : objects) {
    for (int32_t kind : {3, 5}) {
      const int32_t before = api.lOLEtell(doc);
      uint8_t *pic = nullptr;
      std::vector<uint8_t> buffer(76);
      if (kind != 3)
        pic = buffer.data();
      const int32_t got = api.iOLEgetWordPicture(
          doc, object, kind == 3 ? const_cast<char *>(picturePath) : static_cast<void *>(pic),
          kind);
      if (got != 0 && got != 1)
        run.fail("picture result not 0 or 1");
      if (got == 1 && mainOpen && api.lOLEtell(doc) != before)
        run.fail("picture extraction moved the main stream");
    }
  }
  api.iOLEcloseStream(doc, "WordDocument");
}

void exerciseClone(Run &run, OLEDocument *doc, const std::vector<Entry> &entries,
                   Pattern &pattern) {
  const OLEInterface &api = run.api;
  OLEDocument *clone = api.pOLEclone(doc);
  if (clone == nullptr)
    return;
  for (size_t i = 0; i < entries.size() && i < 4; ++i) {
    if (api.iOLEfindStream(clone, entries[i].name.c_str()) == 1) {
      exerciseStream(run, clone, pattern, "clone");
      if (api.iOLEopenStream(doc, entries[i].name.c_str()) == 1) {
        exerciseStream(run, doc, pattern, "parent beside its clone");
        api.iOLEcloseStream(doc, nullptr);
      }
      if (pattern.flag(4))
        api.iOLEcloseStream(clone, nullptr); // otherwise the release must free the chain
    }
  }
  if (api.iOLErelease(clone) != 1)
    run.fail("releasing a clone gave not 1");
}

// The extended interface on the same context: every entry's stored record against what the
// 22-slot reader loaded, every listing a set of valid indices, every name found again by its
// UTF-8 spelling, every stream opened by index. faulty: host calls may fail on purpose.
void exerciseExtended(Run &run, OLEDocument *doc, Pattern &pattern, bool faulty) {
  OLEExtInterface ext;
  if (GetOLEExtInterface(&ext, sizeof ext) != static_cast<int32_t>(sizeof ext)) {
    run.fail("the extended table is not filled");
    return;
  }
  const int32_t count = ext.iOLEextEntryCount(doc);
  if (count != doc->file.dirEntryCount) {
    run.fail("extended entry count differs from the directory");
    return;
  }
  auto expected = [&](int32_t status, const char *what) {
    if (status == 0 || (faulty && (status == OLEERR_NOMEMORY || status == OLEERR_CORRUPT)))
      return status == 0;
    run.fail(std::string(what) + " gave " + std::to_string(status));
    return false;
  };
  std::vector<int32_t> children(static_cast<size_t>(count));
  const int32_t used = std::min<int32_t>(count, static_cast<int32_t>(kMaxEntriesUsed));
  for (int32_t i = 0; i < used && run.ok(); ++i) {
    OLEEntryInfo info;
    if (!expected(ext.iOLEextEntryInfo(doc, i, &info), "entry info"))
      continue;
    const OLEDirEntry &loaded = doc->file.dirEntries[i];
    if (info.nameUnitCount > OLE_EXT_NAME_UNITS || std::strlen(info.name) > 3 * info.nameUnitCount)
      run.fail("entry info name out of its bounds");
    // An entry the loader took for unused (type 0, or past a hole one that does not decode) is
    // kept empty there, whatever it stores; the others must agree with what was loaded.
    if (loaded.type != 0) {
      if (info.type != loaded.type)
        run.fail("entry info type differs from the loaded entry");
      if ((info.type == 2 || info.type == 5) &&
          static_cast<int32_t>(info.size & 0xFFFFFFFFu) != loaded.size)
        run.fail("entry info size differs from the loaded entry");
      // The 8-bit name is the low byte of each unit, up to the first 0 byte.
      for (uint32_t k = 0; k < info.nameUnitCount && k < 33; ++k) {
        const char low = static_cast<char>(info.nameUnits[k] & 0xFF);
        if (low == 0)
          break;
        if (loaded.name[k] != low) {
          run.fail("the 8-bit name is not the low bytes of the stored units");
          break;
        }
      }
    }

    int32_t listed = -1;
    if (ext.iOLEextListChildren(doc, i, children.data(), count, &listed) != 0 || listed < 0 ||
        listed > count) {
      run.fail("listing gave a bad count");
      continue;
    }
    std::set<int32_t> seen;
    for (int32_t k = 0; k < listed && run.ok(); ++k) {
      const int32_t child = children[static_cast<size_t>(k)];
      if (child < 0 || child >= count || !seen.insert(child).second) {
        run.fail("listing gave an invalid or repeated index");
        break;
      }
      if (k >= 4)
        continue;
      OLEEntryInfo childInfo;
      if (!expected(ext.iOLEextEntryInfo(doc, child, &childInfo), "child info"))
        continue;
      int32_t found = -1;
      if (!expected(ext.iOLEextFindChild(doc, i, childInfo.name, &found), "finding a listed child"))
        continue;
      OLEEntryInfo foundInfo;
      if (!expected(ext.iOLEextEntryInfo(doc, found, &foundInfo), "found child info"))
        continue;
      if (ext.iOLEextCompareNames(
              foundInfo.nameUnits, static_cast<int32_t>(foundInfo.nameUnitCount),
              childInfo.nameUnits, static_cast<int32_t>(childInfo.nameUnitCount)) != 0)
        run.fail("a lookup found an entry of another name");
    }

    if (info.type == 2 && ext.iOLEextOpenStream(doc, i) == 1) {
      if (run.api.lOLEtell(doc) != 0)
        run.fail("a stream opened by index is not at 0");
      exerciseStream(run, doc, pattern, "opened by index");
      run.api.iOLEcloseStream(doc, nullptr);
    }
  }
}

// The extended interface's 64-bit reading over the same bytes, through the host layer's memory
// OLEIo64: every entry's record, every listing a set of valid indices found again by name, every
// stream read whole through a handle and in pieces after seeks, with two handles open at once.
// faulty: allocations may fail on purpose. legacy: the context of pOLEopen when it opened
// without faults, whose streams must read the same where both read them whole.
void exercise64(Run &run, const std::vector<uint8_t> &bytes, Pattern &pattern, bool faulty,
                long failAt, OLEDocument *legacy) {
  OLEExtInterface ext;
  if (GetOLEExtInterface(&ext, sizeof ext) != static_cast<int32_t>(sizeof ext)) {
    run.fail("the extended table is not filled");
    return;
  }
  olet::CountingAllocator heap;
  heap.setLimitBytes(kAllocatorLimit);
  olet::FaultPlan plan;
  if (faulty) {
    plan.failAt(failAt);
    heap.attach(&plan);
  }
  OLEIo64 *io = oleHostMemIo64New(bytes.data(), bytes.size());
  if (io == nullptr) {
    run.fail("no memory OLEIo64");
    return;
  }
  OLEDocument *doc = nullptr;
  const int32_t opened = ext.iOLEextOpen64(io, heap, &doc);
  if (opened != 0 && opened != OLEERR_CORRUPT && !(faulty && opened == OLEERR_NOMEMORY))
    run.fail("iOLEextOpen64 gave " + std::to_string(opened));
  if ((opened == 0) != (doc != nullptr))
    run.fail("iOLEextOpen64's result and its context disagree");
  if (doc != nullptr) {
    const auto expected = [&](int32_t status, const char *what) {
      if (status == 0 || (faulty && status == OLEERR_NOMEMORY))
        return status == 0;
      run.fail(std::string("64-bit: ") + what + " gave " + std::to_string(status));
      return false;
    };
    const int32_t count = ext.iOLEextEntryCount(doc);
    if (count <= 0)
      run.fail("a 64-bit context without entries");
    OLEFileInfo file;
    if (expected(ext.iOLEextFileInfo(doc, &file), "file info") &&
        (file.fileSize != bytes.size() || file.entryCount != static_cast<uint32_t>(count)))
      run.fail("64-bit: file info disagrees with the file");
    std::vector<int32_t> children(static_cast<size_t>(std::max(count, 1)));
    const int32_t used = std::min<int32_t>(count, static_cast<int32_t>(kMaxEntriesUsed));
    for (int32_t i = 0; i < used && run.ok(); ++i) {
      OLEEntryInfo info;
      if (!expected(ext.iOLEextEntryInfo(doc, i, &info), "entry info"))
        continue;
      int32_t listed = -1;
      if (!expected(ext.iOLEextListChildren(doc, i, children.data(), count, &listed), "listing") ||
          listed < 0 || listed > count) {
        if (run.ok())
          run.fail("64-bit: listing gave a bad count");
        continue;
      }
      std::set<int32_t> seen;
      for (int32_t k = 0; k < listed && run.ok(); ++k) {
        const int32_t child = children[static_cast<size_t>(k)];
        if (child < 0 || child >= count || !seen.insert(child).second) {
          run.fail("64-bit: listing gave an invalid or repeated index");
          break;
        }
        OLEEntryInfo childInfo;
        int32_t found = -1;
        if (k >= 4 || !expected(ext.iOLEextEntryInfo(doc, child, &childInfo), "child info"))
          continue;
        if (!expected(ext.iOLEextFindChild(doc, i, childInfo.name, &found), "finding a child"))
          continue;
        OLEEntryInfo foundInfo;
        if (expected(ext.iOLEextEntryInfo(doc, found, &foundInfo), "found info") &&
            ext.iOLEextCompareNames(
                foundInfo.nameUnits, static_cast<int32_t>(foundInfo.nameUnitCount),
                childInfo.nameUnits, static_cast<int32_t>(childInfo.nameUnitCount)) != 0)
          run.fail("64-bit: a lookup found an entry of another name");
      }
      if (info.type != 2)
        continue;
      OLEStream64 *a = nullptr;
      OLEStream64 *b = nullptr;
      const int32_t got = ext.iOLEextStreamOpen(doc, i, &a);
      if (got != 0) {
        if (got != OLEERR_CORRUPT && !(faulty && got == OLEERR_NOMEMORY))
          run.fail("64-bit: opening a stream gave " + std::to_string(got));
        continue;
      }
      const int64_t size = ext.iOLEextStreamSize(a);
      const bool v4 = file.sectorShift == 12;
      if (static_cast<uint64_t>(size) != (v4 ? info.size : info.size & 0xFFFFFFFFu))
        run.fail("64-bit: a stream's size is not its stored size");
      // The whole stream in one pass, capped; then pieces after seeks through a second handle.
      const size_t cap = static_cast<size_t>(std::min<int64_t>(size, kMaxCompareBytes));
      std::vector<uint8_t> whole(cap + 1);
      const int64_t n = ext.iOLEextStreamRead(a, whole.data(), cap);
      if (n < -1 || n > static_cast<int64_t>(cap))
        run.fail("64-bit: a read gave more than asked");
      if (n >= 0 && ext.iOLEextStreamTell(a) != n)
        run.fail("64-bit: the position is not past the bytes read");
      if (n > 0 && expected(ext.iOLEextStreamOpen(doc, i, &b), "a second handle")) {
        for (int op = 0; op < kOpsPerStream && run.ok(); ++op) {
          const int64_t at = static_cast<int64_t>(pattern.below(static_cast<uint32_t>(n)));
          const uint32_t len = 1 + pattern.below(5000);
          if (ext.iOLEextStreamSeek(b, at, 0) != at) {
            run.fail("64-bit: a seek inside the stream failed");
            break;
          }
          std::vector<uint8_t> piece(len);
          const int64_t m = ext.iOLEextStreamRead(b, piece.data(), len);
          const int64_t within = std::min<int64_t>(len, n - at);
          if (m < within || (m > 0 && std::memcmp(piece.data(), whole.data() + at,
                                                  static_cast<size_t>(within)) != 0))
            run.fail("64-bit: a piece after a seek differs from the whole read");
        }
        if (ext.iOLEextStreamSeek(b, size + 1, 0) != -1 || ext.iOLEextStreamSeek(b, -1, 0) != -1)
          run.fail("64-bit: a seek outside the stream was taken");
      }
      // Where the 22 slots read the same stream whole, both give the same bytes.
      if (legacy != nullptr && n == size && size <= static_cast<int64_t>(kMaxCompareBytes) &&
          ext.iOLEextOpenStream(legacy, i) == 1) {
        std::vector<uint8_t> old(cap + 1);
        const int32_t m = run.api.lOLEread(legacy, old.data(), static_cast<uint32_t>(cap));
        if (m == size && std::memcmp(old.data(), whole.data(), cap) != 0)
          run.fail("64-bit: a stream reads other bytes than through the 22 slots");
        run.api.iOLEcloseStream(legacy, nullptr);
      }
      // One handle closed here, the other (if any) left for the context's close.
      if (ext.iOLEextStreamClose(a) != 0)
        run.fail("64-bit: closing a handle failed");
    }
    if (run.api.iOLEclose(doc) != 1)
      run.fail("64-bit: closing the context gave not 1");
  }
  oleHostMemIo64Delete(io);
  ::testing::AssertionResult returned = heap.allReturned();
  if (!returned)
    run.fail(std::string("64-bit reader: ") + returned.message());
}

// The writer's read mode over the same bytes: every entry opened by its full path.
void exerciseReadMode(Run &run, const std::vector<uint8_t> &bytes, bool readerOpened,
                      bool compareOpen, const std::vector<Entry> &entries, Pattern &pattern) {
  const OLEInterface &api = run.api;
  olet::CountingHost host;
  host.heap().setLimitBytes(kAllocatorLimit);
  olet::FakeIo io(bytes);
  OLEDocument *doc = api.pOLEopenWriter(io.io(), host, OLE_WRITER_READ);
  if (compareOpen && (doc != nullptr) != readerOpened)
    run.fail("read mode and pOLEopen disagree on whether the file opens");
  if (doc != nullptr) {
    size_t used = 0;
    for (const Entry &e : entries) {
      if (++used > kMaxEntriesUsed || !run.ok())
        break;
      const std::string path = fullPath(e);
      const int32_t got = api.iOLEopenEntry(doc, path.c_str(), OLE_TYPE_STREAM, OLE_ENTRY_OPEN);
      if (got == 0) {
        if (api.lOLEtell(doc) != 0)
          run.fail("an entry opened by path is not at 0");
        exerciseStream(run, doc, pattern, "read mode");
        if (api.iOLEcloseStream(doc, nullptr) != 1)
          run.fail("closing an entry opened by path gave not 1");
      } else if (got != -1 && got != OLEERR_BADSTATE) {
        run.fail("iOLEopenEntry in read mode gave " + std::to_string(got));
      }
    }
    if (api.iOLEopenEntry(doc, "New", OLE_TYPE_STREAM, OLE_ENTRY_CREATE) != OLEERR_BADSTATE)
      run.fail("creating an entry in read mode was not refused");
    if (api.iOLEwrite(doc, "x", 1) != OLEERR_BADARG)
      run.fail("writing in read mode was not refused");
    if (api.iOLEclose(doc) != 1)
      run.fail("closing a read-mode context gave not 1");
  }
  if (io.isOpen())
    run.fail("read mode left the I/O object open");
  ::testing::AssertionResult returned = host.allReturned();
  if (!returned)
    run.fail(std::string("read mode: ") + returned.message());
}

} // namespace

std::string exerciseRead(const uint8_t *data, size_t size) {
  Run run;
  GetOLEInterface(&run.api);
  const OLEInterface &api = run.api;
  const std::vector<uint8_t> bytes(data, data + size);
  Pattern pattern(data, size);

  char picturePath[] = "/tmp/lmolefio-fuzz-XXXXXX";
  const int fd = mkstemp(picturePath);
  if (fd >= 0)
    close(fd);

  std::vector<Entry> entries;
  bool opened = false;
  bool faulty = false;
  {
    olet::CountingAllocator heap;
    heap.setLimitBytes(kAllocatorLimit);
    std::unique_ptr<olet::FakeIo> fake;
    OLEIoObject *io = nullptr;
    // Either host's memory I/O object: the fake checks open/close pairing, the host layer's is
    // what real hosts use.
    if (pattern.flag(0)) {
      io = oleHostMemIoNew(bytes.data(), bytes.size());
    } else {
      fake = std::make_unique<olet::FakeIo>(bytes);
      io = fake->io();
    }
    if (io == nullptr)
      return "no memory I/O object";
    // A quarter of the inputs also have one host call fail (or every call from one on), so that
    // the paths that release what corrupt input made are walked with failing hosts too. The
    // fake then cannot tell a forgotten close from a close that failed.
    olet::FaultPlan plan;
    faulty = size > 10 && pattern.flag(6) && pattern.flag(7);
    if (faulty) {
      const long n = 1 + (data[9] | data[10] << 8) % 700;
      if (data[10] & 0x80)
        plan.failFrom(n);
      else
        plan.failAt(n);
      heap.attach(&plan);
      if (fake != nullptr)
        fake->attach(&plan);
    }
    OLEDocument *doc = api.pOLEopen(io, heap);
    opened = doc != nullptr && !faulty;
    // A read that failed after an unused entry ends the directory there, as a sector past the
    // end of the file does: such an open holds less than the file.
    const bool wholeOpen = !plan.failedOnce();
    if (doc == nullptr && fake != nullptr && fake->isOpen() && !faulty)
      run.fail("a failed open left the I/O object open");
    if (doc != nullptr) {
      olet::CountingAllocator treeHeap;
      OLETreeNode *top = nullptr;
      const int32_t tree = api.iOLEgetTree(doc, treeHeap, &top);
      bool snapshotTaken = false;
      if (tree == 0) {
        std::vector<OLETreeNode *> nodes;
        if (top == nullptr)
          run.fail("snapshot succeeded without a node");
        else if (collectTree(run, top, doc->file.dirEntryCount, &entries, &nodes)) {
          snapshotTaken = true;
          disposeTree(treeHeap, nodes);
          ::testing::AssertionResult returned = treeHeap.allReturned();
          if (!returned)
            run.fail(std::string("snapshot blocks not reachable from it: ") + returned.message());
        }
      } else if (tree != OLEERR_BADARG && tree != OLEERR_NOMEMORY) {
        run.fail("snapshot result " + std::to_string(tree));
      }
      if (run.ok())
        exerciseListings(run, doc, heap, entries);
      if (run.ok())
        exerciseLookups(run, doc, entries, pattern);
      if (run.ok() && fd >= 0)
        exercisePictures(run, doc, entries, pattern, picturePath);
      if (run.ok())
        exerciseClone(run, doc, entries, pattern);
      if (run.ok())
        compareWithDecoder(run, doc, bytes, entries, snapshotTaken && wholeOpen);
      if (run.ok())
        exerciseExtended(run, doc, pattern, faulty);
      if (run.ok())
        exercise64(run, bytes, pattern, faulty, size > 10 ? 1 + (data[9] | data[10] << 8) % 300 : 1,
                   faulty ? nullptr : doc);
      // Something left open for the close to release.
      if (!entries.empty())
        api.iOLEfindStream(
            doc, entries[pattern.below(static_cast<uint32_t>(entries.size()))].name.c_str());
      const bool release = pattern.flag(5);
      const int32_t closed = release ? api.iOLErelease(doc) : api.iOLEclose(doc);
      if (closed != 1)
        run.fail("closing a reader context gave not 1");
      if (fake != nullptr && fake->isOpen() != release && !faulty)
        run.fail("the I/O object's open state after the close");
    } else if (run.ok()) {
      // Files the 22 slots refuse may still read through the 64-bit path.
      exercise64(run, bytes, pattern, faulty, size > 10 ? 1 + (data[9] | data[10] << 8) % 300 : 1,
                 nullptr);
    }
    if (fake == nullptr)
      oleHostMemIoDelete(io);
    ::testing::AssertionResult returned = heap.allReturned();
    if (!returned)
      run.fail(std::string("reader: ") + returned.message());
  }
  if (run.ok())
    exerciseReadMode(run, bytes, opened, !faulty, entries, pattern);
  if (fd >= 0)
    unlink(picturePath);
  return run.failure;
}

} // namespace olefuzz
