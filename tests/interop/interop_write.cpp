// Writes the interop scenarios through the interface table, and prints what they hold.
//
//   interop_write write NAME FILE [FLAGS]  writes scenario NAME to FILE through the writer entry
//                                   points, with the writer's flags (default 1); with
//                                   OLE_WRITER_VERSION4 through the extended table's writer
//   interop_write large KIND FILE   a version 4 file past 2 GiB (KIND 2g) or with a stream past
//                                   4 GiB (4g), written through over a sparse 64-bit object; the
//                                   streams' bytes are described by large_pattern below
//   interop_write expect NAME       the canonical listing the scenario must read back as
//   interop_write describe NAME     "type path size seed header" per entry, in creation order,
//                                   path canonical, for writers outside this program
//   interop_write names             the scenario names
#include "lmolefio.h"
#include "lmolefio_ext.h"
#include "lmolefio_host.h"
#include "scenarios.h"
#include "support/io64.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: interop_write write NAME FILE [FLAGS] | large 2g|4g FILE | expect NAME | "
               "describe NAME | names\n");
  return 2;
}

int writeScenario(const std::vector<interop::Entry> &entries, const char *file, int32_t flags) {
  OLEInterface api;
  GetOLEInterface(&api);
  OLEHostContext *host = oleHostContextNew();
  OLEIoObject *io = oleHostFileIoNew(file, OLE_HOST_WRITE, 0);
  if (host == nullptr || io == nullptr) {
    std::fprintf(stderr, "interop_write: no host objects for %s\n", file);
    return 1;
  }
  OLEExtInterface ext{};
  GetOLEExtInterface(&ext, sizeof ext);
  OLEDocument *doc = (flags & OLE_WRITER_VERSION4) != 0 ? ext.pOLEextOpenWriter(io, host, flags)
                                                        : api.pOLEopenWriter(io, host, flags);
  if (doc == nullptr) {
    std::fprintf(stderr, "interop_write: pOLEopenWriter failed for %s\n", file);
    return 1;
  }
  int failures = 0;
  // Appends in pieces of changing sizes, so that blocks fill across calls.
  static const uint32_t pieces[] = {1, 511, 4096, 100, 65536, 3000};
  std::vector<uint8_t> buffer(65536);
  for (const interop::Entry &e : entries) {
    const int32_t rc = api.iOLEopenEntry(doc, e.path.c_str(), e.type, OLE_ENTRY_CREATE);
    if (rc != 0) {
      std::fprintf(stderr, "interop_write: iOLEopenEntry(%s) gave %d\n",
                   interop::canonicalPath(e.path).c_str(), rc);
      ++failures;
      continue;
    }
    uint64_t at = 0;
    for (size_t k = 0; at < e.size; ++k) {
      const uint32_t want = pieces[k % (sizeof pieces / sizeof pieces[0])];
      const size_t n = static_cast<size_t>(e.size - at < want ? e.size - at : want);
      interop::fillBytes(e, at, buffer.data(), n);
      const int32_t wrc = api.iOLEwrite(doc, buffer.data(), static_cast<int32_t>(n));
      if (wrc != 0) {
        std::fprintf(stderr, "interop_write: iOLEwrite(%s) gave %d\n",
                     interop::canonicalPath(e.path).c_str(), wrc);
        ++failures;
        break;
      }
      at += n;
    }
  }
  if (api.iOLEclose(doc) != 1) {
    std::fprintf(stderr, "interop_write: iOLEclose reported a failed commit for %s\n", file);
    ++failures;
  }
  oleHostFileIoDelete(io);
  oleHostContextDelete(host);
  return failures == 0 ? 0 : 1;
}

// The large files: every 4096-byte block of a stream is zero but the marked ones (the first two,
// the two on either side of each 2^31 and 2^32 bytes, the last), which hold the scenarios' pattern
// seeded with the block's number. A reader that wraps an offset reads a wrong block there.
bool markedBlock(uint64_t block, uint64_t blocks) {
  const uint64_t g2 = (uint64_t{1} << 31) / 4096, g4 = (uint64_t{1} << 32) / 4096;
  return block < 2 || block + 1 == g2 || block == g2 || block + 1 == g4 || block == g4 ||
         block + 1 == blocks;
}

void largeBlock(uint64_t block, uint64_t blocks, uint8_t *out) {
  if (!markedBlock(block, blocks)) {
    std::memset(out, 0, 4096);
    return;
  }
  for (uint64_t i = 0; i < 4096; ++i)
    out[i] = interop::patternByte(i, static_cast<uint32_t>(block));
}

int writeLarge(const std::string &kind, const char *file) {
  struct Stream {
    const char *name;
    uint64_t size;
  };
  static const Stream k2g[] = {{"Small", 100}, {"Big", 2684367000u}, {"After", 5000}};
  static const Stream k4g[] = {
      {"Small", 100}, {"Big", (uint64_t{1} << 32) + 5000}, {"After", 70000}};
  if (kind != "2g" && kind != "4g")
    return usage();
  const Stream *streams = kind == "2g" ? k2g : k4g;
  OLEInterface api;
  GetOLEInterface(&api);
  OLEExtInterface ext{};
  GetOLEExtInterface(&ext, sizeof ext);
  const int fd = open(file, O_RDWR | O_CREAT | O_TRUNC, 0644);
  OLEHostContext *host = oleHostContextNew();
  if (fd < 0 || host == nullptr) {
    std::fprintf(stderr, "interop_write: cannot create %s\n", file);
    return 1;
  }
  int failures = 0;
  {
    olet::SparseFileIo64 io(fd);
    OLEDocument *doc = ext.pOLEextOpenWriter64(
        io.io(), host, OLE_WRITER_CREATE | OLE_WRITER_VERSION4 | OLE_WRITER_WRITE_THROUGH);
    if (doc == nullptr) {
      std::fprintf(stderr, "interop_write: pOLEextOpenWriter64 failed for %s\n", file);
      return 1;
    }
    std::vector<uint8_t> buffer(1 << 20);
    for (int k = 0; k < 3; ++k) {
      const Stream &s = streams[k];
      if (api.iOLEopenEntry(doc, s.name, OLE_TYPE_STREAM, OLE_ENTRY_CREATE) != 0) {
        ++failures;
        continue;
      }
      const uint64_t blocks = (s.size + 4095) / 4096;
      for (uint64_t at = 0; at < s.size && failures == 0; at += buffer.size()) {
        const uint64_t n = s.size - at < buffer.size() ? s.size - at : buffer.size();
        for (uint64_t b = 0; b * 4096 < n; ++b)
          largeBlock(at / 4096 + b, blocks, buffer.data() + b * 4096);
        const int32_t rc = api.iOLEwrite(doc, buffer.data(), static_cast<int32_t>(n));
        if (rc != 0) {
          std::fprintf(stderr, "interop_write: iOLEwrite(%s) at %llu gave %d\n", s.name,
                       static_cast<unsigned long long>(at), rc);
          ++failures;
        }
      }
    }
    if (api.iOLEclose(doc) != 1) {
      std::fprintf(stderr, "interop_write: iOLEclose reported a failed commit for %s\n", file);
      ++failures;
    }
    if (!io.finish())
      ++failures;
  }
  close(fd);
  oleHostContextDelete(host);
  return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    return usage();
  }
  const std::string mode = argv[1];
  if (mode == "names") {
    for (const std::string &name : interop::scenarioNames()) {
      std::printf("%s\n", name.c_str());
    }
    return 0;
  }
  if (argc < 3) {
    return usage();
  }
  if (mode == "large" && argc == 4)
    return writeLarge(argv[2], argv[3]);
  bool ok = false;
  const std::vector<interop::Entry> entries = interop::scenario(argv[2], ok);
  if (!ok) {
    std::fprintf(stderr, "interop_write: no scenario %s\n", argv[2]);
    return 2;
  }
  if (mode == "write" && (argc == 4 || argc == 5)) {
    const int32_t flags =
        argc == 5 ? static_cast<int32_t>(std::strtol(argv[4], nullptr, 0)) : OLE_WRITER_CREATE;
    return writeScenario(entries, argv[3], flags);
  }
  if (mode == "expect" && argc == 3) {
    for (const interop::Entry &e : entries) {
      std::printf("%s\n", interop::expectedLine(e).c_str());
    }
    return 0;
  }
  if (mode == "describe" && argc == 3) {
    for (const interop::Entry &e : entries) {
      std::printf("%s %s %u %u %u\n", e.type == interop::kStorage ? "storage" : "stream",
                  interop::canonicalPath(e.path).c_str(), e.size, e.seed, e.header);
    }
    return 0;
  }
  return usage();
}
