/*
 * Drives the library through its interface table and prints one log line per step on stdout, with
 * hashes standing in for stream contents. The write command builds a fixed set of compound files,
 * with one Writer per file. The dump command opens a file, flattens its tree into a list of
 * entries, and reads those entries through the document, through a clone and through a read-mode
 * writer before it extracts pictures. Refused calls are only logged. A null writer context or host
 * memory still held after a file raises the shared failure count, which becomes the exit status.
 */
#include "scenarios.h"

#include "scenario_host.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Raised only by fail() and read once, at the end of runScenarioCommand. A call that returns an
// error code does not touch it, since refusals are part of the expected record.
int failures = 0;

// Adds the newline itself, so format strings carry none.
void out(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
}

// Goes to stdout rather than stderr, so that the failure appears in the record next to the calls
// that led to it. The run continues afterwards.
void fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("FAILED: ", stdout);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  ++failures;
}

// Names hold control bytes (\x01CompObj, \x03META); print them escaped.
std::string printable(const char *name) {
  // The separators are escaped as well: a slash inside a name prints as \x2f, so it cannot be
  // confused with the slash that display() puts between storages.
  std::string s;
  // Bytes are read as unsigned, so 0xE9 prints as \xe9. As a signed char it would be negative and
  // widen to a run of ff digits.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
    if (*p < 0x20 || *p >= 0x7f || *p == '\\' || *p == '/') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", *p);
      s += hex;
    } else {
      s += static_cast<char>(*p);
    }
  }
  return s;
}

// A running 64-bit hash: xor in a byte, then multiply, wrapping modulo 2^64. The result depends on
// the order of the bytes but not on how they are split between add() calls, so reads with
// different piece sizes can be compared.
struct Fnv {
  uint64_t h = 1469598103934665603ull;
  void add(const void *data, size_t n) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < n; ++i) {
      h = (h ^ p[i]) * 1099511628211ull;
    }
  }
};

// Cuts after the last separator of either kind, so that both platforms log the same label:
// out/flat.cfb and out\flat.cfb both give flat.cfb.
std::string baseName(const std::string &path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Deterministic stream contents: a xorshift sequence seeded per stream.
std::vector<unsigned char> pattern(uint32_t seed, size_t n) {
  std::vector<unsigned char> v(n);
  // The arithmetic wraps at 32 bits, so both platforms produce the same bytes. The + 1 makes seed
  // 0 start at 1; a state of 0 would stay 0 under the xorshift and give only zero bytes.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = static_cast<unsigned char>(x >> 24);
  }
  return v;
}

// A META stream: a 16-bit header length (counting itself), header bytes, then picture data.
std::vector<unsigned char> metaStream(uint16_t headerLength, size_t total, uint32_t seed) {
  // total must be at least 2, because the length field overwrites the first two bytes, low byte
  // first: 200 is stored as c8 00. The length is not checked against total, so a header can claim
  // more bytes than the stream holds.
  std::vector<unsigned char> v = pattern(seed, total);
  v[0] = static_cast<unsigned char>(headerLength & 0xff);
  v[1] = static_cast<unsigned char>(headerLength >> 8);
  return v;
}

// Meant for the moment when a file's contexts, pools and I/O object have all been given back.
// Nothing is reset here, and both callers ignore the result because fail() has already counted it.
bool checkHost(const char *when) {
  if (hostLiveBlocks() != 0 || hostLivePools() != 0) {
    fail("%s: %ld blocks and %ld pools not given back", when, hostLiveBlocks(), hostLivePools());
    return false;
  }
  return true;
}

// One file written through the table; every call's result goes to the log.
class Writer {
public:
  // Only the pointer to file is kept, so the name must outlive the writer; the callers pass string
  // literals.
  Writer(const OLEInterface &t, const std::string &dir, const char *file) : t_(t), name_(file) {
    path_ = dir + "/" + file;
    io_ = hostFileIo(path_.c_str(), true);
    doc_ = t_.pOLEopenWriter(io_, hostContext(), OLE_WRITER_CREATE);
    out("%s: open writer -> %s", name_, doc_ ? "context" : "null");
    // A null context counts as a failure but does not stop the scenario: entry() then logs -1
    // without calling the library, and finish() logs 0 and still frees the I/O object.
    if (!doc_) {
      fail("%s: pOLEopenWriter gave null", name_);
    }
  }
  int32_t entry(const char *path, int32_t type) {
    int32_t r = doc_ ? t_.iOLEopenEntry(doc_, path, type, OLE_ENTRY_CREATE) : -1;
    out("%s: entry %s type %d -> %d", name_, printable(path).c_str(), type, r);
    return r;
  }
  // Appends data in pieces of the given sizes, cycling through them.
  void data(const std::vector<unsigned char> &bytes, std::initializer_list<size_t> pieces) {
    // With 4095 bytes and pieces 64, 63 and 1000, three full rounds take 3381 bytes in 9 calls;
    // the remaining 714 go as 64, 63 and 587, which makes 12 calls. At least one piece must be
    // above zero or the loop would not end. Empty bytes make no call at all.
    size_t at = 0;
    Fnv hash;
    hash.add(bytes.data(), bytes.size());
    int calls = 0;
    int32_t worst = 0;
    while (at < bytes.size()) {
      for (size_t piece : pieces) {
        size_t n = piece < bytes.size() - at ? piece : bytes.size() - at;
        int32_t r = t_.iOLEwrite(doc_, bytes.data() + at, static_cast<int32_t>(n));
        ++calls;
        if (r != 0) {
          // Holds the last nonzero result rather than the lowest one. Writing goes on after a
          // refusal, so the number of calls in the log depends only on the sizes.
          worst = r;
        }
        at += n;
        // Without this break the pieces left in the round would turn into extra writes of zero
        // bytes.
        if (at == bytes.size()) {
          break;
        }
      }
    }
    out("%s: write %lu bytes (%016" PRIx64 ") in %d calls -> %d", name_,
        static_cast<unsigned long>(bytes.size()), hash.h, calls, worst);
  }
  // Passes its arguments on unchanged, which lets a scenario try a null pointer with length 0;
  // data() makes no call for an empty vector.
  void write(const void *data, int32_t length) {
    int32_t r = t_.iOLEwrite(doc_, data, length);
    out("%s: write %d bytes -> %d", name_, length, r);
  }
  // Writes the file by closing the context (or releasing it).
  void finish(bool release = false) {
    // The order matters: the close count is read while the I/O object still exists, the object is
    // freed next, and the leak check comes last.
    int32_t r = doc_ ? (release ? t_.iOLErelease(doc_) : t_.iOLEclose(doc_)) : 0;
    out("%s: %s -> %d, io closed %d time(s)", name_, release ? "release" : "close", r,
        hostCloseCount(io_));
    // Cleared so that the destructor does not finish the same context a second time.
    doc_ = nullptr;
    hostFreeFileIo(io_);
    io_ = nullptr;
    checkHost(name_);
  }
  // Covers a scenario block that ends without calling finish(); after an explicit finish() it does
  // nothing.
  ~Writer() {
    if (doc_) {
      finish();
    }
  }

private:
  const OLEInterface &t_;
  const char *name_;
  std::string path_;
  OLEIoObject *io_ = nullptr;
  OLEDocument *doc_ = nullptr;
};

void writeScenarios(const OLEInterface &t, const std::string &dir) {
  {
    // Each block has its own Writer, so one file is closed and checked for leaks before the next
    // is opened.
    Writer w(t, dir, "empty.cfb");
    w.finish();
  }
  {
    Writer w(t, dir, "flat.cfb");
    w.entry("WordDocument", OLE_TYPE_STREAM);
    w.data(pattern(1, 5000), {1, 511, 4488});
    // The literal is split because C is a hexadecimal digit: written in one piece, \x01C would be
    // read as the single byte 0x1c.
    w.entry("\x01"
            "CompObj",
            OLE_TYPE_STREAM);
    w.data(pattern(2, 100), {100});
    w.entry("\x05SummaryInformation", OLE_TYPE_STREAM);
    // Compound files keep streams shorter than 4096 bytes in 64-byte mini sectors and longer ones
    // in ordinary sectors. 4096 here and 4095 in the Data stream fall on either side of that
    // limit.
    w.data(pattern(3, 4096), {4096});
    w.entry("Data", OLE_TYPE_STREAM);
    w.data(pattern(4, 4095), {64, 63, 1000});
    w.entry("Empty", OLE_TYPE_STREAM);
    w.write(nullptr, 0);
    w.finish();
  }
  {
    Writer w(t, dir, "objects.cfb");
    w.entry("WordDocument", OLE_TYPE_STREAM);
    w.data(pattern(10, 20000), {4096});
    w.entry("ObjectPool", OLE_TYPE_STORAGE);
    // A storage has to be created before anything inside it, so each path is built from the top
    // down.
    w.entry("ObjectPool\\_7", OLE_TYPE_STORAGE);
    w.entry("ObjectPool\\_7\\\x03META", OLE_TYPE_STREAM);
    // A 22-byte header leaves 29978 bytes of picture data. The other META streams take the edges:
    // a header of 2 that holds nothing but its own length, and a header of 200 in a stream of 150
    // bytes.
    w.data(metaStream(22, 30000, 11), {10240});
    w.entry("ObjectPool\\_7\\\x03PIC", OLE_TYPE_STREAM);
    w.data(pattern(12, 100), {100});
    w.entry("ObjectPool\\_7\\\x02OlePres000", OLE_TYPE_STREAM);
    w.data(pattern(13, 300), {7});
    w.entry("ObjectPool\\_9", OLE_TYPE_STORAGE);
    w.entry("ObjectPool\\_9\\\x03PIC", OLE_TYPE_STREAM);
    w.data(pattern(14, 60), {60});
    w.entry("ObjectPool\\_9\\\x03META", OLE_TYPE_STREAM);
    w.data(metaStream(2, 20482, 15), {20482});
    // A negative object number; the %ld in dumpPictures reads _-3 as -3. This object has no
    // \x03PIC stream, unlike the other two.
    w.entry("ObjectPool\\_-3", OLE_TYPE_STORAGE);
    w.entry("ObjectPool\\_-3\\\x03META", OLE_TYPE_STREAM);
    w.data(metaStream(200, 150, 16), {150});
    w.entry("A", OLE_TYPE_STORAGE);
    w.entry("A\\B", OLE_TYPE_STORAGE);
    w.entry("A\\B\\C", OLE_TYPE_STORAGE);
    w.entry("A\\B\\C\\leaf", OLE_TYPE_STREAM);
    w.data(pattern(17, 777), {3});
    w.finish();
  }
  {
    Writer w(t, dir, "names.cfb");
    // Names that test the directory order. The underscore sorts after the capitals but before the
    // small letters, so _x comes after ax when compared in upper case and before it in lower case.
    // The last name has 31 characters, the longest a compound file allows.
    const char *names[] = {"aa", "BB", "_x", "ax", "Z", "m", "abcdefghijklmnopqrstuvwxyz01234"};
    uint32_t seed = 20;
    for (const char *name : names) {
      w.entry(name, OLE_TYPE_STREAM);
      w.data(pattern(seed, seed * 37), {513});
      ++seed;
    }
    w.entry("Many", OLE_TYPE_STORAGE);
    for (int i = 0; i < 300; ++i) {
      char path[32];
      // 7 and 300 share no factor, so each number from 0 to 299 comes up exactly once but out of
      // order: s000, s007, s014, with s001 only at i = 43.
      std::snprintf(path, sizeof path, "Many\\s%03d", (i * 7) % 300);
      w.entry(path, OLE_TYPE_STREAM);
      // Sizes run from 0 to 3887 bytes, all below the 4096 limit, so these 300 streams fill the
      // mini stream.
      w.data(pattern(100 + static_cast<uint32_t>(i), static_cast<size_t>(i * 13)), {1000});
    }
    // Refused calls: their codes must match too.
    w.entry("AA", OLE_TYPE_STREAM);
    // This path has no parent storage, while AA above differs from the existing aa only in case.
    w.entry("Missing\\x", OLE_TYPE_STREAM);
    w.entry("Root", OLE_TYPE_ROOT);
    // Makes a storage the current entry, so that the one-byte write after it has no stream to go
    // to.
    w.entry("Store", OLE_TYPE_STORAGE);
    w.write("x", 1);
    w.finish();
  }
  {
    Writer w(t, dir, "large.cfb");
    w.entry("Big", OLE_TYPE_STREAM);
    // With 512-byte sectors, the 109 FAT sectors listed in the header cover 109 * 128 * 512 =
    // 7143424 bytes. These 8388611 bytes go past that, so the file needs further sectors to list
    // its FAT.
    w.data(pattern(30, 8 * 1024 * 1024 + 3), {65543});
    w.entry("Medium", OLE_TYPE_STREAM);
    w.data(pattern(31, 70000), {1 << 20});
    w.entry("Small", OLE_TYPE_STREAM);
    w.data(pattern(32, 10), {10});
    w.finish();
  }
  {
    Writer w(t, dir, "released.cfb");
    w.entry("S", OLE_TYPE_STORAGE);
    w.entry("S\\T", OLE_TYPE_STREAM);
    w.data(pattern(40, 12345), {2048});
    w.finish(true);
  }
}

// --- reading ---

struct Entry {
  std::vector<std::string> storages; // storage names from the root down
  std::string name;
  uint32_t type;
  uint32_t size;
};

// Lists each entry before its own children and leaves out the root. path works as a stack and is
// back to its old contents on return: for A\B\C\leaf the storages are A, B and C.
void collect(const OLETreeNode *node, std::vector<std::string> &path, std::vector<Entry> &all) {
  for (uint32_t i = 0; i < node->childCount; ++i) {
    const OLETreeNode *child = node->children[i];
    // One byte more than the 36 copied, so that a name filling the whole field still ends in a
    // zero.
    char name[37] = {0};
    std::memcpy(name, child->name, 36);
    all.push_back(Entry{path, name, child->type, child->size});
    if (child->childCount > 0) {
      path.push_back(name);
      collect(child, path, all);
      path.pop_back();
    }
  }
}

std::string display(const Entry &e) {
  std::string s;
  for (const std::string &storage : e.storages) {
    s += printable(storage.c_str()) + "/";
  }
  return s + printable(e.name.c_str());
}

std::vector<OLEPathName> pathNames(const std::vector<std::string> &storages) {
  // The spare element keeps data() from being null for an entry directly under the root. Callers
  // pass the depth separately, so it is not counted.
  std::vector<OLEPathName> names(storages.size() + 1);
  for (size_t i = 0; i < storages.size(); ++i) {
    std::memset(names[i].name, 0, sizeof names[i].name);
    // Copies at most one byte less than the field, which was zeroed before, so the name ends in a
    // zero even when it is cut.
    std::strncpy(names[i].name, storages[i].c_str(), sizeof names[i].name - 1);
  }
  return names;
}

// Reads the open stream to its end in odd-sized pieces.
std::string hashOpenStream(const OLEInterface &t, OLEDocument *doc, uint32_t piece) {
  // Starts at the current position and needs piece above zero. A read error ends the loop just as
  // the end of the stream does, and then shows only as a smaller byte count.
  std::vector<unsigned char> buffer(piece);
  Fnv hash;
  int64_t total = 0;
  for (;;) {
    int32_t n = t.lOLEread(doc, buffer.data(), piece);
    if (n <= 0) {
      break;
    }
    hash.add(buffer.data(), static_cast<size_t>(n));
    total += n;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%" PRId64 " bytes %016" PRIx64, total, hash.h);
  return text;
}

// A missing file is an ordinary result here, as when a picture was refused, so it is logged as
// text and not counted as a failure. Binary mode keeps Windows from translating line ends.
std::string hashFile(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    return "no file";
  }
  Fnv hash;
  unsigned char buffer[8192];
  size_t n;
  long total = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    hash.add(buffer, n);
    total += static_cast<long>(n);
  }
  std::fclose(f);
  char text[64];
  std::snprintf(text, sizeof text, "%ld bytes %016" PRIx64, total, hash.h);
  return text;
}

void dumpEntries(const OLEInterface &t, OLEDocument *doc, const std::vector<Entry> &entries) {
  for (const Entry &e : entries) {
    std::vector<OLEPathName> names = pathNames(e.storages);
    int32_t depth = static_cast<int32_t>(e.storages.size());
    int32_t type = t.iOLEentryType(doc, names.data(), depth, e.name.c_str());
    std::string line = display(e) + " type " + std::to_string(e.type) + " size " +
                       std::to_string(e.size) + " entryType " + std::to_string(type);
    if (e.type == OLE_TYPE_STREAM) {
      int32_t opened = t.iOLEopenStreamPath(doc, names.data(), depth, e.name.c_str());
      line += " open " + std::to_string(opened);
      // Nonzero means opened here, whereas iOLEopenEntry reports success with 0.
      if (opened) {
        line += " tell " + std::to_string(t.lOLEtell(doc));
        // 4093 is three bytes short of eight 512-byte sectors, so successive reads drift across
        // the sector boundaries.
        line += " read " + hashOpenStream(t, doc, 4093);
        line += " end " + std::to_string(t.lOLEseek(doc, 0, 2));
        line += " back " + std::to_string(t.lOLEseek(doc, -7, 1));
        t.iOLEcloseStream(doc, e.name.c_str());
      }
    } else if (e.type == OLE_TYPE_STORAGE) {
      std::vector<std::string> inner = e.storages;
      inner.push_back(e.name);
      std::vector<OLEPathName> innerNames = pathNames(inner);
      OLEListEntry *list = nullptr;
      int32_t n =
          t.iOLElistStorage(doc, innerNames.data(), static_cast<int32_t>(inner.size()), &list);
      line += " lists " + std::to_string(n) + ":";
      for (int32_t i = 0; i < n; ++i) {
        line += " " + printable(list[i].name) + "(" + std::to_string(list[i].type) + "," +
                std::to_string(list[i].size) + ")";
      }
      // The list was allocated for the caller and must go back through the same host allocator, or
      // checkHost() would count it as a block still held.
      if (n > 0) {
        hostAllocator()->free(hostAllocator(), list);
      }
    }
    out("  %s", line.c_str());
  }
}

// The same streams, through a clone, the stream I/O object and a read-mode writer context.
void dumpOtherRoads(const OLEInterface &t, OLEDocument *doc, OLEIoObject *hostIo,
                    const std::vector<Entry> &entries, const std::string &path) {
  // The clone is used while doc stays open, and it is released rather than closed because
  // dumpPictures still needs doc afterwards.
  OLEDocument *clone = t.pOLEclone(doc);
  out("  clone -> %s", clone ? "context" : "null");
  for (const Entry &e : entries) {
    if (e.type != OLE_TYPE_STREAM || !clone) {
      continue;
    }
    std::vector<OLEPathName> names = pathNames(e.storages);
    if (!t.iOLEopenStreamPath(clone, names.data(), static_cast<int32_t>(e.storages.size()),
                              e.name.c_str())) {
      out("  clone %s not opened", display(e).c_str());
      continue;
    }
    OLEStreamIo *io = t.pOLEstreamIo(clone);
    if (!io) {
      out("  clone %s no stream io", display(e).c_str());
      // The stream was opened on the clone, so this early way out has to close it too.
      t.iOLEcloseStream(clone, e.name.c_str());
      continue;
    }
    Fnv hash;
    unsigned char buffer[1000];
    int64_t total = 0;
    int32_t opened = io->open(io);
    int32_t n;
    while ((n = io->read(io, buffer, sizeof buffer)) > 0) {
      hash.add(buffer, static_cast<size_t>(n));
      total += n;
    }
    int32_t told = io->tell(io);
    io->close(io);
    // The returned pointer is only compared with the host's object and not printed, since an
    // address would differ between the two records.
    OLEIoObject *own = t.pOLEfreeStreamIo(clone);
    t.iOLEcloseStream(clone, e.name.c_str());
    out("  stream io %s open %d read %" PRId64 " bytes %016" PRIx64 " tell %d own io %s",
        display(e).c_str(), opened, total, hash.h, told, own == hostIo ? "the host's" : "other");
  }
  if (clone) {
    out("  clone release -> %d", t.iOLErelease(clone));
  }

  // A second I/O object on the same path, so that closing this reader leaves the one under doc
  // alone.
  OLEIoObject *io = hostFileIo(path.c_str(), false);
  OLEDocument *reader = t.pOLEopenWriter(io, hostContext(), OLE_WRITER_READ);
  out("  read-mode writer -> %s", reader ? "context" : "null");
  if (reader) {
    for (const Entry &e : entries) {
      std::string full;
      for (const std::string &storage : e.storages) {
        full += storage + "\\";
      }
      full += e.name;
      // Storages are tried as streams too, so that the refusal code gets into the record. Paths
      // are one string joined with backslashes here, not an array of names.
      int32_t r = t.iOLEopenEntry(reader, full.c_str(), OLE_TYPE_STREAM, OLE_ENTRY_OPEN);
      std::string line = "  by path " + display(e) + " -> " + std::to_string(r);
      if (r == 0) {
        line += " read " + hashOpenStream(t, reader, 65536);
        t.iOLEcloseStream(reader, full.c_str());
      }
      out("%s", line.c_str());
    }
    int32_t closed = t.iOLEclose(reader);
    out("  read-mode close -> %d, io closed %d time(s)", closed, hostCloseCount(io));
  }
  hostFreeFileIo(io);
}

// Pictures of the embedded objects, extracted with WordDocument open part way.
void dumpPictures(const OLEInterface &t, OLEDocument *doc, const std::vector<Entry> &entries,
                  const std::string &label, const std::string &pictureDir) {
  if (!t.iOLEopenStream(doc, "WordDocument")) {
    return;
  }
  unsigned char skip[1234];
  // Moves the position away from the start, so that the tell after each picture call shows what
  // the call did to the stream the host had open.
  t.lOLEread(doc, skip, sizeof skip);
  std::vector<long> objects;
  for (const Entry &e : entries) {
    long number;
    char rest;
    // The %c catches trailing text: _7 converts one item and is taken, _7x converts two and is
    // skipped. Storages at any depth qualify, not only those in ObjectPool.
    if (e.type == OLE_TYPE_STORAGE && std::sscanf(e.name.c_str(), "_%ld%c", &number, &rest) == 1) {
      objects.push_back(number);
    }
  }
  // Also keeps the list from being empty, which front() below relies on.
  objects.push_back(12345); // no such object
  for (long number : objects) {
    std::string file = pictureDir + "/" + label + "_" + std::to_string(number) + ".pic";
    // A picture left by an earlier run would otherwise be hashed as if this call had written it.
    std::remove(file.c_str());
    int32_t r = t.iOLEgetWordPicture(doc, static_cast<int32_t>(number),
                                     const_cast<char *>(file.c_str()), OLE_PICTURE_META);
    out("  picture %ld meta -> %d tell %d file %s", number, r, t.lOLEtell(doc),
        hashFile(file).c_str());
    unsigned char pic[76];
    // A fixed fill makes the hash repeatable even where the call leaves bytes untouched;
    // uninitialised stack bytes would differ from run to run.
    std::memset(pic, 0xEE, sizeof pic);
    r = t.iOLEgetWordPicture(doc, static_cast<int32_t>(number), pic, 5);
    Fnv hash;
    hash.add(pic, sizeof pic);
    out("  picture %ld pic -> %d tell %d bytes %016" PRIx64, number, r, t.lOLEtell(doc), hash.h);
  }
  std::string missing = pictureDir + "/no such folder/x.pic";
  int32_t r = t.iOLEgetWordPicture(doc, static_cast<int32_t>(objects.front()),
                                   const_cast<char *>(missing.c_str()), OLE_PICTURE_META);
  out("  picture into a missing folder -> %d tell %d", r, t.lOLEtell(doc));
  t.iOLEcloseStream(doc, "WordDocument");
}

void dumpFile(const OLEInterface &t, const std::string &path, const std::string &pictureDir) {
  std::string label = baseName(path);
  out("file %s", label.c_str());
  OLEIoObject *io = hostFileIo(path.c_str(), false);
  OLEDocument *doc = t.pOLEopen(io, hostAllocator());
  if (!doc) {
    out("  open -> null, io closed %d time(s)", hostCloseCount(io));
    hostFreeFileIo(io);
    checkHost(label.c_str());
    return;
  }
  // A snapshot's blocks go back with the pool: the library keeps no list of replaced arrays.
  OLEHostContext *host = hostContext();
  int32_t status = 0;
  OLEAllocator *pool = host->poolCreate(host, 4096, 0, &status);
  OLETreeNode *root = nullptr;
  int32_t r = t.iOLEgetTree(doc, pool, &root);
  // The temporary string from printable() lives until the end of this full statement, so its
  // c_str() stays valid throughout the call.
  out("  tree -> %d root %s type %u children %u", r, root ? printable(root->name).c_str() : "-",
      root ? root->type : 0, root ? root->childCount : 0);
  std::vector<Entry> entries;
  if (r == 0 && root) {
    // Hides the file path parameter inside this block only; dumpOtherRoads below receives the file
    // path again.
    std::vector<std::string> path;
    collect(root, path, entries);
  }
  // The entries own copies of their names, so the pool can go before any reading starts. root must
  // not be used after this.
  host->poolDestroy(host, pool);
  out("  root type %d", t.iOLEentryType(doc, nullptr, 0, ""));
  dumpEntries(t, doc, entries);
  dumpOtherRoads(t, doc, io, entries, path);
  dumpPictures(t, doc, entries, label, pictureDir);
  // Closed after the clone and the second reader have gone; the close count is read before the I/O
  // object is freed.
  int32_t closed = t.iOLEclose(doc);
  out("  close -> %d, io closed %d time(s)", closed, hostCloseCount(io));
  hostFreeFileIo(io);
  checkHost(label.c_str());
}

} // namespace

int runScenarioCommand(const OLEInterface &table, int argc, char **argv) {
  if (argc >= 3 && std::strcmp(argv[1], "write") == 0) {
    writeScenarios(table, argv[2]);
  } else if (argc >= 3 && std::strcmp(argv[1], "dump") == 0) {
    // With a picture folder but no files the loop does not run and the command succeeds.
    for (int i = 3; i < argc; ++i) {
      dumpFile(table, argv[i], argv[2]);
    }
  } else {
    std::fprintf(stderr, "usage: %s write OUTDIR | dump PICTUREDIR FILE...\n", argv[0]);
    return 2;
  }
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}
