// Writes the interop scenarios through the interface table, and prints what they hold.
//
//   interop_write write NAME FILE [FLAGS]  writes scenario NAME to FILE through the writer entry
//                                   points, with the writer's flags (default 1)
//   interop_write expect NAME       the canonical listing the scenario must read back as
//   interop_write describe NAME     "type path size seed header" per entry, in creation order,
//                                   path canonical, for writers outside this program
//   interop_write names             the scenario names
#include "lmolefio.h"
#include "lmolefio_host.h"
#include "scenarios.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: interop_write write NAME FILE [FLAGS] | expect NAME | describe NAME | "
               "names\n");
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
  OLEDocument *doc = api.pOLEopenWriter(io, host, flags);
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
