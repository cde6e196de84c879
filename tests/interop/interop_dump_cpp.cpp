// Prints the canonical listing (scenarios.h) of any compound file as the C++ interface sees it:
// File::walk for the tree, every entry found again by its names (File::find) and every stream
// read whole through Stream, half of them through IStream. A lookup that finds another entry,
// or a stream that reads short, prints an "error" line, which no expected listing has.
//
//   interop_dump_cpp FILE
#include "lmolefio.hpp"
#include "scenarios.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The 8-bit name the scenarios spell, one byte per unit; false for a unit beyond a byte.
bool bytesOf(const lmolefio::units &name, std::string *out) {
  out->clear();
  for (const char16_t unit : name) {
    if (unit > 0xFF)
      return false;
    out->push_back(static_cast<char>(unit));
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: interop_dump_cpp FILE\n");
    return 2;
  }
  try {
    const lmolefio::File file = lmolefio::File::open(argv[1]);
    // Down the current branch: the canonical path and the UTF-8 names of each depth.
    std::vector<std::string> canonical;
    std::vector<std::string> route;
    std::vector<std::string> lines;
    int streams = 0;
    for (const lmolefio::WalkEntry &item : file.walk()) {
      if (item.depth == 0)
        continue;
      const size_t depth = static_cast<size_t>(item.depth);
      std::string name;
      if (!bytesOf(item.entry.name_units, &name)) {
        lines.push_back("error " + item.path + " a name beyond 8 bits");
        continue;
      }
      canonical.resize(depth - 1);
      route.resize(depth - 1);
      const std::string path =
          (depth > 1 ? canonical.back() + "/" : std::string()) + interop::escapeName(name);
      canonical.push_back(path);
      route.push_back(item.entry.name);
      std::error_code ec;
      const lmolefio::Entry found = file.find(route, ec);
      if (ec || found.index != item.entry.index)
        lines.push_back("error " + path + " found again as another entry");
      if (item.entry.is_storage()) {
        lines.push_back(interop::storageLine(path));
        continue;
      }
      if (!item.entry.is_stream())
        continue;
      interop::Sha256 digest;
      uint64_t total = 0;
      std::vector<char> buffer(65536);
      if (++streams % 2 == 0) {
        lmolefio::IStream in(file.open_stream(item.entry));
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) ||
               in.gcount() > 0) {
          digest.update(buffer.data(), static_cast<size_t>(in.gcount()));
          total += static_cast<uint64_t>(in.gcount());
        }
        if (in.bad())
          lines.push_back("error " + path + " " + in.error().message());
      } else {
        lmolefio::Stream s = file.open_stream(item.entry);
        size_t n;
        while ((n = s.read(buffer.data(), buffer.size())) > 0) {
          digest.update(buffer.data(), n);
          total += n;
        }
      }
      if (total != item.entry.size)
        lines.push_back("error " + path + " read short");
      lines.push_back(interop::streamLine(path, total, digest.hex()));
    }
    for (const std::string &line : lines)
      std::printf("%s\n", line.c_str());
  } catch (const lmolefio::error &e) {
    std::fprintf(stderr, "interop_dump_cpp: %s\n", e.what());
    return 1;
  }
  return 0;
}
