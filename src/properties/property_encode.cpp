// Writing a property set stream: a new one from values, or an existing one with values set or
// removed. What no change touches keeps its bytes: whole sections, and in a section that
// changes, every other property's stored bytes (padding included) and the dictionary's entries.
#include "properties/code_page.h"
#include "properties/property_set.h"

#include <cstring>

namespace props {

namespace {

// The system identifier of sets made here: the stored operating system word of a 32-bit
// Windows host, which is what readers expect to find.
constexpr uint32_t kSystemId = 0x00020006;

void putU16(std::vector<uint8_t> *out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v & 0xFF));
  out->push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}
void putU32(std::vector<uint8_t> *out, uint32_t v) {
  putU16(out, v & 0xFFFF);
  putU16(out, v >> 16);
}
void putU64(std::vector<uint8_t> *out, uint64_t v) {
  putU32(out, static_cast<uint32_t>(v));
  putU32(out, static_cast<uint32_t>(v >> 32));
}
void setU32(std::vector<uint8_t> *out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    (*out)[at + static_cast<size_t>(i)] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
}
void pad(std::vector<uint8_t> *out) {
  while (out->size() % 4 != 0)
    out->push_back(0);
}

bool isString(uint32_t type) {
  return type == kLpstr || type == kBstr || type == kLpwstr;
}

// The type field at the start of a property's stored bytes.
uint32_t u32At(const std::vector<uint8_t> &bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

bool asciiEqualFolded(const std::string &a, const std::string &b) {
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

struct Encoder {
  uint32_t codePage;
  std::string why;
  bool keepType = false;      // an 8-bit string stays one (see Change::keepType)
  bool notInCodePage = false; // it failed for that

  bool fail(const std::string &message) {
    why = message;
    return false;
  }

  // Text as stored in this section: a code page string's bytes with their terminating 0.
  bool narrow(const std::string &text, std::vector<uint8_t> *bytes) {
    if (codePage == kCodePageUtf16) {
      if (!encodeUtf16(text, bytes))
        return false;
      putU16(bytes, 0);
      return true;
    }
    if (!encodeText(codePage, text, bytes))
      return false;
    bytes->push_back(0);
    return true;
  }

  // The value after its type field. *type may turn from an 8-bit string to a UTF-16 one when
  // the section's code page cannot hold the text (outside a vector only).
  bool body(uint32_t *type, const Value &value, bool inVector, std::vector<uint8_t> *out) {
    const uint32_t t = *type;
    if ((t & kVector) != 0) {
      if (inVector)
        return fail("a vector inside a vector cannot be written");
      const uint32_t element = t & kTypeMask;
      putU32(out, static_cast<uint32_t>(value.elements.size()));
      for (const Value &item : value.elements) {
        uint32_t itemType = element == kVariant ? item.type : element;
        if (element == kVariant) {
          if ((itemType & kVector) != 0 || itemType == kVariant)
            return fail("a vector inside a vector cannot be written");
          putU32(out, itemType);
        }
        if (!body(&itemType, item, true, out))
          return false;
        if (element == kVariant || element == kLpstr || element == kBstr || element == kLpwstr ||
            element == kBlob || element == kClipboard)
          pad(out);
      }
      return true;
    }
    switch (t) {
    case kEmpty:
    case kNull:
      return true;
    case kI1:
    case kUi1:
      out->push_back(static_cast<uint8_t>(value.integer & 0xFF));
      return true;
    case kI2:
    case kUi2:
      putU16(out, static_cast<uint32_t>(value.integer & 0xFFFF));
      return true;
    case kBool:
      putU16(out, value.integer != 0 ? 0xFFFF : 0);
      return true;
    case kI4:
    case kUi4:
    case kInt:
    case kUint:
    case kError:
      putU32(out, static_cast<uint32_t>(value.integer & 0xFFFFFFFF));
      return true;
    case kR4: {
      const float f = static_cast<float>(value.real);
      uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      putU32(out, bits);
      return true;
    }
    case kR8:
    case kDate: {
      uint64_t bits;
      std::memcpy(&bits, &value.real, sizeof bits);
      putU64(out, bits);
      return true;
    }
    case kCurrency:
    case kI8:
    case kUi8:
    case kFiletime:
      putU64(out, static_cast<uint64_t>(value.integer));
      return true;
    case kClsid:
    case kDecimal:
      if (value.raw.size() != 16)
        return fail("a class id or decimal takes 16 bytes");
      out->insert(out->end(), value.raw.begin(), value.raw.end());
      return true;
    case kLpstr:
    case kBstr: {
      // In a UTF-16 set both string types hold UTF-16; readers that take an 8-bit string there
      // for 8-bit text (olefile, Wine) read the wide type right.
      if (codePage == kCodePageUtf16 && !inVector && t == kLpstr && !keepType) {
        *type = kLpwstr;
        return body(type, value, inVector, out);
      }
      std::vector<uint8_t> bytes;
      if (!narrow(value.text, &bytes)) {
        notInCodePage = keepType;
        if (inVector || t != kLpstr || keepType)
          return fail("text that the section's code page cannot hold");
        *type = kLpwstr;
        return body(type, value, inVector, out);
      }
      putU32(out, static_cast<uint32_t>(bytes.size()));
      out->insert(out->end(), bytes.begin(), bytes.end());
      return true;
    }
    case kLpwstr: {
      std::vector<uint8_t> bytes;
      if (!encodeUtf16(value.text, &bytes))
        return fail("text that is not UTF-8");
      putU16(&bytes, 0);
      putU32(out, static_cast<uint32_t>(bytes.size() / 2));
      out->insert(out->end(), bytes.begin(), bytes.end());
      return true;
    }
    case kBlob:
    case kBlobObject:
    case kClipboard:
      putU32(out, static_cast<uint32_t>(value.raw.size()));
      out->insert(out->end(), value.raw.begin(), value.raw.end());
      return true;
    default:
      // Any other type goes back as the bytes it was read with.
      out->insert(out->end(), value.raw.begin(), value.raw.end());
      return true;
    }
  }

  // The whole stored property: type field, value, padding.
  bool property(const Value &value, std::vector<uint8_t> *out) {
    uint32_t type = value.type;
    std::vector<uint8_t> bytes;
    if (!body(&type, value, false, &bytes))
      return false;
    putU32(out, type & 0xFFFF);
    out->insert(out->end(), bytes.begin(), bytes.end());
    pad(out);
    return true;
  }
};

// One property of a section as it will be written: the stored bytes of an untouched one, or
// the new encoding of one that was set.
struct Item {
  uint32_t id;
  std::vector<uint8_t> bytes;
};

struct NamedEntry {
  uint32_t id;
  std::string name;
  std::vector<uint8_t> stored; // id, length and name as stored; empty for a new entry
};

struct Work {
  int original = -1; // index in the old set, or -1 for a new section
  uint8_t fmtid[16] = {};
  uint32_t codePage = 0;
  bool touched = false;
  bool removed = false;
  std::vector<Item> items;
  bool hasDictionary = false;
  bool dictionaryTouched = false;
  std::vector<uint8_t> dictionaryStored;
  std::vector<NamedEntry> dictionary;
};

// Whether every name that changes give the dictionary of section fmtid fits code page cp. (Text
// values that do not fit are stored as UTF-16 strings; names have no such way out.)
bool namesFit(uint32_t cp, const uint8_t *fmtid, const std::vector<Change> &changes) {
  std::vector<uint8_t> scratch;
  for (const Change &change : changes) {
    if (change.kind != Change::kSetValue || std::memcmp(change.fmtid, fmtid, 16) != 0 ||
        change.name.empty() || change.id != 0)
      continue;
    scratch.clear();
    if (!encodeText(cp, change.name, &scratch))
      return false;
  }
  return true;
}

class SetEditor {
public:
  explicit SetEditor(const std::vector<Change> &changes) : changes_(changes) {}

  EncodeResult run(const uint8_t *old, size_t size, std::vector<uint8_t> *out, std::string *why) {
    if (old != nullptr || size != 0) {
      std::string problem;
      if (old == nullptr || !decodeSet(old, size, &set_, &problem)) {
        *why = old == nullptr ? "no bytes" : problem;
        return EncodeResult::kCorrupt;
      }
      for (size_t i = 0; i < set_.sections.size(); ++i) {
        const Section &section = set_.sections[i];
        if (section.damaged) {
          *why = "section " + std::to_string(i) + ": " + section.problem;
          return EncodeResult::kCorrupt;
        }
        Work work;
        work.original = static_cast<int>(i);
        std::memcpy(work.fmtid, section.fmtid, 16);
        work.codePage = section.textCodePage;
        works_.push_back(std::move(work));
      }
      old_ = old;
      size_ = size;
    } else {
      set_.version = 0;
      set_.systemId = kSystemId;
    }
    for (size_t i = 0; i < changes_.size(); ++i)
      if (!apply(i)) {
        *why = why_;
        return notInCodePage_ ? EncodeResult::kNotInCodePage : EncodeResult::kBadChange;
      }
    write(out);
    if (out->size() > kMaxStreamBytes) {
      *why = "the set would pass " + std::to_string(kMaxStreamBytes) + " bytes";
      return EncodeResult::kTooLarge;
    }
    return EncodeResult::kOk;
  }

private:
  bool failed(const std::string &message) {
    why_ = message;
    return false;
  }

  const Section *sectionOf(const Work &work) const {
    return work.original >= 0 ? &set_.sections[static_cast<size_t>(work.original)] : nullptr;
  }

  // Makes a section's items editable: each kept property as its stored bytes.
  void touch(Work &work) {
    if (work.touched)
      return;
    work.touched = true;
    const Section *section = sectionOf(work);
    if (section == nullptr)
      return;
    const uint8_t *base = old_ + section->offset;
    for (const Property &property : section->properties) {
      if (property.id == kPidDictionary)
        continue; // a damaged dictionary: left out once the section is rewritten
      Item item;
      item.id = property.id;
      if (property.end > property.offset)
        item.bytes.assign(base + property.offset, base + property.end);
      // A kept property starts on a four-byte boundary like every other.
      pad(&item.bytes);
      work.items.push_back(std::move(item));
    }
    if (section->hasDictionary) {
      work.hasDictionary = true;
      work.dictionaryStored.assign(base + section->dictionaryOffset, base + section->dictionaryEnd);
      for (const DictionaryEntry &entry : section->dictionary) {
        NamedEntry named;
        named.id = entry.id;
        named.name = entry.name;
        named.stored.assign(base + entry.offset, base + entry.end);
        work.dictionary.push_back(std::move(named));
      }
    }
  }

  Work *find(const uint8_t *fmtid) {
    for (Work &work : works_)
      if (!work.removed && std::memcmp(work.fmtid, fmtid, 16) == 0)
        return &work;
    return nullptr;
  }

  // A new section for fmtid, where the format wants it: a user-defined section second, after a
  // document summary section (made first when missing).
  Work *create(const uint8_t *fmtid, uint32_t codePage) {
    const bool userDefined = std::memcmp(fmtid, kFmtidUserDefined, 16) == 0;
    if (userDefined && find(kFmtidDocSummary) == nullptr)
      create(kFmtidDocSummary, 0);
    Work work;
    std::memcpy(work.fmtid, fmtid, 16);
    // 1252, as most writers store sets, unless a name needs UTF-16 (some readers, such as
    // Wine's, take no UTF-8 set).
    if (codePage == 0)
      codePage =
          namesFit(kCodePageLatin1252, fmtid, changes_) ? kCodePageLatin1252 : kCodePageUtf16;
    work.codePage = codePage;
    work.touched = true;
    Encoder encoder{codePage, std::string()};
    Value cp;
    cp.type = kI2;
    cp.integer = static_cast<int16_t>(static_cast<uint16_t>(codePage));
    Item item;
    item.id = kPidCodePage;
    encoder.property(cp, &item.bytes);
    work.items.push_back(std::move(item));
    size_t at = works_.size();
    if (userDefined)
      for (size_t i = 0; i < works_.size(); ++i)
        if (!works_[i].removed && std::memcmp(works_[i].fmtid, kFmtidDocSummary, 16) == 0)
          at = i + 1;
    works_.insert(works_.begin() + static_cast<std::ptrdiff_t>(at), std::move(work));
    return &works_[at];
  }

  // The id a change names: its own, a well-known name's, or the dictionary's for the name
  // (made when making is true and the name is not there). False when there is none.
  bool resolve(Work &work, const Change &change, bool making, uint32_t *id) {
    if (change.name.empty() || change.id != 0) {
      *id = change.id;
      return true;
    }
    for (const NamedEntry &entry : work.dictionary)
      if (asciiEqualFolded(entry.name, change.name)) {
        *id = entry.id;
        return true;
      }
    if (sectionOf(work) != nullptr && !work.touched) {
      for (const DictionaryEntry &entry : sectionOf(work)->dictionary)
        if (asciiEqualFolded(entry.name, change.name)) {
          *id = entry.id;
          return true;
        }
    }
    if (wellKnownId(work.fmtid, change.name, id))
      return true;
    if (!making)
      return false;
    touch(work);
    // A new name takes the id after the highest in use, past the ids with a fixed meaning.
    uint32_t highest = kPidCodePage;
    for (const Item &item : work.items)
      if (item.id > highest && item.id < kPidLocale)
        highest = item.id;
    for (const NamedEntry &entry : work.dictionary)
      if (entry.id > highest && entry.id < kPidLocale)
        highest = entry.id;
    if (highest + 1 >= kPidLocale)
      return failed("no free property id is left in the section");
    NamedEntry entry;
    entry.id = highest + 1;
    entry.name = change.name;
    work.dictionary.push_back(std::move(entry));
    work.hasDictionary = true;
    work.dictionaryTouched = true;
    *id = highest + 1;
    return true;
  }

  bool apply(size_t index) {
    const Change &change = changes_[index];
    switch (change.kind) {
    case Change::kSetClsid:
      if (change.value.raw.size() != 16)
        return failed("a class id takes 16 bytes");
      std::memcpy(set_.clsid, change.value.raw.data(), 16);
      clsidSet_ = true;
      return true;
    case Change::kRemoveSection: {
      Work *work = find(change.fmtid);
      if (work != nullptr)
        work->removed = true;
      return true;
    }
    case Change::kRemove: {
      Work *work = find(change.fmtid);
      uint32_t id = 0;
      if (work == nullptr || !resolve(*work, change, false, &id))
        return true;
      touch(*work);
      for (size_t i = 0; i < work->items.size();)
        if (work->items[i].id == id)
          work->items.erase(work->items.begin() + static_cast<std::ptrdiff_t>(i));
        else
          ++i;
      for (size_t i = 0; i < work->dictionary.size();)
        if (work->dictionary[i].id == id) {
          work->dictionary.erase(work->dictionary.begin() + static_cast<std::ptrdiff_t>(i));
          work->dictionaryTouched = true;
        } else {
          ++i;
        }
      return true;
    }
    case Change::kSetValue:
      break;
    }
    Work *work = find(change.fmtid);
    if (work == nullptr)
      work = create(change.fmtid, change.codePage);
    uint32_t id = 0;
    if (!resolve(*work, change, true, &id))
      return false;
    if (id == kPidDictionary)
      return failed("the dictionary is written from the names of the values");
    touch(*work);
    if (id == kPidCodePage) {
      const uint32_t wanted = static_cast<uint32_t>(change.value.integer) & 0xFFFF;
      if (wanted != work->codePage)
        return failed("the code page of a section that holds text is kept");
    }
    // Only a string stored already has a type to keep: a new one is written as without keepType.
    Encoder encoder{work->codePage, std::string()};
    Value value = change.value;
    if (change.keepType && isString(value.type))
      for (const Item &existing : work->items)
        if (existing.id == id && existing.bytes.size() >= 4 && isString(u32At(existing.bytes))) {
          value.type = u32At(existing.bytes);
          encoder.keepType = true;
          break;
        }
    Item item;
    item.id = id;
    if (!encoder.property(value, &item.bytes)) {
      notInCodePage_ = encoder.notInCodePage;
      return failed(encoder.why);
    }
    // The value takes the place of the first property of that id; others of the id (a damaged
    // set may hold several) go, so that every reader finds this one.
    bool placed = false;
    for (size_t i = 0; i < work->items.size();) {
      if (work->items[i].id != id) {
        ++i;
      } else if (!placed) {
        work->items[i].bytes = std::move(item.bytes);
        placed = true;
        ++i;
      } else {
        work->items.erase(work->items.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (!placed)
      work->items.push_back(std::move(item));
    return true;
  }

  void dictionary(const Work &work, std::vector<uint8_t> *out) {
    if (!work.dictionaryTouched) {
      out->insert(out->end(), work.dictionaryStored.begin(), work.dictionaryStored.end());
      pad(out);
      return;
    }
    putU32(out, static_cast<uint32_t>(work.dictionary.size()));
    const bool wide = work.codePage == kCodePageUtf16;
    for (const NamedEntry &entry : work.dictionary) {
      if (!entry.stored.empty()) {
        out->insert(out->end(), entry.stored.begin(), entry.stored.end());
        continue;
      }
      std::vector<uint8_t> name;
      Encoder encoder{work.codePage, std::string()};
      // Names were checked to fit when the section was made; one that does not is stored as
      // its UTF-8 bytes rather than lost.
      if (!encoder.narrow(entry.name, &name)) {
        name.assign(entry.name.begin(), entry.name.end());
        name.push_back(0);
      }
      putU32(out, entry.id);
      putU32(out, static_cast<uint32_t>(wide ? name.size() / 2 : name.size()));
      out->insert(out->end(), name.begin(), name.end());
      if (wide)
        pad(out);
    }
    pad(out);
  }

  void section(const Work &work, std::vector<uint8_t> *out) {
    const size_t start = out->size();
    if (!work.touched) {
      const Section &section = *sectionOf(work);
      size_t length = section.size;
      if (length > size_ - section.offset)
        length = size_ - section.offset;
      out->insert(out->end(), old_ + section.offset, old_ + section.offset + length);
      pad(out);
      return;
    }
    const bool withDictionary = work.hasDictionary;
    const size_t count = work.items.size() + (withDictionary ? 1 : 0);
    putU32(out, 0);
    putU32(out, static_cast<uint32_t>(count));
    const size_t table = out->size();
    out->resize(table + 8 * count, 0);
    size_t slot = 0;
    const auto entry = [&](uint32_t id) {
      setU32(out, table + 8 * slot, id);
      setU32(out, table + 8 * slot + 4, static_cast<uint32_t>(out->size() - start));
      ++slot;
    };
    // The code page before the dictionary, and the dictionary before the values it names, as
    // readers that take one pass expect.
    for (const Item &item : work.items)
      if (item.id == kPidCodePage) {
        entry(item.id);
        out->insert(out->end(), item.bytes.begin(), item.bytes.end());
      }
    if (withDictionary) {
      entry(kPidDictionary);
      dictionary(work, out);
    }
    for (const Item &item : work.items)
      if (item.id != kPidCodePage) {
        entry(item.id);
        out->insert(out->end(), item.bytes.begin(), item.bytes.end());
      }
    setU32(out, start, static_cast<uint32_t>(out->size() - start));
  }

  void write(std::vector<uint8_t> *out) {
    out->clear();
    std::vector<const Work *> kept;
    for (const Work &work : works_)
      if (!work.removed)
        kept.push_back(&work);
    if (old_ != nullptr) {
      out->assign(old_, old_ + 24);
    } else {
      putU16(out, 0xFFFE);
      putU16(out, set_.version);
      putU32(out, set_.systemId);
      out->resize(24, 0);
    }
    if (clsidSet_)
      std::memcpy(out->data() + 8, set_.clsid, 16);
    putU32(out, static_cast<uint32_t>(kept.size()));
    const size_t list = out->size();
    out->resize(list + 20 * kept.size(), 0);
    for (size_t i = 0; i < kept.size(); ++i) {
      std::memcpy(out->data() + list + 20 * i, kept[i]->fmtid, 16);
      pad(out);
      setU32(out, list + 20 * i + 16, static_cast<uint32_t>(out->size()));
      section(*kept[i], out);
    }
  }

  const std::vector<Change> &changes_;
  PropertySet set_;
  std::vector<Work> works_;
  const uint8_t *old_ = nullptr;
  size_t size_ = 0;
  bool clsidSet_ = false;
  bool notInCodePage_ = false; // the change that failed kept an 8-bit type its text did not fit
  std::string why_;
};

} // namespace

EncodeResult encodeChanges(const uint8_t *old, size_t size, const std::vector<Change> &changes,
                           std::vector<uint8_t> *out, std::string *why) {
  SetEditor editor(changes);
  return editor.run(old, size, out, why);
}

} // namespace props
