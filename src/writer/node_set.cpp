/*
 * Keeps each node's children in a red-black tree, so that nodes and their sets nest into one
 * hierarchy. addChild() passes to insert(), which descends by equal() and less(), draws a
 * directory index and rebalances; findChild() makes the same descent with a temporary key. Once
 * the tree is complete, numberMembers() walks it in order and copies its links into the nodes as
 * indices. A set's sentinel stands for its absent links. Set nodes and copied names live in a pool
 * that must outlast their use, while member nodes belong to the set and are deleted one by one in
 * clear().
 */
#include "writer/node_set.h"

#include "format/compound_file.h"
#include "format/names.h"
#include "writer/header_image.h"

#include <cstring>

OLENodeSet::OLENodeSet(OLEHostContext *hostContext, OLEAllocator *sharedPool)
    : root(&sentinel), pool(sharedPool), host(hostContext) {
  sentinel.left = &sentinel;
  sentinel.right = &sentinel;
  sentinel.parent = &sentinel;
  // Black lets insertFixup() read the color of a missing uncle, or of the root's parent, without a
  // separate test. The null value below is what findChild() returns when nothing matches.
  sentinel.color = cfb::kColorBlack;
  sentinel.value = nullptr;
  sentinel.index = cfb::NOSTREAM;
  if (pool == nullptr && host != nullptr && host->poolCreate != nullptr) {
    int32_t status = 0;
    pool = host->poolCreate(host, 4096, 0, &status);
    ownsPool = pool != nullptr;
  }
}

OLENodeSet::~OLENodeSet() {
  // A shared pool stays with its owner. Destroying an own pool releases the set nodes and the
  // copied names at once, so nothing may walk the tree afterwards.
  if (pool != nullptr && ownsPool) {
    host->poolDestroy(host, pool);
    pool = nullptr;
  }
}

int32_t OLENodeSet::insert(OLENode *value, OLESetNode **out) {
  *out = nullptr;
  OLESetNode *y = &sentinel;
  // y trails x by one level and ends as the parent of the new node, or as the sentinel when the
  // tree is empty. A duplicate is met on the way down, before anything has been allocated.
  for (OLESetNode *x = root; x != &sentinel;) {
    if (equal(value, x->value))
      return OLEERR_BADSTATE;
    y = x;
    x = less(value, x->value) ? x->left : x->right;
  }
  if (pool == nullptr)
    return OLEERR_NOMEMORY;
  OLESetNode *z = static_cast<OLESetNode *>(pool->alloc(pool, sizeof(OLESetNode)));
  if (z == nullptr)
    return OLEERR_NOMEMORY;
  z->index = cfb::NOSTREAM;
  // The number is drawn only after the allocation succeeded, so a failed insert leaves no gap in
  // the directory indices. Indices follow insertion order, not sorted order.
  if (indexCounter != nullptr)
    z->index = (*indexCounter)++;
  z->color = cfb::kColorRed;
  z->value = value;
  z->parent = y;
  z->left = &sentinel;
  z->right = &sentinel;
  if (y == &sentinel) {
    root = z;
    z->color = cfb::kColorBlack;
  } else if (less(value, y->value)) {
    y->left = z;
  } else {
    y->right = z;
  }
  insertFixup(z);
  ++count;
  *out = z;
  return 0;
}

// A miss runs off the tree and returns the sentinel, never null, so callers can read value from
// the result without a check.
OLESetNode *OLENodeSet::find(const OLENode *key) const {
  OLESetNode *x = root;
  while (x != &sentinel) {
    if (equal(key, x->value))
      return x;
    x = less(key, x->value) ? x->left : x->right;
  }
  return x;
}

// Lifts x's right child y into x's place. x->right must be a real node. The subtree between x and
// y in order moves from y's left to x's right, so the in-order sequence stays the same.
void OLENodeSet::rotateLeft(OLESetNode *x) {
  OLESetNode *y = x->right;
  x->right = y->left;
  // The sentinel is shared by all absent links, so its parent is left alone here.
  if (y->left != &sentinel)
    y->left->parent = x;
  y->parent = x->parent;
  if (x->parent == &sentinel)
    root = y;
  else if (x == x->parent->left)
    x->parent->left = y;
  else
    x->parent->right = y;
  y->left = x;
  x->parent = y;
}

void OLENodeSet::rotateRight(OLESetNode *x) {
  OLESetNode *y = x->left;
  x->left = y->right;
  if (y->right != &sentinel)
    y->right->parent = x;
  y->parent = x->parent;
  if (x->parent == &sentinel)
    root = y;
  else if (x == x->parent->right)
    x->parent->right = y;
  else
    x->parent->left = y;
  y->right = x;
  x->parent = y;
}

// Restores the rule that a red node has no red child. Adding 1, 2, 3 in order makes 3 a red child
// of red 2, with the sentinel as black uncle: 2 turns black, 1 turns red, and a left rotation at 1
// leaves 2 on top with 1 and 3 as red children.
void OLENodeSet::insertFixup(OLESetNode *x) {
  while (x != root && x->parent->color == cfb::kColorRed) {
    OLESetNode *parent = x->parent;
    // A red parent cannot be the root, which is kept black, so grand is a real node.
    OLESetNode *grand = parent->parent;
    if (parent == grand->left) {
      OLESetNode *uncle = grand->right;
      // With a red uncle, recoloring is enough at this level, but the now red grandparent may
      // clash with its own parent, so the loop goes on from there.
      if (uncle->color == cfb::kColorRed) {
        parent->color = cfb::kColorBlack;
        uncle->color = cfb::kColorBlack;
        grand->color = cfb::kColorRed;
        x = grand;
        continue;
      }
      // An inner grandchild is first turned into an outer one. x becomes the old parent, so the
      // lines below find the right parent and grandparent again.
      if (x == parent->right) {
        x = parent;
        rotateLeft(x);
      }
      x->parent->color = cfb::kColorBlack;
      x->parent->parent->color = cfb::kColorRed;
      rotateRight(x->parent->parent);
    } else {
      OLESetNode *uncle = grand->left;
      if (uncle->color == cfb::kColorRed) {
        parent->color = cfb::kColorBlack;
        uncle->color = cfb::kColorBlack;
        grand->color = cfb::kColorRed;
        x = grand;
        continue;
      }
      if (x == parent->left) {
        x = parent;
        rotateRight(x);
      }
      x->parent->color = cfb::kColorBlack;
      x->parent->parent->color = cfb::kColorRed;
      rotateLeft(x->parent->parent);
    }
  }
  // Recoloring can climb up to the root and leave it red.
  root->color = cfb::kColorBlack;
}

OLESetNode *OLENodeSet::leftmost() const {
  OLESetNode *x = root;
  if (x == &sentinel)
    return x;
  while (x->left != &sentinel)
    x = x->left;
  return x;
}

OLESetNode *OLENodeSet::successor(OLESetNode *x) const {
  if (x->right != &sentinel) {
    x = x->right;
    while (x->left != &sentinel)
      x = x->left;
    return x;
  }
  // Without a right subtree, the next member is the first ancestor reached from its left side.
  // From the last member the climb ends at the sentinel, which stops the callers' loops.
  OLESetNode *up = x->parent;
  while (up != &sentinel && x == up->right) {
    x = up;
    up = up->parent;
  }
  return up;
}

// Because *visited is carried in by the caller, limit bounds the total over several sets. Side
// links are written only where a neighbor exists; otherwise the node keeps what it had, -1 by
// default.
void OLENodeSet::numberMembers(OLENode **table, int32_t limit, int32_t *visited) {
  if (count == 0)
    return;
  OLESetNode *x = leftmost();
  for (int32_t i = 0; i < count && x != &sentinel; ++i) {
    if (*visited >= limit)
      return;
    OLENode *member = x->value;
    if (x->index >= 0 && x->index < limit)
      table[x->index] = member;
    member->entryIndex = x->index;
    if (x->left != &sentinel)
      member->leftIndex = x->left->index;
    if (x->right != &sentinel)
      member->rightIndex = x->right->index;
    // The color is read again here because later insertions may have recolored the node since
    // addChild() copied it.
    member->color = x->color;
    ++*visited;
    x = successor(x);
  }
}

void OLENodeSet::detachMembers(OLENode **doomed) {
  if (count == 0)
    return;
  for (OLESetNode *x = leftmost(); x != &sentinel; x = successor(x)) {
    if (x->value != nullptr) {
      x->value->nextDoomed = *doomed;
      *doomed = x->value;
      x->value = nullptr;
    }
  }
}

// Members must come from new. Each node hands its children to the work list before it is deleted,
// so the depth of the tree costs list entries and not stack frames.
void OLENodeSet::clear() {
  OLENode *doomed = nullptr;
  detachMembers(&doomed);
  while (doomed != nullptr) {
    OLENode *node = doomed;
    doomed = node->nextDoomed;
    node->detachMembers(&doomed);
    delete node; // its own set is empty of values now: no recursion
  }
}

// The base is built first, so pool is already settled when the name is copied. lastBlockFill may
// read blockSize because blockSize is declared earlier in the class. It starts at a full block
// although no block exists yet.
OLENode::OLENode(const char *nodeName, int32_t nodeType, OLEHostContext *hostContext,
                 const OLEHeaderImage *headerImage, OLEAllocator *sharedPool)
    : OLENodeSet(hostContext, sharedPool), header(headerImage), type(nodeType),
      blockSize(headerImage != nullptr ? 1 << headerImage->sectorShift : 1 << cfb::kSectorShiftV3),
      startSector(cfb::ENDOFCHAIN), miniStartSector(cfb::ENDOFCHAIN), lastBlockFill(blockSize),
      color(cfb::kColorBlack) {
  if (headerImage != nullptr)
    miniBlockSize = 1 << headerImage->miniSectorShift;
  if (nodeName != nullptr && pool != nullptr) {
    size_t length = std::strlen(nodeName);
    char *copy = static_cast<char *>(pool->alloc(pool, static_cast<uint32_t>(length + 1)));
    if (copy != nullptr) {
      std::memcpy(copy, nodeName, length + 1);
      name = copy;
      nameLength = length;
    }
  }
}

OLENode::OLENode(KeyTag, const char *borrowedName)
    : OLENodeSet(nullptr), header(nullptr), name(borrowedName),
      nameLength(borrowedName != nullptr ? std::strlen(borrowedName) : 0), type(cfb::kTypeStream),
      blockSize(1 << cfb::kSectorShiftV3), startSector(cfb::ENDOFCHAIN),
      miniStartSector(cfb::ENDOFCHAIN), lastBlockFill(blockSize), color(cfb::kColorBlack) {}

OLENode::OLENode(KeyTag, const uint16_t *borrowedUnits, size_t length)
    : OLENodeSet(nullptr), header(nullptr), units(borrowedUnits), unitCount(length),
      type(cfb::kTypeStream), blockSize(1 << cfb::kSectorShiftV3), startSector(cfb::ENDOFCHAIN),
      miniStartSector(cfb::ENDOFCHAIN), lastBlockFill(blockSize), color(cfb::kColorBlack) {}

OLENode::~OLENode() {
  // This has to run before the base destructor, since clear() walks set nodes that lie in the pool
  // released there.
  clear();
}

namespace {

// A node's name as units: its full name, or its 8-bit name one unit per byte.
const uint16_t *unitsOf(const OLENode *node, uint16_t *buffer, size_t *count) {
  if (node->units != nullptr) {
    *count = node->unitCount;
    return node->units;
  }
  size_t n = node->name == nullptr ? 0 : node->nameLength;
  if (n > cfb::kNameBufferChars)
    n = cfb::kNameBufferChars;
  // The unsigned cast keeps bytes from 0x80 up in the range of one byte: 0xE9 becomes unit 0x00E9,
  // where a signed char would give 0xFFE9.
  for (size_t i = 0; i < n; ++i)
    buffer[i] = static_cast<unsigned char>(node->name[i]);
  *count = n;
  return buffer;
}

int orderNodes(const OLENode *a, const OLENode *b) {
  if (a->units == nullptr && b->units == nullptr)
    return cfb::compareNames(a->name, a->nameLength, b->name, b->nameLength);
  uint16_t aBuffer[cfb::kNameBufferChars], bBuffer[cfb::kNameBufferChars];
  size_t aCount = 0, bCount = 0;
  const uint16_t *x = unitsOf(a, aBuffer, &aCount);
  const uint16_t *y = unitsOf(b, bBuffer, &bCount);
  return cfb::compareNameUnits(x, aCount, y, bCount);
}

} // namespace

bool OLENode::less(const OLENode *a, const OLENode *b) const {
  return orderNodes(a, b) < 0;
}

bool OLENode::equal(const OLENode *a, const OLENode *b) const {
  return orderNodes(a, b) == 0;
}

OLENode *OLENode::findChild(const char *childName) const {
  // The key borrows the name: a lookup costs no pool and cannot fail for lack of memory.
  OLENode key(KeyTag{}, childName);
  return find(&key)->value;
}

OLENode *OLENode::findChild(const uint16_t *childUnits, size_t length) const {
  OLENode key(KeyTag{}, childUnits, length);
  return find(&key)->value;
}

// Name the node before addChild(): its place in the parent's tree is chosen by the name it has
// then, and nothing here moves it. A failure keeps the previous name.
int32_t OLENode::setUnits(const uint16_t *from, size_t length) {
  if (length > static_cast<size_t>(cfb::kDirMaxNameUnits))
    length = static_cast<size_t>(cfb::kDirMaxNameUnits);
  uint16_t *copy =
      pool == nullptr
          ? nullptr
          : static_cast<uint16_t *>(pool->alloc(pool, static_cast<uint32_t>((length + 1) * 2)));
  if (copy == nullptr)
    return OLEERR_NOMEMORY;
  if (length > 0)
    std::memcpy(copy, from, length * 2);
  units = copy;
  unitCount = length;
  return 0;
}

int32_t OLENode::addChild(OLENode *child) {
  OLESetNode *setNode = nullptr;
  int32_t status = insert(child, &setNode);
  if (status == 0)
    child->color = setNode->color;
  return status;
}

bool OLENode::isStream() const {
  return type == cfb::kTypeStream;
}

// Rounds up: with mini sectors of 64 bytes, 130 bytes take 2 full ones and 1 partial, so 3. An
// empty stream takes none. Without a header miniBlockSize is 0, and the test avoids dividing by
// it.
int32_t OLENode::miniSectorCount() const {
  if (miniBlockSize <= 0)
    return 0;
  // Only small streams (below the cutoff) are counted in mini sectors.
  return static_cast<int32_t>(size / miniBlockSize + (size % miniBlockSize != 0 ? 1 : 0));
}
