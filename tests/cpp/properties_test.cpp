// Document properties as C++ values: typed reading of every well-known kind, setting by typed
// value (types kept or refused), user-defined values by name, 8-bit text without a code page,
// and the sets written through Writer and Update.
#include "lmolefio.hpp"

#include "support/test_data.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using lmolefio::doc_property;
using lmolefio::DocumentProperties;
using lmolefio::errc;
using lmolefio::File;
using lmolefio::PropertyValue;
using lmolefio::time_point;
using namespace std::chrono_literals;

// A summary set of one section that stores no code page: its system identifier and one 8-bit
// title, laid out by hand.
std::vector<uint8_t> bareSummary(uint32_t system, const std::string &title) {
  std::vector<uint8_t> b;
  const auto u16 = [&](uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  const auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  u16(0xFFFE);
  u16(0);
  u32(system);
  b.resize(24, 0);
  u32(1);
  b.insert(b.end(), lmolefio::fmtid::summary.begin(), lmolefio::fmtid::summary.end());
  u32(48); // the section, right after this list
  const size_t value = 8 + 8;
  const uint32_t length = static_cast<uint32_t>(title.size() + 1);
  const uint32_t size = static_cast<uint32_t>(value + 8 + ((length + 3) & ~3u));
  u32(size);
  u32(1);
  u32(2); // the title
  u32(static_cast<uint32_t>(value));
  u32(OLEPROP_VT_LPSTR);
  u32(length);
  b.insert(b.end(), title.begin(), title.end());
  b.resize(48 + size, 0);
  return b;
}

TEST(CppDocumentProperties, EveryKindReadsBackAsItsType) {
  DocumentProperties props;
  EXPECT_FALSE(props.title());
  const time_point created = time_point(lmolefio::duration(std::chrono::hours(24 * 365 * 50)) +
                                        lmolefio::duration(1234567));
  props.set(doc_property::title, std::string("Quarterly report"));
  props.set(doc_property::author, std::string("R\xC3\xA9mi"));
  props.set(doc_property::company, std::string("Acme"));
  props.set(doc_property::pages, std::int64_t{12});
  props.set(doc_property::created, created);
  props.set(doc_property::last_saved, created + 90min);
  props.set(doc_property::edit_time, lmolefio::duration(90min));
  props.set(doc_property::scale_crop, true);
  lmolefio::Thumbnail thumb;
  thumb.kind = lmolefio::Thumbnail::format_kind::windows;
  thumb.format = 3; // a metafile
  thumb.data = olet::patternBytes(300, 4);
  props.set(doc_property::thumbnail, thumb);
  props.set_user("Client", std::string("Globex"));
  props.set_user("Budget", std::int64_t{5000000000});
  props.set_user("Ratio", 0.25);
  props.set_user("Signed", false);
  props.set_user("Due", created + 24h);

  // Through a file and back.
  lmolefio::Writer w = lmolefio::Writer::create_in_memory();
  w.create_stream("/WordDocument", std::string("text"));
  w.set_document_properties(props);
  w.commit();
  const File file = File::open_bytes(w.bytes());
  const DocumentProperties back = file.document_properties();
  EXPECT_EQ(back.title(), "Quarterly report");
  EXPECT_EQ(back.author(), "R\xC3\xA9mi");
  EXPECT_EQ(back.company(), "Acme");
  EXPECT_EQ(back.pages(), 12);
  EXPECT_EQ(back.created(), created);
  EXPECT_EQ(back.last_saved(), created + 90min);
  EXPECT_FALSE(back.last_printed());
  EXPECT_EQ(back.edit_time(), lmolefio::duration(90min));
  EXPECT_EQ(back.get(doc_property::scale_crop), PropertyValue(true));
  ASSERT_TRUE(back.thumbnail());
  EXPECT_EQ(back.thumbnail()->kind, lmolefio::Thumbnail::format_kind::windows);
  EXPECT_EQ(back.thumbnail()->format, 3u);
  EXPECT_EQ(back.thumbnail()->data, olet::patternBytes(300, 4));
  EXPECT_EQ(back.user_names(),
            (std::vector<std::string>{"Client", "Budget", "Ratio", "Signed", "Due"}));
  EXPECT_EQ(back.user("client"), PropertyValue(std::string("Globex"))); // ASCII case aside
  EXPECT_EQ(back.user("Budget"), PropertyValue(std::int64_t{5000000000}));
  EXPECT_EQ(back.user("Ratio"), PropertyValue(0.25));
  EXPECT_EQ(back.user("Signed"), PropertyValue(false));
  EXPECT_EQ(back.user("Due"), PropertyValue(created + 24h));
  EXPECT_FALSE(back.user("Nobody"));
  // The sets are what the streams hold, as the flat records read them too.
  EXPECT_EQ(file.read_all(lmolefio::summary_stream), back.summary_bytes());
  EXPECT_EQ(file.properties(lmolefio::doc_summary_stream).size(),
            back.doc_summary_records().size());
}

TEST(CppDocumentProperties, SettingKeepsTheStoredTypeOrSaysWhyNot) {
  DocumentProperties props;
  props.set(doc_property::title, std::string("plain"));
  props.set(doc_property::subject, std::string("wide"), lmolefio::text_form::wide);
  const auto typeOf = [&](doc_property p) {
    for (const lmolefio::Property &r : props.summary_records())
      if (r.kind == OLEPROP_VALUE && r.id == (p == doc_property::title ? 2u : 3u))
        return r.type;
    return 0u;
  };
  EXPECT_EQ(typeOf(doc_property::title), static_cast<uint32_t>(OLEPROP_VT_LPSTR));
  EXPECT_EQ(typeOf(doc_property::subject), static_cast<uint32_t>(OLEPROP_VT_LPWSTR));
  // An 8-bit title takes text of its code page (1252) and keeps its type ...
  props.set(doc_property::title, std::string("caf\xC3\xA9"));
  EXPECT_EQ(typeOf(doc_property::title), static_cast<uint32_t>(OLEPROP_VT_LPSTR));
  // ... and refuses what 1252 cannot hold, saying how to store it wide.
  const std::vector<uint8_t> before = props.summary_bytes();
  std::error_code ec;
  props.set(doc_property::title, std::string("\xE4\xB8\xAD\xE6\x96\x87"), ec);
  EXPECT_EQ(ec, errc::not_in_code_page);
  EXPECT_NE(ec.message().find("wide"), std::string::npos) << ec.message();
  EXPECT_EQ(props.summary_bytes(), before); // nothing changed
  EXPECT_EQ(props.title(), "caf\xC3\xA9");
  props.set(doc_property::title, std::string("\xE4\xB8\xAD\xE6\x96\x87"),
            lmolefio::text_form::wide);
  EXPECT_EQ(typeOf(doc_property::title), static_cast<uint32_t>(OLEPROP_VT_LPWSTR));
  EXPECT_EQ(props.title(), "\xE4\xB8\xAD\xE6\x96\x87");
  // A wide subject stays wide, whatever the text.
  props.set(doc_property::subject, std::string("ascii"));
  EXPECT_EQ(typeOf(doc_property::subject), static_cast<uint32_t>(OLEPROP_VT_LPWSTR));
  // A property not there yet has no type to keep: text 1252 cannot hold is stored wide, in a
  // new set as in one that exists.
  DocumentProperties fresh;
  for (DocumentProperties *in : {&props, &fresh}) {
    in->set(doc_property::comments, std::string("\xE4\xB8\xAD"));
    EXPECT_EQ(in->comments(), "\xE4\xB8\xAD");
  }

  // Values of another type than the property's are refused, and so are counts past 32 bits.
  const struct {
    doc_property property;
    PropertyValue value;
  } wrong[] = {
      {doc_property::title, std::int64_t{1}},
      {doc_property::pages, std::string("12")},
      {doc_property::pages, std::int64_t{1} << 40},
      {doc_property::created, lmolefio::duration(5s)},
      {doc_property::edit_time, time_point(5s)},
      {doc_property::edit_time, lmolefio::duration(-5s)},
      {doc_property::scale_crop, std::int64_t{1}},
      {doc_property::thumbnail, std::string("picture")},
  };
  for (const auto &c : wrong) {
    props.set(c.property, c.value, ec);
    EXPECT_EQ(ec, errc::bad_argument) << static_cast<int>(c.property);
  }
  EXPECT_THROW(props.set(doc_property::pages, std::string("x")), lmolefio::error);
  props.remove(doc_property::title);
  EXPECT_FALSE(props.title());
  props.remove(doc_property::title); // not there: nothing to do
  props.set_user("Keep", std::int64_t{1});
  props.remove_user("KEEP");
  EXPECT_TRUE(props.user_names().empty());
}

// A set that stores no code page: Windows-1252, or Mac Roman from a Macintosh; text that reads
// without replacement characters either way.
TEST(CppDocumentProperties, TextWithoutACodePageReadsAsItsSystemWroteIt) {
  const struct {
    uint32_t system;
    const char *stored;
    const char *text;
  } cases[] = {
      {0x00020006, "mittelfr\xE4nkischer", "mittelfr\xC3\xA4nkischer"},
      {0x00010007, "mot cl\x8Es", "mot cl\xC3\xA9s"},
  };
  for (const auto &c : cases) {
    DocumentProperties props = DocumentProperties::parse(bareSummary(c.system, c.stored), {});
    EXPECT_EQ(props.title(), c.text);
    EXPECT_EQ(props.summary_records()[1].code_page, 0u); // none stored
    EXPECT_EQ(props.summary_records()[2].flags & OLEPROP_LOSSY, 0u);
    // Changed, the text goes back in the same code page.
    props.set(doc_property::title, std::string(c.text) + "!");
    EXPECT_EQ(props.title(), std::string(c.text) + "!");
  }
  std::error_code ec;
  DocumentProperties::parse({'n', 'o'}, {}, ec);
  EXPECT_EQ(ec, errc::not_property_set);
}

TEST(CppDocumentProperties, ChangedInPlaceEveryOtherValueKeepsItsBytes) {
  olet::TempFolder dir("lmolefio-cpp");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("doc.cfb");
  {
    DocumentProperties props;
    props.set(doc_property::title, std::string("First"));
    props.set(doc_property::comments, std::string("kept as it is"));
    props.set(doc_property::words, std::int64_t{321});
    lmolefio::Writer w = lmolefio::Writer::create(path);
    w.set_document_properties(props);
    w.commit();
  }
  lmolefio::Update u = lmolefio::Update::open(path);
  DocumentProperties props = u.document_properties();
  EXPECT_EQ(props.title(), "First");
  const std::vector<lmolefio::Property> before = props.summary_records();
  props.set(doc_property::title, std::string("Second"));
  props.set(doc_property::manager, std::string("Ann")); // makes the document summary set
  u.set_document_properties(props);
  u.commit();
  const File file = File::open(path);
  const DocumentProperties back = file.document_properties();
  EXPECT_EQ(back.title(), "Second");
  EXPECT_EQ(back.comments(), "kept as it is");
  EXPECT_EQ(back.words(), 321);
  EXPECT_EQ(back.manager(), "Ann");
  // The comment's stored bytes are the same bytes.
  const auto bytesOf = [](const std::vector<lmolefio::Property> &records, uint32_t id) {
    for (const lmolefio::Property &r : records)
      if (r.kind == OLEPROP_VALUE && r.id == id)
        return r.bytes;
    return std::vector<uint8_t>();
  };
  EXPECT_EQ(bytesOf(back.summary_records(), 6), bytesOf(before, 6));
  EXPECT_FALSE(bytesOf(before, 6).empty());
  // The sample document's own set reads through the same accessors.
  const DocumentProperties sample = File::open(SAMPLE_DOC).document_properties();
  EXPECT_EQ(sample.title(), "A sample document");
  EXPECT_EQ(sample.author(), "lmolefio");
  EXPECT_FALSE(sample.company()); // it has no document summary set
}

} // namespace
