// Property set streams from any bytes: the list the slot hands out, and a rewrite of it.
#include "drivers.h"

#include "lmolefio_ext.h"
#include "properties/property_set.h"
#include "support/counting_allocator.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace olefuzz {
namespace {

// Parses one input twice, through the interface slot and through props::decodeSet, and requires
// both to agree on whether it is a property set. The slot's list is checked for pointers and
// record order while its block is still live, then released. A set that decodes is next rewritten
// with one added or replaced value, decoded again and compared property by property with the first
// decoding. The result is an empty string or the first failure.
constexpr size_t kAllocatorLimit = 256u << 20;

// Every pointer of the list lies in its block, and every string ends inside it.
std::string checkList(const OLEProperty *list, int32_t count, size_t blockSize) {
  const uint8_t *begin = reinterpret_cast<const uint8_t *>(list);
  const uint8_t *end = begin + blockSize;
  // Comparing n with the bytes left avoids forming at + n, which could run past the block; a
  // length of 0 at the very end is accepted.
  const auto inside = [&](const void *p, size_t n) {
    const uint8_t *at = static_cast<const uint8_t *>(p);
    return at >= begin && at <= end && static_cast<size_t>(end - at) >= n;
  };
  // The inside test must come first: it makes the length given to memchr at least 1 and keeps the
  // search within the block.
  const auto ended = [&](const char *s) {
    return inside(s, 1) &&
           std::memchr(s, 0, static_cast<size_t>(end - reinterpret_cast<const uint8_t *>(s))) !=
               nullptr;
  };
  if (count < 1 || list[0].kind != OLEPROP_SET)
    return "the list does not start with the set's header";
  // Counts the element records still owed to the last value. A value with count 2 sets it to 2,
  // the next two records must be elements and bring it to 0, and a third element is refused.
  int32_t pendingElements = 0;
  for (int32_t i = 0; i < count; ++i) {
    const OLEProperty &p = list[i];
    if (p.kind < OLEPROP_SET || p.kind > OLEPROP_DAMAGED)
      return "record " + std::to_string(i) + " of an unknown kind";
    if ((p.kind == OLEPROP_ELEMENT) != (pendingElements > 0))
      return "record " + std::to_string(i) + ": elements do not follow their vector";
    if (p.kind == OLEPROP_ELEMENT)
      --pendingElements;
    if (p.kind == OLEPROP_VALUE)
      pendingElements = static_cast<int32_t>(p.count);
    if ((p.name != nullptr && !ended(p.name)) || (p.text != nullptr && !ended(p.text)))
      return "record " + std::to_string(i) + ": a string outside the block";
    if ((p.byteCount > 0) != (p.bytes != nullptr) ||
        (p.bytes != nullptr && !inside(p.bytes, p.byteCount)))
      return "record " + std::to_string(i) + ": bytes outside the block";
  }
  // Inside the loop a shortfall shows only when another record follows, so a list that ends too
  // soon is caught here.
  if (pendingElements != 0)
    return "a vector's elements are missing at the end";
  return "";
}

// The bytes of a value the rewrite left alone: the same, but that a value of a type of unknown
// length, which runs up to the next property, may gain the padding that aligns the next one.
bool sameStored(const std::vector<uint8_t> &before, const std::vector<uint8_t> &after) {
  // The first size test keeps the subtraction from wrapping and std::equal from reading past the
  // end of after. Five bytes may grow to eight if the three new ones are 0; nine are refused.
  if (after.size() < before.size() || after.size() - before.size() > 3 ||
      !std::equal(before.begin(), before.end(), after.begin()))
    return false;
  for (size_t i = before.size(); i < after.size(); ++i)
    if (after[i] != 0)
      return false;
  return true;
}

} // namespace

std::string exerciseProps(const uint8_t *data, size_t size) {
  olet::CountingAllocator heap;
  heap.setLimitBytes(kAllocatorLimit);
  OLEExtInterface ext{};
  GetOLEExtInterface(&ext, sizeof ext);
  OLEProperty *list = nullptr;
  int32_t count = 0;
  const int32_t status =
      ext.iOLEextParseProperties(data, static_cast<int32_t>(size), heap, &list, &count);
  std::string failure;
  props::PropertySet set;
  std::string why;
  const bool isSet = props::decodeSet(data, size, &set, &why);
  if (status != 0 && status != OLEERR_NOTPROPSET && status != OLEERR_NOMEMORY)
    return "parse gave " + std::to_string(status);
  // Running out of memory says nothing about the bytes, so it is left out of the comparison.
  if ((status == 0) != isSet && status != OLEERR_NOMEMORY)
    return "the slot and the decoder disagree on whether this is a property set";
  if (status == 0) {
    // liveBytes stands for the size of the list's block, which holds only while the list is the
    // one allocation out; so the check comes before the release and before any other use of this
    // heap.
    failure = checkList(list, count, heap.liveBytes());
    heap.release(list);
    if (!failure.empty())
      return failure;
  }
  if (!isSet)
    return heap.allReturned() ? "" : "a block was not given back";

  // A change to one property of the first section keeps every other one's bytes.
  bool damagedSection = false;
  // Damage in any section counts, not just in the first one that the change names, because the
  // rewrite must refuse the whole set.
  for (const props::Section &s : set.sections)
    damagedSection = damagedSection || s.damaged;
  props::Change change;
  change.kind = props::Change::kSetValue;
  if (!set.sections.empty())
    std::memcpy(change.fmtid, set.sections[0].fmtid, 16);
  // The input may already hold this id; the comparison at the end therefore skips it.
  change.id = 0x7FFFFFF0;
  change.value.type = props::kLpstr;
  change.value.text = "fuzz";
  std::vector<uint8_t> out;
  const props::EncodeResult result = props::encodeChanges(data, size, {change}, &out, &why);
  if (damagedSection != (result == props::EncodeResult::kCorrupt))
    return "a rewrite " + std::string(damagedSection ? "accepted" : "refused") +
           " a set with a damaged section";
  if (result == props::EncodeResult::kOk) {
    props::PropertySet again;
    if (!props::decodeSet(out.data(), out.size(), &again, &why))
      return "the rewritten set does not decode: " + why;
    // A set without sections must gain exactly one to hold the new value; otherwise the number
    // stays as it was.
    if (again.sections.size() != (set.sections.empty() ? 1 : set.sections.size()))
      return "the rewrite changed the number of sections";
    const props::Section &before = set.sections.empty() ? again.sections[0] : set.sections[0];
    const props::Section &after = again.sections[0];
    bool found = false;
    // If the id occurs more than once, the last occurrence decides.
    for (const props::Property &p : after.properties)
      if (p.id == change.id)
        found = !p.damaged && p.value.text == "fuzz";
    if (!found)
      return "the value set does not read back";
    // An id that occurs twice in the old section cannot be paired with one property of the new
    // one, so such ids are not compared.
    const auto unique = [](const props::Section &s, uint32_t id) {
      size_t n = 0;
      for (const props::Property &p : s.properties)
        n += p.id == id ? 1 : 0;
      return n == 1;
    };
    for (const props::Property &p : before.properties) {
      if (p.damaged || p.id == change.id || set.sections.empty() || !unique(before, p.id))
        continue;
      for (const props::Property &q : after.properties)
        if (q.id == p.id && !q.damaged && !sameStored(p.value.raw, q.value.raw))
          return "property " + std::to_string(p.id) + " changed in a rewrite that left it alone";
    }
  }
  return heap.allReturned() ? "" : "a block was not given back";
}

} // namespace olefuzz
