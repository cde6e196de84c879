// The olefio tool run as a user runs it: commands, their output and exit status.
#include "support/cfb_image.h"
#include "tool/tool_harness.h"

#include "lmolefio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace olet {
namespace {

// Runs the tool's commands and judges them by standard output, standard error and exit status: 0
// for success, 1 when a file or entry fails, 2 when the arguments are wrong. Inputs are the
// bundled sample, files made by writeCompound, and CfbBuilder images where a test needs odd names,
// damage or metadata. Round trips go through extract and pack and compare folderTree maps, whose
// values mark a folder with D and a file with F before its contents. Failing commands are also
// checked for what they leave behind on disk.
const std::string kSample = SAMPLE_DOC;

// The listing expected of tree for the sample, whatever way the file comes in: by name, from
// standard input, in the 8-bit view or packed again. It has 10 entries, the root, 2 storages and 7
// streams, which are also the numbers info must give.
const char kSampleTree[] = "root\t0\t/\n"
                           "stream\t64\t/1Table\n"
                           "storage\t0\t/ObjectPool\n"
                           "storage\t0\t/ObjectPool/_1\n"
                           "stream\t20\t/ObjectPool/_1/\\x01Ole\n"
                           "stream\t96\t/ObjectPool/_1/\\x03PIC\n"
                           "stream\t110\t/ObjectPool/_1/\\x03META\n"
                           "stream\t6\t/ObjectPool/_1/\\x03ObjInfo\n"
                           "stream\t5000\t/WordDocument\n"
                           "stream\t136\t/\\x05SummaryInformation\n";

// Counts newlines, so text that does not end in one has its last line left out.
size_t lineCount(const std::string &text) {
  size_t n = 0;
  for (const char c : text)
    n += c == '\n';
  return n;
}

// A message the user can read: one line, naming the tool.
void expectOneLineMessage(const RunResult &r, const std::string &part) {
  // A second line fails here, and so does a message without its closing newline, which counts as 0
  // lines.
  EXPECT_EQ(lineCount(r.err), 1u) << r.err;
  EXPECT_EQ(r.err.rfind("olefio", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(part), std::string::npos) << "expected '" << part << "' in: " << r.err;
}

// ---- usage and help ------------------------------------------------------------------------

struct UsageCase {
  // The arguments after the program's name; an empty list runs the tool with no command at all.
  std::vector<std::string> args;
  // A part that the message must contain, not the whole of it.
  const char *message;
};

// Several rows name files such as "a" or "dir" that need not exist: status 2 instead of 1 shows
// that the arguments are judged before a file is opened. Among the path rows, \x0 lacks its second
// digit, and \x00 is refused because more follows it; alone it spells the empty name. 99999999999
// is a number, but too large for 32 bits.
TEST(ToolUsage, BadUsageExitsTwoWithOneLineAndNoOutput) {
  const UsageCase cases[] = {
      {{}, "no command"},
      {{"frob"}, "unknown command 'frob'"},
      {{"help", "frob"}, "unknown command 'frob'"},
      {{"tree"}, "expects FILE"},
      {{"tree", "a", "b"}, "expects FILE"},
      {{"tree", "--pic", kSample}, "unknown option '--pic'"},
      {{"tree", "-x", kSample}, "unknown option '-x'"},
      {{"ls"}, "expects FILE [PATH]"},
      {{"ls", kSample, "a", "b"}, "expects FILE [PATH]"},
      {{"ls", kSample, "ObjectPool//_1"}, "empty name"},
      {{"ls", kSample, "ObjectPool/../x"}, "'..' in path"},
      {{"cat", kSample}, "expects FILE PATH"},
      {{"cat", kSample, "/a\\qb"}, "\\xNN"},
      {{"cat", kSample, "/a\\x0"}, "\\xNN"},
      {{"cat", kSample, "/a\\x00b"}, "\\x00"},
      {{"info", "--json"}, "expects FILE"},
      {{"info", kSample, "a", "b"}, "expects FILE [PATH]"},
      {{"picture", kSample, "1"}, "expects FILE OBJECT OUT"},
      {{"picture", kSample, "one", "out"}, "OBJECT must be a whole number"},
      {{"picture", kSample, "99999999999", "out"}, "OBJECT must be a whole number"},
      {{"extract", kSample}, "expects FILE DIR"},
      {{"pack", "dir"}, "expects DIR FILE"},
      {{"pack", "--json", "dir", "file"}, "unknown option '--json'"},
  };
  for (const UsageCase &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = runTool(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    expectOneLineMessage(r, c.message);
  }
}

// Asks for each command's help in four ways that must all succeed, the last with a stray operand
// in front: a request for help wins over arguments that would otherwise be wrong.
TEST(ToolUsage, HelpForTheToolAndEveryCommand) {
  const RunResult tool = runTool({"--help"});
  EXPECT_EQ(tool.status, 0);
  EXPECT_EQ(tool.err, "");
  const char *const commands[] = {"tree", "ls",      "cat",   "info", "picture", "extract",
                                  "pack", "check",   "put",   "rm",   "mv",      "mkdir",
                                  "set",  "compact", "props", "diff", "map",     "recover"};
  for (const char *command : commands) {
    SCOPED_TRACE(command);
    // The two spaces in front and the one behind tie the match to a line of the command list, so
    // that a short name such as "ls" is not found inside another word.
    EXPECT_NE(tool.out.find(std::string("  ") + command + " "), std::string::npos);
    const std::string usage = std::string("usage: olefio ") + command;
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {command, "--help"}, {command, "-h"}, {"help", command}, {command, "x", "--help"}}) {
      const RunResult r = runTool(args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_EQ(runTool({"-h"}).out, tool.out);
  const RunResult version = runTool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("olefio ", 0), 0u);
}

// ---- reading ---------------------------------------------------------------------------------

TEST(ToolRead, TreeListsEveryEntryDepthFirstInNameOrder) {
  const RunResult r = runTool({"tree", kSample});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kSampleTree);
}

// The entries are given out of order, so the result cannot simply mirror the input. Length decides
// first, which puts q before longer, and then the folded letters: AA, AX, BB. A storage's children
// follow it at once, before its next sibling.
TEST_F(ToolTest, TreeSortsSiblingsShorterFirstThenWithCapitalsFolded) {
  // Letters fold to capitals: "_" (0x5F) sorts after every letter, "b" before "Z".
  writeCompound(at("order.cfb"), {{"_x", OLE_TYPE_STREAM, "1"},
                                  {"aa", OLE_TYPE_STREAM, "22"},
                                  {"Z", OLE_TYPE_STREAM, "333"},
                                  {"BB", OLE_TYPE_STORAGE, ""},
                                  {"BB\\longer", OLE_TYPE_STREAM, ""},
                                  {"BB\\q", OLE_TYPE_STREAM, "4444"},
                                  {"b", OLE_TYPE_STREAM, ""},
                                  {"ax", OLE_TYPE_STREAM, ""}});
  const RunResult r = runTool({"tree", at("order.cfb")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "root\t0\t/\n"
                   "stream\t0\t/b\n"
                   "stream\t3\t/Z\n"
                   "stream\t2\t/aa\n"
                   "stream\t0\t/ax\n"
                   "storage\t0\t/BB\n"
                   "stream\t4\t/BB/q\n"
                   "stream\t0\t/BB/longer\n"
                   "stream\t1\t/_x\n");
}

// Python's own parser judges whether the output is valid JSON; the searches after it check that
// escaped names and sizes arrive as in the plain form.
TEST_F(ToolTest, JsonOutputIsValidAndCarriesTheSameEntries) {
  for (const char *command : {"tree", "ls", "info"}) {
    SCOPED_TRACE(command);
    const RunResult r = runTool({command, "--json", kSample});
    ASSERT_EQ(r.status, 0);
    writeFile(at("out.json"), r.out);
    const RunResult check = runProgram("/usr/bin/python3", {"-m", "json.tool", at("out.json")});
    EXPECT_EQ(check.status, 0) << r.out << check.err;
  }
  const RunResult tree = runTool({"tree", "--json", kSample});
  EXPECT_NE(tree.out.find("{\"path\": \"/\", \"type\": \"root\", \"size\": 0}"), std::string::npos);
  EXPECT_NE(tree.out.find("{\"path\": \"/\\\\x05SummaryInformation\", \"type\": \"stream\", "
                          "\"size\": 136}"),
            std::string::npos)
      << tree.out;
  EXPECT_EQ(lineCount(tree.out), lineCount(kSampleTree) + 2); // the brackets
  // An empty storage still gives a valid array.
  writeCompound(at("empty.cfb"), {{"Empty", OLE_TYPE_STORAGE, ""}});
  const RunResult empty = runTool({"ls", "--json", at("empty.cfb"), "Empty"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "[]\n");
}

// No path and "/" both mean the root, and a storage may be written with or without a leading or
// trailing slash. ls prints bare names, where tree prints whole paths.
TEST(ToolRead, LsListsTheRootOrAStorage) {
  struct Case {
    std::vector<std::string> args;
    const char *out;
  } cases[] = {
      {{"ls", kSample},
       "stream\t64\t1Table\nstorage\t0\tObjectPool\nstream\t5000\tWordDocument\n"
       "stream\t136\t\\x05SummaryInformation\n"},
      {{"ls", kSample, "/"},
       "stream\t64\t1Table\nstorage\t0\tObjectPool\nstream\t5000\tWordDocument\n"
       "stream\t136\t\\x05SummaryInformation\n"},
      {{"ls", kSample, "ObjectPool"}, "storage\t0\t_1\n"},
      {{"ls", kSample, "/ObjectPool/_1/"},
       "stream\t20\t\\x01Ole\nstream\t96\t\\x03PIC\nstream\t110\t\\x03META\n"
       "stream\t6\t\\x03ObjInfo\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = runTool(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

// Reads one file with both commands: ls must keep the stored order zz, a, mm, while tree puts a
// first and zz last.
TEST_F(ToolTest, LsKeepsTheFileOrderWhereTreeSorts) {
  // Children hung off each other's right in the order given, not in name order.
  CfbBuilder b;
  const int storage = b.addStorage(CfbBuilder::kRoot, "S");
  b.setTree(storage, Tree::RightChainAsGiven);
  b.addStream(storage, "zz", std::string("1"));
  b.addStream(storage, "a", std::string("22"));
  b.addStream(storage, "mm", std::string("333"));
  const CfbFile file = b.build();
  writeFile(at("given.cfb"), std::string(file.bytes().begin(), file.bytes().end()));
  EXPECT_EQ(runTool({"ls", at("given.cfb"), "S"}).out,
            "stream\t1\tzz\nstream\t2\ta\nstream\t3\tmm\n");
  EXPECT_EQ(runTool({"tree", at("given.cfb")}).out,
            "root\t0\t/\nstorage\t0\t/S\nstream\t2\t/S/a\nstream\t3\t/S/mm\n"
            "stream\t1\t/S/zz\n");
}

TEST(ToolRead, CatWritesTheStreamBytes) {
  const RunResult word = runTool({"cat", kSample, "/WordDocument"});
  EXPECT_EQ(word.status, 0);
  ASSERT_EQ(word.out.size(), 5000u);
  // The cast is needed because char may be signed: the byte 0xEC would then compare as -20.
  EXPECT_EQ(static_cast<unsigned char>(word.out[0]), 0xEC);
  EXPECT_EQ(static_cast<unsigned char>(word.out[1]), 0xA5);
  // Escaped, raw and leading-slash-free spellings name the same stream.
  const RunResult escaped = runTool({"cat", kSample, "\\x05SummaryInformation"});
  // Here the C++ compiler makes the escape, so the argument holds the control byte itself, while
  // the calls around it pass a backslash, an x and two digits for the tool to decode.
  const RunResult raw = runTool({"cat", kSample, "/\x05SummaryInformation"});
  const RunResult lower = runTool({"cat", kSample, "/\\x05SummaryInformation"});
  EXPECT_EQ(escaped.status, 0);
  EXPECT_EQ(escaped.out.size(), 136u);
  EXPECT_EQ(escaped.out, raw.out);
  EXPECT_EQ(escaped.out, lower.out);
  EXPECT_NE(escaped.out.find("A sample document"), std::string::npos);
}

TEST_F(ToolTest, CatGivesExactBytesAcrossMiniAndRegularStreams) {
  std::vector<WriterEntry> entries{{"S", OLE_TYPE_STORAGE, ""}};
  // The sizes sit on both sides of the limits: 64 bytes fill one mini sector and 65 need a second,
  // 4095 is the last size kept in the mini stream, and 4096 is the first in regular sectors. 70000
  // bytes need 137 sectors of 512, more than the 128 one FAT sector can map.
  const size_t sizes[] = {0, 1, 64, 65, 4095, 4096, 4097, 70000};
  for (const size_t size : sizes)
    entries.push_back({"S\\s" + std::to_string(size), OLE_TYPE_STREAM, bytesOf(size, size)});
  writeCompound(at("sizes.cfb"), entries);
  for (const size_t size : sizes) {
    SCOPED_TRACE(size);
    const RunResult r = runTool({"cat", at("sizes.cfb"), "/S/s" + std::to_string(size)});
    EXPECT_EQ(r.status, 0);
    // Compared as a condition and not with EXPECT_EQ, so that a failure does not print up to 70000
    // bytes.
    EXPECT_TRUE(r.out == bytesOf(size, size));
  }
}

TEST(ToolRead, InfoGivesTheHeaderFields) {
  const RunResult r = runTool({"info", kSample});
  EXPECT_EQ(r.status, 0);
  // These values are fixed by the sample. directory_sectors is 0 because a version 3 header does
  // not count them.
  const char *const lines[] = {"byte_order\tlittle-endian\n",
                               "major_version\t3\n",
                               "sector_size\t512\n",
                               "mini_sector_size\t64\n",
                               "mini_stream_cutoff\t4096\n",
                               "directory_sectors\t0\n",
                               "file_size\t9728\n",
                               "entries\t10\n",
                               "storages\t2\n",
                               "streams\t7\n"};
  for (const char *line : lines)
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in:\n" << r.out;
  // For these keys only their presence is checked. The newline in front makes the key begin a
  // line; without it "fat_sectors" would also be found inside "mini_fat_sectors" and
  // "difat_sectors".
  for (const char *key :
       {"minor_version\t", "fat_sectors\t", "first_directory_sector\t", "mini_fat_sectors\t",
        "first_mini_fat_sector\t", "difat_sectors\t", "first_difat_sector\t"})
    EXPECT_NE(r.out.find(std::string("\n") + key), std::string::npos) << key;
}

// Covers the other byte order and the other sector size in one file: a shift of 12 gives 4096-byte
// sectors. The 4 entries are the root, Data, one and two.
TEST_F(ToolTest, InfoReadsBigEndianVersionFourFiles) {
  CfbBuilder b(12, ByteOrder::Big);
  const int storage = b.addStorage(CfbBuilder::kRoot, "Data");
  b.addStream(storage, "one", std::string(5000, 'x'));
  b.addStream(CfbBuilder::kRoot, "two", std::string("tiny"));
  const CfbFile file = b.build();
  writeFile(at("v4.cfb"), std::string(file.bytes().begin(), file.bytes().end()));
  const RunResult r = runTool({"info", at("v4.cfb")});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char *line : {"byte_order\tbig-endian\n", "major_version\t4\n", "sector_size\t4096\n",
                           "entries\t4\n", "storages\t1\n", "streams\t2\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in:\n" << r.out;
  const RunResult json = runTool({"info", "--json", at("v4.cfb")});
  EXPECT_NE(json.out.find("\"sector_size\": 4096"), std::string::npos) << json.out;
  // 5000 bytes run over one 4096-byte sector into a second, so cat has to follow a chain through
  // the big-endian FAT.
  const RunResult cat = runTool({"cat", at("v4.cfb"), "Data/one"});
  EXPECT_TRUE(cat.out == std::string(5000, 'x'));
}

// The second argument of runTool is what the tool finds on standard input. In messages the file
// then goes by the name "-".
TEST(ToolRead, StandardInputServesAsFile) {
  const std::string bytes = readFile(kSample);
  const RunResult tree = runTool({"tree", "-"}, bytes);
  EXPECT_EQ(tree.status, 0);
  EXPECT_EQ(tree.out, kSampleTree);
  const RunResult cat = runTool({"cat", "-", "/ObjectPool/_1/\\x03PIC"}, bytes);
  EXPECT_EQ(cat.status, 0);
  EXPECT_EQ(cat.out.size(), 96u);
  const RunResult info = runTool({"info", "-"}, bytes);
  EXPECT_NE(info.out.find("file_size\t9728\n"), std::string::npos);
  const RunResult notCompound = runTool({"tree", "-"}, "plain text\n");
  EXPECT_EQ(notCompound.status, 1);
  expectOneLineMessage(notCompound, "-: not a compound file");
}

// ---- failures ------------------------------------------------------------------------------

TEST_F(ToolTest, UnreadableFilesAndEntriesExitOneWithAReason) {
  const std::string sample = readFile(kSample);
  writeFile(at("text.txt"), "just some text, long enough to be read as a header? no.\n");
  writeFile(at("empty"), "");
  // 300 bytes end inside the 512-byte header.
  writeFile(at("cut"), sample.substr(0, 300));
  // 1200 bytes hold the header, sector 0 and 176 bytes of sector 1. The directory begins at sector
  // 3, so it is gone altogether.
  writeFile(at("cut-tables"), sample.substr(0, 1200));
  std::string badDirectory = sample;
  // The field is little-endian, so the two bytes make 0x4040, or sector 16448, in a file of 18
  // sectors.
  badDirectory[48] = '\x40'; // first directory sector far past the end
  badDirectory[49] = '\x40';
  writeFile(at("bad-dir"), badDirectory);
  std::string badShift = sample;
  badShift[30] = 10; // a sector shift the format does not have
  writeFile(at("bad-shift"), badShift);
  // Object 1 has a META stream but no PIC, object 2 has neither, and the file has no WordDocument,
  // so each picture row fails for its own reason. The length 5 is given because the bytes hold a
  // zero, at which a plain literal would end.
  writeCompound(at("no-word.cfb"),
                {{"_1", OLE_TYPE_STORAGE, ""},
                 {"_1\\\x03META", OLE_TYPE_STREAM, std::string("\x02\x00pic", 5)},
                 {"_2", OLE_TYPE_STORAGE, ""}});

  // The message is the part that tells the failures apart. Names match exactly, so "/objectpool"
  // does not find ObjectPool. The row for "empty/sub" fails because "empty" is a regular file and
  // can hold no folder.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"tree", at("missing")}, "missing: cannot open: No such file or directory"},
      {{"tree", dir}, "is a directory"},
      {{"info", at("text.txt")}, "not a compound file"},
      {{"tree", at("empty")}, "not a compound file"},
      {{"tree", at("cut")}, "the header is cut short"},
      {{"tree", at("cut-tables")}, "damaged compound file"},
      {{"ls", at("bad-dir")}, "damaged compound file"},
      {{"cat", at("bad-shift"), "WordDocument"}, "damaged compound file"},
      {{"extract", at("bad-dir"), at("out")}, "damaged compound file"},
      {{"cat", kSample, "/nothing"}, "/nothing: no such entry"},
      {{"cat", kSample, "/WordDocument/x"}, "/WordDocument/x: no such entry"},
      {{"cat", kSample, "/ObjectPool"}, "/ObjectPool: not a stream but a storage"},
      {{"cat", kSample, "/"}, "/: not a stream but a root"},
      {{"ls", kSample, "/WordDocument"}, "/WordDocument: not a storage"},
      {{"ls", kSample, "/objectpool"}, "/objectpool: no such entry"},
      {{"picture", kSample, "2", at("p")}, "object 2: no such embedded object"},
      {{"picture", at("no-word.cfb"), "2", at("p")}, "object 2: has no \\x03META stream"},
      {{"picture", "--pic", at("no-word.cfb"), "1", at("p")}, "object 1: has no \\x03PIC stream"},
      {{"picture", at("no-word.cfb"), "1", at("p")}, "no WordDocument stream"},
      {{"picture", kSample, "1", at("no/such/folder/p")}, "cannot create"},
      {{"extract", kSample, at("empty/sub")}, "cannot create"},
      {{"pack", at("missing"), at("x.cfb")}, "cannot open the folder"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = runTool(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    expectOneLineMessage(r, c.message);
  }
  // The failed picture and extract runs must not leave an empty target behind.
  EXPECT_FALSE(std::filesystem::exists(at("p")));
  EXPECT_FALSE(std::filesystem::exists(at("out")));
}

// Writes to /dev/full fail as on a full disk, so a command that did not check its output would
// exit 0 with its data lost.
TEST_F(ToolTest, AFailedWriteOfStandardOutputIsAFailure) {
  // Only the pack row needs this folder, but it has to exist before the loop.
  ASSERT_EQ(runTool({"extract", kSample, at("tree")}).status, 0);
  const std::vector<std::vector<std::string>> cases = {
      {"cat", kSample, "/WordDocument"},
      {"tree", kSample},
      {"picture", kSample, "1", "-"},
      {"pack", at("tree"), "-"},
  };
  for (const std::vector<std::string> &args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    // The shell is needed for the redirection. The tool's path arrives as $0 and its arguments as
    // "$@", so none of them has to be quoted, and exec makes the tool's exit status the shell's
    // own.
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" >/dev/full", OLEFIO_PATH};
    shell.insert(shell.end(), args.begin(), args.end());
    const RunResult r = runProgram("/bin/sh", shell);
    EXPECT_EQ(r.status, 1);
    expectOneLineMessage(r, "cannot write");
  }
  const RunResult pack = runTool({"pack", at("tree"), at("no/such/folder/x.cfb")});
  EXPECT_EQ(pack.status, 1);
  expectOneLineMessage(pack, "x.cfb: cannot create: No such file or directory");
}

// Damages two of three streams in different ways and leaves the directory sound, so tree still
// succeeds, cat fails on each damaged stream, and extract goes on to the good one.
TEST_F(ToolTest, DamagedStreamIsReportedAndTheRestIsExtracted) {
  CfbBuilder b;
  b.addStream(CfbBuilder::kRoot, "Broken", std::string(6000, 'b'));
  b.addStream(CfbBuilder::kRoot, "Good", std::string("fine"));
  const int longer = b.addStream(CfbBuilder::kRoot, "Longer", std::string(5000, 'l'));
  CfbFile file = b.build();
  // The root is entry 0, so entry 1 is Broken, the first stream added.
  file.setFat(file.chain(1)[0], cfb::FREESECT);     // the chain breaks at once
  // The 5000 bytes of Longer lie in 10 sectors of 512. With 9000 claimed, reading can reach 5120
  // bytes, the number the message below must give.
  file.setDirField(longer, cfb::kDirSizeLow, 9000); // more than its chain holds
  writeFile(at("damaged.cfb"), std::string(file.bytes().begin(), file.bytes().end()));

  const RunResult tree = runTool({"tree", at("damaged.cfb")});
  EXPECT_EQ(tree.status, 0);
  const RunResult broken = runTool({"cat", at("damaged.cfb"), "Broken"});
  EXPECT_EQ(broken.status, 1);
  expectOneLineMessage(broken, "/Broken: cannot open the stream");
  const RunResult cut = runTool({"cat", at("damaged.cfb"), "Longer"});
  EXPECT_EQ(cut.status, 1);
  expectOneLineMessage(cut, "/Longer: damaged stream: 5120 of its 9000 bytes could be read");

  const RunResult extract = runTool({"extract", at("damaged.cfb"), at("out")});
  EXPECT_EQ(extract.status, 1);
  // One line for each of the two damaged streams: the first failure must not end the run or hide
  // the second.
  EXPECT_EQ(lineCount(extract.err), 2u) << extract.err;
  EXPECT_EQ(readFile(at("out/Good")), "fine");
}

// ---- pictures ------------------------------------------------------------------------------

TEST_F(ToolTest, PictureWritesTheMetaDataAfterItsHeaderOrThePicBytes) {
  const std::string meta = runTool({"cat", kSample, "ObjectPool/_1/\\x03META"}).out;
  const std::string pic = runTool({"cat", kSample, "ObjectPool/_1/\\x03PIC"}).out;
  ASSERT_EQ(meta.size(), 110u);
  // The stream's first two bytes give its header's length, low byte first. With 8 of the 110 bytes
  // in the header, 102 are left for the picture.
  const size_t header = static_cast<unsigned char>(meta[0]) | (meta[1] << 8);
  ASSERT_EQ(header, 8u);

  const RunResult r = runTool({"picture", kSample, "1", at("picture.wmf")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const std::string picture = readFile(at("picture.wmf"));
  // The file must begin right behind the header and run to the end of the stream.
  EXPECT_TRUE(picture == meta.substr(header));
  // A placeable metafile.
  EXPECT_EQ(picture.substr(0, 4), std::string("\xD7\xCD\xC6\x9A", 4));

  const RunResult toStdout = runTool({"picture", kSample, "1", "-"});
  EXPECT_EQ(toStdout.status, 0);
  EXPECT_TRUE(toStdout.out == picture);
  const RunResult fromStdin = runTool({"picture", "-", "1", "-"}, readFile(kSample));
  EXPECT_TRUE(fromStdin.out == picture);

  const RunResult descriptor = runTool({"picture", "--pic", kSample, "1", at("pic.bin")});
  EXPECT_EQ(descriptor.status, 0);
  // The PIC stream is 96 bytes long, and --pic writes the first 76 of them.
  EXPECT_TRUE(readFile(at("pic.bin")) == pic.substr(0, 76));
  // Only what is asked for stays behind.
  EXPECT_EQ(folderTree(dir).size(), 2u);
}

// The PIC stream has 60 bytes where --pic needs 76. WordDocument is there so that the run gets as
// far as reading it, and the target already exists so that a lost or emptied file would show.
TEST_F(ToolTest, FailedPictureLeavesTheTargetAsItWas) {
  writeCompound(at("short.cfb"), {{"WordDocument", OLE_TYPE_STREAM, "text"},
                                  {"_4", OLE_TYPE_STORAGE, ""},
                                  {"_4\\\x03PIC", OLE_TYPE_STREAM, std::string(60, 'p')}});
  writeFile(at("keep"), "old contents");
  // The object's number is the one in its storage's name: 4 stands for _4.
  const RunResult r = runTool({"picture", "--pic", at("short.cfb"), "4", at("keep")});
  EXPECT_EQ(r.status, 1);
  expectOneLineMessage(r, "object 4: cannot read 76 bytes");
  EXPECT_EQ(readFile(at("keep")), "old contents");
  // The two items are the input file and the target.
  EXPECT_EQ(folderTree(dir).size(), 2u); // no temporary file left
}

// ---- extract and pack ----------------------------------------------------------------------

// Names that would reach outside the target folder, or are no file name at all, if used as
// they are.
CfbFile hostileFile() {
  CfbBuilder b;
  // The storage is itself called "..", and one of its children has slashes in its name. Used as
  // they are, both would climb out of the target folder.
  const int dots = b.addStorage(CfbBuilder::kRoot, "..");
  b.addStream(dots, "..", std::string("dotdot in dotdot"));
  b.addStream(dots, "../../escaped", std::string("up twice"));
  b.addStream(CfbBuilder::kRoot, ".", std::string("dot"));
  b.addStream(CfbBuilder::kRoot, "/etc", std::string("absolute"));
  b.addStream(CfbBuilder::kRoot, "a/b", std::string("slash"));
  b.addStream(CfbBuilder::kRoot, "\\x", std::string("backslash"));
  b.addStream(CfbBuilder::kRoot, "\x01\x1F\x7F\xFF", std::string("control"));
  // An empty name would give a path that ends at the folder itself, so extraction has to spell it
  // somehow; it becomes \x00 or %00.
  b.addStream(CfbBuilder::kRoot, "", std::string("empty name"));
  b.addStream(CfbBuilder::kRoot, "...", std::string("three dots"));
  return b.build();
}

TEST_F(ToolTest, ExtractKeepsEveryNameInsideTheFolder) {
  const CfbFile file = hostileFile();
  writeFile(at("hostile.cfb"), std::string(file.bytes().begin(), file.bytes().end()));
  // The target goes one level below the test folder, so that a file landing beside it, or one
  // level further up, is seen by the counts at the end.
  ASSERT_EQ(mkdir(at("work").c_str(), 0777), 0);
  const RunResult r = runTool({"extract", "--8bit", at("hostile.cfb"), at("work/out")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Only "." and ".." have their dots escaped, since those two names mean something to the system;
  // "..." is an ordinary file name and stays.
  const std::map<std::string, std::string> expected = {
      {"\\x2E\\x2E", "D"},
      {"\\x2E\\x2E/\\x2E\\x2E", "Fdotdot in dotdot"},
      {"\\x2E\\x2E/..\\x2F..\\x2Fescaped", "Fup twice"},
      {"\\x2E", "Fdot"},
      {"\\x2Fetc", "Fabsolute"},
      {"a\\x2Fb", "Fslash"},
      {"\\x5Cx", "Fbackslash"},
      {"\\x01\\x1F\\x7F\\xFF", "Fcontrol"},
      {"\\x00", "Fempty name"},
      {"...", "Fthree dots"},
  };
  EXPECT_EQ(folderTree(at("work/out")), expected);
  // Nothing beside the target folder.
  EXPECT_EQ(folderTree(at("work")).size(), expected.size() + 1);
  // The three more are work, work/out and hostile.cfb.
  EXPECT_EQ(folderTree(dir).size(), expected.size() + 3); // and the input file

  // tree prints the same names.
  const RunResult tree = runTool({"tree", at("hostile.cfb")});
  // A slash inside a name prints as \x2F, so the plain slashes in a path are separators and
  // nothing else.
  for (const char *path : {"\t/\\x2E\\x2E/..\\x2F..\\x2Fescaped\n", "\t/\\x2E\n", "\t/\\x2Fetc\n",
                           "\t/\\x5Cx\n", "\t/\\x00\n"})
    EXPECT_NE(tree.out.find(path), std::string::npos) << path << " in:\n" << tree.out;
  // And cat takes them back.
  EXPECT_EQ(runTool({"cat", at("hostile.cfb"), "/\\x2E\\x2E/..\\x2F..\\x2Fescaped"}).out,
            "up twice");
  EXPECT_EQ(runTool({"cat", at("hostile.cfb"), "/\\x00"}).out, "empty name");
}

// --portable: the hostile names as Windows file names, read back by a pack that learns the
// spelling from the manifest, and the same file as the POSIX spelling's folder packs into.
TEST_F(ToolTest, PortableNamesComeBackAndPackAsThePosixOnes) {
  const CfbFile file = hostileFile();
  writeFile(at("hostile.cfb"), std::string(file.bytes().begin(), file.bytes().end()));
  const RunResult r = runTool({"extract", "--portable", at("hostile.cfb"), at("portable")});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the last dot is escaped, because Windows drops a dot at the end of a file name; ".."
  // becomes ".%2E". The byte FF is the letter U+00FF here and is written as UTF-8, where the 8-bit
  // spelling above has \xFF.
  const std::map<std::string, std::string> expected = {
      {".%2E", "D"},
      {".%2E/.%2E", "Fdotdot in dotdot"},
      {".%2E/..%2F..%2Fescaped", "Fup twice"},
      {"%2E", "Fdot"},
      {"%2Fetc", "Fabsolute"},
      {"a%2Fb", "Fslash"},
      {"%5Cx", "Fbackslash"},
      {"%01%1F%7F\xC3\xBF", "Fcontrol"},
      {"%00", "Fempty name"},
      {"..%2E", "Fthree dots"},
  };
  // A copy of the listing, so that the manifest can be checked and taken out before the rest is
  // compared.
  auto tree = folderTree(at("portable"));
  ASSERT_EQ(tree.count(".olefio-manifest"), 1u);
  EXPECT_EQ(tree[".olefio-manifest"].rfind("F# olefio manifest 1, portable file names", 0), 0u);
  tree.erase(".olefio-manifest");
  EXPECT_EQ(tree, expected);
  // The empty name cannot be written back: a copy without it packs, without --portable.
  ASSERT_EQ(std::filesystem::remove(at("portable/%00")), true);
  ASSERT_EQ(runTool({"extract", at("hostile.cfb"), at("posix")}).status, 0);
  ASSERT_EQ(std::filesystem::remove(at("posix/\\x00")), true);
  const RunResult portable = runTool({"pack", at("portable"), at("portable.cfb")});
  ASSERT_EQ(portable.status, 0) << portable.err;
  const RunResult posix = runTool({"pack", at("posix"), at("posix.cfb")});
  ASSERT_EQ(posix.status, 0) << posix.err;
  // Equal bytes show that the way names are spelled on disk leaves no trace in the packed file.
  EXPECT_TRUE(readFile(at("portable.cfb")) == readFile(at("posix.cfb")));
  EXPECT_EQ(runTool({"tree", at("portable.cfb")}).out, runTool({"tree", at("posix.cfb")}).out);
  // A '%' that starts no escape is refused by name.
  writeFile(at("portable/50%"), "x");
  const RunResult bad = runTool({"pack", at("portable"), at("bad.cfb")});
  EXPECT_EQ(bad.status, 1);
  expectOneLineMessage(bad, "/50%: not a file name of an entry");
}

// Plants links where the tool wants to create a file and a folder. Following them would overwrite
// victim or fill elsewhere, both outside the target.
TEST_F(ToolTest, ExtractNeverFollowsOrReplacesWhatIsThere) {
  ASSERT_EQ(mkdir(at("out").c_str(), 0777), 0);
  writeFile(at("victim"), "untouched");
  ASSERT_EQ(symlink(at("victim").c_str(), at("out/WordDocument").c_str()), 0);
  ASSERT_EQ(mkdir(at("elsewhere").c_str(), 0777), 0);
  ASSERT_EQ(symlink(at("elsewhere").c_str(), at("out/ObjectPool").c_str()), 0);
  const RunResult r = runTool({"extract", kSample, at("out")});
  // Each blocked entry is reported and the run counts as failed, though the other entries are
  // written.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/WordDocument: cannot create file WordDocument: File exists"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("/ObjectPool: cannot create folder ObjectPool: File exists"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readFile(at("victim")), "untouched");
  // Had the tool entered the linked folder after failing to create its own, the children of
  // ObjectPool would be here.
  EXPECT_TRUE(folderTree(at("elsewhere")).empty());
  EXPECT_EQ(readFile(at("out/1Table")).size(), 64u); // the rest is extracted
}

// A tree of control-byte and other awkward names through the writer.
std::vector<WriterEntry> awkwardTree() {
  // The long name has 31 characters, the most a directory entry can hold beside its closing zero.
  // The sizes sit on the limits of 64 and 4096 bytes or just past them, and there are an empty
  // stream and an empty storage, which a round trip could easily lose.
  return {
      {"\x05SummaryInformation", OLE_TYPE_STREAM, bytesOf(300, 1)},
      {"\x01\x02\x03", OLE_TYPE_STORAGE, ""},
      {"\x01\x02\x03\\\x1F", OLE_TYPE_STREAM, bytesOf(4096, 2)},
      {"\x01\x02\x03\\tab\there", OLE_TYPE_STREAM, ""},
      {"\x01\x02\x03\\deep", OLE_TYPE_STORAGE, ""},
      {"\x01\x02\x03\\deep\\deeper", OLE_TYPE_STORAGE, ""},
      {"\x01\x02\x03\\deep\\deeper\\\x7F\xE9t\xE9", OLE_TYPE_STREAM, bytesOf(4097, 3)},
      {"\x01\x02\x03\\deep\\empty storage", OLE_TYPE_STORAGE, ""},
      {"a/b", OLE_TYPE_STREAM, "slash"},
      {"..", OLE_TYPE_STORAGE, ""},
      {"..\\.", OLE_TYPE_STREAM, bytesOf(65, 4)},
      {"abcdefghijklmnopqrstuvwxyz01234", OLE_TYPE_STREAM, bytesOf(70000, 5)},
      {"Sp ace", OLE_TYPE_STREAM, bytesOf(64, 6)},
  };
}

// Takes one file through extract, pack and extract again. Comparing the two folders shows that
// nothing was lost on the way, and comparing the two tree listings shows that the packed file
// itself has the same entries.
TEST_F(ToolTest, ExtractPackExtractGivesTheSameTreeAndBytes) {
  writeCompound(at("awkward.cfb"), awkwardTree());
  const RunResult first = runTool({"extract", "--8bit", at("awkward.cfb"), at("one")});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(readFile(at("one/\\x01\\x02\\x03/deep/deeper/\\x7F\\xE9t\\xE9")) == bytesOf(4097, 3));
  EXPECT_EQ(readFile(at("one/\\x01\\x02\\x03/tab\\x09here")), "");
  // An empty storage has no stream to bring its folder into being, so it has to be made for its
  // own sake.
  EXPECT_TRUE(std::filesystem::is_directory(at("one/\\x01\\x02\\x03/deep/empty storage")));

  const RunResult pack = runTool({"pack", "--8bit", at("one"), at("packed.cfb")});
  ASSERT_EQ(pack.status, 0) << pack.err;
  EXPECT_EQ(pack.out, "");
  EXPECT_EQ(pack.err, "");
  const RunResult second = runTool({"extract", "--8bit", at("packed.cfb"), at("two")});
  ASSERT_EQ(second.status, 0) << second.err;
  const auto tree = folderTree(at("one"));
  // One item on disk for each entry, so this extraction adds no manifest to the folder.
  EXPECT_EQ(tree.size(), awkwardTree().size());
  EXPECT_EQ(tree, folderTree(at("two")));
  EXPECT_EQ(runTool({"tree", at("packed.cfb")}).out, runTool({"tree", at("awkward.cfb")}).out);

  // pack to standard output gives the same file; extract reads it back from standard input.
  const RunResult toStdout = runTool({"pack", "--8bit", at("one"), "-"});
  EXPECT_EQ(toStdout.status, 0);
  // The output can be compared byte for byte because packing the same folder twice must give the
  // same file.
  EXPECT_TRUE(toStdout.out == readFile(at("packed.cfb")));
  const RunResult fromStdin = runTool({"extract", "--8bit", "-", at("three")}, toStdout.out);
  EXPECT_EQ(fromStdin.status, 0) << fromStdin.err;
  EXPECT_EQ(folderTree(at("three")), tree);
}

// Packs one folder in both versions and reads the version from the header's own bytes, so the
// check does not lean on the tool's info command.
TEST_F(ToolTest, PackWritesVersion4WhenAskedAndARewriteKeepsIt) {
  writeCompound(at("plain.cfb"), {{"Data", OLE_TYPE_STREAM, bytesOf(10000, 5)},
                                  {"Small", OLE_TYPE_STREAM, bytesOf(100, 6)}});
  ASSERT_EQ(runTool({"extract", at("plain.cfb"), at("one")}).status, 0);
  const RunResult v3 = runTool({"pack", at("one"), at("v3.cfb")});
  ASSERT_EQ(v3.status, 0) << v3.err;
  const RunResult v4 = runTool({"pack", "--v4", at("one"), at("v4.cfb")});
  ASSERT_EQ(v4.status, 0) << v4.err;
  const std::string three = readFile(at("v3.cfb")), four = readFile(at("v4.cfb"));
  // Makes sure the file has a full first sector before its bytes are picked out by index.
  ASSERT_GE(four.size(), 4096u);
  EXPECT_EQ(three[26], 3); // major version
  // The shift is the power of two of the sector size: 9 gives 512 bytes, and 12, checked below,
  // gives 4096.
  EXPECT_EQ(three[30], 9); // sector shift
  EXPECT_EQ(four[26], 4);
  EXPECT_EQ(four[30], 12);
  // In version 4 the header takes up a whole 4096-byte sector, so the file's length is a multiple
  // of that.
  EXPECT_EQ(four.size() % 4096, 0u);
  EXPECT_EQ(runTool({"tree", at("v4.cfb")}).out, runTool({"tree", at("plain.cfb")}).out);
  EXPECT_TRUE(runTool({"cat", at("v4.cfb"), "/Data"}).out == bytesOf(10000, 5));
  EXPECT_EQ(runTool({"check", at("v4.cfb")}).status, 0);
  // The 8-bit view goes through the 22 entry points, which write version 3 only.
  EXPECT_EQ(runTool({"pack", "--8bit", "--v4", at("one"), at("no.cfb")}).status, 2);
  EXPECT_FALSE(std::filesystem::exists(at("no.cfb")));
  // A file rewritten by a change keeps its version.
  for (const char *file : {"v3.cfb", "v4.cfb"}) {
    // --rewrite builds the file anew, so the version has to be carried over from the old one; a
    // default of 3 would show up on v4.cfb.
    const RunResult put = runTool({"put", "--rewrite", at(file), "/New", "-"}, "added");
    ASSERT_EQ(put.status, 0) << put.err;
    const std::string after = readFile(at(file));
    EXPECT_EQ(after[26], std::string(file) == "v4.cfb" ? 4 : 3) << file;
    EXPECT_EQ(runTool({"cat", at(file), "/New"}).out, "added");
    EXPECT_TRUE(runTool({"cat", at(file), "/Data"}).out == bytesOf(10000, 5));
  }
}

// Nests 60 storages with one stream in each, to show that depth alone stops neither the walk down
// nor the way back.
TEST_F(ToolTest, DeepTreesGoThroughExtractAndPack) {
  std::vector<WriterEntry> entries;
  std::string path;
  for (int depth = 0; depth < 60; ++depth) {
    // The first part takes no separator, so the path grows as d0, d0\d1, d0\d1\d2.
    path += (path.empty() ? "" : "\\") + std::string("d") + std::to_string(depth);
    entries.push_back({path, OLE_TYPE_STORAGE, ""});
    // The size equals the depth, so the streams differ in length and a mix-up of levels would
    // show. The one at depth 0 is empty.
    entries.push_back({path + "\\s", OLE_TYPE_STREAM, bytesOf(static_cast<size_t>(depth), 9)});
  }
  writeCompound(at("deep.cfb"), entries);
  ASSERT_EQ(runTool({"extract", at("deep.cfb"), at("one")}).status, 0);
  const RunResult pack = runTool({"pack", at("one"), at("again.cfb")});
  ASSERT_EQ(pack.status, 0) << pack.err;
  ASSERT_EQ(runTool({"extract", at("again.cfb"), at("two")}).status, 0);
  const auto tree = folderTree(at("one"));
  // 60 storages and 60 streams make 120 items, again with no manifest among them.
  EXPECT_EQ(tree.size(), entries.size());
  EXPECT_EQ(tree, folderTree(at("two")));
}

// Each row makes a folder that the file system accepts but a compound file does not. The long name
// has 32 characters, one too many, and \x41 decodes to "A", so it clashes with the file of that
// name. The target holds old contents, which a refused pack must leave alone.
TEST_F(ToolTest, PackRefusesWhatACompoundFileCannotHold) {
  struct Case {
    const char *what;
    std::vector<std::string> files; // relative paths of files to make (folders as needed)
    std::string message;
  } cases[] = {
      {"long name", {"abcdefghijklmnopqrstuvwxyz012345"}, "name longer than 31 bytes"},
      {"case twins", {"data", "DATA"}, "differ only in case"},
      {"escaped twins", {"A", "\\x41"}, "differ only in case"},
      {"bad escape", {"a\\qb"}, "\\xNN"},
      {"backslash", {"\\x5C"}, "cannot be written"},
      {"empty name", {"\\x00"}, "the empty name"},
      {"deep twins", {"s/x", "s/X"}, "-deep twins/s/x: clashes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A folder for each case keeps one row's files out of the next. Its name also shows up in the
    // message that the last row expects.
    const std::string src = at(std::string("src-") + c.what);
    for (const std::string &file : c.files) {
      // Makes the folders in front of the file name, as "s/x" needs; where they exist already the
      // call does nothing.
      std::filesystem::create_directories(std::filesystem::path(src + "/" + file).parent_path());
      writeFile(src + "/" + file, "x");
    }
    writeFile(at("target.cfb"), "previous");
    const RunResult r = runTool({"pack", "--8bit", src, at("target.cfb")});
    EXPECT_EQ(r.status, 1);
    expectOneLineMessage(r, c.message);
    EXPECT_EQ(readFile(at("target.cfb")), "previous");
  }
  ASSERT_EQ(mkdir(at("src-link").c_str(), 0777), 0);
  // The link must be refused, not followed, or packing would draw in a file from outside the
  // folder.
  ASSERT_EQ(symlink("/etc/passwd", at("src-link/passwd").c_str()), 0);
  const RunResult link = runTool({"pack", at("src-link"), at("target.cfb")});
  EXPECT_EQ(link.status, 1);
  expectOneLineMessage(link, "/passwd: neither a regular file nor a folder");
  // No temporary file is left beside the target.
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename().string().find(".lmolefio."), std::string::npos);
}

// The output lies inside the folder being packed, so a walk that did not leave it out would try to
// pack the file into itself. The trailing slash on the folder checks that the two paths are still
// recognised as related.
TEST_F(ToolTest, PackLeavesOutTheFileItWritesInsideTheFolder) {
  ASSERT_EQ(runTool({"extract", kSample, at("tree")}).status, 0);
  const auto before = folderTree(at("tree"));
  const RunResult r = runTool({"pack", at("tree/"), at("tree/copy.doc")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(runTool({"tree", at("tree/copy.doc")}).out, kSampleTree);
  ASSERT_EQ(std::filesystem::remove(at("tree/copy.doc")), true);
  // With the new file removed, the folder must look as it did before, with no temporary file left
  // over.
  EXPECT_EQ(folderTree(at("tree")), before);
}

// Runs the same extraction with and without a terminal. Progress belongs to the person watching,
// so a script that collects standard error must see none of it.
TEST_F(ToolTest, ProgressShowsOnlyOnATerminal) {
  const RunResult quiet = runTool({"extract", kSample, at("quiet")});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  const RunResult shown = runToolOnTerminal({"extract", kSample, at("shown")});
  if (shown.status == kNoTerminal)
    GTEST_SKIP() << "no pseudo-terminal on this system";
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.err.find("olefio extract: "), std::string::npos) << shown.err;
  // The 9 are the sample's 2 storages and 7 streams; the root is not counted.
  EXPECT_NE(shown.err.find("/9 entries"), std::string::npos) << shown.err;
  // Showing progress must not change what is written.
  EXPECT_EQ(folderTree(at("shown")), folderTree(at("quiet")));
  const RunResult packed = runToolOnTerminal({"pack", at("shown"), at("p.cfb")});
  EXPECT_EQ(packed.status, 0);
  EXPECT_NE(packed.err.find("olefio pack: "), std::string::npos) << packed.err;
}

// ---- full names and entry metadata ----------------------------------------------------------

DirEntry unitsEntry(std::vector<uint16_t> units, uint8_t type = cfb::kTypeStream) {
  // Takes the name as raw 16-bit units and not as text, so a test can store names that no valid
  // string gives, such as half of a surrogate pair.
  DirEntry e;
  e.units = std::move(units);
  // A stored name ends in a zero unit, which callers leave out.
  e.units.push_back(0);
  e.type = type;
  // A storage has no data of its own, so its start sector is set to 0.
  if (type == cfb::kTypeStorage)
    e.start = 0;
  return e;
}

std::vector<uint8_t> data(const std::string &text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Names from every plane, as writers in the wild store them.
CfbFile planesFile() {
  CfbBuilder b;
  // Keeps the entries in the order they are added, which differs from name order, so the listing
  // shows whether the tool sorts.
  b.setTree(Tree::RightChainAsGiven);
  const int cyr =
      b.addEntry(unitsEntry({0x0414, 0x043E, 0x043A}, cfb::kTypeStorage), CfbBuilder::kRoot);
  b.addEntry(unitsEntry({0x6587, 0x6863}), cyr, data("cjk"));
  // Both units have a low byte of 0, which makes the name empty in the 8-bit view.
  b.addEntry(unitsEntry({0x3800, 0x4100}), CfbBuilder::kRoot, data("installer"));
  b.addEntry(unitsEntry({0x00E9, 't', 0x00E9}), CfbBuilder::kRoot, data("latin"));
  b.addEntry(unitsEntry({'a', 0xD800}), CfbBuilder::kRoot, data("lone"));
  b.addEntry(unitsEntry({0x0085, 'x', '/'}), CfbBuilder::kRoot, data("c1"));
  // Two units that together form one character, U+1F600.
  b.addEntry(unitsEntry({0xD83D, 0xDE00}), CfbBuilder::kRoot, data("smile"));
  return b.build();
}

TEST_F(ToolTest, TreeAndLsShowFullNamesAndEightBitShowsTodaysView) {
  const CfbFile file = planesFile();
  writeFile(at("planes.cfb"), std::string(file.bytes().begin(), file.bytes().end()));
  // Length is counted in 16-bit units, so the single character U+1F600 counts as 2 and sorts among
  // the two-unit names. There the first units decide: A (0x0041), 0x3800, 0xD83D.
  const RunResult tree = runTool({"tree", at("planes.cfb")});
  EXPECT_EQ(tree.status, 0) << tree.err;
  // Shorter names first (in units), one length ordered by capitals.
  EXPECT_EQ(tree.out, "root\t0\t/\n"
                      "stream\t4\t/a\\uD800\n"
                      "stream\t9\t/\xE3\xA0\x80\xE4\x84\x80\n"
                      "stream\t5\t/\xF0\x9F\x98\x80\n"
                      "stream\t2\t/\\x85x\\x2F\n"
                      "stream\t5\t/\xC3\xA9t\xC3\xA9\n"
                      "storage\t0\t/\xD0\x94\xD0\xBE\xD0\xBA\n"
                      "stream\t3\t/\xD0\x94\xD0\xBE\xD0\xBA/\xE6\x96\x87\xE6\xA1\xA3\n");
  const RunResult eight = runTool({"tree", "--8bit", at("planes.cfb")});
  EXPECT_EQ(eight.status, 0);
  EXPECT_NE(eight.out.find("stream\t5\t/\\xE9t\\xE9\n"), std::string::npos) << eight.out;
  EXPECT_NE(eight.out.find("stream\t9\t/\\x00\n"), std::string::npos) << eight.out; // cut at 0
  // The view keeps the low byte of each unit: 0414 043E 043A become 14, 3E (">") and 3A (":"), and
  // 6587 6863 become 87 and 63 ("c").
  EXPECT_NE(eight.out.find("stream\t3\t/\\x14>:/\\x87c\n"), std::string::npos);     // low bytes
  EXPECT_EQ(runTool({"tree", "--8bit", kSample}).out, kSampleTree);

  const RunResult ls = runTool({"ls", at("planes.cfb"), "/\xD0\x94\xD0\xBE\xD0\xBA"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, "stream\t3\t\xE6\x96\x87\xE6\xA1\xA3\n");
  const RunResult json = runTool({"ls", "--json", at("planes.cfb")});
  writeFile(at("ls.json"), json.out);
  EXPECT_EQ(runProgram("/usr/bin/python3", {"-m", "json.tool", at("ls.json")}).status, 0)
      << json.out;
  EXPECT_NE(json.out.find("{\"name\": \"a\\\\uD800\", \"type\": \"stream\", \"size\": 4}"),
            std::string::npos)
      << json.out;
}

TEST_F(ToolTest, FullPathsReachEveryStreamAndRefuseWhatIsNotUtf8) {
  const CfbFile file = planesFile();
  writeFile(at("planes.cfb"), std::string(file.bytes().begin(), file.bytes().end()));
  const struct {
    const char *path;
    const char *bytes;
  } cases[] = {
      {"/\xD0\x94\xD0\xBE\xD0\xBA/\xE6\x96\x87\xE6\xA1\xA3", "cjk"},
      {"\xE3\xA0\x80\xE4\x84\x80", "installer"},
      {"/\\u3800\\u4100", "installer"},
      {"/\xC3\xA9t\xC3\xA9", "latin"},
      {"/\\xE9t\\xE9", "latin"}, // \xNN is the unit 00NN, as the 8-bit view spells it
      {"/a\\uD800", "lone"},
      {"/\\x85x\\x2F", "c1"},
      {"/\\uD83D\\uDE00", "smile"},
      {"/\xF0\x9F\x98\x80", "smile"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    const RunResult r = runTool({"cat", at("planes.cfb"), c.path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.bytes);
  }
  // ED A0 80 is what the unit D800 would be if written as UTF-8, which the encoding forbids. In
  // the last row the same name that works above fails, because the 8-bit view knows that stream by
  // the empty name.
  const struct {
    std::vector<std::string> args;
    int status;
    const char *message;
  } failures[] = {
      {{"cat", at("planes.cfb"), "/\xC3(x"}, 2, "not UTF-8"},
      {{"cat", at("planes.cfb"), "/\xED\xA0\x80"}, 2, "not UTF-8"}, // surrogates take \uNNNN
      {{"cat", at("planes.cfb"), "/a\\uD8"}, 2, "\\uNNNN"},
      {{"cat", at("planes.cfb"), "/\\u0000"}, 2, "\\x00"},
      {{"cat", at("planes.cfb"), "/\xC3\x89T\xC3\x89"}, 1, "no such entry"}, // names match exactly
      {{"cat", "--8bit", at("planes.cfb"), "/\xE3\xA0\x80\xE4\x84\x80"}, 1, "no such entry"},
  };
  for (const auto &c : failures) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = runTool(c.args);
    EXPECT_EQ(r.status, c.status);
    expectOneLineMessage(r, c.message);
  }
}

// Fills in the directory fields by hand and expects them as text. The fields left at 0 are checked
// too, since a time of 0 prints as "none" and not as a date in 1601.
TEST_F(ToolTest, InfoOfAnEntryGivesItsClassIdStateBitsAndTimes) {
  CfbBuilder b;
  const int storage = b.addEntry(unitsEntry({0x0416}, cfb::kTypeStorage), CfbBuilder::kRoot);
  const int stream = b.addStream(storage, "Contents", std::string(10, 'c'));
  // The first three groups of a class ID are stored low byte first, so 06 09 02 00 reads as
  // 00020906. The last eight bytes stand in the order they are printed.
  const uint8_t word[16] = {0x06, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  std::memcpy(b.entry(storage).clsid, word, sizeof word);
  b.entry(storage).stateBits = 0x00000011;
  b.entry(storage).creationTime = 116444736000000000ull; // 1970-01-01
  b.entry(storage).modifiedTime = 133495560001234567ull; // 2024-01-12 18:00:00.1234567
  b.entry(stream).modifiedTime = 1;                      // 1601-01-01 plus 100 ns
  // The image is laid out here, so changes to the entries have to come before this call.
  const CfbFile file = b.build();
  writeFile(at("meta.cfb"), std::string(file.bytes().begin(), file.bytes().end()));

  // The storage was added right after the root, so it is entry 1, and its child is entry 2.
  const RunResult r = runTool({"info", at("meta.cfb"), "/\xD0\x96"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char *line : {"path\t/\xD0\x96\n", "index\t1\n", "type\tstorage\n", "size\t0\n",
                           "clsid\t{00020906-0000-0000-C000-000000000046}\n",
                           "state_bits\t0x00000011\n", "created\t1970-01-01T00:00:00.0000000Z\n",
                           "modified\t2024-01-12T18:00:00.1234567Z\n", "child\t2\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in:\n" << r.out;
  // The same storage as above, spelled with an escape in place of UTF-8.
  const RunResult inner = runTool({"info", at("meta.cfb"), "/\\u0416/Contents"});
  EXPECT_NE(inner.out.find("created\tnone\n"), std::string::npos) << inner.out;
  EXPECT_NE(inner.out.find("modified\t1601-01-01T00:00:00.0000001Z\n"), std::string::npos);
  EXPECT_NE(inner.out.find("size\t10\n"), std::string::npos);
  // --8bit takes the path as the 22 entry points spell it: U+0416 is the byte 0x16.
  const RunResult eight = runTool({"info", "--8bit", at("meta.cfb"), "/\\x16"});
  EXPECT_EQ(eight.status, 0) << eight.err;
  EXPECT_NE(eight.out.find("clsid\t{00020906-0000-0000-C000-000000000046}\n"), std::string::npos);

  const RunResult json = runTool({"info", "--json", at("meta.cfb"), "/\xD0\x96"});
  writeFile(at("info.json"), json.out);
  // Reads the values back through a real parser. The state bits are a number there, 17 for 0x11,
  // and the raw time must match to its last digit, which Python's whole numbers keep.
  const RunResult parsed =
      runProgram("/usr/bin/python3",
                 {"-c",
                  "import json,sys; d=json.load(open(sys.argv[1])); print(d['path'], d['clsid'], "
                  "d['state_bits'], d['created'], d['modified_filetime'], d['child'])",
                  at("info.json")});
  EXPECT_EQ(parsed.status, 0) << json.out << parsed.err;
  EXPECT_EQ(parsed.out, "/\xD0\x96 {00020906-0000-0000-C000-000000000046} 17 "
                        "1970-01-01T00:00:00.0000000Z 133495560001234567 2\n");
  const RunResult missing = runTool({"info", at("meta.cfb"), "/nothing"});
  EXPECT_EQ(missing.status, 1);
  expectOneLineMessage(missing, "/nothing: no such entry");
}

// Sends names and metadata through a folder and back. What a file system cannot hold, the class
// IDs, state bits and times, travels in the manifest that extract writes and pack reads.
TEST_F(ToolTest, ExtractPackExtractKeepsFullNamesClassIdsStateBitsAndTimes) {
  CfbBuilder b;
  const int cyr =
      b.addEntry(unitsEntry({0x0414, 0x043E, 0x043A}, cfb::kTypeStorage), CfbBuilder::kRoot);
  const int cjk = b.addEntry(unitsEntry({0x6587, 0x6863}), cyr, data("cjk"));
  b.addEntry(unitsEntry({0x3800, 0x4100}), CfbBuilder::kRoot, data(std::string(5000, 'i')));
  b.addEntry(unitsEntry({'a', 0xD800}), CfbBuilder::kRoot, data("lone"));
  b.addEntry(unitsEntry({0x0085, 'x', '/', '\\'}), CfbBuilder::kRoot, data("c1"));
  // An entry may have the manifest's own name. Unescaped, it and the manifest would want the same
  // file.
  b.addEntry(
      unitsEntry({'.', 'o', 'l', 'e', 'f', 'i', 'o', '-', 'm', 'a', 'n', 'i', 'f', 'e', 's', 't'}),
      CfbBuilder::kRoot, data("not the manifest"));
  const int plain = b.addStream(CfbBuilder::kRoot, "Plain", std::string("no metadata"));
  // Gives the bytes 00, 11, 22 up to FF. No two are alike, so a swapped or lost byte shows in the
  // printed form, which begins 33221100-5544 because its first groups are stored low byte first.
  for (int i = 0; i < 16; ++i)
    b.entry(cyr).clsid[i] = static_cast<uint8_t>(0x10 * (i % 16) + i);
  // The top bit is set, so a detour through a signed number would change the value.
  b.entry(cyr).stateBits = 0xDEADBEEF;
  b.entry(cyr).creationTime = 133495560001234567ull;
  b.entry(cjk).modifiedTime = 1;
  // The root has metadata as well, and it has no file or folder of its own name to go with.
  b.entry(CfbBuilder::kRoot).modifiedTime = 116444736000000000ull;
  b.entry(CfbBuilder::kRoot).clsid[0] = 0x42;
  (void)plain;
  const CfbFile file = b.build();
  writeFile(at("meta.cfb"), std::string(file.bytes().begin(), file.bytes().end()));

  const RunResult first = runTool({"extract", at("meta.cfb"), at("one")});
  ASSERT_EQ(first.status, 0) << first.err;
  const auto one = folderTree(at("one"));
  // UTF-8 file names; an entry named like the manifest gets its '.' escaped.
  for (const char *name :
       {"\xD0\x94\xD0\xBE\xD0\xBA/\xE6\x96\x87\xE6\xA1\xA3", "\xE3\xA0\x80\xE4\x84\x80", "a\\uD800",
        "\\x85x\\x2F\\x5C", "\\x2Eolefio-manifest", "Plain"})
    EXPECT_EQ(one.count(name), 1u) << name;
  ASSERT_EQ(one.count(".olefio-manifest"), 1u);
  // Drops the F that folderTree puts in front of a file's contents.
  const std::string manifest = one.at(".olefio-manifest").substr(1);
  // A manifest line holds the path, class ID, state bits, creation time and modification time. The
  // times are raw counts, so nothing is lost to formatting, and 0 stands for none.
  EXPECT_NE(manifest.find("/\xD0\x94\xD0\xBE\xD0\xBA\t{33221100-5544-7766-8899-AABBCCDDEEFF}\t"
                          "0xDEADBEEF\t133495560001234567\t0\n"),
            std::string::npos)
      << manifest;
  EXPECT_EQ(manifest.find("Plain"), std::string::npos); // nothing to keep for it

  const RunResult pack = runTool({"pack", at("one"), at("packed.cfb")});
  ASSERT_EQ(pack.status, 0) << pack.err;
  const RunResult second = runTool({"extract", at("packed.cfb"), at("two")});
  ASSERT_EQ(second.status, 0) << second.err;
  // The map includes the manifest, so this compares the metadata along with names and bytes.
  EXPECT_EQ(folderTree(at("two")), one);
  EXPECT_EQ(runTool({"tree", at("packed.cfb")}).out, runTool({"tree", at("meta.cfb")}).out);
  for (const char *path : {"/", "/\xD0\x94\xD0\xBE\xD0\xBA",
                           "/\xD0\x94\xD0\xBE\xD0\xBA/\\u6587\\u6863", "/a\\uD800", "/Plain"}) {
    SCOPED_TRACE(path);
    // Everything but where the entry lies in the file.
    auto metadata = [&](const std::string &cfb) {
      std::string out;
      for (const char *key :
           {"clsid\t", "state_bits\t", "created\t", "modified\t", "type\t", "size\t", "path\t"}) {
        // The newline in front of the key makes it match at the start of a line, not inside a
        // value.
        const std::string text = runTool({"info", cfb, path}).out;
        const size_t at = text.find(std::string("\n") + key);
        // Cuts out the line without its newlines. A key that is not found leaves a mark of its own
        // in the result, so a key lost from one file alone makes the two texts differ.
        out += at == std::string::npos ? std::string(key) + "?\n"
                                       : text.substr(at + 1, text.find('\n', at + 1) - at);
      }
      return out;
    };
    EXPECT_EQ(metadata(at("packed.cfb")), metadata(at("meta.cfb")));
  }

  // A manifest line that names no entry is refused, and the output left as it was.
  writeFile(at("one/.olefio-manifest"),
            "/missing\t{00000000-0000-0000-0000-000000000000}\t0x1\t0\t0\n");
  writeFile(at("target.cfb"), "previous");
  // The manifest now has a single line, for an entry that is not in the folder. Packing must stop
  // there and name the line, as going on would drop metadata without a word.
  const RunResult bad = runTool({"pack", at("one"), at("target.cfb")});
  EXPECT_EQ(bad.status, 1);
  expectOneLineMessage(bad, ".olefio-manifest: line 1: no entry /missing");
  EXPECT_EQ(readFile(at("target.cfb")), "previous");
}

// ---- the bundled example -------------------------------------------------------------------

TEST_F(ToolTest, BundledSampleIsWhatMakeSampleWrites) {
  // Builds the sample again and compares it byte for byte, so the program must write the same file
  // on each run, with nothing in it that depends on the time or the machine.
  const RunResult r = runProgram(MAKE_SAMPLE_PATH, {at("sample.doc")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readFile(at("sample.doc")) == readFile(kSample))
      << "examples/sample.doc is stale: rebuild it with make_sample examples/sample.doc";
  // The sample's writer keeps to the tool's statuses: 2 without an argument, 1 when the file
  // cannot be created.
  EXPECT_EQ(runProgram(MAKE_SAMPLE_PATH, {}).status, 2);
  EXPECT_EQ(runProgram(MAKE_SAMPLE_PATH, {at("no/such/dir/x.doc")}).status, 1);
}

} // namespace
} // namespace olet
