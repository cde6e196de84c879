// libFuzzer entry: any bytes read as a property set stream, and rewritten.
#include "drivers.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string failure = olefuzz::exerciseProps(data, size);
  if (!failure.empty()) {
    std::fprintf(stderr, "fuzz_props: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
