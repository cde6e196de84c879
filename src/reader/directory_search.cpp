// Finding names in a storage's child tree, and resolving storage paths.
#include "format/compound_file.h"
#include "format/names.h"
#include "reader/child_search.h"
#include "reader/document.h"

#include <cstring>

namespace {

// The 8-bit view of the loaded directory as child_search.h walks it, for one name of `length`
// bytes: a name is found only where its bytes are equal, whatever the order folds.
class ByteNameTree {
public:
  // The tree keeps the caller's name pointer and a reference to the context's file, copying
  // neither, so both must outlive it. The reference is not const because a walk writes its marks
  // into the entries.
  ByteNameTree(OLEDocument *document, const char *name, size_t length)
      : file_(document->file), name_(name), length_(length) {}
  int32_t count() const { return file_.dirEntryCount; }
  int32_t left(int32_t i) const { return file_.dirEntries[i].left; }
  int32_t right(int32_t i) const { return file_.dirEntries[i].right; }
  // The searched name is the left operand, so the result places it relative to entry i; swapping
  // the operands would turn the descent the wrong way.
  int compare(int32_t i) const {
    const OLEDirEntry &entry = file_.dirEntries[i];
    return cfb::compareNames(name_, length_, entry.name, entry.nameLength);
  }
  bool exact(int32_t i) const { return sameBytes(file_.dirEntries[i], name_, length_); }
  // The leading :: reaches the free function; without it this method would call itself.
  void beginWalk() { ::beginWalk(file_); }
  bool mark(int32_t i) { return markEntry(file_, i); }
  int32_t &next(int32_t i) { return file_.dirEntries[i].walkNext; }

  int32_t child(int32_t i) const { return file_.dirEntries[i].child; }
  // Lengths are compared first, which keeps memcmp inside the entry's name array however long the
  // searched name is.
  static bool sameBytes(const OLEDirEntry &entry, const char *name, size_t length) {
    return size_t{entry.nameLength} == length && std::memcmp(entry.name, name, length) == 0;
  }

private:
  OLEFile &file_;
  const char *name_;
  size_t length_;
};

// A path component: at most 36 bytes, terminated or not.
void componentName(const OLEPathName *path, int32_t k, char (&out)[37]) {
  // A component that fills all 36 bytes has no terminator; i then stops at 36 and the 0 goes into
  // out[36], the last of the 37.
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
  // A storage without children holds a negative link here, which fails the index check like any
  // other unusable link.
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

// Has three kinds of result: an entry's index, -1 when there is nothing to search or the descent
// finds corruption, and dirEntryCount when no entry has the name. Callers must therefore test for
// more than a negative value.
int16_t iOLEsearchDir(OLEDocument *document, const char *name, int16_t storage) {
  const int32_t top = searchTop(document, name, storage);
  if (top < 0)
    return -1;
  const size_t length = std::strlen(name);
  ByteNameTree tree(document, name, length);
  int32_t found = -1;
  switch (descendChildren(tree, top, NameView::Bytes8, &found)) {
  case Descent::Found:
    return static_cast<int16_t>(found);
  case Descent::Corrupt:
    document->lastError = OLEERR_CORRUPT;
    return -1;
  // Neither outcome yields an entry with these exact bytes, so the slower searches below take
  // over.
  case Descent::Folded:
  case Descent::Missed:
    break;
  }
  found = walkForExact(tree, top);
  if (found >= 0)
    return static_cast<int16_t>(found);
  // The last resort ignores the tree: it compares every loaded entry, so the match may lie outside
  // the given storage, and among duplicates the lowest index wins.
  for (int32_t i = 0; i < document->file.dirEntryCount; ++i)
    if (ByteNameTree::sameBytes(document->file.dirEntries[i], name, length))
      return static_cast<int16_t>(i);
  // One past the last index: with 10 entries, 0 to 9 are matches and 10 means not found.
  return static_cast<int16_t>(document->file.dirEntryCount);
}

// Stays within the storage's child tree, without the scan of the whole directory that
// iOLEsearchDir ends with.
int16_t iOLEchildByName(OLEDocument *document, const char *name, int16_t storage) {
  const int32_t top = searchTop(document, name, storage);
  if (top < 0)
    return -1;
  ByteNameTree tree(document, name, std::strlen(name));
  return static_cast<int16_t>(searchChildren(tree, top, NameView::Bytes8));
}

// Starts at the root, entry 0, and looks each component up among the children of the one before.
// For A then B, if A is entry 3, B is sought below entry 3.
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
    // The index check must come first, since next is used as a subscript right after it. A stream
    // in the path ends it just as a missing name does.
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
  // Returning before iOLEopenByIndex leaves the context's stream state untouched when the name is
  // missing or is no stream.
  if (found < 0 || document->file.dirEntries[found].type != cfb::kTypeStream)
    return 0;
  if (iOLEopenByIndex(static_cast<int16_t>(found), document) != kOpenOk)
    return 0;
  // If the seek to the start fails, the stream just opened is closed again, so a result of 0 does
  // not leave it open.
  if (lOLEseek(document, 0, 0) == -1) {
    closeReadStream(document);
    return 0;
  }
  return 1;
}

void listLoadedChildren(OLEDocument *document, int32_t storage, int32_t *indices, int32_t capacity,
                        int32_t *count) {
  ByteNameTree tree(document, "", 0);
  int32_t n = 0;
  // The counter runs on past a full array: with capacity 2 and 5 children, two indices are stored
  // and the count is 5, which tells the caller what size to provide.
  walkInOrder(tree, tree.child(storage), [&](int32_t at) {
    if (n < capacity)
      indices[n] = at;
    ++n;
    return true;
  });
  *count = n;
}
