// Every input the fuzzers found and that was fixed, run again through the fuzz targets' own logic:
// files named write-* through the writer's, check-* the checker's, props-* the property set
// reader's, update-* the changes in place', map-* the sector map's and recovery's, every other
// file through the reader's; every file the checker or the reader takes also through the map's.
// Each input runs in a child process with a time bound, so that a hang fails its case instead of
// the suite.
#include "drivers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned kSecondsPerInput = 20;

std::vector<std::string> regressionFiles() {
  std::vector<std::string> names;
  DIR *dir = opendir(LMOLEFIO_FUZZ_REGRESSIONS);
  if (dir == nullptr)
    return names;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.')
      names.push_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

class Regression : public ::testing::TestWithParam<std::string> {};

TEST_P(Regression, RunsCleanWithinItsTimeBound) {
  const std::string name = GetParam();
  std::ifstream in(std::string(LMOLEFIO_FUZZ_REGRESSIONS) + "/" + name, std::ios::binary);
  ASSERT_TRUE(in.good());
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  const bool write = name.rfind("write-", 0) == 0;
  const bool check = name.rfind("check-", 0) == 0;
  const bool props = name.rfind("props-", 0) == 0;
  const bool update = name.rfind("update-", 0) == 0;
  const bool map = name.rfind("map-", 0) == 0;
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(kSecondsPerInput);
    std::string failure = write    ? olefuzz::exerciseWrite(bytes.data(), bytes.size())
                          : check  ? olefuzz::exerciseCheck(bytes.data(), bytes.size())
                          : props  ? olefuzz::exerciseProps(bytes.data(), bytes.size())
                          : update ? olefuzz::exerciseUpdate(bytes.data(), bytes.size())
                          : map    ? std::string()
                                   : olefuzz::exerciseRead(bytes.data(), bytes.size());
    if (failure.empty() && !write && !props && !update)
      failure = olefuzz::exerciseMap(bytes.data(), bytes.size());
    if (!failure.empty())
      std::fprintf(stderr, "%s: %s\n", name.c_str(), failure.c_str());
    std::fflush(nullptr);
    _exit(failure.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << name << ": killed by signal " << WTERMSIG(status)
                  << (WTERMSIG(status) == SIGALRM ? " (over its time bound)" : "");
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 0) << name << ": a check failed (see the output above)";
  }
}

std::string caseName(const ::testing::TestParamInfo<std::string> &info) {
  std::string out;
  for (char c : info.param)
    out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

INSTANTIATE_TEST_SUITE_P(Saved, Regression, ::testing::ValuesIn(regressionFiles()), caseName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Regression);

} // namespace
