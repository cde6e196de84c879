/*
 * Runs a program as a child process and hands back its exit status and both outputs, and supplies
 * the files and folders such runs need. runTool goes through runProgram, which connects the child
 * to temporary files; runToolOnTerminal forks by itself because it needs a pseudo-terminal. Both
 * build their arguments with argvOf and translate the wait status with decodeStatus. The fixture
 * gives each test its own folder, and writeCompound fills compound files through the library
 * directly, without using the tool.
 */
#include "tool_harness.h"

#include "lmolefio.h"
#include "lmolefio_host.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace olet {

namespace {

// A signal is reported the way shells do it: a child killed by signal 11 gives 139.
int decodeStatus(int raw) {
  if (WIFEXITED(raw))
    return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw))
    return 128 + WTERMSIG(raw);
  return -1;
}

// The returned pointers refer to the strings in storage, which must outlive them and stay
// unchanged. All strings are added before the first pointer is taken, since a growing vector may
// move them.
std::vector<char *> argvOf(const std::string &program, const std::vector<std::string> &args,
                           std::vector<std::string> *storage) {
  storage->clear();
  storage->push_back(program);
  storage->insert(storage->end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &s : *storage)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

std::string tempPath(const char *stem) {
  const std::string path = tempFile(stem);
  if (path.empty())
    throw std::runtime_error("mkstemp");
  return path;
}

} // namespace

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The last line gets its newline even if the text had none: "b\na" becomes "a\nb\n".
std::string sortedLines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string &line : lines)
    out += line + "\n";
  return out;
}

void writeFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

RunResult runProgram(const std::string &program, const std::vector<std::string> &args,
                     const std::string &input) {
  // Files, not pipes: nothing can block however much the program writes.
  const std::string in = tempPath("olefio-in"), out = tempPath("olefio-out"),
                    err = tempPath("olefio-err");
  writeFile(in, input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  // Without O_CREAT the open relies on tempPath having made the file already.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_TRUNC, 0);
  std::vector<std::string> storage;
  std::vector<char *> argv = argvOf(program, args, &storage);
  pid_t pid = 0;
  RunResult result;
  // If the spawn fails there is no child to wait for, and status keeps its initial -1.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    result.status = decodeStatus(raw);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = readFile(out);
  result.err = readFile(err);
  unlink(in.c_str());
  unlink(out.c_str());
  unlink(err.c_str());
  return result;
}

RunResult runTool(const std::vector<std::string> &args, const std::string &input) {
  return runProgram(OLEFIO_PATH, args, input);
}

RunResult runToolOnTerminal(const std::vector<std::string> &args) {
  const std::string out = tempPath("olefio-out");
  std::vector<std::string> storage;
  std::vector<char *> argv = argvOf(OLEFIO_PATH, args, &storage);
  int master = -1;
  RunResult result;
  // The argument list is ready before the fork, so the child only has to redirect its output and
  // call execv.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    unlink(out.c_str());
    result.status = kNoTerminal;
    return result;
  }
  if (pid == 0) {
    // The terminal serves as standard error only; standard output goes to a file.
    const int fd = open(out.c_str(), O_WRONLY | O_TRUNC);
    // _exit ends the child without running the test program's exit handlers or flushing its copied
    // stdio buffers.
    if (fd < 0 || dup2(fd, 1) < 0)
      _exit(126);
    execv(OLEFIO_PATH, argv.data());
    _exit(127);
  }
  char buffer[4096];
  // Reading has to come before waitpid: a child that fills the terminal's buffer would block, and
  // the parent would wait for it forever.
  while (true) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0)
      result.err.append(buffer, static_cast<size_t>(n));
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break; // EIO once the child has gone
  }
  close(master);
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  result.status = decodeStatus(raw);
  result.out = readFile(out);
  unlink(out.c_str());
  return result;
}

void writeCompound(const std::string &file, const std::vector<WriterEntry> &entries) {
  OLEInterface ole;
  GetOLEInterface(&ole);
  OLEHostContext *host = oleHostContextNew();
  OLEIoObject *io = oleHostFileIoNew(file.c_str(), OLE_HOST_WRITE, 0);
  ASSERT_NE(host, nullptr);
  ASSERT_NE(io, nullptr);
  OLEDocument *doc = ole.pOLEopenWriter(io, host, OLE_WRITER_CREATE);
  ASSERT_NE(doc, nullptr);
  for (const WriterEntry &e : entries) {
    EXPECT_EQ(ole.iOLEopenEntry(doc, e.path.c_str(), e.type, OLE_ENTRY_CREATE), 0) << e.path;
    // The data goes to the entry opened just before. Storages and empty streams have nothing to
    // write.
    if (!e.data.empty()) {
      EXPECT_EQ(ole.iOLEwrite(doc, e.data.data(), static_cast<int32_t>(e.data.size())), 0);
    }
  }
  // Closing comes before the I/O object and the host context are deleted, because the document was
  // opened on both.
  EXPECT_EQ(ole.iOLEclose(doc), 1);
  oleHostFileIoDelete(io);
  oleHostContextDelete(host);
}

std::map<std::string, std::string> folderTree(const std::string &root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    // The status of the entry itself, not of a link's target; otherwise a link to a folder would
    // be listed as a folder.
    const fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st))
      tree[rel] = "L";
    else if (fs::is_directory(st))
      tree[rel] = "D";
    else if (fs::is_regular_file(st))
      tree[rel] = "F" + readFile(it->path().string());
    else
      tree[rel] = "L";
  }
  return tree;
}

void ToolTest::SetUp() {
  folder_ = std::make_unique<TempFolder>("olefio-test");
  // A fatal failure here keeps the test body from running without a folder.
  ASSERT_TRUE(folder_->ok());
  dir = folder_->path();
}

void ToolTest::TearDown() {
  folder_.reset();
}

} // namespace olet
