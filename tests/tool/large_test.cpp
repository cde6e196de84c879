// olefio on files past 2, 4 and 8 GiB (sparse: they cost little disk): the tree, the header, the
// streams that lie past 2 and 4 GiB, and the 8-bit view's clear refusal; a piped file of any size;
// compact of such files; a version 3 file that never passes 2 GiB; and running out of memory.
#include "support/sparse_cfb.h"
#include "tool_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace olet {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

// The bytes of stream k of a sparse file.
std::string sparseBytes(const std::vector<SparseStream> &streams, size_t k) {
  std::string bytes(static_cast<size_t>(streams[k].size), '\0');
  for (size_t o = 0; o < bytes.size(); ++o)
    bytes[o] = static_cast<char>(sparseByte(streams, k, o));
  return bytes;
}

// Runs olefio with standard input a pipe fed from file.
RunResult runPiped(const std::string &file, const std::vector<std::string> &args) {
  std::vector<std::string> shell = {"-c", "cat \"$1\" | \"$0\" \"${@:2}\"", OLEFIO_PATH, file};
  shell.insert(shell.end(), args.begin(), args.end());
  return runProgram("/bin/bash", shell);
}

bool sameFile(const std::string &a, const std::string &b) {
  return runProgram("/usr/bin/cmp", {"-s", a, b}).status == 0;
}

// A copy that keeps the holes of a sparse file.
bool sparseCopy(const std::string &from, const std::string &to) {
  return runProgram("/bin/cp", {"--sparse=always", from, to}).status == 0;
}

uint64_t freeBytes(const std::string &folder) {
  struct statvfs st;
  return ::statvfs(folder.c_str(), &st) == 0 ? uint64_t{st.f_bavail} * st.f_frsize : 0;
}

TEST_F(ToolTest, ReadsAFilePastFourGiB) {
  const std::vector<SparseStream> streams = {
      {"Big", 4 * kGiB + 5000, {0}}, {"After", 10000, {0}}, {"Small", 100, {}}};
  SparseLayout layout;
  std::string error;
  if (!writeSparseCfb(at("large.cfb"), streams, &layout, &error))
    GTEST_SKIP() << "the temporary folder holds no sparse file past 4 GiB: " << error;

  const RunResult tree = runTool({"tree", at("large.cfb")});
  EXPECT_EQ(tree.status, 0) << tree.err;
  EXPECT_EQ(tree.out, "root\t0\t/\n"
                      "stream\t4294972296\t/Big\n"
                      "stream\t10000\t/After\n"
                      "stream\t100\t/Small\n");
  const RunResult info = runTool({"info", at("large.cfb")});
  EXPECT_EQ(info.status, 0) << info.err;
  const std::string lines[] = {"major_version\t4\n", "sector_size\t4096\n",
                               "file_size\t" + std::to_string(layout.fileSize) + "\n"};
  for (const std::string &line : lines)
    EXPECT_NE(info.out.find(line), std::string::npos) << line << " in:\n" << info.out;

  // After lies past 4 GiB in the file, Small in the mini stream.
  for (size_t k : {size_t{1}, size_t{2}}) {
    const RunResult cat = runTool({"cat", at("large.cfb"), streams[k].name});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_TRUE(cat.out == sparseBytes(streams, k)) << streams[k].name;
  }
  const RunResult entry = runTool({"info", at("large.cfb"), "/Big"});
  EXPECT_EQ(entry.status, 0) << entry.err;

  // The 22 slots address 32-bit positions only: the 8-bit view says so.
  const RunResult eight = runTool({"tree", "--8bit", at("large.cfb")});
  EXPECT_EQ(eight.status, 1);
  EXPECT_NE(eight.err.find("larger than 2 GiB, which the library cannot address"),
            std::string::npos)
      << eight.err;
}

// A piped file is read as a file of any size: kept aside, not in memory (a benchmark holds the
// memory figure).
TEST_F(ToolTest, ReadsAPipedFilePastTwoGiB) {
  const std::vector<SparseStream> streams = {{"Big", 2 * kGiB + kGiB / 2, {0, 2 * kGiB + 4096}},
                                             {"After", 10000, {0}}};
  SparseLayout layout;
  std::string error;
  if (!writeSparseCfb(at("piped.cfb"), streams, &layout, &error))
    GTEST_SKIP() << "the temporary folder holds no sparse file past 2 GiB: " << error;
  const RunResult tree = runPiped(at("piped.cfb"), {"tree", "-"});
  EXPECT_EQ(tree.status, 0) << tree.err;
  EXPECT_EQ(tree.out, runTool({"tree", at("piped.cfb")}).out);
  const RunResult cat = runPiped(at("piped.cfb"), {"cat", "-", "/After"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_TRUE(cat.out == sparseBytes(streams, 1));
  const RunResult check = runPiped(at("piped.cfb"), {"check", "-"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// compact of files past 2 and 8 GiB: the same entries and bytes after; --v3 refuses what does not
// fit and leaves the file byte for byte. The new file is written whole, so each size needs that
// much free disk.
TEST_F(ToolTest, CompactTakesFilesPastTwoAndEightGiB) {
  for (const uint64_t size : {2 * kGiB + kGiB / 2, 8 * kGiB + 4096}) {
    SCOPED_TRACE(size);
    if (freeBytes(dir) < 2 * size + 2 * kGiB) {
      std::printf("compact of %llu bytes left out: too little free disk for its new file\n",
                  static_cast<unsigned long long>(size));
      continue;
    }
    const std::vector<SparseStream> streams = {
        {"Big", size, {0, size / 2, size - 100}}, {"After", 10000, {0}}, {"Small", 100, {}}};
    const std::string file = at("compact.cfb");
    SparseLayout layout;
    std::string error;
    if (!writeSparseCfb(file, streams, &layout, &error))
      GTEST_SKIP() << "the temporary folder holds no sparse file past 2 GiB: " << error;
    const std::string tree = runTool({"tree", file}).out;
    if (size < 4 * kGiB) {
      ASSERT_TRUE(sparseCopy(file, at("original.cfb")));
      const RunResult down = runTool({"compact", "--v3", file});
      EXPECT_EQ(down.status, 1);
      EXPECT_NE(down.err.find("does not fit a version 3 file"), std::string::npos) << down.err;
      EXPECT_TRUE(sameFile(file, at("original.cfb")));
      ::unlink(at("original.cfb").c_str());
    }
    const RunResult compact = runTool({"compact", file});
    ASSERT_EQ(compact.status, 0) << compact.err;
    EXPECT_EQ(runTool({"tree", file}).out, tree);
    EXPECT_TRUE(runTool({"cat", file, "/After"}).out == sparseBytes(streams, 1));
    EXPECT_TRUE(runTool({"cat", file, "/Small"}).out == sparseBytes(streams, 2));
    const RunResult check = runTool({"check", file});
    EXPECT_EQ(check.status, 0) << check.out;
    ::unlink(file.c_str());
  }
}

// What would take a version 3 file past 2 GiB is refused, in place and by rewrite, the file byte
// for byte: a source of known size before anything is written, standard input when its bytes pass
// the limit (in place, what the change appended is cut off again).
TEST_F(ToolTest, AVersion3FileNeverPassesTwoGiB) {
  const std::string file = at("v3.doc");
  writeFile(file, readFile(SAMPLE_DOC));
  const std::string original = readFile(file);
  for (const uint64_t size : {2 * kGiB + kGiB / 2, 4 * kGiB + kGiB / 2}) {
    const std::string source = at("huge.bin");
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    if (!sized)
      GTEST_SKIP() << "the temporary folder holds no sparse file of " << size << " bytes";
    for (const std::string engine : {"", "--rewrite"}) {
      SCOPED_TRACE(std::to_string(size) + " " + engine);
      std::vector<std::string> args = {"put", file, "/Huge", source};
      if (!engine.empty())
        args.insert(args.begin() + 1, engine);
      const RunResult r = runTool(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "olefio: " + file +
                           ": too large for a version 3 file, which stays below 2 GiB (olefio "
                           "compact --v4 makes it a version 4 file); left as it is\n");
      EXPECT_TRUE(readFile(file) == original);
      if (size < 4 * kGiB) {
        args.back() = "-";
        const RunResult piped = runPiped(source, args);
        EXPECT_EQ(piped.status, 1);
        EXPECT_NE(piped.err.find("too large for a version 3 file"), std::string::npos) << piped.err;
        EXPECT_TRUE(readFile(file) == original);
      }
    }
    ::unlink(source.c_str());
  }
  EXPECT_EQ(runTool({"check", file}).out, "");
}

// Running out of memory is a message and status 1, never an abort: props reads each property set
// stream whole, and this one is larger than the memory the run is given.
TEST_F(ToolTest, RunningOutOfMemoryIsAFailureWithAMessage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot run under a limit on address space";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer cannot run under a limit on address space";
#endif
#endif
  const std::vector<SparseStream> streams = {{"\x05Large", 240 << 20, {0}}};
  SparseLayout layout;
  std::string error;
  ASSERT_TRUE(writeSparseCfb(at("props.cfb"), streams, &layout, &error)) << error;
  const RunResult r = runProgram("/bin/sh", {"-c", "ulimit -v 262144; exec \"$0\" \"$@\"",
                                             OLEFIO_PATH, "props", at("props.cfb")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "olefio: " + at("props.cfb") + ": out of memory\n");
}

} // namespace
} // namespace olet
