// Placeholder until native file output lands.
#include "platform/file_output.h"

#include <cerrno>

OLEFileHandle iFileOpen(const char *, int32_t, int32_t) {
  errno = ENOSYS;
  return kNoFile;
}
int32_t iFileWrite(OLEFileHandle, const void *, uint32_t) { return -1; }
int32_t iFileClose(OLEFileHandle) { return -1; }
int32_t fileModeFlags(const char *) { return 0; }
OLEFileHandle iFileOpenMode(const char *, const char *, int32_t) { return kNoFile; }
uint32_t iFileWriteItems(OLEFileHandle, const void *, uint32_t, uint32_t) { return 0; }
int32_t iFileCloseMode(OLEFileHandle) { return -1; }
