// POSIX host objects, the Linux counterpart of host_win32.cpp: the same contracts over open, read,
// write, lseek and the C heap.
#include "scenario_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The host words of an I/O object hold the file descriptor plus one (2, so that 0 means none),
// the path (3), whether it writes (5) and how often it was closed (7).
int fdOf(const OLEIoObject *self) {
  // A stored word of 0 reads back as -1, while descriptor 0 is kept as 1 and so stays distinct
  // from none.
  return static_cast<int>(self->hostWord2) - 1;
}
void setFd(OLEIoObject *self, int fd) {
  self->hostWord2 = static_cast<uintptr_t>(fd + 1);
}

// The loop is needed because write may take fewer bytes than asked. It returns 1 only when the
// whole length has gone out; after a failure, the bytes already written stay in the file.
int32_t OLE_CALL fileWrite(OLEIoObject *self, const void *buffer, int32_t length) {
  if (length < 0) {
    return 0;
  }
  const char *p = static_cast<const char *>(buffer);
  size_t left = static_cast<size_t>(length);
  while (left > 0) {
    ssize_t n = ::write(fdOf(self), p, left);
    if (n <= 0) {
      return 0;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 1;
}

// An open object answers 1 at once, so a second open does not truncate a file being written. After
// a close the path is still there, and opening again works, with a writing object emptying the
// file anew.
int32_t OLE_CALL fileOpen(OLEIoObject *self) {
  if (fdOf(self) >= 0) {
    return 1;
  }
  const char *path = reinterpret_cast<const char *>(self->hostWord3);
  bool writing = self->hostWord5 != 0;
  int fd = writing ? ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644) : ::open(path, O_RDONLY);
  if (fd < 0) {
    return 0;
  }
  setFd(self, fd);
  // The slot is filled only once the descriptor is valid, and fileClose leaves it set.
  if (writing) {
    self->write = fileWrite;
  }
  return 1;
}

int32_t OLE_CALL fileRead(OLEIoObject *self, void *buffer, int32_t length) {
  if (length <= 0) {
    return 0;
  }
  char *p = static_cast<char *>(buffer);
  size_t got = 0;
  // Gathers partial reads until the length is met. End of file and an error both end the loop, so
  // the caller sees only a shorter count, or 0.
  while (got < static_cast<size_t>(length)) {
    ssize_t n = ::read(fdOf(self), p + got, static_cast<size_t>(length) - got);
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  return static_cast<int32_t>(got);
}

int32_t OLE_CALL fileSeek(OLEIoObject *self, int32_t offset, int32_t whence) {
  // Checked before the mapping below, which would turn any other value into SEEK_END.
  if (whence < 0 || whence > 2) {
    return 0;
  }
  int how = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
  return ::lseek(fdOf(self), offset, how) < 0 ? 0 : 1;
}

int32_t OLE_CALL fileTell(OLEIoObject *self) {
  return static_cast<int32_t>(::lseek(fdOf(self), 0, SEEK_CUR));
}

// Only a close that finds an open file is counted; a repeated one still returns 1. Resetting the
// descriptor lets fileOpen open the file again.
int32_t OLE_CALL fileClose(OLEIoObject *self) {
  if (fdOf(self) >= 0) {
    ::close(fdOf(self));
    setFd(self, -1);
    ++self->hostWord7;
  }
  return 1;
}

int32_t OLE_CALL fileExtra(OLEIoObject *, uint32_t, uint32_t) {
  return 0;
}

// Pools and their chunks come straight from malloc, so they show in livePools and never in
// liveBlocks.
long liveBlocks = 0;
long livePools = 0;

void *OLE_CALL heapAlloc(OLEAllocator *, uint32_t size) {
  // A size of 0 asks for one byte, so that null can only mean failure.
  void *p = std::malloc(size ? size : 1);
  if (p) {
    ++liveBlocks;
  }
  return p;
}

int32_t OLE_CALL heapFree(OLEAllocator *, void *block) {
  if (block) {
    std::free(block);
    --liveBlocks;
  }
  return 1;
}

// The count stays as it is for an existing block, since one block replaces another. If realloc
// fails, the old block remains valid and counted.
void *OLE_CALL heapRealloc(OLEAllocator *self, void *block, uint32_t size) {
  if (!block) {
    return heapAlloc(self, size);
  }
  return std::realloc(block, size ? size : 1);
}

OLEAllocator heap = {0, heapAlloc, heapFree, heapRealloc};

// Header and data share one allocation: bytes marks where the data begins, and used and size count
// data only.
struct Chunk {
  Chunk *next;
  size_t used;
  size_t size;
  alignas(16) unsigned char bytes[1];
};
// A pool: blocks carved from chunks of the heap, all released together.
struct Pool {
  OLEAllocator allocator; // first, so that the library's pointer is the pool's
  Chunk *chunks;
};

void *OLE_CALL poolAlloc(OLEAllocator *self, uint32_t size) {
  Pool *pool = reinterpret_cast<Pool *>(self);
  // Rounds up to a multiple of 16, so the next block starts aligned as well: 20 becomes 32, and 16
  // stays 16.
  size_t need = (static_cast<size_t>(size) + 15) & ~static_cast<size_t>(15);
  Chunk *c = pool->chunks;
  // Only the newest chunk is tried; space left in older ones stays idle until poolDestroy.
  if (!c || c->size - c->used < need) {
    // A larger request gets a chunk of exactly its size: 70000 bytes fill theirs at once, and the
    // next block that needs room starts another.
    size_t room = need > 65536 ? need : 65536;
    c = static_cast<Chunk *>(std::malloc(offsetof(Chunk, bytes) + room));
    if (!c) {
      return nullptr;
    }
    c->next = pool->chunks;
    c->used = 0;
    c->size = room;
    pool->chunks = c;
  }
  void *p = c->bytes + c->used;
  c->used += need;
  return p;
}

// Reports success but releases nothing; the memory goes back with the whole pool.
int32_t OLE_CALL poolFree(OLEAllocator *, void *) {
  return 1;
}
void *OLE_CALL poolRealloc(OLEAllocator *, void *, uint32_t) {
  return nullptr;
}

OLEAllocator *OLE_CALL poolCreate(OLEHostContext *, int32_t, int32_t, int32_t *status) {
  Pool *pool = static_cast<Pool *>(std::malloc(sizeof(Pool)));
  if (!pool) {
    if (status) {
      *status = OLEERR_NOMEMORY;
    }
    return nullptr;
  }
  pool->allocator = {0, poolAlloc, poolFree, poolRealloc};
  pool->chunks = nullptr;
  ++livePools;
  if (status) {
    *status = 0;
  }
  return &pool->allocator;
}

// The allocator must come from poolCreate, because the cast relies on it being the first member of
// Pool. Null returns 0 and leaves the count alone.
int32_t OLE_CALL poolDestroy(OLEHostContext *, OLEAllocator *allocator) {
  Pool *pool = reinterpret_cast<Pool *>(allocator);
  if (!pool) {
    return 0;
  }
  for (Chunk *c = pool->chunks; c;) {
    // Read before the free, which takes the link along with the chunk.
    Chunk *next = c->next;
    std::free(c);
    c = next;
  }
  std::free(pool);
  --livePools;
  return 1;
}

} // namespace

// Does not touch the file, which fileOpen opens later. The path is copied, so the caller's string
// need not outlive the call.
OLEIoObject *hostFileIo(const char *path, bool writing) {
  OLEIoObject *io = new (std::nothrow) OLEIoObject();
  if (!io) {
    return nullptr;
  }
  char *copy = new (std::nothrow) char[std::strlen(path) + 1];
  if (!copy) {
    delete io;
    return nullptr;
  }
  std::strcpy(copy, path);
  setFd(io, -1);
  io->hostWord3 = reinterpret_cast<uintptr_t>(copy);
  io->hostWord5 = writing ? 1 : 0;
  io->open = fileOpen;
  io->read = fileRead;
  io->write = nullptr;
  io->seek = fileSeek;
  io->tell = fileTell;
  io->close = fileClose;
  io->extra = fileExtra;
  return io;
}

void hostFreeFileIo(OLEIoObject *io) {
  if (!io) {
    return;
  }
  if (fdOf(io) >= 0) {
    ::close(fdOf(io));
  }
  delete[] reinterpret_cast<char *>(io->hostWord3);
  delete io;
}

int hostCloseCount(const OLEIoObject *io) {
  return static_cast<int>(io->hostWord7);
}

OLEAllocator *hostAllocator() {
  return &heap;
}
long hostLiveBlocks() {
  return liveBlocks;
}

// Every call returns the same object with these three members set again. Its allocator is a copy
// of heap, but the functions behind it update the same liveBlocks.
OLEHostContext *hostContext() {
  static OLEHostContext context;
  context.allocator = heap;
  context.poolCreate = poolCreate;
  context.poolDestroy = poolDestroy;
  return &context;
}
long hostLivePools() {
  return livePools;
}
