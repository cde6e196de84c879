// The picture of an object embedded in a word-processing document, fetched while the host is
// reading the document's "WordDocument" stream: that stream is set aside, the object's picture
// stream read, and "WordDocument" reopened where the host left it.
#include "platform/file_output.h"
#include "reader/document.h"

#include <cinttypes>
#include <cstdio>

namespace {

constexpr char kMainStreamName[] = "WordDocument";
// The picture goes to the file in pieces of 64 KiB, each read from the stream at once: a write
// per 10 KiB cost a system call each, and pieces of whole pages spare the file system the page
// left partly written at the end of every piece of another size.
constexpr uint32_t kCopyBufferSize = 64 * 1024;
constexpr uint32_t kPicHeaderSize = 76;

// "_" and a signed 32-bit number in decimal: at most 12 characters and the NUL.
constexpr size_t kStorageNameSize = 16;

// Copies the picture data of the open META stream (everything after its header) to file.
// False when the header cannot be read or skipped, or when not every byte of the data reached
// the file.
bool copyMetaPicture(OLEDocument *document, OLEFileHandle file, uint8_t *buffer) {
  if (lOLEread(document, buffer, 2) != 2) {
    return false;
  }
  const int32_t headerLength = buffer[0] + 256 * buffer[1];
  // The header length counts its own two bytes; a smaller one moves back, clamped at 0.
  if (lOLEseek(document, headerLength - 2, 1) == -1) {
    return false;
  }
  int32_t n;
  do {
    n = lOLEread(document, buffer, kCopyBufferSize);
    if (n > 0 &&
        iFileWriteItems(file, buffer, 1, static_cast<uint32_t>(n)) != static_cast<uint32_t>(n)) {
      return false;
    }
  } while (n == static_cast<int32_t>(kCopyBufferSize));
  // A short read ends the copy; only one at the end of the stream means the picture is whole.
  return lOLEtell(document) == document->stream.streamSize;
}

} // namespace

int32_t wordPicture(OLEDocument *document, int32_t objectNumber, void *target, int32_t kind,
                    OLEStreamCloser setAside) {
  if (document == nullptr || target == nullptr) {
    return 0;
  }
  const bool meta = kind == OLE_PICTURE_META;
  OLEFileHandle file = kNoFile;
  if (meta) {
    file = iFileOpenMode(static_cast<const char *>(target), "wb", 0);
    if (file == kNoFile) {
      return 0;
    }
  }
  const char *streamName = meta ? kMetaStreamName : kPicStreamName;
  char storageName[kStorageNameSize];
  std::snprintf(storageName, sizeof storageName, "_%" PRId32, objectNumber);

  int32_t result = 1;
  const int32_t mainPosition = lOLEtell(document);
  if (!setAside(document)) {
    result = 0;
  } else if (iOLEfindEntry(document, streamName, storageName, 0) != kOpenOk) {
    result = 0;
    // A failed open may leave part of a chain table behind; reopening the main stream needs none.
    if (document->stream.chainLow != nullptr) {
      closeReadStream(document);
    }
  } else {
    if (lOLEseek(document, 0, 0) == -1) {
      result = 0;
    } else if (meta) {
      auto *buffer = static_cast<uint8_t *>(docAlloc(document, kCopyBufferSize));
      if (buffer == nullptr) {
        result = 0;
      } else {
        if (!copyMetaPicture(document, file, buffer)) {
          result = 0;
        }
        docFree(document, buffer);
      }
    } else if (lOLEread(document, target, kPicHeaderSize) != static_cast<int32_t>(kPicHeaderSize)) {
      result = 0;
    }
    if (!closeReadStream(document)) {
      result = 0;
    }
  }

  // A picture whose bytes may not all have reached the disk is a failure.
  if (file != kNoFile && iFileCloseMode(file) != 0) {
    result = 0;
  }
  if (iOLEopenStream(document, kMainStreamName) == 0) {
    return 0;
  }
  if (lOLEseek(document, mainPosition, 0) == -1) {
    return 0;
  }
  return result;
}
