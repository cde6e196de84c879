// Decoding a property set stream: header, sections, dictionary, code page, typed values.
//
// Every field is read through one bounds-checked view of the stream; every count is held to what
// the bytes can hold before anything is made for it, and the values kept per stream are capped
// (kMaxValues). A property that does not read is kept as damaged and the next one is read.
#include "properties/code_page.h"
#include "properties/property_set.h"

#include <algorithm>
#include <cstring>

namespace props {

namespace {

// A bounds-checked little-endian view of some bytes.
struct View {
  const uint8_t *bytes;
  size_t size;
  bool has(size_t at, size_t n) const { return at <= size && size - at >= n; }
  uint16_t u16(size_t at) const { return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8)); }
  uint32_t u32(size_t at) const {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
  }
  uint64_t u64(size_t at) const { return u32(at) | static_cast<uint64_t>(u32(at + 4)) << 32; }
};

// at moved up to a multiple of four bytes from origin (where the property or dictionary
// starts, so that a value reads the same wherever it lies), at most to limit.
size_t padded(size_t at, size_t limit, size_t origin) {
  const size_t to = origin + ((at - origin + 3) & ~size_t{3});
  return to < limit ? to : limit;
}

// The bytes of a scalar type, or 0 for a type that is not one.
size_t scalarSize(uint32_t type) {
  switch (type) {
  case kI1:
  case kUi1:
    return 1;
  case kI2:
  case kUi2:
  case kBool:
    return 2;
  case kI4:
  case kUi4:
  case kInt:
  case kUint:
  case kR4:
  case kError:
    return 4;
  case kR8:
  case kCurrency:
  case kDate:
  case kI8:
  case kUi8:
  case kFiletime:
    return 8;
  case kClsid:
  case kDecimal:
    return 16;
  default:
    return 0;
  }
}

bool isStringType(uint32_t type) {
  return type == kLpstr || type == kBstr || type == kLpwstr;
}

struct Decoder {
  View section; // the bytes of one section
  uint32_t codePage;
  size_t origin;  // where the property being read starts
  size_t *budget; // values still allowed in this stream
  std::string why;

  bool take() {
    if (*budget == 0) {
      why = "more values than " + std::to_string(kMaxValues) + " in one stream";
      return false;
    }
    --*budget;
    return true;
  }

  bool fail(const char *message) {
    why = message;
    return false;
  }

  void scalar(uint32_t type, size_t at, Value *value) {
    value->raw.assign(section.bytes + at, section.bytes + at + scalarSize(type));
    switch (type) {
    case kI1:
      value->integer = static_cast<int8_t>(section.bytes[at]);
      break;
    case kUi1:
      value->integer = section.bytes[at];
      break;
    case kI2:
      value->integer = static_cast<int16_t>(section.u16(at));
      break;
    case kUi2:
      value->integer = section.u16(at);
      break;
    case kBool:
      value->integer = section.u16(at) != 0 ? 1 : 0;
      break;
    case kI4:
    case kInt:
      value->integer = static_cast<int32_t>(section.u32(at));
      break;
    case kUi4:
    case kUint:
    case kError:
      value->integer = section.u32(at);
      break;
    case kR4: {
      const uint32_t bits = section.u32(at);
      float f;
      std::memcpy(&f, &bits, sizeof f);
      value->real = f;
      break;
    }
    case kR8:
    case kDate: {
      const uint64_t bits = section.u64(at);
      std::memcpy(&value->real, &bits, sizeof value->real);
      break;
    }
    case kCurrency:
    case kI8:
    case kUi8:
    case kFiletime:
      value->integer = static_cast<int64_t>(section.u64(at));
      break;
    default: // class ids and decimals: their bytes only
      break;
    }
  }

  // Text of n stored bytes up to the first terminating 0 (a 0 unit for UTF-16 text).
  void text(const uint8_t *bytes, size_t n, bool wide, Value *value) {
    size_t length = 0;
    if (wide) {
      while (length + 1 < n && (bytes[length] != 0 || bytes[length + 1] != 0))
        length += 2;
      if (length + 1 >= n)
        length = n & ~size_t{1};
      value->lossy = !decodeUtf16(bytes, length, &value->text);
    } else {
      while (length < n && bytes[length] != 0)
        ++length;
      value->lossy = !decodeText(codePage, bytes, length, &value->text);
    }
  }

  // A code page string at at: its size, then its bytes (UTF-16 in a UTF-16 set). *end is past
  // its padding.
  bool codePageString(size_t at, Value *value, size_t *end, bool inVector = false) {
    if (!section.has(at, 4))
      return fail("string length past the section");
    const uint32_t n = section.u32(at);
    if (!section.has(at + 4, n))
      return fail("string past the section");
    value->raw.assign(section.bytes + at, section.bytes + at + 4 + n);
    text(section.bytes + at + 4, n, codePage == kCodePageUtf16, value);
    *end = padded(at + 4 + n, section.size, origin);
    // Office stores the 8-bit strings of vectors (the document summary's heading pairs and titles
    // of parts) without padding. Padding is zeros, while what follows such a string (the next
    // one's length, or a variant's type) starts with a byte that is not: a string whose would-be
    // padding is not all zero ends where its bytes do.
    if (inVector && codePage != kCodePageUtf16)
      for (size_t p = at + 4 + n; p < *end; ++p)
        if (section.bytes[p] != 0) {
          *end = at + 4 + n;
          break;
        }
    return true;
  }

  // A value of type at at (just past the type field); *end is past it and its padding. limit
  // bounds a value of a type whose length is not known: its raw bytes run up to there.
  bool value(uint32_t type, size_t at, size_t limit, bool inVector, Value *value, size_t *end) {
    value->type = type;
    if (!take())
      return false;
    if ((type & kVector) != 0 && !inVector)
      return vector(type, at, value, end);
    // The next property may start inside this one's type field: its bytes are then none.
    if (limit < at)
      limit = at;
    if ((type & ~kTypeMask) != 0 || type == kVariant) {
      if (inVector)
        return fail("a vector element of a type whose length is not known");
      value->raw.assign(section.bytes + at, section.bytes + limit);
      *end = limit;
      return true;
    }
    const size_t fixed = scalarSize(type);
    if (fixed != 0) {
      if (!section.has(at, fixed))
        return fail("value past the section");
      scalar(type, at, value);
      *end = inVector ? at + fixed : padded(at + fixed, section.size, origin);
      return true;
    }
    switch (type) {
    case kEmpty:
    case kNull:
      *end = at;
      return true;
    case kLpstr:
    case kBstr:
    case kStream:
    case kStorage:
    case kStreamedObject:
    case kStoredObject:
      return codePageString(at, value, end, inVector);
    case kVersionedStream:
      if (!section.has(at, 16))
        return fail("value past the section");
      if (!codePageString(at + 16, value, end))
        return false;
      value->raw.insert(value->raw.begin(), section.bytes + at, section.bytes + at + 16);
      return true;
    case kLpwstr: {
      if (!section.has(at, 4))
        return fail("string length past the section");
      const uint32_t units = section.u32(at);
      if (units > section.size / 2 || !section.has(at + 4, size_t{units} * 2))
        return fail("string past the section");
      value->raw.assign(section.bytes + at, section.bytes + at + 4 + size_t{units} * 2);
      text(section.bytes + at + 4, size_t{units} * 2, true, value);
      *end = padded(at + 4 + size_t{units} * 2, section.size, origin);
      return true;
    }
    case kBlob:
    case kBlobObject:
    case kClipboard: {
      if (!section.has(at, 4))
        return fail("length past the section");
      const uint32_t n = section.u32(at);
      if (!section.has(at + 4, n))
        return fail("data past the section");
      value->raw.assign(section.bytes + at + 4, section.bytes + at + 4 + n);
      if (type == kClipboard && n >= 4) {
        value->integer = static_cast<int32_t>(section.u32(at + 4));
        if ((value->integer == -1 || value->integer == -2) && n >= 8)
          value->format = section.u32(at + 8);
      }
      *end = padded(at + 4 + n, section.size, origin);
      return true;
    }
    default:
      if (inVector)
        return fail("a vector element of a type whose length is not known");
      value->raw.assign(section.bytes + at, section.bytes + limit);
      *end = limit;
      return true;
    }
  }

  bool vector(uint32_t type, size_t at, Value *value, size_t *end) {
    const uint32_t element = type & kTypeMask;
    if (!section.has(at, 4))
      return fail("vector length past the section");
    const uint32_t count = section.u32(at);
    // The fewest bytes one element takes: a count against what the section can hold.
    size_t least = scalarSize(element);
    if (least == 0) {
      if (!isStringType(element) && element != kVariant && element != kClipboard &&
          element != kBlob && element != kBlobObject)
        return fail("a vector of a type that has no length");
      least = 4;
    }
    if (count > (section.size - at - 4) / least)
      return fail("vector count past the section");
    if (count > *budget)
      return fail("more vector elements than one stream may hold");
    value->elements.reserve(count);
    size_t p = at + 4;
    for (uint32_t i = 0; i < count; ++i) {
      Value item;
      size_t next = p;
      if (element == kVariant) {
        if (!section.has(p, 4))
          return fail("vector element past the section");
        const uint32_t inner = section.u16(p);
        if ((inner & kVector) != 0 || inner == kVariant)
          return fail("a vector inside a vector");
        if (!this->value(inner, p + 4, section.size, true, &item, &next))
          return false;
        // As with strings above: the padding after an element is zeros, or is not there.
        const size_t to = padded(next, section.size, origin);
        bool zeros = true;
        for (size_t z = next; z < to; ++z)
          zeros = zeros && section.bytes[z] == 0;
        if (zeros)
          next = to;
      } else if (!this->value(element, p, section.size, true, &item, &next)) {
        return false;
      }
      value->elements.push_back(std::move(item));
      p = next;
    }
    value->raw.assign(section.bytes + at, section.bytes + p);
    *end = padded(p, section.size, origin);
    return true;
  }
};

// The dictionary at offset of a section: count, then id, length and name for each entry.
bool decodeDictionary(const View &section, size_t offset, uint32_t codePage, Section *out,
                      size_t *end, std::string *why) {
  if (!section.has(offset, 4)) {
    *why = "dictionary past the section";
    return false;
  }
  const uint32_t count = section.u32(offset);
  if (count > (section.size - offset - 4) / 8) {
    *why = "dictionary count past the section";
    return false;
  }
  const bool wide = codePage == kCodePageUtf16;
  size_t at = offset + 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (!section.has(at, 8)) {
      *why = "dictionary entry past the section";
      return false;
    }
    DictionaryEntry entry;
    entry.offset = static_cast<uint32_t>(at);
    entry.id = section.u32(at);
    const uint32_t length = section.u32(at + 4);
    const size_t bytes = wide ? size_t{length} * 2 : length;
    if (length > section.size || !section.has(at + 8, bytes)) {
      *why = "dictionary name past the section";
      return false;
    }
    const uint8_t *name = section.bytes + at + 8;
    size_t n = 0;
    if (wide) {
      while (n + 1 < bytes && (name[n] != 0 || name[n + 1] != 0))
        n += 2;
      entry.lossy = !decodeUtf16(name, n, &entry.name);
    } else {
      while (n < bytes && name[n] != 0)
        ++n;
      entry.lossy = !decodeText(codePage, name, n, &entry.name);
    }
    at += 8 + bytes;
    if (wide)
      at = padded(at, section.size, offset);
    entry.end = static_cast<uint32_t>(at);
    out->dictionary.push_back(std::move(entry));
  }
  *end = padded(at, section.size, offset);
  return true;
}

void decodeSection(const View &stream, uint32_t fallbackCodePage, Section *out, size_t *budget) {
  out->textCodePage = fallbackCodePage;
  if (!stream.has(out->offset, 8)) {
    out->damaged = true;
    out->problem = "section past the end of the stream";
    return;
  }
  out->size = stream.u32(out->offset);
  // A size past the stream is taken as far as the stream goes.
  size_t length = out->size;
  if (!stream.has(out->offset, length))
    length = stream.size - out->offset;
  if (length < 8) {
    out->damaged = true;
    out->problem = "section shorter than its header";
    return;
  }
  const View section{stream.bytes + out->offset, length};
  uint32_t count = section.u32(4);
  if (count > (length - 8) / 8) {
    out->problem = "property count past the section: those that fit are read";
    count = static_cast<uint32_t>((length - 8) / 8);
  }
  // Every offset, sorted: a value of a type of unknown length runs to the next one.
  std::vector<uint32_t> offsets;
  offsets.reserve(count);
  for (uint32_t i = 0; i < count; ++i)
    offsets.push_back(section.u32(8 + 8 * i + 4));
  std::sort(offsets.begin(), offsets.end());
  const auto limitAfter = [&](size_t at) {
    const auto next = std::upper_bound(offsets.begin(), offsets.end(), at);
    return next == offsets.end() || *next > length ? length : size_t{*next};
  };

  Decoder decoder{section, 0, 0, budget, std::string()};
  // The code page first: every string depends on it.
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t offset = section.u32(8 + 8 * i + 4);
    if (section.u32(8 + 8 * i) == kPidCodePage && section.has(offset, 8) &&
        scalarSize(section.u16(offset)) > 0 && scalarSize(section.u16(offset)) <= 4 &&
        section.u16(offset) != kR4) {
      out->codePage = section.u16(offset + 4);
      out->textCodePage = out->codePage;
      out->hasCodePage = true;
      break;
    }
  }
  decoder.codePage = out->textCodePage;
  size_t dictionaryAt = 0;
  bool hasDictionary = false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t id = section.u32(8 + 8 * i);
    const uint32_t offset = section.u32(8 + 8 * i + 4);
    if (id == kPidDictionary) {
      if (!hasDictionary) {
        hasDictionary = true;
        dictionaryAt = offset;
      }
      continue;
    }
    Property property;
    property.id = id;
    property.offset = offset;
    decoder.origin = offset;
    size_t end = offset;
    if (!section.has(offset, 4)) {
      property.damaged = true;
      property.problem = "offset past the section";
    } else if (!decoder.value(section.u16(offset), offset + 4, limitAfter(offset), false,
                              &property.value, &end)) {
      property.damaged = true;
      property.problem = decoder.why;
      property.value = Value();
      property.value.type = section.u16(offset);
      end = limitAfter(offset);
    }
    property.end = static_cast<uint32_t>(end);
    out->properties.push_back(std::move(property));
  }
  if (hasDictionary) {
    out->hasDictionary = true;
    out->dictionaryOffset = static_cast<uint32_t>(dictionaryAt);
    size_t end = dictionaryAt;
    std::string why;
    if (!decodeDictionary(section, dictionaryAt, out->textCodePage, out, &end, &why)) {
      out->dictionary.clear();
      Property damaged;
      damaged.id = kPidDictionary;
      damaged.offset = static_cast<uint32_t>(dictionaryAt);
      damaged.end = static_cast<uint32_t>(limitAfter(dictionaryAt));
      damaged.name = "dictionary";
      damaged.damaged = true;
      damaged.problem = why;
      out->properties.push_back(std::move(damaged));
      out->hasDictionary = false;
    }
    out->dictionaryEnd = static_cast<uint32_t>(end);
  }
  for (Property &property : out->properties) {
    if (!property.name.empty())
      continue;
    for (const DictionaryEntry &entry : out->dictionary)
      if (entry.id == property.id && property.id > kPidCodePage) {
        property.name = entry.name;
        break;
      }
    if (property.name.empty()) {
      const char *known = wellKnownName(out->fmtid, property.id);
      if (known != nullptr)
        property.name = known;
    }
  }
}

} // namespace

bool decodeSet(const uint8_t *bytes, size_t size, PropertySet *set, std::string *why) {
  const View stream{bytes, size};
  if (size < 28) {
    *why = "shorter than a property set header";
    return false;
  }
  if (stream.u16(0) != 0xFFFE) {
    *why = "no property set: its byte order mark is not FE FF";
    return false;
  }
  set->byteOrder = stream.u16(0);
  set->version = stream.u16(2);
  set->systemId = stream.u32(4);
  std::memcpy(set->clsid, bytes + 8, 16);
  const uint32_t count = stream.u32(24);
  if (count > (size - 28) / 20) {
    *why = "more sections than the stream holds";
    return false;
  }
  size_t budget = kMaxValues;
  const uint32_t fallback =
      set->systemId >> 16 == kSystemMacintosh ? kCodePageMacRoman : kCodePageLatin1252;
  set->sections.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    Section &section = set->sections[i];
    std::memcpy(section.fmtid, bytes + 28 + 20 * i, 16);
    section.offset = stream.u32(28 + 20 * i + 16);
    decodeSection(stream, fallback, &section, &budget);
  }
  return true;
}

} // namespace props
