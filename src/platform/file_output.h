// The library's own file output, used only to write an extracted picture to a file the host
// names. A descriptor-style layer whose flag word and error numbers follow the C library's
// conventions (the values below, on every system), and a stream-style layer over it that takes a
// mode string. One implementation per system: file_posix.cpp, file_win32.cpp.
#ifndef LMOLEFIO_PLATFORM_FILE_OUTPUT_H
#define LMOLEFIO_PLATFORM_FILE_OUTPUT_H

#include <cstdint>

// The system's file handle; kNoFile means none.
typedef intptr_t OLEFileHandle;
constexpr OLEFileHandle kNoFile = -1;

// Flag word of iFileOpen.
constexpr int32_t kFileReadOnly = 0x0;
constexpr int32_t kFileWriteOnly = 0x1;
constexpr int32_t kFileReadWrite = 0x2;
constexpr int32_t kFileAppend = 0x8;
constexpr int32_t kFileTemporary = 0x40;
constexpr int32_t kFileCreate = 0x100;
constexpr int32_t kFileTruncate = 0x200;
constexpr int32_t kFileExclusive = 0x400;
constexpr int32_t kFileSystemFlagsMask = static_cast<int32_t>(0xFF000000u);

// Opens or creates a file; the mode argument is accepted and not used. kNoFile and errno on
// failure.
OLEFileHandle iFileOpen(const char *filename, int32_t flags, int32_t mode);
// Bytes written, or -1 with errno set.
int32_t iFileWrite(OLEFileHandle handle, const void *buffer, uint32_t count);
// 0, or -1 with errno set.
int32_t iFileClose(OLEFileHandle handle);

// The flag word for a mode string such as "wb" or "r+b".
int32_t fileModeFlags(const char *mode);
OLEFileHandle iFileOpenMode(const char *filename, const char *mode, int32_t extra);
// Number of whole items written; itemSize must be at least 1.
uint32_t iFileWriteItems(OLEFileHandle handle, const void *buffer, uint32_t itemSize,
                         uint32_t itemCount);
int32_t iFileCloseMode(OLEFileHandle handle);

#endif
