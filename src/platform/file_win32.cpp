// File output over CreateFileA, WriteFile and CloseHandle. The flag word and the errno values
// follow the C library's conventions, so that callers see the same results as on POSIX.
#include "platform/file_output.h"

#include <cerrno>
#include <climits>
#include <windows.h>

namespace {

// The system errors that have a C library counterpart of another number; every other error
// number is passed through as it is (ERROR_FILE_NOT_FOUND, 2, is already ENOENT).
int errnoFromSystem(DWORD error) {
  switch (error) {
  case ERROR_PATH_NOT_FOUND:
    return ENOENT;
  case ERROR_NOT_ENOUGH_MEMORY:
    return ENOMEM;
  case ERROR_SHARING_VIOLATION:
    return EACCES;
  case ERROR_FILE_EXISTS:
    return EEXIST;
  default:
    return static_cast<int>(error);
  }
}

// Deleting or renaming an open file is shared only where the system supports it (the NT family).
DWORD shareMode() {
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  OSVERSIONINFOA version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  if (GetVersionExA(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_NT) {
    share |= FILE_SHARE_DELETE;
  }
  return share;
}

DWORD creationDisposition(int32_t flags) {
  const bool create = (flags & kFileCreate) != 0;
  if (create && (flags & kFileExclusive) != 0) {
    return CREATE_NEW;
  }
  if (create && (flags & kFileTruncate) != 0) {
    return CREATE_ALWAYS;
  }
  if (create) {
    return OPEN_ALWAYS;
  }
  if ((flags & kFileTruncate) != 0) {
    return TRUNCATE_EXISTING;
  }
  return OPEN_EXISTING;
}

HANDLE toHandle(OLEFileHandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

} // namespace

OLEFileHandle iFileOpen(const char *filename, int32_t flags, int32_t /*mode*/) {
  if (filename == nullptr) {
    errno = EINVAL;
    return kNoFile;
  }
  DWORD access = GENERIC_READ;
  if ((flags & kFileWriteOnly) != 0) {
    access = GENERIC_WRITE;
  } else if ((flags & kFileReadWrite) != 0) {
    access = GENERIC_READ | GENERIC_WRITE;
  }
  // Bits 24 to 31 are the system's own file flags, passed through unchanged.
  DWORD attributes = FILE_ATTRIBUTE_NORMAL |
                     (static_cast<DWORD>(flags) & static_cast<DWORD>(kFileSystemFlagsMask));
  if ((flags & kFileTemporary) != 0) {
    attributes |= FILE_FLAG_DELETE_ON_CLOSE;
  }
  const HANDLE file = CreateFileA(filename, access, shareMode(), nullptr,
                                  creationDisposition(flags), attributes, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    errno = errnoFromSystem(GetLastError());
    return kNoFile;
  }
  return reinterpret_cast<OLEFileHandle>(file);
}

int32_t iFileWrite(OLEFileHandle handle, const void *buffer, uint32_t count) {
  // The count reported must fit the result.
  const DWORD wanted = count > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : count;
  DWORD written = 0;
  if (!WriteFile(toHandle(handle), buffer, wanted, &written, nullptr)) {
    errno = errnoFromSystem(GetLastError());
    return -1;
  }
  return static_cast<int32_t>(written);
}

// A failed close reports the system error number itself.
int32_t iFileClose(OLEFileHandle handle) {
  if (!CloseHandle(toHandle(handle))) {
    errno = static_cast<int>(GetLastError());
    return -1;
  }
  return 0;
}

#include "platform/file_stream_layer.h"
