// libFuzzer entry: changes in place decoded from the bytes, checked against a model.
#include "drivers.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string failure = olefuzz::exerciseUpdate(data, size);
  if (!failure.empty()) {
    std::fprintf(stderr, "fuzz_update: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
