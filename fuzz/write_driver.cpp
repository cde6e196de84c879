// A sequence of writer operations decoded from any bytes, checked call by call against a model
// of the file, and the written file read back against the same model.
#include "drivers.h"

#include "lmolefio.h"
#include "lmolefio_ext.h"
#include "support/cfb_decode.h"
#include "support/counting_allocator.h"
#include "support/counting_host.h"
#include "support/fake_io.h"
#include "support/fault_plan.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace olefuzz {
namespace {

constexpr int kMaxOps = 400;
constexpr size_t kMaxEntries = 300;
constexpr size_t kMaxTotalBytes = 4u << 20;
constexpr size_t kNameCut = 31; // characters a directory entry holds

// The bytes of the input, one at a time; zeros once they run out.
class Input {
public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t u16() {
    uint32_t low = byte();
    return low | static_cast<uint32_t>(byte()) << 8;
  }

private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

struct Node {
  std::string name; // as written: cut to 31 characters
  int type;         // 1 storage, 2 stream
  int parent;       // -1 for the root
  std::vector<uint8_t> data;
  std::vector<int> children;
};

bool sameName(const std::string &a, const std::string &b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z')
      x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z')
      y = static_cast<unsigned char>(y - 32);
    if (x != y)
      return false;
  }
  return true;
}

class Model {
public:
  // Index -1 is the root.
  const std::vector<int> &children(int parent) const {
    return parent < 0 ? rootChildren_ : nodes_[parent].children;
  }
  std::vector<int> &children(int parent) {
    return parent < 0 ? rootChildren_ : nodes_[parent].children;
  }
  bool has(int parent, const std::string &name) const {
    for (int c : children(parent))
      if (sameName(nodes_[c].name, name))
        return true;
    return false;
  }
  int add(int parent, const std::string &name, int type) {
    nodes_.push_back(Node{name, type, parent, {}, {}});
    const int index = static_cast<int>(nodes_.size()) - 1;
    children(parent).push_back(index);
    return index;
  }
  std::vector<std::string> storagesAbove(int index) const {
    std::vector<std::string> out;
    for (int p = nodes_[index].parent; p >= 0; p = nodes_[p].parent)
      out.insert(out.begin(), nodes_[p].name);
    return out;
  }
  std::string path(int index) const {
    std::string out;
    for (const std::string &s : storagesAbove(index))
      out += s + "\\";
    return out + nodes_[index].name;
  }
  std::vector<Node> &nodes() { return nodes_; }
  const std::vector<Node> &nodes() const { return nodes_; }

private:
  std::vector<Node> nodes_;
  std::vector<int> rootChildren_;
};

// Names from a small alphabet, so that names collide, differ only in case and sit on both sides
// of the letters in the format's order; some begin with a control byte, some pass 31 characters.
std::string makeName(Input &in) {
  static const char kAlphabet[] = "aAbBzZ_[`09.";
  const uint8_t head = in.byte();
  size_t length = 1 + head % 4;
  if (head & 0x40)
    length = 1 + in.byte() % 40;
  std::string name;
  if (head & 0x80)
    name.push_back(static_cast<char>(1 + in.byte() % 5));
  while (name.size() < length)
    name.push_back(kAlphabet[in.byte() % (sizeof kAlphabet - 1)]);
  return name;
}

std::vector<uint8_t> makeData(Input &in, size_t length) {
  std::vector<uint8_t> out(length);
  uint32_t x = in.byte() * 2654435761u + 1u;
  for (size_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

size_t pieceLength(Input &in) {
  static const size_t kEdges[] = {0, 1, 63, 64, 65, 511, 512, 513, 4095, 4096, 4097, 65536};
  const uint8_t kind = in.byte();
  switch (kind % 4) {
  case 0:
    return kEdges[in.byte() % (sizeof kEdges / sizeof kEdges[0])];
  case 1:
    return in.byte();
  case 2:
    return in.u16() % 9000;
  default:
    return in.u16() * 2u;
  }
}

struct Check {
  std::string failure;
  // With a failing host, a result that differs from the model's is taken as the failure being
  // reported (the run then stops), provided a host call has failed by then.
  const olet::FaultPlan *plan = nullptr;
  bool deviated = false;
  bool fail(const std::string &what) {
    if (failure.empty())
      failure = what;
    return false;
  }
  bool expect(int32_t got, int32_t want, const std::string &what) {
    if (got == want)
      return true;
    if (plan != nullptr && plan->failedOnce() && got != 0) {
      deviated = true;
      return false;
    }
    return fail(what + ": got " + std::to_string(got) + ", expected " + std::to_string(want));
  }
};

std::vector<OLEPathName> pathOf(const std::vector<std::string> &storages) {
  std::vector<OLEPathName> path(storages.size() + 1);
  for (size_t i = 0; i < storages.size(); ++i) {
    std::memset(path[i].name, 0, sizeof path[i].name);
    std::memcpy(path[i].name, storages[i].data(), storages[i].size());
  }
  return path;
}

uint32_t get32(const std::vector<uint8_t> &b, size_t at) {
  return at + 4 > b.size()
             ? 0
             : static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
                   static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  if (at + 4 > b.size())
    return;
  for (int i = 0; i < 4; ++i)
    b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A copy of a file the writer made (512-byte sectors, no DIFAT sectors) with the format's marks.
// Version 4 files have them already.
std::vector<uint8_t> strictMarks(const std::vector<uint8_t> &file) {
  std::vector<uint8_t> out = file;
  if (out.size() > 32 && out[30] != 9)
    return out;
  for (size_t at : {size_t{60}, size_t{68}})
    if (get32(out, at) == 0xFFFFFFFFu)
      put32(out, at, 0xFFFFFFFEu);
  const uint32_t fatSectors = get32(out, 44);
  if (fatSectors > 109 || get32(out, 72) != 0)
    return out;
  const size_t sectors = out.size() / 512 - 1;
  auto entry = [&](size_t sector) -> size_t {
    const uint32_t fat = get32(out, 76 + 4 * (sector / 128));
    return 512 + static_cast<size_t>(fat) * 512 + (sector % 128) * 4;
  };
  for (uint32_t k = 0; k < fatSectors; ++k)
    put32(out, entry(get32(out, 76 + 4 * k)), 0xFFFFFFFDu);
  for (size_t s = sectors; s < static_cast<size_t>(fatSectors) * 128; ++s)
    if (get32(out, entry(s)) == 0)
      put32(out, entry(s), 0xFFFFFFFFu);
  return out;
}

// The smallest file of sector-byte sectors that holds the model's entries: every FAT and DIFAT
// sector counted.
size_t minimumBytes(const Model &model, size_t sector) {
  auto up = [](size_t a, size_t b) { return (a + b - 1) / b; };
  const size_t perSector = sector / 4;
  size_t large = 0, mini = 0;
  for (const Node &n : model.nodes()) {
    if (n.data.size() >= 4096)
      large += up(n.data.size(), sector);
    else
      mini += up(n.data.size(), 64);
  }
  const size_t content = large + up(mini, sector / 64) + up(mini, perSector) +
                         up(model.nodes().size() + 1, sector / 128);
  for (size_t fat = 1;; ++fat) {
    const size_t difat = fat <= 109 ? 0 : up(fat - 109, perSector - 1);
    if (perSector * fat >= content + fat + difat)
      return (1 + content + fat + difat) * sector;
  }
}

// Reads the written file back through the reader: every entry's type, every stream's bytes,
// every storage's listing, the snapshot's size; then through the writer's read mode by path.
void readBack(Check &check, const OLEInterface &api, const std::vector<uint8_t> &file,
              const Model &model) {
  // The writer leaves FAT sectors' own entries and those past the file's end 0, and marks an
  // absent mini FAT and DIFAT with FREESECT, where the format has FATSECT, FREESECT and
  // ENDOFCHAIN; readers take either. The strict decoder wants the format's marks, so it reads a
  // copy that has them.
  std::vector<uint8_t> strict = strictMarks(file);
  olet::CfbDecoder decoder;
  if (!decoder.decode(strict)) {
    check.fail("the decoder refuses the written file: " + decoder.error());
    return;
  }
  for (size_t i = 0; i < decoder.entries().size(); ++i) {
    const uint8_t type = decoder.entries()[i].type;
    std::string why;
    if ((type == 1 || type == 5) && !decoder.isRedBlack(static_cast<int>(i), &why))
      check.fail("storage " + std::to_string(i) + " is not a red-black tree: " + why);
  }

  olet::CountingAllocator heap;
  olet::FakeIo io(file);
  OLEDocument *doc = api.pOLEopen(io.io(), heap);
  if (doc == nullptr) {
    check.fail("the reader does not open the written file");
    return;
  }
  const std::vector<Node> &nodes = model.nodes();
  for (size_t i = 0; i < nodes.size() && check.failure.empty(); ++i) {
    const Node &n = nodes[i];
    std::vector<std::string> storages = model.storagesAbove(static_cast<int>(i));
    std::vector<OLEPathName> path = pathOf(storages);
    const int32_t depth = static_cast<int32_t>(storages.size());
    const std::string where = "entry " + model.path(static_cast<int>(i));
    check.expect(api.iOLEentryType(doc, path.data(), depth, n.name.c_str()), n.type,
                 where + " type");
    if (n.type == OLE_TYPE_STREAM) {
      if (!check.expect(api.iOLEopenStreamPath(doc, path.data(), depth, n.name.c_str()), 1,
                        where + " open"))
        break;
      check.expect(api.lOLEseek(doc, 0, 2), static_cast<int32_t>(n.data.size()), where + " size");
      api.lOLEseek(doc, 0, 0);
      std::vector<uint8_t> got(n.data.size());
      check.expect(api.lOLEread(doc, got.data(), static_cast<uint32_t>(got.size())),
                   static_cast<int32_t>(got.size()), where + " read");
      if (got != n.data)
        check.fail(where + ": the bytes read back differ");
      api.iOLEcloseStream(doc, nullptr);
    } else {
      std::vector<std::string> own = storages;
      own.push_back(n.name);
      std::vector<OLEPathName> storagePath = pathOf(own);
      OLEListEntry *list = nullptr;
      const int32_t count =
          api.iOLElistStorage(doc, storagePath.data(), static_cast<int32_t>(own.size()), &list);
      check.expect(count, static_cast<int32_t>(n.children.size()), where + " listing");
      if (count > 0) {
        std::vector<std::string> listed, expected;
        for (int32_t k = 0; k < count; ++k)
          listed.push_back(list[k].name);
        for (int c : n.children)
          expected.push_back(nodes[c].name);
        std::sort(listed.begin(), listed.end());
        std::sort(expected.begin(), expected.end());
        if (listed != expected)
          check.fail(where + ": the listing names differ");
        heap.allocator()->free(heap.allocator(), list);
      }
    }
  }
  olet::CountingAllocator treeHeap;
  OLETreeNode *top = nullptr;
  if (check.expect(api.iOLEgetTree(doc, treeHeap, &top), 0, "snapshot")) {
    // Count and dispose of the snapshot's nodes.
    std::vector<OLETreeNode *> stack{top};
    size_t count = 0;
    while (!stack.empty() && count <= nodes.size() + 1) {
      OLETreeNode *node = stack.back();
      stack.pop_back();
      ++count;
      for (uint32_t k = 0; k < node->childCount; ++k)
        stack.push_back(node->children[k]);
      treeHeap.allocator()->free(treeHeap.allocator(), node->children);
      treeHeap.allocator()->free(treeHeap.allocator(), node);
    }
    check.expect(static_cast<int32_t>(count), static_cast<int32_t>(nodes.size() + 1),
                 "snapshot nodes");
  }
  check.expect(api.iOLEclose(doc), 1, "closing the file read back");
  ::testing::AssertionResult returned = heap.allReturned();
  if (!returned)
    check.fail(std::string("reading back: ") + returned.message());

  // The writer's read mode, entries by full path.
  olet::CountingHost host;
  olet::FakeIo again(file);
  OLEDocument *byPath = api.pOLEopenWriter(again.io(), host, OLE_WRITER_READ);
  if (byPath == nullptr) {
    check.fail("read mode does not open the written file");
    return;
  }
  for (size_t i = 0; i < nodes.size() && i < 64 && check.failure.empty(); ++i) {
    const std::string path = model.path(static_cast<int>(i));
    const int32_t want = nodes[i].type == OLE_TYPE_STREAM ? 0 : -1;
    if (!check.expect(api.iOLEopenEntry(byPath, path.c_str(), OLE_TYPE_STREAM, OLE_ENTRY_OPEN),
                      want, "read mode open of " + path) ||
        want != 0)
      continue;
    std::vector<uint8_t> got(nodes[i].data.size());
    api.lOLEread(byPath, got.data(), static_cast<uint32_t>(got.size()));
    if (got != nodes[i].data)
      check.fail("read mode: the bytes of " + path + " differ");
    api.iOLEcloseStream(byPath, nullptr);
  }
  check.expect(api.iOLEclose(byPath), 1, "closing read mode");
  ::testing::AssertionResult hostReturned = host.allReturned();
  if (!hostReturned)
    check.fail(std::string("read mode: ") + hostReturned.message());
}

// The fake output seen as a 64-bit I/O object, so that the 64-bit writer meets the same failures.
struct FakeIo64 {
  OLEIo64 record{};
  olet::FakeIo *fake;
  explicit FakeIo64(olet::FakeIo *f) : fake(f) {
    record.structSize = sizeof record;
    record.user = this;
    record.write = write;
    record.seek = seek;
    record.tell = tell;
  }
  static olet::FakeIo *of(OLEIo64 *io) { return static_cast<FakeIo64 *>(io->user)->fake; }
  static int32_t OLE_CALL write(OLEIo64 *io, const void *buffer, int32_t length) {
    OLEIoObject *target = of(io)->io();
    return target->write(target, buffer, length);
  }
  static int64_t OLE_CALL seek(OLEIo64 *io, int64_t offset, int32_t whence) {
    olet::FakeIo *f = of(io);
    if (offset < INT32_MIN || offset > INT32_MAX ||
        f->io()->seek(f->io(), static_cast<int32_t>(offset), whence) == 0)
      return -1;
    return f->position();
  }
  static int64_t OLE_CALL tell(OLEIo64 *io) {
    OLEIoObject *target = of(io)->io();
    return target->tell(target);
  }
};

} // namespace

std::string exerciseWrite(const uint8_t *data, size_t size) {
  OLEInterface api{};
  GetOLEInterface(&api);
  Check check;
  Model model;
  std::vector<uint8_t> file;
  // Whether a host call failed while the writer opened: a failed probe of the output (tell or
  // seek) refuses write-through, and the file is then written as without it.
  bool openMet = false;
  // An input that begins with 0xFF has a host call fail: the call its next two bytes number, or
  // with their top bit every call from that one on.
  olet::FaultPlan plan;
  const bool faulty = size >= 3 && data[0] == 0xFF;
  if (faulty) {
    const long n = 1 + (data[1] | (data[2] & 0x7F) << 8);
    if (data[2] & 0x80)
      plan.failFrom(n);
    else
      plan.failAt(n);
    check.plan = &plan;
    data += 3;
    size -= 3;
  }
  // Then an input that begins with 0xFE takes the writer's options from its next byte (bits 1
  // and 2), with bit 3 an output that cannot seek, with bit 6 a version 4 file from the extended
  // table's writer, and with bit 7 the extended table's writer over a 64-bit I/O object (which
  // must seek: bit 3 is then ignored).
  int32_t flags = OLE_WRITER_CREATE;
  bool seekable = true;
  bool version4 = false;
  bool io64 = false;
  if (size >= 2 && data[0] == 0xFE) {
    flags |= data[1] & (OLE_WRITER_COMPACT | OLE_WRITER_WRITE_THROUGH);
    io64 = (data[1] & 0x80) != 0;
    seekable = io64 || (data[1] & 8) == 0;
    version4 = (data[1] & 0x40) != 0;
    data += 2;
    size -= 2;
  }
  Input in(data, size);
  {
    olet::CountingHost host(faulty ? &plan : nullptr);
    olet::FakeIo io({}, faulty ? &plan : nullptr);
    if (!seekable)
      io.setNull(olet::FakeIo::Slot::Seek);
    OLEExtInterface ext{};
    GetOLEExtInterface(&ext, sizeof ext);
    FakeIo64 wide(&io);
    const int32_t versionFlag = version4 ? int32_t{OLE_WRITER_VERSION4} : 0;
    OLEDocument *doc = io64       ? ext.pOLEextOpenWriter64(&wide.record, host, flags | versionFlag)
                       : version4 ? ext.pOLEextOpenWriter(io.io(), host, flags | versionFlag)
                                  : api.pOLEopenWriter(io.io(), host, flags);
    if (doc == nullptr) {
      if (!faulty || !plan.failedOnce())
        return "pOLEopenWriter gave null";
      ::testing::AssertionResult returned = host.allReturned();
      return returned ? std::string() : std::string("failed open: ") + returned.message();
    }
    openMet = faulty && plan.failedOnce();
    int current = -2; // the entry being written; -2 none
    size_t totalBytes = 0;
    for (int op = 0; op < kMaxOps && !in.done() && check.failure.empty() && !check.deviated; ++op) {
      const uint8_t code = in.byte();
      std::vector<Node> &nodes = model.nodes();
      // A parent: the root or an entry made so far (a stream too, which must be refused).
      int parent = -1;
      if (!nodes.empty() && (code & 0x80))
        parent = static_cast<int>(in.byte() % nodes.size());
      const std::string prefix = parent < 0 ? std::string() : model.path(parent) + "\\";
      switch (code % 8) {
      case 0:
      case 1:
      case 2: { // create a storage or a stream
        if (nodes.size() >= kMaxEntries)
          break;
        const int32_t type = code % 8 == 0 ? OLE_TYPE_STORAGE : OLE_TYPE_STREAM;
        const std::string given = makeName(in);
        const std::string name = given.substr(0, kNameCut);
        std::string path = prefix + given;
        if (parent < 0 && (code & 0x20))
          path = "\\" + path; // a leading backslash names the root as well
        int32_t want = 0;
        if (parent >= 0 && nodes[parent].type != OLE_TYPE_STORAGE)
          want = OLEERR_BADSTATE;
        else if (model.has(parent, name))
          want = OLEERR_BADSTATE;
        const int32_t got = api.iOLEopenEntry(doc, path.c_str(), type, OLE_ENTRY_CREATE);
        check.expect(got, want, "create " + path);
        current = -2;
        if (got == 0 && want == 0)
          current = model.add(parent, name, type);
        break;
      }
      case 3:
      case 4: { // append a piece to the entry being written
        size_t length = pieceLength(in);
        if (totalBytes + length > kMaxTotalBytes)
          length = 0;
        std::vector<uint8_t> piece = makeData(in, length);
        const int32_t got =
            api.iOLEwrite(doc, length == 0 && (code & 0x20) ? nullptr : piece.data(),
                          static_cast<int32_t>(length));
        int32_t want = 0;
        if (current == -2)
          want = OLEERR_BADARG;
        else if (nodes[current].type != OLE_TYPE_STREAM && length > 0)
          want = OLEERR_BADSTATE;
        if (check.expect(got, want, "write of " + std::to_string(length)) && want == 0 &&
            current >= 0 && nodes[current].type == OLE_TYPE_STREAM) {
          nodes[current].data.insert(nodes[current].data.end(), piece.begin(), piece.end());
          totalBytes += length;
        }
        break;
      }
      case 5: // end the entry being written
        check.expect(api.iOLEcloseStream(doc, nullptr), current == -2 ? 0 : 1, "close stream");
        current = -2;
        break;
      case 6: { // calls that must be refused
        const std::string path = prefix + makeName(in);
        switch (in.byte() % 4) {
        case 0: // a bad mode keeps the entry being written
          check.expect(api.iOLEopenEntry(doc, path.c_str(), OLE_TYPE_STREAM, 2), OLEERR_BADARG,
                       "bad mode");
          break;
        case 1: // a bad type ends it
          check.expect(api.iOLEopenEntry(doc, path.c_str(), OLE_TYPE_ROOT, OLE_ENTRY_CREATE),
                       OLEERR_BADARG, "bad type");
          current = -2;
          break;
        case 2: // a parent that does not exist
          check.expect(api.iOLEopenEntry(doc, (path + "\\missing\\x").c_str(), OLE_TYPE_STREAM,
                                         OLE_ENTRY_CREATE),
                       OLEERR_BADSTATE, "missing parent");
          current = -2;
          break;
        default: // opening for reading in write mode: nothing has a directory index yet
          if (!nodes.empty()) {
            const int target = static_cast<int>(in.byte() % nodes.size());
            check.expect(
                api.iOLEopenEntry(doc, model.path(target).c_str(), OLE_TYPE_STREAM, OLE_ENTRY_OPEN),
                -1, "open for reading in write mode");
            current = -2;
          }
          break;
        }
        break;
      }
      default: // a null path
        check.expect(api.iOLEopenEntry(doc, nullptr, OLE_TYPE_STREAM, OLE_ENTRY_CREATE),
                     OLEERR_BADARG, "null path");
        break;
      }
    }
    // A failed commit is reported as 0 (a result the model cannot tell from the failure).
    const int32_t closed = api.iOLEclose(doc);
    if (closed != 1) {
      if (faulty && plan.failedOnce())
        check.deviated = true;
      else
        check.fail("closing the writer gave " + std::to_string(closed));
    }
    // A close that itself failed leaves the fake open; it was still called. A 64-bit object
    // is neither opened nor closed by the writer.
    if (io.isOpen() && (!faulty || io.count(olet::FakeIo::Slot::Close) == 0))
      check.fail("the writer left its output open");
    if (io64 &&
        (io.count(olet::FakeIo::Slot::Open) != 0 || io.count(olet::FakeIo::Slot::Close) != 0))
      check.fail("the writer opened or closed a 64-bit output");
    ::testing::AssertionResult returned = host.allReturned();
    if (!returned)
      check.fail(std::string("writer: ") + returned.message());
    file = io.bytes();
  }
  // Everything reported a success: then the file must hold exactly what the model holds.
  if (check.failure.empty() && !check.deviated) {
    check.plan = nullptr;
    readBack(check, api, file, model);
    const bool throughGranted = (flags & OLE_WRITER_WRITE_THROUGH) != 0 && seekable && !openMet;
    if (((flags & OLE_WRITER_COMPACT) != 0 || throughGranted) &&
        file.size() != minimumBytes(model, version4 ? 4096 : 512)) {
      check.fail("the file takes " + std::to_string(file.size()) + " bytes where " +
                 std::to_string(minimumBytes(model, version4 ? 4096 : 512)) + " hold it");
    }
  }
  return check.failure;
}

} // namespace olefuzz
