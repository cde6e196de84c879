// Slots 18 to 20: creating a compound file entry by entry, or opening an existing one to open its
// entries by full path; and the commit that closing such a context runs.
#include "writer/writer_entry_points.h"

#include "format/compound_file.h"
#include "format/names.h"
#include "reader/document.h"
#include "writer/node_set.h"
#include "writer/writer.h"

#include <cstring>
#include <new>

namespace {

// Opens document contexts that carry a writer, routes entry calls to it and finally commits and
// destroys it. An opener stores the writer in the context's writerLink once start has succeeded;
// iOLEopenEntry then sets writerLink.writeEntry, and iOLEwrite appends to that node until it is
// cleared. In read mode the writer serves as a path index over the directory: its tree is filled
// once at opening, and the data are then read through the document itself. In write mode the file
// is completed when commitWriter runs.
void mirrorDirectory(OLEHostContext *host, OLEDocument *document) {
  int32_t status = 0;
  // Without a pool the context still opens, with a tree that holds the root alone, so
  // iOLEopenEntry then finds no path below it.
  OLEAllocator *pool = host->poolCreate(host, 4096, 0, &status);
  if (pool == nullptr)
    return;
  OLETreeNode *top = nullptr;
  OLETreeNode *failed = nullptr;
  buildTree(document, pool, &top, &failed);
  if (top != nullptr)
    document->writerLink.writer->mirrorSnapshot(top, failed, pool,
                                                document->file.dirEntryCount + 1);
  // The snapshot and the walk's stack both come from this pool, so one destroy returns them. The
  // mirrored nodes are made without it and outlive it.
  host->poolDestroy(host, pool);
}

} // namespace

OLEDocument *openNewWriter(OLEIoObject *io, OLEIo64 *io64, OLEHostContext *host, uint32_t flags) {
  // Comparing the two null tests refuses both objects given as well as neither given; exactly one
  // leaves the two sides unequal.
  if ((io == nullptr) == (io64 == nullptr) || host == nullptr || host->poolCreate == nullptr ||
      host->poolDestroy == nullptr || (flags & OLEWriter::kWriteMode) == 0)
    return nullptr;
  OLEAllocator *allocator = &host->allocator;
  if (allocator->alloc == nullptr || allocator->free == nullptr)
    return nullptr;
  OLEDocument *document = emptyContext(allocator);
  if (document == nullptr)
    return nullptr;
  OLEWriter *writer = new (std::nothrow) OLEWriter(host);
  int32_t status = OLEERR_NOMEMORY;
  if (writer != nullptr)
    status = io64 != nullptr ? writer->start64(io64, flags) : writer->start(io, flags);
  if (status != 0) {
    delete writer;             // closes the I/O object if the output buffer took it
    closeContext(document, 0); // a write-mode context holds nothing of its own
    return nullptr;
  }
  document->writerLink.writer = writer;
  return document;
}

OLEDocument *OLE_CALL pOLEopenWriter(OLEIoObject *io, OLEHostContext *host, int32_t flags) {
  if (io == nullptr || host == nullptr || host->poolCreate == nullptr ||
      host->poolDestroy == nullptr)
    return nullptr;
  const bool writeMode = (static_cast<uint32_t>(flags) & OLEWriter::kWriteMode) != 0;
  // Flags 0 means read mode. A value such as 2, an option without the create bit, is refused
  // rather than opened for reading.
  if (flags != 0 && !writeMode)
    return nullptr;
  // Version 4 is for the extended openers: here that bit is ignored like every other unknown one.
  if (writeMode)
    return openNewWriter(io, nullptr, host, static_cast<uint32_t>(flags) & ~OLEWriter::kVersion4);
  OLEDocument *document = openContext(io, &host->allocator, 1);
  if (document == nullptr)
    return nullptr;
  OLEWriter *writer = new (std::nothrow) OLEWriter(host);
  int32_t status = OLEERR_NOMEMORY;
  if (writer != nullptr)
    status = writer->start(io, 0);
  if (status != 0) {
    delete writer;
    closeContext(document, 1); // read mode closes the I/O object it opened
    return nullptr;
  }
  document->writerLink.writer = writer;
  mirrorDirectory(host, document);
  return document;
}

int32_t OLE_CALL iOLEopenEntry(OLEDocument *document, const char *path, int32_t type,
                               int32_t mode) {
  if (path == nullptr || document == nullptr)
    return OLEERR_BADARG;
  if (mode != OLE_ENTRY_OPEN && mode != OLE_ENTRY_CREATE)
    return OLEERR_BADARG;
  OLEWriter *writer = document->writerLink.writer;
  if (writer == nullptr)
    return OLEERR_BADSTATE;
  // Cleared before the new entry is looked for, so that after a failed open iOLEwrite answers
  // OLEERR_BADARG instead of adding to the previous entry.
  document->writerLink.writeEntry = nullptr;
  if (mode == OLE_ENTRY_CREATE) {
    OLENode *node = nullptr;
    int32_t status = writer->createEntry(path, type, &node);
    if (status == 0)
      document->writerLink.writeEntry = node;
    return status;
  }
  OLENode *node = writer->findEntry(path);
  if (node == nullptr)
    return OLEERR_BADSTATE;
  // Entries made in write mode have no directory index yet, and such a context no directory.
  if (node->entryIndex < 0 || node->entryIndex >= document->file.dirEntryCount ||
      document->file.dirEntries == nullptr)
    return -1;
  int16_t opened = iOLEopenByIndex(static_cast<int16_t>(node->entryIndex), document);
  if (opened != 0)
    return opened;
  if (lOLEseek(document, 0, 0) == -1) {
    closeReadStream(document);
    return OLEERR_BADSTATE;
  }
  return 0;
}

int32_t OLE_CALL iOLEwrite(OLEDocument *document, const void *data, int32_t length) {
  if (document == nullptr || document->writerLink.writeEntry == nullptr ||
      document->writerLink.writer == nullptr)
    return OLEERR_BADARG;
  return document->writerLink.writeEntry->append(data, length);
}

bool endWriteEntry(OLEWriterLink &link) {
  if (link.writeEntry == nullptr)
    return false;
  link.writeEntry = nullptr;
  return true;
}

Status commitWriter(OLEWriterLink &link) {
  if (link.writer == nullptr)
    return Status::Ok;
  OLEWriter *writer = link.writer;
  int32_t status = 0;
  if (writer->writeMode()) {
    status = writer->commit();
    // What the commit staged goes out even after a failure; the file is then incomplete.
    int32_t finished = writer->finishOutput();
    if (status == 0)
      status = finished;
  }
  // The writer goes even when the commit failed, so there is no second try; a later call finds no
  // writer and returns Ok.
  delete writer;
  link.writer = nullptr;
  link.writeEntry = nullptr;
  return statusOf(status);
}

// Walks with a stack of frames, each holding a snapshot node, the mirrored node its children go
// under and the index of the next child to take. A frame is popped when its children are used up
// or cannot be followed.
void OLEWriter::mirrorSnapshot(OLETreeNode *top, const OLETreeNode *failed, OLEAllocator *scratch,
                               int32_t maxDepth) {
  struct Frame {
    OLETreeNode *tree;
    OLENode *node;
    uint32_t next;
  };
  if (maxDepth < 1)
    return;
  Frame *stack = static_cast<Frame *>(scratch->alloc(scratch, static_cast<uint32_t>(sizeof(Frame)) *
                                                                  static_cast<uint32_t>(maxDepth)));
  if (stack == nullptr)
    return;
  int32_t depth = 0;
  stack[depth++] = Frame{top, root, 0};
  while (depth > 0) {
    Frame &frame = stack[depth - 1];
    const OLETreeNode *tree = frame.tree;
    if (tree == failed || tree->children == nullptr || frame.next >= tree->childCount ||
        tree->children[frame.next] == nullptr) {
      --depth;
      continue;
    }
    // The index moves on before the child is handled, so a child skipped by a continue below is
    // not tried again.
    OLETreeNode *child = tree->children[frame.next++];
    OLENode *node = frame.node;
    // A child typed as root gets no node of its own: node stays the frame's node, and that child's
    // children are hung there.
    if (child->type != cfb::kTypeRoot) {
      char name[cfb::kNameBufferChars];
      size_t length = 0;
      while (length < static_cast<size_t>(cfb::kDirMaxNameUnits) && child->name[length] != '\0')
        ++length;
      std::memcpy(name, child->name, length);
      name[length] = '\0';
      // Storages keep their type so that a path through a stream names nothing, as in write mode.
      int32_t type = child->type == cfb::kTypeStorage ? cfb::kTypeStorage : cfb::kTypeStream;
      node = new (std::nothrow) OLENode(name, type, host, nullptr);
      if (node == nullptr)
        continue;
      // A node that addChild refused is not in the tree, so it is deleted here; its subtree is
      // left out with it, since no frame is pushed.
      if (node->pool == nullptr || node->name == nullptr || frame.node->addChild(node) != 0) {
        delete node;
        continue;
      }
      node->entryIndex = static_cast<int32_t>(child->entryIndex);
    }
    if (depth < maxDepth)
      stack[depth++] = Frame{child, node, 0};
  }
}
