// Paths as the host layer's file objects and messages take them: UTF-16 as it is on Windows, where
// a path converted to 8-bit text would lose what the ANSI code page cannot hold.
#include "state.h"

namespace lmolefio::detail {

OLEIoObject *newFileIo(const std::filesystem::path &path, int32_t mode) {
#ifdef _WIN32
  return oleHostFileIoNewW(path.c_str(), mode, 0);
#else
  return oleHostFileIoNew(path.c_str(), mode, 0);
#endif
}

OLEIo64 *newFileIo64(const std::filesystem::path &path, int32_t mode) {
#ifdef _WIN32
  return oleHostFileIo64NewW(path.c_str(), mode, 0);
#else
  return oleHostFileIo64New(path.c_str(), mode, 0);
#endif
}

std::string pathText(const std::filesystem::path &path) {
#ifdef _WIN32
  // The standard conversion throws on a lone surrogate, which a Windows name may hold.
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  const std::wstring &native = path.native();
  return to_utf8(std::u16string(native.begin(), native.end()));
#else
  return path.string();
#endif
}

} // namespace lmolefio::detail
