// The children of each storage as a change sees them, and the red-black trees that hold them in
// the directory.
//
// A storage whose stored tree is in the format's order gets each new child by a red-black
// insertion and loses one by a red-black deletion, so a change touches the records on one path,
// not every sibling. The colours are kept as stored: a tree that is not a valid red-black one stays
// an ordered binary tree, whatever its balance. A storage whose tree is not in order (or holds one
// name twice) hides entries from readers that descend it: it is laid out anew, balanced, by
// layOut, and trees in order stay byte for byte.
//
// Beside the trees, each storage a change looks into keeps its children in a set in the format's
// order, so that lookups never depend on how the stored tree is shaped.
#ifndef LMOLEFIO_UPDATE_SIBLING_TREE_H
#define LMOLEFIO_UPDATE_SIBLING_TREE_H

#include "update/dir_records.h"

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace update {

class SiblingTree {
public:
  explicit SiblingTree(DirRecords &records) : r_(records) {}

  // Marks every storage whose stored tree is out of the format's order, for layOut.
  void findMisordered();
  // The child of storage named units, an exact match preferred among names the format takes for
  // one. 0, or OLEERR_NOTFOUND.
  int32_t find(int32_t storage, const uint16_t *units, size_t count, int32_t *index);
  // The children of storage in the format's order.
  void list(int32_t storage, std::vector<int32_t> *out);
  // Hangs x (its name stored, its links free) among the children of storage.
  void insert(int32_t storage, int32_t x);
  // Takes x out of the children of storage; false when it is not among them.
  bool erase(int32_t storage, int32_t x);
  // Forgets what is known of storage's children (a storage removed).
  void forget(int32_t storage);
  // True when index lies in the subtree under top (top included).
  bool under(int32_t top, int32_t index);
  // Lays out anew every storage whose tree is not kept in order.
  void layOut();
  // True while some storage waits for layOut.
  bool pending() const { return !dirty_.empty(); }

  // The children of a storage as its stored tree holds them, each once, links out of range
  // ending their branch (in-order).
  void stored(int32_t storage, std::vector<int32_t> *out) const;

private:
  // A name in the format's order: its length and upper-cased units, then the index (which keeps
  // names of one spelling apart).
  struct Key {
    uint32_t length;
    uint16_t upper[OLE_EXT_NAME_UNITS];
    int32_t index;
    bool operator<(const Key &o) const;
  };
  Key key(int32_t index) const;
  Key probe(const uint16_t *units, size_t count) const;
  int compare(const Key &a, int32_t b) const; // the format's order of a's name against b's
  std::set<Key> *kids(int32_t storage);

  void rebuild(int32_t storage, const std::vector<int32_t> &kids);
  void hang(int32_t storage, int32_t parent, uint32_t old, uint32_t next);
  uint32_t rotate(int32_t storage, int32_t parent, int32_t n, bool left);
  bool descend(int32_t storage, int32_t x, std::vector<int32_t> *path) const;
  void treeInsert(int32_t storage, int32_t x);
  void treeDelete(int32_t storage, int32_t z);

  DirRecords &r_;
  std::map<int32_t, std::set<Key>> kids_;
  std::set<int32_t> dirty_; // storages laid out anew by layOut
};

} // namespace update

#endif
