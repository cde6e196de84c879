// props: the property sets of a file (title, author, times, counts, user-defined values), shown,
// set, removed and scrubbed. Sets are read and written by the library's property slots; a
// change goes through the change front as put's does, in place or with --rewrite rewritten.
#include "change.h"
#include "commands.h"
#include "compound.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace olefio {

namespace {

// The largest property set stream read; the library refuses larger ones too.
constexpr uint64_t kLargestSet = uint64_t{256} << 20;

// The well-known sections and the streams at the root that hold them, as the library names them.
const uint8_t *const kFmtidSummary = lmolefio::fmtid::summary.data();
const uint8_t *const kFmtidDocSummary = lmolefio::fmtid::doc_summary.data();
const uint8_t *const kFmtidUserDefined = lmolefio::fmtid::user_defined.data();
constexpr std::string_view kSummaryStream = lmolefio::summary_stream;
constexpr std::string_view kDocSummaryStream = lmolefio::doc_summary_stream;

constexpr uint32_t kEditTime = 10; // the summary set's total_edit_time: a duration

// Both pointers must have 16 readable bytes, the size of a format id.
bool sameId(const uint8_t *a, const uint8_t *b) {
  return std::memcmp(a, b, 16) == 0;
}

// The name of a stream at the root, from its path.
lmolefio::units rootName(std::string_view path) {
  // Needs a path with at least one name, since front is taken unchecked; the callers pass the two
  // stream constants above.
  return lmolefio::split_path(path).front();
}

// One property set stream of the file, read and decoded.
// The status the C table gives for what the C++ interface reports as ec, for messages.
int32_t statusOf(const std::error_code &ec) {
  if (!ec)
    return 0;
  // Looks at the number alone, not at the error's category. Errors without a case of their own
  // become OLEERR_BADARG.
  switch (static_cast<lmolefio::errc>(ec.value())) {
  case lmolefio::errc::no_memory:
    return OLEERR_NOMEMORY;
  case lmolefio::errc::not_property_set:
    return OLEERR_NOTPROPSET;
  case lmolefio::errc::corrupt:
    return OLEERR_CORRUPT;
  case lmolefio::errc::not_in_code_page:
    return OLEERR_NOTINCODEPAGE;
  default:
    return OLEERR_BADARG;
  }
}

// The set in old (none: an empty one) with changes applied, through the C++ interface; the
// C table's status.
int32_t writeSet(const std::vector<unsigned char> *old,
                 const std::vector<lmolefio::Property> &changes, std::vector<unsigned char> *out) {
  std::error_code ec;
  *out = lmolefio::write_properties(old != nullptr ? old->data() : nullptr,
                                    old != nullptr ? old->size() : 0, changes, ec);
  return statusOf(ec);
}

// One property set stream, both as stored and as decoded. The records form one flat list: a vector
// or dictionary record is followed directly by count records for its elements, so code that walks
// the list must step over them.
struct SetStream {
  std::vector<lmolefio::units> path;
  // The stream as read. Changes are applied to these bytes and not to list, so editing list
  // changes nothing in the file.
  std::vector<unsigned char> bytes;
  std::vector<lmolefio::Property> list;
  // The size of list, signed to match the loop indexes that walk it.
  int32_t count = 0;
};

// Loads the sets, then serves them from memory. The order is load, look at sets, build the new
// bytes, close, then change the file. The reader sits behind a pointer so that close can drop it
// alone: the sets, the directory nodes and the file name remain usable afterwards.
class PropertyFile {
public:
  explicit PropertyFile(Library &lib) : reader_(new Reader(lib)) {}
  PropertyFile(const PropertyFile &) = delete;
  PropertyFile &operator=(const PropertyFile &) = delete;

  // Opens file and reads the property sets of the streams whose names start with \x05 (or of
  // the one stream at only); false after reporting why.
  bool load(const std::string &file, const std::string *only) {
    file_ = file;
    std::string why;
    if (!reader_->open(file, &why) || !reader_->fullDirectory(&nodes_, &why)) {
      fail(file, why);
      return false;
    }
    if (only != nullptr) {
      std::error_code ec;
      const std::vector<lmolefio::units> names = lmolefio::split_path(*only, ec);
      if (ec) {
        fail(*only, ec.message());
        return false;
      }
      // find gives a negative index when nothing has that path, so the sign is tested before the
      // index is used.
      const int at = Reader::find(nodes_, names);
      if (at < 0 || nodes_[static_cast<size_t>(at)].type != OLE_TYPE_STREAM) {
        fail(*only, at < 0 ? "no such entry" : "not a stream");
        return false;
      }
      return add(at, true);
    }
    // Goes over the whole directory and not just the root, so sets inside storages, such as those
    // of embedded documents, are loaded too.
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const Node &node = nodes_[i];
      if (node.type == OLE_TYPE_STREAM && !node.units.empty() && node.units[0] == 0x05 &&
          !add(static_cast<int>(i), false))
        return false;
    }
    return true;
  }

  std::vector<SetStream> &sets() { return sets_; }
  // Lets the file go before it is changed; the sets read stay.
  void close() { reader_.reset(); }
  const std::string &file() const { return file_; }
  // True for an entry of any type with this name, whether or not a set was read from it.
  // changedSet uses this to tell a missing stream from one that holds something else.
  bool hasStream(const lmolefio::units &rootName) const {
    return Reader::find(nodes_, std::vector<lmolefio::units>{rootName}) >= 0;
  }

private:
  // Reads the stream at node; one that holds no property set is skipped (reported when named).
  bool add(int at, bool named) {
    const Node &node = nodes_[static_cast<size_t>(at)];
    SetStream set;
    set.path = Reader::unitPathOf(nodes_, at);
    const std::string shown = file_ + ": " + lmolefio::join_path(set.path);
    // Checked before reading, so an oversized stream costs no memory. In the scan it is skipped
    // and loading goes on; when it was asked for by name it is an error.
    if (node.size > kLargestSet) {
      if (named)
        fail(shown, "too large for a property set");
      return !named;
    }
    std::string why;
    const bool read = reader_->copyEntry(
        node.entry, node.size,
        [&](const void *bytes, size_t n) {
          const auto *p = static_cast<const unsigned char *>(bytes);
          set.bytes.insert(set.bytes.end(), p, p + n);
          return true;
        },
        &why);
    // A read error ends the load even during the scan, unlike a stream that merely holds no
    // property set.
    if (!read) {
      fail(shown, why);
      return false;
    }
    std::error_code ec;
    set.list = lmolefio::parse_properties(set.bytes.data(), set.bytes.size(), ec);
    const int32_t status = statusOf(ec);
    set.count = static_cast<int32_t>(set.list.size());
    // The leading \x05 is just a hint, so in the scan a stream that turns out to be something else
    // is passed over silently. Other errors below stop the load, so no change is built on a
    // half-read file.
    if (status == OLEERR_NOTPROPSET && !named)
      return true;
    if (status != 0) {
      fail(shown, status == OLEERR_NOTPROPSET ? "holds no property set"
                  : status == OLEERR_NOMEMORY
                      ? "out of memory"
                      : "cannot read (error " + std::to_string(status) + ")");
      return false;
    }
    sets_.push_back(std::move(set));
    return true;
  }

  std::unique_ptr<Reader> reader_;
  std::string file_;
  std::vector<Node> nodes_;
  std::vector<SetStream> sets_;
};

// At least eight digits, more when the value needs them: 19 gives 0x00000013. The longest result
// is 18 characters and fits the buffer.
std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08" PRIX64, value);
  return text;
}

// Expects the type with its flag bits already masked off, since 0x1003 would match no case. Null
// means no name is known; typeText then makes one up from the number, and runPropsSet does not
// keep such a type.
const char *baseTypeName(uint32_t type) {
  switch (type) {
  case 0:
    return "empty";
  case 1:
    return "null";
  case 2:
    return "i2";
  case 3:
    return "i4";
  case 4:
    return "r4";
  case 5:
    return "r8";
  case 6:
    return "cy";
  case 7:
    return "date";
  case 8:
    return "bstr";
  case 10:
    return "error";
  case 11:
    return "bool";
  case 12:
    return "variant";
  case 14:
    return "decimal";
  case 16:
    return "i1";
  case 17:
    return "ui1";
  case 18:
    return "ui2";
  case 19:
    return "ui4";
  case 20:
    return "i8";
  case 21:
    return "ui8";
  case 22:
    return "int";
  case 23:
    return "uint";
  case 30:
    return "lpstr";
  case 31:
    return "lpwstr";
  case 64:
    return "filetime";
  case 65:
    return "blob";
  case 66:
    return "stream";
  case 67:
    return "storage";
  case 68:
    return "streamed_object";
  case 69:
    return "stored_object";
  case 70:
    return "blob_object";
  case 71:
    return "cf";
  case 72:
    return "clsid";
  case 73:
    return "versioned_stream";
  default:
    return nullptr;
  }
}

std::string typeText(uint32_t type) {
  // The low 12 bits are the base type and the bits above are flags. 0x101E has the vector flag and
  // base 30, giving vector<lpstr>; 0x2003 has another flag and is shown whole as type_0x00002003.
  const char *base = baseTypeName(type & 0x0FFF);
  const std::string name = base != nullptr ? base : "type_" + hex(type & 0x0FFF);
  if ((type & OLEPROP_VT_VECTOR) != 0)
    return "vector<" + name + ">";
  if ((type & ~0x0FFFu) != 0)
    return "type_" + hex(type);
  return name;
}

std::string guidText(const uint8_t *id) {
  lmolefio::clsid bytes;
  std::copy(id, id + bytes.size(), bytes.begin());
  return lmolefio::clsid_text(bytes);
}

// Null for a section that is not one of the three; callers then show the id by itself.
const char *sectionName(const uint8_t *fmtid) {
  if (sameId(fmtid, kFmtidSummary))
    return "summary";
  if (sameId(fmtid, kFmtidDocSummary))
    return "document summary";
  if (sameId(fmtid, kFmtidUserDefined))
    return "user defined";
  return nullptr;
}

// Text for one line: tabs, line ends, backslashes and other control characters escaped.
std::string lineText(const char *text) {
  std::string out;
  for (const char *c = text; *c != '\0'; ++c) {
    const unsigned char u = static_cast<unsigned char>(*c);
    // The backslash is doubled so that the output stays unambiguous: a real tab prints as \t,
    // while a backslash followed by the letter t prints as \\t.
    if (u == '\\')
      out += "\\\\";
    else if (u == '\t')
      out += "\\t";
    else if (u == '\n')
      out += "\\n";
    else if (u == '\r')
      out += "\\r";
    else if (u < 0x20 || u == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
      out += escaped;
    } else {
      out += *c;
    }
  }
  return out;
}

// Text gives the number with the name in brackets when there is one. JSON gives just the name or
// null, because the callers print the number under a key of its own.
std::string codePageText(uint32_t cp, bool json) {
  const std::string name(lmolefio::code_page_name(cp));
  if (json)
    return !name.empty() ? jsonString(name.c_str()) : "null";
  return std::to_string(cp) + (!name.empty() ? " (" + name + ")" : "");
}

// integer holds the value's tag and format the id that goes with it. What the id means depends on
// the tag: a Windows format number for -1, four packed characters for -2.
std::string clipboardFormat(const lmolefio::Property &p) {
  if (p.integer == -1) {
    switch (p.format) {
    case 2:
      return "bitmap";
    case 3:
      return "metafile";
    case 8:
      return "dib";
    case 14:
      return "enhanced metafile";
    case 17:
      return "dibv5";
    default:
      return "windows format " + std::to_string(p.format);
    }
  }
  if (p.integer == -2) {
    std::string fourcc;
    // The high byte comes first, so 0x50494354 reads 'PICT'. Bytes that are not printable ASCII
    // become '?'.
    for (int shift = 24; shift >= 0; shift -= 8) {
      const char c = static_cast<char>((p.format >> shift) & 0xFF);
      fourcc += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return "macintosh format '" + fourcc + "'";
  }
  if (p.integer == -3)
    return "format id";
  if (p.integer == 0)
    return "no format";
  return "named format";
}

// The data of a clipboard value after its tag (and format id).
uint64_t clipboardSize(const lmolefio::Property &p) {
  // The tag takes 4 bytes, a format number or four-character code 4 more, and a format id 16 more.
  // With tag -1, 108 bytes hold 100 of data. A value shorter than its own header counts as 0
  // instead of wrapping round.
  uint64_t skip = 4;
  if (p.integer == -1 || p.integer == -2)
    skip = 8;
  else if (p.integer == -3)
    skip = 20;
  return static_cast<uint32_t>(p.bytes.size()) > skip ? static_cast<uint32_t>(p.bytes.size()) - skip
                                                      : 0;
}

// The section is compared as well as the id, because ids are reused: 10 in the document summary is
// mm_clips, a plain count.
bool isDuration(const lmolefio::Property &p) {
  return p.kind == OLEPROP_VALUE && p.id == kEditTime && sameId(p.fmtid.data(), kFmtidSummary);
}

// One value in text (json false) or as JSON.
std::string valueText(const lmolefio::Property &p, bool json, bool duration) {
  // The switch runs on the base type alone. Types without a case, and class ids of an unexpected
  // size, fall through to the end, which shows the text if there is one and otherwise just the
  // byte count.
  const uint32_t type = p.type & 0x0FFF;
  char number[64];
  switch (type) {
  case 0:
  case 1:
    return json ? "null" : "";
  case 2:
  case 3:
  case 16:
  case 20:
  case 22:
    return std::to_string(p.integer);
  case 17:
  case 18:
  case 19:
  case 21:
  case 23:
    // integer is signed, so a ui8 above the signed range is held as a negative number; the cast
    // brings the real value back.
    return std::to_string(static_cast<uint64_t>(p.integer));
  case 10:
    return json ? std::to_string(p.integer) : hex(static_cast<uint64_t>(p.integer));
  case 11:
    return p.integer != 0 ? "true" : "false";
  case 4:
  case 5:
  case 7:
    // JSON has no spelling for infinity or NaN, so they become null; text says nan for both.
    if (!std::isfinite(p.real))
      return json ? "null" : "nan";
    // Seventeen digits are enough to read back exactly the same double, at the price of 0.1
    // printing as 0.10000000000000001.
    std::snprintf(number, sizeof number, "%.17g", p.real);
    return number;
  case 6: {
    // lmolefio::units of 1/10000, printed exactly.
    const uint64_t magnitude =
        p.integer < 0 ? 0 - static_cast<uint64_t>(p.integer) : static_cast<uint64_t>(p.integer);
    // The sign is printed apart from the magnitude, since -5 / 10000 is 0 and would lose it: -5
    // prints as -0.0005 and -12345 as -1.2345. The negation above is done unsigned so that the
    // lowest 64-bit value does not overflow.
    std::snprintf(number, sizeof number, "%s%" PRIu64 ".%04" PRIu64, p.integer < 0 ? "-" : "",
                  magnitude / 10000, magnitude % 10000);
  }
    return number;
  case 64: {
    // A zero time means none was stored and gives "none" or null. A zero duration is a real value
    // and goes to duration_text like the others.
    const uint64_t t = static_cast<uint64_t>(p.integer);
    std::string text = duration
                           ? lmolefio::duration_text(lmolefio::duration(static_cast<int64_t>(t)))
                       : t == 0 ? std::string()
                                : lmolefio::filetime_text(t);
    if (json)
      return text.empty() ? "null" : jsonString(text.c_str());
    return text.empty() ? "none" : text;
  }
  case 71: {
    const std::string format = clipboardFormat(p);
    if (json)
      return "{\"size\": " + std::to_string(clipboardSize(p)) +
             ", \"format\": " + jsonString(format.c_str()) +
             ", \"tag\": " + std::to_string(p.integer) +
             ", \"format_id\": " + std::to_string(p.format) + "}";
    return std::to_string(clipboardSize(p)) + " bytes, " + format;
  }
  case 72:
    if (static_cast<uint32_t>(p.bytes.size()) == 16)
      return json ? jsonString(guidText(p.bytes.data()).c_str()) : guidText(p.bytes.data());
    break;
  default:
    break;
  }
  // Checked last, so the typed cases above win. Values with neither a case nor text, such as
  // blobs, show just their size, and their contents are not printed.
  if (p.text.has_value())
    return json ? jsonString(p.text->c_str()) : lineText(p.text->c_str());
  if (json)
    return "{\"size\": " + std::to_string(static_cast<uint32_t>(p.bytes.size())) + "}";
  return std::to_string(static_cast<uint32_t>(p.bytes.size())) + " bytes";
}

// A vector's elements: p is the vector, p + 1 .. p + count its elements.
std::string vectorText(const lmolefio::Property *p, bool json) {
  // p must point into the record list, with its count elements right behind it; a copy of the
  // single record will not do.
  std::string out = "[";
  for (uint32_t i = 0; i < p->count; ++i) {
    const lmolefio::Property &e = p[1 + i];
    // Strings are quoted in text output too, so a comma inside one is not taken for the separator.
    if (i > 0)
      out += ", ";
    if (!json && e.text.has_value())
      out += jsonString(e.text->c_str());
    else
      out += valueText(e, json, false);
  }
  return out + "]";
}

} // namespace

// Shared by the text and JSON output. p must point into the record list, because dictionary names
// and vector elements are read from the records behind it. In JSON mode both type and value come
// back as finished JSON, quotes included, and must not be quoted again.
PropertyText propertyText(const lmolefio::Property *p, size_t available, bool json) {
  PropertyText out;
  if (p->id == 0) { // the dictionary: its names
    out.type = json ? "\"dictionary\"" : "dictionary";
    out.value = "{";
    // available counts the records from p to the end of the list, p included: with 3, at most two
    // names are read however large count is.
    for (uint32_t k = 0; k < p->count && size_t{k} + 1 < available; ++k) {
      const lmolefio::Property &e = p[1 + k];
      const std::string id = std::to_string(e.integer);
      out.value += (k > 0 ? ", " : "") + (json ? jsonString(id.c_str()) : id) + ": " +
                   jsonString(e.text.has_value() ? e.text->c_str() : "");
    }
    out.value += "}";
    if (!json && (p->flags & OLEPROP_LOSSY) != 0)
      out.value += " (not all of it converted from the code page)";
    return out;
  }
  // The edit time reads as a duration (in text, only as a single value).
  const bool duration =
      isDuration(*p) && (json || ((p->type & OLEPROP_VT_VECTOR) == 0 && p->id != 1));
  const std::string type = duration ? "duration" : typeText(p->type);
  out.type = json ? jsonString(type.c_str()) : type;
  // The code page is cut to 16 bits because it can be held as a signed i2: 65001 then arrives as
  // -535, and masking with 0xFFFF restores it. JSON keeps the number as stored, and printJson adds
  // the name.
  if ((p->type & OLEPROP_VT_VECTOR) != 0)
    out.value = vectorText(p, json);
  else if (p->id == 1 && !json)
    out.value = codePageText(static_cast<uint32_t>(p->integer) & 0xFFFF, false);
  else
    out.value = valueText(*p, json, duration);
  // A remark for people; in JSON printJson adds a "lossy" key instead.
  if (!json && (p->flags & OLEPROP_LOSSY) != 0)
    out.value += " (not all of it converted from the code page)";
  return out;
}

namespace {

// Prints one line per record, tab-separated and starting with the stream's path, so lines can be
// filtered on their own. Value lines have six columns: path, section, id, name, type and value.
// Set and section lines have fewer.
void printText(const SetStream &set) {
  const std::string path = lmolefio::join_path(set.path);
  const lmolefio::Property *list = set.list.data();
  for (int32_t i = 0; i < set.count; ++i) {
    const lmolefio::Property &p = list[i];
    switch (p.kind) {
    case OLEPROP_SET:
      // The fields have other meanings in a set record: the upper half of type is the version, id
      // the system, fmtid the class id and count the number of sections.
      std::printf("%s\tset\tversion %u, system %s, clsid %s, %u section%s\n", path.c_str(),
                  p.type >> 16, hex(p.id).c_str(), guidText(p.fmtid.data()).c_str(), p.count,
                  p.count == 1 ? "" : "s");
      break;
    case OLEPROP_SECTION: {
      const char *name = sectionName(p.fmtid.data());
      std::printf("%s\tsection %d\t%s%s%s, code page %s\n", path.c_str(), p.section,
                  guidText(p.fmtid.data()).c_str(), name != nullptr ? " " : "",
                  name != nullptr ? name : "", codePageText(p.code_page, false).c_str());
      break;
    }
    case OLEPROP_DAMAGED:
      // The id 0xFFFFFFFF marks damage to a section as a whole and not to one property, so no id
      // is shown.
      std::printf("%s\t%d\t%s\t%s\tdamaged\t%s\n", path.c_str(), p.section,
                  p.id == 0xFFFFFFFFu ? "-" : std::to_string(p.id).c_str(),
                  p.name.has_value() ? lineText(p.name->c_str()).c_str() : "-",
                  p.text.has_value() ? lineText(p.text->c_str()).c_str() : "");
      break;
    case OLEPROP_VALUE: {
      const PropertyText text = propertyText(&p, static_cast<size_t>(set.count - i), false);
      // Ids with the top bit set are easier to recognise in hex: 0x80000000 instead of 2147483648.
      std::printf("%s\t%d\t%s\t%s\t%s\t%s\n", path.c_str(), p.section,
                  p.id >= 0x80000000u ? hex(p.id).c_str() : std::to_string(p.id).c_str(),
                  p.name.has_value() ? lineText(p.name->c_str()).c_str() : "-", text.type.c_str(),
                  text.value.c_str());
      // Steps over the elements already shown in value, which would otherwise be handled as
      // records of their own. For a vector of 3 at index 5, i becomes 8 and the loop goes on at 9.
      i += static_cast<int32_t>(p.count);
      break;
    }
    default:
      break;
    }
  }
}

// Writes the object as it walks the flat list. The list has no end marks, so inSection remembers
// whether a section's properties array is open and must be closed, and firstProperty whether the
// next entry needs a comma.
void printJson(const SetStream &set, bool first) {
  const lmolefio::Property *list = set.list.data();
  std::printf("%s{\"stream\": %s", first ? "" : ",\n",
              jsonString(lmolefio::join_path(set.path).c_str()).c_str());
  bool inSection = false;
  bool firstProperty = true;
  for (int32_t i = 0; i < set.count; ++i) {
    const lmolefio::Property &p = list[i];
    if (p.kind == OLEPROP_SET) {
      // Opens the sections array, which the last line of the function closes. The set record must
      // therefore come before the sections.
      std::printf(", \"version\": %u, \"system\": %u, \"clsid\": %s, \"sections\": [", p.type >> 16,
                  p.id, jsonString(guidText(p.fmtid.data()).c_str()).c_str());
      continue;
    }
    // A section damaged as a whole gets an object like the others, with a "damaged" text and its
    // properties array opened as usual, so readers find one shape.
    if (p.kind == OLEPROP_SECTION || (p.kind == OLEPROP_DAMAGED && p.id == 0xFFFFFFFFu)) {
      // The next section's start is the only sign that the previous one has ended.
      if (inSection)
        std::printf("]}");
      const char *name = sectionName(p.fmtid.data());
      // The comma is decided by the section number, which relies on the first section in the list
      // being number 0.
      std::printf("%s\n  {\"fmtid\": %s, \"name\": %s, \"offset\": %u, \"codepage\": %u, "
                  "\"codepage_name\": %s",
                  p.section == 0 ? "" : ",", jsonString(guidText(p.fmtid.data()).c_str()).c_str(),
                  name != nullptr ? jsonString(name).c_str() : "null", p.offset, p.code_page,
                  codePageText(p.code_page, true).c_str());
      if (p.kind == OLEPROP_DAMAGED)
        std::printf(", \"damaged\": %s",
                    jsonString(p.text.has_value() ? p.text->c_str() : "").c_str());
      std::printf(", \"properties\": [");
      inSection = true;
      firstProperty = true;
      continue;
    }
    std::string entry =
        std::string(firstProperty ? "\n    " : ",\n    ") + "{\"id\": " + std::to_string(p.id) +
        ", \"name\": " + (p.name.has_value() ? jsonString(p.name->c_str()) : std::string("null"));
    firstProperty = false;
    // A damaged record has its reason in text in place of a value, and the loop moves on by one
    // record.
    if (p.kind == OLEPROP_DAMAGED) {
      entry += ", \"type\": " + jsonString(typeText(p.type).c_str()) +
               ", \"damaged\": " + jsonString(p.text.has_value() ? p.text->c_str() : "") + "}";
      std::printf("%s", entry.c_str());
      continue;
    }
    const PropertyText text = propertyText(&p, static_cast<size_t>(set.count - i), true);
    entry += ", \"type\": " + text.type + ", \"value\": " + text.value;
    if (p.id == 0) {
      entry += "}";
    } else {
      // Gives the stored number next to the readable form, which is null for a zero time.
      if ((p.type & 0x0FFF) == 64)
        entry += ", \"filetime\": " + std::to_string(static_cast<uint64_t>(p.integer));
      if (p.id == 1)
        entry +=
            ", \"codepage_name\": " + codePageText(static_cast<uint32_t>(p.integer) & 0xFFFF, true);
      if ((p.flags & OLEPROP_LOSSY) != 0)
        entry += ", \"lossy\": true";
      entry += "}";
    }
    std::printf("%s", entry.c_str());
    // The elements are already inside value, so they are stepped over here as in printText.
    i += static_cast<int32_t>(p.count);
  }
  // Closes the last section, which no later record did. A set without sections opened nothing to
  // close.
  if (inSection)
    std::printf("]}");
  std::printf("]}");
}

// Where a property name lives: the stream at the root, its section and the id (0 for a
// user-defined name, looked up by name).
struct Target {
  std::string_view stream;
  // Points at one of the library's constant ids and owns nothing.
  const uint8_t *fmtid;
  uint32_t id;
  // Used when the file has no such value yet; runPropsSet prefers the type of an existing one.
  uint32_t type; // the type a new value of this name takes
};

struct KnownName {
  const char *name;
  // True for the summary section, false for the document summary. It is needed to read id: 2 is
  // title in the first and category in the second.
  bool summary;
  uint32_t id;
  uint32_t type; // 0: not settable here
};

// The names a user can type for the two standard sections. The lookup is exact, and this table is
// searched before user-defined names, so a name added here no longer reaches a user-defined
// property of the same spelling.
const KnownName kKnown[] = {
    {"title", true, 2, OLEPROP_VT_LPSTR},
    {"subject", true, 3, OLEPROP_VT_LPSTR},
    {"author", true, 4, OLEPROP_VT_LPSTR},
    {"keywords", true, 5, OLEPROP_VT_LPSTR},
    {"comments", true, 6, OLEPROP_VT_LPSTR},
    {"template", true, 7, OLEPROP_VT_LPSTR},
    {"last_saved_by", true, 8, OLEPROP_VT_LPSTR},
    {"revision_number", true, 9, OLEPROP_VT_LPSTR},
    {"total_edit_time", true, 10, OLEPROP_VT_FILETIME},
    {"last_printed", true, 11, OLEPROP_VT_FILETIME},
    {"create_time", true, 12, OLEPROP_VT_FILETIME},
    {"last_saved_time", true, 13, OLEPROP_VT_FILETIME},
    {"num_pages", true, 14, OLEPROP_VT_I4},
    {"num_words", true, 15, OLEPROP_VT_I4},
    {"num_chars", true, 16, OLEPROP_VT_I4},
    {"thumbnail", true, 17, 0},
    {"creating_application", true, 18, OLEPROP_VT_LPSTR},
    {"security", true, 19, OLEPROP_VT_I4},
    {"category", false, 2, OLEPROP_VT_LPSTR},
    {"presentation_target", false, 3, OLEPROP_VT_LPSTR},
    {"bytes", false, 4, OLEPROP_VT_I4},
    {"lines", false, 5, OLEPROP_VT_I4},
    {"paragraphs", false, 6, OLEPROP_VT_I4},
    {"slides", false, 7, OLEPROP_VT_I4},
    {"notes", false, 8, OLEPROP_VT_I4},
    {"hidden_slides", false, 9, OLEPROP_VT_I4},
    {"mm_clips", false, 10, OLEPROP_VT_I4},
    {"scale_crop", false, 11, OLEPROP_VT_BOOL},
    {"heading_pairs", false, 12, 0},
    {"titles_of_parts", false, 13, 0},
    {"manager", false, 14, OLEPROP_VT_LPSTR},
    {"company", false, 15, OLEPROP_VT_LPSTR},
    {"links_dirty", false, 16, OLEPROP_VT_BOOL},
    {"chars_with_spaces", false, 17, OLEPROP_VT_I4},
    {"shared_document", false, 19, OLEPROP_VT_BOOL},
    {"link_base", false, 20, 0},
    {"hyperlinks", false, 21, 0},
    {"hyperlinks_changed", false, 22, OLEPROP_VT_BOOL},
    {"version", false, 23, OLEPROP_VT_I4},
    {"dig_sig", false, 24, 0},
    {"content_type", false, 26, OLEPROP_VT_LPSTR},
    {"content_status", false, 27, OLEPROP_VT_LPSTR},
    {"language", false, 28, OLEPROP_VT_LPSTR},
    {"doc_version", false, 29, OLEPROP_VT_LPSTR},
};

// Names with one meaning in every section; never set or removed by name.
bool reservedName(const std::string &name) {
  return name == "codepage" || name == "dictionary" || name == "locale" || name == "behavior";
}

// A name that is not in the table is not an error: it is taken as user-defined, with an id of 0
// and text as its type. As the match is exact, "Title" is a user-defined property while "title" is
// the standard one. known is null in that case.
Target targetOf(const std::string &name, const KnownName **known) {
  *known = nullptr;
  for (const KnownName &k : kKnown)
    if (name == k.name) {
      *known = &k;
      return Target{k.summary ? kSummaryStream : kDocSummaryStream,
                    k.summary ? kFmtidSummary : kFmtidDocSummary, k.id, k.type};
    }
  return Target{kDocSummaryStream, kFmtidUserDefined, 0, OLEPROP_VT_LPSTR};
}

// Names of user-defined properties are one name whatever their ASCII capitals, as the writing
// slot takes them.
bool sameFolded(const char *a, const std::string &b) {
  const auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  size_t i = 0;
  for (; a[i] != '\0' && i < b.size(); ++i)
    if (fold(a[i]) != fold(b[i]))
      return false;
  // Both must end together, or "Client" would match "ClientName".
  return a[i] == '\0' && i == b.size();
}

// The record of the value that target names in a set, or null.
const lmolefio::Property *findValue(const SetStream &set, const Target &target,
                                    const std::string &name) {
  // Standard properties are matched by id, user-defined ones by name without regard to ASCII case.
  // Ids 0 and 1 are the dictionary and the code page, not values to be named. A damaged property
  // is not found, so rm reports it as missing. The result points into set.list.
  for (int32_t i = 0; i < set.count; ++i) {
    const lmolefio::Property &p = set.list[static_cast<size_t>(i)];
    if (p.kind != OLEPROP_VALUE || !sameId(p.fmtid.data(), target.fmtid) || p.id == 0 || p.id == 1)
      continue;
    if (target.id != 0 ? p.id == target.id
                       : p.name.has_value() && sameFolded(p.name->c_str(), name))
      return &p;
  }
  return nullptr;
}

// Base 0 lets strtoll read the prefix: "0x10" is 16 and "010" is 8. The whole text must be used
// up, so "12pt" is refused. On failure value is left alone.
bool parseInteger(const std::string &text, int64_t low, int64_t high, int64_t *value) {
  if (text.empty())
    return false;
  // strtoll sets errno on overflow but does not reset it, so an old error would be mistaken for
  // one of this number.
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < low || v > high)
    return false;
  *value = v;
  return true;
}

// VALUE as a value of type in change; false with *why.
bool parseValue(uint32_t type, bool duration, const std::string &text, lmolefio::Property *change,
                std::string *why) {
  change->type = type;
  switch (type) {
  case OLEPROP_VT_LPSTR:
  case OLEPROP_VT_LPWSTR:
  case OLEPROP_VT_BSTR:
    // Whether the text fits the section's code page is not known here; that comes out in
    // changedSet, when the set is written.
    change->text = text;
    return true;
  case OLEPROP_VT_I2:
    // On failure the numeric cases break out to the shared message at the end, which names the
    // type.
    if (parseInteger(text, INT16_MIN, INT16_MAX, &change->integer))
      return true;
    break;
  case OLEPROP_VT_I4:
  case OLEPROP_VT_INT:
    if (parseInteger(text, INT32_MIN, INT32_MAX, &change->integer))
      return true;
    break;
  case OLEPROP_VT_UI2:
    if (parseInteger(text, 0, UINT16_MAX, &change->integer))
      return true;
    break;
  case OLEPROP_VT_UI4:
  case OLEPROP_VT_UINT:
    if (parseInteger(text, 0, UINT32_MAX, &change->integer))
      return true;
    break;
  case OLEPROP_VT_I8:
    if (parseInteger(text, INT64_MIN, INT64_MAX, &change->integer))
      return true;
    break;
  case OLEPROP_VT_BOOL:
    if (text == "true" || text == "1" || text == "yes") {
      change->integer = 1;
      return true;
    }
    if (text == "false" || text == "0" || text == "no") {
      change->integer = 0;
      return true;
    }
    *why = "not a truth value (true or false)";
    return false;
  case OLEPROP_VT_R4:
  case OLEPROP_VT_R8: {
    char *end = nullptr;
    errno = 0;
    // 1e999 overflows and sets errno, so it is refused and not stored as infinity.
    change->real = std::strtod(text.c_str(), &end);
    if (!text.empty() && *end == '\0' && errno == 0)
      return true;
    break;
  }
  case OLEPROP_VT_FILETIME: {
    std::error_code ec;
    // Both forms share the signed integer field. The test below for a negative number therefore
    // refuses a negative duration as well as a time too large for 63 bits.
    change->integer = duration ? lmolefio::parse_duration(text, ec).count()
                               : static_cast<int64_t>(lmolefio::parse_filetime(text, ec));
    if (!ec && change->integer >= 0)
      return true;
    *why = duration ? "not a duration (PT1H30M, or seconds)"
                    : std::string("not a time: it takes ") + kTimeForms;
    return false;
  }
  // Reached when an existing value keeps a type with no text form here: one stored as date or cy
  // can be shown but not set.
  default:
    *why = "a value of type " + typeText(type) + " is not set from text";
    return false;
  }
  *why = "not a number of type " + typeText(type) + " in range";
  return false;
}

lmolefio::Property changeRecord(int32_t kind, const Target &target, const std::string &name) {
  lmolefio::Property change;
  change.kind = static_cast<OLEPropKind>(kind);
  // The section is identified by fmtid, so its number is left at -1.
  change.section = -1;
  std::memcpy(change.fmtid.data(), target.fmtid, 16);
  change.id = target.id;
  // A user-defined property is known by its name; one with an id needs no name.
  if (target.id == 0)
    change.name = name;
  return change;
}

// The stream at the root named stream: its set, or null when the file has none.
SetStream *rootSet(PropertyFile &file, std::string_view stream) {
  const lmolefio::units name = rootName(stream);
  // The path must be one name long. A stream of the same name inside a storage belongs to an
  // embedded document and must not be changed in place of the root's.
  for (SetStream &set : file.sets())
    if (set.path.size() == 1 && set.path[0] == name)
      return &set;
  return nullptr;
}

// " (NAME)" for the code page the section of change stores, for messages; empty where it stores
// none.
std::string sectionCodePage(const SetStream *set, const lmolefio::Property &change) {
  // A null set skips the loop and gives the empty string, as does a section that stores no code
  // page.
  for (int32_t i = 0; set != nullptr && i < set->count; ++i) {
    const lmolefio::Property &p = set->list[static_cast<size_t>(i)];
    if (p.kind == OLEPROP_SECTION && p.fmtid == change.fmtid && p.code_page != 0) {
      const std::string_view known = lmolefio::code_page_name(p.code_page);
      return " (" + (known.empty() ? std::to_string(p.code_page) : std::string(known)) + ")";
    }
  }
  return std::string();
}

// Applies changes to the set of stream at the root (made when missing), as bytes for the rewrite.
// property names the value set, for the refusal of text its 8-bit string cannot hold.
bool changedSet(PropertyFile &file, std::string_view stream,
                const std::vector<lmolefio::Property> &changes, std::vector<StreamBytes> *out,
                const std::string &property = std::string()) {
  SetStream *set = rootSet(file, stream);
  const lmolefio::units name = rootName(stream);
  // Three cases are told apart. A loaded set is changed, a missing stream is made new, and a
  // stream that exists but holds no property set is refused, because writing a new set would
  // destroy its contents.
  if (set == nullptr && file.hasStream(name)) {
    fail(file.file() + ": " + lmolefio::join_path({name}), "holds no property set: left as it is");
    return false;
  }
  std::vector<unsigned char> bytes;
  const int32_t status = writeSet(set != nullptr ? &set->bytes : nullptr, changes, &bytes);
  // Names the property and quotes the code page of the first change, which fits because
  // runPropsSet, the caller that supplies a name and new text, passes a single change.
  if (status == OLEERR_NOTINCODEPAGE) {
    fail(property, "the value does not fit the code page" + sectionCodePage(set, changes.front()) +
                       " of the 8-bit string it replaces, whose type it keeps: nothing is "
                       "changed (--wide stores it as a UTF-16 string)");
    return false;
  }
  if (status != 0) {
    fail(file.file() + ": " + lmolefio::join_path({name}),
         status == OLEERR_CORRUPT ? "a damaged section: the set is left as it is"
         : status == OLEERR_NOMEMORY
             ? "out of memory"
             : "the change cannot be written (error " + std::to_string(status) + ")");
    return false;
  }
  StreamBytes result;
  // The new bytes are just queued here; the file itself is untouched until changeStreams gets the
  // list.
  result.path = {name};
  result.bytes = std::move(bytes);
  out->push_back(std::move(result));
  return true;
}

int runPropsShow(const Args &args) {
  if (args.operands.empty() || args.operands.size() > 2)
    return usage("props", "expects FILE [STREAM]");
  Library lib;
  PropertyFile file(lib);
  // load has already reported why it failed, so the exit status is enough here and in the other
  // commands.
  if (!file.load(args.operands[0], args.operands.size() == 2 ? &args.operands[1] : nullptr))
    return kExitFailure;
  const bool json = args.has("--json");
  if (json)
    std::printf("[");
  bool first = true;
  for (const SetStream &set : file.sets()) {
    if (json)
      printJson(set, first);
    else
      printText(set);
    first = false;
  }
  // With no sets this completes "[]" on one line, which is still valid JSON.
  if (json)
    std::printf("%s]\n", first ? "" : "\n");
  return finishOutput(kExitOk);
}

int runPropsSet(const Args &args) {
  // The word "set" is itself the first operand, so FILE is number 1, NAME 2 and VALUE 3.
  if (args.operands.size() != 4)
    return usage("props", "set expects FILE NAME VALUE");
  const std::string &name = args.operands[2];
  const std::string &text = args.operands[3];
  if (name.empty() || reservedName(name))
    return fail(name, "cannot be set by name");
  Library lib;
  PropertyFile file(lib);
  if (!file.load(args.operands[1], nullptr))
    return kExitFailure;
  const KnownName *known = nullptr;
  const Target target = targetOf(name, &known);
  if (known != nullptr && known->type == 0)
    return fail(name, "is not set from text");
  // An existing value keeps its type (an 8-bit string too, unless --wide asks for UTF-16); a new
  // one takes the name's usual type.
  const bool wide = args.has("--wide");
  // Starts from the usual type and lets an existing single value override it. A new num_pages is
  // i4, but where the file holds it as i2 that stays, and 40000 is then refused as out of range.
  uint32_t type = target.type;
  const SetStream *set = rootSet(file, target.stream);
  const lmolefio::Property *existing = set != nullptr ? findValue(*set, target, name) : nullptr;
  if (existing != nullptr && (existing->type & OLEPROP_VT_VECTOR) == 0 &&
      baseTypeName(existing->type) != nullptr)
    type = existing->type;
  // Asked once the type is settled, so that it is the stored type that counts and not the name's
  // usual one.
  if (wide && type != OLEPROP_VT_LPSTR && type != OLEPROP_VT_BSTR && type != OLEPROP_VT_LPWSTR)
    return fail(name, "--wide is for text, and this property is of type " + typeText(type));
  if (wide)
    type = OLEPROP_VT_LPWSTR;
  lmolefio::Property change = changeRecord(OLEPROP_VALUE, target, name);
  if (existing != nullptr && !wide)
    change.flags = OLEPROP_KEEP_TYPE;
  std::string why;
  if (!parseValue(type, target.id == kEditTime && sameId(target.fmtid, kFmtidSummary), text,
                  &change, &why))
    return fail(name, why);
  std::vector<StreamBytes> streams;
  if (!changedSet(file, target.stream, {change}, &streams, name))
    return kExitFailure;
  // streams owns the new bytes, so nothing below needs the open reader.
  file.close();
  return changeStreams(args, file.file(), streams);
}

int runPropsRemove(const Args &args) {
  if (args.operands.size() < 3)
    return usage("props", "rm expects FILE NAME...");
  Library lib;
  PropertyFile file(lib);
  if (!file.load(args.operands[1], nullptr))
    return kExitFailure;
  // Removals are gathered by stream, so a stream is rewritten once with its removals together.
  // User-defined names go into docSummary, as their section lives in that stream; the fmtid in the
  // record keeps them apart.
  std::vector<lmolefio::Property> summary, docSummary;
  // The names are all looked up before a set is rewritten, so one unknown name leaves the file as
  // it was, even if those before it exist.
  for (size_t i = 2; i < args.operands.size(); ++i) {
    const std::string &name = args.operands[i];
    if (reservedName(name))
      return fail(name, "cannot be removed by name");
    const KnownName *known = nullptr;
    const Target target = targetOf(name, &known);
    const SetStream *set = rootSet(file, target.stream);
    if (set == nullptr || findValue(*set, target, name) == nullptr)
      return fail(name, "no such property in " + file.file() + " (nothing removed)");
    (target.stream == kSummaryStream ? summary : docSummary)
        .push_back(changeRecord(OLEPROP_REMOVE, target, name));
  }
  std::vector<StreamBytes> streams;
  // An empty group is skipped, because changedSet would create a set where the file has none.
  if ((!summary.empty() && !changedSet(file, kSummaryStream, summary, &streams)) ||
      (!docSummary.empty() && !changedSet(file, kDocSummaryStream, docSummary, &streams)))
    return kExitFailure;
  file.close();
  return changeStreams(args, file.file(), streams);
}

// The personal properties --scrub removes, by section and id.
struct Personal {
  const uint8_t *fmtid;
  uint32_t id;
};
// Matched by section and id together: id 4 is author in the summary but bytes in the document
// summary.
const Personal kPersonal[] = {
    {kFmtidSummary, 4},     // author
    {kFmtidSummary, 6},     // comments
    {kFmtidSummary, 8},     // last_saved_by
    {kFmtidSummary, 17},    // thumbnail
    {kFmtidDocSummary, 14}, // manager
    {kFmtidDocSummary, 15}, // company
};

// Works through all the loaded sets, those inside storages included, where set and rm touch just
// the two at the root. Like them it builds the new streams first and writes at the end.
int runPropsScrub(const Args &args) {
  if (args.operands.size() != 1)
    return usage("props", "--scrub expects FILE");
  Library lib;
  PropertyFile file(lib);
  if (!file.load(args.operands[0], nullptr))
    return kExitFailure;
  std::vector<StreamBytes> streams;
  for (SetStream &set : file.sets()) {
    std::vector<lmolefio::Property> changes;
    for (int32_t i = 0; i < set.count; ++i) {
      const lmolefio::Property &p = set.list[static_cast<size_t>(i)];
      // Names in this section are free, so which of them are personal cannot be told; the section
      // goes as a whole.
      if (p.kind == OLEPROP_SECTION && sameId(p.fmtid.data(), kFmtidUserDefined)) {
        lmolefio::Property change;
        change.kind = OLEPROP_REMOVE_SECTION;
        std::memcpy(change.fmtid.data(), p.fmtid.data(), 16);
        changes.push_back(change);
      }
      // Damaged records count too, so an author that cannot be read is still put up for removal.
      if (p.kind != OLEPROP_VALUE && p.kind != OLEPROP_DAMAGED)
        continue;
      for (const Personal &personal : kPersonal)
        if (sameId(p.fmtid.data(), personal.fmtid) && p.id == personal.id) {
          lmolefio::Property change;
          change.kind = OLEPROP_REMOVE;
          std::memcpy(change.fmtid.data(), p.fmtid.data(), 16);
          change.id = p.id;
          changes.push_back(change);
        }
    }
    // A set with nothing to remove is left out of the rewrite and keeps its bytes.
    if (changes.empty())
      continue;
    std::vector<unsigned char> bytes;
    const int32_t status = writeSet(&set.bytes, changes, &bytes);
    // Returning here comes before changeStreams, so a failure in one set leaves the others
    // unscrubbed too, and not a file that is half done.
    if (status != 0)
      return fail(file.file() + ": " + lmolefio::join_path(set.path),
                  status == OLEERR_CORRUPT
                      ? "a damaged section: nothing is scrubbed"
                      : "cannot be written (error " + std::to_string(status) + ")");
    StreamBytes result;
    // Keeps the full path, as this set may lie below the root, unlike those changedSet writes.
    result.path = set.path;
    result.bytes = std::move(bytes);
    streams.push_back(std::move(result));
  }
  if (streams.empty())
    return kExitOk; // nothing personal: the file is not touched
  file.close();
  return changeStreams(args, file.file(), streams);
}

} // namespace

int runProps(const Args &args) {
  // set and rm are ordinary first operands, not options, so a file with one of these names has to
  // be given as ./set or ./rm to be shown.
  const bool changes =
      args.has("--scrub") ||
      (!args.operands.empty() && (args.operands[0] == "set" || args.operands[0] == "rm"));
  // Options that do not fit are refused before a file is opened, so that --rewrite on a mere
  // display is not silently ignored. With both given, the message names --rewrite.
  if ((args.has("--rewrite") || args.values.count("--wait") != 0) && !changes)
    return usage("props", std::string(args.has("--rewrite") ? "--rewrite" : "--wait") +
                              " goes with set, rm and --scrub");
  if (args.has("--wide") && (args.operands.empty() || args.operands[0] != "set"))
    return usage("props", "--wide goes with set");
  // Tested before the words set and rm, so after --scrub the first operand is a file name whatever
  // it says.
  if (args.has("--scrub")) {
    if (args.has("--json"))
      return usage("props", "--scrub takes no --json");
    return runPropsScrub(args);
  }
  if (!args.operands.empty() && args.operands[0] == "set")
    return args.has("--json") ? usage("props", "set takes no --json") : runPropsSet(args);
  if (!args.operands.empty() && args.operands[0] == "rm")
    return args.has("--json") ? usage("props", "rm takes no --json") : runPropsRemove(args);
  return runPropsShow(args);
}

} // namespace olefio
