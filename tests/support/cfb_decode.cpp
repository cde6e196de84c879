/*
 * Decodes a whole compound file image in one pass and then answers questions about it from the
 * decoded tables. decode() resets the object, copies the bytes and reads the header, DIFAT, FAT,
 * directory chain, mini FAT and entries in that order, because each stage is located through the
 * one before it. It stops at the first inconsistency and leaves the reason in error_. Stream
 * chains and sibling trees are not walked there: stream(), children() and the two tree checks do
 * that on demand and report through their own why argument. Those queries read the tables filled
 * by decode(), so a successful decode() has to come first.
 */
#include "support/cfb_decode.h"

#include "format/compound_file.h"

#include <algorithm>
#include <sstream>
#include <utility>

namespace olet {

namespace {

// Bytes in a mini sector; decode() rejects a header whose mini sector shift is not 6, so the
// constant fits every image that decodes.
constexpr uint32_t kMini = 64;

std::string str(const char *what, int64_t value) {
  std::ostringstream out;
  out << what << ' ' << value;
  return out.str();
}

// Returns false in every case, so a caller can store the reason and fail in one return statement;
// a null why just drops the text.
bool setWhy(std::string *why, const std::string &text) {
  if (why != nullptr) {
    *why = text;
  }
  return false;
}

// The format's sibling order, written apart from the builder's so that one checks the other.
int order(const std::vector<uint16_t> &a, const std::vector<uint16_t> &b) {
  // Length decides before any letter does, so "b" sorts before "AA".
  if (a.size() != b.size()) {
    return a.size() < b.size() ? -1 : 1;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    uint16_t x = a[i];
    uint16_t y = b[i];
    // Only ASCII letters are folded: 'a' (0x61) becomes 0x41, while a unit outside a to z is
    // compared as it stands.
    if (x >= 'a' && x <= 'z') {
      x = static_cast<uint16_t>(x - 'a' + 'A');
    }
    if (y >= 'a' && y <= 'z') {
      y = static_cast<uint16_t>(y - 'a' + 'A');
    }
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  return 0;
}

} // namespace

// Reads through big_, so it gives a meaningful value only after decode() has settled the byte
// order. The offset is not range-checked; the caller must know that both bytes exist.
uint16_t CfbDecoder::g16(size_t offset) const {
  const std::vector<uint8_t> &b = copy_;
  return big_ ? static_cast<uint16_t>(b[offset] << 8 | b[offset + 1])
              : static_cast<uint16_t>(b[offset] | b[offset + 1] << 8);
}

uint32_t CfbDecoder::g32(size_t offset) const {
  const std::vector<uint8_t> &b = copy_;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    // The most significant byte is taken first: offset + 0 when big-endian, offset + 3 when
    // little-endian.
    const uint32_t byte = b[offset + (big_ ? i : 3 - i)];
    v = v << 8 | byte;
  }
  return v;
}

bool CfbDecoder::fail(const std::string &why) {
  error_ = why;
  return false;
}

bool CfbDecoder::decode(const std::vector<uint8_t> &bytes) {
  *this = CfbDecoder();
  // The assignment above clears the results of an earlier decode, so one object can decode several
  // images in turn. The copy lets later queries work after the caller's buffer is gone.
  copy_ = bytes;
  const std::vector<uint8_t> &b = copy_;
  if (b.size() < static_cast<size_t>(cfb::kHeaderSize)) {
    return fail(str("file shorter than the header:", static_cast<int64_t>(b.size())));
  }
  if (!std::equal(cfb::kSignature, cfb::kSignature + 8, b.begin())) {
    return fail("bad signature");
  }
  // The mark is compared byte by byte, since g16() cannot be used until big_ is known.
  if (b[cfb::kHdrByteOrder] == 0xFE && b[cfb::kHdrByteOrder + 1] == 0xFF) {
    big_ = false;
  } else if (b[cfb::kHdrByteOrder] == 0xFF && b[cfb::kHdrByteOrder + 1] == 0xFE) {
    big_ = true;
  } else {
    return fail("bad byte order mark");
  }
  shift_ = g16(cfb::kHdrSectorShift);
  major_ = g16(cfb::kHdrMajorVersion);
  if (shift_ != 9 && shift_ != 12) {
    return fail(str("sector shift", shift_));
  }
  // Version and sector size are tied together: shift 9 (512 bytes) goes with 3 and shift 12 (4096
  // bytes) with 4.
  if (major_ != (shift_ == 9 ? 3 : 4)) {
    return fail(str("major version", major_));
  }
  if (g16(cfb::kHdrMiniSectorShift) != 6) {
    return fail("mini sector shift is not 6");
  }
  cutoff_ = g32(cfb::kHdrMiniStreamCutoff);
  const size_t ss = sectorSize();
  const size_t eps = ss / 4;
  // The header fills a full sector, so with 4096-byte sectors a file of 600 bytes passes the first
  // length check and fails here. The subtraction below relies on this.
  if (b.size() < ss) {
    return fail("file shorter than its header sector");
  }
  // Rounds up so that a partial last sector counts. A 1300-byte file with 512-byte sectors gives
  // (1300 - 512 + 511) / 512 = 2 sectors, the second holding only 276 bytes.
  fileSectors_ = static_cast<int32_t>((b.size() - ss + ss - 1) / ss);
  auto whole = [&](int32_t s) {
    // In that example sector 0 ends at 1024 and is whole, while sector 1 would end at 1536 and is
    // not. The sign test comes first because sectorOffset() converts to an unsigned type.
    return s >= 0 && s < fileSectors_ && sectorOffset(s) + ss <= b.size();
  };

  // DIFAT.
  const uint32_t fatCount = g32(cfb::kHdrFatSectorCount);
  const uint32_t difatCount = g32(cfb::kHdrDifatSectorCount);
  // The upper bound keeps a corrupt count from driving the loops below to collect a huge table.
  if (fatCount == 0 || fatCount > 0x100000) {
    return fail(str("FAT sector count", fatCount));
  }
  for (int i = 0; i < cfb::kHeaderDifatEntries; ++i) {
    const int32_t s = static_cast<int32_t>(g32(cfb::kHdrDifat + 4 * i));
    // The first fatCount slots name FAT sectors, in order; the slots after them must be free.
    if (static_cast<uint32_t>(i) < fatCount) {
      fatSectors_.push_back(s);
    } else if (s != cfb::FREESECT) {
      return fail(str("header DIFAT entry past the FAT count is not FREESECT:", i));
    }
  }
  int32_t d = static_cast<int32_t>(g32(cfb::kHdrFirstDifatSector));
  std::vector<bool> seenDifat(static_cast<size_t>(fileSectors_), false);
  // Entered only when the header slots could not hold all the FAT sectors. Each pass adds eps - 1
  // of them, because the last slot of a DIFAT sector is the link to the next one.
  while (fatSectors_.size() < fatCount) {
    if (!whole(d)) {
      return fail(str("DIFAT chain reaches a bad sector", d));
    }
    // A repeated sector would otherwise keep feeding the same entries in until fatCount was
    // reached.
    if (seenDifat[d]) {
      return fail(str("DIFAT chain loops at", d));
    }
    seenDifat[d] = true;
    difatSectors_.push_back(d);
    const size_t base = sectorOffset(d);
    for (size_t j = 0; j + 1 < eps; ++j) {
      const int32_t s = static_cast<int32_t>(g32(base + 4 * j));
      if (fatSectors_.size() < fatCount) {
        fatSectors_.push_back(s);
      } else if (s != cfb::FREESECT) {
        return fail("unused DIFAT entry is not FREESECT");
      }
    }
    d = static_cast<int32_t>(g32(base + 4 * (eps - 1)));
  }
  // With no DIFAT sector read, d still holds the header's link, which has its own check and
  // message further down.
  if (!difatSectors_.empty() && d != cfb::ENDOFCHAIN) {
    return fail(str("last DIFAT sector's next link is", d));
  }
  if (difatSectors_.size() != difatCount) {
    return fail(str("DIFAT sector count in the header disagrees; chain holds",
                    static_cast<int64_t>(difatSectors_.size())));
  }
  if (difatSectors_.empty() &&
      static_cast<int32_t>(g32(cfb::kHdrFirstDifatSector)) != cfb::ENDOFCHAIN) {
    return fail("no DIFAT sectors but first DIFAT sector is not ENDOFCHAIN");
  }

  // FAT.
  for (int32_t s : fatSectors_) {
    if (!whole(s)) {
      return fail(str("FAT sector out of the file:", s));
    }
    const size_t base = sectorOffset(s);
    for (size_t j = 0; j < eps; ++j) {
      // Sectors are appended in DIFAT order, so fat_[s] is the entry for sector s, whichever FAT
      // sector it came from.
      fat_.push_back(static_cast<int32_t>(g32(base + 4 * j)));
    }
  }
  // This has to precede the mark checks: they index fat_ by sector number, and each number is
  // known only to be below fileSectors_.
  if (fat_.size() < static_cast<size_t>(fileSectors_)) {
    return fail("the FAT does not cover every sector of the file");
  }
  for (int32_t s : fatSectors_) {
    if (fat_[s] != cfb::FATSECT) {
      return fail(str("FAT sector not marked FATSECT:", s));
    }
  }
  for (int32_t s : difatSectors_) {
    if (fat_[s] != cfb::DIFSECT) {
      return fail(str("DIFAT sector not marked DIFSECT:", s));
    }
  }
  for (size_t s = 0; s < fat_.size(); ++s) {
    // A FAT sector usually covers more than the file holds. With 128 entries and 10 sectors in the
    // file, entries 10 to 127 must be free.
    if (static_cast<int64_t>(s) >= fileSectors_ && fat_[s] != cfb::FREESECT) {
      return fail(str("FAT entry past the end of the file is in use:", static_cast<int64_t>(s)));
    }
  }

  // Directory.
  std::string why;
  if (!chain(static_cast<int32_t>(g32(cfb::kHdrFirstDirSector)), &dirSectors_, &why)) {
    return fail("directory chain: " + why);
  }
  if (dirSectors_.empty()) {
    return fail("empty directory chain");
  }
  for (int32_t s : dirSectors_) {
    // chain() accepts a partial last sector, but the entry loop reads full directory sectors
    // without bounds checks.
    if (!whole(s)) {
      return fail(str("directory sector cut short by the end of the file:", s));
    }
  }
  const uint32_t dirCount = g32(cfb::kHdrDirSectorCount);
  // With 512-byte sectors the header field must be zero; with 4096-byte sectors it must equal the
  // chain's length.
  if (dirCount != (shift_ == 9 ? 0 : dirSectors_.size())) {
    return fail(str("directory sector count in the header:", dirCount));
  }

  // Mini FAT.
  const uint32_t miniFatCount = g32(cfb::kHdrMiniFatSectorCount);
  if (!chain(static_cast<int32_t>(g32(cfb::kHdrFirstMiniFatSector)), &miniFatSectors_, &why)) {
    return fail("mini FAT chain: " + why);
  }
  if (miniFatSectors_.size() != miniFatCount) {
    return fail(str("mini FAT sector count in the header disagrees; chain holds",
                    static_cast<int64_t>(miniFatSectors_.size())));
  }
  for (int32_t s : miniFatSectors_) {
    for (size_t j = 0; j < eps; ++j) {
      miniFat_.push_back(static_cast<int32_t>(g32(sectorOffset(s) + 4 * j)));
    }
  }

  // Entries.
  for (int32_t s : dirSectors_) {
    for (size_t slot = 0; slot < ss / cfb::kDirEntrySize; ++slot) {
      const size_t at = sectorOffset(s) + slot * cfb::kDirEntrySize;
      DecodedEntry e;
      e.nameLength = g16(at + cfb::kDirNameLength);
      // The length is in bytes and includes the ending zero unit, so an odd value cannot be valid.
      // Zero is accepted and leaves the name empty, as in an unused slot.
      if (e.nameLength > cfb::kDirNameBytes || e.nameLength % 2 != 0) {
        return fail(str("bad name length in entry", static_cast<int64_t>(entries_.size())));
      }
      if (e.nameLength > 0) {
        // A length of 8 means three units of name and the zero unit at byte 6. The length is even
        // and above zero here, so the subtraction cannot wrap.
        const size_t units = e.nameLength / 2 - 1;
        for (size_t k = 0; k < units; ++k) {
          e.units.push_back(g16(at + 2 * k));
          // The narrow name serves lookups and messages; ordering uses the full units.
          e.name.push_back(static_cast<char>(e.units.back() & 0xFF));
        }
        if (g16(at + 2 * units) != 0) {
          return fail(
              str("name not ended by a zero unit in entry", static_cast<int64_t>(entries_.size())));
        }
      }
      e.type = b[at + cfb::kDirType];
      e.color = b[at + cfb::kDirColor];
      e.left = static_cast<int32_t>(g32(at + cfb::kDirLeft));
      e.right = static_cast<int32_t>(g32(at + cfb::kDirRight));
      e.child = static_cast<int32_t>(g32(at + cfb::kDirChild));
      e.start = static_cast<int32_t>(g32(at + cfb::kDirStartSector));
      e.sizeLow = g32(at + cfb::kDirSizeLow);
      e.sizeHigh = g32(at + cfb::kDirSizeHigh);
      entries_.push_back(std::move(e));
    }
  }
  // Entry 0 exists because the directory has at least one whole sector.
  if (entries_[0].type != cfb::kTypeRoot) {
    return fail("entry 0 is not the root");
  }
  const DecodedEntry &root = entries_[0];
  if (root.sizeLow > 0) {
    if (!chain(root.start, &container_, &why)) {
      return fail("mini stream container: " + why);
    }
    // The root's size is that of the mini stream. At 576 bytes (nine mini sectors) and 512-byte
    // sectors, the chain must hold exactly two.
    if (container_.size() != (root.sizeLow + ss - 1) / ss) {
      return fail("mini stream container chain length disagrees with the root's size");
    }
  }
  return true;
}

// A start of ENDOFCHAIN succeeds with an empty list. On failure the list keeps the sectors reached
// before the bad link.
bool CfbDecoder::chain(int32_t start, std::vector<int32_t> *out, std::string *why) const {
  out->clear();
  std::vector<bool> seen(fat_.size(), false);
  int32_t s = start;
  while (s != cfb::ENDOFCHAIN) {
    // The negative test also catches the other special markers, such as FREESECT, which are
    // negative when read as int32_t.
    if (s < 0 || s >= fileSectors_ || static_cast<size_t>(s) >= fat_.size()) {
      return setWhy(why, str("link to", s));
    }
    if (seen[s]) {
      return setWhy(why, str("loop at", s));
    }
    seen[s] = true;
    out->push_back(s);
    s = fat_[s];
  }
  return true;
}

bool CfbDecoder::miniChain(int32_t start, std::vector<int32_t> *out, std::string *why) const {
  out->clear();
  const size_t limit =
      std::min<size_t>(miniFat_.size(), entries_.empty() ? 0 : entries_[0].sizeLow / kMini);
  std::vector<bool> seen(limit, false);
  int32_t m = start;
  while (m != cfb::ENDOFCHAIN) {
    if (m < 0 || static_cast<size_t>(m) >= limit) {
      return setWhy(why, str("mini link to", m));
    }
    if (seen[m]) {
      return setWhy(why, str("mini loop at", m));
    }
    seen[m] = true;
    out->push_back(m);
    m = miniFat_[m];
  }
  return true;
}

bool CfbDecoder::stream(int index, std::vector<uint8_t> *out, std::string *why) const {
  out->clear();
  if (index < 0 || static_cast<size_t>(index) >= entries_.size()) {
    return setWhy(why, "no such entry");
  }
  const DecodedEntry &e = entries_[index];
  if (e.type != cfb::kTypeStream && e.type != cfb::kTypeRoot) {
    return setWhy(why, "not a stream");
  }
  const uint32_t size = e.sizeLow;
  // An empty stream succeeds without looking at its start sector.
  if (size == 0) {
    return true;
  }
  const std::vector<uint8_t> &b = copy_;
  std::vector<int32_t> c;
  // The root's own bytes are the mini stream, which lies in regular sectors however small it is.
  const bool mini = e.type == cfb::kTypeStream && size < cutoff_;
  const uint32_t unit = mini ? kMini : sectorSize();
  if (!(mini ? miniChain(e.start, &c, why) : chain(e.start, &c, why))) {
    return false;
  }
  // The chain must match exactly: 1000 bytes in 512-byte sectors need two, and a third is an
  // error.
  if (c.size() != (size + unit - 1) / unit) {
    return setWhy(why, str("chain length disagrees with the size; chain holds",
                           static_cast<int64_t>(c.size())));
  }
  out->reserve(size);
  for (size_t k = 0; k < c.size(); ++k) {
    size_t at;
    if (mini) {
      // Mini sector 9 begins at byte 576 of the mini stream; with 512-byte sectors that is 64
      // bytes into the second container sector.
      const size_t byte = static_cast<size_t>(c[k]) * kMini;
      at = sectorOffset(container_[byte / sectorSize()]) + byte % sectorSize();
    } else {
      at = sectorOffset(c[k]);
    }
    // For 1000 bytes this gives 512, then 488. Only the bytes needed must exist, so a final sector
    // cut short after the data still reads.
    const size_t length = std::min<size_t>(unit, size - out->size());
    if (at + length > b.size()) {
      return setWhy(why, "stream data beyond the end of the file");
    }
    out->insert(out->end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(at + length));
  }
  return true;
}

// Walks in order with an explicit stack, so a degenerate tree costs no recursion depth. Links are
// checked before they are followed.
bool CfbDecoder::children(int storage, std::vector<int> *out, std::string *why) const {
  out->clear();
  if (storage < 0 || static_cast<size_t>(storage) >= entries_.size()) {
    return setWhy(why, "no such storage");
  }
  const int32_t count = static_cast<int32_t>(entries_.size());
  auto valid = [&](int32_t link) { return link == cfb::NOSTREAM || (link >= 0 && link < count); };
  std::vector<bool> seen(entries_.size(), false);
  std::vector<int32_t> stack;
  int32_t node = entries_[storage].child;
  if (!valid(node)) {
    return setWhy(why, str("child link out of range:", node));
  }
  while (node != cfb::NOSTREAM || !stack.empty()) {
    while (node != cfb::NOSTREAM) {
      // Marking on the way down stops cycles and also catches an entry reachable through two
      // parents.
      if (seen[node]) {
        return setWhy(why, str("entry met twice:", node));
      }
      seen[node] = true;
      stack.push_back(node);
      node = entries_[node].left;
      if (!valid(node)) {
        return setWhy(why, str("left link out of range:", node));
      }
    }
    node = stack.back();
    stack.pop_back();
    out->push_back(node);
    node = entries_[node].right;
    if (!valid(node)) {
      return setWhy(why, str("right link out of range:", node));
    }
  }
  return true;
}

bool CfbDecoder::isSearchTree(int storage, std::string *why) const {
  std::vector<int> kids;
  if (!children(storage, &kids, why)) {
    return false;
  }
  for (size_t i = 1; i < kids.size(); ++i) {
    // Comparing neighbours is enough for a sorted walk. Equality fails too, so names that differ
    // only in ASCII case count as duplicates.
    if (order(entries_[kids[i - 1]].units, entries_[kids[i]].units) >= 0) {
      return setWhy(why, "out of order: " + entries_[kids[i - 1]].name + " before " +
                             entries_[kids[i]].name);
    }
  }
  return true;
}

bool CfbDecoder::isRedBlack(int storage, std::string *why) const {
  std::vector<int> kids;
  // Running children() first proves that the links are in range and acyclic, so the walk below
  // follows them unchecked.
  if (!children(storage, &kids, why)) {
    return false;
  }
  const int32_t top = entries_[storage].child;
  if (top == cfb::NOSTREAM) {
    return true;
  }
  if (entries_[top].color != cfb::kColorBlack) {
    return setWhy(why, "red root");
  }
  // Pre-order list, then children before parents: black height of each subtree.
  std::vector<int32_t> pre;
  std::vector<int32_t> stack{top};
  while (!stack.empty()) {
    const int32_t node = stack.back();
    stack.pop_back();
    pre.push_back(node);
    for (int32_t c : {entries_[node].left, entries_[node].right}) {
      if (c != cfb::NOSTREAM) {
        stack.push_back(c);
      }
    }
  }
  // Black nodes on the way down to a missing child, which itself counts as one. A red leaf has
  // height 1 and a black leaf 2.
  std::vector<int> height(entries_.size(), 0);
  // In reverse, both children have their heights before the parent reads them.
  for (auto it = pre.rbegin(); it != pre.rend(); ++it) {
    const DecodedEntry &e = entries_[*it];
    int hl = 1;
    int hr = 1;
    if (e.left != cfb::NOSTREAM) {
      hl = height[e.left];
      if (e.color == cfb::kColorRed && entries_[e.left].color == cfb::kColorRed) {
        return setWhy(why, "red node with a red child: " + e.name);
      }
    }
    if (e.right != cfb::NOSTREAM) {
      hr = height[e.right];
      if (e.color == cfb::kColorRed && entries_[e.right].color == cfb::kColorRed) {
        return setWhy(why, "red node with a red child: " + e.name);
      }
    }
    if (hl != hr) {
      return setWhy(why, "unequal black heights below " + e.name);
    }
    height[*it] = hl + (e.color == cfb::kColorBlack ? 1 : 0);
  }
  return true;
}

// Starts at the root and descends one name at a time, taking the first exact match. A broken
// sibling tree gives the same -1 as an absent name.
int CfbDecoder::find(const std::string &path) const {
  if (entries_.empty()) {
    return -1;
  }
  int node = 0;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) {
      end = path.size();
    }
    const std::string name = path.substr(pos, end - pos);
    std::vector<int> kids;
    if (!children(node, &kids)) {
      return -1;
    }
    int found = -1;
    for (int k : kids) {
      if (entries_[k].name == name) {
        found = k;
        break;
      }
    }
    if (found < 0) {
      return -1;
    }
    node = found;
    // Steps past the separator. After the last name this lands beyond the end and stops the loop,
    // and one trailing '/' changes nothing.
    pos = end + 1;
  }
  return node;
}

} // namespace olet
