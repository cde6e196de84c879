// The POSIX file output: mode strings, the flag word against real files, whole-item writes.
#include "platform/file_output.h"
#include "support/test_data.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed with everything in it afterwards.
class TempFolder : public ::testing::Test {
protected:
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on to
  // use paths in a folder that could not be made.
  void SetUp() override { ASSERT_TRUE(folder_.ok()) << "errno " << errno; }

  std::string path(const std::string &name) const { return folder_.file(name); }

  // The stream is closed when it goes out of scope at the return, so the content has reached the
  // file before the test opens it again through the functions under test.
  static void writeFile(const std::string &file, const std::string &content) {
    std::ofstream out(file, std::ios::binary);
    out << content;
  }
  // A file that cannot be opened reads as an empty string, so an empty result does not tell a
  // missing file from an empty one. The checks for those two states use fs::exists and
  // fs::file_size instead.
  static std::string readFile(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The qualification is needed: inside this fixture the plain name TempFolder means the fixture
  // itself, not the helper in olet.
  olet::TempFolder folder_{"lmolefio-file"};
};

// Restores the process umask on scope exit.
class UmaskScope {
public:
  // umask() returns the mask it replaces, so this one call both installs the new mask and saves
  // the old one. The mask belongs to the whole process, which is why it has to be put back.
  explicit UmaskScope(mode_t mask) : old_(umask(mask)) {}
  ~UmaskScope() { umask(old_); }

private:
  mode_t old_;
};

// The access mode is a field to be compared as a whole after masking, not a set of single bits:
// O_RDONLY is 0 on Linux and cannot be tested with a bitwise and. The cast relies on the handle
// being the plain POSIX descriptor.
int accessMode(OLEFileHandle handle) {
  return fcntl(static_cast<int>(handle), F_GETFL) & O_ACCMODE;
}

// ---- mode strings ----

struct ModeCase {
  const char *mode;
  int32_t flags;
};

class ModeStringTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeStringTest, GivesFlagWord) {
  EXPECT_EQ(fileModeFlags(GetParam().mode), GetParam().flags) << '"' << GetParam().mode << '"';
}

// The first character picks the base word, and a later '+' turns the low access bits from 1 (or 0
// for "r") into 2: "w" is 0x301 and "w+" is 0x302, "a" is 0x109 and "a+" is 0x10A. A 'b' changes
// nothing on either side of the '+'. With an unknown first character the rest is ignored, so "x+"
// and "+w" both give 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ModeStringTest,
    ::testing::Values(ModeCase{"r", 0x0}, ModeCase{"rb", 0x0}, ModeCase{"r+", 0x2},
                      ModeCase{"r+b", 0x2}, ModeCase{"rb+", 0x2}, ModeCase{"w", 0x301},
                      ModeCase{"wb", 0x301}, ModeCase{"w+", 0x302}, ModeCase{"wb+", 0x302},
                      ModeCase{"a", 0x109}, ModeCase{"ab", 0x109}, ModeCase{"a+", 0x10A},
                      ModeCase{"ab+", 0x10A}, ModeCase{"x", 0x0}, ModeCase{"x+", 0x0},
                      ModeCase{"+w", 0x0}, ModeCase{"bw", 0x0}, ModeCase{"", 0x0},
                      ModeCase{"W", 0x0}, ModeCase{"a+b", 0x10A}, ModeCase{"rt", 0x0}));

// Flag word 0 is also the valid read-only word of "r", so the flags alone cannot show that the
// mode was null; the open has to refuse it separately. "/tmp" exists, so the failure comes from
// the mode and not from the name.
TEST(ModeString, NullGivesReadOnlyAndOpenRefusesIt) {
  EXPECT_EQ(fileModeFlags(nullptr), 0x0);
  errno = 0;
  EXPECT_EQ(iFileOpenMode("/tmp", nullptr, 0), kNoFile);
  EXPECT_EQ(errno, EINVAL);
}

// ---- creation rules and access against real files ----

enum class Before { Missing, Exists };
// Created and Truncated both end as an empty file; they differ in whether the file was there
// before the open.
enum class After { Missing, Created, Kept, Truncated };

// In rows with a nonzero error the access field is not looked at and is just filled with 0.
struct OpenCase {
  // Also serves as the test's name suffix, so it must be unique in the table and made of
  // characters GoogleTest accepts in a name.
  const char *what;
  int32_t flags;
  Before before;
  int error; // 0: the open succeeds
  int access;
  After after;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one TempFolder already has.
class OpenRuleTest : public TempFolder, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenRuleTest, FollowsTheCreationRule) {
  const OpenCase &c = GetParam();
  const std::string file = path("target");
  if (c.before == Before::Exists) {
    writeFile(file, "existing content");
  }
  // Successful calls need not reset errno, so it is cleared here to make sure a value found below
  // was set by this open.
  errno = 0;
  const OLEFileHandle handle = iFileOpen(file.c_str(), c.flags, 0);
  if (c.error != 0) {
    EXPECT_EQ(handle, kNoFile);
    EXPECT_EQ(errno, c.error);
  } else {
    ASSERT_NE(handle, kNoFile) << "errno " << errno;
    EXPECT_EQ(accessMode(handle), c.access);
    EXPECT_EQ(iFileClose(handle), 0);
  }
  // This runs after failed opens too, so an error row also proves that the refused open left the
  // file as it was. On success the handle is already closed, which the temporary-file row depends
  // on.
  switch (c.after) {
  case After::Missing:
    EXPECT_FALSE(fs::exists(file));
    break;
  case After::Created:
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    break;
  case After::Kept:
    EXPECT_EQ(readFile(file), "existing content");
    break;
  case After::Truncated:
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    break;
  }
}

// The rows show how the bits combine. 0x100 creates, 0x200 truncates, and 0x400 together with
// 0x100 refuses an existing file. With 0x701 on an existing file the refusal wins, so the content
// survives the truncate bit. 0x200 without write access is EINVAL, and 0x3 opens write-only.
// 0xFF000301 behaves as 0x301.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenRuleTest,
    ::testing::Values(
        OpenCase{"ReadMissing", 0x0, Before::Missing, ENOENT, 0, After::Missing},
        OpenCase{"ReadExisting", 0x0, Before::Exists, 0, O_RDONLY, After::Kept},
        OpenCase{"WriteExistingKeeps", 0x1, Before::Exists, 0, O_WRONLY, After::Kept},
        OpenCase{"WriteMissing", 0x1, Before::Missing, ENOENT, 0, After::Missing},
        OpenCase{"ReadWrite", 0x2, Before::Exists, 0, O_RDWR, After::Kept},
        OpenCase{"BothAccessBitsWriteOnly", 0x3, Before::Exists, 0, O_WRONLY, After::Kept},
        OpenCase{"CreateMissing", 0x101, Before::Missing, 0, O_WRONLY, After::Created},
        OpenCase{"CreateKeepsExisting", 0x101, Before::Exists, 0, O_WRONLY, After::Kept},
        OpenCase{"CreateReadOnly", 0x100, Before::Missing, 0, O_RDONLY, After::Created},
        OpenCase{"CreateTruncateExisting", 0x301, Before::Exists, 0, O_WRONLY, After::Truncated},
        OpenCase{"CreateTruncateMissing", 0x301, Before::Missing, 0, O_WRONLY, After::Created},
        OpenCase{"CreateNewExisting", 0x501, Before::Exists, EEXIST, 0, After::Kept},
        OpenCase{"CreateNewMissing", 0x501, Before::Missing, 0, O_WRONLY, After::Created},
        OpenCase{"ExclusiveReadOnly", 0x500, Before::Exists, EEXIST, 0, After::Kept},
        OpenCase{"ExclusiveBeforeTruncate", 0x701, Before::Exists, EEXIST, 0, After::Kept},
        OpenCase{"ExclusiveBeforeTruncateMissing", 0x701, Before::Missing, 0, O_WRONLY,
                 After::Created},
        OpenCase{"TruncateExisting", 0x201, Before::Exists, 0, O_WRONLY, After::Truncated},
        OpenCase{"TruncateMissing", 0x201, Before::Missing, ENOENT, 0, After::Missing},
        OpenCase{"TruncateWithoutWriteAccess", 0x200, Before::Exists, EINVAL, 0, After::Kept},
        OpenCase{"SystemBitsIgnored", static_cast<int32_t>(0xFF000301u), Before::Exists, 0,
                 O_WRONLY, After::Truncated},
        OpenCase{"TemporaryIsGoneAfterClose", 0x141, Before::Missing, 0, O_WRONLY, After::Missing}),
    [](const ::testing::TestParamInfo<OpenCase> &info) { return std::string(info.param.what); });

TEST_F(TempFolder, MissingFolderGivesNoEntry) {
  const std::string file = path("no-such-folder/target");
  errno = 0;
  EXPECT_EQ(iFileOpen(file.c_str(), 0x301, 0), kNoFile);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(fs::exists(path("no-such-folder")));
}

TEST_F(TempFolder, NullNameIsRefused) {
  errno = 0;
  EXPECT_EQ(iFileOpen(nullptr, 0x301, 0), kNoFile);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(TempFolder, CreatedFileGetsReadWritePermissionsLessUmaskWhateverTheMode) {
  // Fixing the mask makes the result independent of the environment: 0666 less 022 is 0644, for
  // each of the three mode arguments.
  UmaskScope mask(022);
  for (int32_t mode : {0, 0400, 0777}) {
    const std::string file = path("perm" + std::to_string(mode));
    const OLEFileHandle handle = iFileOpen(file.c_str(), 0x301, mode);
    ASSERT_NE(handle, kNoFile);
    EXPECT_EQ(iFileClose(handle), 0);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "mode argument " << mode;
  }
}

TEST_F(TempFolder, DescriptorIsCloseOnExec) {
  const OLEFileHandle handle = iFileOpenMode(path("f").c_str(), "wb", 0);
  ASSERT_NE(handle, kNoFile);
  EXPECT_NE(fcntl(static_cast<int>(handle), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(iFileCloseMode(handle), 0);
}

// Both write functions advance the same descriptor position, so the 3 bytes and the 4 bytes join
// up as "newdata". Without truncation the rest of the 29-byte earlier content would still follow
// them.
TEST_F(TempFolder, WriteModeReplacesAndWritesFromTheStart) {
  const std::string file = path("picture");
  writeFile(file, "a much longer earlier content");
  const OLEFileHandle handle = iFileOpenMode(file.c_str(), "wb", 0);
  ASSERT_NE(handle, kNoFile);
  EXPECT_EQ(iFileWrite(handle, "new", 3), 3);
  EXPECT_EQ(iFileWriteItems(handle, "data", 1, 4), 4u);
  EXPECT_EQ(iFileCloseMode(handle), 0);
  EXPECT_EQ(readFile(file), "newdata");
}

TEST_F(TempFolder, AppendModeWritesAtTheEnd) {
  const std::string file = path("log");
  writeFile(file, "head");
  const OLEFileHandle handle = iFileOpenMode(file.c_str(), "ab", 0);
  ASSERT_NE(handle, kNoFile);
  EXPECT_EQ(iFileWrite(handle, "tail", 4), 4);
  EXPECT_EQ(iFileClose(handle), 0);
  EXPECT_EQ(readFile(file), "headtail");
}

TEST_F(TempFolder, ReadPlusUpdatesWithoutTruncating) {
  const std::string file = path("rw");
  writeFile(file, "abc");
  const OLEFileHandle handle = iFileOpenMode(file.c_str(), "r+b", 0);
  ASSERT_NE(handle, kNoFile);
  EXPECT_EQ(accessMode(handle), O_RDWR);
  // The position starts at 0, so one byte replaces the 'a' and the other two stay.
  EXPECT_EQ(iFileWrite(handle, "X", 1), 1);
  EXPECT_EQ(iFileClose(handle), 0);
  EXPECT_EQ(readFile(file), "Xbc");
}

TEST_F(TempFolder, TemporaryFileIsUsableWhileOpen) {
  const std::string file = path("scratch");
  // 0x142 asks for read and write access, since the test reads its data back through the same
  // handle.
  const OLEFileHandle handle = iFileOpen(file.c_str(), 0x142, 0);
  ASSERT_NE(handle, kNoFile);
  EXPECT_FALSE(fs::exists(file)); // the name goes at once; the data stays until close
  EXPECT_EQ(iFileWrite(handle, "12345", 5), 5);
  char back[5] = {};
  // pread takes its own offset; a plain read would start at position 5, behind the bytes just
  // written.
  EXPECT_EQ(pread(static_cast<int>(handle), back, 5, 0), 5);
  EXPECT_EQ(std::string(back, 5), "12345");
  EXPECT_EQ(iFileClose(handle), 0);
  EXPECT_FALSE(fs::exists(file));
}

// ---- writing and closing ----

TEST_F(TempFolder, ReadOnlyHandleRefusesWrites) {
  const std::string file = path("ro");
  writeFile(file, "keep");
  const OLEFileHandle handle = iFileOpenMode(file.c_str(), "rb", 0);
  ASSERT_NE(handle, kNoFile);
  errno = 0;
  EXPECT_EQ(iFileWrite(handle, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
  // The item count has no error value, so a refused write shows up as 0 items, where iFileWrite
  // gives -1.
  EXPECT_EQ(iFileWriteItems(handle, "xxxx", 2, 2), 0u);
  EXPECT_EQ(iFileClose(handle), 0);
  EXPECT_EQ(readFile(file), "keep");
}

TEST(FileHandle, NoFileAndClosedHandlesFail) {
  errno = 0;
  EXPECT_EQ(iFileWrite(kNoFile, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(iFileClose(kNoFile), -1);
  EXPECT_EQ(errno, EBADF);

  const OLEFileHandle handle = iFileOpenMode("/dev/null", "wb", 0);
  ASSERT_NE(handle, kNoFile);
  EXPECT_EQ(iFileCloseMode(handle), 0);
  errno = 0;
  // The second close gets EBADF only because nothing was opened in between. A descriptor number is
  // reused by later opens, and a stale handle would then close somebody else's file.
  EXPECT_EQ(iFileClose(handle), -1);
  EXPECT_EQ(errno, EBADF);
}

// /dev/full fails each write of data with ENOSPC. The close still succeeds, so callers learn of
// the lost data from the write's result alone.
TEST(FileWrite, FullDeviceFails) {
  const OLEFileHandle handle = iFileOpenMode("/dev/full", "wb", 0);
  ASSERT_NE(handle, kNoFile) << "errno " << errno;
  errno = 0;
  EXPECT_EQ(iFileWrite(handle, "abcd", 4), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(iFileWriteItems(handle, "abcd", 1, 4), 0u);
  EXPECT_EQ(iFileWriteItems(handle, "abcd", 4, 1), 0u);
  EXPECT_EQ(iFileCloseMode(handle), 0);
}

// On /dev/full any attempt to write real bytes would fail, so a result of 0 from iFileWrite shows
// that an empty write counts as success and not as -1.
TEST(FileWrite, ZeroBytesAndZeroItems) {
  const OLEFileHandle handle = iFileOpenMode("/dev/full", "wb", 0);
  ASSERT_NE(handle, kNoFile);
  EXPECT_EQ(iFileWrite(handle, "a", 0), 0);
  EXPECT_EQ(iFileWriteItems(handle, "abcd", 1, 0), 0u);
  EXPECT_EQ(iFileWriteItems(handle, "abcd", 0, 4), 0u); // item size 0 is no item at all
  EXPECT_EQ(iFileCloseMode(handle), 0);
}

// A file size limit makes the system take only part of a write, so the short-write arithmetic can
// be checked against a real descriptor.
class FileSizeLimit : public TempFolder {
protected:
  void limit(rlim_t bytes) {
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_), 0);
    // SIGXFSZ must be ignored before the limit is lowered: its default action ends the process,
    // while an ignored signal lets the write fail with EFBIG.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    // Only the soft limit goes down; with the hard limit unchanged, TearDown may raise it again
    // without privileges.
    lowered.rlim_cur = bytes;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
    limited_ = true;
  }
  // The limit and the signal handler are process-wide and would affect later tests. TearDown also
  // runs after a fatal assertion in the test body, so they are restored then too.
  void TearDown() override {
    if (limited_) {
      setrlimit(RLIMIT_FSIZE, &saved_);
      std::signal(SIGXFSZ, oldHandler_);
    }
    TempFolder::TearDown();
  }

private:
  rlimit saved_{};
  void (*oldHandler_)(int) = SIG_DFL;
  bool limited_ = false;
};

TEST_F(FileSizeLimit, ShortWriteCountsWholeItems) {
  const std::string file = path("limited");
  const OLEFileHandle handle = iFileOpenMode(file.c_str(), "wb", 0);
  ASSERT_NE(handle, kNoFile);
  limit(38);
  const std::vector<uint8_t> data(40, 0x5A);
  // Of 10 items of 4 bytes the system takes 38 bytes, and 38 / 4 gives 9 whole items. The 2 bytes
  // of the tenth item stay in the file but are not counted.
  EXPECT_EQ(iFileWriteItems(handle, data.data(), 4, 10), 9u);
  EXPECT_EQ(iFileCloseMode(handle), 0);
  EXPECT_EQ(fs::file_size(file), 38u);
}

TEST_F(FileSizeLimit, ShortWriteReportsTheBytesTaken) {
  const std::string file = path("limited");
  const OLEFileHandle handle = iFileOpenMode(file.c_str(), "wb", 0);
  ASSERT_NE(handle, kNoFile);
  limit(10);
  const std::vector<uint8_t> data(25, 0x11);
  // A partly taken write returns its byte count, 10 of 25, and not an error. The next write starts
  // right at the limit, where not even one byte fits, and that one fails.
  EXPECT_EQ(iFileWrite(handle, data.data(), 25), 10);
  errno = 0;
  EXPECT_EQ(iFileWrite(handle, data.data(), 1), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(iFileCloseMode(handle), 0);
}

// itemSize * itemCount beyond 32 bits must not wrap around. /dev/null takes every byte without
// reading it, and the untouched pages of the mapping cost nothing.
TEST(FileWrite, ItemProductBeyondThirtyTwoBits) {
  const uint32_t itemSize = 0x10000;
  const uint32_t itemCount = 0x10001; // 4 GiB + 64 KiB: wraps to one item in 32 bits
  // The cast comes before the multiplication because both factors are 32 bits wide; otherwise the
  // product 0x100010000 would be cut to 0x10000 before being widened.
  const size_t bytes = static_cast<size_t>(itemSize) * itemCount;
  void *buffer =
      mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (buffer == MAP_FAILED) {
    GTEST_SKIP() << "no 4 GiB address range to map";
  }
  const OLEFileHandle handle = iFileOpenMode("/dev/null", "wb", 0);
  ASSERT_NE(handle, kNoFile);
  // Linux takes at most 0x7ffff000 bytes in one write call, so the full count of 65537 items can
  // only be reached over several calls.
  EXPECT_EQ(iFileWriteItems(handle, buffer, itemSize, itemCount), itemCount);
  EXPECT_EQ(iFileCloseMode(handle), 0);
  munmap(buffer, bytes);
}

} // namespace
