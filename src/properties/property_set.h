// Property set streams (\x05SummaryInformation, \x05DocumentSummaryInformation and any other):
// decoded from a stream's bytes and encoded back. This layer knows nothing of sectors or of the
// directory; the interface layer hands it the bytes of one stream.
//
// Memory: decoded sets live in standard containers on the C++ runtime heap, like the writer's
// objects; the interface layer catches std::bad_alloc and packs results into host memory.
#ifndef LMOLEFIO_PROPERTIES_PROPERTY_SET_H
#define LMOLEFIO_PROPERTIES_PROPERTY_SET_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace props {

// Stored types (the low 12 bits; kVector and kArray are flags above them).
enum : uint32_t {
  kEmpty = 0,
  kNull = 1,
  kI2 = 2,
  kI4 = 3,
  kR4 = 4,
  kR8 = 5,
  kCurrency = 6,
  kDate = 7,
  kBstr = 8,
  kError = 10,
  kBool = 11,
  kVariant = 12,
  kDecimal = 14,
  kI1 = 16,
  kUi1 = 17,
  kUi2 = 18,
  kUi4 = 19,
  kI8 = 20,
  kUi8 = 21,
  kInt = 22,
  kUint = 23,
  kLpstr = 30,
  kLpwstr = 31,
  kFiletime = 64,
  kBlob = 65,
  kStream = 66,
  kStorage = 67,
  kStreamedObject = 68,
  kStoredObject = 69,
  kBlobObject = 70,
  kClipboard = 71,
  kClsid = 72,
  kVersionedStream = 73,
  kVector = 0x1000,
  kArray = 0x2000,
  kTypeMask = 0x0FFF,
};

// Property ids with a meaning in every section.
enum : uint32_t {
  kPidDictionary = 0,
  kPidCodePage = 1,
  kPidLocale = 0x80000000u,
  kPidBehavior = 0x80000003u,
};

// Code pages with a meaning of their own to the format.
enum : uint32_t {
  kCodePageUtf16 = 1200,
  kCodePageUtf8 = 65001,
  kCodePageLatin1252 = 1252,
  kCodePageMacRoman = 10000
};

// The system identifier's high 16 bits in a set written on a Macintosh.
constexpr uint32_t kSystemMacintosh = 1;

// Bounds on what one stream may make us hold. A set past them is damaged, never a reason to
// allocate without end: the largest stream read, and the values (vector elements included) kept.
constexpr size_t kMaxStreamBytes = size_t{256} << 20;
constexpr size_t kMaxValues = size_t{1} << 18;

// One typed value. Which fields are set depends on the type:
//   integers, bool (0 or 1), error codes, FILETIME (100 ns units since 1601), currency (units
//   of 1/10000)                                                        integer
//   R4, R8, DATE                                                       real
//   strings (both widths), and the indirect types' names               text (UTF-8)
//   clipboard data: integer is the format tag (-1 a Windows format, -2 a Macintosh one, -3 a
//   format id, 0 none, >0 the length of a format name), format the id after a -1 or -2 tag
// Every value keeps raw: the bytes stored after its type field, padding left out (for a vector,
// its count and elements). Elements hold a vector's values.
struct Value {
  uint32_t type = kEmpty;
  int64_t integer = 0;
  double real = 0;
  std::string text;
  bool lossy = false; // text that did not convert cleanly: U+FFFD stands for what did not
  uint32_t format = 0;
  std::vector<uint8_t> raw;
  std::vector<Value> elements;
};

struct Property {
  uint32_t id = 0;
  uint32_t offset = 0; // of its type field, from the start of its section
  uint32_t end = 0;    // just past its value, padding included, within its section
  std::string name;    // well-known or from the dictionary; empty when it has none
  Value value;
  bool damaged = false; // its value could not be read: problem says why, value is empty
  std::string problem;
};

struct DictionaryEntry {
  uint32_t id = 0;
  std::string name; // UTF-8
  bool lossy = false;
  uint32_t offset = 0; // of its id, and just past its name (and padding), in its section
  uint32_t end = 0;
};

struct Section {
  uint8_t fmtid[16] = {};
  uint32_t offset = 0;   // from the start of the stream
  uint32_t size = 0;     // as stored
  uint32_t codePage = 0; // as stored (0 when the section stores none)
  bool hasCodePage = false;
  // The code page its 8-bit text is in: the stored one, or where it stores none the one such
  // sets were written in, Windows-1252 (Mac Roman when the set's system identifier says
  // Macintosh), as other readers take them too.
  uint32_t textCodePage = kCodePageLatin1252;
  std::vector<Property> properties; // in stored order; the dictionary is not among them
  bool hasDictionary = false;
  uint32_t dictionaryOffset = 0;
  uint32_t dictionaryEnd = 0;
  std::vector<DictionaryEntry> dictionary;
  bool damaged = false; // the section itself cannot be read: problem says why
  std::string problem;
};

struct PropertySet {
  uint16_t byteOrder = 0xFFFE;
  uint16_t version = 0;
  uint32_t systemId = 0;
  uint8_t clsid[16] = {};
  std::vector<Section> sections;
};

// Decodes bytes as a property set. False (with *why) when they are none: too short, another
// byte order mark, or a header whose section list does not fit. A damaged section or property is
// kept with damaged set and decoding goes on with the next; nothing is read outside the bytes.
bool decodeSet(const uint8_t *bytes, size_t size, PropertySet *set, std::string *why);

// The well-known format ids.
extern const uint8_t kFmtidSummary[16];
extern const uint8_t kFmtidDocSummary[16];
extern const uint8_t kFmtidUserDefined[16];

// The well-known name of property id in the section of format id fmtid, or null.
const char *wellKnownName(const uint8_t *fmtid, uint32_t id);
// The id of a well-known name in that section, or false.
bool wellKnownId(const uint8_t *fmtid, const std::string &name, uint32_t *id);

// One change to a set (see encodeChanges).
struct Change {
  enum Kind { kSetValue, kRemove, kRemoveSection, kSetClsid } kind = kSetValue;
  uint8_t fmtid[16] = {};
  uint32_t id = 0;  // 0 with a name: the dictionary's id for it (a new one when missing)
  std::string name; // user-defined names (UTF-8), looked up case-insensitively
  Value value;      // kSetValue; strings from text, converted to the section's code page
  // kSetValue: a string given to an existing string property takes its stored string type, and
  // 8-bit text the code page cannot hold is kNotInCodePage rather than stored as UTF-16. A new
  // property has no type to keep: it is written as without the flag.
  bool keepType = false;
  uint32_t codePage = 0; // for a section this change creates: 0 picks one that holds its text
                         // (1252 where it fits, else 1200)
};

enum class EncodeResult { kOk, kBadChange, kCorrupt, kTooLarge, kNotInCodePage };

// Applies changes to the set stored in old (null with size 0: an empty set) and writes the whole
// stream to *out. Sections no change touches are copied as they are; in a section that changes,
// every property left alone keeps its bytes. A value set on a format id the set lacks adds that
// section (a user-defined section after a document summary one, which is made if missing). A
// set whose header or a section of which is damaged is not changed (kCorrupt); a value that
// cannot be written (a type not writable, a vector of vectors) is kBadChange, and one kept to
// its 8-bit type that the code page cannot hold kNotInCodePage.
EncodeResult encodeChanges(const uint8_t *old, size_t size, const std::vector<Change> &changes,
                           std::vector<uint8_t> *out, std::string *why);

} // namespace props

#endif
