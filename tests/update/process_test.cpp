// One change at a time across processes, through the C++ interface: many processes change one
// file at once, some in place (waiting for the hold, or not), some by putting a new file in its
// place under a ChangeHold. Every change that reported success is in the file, every refused one
// is not, and the check finds no error. And in one process: a change waits for another's hold,
// follows a file renamed over the one it waited for, and readers see the committed state.
#include "lmolefio.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRefused = 3; // a child's exit status when its change was refused as held

std::vector<uint8_t> bytesOf(int i) {
  std::vector<uint8_t> out(100 + static_cast<size_t>(i) * 211 % 7000);
  for (size_t k = 0; k < out.size(); ++k)
    out[k] = static_cast<uint8_t>(i * 31 + k);
  return out;
}

std::vector<char> slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

class ProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lmolefio-process-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "shared.doc";
    fs::copy_file(LMOLEFIO_SAMPLE_DOC, file_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Adds /p<i> in place; 0, kRefused (held by another), or 1.
  static int changeInPlace(const fs::path &file, int i, std::chrono::milliseconds wait) {
    std::error_code ec;
    lmolefio::Update u = lmolefio::Update::open(file, {wait}, ec);
    if (ec == lmolefio::errc::being_changed)
      return u.message() == "the file is being changed by another process" ? kRefused : 1;
    if (!ec) {
      const std::vector<uint8_t> data = bytesOf(i);
      u.create_stream("/p" + std::to_string(i), data.data(), data.size(), ec);
      if (!ec)
        u.commit(ec);
    }
    if (ec)
      std::fprintf(stderr, "change %d: %s (%s)\n", i, ec.message().c_str(), u.message().c_str());
    return ec ? 1 : 0;
  }

  // Adds /p<i> to a copy and renames the copy over the file, holding the file meanwhile.
  static int changeByRewrite(const fs::path &file, int i, std::chrono::milliseconds wait) {
    std::error_code ec;
    lmolefio::ChangeHold hold = lmolefio::ChangeHold::take(file, wait, ec);
    if (ec == lmolefio::errc::being_changed)
      return kRefused;
    if (ec)
      return 1;
    const fs::path copy = file.string() + ".new" + std::to_string(i);
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec);
    if (ec || changeInPlace(copy, i, 0ms) != 0)
      return 1;
    fs::rename(copy, file, ec);
    return ec ? 1 : 0;
  }

  fs::path dir_, file_;
};

#ifndef _WIN32
TEST_F(ProcessTest, ManyProcessesChangingOneFileLoseNoChangeAndLeaveItSound) {
  constexpr int kChildren = 20;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Most wait; every fifth gives up at once; every seventh replaces the file.
      const auto wait = i % 5 == 4 ? 0ms : 60000ms;
      ::_exit(i % 7 == 3 ? changeByRewrite(file_, i, wait) : changeInPlace(file_, i, wait));
    }
    children.push_back(pid);
  }
  std::vector<int> status(kChildren);
  for (int i = 0; i < kChildren; ++i) {
    int raw = 0;
    ASSERT_EQ(::waitpid(children[static_cast<size_t>(i)], &raw, 0),
              children[static_cast<size_t>(i)]);
    ASSERT_TRUE(WIFEXITED(raw)) << "child " << i;
    status[static_cast<size_t>(i)] = WEXITSTATUS(raw);
  }
  lmolefio::File f = lmolefio::File::open(file_);
  int done = 0;
  for (int i = 0; i < kChildren; ++i) {
    SCOPED_TRACE("child " + std::to_string(i));
    const int s = status[static_cast<size_t>(i)];
    EXPECT_TRUE(s == 0 || (s == kRefused && i % 5 == 4)) << s;
    const std::string path = "/p" + std::to_string(i);
    EXPECT_EQ(f.exists(path), s == 0);
    if (s == 0) {
      ++done;
      EXPECT_EQ(f.read_all(path), bytesOf(i));
    }
  }
  EXPECT_GE(done, 16);
  EXPECT_TRUE(f.exists("/WordDocument"));
  for (const lmolefio::Finding &finding : lmolefio::check(file_))
    EXPECT_NE(finding.severity, OLECHECK_ERROR) << finding.message;
}
#endif

TEST_F(ProcessTest, AChangeWaitsForTheHoldAndFollowsAFileRenamedOverIt) {
  std::error_code ec;
  lmolefio::Update first = lmolefio::Update::open(file_, ec);
  ASSERT_FALSE(ec) << ec.message();
  // Held: a second change is refused at once, or waits.
  lmolefio::Update refused = lmolefio::Update::open(file_, ec);
  EXPECT_EQ(ec, lmolefio::errc::being_changed);
  EXPECT_EQ(refused.message(), "the file is being changed by another process");
  const std::vector<char> before = slurp(file_);
  const std::vector<uint8_t> data = bytesOf(1);
  first.create_stream("/pending", data.data(), data.size());
  // A reader meanwhile sees the committed state.
  EXPECT_FALSE(lmolefio::File::open(file_).exists("/pending"));

  // A rewrite holds the file too: it waits for the Update to end.
  std::thread committer([&] {
    std::this_thread::sleep_for(200ms);
    first.commit();
    first = lmolefio::Update();
  });
  const auto start = std::chrono::steady_clock::now();
  lmolefio::ChangeHold hold = lmolefio::ChangeHold::take(file_, 10000ms, ec);
  committer.join();
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(lmolefio::ChangeHold::take(file_, 0ms, ec).operator bool(), false);
  EXPECT_EQ(ec, lmolefio::errc::being_changed);
  // A change that waits meanwhile follows the file the rewrite puts in place.
  std::thread third([&] {
    std::error_code tec;
    lmolefio::Update u = lmolefio::Update::open(file_, {10000ms}, tec);
    ASSERT_FALSE(tec) << tec.message() << ": " << u.message();
    EXPECT_TRUE(u.find("/pending", tec).is_stream());
    EXPECT_TRUE(u.find("/p2", tec).is_stream());
    u.create_stream("/p3", data.data(), data.size());
    u.commit();
  });
  std::this_thread::sleep_for(100ms);
  const fs::path copy = file_.string() + ".new";
  fs::copy_file(file_, copy);
  ASSERT_EQ(changeInPlace(copy, 2, 0ms), 0);
  fs::rename(copy, file_);
  hold = lmolefio::ChangeHold();
  third.join();
  lmolefio::File f = lmolefio::File::open(file_);
  for (const char *path : {"/pending", "/p2", "/p3", "/WordDocument"})
    EXPECT_TRUE(f.exists(path)) << path;
  EXPECT_EQ(f.read_all("/p2"), bytesOf(2));
  EXPECT_NE(slurp(file_), before);
}

TEST_F(ProcessTest, ADamagedFileIsRefusedWithItsFindingByBothWays) {
  std::vector<char> bytes = slurp(file_);
  bytes.resize(bytes.size() - 3 * 512); // the last stream's chain now runs past the end
  {
    std::ofstream out(file_, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::error_code ec;
  lmolefio::Update u = lmolefio::Update::open(file_, ec);
  EXPECT_EQ(ec, lmolefio::errc::damaged);
  EXPECT_NE(u.message().find("past the end of the file"), std::string::npos) << u.message();
  EXPECT_EQ(lmolefio::change_refusal(file_, ec), u.message());
  EXPECT_FALSE(ec);
  EXPECT_TRUE(slurp(file_) == bytes);
  fs::copy_file(LMOLEFIO_SAMPLE_DOC, file_, fs::copy_options::overwrite_existing);
  EXPECT_EQ(lmolefio::change_refusal(file_, ec), "");
}

} // namespace
