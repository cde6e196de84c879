// LMOLEFIO.dll as its host sees it: loaded with LoadLibraryA, the export found by name and by
// ordinal, the records' exact 32-bit layouts, stdcall on every slot, and the host contracts of
// the I/O objects and allocators across the module boundary.
#include "lmolefio.h"
#include "lmolefio_ext.h"
#include "scenario_host.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The Linux-written scenario files (flat.cfb, objects.cfb), given on the command line.
std::string dataDir;

// The host was built against these bytes; the header compiled by a host must agree.
static_assert(sizeof(void *) == 4, "a 32-bit build");
// The six function slots fill offsets 32 to 55 at 4 bytes each, extra follows at 56, and
// hostWord16 at 64 closes the record at 68 bytes. A changed type or order moves an offset and
// stops the build here.
static_assert(sizeof(OLEIoObject) == 68);
static_assert(offsetof(OLEIoObject, owner) == 16);
static_assert(offsetof(OLEIoObject, base) == 24);
static_assert(offsetof(OLEIoObject, open) == 32);
static_assert(offsetof(OLEIoObject, read) == 36);
static_assert(offsetof(OLEIoObject, write) == 40);
static_assert(offsetof(OLEIoObject, seek) == 44);
static_assert(offsetof(OLEIoObject, tell) == 48);
static_assert(offsetof(OLEIoObject, close) == 52);
static_assert(offsetof(OLEIoObject, extra) == 56);
static_assert(offsetof(OLEIoObject, hostWord16) == 64);
static_assert(sizeof(OLEAllocator) == 16);
static_assert(offsetof(OLEAllocator, alloc) == 4);
static_assert(offsetof(OLEAllocator, free) == 8);
static_assert(offsetof(OLEAllocator, realloc) == 12);
// The embedded allocator takes bytes 132 to 147, so 33 host words lie before it and the host words
// after it start at byte 148, which is word 37. The two pool slots end the record: 1392 + 4 + 4 =
// 1400.
static_assert(offsetof(OLEHostContext, allocator) == 132);
static_assert(offsetof(OLEHostContext, poolCreate) == 1392);
static_assert(offsetof(OLEHostContext, poolDestroy) == 1396);
static_assert(sizeof(OLEHostContext) == 1400);
// A list entry and a tree node agree in their first 44 bytes, with type at 36 and size at 40,
// directly behind 36 bytes of the same length as an OLEPathName.
static_assert(sizeof(OLEPathName) == 36);
static_assert(sizeof(OLEListEntry) == 44);
static_assert(offsetof(OLEListEntry, type) == 36);
static_assert(offsetof(OLEListEntry, size) == 40);
static_assert(sizeof(OLETreeNode) == 60);
static_assert(offsetof(OLETreeNode, type) == 36);
static_assert(offsetof(OLETreeNode, size) == 40);
static_assert(offsetof(OLETreeNode, entryIndex) == 44);
static_assert(offsetof(OLETreeNode, childCount) == 48);
static_assert(offsetof(OLETreeNode, children) == 52);
static_assert(offsetof(OLETreeNode, parent) == 56);
// A slot's offset divided by 4 is its index: 88 bytes make 22 slots, iOLErelease at 36 is slot 9
// and iOLEgetTree at 84 is slot 21, the last one.
static_assert(sizeof(OLEInterface) == 88);
static_assert(offsetof(OLEInterface, pOLEopen) == 0);
static_assert(offsetof(OLEInterface, lOLEseek) == 20);
static_assert(offsetof(OLEInterface, lOLEtell) == 24);
static_assert(offsetof(OLEInterface, lOLEread) == 28);
static_assert(offsetof(OLEInterface, iOLEclose) == 32);
static_assert(offsetof(OLEInterface, iOLErelease) == 36);
static_assert(offsetof(OLEInterface, iOLEgetWordPicture) == 52);
static_assert(offsetof(OLEInterface, pOLEopenWriter) == 72);
static_assert(offsetof(OLEInterface, iOLEgetTree) == 84);

static_assert(sizeof(OLEEntryInfo) == 256);
static_assert(offsetof(OLEEntryInfo, size) == 208);
// Ties the table's size to the published slot count, so a slot added without raising the count, or
// the reverse, does not compile.
static_assert(sizeof(OLEExtInterface) == OLE_EXT_SLOT_COUNT * 4);

// The calling convention is part of both pointer types. Without OLE_CALL a direct call would
// follow the compiler's default convention and disagree with the DLL about who removes the
// arguments.
typedef OLEInterface *(OLE_CALL *GetInterfaceFunction)(OLEInterface *);
typedef int32_t(OLE_CALL *GetExtInterfaceFunction)(OLEExtInterface *, uint32_t);

// Casting through void (*)() lets GCC convert between unlike function types without a cast
// warning. A null proc stays null, so callers can test the result.
GetInterfaceFunction asGetInterface(FARPROC proc) {
  return reinterpret_cast<GetInterfaceFunction>(reinterpret_cast<void (*)()>(proc));
}

} // namespace

// Calls fn with count 32-bit arguments pushed right to left and reports how far the stack pointer
// moved across the call: 0 when the callee removed its arguments (stdcall), -4 * count when it
// left them (cdecl).
extern "C" uint32_t callMeasured(const void *fn, const uint32_t *args, uint32_t count,
                                 int32_t *stackDelta);
// The loop pushes args[count - 1] first and args[0] last, as both conventions expect. ebx keeps
// the stack pointer from before the pushes. After the call the difference from ebx goes to
// stackDelta, and esp is restored from ebx, so a callee of either convention leaves the stack
// usable. Only ecx and edx are touched after the call, so the result in eax reaches the caller.
// The label's leading underscore is how 32-bit Windows spells a C name.
asm(R"(
  .text
  .globl _callMeasured
_callMeasured:
  pushl %ebp
  movl %esp, %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  movl 12(%ebp), %esi
  movl 16(%ebp), %ecx
  movl %esp, %ebx
1:
  testl %ecx, %ecx
  jz 2f
  decl %ecx
  pushl (%esi,%ecx,4)
  jmp 1b
2:
  movl 8(%ebp), %eax
  call *%eax
  movl %esp, %ecx
  subl %ebx, %ecx
  movl 20(%ebp), %edx
  movl %ecx, (%edx)
  movl %ebx, %esp
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret
)");

namespace {

// Gives each test a loaded module and a filled function table, and checks after each test that the
// library returned all host memory. The counters belong to the host side, so a test must close or
// release its documents before it ends.
class Dll : public ::testing::Test {
protected:
  // The steps depend on each other: module, then export, then table. A failed ASSERT leaves SetUp
  // at once, and googletest then skips the test body but still runs TearDown.
  void SetUp() override {
    module_ = LoadLibraryA("LMOLEFIO.dll");
    ASSERT_NE(module_, nullptr) << "LoadLibraryA failed with error " << GetLastError();
    getInterface_ = asGetInterface(GetProcAddress(module_, "GetOLEInterface"));
    ASSERT_NE(getInterface_, nullptr);
    getInterface_(&t_);
  }
  // The host's counters are compared with zero while the DLL is still loaded. module_ can be null
  // here, because TearDown also runs after a SetUp that failed to load it.
  void TearDown() override {
    EXPECT_EQ(hostLiveBlocks(), 0) << "blocks not given back";
    EXPECT_EQ(hostLivePools(), 0) << "pools not destroyed";
    if (module_) {
      FreeLibrary(module_);
    }
  }
  std::string data(const char *name) const { return dataDir + "/" + name; }

  HMODULE module_ = nullptr;
  GetInterfaceFunction getInterface_ = nullptr;
  // Has no initial value: its contents come from the getInterface_ call in SetUp, and tests use
  // them without checking the slots for null.
  OLEInterface t_;
};

// MAKEINTRESOURCEA packs the number into the name argument, which GetProcAddress then takes as an
// ordinal. Hosts may bind either way, so 26 must stay fixed along with the name.
TEST_F(Dll, ExportByNameAndOrdinal26AreTheSameFunction) {
  FARPROC byOrdinal = GetProcAddress(module_, MAKEINTRESOURCEA(26));
  ASSERT_NE(byOrdinal, nullptr);
  EXPECT_EQ(asGetInterface(byOrdinal), getInterface_);
}

TEST_F(Dll, ExportsNothingElse) {
  // The list mixes table functions, the entry point, the stdcall spellings with their @4 byte
  // count, and a name differing only in case, which must fail because GetProcAddress compares
  // names case-sensitively.
  const char *names[] = {"pOLEopen",          "iOLEopenStream",     "DllMain",
                         "GetOLEInterface@4", "_GetOLEInterface@4", "getOLEInterface"};
  for (const char *name : names) {
    EXPECT_EQ(GetProcAddress(module_, name), nullptr) << name;
  }
  // 25 and 28 are the direct neighbours of the two exported ordinals, 26 and 27, so an export
  // added on either side shows up here.
  for (int ordinal : {1, 2, 25, 28}) {
    EXPECT_EQ(GetProcAddress(module_, MAKEINTRESOURCEA(ordinal)), nullptr) << ordinal;
  }
  // The extended interface's export sits beside it, found by name.
  EXPECT_EQ(GetProcAddress(module_, MAKEINTRESOURCEA(27)),
            GetProcAddress(module_, "GetOLEExtInterface"));
  // Two 4-byte arguments would give the stdcall decoration @8, so this guards the plain spelling
  // of the second export as the list above does for the first.
  EXPECT_EQ(GetProcAddress(module_, "GetOLEExtInterface@8"), nullptr);
}

TEST_F(Dll, TablesByNameAndByOrdinalAreIdentical) {
  OLEInterface byName, byOrdinal;
  // The two tables start with different bytes, 0xCC and 0x33. A slot that the export failed to
  // write would therefore differ in the memcmp below instead of matching by chance.
  std::memset(&byName, 0xCC, sizeof byName);
  std::memset(&byOrdinal, 0x33, sizeof byOrdinal);
  GetInterfaceFunction byOrdinalFunction =
      asGetInterface(GetProcAddress(module_, MAKEINTRESOURCEA(26)));
  ASSERT_NE(byOrdinalFunction, nullptr);
  EXPECT_EQ(getInterface_(&byName), &byName);
  EXPECT_EQ(byOrdinalFunction(&byOrdinal), &byOrdinal);
  EXPECT_EQ(std::memcmp(&byName, &byOrdinal, sizeof byName), 0);
  EXPECT_EQ(std::memcmp(&byName, &t_, sizeof byName), 0);
}

TEST_F(Dll, EverySlotLiesInTheModule) {
  // The table is copied into an array of plain pointers so that the slots can be walked by index.
  // The assertion keeps the 22 here in step with the record: 22 * 4 = 88.
  void *slots[22];
  static_assert(sizeof slots == sizeof(OLEInterface));
  std::memcpy(slots, &t_, sizeof slots);
  for (int k = 0; k < 22; ++k) {
    // For an address inside a mapped image, AllocationBase is the image's base, which is also its
    // HMODULE. A null slot, a slot left unfilled or one pointing into another module fails this or
    // the protection check below.
    MEMORY_BASIC_INFORMATION info;
    ASSERT_NE(VirtualQuery(slots[k], &info, sizeof info), 0u) << "slot " << k;
    EXPECT_EQ(info.AllocationBase, static_cast<void *>(module_)) << "slot " << k;
    EXPECT_TRUE(info.Protect & (PAGE_EXECUTE_READ | PAGE_EXECUTE | PAGE_EXECUTE_READWRITE))
        << "slot " << k;
  }
  // Closing and releasing differ in what happens to the host's file, so the two slots may not lead
  // to one shared function.
  EXPECT_NE(reinterpret_cast<void *>(t_.iOLEclose), reinterpret_cast<void *>(t_.iOLErelease));
}

// This and addStdcall do the same sum and differ only in who removes the 8 bytes of arguments,
// which makes them the two known cases for callMeasured.
int __cdecl addCdecl(int a, int b) {
  return a + b;
}
int __stdcall addStdcall(int a, int b) {
  return a + b;
}

TEST(CallMeasured, TellsTheConventionsApart) {
  const uint32_t args[2] = {2, 3};
  // Starts at 1, a value neither convention produces, so a callMeasured that never stored its
  // result would be noticed.
  int32_t delta = 1;
  EXPECT_EQ(callMeasured(reinterpret_cast<const void *>(addCdecl), args, 2, &delta), 5u);
  EXPECT_EQ(delta, -8);
  EXPECT_EQ(callMeasured(reinterpret_cast<const void *>(addStdcall), args, 2, &delta), 5u);
  EXPECT_EQ(delta, 0);
}

// Every entry point removes its own arguments, on the road a host takes through the table.
TEST_F(Dll, EveryEntryPointIsStdcall) {
  ASSERT_FALSE(dataDir.empty()) << "usage: dll_interface_test DATADIR";
  // Describes one measured call. count decides how many words are pushed; entries of args beyond
  // it are zero and never reach the callee.
  struct Call {
    const char *name;
    const void *fn;
    int count;
    uint32_t args[4];
  };
  // Pointers fit into one 32-bit argument word only because the build is 32-bit, which the first
  // static_assert enforces.
  auto u = [](const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };
  // Every call made through run checks the stack balance by itself and hands back the raw result
  // register, so signed results come back as uint32_t. The callers that ignore the result still
  // get the convention checked.
  auto run = [&](const Call &c) {
    int32_t delta = 1;
    uint32_t r = callMeasured(c.fn, c.args, static_cast<uint32_t>(c.count), &delta);
    EXPECT_EQ(delta, 0) << c.name << " left " << -delta << " bytes of arguments on the stack";
    return r;
  };
  auto fn = [](auto f) { return reinterpret_cast<const void *>(f); };

  OLEInterface table;
  EXPECT_EQ(run({"GetOLEInterface", fn(getInterface_), 1, {u(&table)}}), u(&table));

  std::string flat = data("flat.cfb");
  OLEIoObject *io = hostFileIo(flat.c_str(), false);
  uint32_t doc = run({"pOLEopen", fn(t_.pOLEopen), 2, {u(io), u(hostAllocator())}});
  ASSERT_NE(doc, 0u);
  // The clone lives beside doc to the end of the test and needs its own release, or its blocks
  // would still be counted as live in TearDown.
  uint32_t clone = run({"pOLEclone", fn(t_.pOLEclone), 1, {doc}});
  EXPECT_NE(clone, 0u);
  EXPECT_EQ(run({"iOLEopenStream", fn(t_.iOLEopenStream), 2, {doc, u("WordDocument")}}), 1u);
  // Seeking to 10 from origin 0 returns the new position, and lOLEtell must then report the same
  // 10 without moving it.
  EXPECT_EQ(run({"lOLEseek", fn(t_.lOLEseek), 3, {doc, 10, 0}}), 10u);
  EXPECT_EQ(run({"lOLEtell", fn(t_.lOLEtell), 1, {doc}}), 10u);
  char buffer[100];
  EXPECT_EQ(run({"lOLEread", fn(t_.lOLEread), 3, {doc, u(buffer), sizeof buffer}}), 100u);
  EXPECT_NE(run({"pOLEstreamIo", fn(t_.pOLEstreamIo), 1, {doc}}), 0u);
  // The pointer handed back must be the very object the host passed to pOLEopen, not a copy.
  EXPECT_EQ(run({"pOLEfreeStreamIo", fn(t_.pOLEfreeStreamIo), 1, {doc}}), u(io));
  EXPECT_EQ(run({"iOLEcloseStream", fn(t_.iOLEcloseStream), 2, {doc, u("WordDocument")}}), 1u);
  EXPECT_EQ(run({"iOLEfindStream", fn(t_.iOLEfindStream), 2, {doc, u("Data")}}), 1u);
  t_.iOLEcloseStream(reinterpret_cast<OLEDocument *>(doc), "Data");
  // The result is left unchecked on purpose of the measurement alone: only the stack balance
  // matters here, and the close that follows resets the stream state for the next call.
  run({"iOLEopenSubStream", fn(t_.iOLEopenSubStream), 3, {doc, u("Data"), u("Root Entry")}});
  t_.iOLEcloseStream(reinterpret_cast<OLEDocument *>(doc), "Data");
  EXPECT_EQ(run({"iOLEgetWordPicture", fn(t_.iOLEgetWordPicture), 4, {doc, 99, u(buffer), 5}}), 0u);
  t_.iOLEcloseStream(reinterpret_cast<OLEDocument *>(doc), "WordDocument");
  run({"lOLEopenPicture", fn(t_.lOLEopenPicture), 3, {doc, u("_7"), 3}});
  t_.iOLEcloseStream(reinterpret_cast<OLEDocument *>(doc), "");
  EXPECT_EQ(run({"iOLEopenStreamPath", fn(t_.iOLEopenStreamPath), 4, {doc, 0, 0, u("Data")}}), 1u);
  t_.iOLEcloseStream(reinterpret_cast<OLEDocument *>(doc), "Data");
  EXPECT_EQ(run({"iOLEentryType", fn(t_.iOLEentryType), 4, {doc, 0, 0, u("Data")}}),
            static_cast<uint32_t>(OLE_TYPE_STREAM));
  OLEListEntry *list = nullptr;
  EXPECT_EQ(run({"iOLElistStorage", fn(t_.iOLElistStorage), 4, {doc, 0, 0, u(&list)}}), 0u);
  // The tree is built with a pool made by the host, so its nodes live no longer than that pool.
  // root->childCount has to be read before poolDestroy, and TearDown fails if the pool is still
  // alive.
  OLEHostContext *host = hostContext();
  int32_t status = 0;
  OLEAllocator *pool = host->poolCreate(host, 4096, 0, &status);
  OLETreeNode *root = nullptr;
  EXPECT_EQ(run({"iOLEgetTree", fn(t_.iOLEgetTree), 3, {doc, u(pool), u(&root)}}), 0u);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->childCount, 5u);
  host->poolDestroy(host, pool);

  char outPath[MAX_PATH];
  // GetTempPathA ends its result with a backslash, so the file name can be appended directly.
  GetTempPathA(sizeof outPath, outPath);
  std::strcat(outPath, "lmolefio_stdcall.cfb");
  OLEIoObject *out = hostFileIo(outPath, true);
  uint32_t writer = run({"pOLEopenWriter", fn(t_.pOLEopenWriter), 3, {u(out), u(host), 1}});
  ASSERT_NE(writer, 0u);
  EXPECT_EQ(run({"iOLEopenEntry", fn(t_.iOLEopenEntry), 4, {writer, u("S"), 2, 1}}), 0u);
  EXPECT_EQ(run({"iOLEwrite", fn(t_.iOLEwrite), 3, {writer, u("abc"), 3}}), 0u);
  // Closing the writer also closes the host's file, exactly once. The OLEIoObject itself remains
  // the host's and is freed by hostFreeFileIo afterwards, which is why the close count can still
  // be read.
  EXPECT_EQ(run({"iOLEclose", fn(t_.iOLEclose), 1, {writer}}), 1u);
  EXPECT_EQ(hostCloseCount(out), 1);
  hostFreeFileIo(out);
  DeleteFileA(outPath);

  // The clone was only checked with EXPECT, so it can be 0 here. It is released, not closed,
  // because the host file it came with is closed through doc just after.
  if (clone) {
    EXPECT_EQ(run({"iOLErelease", fn(t_.iOLErelease), 1, {clone}}), 1u);
  }
  EXPECT_EQ(t_.iOLEclose(reinterpret_cast<OLEDocument *>(doc)), 1);
  hostFreeFileIo(io);
}

// The extended table, found by name, on a context of the 22 slots: every slot removes its own
// arguments, and a host with a shorter table gets only the slots it has room for.
TEST_F(Dll, ExtendedInterfaceByNameWorksOnTheSameContexts) {
  ASSERT_FALSE(dataDir.empty());
  auto getExt = reinterpret_cast<GetExtInterfaceFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(module_, "GetOLEExtInterface")));
  ASSERT_NE(getExt, nullptr);
  auto u = [](const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };
  auto fn = [](auto f) { return reinterpret_cast<const void *>(f); };
  // Takes the argument count from the list itself, so calls with more than four arguments, such as
  // iOLEextListChildren with five, fit as well.
  auto run = [&](const char *name, const void *f, std::initializer_list<uint32_t> args) {
    int32_t delta = 1;
    const uint32_t r = callMeasured(f, args.begin(), static_cast<uint32_t>(args.size()), &delta);
    EXPECT_EQ(delta, 0) << name << " left " << -delta << " bytes of arguments on the stack";
    return r;
  };

  OLEExtInterface ext;
  // The return value is the number of bytes filled, here the whole table because the host offered
  // room for all of it.
  EXPECT_EQ(run("GetOLEExtInterface", fn(getExt), {u(&ext), sizeof ext}), sizeof ext);
  // Room for two slots, 8 bytes, is offered. The first two are filled, and iOLEextOpenStream
  // beyond them must keep the 0xAB pattern, which shows that nothing was written past the given
  // size.
  OLEExtInterface shorter;
  std::memset(&shorter, 0xAB, sizeof shorter);
  EXPECT_EQ(getExt(&shorter, 2 * sizeof(void *)), 2 * static_cast<int32_t>(sizeof(void *)));
  EXPECT_EQ(shorter.iOLEextEntryInfo, ext.iOLEextEntryInfo);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(shorter.iOLEextOpenStream), 0xABABABABu);
  EXPECT_EQ(getExt(nullptr, sizeof ext), -1);

  std::string flat = data("flat.cfb");
  OLEIoObject *io = hostFileIo(flat.c_str(), false);
  OLEDocument *doc = t_.pOLEopen(io, hostAllocator());
  ASSERT_NE(doc, nullptr);
  const uint32_t d = u(doc);
  const int32_t count =
      static_cast<int32_t>(run("iOLEextEntryCount", fn(ext.iOLEextEntryCount), {d}));
  EXPECT_GT(count, 5);
  const char *const path[] = {"Data"};
  int32_t index = -1;
  EXPECT_EQ(run("iOLEextFindPath", fn(ext.iOLEextFindPath), {d, u(path), 1, u(&index)}), 0u);
  int32_t same = -1;
  // Entry 0 serves as the parent and leads to the same index as the path lookup from the top. The
  // upper-case spelling shows that the lookup ignores case.
  EXPECT_EQ(run("iOLEextFindChild", fn(ext.iOLEextFindChild), {d, 0, u("DATA"), u(&same)}), 0u);
  EXPECT_EQ(same, index);
  OLEEntryInfo info;
  EXPECT_EQ(run("iOLEextEntryInfo", fn(ext.iOLEextEntryInfo),
                {d, static_cast<uint32_t>(index), u(&info)}),
            0u);
  EXPECT_STREQ(info.name, "Data");
  EXPECT_EQ(info.type, static_cast<uint32_t>(OLE_TYPE_STREAM));
  // 16 is the capacity passed in and listed receives the number found. The 5 agrees with the
  // root's childCount from iOLEgetTree on the same file.
  int32_t children[16];
  int32_t listed = 0;
  EXPECT_EQ(
      run("iOLEextListChildren", fn(ext.iOLEextListChildren), {d, 0, u(children), 16, u(&listed)}),
      0u);
  EXPECT_EQ(listed, 5);
  // The names are 16-bit units without a terminator, so their length of 4 is passed separately. A
  // result of 0 means equal, here despite the different case.
  const uint16_t a[] = {'d', 'a', 't', 'a'}, b[] = {'D', 'A', 'T', 'A'};
  EXPECT_EQ(run("iOLEextCompareNames", fn(ext.iOLEextCompareNames), {u(a), 4, u(b), 4}), 0u);
  // The stream opened by index reads as the same stream opened by name.
  EXPECT_EQ(run("iOLEextOpenStream", fn(ext.iOLEextOpenStream), {d, static_cast<uint32_t>(index)}),
            1u);
  // Both buffers start as zeros, so comparing all 64 bytes stays valid even if the stream is
  // shorter and n is below 64.
  char byIndex[64] = {}, byName[64] = {};
  const int32_t n = t_.lOLEread(doc, byIndex, sizeof byIndex);
  EXPECT_GT(n, 0);
  // A stream opened by index is still closed by its name. Closing and opening again puts the
  // second read at the start of the stream, as the first one was.
  EXPECT_EQ(t_.iOLEcloseStream(doc, "Data"), 1);
  ASSERT_EQ(t_.iOLEopenStream(doc, "Data"), 1);
  EXPECT_EQ(t_.lOLEread(doc, byName, sizeof byName), n);
  EXPECT_EQ(std::memcmp(byIndex, byName, sizeof byIndex), 0);
  t_.iOLEcloseStream(doc, "Data");
  EXPECT_EQ(t_.iOLEclose(doc), 1);
  hostFreeFileIo(io);

  // The writer of full names, its entries and metadata.
  char outPath[MAX_PATH];
  GetTempPathA(sizeof outPath, outPath);
  std::strcat(outPath, "lmolefio_ext_writer.cfb");
  OLEIoObject *out = hostFileIo(outPath, true);
  OLEHostContext *host = hostContext();
  const uint32_t w =
      run("pOLEextOpenWriter", fn(ext.pOLEextOpenWriter), {u(out), u(host), OLE_WRITER_CREATE});
  ASSERT_NE(w, 0u);
  // A name of two bytes outside ASCII. It must come back byte for byte when the file is opened
  // again below.
  const char *const name[] = {"\xD0\x96"};
  EXPECT_EQ(run("iOLEextCreateEntry", fn(ext.iOLEextCreateEntry),
                {w, u(name), 1, static_cast<uint32_t>(OLE_TYPE_STREAM)}),
            0u);
  EXPECT_EQ(t_.iOLEwrite(reinterpret_cast<OLEDocument *>(w), "zhe", 3), 0);
  // Zeroing the record first leaves stateBits as the only field with a value, and the same 5 must
  // be read back from the finished file.
  OLEEntryMeta meta = {};
  meta.stateBits = 5;
  EXPECT_EQ(run("iOLEextSetEntryMeta", fn(ext.iOLEextSetEntryMeta), {w, u(name), 1, u(&meta)}), 0u);
  // The writer is closed and its file object freed before the same path is opened for reading.
  EXPECT_EQ(t_.iOLEclose(reinterpret_cast<OLEDocument *>(w)), 1);
  hostFreeFileIo(out);
  OLEIoObject *back = hostFileIo(outPath, false);
  doc = t_.pOLEopen(back, hostAllocator());
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(ext.iOLEextFindPath(doc, name, 1, &index), 0);
  EXPECT_EQ(ext.iOLEextEntryInfo(doc, index, &info), 0);
  EXPECT_STREQ(info.name, "\xD0\x96");
  EXPECT_EQ(info.stateBits, 5u);
  EXPECT_EQ(t_.iOLEclose(doc), 1);
  hostFreeFileIo(back);
  DeleteFileA(outPath);
}

TEST_F(Dll, ReleaseLeavesTheHostFileOpenAndCloseClosesItOnce) {
  ASSERT_FALSE(dataDir.empty());
  std::string flat = data("flat.cfb");
  OLEIoObject *io = hostFileIo(flat.c_str(), false);
  OLEDocument *doc = t_.pOLEopen(io, hostAllocator());
  ASSERT_NE(doc, nullptr);
  // Release gives up the document but not the host's file, so the close count stays 0 and the same
  // object can be opened a second time. Only iOLEclose then raises the count to 1.
  EXPECT_EQ(t_.iOLErelease(doc), 1);
  EXPECT_EQ(hostCloseCount(io), 0);
  doc = t_.pOLEopen(io, hostAllocator());
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(t_.iOLEclose(doc), 1);
  EXPECT_EQ(hostCloseCount(io), 1);
  hostFreeFileIo(io);
}

TEST_F(Dll, WriterOutputWithoutWriteSlotIsRefusedAndClosed) {
  ASSERT_FALSE(dataDir.empty());
  // A reading object: its open succeeds but leaves the write slot empty.
  std::string flat = data("flat.cfb");
  OLEIoObject *io = hostFileIo(flat.c_str(), false);
  // Even when it returns null the library has taken charge of the output: it closes the file once,
  // so the host only frees the object and must not close it again.
  EXPECT_EQ(t_.pOLEopenWriter(io, hostContext(), OLE_WRITER_CREATE), nullptr);
  EXPECT_EQ(hostCloseCount(io), 1);
  hostFreeFileIo(io);
}

TEST_F(Dll, HostWordsOfTheIoObjectAreLeftAlone) {
  ASSERT_FALSE(dataDir.empty());
  std::string flat = data("flat.cfb");
  OLEIoObject *io = hostFileIo(flat.c_str(), false);
  // The marks are values the library has no use for. owner and base, set to 1 and 3, are not
  // usable addresses, so code that followed them would most likely crash.
  io->tag = 0xDEADBEEF;
  io->subtag = 0x12345678;
  io->owner = reinterpret_cast<void *>(1);
  io->base = reinterpret_cast<void *>(3);
  io->hostWord15 = 0xFFFFFFFF;
  io->hostWord16 = 0x80000000;
  // The copy is taken after the marks are set and before the library sees the object. Opening,
  // reading and releasing must then leave every marked word as it is here.
  OLEIoObject before = *io;
  OLEDocument *doc = t_.pOLEopen(io, hostAllocator());
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(t_.iOLEopenStream(doc, "WordDocument"), 1);
  char buffer[5000];
  EXPECT_EQ(t_.lOLEread(doc, buffer, sizeof buffer), 5000);
  EXPECT_EQ(t_.iOLErelease(doc), 1);
  EXPECT_EQ(io->tag, before.tag);
  EXPECT_EQ(io->subtag, before.subtag);
  EXPECT_EQ(io->owner, before.owner);
  EXPECT_EQ(io->base, before.base);
  EXPECT_EQ(io->hostWord15, before.hostWord15);
  EXPECT_EQ(io->hostWord16, before.hostWord16);
  // Seven pointers from open cover offsets 32 to 59, that is the six functions and extra.
  // hostWord15 and hostWord16 behind them were compared above.
  EXPECT_EQ(std::memcmp(&io->open, &before.open, 7 * sizeof(void *)), 0) << "slots changed";
  hostFreeFileIo(io);
}

// The library uses the embedded allocator and the two pool slots of a 1400-byte host context;
// every other word is the host's.
TEST_F(Dll, HostContextWordsAreLeftAlone) {
  // Works on a private copy, so the marks do not reach the context that hostContext() hands to
  // other tests.
  OLEHostContext host = *hostContext();
  std::memset(host.hostWords0, 0xA5, sizeof host.hostWords0);
  std::memset(host.hostWords37, 0x5A, sizeof host.hostWords37);
  host.allocator.hostWord0 = 0x77777777;
  // Taken after all marks are in place. Both later comparisons cover the full 1400 bytes, so a
  // change to the allocator or pool slots would show as well.
  const OLEHostContext before = host;

  char outPath[MAX_PATH];
  GetTempPathA(sizeof outPath, outPath);
  std::strcat(outPath, "lmolefio_host_words.cfb");
  OLEIoObject *out = hostFileIo(outPath, true);
  OLEDocument *writer = t_.pOLEopenWriter(out, &host, OLE_WRITER_CREATE);
  ASSERT_NE(writer, nullptr);
  // The storage is created before the stream inside it, and a backslash separates the levels of
  // the name. These calls report success as 0, unlike iOLEopenStream, which returns 1.
  EXPECT_EQ(t_.iOLEopenEntry(writer, "Store", OLE_TYPE_STORAGE, OLE_ENTRY_CREATE), 0);
  EXPECT_EQ(t_.iOLEopenEntry(writer, "Store\\Data", OLE_TYPE_STREAM, OLE_ENTRY_CREATE), 0);
  char data[6000];
  std::memset(data, 'd', sizeof data);
  EXPECT_EQ(t_.iOLEwrite(writer, data, sizeof data), 0);
  EXPECT_EQ(t_.iOLEclose(writer), 1);
  hostFreeFileIo(out);
  EXPECT_EQ(std::memcmp(&host, &before, sizeof host), 0);

  // And the file reads back through a read-mode writer context on the same host context.
  OLEIoObject *in = hostFileIo(outPath, false);
  OLEDocument *reader = t_.pOLEopenWriter(in, &host, OLE_WRITER_READ);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(t_.iOLEopenEntry(reader, "Store\\Data", OLE_TYPE_STREAM, OLE_ENTRY_OPEN), 0);
  // The buffer is larger than the stream, so the result of 6000 shows that reading stops at the
  // stream's end and does not count the whole request.
  char back[7000];
  EXPECT_EQ(t_.lOLEread(reader, back, sizeof back), 6000);
  EXPECT_EQ(std::memcmp(back, data, sizeof data), 0);
  EXPECT_EQ(t_.iOLEclose(reader), 1);
  hostFreeFileIo(in);
  EXPECT_EQ(std::memcmp(&host, &before, sizeof host), 0);
  DeleteFileA(outPath);
}

// The module entry's requests, recorded by the stand-in for DisableThreadLibraryCalls below.
HMODULE askedFor = nullptr;
// Counts the calls of the recorder and is set back to 0 just before the entry is called, so only
// requests made by the entry count.
int asks = 0;

// Called through an import slot in place of the system function, so its signature and WINAPI
// convention must match that function exactly. TRUE tells the caller that the request was granted.
BOOL WINAPI recordDisableThreadLibraryCalls(HMODULE module) {
  askedFor = module;
  ++asks;
  return TRUE;
}

// Maps a copy of the DLL without running its entry, binds its imports with
// DisableThreadLibraryCalls replaced by the recorder, and calls the entry as the loader would.
// (The loader itself declines the request for an image with static TLS, which the mingw runtime
// always brings, so its effect cannot be observed in the loader's own records.)
TEST_F(Dll, ModuleEntryAsksForNoThreadNotificationsAtProcessAttach) {
  char probe[MAX_PATH];
  ASSERT_NE(GetTempPathA(sizeof probe, probe), 0u);
  std::strcat(probe, "lmolefio_entry_probe.dll");
  // The fixture has already loaded LMOLEFIO.dll, and loading that file again would only return the
  // same module. A copy under another name is mapped as a separate image whose entry has not run.
  ASSERT_TRUE(CopyFileA("LMOLEFIO.dll", probe, FALSE)) << "error " << GetLastError();
  HMODULE image = LoadLibraryExA(probe, nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(image, nullptr) << "error " << GetLastError();
  unsigned char *base = reinterpret_cast<unsigned char *>(image);
  const IMAGE_DOS_HEADER *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  // The image is mapped, not read as a flat file, so every relative address in its headers becomes
  // a pointer by adding base.
  const IMAGE_NT_HEADERS32 *nt = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY &imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  int replaced = 0;
  // The import descriptors have no count; an entry with a zero Name ends the table.
  for (const IMAGE_IMPORT_DESCRIPTOR *d =
           reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
       d->Name != 0; ++d) {
    const char *dllName = reinterpret_cast<const char *>(base + d->Name);
    HMODULE library = LoadLibraryA(dllName);
    ASSERT_NE(library, nullptr) << dllName;
    // names and slots run in step: entry i of one names the function whose address belongs in
    // entry i of the other. Without an OriginalFirstThunk the names are read from FirstThunk
    // itself, and each is read before its slot is overwritten.
    const IMAGE_THUNK_DATA32 *names = reinterpret_cast<const IMAGE_THUNK_DATA32 *>(
        base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
    IMAGE_THUNK_DATA32 *slots = reinterpret_cast<IMAGE_THUNK_DATA32 *>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      FARPROC target;
      // The top bit of an entry marks an import by ordinal. Otherwise the value is the relative
      // address of a name record.
      if (IMAGE_SNAP_BY_ORDINAL32(names->u1.Ordinal)) {
        target = GetProcAddress(library, MAKEINTRESOURCEA(IMAGE_ORDINAL32(names->u1.Ordinal)));
      } else {
        const char *name = reinterpret_cast<const char *>(
            reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData)->Name);
        if (std::strcmp(name, "DisableThreadLibraryCalls") == 0) {
          target = reinterpret_cast<FARPROC>(
              reinterpret_cast<void (*)()>(recordDisableThreadLibraryCalls));
          ++replaced;
        } else {
          target = GetProcAddress(library, name);
        }
        ASSERT_NE(target, nullptr) << dllName << "!" << name;
      }
      // Import slots may lie in read-only pages, so each is made writable for the store and then
      // set back. The second call reuses protection for its output, since VirtualProtect requires
      // a place for the old value.
      DWORD protection;
      ASSERT_TRUE(VirtualProtect(slots, sizeof *slots, PAGE_READWRITE, &protection));
      slots->u1.Function = static_cast<DWORD>(reinterpret_cast<uintptr_t>(target));
      VirtualProtect(slots, sizeof *slots, protection, &protection);
    }
  }
  // Without a replaced import the recorder could never be called, and the counts below would say
  // nothing about the entry.
  ASSERT_EQ(replaced, 1) << "DisableThreadLibraryCalls is not imported";

  typedef BOOL(WINAPI * EntryFunction)(HINSTANCE, DWORD, LPVOID);
  EntryFunction entry =
      reinterpret_cast<EntryFunction>(base + nt->OptionalHeader.AddressOfEntryPoint);
  // The entry is called in the loader's order: process attach, thread attach, thread detach,
  // process detach. The request may come only in the first of them, with the image's own handle,
  // and each call has to return TRUE.
  asks = 0;
  EXPECT_TRUE(entry(image, DLL_PROCESS_ATTACH, nullptr));
  EXPECT_EQ(asks, 1);
  EXPECT_EQ(askedFor, image);
  EXPECT_TRUE(entry(image, DLL_THREAD_ATTACH, nullptr));
  EXPECT_TRUE(entry(image, DLL_THREAD_DETACH, nullptr));
  EXPECT_EQ(asks, 1) << "asked again on a thread notification";
  // Pairs the process attach made by hand above. It has to run while the image is still mapped,
  // and the file can be deleted only once FreeLibrary has unmapped it.
  EXPECT_TRUE(entry(image, DLL_PROCESS_DETACH, nullptr));
  FreeLibrary(image);
  DeleteFileA(probe);
}

// A host's threads come and go without the module being called for each of them.
DWORD WINAPI threadBody(LPVOID argument) {
  // Closing a null document must give -1, a call that needs no file and no shared state. The
  // thread turns that into exit code 0 and anything else into 1.
  const OLEInterface *t = static_cast<const OLEInterface *>(argument);
  return t->iOLEclose(nullptr) == -1 ? 0 : 1;
}

TEST_F(Dll, WorksFromOtherThreads) {
  // The threads run one after another, each waited for up to 10 seconds, so this covers calls from
  // a foreign thread and not calls at the same time.
  for (int i = 0; i < 4; ++i) {
    HANDLE thread = CreateThread(nullptr, 0, threadBody, &t_, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    // Starts at 2, which threadBody never returns, so a failed GetExitCodeThread cannot pass for
    // success.
    DWORD code = 2;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(thread);
  }
}

} // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already removed its own options, so the first remaining argument is the
  // data folder. Without it the tests that need scenario files fail at their dataDir check while
  // the others still run.
  if (argc > 1) {
    dataDir = argv[1];
  }
  return RUN_ALL_TESTS();
}
