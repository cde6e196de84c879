#include "format/names.h"

#include <cstring>

namespace cfb {

void splitPath(const char *path, char *storagePath, char *name) {
  storagePath[0] = '\0';
  name[0] = '\0';
  if (path == nullptr)
    return;
  size_t length = 0;
  while (length < kMaxPathChars && path[length] != '\0')
    ++length;
  size_t nameStart = 0;
  for (size_t i = length; i > 0; --i) {
    if (path[i - 1] == '\\') {
      nameStart = i;
      break;
    }
  }
  if (nameStart > 0) {
    std::memcpy(storagePath, path, nameStart - 1);
    storagePath[nameStart - 1] = '\0';
  }
  size_t nameLength = length - nameStart;
  if (nameLength > kMaxNameChars)
    nameLength = kMaxNameChars;
  std::memcpy(name, path + nameStart, nameLength);
  name[nameLength] = '\0';
}

PathComponents::PathComponents(const char *storagePath)
    : rest_(storagePath), done_(storagePath == nullptr || storagePath[0] == '\0') {
  if (!done_ && rest_[0] == '\\')
    ++rest_;
}

bool PathComponents::next(char *component) {
  if (done_)
    return false;
  const char *end = std::strchr(rest_, '\\');
  const size_t length = end != nullptr ? static_cast<size_t>(end - rest_) : std::strlen(rest_);
  const size_t kept = length > kMaxNameChars ? kMaxNameChars : length;
  std::memcpy(component, rest_, kept);
  component[kept] = '\0';
  if (end != nullptr)
    rest_ = end + 1;
  else
    done_ = true;
  return true;
}

} // namespace cfb
