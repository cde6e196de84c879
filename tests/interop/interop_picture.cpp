// Picture extraction (iOLEgetWordPicture) on a file of the "worddoc" scenario, whoever wrote it:
// the META data after its header goes to a file, the first 76 bytes of the PIC stream to a
// buffer, and the host finds "WordDocument" open again where it left it. Exit status 0 when every
// check passed; each failed check prints a line.
//
//   interop_picture FILE SCRATCH-FILE
#include "lmolefio.h"
#include "lmolefio_host.h"
#include "scenarios.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const std::string &what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what.c_str());
    ++failures;
  }
}

std::vector<uint8_t> bytesOf(const std::string &path) {
  bool ok = false;
  for (const interop::Entry &e : interop::scenario("worddoc", ok)) {
    if (e.path == path) {
      std::vector<uint8_t> v(e.size);
      interop::fillBytes(e, 0, v.data(), v.size());
      return v;
    }
  }
  std::printf("no entry %s in the scenario\n", path.c_str());
  ++failures;
  return {};
}

std::vector<uint8_t> readFile(const char *path) {
  std::vector<uint8_t> v;
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) {
    return v;
  }
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    v.insert(v.end(), buffer, buffer + n);
  }
  std::fclose(f);
  return v;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: interop_picture FILE SCRATCH-FILE\n");
    return 2;
  }
  const char *scratch = argv[2];
  OLEInterface api;
  GetOLEInterface(&api);
  OLEAllocator heap;
  oleHostHeapAllocatorInit(&heap);
  OLEIoObject *io = oleHostFileIoNew(argv[1], OLE_HOST_READ, 0);
  OLEDocument *doc = io != nullptr ? api.pOLEopen(io, &heap) : nullptr;
  if (doc == nullptr) {
    std::printf("FAILED: pOLEopen %s\n", argv[1]);
    oleHostFileIoDelete(io);
    return 1;
  }
  check(api.iOLEopenStream(doc, "WordDocument") == 1, "iOLEopenStream WordDocument");
  int32_t position = 1234;
  check(api.lOLEseek(doc, position, 0) == position, "seek in WordDocument");

  struct Meta {
    int32_t object;
    const char *storage;
  };
  for (const Meta &m : {Meta{123, "ObjectPool\\_123"}, Meta{456, "ObjectPool\\_456"}}) {
    const std::string tag = "object " + std::to_string(m.object);
    std::remove(scratch);
    check(api.iOLEgetWordPicture(doc, m.object, const_cast<char *>(scratch), OLE_PICTURE_META) == 1,
          tag + ": META picture extracted");
    const std::vector<uint8_t> meta = bytesOf(std::string(m.storage) + "\\\x03META");
    const size_t header = meta.size() >= 2 ? meta[0] + 256u * meta[1] : 0;
    const std::vector<uint8_t> expected(meta.begin() + static_cast<long>(header), meta.end());
    const std::vector<uint8_t> got = readFile(scratch);
    check(got == expected, tag + ": picture file holds the META data after its " +
                               std::to_string(header) + "-byte header (" +
                               std::to_string(got.size()) + " bytes, expected " +
                               std::to_string(expected.size()) + ")");
    check(api.lOLEtell(doc) == position, tag + ": WordDocument back at its position");

    uint8_t pic[76];
    std::memset(pic, 0, sizeof pic);
    check(api.iOLEgetWordPicture(doc, m.object, pic, 5) == 1, tag + ": PIC header read");
    const std::vector<uint8_t> picStream = bytesOf(std::string(m.storage) + "\\\x03PIC");
    check(picStream.size() >= 76 && std::memcmp(pic, picStream.data(), 76) == 0,
          tag + ": the first 76 bytes of PIC");
    check(api.lOLEtell(doc) == position, tag + ": WordDocument back at its position after PIC");
    position += 1000;
    check(api.lOLEseek(doc, position, 0) == position, "seek in WordDocument");
  }

  // An object that does not exist fails and leaves WordDocument where it was.
  uint8_t pic[76];
  check(api.iOLEgetWordPicture(doc, 789, pic, 5) == 0, "object 789 does not exist");
  check(api.lOLEtell(doc) == position, "WordDocument back at its position after a failure");

  // The stream reopened is WordDocument itself: its bytes from the position on are its own.
  const std::vector<uint8_t> word = bytesOf("WordDocument");
  std::vector<uint8_t> tail(word.size() - static_cast<size_t>(position));
  check(api.lOLEread(doc, tail.data(), static_cast<uint32_t>(tail.size())) ==
                static_cast<int32_t>(tail.size()) &&
            std::equal(tail.begin(), tail.end(), word.begin() + position),
        "WordDocument reads on from its position");
  api.iOLEcloseStream(doc, "WordDocument");
  api.iOLEclose(doc);
  oleHostFileIoDelete(io);
  std::remove(scratch);
  if (failures == 0) {
    std::printf("picture extraction: every check passed\n");
  }
  return failures == 0 ? 0 : 1;
}
