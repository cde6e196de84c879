// lmolefio_bench: the library's workloads, run through the interface table and the host layer the
// way a host runs them, each timed inside the process and printed as one JSON line.
//
//   lmolefio_bench gen-r1 FILE [BYTES]           one stream of BYTES (default 256 MiB)
//   lmolefio_bench gen-r2 FILE [N] [STORAGES]    N streams of 100..3000 bytes in STORAGES storages
//   lmolefio_bench gen-w3 FILE [N]               N streams of 64 bytes in one storage
//   lmolefio_bench gen-r4 FILE [BYTES]           a document with a META picture stream of BYTES
//   lmolefio_bench r1|r2 FILE                    read every stream
//   lmolefio_bench r3 FILE                       open and list the whole tree
//   lmolefio_bench r4 FILE OUT                   extract object 1's META picture to OUT
//   lmolefio_bench w1|w2|w3 OUT [size args]      the generators above, timed
//   lmolefio_bench w5 OUT [BYTES] [N]            a version 4 file through the 64-bit writer: one
//                                                stream of BYTES (default 4 GiB), then N (8)
//                                                streams of 100..3000 bytes
//   lmolefio_bench p1 FILE...                    r2 on one thread per file, all at once
//   lmolefio_bench limit-read FILE               read() in 64 KiB runs
//   lmolefio_bench limit-write OUT BYTES         write() in 64 KiB runs
//   lmolefio_bench floor-map FILE MAP            note where each stream lies, in reading order
//   lmolefio_bench floor-read FILE MAP           one pread of exactly each stream's bytes
//   lmolefio_bench smoke DIR                     every workload once at a small size, checked
//   lmolefio_bench gen-r5 FILE [BYTES] [N]       a version 4 file: one stream of BYTES (default
//                                                4 GiB) and N (8) small ones, written through
//   lmolefio_bench r5 FILE                       read every stream through the 64-bit path
//
// Options (before the command): --check adds a checksum of every stream's data (the sum of the
// streams' CRC-32s, the same figure the peer programs print), --window BYTES sets the file I/O
// object's read-ahead window, --memory reads the input from memory (the library's own cost),
// --ext makes r1 and r2 read through the extended table's 64-bit contexts and stream handles (as
// r5 always does), in pieces of --piece BYTES (default 1 MiB).
//
// Memory: every block the library takes goes through a counting heap, so heap_peak is the most the
// library held at once; the read-ahead window (malloc'd by the host layer) is reported apart.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lmolefio.h"
#include "lmolefio_ext.h"
#include "lmolefio_host.h"

namespace {

constexpr uint32_t kDefaultWindow = 256 * 1024; // the host layer's default
constexpr size_t kRun = 64 * 1024;

struct Options {
  bool check = false;
  uint32_t window = 0;
  // --memory: the input file is loaded into a memory I/O object before the clock starts, so
  // that the figure is the library's own cost without the file's system calls.
  bool memory = false;
  std::string memoryPath;
  OLEIoObject *memoryIo = nullptr;
  // --flags N: the writer's flags (OLE_WRITER_CREATE with OLE_WRITER_COMPACT and
  // OLE_WRITER_WRITE_THROUGH).
  int32_t writerFlags = OLE_WRITER_CREATE;
  bool ext = false;
  size_t piece = 1 << 20;
};
Options gOptions;

// ---- counting heap ----------------------------------------------------------------------------

// malloc with a 16-byte header holding the block's size, counting what is held and its peak.
struct CountingHeap {
  OLEAllocator a; // first: the library's pointer is the heap's
  uint64_t held = 0;
  uint64_t peak = 0;
  uint64_t calls = 0;
};

constexpr size_t kHeader = 16;

void *OLE_CALL countAlloc(OLEAllocator *self, uint32_t size) {
  CountingHeap *h = reinterpret_cast<CountingHeap *>(self);
  unsigned char *p = static_cast<unsigned char *>(std::malloc(kHeader + size));
  if (p == nullptr)
    return nullptr;
  std::memcpy(p, &size, sizeof size);
  ++h->calls;
  h->held += size;
  if (h->held > h->peak)
    h->peak = h->held;
  return p + kHeader;
}

int32_t OLE_CALL countFree(OLEAllocator *self, void *block) {
  if (block == nullptr)
    return 1;
  CountingHeap *h = reinterpret_cast<CountingHeap *>(self);
  unsigned char *p = static_cast<unsigned char *>(block) - kHeader;
  uint32_t size = 0;
  std::memcpy(&size, p, sizeof size);
  h->held -= size;
  std::free(p);
  return 1;
}

void *OLE_CALL countRealloc(OLEAllocator *self, void *block, uint32_t size) {
  if (block == nullptr)
    return countAlloc(self, size);
  CountingHeap *h = reinterpret_cast<CountingHeap *>(self);
  unsigned char *p = static_cast<unsigned char *>(block) - kHeader;
  uint32_t old = 0;
  std::memcpy(&old, p, sizeof old);
  unsigned char *q = static_cast<unsigned char *>(std::realloc(p, kHeader + size));
  if (q == nullptr)
    return nullptr;
  std::memcpy(q, &size, sizeof size);
  h->held = h->held - old + size;
  if (h->held > h->peak)
    h->peak = h->held;
  return q + kHeader;
}

void initHeap(CountingHeap *h) {
  h->a.hostWord0 = 0;
  h->a.alloc = countAlloc;
  h->a.free = countFree;
  h->a.realloc = countRealloc;
}

// ---- small helpers ----------------------------------------------------------------------------

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const char *what, const char *detail = "") {
  std::fprintf(stderr, "lmolefio_bench: %s%s%s\n", what, detail[0] ? ": " : "", detail);
  std::exit(1);
}

uint32_t gCrcTable[256];

void initCrc() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    gCrcTable[i] = c;
  }
}

uint32_t crcUpdate(uint32_t crc, const unsigned char *p, size_t n) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i)
    crc = gCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

long peakRssKb() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

uint64_t parseCount(const char *s, uint64_t fallback) {
  if (s == nullptr)
    return fallback;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0')
    die("not a count", s);
  return v;
}

// The bytes of stream `index`: a pattern that differs between streams.
void fillPattern(unsigned char *p, size_t n, uint32_t index, uint64_t offset) {
  for (size_t j = 0; j < n; ++j)
    p[j] = static_cast<unsigned char>((offset + j) * 131u + index * 7u + ((offset + j) >> 9));
}

// The size of small stream i: 100 to 3000 bytes, spread by a multiplicative hash.
uint32_t smallSize(uint32_t i) {
  return 100 + (i * 2654435761u >> 8) % 2901;
}

struct Result {
  std::string workload;
  double seconds = 0;
  uint64_t bytes = 0; // stream bytes read or written
  uint64_t items = 0; // streams read, entries listed or created
  uint32_t check = 0; // sum of the streams' CRC-32s (with --check)
  uint64_t heapPeak = 0;
  uint64_t openHeld = 0; // reader: held right after pOLEopen (tables and directory)
  uint64_t treeHeld = 0; // reader: held by the directory snapshot
  uint64_t window = 0;
  uint64_t ioReads = 0;  // calls of the file object's read slot
  uint64_t syscalls = 0; // its read or write system calls
  int threads = 1;
  uint64_t fileBytes = 0; // writer: the size of the file written
  uint64_t minBytes = 0;  // writer: the format's smallest file for the same content
};

uint64_t ceilDiv(uint64_t a, uint64_t b) {
  return (a + b - 1) / b;
}

// The smallest compound file (512-byte sectors) for `entries` entries besides the root, `large`
// sectors of large streams and `mini` mini sectors of small ones: every FAT and DIFAT sector
// counted, as the FAT covers itself.
uint64_t minimumFileBytes(uint64_t entries, uint64_t large, uint64_t mini, uint64_t sector = 512) {
  const uint64_t per = sector / 4;
  const uint64_t content =
      large + ceilDiv(mini, sector / 64) + ceilDiv(mini, per) + ceilDiv(entries + 1, sector / 128);
  for (uint64_t fat = 1;; ++fat) {
    const uint64_t difat = fat <= 109 ? 0 : ceilDiv(fat - 109, per - 1);
    if (per * fat >= content + fat + difat)
      return (1 + content + fat + difat) * sector;
  }
}

uint64_t fileSize(const char *path) {
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr)
    return 0;
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  std::fclose(f);
  return size < 0 ? 0 : static_cast<uint64_t>(size);
}

// What a stream of n bytes adds to the minimum's counts.
void countStream(uint64_t n, uint64_t *large, uint64_t *mini, uint64_t sector = 512) {
  if (n >= 4096)
    *large += ceilDiv(n, sector);
  else
    *mini += ceilDiv(n, 64);
}

void print(const Result &r) {
  std::printf("{\"impl\":\"lmolefio\",\"workload\":\"%s\",\"seconds\":%.6f,\"bytes\":%" PRIu64
              ",\"items\":%" PRIu64 ",\"check\":\"%08x\",\"heap_peak\":%" PRIu64
              ",\"window\":%" PRIu64 ",\"io_reads\":%" PRIu64 ",\"syscalls\":%" PRIu64
              ",\"open_held\":%" PRIu64 ",\"tree_held\":%" PRIu64
              ",\"threads\":%d,\"rss_kb\":%ld,\"flags\":%d,\"file_bytes\":%" PRIu64
              ",\"min_bytes\":%" PRIu64 "}\n",
              r.workload.c_str(), r.seconds, r.bytes, r.items, r.check, r.heapPeak, r.window,
              r.ioReads, r.syscalls, r.openHeld, r.treeHeld, r.threads, peakRssKb(),
              gOptions.writerFlags, r.fileBytes, r.minBytes);
  std::fflush(stdout);
}

OLEInterface gOle;
OLEExtInterface gExt;

// ---- writing ----------------------------------------------------------------------------------

struct Writer {
  CountingHeap heap;
  OLEHostContext *host = nullptr;
  OLEIoObject *io = nullptr;
  OLEIo64 *io64 = nullptr;
  OLEDocument *doc = nullptr;

  // version4: a version 4 file through the extended table's writer over a 64-bit file object.
  explicit Writer(const char *path, bool version4 = false) {
    initHeap(&heap);
    host = oleHostContextNewWith(&heap.a);
    if (version4)
      io64 = oleHostFileIo64New(path, OLE_HOST_WRITE, 0);
    else
      io = oleHostFileIoNew(path, OLE_HOST_WRITE, 0);
    if (host == nullptr || (io == nullptr && io64 == nullptr))
      die("cannot make the host objects for", path);
    doc = version4
              ? gExt.pOLEextOpenWriter64(io64, host, gOptions.writerFlags | OLE_WRITER_VERSION4)
              : gOle.pOLEopenWriter(io, host, gOptions.writerFlags);
    if (doc == nullptr)
      die("pOLEopenWriter failed for", path);
  }
  void entry(const char *path, int32_t type) {
    int32_t rc = gOle.iOLEopenEntry(doc, path, type, OLE_ENTRY_CREATE);
    if (rc != 0)
      die("iOLEopenEntry failed", path);
  }
  void write(const void *data, size_t n) {
    int32_t rc = gOle.iOLEwrite(doc, data, static_cast<int32_t>(n));
    if (rc != 0)
      die("iOLEwrite failed");
  }
  // Closing commits and writes the file.
  void finish(Result *r) {
    if (gOle.iOLEclose(doc) != 1)
      die("iOLEclose failed");
    doc = nullptr;
    if (io64 != nullptr) {
      oleHostFileIo64Stats(io64, nullptr, &r->syscalls);
      oleHostFileIo64Delete(io64);
      io64 = nullptr;
    } else {
      oleHostFileIoStats(io, nullptr, &r->syscalls);
      oleHostFileIoDelete(io);
      io = nullptr;
    }
    r->heapPeak = heap.peak;
    oleHostContextDelete(host); // itself a block of the heap
    host = nullptr;
    if (heap.held != 0)
      die("the writer did not give back every block");
  }
};

// Writes bytes of the open stream in runs of chunk (kRun bytes); their CRC when checking.
uint32_t writeRuns(Writer *w, const std::vector<unsigned char> &chunk, uint64_t bytes) {
  uint32_t crc = 0;
  for (uint64_t done = 0; done < bytes;) {
    size_t n = bytes - done < kRun ? static_cast<size_t>(bytes - done) : kRun;
    w->write(chunk.data(), n);
    if (gOptions.check)
      crc = crcUpdate(crc, chunk.data(), n);
    done += n;
  }
  return crc;
}

Result writeOneStream(const char *out, uint64_t bytes) {
  Result r;
  std::vector<unsigned char> chunk(kRun);
  fillPattern(chunk.data(), kRun, 0, 0); // every 64 KiB run alike: generation costs nothing
  const double t0 = now();
  Writer w(out);
  w.entry("Data", OLE_TYPE_STREAM);
  const uint32_t crc = writeRuns(&w, chunk, bytes);
  w.finish(&r);
  r.seconds = now() - t0;
  r.bytes = bytes;
  r.items = 1;
  r.check = crc;
  uint64_t large = 0, mini = 0;
  countStream(bytes, &large, &mini);
  r.fileBytes = fileSize(out);
  r.minBytes = minimumFileBytes(1, large, mini);
  return r;
}

// W5: a version 4 file of one stream of `bytes`, then `small` streams of 100..3000 bytes.
Result writeVersion4(const char *out, uint64_t bytes, uint32_t small) {
  Result r;
  std::vector<unsigned char> chunk(kRun);
  fillPattern(chunk.data(), kRun, 0, 0);
  const double t0 = now();
  Writer w(out, true);
  w.entry("Data", OLE_TYPE_STREAM);
  uint32_t crc = writeRuns(&w, chunk, bytes);
  uint64_t large = 0, mini = 0, total = bytes;
  countStream(bytes, &large, &mini, 4096);
  for (uint32_t i = 0; i < small; ++i) {
    const std::string name = "s" + std::to_string(i);
    const size_t n = smallSize(i);
    w.entry(name.c_str(), OLE_TYPE_STREAM);
    w.write(chunk.data(), n);
    if (gOptions.check)
      crc += crcUpdate(0, chunk.data(), n);
    countStream(n, &large, &mini, 4096);
    total += n;
  }
  w.finish(&r);
  r.seconds = now() - t0;
  r.bytes = total;
  r.items = 1 + small;
  r.check = crc;
  r.fileBytes = fileSize(out);
  r.minBytes = minimumFileBytes(1 + small, large, mini, 4096);
  return r;
}

// n small streams spread over `storages` storages (0: all at the root), or, with fixedSize, n
// streams of fixedSize bytes in one storage.
Result writeSmallStreams(const char *out, uint32_t n, uint32_t storages, uint32_t fixedSize) {
  Result r;
  // Every stream's bytes made before the clock starts.
  std::vector<unsigned char> pool;
  std::vector<uint64_t> at(n + 1, 0);
  for (uint32_t i = 0; i < n; ++i)
    at[i + 1] = at[i] + (fixedSize != 0 ? fixedSize : smallSize(i));
  pool.resize(at[n]);
  for (uint32_t i = 0; i < n; ++i)
    fillPattern(pool.data() + at[i], at[i + 1] - at[i], i + 1, 0);
  char path[96];
  const double t0 = now();
  Writer w(out);
  if (storages == 0)
    storages = 1;
  for (uint32_t s = 0; s < storages; ++s) {
    std::snprintf(path, sizeof path, fixedSize != 0 ? "Entries" : "Storage%02u", s);
    w.entry(path, OLE_TYPE_STORAGE);
  }
  uint32_t crc = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (fixedSize != 0)
      std::snprintf(path, sizeof path, "Entries\\e%06u", i);
    else
      std::snprintf(path, sizeof path, "Storage%02u\\s%06u", i % storages, i);
    w.entry(path, OLE_TYPE_STREAM);
    const size_t len = static_cast<size_t>(at[i + 1] - at[i]);
    w.write(pool.data() + at[i], len);
    if (gOptions.check)
      crc += crcUpdate(0, pool.data() + at[i], len);
  }
  w.finish(&r);
  r.seconds = now() - t0;
  r.bytes = at[n];
  r.items = fixedSize != 0 ? n : n + storages;
  r.check = crc;
  uint64_t large = 0, mini = 0;
  for (uint32_t i = 0; i < n; ++i)
    countStream(at[i + 1] - at[i], &large, &mini);
  r.fileBytes = fileSize(out);
  r.minBytes = minimumFileBytes(uint64_t{n} + storages, large, mini);
  return r;
}

// A word-processing document: the main stream and object 1 whose META stream holds a 22-byte
// header and `bytes` bytes of picture data.
Result writePictureDocument(const char *out, uint64_t bytes) {
  Result r;
  std::vector<unsigned char> chunk(kRun);
  fillPattern(chunk.data(), kRun, 3, 0);
  Writer w(out);
  w.entry("WordDocument", OLE_TYPE_STREAM);
  w.write(chunk.data(), 8192);
  w.entry("_1", OLE_TYPE_STORAGE);
  w.entry("_1\\\x03PIC", OLE_TYPE_STREAM);
  w.write(chunk.data(), 76);
  w.entry("_1\\\x03META", OLE_TYPE_STREAM);
  unsigned char header[22] = {22, 0};
  w.write(header, sizeof header);
  for (uint64_t done = 0; done < bytes;) {
    size_t n = bytes - done < kRun ? static_cast<size_t>(bytes - done) : kRun;
    w.write(chunk.data(), n);
    done += n;
  }
  w.finish(&r);
  r.bytes = bytes;
  return r;
}

// ---- reading ----------------------------------------------------------------------------------

struct Reader {
  CountingHeap heap;
  OLEIoObject *io = nullptr;
  OLEDocument *doc = nullptr;
  uint64_t openHeld = 0;

  explicit Reader(const char *path) {
    initHeap(&heap);
    io = gOptions.memoryIo != nullptr && gOptions.memoryPath == path
             ? gOptions.memoryIo
             : oleHostFileIoNew(path, OLE_HOST_READ, gOptions.window);
    if (io == nullptr)
      die("cannot make the file object for", path);
    doc = gOle.pOLEopen(io, &heap.a);
    if (doc == nullptr)
      die("pOLEopen failed for", path);
    openHeld = heap.held;
  }
  // The snapshot's pool comes from the same heap; what it adds is the snapshot's.
  OLETreeNode *tree(OLEAllocator **pool, Result *r) {
    const uint64_t before = heap.held;
    *pool = oleHostPoolNew(&heap.a);
    OLETreeNode *top = nullptr;
    if (*pool == nullptr || gOle.iOLEgetTree(doc, *pool, &top) != 0 || top == nullptr)
      die("iOLEgetTree failed");
    r->treeHeld = heap.held - before;
    r->openHeld = openHeld;
    return top;
  }
  void finish(Result *r) {
    if (gOle.iOLEclose(doc) != 1)
      die("iOLEclose failed");
    if (io == gOptions.memoryIo)
      return; // kept for the next run of the same file
    oleHostFileIoStats(io, &r->ioReads, &r->syscalls);
    oleHostFileIoDelete(io);
    r->heapPeak = heap.peak;
    r->window = gOptions.window != 0 ? gOptions.window : kDefaultWindow;
    if (heap.held != 0)
      die("the reader did not give back every block");
  }
};

// Opens every stream below `node` in the snapshot's order (path holds the storages above it) and
// calls visit(name, size) with it open.
template <typename Visit>
void forEachStream(Reader &rd, const OLETreeNode *node, std::vector<OLEPathName> &path,
                   Visit &visit) {
  for (uint32_t k = 0; k < node->childCount; ++k) {
    const OLETreeNode *child = node->children[k];
    if (child->type == OLE_TYPE_STORAGE) {
      OLEPathName name;
      std::memcpy(name.name, child->name, sizeof name.name);
      path.push_back(name);
      forEachStream(rd, child, path, visit);
      path.pop_back();
    } else if (child->type == OLE_TYPE_STREAM) {
      char name[37];
      std::memcpy(name, child->name, 36);
      name[36] = '\0';
      if (gOle.iOLEopenStreamPath(rd.doc, path.data(), static_cast<int32_t>(path.size()), name) !=
          1)
        die("iOLEopenStreamPath failed", name);
      visit(name, child->size);
      gOle.iOLEcloseStream(rd.doc, name);
    }
  }
}

// Reads every stream below `node`.
void readBelow(Reader &rd, const OLETreeNode *node, std::vector<OLEPathName> &path,
               std::vector<unsigned char> &buffer, Result *r) {
  auto read = [&](const char *name, uint32_t size) {
    uint32_t crc = 0;
    uint64_t got = 0;
    for (;;) {
      int32_t n = gOle.lOLEread(rd.doc, buffer.data(), static_cast<uint32_t>(buffer.size()));
      if (n <= 0)
        break;
      if (gOptions.check)
        crc = crcUpdate(crc, buffer.data(), static_cast<size_t>(n));
      got += static_cast<uint64_t>(n);
    }
    if (got != size)
      die("a stream read short", name);
    r->bytes += got;
    r->check += crc;
    ++r->items;
  };
  forEachStream(rd, node, path, read);
}

Result readAll(const char *file, const char *workload) {
  Result r;
  r.workload = workload;
  std::vector<unsigned char> buffer(kRun);
  const double t0 = now();
  Reader rd(file);
  OLEAllocator *pool = nullptr;
  OLETreeNode *top = rd.tree(&pool, &r);
  std::vector<OLEPathName> path;
  readBelow(rd, top, path, buffer, &r);
  oleHostPoolDelete(pool);
  rd.finish(&r);
  r.seconds = now() - t0;
  return r;
}

// Every stream, by directory index, through a context over a 64-bit file object and a stream
// handle each, read in pieces of gOptions.piece bytes.
Result readAll64(const char *file, const char *workload) {
  Result r;
  r.workload = workload;
  std::vector<unsigned char> buffer(gOptions.piece);
  CountingHeap heap;
  initHeap(&heap);
  const double t0 = now();
  OLEIo64 *io = oleHostFileIo64New(file, OLE_HOST_READ, gOptions.window);
  if (io == nullptr)
    die("cannot open", file);
  OLEDocument *doc = nullptr;
  if (gExt.iOLEextOpen64(io, &heap.a, &doc) != 0)
    die("iOLEextOpen64 failed for", file);
  r.openHeld = heap.held;
  const int32_t count = gExt.iOLEextEntryCount(doc);
  for (int32_t i = 0; i < count; ++i) {
    OLEEntryInfo info;
    if (gExt.iOLEextEntryInfo(doc, i, &info) != 0)
      die("iOLEextEntryInfo failed");
    if (info.type != OLE_TYPE_STREAM)
      continue;
    OLEStream64 *stream = nullptr;
    if (gExt.iOLEextStreamOpen(doc, i, &stream) != 0)
      die("iOLEextStreamOpen failed", info.name);
    uint32_t crc = 0;
    for (int64_t n; (n = gExt.iOLEextStreamRead(stream, buffer.data(), buffer.size())) > 0;) {
      r.bytes += static_cast<uint64_t>(n);
      if (gOptions.check)
        crc = crcUpdate(crc, buffer.data(), static_cast<size_t>(n));
    }
    gExt.iOLEextStreamClose(stream);
    r.check += crc;
    ++r.items;
  }
  oleHostFileIo64Stats(io, &r.ioReads, &r.syscalls);
  gOle.iOLEclose(doc);
  oleHostFileIo64Delete(io);
  r.seconds = now() - t0;
  r.heapPeak = heap.peak;
  r.window = gOptions.window != 0 ? gOptions.window : kDefaultWindow;
  if (heap.held != 0)
    die("the reader did not give back every block");
  return r;
}

// A version 4 file through the 64-bit full-name writer, written through: one stream of bytes,
// then n small ones.
Result writeLarge(const char *out, uint64_t bytes, uint32_t n) {
  Result r;
  r.workload = "gen-r5";
  CountingHeap heap;
  initHeap(&heap);
  std::vector<unsigned char> chunk(kRun);
  fillPattern(chunk.data(), kRun, 0, 0);
  const double t0 = now();
  OLEHostContext *host = oleHostContextNewWith(&heap.a);
  OLEIo64 *io = oleHostFileIo64New(out, OLE_HOST_WRITE, 0);
  if (host == nullptr || io == nullptr || gExt.pOLEextOpenWriter64 == nullptr)
    die("cannot make the host objects for", out);
  OLEDocument *doc = gExt.pOLEextOpenWriter64(
      io, host, OLE_WRITER_CREATE | OLE_WRITER_VERSION4 | OLE_WRITER_WRITE_THROUGH);
  if (doc == nullptr)
    die("pOLEextOpenWriter64 failed for", out);
  if (gOle.iOLEopenEntry(doc, "Big", OLE_TYPE_STREAM, OLE_ENTRY_CREATE) != 0)
    die("iOLEopenEntry failed", "Big");
  uint32_t crc = 0;
  for (uint64_t done = 0; done < bytes;) {
    const size_t k = bytes - done < kRun ? static_cast<size_t>(bytes - done) : kRun;
    if (gOle.iOLEwrite(doc, chunk.data(), static_cast<int32_t>(k)) != 0)
      die("iOLEwrite failed");
    if (gOptions.check)
      crc = crcUpdate(crc, chunk.data(), k);
    done += k;
  }
  r.check = crc;
  r.bytes = bytes;
  for (uint32_t i = 0; i < n; ++i) {
    const std::string name = "Small" + std::to_string(i);
    std::vector<unsigned char> data(smallSize(i));
    fillPattern(data.data(), data.size(), i + 1, 0);
    if (gOle.iOLEopenEntry(doc, name.c_str(), OLE_TYPE_STREAM, OLE_ENTRY_CREATE) != 0 ||
        gOle.iOLEwrite(doc, data.data(), static_cast<int32_t>(data.size())) != 0)
      die("cannot write", name.c_str());
    if (gOptions.check)
      r.check += crcUpdate(0, data.data(), data.size());
    r.bytes += data.size();
  }
  if (gOle.iOLEclose(doc) != 1)
    die("iOLEclose failed");
  oleHostFileIo64Delete(io);
  oleHostContextDelete(host);
  r.seconds = now() - t0;
  r.items = 1 + n;
  r.heapPeak = heap.peak;
  r.fileBytes = fileSize(out);
  return r;
}

uint64_t countTree(const OLETreeNode *node, uint64_t *bytes, uint32_t *check) {
  uint64_t n = 1;
  for (uint32_t k = 0; k < node->childCount; ++k) {
    const OLETreeNode *child = node->children[k];
    if (child->type == OLE_TYPE_STREAM)
      *bytes += child->size;
    *check += crcUpdate(0, reinterpret_cast<const unsigned char *>(child->name),
                        strnlen(child->name, sizeof child->name));
    n += countTree(child, bytes, check);
  }
  return n;
}

Result listTree(const char *file) {
  Result r;
  r.workload = "r3";
  const double t0 = now();
  Reader rd(file);
  OLEAllocator *pool = nullptr;
  OLETreeNode *top = rd.tree(&pool, &r);
  uint32_t check = 0;
  r.items = countTree(top, &r.bytes, &check) - 1; // the root is not an entry of the listing
  if (gOptions.check)
    r.check = check;
  oleHostPoolDelete(pool);
  rd.finish(&r);
  r.seconds = now() - t0;
  return r;
}

Result extractPicture(const char *file, const char *out) {
  Result r;
  r.workload = "r4";
  const double t0 = now();
  Reader rd(file);
  if (gOle.iOLEopenStream(rd.doc, "WordDocument") != 1)
    die("no WordDocument stream in", file);
  if (gOle.iOLEgetWordPicture(rd.doc, 1, const_cast<char *>(out), OLE_PICTURE_META) != 1)
    die("iOLEgetWordPicture failed for", file);
  gOle.iOLEcloseStream(rd.doc, "WordDocument");
  rd.finish(&r);
  r.seconds = now() - t0;
  struct stat st;
  if (stat(out, &st) != 0)
    die("no picture file", out);
  r.bytes = static_cast<uint64_t>(st.st_size);
  r.items = 1;
  if (gOptions.check) {
    std::vector<unsigned char> all(r.bytes);
    FILE *f = std::fopen(out, "rb");
    if (f == nullptr || std::fread(all.data(), 1, all.size(), f) != all.size())
      die("cannot read back", out);
    std::fclose(f);
    r.check = crcUpdate(0, all.data(), all.size());
  }
  return r;
}

Result parallelRead(const std::vector<const char *> &files) {
  const size_t t = files.size();
  std::vector<Result> each(t);
  std::vector<std::thread> threads;
  std::atomic<size_t> ready{0};
  std::atomic<bool> go{false};
  for (size_t i = 0; i < t; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (!go.load())
        std::this_thread::yield();
      each[i] = readAll(files[i], "p1");
    });
  }
  while (ready.load() != t)
    std::this_thread::yield();
  const double t0 = now();
  go = true;
  for (auto &th : threads)
    th.join();
  Result r;
  r.workload = "p1";
  r.seconds = now() - t0;
  r.threads = static_cast<int>(t);
  for (const Result &e : each) {
    r.bytes += e.bytes;
    r.items += e.items;
    r.check += e.check;
    r.heapPeak += e.heapPeak;
    r.window += e.window;
  }
  return r;
}

// ---- the machine's limit ----------------------------------------------------------------------

Result limitRead(const char *file) {
  Result r;
  r.workload = "limit-read";
  std::vector<unsigned char> buffer(kRun);
  const double t0 = now();
  int fd = ::open(file, O_RDONLY);
  if (fd < 0)
    die("cannot open", file);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0)
      break;
    ++r.syscalls;
    r.bytes += static_cast<uint64_t>(n);
  }
  ::close(fd);
  r.seconds = now() - t0;
  return r;
}

Result limitWrite(const char *out, uint64_t bytes) {
  Result r;
  r.workload = "limit-write";
  std::vector<unsigned char> chunk(kRun);
  fillPattern(chunk.data(), kRun, 0, 0);
  const double t0 = now();
  int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0)
    die("cannot create", out);
  for (uint64_t done = 0; done < bytes;) {
    size_t n = bytes - done < kRun ? static_cast<size_t>(bytes - done) : kRun;
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n))
      die("write failed", out);
    ++r.syscalls;
    done += n;
  }
  ::close(fd);
  r.seconds = now() - t0;
  r.bytes = bytes;
  return r;
}

// ---- the floor of a per-stream reader -----------------------------------------------------------

// Where every stream's bytes begin in the file and how many there are, in the order readAll reads
// them: the host's object stands at a stream's first byte once it is opened. Not timed.
void floorMap(const char *file, const char *mapFile) {
  Reader rd(file);
  Result unused;
  OLEAllocator *pool = nullptr;
  OLETreeNode *top = rd.tree(&pool, &unused);
  FILE *out = std::fopen(mapFile, "w");
  if (out == nullptr)
    die("cannot create", mapFile);
  std::vector<OLEPathName> path;
  auto note = [&](const char *, uint32_t size) {
    std::fprintf(out, "%d %u\n", rd.io->tell(rd.io), size);
  };
  forEachStream(rd, top, path, note);
  if (std::fclose(out) != 0)
    die("cannot write", mapFile);
  oleHostPoolDelete(pool);
  rd.finish(&unused);
}

// What any reader that takes one stream at a time must at least do: one pread of exactly each
// stream's bytes, in the same order (the streams of these files each lie in one piece).
Result floorRead(const char *file, const char *mapFile) {
  Result r;
  r.workload = "floor-read";
  std::vector<std::pair<int64_t, uint32_t>> streams;
  FILE *in = std::fopen(mapFile, "r");
  if (in == nullptr)
    die("cannot read", mapFile);
  long long offset = 0;
  unsigned size = 0;
  uint32_t largest = 0;
  while (std::fscanf(in, "%lld %u", &offset, &size) == 2) {
    streams.emplace_back(offset, size);
    largest = size > largest ? size : largest;
  }
  std::fclose(in);
  std::vector<unsigned char> buffer(largest + 1);
  const double t0 = now();
  int fd = ::open(file, O_RDONLY);
  if (fd < 0)
    die("cannot open", file);
  for (const auto &s : streams) {
    const ssize_t n = ::pread(fd, buffer.data(), s.second, static_cast<off_t>(s.first));
    if (n != static_cast<ssize_t>(s.second))
      die("a stream read short", file);
    if (gOptions.check)
      r.check += crcUpdate(0, buffer.data(), s.second);
    ++r.syscalls;
    r.bytes += s.second;
    ++r.items;
  }
  ::close(fd);
  r.seconds = now() - t0;
  return r;
}

// ---- smoke: every workload once at a small size, results checked ------------------------------

void expect(bool ok, const char *what) {
  if (!ok)
    die("smoke check failed", what);
}

int smoke(const std::string &dir) {
  gOptions.check = true;
  const std::string r1 = dir + "/smoke_r1.cfb", r2 = dir + "/smoke_r2.cfb",
                    w3 = dir + "/smoke_w3.cfb", r4 = dir + "/smoke_r4.cfb",
                    pic = dir + "/smoke_r4.pic";
  const uint64_t big = 3u * 1024 * 1024 + 777; // large enough for a DIFAT-free multi-sector FAT
  Result w = writeOneStream(r1.c_str(), big);
  w.workload = "w1";
  print(w);
  Result r = readAll(r1.c_str(), "r1");
  print(r);
  expect(r.bytes == big && r.items == 1 && r.check == w.check, "r1 reads back what w1 wrote");

  w = writeSmallStreams(r2.c_str(), 500, 20, 0);
  w.workload = "w2";
  print(w);
  r = readAll(r2.c_str(), "r2");
  print(r);
  expect(r.bytes == w.bytes && r.items == 500 && r.check == w.check, "r2 reads back w2");
  const std::string map = dir + "/smoke_r2.map";
  floorMap(r2.c_str(), map.c_str());
  Result f = floorRead(r2.c_str(), map.c_str());
  print(f);
  expect(f.bytes == w.bytes && f.items == 500 && f.check == w.check,
         "the pread floor reads r2's streams where the map says");
  Result l = listTree(r2.c_str());
  print(l);
  expect(l.items == 520 && l.bytes == w.bytes, "r3 lists 500 streams in 20 storages");

  w = writeSmallStreams(w3.c_str(), 500, 1, 64);
  w.workload = "w3";
  print(w);
  l = listTree(w3.c_str());
  expect(l.items == 501 && l.bytes == 500 * 64, "r3 lists w3's 500 entries in one storage");

  const uint64_t picture = 200000;
  writePictureDocument(r4.c_str(), picture);
  r = extractPicture(r4.c_str(), pic.c_str());
  print(r);
  std::vector<unsigned char> expected(kRun);
  uint32_t crc = 0;
  fillPattern(expected.data(), kRun, 3, 0);
  for (uint64_t done = 0; done < picture;) {
    size_t n = picture - done < kRun ? static_cast<size_t>(picture - done) : kRun;
    crc = crcUpdate(crc, expected.data(), n);
    done += n;
  }
  expect(r.bytes == picture && r.check == crc, "r4 extracts the picture data");

  std::vector<const char *> files(4, r2.c_str());
  Result p = parallelRead(files);
  print(p);
  // w still holds w3's figures; r2's are in its file.
  const Result one = readAll(r2.c_str(), "r2");
  expect(p.items == 4 * 500 && p.bytes == 4 * one.bytes &&
             p.check == static_cast<uint32_t>(4 * one.check),
         "p1 reads every stream on 4 threads");

  // The 64-bit path reads what the 22 slots read, and a version 4 file of its own writer.
  const Result legacy = readAll(r1.c_str(), "r1");
  r = readAll64(r1.c_str(), "r1");
  print(r);
  expect(r.bytes == big && r.items == 1 && r.check == legacy.check,
         "r1 through the 64-bit path reads what the 22 slots read");
  const std::string r5 = dir + "/smoke_r5.cfb";
  w = writeLarge(r5.c_str(), big, 8);
  print(w);
  r = readAll64(r5.c_str(), "r5");
  print(r);
  expect(r.bytes == w.bytes && r.items == 9 && r.check == w.check, "r5 reads back gen-r5");
  std::remove(r5.c_str());

  Result lr = limitRead(r1.c_str());
  Result lw = limitWrite((dir + "/smoke_limit.bin").c_str(), big);
  print(lr);
  print(lw);
  expect(lr.bytes > big && lw.bytes == big, "limits move the bytes");
  for (const std::string &file : {r1, r2, w3, r4, pic, map, dir + "/smoke_limit.bin"})
    std::remove(file.c_str());
  std::printf("smoke: ok\n");
  return 0;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: lmolefio_bench [--check] [--window BYTES] COMMAND ARGS\n"
               "  gen-r1 FILE [BYTES] | gen-r2 FILE [N] [STORAGES] | gen-w3 FILE [N] |\n"
               "  gen-r4 FILE [BYTES] | r1 FILE | r2 FILE | r3 FILE | r4 FILE OUT |\n"
               "  w1 OUT [BYTES] | w2 OUT [N] [STORAGES] | w3 OUT [N] | w5 OUT [BYTES] [N] |\n"
               "  p1 FILE... | limit-read FILE | limit-write OUT BYTES | floor-map FILE MAP |\n"
               "  floor-read FILE MAP | gen-r5 FILE [BYTES] [N] | r5 FILE | smoke DIR\n"
               "  (--ext: r1 and r2 through the 64-bit path, --piece BYTES)\n");
  std::exit(2);
}

} // namespace

int main(int argc, char **argv) {
  GetOLEInterface(&gOle);
  std::memset(&gExt, 0, sizeof gExt);
  GetOLEExtInterface(&gExt, sizeof gExt);
  initCrc();
  int a = 1;
  for (; a < argc && std::strncmp(argv[a], "--", 2) == 0; ++a) {
    if (std::strcmp(argv[a], "--check") == 0)
      gOptions.check = true;
    else if (std::strcmp(argv[a], "--memory") == 0)
      gOptions.memory = true;
    else if (std::strcmp(argv[a], "--flags") == 0 && a + 1 < argc)
      gOptions.writerFlags = static_cast<int32_t>(parseCount(argv[++a], 1));
    else if (std::strcmp(argv[a], "--ext") == 0)
      gOptions.ext = true;
    else if (std::strcmp(argv[a], "--piece") == 0 && a + 1 < argc)
      gOptions.piece = static_cast<size_t>(parseCount(argv[++a], 1));
    else if (std::strcmp(argv[a], "--window") == 0 && a + 1 < argc)
      gOptions.window = static_cast<uint32_t>(parseCount(argv[++a], 0));
    else
      usage();
  }
  if (a >= argc)
    usage();
  const std::string cmd = argv[a];
  const int n = argc - a - 1;
  char **arg = argv + a + 1;
  auto opt = [&](int i) -> const char * { return i < n ? arg[i] : nullptr; };
  const uint64_t kBig = 256u * 1024 * 1024, kPicture = 30u * 1000 * 1000;
  if (n < 1)
    usage();
  if (gOptions.memory && (cmd == "r1" || cmd == "r2" || cmd == "r3" || cmd == "r4")) {
    FILE *f = std::fopen(arg[0], "rb");
    if (f == nullptr)
      die("cannot read", arg[0]);
    std::vector<unsigned char> all;
    unsigned char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0)
      all.insert(all.end(), chunk, chunk + got);
    std::fclose(f);
    gOptions.memoryPath = arg[0];
    gOptions.memoryIo = oleHostMemIoNew(all.data(), all.size());
    if (gOptions.memoryIo == nullptr || gOptions.memoryIo->open(gOptions.memoryIo) == 0)
      die("no memory for", arg[0]);
  }
  Result r;
  if (cmd == "gen-r1" || cmd == "w1") {
    r = writeOneStream(arg[0], parseCount(opt(1), kBig));
    r.workload = "w1";
  } else if (cmd == "gen-r2" || cmd == "w2") {
    r = writeSmallStreams(arg[0], static_cast<uint32_t>(parseCount(opt(1), 20000)),
                          static_cast<uint32_t>(parseCount(opt(2), 20)), 0);
    r.workload = "w2";
  } else if (cmd == "gen-w3" || cmd == "w3") {
    r = writeSmallStreams(arg[0], static_cast<uint32_t>(parseCount(opt(1), 20000)), 1, 64);
    r.workload = "w3";
  } else if (cmd == "w5") {
    r = writeVersion4(arg[0], parseCount(opt(1), uint64_t{4} << 30),
                      static_cast<uint32_t>(parseCount(opt(2), 8)));
    r.workload = "w5";
  } else if (cmd == "gen-r4") {
    r = writePictureDocument(arg[0], parseCount(opt(1), kPicture));
    r.workload = "gen-r4";
  } else if ((cmd == "r1" || cmd == "r2") && gOptions.ext) {
    r = readAll64(arg[0], cmd.c_str());
  } else if (cmd == "r1" || cmd == "r2") {
    r = readAll(arg[0], cmd.c_str());
  } else if (cmd == "gen-r5") {
    r = writeLarge(arg[0], parseCount(opt(1), uint64_t{4} << 30),
                   static_cast<uint32_t>(parseCount(opt(2), 8)));
  } else if (cmd == "r5") {
    r = readAll64(arg[0], "r5");
  } else if (cmd == "r3") {
    r = listTree(arg[0]);
  } else if (cmd == "r4" && n >= 2) {
    r = extractPicture(arg[0], arg[1]);
  } else if (cmd == "p1") {
    r = parallelRead(std::vector<const char *>(arg, arg + n));
  } else if (cmd == "limit-read") {
    r = limitRead(arg[0]);
  } else if (cmd == "limit-write" && n >= 2) {
    r = limitWrite(arg[0], parseCount(arg[1], 0));
  } else if (cmd == "floor-map" && n >= 2) {
    floorMap(arg[0], arg[1]);
    return 0;
  } else if (cmd == "floor-read" && n >= 2) {
    r = floorRead(arg[0], arg[1]);
  } else if (cmd == "smoke") {
    return smoke(arg[0]);
  } else {
    usage();
  }
  print(r);
  return 0;
}
