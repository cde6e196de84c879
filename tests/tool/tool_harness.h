// Runs the built olefio as a user would, and makes the compound files it is run on.
#ifndef LMOLEFIO_TESTS_TOOL_TOOL_HARNESS_H
#define LMOLEFIO_TESTS_TOOL_TOOL_HARNESS_H

#include "support/test_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace olet {

struct RunResult {
  int status = -1; // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs program with args, standard input from input, both outputs captured.
RunResult runProgram(const std::string &program, const std::vector<std::string> &args,
                     const std::string &input = "");
RunResult runTool(const std::vector<std::string> &args, const std::string &input = "");
// The same with standard error on a pseudo-terminal (standard output captured apart); status
// kNoTerminal when the system gives none.
constexpr int kNoTerminal = -2;
RunResult runToolOnTerminal(const std::vector<std::string> &args);

std::string readFile(const std::string &path);
// The lines of text, sorted (each ended by '\n'): listings of readers that list in other orders.
std::string sortedLines(const std::string &text);
void writeFile(const std::string &path, const std::string &bytes);

// One entry for the writer: a backslash path, storage or stream, stream data.
struct WriterEntry {
  std::string path;
  int32_t type;
  std::string data;
};
// Writes a compound file through the interface table and the host layer.
void writeCompound(const std::string &file, const std::vector<WriterEntry> &entries);

// Every file and folder under root (links not followed): relative path -> "D" for a folder,
// "F" + bytes for a file, "L" for a link or other kind.
std::map<std::string, std::string> folderTree(const std::string &root);

// A fresh temporary folder for each test, removed afterwards.
class ToolTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  std::string at(const std::string &name) const { return dir + "/" + name; }
  std::string dir;

private:
  std::unique_ptr<TempFolder> folder_;
};

// n bytes of the shared test pattern, as the contents of a file or stream the tool handles.
inline std::string bytesOf(size_t n, unsigned seed) {
  const std::vector<uint8_t> bytes = patternBytes(n, seed);
  return std::string(bytes.begin(), bytes.end());
}

} // namespace olet

#endif
