// The crash images of every change scenario on every base file, read by olefile: each must read as
// the old state or the new one, as our reader reads it (label interop; left out without olefile).
#include "update/update_scenarios.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sys/stat.h>

namespace olet {
namespace {

TEST(UpdateCrashInterop, OlefileReadsEveryCrashImageAsTheOldStateOrTheNew) {
  if (std::system("/usr/bin/python3 -c 'import olefile' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "olefile is not installed";
  Library lib;
  TempFolder folder;
  auto save = [&](const std::string &name, const std::vector<uint8_t> &bytes) {
    std::ofstream out(folder.path() + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  };
  int scenario = 0;
  for (const Base &base : kBases) {
    const std::vector<uint8_t> original = base.make(lib);
    for (const Scenario &s : kScenarios) {
      const ChangeRun run = runChange(lib, original, s.change);
      const std::string name = "c" + std::to_string(scenario++);
      save(name + ".before.cfb", run.before);
      save(name + ".after.cfb", run.after);
      int k = 0;
      crashImages(run, [&](const std::vector<uint8_t> &image, const std::string &, int want) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%04d.%s.cfb", k++,
                      want < 0    ? "either"
                      : want == 0 ? "old"
                                  : "new");
        save(name + suffix, image);
        return true;
      });
    }
  }
  const std::string command =
      std::string("/usr/bin/python3 ") + LMOLEFIO_CRASH_OLEFILE + " " + folder.path() + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
    output.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << output;
}

} // namespace
} // namespace olet
