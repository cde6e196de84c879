// The benchmark workloads through Windows structured storage (run under Wine), timed inside the
// process; prints one JSON line in lmolefio_bench's format. Paths are Unix paths (Wine's Z:).
//
//   wine wine_peer.exe [--check] r1|r2|r3 FILE | r4 FILE OUT | w1 OUT [BYTES] |
//                      w2 OUT [N] [STORAGES] | w3 OUT [N]
#include <objbase.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs one named workload through the COM storage interfaces and measures it from opening or
// creating the root storage to its release. Reading recurses through the enumerated elements, and
// writing prepares its data before the clock starts. The branches of main share the counters and
// one 64 KiB buffer, and the printf at the end reports what they left there. Each failed HRESULT
// that is tested goes to a helper that exits, so later code can use the returned interface
// pointers without testing them again.
bool check = false;
uint32_t crcTable[256];
uint64_t bytes = 0, items = 0;
uint32_t sum = 0;
// Serves as the read target in walk and r4, and as the pattern source in w1. Recursion can share
// it because each piece is used up before the next Read.
std::vector<unsigned char> buffer(65536);

void initCrc() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    crcTable[i] = c;
  }
}

// The inversions at both ends let one call continue from the result of the last; 0 starts a new
// stream.
uint32_t crcUpdate(uint32_t crc, const unsigned char *p, size_t n) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i)
    crc = crcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Ticks divided by ticks per second. Only the difference between two calls has meaning.
double now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

// Callers reporting a failed Win32 call pass 0, so the printed code is then 0x00000000 and only
// the text identifies the step.
void fail(const char *what, HRESULT hr) {
  std::fprintf(stderr, "wine_peer: %s: 0x%08lx\n", what, static_cast<unsigned long>(hr));
  std::exit(1);
}

// A Unix path as Wine's Z: drive sees it, in UTF-16.
std::wstring winPath(const char *unixPath) {
  // "/tmp/a.cfb" becomes "Z:\tmp\a.cfb". Each char is widened on its own without decoding, which
  // gives correct UTF-16 for ASCII paths.
  std::string p = std::string("Z:") + unixPath;
  for (char &c : p)
    if (c == '/')
      c = '\\';
  return std::wstring(p.begin(), p.end());
}

void fillPattern(unsigned char *p, size_t n, uint32_t index) {
  for (size_t j = 0; j < n; ++j)
    p[j] = static_cast<unsigned char>(j * 131u + index * 7u + (j >> 9));
}

// The multiplication wraps at 32 bits, then the shift and remainder give 0 to 2900, so sizes run
// from 100 to 3000.
uint32_t smallSize(uint32_t i) {
  return 100 + (i * 2654435761u >> 8) % 2901;
}

// Child storages and streams can be opened only with exclusive sharing, so one set of flags serves
// the root and everything below it. STGM_CREATE replaces an existing file.
const DWORD kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
const DWORD kWrite = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

void walk(IStorage *storage, bool list) {
  IEnumSTATSTG *en = nullptr;
  HRESULT hr = storage->EnumElements(0, nullptr, 0, &en);
  if (FAILED(hr))
    fail("EnumElements", hr);
  STATSTG st;
  // Next returns S_FALSE once no element is left, which ends the loop.
  while (en->Next(1, &st, nullptr) == S_OK) {
    if (st.type == STGTY_STORAGE) {
      if (list)
        ++items;
      IStorage *sub = nullptr;
      hr = storage->OpenStorage(st.pwcsName, nullptr, kRead, nullptr, 0, &sub);
      if (FAILED(hr))
        fail("OpenStorage", hr);
      walk(sub, list);
      sub->Release();
    } else if (st.type == STGTY_STREAM) {
      ++items;
      // The enumerator already supplies the size, so listing adds it up without opening the
      // stream.
      if (list) {
        bytes += st.cbSize.QuadPart;
      } else {
        IStream *s = nullptr;
        hr = storage->OpenStream(st.pwcsName, nullptr, kRead, 0, &s);
        if (FAILED(hr))
          fail("OpenStream", hr);
        uint32_t crc = 0;
        // Reads until a call delivers no bytes. A short last piece is not a failure, so got, not
        // the buffer size, sets how much is summed and counted.
        for (;;) {
          ULONG got = 0;
          hr = s->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &got);
          if (FAILED(hr))
            fail("Read", hr);
          if (got == 0)
            break;
          if (check)
            crc = crcUpdate(crc, buffer.data(), got);
          bytes += got;
        }
        // The sum wraps at 32 bits and does not depend on enumeration order.
        sum += crc;
        s->Release();
      }
    }
    // The enumerator allocates the name and the caller must free it, here after the open calls
    // that need it.
    CoTaskMemFree(st.pwcsName);
  }
  en->Release();
}

// The caller owns the returned reference and must release it.
IStream *newStream(IStorage *storage, const wchar_t *name) {
  IStream *s = nullptr;
  HRESULT hr = storage->CreateStream(name, kWrite, 0, 0, &s);
  if (FAILED(hr))
    fail("CreateStream", hr);
  return s;
}

void put(IStream *s, const unsigned char *data, size_t n) {
  ULONG done = 0;
  HRESULT hr = s->Write(data, static_cast<ULONG>(n), &done);
  // A short write is fatal even when the HRESULT reports success.
  if (FAILED(hr) || done != n)
    fail("Write", hr);
}

} // namespace

int main(int argc, char **argv) {
  int a = 1;
  if (a < argc && std::strcmp(argv[a], "--check") == 0) {
    check = true;
    ++a;
  }
  if (argc - a < 2) {
    std::fprintf(stderr, "usage: wine_peer [--check] WORKLOAD FILE ...\n");
    return 2;
  }
  const std::string workload = argv[a];
  const std::wstring path = winPath(argv[a + 1]);
  const char *extra1 = argc - a > 2 ? argv[a + 2] : nullptr;
  const char *extra2 = argc - a > 3 ? argv[a + 3] : nullptr;
  initCrc();
  CoInitialize(nullptr);
  double t0 = 0, t1 = 0;
  HRESULT hr;
  if (workload == "r1" || workload == "r2" || workload == "r3") {
    t0 = now();
    IStorage *root = nullptr;
    hr = StgOpenStorage(path.c_str(), nullptr, kRead, nullptr, 0, &root);
    if (FAILED(hr))
      fail("StgOpenStorage", hr);
    walk(root, workload == "r3");
    root->Release();
    t1 = now();
  } else if (workload == "r4" && extra1 != nullptr) {
    t0 = now();
    IStorage *root = nullptr, *obj = nullptr;
    IStream *meta = nullptr;
    hr = StgOpenStorage(path.c_str(), nullptr, kRead, nullptr, 0, &root);
    // Evaluation stops at the first failure, so a null root or obj is never used, and hr keeps the
    // code of the step that failed.
    if (FAILED(hr) || FAILED(hr = root->OpenStorage(L"_1", nullptr, kRead, nullptr, 0, &obj)) ||
        FAILED(hr = obj->OpenStream(L"\x03META", nullptr, kRead, 0, &meta)))
      fail("open META", hr);
    unsigned char h[2];
    ULONG got = 0;
    LARGE_INTEGER to;
    if (FAILED(hr = meta->Read(h, 2, &got)) || got != 2)
      fail("META header", hr);
    // The header is a little-endian offset from the start of the stream: bytes 2 and 1 give 258.
    // Copying starts there.
    to.QuadPart = h[0] + 256 * h[1];
    if (FAILED(hr = meta->Seek(to, STREAM_SEEK_SET, nullptr)))
      fail("Seek", hr);
    HANDLE f = CreateFileW(winPath(extra1).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
      fail("CreateFile", 0);
    uint32_t crc = 0;
    for (;;) {
      if (FAILED(hr = meta->Read(buffer.data(), 10240, &got)))
        fail("Read", hr);
      if (got == 0)
        break;
      // This local hides the put helper inside the loop; it receives the count WriteFile reports.
      DWORD put = 0;
      if (!WriteFile(f, buffer.data(), got, &put, nullptr) || put != got)
        fail("WriteFile", 0);
      if (check)
        crc = crcUpdate(crc, buffer.data(), got);
      bytes += got;
    }
    CloseHandle(f);
    sum = crc;
    items = 1;
    // References are dropped from the stream up to the root, and this is part of the measured
    // time.
    meta->Release();
    obj->Release();
    root->Release();
    t1 = now();
  } else if (workload == "w1") {
    const uint64_t total = extra1 != nullptr ? std::strtoull(extra1, nullptr, 10) : 256u << 20;
    fillPattern(buffer.data(), buffer.size(), 0);
    t0 = now();
    IStorage *root = nullptr;
    if (FAILED(hr = StgCreateDocfile(path.c_str(), kWrite, 0, &root)))
      fail("StgCreateDocfile", hr);
    IStream *s = newStream(root, L"Data");
    uint32_t crc = 0;
    for (uint64_t done = 0; done < total;) {
      // The last piece is cut to fit: 150000 bytes go out as 65536, 65536 and 18928, each from the
      // start of buffer.
      size_t n = total - done < buffer.size() ? static_cast<size_t>(total - done) : buffer.size();
      put(s, buffer.data(), n);
      if (check)
        crc = crcUpdate(crc, buffer.data(), n);
      done += n;
    }
    s->Release();
    // kWrite does not ask for transacted mode, so Commit has no pending changes to apply and
    // serves to flush buffered data before the release.
    root->Commit(STGC_DEFAULT);
    root->Release();
    t1 = now();
    bytes = total;
    items = 1;
    sum = crc;
  } else if (workload == "w2" || workload == "w3") {
    const bool w3 = workload == "w3";
    const uint32_t n = extra1 != nullptr ? std::strtoul(extra1, nullptr, 10) : 20000;
    const uint32_t storages = w3 ? 1 : (extra2 != nullptr ? std::strtoul(extra2, nullptr, 10) : 20);
    // Entry i is the start of stream i and entry i + 1 its end, so n + 1 entries are needed and
    // the last one is the total size.
    std::vector<uint64_t> at(n + 1, 0);
    for (uint32_t i = 0; i < n; ++i)
      at[i + 1] = at[i] + (w3 ? 64 : smallSize(i));
    std::vector<unsigned char> data(at[n] + 1);
    // Index i + 1 gives neighbouring streams different contents; stream 0 begins with byte 7.
    for (uint32_t i = 0; i < n; ++i)
      fillPattern(data.data() + at[i], at[i + 1] - at[i], i + 1);
    std::vector<IStorage *> dirs(storages);
    wchar_t name[64];
    t0 = now();
    IStorage *root = nullptr;
    if (FAILED(hr = StgCreateDocfile(path.c_str(), kWrite, 0, &root)))
      fail("StgCreateDocfile", hr);
    for (uint32_t s = 0; s < storages; ++s) {
      if (w3)
        swprintf(name, 64, L"Entries");
      else
        swprintf(name, 64, L"Storage%02u", s);
      if (FAILED(hr = root->CreateStorage(name, kWrite, 0, 0, &dirs[s])))
        fail("CreateStorage", hr);
    }
    for (uint32_t i = 0; i < n; ++i) {
      swprintf(name, 64, w3 ? L"e%06u" : L"s%06u", i);
      // The remainder spreads streams evenly over the storages, which must all exist by now. Names
      // stay unique because i never repeats.
      IStream *s = newStream(dirs[i % storages], name);
      put(s, data.data() + at[i], at[i + 1] - at[i]);
      s->Release();
      if (check)
        sum += crcUpdate(0, data.data() + at[i], at[i + 1] - at[i]);
    }
    // Every child storage is released before the root is committed and released.
    for (IStorage *d : dirs)
      d->Release();
    root->Commit(STGC_DEFAULT);
    root->Release();
    t1 = now();
    bytes = at[n];
    // Only w2 adds its storages to the count; w3 reports its streams alone.
    items = w3 ? n : n + storages;
  } else {
    std::fprintf(stderr, "wine_peer: unknown workload %s\n", workload.c_str());
    return 2;
  }
  std::printf("{\"impl\":\"wine\",\"workload\":\"%s\",\"seconds\":%.6f,\"bytes\":%llu,"
              "\"items\":%llu,\"check\":\"%08x\"}\n",
              workload.c_str(), t1 - t0, static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(items), sum);
  CoUninitialize();
  return 0;
}
