// The 64-bit LMOLEFIO.dll as its host sees it: loaded with LoadLibraryA, both exports found by
// name and by ordinal, the records word-scaled exactly as on 64-bit Linux (where long stays 32
// bits, a record built on it would not be), and every pointer the host hands over kept whole when
// it lies above 4 GiB.
#include "lmolefio.h"
#include "lmolefio_ext.h"
#include "scenario_host.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The Linux-written scenario files (flat.cfb among them), given on the command line.
std::string dataDir;

// The layouts of the 64-bit Linux build: every host word one 8-byte word.
static_assert(sizeof(void *) == 8, "a 64-bit build");
static_assert(sizeof(OLEIoObject) == 136);
static_assert(offsetof(OLEIoObject, owner) == 32);
static_assert(offsetof(OLEIoObject, base) == 48);
static_assert(offsetof(OLEIoObject, open) == 64);
static_assert(offsetof(OLEIoObject, read) == 72);
static_assert(offsetof(OLEIoObject, write) == 80);
static_assert(offsetof(OLEIoObject, seek) == 88);
static_assert(offsetof(OLEIoObject, tell) == 96);
static_assert(offsetof(OLEIoObject, close) == 104);
static_assert(offsetof(OLEIoObject, extra) == 112);
static_assert(offsetof(OLEIoObject, hostWord16) == 128);
static_assert(sizeof(OLEAllocator) == 32);
static_assert(offsetof(OLEAllocator, alloc) == 8);
static_assert(offsetof(OLEAllocator, free) == 16);
static_assert(offsetof(OLEAllocator, realloc) == 24);
static_assert(offsetof(OLEHostContext, allocator) == 264);
static_assert(offsetof(OLEHostContext, poolCreate) == 2784);
static_assert(offsetof(OLEHostContext, poolDestroy) == 2792);
static_assert(sizeof(OLEHostContext) == 2800);
static_assert(sizeof(OLEPathName) == 36);
static_assert(sizeof(OLEListEntry) == 44);
static_assert(offsetof(OLEListEntry, type) == 36);
static_assert(offsetof(OLEListEntry, size) == 40);
static_assert(sizeof(OLETreeNode) == 72);
static_assert(offsetof(OLETreeNode, entryIndex) == 44);
static_assert(offsetof(OLETreeNode, childCount) == 48);
static_assert(offsetof(OLETreeNode, children) == 56);
static_assert(offsetof(OLETreeNode, parent) == 64);
static_assert(sizeof(OLEInterface) == 176);
static_assert(offsetof(OLEInterface, lOLEread) == 56);
static_assert(offsetof(OLEInterface, iOLEgetTree) == 168);
static_assert(sizeof(OLEEntryInfo) == 256);
static_assert(offsetof(OLEEntryInfo, size) == 208);
static_assert(sizeof(OLEEntryMeta) == 40);
static_assert(sizeof(OLEExtInterface) == OLE_EXT_SLOT_COUNT * 8);

typedef OLEInterface *(OLE_CALL *GetInterfaceFunction)(OLEInterface *);
typedef int32_t(OLE_CALL *GetExtInterfaceFunction)(OLEExtInterface *, uint32_t);

template <typename F> F as(FARPROC proc) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(proc));
}

// Memory from the top of the address space, so that every address handed to the library has
// bits above the low 32: a pointer cut to 32 bits anywhere on the way faults or misreads.
void *highBlock(size_t size) {
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN, PAGE_READWRITE);
}
bool isHigh(const void *p) {
  return reinterpret_cast<uintptr_t>(p) > 0xFFFFFFFFu;
}

struct HighAllocator {
  OLEAllocator allocator; // first: the library's pointer is this object's
  long live = 0;
  bool allHigh = true;
};

// Each block carries its size in the 16 bytes before it, for realloc.
void *OLE_CALL highAlloc(OLEAllocator *self, uint32_t size) {
  HighAllocator *a = reinterpret_cast<HighAllocator *>(self);
  unsigned char *base = static_cast<unsigned char *>(highBlock(size + 16u));
  if (base == nullptr) {
    return nullptr;
  }
  std::memcpy(base, &size, sizeof size);
  ++a->live;
  a->allHigh = a->allHigh && isHigh(base);
  return base + 16;
}

int32_t OLE_CALL highFree(OLEAllocator *self, void *block) {
  if (block != nullptr) {
    VirtualFree(static_cast<unsigned char *>(block) - 16, 0, MEM_RELEASE);
    --reinterpret_cast<HighAllocator *>(self)->live;
  }
  return 1;
}

void *OLE_CALL highRealloc(OLEAllocator *self, void *block, uint32_t size) {
  if (block == nullptr) {
    return highAlloc(self, size);
  }
  void *moved = highAlloc(self, size);
  if (moved != nullptr) {
    uint32_t old = 0;
    std::memcpy(&old, static_cast<unsigned char *>(block) - 16, sizeof old);
    std::memcpy(moved, block, old < size ? old : size);
    highFree(self, block);
  }
  return moved;
}

class Dll : public ::testing::Test {
protected:
  void SetUp() override {
    module_ = LoadLibraryA("LMOLEFIO.dll");
    ASSERT_NE(module_, nullptr) << "LoadLibraryA failed with error " << GetLastError();
    getInterface_ = as<GetInterfaceFunction>(GetProcAddress(module_, "GetOLEInterface"));
    getExt_ = as<GetExtInterfaceFunction>(GetProcAddress(module_, "GetOLEExtInterface"));
    ASSERT_NE(getInterface_, nullptr);
    ASSERT_NE(getExt_, nullptr);
    getInterface_(&t_);
    ASSERT_EQ(getExt_(&ext_, sizeof ext_), static_cast<int32_t>(sizeof ext_));
  }
  void TearDown() override {
    EXPECT_EQ(hostLiveBlocks(), 0) << "blocks not given back";
    EXPECT_EQ(hostLivePools(), 0) << "pools not destroyed";
    if (module_) {
      FreeLibrary(module_);
    }
  }
  std::string data(const char *name) const { return dataDir + "/" + name; }

  // The bytes of one stream, through the 22 slots, with the given allocator.
  std::vector<char> readStream(OLEIoObject *io, OLEAllocator *allocator, const char *name) {
    std::vector<char> bytes;
    OLEDocument *doc = t_.pOLEopen(io, allocator);
    EXPECT_NE(doc, nullptr);
    if (doc == nullptr) {
      return bytes;
    }
    EXPECT_EQ(t_.iOLEopenStream(doc, name), 1) << name;
    char buffer[4096];
    int32_t n;
    while ((n = t_.lOLEread(doc, buffer, sizeof buffer)) > 0) {
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    t_.iOLEcloseStream(doc, name);
    EXPECT_EQ(t_.iOLEclose(doc), 1);
    return bytes;
  }

  HMODULE module_ = nullptr;
  GetInterfaceFunction getInterface_ = nullptr;
  GetExtInterfaceFunction getExt_ = nullptr;
  OLEInterface t_;
  OLEExtInterface ext_;
};

TEST_F(Dll, BothExportsByNameAndByTheirOrdinals) {
  EXPECT_EQ(as<GetInterfaceFunction>(GetProcAddress(module_, MAKEINTRESOURCEA(26))), getInterface_);
  EXPECT_EQ(as<GetExtInterfaceFunction>(GetProcAddress(module_, MAKEINTRESOURCEA(27))), getExt_);
  // No decorated or internal name, no other ordinal.
  const char *names[] = {
      "GetOLEInterface@4", "_GetOLEInterface@4", "GetOLEExtInterface@8", "pOLEopen",
      "DllMain",           "getOLEInterface"};
  for (const char *name : names) {
    EXPECT_EQ(GetProcAddress(module_, name), nullptr) << name;
  }
  for (int ordinal : {1, 2, 25, 28}) {
    EXPECT_EQ(GetProcAddress(module_, MAKEINTRESOURCEA(ordinal)), nullptr) << ordinal;
  }
}

TEST_F(Dll, TablesAreWholeAndEverySlotLiesInTheModule) {
  OLEInterface again;
  std::memset(&again, 0xCC, sizeof again);
  EXPECT_EQ(getInterface_(&again), &again);
  EXPECT_EQ(std::memcmp(&again, &t_, sizeof again), 0);

  void *slots[22 + OLE_EXT_SLOT_COUNT];
  static_assert(sizeof slots == sizeof(OLEInterface) + sizeof(OLEExtInterface));
  std::memcpy(slots, &t_, sizeof t_);
  std::memcpy(slots + 22, &ext_, sizeof ext_);
  for (size_t k = 0; k < sizeof slots / sizeof *slots; ++k) {
    MEMORY_BASIC_INFORMATION info;
    ASSERT_NE(VirtualQuery(slots[k], &info, sizeof info), 0u) << "slot " << k;
    EXPECT_EQ(info.AllocationBase, static_cast<void *>(module_)) << "slot " << k;
    EXPECT_TRUE(info.Protect & (PAGE_EXECUTE_READ | PAGE_EXECUTE | PAGE_EXECUTE_READWRITE))
        << "slot " << k;
  }

  // A host with a shorter extended table gets the slots it has room for, in whole words.
  OLEExtInterface shorter;
  std::memset(&shorter, 0xAB, sizeof shorter);
  EXPECT_EQ(getExt_(&shorter, 2 * sizeof(void *)), 16);
  EXPECT_EQ(shorter.iOLEextEntryInfo, ext_.iOLEextEntryInfo);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(shorter.iOLEextOpenStream), 0xABABABABABABABABu);
}

// The I/O object, every block of the allocator, names and buffers all lie above 4 GiB; the
// stream reads as it does through the process heap.
TEST_F(Dll, HostObjectsAbove4GiBAreUsedWhole) {
  ASSERT_FALSE(dataDir.empty()) << "usage: dll_interface_test DATADIR";
  const std::string flat = data("flat.cfb");
  OLEIoObject *io = hostFileIo(flat.c_str(), false);
  const std::vector<char> expected = readStream(io, hostAllocator(), "WordDocument");
  ASSERT_GT(expected.size(), 0u);

  HighAllocator *high = static_cast<HighAllocator *>(highBlock(sizeof(HighAllocator)));
  OLEIoObject *highIo = static_cast<OLEIoObject *>(highBlock(sizeof(OLEIoObject)));
  char *name = static_cast<char *>(highBlock(64));
  char *buffer = static_cast<char *>(highBlock(expected.size()));
  ASSERT_TRUE(high && highIo && name && buffer);
  ASSERT_TRUE(isHigh(high) && isHigh(highIo) && isHigh(name) && isHigh(buffer))
      << "the system gave no memory above 4 GiB";
  new (high) HighAllocator{{0, highAlloc, highFree, highRealloc}};
  std::memcpy(highIo, io, sizeof *io);
  std::strcpy(name, "WordDocument");

  OLEDocument *doc = t_.pOLEopen(highIo, &high->allocator);
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(isHigh(doc));
  ASSERT_EQ(t_.iOLEopenStream(doc, name), 1);
  EXPECT_EQ(t_.lOLEread(doc, buffer, static_cast<int32_t>(expected.size())),
            static_cast<int32_t>(expected.size()));
  EXPECT_EQ(std::memcmp(buffer, expected.data(), expected.size()), 0);
  EXPECT_EQ(t_.iOLEcloseStream(doc, name), 1);

  // The extended table on the same context: the entry by path, its metadata, opened by index.
  const char *path[] = {name};
  int32_t index = -1;
  ASSERT_EQ(ext_.iOLEextFindPath(doc, path, 1, &index), 0);
  OLEEntryInfo *info = static_cast<OLEEntryInfo *>(highBlock(sizeof(OLEEntryInfo)));
  ASSERT_EQ(ext_.iOLEextEntryInfo(doc, index, info), 0);
  EXPECT_STREQ(info->name, "WordDocument");
  EXPECT_EQ(info->size, expected.size());
  ASSERT_EQ(ext_.iOLEextOpenStream(doc, index), 1);
  std::memset(buffer, 0, expected.size());
  EXPECT_EQ(t_.lOLEread(doc, buffer, static_cast<int32_t>(expected.size())),
            static_cast<int32_t>(expected.size()));
  EXPECT_EQ(std::memcmp(buffer, expected.data(), expected.size()), 0);
  EXPECT_EQ(t_.iOLEclose(doc), 1);

  EXPECT_TRUE(high->allHigh);
  EXPECT_EQ(high->live, 0) << "blocks not given back";
  for (void *p : {static_cast<void *>(high), static_cast<void *>(highIo), static_cast<void *>(name),
                  static_cast<void *>(buffer), static_cast<void *>(info)}) {
    VirtualFree(p, 0, MEM_RELEASE);
  }
  hostFreeFileIo(io);
}

// A file written through a host context and its pools, read back whole.
TEST_F(Dll, WrittenFileReadsBack) {
  char outPath[MAX_PATH];
  ASSERT_NE(GetTempPathA(sizeof outPath, outPath), 0u);
  std::strcat(outPath, "lmolefio_win64.cfb");
  OLEIoObject *out = hostFileIo(outPath, true);
  OLEDocument *writer = t_.pOLEopenWriter(out, hostContext(), OLE_WRITER_CREATE);
  ASSERT_NE(writer, nullptr);
  std::vector<char> data(70000);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 7 + i / 251);
  }
  ASSERT_EQ(t_.iOLEopenEntry(writer, "Folder", OLE_TYPE_STORAGE, OLE_ENTRY_CREATE), 0);
  ASSERT_EQ(t_.iOLEopenEntry(writer, "Folder\\Big", OLE_TYPE_STREAM, OLE_ENTRY_CREATE), 0);
  ASSERT_EQ(t_.iOLEwrite(writer, data.data(), static_cast<int32_t>(data.size())), 0);
  EXPECT_EQ(t_.iOLEclose(writer), 1);
  EXPECT_EQ(hostCloseCount(out), 1);
  hostFreeFileIo(out);

  OLEIoObject *in = hostFileIo(outPath, false);
  OLEDocument *doc = t_.pOLEopen(in, hostAllocator());
  ASSERT_NE(doc, nullptr);
  const char *path[] = {"Folder", "Big"};
  int32_t index = -1;
  ASSERT_EQ(ext_.iOLEextFindPath(doc, path, 2, &index), 0);
  ASSERT_EQ(ext_.iOLEextOpenStream(doc, index), 1);
  std::vector<char> back(data.size() + 1);
  EXPECT_EQ(t_.lOLEread(doc, back.data(), static_cast<int32_t>(back.size())),
            static_cast<int32_t>(data.size()));
  back.resize(data.size());
  EXPECT_EQ(back, data);
  EXPECT_EQ(t_.iOLEclose(doc), 1);
  hostFreeFileIo(in);
  DeleteFileA(outPath);
}

// Threads of a host, each with its own context over its own I/O object and an allocator of its
// own, read the same file at once and all get its bytes: the module keeps no state of its own.
struct Reading {
  OLEAllocator allocator; // first: the library's pointer is this object's
  const OLEInterface *table = nullptr;
  std::string path;
  std::vector<char> expected;
  int matches = 0;
  long live = 0;
};

void *OLE_CALL readingAlloc(OLEAllocator *self, uint32_t size) {
  void *p = HeapAlloc(GetProcessHeap(), 0, size ? size : 1);
  reinterpret_cast<Reading *>(self)->live += p != nullptr ? 1 : 0;
  return p;
}
int32_t OLE_CALL readingFree(OLEAllocator *self, void *block) {
  if (block != nullptr) {
    HeapFree(GetProcessHeap(), 0, block);
    --reinterpret_cast<Reading *>(self)->live;
  }
  return 1;
}
void *OLE_CALL readingRealloc(OLEAllocator *self, void *block, uint32_t size) {
  return block == nullptr ? readingAlloc(self, size)
                          : HeapReAlloc(GetProcessHeap(), 0, block, size ? size : 1);
}

DWORD WINAPI readRepeatedly(LPVOID argument) {
  Reading *r = static_cast<Reading *>(argument);
  for (int round = 0; round < 20; ++round) {
    OLEIoObject *io = hostFileIo(r->path.c_str(), false);
    OLEDocument *doc = r->table->pOLEopen(io, &r->allocator);
    if (doc != nullptr && r->table->iOLEopenStream(doc, "WordDocument") == 1) {
      std::vector<char> got(r->expected.size() + 1);
      const int32_t n = r->table->lOLEread(doc, got.data(), static_cast<int32_t>(got.size()));
      got.resize(n > 0 ? static_cast<size_t>(n) : 0);
      r->matches += got == r->expected ? 1 : 0;
    }
    if (doc != nullptr)
      r->table->iOLEclose(doc);
    hostFreeFileIo(io);
  }
  return 0;
}

TEST_F(Dll, ThreadsReadAtOnceThroughContextsOfTheirOwn) {
  ASSERT_FALSE(dataDir.empty());
  const std::string flat = data("flat.cfb");
  OLEIoObject *io = hostFileIo(flat.c_str(), false);
  const std::vector<char> expected = readStream(io, hostAllocator(), "WordDocument");
  hostFreeFileIo(io);
  ASSERT_GT(expected.size(), 0u);
  Reading readings[6];
  HANDLE threads[6];
  for (int i = 0; i < 6; ++i) {
    readings[i].allocator = {0, readingAlloc, readingFree, readingRealloc};
    readings[i].table = &t_;
    readings[i].path = flat;
    readings[i].expected = expected;
    threads[i] = CreateThread(nullptr, 0, readRepeatedly, &readings[i], 0, nullptr);
    ASSERT_NE(threads[i], nullptr);
  }
  ASSERT_EQ(WaitForMultipleObjects(6, threads, TRUE, 60000), WAIT_OBJECT_0);
  for (int i = 0; i < 6; ++i) {
    CloseHandle(threads[i]);
    EXPECT_EQ(readings[i].matches, 20) << "thread " << i;
    EXPECT_EQ(readings[i].live, 0) << "thread " << i << ": blocks not given back";
  }
}

} // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) {
    dataDir = argv[1];
  }
  return RUN_ALL_TESTS();
}
