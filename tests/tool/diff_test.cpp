// olefio diff as a user runs it: a file against itself after each change command names exactly
// that change, and exits 0, 1 or 2 as diff(1) does.
#include "tool/tool_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace olet {
namespace {

// Changes copies of the sample document with the tool's own commands and checks what diff then
// says against the untouched sample. A round copies the sample, runs one command on the copy, and
// compares diff's output and exit status with a table row. The sample is always the first operand
// there, which makes its values the old ones and the copy's the new ones. Further tests cover
// equal inputs, the JSON form and runs that end in trouble.
const std::string kSample = SAMPLE_DOC;
// SHA-256 of the sample's WordDocument stream and of "hello\n".
const char kWordDigest[] = "bed0744015a521604539b9a51bd23ef8d9760020be29f4d273cf5217989bb4a9";
const char kHelloDigest[] = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

// A row's expected text also fixes the exit status: empty text asks for 0, any other for 1. The
// compact row relies on this, since rewriting the file must not count as a difference.
TEST_F(ToolTest, DiffNamesExactlyTheChangeEachCommandMade) {
  struct Case {
    std::vector<std::string> command; // "@" stands for the changed copy
    std::string expected;
  };
  // New contents for the stream give two lines with this start, one for the size (5000 to 6) and
  // one for the digest.
  const std::string word = std::string("changed\tstream\t/WordDocument\t");
  // A storage that appears or vanishes is named once, at its top: mkdir of /A/B gives a line for
  // /A alone, and rm of /ObjectPool says nothing of the streams below it.
  const std::vector<Case> cases = {
      {{"put", "@", "/New/Thing", at("hello.txt")}, "added\tstorage\t/New\n"},
      {{"put", "--rewrite", "@", "/Thing", at("hello.txt")}, "added\tstream\t/Thing\n"},
      {{"put", "@", "/WordDocument", at("hello.txt")},
       word + "size\t5000\t6\n" + word + "sha256\t" + kWordDigest + "\t" + kHelloDigest + "\n"},
      {{"rm", "@", "/ObjectPool"}, "removed\tstorage\t/ObjectPool\n"},
      {{"rm", "@", "/1Table", "/ObjectPool/_1/\\x03PIC"},
       "removed\tstream\t/1Table\nremoved\tstream\t/ObjectPool/_1/\\x03PIC\n"},
      {{"mv", "@", "/WordDocument", "/Text"}, "moved\tstream\t/WordDocument\t/Text\n"},
      {{"mv", "--rewrite", "@", "/ObjectPool/_1", "/_1"}, "moved\tstorage\t/ObjectPool/_1\t/_1\n"},
      {{"mkdir", "@", "/A/B"}, "added\tstorage\t/A\n"},
      {{"set", "@", "/WordDocument", "--clsid={00020906-0000-0000-C000-000000000046}"},
       word + "clsid\t{00000000-0000-0000-0000-000000000000}\t"
              "{00020906-0000-0000-C000-000000000046}\n"},
      {{"set", "@", "/", "--state=5"}, "changed\troot\t/\tstate_bits\t0x00000000\t0x00000005\n"},
      {{"set", "@", "/ObjectPool", "--created=2024-05-01T12:00:00Z", "--modified=1"},
       "changed\tstorage\t/ObjectPool\tcreated\tnone\t2024-05-01T12:00:00.0000000Z\n"
       "changed\tstorage\t/ObjectPool\tmodified\tnone\t1601-01-01T00:00:00.0000001Z\n"},
      {{"props", "set", "@", "title", "Another"},
       "property\t/\\x05SummaryInformation\ttitle\tlpstr A sample document\tlpstr Another\n"},
      {{"props", "rm", "@", "author"},
       "property\t/\\x05SummaryInformation\tauthor\tlpstr lmolefio\t-\n"},
      {{"props", "--scrub", "@"},
       "property\t/\\x05SummaryInformation\tauthor\tlpstr lmolefio\t-\n"},
      {{"compact", "@"}, ""},
  };
  writeFile(at("hello.txt"), "hello\n");
  for (const Case &c : cases) {
    // A fresh copy for each row keeps the change of one command out of the next row's diff.
    writeFile(at("copy.doc"), readFile(kSample));
    std::vector<std::string> command = c.command;
    for (std::string &arg : command)
      if (arg == "@")
        arg = at("copy.doc");
    const RunResult changed = runTool(command);
    // If the change itself failed, the diff below would say nothing about it, so the test stops
    // here.
    ASSERT_EQ(changed.status, 0) << command[0] << ": " << changed.err;
    const RunResult r = runTool({"diff", kSample, at("copy.doc")});
    EXPECT_EQ(r.out, c.expected) << command[0] << " " << command[2];
    EXPECT_EQ(r.status, c.expected.empty() ? 0 : 1) << command[0] << ": " << r.err;
    EXPECT_EQ(r.err, "");
  }
}

// The third form takes the second file from standard input, which receives the same bytes.
TEST_F(ToolTest, DiffOfAFileAndItselfIsNothing) {
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"diff", kSample, kSample},
        std::vector<std::string>{"diff", "--json", kSample, kSample},
        std::vector<std::string>{"diff", kSample, "-"}}) {
    const RunResult r = runTool(args, readFile(kSample));
    EXPECT_EQ(r.status, 0) << r.err;
    // In JSON no difference is still a valid document, an empty array, while the plain form prints
    // nothing.
    EXPECT_EQ(r.out, args[1] == "--json" ? "[]\n" : "");
  }
}

// The title is set before the stream is moved, yet the move comes first in the output. A moved
// entry carries its new name as "path" and the old one as "from".
TEST_F(ToolTest, DiffJsonNamesFieldsAndValues) {
  writeFile(at("copy.doc"), readFile(kSample));
  ASSERT_EQ(runTool({"props", "set", at("copy.doc"), "title", "Another"}).status, 0);
  ASSERT_EQ(runTool({"mv", at("copy.doc"), "/1Table", "/0Table"}).status, 0);
  const RunResult r = runTool({"diff", "--json", kSample, at("copy.doc")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "[\n"
                   "  {\"change\": \"moved\", \"type\": \"stream\", \"path\": \"/0Table\", "
                   "\"from\": \"/1Table\"},\n"
                   "  {\"change\": \"changed\", \"type\": \"stream\", \"path\": "
                   "\"/\\\\x05SummaryInformation\", \"fields\": {}, \"properties\": [{\"section\": "
                   "\"{F29F85E0-4FF9-1068-AB91-08002B27B3D9}\", \"id\": 2, \"name\": \"title\", "
                   "\"before\": {\"type\": \"lpstr\", \"value\": \"A sample document\"}, "
                   "\"after\": {\"type\": \"lpstr\", \"value\": \"Another\"}}]}\n"
                   "]\n");
}

// Status 2 keeps trouble apart from status 1, which means the files differ. Standard output must
// stay empty, so that a script cannot take a failed run for a list of changes.
TEST_F(ToolTest, DiffTroubleExitsTwo) {
  writeFile(at("text.txt"), "not a compound file");
  const std::vector<std::vector<std::string>> cases = {
      {"diff", kSample},  {"diff", kSample, at("missing.doc")}, {"diff", at("text.txt"), kSample},
      {"diff", "-", "-"}, {"diff", "--8bit", kSample, kSample},
  };
  for (const std::vector<std::string> &args : cases) {
    const RunResult r = runTool(args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
}

} // namespace
} // namespace olet
