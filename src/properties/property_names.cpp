// The well-known format ids and property names of the summary and document summary sets.
#include "properties/property_set.h"

#include "lmolefio_ext.h"

#include <cstring>

namespace props {

// Format ids as they lie in the stream: the public header holds the one table of them.
const uint8_t kFmtidSummary[16] = OLEPROP_FMTID_SUMMARY;
// The header's extern declarations give these const arrays external linkage. Without them a const
// at namespace scope would be local to this file, so the include must stay ahead of the
// definitions.
const uint8_t kFmtidDocSummary[16] = OLEPROP_FMTID_DOC_SUMMARY;
// Neither lookup below compares against this id, so in a user-defined section only the ids of
// kEvery have a well-known name.
const uint8_t kFmtidUserDefined[16] = OLEPROP_FMTID_USER_DEFINED;

namespace {

struct Known {
  uint32_t id;
  const char *name;
};

// Starts at 2 because ids 0 and 1 are answered from kEvery before this table is tried.
const Known kSummary[] = {
    {2, "title"},
    {3, "subject"},
    {4, "author"},
    {5, "keywords"},
    {6, "comments"},
    {7, "template"},
    {8, "last_saved_by"},
    {9, "revision_number"},
    {10, "total_edit_time"},
    {11, "last_printed"},
    {12, "create_time"},
    {13, "last_saved_time"},
    {14, "num_pages"},
    {15, "num_words"},
    {16, "num_chars"},
    {17, "thumbnail"},
    {18, "creating_application"},
    {19, "security"},
};

// The ids have gaps: 18 and 25 are not listed, so looking either up gives null.
const Known kDocSummary[] = {
    {2, "category"},
    {3, "presentation_target"},
    {4, "bytes"},
    {5, "lines"},
    {6, "paragraphs"},
    {7, "slides"},
    {8, "notes"},
    {9, "hidden_slides"},
    {10, "mm_clips"},
    {11, "scale_crop"},
    {12, "heading_pairs"},
    {13, "titles_of_parts"},
    {14, "manager"},
    {15, "company"},
    {16, "links_dirty"},
    {17, "chars_with_spaces"},
    {19, "shared_document"},
    {20, "link_base"},
    {21, "hyperlinks"},
    {22, "hyperlinks_changed"},
    {23, "version"},
    {24, "dig_sig"},
    {26, "content_type"},
    {27, "content_status"},
    {28, "language"},
    {29, "doc_version"},
};

// Ids with one meaning in every section.
const Known kEvery[] = {
    {kPidDictionary, "dictionary"},
    {kPidCodePage, "codepage"},
    {kPidLocale, "locale"},
    {kPidBehavior, "behavior"},
};

template <size_t N> const char *nameIn(const Known (&table)[N], uint32_t id) {
  for (const Known &known : table)
    if (known.id == id)
      return known.name;
  return nullptr;
}

// The match is exact, case included, and *id is written only on a hit.
template <size_t N> bool idIn(const Known (&table)[N], const std::string &name, uint32_t *id) {
  for (const Known &known : table)
    if (name == known.name) {
      *id = known.id;
      return true;
    }
  return false;
}

} // namespace

// kEvery goes first, so id 1 is "codepage" whatever the section, while id 2 is "title" under the
// summary id, "category" under the document summary id and null under others. fmtid must point at
// 16 readable bytes. The result is a string literal, which the caller must not free.
const char *wellKnownName(const uint8_t *fmtid, uint32_t id) {
  const char *every = nameIn(kEvery, id);
  if (every != nullptr)
    return every;
  if (std::memcmp(fmtid, kFmtidSummary, 16) == 0)
    return nameIn(kSummary, id);
  if (std::memcmp(fmtid, kFmtidDocSummary, 16) == 0)
    return nameIn(kDocSummary, id);
  return nullptr;
}

// Tries the tables in the same order as wellKnownName, so the two agree: "category" gives 2 in a
// document summary section and false in a summary one.
bool wellKnownId(const uint8_t *fmtid, const std::string &name, uint32_t *id) {
  if (idIn(kEvery, name, id))
    return true;
  if (std::memcmp(fmtid, kFmtidSummary, 16) == 0)
    return idIn(kSummary, name, id);
  if (std::memcmp(fmtid, kFmtidDocSummary, 16) == 0)
    return idIn(kDocSummary, name, id);
  return false;
}

} // namespace props
