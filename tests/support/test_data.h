// Test data that every suite uses: repeatable byte patterns, little-endian fields of byte images,
// and scratch folders and files in the system's temporary directory.
#ifndef LMOLEFIO_TESTS_SUPPORT_TEST_DATA_H
#define LMOLEFIO_TESTS_SUPPORT_TEST_DATA_H

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

namespace olet {

// n bytes of a repeatable pattern; another seed gives other bytes, so that bytes read from the
// wrong stream or the wrong place show.
inline std::vector<uint8_t> patternBytes(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 7u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

// Little-endian fields of a byte image. Reading past the end throws (vector::at), so that a test
// of a short image fails instead of reading garbage.
inline uint16_t le16(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8);
}
inline uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint32_t>(b.at(at)) | static_cast<uint32_t>(b.at(at + 1)) << 8 |
         static_cast<uint32_t>(b.at(at + 2)) << 16 | static_cast<uint32_t>(b.at(at + 3)) << 24;
}
inline int32_t sle32(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<int32_t>(le32(b, at));
}
inline void putLe16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  b.at(at) = static_cast<uint8_t>(v);
  b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}
inline void putLe32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i)
    b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// The system's folder for temporary files: TMPDIR, or /tmp.
inline std::string tempRoot() {
  const char *tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// A new, empty file in the temporary folder, named after stem; empty when none can be made. The
// caller removes it.
inline std::string tempFile(const std::string &stem) {
  std::string name = tempRoot() + "/" + stem + "-XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0)
    return std::string();
  close(fd);
  return name;
}

// A folder of its own in the temporary folder, removed with everything in it when this goes.
class TempFolder {
public:
  explicit TempFolder(const std::string &stem = "lmolefio") {
    std::string name = tempRoot() + "/" + stem + "-XXXXXX";
    if (mkdtemp(name.data()) != nullptr)
      path_ = name;
  }
  ~TempFolder() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;

  // False when the folder could not be made.
  bool ok() const { return !path_.empty(); }
  const std::string &path() const { return path_; }
  // The path of name inside the folder.
  std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

} // namespace olet

#endif
