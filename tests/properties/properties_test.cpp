// Property sets: decoding every type from bytes laid out field by field, code pages to UTF-8,
// damaged sets held to their bounds, writing new and changed sets (untouched bytes kept), and the
// three slots of the extended table.
#include "lmolefio.h"
#include "lmolefio_ext.h"
#include "properties/code_page.h"
#include "properties/code_page_cases.h"
#include "properties/property_set.h"
#include "support/cfb_image.h"
#include "support/counting_allocator.h"
#include "support/fake_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first whatever the host's byte order: 0x1234 is stored as 34 12. Bits above the low 16
// are dropped, which u32 relies on only after masking or shifting its halves.
void u16(Bytes *b, uint32_t v) {
  b->push_back(static_cast<uint8_t>(v & 0xFF));
  b->push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}
// The low half goes first, so 0x00020006 is stored as 06 00 02 00.
void u32(Bytes *b, uint32_t v) {
  u16(b, v & 0xFFFF);
  u16(b, v >> 16);
}
void u64(Bytes *b, uint64_t v) {
  u32(b, static_cast<uint32_t>(v));
  u32(b, static_cast<uint32_t>(v >> 32));
}
void raw(Bytes *b, const std::string &s) {
  b->insert(b->end(), s.begin(), s.end());
}
// Pads to a multiple of four counted from the start of b, not of the finished stream. It therefore
// lines up correctly only where b itself will begin on a four-byte boundary, as property values
// and sections do here.
void align(Bytes *b) {
  while (b->size() % 4 != 0)
    b->push_back(0);
}
// Reads a little-endian field back out of an image. The top byte is widened to unsigned before its
// shift, because a byte of 0x80 or more moved up 24 bits would reach the sign of an int. The
// caller must have four bytes from at on.
uint32_t get32(const Bytes &b, size_t at) {
  return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

// A section laid out by hand: properties appended as (id, stored bytes from the type field on).
struct SectionBuilder {
  // The order of this list is the order of both the offset table and the values. Ids are neither
  // sorted nor checked for duplicates, so a test can lay out whatever it needs.
  std::vector<std::pair<uint32_t, Bytes>> properties;

  // Stored bytes go in as given: they start with a type field, except for a dictionary, which
  // starts with its entry count. Returning the builder itself allows the chained calls below.
  SectionBuilder &add(uint32_t id, const Bytes &stored) {
    properties.push_back({id, stored});
    return *this;
  }
  // Lays out the total size, the property count, a table of (id, offset) pairs and then the
  // values. Offsets count from the start of the section, so the result can be placed anywhere in a
  // stream.
  Bytes build() const {
    Bytes out;
    // Holds the place of the section size, which is known only once the values are in.
    u32(&out, 0);
    u32(&out, static_cast<uint32_t>(properties.size()));
    // The first value follows eight bytes of header and eight per table entry: with three
    // properties it starts at 32.
    size_t at = 8 + 8 * properties.size();
    for (const auto &p : properties) {
      u32(&out, p.first);
      u32(&out, static_cast<uint32_t>(at));
      // Rounds up to four just as align does in the loop below, so 13 bytes take up 16. If the two
      // disagreed, the offsets after the first unpadded value would point at the wrong bytes.
      at += (p.second.size() + 3) & ~size_t{3};
    }
    for (const auto &p : properties) {
      out.insert(out.end(), p.second.begin(), p.second.end());
      align(&out);
    }
    // The finished size, padding included, goes over the four zero bytes at the front.
    Bytes size;
    u32(&size, static_cast<uint32_t>(out.size()));
    std::copy(size.begin(), size.end(), out.begin());
    return out;
  }
};

// Puts the set header and the section directory in front of built sections. Each pointer must lead
// to a 16-byte format id; the sections are placed in the order given.
Bytes stream(const std::vector<std::pair<const uint8_t *, Bytes>> &sections) {
  Bytes out;
  // The byte order mark, stored as FE FF; a format version of 0 and the system identifier follow
  // it.
  u16(&out, 0xFFFE);
  u16(&out, 0);
  u32(&out, 0x00020006);
  out.resize(24, 0xC1); // a class id that a rewrite must keep
  u32(&out, static_cast<uint32_t>(sections.size()));
  // The header takes 28 bytes and each directory entry 20 (a 16-byte id and an offset), so the
  // first section starts at 48 in a set of one and at 68 in a set of two. These offsets count from
  // the start of the stream.
  size_t at = 28 + 20 * sections.size();
  for (const auto &s : sections) {
    out.insert(out.end(), s.first, s.first + 16);
    u32(&out, static_cast<uint32_t>(at));
    at += s.second.size();
  }
  for (const auto &s : sections)
    out.insert(out.end(), s.second.begin(), s.second.end());
  return out;
}

// Prefixes the 32-bit type field. No padding is added here: the section builder pads whole
// properties, and code that nests a typed value in a vector must pad it itself.
Bytes typed(uint32_t type, const Bytes &value) {
  Bytes out;
  u32(&out, type);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
// Gives six bytes, four of type and two of value; the builder brings them to eight.
Bytes i2(int16_t v) {
  Bytes b;
  u16(&b, static_cast<uint16_t>(v));
  return typed(props::kI2, b);
}
// Negative numbers are stored as their two's complement bits: -7 becomes F9 FF FF FF.
Bytes i4(int32_t v) {
  Bytes b;
  u32(&b, static_cast<uint32_t>(v));
  return typed(props::kI4, b);
}
// The stored length counts the closing 0, so "Title" is written with length 6 and takes 14 bytes
// with its type and length fields. The text is taken as raw bytes already in the section's code
// page; nothing is converted here.
Bytes lpstr(const std::string &text) {
  Bytes b;
  u32(&b, static_cast<uint32_t>(text.size() + 1));
  raw(&b, text);
  b.push_back(0);
  return typed(props::kLpstr, b);
}
Bytes filetime(uint64_t v) {
  Bytes b;
  u64(&b, v);
  return typed(props::kFiletime, b);
}

// 2024-01-02T03:04:05Z as a FILETIME.
constexpr uint64_t kSomeTime = 133486382450000000ull;

// Returns the first property with that id, or null. The pointer leads into the section's own list,
// so the decoded set must outlive it. Many tests dereference the result at once, and so depend on
// the property being listed.
const props::Property *find(const props::Section &s, uint32_t id) {
  for (const props::Property &p : s.properties)
    if (p.id == id)
      return &p;
  return nullptr;
}

// A summary set holding one property of every kind the readers meet.
Bytes richSummary() {
  // This length counts characters, the closing 0 included: two letters and the 0 make 3.
  Bytes lpwstr;
  u32(&lpwstr, 3);
  u16(&lpwstr, 0x00E9); // é
  u16(&lpwstr, 0x4E2D); // 中
  u16(&lpwstr, 0);
  // True is stored as 16 bits all set; the decoder is expected to hand it out as 1.
  Bytes boolean;
  u16(&boolean, 0xFFFF);
  // The size field counts what follows it: four bytes of format tag, four of format and four of
  // data make 12.
  Bytes thumbnail;
  u32(&thumbnail, 12);
  u32(&thumbnail, 0xFFFFFFFF); // a Windows clipboard format
  u32(&thumbnail, 3);          // metafile
  raw(&thumbnail, "WMF!");
  // Sixteen different bytes, so that a decoder that swapped or shifted part of the id would show.
  Bytes clsid(16);
  for (size_t i = 0; i < 16; ++i)
    clsid[i] = static_cast<uint8_t>(i);
  Bytes r8;
  // 2.5 has an exact binary form, so its bits survive the trip unchanged. They are copied out with
  // memcpy because reading a double through an integer pointer is undefined in C++.
  const double real = 2.5;
  uint64_t bits;
  std::memcpy(&bits, &real, sizeof bits);
  u64(&r8, bits);
  // "A" with its 0 ends at offset 10 and is padded to 12, where the second length begins. The
  // second string's four bytes end on a boundary without padding.
  Bytes strings; // a vector of two code page strings, each padded
  u32(&strings, 2);
  u32(&strings, 2);
  raw(&strings, "A");
  strings.push_back(0);
  align(&strings);
  u32(&strings, 4);
  raw(&strings, "\xE4\xF6\xFC");
  strings.push_back(0);
  Bytes unknown; // a type this library does not know: kept to the next property
  raw(&unknown, "\x01\x02\x03\x04\x05\x06\x07\x08");
  SectionBuilder s;
  // The order matters. The unknown type must come last, since its value runs to the end of the
  // section, and id 14 must stay sixth, since the damage test computes the place of its table
  // entry. The title literal is split because the e would otherwise be read as another hex digit
  // of the escape before it.
  s.add(props::kPidCodePage, i2(1252))
      .add(2, lpstr("Gr\xFC\xDF"
                    "e"))
      .add(3, typed(props::kLpwstr, lpwstr))
      .add(10, filetime(36000000000ull)) // one hour of editing
      .add(12, filetime(kSomeTime))
      .add(14, i4(-7))
      .add(17, typed(props::kClipboard, thumbnail))
      .add(40, typed(props::kBool, boolean))
      .add(41, typed(props::kClsid, clsid))
      .add(42, typed(props::kR8, r8))
      .add(43, typed(props::kVector | props::kLpstr, strings))
      .add(44, typed(0x0077, unknown));
  return stream({{props::kFmtidSummary, s.build()}});
}

// A document summary set with heading pairs and a user-defined section with a dictionary.
Bytes docSummaryWithUserDefined(uint32_t codePage = 1252) {
  // A vector of variants has no common element type, so each element brings its own type field.
  // Count and title take 4 + 14 bytes, padded from 18 to 20 before the integer's type.
  Bytes pairs;
  u32(&pairs, 2);
  Bytes title = lpstr("Title");
  pairs.insert(pairs.end(), title.begin(), title.end());
  align(&pairs);
  Bytes one = i4(1);
  pairs.insert(pairs.end(), one.begin(), one.end());
  SectionBuilder doc;
  doc.add(props::kPidCodePage, i2(static_cast<int16_t>(codePage)))
      .add(12, typed(props::kVector | props::kVariant, pairs))
      .add(15, lpstr("ACME"));
  // A dictionary has no type field, so it is added without typed(). Each entry is an id, a length
  // that counts the closing 0, and the name. Entries follow each other unpadded: the second one
  // starts at offset 19.
  Bytes dictionary;
  u32(&dictionary, 2);
  u32(&dictionary, 2);
  u32(&dictionary, 7);
  raw(&dictionary, "Client");
  dictionary.push_back(0);
  u32(&dictionary, 3);
  u32(&dictionary, 5);
  raw(&dictionary, "Case");
  dictionary.push_back(0);
  // The dictionary ties id 2 to "Client" and id 3 to "Case"; these are the values the two names
  // belong to.
  SectionBuilder user;
  user.add(props::kPidCodePage, i2(static_cast<int16_t>(codePage)))
      .add(props::kPidDictionary, dictionary)
      .add(2, lpstr("Initech"))
      .add(3, i4(4711));
  return stream({{props::kFmtidDocSummary, doc.build()}, {props::kFmtidUserDefined, user.build()}});
}

// Records a failure with the decoder's own reason but still returns, since the fatal gtest checks
// work only in functions that return void. Callers pass temporaries, so a decoded set has to own
// its data and not point into the bytes.
props::PropertySet decode(const Bytes &bytes) {
  props::PropertySet set;
  std::string why;
  EXPECT_TRUE(props::decodeSet(bytes.data(), bytes.size(), &set, &why)) << why;
  return set;
}

// ---- decoding -------------------------------------------------------------------------------

TEST(PropertyDecode, EveryKindOfValueOfASummarySet) {
  // Kept in a local because the section and value references below lead into it.
  const props::PropertySet set = decode(richSummary());
  ASSERT_EQ(set.sections.size(), 1u);
  const props::Section &s = set.sections[0];
  EXPECT_EQ(set.systemId, 0x00020006u);
  EXPECT_EQ(set.clsid[0], 0xC1);
  EXPECT_TRUE(s.hasCodePage);
  EXPECT_EQ(s.codePage, 1252u);
  for (const props::Property &p : s.properties)
    EXPECT_FALSE(p.damaged) << p.id << ": " << p.problem;

  EXPECT_EQ(find(s, 2)->name, "title");
  EXPECT_EQ(find(s, 2)->value.text, "Gr\xC3\xBC\xC3\x9F"
                                    "e");                    // Grüße, from 1252
  EXPECT_EQ(find(s, 3)->value.text, "\xC3\xA9\xE4\xB8\xAD"); // é中, UTF-16 up to its 0
  EXPECT_EQ(find(s, 10)->name, "total_edit_time");
  // The value stays in the stored unit of 100 nanoseconds: 36000000000 divided by ten million is
  // 3600 seconds.
  EXPECT_EQ(find(s, 10)->value.integer, 36000000000);
  EXPECT_EQ(find(s, 12)->value.integer, static_cast<int64_t>(kSomeTime));
  EXPECT_EQ(find(s, 14)->value.integer, -7);
  const props::Value &thumb = find(s, 17)->value;
  EXPECT_EQ(find(s, 17)->name, "thumbnail");
  // The clipboard tag 0xFFFFFFFF comes out as a signed number. The raw bytes hold the tag and the
  // format as well as the data, hence 12 and not 4.
  EXPECT_EQ(thumb.integer, -1);
  EXPECT_EQ(thumb.format, 3u);
  EXPECT_EQ(thumb.raw.size(), 12u);
  // Stored as 0xFFFF, handed out as 1 and neither as -1 nor 65535.
  EXPECT_EQ(find(s, 40)->value.integer, 1);
  EXPECT_EQ(find(s, 41)->value.raw, Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_DOUBLE_EQ(find(s, 42)->value.real, 2.5);
  const props::Value &vector = find(s, 43)->value;
  // Fatal if wrong, because the next checks index both elements.
  ASSERT_EQ(vector.elements.size(), 2u);
  EXPECT_EQ(vector.elements[0].text, "A");
  // This string reads right only if the two padding bytes after "A" and its 0 were skipped;
  // otherwise its length would be taken from the wrong place.
  EXPECT_EQ(vector.elements[1].text, "\xC3\xA4\xC3\xB6\xC3\xBC");
  // An unknown type keeps its type and runs to the end of the section.
  const props::Property &unknown = *find(s, 44);
  EXPECT_EQ(unknown.value.type, 0x77u);
  // The raw bytes start after the type field.
  EXPECT_EQ(unknown.value.raw, Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  // An id without a known name gives an empty name and is not an error.
  EXPECT_TRUE(find(s, 44)->name.empty());
}

TEST(PropertyDecode, DictionaryNamesUserDefinedValuesAndVectorsOfVariantsRead) {
  const props::PropertySet set = decode(docSummaryWithUserDefined());
  ASSERT_EQ(set.sections.size(), 2u);
  const props::Section &doc = set.sections[0];
  const props::Value &pairs = find(doc, 12)->value;
  EXPECT_EQ(find(doc, 12)->name, "heading_pairs");
  ASSERT_EQ(pairs.elements.size(), 2u);
  // Each element reports the type it was stored with, not the variant type of the vector around
  // it.
  EXPECT_EQ(pairs.elements[0].type, props::kLpstr);
  EXPECT_EQ(pairs.elements[0].text, "Title");
  EXPECT_EQ(pairs.elements[1].type, props::kI4);
  EXPECT_EQ(pairs.elements[1].integer, 1);
  EXPECT_EQ(find(doc, 15)->name, "company");
  const props::Section &user = set.sections[1];
  ASSERT_TRUE(user.hasDictionary);
  ASSERT_EQ(user.dictionary.size(), 2u);
  // These names come from the set's own dictionary, unlike "heading_pairs" and "company" above,
  // which the stream does not contain.
  EXPECT_EQ(find(user, 2)->name, "Client");
  EXPECT_EQ(find(user, 2)->value.text, "Initech");
  EXPECT_EQ(find(user, 3)->name, "Case");
  EXPECT_EQ(find(user, 3)->value.integer, 4711);
}

// Office leaves the 8-bit strings of the heading pairs and titles of parts unpadded.
TEST(PropertyDecode, StringsInVectorsMayComeWithoutTheirPadding) {
  // After the count, type, length and 11 bytes of text, the integer's type starts at offset 23. A
  // reader that rounded up to 24 would take the type one byte too late. The padded vectors of the
  // sets above must still read too, so the decoder has to cope with both layouts.
  Bytes pairs;
  u32(&pairs, 2);
  u32(&pairs, props::kLpstr);
  u32(&pairs, 11);
  raw(&pairs, "Worksheets");
  pairs.push_back(0); // no padding: the next element's type follows at once
  u32(&pairs, props::kI4);
  u32(&pairs, 4);
  // The lengths 5, 7 and 9 are no multiples of four, so no string here fills its last four bytes.
  // The second length field already lies at offset 13.
  Bytes parts;
  u32(&parts, 3);
  for (const std::string name : {"iris", "mtcars", "chickwts"}) {
    u32(&parts, static_cast<uint32_t>(name.size() + 1));
    raw(&parts, name);
    parts.push_back(0);
  }
  SectionBuilder s;
  s.add(props::kPidCodePage, i2(10000))
      .add(12, typed(props::kVector | props::kVariant, pairs))
      .add(13, typed(props::kVector | props::kLpstr, parts))
      .add(15, lpstr("Bo\xBF")); // Mac Roman
  // Code page 10000 decides how the last string reads: BF is ø in Mac Roman but an inverted
  // question mark in Windows-1252.
  const props::PropertySet set = decode(stream({{props::kFmtidDocSummary, s.build()}}));
  const props::Section &doc = set.sections[0];
  ASSERT_FALSE(find(doc, 12)->damaged) << find(doc, 12)->problem;
  ASSERT_EQ(find(doc, 12)->value.elements.size(), 2u);
  EXPECT_EQ(find(doc, 12)->value.elements[0].text, "Worksheets");
  EXPECT_EQ(find(doc, 12)->value.elements[1].integer, 4);
  ASSERT_FALSE(find(doc, 13)->damaged) << find(doc, 13)->problem;
  ASSERT_EQ(find(doc, 13)->value.elements.size(), 3u);
  EXPECT_EQ(find(doc, 13)->value.elements[1].text, "mtcars");
  EXPECT_EQ(find(doc, 13)->value.elements[2].text, "chickwts");
  EXPECT_EQ(find(doc, 15)->value.text, "Bo\xC3\xB8"); // ø
}

TEST(PropertyDecode, UnicodeSetsStoreCodePageStringsAndNamesInUtf16) {
  // In a UTF-16 section the length of a code page string counts bytes: three 16-bit units make 6.
  // The dictionary below counts characters instead, and a decoder that used one rule for both
  // would cut a string short or run past it.
  Bytes text;
  u32(&text, 6);
  u16(&text, 0x041F); // П
  u16(&text, 0x0440); // р
  u16(&text, 0);
  Bytes dictionary;
  u32(&dictionary, 1);
  u32(&dictionary, 2);
  u32(&dictionary, 2);      // characters, the 0 included
  u16(&dictionary, 0x00C4); // Ä
  u16(&dictionary, 0);
  SectionBuilder user;
  user.add(props::kPidCodePage, i2(1200)).add(props::kPidDictionary, dictionary);
  user.add(2, typed(props::kLpstr, text));
  const props::PropertySet set = decode(stream({{props::kFmtidUserDefined, user.build()}}));
  EXPECT_EQ(set.sections[0].codePage, 1200u);
  // The type stored is the 8-bit string type, yet the section's code page 1200 makes its contents
  // UTF-16.
  EXPECT_EQ(find(set.sections[0], 2)->value.text, "\xD0\x9F\xD1\x80");
  EXPECT_EQ(find(set.sections[0], 2)->name, "\xC3\x84");
}

// Strings from every code page property sets are known to use, and one nobody converts.
TEST(PropertyCodePages, TextConvertsToUtf8FromEachCodePage) {
  // Each row is decoded and, except for UTF-8, encoded again and compared byte for byte.
  for (const olet::CodePageCase &c : olet::kCodePageCases) {
    SCOPED_TRACE(c.cp);
    std::string out;
    // Built from a C string, so the length ends at the first 0; rows of the table cannot hold text
    // with a 0 byte in it.
    const std::string stored = c.stored;
    EXPECT_TRUE(props::decodeText(c.cp, reinterpret_cast<const uint8_t *>(stored.data()),
                                  stored.size(), &out));
    EXPECT_EQ(out, c.utf8);
    // For UTF-8 just the decoding direction is checked here.
    if (c.cp == 65001)
      continue;
    Bytes back;
    // Fatal if it fails, as there would be no bytes to compare with the stored ones.
    ASSERT_TRUE(props::encodeText(c.cp, c.utf8, &back));
    EXPECT_EQ(std::string(back.begin(), back.end()), c.stored);
  }
}

TEST(PropertyCodePages, WhatDoesNotConvertBecomesReplacementCharactersAndSaysSo) {
  std::string out;
  // Two ASCII letters and two bytes that cannot occur in UTF-8. Each bad byte gives one
  // replacement character, so the output has two of them after "ok".
  const std::string bad = "ok\xFF\xFE";
  // A code page no platform knows: ASCII stays, the rest is U+FFFD.
  EXPECT_FALSE(
      props::decodeText(54321, reinterpret_cast<const uint8_t *>(bad.data()), bad.size(), &out));
  EXPECT_EQ(out, "ok\xEF\xBF\xBD\xEF\xBF\xBD");
  // Both calls expect the same text, so a leftover from the first one could hide a second call
  // that wrote nothing.
  out.clear();
  // Bytes that are not UTF-8 in a UTF-8 set.
  EXPECT_FALSE(
      props::decodeText(65001, reinterpret_cast<const uint8_t *>(bad.data()), bad.size(), &out));
  EXPECT_EQ(out, "ok\xEF\xBF\xBD\xEF\xBF\xBD");
  // Encoding does not substitute as decoding does: it reports failure for a character the code
  // page lacks, and for a lead byte without the byte that should follow.
  Bytes stored;
  EXPECT_FALSE(props::encodeText(1252, "\xE4\xB8\xAD", &stored)); // 中 has no place in 1252
  EXPECT_FALSE(props::encodeText(1252, "\xC3", &stored));         // not UTF-8
  EXPECT_STREQ(props::codePageName(10000), "macintosh");
  EXPECT_STREQ(props::codePageName(1200), "UTF-16LE");
  // A number without a name gives a null pointer, so callers have to check before they print it.
  EXPECT_EQ(props::codePageName(54321), nullptr);
}

// ---- damage ---------------------------------------------------------------------------------

// One corruption per row on the rich summary set: what must come out damaged, and that the rest
// still reads.
TEST(PropertyDecode, DamagedPropertiesAreReportedAndSkipped) {
  // Every row starts from this intact set, whose decoded form also supplies the offsets to
  // corrupt.
  const Bytes good = richSummary();
  const props::PropertySet base = decode(good);
  const size_t section = base.sections[0].offset;
  // Property offsets count from the section, so the section's own offset is added to reach a place
  // in the stream. The result points at the type field; the rows add 4 to land on the length or
  // count behind it.
  const auto offsetOf = [&](uint32_t id) { return section + find(base.sections[0], id)->offset; };
  // The last row hits the offset table and not a value. Id 14 is the sixth entry, so its offset
  // field lies 8 bytes of header, 5 entries of 8 and 4 bytes of id into the section, at 52. In the
  // UTF-16 row the count is in characters, so it asks for twice as many bytes.
  struct Case {
    const char *what;
    uint32_t id;    // the property that must be damaged
    size_t at;      // where the corruption goes
    uint32_t value; // a 32-bit value stored there
  } cases[] = {
      {"string longer than the section", 2, offsetOf(2) + 4, 0x7FFFFFF0},
      {"UTF-16 string longer than the section", 3, offsetOf(3) + 4, 0x40000000},
      {"vector count past the section", 43, offsetOf(43) + 4, 0xFFFFFFFF},
      {"clipboard size past the section", 17, offsetOf(17) + 4, 0x10000},
      {"offset past the section", 14, section + 8 + 8 * 5 + 4, 0x00FFFFFF},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    // The four bytes are overwritten in place, low byte first, so the stream keeps its length and
    // all the other offsets stay valid.
    bad[c.at] = static_cast<uint8_t>(c.value);
    bad[c.at + 1] = static_cast<uint8_t>(c.value >> 8);
    bad[c.at + 2] = static_cast<uint8_t>(c.value >> 16);
    bad[c.at + 3] = static_cast<uint8_t>(c.value >> 24);
    const props::PropertySet set = decode(bad);
    const props::Section &s = set.sections[0];
    // One bad property does not mark the section; that is kept for a section that cannot be read
    // at all.
    EXPECT_FALSE(s.damaged);
    // Counted so that damage spreading to a neighbour fails as surely as damage that goes
    // unnoticed.
    size_t damaged = 0;
    for (const props::Property &p : s.properties) {
      if (p.damaged) {
        ++damaged;
        EXPECT_EQ(p.id, c.id);
        EXPECT_FALSE(p.problem.empty());
        // A damaged property stays in the list with its id and a reason, but must not hand out
        // bytes it read in part.
        EXPECT_TRUE(p.value.raw.empty());
      }
    }
    EXPECT_EQ(damaged, 1u);
    // Everything else reads as before.
    EXPECT_EQ(s.properties.size(), base.sections[0].properties.size());
    // Id 42 lies behind some of the corrupted values and ahead of others, so this shows that
    // reading goes on by the table's offsets and not from where the last value ended.
    EXPECT_DOUBLE_EQ(find(s, 42)->value.real, 2.5);
  }
}

TEST(PropertyDecode, HeadersAndSectionsThatDoNotFitAreRefusedOrMarked) {
  const Bytes good = docSummaryWithUserDefined();
  props::PropertySet set;
  std::string why;
  // Not a property set at all.
  for (const Bytes &bad : {Bytes(good.begin(), good.begin() + 27), Bytes(40, 0)}) {
    // The first input is one byte short of the 28-byte header; the second is long enough but has
    // zeros where the byte order mark belongs.
    EXPECT_FALSE(props::decodeSet(bad.data(), bad.size(), &set, &why));
    EXPECT_FALSE(why.empty());
  }
  Bytes many = good;
  // Bytes 24 to 27 hold the section count, so it becomes 0x7F0000FF. A directory that cannot fit
  // makes the decoder refuse the whole set.
  many[24] = 0xFF; // a section count far past what the stream holds
  many[27] = 0x7F;
  EXPECT_FALSE(props::decodeSet(many.data(), many.size(), &set, &why));
  // The second section's offset past the end: it alone is damaged.
  Bytes away = good;
  // Header, the first directory entry and the second format id take 28 + 20 + 16 bytes; 3 more
  // reach the top byte of the second section's offset, which grows by 0x40000000.
  away[28 + 20 + 16 + 3] = 0x40;
  // A fresh set, so that nothing from the refused inputs can be mistaken for a result.
  set = props::PropertySet();
  ASSERT_TRUE(props::decodeSet(away.data(), away.size(), &set, &why));
  EXPECT_FALSE(set.sections[0].damaged);
  EXPECT_TRUE(set.sections[1].damaged);
  // A property count past the section: those that fit are read.
  Bytes count = good;
  // The directory gives the first section's offset, here 68.
  const size_t first = get32(good, 28 + 16);
  // The property count follows the section's size field. Setting its top byte turns 3 into
  // 0x10000003; the section counts as readable but carries a note of the problem.
  count[first + 4 + 3] = 0x10;
  set = props::PropertySet();
  ASSERT_TRUE(props::decodeSet(count.data(), count.size(), &set, &why));
  EXPECT_FALSE(set.sections[0].damaged);
  EXPECT_FALSE(set.sections[0].problem.empty());
  // A dictionary count past the section: the dictionary is damaged, the values still read.
  Bytes dictionary = good;
  props::PropertySet base = decode(good);
  // The dictionary's offset counts from its section, so both are added to find its entry count,
  // which becomes 0x40000002.
  const size_t at = base.sections[1].offset + base.sections[1].dictionaryOffset;
  dictionary[at + 3] = 0x40;
  set = decode(dictionary);
  EXPECT_FALSE(set.sections[1].hasDictionary);
  EXPECT_EQ(find(set.sections[1], 2)->value.text, "Initech");
  // The dictionary is itself property 0 and stays listed as damaged, while the values, found
  // through the offset table, lose just their names.
  EXPECT_TRUE(find(set.sections[1], 0)->damaged);
}

TEST(PropertyDecode, AVectorOfMoreValuesThanOneStreamMayHoldIsDamagedNotAllocated) {
  // A vector of one-byte elements that the bytes could hold, past the bound on values kept.
  Bytes vector;
  // One more than the bound. The bytes are really there, so a check against the section's end
  // would pass and only the limit on values can refuse the vector.
  const uint32_t count = static_cast<uint32_t>(props::kMaxValues) + 1;
  u32(&vector, count);
  vector.resize(vector.size() + count, 0x01);
  SectionBuilder s;
  s.add(2, typed(props::kVector | props::kUi1, vector)).add(3, i4(5));
  const props::PropertySet set = decode(stream({{props::kFmtidSummary, s.build()}}));
  EXPECT_TRUE(find(set.sections[0], 2)->damaged);
  // The neighbour still reads, so the limit ends one property and not the section.
  EXPECT_EQ(find(set.sections[0], 3)->value.integer, 5);
}

// The inner vector is empty and fits the bytes, so its type alone is the ground for calling the
// property damaged.
TEST(PropertyDecode, VectorsInsideVectorsAreDamaged) {
  Bytes nested;
  u32(&nested, 1);
  u32(&nested, props::kVector | props::kI4);
  u32(&nested, 0);
  SectionBuilder s;
  s.add(2, typed(props::kVector | props::kVariant, nested));
  const props::PropertySet set = decode(stream({{props::kFmtidSummary, s.build()}}));
  EXPECT_TRUE(find(set.sections[0], 2)->damaged);
}

// ---- encoding -------------------------------------------------------------------------------

props::Change setValue(const uint8_t *fmtid, uint32_t id, props::Value value,
                       const std::string &name = "") {
  // The changes below pass id 0 with a name to let the encoder find the property by name; a new
  // user-defined name then gets the next free id.
  props::Change c;
  c.kind = props::Change::kSetValue;
  std::memcpy(c.fmtid, fmtid, 16);
  c.id = id;
  c.name = name;
  c.value = std::move(value);
  return c;
}
// Text is given in UTF-8 whatever the type; the encoder converts it to the section's code page or
// to UTF-16.
props::Value text(uint32_t type, const std::string &s) {
  props::Value v;
  v.type = type;
  v.text = s;
  return v;
}
// Also used for booleans and 16-bit numbers: the type decides how the encoder stores the value.
props::Value integer(uint32_t type, int64_t i) {
  props::Value v;
  v.type = type;
  v.integer = i;
  return v;
}

// An empty old stream is passed as a null pointer, which asks for a new set. On a refusal the
// result code is what is checked, and the returned bytes are not to be used.
Bytes encode(const Bytes &old, const std::vector<props::Change> &changes,
             props::EncodeResult expected = props::EncodeResult::kOk) {
  Bytes out;
  std::string why;
  EXPECT_EQ(
      props::encodeChanges(old.empty() ? nullptr : old.data(), old.size(), changes, &out, &why),
      expected)
      << why;
  return out;
}

// The stored bytes of property id of section (type field to the end of its value).
Bytes storedBytes(const Bytes &stream, const props::Section &section, uint32_t id) {
  // The section must come from decoding this same stream, and the property must exist, as the
  // pointer is not checked. Two offsets add up: the section's in the stream and the property's in
  // the section.
  const props::Property *p = find(section, id);
  return Bytes(stream.begin() + section.offset + p->offset,
               stream.begin() + section.offset + p->end);
}

TEST(PropertyEncode, ANewSetReadsBackWithEveryValue) {
  // The elements of a variant vector are full values with types of their own, here a string and a
  // number.
  props::Value pairs;
  pairs.type = props::kVector | props::kVariant;
  pairs.elements = {text(props::kLpstr, "Title"), integer(props::kI4, 1)};
  props::Value parts;
  parts.type = props::kVector | props::kLpstr;
  parts.elements = {text(props::kLpstr, "Chapter one"), text(props::kLpstr, "Two")};
  // The two user-defined values have id 0 and a name, so the encoder must hand out their ids and
  // build the dictionary.
  const Bytes out = encode(
      {},
      {setValue(props::kFmtidDocSummary, 2, text(props::kLpstr, "Reports")),
       setValue(props::kFmtidDocSummary, 12, pairs), setValue(props::kFmtidDocSummary, 13, parts),
       setValue(props::kFmtidDocSummary, 16, integer(props::kBool, 1)),
       setValue(props::kFmtidUserDefined, 0, text(props::kLpstr, "caf\xC3\xA9"), "Owner"),
       setValue(props::kFmtidUserDefined, 0, integer(props::kI4, 9), "Count")});
  const props::PropertySet set = decode(out);
  ASSERT_EQ(set.sections.size(), 2u);
  // The document summary section comes first and the user-defined one second, in one stream.
  EXPECT_EQ(std::memcmp(set.sections[0].fmtid, props::kFmtidDocSummary, 16), 0);
  EXPECT_EQ(std::memcmp(set.sections[1].fmtid, props::kFmtidUserDefined, 16), 0);
  EXPECT_EQ(set.sections[0].codePage, 1252u); // all the text fits it
  EXPECT_EQ(find(set.sections[0], 2)->value.text, "Reports");
  ASSERT_EQ(find(set.sections[0], 12)->value.elements.size(), 2u);
  EXPECT_EQ(find(set.sections[0], 12)->value.elements[0].text, "Title");
  EXPECT_EQ(find(set.sections[0], 12)->value.elements[1].integer, 1);
  EXPECT_EQ(find(set.sections[0], 13)->value.elements[1].text, "Two");
  EXPECT_EQ(find(set.sections[0], 16)->value.integer, 1);
  const props::Section &user = set.sections[1];
  ASSERT_EQ(user.dictionary.size(), 2u);
  // The first user-defined value gets id 2, since 0 is the dictionary and 1 the code page; the
  // next one gets 3, in the order of the changes.
  EXPECT_EQ(find(user, 2)->name, "Owner");
  EXPECT_EQ(find(user, 2)->value.text, "caf\xC3\xA9");
  EXPECT_EQ(find(user, 3)->name, "Count");
  EXPECT_EQ(find(user, 3)->value.integer, 9);
  // Sections must start and end on four-byte boundaries, so that the values padded within them are
  // aligned in the stream too.
  for (const props::Section &s : set.sections) {
    EXPECT_EQ(s.offset % 4, 0u);
    EXPECT_EQ(s.size % 4, 0u);
    for (const props::Property &p : s.properties)
      EXPECT_FALSE(p.damaged) << p.problem;
  }
}

TEST(PropertyEncode, TextBeyondTheCodePageGoesToUtf16SetsOrUtf16Strings) {
  // A new section is 1252 and holds such text as UTF-16 strings; a name that 1252 cannot hold
  // makes the section UTF-16, where every string is stored as the wide type.
  Bytes out = encode({}, {setValue(props::kFmtidSummary, 2, text(props::kLpstr, "\xE4\xB8\xAD"))});
  props::PropertySet set = decode(out);
  EXPECT_EQ(set.sections[0].codePage, 1252u);
  // The change asked for an 8-bit string; the wide type shows that the encoder switched this value
  // and left the section's code page alone.
  EXPECT_EQ(find(set.sections[0], 2)->value.type, props::kLpwstr);
  EXPECT_EQ(find(set.sections[0], 2)->value.text, "\xE4\xB8\xAD");
  out = encode({}, {setValue(props::kFmtidUserDefined, 0, text(props::kLpstr, "plain"),
                             "\xE5\x90\x8D")}); // a name 1252 has no letters for
  set = decode(out);
  // Just a user-defined section was asked for, yet two come out: it is written as the second
  // section, with another one ahead of it.
  ASSERT_EQ(set.sections.size(), 2u);
  EXPECT_EQ(set.sections[1].codePage, 1200u);
  EXPECT_EQ(set.sections[1].dictionary[0].name, "\xE5\x90\x8D");
  // This text would fit 1252, but a name in the dictionary forced the section to UTF-16, and that
  // applies to its strings as well.
  EXPECT_EQ(find(set.sections[1], 2)->value.type, props::kLpwstr);
  EXPECT_EQ(find(set.sections[1], 2)->value.text, "plain");
  // In an existing 1252 section the string is stored in UTF-16 instead.
  out = encode(richSummary(),
               {setValue(props::kFmtidSummary, 2, text(props::kLpstr, "\xE4\xB8\xAD"))});
  set = decode(out);
  // The code page has to stay, because the section's other 8-bit strings are copied as stored and
  // would read wrongly under a new one.
  EXPECT_EQ(set.sections[0].codePage, 1252u);
  EXPECT_EQ(find(set.sections[0], 2)->value.type, props::kLpwstr);
  EXPECT_EQ(find(set.sections[0], 2)->value.text, "\xE4\xB8\xAD");
}

// A section that stores no code page holds 8-bit text as its writers wrote it: Windows-1252,
// or Mac Roman where the set's system identifier says Macintosh (its high 16 bits 1).
TEST(PropertyCodePages, NoCodePageMeansWindows1252OrMacRoman) {
  // Each row gives the system identifier, the stored bytes, their UTF-8 and the code page the
  // decoder must settle on. The 80 in the second row is the euro sign in Windows-1252.
  const struct {
    uint32_t system;
    std::string stored, text;
    uint32_t textCodePage;
  } cases[] = {
      {0x00020006, "mittelfr\xE4nkischer", "mittelfr\xC3\xA4nkischer", 1252},
      {0x00000004,
       "Gr\xFC\xDF"
       "e \x80",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC",
       1252}, // Win16
      {0x00010007, "mot cl\x8Es", "mot cl\xC3\xA9s", 10000},
      {0x00010000, "\xA5 \xD2\xD3", "\xE2\x80\xA2 \xE2\x80\x9C\xE2\x80\x9D", 10000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    Bytes bytes =
        stream({{props::kFmtidSummary, SectionBuilder().add(2, lpstr(c.stored)).build()}});
    // The system identifier fills bytes 4 to 7 of the header, after the byte order mark and the
    // version, so the value that stream() wrote is replaced there.
    bytes[4] = static_cast<uint8_t>(c.system & 0xFF);
    bytes[5] = static_cast<uint8_t>((c.system >> 8) & 0xFF);
    bytes[6] = static_cast<uint8_t>((c.system >> 16) & 0xFF);
    bytes[7] = static_cast<uint8_t>(c.system >> 24);
    const props::PropertySet set = decode(bytes);
    ASSERT_EQ(set.sections.size(), 1u);
    EXPECT_FALSE(set.sections[0].hasCodePage);
    // Two fields are kept apart: the code page as stored, 0 when there is none, and the one
    // actually used to convert text.
    EXPECT_EQ(set.sections[0].codePage, 0u); // as stored
    EXPECT_EQ(set.sections[0].textCodePage, c.textCodePage);
    EXPECT_EQ(find(set.sections[0], 2)->value.text, c.text);
    EXPECT_FALSE(find(set.sections[0], 2)->value.lossy);
    // Written back in the same code page, an 8-bit string still.
    const Bytes out =
        encode(bytes, {setValue(props::kFmtidSummary, 4, text(props::kLpstr, c.text))});
    const props::PropertySet back = decode(out);
    // Each row's text fits the code page worked out for it, so there is no cause to store it as
    // UTF-16.
    EXPECT_EQ(find(back.sections[0], 4)->value.type, props::kLpstr);
    EXPECT_EQ(find(back.sections[0], 4)->value.text, c.text);
    // The compared range runs to the end of the padded value, so the expected string must be
    // padded as well.
    Bytes stored = lpstr(c.stored);
    align(&stored);
    EXPECT_EQ(storedBytes(out, back.sections[0], 4), stored);
  }
}

// Kept to its type, a string stays the string type it is stored as, and 8-bit text its code
// page cannot hold is refused rather than made wide.
TEST(PropertyEncode, AKeptTypeStaysOrIsRefused) {
  // Builds a change that differs from a plain one just in its flag, so a row with the flag and one
  // without it can be compared.
  const auto kept = [](uint32_t id, uint32_t type, const std::string &value) {
    props::Change c = setValue(props::kFmtidSummary, id, text(type, value));
    c.keepType = true;
    return c;
  };
  // A wide string whose length counts its 0; it gives the section one property of each string
  // type.
  Bytes wide;
  u32(&wide, 3);
  u16(&wide, 'W');
  u16(&wide, 'd');
  u16(&wide, 0);
  const Bytes old = stream({{props::kFmtidSummary, SectionBuilder()
                                                       .add(1, i2(1252))
                                                       .add(2, lpstr("Narrow"))
                                                       .add(3, typed(props::kLpwstr, wide))
                                                       .build()}});
  // The second row asks for the wide type and still gets the stored narrow one: the stored type
  // wins over the requested one. In the fifth row the same rule lets 中 through, because property 3
  // is already wide. The 0 in the refused row is a filler that is not compared.
  const struct {
    props::Change change;
    props::EncodeResult result;
    uint32_t storedType;
  } cases[] = {
      {kept(2, props::kLpstr, "caf\xC3\xA9"), props::EncodeResult::kOk, props::kLpstr},
      {kept(2, props::kLpwstr, "caf\xC3\xA9"), props::EncodeResult::kOk, props::kLpstr},
      {kept(2, props::kLpstr, "\xE4\xB8\xAD"), props::EncodeResult::kNotInCodePage, 0},
      {setValue(props::kFmtidSummary, 2, text(props::kLpstr, "\xE4\xB8\xAD")),
       props::EncodeResult::kOk, props::kLpwstr}, // as before: made wide
      {kept(3, props::kLpstr, "\xE4\xB8\xAD"), props::EncodeResult::kOk, props::kLpwstr},
      {kept(5, props::kLpstr, "new"), props::EncodeResult::kOk, props::kLpstr},
      // A property not stored yet has no type to keep: as without the flag.
      {kept(6, props::kLpstr, "\xE4\xB8\xAD"), props::EncodeResult::kOk, props::kLpwstr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.change.value.text);
    // Also checks the result code, so refused rows are fully tested by this call.
    const Bytes out = encode(old, {c.change}, c.result);
    if (c.result != props::EncodeResult::kOk)
      continue;
    const props::PropertySet set = decode(out);
    const props::Property *p = find(set.sections[0], c.change.id);
    // Fatal on null, since the lines after it go through the pointer.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->value.type, c.storedType);
    EXPECT_EQ(p->value.text, c.change.value.text);
  }
}

TEST(PropertyEncode, AChangeKeepsEveryOtherPropertyByteForByte) {
  const Bytes old = richSummary();
  const props::PropertySet before = decode(old);
  // One call replaces a longer or shorter value, adds a property and removes another, so the
  // values that stay have to move. The removal names its property by id and carries no value.
  const Bytes out =
      encode(old, {setValue(props::kFmtidSummary, 2, text(props::kLpstr, "New title")),
                   setValue(props::kFmtidSummary, 5, text(props::kLpstr, "added")), [] {
                     props::Change c;
                     c.kind = props::Change::kRemove;
                     std::memcpy(c.fmtid, props::kFmtidSummary, 16);
                     c.id = 14;
                     return c;
                   }()});
  const props::PropertySet after = decode(out);
  // The first 24 bytes are byte order mark, version, system identifier and class id; the section
  // count after them is left out.
  EXPECT_EQ(std::memcmp(out.data(), old.data(), 24), 0); // header and class id kept
  const props::Section &b = before.sections[0];
  const props::Section &a = after.sections[0];
  EXPECT_EQ(find(a, 2)->value.text, "New title");
  EXPECT_EQ(find(a, 5)->value.text, "added");
  EXPECT_EQ(find(a, 14), nullptr);
  for (const props::Property &p : b.properties) {
    // These two were changed or removed on purpose; the rest must be there.
    if (p.id == 2 || p.id == 14)
      continue;
    SCOPED_TRACE(p.id);
    ASSERT_NE(find(a, p.id), nullptr);
    // Stored bytes are compared and not decoded values, so the property of unknown type has to be
    // copied as well. Each side is located by its own offsets, because the values may lie
    // elsewhere in the new stream.
    EXPECT_EQ(storedBytes(out, a, p.id), storedBytes(old, b, p.id));
  }
}

TEST(PropertyEncode, UntouchedSectionsAndDictionaryEntriesAreCopied) {
  const Bytes old = docSummaryWithUserDefined();
  const props::PropertySet before = decode(old);
  const props::Section &oldDoc = before.sections[0];
  // A new user-defined name: the dictionary grows, the document summary section is untouched.
  const Bytes out =
      encode(old, {setValue(props::kFmtidUserDefined, 0, text(props::kLpstr, "x"), "Reviewer"),
                   setValue(props::kFmtidUserDefined, 0, integer(props::kI4, 1),
                            "CASE")}); // an existing name, in other capitals
  const props::PropertySet after = decode(out);
  // Compared from the section's first byte to its last, so even its size field and offset table
  // must be the same.
  const props::Section &doc = after.sections[0];
  EXPECT_EQ(Bytes(out.begin() + doc.offset, out.begin() + doc.offset + doc.size),
            Bytes(old.begin() + oldDoc.offset, old.begin() + oldDoc.offset + oldDoc.size));
  const props::Section &user = after.sections[1];
  // Three entries and not four: "CASE" was matched to the existing "Case" without regard to
  // capitals, and just "Reviewer" was added.
  ASSERT_EQ(user.dictionary.size(), 3u);
  EXPECT_EQ(user.dictionary[2].name, "Reviewer");
  // Ids 2 and 3 are taken, so the new name gets 4.
  EXPECT_EQ(find(user, 4)->name, "Reviewer");
  // The value changes but the name keeps the spelling it was stored with.
  EXPECT_EQ(find(user, 3)->name, "Case");
  EXPECT_EQ(find(user, 3)->value.integer, 1);
  EXPECT_EQ(storedBytes(out, user, 2), storedBytes(old, before.sections[1], 2));
  // The old entries keep their stored bytes.
  for (size_t i = 0; i < 2; ++i) {
    // Entry offsets count from the section, and the sections may start at different places, so
    // each side adds its own.
    const props::DictionaryEntry &o = before.sections[1].dictionary[i];
    const props::DictionaryEntry &n = user.dictionary[i];
    EXPECT_EQ(Bytes(out.begin() + user.offset + n.offset, out.begin() + user.offset + n.end),
              Bytes(old.begin() + before.sections[1].offset + o.offset,
                    old.begin() + before.sections[1].offset + o.end));
  }
}

TEST(PropertyEncode, RemovingAUserDefinedNameAndTheWholeSection) {
  const Bytes old = docSummaryWithUserDefined();
  props::Change byName;
  byName.kind = props::Change::kRemove;
  std::memcpy(byName.fmtid, props::kFmtidUserDefined, 16);
  // Lower case on purpose: the stored name is "Client", and removal by name ignores capitals too.
  byName.name = "client";
  props::PropertySet set = decode(encode(old, {byName}));
  // Removing by name takes away both the value and its dictionary entry, while the section stays.
  EXPECT_EQ(find(set.sections[1], 2), nullptr);
  ASSERT_EQ(set.sections[1].dictionary.size(), 1u);
  EXPECT_EQ(set.sections[1].dictionary[0].name, "Case");
  props::Change section;
  section.kind = props::Change::kRemoveSection;
  std::memcpy(section.fmtid, props::kFmtidUserDefined, 16);
  set = decode(encode(old, {section}));
  // Here the directory entry goes too, and the first section is still readable.
  ASSERT_EQ(set.sections.size(), 1u);
  EXPECT_EQ(find(set.sections[0], 15)->value.text, "ACME");
}

TEST(PropertyEncode, RefusesWhatItCannotWriteSoundly) {
  Bytes damaged = docSummaryWithUserDefined();
  // The change is meant for the first section, which is intact, yet the edit is refused: a set
  // with an unreadable section cannot be rewritten without losing something.
  damaged[28 + 20 + 16 + 3] = 0x40; // the second section lies past the end
  encode(damaged, {setValue(props::kFmtidDocSummary, 2, text(props::kLpstr, "x"))},
         props::EncodeResult::kCorrupt);
  // The encoder holds to the same rule as the decoder, which calls a vector inside a vector
  // damaged.
  props::Value nested;
  nested.type = props::kVector | props::kVariant;
  props::Value inner;
  inner.type = props::kVector | props::kI4;
  nested.elements = {inner};
  encode({}, {setValue(props::kFmtidSummary, 2, nested)}, props::EncodeResult::kBadChange);
  // The code page of a section that holds text stays.
  encode(richSummary(), {setValue(props::kFmtidSummary, 1, integer(props::kI2, 1251))},
         props::EncodeResult::kBadChange);
  // A class id takes exactly 16 bytes, so 15 must be refused and not padded.
  props::Value clsid;
  clsid.type = props::kClsid;
  clsid.raw = Bytes(15, 0);
  encode({}, {setValue(props::kFmtidSummary, 2, clsid)}, props::EncodeResult::kBadChange);
}

// ---- the slots ------------------------------------------------------------------------------

class PropertySlots : public ::testing::Test {
protected:
  // The extended table is filled up to the size the caller passes and the call returns the bytes
  // filled; anything less than the full size would leave slots unset.
  void SetUp() override {
    GetOLEInterface(&api);
    ASSERT_EQ(GetOLEExtInterface(&ext, sizeof ext), static_cast<int32_t>(sizeof ext));
  }
  // Runs after each test here, so a test must close its document and release each list or buffer
  // it was given before it ends.
  void TearDown() override { EXPECT_TRUE(heap.allReturned()); }
  OLEInterface api;
  OLEExtInterface ext;
  // Passed both to the open call and to the property calls, so the document's memory and the
  // results are counted together.
  olet::CountingAllocator heap;
};

TEST_F(PropertySlots, AStreamOfTheFileAsAFlatList) {
  const Bytes summary = richSummary();
  olet::CfbBuilder b;
  // The order of the streams sets the entry numbers used below: the root is 0, the summary 1 and
  // "Other" 2.
  b.addStream(olet::CfbBuilder::kRoot, "\x05SummaryInformation", summary);
  b.addStream(olet::CfbBuilder::kRoot, "Other", std::string("not a property set"));
  olet::FakeIo io(b.build().bytes());
  OLEDocument *doc = api.pOLEopen(io.io(), heap);
  ASSERT_NE(doc, nullptr);
  // The host's open stream, part read, stays where it was.
  ASSERT_EQ(api.iOLEopenStream(doc, "Other"), 1);
  char first[4] = {};
  // Takes "not" from the 18 characters and leaves the read position at 3, before the property call
  // reads a different stream of the same file.
  ASSERT_EQ(api.lOLEread(doc, first, 3), 3);
  OLEProperty *list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(ext.iOLEextReadProperties(doc, 1, heap, &list, &count), 0);
  char rest[32] = {};
  // Asks for up to 31 bytes and gets the 15 left over. The last byte of the zeroed buffer stays 0,
  // so the text can be compared as a C string.
  ASSERT_EQ(api.lOLEread(doc, rest, sizeof rest - 1), 15);
  EXPECT_STREQ(rest, " a property set");
  EXPECT_EQ(api.iOLEcloseStream(doc, "Other"), 1);
  // A set record, a section record and at least one value must be there before the list is
  // indexed.
  ASSERT_GE(count, 3);
  EXPECT_EQ(list[0].kind, OLEPROP_SET);
  // In the set record the count is the number of sections and the id is the system identifier.
  EXPECT_EQ(list[0].count, 1u);
  EXPECT_EQ(list[0].id, 0x00020006u);
  EXPECT_EQ(list[1].kind, OLEPROP_SECTION);
  EXPECT_EQ(list[1].codePage, 1252u);
  bool sawTitle = false, sawVector = false;
  for (int32_t i = 2; i < count; ++i) {
    const OLEProperty &p = list[i];
    // Records of every kind after the first two repeat the section's format id, vector elements
    // included, so a reader can place each one without looking back.
    EXPECT_EQ(std::memcmp(p.fmtid, props::kFmtidSummary, 16), 0);
    if (p.kind == OLEPROP_VALUE && p.id == 2) {
      sawTitle = true;
      EXPECT_STREQ(p.name, "title");
      EXPECT_STREQ(p.text, "Gr\xC3\xBC\xC3\x9F"
                           "e");
      EXPECT_EQ(p.type, static_cast<uint32_t>(OLEPROP_VT_LPSTR));
    }
    if (p.kind == OLEPROP_VALUE && p.id == 43) {
      sawVector = true;
      // Fatal, together with the bounds check after it, because the two elements are read straight
      // from the records that follow their vector.
      ASSERT_EQ(p.count, 2u);
      ASSERT_LT(i + 2, count);
      EXPECT_EQ(list[i + 1].kind, OLEPROP_ELEMENT);
      EXPECT_STREQ(list[i + 2].text, "\xC3\xA4\xC3\xB6\xC3\xBC");
    }
  }
  EXPECT_TRUE(sawTitle);
  EXPECT_TRUE(sawVector);
  // One release gives back the list with the names and texts it points to; the check in TearDown
  // would fail if any had to be freed separately.
  heap.release(list);
  // Entry 2 is a stream but holds no property set, which is told apart from an entry number that
  // names no stream at all: the root, or one past the last entry.
  EXPECT_EQ(ext.iOLEextReadProperties(doc, 2, heap, &list, &count), OLEERR_NOTPROPSET);
  EXPECT_EQ(ext.iOLEextReadProperties(doc, 0, heap, &list, &count), OLEERR_BADARG); // the root
  EXPECT_EQ(ext.iOLEextReadProperties(doc, 9, heap, &list, &count), OLEERR_BADARG);
  EXPECT_EQ(api.iOLEclose(doc), 1);
}

TEST_F(PropertySlots, WriteFromRecordsThenParseBack) {
  // Zeroed, so the names and texts that are not set stay null.
  OLEProperty changes[4] = {};
  changes[0].kind = OLEPROP_VALUE;
  std::memcpy(changes[0].fmtid, props::kFmtidSummary, 16);
  changes[0].id = 4;
  changes[0].type = OLEPROP_VT_LPSTR;
  changes[0].text = "Ana";
  changes[1].kind = OLEPROP_VALUE;
  std::memcpy(changes[1].fmtid, props::kFmtidSummary, 16);
  // With id 0 the name decides: "title" is known in a summary section and resolves to id 2, where
  // the value is found below.
  changes[1].id = 0;
  changes[1].name = "title";
  changes[1].type = OLEPROP_VT_VECTOR | OLEPROP_VT_I4; // a vector: its elements follow
  // Claims the next two records as elements. They leave their own type at 0, since the vector's
  // type already says what they are.
  changes[1].count = 2;
  changes[2].kind = OLEPROP_ELEMENT;
  changes[2].integer = 5;
  changes[3].kind = OLEPROP_ELEMENT;
  changes[3].integer = -6;
  uint8_t *out = nullptr;
  int32_t size = 0;
  // A null old stream of length 0 asks for a new set.
  ASSERT_EQ(ext.iOLEextWriteProperties(nullptr, 0, changes, 4, heap, &out, &size), 0);
  OLEProperty *list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(ext.iOLEextParseProperties(out, size, heap, &list, &count), 0);
  std::vector<std::string> seen;
  for (int32_t i = 0; i < count; ++i) {
    if (list[i].kind == OLEPROP_VALUE && list[i].id == 4) {
      EXPECT_STREQ(list[i].text, "Ana");
    }
    if (list[i].kind == OLEPROP_VALUE && list[i].id == 2) {
      ASSERT_EQ(list[i].count, 2u);
      EXPECT_EQ(list[i + 2].integer, -6);
    }
    // Element records have no name and are passed over here.
    if (list[i].name != nullptr)
      seen.push_back(list[i].name);
  }
  // The writer added the code page itself and put it first. The others follow in the order of the
  // changes, author with id 4 before title with id 2, and not sorted by id.
  EXPECT_EQ(seen, (std::vector<std::string>{"codepage", "author", "title"}));
  heap.release(list);
  // A vector whose elements are missing, and an unknown kind, are refused.
  uint8_t *again = nullptr;
  // Two records are passed, the vector and one element, but the vector's count asks for two.
  EXPECT_EQ(ext.iOLEextWriteProperties(out, size, changes + 1, 2, heap, &again, &size),
            OLEERR_BADARG);
  OLEProperty odd{};
  odd.kind = 99;
  EXPECT_EQ(ext.iOLEextWriteProperties(out, size, &odd, 1, heap, &again, &size), OLEERR_BADARG);
  // The bytes do not start with the byte order mark, so they are refused although there are no
  // changes to apply.
  const uint8_t junk[40] = {1, 2, 3};
  EXPECT_EQ(ext.iOLEextWriteProperties(junk, sizeof junk, nullptr, 0, heap, &again, &size),
            OLEERR_NOTPROPSET);
  // Released last, since the refused calls above take this buffer as their old stream.
  heap.release(out);
}

TEST_F(PropertySlots, AllocationFailuresHandNothingOut) {
  const Bytes summary = richSummary();
  // Makes the very first allocation fail, before any result can exist.
  heap.failNth(1);
  OLEProperty *list = nullptr;
  int32_t count = -1;
  EXPECT_EQ(ext.iOLEextParseProperties(summary.data(), static_cast<int32_t>(summary.size()), heap,
                                       &list, &count),
            OLEERR_NOMEMORY);
  EXPECT_EQ(list, nullptr);
  // The count still has the -1 it was given, so a failed call leaves the caller's variables as
  // they were; TearDown then checks that nothing stayed allocated.
  EXPECT_EQ(count, -1);
}

} // namespace
