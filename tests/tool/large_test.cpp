// olefio on a file past 4 GiB (sparse: it costs no disk): the tree, the header, the streams that
// lie past 2 and 4 GiB, and the 8-bit view's clear refusal.
#include "support/sparse_cfb.h"
#include "tool_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace olet {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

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
    std::string expected(static_cast<size_t>(streams[k].size), '\0');
    for (size_t o = 0; o < expected.size(); ++o)
      expected[o] = static_cast<char>(sparseByte(streams, k, o));
    EXPECT_TRUE(cat.out == expected) << streams[k].name;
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

} // namespace
} // namespace olet
