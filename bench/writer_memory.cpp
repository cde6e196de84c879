// Peak memory of the writer for one large stream: the host heap behind the host layer's context
// and pools is counted, and the file goes to an I/O object that only counts bytes.
//
//   writer_memory [MEGABYTES [PIECE_BYTES]]   (defaults: 256 MB in 64 KiB pieces)
//
// Prints the data size, the peak heap bytes the library held, the ratio to the data and the
// process's peak resident set. Exit status 0 when the file was written completely.
#include "lmolefio.h"
#include "lmolefio_host.h"

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A heap that remembers each block's size so that live and peak bytes are exact.
struct CountingHeap {
  OLEAllocator record;
  uint64_t live = 0;
  uint64_t peak = 0;
};

CountingHeap *heapOf(OLEAllocator *a) {
  return reinterpret_cast<CountingHeap *>(a);
}

void account(CountingHeap *h, int64_t delta) {
  h->live = static_cast<uint64_t>(static_cast<int64_t>(h->live) + delta);
  if (h->live > h->peak)
    h->peak = h->live;
}

void *OLE_CALL heapAlloc(OLEAllocator *self, uint32_t size) {
  uint64_t *p = static_cast<uint64_t *>(std::malloc(size + 16u));
  if (p == nullptr)
    return nullptr;
  p[0] = size;
  account(heapOf(self), size);
  return p + 2;
}

int32_t OLE_CALL heapFree(OLEAllocator *self, void *block) {
  if (block == nullptr)
    return 1;
  uint64_t *p = static_cast<uint64_t *>(block) - 2;
  account(heapOf(self), -static_cast<int64_t>(p[0]));
  std::free(p);
  return 1;
}

void *OLE_CALL heapRealloc(OLEAllocator *self, void *block, uint32_t size) {
  if (block == nullptr)
    return heapAlloc(self, size);
  uint64_t *old = static_cast<uint64_t *>(block) - 2;
  uint64_t oldSize = old[0];
  uint64_t *p = static_cast<uint64_t *>(std::realloc(old, size + 16u));
  if (p == nullptr)
    return nullptr;
  p[0] = size;
  account(heapOf(self), static_cast<int64_t>(size) - static_cast<int64_t>(oldSize));
  return p + 2;
}

// The output: counts bytes and writes, keeps nothing.
struct Sink {
  OLEIoObject io;
  int64_t bytes = 0;
  int64_t writes = 0;
};

Sink *sinkOf(OLEIoObject *io) {
  return reinterpret_cast<Sink *>(io);
}
int32_t OLE_CALL sinkOpen(OLEIoObject *) {
  return 1;
}
int32_t OLE_CALL sinkWrite(OLEIoObject *self, const void *, int32_t length) {
  sinkOf(self)->bytes += length;
  sinkOf(self)->writes += 1;
  return 1;
}
int32_t OLE_CALL sinkTell(OLEIoObject *self) {
  return static_cast<int32_t>(sinkOf(self)->bytes);
}
int32_t OLE_CALL sinkClose(OLEIoObject *) {
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 256;
  const long piece = argc > 2 ? std::atol(argv[2]) : 65536;
  if (megabytes <= 0 || megabytes > 2000 || piece <= 0 || piece > (1L << 30)) {
    std::fprintf(stderr, "usage: writer_memory [MEGABYTES [PIECE_BYTES]]\n");
    return 2;
  }
  const int64_t total = static_cast<int64_t>(megabytes) << 20;

  CountingHeap heap;
  std::memset(&heap.record, 0, sizeof heap.record);
  heap.record.alloc = heapAlloc;
  heap.record.free = heapFree;
  heap.record.realloc = heapRealloc;
  OLEHostContext *host = oleHostContextNewWith(&heap.record);
  if (host == nullptr)
    return 1;
  const uint64_t baseline = heap.live;

  Sink sink;
  std::memset(&sink.io, 0, sizeof sink.io);
  sink.io.open = sinkOpen;
  sink.io.write = sinkWrite;
  sink.io.tell = sinkTell;
  sink.io.close = sinkClose;

  OLEInterface api;
  GetOLEInterface(&api);
  std::vector<uint8_t> data(static_cast<size_t>(piece));
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 131 + 7);

  OLEDocument *doc = api.pOLEopenWriter(&sink.io, host, OLE_WRITER_CREATE);
  int ok = doc != nullptr && api.iOLEopenEntry(doc, "WordDocument", 2, 1) == 0;
  for (int64_t done = 0; ok && done < total; done += piece) {
    const int64_t n = total - done < piece ? total - done : piece;
    ok = api.iOLEwrite(doc, data.data(), static_cast<int32_t>(n)) == 0;
  }
  const int closed = doc != nullptr ? api.iOLEclose(doc) : 0;
  ok = ok && closed == 1;

  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const double peak = static_cast<double>(heap.peak - baseline);
  std::printf("data bytes           %lld\n", static_cast<long long>(total));
  std::printf("file bytes           %lld in %lld writes\n", static_cast<long long>(sink.bytes),
              static_cast<long long>(sink.writes));
  std::printf("peak heap (library)  %.0f bytes = data + %.2f MiB (%.4f x data)\n", peak,
              (peak - static_cast<double>(total)) / (1024.0 * 1024.0),
              peak / static_cast<double>(total));
  std::printf("bound 1.1 x data + 8 MiB = %.0f bytes: %s\n",
              1.1 * static_cast<double>(total) + 8.0 * 1024 * 1024,
              peak <= 1.1 * static_cast<double>(total) + 8.0 * 1024 * 1024 ? "within" : "EXCEEDED");
  std::printf("peak resident set    %ld KiB\n", usage.ru_maxrss);
  std::printf("heap left after close %llu bytes\n",
              static_cast<unsigned long long>(heap.live - baseline));
  oleHostContextDelete(host);
  return ok ? 0 : 1;
}
