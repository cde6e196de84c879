// libFuzzer entry: any bytes mapped and recovered as a compound file.
#include "drivers.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string failure = olefuzz::exerciseMap(data, size);
  if (!failure.empty()) {
    std::fprintf(stderr, "fuzz_map: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
