// The Win32 file layer of picture output on real files under Wine: mode strings, access, the
// creation rules, sharing, the creation flags and the system error to errno mapping.
#include "platform/file_output.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <string>

namespace {

// Has to be set before any test runs, because path() puts it in front of every name. Left empty,
// the names would point to the root of the current drive.
std::string dir; // an empty folder for the test's files, from the command line

std::string path(const std::string &name) {
  return dir + "\\" + name;
}

// Any failure to read the attributes counts as absent, not only a missing file.
bool exists(const std::string &name) {
  return GetFileAttributesA(path(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The result is ignored, so tests can call this before they start without knowing whether the file
// is there.
void remove(const std::string &name) {
  DeleteFileA(path(name).c_str());
}

// Files are prepared and inspected with the system's own calls, not with the layer under test.
void makeFile(const std::string &name, const std::string &content) {
  // Replaces an older file of the same name and shares nothing while writing. A failing ASSERT
  // leaves only this helper; the calling test goes on with its failure recorded.
  HANDLE h = CreateFileA(path(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &done, nullptr));
  CloseHandle(h);
}

// Returns the whole file, or the text <missing> if it cannot be opened, which lets the case tables
// name an absent file as an expected result. An empty file gives an empty string instead.
std::string contents(const std::string &name) {
  HANDLE h = CreateFileA(path(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return "<missing>";
  }
  std::string s;
  char buffer[256];
  DWORD n = 0;
  // At the end of the file ReadFile succeeds with n equal to 0, so the loop needs both conditions.
  while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    s.append(buffer, n);
  }
  CloseHandle(h);
  return s;
}

// Whether the handle was opened with read access: a one-byte read succeeds or is denied.
bool canRead(OLEFileHandle handle) {
  // Rewinds first and leaves the position after the byte it read, so a caller that writes next has
  // to rewind again. An empty file still counts as readable, because reading zero bytes there
  // succeeds.
  char c;
  DWORD n = 0;
  SetFilePointer(reinterpret_cast<HANDLE>(handle), 0, nullptr, FILE_BEGIN);
  return ReadFile(reinterpret_cast<HANDLE>(handle), &c, 1, &n, nullptr) != 0;
}

// One row of the creation table: the flags, the starting state and everything that must be
// observable afterwards.
struct CreationCase {
  const char *rule;
  int32_t flags;
  bool existedBefore;
  int expectedErrno;         // 0: the open succeeds
  DWORD expectedSystemError; // what CreateFileA reported, when the open fails
  const char *afterWrite;    // the file after writing "ab" at the start, or "<missing>"
};

// Each rule on an existing file holding 0123456789 and on a missing one; a successful open
// writes "ab" where the file's position starts.
TEST(FileOpen, CreationRules) {
  // The flags add up from 0x1 for writing, 0x100 to create, 0x200 to truncate and 0x400 to insist
  // on a new file: 0x501 is 0x400 + 0x100 + 0x1. In 0x701 the 0x400 wins, so an existing file is
  // refused and not emptied. Without truncation "ab" replaces only the first two characters,
  // giving ab23456789.
  const CreationCase cases[] = {
      {"create-new", 0x501, true, EEXIST, ERROR_FILE_EXISTS, "0123456789"},
      {"create-new", 0x501, false, 0, 0, "ab"},
      {"create-new before truncate", 0x701, true, EEXIST, ERROR_FILE_EXISTS, "0123456789"},
      {"create-new before truncate", 0x701, false, 0, 0, "ab"},
      {"create-always", 0x301, true, 0, 0, "ab"},
      {"create-always", 0x301, false, 0, 0, "ab"},
      {"open-always", 0x101, true, 0, 0, "ab23456789"},
      {"open-always", 0x101, false, 0, 0, "ab"},
      {"truncate-existing", 0x201, true, 0, 0, "ab"},
      {"truncate-existing", 0x201, false, ENOENT, ERROR_FILE_NOT_FOUND, "<missing>"},
      {"open-existing", 0x001, true, 0, 0, "ab23456789"},
      {"open-existing", 0x001, false, ENOENT, ERROR_FILE_NOT_FOUND, "<missing>"},
      {"append ignored by the creation", 0x109, true, 0, 0, "ab23456789"},
  };
  for (const CreationCase &c : cases) {
    SCOPED_TRACE(std::string(c.rule) +
                 (c.existedBefore ? " on an existing file" : " on a missing file"));
    remove("rule");
    if (c.existedBefore) {
      makeFile("rule", "0123456789");
    }
    errno = 0;
    OLEFileHandle h = iFileOpen(path("rule").c_str(), c.flags, 0644);
    // Read directly after the open, before another system call can replace the value.
    DWORD systemError = GetLastError();
    if (c.expectedErrno != 0) {
      EXPECT_EQ(h, kNoFile);
      EXPECT_EQ(errno, c.expectedErrno);
      EXPECT_EQ(systemError, c.expectedSystemError);
    } else {
      ASSERT_NE(h, kNoFile) << "system error " << systemError;
      EXPECT_EQ(iFileWrite(h, "ab", 2), 2);
      EXPECT_EQ(iFileClose(h), 0);
    }
    // The handle is closed by now. After a refused open this also shows that the existing file
    // kept its contents, or that no file was created.
    EXPECT_EQ(contents("rule"), c.afterWrite);
  }
  remove("rule");
}

// Pairs the low two flag bits with the access they must give. The value 3 acts like 1 and only
// writes.
struct AccessCase {
  int32_t flags;
  bool reads;
  bool writes;
};

TEST(FileOpen, AccessFromTheLowBits) {
  const AccessCase cases[] = {
      {0x0, true, false}, {0x1, false, true}, {0x2, true, true}, {0x3, false, true}};
  for (const AccessCase &c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags));
    makeFile("access", "0123456789");
    OLEFileHandle h = iFileOpen(path("access").c_str(), c.flags, 0);
    ASSERT_NE(h, kNoFile);
    EXPECT_EQ(canRead(h), c.reads);
    // canRead may have moved the position by one byte, and without this rewind the result would be
    // x written at offset 1 instead of xy23456789.
    SetFilePointer(reinterpret_cast<HANDLE>(h), 0, nullptr, FILE_BEGIN);
    errno = 0;
    int32_t n = iFileWrite(h, "xy", 2);
    if (c.writes) {
      EXPECT_EQ(n, 2);
    } else {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(errno, static_cast<int>(ERROR_ACCESS_DENIED)); // passed through unchanged
    }
    EXPECT_EQ(iFileClose(h), 0);
    EXPECT_EQ(contents("access"), c.writes ? "xy23456789" : "0123456789");
  }
  remove("access");
}

TEST(FileOpen, MissingFolderIsMappedToEnoent) {
  errno = 0;
  // 0x301 creates a missing file but not a missing folder. The system reports a different error
  // than for a missing file, yet both must arrive in errno as ENOENT.
  EXPECT_EQ(iFileOpen(path("no such folder\\file").c_str(), 0x301, 0), kNoFile);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(iFileOpenMode(path("no such folder\\file").c_str(), "wb", 0), kNoFile);
  EXPECT_EQ(errno, ENOENT);
}

TEST(FileOpen, MissingFileForReadingGivesEnoent) {
  remove("missing");
  errno = 0;
  EXPECT_EQ(iFileOpen(path("missing").c_str(), 0x0, 0), kNoFile);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(iFileOpenMode(path("missing").c_str(), "r", 0), kNoFile);
  EXPECT_EQ(errno, ENOENT);
  // Neither form of opening for reading may leave a new file behind.
  EXPECT_FALSE(exists("missing"));
}

TEST(FileOpen, SharingViolationIsMappedToEacces) {
  makeFile("locked", "x");
  // A share mode of 0 refuses every further open until this handle is closed, which is also why it
  // is closed before the file is removed.
  HANDLE other = CreateFileA(path("locked").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  errno = 0;
  EXPECT_EQ(iFileOpen(path("locked").c_str(), 0x0, 0), kNoFile);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(errno, EACCES);
  CloseHandle(other);
  remove("locked");
}

// While the layer holds a file, others may read it, write it and (on the NT family) delete it.
TEST(FileOpen, OthersMayReadWriteAndDeleteAnOpenFile) {
  // The size field must be filled in before GetVersionExA is called. Deleting an open file depends
  // on the NT family, so on another platform the test stops here.
  OSVERSIONINFOA version = {};
  version.dwOSVersionInfoSize = sizeof version;
  ASSERT_TRUE(GetVersionExA(&version));
  ASSERT_EQ(version.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));

  OLEFileHandle h = iFileOpenMode(path("shared").c_str(), "wb", 0);
  ASSERT_NE(h, kNoFile);
  EXPECT_EQ(iFileWrite(h, "data", 4), 4);
  // Sharing is checked in both directions: the newcomers must also allow the write access that the
  // layer's handle already holds, or their own open would be refused.
  const DWORD everything = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE reader = CreateFileA(path("shared").c_str(), GENERIC_READ, everything, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  HANDLE writer = CreateFileA(path("shared").c_str(), GENERIC_WRITE, everything, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  // The layer's handle shares nothing less than reading and writing.
  HANDLE exclusive = CreateFileA(path("shared").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // This open allows others only to read while handles with write access exist, so the system must
  // refuse it.
  EXPECT_EQ(exclusive, INVALID_HANDLE_VALUE);
  CloseHandle(reader);
  CloseHandle(writer);
  // The name may remain until the last handle is closed. The reader and writer are therefore
  // closed first, and the absence is checked only after iFileCloseMode.
  EXPECT_TRUE(DeleteFileA(path("shared").c_str())) << "error " << GetLastError();
  EXPECT_EQ(iFileCloseMode(h), 0);
  EXPECT_FALSE(exists("shared"));
}

TEST(FileOpen, TemporaryFileGoesWhenClosed) {
  // 0x141 is 0x100 + 0x40 + 0x1, and the added 0x40 makes the file disappear with its handle.
  // Until then it exists like any other file.
  OLEFileHandle h = iFileOpen(path("temporary").c_str(), 0x141, 0);
  ASSERT_NE(h, kNoFile);
  EXPECT_EQ(iFileWrite(h, "abc", 3), 3);
  EXPECT_TRUE(exists("temporary"));
  EXPECT_EQ(iFileClose(h), 0);
  EXPECT_FALSE(exists("temporary"));
}

// Bits 24 to 31 are the system's own creation flags: FILE_FLAG_DELETE_ON_CLOSE (bit 26) given
// that way deletes the file; FILE_FLAG_WRITE_THROUGH (bit 31) changes nothing visible.
TEST(FileOpen, SystemFlagBitsArePassedThrough) {
  // 0x04000301 is bit 26 on top of 0x301, so the file is created as usual and removed by the
  // system on closing.
  OLEFileHandle h = iFileOpen(path("flagged").c_str(), 0x04000301, 0);
  ASSERT_NE(h, kNoFile);
  EXPECT_EQ(iFileClose(h), 0);
  EXPECT_FALSE(exists("flagged"));

  // With bit 31 set the value does not fit a positive int32_t, hence the unsigned constant and the
  // cast.
  h = iFileOpen(path("through").c_str(), static_cast<int32_t>(0x80000301u), 0);
  ASSERT_NE(h, kNoFile);
  EXPECT_EQ(iFileWrite(h, "kept", 4), 4);
  EXPECT_EQ(iFileClose(h), 0);
  EXPECT_EQ(contents("through"), "kept");
  remove("through");
}

TEST(FileOpenMode, WbReplacesAnExistingFileWriteOnly) {
  makeFile("picture", "old contents that are longer");
  OLEFileHandle h = iFileOpenMode(path("picture").c_str(), "wb", 0);
  ASSERT_NE(h, kNoFile);
  EXPECT_FALSE(canRead(h));
  const char data[] = "new";
  // The count is 3 and not sizeof data, which would add the terminating zero and make the file 4
  // bytes long.
  EXPECT_EQ(iFileWriteItems(h, data, 1, 3), 3u);
  EXPECT_EQ(iFileCloseMode(h), 0);
  EXPECT_EQ(contents("picture"), "new");
  remove("picture");
}

TEST(FileOpenMode, OtherFirstCharacterOpensAnExistingFileForReading) {
  makeFile("other", "0123");
  // The first character is neither r nor w, and the plus sign adds no write access: the read
  // succeeds and the write below returns -1.
  OLEFileHandle h = iFileOpenMode(path("other").c_str(), "q+", 0);
  ASSERT_NE(h, kNoFile);
  EXPECT_TRUE(canRead(h));
  EXPECT_EQ(iFileWrite(h, "z", 1), -1);
  EXPECT_EQ(iFileCloseMode(h), 0);
  EXPECT_EQ(contents("other"), "0123");
  remove("other");
}

TEST(FileWriteItems, CountsWholeItems) {
  OLEFileHandle h = iFileOpenMode(path("items").c_str(), "wb", 0);
  ASSERT_NE(h, kNoFile);
  const char data[41] = "0123456789012345678901234567890123456789";
  // The result counts items, not bytes: 10 items of 4 bytes return 10 and put 40 bytes into the
  // file. Zero items of 7 bytes return 0 and add nothing, so the size stays 40.
  EXPECT_EQ(iFileWriteItems(h, data, 4, 10), 10u);
  EXPECT_EQ(iFileWriteItems(h, data, 7, 0), 0u);
  EXPECT_EQ(iFileCloseMode(h), 0);
  EXPECT_EQ(contents("items").size(), 40u);
  remove("items");
}

TEST(FileWriteItems, FailedWriteCountsNoItems) {
  makeFile("readonly", "0123");
  OLEFileHandle h = iFileOpenMode(path("readonly").c_str(), "r", 0);
  ASSERT_NE(h, kNoFile);
  errno = 0;
  // A failed write gives 0 items, not -1, so the caller has to look at errno, which carries the
  // system's error number unchanged.
  EXPECT_EQ(iFileWriteItems(h, "abcd", 2, 2), 0u);
  EXPECT_EQ(errno, static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(iFileCloseMode(h), 0);
  remove("readonly");
}

TEST(FileClose, FailureReportsTheSystemError) {
  OLEFileHandle h = iFileOpenMode(path("twice").c_str(), "wb", 0);
  ASSERT_NE(h, kNoFile);
  EXPECT_EQ(iFileClose(h), 0);
  errno = 0;
  // Nothing is opened between the two closes, because the system could give the same handle value
  // to a new object and the second close would then succeed.
  EXPECT_EQ(iFileClose(h), -1);
  EXPECT_EQ(errno, static_cast<int>(ERROR_INVALID_HANDLE));
  errno = 0;
  EXPECT_EQ(iFileWrite(h, "x", 1), -1);
  EXPECT_EQ(errno, static_cast<int>(ERROR_INVALID_HANDLE));
  remove("twice");
}

} // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Checked after InitGoogleTest has removed its own options. The exit code 2 keeps a missing
  // folder apart from failed tests, for which RUN_ALL_TESTS returns 1.
  if (argc < 2) {
    std::fprintf(stderr, "usage: file_output_test FOLDER\n");
    return 2;
  }
  dir = argv[1];
  return RUN_ALL_TESTS();
}
