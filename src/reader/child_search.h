// The one search of a storage's child tree, for both views of names: the 22 entry points' 8-bit
// names (ASCII folding, found only where the bytes are equal) and the full UTF-16 names (simple
// upper-casing, an exact match preferred to one equal after upper-casing). Both descend in the
// format's order first and fall back to looking at every child, as writers that order siblings
// otherwise exist. The tree is any type that offers, for entry i:
//
//   int32_t count() const            entries; links are valid when 0 <= link < count
//   int32_t left(i), right(i)        the sibling links (NOSTREAM, or any other value: none)
//   int compare(i)                   the key against entry i's name: <0, 0 (one name), >0
//   bool exact(i)                    entry i holds the key's very units (bytes)
//   void beginWalk(); bool mark(i)   a bounded walk: mark is false for an entry already visited
//   int32_t &next(i)                 the walk's explicit stack
#ifndef LMOLEFIO_READER_CHILD_SEARCH_H
#define LMOLEFIO_READER_CHILD_SEARCH_H

#include "format/compound_file.h"

#include <cstdint>

enum class NameView {
  Bytes8, // a name only where its bytes are equal; the descent turns right past a folded match
  Full,   // an exact match first, else the first equal after upper-casing
};

enum class Descent { Found, Folded, Missed, Corrupt };

template <typename Tree> bool validLink(const Tree &tree, int32_t link) {
  return link >= 0 && link < tree.count();
}

// Descends from top in the format's order, at most count() steps (a cycle ends as a miss).
template <typename Tree>
Descent descendChildren(Tree &tree, int32_t top, NameView view, int32_t *found) {
  int32_t c = top;
  for (int32_t steps = 0; steps < tree.count(); ++steps) {
    if (!validLink(tree, c))
      return c == cfb::NOSTREAM ? Descent::Missed : Descent::Corrupt;
    const int order = tree.compare(c);
    if (order == 0) {
      if (tree.exact(c)) {
        *found = c;
        return Descent::Found;
      }
      if (view == NameView::Full) {
        *found = c;
        return Descent::Folded;
      }
    }
    c = order < 0 ? tree.left(c) : tree.right(c);
  }
  return Descent::Missed;
}

// Visits every entry of the tree under top once, in the order of the stored tree (left subtree,
// entry, right subtree); links out of range or back to an entry visited end their branch. visit
// returns false to stop.
template <typename Tree, typename Visit> void walkInOrder(Tree &tree, int32_t top, Visit visit) {
  tree.beginWalk();
  int32_t stackTop = -1;
  for (int32_t c = top;;) {
    while (validLink(tree, c) && tree.mark(c)) {
      tree.next(c) = stackTop;
      stackTop = c;
      c = tree.left(c);
    }
    if (stackTop == -1)
      return;
    const int32_t at = stackTop;
    stackTop = tree.next(at);
    if (!visit(at))
      return;
    c = tree.right(at);
  }
}

// The 8-bit view's look at every child: each entry once, from the top, right branches first.
template <typename Tree> int32_t walkForExact(Tree &tree, int32_t top) {
  tree.beginWalk();
  int32_t stackTop = -1;
  auto push = [&](int32_t i) {
    if (!validLink(tree, i) || !tree.mark(i))
      return;
    tree.next(i) = stackTop;
    stackTop = i;
  };
  push(top);
  while (stackTop != -1) {
    const int32_t i = stackTop;
    stackTop = tree.next(i);
    if (tree.exact(i))
      return i;
    push(tree.left(i));
    push(tree.right(i));
  }
  return -1;
}

// The child the key names under top, or -1.
template <typename Tree> int32_t searchChildren(Tree &tree, int32_t top, NameView view) {
  int32_t found = -1;
  const Descent d = descendChildren(tree, top, view, &found);
  if (d == Descent::Found)
    return found;
  if (view == NameView::Bytes8)
    return walkForExact(tree, top);
  int32_t folded = d == Descent::Folded ? found : -1;
  int32_t exact = -1;
  walkInOrder(tree, top, [&](int32_t at) {
    if (tree.compare(at) != 0)
      return true;
    if (tree.exact(at)) {
      exact = at;
      return false;
    }
    if (folded < 0)
      folded = at;
    return true;
  });
  return exact >= 0 ? exact : folded;
}

#endif
