// The directory records' fields, and the sibling trees changed in place.
#include "update/sibling_tree.h"

#include "format/names.h"

#include <cstring>

namespace update {

// --- records ---

size_t DirRecords::nameUnits(int32_t index, uint16_t *units) const {
  const uint8_t *r = rec(index);
  size_t limit = get16(r + cfb::kDirNameLength) / 2;
  if (limit > OLE_EXT_NAME_UNITS)
    limit = OLE_EXT_NAME_UNITS;
  size_t n = 0;
  while (n < limit && (units[n] = static_cast<uint16_t>(get16(r + 2 * n))) != 0)
    ++n;
  return n;
}

void DirRecords::setName(int32_t index, const uint16_t *units, size_t count) {
  uint8_t *r = rec(index);
  std::memset(r, 0, cfb::kDirNameBytes);
  for (size_t i = 0; i < count; ++i)
    put16(r + 2 * i, units[i]);
  put16(r + cfb::kDirNameLength, static_cast<uint32_t>(2 * (count + 1)));
}

bool DirRecords::live(int32_t index) const {
  if (index < 0 || index >= count())
    return false;
  const uint8_t t = type(index);
  return t == cfb::kTypeStorage || t == cfb::kTypeStream || t == cfb::kTypeRoot;
}

bool DirRecords::storage(int32_t index) const {
  return live(index) && (type(index) == cfb::kTypeStorage || type(index) == cfb::kTypeRoot);
}

void DirRecords::clear(int32_t index) {
  uint8_t *r = rec(index);
  std::memset(r, 0, kEntry);
  put32(r + kLeft, kNone);
  put32(r + kRight, kNone);
  put32(r + kChild, kNone);
}

// --- names in order ---

bool SiblingTree::Key::operator<(const Key &o) const {
  if (length != o.length)
    return length < o.length;
  for (uint32_t i = 0; i < length; ++i)
    if (upper[i] != o.upper[i])
      return upper[i] < o.upper[i];
  return index < o.index;
}

SiblingTree::Key SiblingTree::probe(const uint16_t *units, size_t count) const {
  Key k{};
  k.length = static_cast<uint32_t>(count);
  for (size_t i = 0; i < count; ++i)
    k.upper[i] = cfb::upperUnit(units[i]);
  k.index = -1;
  return k;
}

SiblingTree::Key SiblingTree::key(int32_t index) const {
  uint16_t units[OLE_EXT_NAME_UNITS];
  Key k = probe(units, r_.nameUnits(index, units));
  k.index = index;
  return k;
}

// Read straight from the record: a descent compares one name against every entry on its path.
int SiblingTree::compare(const Key &a, int32_t b) const {
  const uint8_t *r = r_.rec(b);
  size_t limit = r_.get16(r + cfb::kDirNameLength) / 2;
  if (limit > OLE_EXT_NAME_UNITS)
    limit = OLE_EXT_NAME_UNITS;
  size_t ny = 0;
  while (ny < limit && r_.get16(r + 2 * ny) != 0)
    ++ny;
  if (a.length != ny)
    return a.length < ny ? -1 : 1;
  for (size_t i = 0; i < ny; ++i) {
    const uint16_t uy = cfb::upperUnit(static_cast<uint16_t>(r_.get16(r + 2 * i)));
    if (a.upper[i] != uy)
      return a.upper[i] < uy ? -1 : 1;
  }
  return 0;
}

// --- the children of a storage ---

namespace {

// Visits storage's children in the order of its stored tree (left subtree, entry, right
// subtree); a link out of range, to an unused entry, to the root or to an entry seen already ends
// its branch, so the walk takes each entry once.
template <typename Visit>
void inOrder(const DirRecords &r, int32_t storage, std::vector<uint8_t> &seen,
             std::vector<int32_t> &stack, Visit visit) {
  const uint32_t count = static_cast<uint32_t>(r.count());
  stack.clear();
  uint32_t c = r.link(storage, kChild);
  for (;;) {
    while (c < count && c != 0 && !seen[c] && r.live(static_cast<int32_t>(c))) {
      seen[c] = 1;
      stack.push_back(static_cast<int32_t>(c));
      c = r.link(static_cast<int32_t>(c), kLeft);
    }
    if (stack.empty())
      break;
    const int32_t at = stack.back();
    stack.pop_back();
    visit(at);
    c = r.link(at, kRight);
  }
}

} // namespace

void SiblingTree::stored(int32_t storage, std::vector<int32_t> *out) const {
  out->clear();
  std::vector<uint8_t> seen(static_cast<size_t>(r_.count()), 0);
  std::vector<int32_t> stack;
  seen[static_cast<size_t>(storage)] = 1;
  inOrder(r_, storage, seen, stack, [&](int32_t at) { out->push_back(at); });
}

// One walk for all storages: an entry is taken by the first tree that reaches it.
void SiblingTree::findMisordered() {
  const int32_t count = r_.count();
  std::vector<uint8_t> seen(static_cast<size_t>(count), 0);
  std::vector<int32_t> stack;
  for (int32_t storage = 0; storage < count; ++storage) {
    if (!r_.storage(storage))
      continue;
    int32_t previous = -1;
    Key previousKey{};
    bool ordered = true;
    inOrder(r_, storage, seen, stack, [&](int32_t at) {
      if (previous >= 0 && compare(previousKey, at) >= 0)
        ordered = false;
      previous = at;
      previousKey = key(at);
    });
    if (!ordered)
      dirty_.insert(storage);
  }
}

std::set<SiblingTree::Key> *SiblingTree::kids(int32_t storage) {
  auto it = kids_.find(storage);
  if (it != kids_.end())
    return &it->second;
  std::vector<int32_t> list;
  stored(storage, &list);
  std::set<Key> &set = kids_[storage];
  // An ordered tree lists its children in order: each goes in at the end without a search.
  for (int32_t k : list)
    set.insert(set.end(), key(k));
  return &set;
}

int32_t SiblingTree::find(int32_t storage, const uint16_t *units, size_t count, int32_t *index) {
  const std::set<Key> *set = kids(storage);
  const Key p = probe(units, count);
  int32_t found = -1;
  for (auto it = set->lower_bound(p); it != set->end(); ++it) {
    if (it->length != p.length || std::memcmp(it->upper, p.upper, 2 * p.length) != 0)
      break;
    uint16_t name[OLE_EXT_NAME_UNITS];
    const size_t n = r_.nameUnits(it->index, name);
    // An exact match is preferred among names the format takes for one.
    if (found < 0 || (n == count && std::memcmp(name, units, 2 * n) == 0))
      found = it->index;
  }
  if (found < 0)
    return OLEERR_NOTFOUND;
  *index = found;
  return 0;
}

void SiblingTree::list(int32_t storage, std::vector<int32_t> *out) {
  out->clear();
  for (const Key &k : *kids(storage))
    out->push_back(k.index);
}

void SiblingTree::insert(int32_t storage, int32_t x) {
  kids(storage)->insert(key(x));
  treeInsert(storage, x);
}

bool SiblingTree::erase(int32_t storage, int32_t x) {
  if (kids(storage)->erase(key(x)) == 0)
    return false;
  treeDelete(storage, x);
  return true;
}

void SiblingTree::forget(int32_t storage) {
  kids_.erase(storage);
  dirty_.erase(storage);
}

bool SiblingTree::under(int32_t top, int32_t index) {
  std::vector<int32_t> work{top}, list;
  std::vector<uint8_t> seen(static_cast<size_t>(r_.count()), 0);
  while (!work.empty()) {
    const int32_t at = work.back();
    work.pop_back();
    if (at == index)
      return true;
    if (seen[static_cast<size_t>(at)] || !r_.storage(at))
      continue;
    seen[static_cast<size_t>(at)] = 1;
    auto it = kids_.find(at);
    if (it != kids_.end()) {
      for (const Key &k : it->second)
        work.push_back(k.index);
    } else {
      stored(at, &list);
      work.insert(work.end(), list.begin(), list.end());
    }
  }
  return false;
}

void SiblingTree::layOut() {
  std::vector<int32_t> list;
  for (int32_t storage : dirty_) {
    this->list(storage, &list);
    rebuild(storage, list);
  }
  dirty_.clear();
}

// --- the red-black trees ---

// Puts next where old hangs under parent (-1: at the top of storage's tree).
void SiblingTree::hang(int32_t storage, int32_t parent, uint32_t old, uint32_t next) {
  if (parent < 0)
    r_.setLink(storage, kChild, next);
  else if (r_.link(parent, kLeft) == old)
    r_.setLink(parent, kLeft, next);
  else
    r_.setLink(parent, kRight, next);
}

// Rotates the subtree at n (under parent) left or right; returns the new top.
uint32_t SiblingTree::rotate(int32_t storage, int32_t parent, int32_t n, bool left) {
  const int near = left ? kRight : kLeft, far = left ? kLeft : kRight;
  const uint32_t r = r_.link(n, near);
  r_.setLink(n, near, r_.link(static_cast<int32_t>(r), far));
  r_.setLink(static_cast<int32_t>(r), far, static_cast<uint32_t>(n));
  hang(storage, parent, static_cast<uint32_t>(n), r);
  return r;
}

// The entries from the top of storage's tree down to the one where name x belongs: a leaf's
// parent for a new name (found false), or the entry itself (found true). Bounded by the entries.
bool SiblingTree::descend(int32_t storage, int32_t x, std::vector<int32_t> *path) const {
  path->clear();
  const uint32_t count = static_cast<uint32_t>(r_.count());
  // x's name is upper-cased once for the whole path.
  const Key kx = key(x);
  for (uint32_t at = r_.link(storage, kChild); at < count && path->size() < count;) {
    path->push_back(static_cast<int32_t>(at));
    if (static_cast<int32_t>(at) == x)
      return true;
    at = r_.link(static_cast<int32_t>(at),
                 compare(kx, static_cast<int32_t>(at)) < 0 ? kLeft : kRight);
  }
  return false;
}

void SiblingTree::treeInsert(int32_t storage, int32_t x) {
  if (dirty_.count(storage) != 0)
    return;
  std::vector<int32_t> path;
  if (descend(storage, x, &path) || path.size() >= static_cast<size_t>(r_.count())) {
    dirty_.insert(storage); // not the ordered tree it seemed: lay it out anew
    return;
  }
  r_.setLink(x, kLeft, kNone);
  r_.setLink(x, kRight, kNone);
  r_.paint(static_cast<uint32_t>(x), cfb::kColorRed);
  if (path.empty()) {
    r_.setLink(storage, kChild, static_cast<uint32_t>(x));
  } else {
    const int32_t p = path.back();
    r_.setLink(p, compare(key(x), p) < 0 ? kLeft : kRight, static_cast<uint32_t>(x));
  }
  path.push_back(x);
  // path[i] is the red entry whose parent may be red too.
  size_t i = path.size() - 1;
  while (i >= 2 && r_.red(static_cast<uint32_t>(path[i - 1]))) {
    const int32_t p = path[i - 1], g = path[i - 2];
    const int32_t gg = i >= 3 ? path[i - 3] : -1;
    const bool leftSide = r_.link(g, kLeft) == static_cast<uint32_t>(p);
    const uint32_t uncle = r_.link(g, leftSide ? kRight : kLeft);
    if (r_.red(uncle)) {
      r_.paint(static_cast<uint32_t>(p), cfb::kColorBlack);
      r_.paint(uncle, cfb::kColorBlack);
      r_.paint(static_cast<uint32_t>(g), cfb::kColorRed);
      i -= 2;
      continue;
    }
    int32_t top = p;
    if (r_.link(p, leftSide ? kRight : kLeft) == static_cast<uint32_t>(path[i]))
      top = static_cast<int32_t>(rotate(storage, g, p, leftSide));
    rotate(storage, gg, g, !leftSide);
    r_.paint(static_cast<uint32_t>(top), cfb::kColorBlack);
    r_.paint(static_cast<uint32_t>(g), cfb::kColorRed);
    break;
  }
  r_.paint(r_.link(storage, kChild), cfb::kColorBlack);
}

void SiblingTree::treeDelete(int32_t storage, int32_t z) {
  if (dirty_.count(storage) != 0)
    return;
  std::vector<int32_t> path;
  if (!descend(storage, z, &path)) {
    dirty_.insert(storage);
    return;
  }
  path.pop_back(); // z's ancestors
  const uint32_t count = static_cast<uint32_t>(r_.count());
  const int32_t zParent = path.empty() ? -1 : path.back();
  uint32_t x = kNone;   // what takes the removed place
  int32_t xParent = -1; // its parent (-1: the top)
  bool removedRed = r_.red(static_cast<uint32_t>(z));
  const uint32_t zl = r_.link(z, kLeft), zr = r_.link(z, kRight);
  if (zl >= count || zr >= count) {
    x = zl < count ? zl : zr;
    hang(storage, zParent, static_cast<uint32_t>(z), x);
    xParent = zParent;
  } else {
    // The successor y, the leftmost of z's right subtree, takes z's place and colour.
    std::vector<int32_t> below{static_cast<int32_t>(zr)};
    while (r_.link(below.back(), kLeft) < count && below.size() < count)
      below.push_back(static_cast<int32_t>(r_.link(below.back(), kLeft)));
    const int32_t y = below.back();
    removedRed = r_.red(static_cast<uint32_t>(y));
    x = r_.link(y, kRight);
    if (y == static_cast<int32_t>(zr)) {
      xParent = y;
    } else {
      xParent = below[below.size() - 2];
      r_.setLink(xParent, kLeft, x);
      r_.setLink(y, kRight, zr);
    }
    r_.setLink(y, kLeft, zl);
    hang(storage, zParent, static_cast<uint32_t>(z), static_cast<uint32_t>(y));
    r_.paint(static_cast<uint32_t>(y), r_.rec(z)[cfb::kDirColor]);
    // The path down to x's parent now runs through y in z's place, then down z's old right
    // subtree to y's old parent.
    path.push_back(y);
    for (size_t k = 0; k + 1 < below.size(); ++k)
      path.push_back(below[k]);
  }
  r_.setLink(z, kLeft, kNone);
  r_.setLink(z, kRight, kNone);
  if (removedRed)
    return;
  // path ends with xParent (or is empty when x is at the top).
  while (xParent >= 0 && !r_.red(x)) {
    const bool leftSide = r_.link(xParent, kLeft) == x;
    const int32_t grand = path.size() >= 2 ? path[path.size() - 2] : -1;
    uint32_t w = r_.link(xParent, leftSide ? kRight : kLeft);
    if (w >= count)
      break; // not a valid red-black tree: order is all that is kept
    if (r_.red(w)) {
      r_.paint(w, cfb::kColorBlack);
      r_.paint(static_cast<uint32_t>(xParent), cfb::kColorRed);
      rotate(storage, grand, xParent, leftSide);
      path.insert(path.end() - 1, static_cast<int32_t>(w));
      w = r_.link(xParent, leftSide ? kRight : kLeft);
      if (w >= count)
        break;
    }
    const uint32_t nearChild = r_.link(static_cast<int32_t>(w), leftSide ? kLeft : kRight);
    const uint32_t farChild = r_.link(static_cast<int32_t>(w), leftSide ? kRight : kLeft);
    if (!r_.red(nearChild) && !r_.red(farChild)) {
      r_.paint(w, cfb::kColorRed);
      x = static_cast<uint32_t>(xParent);
      path.pop_back();
      xParent = path.empty() ? -1 : path.back();
      continue;
    }
    if (!r_.red(farChild)) {
      r_.paint(nearChild, cfb::kColorBlack);
      r_.paint(w, cfb::kColorRed);
      rotate(storage, xParent, static_cast<int32_t>(w), !leftSide);
      w = r_.link(xParent, leftSide ? kRight : kLeft);
    }
    const int32_t g2 = path.size() >= 2 ? path[path.size() - 2] : -1;
    r_.paint(w, r_.rec(xParent)[cfb::kDirColor]);
    r_.paint(static_cast<uint32_t>(xParent), cfb::kColorBlack);
    r_.paint(r_.link(static_cast<int32_t>(w), leftSide ? kRight : kLeft), cfb::kColorBlack);
    rotate(storage, g2, xParent, leftSide);
    x = r_.link(storage, kChild);
    xParent = -1;
  }
  r_.paint(x, cfb::kColorBlack);
}

// Lays the children (in the format's order) out as a balanced tree, coloured red-black: the levels
// that are full are black, the partial last level red.
void SiblingTree::rebuild(int32_t storage, const std::vector<int32_t> &list) {
  size_t full = 0;
  while ((size_t{2} << full) - 1 <= list.size())
    ++full;
  struct Builder {
    DirRecords &r;
    const std::vector<int32_t> &k;
    size_t full;
    uint32_t build(size_t lo, size_t hi, size_t depth) {
      if (lo >= hi)
        return kNone;
      const size_t mid = lo + (hi - lo) / 2;
      const int32_t e = k[mid];
      r.setLink(e, kLeft, build(lo, mid, depth + 1));
      r.setLink(e, kRight, build(mid + 1, hi, depth + 1));
      r.rec(e)[cfb::kDirColor] = depth < full ? cfb::kColorBlack : cfb::kColorRed;
      return static_cast<uint32_t>(e);
    }
  } builder{r_, list, full};
  r_.setLink(storage, kChild, builder.build(0, list.size(), 0));
}

} // namespace update
