// A storage's children as a list of records, and the whole directory as a tree of records.
// Both walks use explicit stacks and visit every entry at most once, so a corrupt tree (a cycle,
// a storage that contains itself) is cut short and a list-shaped tree thousands deep needs no
// deep call stack.
#include "format/compound_file.h"
#include "reader/document.h"

#include <cstring>

namespace {

// In-order walk of the child tree under `top` (left subtree, entry, right subtree). Counts the
// entries, and fills `records` when it is not null.
int32_t walkInOrder(OLEDocument *document, int32_t top, OLEListEntry *records) {
  beginWalk(document->file);
  int32_t stackTop = -1;
  int32_t count = 0;
  for (int32_t c = top;;) {
    while (markEntry(document->file, c)) {
      document->file.dirEntries[c].walkNext = stackTop;
      stackTop = c;
      c = document->file.dirEntries[c].left;
    }
    if (stackTop == -1)
      return count;
    const OLEDirEntry &entry = document->file.dirEntries[stackTop];
    stackTop = entry.walkNext;
    if (records != nullptr) {
      OLEListEntry &record = records[count];
      std::memset(&record, 0, sizeof record);
      std::strncpy(record.name, entry.name, sizeof record.name - 1);
      record.type = entry.type;
      record.size = static_cast<uint32_t>(entry.size);
    }
    ++count;
    c = entry.right;
  }
}

constexpr uint32_t kChildArrayStep = 256;

enum class FrameKind : uint8_t { Gather, Sibling, Finish };

// One step of the snapshot. Gather: make the children array of `parent` with `index` as its first
// child. Sibling: add `index` to the children of `parent`, whose running count lives in the
// Finish frame `finish`. Finish: the gathering of `parent`'s children is complete.
struct Frame {
  FrameKind kind;
  int32_t index;
  int32_t finish;
  uint32_t count;
  OLETreeNode *parent;
};

struct Snapshot {
  OLEDocument *document;
  OLEAllocator *allocator;
  Frame *frames;
  int32_t depth;

  void push(FrameKind kind, int32_t index, OLETreeNode *parent, int32_t finish) {
    frames[depth++] = Frame{kind, index, finish, 0, parent};
  }
  // Pushes a step for a link unless the link is absent, out of range or already seen.
  void pushLink(FrameKind kind, int32_t index, OLETreeNode *parent, int32_t finish) {
    if (markEntry(document->file, index))
      push(kind, index, parent, finish);
  }

  OLETreeNode *newNode(int32_t index, OLETreeNode *parent) {
    OLETreeNode *node =
        static_cast<OLETreeNode *>(allocator->alloc(allocator, sizeof(OLETreeNode)));
    if (node == nullptr)
      return nullptr;
    std::memset(node, 0, sizeof *node);
    const OLEDirEntry &entry = document->file.dirEntries[index];
    std::strncpy(node->name, entry.name, sizeof node->name);
    node->type = entry.type;
    node->size = static_cast<uint32_t>(entry.size);
    node->entryIndex = static_cast<uint32_t>(index);
    node->parent = parent;
    return node;
  }

  OLETreeNode **newChildArray(uint32_t capacity) {
    const uint32_t bytes = capacity * sizeof(OLETreeNode *);
    OLETreeNode **array = static_cast<OLETreeNode **>(allocator->alloc(allocator, bytes));
    if (array != nullptr)
      std::memset(array, 0, bytes);
    return array;
  }

  // Runs one frame; false when an allocation failed, with *failed the node being gathered.
  bool step(const Frame &frame, OLETreeNode **failed) {
    OLETreeNode *parent = frame.parent;
    const OLEDirEntry &entry = document->file.dirEntries[frame.index];
    switch (frame.kind) {
    case FrameKind::Finish:
      parent->childCount = frame.count;
      return true;
    case FrameKind::Gather: {
      parent->childCount = kChildArrayStep; // the capacity, until the Finish frame
      parent->children = newChildArray(kChildArrayStep);
      OLETreeNode *node = parent->children ? newNode(frame.index, parent) : nullptr;
      if (node == nullptr) {
        *failed = parent;
        return false;
      }
      parent->children[0] = node;
      const int32_t finish = depth;
      push(FrameKind::Finish, frame.index, parent, -1);
      frames[finish].count = 1;
      // The first child's own children come after all its siblings.
      pushLink(FrameKind::Gather, entry.child, node, -1);
      pushLink(FrameKind::Sibling, entry.right, parent, finish);
      pushLink(FrameKind::Sibling, entry.left, parent, finish);
      return true;
    }
    case FrameKind::Sibling: {
      uint32_t &count = frames[frame.finish].count;
      if (count == parent->childCount) {
        const uint32_t capacity = parent->childCount + kChildArrayStep;
        OLETreeNode **grown = newChildArray(capacity);
        if (grown == nullptr) {
          *failed = parent;
          return false;
        }
        std::memcpy(grown, parent->children, count * sizeof(OLETreeNode *));
        // The replaced array stays allocated: the snapshot's allocator is commonly a pool, of
        // which only alloc may be called, and the library releases no block of a snapshot.
        parent->children = grown;
        parent->childCount = capacity;
      }
      OLETreeNode *node = newNode(frame.index, parent);
      if (node == nullptr) {
        *failed = parent;
        return false;
      }
      parent->children[count++] = node;
      pushLink(FrameKind::Sibling, entry.right, parent, frame.finish);
      pushLink(FrameKind::Sibling, entry.left, parent, frame.finish);
      pushLink(FrameKind::Gather, entry.child, node, -1);
      return true;
    }
    }
    return false;
  }
};

} // namespace

int32_t OLE_CALL iOLElistStorage(OLEDocument *document, const OLEPathName *path, int32_t depth,
                                 OLEListEntry **out) {
  if (document == nullptr || out == nullptr || storagePathIgnored(path, depth))
    return 0;
  const int16_t storage = iOLEresolvePath(document, path, depth);
  if (storage < 0)
    return 0;
  const int32_t top = document->file.dirEntries[storage].child;
  if (!validEntryIndex(document->file, top))
    return 0;
  // Counting first sizes the block exactly: one allocation, nothing to grow or leak.
  const int32_t count = walkInOrder(document, top, nullptr);
  OLEListEntry *records = static_cast<OLEListEntry *>(docAlloc(
      document, static_cast<uint32_t>(count) * static_cast<uint32_t>(sizeof(OLEListEntry))));
  if (records == nullptr)
    return -1;
  walkInOrder(document, top, records);
  *out = records;
  return count;
}

int32_t buildTree(OLEDocument *document, OLEAllocator *allocator, OLETreeNode **out,
                  OLETreeNode **failed) {
  *failed = nullptr;
  if (document == nullptr || allocator == nullptr || out == nullptr ||
      document->file.dirEntryCount == 0)
    return OLEERR_BADARG;
  OLETreeNode *root = static_cast<OLETreeNode *>(allocator->alloc(allocator, sizeof(OLETreeNode)));
  *out = root;
  if (root == nullptr)
    return OLEERR_NOMEMORY;
  std::memset(root, 0, sizeof *root);
  std::strncpy(root->name, document->file.dirEntries[0].name, sizeof root->name);
  root->type = cfb::kTypeRoot;

  const int32_t top = document->file.dirEntries[0].child;
  if (!validEntryIndex(document->file, top))
    return 0;
  // Every entry is pushed at most once (as a first child or a sibling) with at most one Finish
  // frame for it, so this many frames always suffice.
  const uint32_t capacity = 2u * static_cast<uint32_t>(document->file.dirEntryCount) + 2u;
  Snapshot snapshot{document, allocator, nullptr, 0};
  snapshot.frames = static_cast<Frame *>(docAlloc(document, capacity * sizeof(Frame)));
  if (snapshot.frames == nullptr) {
    *failed = root;
    return OLEERR_NOMEMORY;
  }
  beginWalk(document->file);
  markEntry(document->file, 0);
  snapshot.pushLink(FrameKind::Gather, top, root, -1);
  int32_t result = 0;
  while (snapshot.depth > 0) {
    const Frame frame = snapshot.frames[--snapshot.depth];
    if (!snapshot.step(frame, failed)) {
      result = OLEERR_NOMEMORY;
      break;
    }
  }
  docFree(document, snapshot.frames);
  return result;
}

int32_t OLE_CALL iOLEgetTree(OLEDocument *document, OLEAllocator *allocator, OLETreeNode **out) {
  OLETreeNode *failed = nullptr;
  return buildTree(document, allocator, out, &failed);
}
