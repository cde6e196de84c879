// U2's rewrite side: the same 1,000 streams the in-place side adds, in one verified rewrite of
// the file (olefio's, as put --rewrite and rm --rewrite run it), so that both sides make the
// same change.
//
//   update_rewrite FILE COUNT
#include "change.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace olefio {

int fail(const std::string &what, const std::string &why) {
  std::fprintf(stderr, "update_rewrite: %s: %s\n", what.c_str(), why.c_str());
  return kExitFailure;
}

int usage(const std::string &command, const std::string &why) {
  std::fprintf(stderr, "update_rewrite %s: %s\n", command.c_str(), why.c_str());
  return kExitUsage;
}

int finishOutput(int status) {
  return std::fflush(stdout) != 0 ? kExitFailure : status;
}

} // namespace olefio

namespace {

// The bytes update_bench's in-place side writes for stream i.
void fill(std::vector<unsigned char> &b, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 1;
  for (auto &c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<unsigned char>(x >> 16);
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: update_rewrite FILE COUNT\n");
    return olefio::kExitUsage;
  }
  const uint32_t count = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  std::vector<olefio::StreamBytes> streams(count);
  for (uint32_t i = 0; i < count; ++i) {
    const std::string name = "n" + std::to_string(i);
    streams[i].path.push_back(lmolefio::units(name.begin(), name.end()));
    streams[i].bytes.resize(64 + (i * 53) % 937);
    fill(streams[i].bytes, 100000 + i);
  }
  olefio::Args args;
  args.command = "put";
  args.flags.insert("--rewrite");
  return olefio::changeStreams(args, argv[1], streams);
}
