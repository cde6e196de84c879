// Opening streams by name: at the root, anywhere, inside a named storage, and an embedded
// object's picture stream.
#include "format/compound_file.h"
#include "format/names.h"
#include "reader/document.h"

#include <cstring>

// Turns a name, and optionally a storage name, into a directory index and opens that stream at its
// start. The exported openers differ only in the arguments they pass down: chooseEntry picks the
// index, iOLEfindEntry opens it, and openPositioned rewinds it. The opened stream becomes the
// document's current one, which later reads and seeks act on.
const char kPresentationStreamName[] = "\x02OlePres000";
const char kMetaStreamName[] = "\x03META";
const char kPicStreamName[] = "\x03PIC";

namespace {

// Names are compared exactly, case included; among duplicates the lowest index wins.
int32_t firstNamed(const OLEDocument *document, const char *name) {
  for (int32_t i = 0; i < document->file.dirEntryCount; ++i)
    if (std::strcmp(document->file.dirEntries[i].name, name) == 0)
      return i;
  return -1;
}

// Follows the `right` links from the storage's child to the presentation stream. Only an entry
// bearing that name is opened; running out of links, or looping, is a failure.
int32_t presentationEntry(const OLEDocument *document, int32_t storage) {
  int32_t c = document->file.dirEntries[storage].child;
  // As many steps as there are entries can visit each one once, so needing more means a loop. With
  // 5 entries, one whose right link names itself is compared 5 times and then given up.
  for (int32_t steps = 0;
       validEntryIndex(document->file, c) && steps < document->file.dirEntryCount; ++steps) {
    if (std::strcmp(document->file.dirEntries[c].name, kPresentationStreamName) == 0)
      return c;
    c = document->file.dirEntries[c].right;
  }
  return -1;
}

// A nonzero anywhere takes precedence and ignores storageName; then a named storage is searched,
// and otherwise the root. A null name is accepted only with a storage, where it asks for the
// presentation stream. The result is an index or -1.
int32_t chooseEntry(OLEDocument *document, const char *name, const char *storageName,
                    int32_t anywhere) {
  if (anywhere != 0) {
    if (name == nullptr)
      return -1;
    for (int32_t i = 0; i < document->file.dirEntryCount; ++i) {
      const OLEDirEntry &entry = document->file.dirEntries[i];
      // The type test passes over a storage that bears the same name.
      if (entry.type == cfb::kTypeStream && std::strcmp(entry.name, name) == 0)
        return i;
    }
    return -1;
  }
  if (storageName != nullptr) {
    const int32_t storage = firstNamed(document, storageName);
    if (storage < 0)
      return -1;
    if (name == nullptr)
      return presentationEntry(document, storage);
    const int32_t found = iOLEsearchDir(document, name, static_cast<int16_t>(storage));
    return validEntryIndex(document->file, found) ? found : -1;
  }
  if (name == nullptr)
    return -1;
  for (int32_t i = 0; i < document->file.dirEntryCount; ++i) {
    const OLEDirEntry &entry = document->file.dirEntries[i];
    // The first entry that is a root by type or by name decides; if the search under it fails, no
    // later entry is tried.
    if (entry.type == cfb::kTypeRoot || std::strcmp(entry.name, cfb::kRootEntryName) == 0) {
      const int32_t found = iOLEsearchDir(document, name, static_cast<int16_t>(i));
      return validEntryIndex(document->file, found) ? found : -1;
    }
  }
  return -1;
}

int32_t openPositioned(OLEDocument *document, const char *name, const char *storageName,
                       int32_t anywhere) {
  if (document == nullptr || iOLEfindEntry(document, name, storageName, anywhere) != kOpenOk)
    return 0;
  if (lOLEseek(document, 0, 0) == -1) {
    // Closes the stream that was just opened, so that a failed rewind does not return 0 with it
    // still open.
    closeReadStream(document);
    return 0;
  }
  return 1;
}

} // namespace

int16_t iOLEfindEntry(OLEDocument *document, const char *name, const char *storageName,
                      int32_t anywhere) {
  const int32_t entry = chooseEntry(document, name, storageName, anywhere);
  // A negative index stops here and never reaches iOLEopenByIndex.
  if (entry < 0)
    return kOpenFailed;
  return iOLEopenByIndex(static_cast<int16_t>(entry), document);
}

int32_t OLE_CALL iOLEopenStream(OLEDocument *document, const char *name) {
  return openPositioned(document, name, nullptr, 0);
}

int32_t OLE_CALL iOLEfindStream(OLEDocument *document, const char *name) {
  return openPositioned(document, name, nullptr, 1);
}

int32_t OLE_CALL iOLEopenSubStream(OLEDocument *document, const char *streamName,
                                   const char *storageName) {
  return openPositioned(document, streamName, storageName, 0);
}

int32_t OLE_CALL lOLEopenPicture(OLEDocument *document, const char *storageName, int32_t kind) {
  if (document == nullptr)
    return 0;
  // Each kind other than OLE_PICTURE_META leaves the name null, which makes chooseEntry look for
  // the presentation stream; without a storageName that fails.
  const char *name = kind == OLE_PICTURE_META ? kMetaStreamName : nullptr;
  if (iOLEfindEntry(document, name, storageName, 0) == kOpenOk)
    lOLEseek(document, 0, 0); // the stream stays open either way
  return document->stream.streamSize;
}
