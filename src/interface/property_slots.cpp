// Property set slots: a stream's bytes through the reader, decoded by src/properties, and handed
// out as one block of records; and changes given as records, encoded back into a stream.
#include "interface/property_slots.h"

#include "properties/property_set.h"
#include "reader/stream_handles.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// Moves property sets between streams and flat lists of OLEProperty records. On the way out, bytes
// are decoded into a PropertySet, flattened into Record objects and packed into one block from the
// host's allocator. On the way in, the host's records become a list of changes that encodeChanges
// applies to the old bytes. A record's place in the list carries meaning: the elements of a vector
// directly follow the record that owns them. Heap exhaustion is caught before it reaches the host
// and returned as OLEERR_NOMEMORY.
static_assert(offsetof(OLEProperty, integer) % 8 == 0,
              "OLEProperty keeps its 64-bit fields aligned");

namespace {

// One record before packing: strings and bytes still in their own containers.
struct Record {
  // The pointers in head stay null until pack, since the strings have no final address before the
  // block exists.
  OLEProperty head{};
  std::string name;
  // Tells an absent name from an empty one: pack writes a null pointer for the first and a pointer
  // to "" for the second. hasText does the same for text.
  bool hasName = false;
  std::string text;
  bool hasText = false;
  std::vector<uint8_t> bytes;
};

// Copies the parts that whole values and vector elements share. The caller sets kind, section, id
// and offset beforehand.
void fillValue(const props::Value &value, Record *record) {
  OLEProperty &head = record->head;
  head.type = value.type;
  head.integer = value.integer;
  head.real = value.real;
  head.format = value.format;
  head.count = static_cast<uint32_t>(value.elements.size());
  record->bytes = value.raw;
  const uint32_t base = value.type & props::kTypeMask;
  // Only single values of these types carry text. A vector of strings has its strings in the
  // element records, so its own record gets none.
  const bool text =
      (value.type & props::kVector) == 0 &&
      (base == props::kLpstr || base == props::kBstr || base == props::kLpwstr ||
       base == props::kStream || base == props::kStorage || base == props::kStreamedObject ||
       base == props::kStoredObject || base == props::kVersionedStream);
  if (text) {
    record->text = value.text;
    record->hasText = true;
  }
  if (value.lossy)
    head.flags |= OLEPROP_LOSSY;
}

// Emits records in a fixed order: the set, then for each section its header, its dictionary with
// the names, and each property followed by its elements.
void flatten(const props::PropertySet &set, std::vector<Record> *records) {
  Record top;
  top.head.kind = OLEPROP_SET;
  // The set record belongs to no section, and 0 would mean the first one.
  top.head.section = -1;
  top.head.id = set.systemId;
  // Two 16-bit values share the field, byte order in the low half: byteOrder 0xFFFE with version 1
  // gives 0x0001FFFE.
  top.head.type = static_cast<uint32_t>(set.byteOrder) | static_cast<uint32_t>(set.version) << 16;
  std::memcpy(top.head.fmtid, set.clsid, 16);
  top.head.count = static_cast<uint32_t>(set.sections.size());
  records->push_back(std::move(top));
  for (size_t s = 0; s < set.sections.size(); ++s) {
    const props::Section &section = set.sections[s];
    Record head;
    head.head.kind = section.damaged ? OLEPROP_DAMAGED : OLEPROP_SECTION;
    head.head.section = static_cast<int32_t>(s);
    // A damaged section and a damaged property share one kind. This id marks the section, as a
    // property record carries the property's own id.
    head.head.id = section.damaged ? 0xFFFFFFFFu : 0;
    std::memcpy(head.head.fmtid, section.fmtid, 16);
    head.head.codePage = section.codePage;
    head.head.offset = section.offset;
    // The dictionary counts as one more property, so three properties and a dictionary give 4.
    // Element records are not included.
    head.head.count =
        static_cast<uint32_t>(section.properties.size() + (section.hasDictionary ? 1 : 0));
    // A section that could be read may still have a problem to report, so text can be set on an
    // undamaged section too.
    if (section.damaged || !section.problem.empty()) {
      head.text = section.problem;
      head.hasText = true;
    }
    records->push_back(std::move(head));
    if (section.damaged)
      continue;
    // Starts a record that already names its section. Offsets inside a section are relative to it
    // and become offsets in the stream here: a property at 32 in a section at 48 is reported at
    // 80.
    const auto begin = [&](int32_t kind, uint32_t id, uint32_t offset) {
      Record record;
      record.head.kind = kind;
      record.head.section = static_cast<int32_t>(s);
      record.head.id = id;
      std::memcpy(record.head.fmtid, section.fmtid, 16);
      record.head.codePage = section.codePage;
      record.head.offset = section.offset + offset;
      return record;
    };
    if (section.hasDictionary) {
      // The dictionary as a value of no type whose elements are its names (integer: the id).
      Record dictionary = begin(OLEPROP_VALUE, props::kPidDictionary, section.dictionaryOffset);
      dictionary.name = "dictionary";
      dictionary.hasName = true;
      dictionary.head.count = static_cast<uint32_t>(section.dictionary.size());
      records->push_back(std::move(dictionary));
      for (size_t i = 0; i < section.dictionary.size(); ++i) {
        const props::DictionaryEntry &entry = section.dictionary[i];
        Record element = begin(OLEPROP_ELEMENT, props::kPidDictionary, entry.offset);
        element.head.type = props::kLpstr;
        // In an element record count is the position within its owner, not a number of elements.
        element.head.count = static_cast<uint32_t>(i);
        element.head.integer = entry.id;
        element.text = entry.name;
        element.hasText = true;
        if (entry.lossy)
          element.head.flags |= OLEPROP_LOSSY;
        records->push_back(std::move(element));
      }
    }
    for (const props::Property &property : section.properties) {
      Record record =
          begin(property.damaged ? OLEPROP_DAMAGED : OLEPROP_VALUE, property.id, property.offset);
      if (!property.name.empty()) {
        record.name = property.name;
        record.hasName = true;
      }
      // A damaged property keeps its type and gets the problem as text; its value and elements are
      // left out.
      if (property.damaged) {
        record.head.type = property.value.type;
        record.text = property.problem;
        record.hasText = true;
        records->push_back(std::move(record));
        continue;
      }
      fillValue(property.value, &record);
      records->push_back(std::move(record));
      for (size_t i = 0; i < property.value.elements.size(); ++i) {
        Record element = begin(OLEPROP_ELEMENT, property.id, property.offset);
        fillValue(property.value.elements[i], &element);
        // Must follow fillValue, which has just stored the element's own number of elements in
        // count.
        element.head.count = static_cast<uint32_t>(i);
        records->push_back(std::move(element));
      }
    }
  }
}

// One block: the records, then every string and byte run they point at.
int32_t pack(const std::vector<Record> &records, OLEAllocator *allocator, OLEProperty **list,
             int32_t *count) {
  // Summed in 64 bits so that the limit below sees the true total. Each string takes one byte more
  // for its terminator, and the sum must match what the second loop writes, as that loop does no
  // bounds check.
  uint64_t total = sizeof(OLEProperty) * static_cast<uint64_t>(records.size());
  for (const Record &record : records)
    total += (record.hasName ? record.name.size() + 1 : 0) +
             (record.hasText ? record.text.size() + 1 : 0) + record.bytes.size();
  // Keeps the total within the allocator's 32-bit size and the number of records within the
  // int32_t count.
  if (total > 0xFFFFFFF0u || records.size() > 0x7FFFFFFF)
    return OLEERR_NOMEMORY;
  auto *block = static_cast<uint8_t *>(allocator->alloc(allocator, static_cast<uint32_t>(total)));
  if (block == nullptr)
    return OLEERR_NOMEMORY;
  auto *out = reinterpret_cast<OLEProperty *>(block);
  // Strings and bytes start right after the last record and follow one another without padding, as
  // neither needs alignment. All pointers lead into this same block, so they live exactly as long
  // as it does.
  uint8_t *data = block + sizeof(OLEProperty) * records.size();
  for (size_t i = 0; i < records.size(); ++i) {
    const Record &record = records[i];
    OLEProperty head = record.head;
    const auto place = [&](const std::string &text) {
      const char *at = reinterpret_cast<const char *>(data);
      // Copies the whole string with its terminator. Where the text itself contains a zero, a host
      // that reads up to the first zero sees only the part before it.
      std::memcpy(data, text.c_str(), text.size() + 1);
      data += text.size() + 1;
      return at;
    };
    head.name = record.hasName ? place(record.name) : nullptr;
    head.text = record.hasText ? place(record.text) : nullptr;
    head.byteCount = static_cast<uint32_t>(record.bytes.size());
    head.bytes = nullptr;
    if (!record.bytes.empty()) {
      std::memcpy(data, record.bytes.data(), record.bytes.size());
      head.bytes = data;
      data += record.bytes.size();
    }
    std::memcpy(&out[i], &head, sizeof head);
  }
  *list = out;
  *count = static_cast<int32_t>(records.size());
  return 0;
}

// Shared end of the parse and read slots. Oversized input and input that does not decode give the
// same result, and list and count are written only on success.
int32_t decodeAndPack(const uint8_t *bytes, size_t size, OLEAllocator *allocator,
                      OLEProperty **list, int32_t *count) {
  try {
    props::PropertySet set;
    std::string why;
    if (size > props::kMaxStreamBytes || !props::decodeSet(bytes, size, &set, &why))
      return OLEERR_NOTPROPSET;
    std::vector<Record> records;
    flatten(set, &records);
    return pack(records, allocator, list, count);
  } catch (const std::bad_alloc &) {
    return OLEERR_NOMEMORY;
  }
}

// Reads one value starting at changes[*at] and, for a vector, the elements behind it. On success
// *at rests on the last record used, so the caller's loop increment moves to the next change.
bool takeValue(const OLEProperty *changes, int32_t count, int32_t *at, props::Value *value) {
  const OLEProperty &head = changes[*at];
  value->type = head.type;
  value->integer = head.integer;
  value->real = head.real;
  value->format = head.format;
  if (head.text != nullptr)
    value->text = head.text;
  if (head.byteCount > 0) {
    if (head.bytes == nullptr)
      return false;
    value->raw.assign(head.bytes, head.bytes + head.byteCount);
  }
  if ((head.type & props::kVector) == 0)
    return true;
  // Checks the claimed count against the records that remain, before any is touched. With count 5
  // and *at 2 two records follow, so a vector that claims three is refused.
  if (head.count > static_cast<uint32_t>(count - *at - 1))
    return false;
  for (uint32_t i = 0; i < head.count; ++i) {
    ++*at;
    const OLEProperty &element = changes[*at];
    if (element.kind != OLEPROP_ELEMENT)
      return false;
    props::Value item;
    // In a vector of variants each element brings its own type. In any other vector the type comes
    // from the head and the element's type field is ignored.
    item.type = (head.type & props::kTypeMask) == props::kVariant ? element.type
                                                                  : head.type & props::kTypeMask;
    item.integer = element.integer;
    item.real = element.real;
    if (element.text != nullptr)
      item.text = element.text;
    if (element.byteCount > 0) {
      if (element.bytes == nullptr)
        return false;
      item.raw.assign(element.bytes, element.bytes + element.byteCount);
    }
    value->elements.push_back(std::move(item));
  }
  return true;
}

// One change may use several records: a value with two elements at index 0 leaves i at 2, and the
// next change is read from index 3. The first record that makes no sense fails the whole call.
bool readChanges(const OLEProperty *changes, int32_t count, std::vector<props::Change> *out) {
  for (int32_t i = 0; i < count; ++i) {
    const OLEProperty &head = changes[i];
    props::Change change;
    std::memcpy(change.fmtid, head.fmtid, 16);
    change.id = head.id;
    if (head.name != nullptr)
      change.name = head.name;
    switch (head.kind) {
    case OLEPROP_VALUE:
      change.kind = props::Change::kSetValue;
      change.codePage = head.codePage;
      change.keepType = (head.flags & OLEPROP_KEEP_TYPE) != 0;
      if (!takeValue(changes, count, &i, &change.value))
        return false;
      break;
    case OLEPROP_REMOVE:
      change.kind = props::Change::kRemove;
      break;
    case OLEPROP_REMOVE_SECTION:
      change.kind = props::Change::kRemoveSection;
      break;
    case OLEPROP_CLASS_ID:
      change.kind = props::Change::kSetClsid;
      // For this kind the record's fmtid field holds the new class id, which is passed on as the
      // value's raw bytes.
      change.value.raw.assign(head.fmtid, head.fmtid + 16);
      break;
    // An element record that no vector claimed ends up here as well, so stray elements are
    // refused, not skipped.
    default:
      return false;
    }
    out->push_back(std::move(change));
  }
  return true;
}

} // namespace

// A null pointer is accepted only together with size 0.
int32_t OLE_CALL iOLEextParseProperties(const uint8_t *bytes, int32_t size, OLEAllocator *allocator,
                                        OLEProperty **list, int32_t *count) {
  if ((bytes == nullptr && size != 0) || size < 0 || allocator == nullptr || list == nullptr ||
      count == nullptr)
    return OLEERR_BADARG;
  return decodeAndPack(bytes, static_cast<size_t>(size), allocator, list, count);
}

int32_t OLE_CALL iOLEextReadProperties(OLEDocument *document, int32_t index,
                                       OLEAllocator *allocator, OLEProperty **list,
                                       int32_t *count) {
  if (document == nullptr || allocator == nullptr || list == nullptr || count == nullptr)
    return OLEERR_BADARG;
  // A handle of its own: the host's open stream stays as it was, and contexts of any size work.
  OLEStream64 *stream = nullptr;
  const int32_t opened = streamHandleOpen(document, index, &stream);
  // An index that leads to no stream is reported as a bad argument; other failures keep their own
  // code.
  if (opened != 0)
    return opened == OLEERR_NOTFOUND ? int32_t{OLEERR_BADARG} : opened;
  try {
    const int64_t size = streamHandleSize(stream);
    // The size limit is applied before any byte is read. A negative size counts as corruption, one
    // that is too large as no property set.
    if (size < 0 || static_cast<uint64_t>(size) > props::kMaxStreamBytes) {
      streamHandleClose(stream);
      return size < 0 ? int32_t{OLEERR_CORRUPT} : int32_t{OLEERR_NOTPROPSET};
    }
    std::vector<uint8_t> bytes;
    // Read in pieces: a size that the chain does not back allocates no more than was read.
    uint8_t piece[16384];
    bool failed = false;
    while (bytes.size() < static_cast<uint64_t>(size)) {
      const int64_t n = streamHandleRead(stream, piece, sizeof piece);
      // Zero means the stream ended early. It is not marked as failed here, but the length check
      // after the loop reports it as corrupt.
      if (n <= 0) {
        failed = n < 0;
        break;
      }
      bytes.insert(bytes.end(), piece, piece + n);
    }
    // The handle is closed once on every path. decodeAndPack turns its own bad_alloc into a
    // result, so the handler below, which closes too, is not entered after this close.
    streamHandleClose(stream);
    if (failed || bytes.size() < static_cast<uint64_t>(size))
      return OLEERR_CORRUPT;
    return decodeAndPack(bytes.data(), bytes.size(), allocator, list, count);
  } catch (const std::bad_alloc &) {
    streamHandleClose(stream);
    return OLEERR_NOMEMORY;
  }
}

// Encodes the changes against the old set into a new block from the host's allocator. The old
// bytes are left untouched, and out and outSize are set only on success.
int32_t OLE_CALL iOLEextWriteProperties(const uint8_t *old, int32_t size,
                                        const OLEProperty *changes, int32_t count,
                                        OLEAllocator *allocator, uint8_t **out, int32_t *outSize) {
  if ((old == nullptr && size != 0) || size < 0 || (changes == nullptr && count != 0) ||
      count < 0 || allocator == nullptr || out == nullptr || outSize == nullptr)
    return OLEERR_BADARG;
  try {
    std::vector<props::Change> list;
    if (!readChanges(changes, count, &list))
      return OLEERR_BADARG;
    std::vector<uint8_t> bytes;
    std::string why;
    // Size 0 means there is no old set, and the encoder gets a null pointer whatever the host
    // passed.
    const props::EncodeResult result = props::encodeChanges(
        size == 0 ? nullptr : old, static_cast<size_t>(size), list, &bytes, &why);
    // The encoder has one code for both cases, so the old bytes are decoded again to tell them
    // apart.
    if (result == props::EncodeResult::kCorrupt) {
      // Bytes that hold no set at all, or a set with a section that does not read.
      props::PropertySet set;
      std::string reason;
      return props::decodeSet(old, static_cast<size_t>(size), &set, &reason)
                 ? int32_t{OLEERR_CORRUPT}
                 : int32_t{OLEERR_NOTPROPSET};
    }
    if (result == props::EncodeResult::kNotInCodePage)
      return OLEERR_NOTINCODEPAGE;
    if (result != props::EncodeResult::kOk)
      return OLEERR_BADARG;
    auto *block =
        static_cast<uint8_t *>(allocator->alloc(allocator, static_cast<uint32_t>(bytes.size())));
    if (block == nullptr)
      return OLEERR_NOMEMORY;
    std::memcpy(block, bytes.data(), bytes.size());
    *out = block;
    *outSize = static_cast<int32_t>(bytes.size());
    return 0;
  } catch (const std::bad_alloc &) {
    return OLEERR_NOMEMORY;
  }
}
