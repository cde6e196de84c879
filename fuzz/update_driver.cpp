// Sequences of changes in place decoded from any bytes, on a base file the input picks, checked
// against a model (a tree of names and bytes): after every commit the file is read through the
// reader and the checker, and the update context's own view is compared with the model after
// every step.
#include "drivers.h"

#include "lmolefio.h"
#include "lmolefio_ext.h"
#include "support/cfb_image.h"
#include "support/counting_allocator.h"
#include "support/fake_io.h"
#include "support/memory_io64.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace olefuzz {
namespace {

using olet::ByteOrder;
using olet::CfbBuilder;
using olet::CountingAllocator;
using olet::FakeIo;
using olet::MemoryIo64;
using olet::Tree;

// Each step creates at most one entry and the base has six counting the root, so the model stays
// within 206 paths and one input byte can reach each of them in pick().
constexpr int kMaxOps = 200;
// Counts bytes sent by writes, overwrites included, not the size of the tree; growth by resize is
// not counted.
constexpr size_t kMaxTotalBytes = 1u << 20;

// Reading past the end gives zeros instead of failing, so a step whose operands are cut short
// still runs to its end. The main loop asks done() only between steps.
class Input {
public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // The low byte comes first: 34 12 gives 0x1234. Reading it in its own statement fixes the order,
  // since the two operands of | may be evaluated in either order.
  uint32_t u16() {
    const uint32_t low = byte();
    return low | static_cast<uint32_t>(byte()) << 8;
  }

private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

// What both the reader and the change context are held to for one entry. The zero defaults matter:
// they are the state and time expected of a freshly created entry until a metadata step sets them.
struct Node {
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
  uint32_t state = 0;
  uint64_t modified = 0;
  bool operator==(const Node &o) const {
    return type == o.type && bytes == o.bytes && state == o.state && modified == o.modified;
  }
};
using Model = std::map<std::string, Node>; // "" the root, "/a/b" below

// Repeatable bytes from a linear congruential generator, so a mismatch recurs with the same input.
// Bits 16 to 23 are taken because the lowest bits of such a generator repeat after short cycles.
// Seed 0 starts x at 7 and gives 108 as its first byte.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 7;
  for (auto &b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

// Names the input picks from: case variants the format takes for one name, and letters whose
// order changes when upper-cased.
const char *const kNames[] = {"a",  "A",  "b",    "ab",        "AB",        "Zz",      "_x",
                              "ax", "s1", "data", "\xC3\xA9t", "\xC3\x89T", "\xD0\x94"};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

// Uses one input byte: the low four bits switch the layout options independently and the high four
// set the length of "data". For 0x35 that length is 5000 + 3 * 700 = 7100.
std::vector<uint8_t> base(Input &in) {
  const uint8_t pick = in.byte();
  CfbBuilder b(pick & 1 ? 12 : 9, pick & 2 ? ByteOrder::Big : ByteOrder::Little);
  b.setFragment((pick & 4) != 0);
  if (pick & 8)
    b.setTree(Tree::RightChainAsGiven);
  b.addStream(CfbBuilder::kRoot, "data", pattern(5000 + (pick >> 4) * 700u, 1));
  const int s = b.addStorage(CfbBuilder::kRoot, "s1");
  b.addStream(s, "a", pattern(100, 2));
  // 4096 is the compound file format's usual cutoff, the first length kept in ordinary sectors;
  // the streams of 100 and 63 bytes lie below it, in the mini stream. Later writes and resizes can
  // carry a stream over the line either way.
  b.addStream(s, "ab", pattern(4096, 3));
  b.addStream(CfbBuilder::kRoot, "Zz", pattern(63, 4));
  return b.build().bytes();
}

struct Checker {
  OLEInterface api{};
  OLEExtInterface ext{};
  Checker() {
    GetOLEInterface(&api);
    GetOLEExtInterface(&ext, sizeof ext);
  }

  // Fills the model depth first, keyed by path, and gives up on the first call that fails. The
  // depth limit ends the recursion if a damaged tree leads back into itself.
  bool walk(OLEDocument *doc, int32_t index, const std::string &path, Model *out, int depth) {
    OLEEntryInfo info;
    if (depth > 40 || ext.iOLEextEntryInfo(doc, index, &info) != 0)
      return false;
    Node node;
    node.type = info.type;
    node.state = info.stateBits;
    node.modified = info.modifiedTime;
    if (info.type == OLE_TYPE_STREAM) {
      if (ext.iOLEextOpenStream(doc, index) != 1)
        return false;
      uint8_t buffer[4096];
      // A negative count ends the loop just as the end of the stream does, so a read that fails
      // after a commit shows up as bytes missing against the model.
      for (int32_t n; (n = api.lOLEread(doc, buffer, sizeof buffer)) > 0;)
        node.bytes.insert(node.bytes.end(), buffer, buffer + n);
      api.iOLEcloseStream(doc, nullptr);
    }
    (*out)[path] = node;
    if (info.type == OLE_TYPE_STREAM)
      return true;
    int32_t count = 0;
    // The first call, with no buffer, only obtains the count that sizes the array for the second.
    if (ext.iOLEextListChildren(doc, index, nullptr, 0, &count) != 0)
      return false;
    std::vector<int32_t> kids(static_cast<size_t>(count));
    if (count > 0 && ext.iOLEextListChildren(doc, index, kids.data(), count, &count) != 0)
      return false;
    for (int32_t k : kids) {
      OLEEntryInfo child;
      // Listing and lookup by name must lead to the same entry. A child that is listed but sits
      // where the name search cannot reach it, or that is hidden by another of the same name,
      // fails here.
      int32_t found = -1;
      if (ext.iOLEextEntryInfo(doc, k, &child) != 0 ||
          ext.iOLEextFindChild(doc, index, child.name, &found) != 0 || found != k ||
          !walk(doc, k, path + "/" + child.name, out, depth + 1))
        return false;
    }
    return true;
  }

  // Findings of the base file, which a change need not mend (its byte order, say).
  std::vector<std::string> known;

  // The file through the reader, and whatever the checker calls an error in it.
  std::string read(const std::vector<uint8_t> &image, Model *out, bool learn = false) {
    out->clear();
    CountingAllocator heap;
    {
      FakeIo io(image);
      OLEDocument *doc = api.pOLEopen(io.io(), heap);
      if (doc == nullptr)
        return "the committed file does not open";
      const bool ok = walk(doc, 0, "", out, 0);
      api.iOLEclose(doc);
      if (!ok)
        return "the committed file does not walk (an entry not found by name?)";
    }
    FakeIo io(image);
    OLECheckFinding *findings = nullptr;
    int32_t count = 0;
    if (ext.iOLEextCheckFile(io.io(), heap, &findings, &count) != 0)
      return "the checker failed";
    std::string error;
    for (int32_t i = 0; i < count && error.empty(); ++i) {
      const std::string text = findings[i].message;
      // With learn set, findings are recorded and none is an error. Afterwards a finding is
      // excused only if its whole text was seen in the base or it merely reports an unused sector.
      if (learn)
        known.push_back(text);
      else if (findings[i].kind != OLECHECK_SECTOR_UNUSED &&
               std::find(known.begin(), known.end(), text) == known.end())
        error = "checker: " + text;
    }
    // The findings array was allocated from heap, so it must go back there before allReturned() is
    // asked. The messages needed later have already been copied into strings.
    if (findings != nullptr)
      heap.allocator()->free(heap.allocator(), findings);
    if (!heap.allReturned())
      return "the reader or checker kept a block";
    return error;
  }
};

// Splits a model key into the names the library takes: "/a/b" gives "a" and "b", and the root's
// empty key gives no parts at all.
std::vector<std::string> partsOf(const std::string &path) {
  std::vector<std::string> parts;
  size_t at = 1;
  while (at <= path.size() && !path.empty()) {
    const size_t next = path.find('/', at);
    parts.push_back(path.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos)
      break;
    at = next + 1;
  }
  return parts;
}

bool under(const std::string &path, const std::string &top) {
  // The added slash keeps "/ab" from counting as below "/a". With the root's empty key as top, the
  // prefix is just "/", which every other key starts with.
  return path == top || path.rfind(top + "/", 0) == 0;
}

} // namespace

// Returns an empty string if the input passes and otherwise a description of the first mismatch.
// The model follows every accepted step, while committed moves on only at a commit and is what the
// file must hold after closing.
std::string exerciseUpdate(const uint8_t *data, size_t size) {
  Input in(data, size);
  Checker c;
  const std::vector<uint8_t> original = base(in);
  Model model;
  std::string error = c.read(original, &model, true);
  if (!error.empty())
    return ""; // a base our reader does not walk says nothing about changes
  Model committed = model;
  MemoryIo64 io(original);
  OLEUpdate *u = nullptr;
  const int32_t opened = c.ext.iOLEextUpdateOpen(io.io(), 0, &u);
  // Damage a change would spread refuses the file, which stays as it was.
  if (opened == OLEERR_DAMAGED)
    return io.writes() == 0 && io.bytes() == original ? "" : "a refused file was written";
  if (opened != 0)
    return "the base file does not open for change";
  // Paths present in the model, in a fixed order the input indexes.
  auto pick = [&](bool storagesOnly) -> std::string {
    std::vector<std::string> paths;
    for (const auto &[path, node] : model)
      if (!storagesOnly || node.type != OLE_TYPE_STREAM)
        paths.push_back(path);
    return paths[in.byte() % paths.size()];
  };
  auto find = [&](const std::string &path) {
    std::vector<std::string> parts = partsOf(path);
    // The pointers refer into the strings in parts, which must therefore outlive the call and not
    // change once names is filled. The other steps build their name arrays the same way.
    std::vector<const char *> names;
    for (const std::string &p : parts)
      names.push_back(p.c_str());
    int32_t index = -1;
    return c.ext.iOLEextUpdateFindPath(u, names.data(), static_cast<int32_t>(names.size()),
                                       &index) == 0
               ? index
               : -1;
  };
  // A name among a storage's children as the format compares them (case folded).
  auto clash = [&](const std::string &storage, const std::string &name, const std::string &except) {
    for (const auto &[path, node] : model) {
      if (path == except || path.size() <= storage.size() + 1 || !under(path, storage) ||
          path.find('/', storage.size() + 1) != std::string::npos)
        continue;
      const std::string other = path.substr(storage.size() + 1);
      uint16_t a[32], b[32];
      // Compare through the library's own order, on UTF-16 units.
      const char *pa = name.c_str(), *pb = other.c_str();
      int32_t ua = 0, ub = 0;
      for (; *pa && ua < 32; ++ua) {
        const uint8_t ch = static_cast<uint8_t>(*pa);
        if (ch < 0x80) {
          a[ua] = ch;
          pa += 1;
        } else if ((ch & 0xE0) == 0xC0) {
          // Two-byte UTF-8: C3 89 gives (3 << 6) | 9 = 0xC9. The names used here need no more than
          // two bytes a letter and are far shorter than 32 units.
          a[ua] = static_cast<uint16_t>(((ch & 0x1F) << 6) | (pa[1] & 0x3F));
          pa += 2;
        } else {
          a[ua] =
              static_cast<uint16_t>(((ch & 0x0F) << 12) | ((pa[1] & 0x3F) << 6) | (pa[2] & 0x3F));
          pa += 3;
        }
      }
      for (; *pb && ub < 32; ++ub) {
        const uint8_t ch = static_cast<uint8_t>(*pb);
        if (ch < 0x80) {
          b[ub] = ch;
          pb += 1;
        } else if ((ch & 0xE0) == 0xC0) {
          b[ub] = static_cast<uint16_t>(((ch & 0x1F) << 6) | (pb[1] & 0x3F));
          pb += 2;
        } else {
          b[ub] =
              static_cast<uint16_t>(((ch & 0x0F) << 12) | ((pb[1] & 0x3F) << 6) | (pb[2] & 0x3F));
          pb += 3;
        }
      }
      if (c.ext.iOLEextCompareNames(a, ua, b, ub) == 0)
        return true;
    }
    return false;
  };
  size_t total = 0;
  for (int op = 0; op < kMaxOps && !in.done() && error.empty(); ++op) {
    // Two of the eight values write, two create, and one each goes to the remaining kinds; 7
    // commits.
    const uint8_t kind = in.byte() % 8;
    if (kind == 0 || kind == 1) { // create
      const std::string storage = pick(true);
      const std::string name = kNames[in.byte() % kNameCount];
      const std::string path = storage + "/" + name;
      const int32_t type = kind == 0 ? OLE_TYPE_STREAM : OLE_TYPE_STORAGE;
      std::vector<std::string> parts = partsOf(path);
      std::vector<const char *> names;
      for (const std::string &p : parts)
        names.push_back(p.c_str());
      const int32_t status = c.ext.iOLEextUpdateCreate(
          u, names.data(), static_cast<int32_t>(names.size()), type, nullptr);
      const bool taken = clash(storage, name, "");
      // Status and prediction must be opposite: creating "AB" beside "ab" has to fail, and a free
      // name has to succeed. Either surprise is an error.
      if ((status == 0) == taken)
        error = "create " + path + ": status " + std::to_string(status);
      else if (status == 0)
        model[path].type = static_cast<uint32_t>(type);
    } else if (kind == 2 || kind == 3) { // write
      const std::string path = pick(false);
      Node &node = model[path];
      const int32_t index = find(path);
      // The modulo is size + 1, so the offset may equal the size, which appends, but never lies
      // beyond it. An empty stream takes no input bytes for its offset.
      const uint64_t offset = node.bytes.empty() ? 0 : in.u16() % (node.bytes.size() + 1);
      const size_t length = in.byte() % 2 ? in.byte() : in.u16() % 9000;
      const std::vector<uint8_t> bytes = pattern(length, static_cast<uint32_t>(op));
      const int32_t status = c.ext.iOLEextUpdateWrite(u, index, static_cast<int64_t>(offset),
                                                      bytes.data(), static_cast<int32_t>(length));
      const bool stream = node.type == OLE_TYPE_STREAM;
      // Storages and the root are picked on purpose: a write to them must be refused, and one to a
      // stream accepted.
      if ((status == 0) != stream) {
        error = "write " + path + ": status " + std::to_string(status);
      } else if (stream && total + length <= kMaxTotalBytes) {
        total += length;
        // The model grows only when the write passes the end: 30 bytes at offset 90 of a 100-byte
        // stream make it 120, while 30 bytes at offset 10 leave it at 100.
        if (node.bytes.size() < offset + length)
          node.bytes.resize(offset + length, 0);
        std::copy(bytes.begin(), bytes.end(), node.bytes.begin() + static_cast<long>(offset));
      } else if (stream) {
        // The context has taken this write but the model has not, so no further step may compare
        // the two. Leaving the loop is sound because the closing check uses only the last
        // committed state.
        break; // enough data for one input
      }
    } else if (kind == 4) { // resize
      const std::string path = pick(false);
      Node &node = model[path];
      const uint64_t length = in.u16() % 10000;
      const int32_t status =
          c.ext.iOLEextUpdateSetSize(u, find(path), static_cast<int64_t>(length));
      if ((status == 0) != (node.type == OLE_TYPE_STREAM))
        error = "resize " + path + ": status " + std::to_string(status);
      else if (status == 0)
        node.bytes.resize(length, 0);
    } else if (kind == 5) { // remove or move
      const std::string path = pick(false);
      if (path.empty())
        continue;
      std::vector<std::string> parts = partsOf(path);
      std::vector<const char *> names;
      for (const std::string &p : parts)
        names.push_back(p.c_str());
      if (in.byte() % 2) {
        if (c.ext.iOLEextUpdateRemove(u, names.data(), static_cast<int32_t>(names.size())) != 0)
          error = "remove " + path + " refused";
        // Removing a storage takes everything below it along, so the whole subtree leaves the
        // model, and a storage that still has children must not be refused.
        for (auto it = model.begin(); it != model.end();)
          it = under(it->first, path) ? model.erase(it) : std::next(it);
      } else {
        const std::string storage = pick(true);
        const std::string name = kNames[in.byte() % kNameCount];
        const std::string to = storage + "/" + name;
        std::vector<std::string> toParts = partsOf(to);
        std::vector<const char *> toNames;
        for (const std::string &p : toParts)
          toNames.push_back(p.c_str());
        const int32_t status =
            c.ext.iOLEextUpdateMove(u, names.data(), static_cast<int32_t>(names.size()),
                                    toNames.data(), static_cast<int32_t>(toNames.size()));
        // A storage cannot go into itself or its own subtree, so "/s1" to "/s1/b" must be refused.
        // Otherwise only a clash with another child of the target forbids the move.
        const bool allowed = !under(storage, path) && !clash(storage, name, path);
        if ((status == 0) != allowed) {
          error = "move " + path + " to " + to + ": status " + std::to_string(status);
        } else if (status == 0) {
          // Moved entries are gathered apart because the target may be the very same path, where
          // writing into the model directly and then erasing the old key would lose the entry.
          // Moving "/s1" to "/b" turns "/s1/ab" into "/b" + "/ab".
          Model moved;
          for (auto it = model.begin(); it != model.end();) {
            if (under(it->first, path)) {
              moved[to + it->first.substr(path.size())] = it->second;
              it = model.erase(it);
            } else {
              ++it;
            }
          }
          model.insert(moved.begin(), moved.end());
        }
      }
    } else if (kind == 6) { // metadata
      const std::string path = pick(false);
      OLEEntryMeta meta{};
      meta.stateBits = in.byte();
      meta.modifiedTime = in.u16();
      // Any entry may be picked here, the root and streams included, and the change must be
      // accepted for each. Both fields are then compared at the next commit.
      if (c.ext.iOLEextUpdateSetMeta(u, find(path), &meta,
                                     OLE_UPDATE_STATE | OLE_UPDATE_MODIFIED) != 0)
        error = "metadata of " + path + " refused";
      model[path].state = meta.stateBits;
      model[path].modified = meta.modifiedTime;
    } else { // commit, and everything read back
      // After a failed commit the loop ends at once, with committed still describing the commit
      // before it.
      if (c.ext.iOLEextUpdateCommit(u) != 0) {
        error = "commit failed";
        break;
      }
      Model got;
      error = c.read(io.bytes(), &got);
      if (error.empty() && !(got == model))
        error = "the committed file does not hold the model";
      committed = model;
    }
    // The context's own view of every stream matches the model at every step.
    for (const auto &[path, node] : model) {
      if (!error.empty() || node.type != OLE_TYPE_STREAM)
        continue;
      const int32_t index = find(path);
      // One byte more than expected is asked for, so a stream that is too long is noticed too: for
      // 100 bytes the read asks for 101 and must report exactly 100. It also keeps the buffer from
      // being empty for an empty stream.
      std::vector<uint8_t> back(node.bytes.size() + 1);
      int32_t got = -1;
      if (index < 0 ||
          c.ext.iOLEextUpdateRead(u, index, 0, back.data(), static_cast<int32_t>(back.size()),
                                  &got) != 0 ||
          got != static_cast<int32_t>(node.bytes.size()) ||
          !std::equal(node.bytes.begin(), node.bytes.end(), back.begin()))
        error = "the context reads " + path + " otherwise than written";
    }
  }
  // Closing without a commit leaves what the last commit wrote.
  c.ext.iOLEextUpdateClose(u);
  if (error.empty()) {
    Model got;
    error = c.read(io.bytes(), &got);
    // With no commit at all, committed is still the model of the base, so the steps taken must
    // have left no trace in what the reader sees.
    if (error.empty() && !(got == committed))
      error = "closing without a commit changed the file";
  }
  return error;
}

} // namespace olefuzz
