// Win32 host objects: files through CreateFileA/ReadFile/WriteFile/SetFilePointer, memory from
// the process heap. Every slot is stdcall, as the DLL calls them.
#include "scenario_host.h"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <new>

namespace {

// The host words of an I/O object hold the file handle (2), the path (3), whether it writes (5)
// and how often it was closed (7).
HANDLE handleOf(OLEIoObject *self) {
  // Closed is INVALID_HANDLE_VALUE here, not 0, so the word has to be set before the first open; a
  // plain zero would pass for an open handle.
  return reinterpret_cast<HANDLE>(self->hostWord2);
}
void setHandle(OLEIoObject *self, HANDLE h) {
  self->hostWord2 = reinterpret_cast<uintptr_t>(h);
}

int32_t OLE_CALL fileWrite(OLEIoObject *self, const void *buffer, int32_t length) {
  if (length < 0) {
    return 0;
  }
  DWORD done = 0;
  BOOL ok = WriteFile(handleOf(self), buffer, static_cast<DWORD>(length), &done, nullptr);
  // A write that succeeds but moves fewer bytes than asked also counts as failure.
  return ok && done == static_cast<DWORD>(length) ? 1 : 0;
}

// Returns 1 without touching the file if it is already open, so CREATE_ALWAYS cannot empty it
// halfway through. A writer shares the file with no other handle until it closes, while a reader
// lets in other readers only.
int32_t OLE_CALL fileOpen(OLEIoObject *self) {
  if (handleOf(self) != INVALID_HANDLE_VALUE) {
    return 1;
  }
  const char *path = reinterpret_cast<const char *>(self->hostWord3);
  bool writing = self->hostWord5 != 0;
  HANDLE h = writing ? CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr)
                     : CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return 0;
  }
  setHandle(self, h);
  if (writing) {
    self->write = fileWrite;
  }
  return 1;
}

// One ReadFile call does the work; near the end of the file it returns the bytes that were left. A
// result of 0 stands for the end, a failure or a length that is not positive.
int32_t OLE_CALL fileRead(OLEIoObject *self, void *buffer, int32_t length) {
  if (length <= 0) {
    return 0;
  }
  DWORD done = 0;
  if (!ReadFile(handleOf(self), buffer, static_cast<DWORD>(length), &done, nullptr)) {
    return 0;
  }
  return static_cast<int32_t>(done);
}

int32_t OLE_CALL fileSeek(OLEIoObject *self, int32_t offset, int32_t whence) {
  DWORD method = whence == 0 ? FILE_BEGIN : whence == 1 ? FILE_CURRENT : FILE_END;
  // The method chosen above falls back to FILE_END for unknown values, so this check must come
  // before it is used.
  if (whence < 0 || whence > 2) {
    return 0;
  }
  // INVALID_SET_FILE_POINTER is 0xFFFFFFFF, which can also be the low half of a valid position.
  // Only the last error tells the two apart, and it is cleared first so that an older code is not
  // taken for this call's.
  SetLastError(NO_ERROR);
  DWORD r = SetFilePointer(handleOf(self), offset, nullptr, method);
  return r == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR ? 0 : 1;
}

int32_t OLE_CALL fileTell(OLEIoObject *self) {
  // Moving by zero from the current position reports it without changing it.
  return static_cast<int32_t>(SetFilePointer(handleOf(self), 0, nullptr, FILE_CURRENT));
}

// The handle is replaced after closing, so neither a second close nor hostFreeFileIo closes it
// twice. The count rises only when a file was really open.
int32_t OLE_CALL fileClose(OLEIoObject *self) {
  HANDLE h = handleOf(self);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    setHandle(self, INVALID_HANDLE_VALUE);
    ++self->hostWord7;
  }
  return 1;
}

int32_t OLE_CALL fileExtra(OLEIoObject *, uint32_t, uint32_t) {
  return 0;
}

// liveBlocks follows heapAlloc and heapFree alone; pool memory is taken from the process heap
// directly and is tracked by livePools.
long liveBlocks = 0;
long livePools = 0;

void *OLE_CALL heapAlloc(OLEAllocator *, uint32_t size) {
  void *p = HeapAlloc(GetProcessHeap(), 0, size ? size : 1);
  if (p) {
    ++liveBlocks;
  }
  return p;
}

int32_t OLE_CALL heapFree(OLEAllocator *, void *block) {
  if (block) {
    HeapFree(GetProcessHeap(), 0, block);
    --liveBlocks;
  }
  return 1;
}

// A null block is a fresh allocation and is counted by heapAlloc. Otherwise the number of blocks
// does not change, and a failed HeapReAlloc leaves the old block in place.
void *OLE_CALL heapRealloc(OLEAllocator *self, void *block, uint32_t size) {
  if (!block) {
    return heapAlloc(self, size);
  }
  return HeapReAlloc(GetProcessHeap(), 0, block, size ? size : 1);
}

OLEAllocator heap = {0, heapAlloc, heapFree, heapRealloc};

struct Chunk {
  Chunk *next;
  size_t used;
  size_t size;
  // The alignment may pad the header: with 4-byte pointers and sizes it takes 12 bytes, and the
  // data starts at 16. This is why poolAlloc sizes a chunk with offsetof.
  alignas(8) unsigned char bytes[1];
};
// A pool: blocks carved from chunks of the process heap, all released together.
struct Pool {
  OLEAllocator allocator; // first, so that the library's pointer is the pool's
  Chunk *chunks;
};

void *OLE_CALL poolAlloc(OLEAllocator *self, uint32_t size) {
  Pool *pool = reinterpret_cast<Pool *>(self);
  // Rounds up to a multiple of 8, which keeps each following block aligned: 13 becomes 16, and 8
  // stays 8.
  size_t need = (static_cast<size_t>(size) + 7) & ~static_cast<size_t>(7);
  Chunk *c = pool->chunks;
  if (!c || c->size - c->used < need) {
    size_t room = need > 65536 ? need : 65536;
    c = static_cast<Chunk *>(HeapAlloc(GetProcessHeap(), 0, offsetof(Chunk, bytes) + room));
    if (!c) {
      return nullptr;
    }
    // The new chunk goes to the front of the list, where the next call looks first; poolDestroy
    // finds the older ones through next.
    c->next = pool->chunks;
    c->used = 0;
    c->size = room;
    pool->chunks = c;
  }
  void *p = c->bytes + c->used;
  c->used += need;
  return p;
}

int32_t OLE_CALL poolFree(OLEAllocator *, void *) {
  return 1;
}
// Always null: a pool does not record the size of its blocks, so there is nothing to tell how much
// to copy.
void *OLE_CALL poolRealloc(OLEAllocator *, void *, uint32_t) {
  return nullptr;
}

// The first chunk is made only when poolAlloc needs one. The caller may pass a null status and
// then learns of a failure from the null result alone.
OLEAllocator *OLE_CALL poolCreate(OLEHostContext *, int32_t, int32_t, int32_t *status) {
  Pool *pool = static_cast<Pool *>(HeapAlloc(GetProcessHeap(), 0, sizeof(Pool)));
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

int32_t OLE_CALL poolDestroy(OLEHostContext *, OLEAllocator *allocator) {
  Pool *pool = reinterpret_cast<Pool *>(allocator);
  if (!pool) {
    return 0;
  }
  // Frees the chunks before the pool, which holds the head of their list, and takes each link
  // before its chunk goes.
  for (Chunk *c = pool->chunks; c;) {
    Chunk *next = c->next;
    HeapFree(GetProcessHeap(), 0, c);
    c = next;
  }
  HeapFree(GetProcessHeap(), 0, pool);
  --livePools;
  return 1;
}

} // namespace

// Returns null if either allocation fails, giving back the object when only the path copy could
// not be made. The result belongs to the caller, who hands it to hostFreeFileIo.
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
  setHandle(io, INVALID_HANDLE_VALUE);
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

// Closes directly rather than through the close slot, so hostCloseCount has to be read before this
// call.
void hostFreeFileIo(OLEIoObject *io) {
  if (!io) {
    return;
  }
  HANDLE h = handleOf(io);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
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

// The context is static and shared by all callers, so it must not be freed; each call puts the
// allocator and pool slots back to these values.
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
