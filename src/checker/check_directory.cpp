// The checker's directory half: the directory chain and its entries, the mini FAT and the mini
// stream, every stream's chain against its size, and the sibling trees.
#include "checker/check_state.h"
#include "format/names.h"

#include <cstdio>
#include <cstring>

namespace {

// The format's order of sibling names, through the one names module: full UTF-16 units with
// Unicode simple upper-casing, the order that Windows-style readers descend by.
int compareNames(const CheckEntry &a, const CheckEntry &b) {
  return cfb::compareNameUnits(a.units, static_cast<size_t>(a.nameUnits), b.units,
                               static_cast<size_t>(b.nameUnits));
}

// The order of readers that fold ASCII letters only (Wine's structured storage descends its trees
// so): as the format's, but a unit beyond ASCII compares as it is.
int compareNamesAscii(const CheckEntry &a, const CheckEntry &b) {
  if (a.nameUnits != b.nameUnits)
    return a.nameUnits < b.nameUnits ? -1 : 1;
  for (int32_t i = 0; i < a.nameUnits; ++i) {
    const uint32_t x = a.units[i] >= 'a' && a.units[i] <= 'z' ? a.units[i] - 32u : a.units[i];
    const uint32_t y = b.units[i] >= 'a' && b.units[i] <= 'z' ? b.units[i] - 32u : b.units[i];
    if (x != y)
      return x < y ? -1 : 1;
  }
  return 0;
}

// A name for messages: printable ASCII as it is, other units escaped, cut at 24 units.
void nameText(const CheckEntry &e, char *text, size_t size) {
  size_t at = 0;
  text[0] = '\0';
  for (int32_t i = 0; i < e.nameUnits && at + 8 < size; ++i) {
    if (i == 24) {
      std::snprintf(text + at, size - at, "...");
      return;
    }
    const uint16_t u = e.units[i];
    const int wrote =
        u >= 0x20 && u < 0x7F && u != '"' && u != '\\'
            ? std::snprintf(text + at, size - at, "%c", static_cast<char>(u))
            : std::snprintf(text + at, size - at, "\\u%04X", static_cast<unsigned>(u));
    if (wrote < 0)
      return;
    at += static_cast<size_t>(wrote);
  }
}

bool usedEntry(const CheckEntry &e) {
  return e.type != cfb::kTypeEmpty;
}

// An entry as the model decodes its record.
void decodeEntry(const CheckState *st, const uint8_t *raw, CheckEntry *e) {
  DirRecord r;
  dirDecodeRecord(st->model->littleEndian, raw, &r);
  e->nameUnits = 32;
  for (int i = 0; i < 32; ++i) {
    e->units[i] = r.units[i];
    if (e->units[i] == 0 && e->nameUnits == 32)
      e->nameUnits = i;
  }
  e->nameLength = r.nameLength;
  e->type = r.type;
  e->left = static_cast<int32_t>(r.left);
  e->right = static_cast<int32_t>(r.right);
  e->child = static_cast<int32_t>(r.child);
  e->start = static_cast<int32_t>(r.startSector);
  e->sizeLow = r.sizeLow;
  e->sizeHigh = r.sizeHigh;
  e->size = modelRecordSize(*st->model, raw);
  e->reachedFrom = -1;
  std::memcpy(e->clsid, r.clsid, sizeof e->clsid);
  e->stateBits = r.stateBits;
  e->creationTime = r.creationTime;
  e->modifiedTime = r.modifiedTime;
}

// Reads the directory's entries (sectors already owned by its chain walk).
void loadEntries(CheckState *st, int32_t sectors) {
  const int32_t perSector = st->sectorSize / cfb::kDirEntrySize;
  int64_t count = static_cast<int64_t>(sectors) * perSector;
  if (count > st->limits.entries) {
    addFinding(st, OLECHECK_LIMIT, -1, -1, false,
               "the directory holds %lld entries; those past %d are not checked",
               static_cast<long long>(count), static_cast<int>(st->limits.entries));
    count = st->limits.entries;
  }
  st->entries = static_cast<CheckEntry *>(
      checkAlloc(st, static_cast<uint64_t>(count > 0 ? count : 1) * sizeof(CheckEntry)));
  if (st->entries == nullptr)
    return;
  st->entryCount = static_cast<int32_t>(count);
  int32_t s = st->firstDirSector;
  for (int32_t k = 0; k < sectors; ++k) {
    if (readRecords(st, s, st->buffer) != static_cast<uint32_t>(st->sectorSize))
      addFinding(st, OLECHECK_READ, -1, s, false,
                 "directory sector %d cannot be read whole; the rest taken as unused entries",
                 static_cast<int>(s));
    for (int32_t j = 0; j < perSector; ++j) {
      const int64_t index = static_cast<int64_t>(k) * perSector + j;
      if (index < count)
        decodeEntry(st, st->buffer + j * cfb::kDirEntrySize, &st->entries[index]);
    }
    s = st->fat[s];
  }
}

// What each entry says of itself: type, name length, the root's place, a storage's size.
void checkEntryFields(CheckState *st) {
  if (st->entryCount == 0) {
    addFinding(st, OLECHECK_ROOT, -1, -1, false, "the directory has no entries");
    return;
  }
  for (int32_t i = 0; i < st->entryCount; ++i) {
    const CheckEntry &e = st->entries[i];
    if (i == 0 && e.type != cfb::kTypeRoot)
      addFinding(st, OLECHECK_ROOT, 0, -1, false, "entry 0 is of type %u, not the root (5)",
                 static_cast<unsigned>(e.type));
    if (!usedEntry(e))
      continue;
    if (e.type != cfb::kTypeStorage && e.type != cfb::kTypeStream && e.type != cfb::kTypeRoot)
      addFinding(st, OLECHECK_ENTRY_TYPE, i, -1, false, "entry %d is of type %u",
                 static_cast<int>(i), static_cast<unsigned>(e.type));
    if (i != 0 && e.type == cfb::kTypeRoot)
      addFinding(st, OLECHECK_ROOT, i, -1, false, "entry %d is a second root", static_cast<int>(i));
    // Readers never follow the root's sibling links; what only they reach is unreachable.
    if (i == 0 && (e.left != cfb::NOSTREAM || e.right != cfb::NOSTREAM))
      addFindingAs(st, OLECHECK_WARNING, OLECHECK_ROOT, 0, -1, false,
                   "the root has siblings (left %d, right %d)", static_cast<int>(e.left),
                   static_cast<int>(e.right));

    const uint32_t length = e.nameLength;
    const char *bad = nullptr;
    if (length == 0)
      bad = "is 0 in a used entry";
    else if (length % 2 != 0)
      bad = "is odd";
    else if (length > cfb::kDirNameBytes)
      bad = "is over 64";
    else if (e.units[length / 2 - 1] != 0)
      bad = "does not end on a zero unit";
    else if (static_cast<uint32_t>(e.nameUnits) + 1 != length / 2)
      bad = "goes past a zero unit inside the name";
    else if (e.nameUnits == 0)
      bad = "leaves the name empty";
    // Readers take a name up to its zero unit whatever the length says, but none reads past the
    // 64-byte field: a longer length makes them refuse the entry.
    if (bad != nullptr)
      addFindingAs(st, length > cfb::kDirNameBytes ? OLECHECK_ERROR : OLECHECK_WARNING,
                   OLECHECK_NAME_LENGTH, i, -1, false, "entry %d: name length %u %s",
                   static_cast<int>(i), static_cast<unsigned>(length), bad);

    if (e.type == cfb::kTypeStorage && (e.sizeLow != 0 || e.sizeHigh != 0))
      addFinding(st, OLECHECK_STORAGE_SIZE, i, -1, false, "storage entry %d has size %llu",
                 static_cast<int>(i),
                 static_cast<unsigned long long>((uint64_t{e.sizeHigh} << 32) | e.sizeLow));
  }
}

constexpr int64_t kAllHeld = INT64_MAX;

// The bytes of a chain of n owned sectors, read front to back, that the file holds: all of them
// (kAllHeld) unless the chain passes through the file's last sector and the file ends inside it.
int64_t heldOfChain(const CheckState *st, int32_t start, int32_t n, int32_t owner) {
  const int32_t last = st->fileSectors - 1;
  if (last < 0 || st->lastSectorBytes >= st->sectorSize || st->owner[last] != owner)
    return kAllHeld;
  int32_t s = start;
  for (int32_t k = 0; k < n; ++k, s = st->fat[s])
    if (s == last)
      return static_cast<int64_t>(k) * st->sectorSize + st->lastSectorBytes;
  return kAllHeld;
}

// walkChain's counterpart for a mini stream's chain through the mini FAT.
int32_t walkMiniChain(CheckState *st, int32_t start, int32_t entry, bool *complete) {
  const int32_t owner = kOwnerEntry + entry;
  int32_t n = 0;
  int32_t s = start;
  int32_t from = -1;
  *complete = false;
  while (s != cfb::ENDOFCHAIN) {
    if (s < 0 || s >= st->miniSectors || st->miniFat[s] == kUncovered) {
      const char *reason = s < 0                  ? ""
                           : s >= st->miniSectors ? ", past the end of the mini stream"
                                                  : ", beyond the mini FAT";
      if (from < 0)
        addFinding(st, OLECHECK_LINK_RANGE, entry, s < 0 ? -1 : s, true,
                   "entry %d starts at mini sector %d%s", static_cast<int>(entry),
                   static_cast<int>(s), reason);
      else
        addFinding(st, OLECHECK_LINK_RANGE, entry, from, true,
                   "entry %d links mini sector %d to %d%s", static_cast<int>(entry),
                   static_cast<int>(from), static_cast<int>(s), reason);
      return n;
    }
    if (st->miniOwner[s] == owner) {
      addFinding(st, OLECHECK_CHAIN_CYCLE, entry, s, true,
                 "the chain of entry %d returns to mini sector %d", static_cast<int>(entry),
                 static_cast<int>(s));
      return n;
    }
    if (st->miniOwner[s] != kOwnerNone) {
      addFinding(st, OLECHECK_SECTOR_SHARED, entry, s, true,
                 "mini sector %d is used by entries %d and %d", static_cast<int>(s),
                 static_cast<int>(st->miniOwner[s] - kOwnerEntry), static_cast<int>(entry));
      noteShared(st, s, true, owner);
      return n;
    }
    st->miniOwner[s] = owner;
    ++n;
    from = s;
    s = st->miniFat[s];
  }
  *complete = true;
  return n;
}

// The root's chain (the mini stream's sectors) and the mini FAT.
void loadMiniStream(CheckState *st) {
  // The root's chain is the mini stream, as readers find the root.
  const int32_t rootIndex =
      rootIndexAmong(st->entryCount, [&](int32_t i) { return st->entries[i].type; });
  const CheckEntry *root = rootIndex < 0 ? nullptr : &st->entries[rootIndex];
  st->miniStreamHeld = kAllHeld;
  int32_t containerSectors = 0;
  uint64_t rootSize = 0;
  if (root != nullptr) {
    rootSize = streamSize(st, *root);
    bool complete = false;
    containerSectors = walkChain(st, root->start, kOwnerMiniStream, rootIndex,
                                 "the mini stream (the root's chain)", &complete);
    const uint64_t expected = (rootSize + static_cast<uint64_t>(st->sectorSize) - 1) /
                              static_cast<uint64_t>(st->sectorSize);
    // A chain longer than the size needs loses nothing; a shorter one cuts the mini stream.
    if (complete && expected != static_cast<uint64_t>(containerSectors))
      addFindingAs(st,
                   expected < static_cast<uint64_t>(containerSectors) ? OLECHECK_WARNING
                                                                      : OLECHECK_ERROR,
                   OLECHECK_SIZE_MISMATCH, rootIndex, -1, false,
                   "the mini stream's size %llu needs %llu sectors; its chain has %d",
                   static_cast<unsigned long long>(rootSize),
                   static_cast<unsigned long long>(expected), static_cast<int>(containerSectors));
    st->miniStreamHeld = heldOfChain(st, root->start, containerSectors, kOwnerMiniStream);
    if (complete && rootSize > static_cast<uint64_t>(st->miniStreamHeld))
      addFinding(st, OLECHECK_SIZE_MISMATCH, rootIndex, -1, false,
                 "the mini stream runs past the end of the file, which holds %lld of its %llu "
                 "bytes",
                 static_cast<long long>(st->miniStreamHeld),
                 static_cast<unsigned long long>(rootSize));
  }
  // Mini sectors exist where both the root's size and its chain reach.
  const uint64_t bySize = (rootSize + 63) / 64;
  const uint64_t byChain =
      static_cast<uint64_t>(containerSectors) * static_cast<uint64_t>(st->miniPerSector);
  uint64_t miniSectors = bySize < byChain ? bySize : byChain;
  // Within the file's sectors times 64 (version 4): bounded, but kept inside 32 bits.
  if (miniSectors > static_cast<uint64_t>(OLE_CHECK64_MAX_SECTORS))
    miniSectors = static_cast<uint64_t>(OLE_CHECK64_MAX_SECTORS);
  st->miniSectors = static_cast<int32_t>(miniSectors);

  int32_t tableSectors = 0;
  if (st->miniFatSectorCount > 0 ||
      (st->firstMiniFatSector != cfb::ENDOFCHAIN && st->firstMiniFatSector != cfb::FREESECT)) {
    bool complete = false;
    tableSectors =
        walkChain(st, st->firstMiniFatSector, kOwnerMiniFat, -1, "the mini FAT chain", &complete);
    if (complete && tableSectors != st->miniFatSectorCount)
      addFinding(st, OLECHECK_SIZE_MISMATCH, -1, -1, false,
                 "the mini FAT chain has %d sectors; the header says %d",
                 static_cast<int>(tableSectors), static_cast<int>(st->miniFatSectorCount));
    if (tableSectors > st->limits.tableSectors)
      tableSectors = st->limits.tableSectors; // the header's count was capped the same way
  }

  const uint64_t words = st->miniSectors > 0 ? static_cast<uint64_t>(st->miniSectors) : 1;
  st->miniFat = static_cast<int32_t *>(checkAlloc(st, 4 * words));
  st->miniOwner = static_cast<int32_t *>(checkAlloc(st, 4 * words));
  if (st->noMemory)
    return;
  for (int32_t m = 0; m < st->miniSectors; ++m) {
    st->miniFat[m] = kUncovered;
    st->miniOwner[m] = kOwnerNone;
  }
  int32_t s = st->firstMiniFatSector;
  RunReport past(st, OLECHECK_WARNING, OLECHECK_FAT_PAST_EOF, true,
                 "mini FAT entries in use past the end of the mini stream");
  for (int32_t k = 0; k < tableSectors; ++k) {
    uint32_t *table = reinterpret_cast<uint32_t *>(st->buffer);
    if (readTableWords(st, s, table) != static_cast<uint32_t>(st->sectorSize))
      addFinding(st, OLECHECK_READ, -1, s, false,
                 "mini FAT sector %d cannot be read whole; its missing entries taken as FREESECT",
                 static_cast<int>(s));
    for (int32_t j = 0; j < st->entriesPerSector; ++j) {
      const int64_t m = static_cast<int64_t>(k) * st->entriesPerSector + j;
      const int32_t v = static_cast<int32_t>(table[j]);
      if (m < st->miniSectors)
        st->miniFat[m] = v;
      else if (v != cfb::FREESECT && v != cfb::ENDOFCHAIN)
        past.add(static_cast<int32_t>(m));
    }
    s = st->fat[s];
  }
  past.flush();
}

// Every stream's chain, regular or mini as its size says, against that size.
void checkStreams(CheckState *st) {
  for (int32_t i = 0; i < st->entryCount && !st->noMemory; ++i) {
    const CheckEntry &e = st->entries[i];
    if (e.type != cfb::kTypeStream)
      continue;
    const uint64_t size = streamSize(st, e);
    const bool mini = inMiniStream(st, size);
    const uint64_t unit = mini ? 64u : static_cast<uint64_t>(st->sectorSize);
    const uint64_t expected = (size + unit - 1) / unit;
    if (size == 0) {
      // An empty stream holds no bytes whatever its start says: no reader follows its chain,
      // and writers leave any start there (SheetJS writes 0). One that names no place is a
      // departure, not a loss.
      const bool valid =
          e.start == cfb::ENDOFCHAIN || (mini ? e.start >= 0 && e.start < st->miniSectors
                                              : e.start >= 0 && e.start < st->fileSectors);
      if (!valid)
        addFindingAs(st, OLECHECK_WARNING, OLECHECK_LINK_RANGE, i, -1, mini,
                     "empty stream entry %d starts at %d", static_cast<int>(i),
                     static_cast<int>(e.start));
      continue;
    }
    bool complete = false;
    int32_t n = 0;
    if (mini) {
      n = walkMiniChain(st, e.start, i, &complete);
    } else {
      char what[32];
      std::snprintf(what, sizeof what, "the chain of entry %d", static_cast<int>(i));
      n = walkChain(st, e.start, kOwnerEntry + i, i, what, &complete);
    }
    if (!complete)
      continue;
    // A chain longer than the size needs loses nothing (readers stop at the size); a shorter one
    // cuts the stream.
    if (expected != static_cast<uint64_t>(n)) {
      addFindingAs(st, expected < static_cast<uint64_t>(n) ? OLECHECK_WARNING : OLECHECK_ERROR,
                   OLECHECK_SIZE_MISMATCH, i, -1, mini,
                   "entry %d: size %llu needs %llu %s; its chain has %d", static_cast<int>(i),
                   static_cast<unsigned long long>(size), static_cast<unsigned long long>(expected),
                   mini ? "mini sectors" : "sectors", static_cast<int>(n));
      continue;
    }
    // A file that ends inside the last sector cuts what lies there.
    int64_t held = kAllHeld;
    if (!mini) {
      held = heldOfChain(st, e.start, n, kOwnerEntry + i);
    } else if (st->miniStreamHeld != kAllHeld) {
      int32_t m = e.start;
      for (int32_t k = 0; k < n; ++k, m = st->miniFat[m]) {
        const uint64_t need = size - static_cast<uint64_t>(k) * 64u < 64u
                                  ? size - static_cast<uint64_t>(k) * 64u
                                  : 64u;
        if (static_cast<uint64_t>(m) * 64u + need > static_cast<uint64_t>(st->miniStreamHeld)) {
          held = static_cast<int64_t>(k) * 64;
          break;
        }
      }
    }
    if (size > static_cast<uint64_t>(held))
      addFinding(st, OLECHECK_SIZE_MISMATCH, i, -1, mini,
                 "entry %d runs past the end of the file, which holds %lld of its %llu bytes",
                 static_cast<int>(i), static_cast<long long>(held),
                 static_cast<unsigned long long>(size));
  }
}

// One step of the tree walk: an entry of the tree of storage, with the nearest ancestors it must
// sort after (low) and before (high), -1 for none.
struct TreeStep {
  int32_t entry;
  int32_t storage;
  int32_t low;
  int32_t high;
};

class TreeWalk {
public:
  TreeWalk(CheckState *st, TreeStep *stack) : st_(st), stack_(stack) {}

  void run() {
    CheckEntry &root = st_->entries[0];
    root.reachedFrom = -2;
    enter(root.child, 0, -1, -1, 0, "child");
    // Every entry is pushed at most once (reachedFrom is set first), so the stack holds at most
    // entryCount steps and the walk takes as many.
    while (depth_ > 0) {
      const TreeStep step = stack_[--depth_];
      const CheckEntry &e = st_->entries[step.entry];
      checkOrder(step);
      enter(e.left, step.storage, step.low, step.entry, step.entry, "left sibling");
      enter(e.right, step.storage, step.entry, step.high, step.entry, "right sibling");
      // An entry of unknown type is walked as a storage: its type is the one finding.
      if (e.type != cfb::kTypeStream)
        enter(e.child, step.entry, -1, -1, step.entry, "child");
      else if (e.child != cfb::NOSTREAM) // never followed: what only it reaches is unreachable
        addFindingAs(st_, OLECHECK_WARNING, OLECHECK_LINK_RANGE, step.entry, -1, false,
                     "stream entry %d has a child (%d)", static_cast<int>(step.entry),
                     static_cast<int>(e.child));
    }
  }

private:
  // Follows the link from entry `from` to index, an entry of the tree of storage.
  void enter(int32_t index, int32_t storage, int32_t low, int32_t high, int32_t from,
             const char *link) {
    if (index == cfb::NOSTREAM)
      return;
    if (index < 0 || index >= st_->entryCount || !usedEntry(st_->entries[index])) {
      addFinding(st_, OLECHECK_LINK_RANGE, from, -1, false, "entry %d: %s %d is %s",
                 static_cast<int>(from), link, static_cast<int>(index),
                 index < 0 || index >= st_->entryCount ? "out of range" : "an unused entry");
      return;
    }
    CheckEntry &e = st_->entries[index];
    if (e.reachedFrom != -1) {
      if (e.reachedFrom == storage || index == 0)
        addFinding(st_, OLECHECK_TREE_CYCLE, index, -1, false,
                   "the tree of storage %d returns to entry %d (from entry %d)",
                   static_cast<int>(storage), static_cast<int>(index), static_cast<int>(from));
      else
        addFinding(st_, OLECHECK_ENTRY_SHARED, index, -1, false,
                   "entry %d is reached from storage %d and from storage %d",
                   static_cast<int>(index), static_cast<int>(e.reachedFrom),
                   static_cast<int>(storage));
      return;
    }
    e.reachedFrom = storage;
    stack_[depth_++] = TreeStep{index, storage, low, high};
  }

  // The first bound of the step (low, then high) that the entry does not sort inside of by
  // compare, or -1; *side (0 low, 1 high) and *order say how.
  int32_t outOfOrder(const TreeStep &step, int (*compare)(const CheckEntry &, const CheckEntry &),
                     int *side, int *order) const {
    const CheckEntry &e = st_->entries[step.entry];
    for (int s = 0; s < 2; ++s) {
      const int32_t bound = s == 0 ? step.low : step.high;
      if (bound < 0)
        continue;
      const int o = compare(e, st_->entries[bound]);
      if ((s == 0 && o > 0) || (s == 1 && o < 0))
        continue;
      *side = s;
      *order = o;
      return bound;
    }
    return -1;
  }

  void checkOrder(const TreeStep &step) {
    const CheckEntry &e = st_->entries[step.entry];
    char name[64];
    char other[64];
    int side = 0;
    int order = 0;
    int32_t bound = outOfOrder(step, compareNames, &side, &order);
    if (bound >= 0) {
      nameText(e, name, sizeof name);
      nameText(st_->entries[bound], other, sizeof other);
      if (order == 0)
        addFinding(st_, OLECHECK_SIBLING_ORDER, step.entry, -1, false,
                   "entries %d and %d are siblings of one name \"%s\"", static_cast<int>(bound),
                   static_cast<int>(step.entry), name);
      else
        addFinding(st_, OLECHECK_SIBLING_ORDER, step.entry, -1, false,
                   "\"%s\" (entry %d) lies %s of \"%s\" but sorts %s it", name,
                   static_cast<int>(step.entry), side == 0 ? "right" : "left", other,
                   side == 0 ? "before" : "after");
      return;
    }
    // In the format's order: readers that fold ASCII letters only may still go astray. Names
    // equal to them are equal to the format, so only the side can be wrong here.
    bound = outOfOrder(step, compareNamesAscii, &side, &order);
    if (bound >= 0) {
      nameText(e, name, sizeof name);
      nameText(st_->entries[bound], other, sizeof other);
      addFinding(st_, OLECHECK_SIBLING_ORDER_ASCII, step.entry, -1, false,
                 "\"%s\" (entry %d) lies %s of \"%s\" as the format sorts; readers that fold "
                 "ASCII letters only (Wine) miss it",
                 name, static_cast<int>(step.entry), side == 0 ? "right" : "left", other);
    }
  }

  CheckState *st_;
  TreeStep *stack_;
  int32_t depth_ = 0;
};

void checkTrees(CheckState *st) {
  TreeStep *stack = static_cast<TreeStep *>(
      checkAlloc(st, static_cast<uint64_t>(st->entryCount) * sizeof(TreeStep)));
  if (stack == nullptr)
    return;
  TreeWalk(st, stack).run();
  checkFree(st, stack);
  for (int32_t i = 1; i < st->entryCount; ++i) {
    const CheckEntry &e = st->entries[i];
    if (usedEntry(e) && e.reachedFrom == -1)
      addFinding(st, OLECHECK_UNREACHABLE, i, -1, false, "entry %d is in no tree",
                 static_cast<int>(i));
  }
}

void checkMiniUse(CheckState *st) {
  RunReport unused(st, OLECHECK_NOTE, OLECHECK_SECTOR_UNUSED, true,
                   "allocated but used by no stream");
  for (int32_t m = 0; m < st->miniSectors; ++m) {
    const int32_t v = st->miniFat[m];
    if (v != cfb::FREESECT && v != kUncovered && st->miniOwner[m] == kOwnerNone)
      unused.add(m);
  }
  unused.flush();
}

} // namespace

uint64_t streamSize(const CheckState *, const CheckEntry &e) {
  return e.size;
}

void checkDirectory(CheckState *st) {
  bool complete = false;
  const int32_t sectors =
      walkChain(st, st->firstDirSector, kOwnerDirectory, -1, "the directory chain", &complete);
  // Readers follow the directory's chain, not this count.
  if (st->majorVersion == 4 && st->sectorSize == (1 << cfb::kSectorShiftV4) &&
      st->dirSectorCount != sectors && complete)
    addFindingAs(st, OLECHECK_WARNING, OLECHECK_HEADER, -1, -1, false,
                 "number of directory sectors is %d; the directory chain has %d",
                 static_cast<int>(st->dirSectorCount), static_cast<int>(sectors));
  loadEntries(st, sectors);
  if (st->noMemory)
    return;
  checkEntryFields(st);
  loadMiniStream(st);
  if (st->noMemory)
    return;
  checkStreams(st);
  if (st->entryCount > 0)
    checkTrees(st);
  if (!st->noMemory)
    checkMiniUse(st);
}
