// The records of the public header are a binary interface: on 32-bit x86 their sizes and offsets
// are exactly those the host was built against; elsewhere each host word is one pointer-sized word.
#include "format/compound_file.h"
#include "lmolefio.h"

#include <cstddef>

namespace {

// Checks the public records at compile time and produces no code that runs. Offsets of records
// made of host words are written as multiples of W, so one set of checks serves 4-byte and 8-byte
// pointers; records with fixed-width fields are checked in bytes. A further block for 32-bit x86
// repeats the main figures as plain numbers, so an error in the word arithmetic cannot hide there.
constexpr size_t W = sizeof(void *); // one host word

static_assert(sizeof(uintptr_t) == W, "a host word holds a pointer");

static_assert(sizeof(OLEIoObject) == 17 * W, "OLEIoObject is 17 words");
static_assert(offsetof(OLEIoObject, tag) == 0 * W);
static_assert(offsetof(OLEIoObject, subtag) == 1 * W);
static_assert(offsetof(OLEIoObject, owner) == 4 * W);
static_assert(offsetof(OLEIoObject, base) == 6 * W);
static_assert(offsetof(OLEIoObject, open) == 8 * W);
static_assert(offsetof(OLEIoObject, read) == 9 * W);
static_assert(offsetof(OLEIoObject, write) == 10 * W);
static_assert(offsetof(OLEIoObject, seek) == 11 * W);
static_assert(offsetof(OLEIoObject, tell) == 12 * W);
static_assert(offsetof(OLEIoObject, close) == 13 * W);
static_assert(offsetof(OLEIoObject, extra) == 14 * W);
static_assert(offsetof(OLEIoObject, hostWord16) == 16 * W);

static_assert(sizeof(OLEAllocator) == 4 * W, "OLEAllocator is 4 words");
static_assert(offsetof(OLEAllocator, alloc) == 1 * W);
static_assert(offsetof(OLEAllocator, free) == 2 * W);
static_assert(offsetof(OLEAllocator, realloc) == 3 * W);

// The allocator is embedded in the context, so its functions sit at the sum of two offsets: word
// 33 for the allocator plus word 1 for alloc gives word 34 of the context.
static_assert(offsetof(OLEHostContext, allocator) == 33 * W);
static_assert(offsetof(OLEHostContext, allocator) + offsetof(OLEAllocator, alloc) == 34 * W);
static_assert(offsetof(OLEHostContext, allocator) + offsetof(OLEAllocator, free) == 35 * W);
static_assert(offsetof(OLEHostContext, allocator) + offsetof(OLEAllocator, realloc) == 36 * W);
static_assert(offsetof(OLEHostContext, poolCreate) == 348 * W);
static_assert(offsetof(OLEHostContext, poolDestroy) == 349 * W);
// A lower bound here; the exact size is demanded only in the 32-bit block below.
static_assert(sizeof(OLEHostContext) >= 350 * W);

static_assert(sizeof(OLEPathName) == 36);
static_assert(sizeof(OLEListEntry) == 44);
static_assert(offsetof(OLEListEntry, type) == 36);
static_assert(offsetof(OLEListEntry, size) == 40);

static_assert(offsetof(OLETreeNode, type) == 36);
static_assert(offsetof(OLETreeNode, size) == 40);
static_assert(offsetof(OLETreeNode, entryIndex) == 44);
static_assert(offsetof(OLETreeNode, childCount) == 48);
// childCount ends at byte 52. A 4-byte pointer fits there directly, while an 8-byte one is aligned
// up to 56, which puts parent at 64 and the end at 72.
static_assert(offsetof(OLETreeNode, children) == (W == 4 ? 52 : 56));
static_assert(offsetof(OLETreeNode, parent) == (W == 4 ? 56 : 64));
static_assert(sizeof(OLETreeNode) == (W == 4 ? 60 : 72));

static_assert(sizeof(OLEInterface) == 22 * W);

// The limits the header promises are the format's.
static_assert(OLE_NAME_MAX == cfb::kDirMaxNameUnits, "a directory entry holds 31 characters");

#if defined(__i386__) || defined(_M_IX86)
// The exact 32-bit layouts, spelled out in bytes.
static_assert(sizeof(OLEIoObject) == 68);
// Each figure is the word count above times 4, for example 33 words are 132 bytes and 350 words
// are 1400.
static_assert(sizeof(OLEAllocator) == 16);
static_assert(offsetof(OLEHostContext, allocator) == 132);
static_assert(offsetof(OLEHostContext, allocator) + offsetof(OLEAllocator, alloc) == 136);
static_assert(offsetof(OLEHostContext, allocator) + offsetof(OLEAllocator, free) == 140);
static_assert(offsetof(OLEHostContext, allocator) + offsetof(OLEAllocator, realloc) == 144);
static_assert(offsetof(OLEHostContext, poolCreate) == 1392);
static_assert(offsetof(OLEHostContext, poolDestroy) == 1396);
static_assert(sizeof(OLEHostContext) == 1400);
static_assert(sizeof(OLETreeNode) == 60);
static_assert(sizeof(OLEInterface) == 88);
#endif

} // namespace
