// olefio props as a user runs it: showing a file's property sets, setting, removing and scrubbing
// properties. Every change is judged from the stream's bytes afterwards: the property changed,
// every other property's stored bytes and every other stream as they were.
#include "lmolefio.h"
#include "properties/property_set.h"
#include "tool/tool_harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace olet {
namespace {

// Builds documents with known property sets, runs the props command on them and parses the
// resulting streams with the property-set code itself. For most tests writeDocument makes the
// input out of value and encode; afterwards stream fetches a set through the tool's cat command,
// decode parses it and stored cuts it into one byte string per property. Comparing those maps key
// by key lets a property move within its stream without counting as changed. The tests share only
// constants, and the files they change live in the fixture's temporary folder.
const std::string kSample = SAMPLE_DOC;
const char kSummary[] = "\x05SummaryInformation";
// The literal is in two pieces because a hex escape takes in every hex digit that follows: written
// as one, \x05D would become the single byte 0x5D. The S in the name above is no hex digit, so
// that one needs no split.
const char kDocSummary[] = "\x05"
                           "DocumentSummaryInformation";

// Copies 16 bytes from fmtid, so it must point to a whole identifier. Strings go in text, numbers
// and times in integer; a clipboard value needs value.raw filled in by the caller. The code page
// is left for encode to set.
props::Change value(const uint8_t *fmtid, uint32_t id, uint32_t type, const std::string &text,
                    int64_t integer = 0, const std::string &name = "") {
  props::Change c;
  std::memcpy(c.fmtid, fmtid, 16);
  c.id = id;
  c.name = name;
  c.value.type = type;
  c.value.text = text;
  c.value.integer = integer;
  return c;
}

// Works on a copy of the changes, so that it can give them all the same code page. The null stream
// of length 0 means there is no earlier set to edit, and the result is a complete new one. A
// failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value.
std::string encode(const std::vector<props::Change> &changes, uint32_t codePage) {
  std::vector<props::Change> all = changes;
  for (props::Change &c : all)
    c.codePage = codePage;
  std::vector<uint8_t> out;
  std::string why;
  EXPECT_EQ(props::encodeChanges(nullptr, 0, all, &out, &why), props::EncodeResult::kOk) << why;
  return std::string(out.begin(), out.end());
}

// A document with both sets, everything --scrub removes and more that it keeps, text in 1252.
void writeDocument(const std::string &file) {
  props::Change thumbnail = value(props::kFmtidSummary, 17, props::kClipboard, "");
  // The listing test expects this value to show as 4 bytes, so of the twelve bytes here only the
  // last four count as picture data.
  thumbnail.value.raw = {0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 'W', 'M', 'F', '!'};
  // Text is given as UTF-8 and stored in the code page passed to encode. The create time counts
  // units of 100 ns from 1601: 133486382450000000 is 13348638245 seconds, which is 2024-01-02
  // 03:04:05 UTC.
  const std::string summary =
      encode({value(props::kFmtidSummary, 2, props::kLpstr,
                    "Stra\xC3\x9F"
                    "e"),
              value(props::kFmtidSummary, 4, props::kLpstr, "Ana Author"),
              value(props::kFmtidSummary, 6, props::kLpstr, "private note"),
              value(props::kFmtidSummary, 8, props::kLpstr, "Bo Editor"),
              value(props::kFmtidSummary, 12, props::kFiletime, "", 133486382450000000),
              value(props::kFmtidSummary, 10, props::kFiletime, "", 54000000000), thumbnail,
              value(props::kFmtidSummary, 14, props::kI4, "", 3)},
             1252);
  // The user-defined property is given by name with id 0; in the finished set it has id 2 in
  // section 1, as the listing test shows.
  const std::string docSummary =
      encode({value(props::kFmtidDocSummary, 2, props::kLpstr, "Reports"),
              value(props::kFmtidDocSummary, 14, props::kLpstr, "Max Manager"),
              value(props::kFmtidDocSummary, 15, props::kLpstr, "ACME"),
              value(props::kFmtidUserDefined, 0, props::kLpstr, "Initech", 0, "Client")},
             1252);
  writeCompound(file, {{kSummary, OLE_TYPE_STREAM, summary},
                       {kDocSummary, OLE_TYPE_STREAM, docSummary},
                       {"WordDocument", OLE_TYPE_STREAM, bytesOf(3000, 7)}});
}

// Only for names that start with the byte 5: name + 1 skips that byte, and the path gets the
// tool's escaped spelling of it instead, a backslash followed by x05.
std::string stream(const std::string &file, const char *name) {
  const RunResult r = runTool({"cat", file, std::string("/\\x05") + (name + 1)});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// If decoding fails, the test is marked as failed with the decoder's reason, but the set is still
// returned. Callers that index its sections should check the sizes first.
props::PropertySet decode(const std::string &bytes) {
  props::PropertySet set;
  std::string why;
  EXPECT_TRUE(
      props::decodeSet(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &set, &why))
      << why;
  return set;
}

// Every property of a stream: (section, id) -> its stored bytes.
std::map<std::pair<size_t, uint32_t>, std::string> stored(const std::string &bytes) {
  std::map<std::pair<size_t, uint32_t>, std::string> out;
  const props::PropertySet set = decode(bytes);
  // Property offsets count from the start of their section, not of the stream. With a section at
  // 48 and a property from 80 to 92, the bytes taken are the 12 from 128 on. The section number is
  // part of the key because an id can occur in both sections of a stream.
  for (size_t s = 0; s < set.sections.size(); ++s)
    for (const props::Property &p : set.sections[s].properties)
      out[{s, p.id}] = bytes.substr(set.sections[s].offset + p.offset, p.end - p.offset);
  return out;
}

TEST(ToolProps, ShowsTheSampleDocumentsSummary) {
  const RunResult r = runTool({"props", kSample});
  ASSERT_EQ(r.status, 0) << r.err;
  // The columns are stream path, section, id, name, type and value, separated by tabs. Searching
  // for a whole row ties the value to its id and type.
  EXPECT_NE(r.out.find("/\\x05SummaryInformation\t0\t2\ttitle\tlpstr\tA sample document\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\t0\t1\tcodepage\ti2\t1252 (windows-1252)\n"), std::string::npos);
  const RunResult json = runTool({"props", "--json", kSample, "/\\x05SummaryInformation"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.front(), '[');
  EXPECT_NE(json.out.find("{\"id\": 4, \"name\": \"author\", \"type\": \"lpstr\", \"value\": "
                          "\"lmolefio\"}"),
            std::string::npos)
      << json.out;
  // A stream that holds no set, named: an error.
  const RunResult word = runTool({"props", kSample, "/WordDocument"});
  // The stream exists and can be read, so the failure is about its content and gives status 1, not
  // the 2 used for wrong usage.
  EXPECT_EQ(word.status, 1);
  EXPECT_NE(word.err.find("holds no property set"), std::string::npos);
}

TEST_F(ToolTest, PropsShowsTimesDurationsThumbnailsAndUserDefinedNamesReadably) {
  writeDocument(at("doc.doc"));
  const RunResult r = runTool({"props", at("doc.doc")});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each row starts at the tab after the stream path, so a match fixes section and id too.
  // Property 10 is stored as a filetime but shown as a duration: 54000000000 units of 100 ns are
  // 5400 seconds, or PT1H30M.
  for (const char *line : {
           "\t0\t2\ttitle\tlpstr\tStra\xC3\x9F"
           "e\n",
           "\t0\t12\tcreate_time\tfiletime\t2024-01-02T03:04:05.0000000Z\n",
           "\t0\t10\ttotal_edit_time\tduration\tPT1H30M\n",
           "\t0\t17\tthumbnail\tcf\t4 bytes, metafile\n",
           "\t1\t2\tClient\tlpstr\tInitech\n",
       })
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " not in\n" << r.out;
}

// Takes the bytes of both sets and of WordDocument before four separate set commands, then checks
// the new values and compares the rest with those copies.
TEST_F(ToolTest, PropsSetChangesOneValueAndKeepsEverythingElse) {
  const std::string file = at("doc.doc");
  writeDocument(file);
  const std::string summary = stream(file, kSummary);
  const std::string docSummary = stream(file, kDocSummary);
  const std::string word = runTool({"cat", file, "/WordDocument"}).out;
  // Text the 8-bit string's code page holds stays an 8-bit string; asked --wide, UTF-16.
  ASSERT_EQ(runTool({"props", "set", file, "author", "Jos\xC3\xA9"}).status, 0);
  ASSERT_EQ(runTool({"props", "set", "--wide", file, "title", "Neuer Titel \xE2\x9C\x93"}).status,
            0);
  ASSERT_EQ(runTool({"props", "set", file, "num_pages", "12"}).status, 0);
  ASSERT_EQ(runTool({"props", "set", file, "Reviewer", "Cy"}).status, 0); // a new user name
  const std::string after = stream(file, kSummary);
  const props::PropertySet set = decode(after);
  // The pointers refer into set, which has to stay alive and unchanged while byId is used.
  std::map<uint32_t, const props::Property *> byId;
  for (const props::Property &p : set.sections[0].properties)
    byId[p.id] = &p;
  EXPECT_EQ(byId.at(4)->value.text, "Jos\xC3\xA9");
  EXPECT_EQ(byId.at(4)->value.type, props::kLpstr);
  EXPECT_EQ(byId.at(2)->value.text, "Neuer Titel \xE2\x9C\x93");
  EXPECT_EQ(byId.at(2)->value.type, props::kLpwstr);
  EXPECT_EQ(byId.at(14)->value.integer, 12);
  EXPECT_EQ(byId.at(14)->value.type, props::kI4);
  auto before = stored(summary);
  auto now = stored(after);
  // Ids 2, 4 and 14 are the title, author and page count changed above. A property that got lost
  // makes at throw, which fails the test as well.
  for (const auto &[key, bytes] : before)
    if (key.second != 2 && key.second != 4 && key.second != 14) {
      EXPECT_EQ(now.at(key), bytes) << "property " << key.second;
    }
  // The user-defined name went into the document summary set's dictionary.
  const props::PropertySet doc = decode(stream(file, kDocSummary));
  // These size checks are fatal because the lines after them index the second section and the
  // second dictionary entry.
  ASSERT_EQ(doc.sections.size(), 2u);
  ASSERT_EQ(doc.sections[1].dictionary.size(), 2u);
  // Client keeps the first place in the dictionary, and the new name comes after it.
  EXPECT_EQ(doc.sections[1].dictionary[1].name, "Reviewer");
  const auto docBefore = stored(docSummary);
  const auto docNow = stored(stream(file, kDocSummary));
  for (const auto &[key, bytes] : docBefore)
    EXPECT_EQ(docNow.at(key), bytes) << "section " << key.first << " property " << key.second;
  EXPECT_EQ(runTool({"cat", file, "/WordDocument"}).out, word);
  EXPECT_EQ(runTool({"check", file}).status, 0);
}

TEST_F(ToolTest, PropsSetMakesTheSetWhenTheFileHasNone) {
  const std::string file = at("bare.cfb");
  writeCompound(file, {{"Data", OLE_TYPE_STREAM, "x"}});
  ASSERT_EQ(runTool({"props", "set", file, "author", "Dee"}).status, 0);
  // In place, then through the rewrite.
  ASSERT_EQ(runTool({"props", "set", "--rewrite", file, "company", "Umbrella"}).status, 0);
  const RunResult r = runTool({"props", file});
  EXPECT_NE(r.out.find("\t0\t4\tauthor\tlpstr\tDee\n"), std::string::npos) << r.out;
  // Author belongs to the summary set and company to the document summary set, so the second
  // command also had to make a set of its own. That is why both rows show section 0.
  EXPECT_NE(r.out.find("\t0\t15\tcompany\tlpstr\tUmbrella\n"), std::string::npos) << r.out;
  EXPECT_EQ(runTool({"cat", file, "/Data"}).out, "x");
}

TEST_F(ToolTest, PropsRefusesWhatItCannotDoAndLeavesTheFile) {
  const std::string file = at("doc.doc");
  writeDocument(file);
  const std::string original = readFile(file);
  // Status 1 is a request the tool understood but refused, 2 a wrong command line. In the first
  // case title does exist, so the case shows that one unknown name stops the removal of the
  // others.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"props", "rm", file, "title", "no_such_name"}, 1, "no such property"}, // nothing removed
      {{"props", "set", file, "num_pages", "many"}, 1, "not a number"},
      {{"props", "set", file, "create_time", "yesterday"}, 1, ""},
      {{"props", "set", file, "thumbnail", "x"}, 1, ""},
      {{"props", "set", file, "codepage", "1251"}, 1, ""},
      // An 8-bit title keeps its type: what windows-1252 cannot hold is refused, saying how.
      {{"props", "set", file, "title", "\xE4\xB8\xAD"},
       1,
       "olefio: title: the value does not fit the code page (windows-1252) of the 8-bit string "
       "it replaces, whose type it keeps: nothing is changed (--wide stores it as a UTF-16 "
       "string)\n"},
      {{"props", "set", "--wide", file, "num_pages", "3"}, 1, "--wide is for text"},
      {{"props", "--wide", file}, 2, "--wide goes with set"},
      {{"props", "set", file, "title"}, 2, ""},
      {{"props", "--json", "--scrub", file}, 2, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    const RunResult r = runTool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_FALSE(r.err.empty());
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Every case runs on the same file, so this comparison also ensures that the next case starts
    // from the original bytes.
    EXPECT_EQ(readFile(file), original);
  }
}

// The stored name is Client and the command says client, so user-defined names are matched without
// regard to case. The title row shows that the listing still works and that other properties stay.
TEST_F(ToolTest, PropsRmRemovesWellKnownAndUserDefinedNames) {
  const std::string file = at("doc.doc");
  writeDocument(file);
  ASSERT_EQ(runTool({"props", "rm", file, "comments", "client"}).status, 0);
  const RunResult r = runTool({"props", file});
  EXPECT_EQ(r.out.find("comments"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Client"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\ttitle\t"), std::string::npos);
}

TEST_F(ToolTest, PropsScrubRemovesThePersonalPropertiesAndNothingElse) {
  const std::string file = at("doc.doc");
  writeDocument(file);
  const auto summary = stored(stream(file, kSummary));
  const auto docSummary = stored(stream(file, kDocSummary));
  const std::string word = runTool({"cat", file, "/WordDocument"}).out;
  const RunResult r = runTool({"props", "--scrub", file});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto scrubbed = stored(stream(file, kSummary));
  // Author, comments, the property holding Bo Editor, and the thumbnail. Title, times and page
  // count are not in the list and must keep their exact bytes.
  const std::map<uint32_t, bool> personal = {{4, true}, {6, true}, {8, true}, {17, true}};
  for (const auto &[key, bytes] : summary) {
    if (personal.count(key.second) != 0)
      EXPECT_EQ(scrubbed.count(key), 0u) << "summary property " << key.second << " kept";
    else
      EXPECT_EQ(scrubbed.at(key), bytes) << "summary property " << key.second;
  }
  const props::PropertySet doc = decode(stream(file, kDocSummary));
  ASSERT_EQ(doc.sections.size(), 1u); // the user-defined section went whole
  const auto docNow = stored(stream(file, kDocSummary));
  for (const auto &[key, bytes] : docSummary) {
    // The whole section is gone, so at would throw for its keys.
    if (key.first == 1)
      continue;
    // 14 holds the manager and 15 the company. Property 2, with the text Reports, is not personal
    // and stays.
    if (key.second == 14 || key.second == 15)
      EXPECT_EQ(docNow.count(key), 0u) << "document summary property " << key.second << " kept";
    else
      EXPECT_EQ(docNow.at(key), bytes) << "document summary property " << key.second;
  }
  EXPECT_EQ(runTool({"cat", file, "/WordDocument"}).out, word);
  // Nothing personal is left: a second scrub does not write the file.
  const std::string once = readFile(file);
  EXPECT_EQ(runTool({"props", "--scrub", file}).status, 0);
  EXPECT_EQ(readFile(file), once);
}

} // namespace
} // namespace olet
