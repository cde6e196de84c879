// Property sets: the extended table's parser and writer over bytes, the stream read through File.
#include "state.h"

#include <climits>
#include <cstring>

namespace lmolefio {

using detail::failWith;
using detail::tables;
using detail::throwIf;

namespace {

// One test serves both directions: parse_properties and write_properties each ask it before
// calling through the table, and answer errc::bad_state when it fails.
bool haveSlots() {
  return OLE_EXT_HAS_SLOT(tables().extFilled, iOLEextWriteProperties);
}

// Meant for a nonzero status, since the callers test for 0 first. A status without a case of its
// own comes out as bad_argument, so a new library code needs a case here to be told apart.
std::error_code propError(int32_t status) {
  switch (status) {
  case OLEERR_NOMEMORY:
    return errc::no_memory;
  case OLEERR_NOTPROPSET:
    return errc::not_property_set;
  case OLEERR_CORRUPT:
    return errc::corrupt;
  case OLEERR_NOTINCODEPAGE:
    return errc::not_in_code_page;
  default:
    return errc::bad_argument;
  }
}

// Copies strings and bytes out of the record, so the Property stays valid once the library's list
// is freed.
Property fromRecord(const OLEProperty &r) {
  Property p;
  p.kind = static_cast<OLEPropKind>(r.kind);
  p.section = r.section;
  p.id = r.id;
  p.type = r.type;
  std::memcpy(p.fmtid.data(), r.fmtid, p.fmtid.size());
  p.code_page = r.codePage;
  p.count = r.count;
  p.integer = r.integer;
  p.real = r.real;
  // A null name or text leaves the optional unset, which differs from an empty string; toRecord
  // turns unset back into null.
  if (r.name != nullptr)
    p.name = r.name;
  if (r.text != nullptr)
    p.text = r.text;
  if (r.bytes != nullptr && r.byteCount != 0)
    p.bytes.assign(r.bytes, r.bytes + r.byteCount);
  p.format = r.format;
  p.offset = r.offset;
  p.flags = r.flags;
  return p;
}

// A record pointing into p, which must outlive it.
OLEProperty toRecord(const Property &p) {
  // Zeroed first, so that a field not assigned below reaches the library as 0 or null.
  OLEProperty r{};
  r.kind = p.kind;
  r.section = p.section;
  r.id = p.id;
  r.type = p.type;
  std::memcpy(r.fmtid, p.fmtid.data(), sizeof r.fmtid);
  r.codePage = p.code_page;
  r.count = p.count;
  r.integer = p.integer;
  r.real = p.real;
  r.name = p.name ? p.name->c_str() : nullptr;
  r.text = p.text ? p.text->c_str() : nullptr;
  r.bytes = p.bytes.empty() ? nullptr : p.bytes.data();
  r.byteCount = static_cast<uint32_t>(p.bytes.size());
  r.format = p.format;
  r.offset = p.offset;
  r.flags = p.flags;
  return r;
}

} // namespace

std::vector<Property> parse_properties(const void *data, std::size_t size, std::error_code &ec) {
  ec.clear();
  if (!haveSlots())
    return failWith(ec, make_error_code(errc::bad_state), std::vector<Property>());
  // The library takes the size as int32_t: 2147483647 bytes still pass, one more is refused here
  // before the cast could turn it negative.
  if (size > static_cast<size_t>(INT32_MAX))
    return failWith(ec, make_error_code(errc::not_property_set), std::vector<Property>());
  if (data == nullptr && size != 0)
    return failWith(ec, make_error_code(errc::bad_argument), std::vector<Property>());
  // Null data with size 0 is accepted, as an empty vector's data() may be null; the parser then
  // gets this byte's address and a size of 0.
  static const uint8_t kNothing = 0;
  OLEAllocator heap;
  oleHostHeapAllocatorInit(&heap);
  OLEProperty *list = nullptr;
  int32_t count = 0;
  const int32_t status = tables().ext.iOLEextParseProperties(
      data != nullptr ? static_cast<const uint8_t *>(data) : &kNothing, static_cast<int32_t>(size),
      &heap, &list, &count);
  if (status != 0)
    return failWith(ec, propError(status), std::vector<Property>());
  std::vector<Property> out;
  out.reserve(static_cast<size_t>(count));
  // Copy before the free below: the records and what they point to belong to the library's
  // allocation.
  for (int32_t i = 0; i < count; ++i)
    out.push_back(fromRecord(list[i]));
  if (list != nullptr)
    heap.free(&heap, list);
  return out;
}

std::vector<Property> parse_properties(const void *data, std::size_t size) {
  std::error_code ec;
  std::vector<Property> out = parse_properties(data, size, ec);
  throwIf(ec);
  return out;
}

std::vector<std::uint8_t> write_properties(const void *old, std::size_t size,
                                           const std::vector<Property> &changes,
                                           std::error_code &ec) {
  ec.clear();
  if (!haveSlots())
    return failWith(ec, make_error_code(errc::bad_state), std::vector<std::uint8_t>());
  // Both counts are narrowed to int32_t for the call, so both are checked first.
  if (size > static_cast<size_t>(INT32_MAX) || changes.size() > static_cast<size_t>(INT32_MAX))
    return failWith(ec, make_error_code(errc::too_large), std::vector<std::uint8_t>());
  std::vector<OLEProperty> records;
  records.reserve(changes.size());
  // The loop must bind by reference: each record keeps pointers into its Property, and a copy made
  // per turn would be gone before the library reads them.
  for (const Property &p : changes)
    records.push_back(toRecord(p));
  OLEAllocator heap;
  oleHostHeapAllocatorInit(&heap);
  uint8_t *out = nullptr;
  int32_t outSize = 0;
  const int32_t status = tables().ext.iOLEextWriteProperties(
      static_cast<const uint8_t *>(old), static_cast<int32_t>(size),
      records.empty() ? nullptr : records.data(), static_cast<int32_t>(records.size()), &heap, &out,
      &outSize);
  if (status != 0)
    return failWith(ec, propError(status), std::vector<std::uint8_t>());
  // With a null out and an outSize of 0 this gives an empty vector.
  std::vector<std::uint8_t> bytes(out, out + outSize);
  if (out != nullptr)
    heap.free(&heap, out);
  return bytes;
}

std::vector<std::uint8_t> write_properties(const void *old, std::size_t size,
                                           const std::vector<Property> &changes) {
  std::error_code ec;
  std::vector<std::uint8_t> out = write_properties(old, size, changes, ec);
  throwIf(ec);
  return out;
}

std::vector<Property> File::properties(std::string_view path, std::error_code &ec) const {
  const std::vector<std::uint8_t> bytes = read_all(path, ec);
  // Checked before parsing because parse_properties clears ec on entry, which would lose the read
  // error.
  if (ec)
    return {};
  // The results hold their own copies, so bytes may end with this call.
  return parse_properties(bytes.data(), bytes.size(), ec);
}

std::vector<Property> File::properties(std::string_view path) const {
  std::error_code ec;
  std::vector<Property> out = properties(path, ec);
  // Unlike the forms over bytes, this one has a stream path to put in the exception.
  throwIf(ec, path);
  return out;
}

} // namespace lmolefio
