// Document properties as C++ values over the library's property set records: each well-known
// property found and set by the library's own name for it, values turned into typed ones.
#include "state.h"

#include <climits>
#include <cstring>

namespace lmolefio {

using detail::failWith;
using detail::throwIf;

namespace {

// What a well-known property holds.
enum class Kind { text, count, time, span, flag, picture };

// One row joins a doc_property to the record that stores it: find compares the name exactly, and
// changeOf and removal write it, so it must be spelled as parse_properties spells it. The kind
// decides which stored types get accepts and which values set takes.
struct Known {
  const char *name; // the library's name of it
  bool summary;     // in the summary set, else the document summary set
  Kind kind;
};

// By doc_property, in its order.
const Known kKnown[] = {
    {"title", true, Kind::text},
    {"subject", true, Kind::text},
    {"author", true, Kind::text},
    {"keywords", true, Kind::text},
    {"comments", true, Kind::text},
    {"template", true, Kind::text},
    {"last_saved_by", true, Kind::text},
    {"revision_number", true, Kind::text},
    {"total_edit_time", true, Kind::span},
    {"last_printed", true, Kind::time},
    {"create_time", true, Kind::time},
    {"last_saved_time", true, Kind::time},
    {"num_pages", true, Kind::count},
    {"num_words", true, Kind::count},
    {"num_chars", true, Kind::count},
    {"thumbnail", true, Kind::picture},
    {"creating_application", true, Kind::text},
    {"security", true, Kind::count},
    {"category", false, Kind::text},
    {"presentation_target", false, Kind::text},
    {"bytes", false, Kind::count},
    {"lines", false, Kind::count},
    {"paragraphs", false, Kind::count},
    {"slides", false, Kind::count},
    {"notes", false, Kind::count},
    {"hidden_slides", false, Kind::count},
    {"mm_clips", false, Kind::count},
    {"scale_crop", false, Kind::flag},
    {"manager", false, Kind::text},
    {"company", false, Kind::text},
    {"links_dirty", false, Kind::flag},
    {"chars_with_spaces", false, Kind::count},
    {"shared_document", false, Kind::flag},
    {"hyperlinks_changed", false, Kind::flag},
    {"content_type", false, Kind::text},
    {"content_status", false, Kind::text},
    {"language", false, Kind::text},
    {"doc_version", false, Kind::text},
};
// The enum value is the index into the table, so a row left out would give the properties after it
// the wrong name and kind. This catches a wrong number of rows (document_version must have index
// 37 for the 38 rows), but not two rows that have changed places.
static_assert(sizeof kKnown / sizeof kKnown[0] ==
              static_cast<size_t>(doc_property::document_version) + 1);

// The value is used as an index without a range check, so property must be one of the enumerators.
const Known &known(doc_property property) {
  return kKnown[static_cast<size_t>(property)];
}

// Equal but for ASCII case: "Client" matches "CLIENT". Bytes outside a to z are compared as they
// are, so accented letters in UTF-8 match only in the same case. The size check also keeps b[i] in
// range.
bool sameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z')
      x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z')
      y = static_cast<char>(y - 'a' + 'A');
    if (x != y)
      return false;
  }
  return true;
}

// The string types, whose value is in Property::text rather than in integer or real.
bool isText(uint32_t type) {
  return type == OLEPROP_VT_LPSTR || type == OLEPROP_VT_LPWSTR || type == OLEPROP_VT_BSTR;
}

// Types whose integer field is a plain number. VT_BOOL, VT_FILETIME and VT_CF use that field too,
// but as a flag, a time and a format tag, so they must stay out of this list or count would return
// them.
bool isInteger(uint32_t type) {
  switch (type) {
  case OLEPROP_VT_I1:
  case OLEPROP_VT_UI1:
  case OLEPROP_VT_I2:
  case OLEPROP_VT_UI2:
  case OLEPROP_VT_I4:
  case OLEPROP_VT_UI4:
  case OLEPROP_VT_I8:
  case OLEPROP_VT_UI8:
  case OLEPROP_VT_INT:
  case OLEPROP_VT_UINT:
    return true;
  default:
    return false;
  }
}

// The value of a record as C++ holds it, for the record's own type; none for another.
std::optional<PropertyValue> valueOf(const Property &p) {
  // A string record without text passes this test by and ends at the default below, with no value.
  if (isText(p.type) && p.text)
    return PropertyValue(*p.text);
  if (isInteger(p.type))
    return PropertyValue(std::int64_t{p.integer});
  switch (p.type) {
  case OLEPROP_VT_R4:
  case OLEPROP_VT_R8:
    return PropertyValue(p.real);
  case OLEPROP_VT_BOOL:
    // Anything but zero is true, which covers the -1 that VARIANT_TRUE is stored as.
    return PropertyValue(p.integer != 0);
  case OLEPROP_VT_FILETIME: {
    const std::optional<time_point> t = from_filetime(static_cast<uint64_t>(p.integer));
    return t ? std::optional<PropertyValue>(*t) : std::nullopt;
  }
  default:
    return std::nullopt;
  }
}

// A clipboard value's picture: its tag says what names the format before the data.
Thumbnail thumbnailOf(const Property &p) {
  Thumbnail t;
  // How many leading bytes of p.bytes are header and not picture: the 4-byte tag alone, 8 with a
  // 4-byte format number after it, or 20 with a 16-byte format id after it.
  size_t skip = 4;
  switch (p.integer) {
  case -1:
    t.kind = Thumbnail::format_kind::windows;
    skip = 8;
    break;
  case -2:
    t.kind = Thumbnail::format_kind::macintosh;
    skip = 8;
    break;
  case -3:
    t.kind = Thumbnail::format_kind::format_id;
    skip = 20;
    break;
  case 0:
    break;
  default: // the length of a format name that follows the tag
    t.kind = Thumbnail::format_kind::named;
    // With a tag of 10 and 30 bytes in all, skip is 14 and 16 bytes of picture remain. A negative
    // length, or one not below the size of the whole value, is not believed, and only the tag is
    // skipped.
    skip = p.integer > 0 && static_cast<uint64_t>(p.integer) < p.bytes.size()
               ? 4 + static_cast<size_t>(p.integer)
               : 4;
    break;
  }
  t.format = p.format;
  // A value no longer than its header gives an empty picture. The test is needed even after the
  // length check above: 10 bytes with a name length of 8 make skip 12, which would put the start
  // past the end.
  if (p.bytes.size() > skip)
    t.data.assign(p.bytes.begin() + static_cast<std::ptrdiff_t>(skip), p.bytes.end());
  return t;
}

// Lowest byte first whatever the host's byte order, so 0xFFFFFFFE goes out as FE FF FF FF.
void put32(std::vector<std::uint8_t> &out, uint32_t v) {
  for (int k = 0; k < 4; ++k)
    out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// The change record that sets value in the section fmtid under name (a well-known name, or a
// user-defined one), for a property of kind (none: a user-defined one, of any scalar type).
Property changeOf(const clsid &section, const std::string &name, std::optional<Kind> kind,
                  const PropertyValue &value, text_form form, std::error_code &ec) {
  Property c;
  c.kind = OLEPROP_VALUE;
  c.fmtid = section;
  c.name = name;
  // A refusal leaves the record only partly filled, so callers must look at ec before they use
  // what is returned.
  const auto wrong = [&]() { return failWith(ec, make_error_code(errc::bad_argument), c); };
  if (const std::string *text = std::get_if<std::string>(&value)) {
    if (kind && *kind != Kind::text)
      return wrong();
    c.text = *text;
    c.type = form == text_form::wide ? OLEPROP_VT_LPWSTR : OLEPROP_VT_LPSTR;
    // An existing 8-bit string keeps its type, or is refused: never made wide unasked.
    if (form == text_form::as_stored)
      c.flags = OLEPROP_KEEP_TYPE;
  } else if (const std::int64_t *number = std::get_if<std::int64_t>(&value)) {
    // A well-known count has to fit 32 bits, while a user-defined number grows to VT_I8 instead.
    // 3000000000 is thus refused for num_pages but stored under a user's name.
    const bool fits = *number >= INT32_MIN && *number <= INT32_MAX;
    if ((kind && (*kind != Kind::count || !fits)))
      return wrong();
    c.type = fits ? OLEPROP_VT_I4 : OLEPROP_VT_I8;
    c.integer = *number;
  } else if (const double *real = std::get_if<double>(&value)) {
    // No Kind stands for a real number, so a double can only be a user-defined value.
    if (kind)
      return wrong();
    c.type = OLEPROP_VT_R8;
    c.real = *real;
  } else if (const bool *flag = std::get_if<bool>(&value)) {
    if (kind && *kind != Kind::flag)
      return wrong();
    c.type = OLEPROP_VT_BOOL;
    c.integer = *flag ? 1 : 0;
  } else if (const time_point *time = std::get_if<time_point>(&value)) {
    // A time that converts to FILETIME 0 is refused for well-known and user-defined properties
    // alike.
    if ((kind && *kind != Kind::time) || to_filetime(*time) == 0)
      return wrong();
    c.type = OLEPROP_VT_FILETIME;
    c.integer = static_cast<std::int64_t>(to_filetime(*time));
  } else if (const duration *span = std::get_if<duration>(&value)) {
    // A span is refused as a user-defined value because its record would look just like a time,
    // and valueOf would read it back as one. Zero is allowed, negative spans are not.
    if (!kind || *kind != Kind::span || span->count() < 0)
      return wrong();
    c.type = OLEPROP_VT_FILETIME; // the edit time is a FILETIME that counts a span
    // The tick count is stored unconverted and get reads it back the same way, so duration must
    // count in FILETIME's units of 100 ns: one minute is 600000000.
    c.integer = span->count();
  } else if (const Thumbnail *picture = std::get_if<Thumbnail>(&value)) {
    // Only these two formats have the header built below, a tag and a 4-byte format number. A
    // thumbnail read with a format id or a format name therefore cannot be set again.
    if (!kind || *kind != Kind::picture ||
        (picture->kind != Thumbnail::format_kind::windows &&
         picture->kind != Thumbnail::format_kind::macintosh))
      return wrong();
    c.type = OLEPROP_VT_CF;
    c.integer = picture->kind == Thumbnail::format_kind::windows ? -1 : -2;
    c.format = picture->format;
    // The same 8 header bytes that thumbnailOf skips for these kinds: a 100-byte picture becomes a
    // value of 108 bytes. The tag -1 turns into FF FF FF FF.
    put32(c.bytes, static_cast<uint32_t>(c.integer));
    put32(c.bytes, picture->format);
    c.bytes.insert(c.bytes.end(), picture->data.begin(), picture->data.end());
  }
  return c;
}

} // namespace

// An empty vector means that the set does not exist and is no error. If either set fails to parse,
// the result is empty as a whole, never one set without the other.
DocumentProperties DocumentProperties::parse(std::vector<std::uint8_t> summary,
                                             std::vector<std::uint8_t> doc_summary,
                                             std::error_code &ec) {
  ec.clear();
  DocumentProperties out;
  for (auto [set, bytes] :
       {std::pair{&out.summary_, &summary}, {&out.doc_summary_, &doc_summary}}) {
    if (bytes->empty())
      continue;
    set->records = parse_properties(bytes->data(), bytes->size(), ec);
    if (ec)
      return DocumentProperties();
    // Moved only after parsing has read them. The raw bytes stay beside the records because change
    // builds the next version of the set from them.
    set->bytes = std::move(*bytes);
  }
  return out;
}

DocumentProperties DocumentProperties::parse(std::vector<std::uint8_t> summary,
                                             std::vector<std::uint8_t> doc_summary) {
  std::error_code ec;
  DocumentProperties out = parse(std::move(summary), std::move(doc_summary), ec);
  throwIf(ec);
  return out;
}

// The first value record with the property's section and name. The section has to be compared too:
// the document summary set also holds the user-defined properties, and one of those may be called
// "company". The pointer goes into the set's records, so it is good only until the next successful
// change to that set.
const Property *DocumentProperties::find(doc_property property) const {
  const Known &k = known(property);
  const clsid &fmtid = k.summary ? fmtid::summary : fmtid::doc_summary;
  for (const Property &p : (k.summary ? summary_ : doc_summary_).records)
    if (p.kind == OLEPROP_VALUE && p.fmtid == fmtid && p.name && *p.name == k.name)
      return &p;
  return nullptr;
}

// The stored type must suit the kind in the table. A page count stored as a string gives none,
// just as a missing property does, so none does not prove that there is no record.
std::optional<PropertyValue> DocumentProperties::get(doc_property property) const {
  const Property *p = find(property);
  if (p == nullptr)
    return std::nullopt;
  switch (known(property).kind) {
  case Kind::text:
    return isText(p->type) && p->text ? std::optional<PropertyValue>(*p->text) : std::nullopt;
  case Kind::count:
    return isInteger(p->type) ? std::optional<PropertyValue>(std::int64_t{p->integer})
                              : std::nullopt;
  case Kind::flag:
    return p->type == OLEPROP_VT_BOOL ? std::optional<PropertyValue>(p->integer != 0)
                                      : std::nullopt;
  case Kind::time:
    return p->type == OLEPROP_VT_FILETIME ? valueOf(*p) : std::nullopt;
  case Kind::span:
    // The same stored type as a time, read here as a length. A value with the top bit set is
    // negative as a signed number and gives none.
    return p->type == OLEPROP_VT_FILETIME && p->integer >= 0
               ? std::optional<PropertyValue>(duration(p->integer))
               : std::nullopt;
  case Kind::picture:
    return p->type == OLEPROP_VT_CF ? std::optional<PropertyValue>(thumbnailOf(*p)) : std::nullopt;
  }
  return std::nullopt;
}

// This and the typed getters below give none for a property of another kind, even when it is
// present: text(doc_property::thumbnail) never has a value.
std::optional<std::string> DocumentProperties::text(doc_property property) const {
  const std::optional<PropertyValue> v = get(property);
  return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v)
                                                      : std::optional<std::string>();
}

std::optional<std::int64_t> DocumentProperties::count(doc_property property) const {
  const std::optional<PropertyValue> v = get(property);
  return v && std::holds_alternative<std::int64_t>(*v) ? std::get<std::int64_t>(*v)
                                                       : std::optional<std::int64_t>();
}

std::optional<time_point> DocumentProperties::time(doc_property property) const {
  const std::optional<PropertyValue> v = get(property);
  return v && std::holds_alternative<time_point>(*v) ? std::get<time_point>(*v)
                                                     : std::optional<time_point>();
}

std::optional<duration> DocumentProperties::edit_time() const {
  const std::optional<PropertyValue> v = get(doc_property::edit_time);
  return v && std::holds_alternative<duration>(*v) ? std::get<duration>(*v)
                                                   : std::optional<duration>();
}

std::optional<Thumbnail> DocumentProperties::thumbnail() const {
  const std::optional<PropertyValue> v = get(doc_property::thumbnail);
  return v && std::holds_alternative<Thumbnail>(*v) ? std::get<Thumbnail>(*v)
                                                    : std::optional<Thumbnail>();
}

// Names in the order the records are stored. Ids 0 and 1 are reserved in a property set, for the
// dictionary and the code page, so they are not the user's properties.
std::vector<std::string> DocumentProperties::user_names() const {
  std::vector<std::string> names;
  for (const Property &p : doc_summary_.records)
    if (p.kind == OLEPROP_VALUE && p.fmtid == fmtid::user_defined && p.id != 0 && p.id != 1 &&
        p.name)
      names.push_back(*p.name);
  return names;
}

// The first match by name, ASCII case ignored. A record whose type valueOf cannot convert also
// gives none, although user_names lists it.
std::optional<PropertyValue> DocumentProperties::user(std::string_view name) const {
  for (const Property &p : doc_summary_.records)
    if (p.kind == OLEPROP_VALUE && p.fmtid == fmtid::user_defined && p.id != 0 && p.id != 1 &&
        p.name && sameFolded(*p.name, name))
      return valueOf(p);
  return std::nullopt;
}

// Applies one change record by writing the whole set anew and parsing the result. Bytes and
// records are replaced together, and only when both steps have succeeded, so a failure leaves the
// set as it was and the two always agree. Each call costs a full rewrite of the set, and pointers
// from find into it no longer hold afterwards.
void DocumentProperties::change(Set &set, const Property &change, std::error_code &ec) {
  std::vector<std::uint8_t> bytes = write_properties(set.bytes.empty() ? nullptr : set.bytes.data(),
                                                     set.bytes.size(), {change}, ec);
  if (ec)
    return;
  std::vector<Property> records = parse_properties(bytes.data(), bytes.size(), ec);
  if (ec)
    return;
  set.bytes = std::move(bytes);
  set.records = std::move(records);
}

// The table row picks the section and the set that holds it, and these must go together. The value
// is checked against the row's kind first, so a wrong one is refused before the set is touched.
void DocumentProperties::set(doc_property property, const PropertyValue &value, text_form form,
                             std::error_code &ec) {
  ec.clear();
  const Known &k = known(property);
  const Property c =
      changeOf(k.summary ? fmtid::summary : fmtid::doc_summary, k.name, k.kind, value, form, ec);
  if (!ec)
    change(k.summary ? summary_ : doc_summary_, c, ec);
}

void DocumentProperties::set(doc_property property, const PropertyValue &value,
                             std::error_code &ec) {
  set(property, value, text_form::as_stored, ec);
}

void DocumentProperties::set(doc_property property, const PropertyValue &value, text_form form) {
  std::error_code ec;
  set(property, value, form, ec);
  throwIf(ec, known(property).name);
}

// User-defined properties live in a section of the document summary set, hence doc_summary_.
// Without a Kind to check against, changeOf takes strings, integers, reals, flags and times, but
// refuses durations and thumbnails.
void DocumentProperties::set_user(std::string_view name, const PropertyValue &value, text_form form,
                                  std::error_code &ec) {
  ec.clear();
  if (name.empty())
    return (void)(ec = errc::bad_argument);
  const Property c =
      changeOf(fmtid::user_defined, std::string(name), std::nullopt, value, form, ec);
  if (!ec)
    change(doc_summary_, c, ec);
}

void DocumentProperties::set_user(std::string_view name, const PropertyValue &value,
                                  std::error_code &ec) {
  set_user(name, value, text_form::as_stored, ec);
}

void DocumentProperties::set_user(std::string_view name, const PropertyValue &value,
                                  text_form form) {
  std::error_code ec;
  set_user(name, value, form, ec);
  throwIf(ec, name);
}

namespace {

// A removal needs only the section and the name; type and value keep their defaults.
Property removal(const clsid &section, std::string name) {
  Property c;
  c.kind = OLEPROP_REMOVE;
  c.fmtid = section;
  c.name = std::move(name);
  return c;
}

} // namespace

void DocumentProperties::remove(doc_property property, std::error_code &ec) {
  ec.clear();
  const Known &k = known(property);
  Set &set = k.summary ? summary_ : doc_summary_;
  // Removing a property that is not there succeeds and does not rewrite the set.
  if (find(property) != nullptr)
    change(set, removal(k.summary ? fmtid::summary : fmtid::doc_summary, k.name), ec);
}

void DocumentProperties::remove(doc_property property) {
  std::error_code ec;
  remove(property, ec);
  throwIf(ec, known(property).name);
}

void DocumentProperties::remove_user(std::string_view name, std::error_code &ec) {
  ec.clear();
  // The value alone cannot decide this, since user gives none for a record of a type it cannot
  // convert, and such a record must be removable too. Any set with bytes therefore goes to
  // write_properties, whose verdict on the name comes back in ec. An empty set is left alone
  // without error.
  if (user(name) || !doc_summary_.bytes.empty())
    change(doc_summary_, removal(fmtid::user_defined, std::string(name)), ec);
}

void DocumentProperties::remove_user(std::string_view name) {
  std::error_code ec;
  remove_user(name, ec);
  throwIf(ec, name);
}

// ---- On files -----------------------------------------------------------------------------------

namespace {

// The bytes of the stream at path, or none when there is no such stream.
template <typename Source>
std::vector<std::uint8_t> setBytes(Source &source, std::string_view path, std::error_code &ec) {
  const Entry e = source.find(path, ec);
  // A missing stream, or a storage of that name, counts as an absent set: ec is cleared and parse
  // skips the empty vector. Other errors from find are passed on.
  if (ec == errc::not_found || (!ec && !e.is_stream())) {
    ec.clear();
    return {};
  }
  return ec ? std::vector<std::uint8_t>() : source.read_all(e, ec);
}

// Shared by File and Update, which both offer find and read_all. A file with neither stream gives
// empty properties and no error, while a failure on the first stream stops before the second is
// read.
template <typename Source> DocumentProperties readFrom(Source &source, std::error_code &ec) {
  std::vector<std::uint8_t> summary = setBytes(source, summary_stream, ec);
  if (ec)
    return DocumentProperties();
  std::vector<std::uint8_t> docSummary = setBytes(source, doc_summary_stream, ec);
  if (ec)
    return DocumentProperties();
  return DocumentProperties::parse(std::move(summary), std::move(docSummary), ec);
}

} // namespace

DocumentProperties File::document_properties(std::error_code &ec) const {
  ec.clear();
  if (!state_)
    return failWith(ec, make_error_code(errc::closed), DocumentProperties());
  return readFrom(*this, ec);
}

DocumentProperties File::document_properties() const {
  std::error_code ec;
  DocumentProperties out = document_properties(ec);
  detail::throwAt(ec, file_name());
  return out;
}

DocumentProperties Update::document_properties(std::error_code &ec) {
  ec.clear();
  if (!state_)
    return failWith(ec, make_error_code(errc::closed), DocumentProperties());
  return readFrom(*this, ec);
}

DocumentProperties Update::document_properties() {
  std::error_code ec;
  DocumentProperties out = document_properties(ec);
  detail::throwAt(ec, file_name());
  return out;
}

// Replaces a set's stream where there is one and creates it otherwise. An empty set is skipped, so
// a stream already in the file stays and is not deleted. The summary goes first: if the document
// summary then fails, the change to the first stream has already been made in this update.
void Update::set_document_properties(const DocumentProperties &props, std::error_code &ec) {
  ec.clear();
  for (const auto &[path, bytes] : {std::pair{summary_stream, &props.summary_bytes()},
                                    {doc_summary_stream, &props.doc_summary_bytes()}}) {
    if (bytes->empty())
      continue;
    const Entry e = find(path, ec);
    if (ec == errc::not_found)
      create_stream(path, *bytes, ec);
    else if (!ec)
      replace(e, *bytes, ec);
    if (ec)
      return;
  }
}

void Update::set_document_properties(const DocumentProperties &props) {
  std::error_code ec;
  set_document_properties(props, ec);
  detail::throwAt(ec, file_name());
}

// Unlike the one in Update, this does not look for an existing stream: each set that has bytes is
// created, and the first failure ends the loop.
void Writer::set_document_properties(const DocumentProperties &props, std::error_code &ec) {
  ec.clear();
  for (const auto &[path, bytes] : {std::pair{summary_stream, &props.summary_bytes()},
                                    {doc_summary_stream, &props.doc_summary_bytes()}}) {
    if (!bytes->empty())
      create_stream(path, *bytes, ec);
    if (ec)
      return;
  }
}

void Writer::set_document_properties(const DocumentProperties &props) {
  std::error_code ec;
  set_document_properties(props, ec);
  if (ec)
    throw error(ec, written_path().string(), {}, -1);
}

} // namespace lmolefio
