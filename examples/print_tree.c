/*
 * print_tree - prints every entry of a compound file as an indented tree: type, size, name.
 *
 *   print_tree FILE
 *
 * A small host of the library, in C: it fills the interface table, opens the file through the
 * host layer's file I/O object and heap allocator, takes a snapshot of the directory, prints it
 * and gives every block of the snapshot back. Exit status 0 on success, 1 when the file cannot
 * be opened or read, 2 for bad usage.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "lmolefio.h"
#include "lmolefio_host.h"

/* One node still to visit and its depth in the tree. */
typedef struct Pending {
  OLETreeNode *node;
  unsigned depth;
} Pending;

/* A growable stack of pending nodes, held through the allocator like everything else. */
typedef struct Stack {
  OLEAllocator *allocator;
  Pending *items;
  size_t count;
  size_t capacity;
} Stack;

static int push(Stack *s, OLETreeNode *node, unsigned depth) {
  if (s->count == s->capacity) {
    size_t capacity = s->capacity == 0 ? 64 : s->capacity * 2;
    Pending *grown;
    if (capacity > UINT32_MAX / sizeof(Pending)) {
      return 0;
    }
    grown = (Pending *)s->allocator->realloc(s->allocator, s->items,
                                             (uint32_t)(capacity * sizeof(Pending)));
    if (grown == NULL) {
      return 0;
    }
    s->items = grown;
    s->capacity = capacity;
  }
  s->items[s->count].node = node;
  s->items[s->count].depth = depth;
  s->count++;
  return 1;
}

static const char *typeName(uint32_t type) {
  switch (type) {
  case OLE_TYPE_ROOT:
    return "root";
  case OLE_TYPE_STORAGE:
    return "storage";
  case OLE_TYPE_STREAM:
    return "stream";
  default:
    return "other";
  }
}

/* Names may hold control bytes (\x05SummaryInformation) and fill all 36 bytes without a
 * terminator; print control bytes, bytes of 0x7F and above, and backslashes as \xNN. */
static void printName(const char *name) {
  size_t i;
  for (i = 0; i < sizeof(((OLETreeNode *)0)->name) && name[i] != '\0'; ++i) {
    const unsigned char c = (unsigned char)name[i];
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      printf("\\x%02X", c);
    } else {
      putchar(c);
    }
  }
}

/* Depth-first, each storage's children in the snapshot's order. An explicit stack rather than
 * recursion: a file may nest storages as deep as it has entries. */
static int printTree(OLETreeNode *root, OLEAllocator *allocator) {
  Stack stack = {0};
  int ok = 1;
  stack.allocator = allocator;
  if (!push(&stack, root, 0)) {
    return 0;
  }
  while (stack.count > 0) {
    const Pending p = stack.items[--stack.count];
    uint32_t i;
    printf("%-8s %10lu  %*s", typeName(p.node->type), (unsigned long)p.node->size,
           (int)(2 * p.depth), "");
    printName(p.node->name);
    putchar('\n');
    for (i = p.node->childCount; ok && i > 0; --i) {
      ok = push(&stack, p.node->children[i - 1], p.depth + 1);
    }
    if (!ok) {
      break;
    }
  }
  allocator->free(allocator, stack.items);
  return ok;
}

/* Gives every node and child array back to the allocator. The library zero-fills child arrays,
 * so even an incomplete snapshot (after a failure) holds only valid pointers or nulls. */
static void freeTree(OLETreeNode *root, OLEAllocator *allocator) {
  Stack stack = {0};
  stack.allocator = allocator;
  if (root == NULL || !push(&stack, root, 0)) {
    return; /* without room for the walk the snapshot stays allocated: nothing else to do */
  }
  while (stack.count > 0) {
    OLETreeNode *node = stack.items[--stack.count].node;
    uint32_t i;
    for (i = 0; node->children != NULL && i < node->childCount; ++i) {
      if (node->children[i] != NULL && !push(&stack, node->children[i], 0)) {
        break;
      }
    }
    allocator->free(allocator, node->children);
    allocator->free(allocator, node);
  }
  allocator->free(allocator, stack.items);
}

int main(int argc, char **argv) {
  OLEInterface table;
  OLEAllocator heap;
  OLEIoObject *io;
  OLEDocument *document;
  OLETreeNode *root = NULL;
  int32_t result;
  int status = 0;

  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argc > 0 ? argv[0] : "print_tree");
    return 2;
  }
  GetOLEInterface(&table);
  oleHostHeapAllocatorInit(&heap);

  io = oleHostFileIoNew(argv[1], OLE_HOST_READ, 0);
  if (io == NULL) {
    fprintf(stderr, "print_tree: %s: out of memory\n", argv[1]);
    return 1;
  }
  /* Opening here first tells a missing file from one that is not a compound file; the library's
   * own open of the object then finds it ready. */
  if (!io->open(io)) {
    fprintf(stderr, "print_tree: %s: cannot open: %s\n", argv[1], strerror(errno));
    oleHostFileIoDelete(io);
    return 1;
  }
  document = table.pOLEopen(io, &heap);
  if (document == NULL) {
    fprintf(stderr, "print_tree: %s: not a readable compound file\n", argv[1]);
    oleHostFileIoDelete(io);
    return 1;
  }

  result = table.iOLEgetTree(document, &heap, &root);
  if (result != 0) {
    fprintf(stderr, "print_tree: %s: cannot read the directory (error %d)\n", argv[1], (int)result);
    status = 1;
  } else if (!printTree(root, &heap)) {
    fprintf(stderr, "print_tree: out of memory\n");
    status = 1;
  }
  freeTree(root, &heap);
  table.iOLEclose(document); /* closes the I/O object too */
  oleHostFileIoDelete(io);
  if (fflush(stdout) != 0) {
    fprintf(stderr, "print_tree: cannot write the output\n");
    status = 1;
  }
  return status;
}
