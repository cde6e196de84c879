// libFuzzer entry: any bytes opened as a compound file and used as a host would.
#include "drivers.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string failure = olefuzz::exerciseRead(data, size);
  if (!failure.empty()) {
    std::fprintf(stderr, "fuzz_read: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
