// Images from the builder, opened by an independent reader (Python's olefile): every stream it
// finds must hold the bytes the builder was given, and it must find every stream.
#include "support/cfb_image.h"
#include "support/test_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace olet {
namespace {

// Two lower-case digits per byte, high half first, so 0x05 gives "05". The tests compare this text
// with the reader's output character for character.
std::string hex(const std::vector<uint8_t> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Some names begin with control bytes, and a path must stay one token for the >> in dump. Hex
// leaves no space or slash inside a name, so a slash can only separate levels.
std::string hexName(const std::string &name) {
  return hex(std::vector<uint8_t>(name.begin(), name.end()));
}

class Olefile : public ::testing::Test {
protected:
  // A missing reader fails the test instead of skipping it, and a fatal failure here keeps the
  // test body from running.
  void SetUp() override {
    if (std::system("/usr/bin/python3 -c 'import olefile' >/dev/null 2>&1") != 0) {
      FAIL() << "/usr/bin/python3 with olefile is needed (apt-get install -y python3-olefile)";
    }
  }

  // Runs the oracle over the image; path (hex) -> "size hex".
  std::map<std::string, std::string> dump(const CfbFile &f) {
    const std::string name = tempFile("lmolefio_olefile");
    EXPECT_FALSE(name.empty());
    {
      // The inner block closes the stream, and so flushes it, before the script opens the file by
      // name.
      std::ofstream out(name, std::ios::binary);
      out.write(reinterpret_cast<const char *>(f.bytes().data()),
                static_cast<std::streamsize>(f.bytes().size()));
    }
    const std::string command =
        std::string("/usr/bin/python3 ") + LMOLEFIO_OLEFILE_DUMP + " " + name + " 2>&1";
    std::map<std::string, std::string> streams;
    FILE *pipe = popen(command.c_str(), "r");
    // ASSERT cannot be used in a function that returns a value, so a null pipe runs on: the loop
    // reads nothing and the status becomes -1.
    EXPECT_NE(pipe, nullptr);
    std::string text;
    char buf[65536];
    size_t n;
    while (pipe != nullptr && (n = fread(buf, 1, sizeof buf, pipe)) > 0) {
      text.append(buf, n);
    }
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    std::remove(name.c_str());
    EXPECT_EQ(status, 0) << text.substr(0, 2000);
    std::istringstream lines(text);
    std::string path, size, data;
    while (lines >> path >> size) {
      data.clear();
      // An empty stream has no data token, and reading one would swallow the next path. Both sides
      // then hold "0 ", with the trailing space.
      if (size != "0") {
        lines >> data;
      }
      streams[path] = size + " " + data;
    }
    return streams;
  }

  // Every stream of the builder, by its path of names.
  static std::map<std::string, std::string> streamsOf(const CfbBuilder &b,
                                                      const std::vector<int> &parents) {
    std::map<std::string, std::string> out;
    for (int i = 1; i < b.entryCount(); ++i) {
      if (b.entry(i).type != cfb::kTypeStream) {
        continue;
      }
      std::string path = hexName(b.entry(i).name);
      // Climbs until index 0, the root, whose name stays out of the path. CompObj gets the hex of
      // ObjectPool, _1234567 and its own name, joined by slashes.
      for (int p = parents[i]; p > 0; p = parents[p]) {
        path = hexName(b.entry(p).name) + "/" + path;
      }
      out[path] = std::to_string(b.data(i).size()) + " " + hex(b.data(i));
    }
    return out;
  }
};

// A builder with a fixed, varied content; parents records each entry's storage.
CfbBuilder sample(int shift, std::vector<int> *parents) {
  CfbBuilder b(shift);
  auto add = [&](int parent, const std::string &name, size_t size) {
    const int i =
        b.addStream(parent, name, patternBytes(size, static_cast<uint32_t>(b.entryCount())));
    parents->resize(static_cast<size_t>(i) + 1, 0);
    (*parents)[i] = parent;
    return i;
  };
  auto storage = [&](int parent, const std::string &name) {
    const int i = b.addStorage(parent, name);
    parents->resize(static_cast<size_t>(i) + 1, 0);
    (*parents)[i] = parent;
    return i;
  };
  // Has to come before the first add: slot 0 belongs to the root, and the later resizes keep it,
  // so that parents stays indexed by entry.
  parents->assign(1, -1);
  add(CfbBuilder::kRoot, "WordDocument", 12000);
  add(CfbBuilder::kRoot, "\x05SummaryInformation", 412);
  // 4095 and 4096 lie on either side of the cutoff: the first is stored in mini sectors, the
  // second in full sectors.
  add(CfbBuilder::kRoot, "1Table", 4095);
  add(CfbBuilder::kRoot, "Data", 4096);
  // Sibling order ignores case, so aa comes before BB, while plain byte order would put BB first.
  add(CfbBuilder::kRoot, "aa", 1);
  add(CfbBuilder::kRoot, "BB", 2);
  const int pool = storage(CfbBuilder::kRoot, "ObjectPool");
  const int obj = storage(pool, "_1234567");
  add(obj, "\x03META", 700);
  add(obj, "\x02OlePres000", 9000);
  // The literal is split because a hex escape takes every hex digit after it: unsplit, the C of
  // CompObj would join \x01.
  add(obj,
      "\x01"
      "CompObj",
      90);
  return b;
}

TEST_F(Olefile, Version3MatchesTheBuilder) {
  std::vector<int> parents;
  const CfbBuilder b = sample(9, &parents);
  EXPECT_EQ(dump(b.build()), streamsOf(b, parents));
}

TEST_F(Olefile, Version4MatchesTheBuilder) {
  std::vector<int> parents;
  const CfbBuilder b = sample(12, &parents);
  EXPECT_EQ(dump(b.build()), streamsOf(b, parents));
}

TEST_F(Olefile, FragmentedChainsMatchTheBuilder) {
  std::vector<int> parents;
  CfbBuilder b = sample(9, &parents);
  b.setFragment(true);
  EXPECT_EQ(dump(b.build()), streamsOf(b, parents));
}

TEST_F(Olefile, DifatWithMoreThan109FatSectorsMatchesTheBuilder) {
  std::vector<int> parents;
  CfbBuilder b = sample(9, &parents);
  // The header lists 109 FAT sectors and a 512-byte DIFAT sector 127 more; 109 + 127 = 236, so the
  // 237th needs the second.
  b.setMinFatSectors(237); // two DIFAT sectors
  EXPECT_EQ(dump(b.build()), streamsOf(b, parents));
}

TEST_F(Olefile, TablesAtTheEndMatchTheBuilder) {
  std::vector<int> parents;
  CfbBuilder b = sample(9, &parents);
  b.setTablesLast(true);
  b.setMinFatSectors(110);
  EXPECT_EQ(dump(b.build()), streamsOf(b, parents));
}

TEST_F(Olefile, ThousandsOfSiblingsMatchTheBuilder) {
  CfbBuilder b;
  std::vector<int> parents{-1};
  for (int i = 0; i < 3000; ++i) {
    // Sizes run from 0 to 8, so every ninth stream is empty and takes the branch without data in
    // dump.
    b.addStream(CfbBuilder::kRoot, "s" + std::to_string(i),
                patternBytes(static_cast<size_t>(i % 9), i));
    parents.push_back(0);
  }
  EXPECT_EQ(dump(b.build()), streamsOf(b, parents));
}

} // namespace
} // namespace olet
