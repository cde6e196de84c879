// The stream-style layer of the file output (mode strings, whole items), the same on every
// system. It holds definitions, not declarations: exactly one file per build includes it, the
// system's implementation of the descriptor-style layer (file_posix.cpp or file_win32.cpp).
#ifndef LMOLEFIO_PLATFORM_FILE_STREAM_LAYER_H
#define LMOLEFIO_PLATFORM_FILE_STREAM_LAYER_H

#include "platform/file_output.h"

#include <cerrno>
#include <cstring>

// Only the first character and the presence of a '+' count; "b", "t" and the like are ignored.
int32_t fileModeFlags(const char *mode) {
  if (mode == nullptr) {
    return kFileReadOnly;
  }
  const bool update = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
  case 'r':
    return update ? kFileReadWrite : kFileReadOnly;
  case 'w':
    return kFileCreate | kFileTruncate | (update ? kFileReadWrite : kFileWriteOnly);
  case 'a':
    return kFileCreate | kFileAppend | (update ? kFileReadWrite : kFileWriteOnly);
  default:
    return kFileReadOnly;
  }
}

OLEFileHandle iFileOpenMode(const char *filename, const char *mode, int32_t extra) {
  if (mode == nullptr) {
    errno = EINVAL;
    return kNoFile;
  }
  return iFileOpen(filename, fileModeFlags(mode), extra);
}

uint32_t iFileWriteItems(OLEFileHandle handle, const void *buffer, uint32_t itemSize,
                         uint32_t itemCount) {
  if (itemSize == 0 || itemCount == 0) {
    return 0;
  }
  // itemSize * itemCount may not fit the 32 bits iFileWrite takes, and a single write reports
  // at most 2^31 - 1 bytes: write in pieces of whole items, stopping at the first short one.
  const uint64_t total = static_cast<uint64_t>(itemSize) * itemCount;
  uint64_t piece = (uint64_t{0x40000000} / itemSize) * itemSize;
  if (piece == 0) {
    piece = itemSize; // one item larger than a piece: iFileWrite caps what it reports itself
  }
  const auto *bytes = static_cast<const unsigned char *>(buffer);
  uint64_t done = 0;
  while (done < total) {
    const uint64_t want = total - done < piece ? total - done : piece;
    const int32_t n = iFileWrite(handle, bytes + done, static_cast<uint32_t>(want));
    if (n > 0) {
      done += static_cast<uint64_t>(n);
    }
    if (n < 0 || static_cast<uint64_t>(n) != want) {
      break;
    }
  }
  return static_cast<uint32_t>(done / itemSize);
}

int32_t iFileCloseMode(OLEFileHandle handle) {
  return iFileClose(handle);
}

#endif
