// olefio put, rm, mv and mkdir as a user runs them. Each change is judged by extracting the file
// before and after it: the folder tree and the manifest (class ids, state bits, times) after the
// change must be those before it with the change applied, nothing else moved.
#include "support/cfb_image.h"
#include "tool/tool_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace olet {
namespace {

const std::string kSample = SAMPLE_DOC;
// The name under which extract leaves the metadata and pack picks it up. contents() takes this
// entry out of the tree, so it is never compared as if it were a stream.
const char kManifest[] = ".olefio-manifest";

// A file's contents as extract gives them: folder tree (relative paths) and the manifest's lines
// keyed by entry path.
struct Contents {
  // A value is "D" for a folder, or "F" followed by the file's bytes, so an empty stream ("F")
  // differs from an empty storage ("D").
  std::map<std::string, std::string> tree;
  std::map<std::string, std::string> meta; // "/a/b" -> the rest of its manifest line

  bool operator==(const Contents &o) const { return tree == o.tree && meta == o.meta; }
};

// Used by the test framework when a comparison fails. It prints the kind and the size instead of
// the bytes: "Ftiny" shows as F 4, a folder as D 0.
std::ostream &operator<<(std::ostream &out, const Contents &c) {
  for (const auto &[path, value] : c.tree)
    out << "  " << path << " " << value.substr(0, 1) << " " << value.size() - 1 << "\n";
  for (const auto &[path, value] : c.meta)
    out << "  meta " << path << " " << value << "\n";
  return out;
}

// The slash is part of the prefix, so "Store/a" is under "Store" but "Storefront" is not. A path
// counts as under itself.
bool isUnder(const std::string &path, const std::string &top) {
  return path == top || path.rfind(top + "/", 0) == 0;
}

// Applies the change a command makes to the extracted view. Paths are relative ("a/b").
struct Expect {
  // Missing parents are added as the tool creates them: "a/b/c" adds "a" and "a/b", and emplace
  // leaves those that exist alone. The metadata is not touched, which states the rule that a
  // replaced stream keeps its own and a new one has none.
  static void put(Contents *c, const std::string &path, const std::string &data) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      c->tree.emplace(path.substr(0, slash), "D");
    c->tree[path] = "F" + data;
  }
  // put() supplies the parents and a file entry, which is then turned into a folder.
  static void mkdir(Contents *c, const std::string &path) { put(c, path, ""), c->tree[path] = "D"; }
  // Erases from both views. Metadata keys start with a slash and tree paths do not, hence the
  // different second argument. A path that is already gone changes nothing, so overlapping
  // removals can be applied in turn.
  static void rm(Contents *c, const std::string &path) {
    for (auto it = c->tree.begin(); it != c->tree.end();)
      it = isUnder(it->first, path) ? c->tree.erase(it) : std::next(it);
    for (auto it = c->meta.begin(); it != c->meta.end();)
      it = isUnder(it->first, "/" + path) ? c->meta.erase(it) : std::next(it);
  }
  // Keys of a map cannot be changed in place, so both maps are rebuilt. Moving "Store" to "A/S"
  // turns "Store/a" into "A/S/a"; in the metadata the slash adds one to the length cut off, so
  // "/Store/a" becomes "/A/S/a". Parents of the target are not added: they must be in the view
  // already.
  static void mv(Contents *c, const std::string &from, const std::string &to) {
    std::map<std::string, std::string> tree, meta;
    for (const auto &[path, value] : c->tree)
      tree[isUnder(path, from) ? to + path.substr(from.size()) : path] = value;
    for (const auto &[path, value] : c->meta)
      meta[isUnder(path, "/" + from) ? "/" + to + path.substr(from.size() + 1) : path] = value;
    c->tree = tree;
    c->meta = meta;
  }
};

// The fixture for changes judged through extraction. It makes at() public along with its own
// helpers because runCases, a free function, works on it from outside.
class ToolChange : public ToolTest {
public:
  using ToolTest::at;

  // The file extracted into a fresh folder.
  Contents contents(const std::string &file) {
    // Each call extracts into a new folder, x0, x1 and so on. These folders stay in the test
    // folder, so tests that compare its listing around a call of contents() drop the names that
    // start with "x".
    const std::string folder = at("x" + std::to_string(extracts_++));
    const RunResult r = runTool({"extract", file, folder});
    EXPECT_EQ(r.status, 0) << r.err;
    Contents c;
    c.tree = folderTree(folder);
    // The manifest moves from the tree to meta. Without one, meta stays empty.
    const auto manifest = c.tree.find(kManifest);
    if (manifest != c.tree.end()) {
      const std::string text = manifest->second.substr(1);
      c.tree.erase(manifest);
      size_t begin = text.find('\n') + 1; // past the header
      while (begin < text.size()) {
        const size_t end = text.find('\n', begin);
        const std::string line = text.substr(begin, end - begin);
        // Only the first tab splits the line. The rest stays raw text, so a difference in any
        // column makes the comparison fail.
        const size_t tab = line.find('\t');
        c.meta[line.substr(0, tab)] = line.substr(tab + 1);
        begin = end + 1;
      }
    }
    return c;
  }

  // A file of ours with nested storages, mini and regular streams, names beyond ASCII, and class
  // ids, state bits and times on the root, a storage and a stream.
  std::string ourFile() {
    const std::string folder = at("src");
    ::mkdir(folder.c_str(), 0777);
    ::mkdir((folder + "/Store").c_str(), 0777);
    ::mkdir((folder + "/Store/Inner").c_str(), 0777);
    ::mkdir((folder + "/\xD0\x94\xD0\xBE\xD0\xBA").c_str(), 0777); // Док
    // The sizes lie on both sides of the 4096-byte limit of the mini stream: "Big" and "Store/a"
    // are above it, "small", "b" and the stream with the non-ASCII name below.
    writeFile(folder + "/Big", bytesOf(100000, 1));
    writeFile(folder + "/small", "small");
    writeFile(folder + "/Store/a", bytesOf(5000, 2));
    writeFile(folder + "/Store/Inner/b", bytesOf(300, 3));
    writeFile(folder + "/\xD0\x94\xD0\xBE\xD0\xBA/\xE6\x96\x87", bytesOf(70, 4)); // 文
    // After the path the columns are class id, state bits, creation time and modification time,
    // the times as FILETIME numbers with 0 for none. Entries without a line here, such as "/Big"
    // and "/Store/a", start without metadata.
    writeFile(folder + "/" + kManifest,
              "# olefio manifest 1\n"
              "/\t{00020906-0000-0000-C000-000000000046}\t0x00000000\t0\t0\n"
              "/Store\t{33221100-5544-7766-8899-AABBCCDDEEFF}\t0x00000007\t"
              "130000000000000000\t131000000000000000\n"
              "/Store/Inner/b\t{00000000-0000-0000-0000-000000000000}\t0x80000001\t0\t"
              "132000000000000000\n"
              "/small\t{01020304-0506-0708-090A-0B0C0D0E0F10}\t0x00000000\t0\t0\n");
    const std::string file = at("ours.cfb");
    const RunResult r = runTool({"pack", folder, file});
    EXPECT_EQ(r.status, 0) << r.err;
    return file;
  }

  // The listing is taken as it comes, with "." and "..", which does no harm since listings are
  // only compared with each other. A folder that cannot be opened gives an empty set.
  std::set<std::string> folderNames() {
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (const dirent *e = d != nullptr ? readdir(d) : nullptr)
      names.insert(e->d_name);
    if (d != nullptr)
      closedir(d);
    return names;
  }

  // Not reset within a test, so that two extractions do not land in one folder.
  int extracts_ = 0;
};

// One command with its expected effect. args[0] is the command itself and the file goes in after
// it; apply changes a copy of the contents extracted before the command ran.
struct ChangeCase {
  const char *what;
  std::vector<std::string> args; // after FILE; "@SRC" stands for a file holding the put data
  std::string input;             // put's data (standard input for "-")
  std::function<void(Contents *)> apply;
};

std::vector<ChangeCase> ourCases() {
  // At 9000 bytes this is a regular stream, so putting it on "/small" moves that entry out of the
  // mini stream. The lambdas below capture it by value because they run after this function has
  // returned.
  const std::string data = bytesOf(9000, 7);
  return {
      {"put new", {"put", "/New", "@SRC"}, data, [=](Contents *c) { Expect::put(c, "New", data); }},
      {"put replaces and keeps the entry's metadata",
       {"put", "/small", "@SRC"},
       data,
       [=](Contents *c) { Expect::put(c, "small", data); }},
      {"put shrinks a regular stream to a mini one",
       {"put", "/Big", "@SRC"},
       "tiny",
       [](Contents *c) { Expect::put(c, "Big", "tiny"); }},
      {"put into new nested storages",
       {"put", "/Store/Inner/N1/N2/\xE2\x82\xAC", "@SRC"},
       data,
       [=](Contents *c) { Expect::put(c, "Store/Inner/N1/N2/\xE2\x82\xAC", data); }},
      {"put from standard input",
       {"put", "/\xD0\x94\xD0\xBE\xD0\xBA/\xE6\x96\x87", "-"},
       data,
       [=](Contents *c) { Expect::put(c, "\xD0\x94\xD0\xBE\xD0\xBA/\xE6\x96\x87", data); }},
      {"put an empty stream",
       {"put", "/e", "@SRC"},
       "",
       [](Contents *c) { Expect::put(c, "e", ""); }},
      {"rm a stream", {"rm", "/Big"}, "", [](Contents *c) { Expect::rm(c, "Big"); }},
      {"rm a storage and everything under it",
       {"rm", "/Store"},
       "",
       [](Contents *c) { Expect::rm(c, "Store"); }},
      {"rm several paths, one inside another",
       {"rm", "/small", "/Store/Inner", "/Store/Inner/b"},
       "",
       [](Contents *c) { Expect::rm(c, "small"), Expect::rm(c, "Store/Inner"); }},
      {"mv renames",
       {"mv", "/small", "/Tiny"},
       "",
       [](Contents *c) { Expect::mv(c, "small", "Tiny"); }},
      {"mv renames to its own name in capitals",
       {"mv", "/small", "/SMALL"},
       "",
       [](Contents *c) { Expect::mv(c, "small", "SMALL"); }},
      {"mv moves a storage across storages",
       {"mv", "/Store/Inner", "/\xD0\x94\xD0\xBE\xD0\xBA/Moved"},
       "",
       [](Contents *c) { Expect::mv(c, "Store/Inner", "\xD0\x94\xD0\xBE\xD0\xBA/Moved"); }},
      {"mv moves a stream up to the root",
       {"mv", "/Store/Inner/b", "/b"},
       "",
       [](Contents *c) { Expect::mv(c, "Store/Inner/b", "b"); }},
      {"mkdir", {"mkdir", "/Empty"}, "", [](Contents *c) { Expect::mkdir(c, "Empty"); }},
      {"mkdir nested",
       {"mkdir", "/Store/x/y"},
       "",
       [](Contents *c) { Expect::mkdir(c, "Store/x/y"); }},
      {"set on a stream without metadata",
       {"set", "/Store/a", "--state=0x10", "--created", "2024-01-01T00:00:00"},
       "",
       [](Contents *c) {
         // The entry had no line before, so the values not set appear as the zero class id and 0
         // for the modification time. 2024-01-01 is 13348540800 seconds after 1601-01-01, which is
         // 133485408000000000 in units of 100 ns.
         c->meta["/Store/a"] =
             "{00000000-0000-0000-0000-000000000000}\t0x00000010\t133485408000000000\t0";
       }},
      {"set on the root and a storage's class id",
       {"set", "/", "--clsid={00112233-4455-6677-8899-AABBCCDDEEFF}", "--modified=none"},
       "",
       [](Contents *c) {
         // The root already has a line. Only its class id differs afterwards, because its
         // modification time was 0 before and "none" is stored as 0.
         c->meta["/"] = "{00112233-4455-6677-8899-AABBCCDDEEFF}\t0x00000000\t0\t0";
       }},
  };
}

// A control character in a name is spelled as a literal backslash, x and two digits. The command
// line and the extracted tree use the same spelling, so one string serves for both.
std::vector<ChangeCase> sampleCases() {
  return {
      {"put a new stream into the object pool",
       {"put", "/ObjectPool/_1/\\x01CompObj", "@SRC"},
       "compobj",
       [](Contents *c) { Expect::put(c, "ObjectPool/_1/\\x01CompObj", "compobj"); }},
      {"put replaces the document stream",
       {"put", "/WordDocument", "-"},
       bytesOf(20000, 9),
       [](Contents *c) { Expect::put(c, "WordDocument", bytesOf(20000, 9)); }},
      {"rm the object pool",
       {"rm", "/ObjectPool"},
       "",
       [](Contents *c) { Expect::rm(c, "ObjectPool"); }},
      {"mv the summary",
       {"mv", "/\\x05SummaryInformation", "/ObjectPool/S"},
       "",
       [](Contents *c) { Expect::mv(c, "\\x05SummaryInformation", "ObjectPool/S"); }},
      {"mkdir", {"mkdir", "/Macros"}, "", [](Contents *c) { Expect::mkdir(c, "Macros"); }},
  };
}

// Both engines: in place and the verified rewrite.
const char *const kEngines[] = {"", "--rewrite"};

void runCases(ToolChange &t, const std::string &original, const std::vector<ChangeCase> &cases) {
  // Contents and bytes of the original are read once; each combination of case and engine then
  // starts from a new copy, so no case sees what another left.
  const Contents before = t.contents(original);
  const std::string bytes = readFile(original);
  for (const ChangeCase &c : cases)
    for (const std::string engine : kEngines) {
      SCOPED_TRACE(c.what + (" " + engine));
      const std::string file = t.at("changed.cfb");
      writeFile(file, bytes);
      ::chmod(file.c_str(), 0640);
      std::vector<std::string> args{c.args[0], file};
      // The engine option goes in front of the file here and behind it in the test of refusals, so
      // both places are covered.
      if (!engine.empty())
        args.insert(args.begin() + 1, engine);
      for (size_t i = 1; i < c.args.size(); ++i)
        args.push_back(c.args[i] == "@SRC" ? t.at("src.bin") : c.args[i]);
      // The source file is written even for a case that reads standard input. That happens before
      // the folder is listed, so it counts among the known names.
      writeFile(t.at("src.bin"), c.input);
      const std::set<std::string> names = t.folderNames();
      const RunResult r = runTool(args, c.args.back() == "-" ? c.input : "");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
      Contents want = before;
      // The expected contents are the old ones with this one change applied, so anything else the
      // command moved or lost shows up as a difference.
      c.apply(&want);
      EXPECT_EQ(t.contents(file), want);
      struct stat st;
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      // The mode was set to 0640 before the change. A rewrite puts a new file in place of the old
      // one, and it must carry these permissions over instead of taking default ones.
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      std::set<std::string> after = t.folderNames();
      for (auto it = after.begin(); it != after.end();)
        it = it->rfind("x", 0) == 0 ? after.erase(it) : std::next(it); // the extracts
      // Both listings are filtered alike: the earlier one already holds extracts of former cases,
      // the later one also that of this case.
      std::set<std::string> known = names;
      for (auto it = known.begin(); it != known.end();)
        it = it->rfind("x", 0) == 0 ? known.erase(it) : std::next(it);
      EXPECT_EQ(after, known) << "a temporary file was left behind";
      // Nothing wrong with the rewritten file as the checker sees it.
      const RunResult check = runTool({"check", file});
      EXPECT_EQ(check.status, 0) << check.out;
      EXPECT_EQ(check.out, ""); // status 0 alone allows warnings and notes
    }
}

TEST_F(ToolChange, ChangesToOurFileKeepEverythingElse) {
  runCases(*this, ourFile(), ourCases());
}

TEST_F(ToolChange, ChangesToTheSampleDocumentKeepEverythingElse) {
  runCases(*this, kSample, sampleCases());
}

TEST_F(ToolChange, ChangesComposeAndAStorageMovesWithItsMetadata) {
  const std::string file = ourFile();
  Contents want = contents(file);
  // Makes sure there is metadata to move; without it the last check of this test would say nothing
  // about the move.
  ASSERT_EQ(want.meta.count("/Store"), 1u) << want;
  // The commands build on each other: /A must exist before /Store can move into it, and /A/S/a
  // exists only after that move. The expected view below is changed in the same order.
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"mkdir", file, "/A"}, {"mv", file, "/Store", "/A/S"}, {"rm", file, "/A/S/a"}}) {
    const RunResult r = runTool(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  Expect::mkdir(&want, "A");
  Expect::mv(&want, "Store", "A/S");
  Expect::rm(&want, "A/S/a");
  const Contents got = contents(file);
  EXPECT_EQ(got, want);
  // Checked on its own, besides the comparison, so that a failure says plainly that the storage's
  // metadata did not follow it.
  EXPECT_EQ(got.meta.count("/A/S"), 1u) << got;
}

// message needs to be only a part of what the tool prints to standard error.
struct Refusal {
  std::vector<std::string> args; // after FILE
  const char *message;
};

TEST_F(ToolChange, RefusalsLeaveTheFileAsItWas) {
  const std::string file = ourFile();
  writeFile(at("src.bin"), "data");
  const std::string src = at("src.bin");
  // One character more than the 31 UTF-16 units a name may have.
  const std::string longName(32, 'n');
  // Two rules on case meet here. An existing entry is found only by its exact spelling, so "rm
  // /store" finds nothing, yet a new name that differs from a sibling only in case clashes with
  // it. The pair "/small", "/Nope" checks that one bad path keeps the good one from being removed.
  const Refusal cases[] = {
      {{"put", "/Nope/../x", src}, "'..' in path"},
      {{"put", "/Store", src}, "is a storage"},
      {{"put", "/", src}, "is the root"},
      {{"put", "/Big/x", src}, "/Big is not a storage"},
      {{"put", "/STORE/x", src}, "clashes with /Store"},
      {{"put", "/BIG", src}, "clashes with /Big"},
      {{"put", "/" + longName, src}, "longer than 31 UTF-16 units"},
      {{"put", "/x", at("missing")}, "cannot open"},
      {{"rm", "/Nope"}, "no such entry"},
      {{"rm", "/small", "/Nope"}, "no such entry"},
      {{"rm", "/"}, "the root cannot be removed"},
      {{"rm", "/store"}, "no such entry"},
      {{"mv", "/Nope", "/x"}, "no such entry"},
      {{"mv", "/", "/x"}, "the root cannot be moved"},
      {{"mv", "/small", "/"}, "the root cannot be moved"},
      {{"mv", "/small", "/BIG"}, "clashes with /Big"},
      {{"mv", "/small", "/Big"}, "already exists"},
      {{"mv", "/Store", "/Store/Inner/S"}, "into itself or below itself"},
      {{"mv", "/Store", "/Store/S"}, "into itself or below itself"},
      {{"mv", "/small", "/Nope/x"}, "no such entry"},
      {{"mv", "/small", "/Big/x"}, "/Big is not a storage"},
      {{"mv", "/small", "/" + longName}, "longer than 31 UTF-16 units"},
      {{"mkdir", "/Store"}, "already exists"},
      {{"mkdir", "/store"}, "clashes with /Store"},
      {{"mkdir", "/Big/x"}, "/Big is not a storage"},
  };
  const std::string bytes = readFile(file);
  const std::set<std::string> names = folderNames();
  for (const Refusal &c : cases)
    for (const std::string engine : kEngines) {
      SCOPED_TRACE(testing::PrintToString(c.args) + " " + engine);
      std::vector<std::string> args{c.args[0], file};
      if (!engine.empty())
        args.push_back(engine);
      args.insert(args.end(), c.args.begin() + 1, c.args.end());
      const RunResult r = runTool(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      // One newline means exactly one line of message.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      // Compared inside EXPECT_TRUE, so that a failure does not print the whole binary file.
      EXPECT_TRUE(readFile(file) == bytes);
      // A plain comparison is enough here, as nothing is extracted between the two listings.
      EXPECT_EQ(folderNames(), names);
    }
  // Usage errors, and files that cannot be changed.
  EXPECT_EQ(runTool({"put", file, "/x"}).status, 2);
  EXPECT_EQ(runTool({"rm", file}).status, 2);
  EXPECT_EQ(runTool({"mv", file, "/x"}).status, 2);
  EXPECT_EQ(runTool({"mkdir", file}).status, 2);
  // Standard input carries a valid file here, so the refusal is about "-" as the file to change,
  // not about its contents. It exits with 1 like other refusals, while the missing arguments above
  // exit with 2.
  EXPECT_EQ(runTool({"rm", "-", "/x"}, bytes).status, 1);
  EXPECT_EQ(runTool({"rm", at("missing.cfb"), "/x"}).status, 1);
  writeFile(at("plain.txt"), "not a compound file");
  EXPECT_EQ(runTool({"rm", at("plain.txt"), "/x"}).status, 1);
  EXPECT_EQ(readFile(at("plain.txt")), "not a compound file");
}

TEST_F(ToolChange, ALinkedFileIsChangedAndTheLinkKept) {
  const std::string file = ourFile();
  ASSERT_EQ(::symlink(file.c_str(), at("link.cfb").c_str()), 0);
  const RunResult r = runTool({"rm", at("link.cfb"), "/Big"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report a regular file even if the
  // link had been kept. The last check then reads the target by its own name to see that the
  // change arrived there.
  ASSERT_EQ(::lstat(at("link.cfb").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(contents(file).tree.count("Big"), 0u);
}

TEST(ToolChangeHelp, EveryChangeCommandHasHelpAndIsListed) {
  const RunResult tool = runTool({"--help"});
  for (const char *command : {"put", "rm", "mv", "mkdir", "set"}) {
    SCOPED_TRACE(command);
    // The two spaces in front tie the match to an entry of the command list instead of a mention
    // in running text.
    EXPECT_NE(tool.out.find(std::string("  ") + command + " FILE"), std::string::npos);
    EXPECT_NE(runTool({command, "--help"}).out.find("--rewrite"), std::string::npos);
    const RunResult r = runTool({command, "--help"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 matches only at the very start, so the usage line must come first in
    // the output.
    EXPECT_EQ(r.out.rfind(std::string("usage: olefio ") + command + " FILE", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(".lmolefio.XXXXXX"), std::string::npos);
  }
}

// A file whose damage a change would spread is refused by every change, in place and rewritten,
// with the checker's finding named, and left byte for byte.
TEST_F(ToolChange, DamagedFilesAreRefusedNamingTheFinding) {
  CfbBuilder b;
  b.addStream(CfbBuilder::kRoot, "Broken", std::string(6000, 'b'));
  b.addStream(CfbBuilder::kRoot, "Good", std::string("fine"));
  const int longer = b.addStream(CfbBuilder::kRoot, "Longer", std::string(5000, 'l'));
  CfbFile cut = b.build();
  cut.setDirField(longer, cfb::kDirSizeLow, 9000); // more than its chain holds
  CfbFile broken = b.build();
  broken.setFat(broken.chain(1)[0], cfb::FREESECT); // the chain breaks at once
  const CfbFile whole = b.build();
  // The third damage: an intact image without its last 512 bytes.
  const std::string truncated(whole.bytes().begin(), whole.bytes().end() - 512);
  const std::vector<std::string> files = {std::string(cut.bytes().begin(), cut.bytes().end()),
                                          std::string(broken.bytes().begin(), broken.bytes().end()),
                                          truncated};
  writeFile(at("src.bin"), "data");
  // No command here names the streams "Broken" or "Longer". The refusal must therefore come from
  // the state of the file as a whole, not from stumbling over the entry being changed.
  const std::vector<std::vector<std::string>> changes = {{"put", "/New", at("src.bin")},
                                                         {"mkdir", "/Dir"},
                                                         {"rm", "/Good"},
                                                         {"mv", "/Good", "/Fine"},
                                                         {"set", "/Good", "--state=1"},
                                                         {"props", "set", "title", "x"}};
  // Taken before the damaged file is first written, which is why its name is erased from the later
  // listings.
  const std::set<std::string> names = folderNames();
  for (size_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE(f);
    const std::string file = at("damaged.cfb");
    writeFile(file, files[f]);
    // What the checker finds that is an error.
    std::vector<std::string> findings;
    const std::string report = runTool({"check", file}).out;
    for (size_t at = 0; at < report.size();) {
      const size_t end = report.find('\n', at);
      const std::string line = report.substr(at, end - at);
      // A report line has fields separated by tabs: the severity comes first and the message last.
      // Only messages of severity "error" are collected, since one of those has to appear in the
      // refusal.
      if (line.rfind("error\t", 0) == 0)
        findings.push_back(line.substr(line.rfind('\t') + 1));
      at = end + 1;
    }
    // With no finding there would be no message to look for, so an undetected damage stops the
    // test here with the report shown.
    ASSERT_FALSE(findings.empty()) << report;
    for (const std::vector<std::string> &change : changes)
      for (const std::string engine : kEngines) {
        SCOPED_TRACE(change[0] + " " + engine);
        std::vector<std::string> args(change.begin(), change.end());
        // "props" is followed by its subcommand, so the file is its third word: props set FILE
        // title x. The engine option is inserted afterwards at position 1; doing that first would
        // shift the position computed here.
        const size_t fileAt = args[0] == "props" ? 2 : 1;
        args.insert(args.begin() + static_cast<long>(fileAt), file);
        if (!engine.empty())
          args.insert(args.begin() + 1, engine);
        const RunResult r = runTool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("olefio: " + file + ": damaged (", 0), 0u) << r.err;
        EXPECT_TRUE(std::any_of(findings.begin(), findings.end(), [&](const std::string &m) {
          return r.err.find(m) != std::string::npos;
        })) << r.err;
        EXPECT_TRUE(readFile(file) == files[f]);
        std::set<std::string> now = folderNames();
        now.erase("damaged.cfb");
        EXPECT_EQ(now, names);
      }
  }
}

// ---- faults ------------------------------------------------------------------------------

TEST_F(ToolChange, AFullDiskPartWayLeavesTheOriginalAndNoTemporaryFile) {
  const std::string file = ourFile();
  const std::string bytes = readFile(file);
  writeFile(at("src.bin"), bytesOf(400000, 5));
  // Listed after the source file is written and before any command runs, so a temporary file left
  // by a failed rewrite shows as an extra name.
  const std::set<std::string> names = folderNames();
  // The file size limit makes writes past 64 KiB fail (EFBIG, the signal ignored) as a full
  // disk would: part way through the stream data, and at the layout.
  for (const char *limit : {"64", "140", "400"}) {
    SCOPED_TRACE(limit);
    // The shell takes the tool's path as $0 and its arguments as "$@". exec replaces the shell, so
    // the exit status is the tool's own, and a signal ignored by the trap stays ignored across
    // exec, so the failing write returns an error instead of killing the process.
    const std::string script =
        std::string("ulimit -f ") + limit + "; trap '' XFSZ; exec \"$0\" \"$@\"";
    const RunResult r = runProgram(
        "/bin/sh", {"-c", script, OLEFIO_PATH, "put", "--rewrite", file, "/New", at("src.bin")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
    EXPECT_TRUE(readFile(file) == bytes);
    EXPECT_EQ(folderNames(), names);
  }
  // In place, the writes past the end fail and the file keeps its state: the header was never
  // written.
  const Contents before = contents(file);
  const std::set<std::string> withExtract = folderNames();
  // No --rewrite this time, so the new data is written into the file itself.
  const RunResult r =
      runProgram("/bin/sh", {"-c", "ulimit -f 200; trap '' XFSZ; exec \"$0\" \"$@\"", OLEFIO_PATH,
                             "put", file, "/New", at("src.bin")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
  // The header is the first 512 bytes. The whole file is not compared, because an in-place change
  // may have written beyond the old state before it failed; that state is compared through the
  // extracted contents instead.
  EXPECT_TRUE(readFile(file).substr(0, 512) == bytes.substr(0, 512));
  EXPECT_EQ(contents(file), before);
  {
    const RunResult check = runTool({"check", file}); // no finding at all, not even a note
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "");
  }
  std::set<std::string> now = folderNames();
  for (auto it = now.begin(); it != now.end();)
    it = it->rfind("x", 0) == 0 ? now.erase(it) : std::next(it);
  std::set<std::string> known = withExtract;
  for (auto it = known.begin(); it != known.end();)
    it = it->rfind("x", 0) == 0 ? known.erase(it) : std::next(it);
  EXPECT_EQ(now, known);
}

TEST_F(ToolChange, AKilledChangeLeavesTheOriginalAndLaterChangesWork) {
  const std::string file = ourFile();
  const std::string bytes = readFile(file);
  // The test keeps the writing end open until the child is dead. The child therefore never sees
  // the end of its input and cannot finish the change before it is killed.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(pipeFds[0], STDIN_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::execl(OLEFIO_PATH, OLEFIO_PATH, "put", "--rewrite", file.c_str(), "/New", "-",
            static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[0]);
  // Feed it a good part of a large stream, so that it is writing the new file when killed.
  const std::string piece = bytesOf(1 << 20, 6);
  // A write to a full pipe blocks until the child reads. Once the last of the four 1 MiB pieces is
  // written, the child has taken all but what the pipe itself can hold.
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(::write(pipeFds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
  // The new file, found among the files the process holds open: it lies in the test folder
  // and has grown past 1 MiB. It may have no name (O_TMPFILE) or be ours.cfb.lmolefio.XXXXXX.
  struct stat folder;
  ASSERT_EQ(::stat(dir.c_str(), &folder), 0);
  bool writing = false;
  // Polls at most 500 times with pauses of 10 ms, about five seconds, instead of trusting one
  // fixed delay.
  for (int tries = 0; tries < 500 && !writing; ++tries) {
    const std::string fds = "/proc/" + std::to_string(child) + "/fd";
    DIR *d = opendir(fds.c_str());
    while (const dirent *e = d != nullptr ? readdir(d) : nullptr) {
      struct stat st;
      // stat on an entry of /proc/PID/fd follows it to the open file, even one that has no name.
      // The size test keeps the original from counting: it is open too, but far smaller than 1
      // MiB.
      if (::stat((fds + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          st.st_dev == folder.st_dev && st.st_size > (1 << 20))
        writing = true;
    }
    if (d != nullptr)
      closedir(d);
    if (!writing)
      ::usleep(10000);
  }
  ASSERT_TRUE(writing) << "the new file never grew";
  // SIGKILL cannot be caught, so the tool has no chance to clean up.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(pipeFds[1]);
  // Shows that the signal ended the child and that it had not already exited by itself, in which
  // case the checks below would prove nothing.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(readFile(file) == bytes);
  // The prefix ends in a dot, so "ours.cfb" itself is not counted as a stray.
  std::set<std::string> strays;
  for (const std::string &name : folderNames())
    if (name.rfind("ours.cfb.", 0) == 0)
      strays.insert(name);
  // Where the folder takes unnamed files nothing is left; elsewhere one ours.cfb.lmolefio.XXXXXX.
  const int unnamed = ::open(dir.c_str(), O_TMPFILE | O_RDWR, 0600);
  // The same folder is asked whether it takes unnamed files, and the answer decides what a killed
  // rewrite may leave there.
  if (unnamed >= 0) {
    ::close(unnamed);
    EXPECT_TRUE(strays.empty()) << *strays.begin();
  } else {
    ASSERT_EQ(strays.size(), 1u);
    EXPECT_EQ(strays.begin()->rfind("ours.cfb.lmolefio.", 0), 0u);
  }
  // Later changes take names of their own and are not disturbed by what is left.
  const RunResult again = runTool({"put", "--rewrite", file, "/New", "-"}, "done");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(runTool({"cat", file, "/New"}).out, "done");
  std::set<std::string> after;
  for (const std::string &name : folderNames())
    if (name.rfind("ours.cfb.", 0) == 0)
      after.insert(name);
  // The later change must neither add a file of its own nor remove the one the killed process
  // left.
  EXPECT_EQ(after, strays);
}

TEST_F(ToolChange, AKilledChangeInPlaceLeavesTheOldStateAndLaterChangesWork) {
  const std::string file = ourFile();
  const Contents before = contents(file);
  // Kept as off_t so that it compares directly with st_size below.
  const off_t size = static_cast<off_t>(readFile(file).size());
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(pipeFds[0], STDIN_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::execl(OLEFIO_PATH, OLEFIO_PATH, "put", file.c_str(), "/New", "-",
            static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[0]);
  const std::string piece = bytesOf(1 << 20, 6);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(::write(pipeFds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
  // The new data goes past the old end of the file itself.
  bool writing = false;
  for (int tries = 0; tries < 500 && !writing; ++tries) {
    struct stat st;
    // In place there is no second file to look for: growth of more than 1 MiB past the old size
    // shows that stream data is being written.
    writing = ::stat(file.c_str(), &st) == 0 && st.st_size > size + (1 << 20);
    if (!writing)
      ::usleep(10000);
  }
  ASSERT_TRUE(writing) << "the file never grew";
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(pipeFds[1]);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The contents are compared, not the bytes, since the data already appended stays in the file.
  // The old state must still be what a reader finds, and the checker must have nothing to say
  // about the extra length.
  EXPECT_EQ(contents(file), before);
  {
    const RunResult check = runTool({"check", file}); // no finding at all, not even a note
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "");
  }
  // The same path is put again on the file as the kill left it, so the leftover data must not
  // stand in the way of a new change.
  const RunResult again = runTool({"put", file, "/New", "-"}, "done");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(runTool({"cat", file, "/New"}).out, "done");
  {
    const RunResult check = runTool({"check", file}); // no finding at all, not even a note
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "");
  }
}

TEST_F(ToolChange, SetChangesMetadataInPlaceAndCompactGivesSpaceBack) {
  const std::string file = ourFile();
  Contents want = contents(file);
  // Both forms of option are used, "--state 0x10" as two words and "--clsid=..." as one.
  const RunResult r =
      runTool({"set", file, "/Store/a", "--clsid={00112233-4455-6677-8899-AABBCCDDEEFF}", "--state",
               "0x10", "--created=2024-05-01T12:00:00.5Z", "--modified", "133000000000000000"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The half second adds 5000000 units of 100 ns, hence the 5000000 at the end of the creation
  // time. The modification time was given as a number and must come back unchanged.
  want.meta["/Store/a"] = "{00112233-4455-6677-8899-AABBCCDDEEFF}\t0x00000010\t133590384005000000\t"
                          "133000000000000000";
  EXPECT_EQ(contents(file), want);
  const RunResult root = runTool({"set", file, "/", "--modified=none", "--state=1"});
  ASSERT_EQ(root.status, 0) << root.err;
  const Refusal refusals[] = {
      {{"set", "/Nope", "--state=1"}, "no such entry"},
      {{"set", "/small"}, "expects at least one"},
      {{"set", "/small", "--clsid=xyz"}, "--clsid takes"},
      {{"set", "/small", "--created=yesterday"}, "--created takes"},
  };
  for (const Refusal &c : refusals) {
    std::vector<std::string> args{c.args[0], file};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    const std::string bytes = readFile(file);
    const RunResult refused = runTool(args);
    // Only a failure is asked for, not a certain status: a missing entry and a badly written
    // option value need not exit with the same one.
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
    EXPECT_TRUE(readFile(file) == bytes);
  }
  // Replacing the large stream leaves its old sectors free; compact gives them back.
  writeFile(at("src.bin"), bytesOf(100000, 8));
  ASSERT_EQ(runTool({"put", file, "/Big", at("src.bin")}).status, 0);
  const Contents changed = contents(file);
  // The size after the replacement is what compact has to beat. The contents are taken at the same
  // point, so that compacting is compared with the changed state and not with the original one.
  const size_t grown = readFile(file).size();
  const RunResult compact = runTool({"compact", file});
  ASSERT_EQ(compact.status, 0) << compact.err;
  EXPECT_LT(readFile(file).size(), grown);
  EXPECT_EQ(contents(file), changed);
  {
    const RunResult check = runTool({"check", file}); // no finding at all, not even a note
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "");
  }
}

} // namespace
} // namespace olet

namespace olet {
namespace {

// set's --created and props set's times read one grammar (the C++ interface's): both take a text
// or both refuse it, and what they store prints the same.
TEST_F(ToolChange, SetAndPropsSetTakeTimesAlike) {
  // Digits beyond the seventh are cut, not rounded: .123456789 is stored as .1234567, as a unit is
  // 100 ns. An offset is taken off to reach UTC, so midnight at +02:00 is 22:00 of the day before.
  // 2023-02-29 is refused because 2023 is no leap year, and 18446744073709551616 is 2^64, one more
  // than 64 bits can hold.
  struct TimeCase {
    const char *text;
    const char *shown; // as info and props print it; null: refused
  } cases[] = {
      {"2024-01-01T00:00:00Z", "2024-01-01T00:00:00.0000000Z"},
      {"2024-01-01T00:00:00", "2024-01-01T00:00:00.0000000Z"},
      {"2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00.5000000Z"},
      {"2024-02-29T23:59:59.123456789", "2024-02-29T23:59:59.1234567Z"},
      {"1601-01-01T00:00:00.0000001Z", "1601-01-01T00:00:00.0000001Z"},
      {"133000000000000000", "2022-06-18T04:26:40.0000000Z"},
      {"none", "none"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2024-04-31T00:00:00Z", nullptr},
      {"2024-13-01T00:00:00Z", nullptr},
      {"2024-01-01T24:00:00Z", nullptr},
      {"2024-01-01T00:00:60Z", nullptr},
      {"1600-12-31T23:59:59Z", nullptr},
      {"2024-01-01 00:00:00", nullptr},
      {"2024-01-01T00:00:00+02:00", "2023-12-31T22:00:00.0000000Z"},
      {"2024-01-01T00:00:00-00:30", "2024-01-01T00:30:00.0000000Z"},
      {"2024-01-01T00:00:00+2", nullptr},
      {"2024-01-01T00:00:00.Z", nullptr},
      {"2024-1-01T00:00:00Z", nullptr},
      {"18446744073709551616", nullptr},
      {"yesterday", nullptr},
      {"", nullptr},
  };
  const std::string original = readFile(ourFile());
  const std::string file = at("times.cfb");
  for (const TimeCase &c : cases) {
    SCOPED_TRACE(c.text);
    // Each text starts from the same bytes, so a time stored by an earlier case cannot satisfy a
    // later one.
    writeFile(file, original);
    const RunResult set = runTool({"set", file, "/small", std::string("--created=") + c.text});
    const RunResult props = runTool({"props", "set", file, "create_time", c.text});
    if (c.shown == nullptr) {
      // The two commands refuse differently: for set a bad time is a usage error with status 2,
      // for props set it is a failed change with status 1. Both ran on this copy, so one
      // comparison with the original covers both.
      EXPECT_EQ(set.status, 2) << set.err;
      EXPECT_NE(set.err.find("--created takes a FILETIME number, ISO 8601 time"), std::string::npos)
          << set.err;
      EXPECT_EQ(props.status, 1) << props.err;
      EXPECT_NE(props.err.find("not a time"), std::string::npos) << props.err;
      EXPECT_TRUE(readFile(file) == original);
      continue;
    }
    ASSERT_EQ(set.status, 0) << set.err;
    ASSERT_EQ(props.status, 0) << props.err;
    const RunResult info = runTool({"info", file, "/small"});
    // The newline on either side ties the match to a complete line, so a longer value or another
    // key with the same ending does not pass.
    EXPECT_NE(info.out.find(std::string("\ncreated\t") + c.shown + "\n"), std::string::npos)
        << info.out;
    const RunResult shown = runTool({"props", file});
    EXPECT_NE(shown.out.find(std::string("\tcreate_time\tfiletime\t") + c.shown + "\n"),
              std::string::npos)
        << shown.out;
  }
}

} // namespace
} // namespace olet

namespace olet {
namespace {

// Gives the value from the first line of the form key, tab, value: "major_version\t3" gives "3". A
// missing key gives an empty string, which then fails the caller's comparison.
std::string infoValue(const std::string &file, const std::string &key) {
  const std::string out = runTool({"info", file}).out;
  const size_t at = out.find(key + "\t");
  return at == std::string::npos
             ? ""
             : out.substr(at + key.size() + 1, out.find('\n', at) - at - key.size() - 1);
}

// compact keeps the version and the header's class id and minor version; --v4 and --v3 convert,
// and a converted file gets the writer's header.
TEST_F(ToolChange, CompactConvertsVersionsAndKeepsTheHeaderOtherwise) {
  const std::string file = ourFile();
  std::string bytes = readFile(file);
  const std::string kept = "\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF\x01"
                           "\x3B\x00"; // class id, minor version 0x3B
  // The replacement is as long as what it replaces, so nothing after it shifts.
  bytes.replace(8, kept.size(), kept);
  writeFile(file, bytes);
  const Contents before = contents(file);
  ASSERT_EQ(runTool({"compact", file}).status, 0);
  EXPECT_EQ(readFile(file).substr(8, kept.size()), kept);
  EXPECT_EQ(infoValue(file, "major_version"), "3");
  EXPECT_EQ(contents(file), before);

  // This converts the file that carries the altered header, so the zero class id checked below can
  // only come from the conversion.
  const RunResult up = runTool({"compact", "--v4", file});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(infoValue(file, "major_version"), "4");
  EXPECT_EQ(infoValue(file, "sector_size"), "4096");
  EXPECT_EQ(readFile(file).substr(8, 16), std::string(16, '\0'));
  EXPECT_EQ(contents(file), before);
  EXPECT_EQ(runTool({"check", file}).out, "");

  // Goes back from the version 4 file just made, so contents and metadata have to survive both
  // directions.
  const RunResult down = runTool({"compact", "--v3", file});
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(infoValue(file, "major_version"), "3");
  EXPECT_EQ(infoValue(file, "sector_size"), "512");
  EXPECT_EQ(contents(file), before);
  EXPECT_EQ(runTool({"check", file}).out, "");

  // Two target versions contradict each other, which is a usage error.
  EXPECT_EQ(runTool({"compact", "--v3", "--v4", file}).status, 2);
}

} // namespace
} // namespace olet

namespace olet {
namespace {

// A change started in the background: olefio with its standard error in a file, standard input
// a pipe the test may keep open (a put from '-' then holds the file until the pipe closes).
struct Started {
  // Stays -1 when start() could not create the pipe or fork.
  pid_t pid = -1;
  int input = -1; // the pipe's writing end, or -1
  std::string errFile;

  // Closes the pipe first: a put from "-" reads until the end of its input, so waiting before that
  // would hang. The error file is read and removed, which leaves the folder as it was. The result
  // is the exit status, or 128 plus the signal number, so a child ended by signal 9 gives 137.
  int finish(std::string *err) {
    if (input >= 0)
      ::close(input);
    input = -1;
    int raw = 0;
    // waitpid may be interrupted by a signal before the child has ended; it is then simply called
    // again.
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    *err = readFile(errFile);
    ::unlink(errFile.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
};

Started start(const std::vector<std::string> &args, const std::string &errFile, bool holdInput) {
  Started s;
  s.errFile = errFile;
  // Close-on-exec, so that no other child keeps the pipe open (the reading one would never see
  // its end); dup2 gives the child's standard input without it.
  int pipeFds[2] = {-1, -1};
  if (holdInput && ::pipe2(pipeFds, O_CLOEXEC) != 0)
    return s;
  s.pid = ::fork();
  if (s.pid == 0) {
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Without a held pipe the child gets an empty input, so it cannot wait on the terminal of the
    // test run.
    const int in = holdInput ? pipeFds[0] : ::open("/dev/null", O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    ::dup2(err, STDERR_FILENO);
    const int out = ::open("/dev/null", O_WRONLY);
    ::dup2(out, STDOUT_FILENO);
    // execv wants pointers to non-const characters and a null pointer at the end. The strings
    // belong to args, which outlives this call in the child.
    std::vector<char *> argv{const_cast<char *>(OLEFIO_PATH)};
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(OLEFIO_PATH, argv.data());
    ::_exit(127);
  }
  // The parent keeps only the writing end. finish() closes it, and with that the child's input
  // ends.
  if (holdInput) {
    ::close(pipeFds[0]);
    s.input = pipeFds[1];
  }
  return s;
}

// Waits until the file is held by a change: another change without --wait is refused so.
bool heldBy(const std::string &file) {
  // Gives up after 500 tries with pauses of 10 ms, so a holder that never starts makes the caller
  // fail instead of hanging.
  for (int tries = 0; tries < 500; ++tries) {
    const RunResult r = runTool({"mkdir", file, "/Probe"});
    if (r.status == 1 && r.err.find("is being changed by another process") != std::string::npos)
      return true;
    // The probe got through, so nobody held the file yet. Its storage is removed again, or the
    // next probe would be refused because the name exists.
    if (r.status == 0)
      runTool({"rm", file, "/Probe"});
    ::usleep(10000);
  }
  return false;
}

// One change at a time: a second one is refused with the file untouched, or waits with --wait, in
// place and by rewrite.
TEST_F(ToolChange, AChangeWaitsForAnotherOrIsRefused) {
  const std::string file = at("held.doc");
  writeFile(file, readFile(kSample));
  for (const std::string engine : kEngines) {
    SCOPED_TRACE(engine);
    // The holder itself needs --wait: the probes of heldBy() are changes too, and one of them may
    // hold the file just when this one starts.
    std::vector<std::string> holder = {"put", "--wait=60", file, "/Held", "-"};
    Started first = start(holder, at("first.err"), true);
    ASSERT_TRUE(heldBy(file));
    // Read while the first change holds the file, so the comparison shows what the refused change
    // did and not what the holder will still write.
    const std::string before = readFile(file);
    std::vector<std::string> second = {"mkdir", file, "/Second"};
    if (!engine.empty())
      second.insert(second.begin() + 1, engine);
    const RunResult refused = runTool(second);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "olefio: " + file +
                               " is being changed by another process (--wait SECONDS waits for "
                               "it)\n");
    EXPECT_TRUE(readFile(file) == before);
    // With --wait it goes on when the first change ends.
    second.insert(second.begin() + 1, "--wait=60");
    // The pause after this start lets the second change reach the hold. The result does not hang
    // on its length, because the first change keeps the file until its input is closed in
    // finish().
    Started waiting = start(second, at("second.err"), false);
    ::usleep(200000);
    ASSERT_EQ(::write(first.input, "held", 4), 4);
    std::string err;
    // The first change is finished before the second is waited for: the other order would wait for
    // a process that is itself waiting for this pipe to close.
    EXPECT_EQ(first.finish(&err), 0) << err;
    EXPECT_EQ(waiting.finish(&err), 0) << err;
    EXPECT_EQ(runTool({"cat", file, "/Held"}).out, "held");
    EXPECT_EQ(runTool({"ls", file, "/Second"}).status, 0);
    EXPECT_EQ(runTool({"check", file}).status, 0);
    // Removes both entries so that the round with the other engine can create them anew.
    runTool({"rm", file, "/Held", "/Second"});
  }
  EXPECT_EQ(runTool({"mkdir", "--wait=soon", file, "/x"}).status, 2);
}

// Twenty changes started at once on one file, each adding its own stream: every one that reports
// success has its stream there, whole; every one refused has none; the file checks clean and an
// independent reader lists every entry. Once without waiting (most are refused), once with.
TEST_F(ToolChange, TwentyChangesAtOnceEachLandWholeOrNotAtAll) {
  const std::string file = at("shared.doc");
  writeFile(file, readFile(kSample));
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "--wait" : "no wait");
    std::vector<Started> runs;
    std::vector<std::string> datas, streams;
    for (int i = 0; i < 20; ++i) {
      // The sizes run from 100 to 19043 bytes. The first five, up to 4088, fit the mini stream and
      // the others, from 5085 on, take regular sectors, so both kinds of storage are changed at
      // once.
      datas.push_back(bytesOf(static_cast<size_t>(100 + 997 * i), static_cast<unsigned>(i)));
      // The second round works on the file the first one left, so the names differ: /Sn0 without
      // waiting, /Sw0 with.
      streams.push_back("/S" + std::string(wait ? "w" : "n") + std::to_string(i));
      const std::string source = at("src" + std::to_string(i));
      writeFile(source, datas.back());
      std::vector<std::string> args = {"put"};
      if (wait)
        args.push_back("--wait=120");
      // Numbers 4, 9, 14 and 19 rewrite the file while the other sixteen change it in place.
      if (i % 5 == 4)
        args.push_back("--rewrite"); // the rewrite takes the same hold
      args.insert(args.end(), {file, streams.back(), source});
      runs.push_back(start(args, at("err" + std::to_string(i)), false));
    }
    int landed = 0;
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      std::string err;
      const int status = runs[static_cast<size_t>(i)].finish(&err);
      // Later changes may still be running at this point, so this also reads the file while it is
      // being changed.
      const RunResult cat = runTool({"cat", file, streams[static_cast<size_t>(i)]});
      if (status == 0) {
        ++landed;
        EXPECT_TRUE(cat.out == datas[static_cast<size_t>(i)]);
      } else {
        // With --wait no change may fail at all; without it the only accepted failure is the
        // refusal because of another change.
        EXPECT_FALSE(wait) << err;
        EXPECT_EQ(status, 1);
        EXPECT_NE(err.find("is being changed by another process"), std::string::npos) << err;
        EXPECT_EQ(cat.status, 1) << "a refused change left its stream";
      }
    }
    // How many get through without waiting depends on timing, so only the least that must hold is
    // asked; with --wait all twenty have to land.
    EXPECT_GE(landed, 1);
    if (wait) {
      EXPECT_EQ(landed, 20);
    }
    const RunResult check = runTool({"check", file});
    EXPECT_EQ(check.status, 0) << check.out;
    // Notes are allowed here, unlike in the tests that ask for an empty report; errors and
    // warnings are not.
    EXPECT_EQ(check.out.find("error\t"), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("warning\t"), std::string::npos) << check.out;
    // Everything the tree lists, olefile lists too (when it is installed).
    // olefile's names spelled as the 8-bit view spells them.
    static const char kList[] = R"(import sys, olefile
def spell(n):
    return ''.join(c if 0x20 <= ord(c) < 0x7F and c not in '/\\' else '\\x%02X' % (ord(c) & 0xFF)
                   for c in n)
f = olefile.OleFileIO(sys.argv[1])
print('\n'.join(sorted('/' + '/'.join(spell(n) for n in p)
                        for p in f.listdir(streams=True, storages=True))))
)";
    const RunResult olefile = runProgram("/usr/bin/python3", {"-c", kList, file});
    // Any failure of the script counts as olefile being absent. Only this last comparison is then
    // skipped, and the loop goes on to the next round.
    if (olefile.status != 0) {
      std::printf("olefile's listing left out: python3 with olefile is not installed\n");
      continue;
    }
    std::vector<std::string> ours;
    const std::string tree = runTool({"tree", "--8bit", file}).out;
    for (size_t at = 0; at < tree.size();) {
      const size_t end = tree.find('\n', at);
      // The path is the last field of a line: the search for a tab runs backwards from the line's
      // end.
      const std::string path =
          tree.substr(tree.rfind('\t', end) + 1, end - tree.rfind('\t', end) - 1);
      // The root is left out because olefile's listing does not contain it.
      if (path != "/")
        ours.push_back(path);
      at = end + 1;
    }
    // The spelled names are plain ASCII, so sorting by bytes here gives the same order as Python's
    // sorted().
    std::sort(ours.begin(), ours.end());
    std::string listed;
    for (const std::string &p : ours)
      listed += p + "\n";
    EXPECT_EQ(olefile.out, listed);
  }
}

} // namespace
} // namespace olet
