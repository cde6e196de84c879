// Finding names in a storage's child tree, and resolving storage paths.
#include "format/compound_file.h"
#include "format/names.h"
#include "reader/document.h"

#include <cstring>

namespace {

// Exactly the bytes of `name`: a name is found only where its bytes are equal, whatever the order
// folds.
bool sameBytes(const OLEDirEntry &entry, const char *name, size_t length) {
  return size_t{entry.nameLength} == length && std::memcmp(entry.name, name, length) == 0;
}

enum class Descent { Found, Missed, Corrupt };

// Descends the child tree under `top` towards `name` (of `length` bytes), at most dirEntryCount
// steps, turning as writers that follow the format order siblings (format/names.h).
Descent descend(const OLEDocument *document, const char *name, size_t length, int32_t top,
                int32_t *found) {
  int32_t c = top;
  for (int32_t steps = 0; steps < document->file.dirEntryCount; ++steps) {
    const OLEDirEntry &entry = document->file.dirEntries[c];
    const int order = cfb::compareNames(name, length, entry.name, entry.nameLength);
    if (order == 0 && std::memcmp(name, entry.name, length) == 0) {
      *found = c;
      return Descent::Found;
    }
    c = order < 0 ? entry.left : entry.right;
    if (c == cfb::NOSTREAM)
      return Descent::Missed;
    if (!validEntryIndex(document->file, c))
      return Descent::Corrupt;
  }
  return Descent::Missed; // a cycle
}

void pushWalk(OLEDocument *document, int32_t index, int32_t *stackTop) {
  if (!markEntry(document->file, index))
    return;
  document->file.dirEntries[index].walkNext = *stackTop;
  *stackTop = index;
}

// Looks at every entry of the child tree under `top`: trees that a writer ordered some other way
// still yield their names. Each entry is visited once, whatever the links do.
int32_t walkForName(OLEDocument *document, const char *name, size_t length, int32_t top) {
  beginWalk(document->file);
  int32_t stackTop = -1;
  pushWalk(document, top, &stackTop);
  while (stackTop != -1) {
    const int32_t i = stackTop;
    const OLEDirEntry &entry = document->file.dirEntries[i];
    stackTop = entry.walkNext;
    if (sameBytes(entry, name, length))
      return i;
    pushWalk(document, entry.left, &stackTop);
    pushWalk(document, entry.right, &stackTop);
  }
  return -1;
}

// A path component: at most 36 bytes, terminated or not.
void componentName(const OLEPathName *path, int32_t k, char (&out)[37]) {
  int i = 0;
  for (; i < 36 && path[k].name[i] != '\0'; ++i)
    out[i] = path[k].name[i];
  out[i] = '\0';
}

// The top of a storage's child tree, or -1 when there is nothing to search for `name`.
int32_t searchTop(const OLEDocument *document, const char *name, int16_t storage) {
  if (name == nullptr || !validEntryIndex(document->file, storage))
    return -1;
  const int32_t top = document->file.dirEntries[storage].child;
  return validEntryIndex(document->file, top) ? top : -1;
}

} // namespace

bool storagePathIgnored(const OLEPathName *path, int32_t depth) {
  if (depth < 1 || path == nullptr)
    return true;
  char first[37];
  componentName(path, 0, first);
  return std::strcmp(first, cfb::kRootEntryName) == 0;
}

int16_t iOLEsearchDir(OLEDocument *document, const char *name, int16_t storage) {
  const int32_t top = searchTop(document, name, storage);
  if (top < 0)
    return -1;
  const size_t length = std::strlen(name);
  int32_t found = -1;
  switch (descend(document, name, length, top, &found)) {
  case Descent::Found:
    return static_cast<int16_t>(found);
  case Descent::Corrupt:
    document->lastError = OLEERR_CORRUPT;
    return -1;
  case Descent::Missed:
    break;
  }
  found = walkForName(document, name, length, top);
  if (found >= 0)
    return static_cast<int16_t>(found);
  for (int32_t i = 0; i < document->file.dirEntryCount; ++i)
    if (sameBytes(document->file.dirEntries[i], name, length))
      return static_cast<int16_t>(i);
  return static_cast<int16_t>(document->file.dirEntryCount);
}

int16_t iOLEchildByName(OLEDocument *document, const char *name, int16_t storage) {
  const int32_t top = searchTop(document, name, storage);
  if (top < 0)
    return -1;
  const size_t length = std::strlen(name);
  int32_t found = -1;
  if (descend(document, name, length, top, &found) == Descent::Found)
    return static_cast<int16_t>(found);
  return static_cast<int16_t>(walkForName(document, name, length, top));
}

int16_t iOLEresolvePath(OLEDocument *document, const OLEPathName *path, int32_t depth) {
  if (document->file.dirEntryCount == 0)
    return -1; // no root entry
  if (storagePathIgnored(path, depth))
    return 0;
  int16_t current = 0;
  for (int32_t k = 0; k < depth; ++k) {
    char name[37];
    componentName(path, k, name);
    const int16_t next = iOLEchildByName(document, name, current);
    if (!validEntryIndex(document->file, next) ||
        document->file.dirEntries[next].type != cfb::kTypeStorage)
      return -1;
    current = next;
  }
  return current;
}

namespace {

// The entry `name` inside the storage a path names, or -1.
int32_t entryAtPath(OLEDocument *document, const OLEPathName *path, int32_t depth,
                    const char *name) {
  if (document == nullptr || name == nullptr)
    return -1;
  const int16_t storage = iOLEresolvePath(document, path, depth);
  if (storage < 0)
    return -1;
  const int16_t found = iOLEchildByName(document, name, storage);
  return validEntryIndex(document->file, found) ? found : -1;
}

} // namespace

int32_t OLE_CALL iOLEentryType(OLEDocument *document, const OLEPathName *path, int32_t depth,
                               const char *name) {
  // The empty name with a path that names the root as a whole is the root itself.
  if (document != nullptr && name != nullptr && name[0] == '\0' &&
      storagePathIgnored(path, depth) && document->file.dirEntryCount > 0)
    return document->file.dirEntries[0].type;
  const int32_t found = entryAtPath(document, path, depth, name);
  return found < 0 ? 0 : document->file.dirEntries[found].type;
}

int32_t OLE_CALL iOLEopenStreamPath(OLEDocument *document, const OLEPathName *path, int32_t depth,
                                    const char *name) {
  const int32_t found = entryAtPath(document, path, depth, name);
  if (found < 0 || document->file.dirEntries[found].type != cfb::kTypeStream)
    return 0;
  if (iOLEopenByIndex(static_cast<int16_t>(found), document) != kOpenOk)
    return 0;
  if (lOLEseek(document, 0, 0) == -1) {
    closeReadStream(document);
    return 0;
  }
  return 1;
}
