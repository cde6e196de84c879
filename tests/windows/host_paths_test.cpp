// The host layer's file objects on Windows over paths the ANSI code page cannot hold: UTF-8 text
// and UTF-16 paths open the file of that name, 8-bit text that is not UTF-8 keeps its ANSI
// meaning, a failure says why through errno, and truncate and a change's hold work there.
#include "lmolefio_host.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <string>

namespace {

std::wstring dir; // an empty folder for the test's files, from the command line

std::wstring widen(const std::string &utf8) {
  std::wstring out(utf8.size(), L'\0');
  const int n =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                          &out[0], static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string narrow(const std::wstring &wide) {
  std::string out(wide.size() * 4, '\0');
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &out[0],
                                    static_cast<int>(out.size()), nullptr, nullptr);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Files are inspected with the system's own wide calls, not with the layer under test.
std::string contents(const std::wstring &path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return "<missing>";
  std::string s;
  char buffer[256];
  DWORD n = 0;
  while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0)
    s.append(buffer, n);
  CloseHandle(h);
  return s;
}

void writeAll(OLEIo64 *io, const std::string &text) {
  ASSERT_EQ(io->write(io, text.data(), static_cast<int32_t>(text.size())), 1);
}

std::string readAll(OLEIo64 *io) {
  std::string s(static_cast<size_t>(io->size(io)), '\0');
  io->seek(io, 0, 0);
  if (!s.empty())
    s.resize(static_cast<size_t>(io->read(io, &s[0], static_cast<int32_t>(s.size()))));
  return s;
}

// Cyrillic, Greek, CJK and a character outside the Basic Multilingual Plane, in a folder of such a
// name too.
const char *const kNames[] = {"\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82.doc",
                              "\xCE\xA3\xCF\x87\xCE\xAD\xCE\xB4\xCE\xB9\xCE\xBF.xls",
                              "\xE5\xA0\xB1\xE5\x91\x8A \xE6\x96\x87\xE6\x9B\xB8.ppt",
                              "\xF0\x9F\x98\x80 \xF0\x90\x90\xB7.cfb"};

TEST(HostPaths, Utf8PathsNameTheFilesTheySpell) {
  const std::wstring folder = dir + L"\\" + widen("\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0");
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  for (const char *name : kNames) {
    const std::string utf8 = narrow(folder) + "\\" + name;
    const std::wstring wide = folder + L"\\" + widen(name);
    OLEIo64 *io = oleHostFileIo64New(utf8.c_str(), OLE_HOST_WRITE_READY, 0);
    ASSERT_NE(io, nullptr) << name;
    writeAll(io, std::string("64:") + name);
    ASSERT_EQ(io->flush(io), 1);
    oleHostFileIo64Delete(io);
    EXPECT_EQ(contents(wide), std::string("64:") + name);

    // Changed in place, then read, by the same name.
    io = oleHostFileIo64New(utf8.c_str(), OLE_HOST_UPDATE, 0);
    ASSERT_NE(io, nullptr) << name;
    ASSERT_EQ(io->seek(io, 0, 0), 0);
    writeAll(io, "up");
    oleHostFileIo64Delete(io);
    io = oleHostFileIo64New(utf8.c_str(), OLE_HOST_READ, 0);
    ASSERT_NE(io, nullptr) << name;
    EXPECT_EQ(readAll(io), std::string("up") + ":" + name);
    oleHostFileIo64Delete(io);

    // The 32-bit object writes the file anew when it opens in write mode.
    OLEIoObject *io32 = oleHostFileIoNew(utf8.c_str(), OLE_HOST_WRITE, 0);
    ASSERT_NE(io32, nullptr);
    ASSERT_EQ(io32->open(io32), 1);
    ASSERT_EQ(io32->write(io32, "32", 2), 1);
    ASSERT_EQ(io32->close(io32), 1);
    oleHostFileIoDelete(io32);
    EXPECT_EQ(contents(wide), "32");
  }
}

TEST(HostPaths, WideFormsTakeUtf16AsItIs) {
  for (const char *name : kNames) {
    const std::wstring wide = dir + L"\\w-" + widen(name);
    OLEIo64 *io = oleHostFileIo64NewW(wide.c_str(), OLE_HOST_WRITE_READY, 0);
    ASSERT_NE(io, nullptr);
    writeAll(io, name);
    oleHostFileIo64Delete(io);
    EXPECT_EQ(contents(wide), name);

    OLEIoObject *io32 = oleHostFileIoNewW(wide.c_str(), OLE_HOST_READ, 0);
    ASSERT_NE(io32, nullptr);
    ASSERT_EQ(io32->open(io32), 1);
    char back[4] = {};
    EXPECT_EQ(io32->read(io32, back, 4), 4);
    EXPECT_EQ(std::string(back, 4), std::string(name, 4));
    oleHostFileIoDelete(io32);
  }
}

TEST(HostPaths, BytesThatAreNotUtf8KeepTheirAnsiMeaning) {
  // 0xE9 alone is no UTF-8; in every ANSI code page it is some letter, which CreateFileA names.
  const std::string ansiDir = narrow(dir);
  const std::string ansi = ansiDir + "\\caf\xE9.bin";
  HANDLE h = CreateFileA(ansi.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, "ansi", 4, &done, nullptr));
  CloseHandle(h);
  OLEIo64 *io = oleHostFileIo64New(ansi.c_str(), OLE_HOST_READ, 0);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(readAll(io), "ansi");
  oleHostFileIo64Delete(io);
}

TEST(HostPaths, FailuresSayWhyThroughErrno) {
  const std::string missing = narrow(dir) + "\\\xD0\xBD\xD0\xB5\xD1\x82.cfb";
  errno = 0;
  EXPECT_EQ(oleHostFileIo64New(missing.c_str(), OLE_HOST_READ, 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(
      oleHostFileIo64NewW((dir + L"\\no\\such\\folder\\x.cfb").c_str(), OLE_HOST_WRITE_READY, 0),
      nullptr);
  EXPECT_EQ(errno, ENOENT);
  // Held without sharing by another handle.
  const std::wstring held = dir + L"\\held.bin";
  HANDLE h = CreateFileW(held.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  errno = 0;
  EXPECT_EQ(oleHostFileIo64NewW(held.c_str(), OLE_HOST_READ, 0), nullptr);
  EXPECT_EQ(errno, EACCES);
  CloseHandle(h);
  errno = 0;
  EXPECT_EQ(oleHostFileIoNewW((dir + L"\\no\\such\\x.cfb").c_str(), OLE_HOST_WRITE_READY, 0),
            nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// truncate and a change's hold on Windows (SetEndOfFile, LockFileEx), on a file of such a name:
// the length cut and grown with zeros as the system sees it, one holder at a time among objects of
// one process too, a reader never kept out of the bytes, and the hold given back with its object.
TEST(HostPaths, TruncateAndHoldWorkThroughWin32) {
  const std::wstring path = dir + L"\\" + widen(kNames[2]);
  const std::string utf8 = narrow(path);
  std::string bytes;
  for (int i = 0; i < 10000; ++i)
    bytes += static_cast<char>('a' + i % 26);
  OLEIo64 *a = oleHostFileIo64New(utf8.c_str(), OLE_HOST_WRITE_READY, 0);
  ASSERT_NE(a, nullptr);
  writeAll(a, bytes);
  ASSERT_EQ(a->flush(a), 1);
  oleHostFileIo64Delete(a);
  a = oleHostFileIo64New(utf8.c_str(), OLE_HOST_UPDATE, 4096);
  OLEIo64 *b = oleHostFileIo64NewW(path.c_str(), OLE_HOST_UPDATE, 4096);
  OLEIo64 *reader = oleHostFileIo64New(utf8.c_str(), OLE_HOST_READ, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(reader, nullptr);
  char first[16];
  ASSERT_EQ(a->read(a, first, sizeof first), 16); // fills the window
  ASSERT_EQ(a->truncate(a, 6000), 1);
  EXPECT_EQ(a->size(a), 6000);
  EXPECT_TRUE(contents(path) == bytes.substr(0, 6000));
  ASSERT_EQ(a->truncate(a, 6100), 1);
  EXPECT_TRUE(contents(path) == bytes.substr(0, 6000) + std::string(100, '\0'));

  EXPECT_EQ(a->lock(a, OLE_IO64_LOCK, 0), 0);
  EXPECT_EQ(b->lock(b, OLE_IO64_LOCK, 0), OLEERR_LOCKED);
  EXPECT_EQ(b->lock(b, OLE_IO64_LOCK, 30), OLEERR_LOCKED);
  EXPECT_TRUE(readAll(reader) == contents(path)); // the hold's range keeps no reader out
  ASSERT_EQ(a->seek(a, 0, 2), 6100);
  writeAll(a, "more"); // nor its holder out of any byte
  ASSERT_EQ(a->flush(a), 1);
  EXPECT_EQ(a->lock(a, OLE_IO64_UNLOCK, 0), 0);
  EXPECT_EQ(b->lock(b, OLE_IO64_LOCK, 0), 0);
  EXPECT_EQ(b->size(b), 6104); // learnt afresh with the hold
  oleHostFileIo64Delete(b);
  EXPECT_EQ(a->lock(a, OLE_IO64_LOCK, 1000), 0); // given back with b's deletion
  oleHostFileIo64Delete(a);
  oleHostFileIo64Delete(reader);
}

} // namespace

int wmain(int argc, wchar_t **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: host_paths_test FOLDER\n");
    return 2;
  }
  dir = argv[1];
  return RUN_ALL_TESTS();
}
