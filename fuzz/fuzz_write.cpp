// libFuzzer entry: writer operations decoded from the bytes, the file read back against a model.
#include "drivers.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string failure = olefuzz::exerciseWrite(data, size);
  if (!failure.empty()) {
    std::fprintf(stderr, "fuzz_write: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
