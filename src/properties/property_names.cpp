// The well-known format ids and property names of the summary and document summary sets.
#include "properties/property_set.h"

#include <cstring>

namespace props {

// Format ids as they lie in the stream (the first three fields little-endian).
// {F29F85E0-4FF9-1068-AB91-08002B27B3D9}
const uint8_t kFmtidSummary[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                                   0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};
// {D5CDD502-2E9C-101B-9397-08002B2CF9AE}
const uint8_t kFmtidDocSummary[16] = {0x02, 0xD5, 0xCD, 0xD5, 0x9C, 0x2E, 0x1B, 0x10,
                                      0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE};
// {D5CDD505-2E9C-101B-9397-08002B2CF9AE}
const uint8_t kFmtidUserDefined[16] = {0x05, 0xD5, 0xCD, 0xD5, 0x9C, 0x2E, 0x1B, 0x10,
                                       0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE};

namespace {

struct Known {
  uint32_t id;
  const char *name;
};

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

template <size_t N> bool idIn(const Known (&table)[N], const std::string &name, uint32_t *id) {
  for (const Known &known : table)
    if (name == known.name) {
      *id = known.id;
      return true;
    }
  return false;
}

} // namespace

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
