// diff: two files compared entry by entry, through File alone: paths, SHA-256 digests of the
// bytes, metadata, and the values of property sets.
#include "sha256.h"
#include "state.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace lmolefio {

using detail::failWith;
using detail::throwIf;

namespace {

constexpr size_t kNone = SIZE_MAX;

struct Node {
  Entry entry;
  std::string path;
  size_t parent = kNone;
  std::vector<size_t> children;
  std::string sha256; // streams
  bool cut = false;
  // What the entry and everything under it hold, path aside: equal for a moved entry.
  std::string signature;
  uint64_t entries = 1; // itself and everything under it
  size_t match = kNone; // the node of the same path in the other file
  bool settled = false; // matched, moved, or under an added or removed storage
};

struct Tree {
  std::vector<Node> nodes; // in walk order: a storage before its children
  std::map<std::string, size_t> byPath;
};

void addField(std::string &signature, const void *bytes, size_t size) {
  const uint64_t n = size;
  signature.append(reinterpret_cast<const char *>(&n), sizeof n);
  signature.append(static_cast<const char *>(bytes), size);
}

// The stream's bytes into its digest, in pieces; false with ec for what makes the file
// unreadable (a chain that ends early is not that: node.cut says so).
bool digestStream(const File &file, Node &node, uint64_t &done, uint64_t total,
                  const DiffOptions &options, std::error_code &ec) {
  detail::Sha256 digest;
  std::error_code sec;
  Stream stream = file.open_stream(node.entry, sec);
  if (sec && sec != errc::stream_damaged)
    return failWith(ec, sec, false);
  node.cut = static_cast<bool>(sec);
  if (stream) {
    std::vector<uint8_t> buffer(size_t{1} << 20);
    for (;;) {
      const size_t got = stream.read(buffer.data(), buffer.size(), sec);
      digest.update(buffer.data(), got);
      done += got;
      if (options.progress && got > 0)
        options.progress(done, total);
      if (sec == errc::stream_damaged) {
        node.cut = true;
        break;
      }
      if (sec)
        return failWith(ec, sec, false);
      if (got < buffer.size())
        break;
    }
  }
  node.sha256 = digest.hex();
  return true;
}

// The entries the trees reach, with digests and signatures; false with ec.
bool snapshot(const File &file, Tree &tree, uint64_t &done, uint64_t total,
              const DiffOptions &options, std::error_code &ec) {
  std::vector<WalkEntry> walked = file.walk(ec);
  if (ec)
    return false;
  std::vector<size_t> atDepth; // the last storage seen at each depth
  for (WalkEntry &item : walked) {
    Node node;
    node.entry = std::move(item.entry);
    node.path = std::move(item.path);
    const size_t depth = static_cast<size_t>(item.depth);
    atDepth.resize(depth + 1);
    atDepth[depth] = tree.nodes.size();
    if (depth > 0) {
      node.parent = atDepth[depth - 1];
      tree.nodes[node.parent].children.push_back(tree.nodes.size());
    }
    tree.byPath.emplace(node.path, tree.nodes.size());
    tree.nodes.push_back(std::move(node));
  }
  for (Node &node : tree.nodes)
    if (node.entry.is_stream() && !digestStream(file, node, done, total, options, ec))
      return false;
  // Children come after their storage: from the back, every child's signature is made first.
  for (size_t i = tree.nodes.size(); i-- > 0;) {
    Node &node = tree.nodes[i];
    const Entry &e = node.entry;
    std::string &s = node.signature;
    addField(s, &e.type, sizeof e.type);
    addField(s, e.class_id.data(), e.class_id.size());
    addField(s, &e.state_bits, sizeof e.state_bits);
    addField(s, &e.created_filetime, sizeof e.created_filetime);
    addField(s, &e.modified_filetime, sizeof e.modified_filetime);
    if (e.is_stream()) {
      addField(s, &e.size, sizeof e.size);
      addField(s, node.sha256.data(), node.sha256.size());
    }
    // The children by name, whatever order their tree stores them in.
    std::vector<size_t> children = node.children;
    std::sort(children.begin(), children.end(), [&tree](size_t x, size_t y) {
      return tree.nodes[x].entry.name_units < tree.nodes[y].entry.name_units;
    });
    for (size_t c : children) {
      const Node &child = tree.nodes[c];
      addField(s, child.entry.name_units.data(), child.entry.name_units.size() * 2);
      addField(s, child.signature.data(), child.signature.size());
      node.entries += child.entries;
    }
    // Deep trees would make long signatures: a digest of one stands for it.
    if (s.size() > 64) {
      detail::Sha256 digest;
      digest.update(s.data(), s.size());
      s = digest.hex();
    }
  }
  return true;
}

uint64_t streamBytes(const File &file, std::error_code &ec) {
  uint64_t total = 0;
  const int32_t count = file.entry_count();
  for (int32_t i = 0; i < count; ++i) {
    const Entry e = file.entry(i, ec);
    if (ec)
      return 0;
    if (e.is_stream())
      total += e.size;
  }
  return total;
}

// ---- property sets ------------------------------------------------------------------------------

// One value of a set: its records (the value, then a vector's elements).
struct Value {
  std::vector<Property> records;
};

// Values of a set by section and by the name the dictionary gives (else the id); the order of
// first appearance kept beside.
struct SetValues {
  std::map<std::string, Value> byKey;
  std::vector<std::string> order;
};

std::string lowerAscii(std::string text) {
  for (char &c : text)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return text;
}

SetValues setValues(const std::vector<Property> &list) {
  SetValues out;
  std::map<std::string, uint32_t> sectionsSeen; // fmtid -> sections of it so far
  std::string section;
  std::map<uint32_t, bool> named; // ids the section's dictionary names
  for (size_t i = 0; i < list.size(); ++i) {
    const Property &p = list[i];
    if (p.kind == OLEPROP_SECTION) {
      const std::string fmtid(reinterpret_cast<const char *>(p.fmtid.data()), p.fmtid.size());
      section = fmtid + std::to_string(sectionsSeen[fmtid]++) + ":";
      named.clear();
      // The dictionary comes first among a section's values as the parser lists them, but
      // look ahead for it rather than rely on that.
      for (size_t j = i + 1; j < list.size() && list[j].kind != OLEPROP_SECTION; ++j)
        if (list[j].kind == OLEPROP_VALUE && list[j].id == 0)
          for (uint32_t k = 0; k < list[j].count && j + 1 + k < list.size(); ++k)
            named[static_cast<uint32_t>(list[j + 1 + k].integer)] = true;
      continue;
    }
    if (p.kind != OLEPROP_VALUE && p.kind != OLEPROP_DAMAGED)
      continue;
    Value value;
    value.records.push_back(p);
    const size_t elements = p.kind == OLEPROP_VALUE ? p.count : 0;
    for (size_t k = 0; k < elements && i + 1 < list.size(); ++k)
      value.records.push_back(list[++i]);
    if (p.kind == OLEPROP_VALUE && p.id == 0)
      continue; // the dictionary: compared through the names it gives
    const std::string key =
        section +
        (named.count(p.id) != 0 && p.name ? "n" + lowerAscii(*p.name) : "i" + std::to_string(p.id));
    if (out.byKey.emplace(key, std::move(value)).second)
      out.order.push_back(key);
  }
  return out;
}

bool sameValue(const Value &a, const Value &b) {
  if (a.records.size() != b.records.size())
    return false;
  for (size_t i = 0; i < a.records.size(); ++i) {
    const Property &x = a.records[i];
    const Property &y = b.records[i];
    if (x.kind != y.kind || x.type != y.type || x.bytes != y.bytes || x.text != y.text)
      return false;
  }
  return true;
}

PropertyDifference propertyDifference(const Value *a, const Value *b) {
  PropertyDifference d;
  const Property &p = b != nullptr ? b->records.front() : a->records.front();
  d.fmtid = p.fmtid;
  d.id = p.id;
  d.name = p.name;
  if (a != nullptr)
    d.before = a->records;
  if (b != nullptr)
    d.after = b->records;
  return d;
}

std::vector<uint8_t> readWhole(const File &file, const Entry &entry) {
  std::error_code ec;
  Stream stream = file.open_stream(entry, ec);
  if (ec)
    return {};
  std::vector<uint8_t> bytes = stream.read_all(ec);
  return ec ? std::vector<uint8_t>() : bytes;
}

// The values that differ between two property set streams; none when either holds no set.
std::vector<PropertyDifference> propertyDifferences(const File &fa, const Entry &ea, const File &fb,
                                                    const Entry &eb) {
  std::vector<PropertyDifference> out;
  const std::vector<uint8_t> bytesA = readWhole(fa, ea);
  const std::vector<uint8_t> bytesB = readWhole(fb, eb);
  std::error_code ec;
  const std::vector<Property> listA = parse_properties(bytesA.data(), bytesA.size(), ec);
  if (ec)
    return out;
  const std::vector<Property> listB = parse_properties(bytesB.data(), bytesB.size(), ec);
  if (ec)
    return out;
  const SetValues a = setValues(listA);
  const SetValues b = setValues(listB);
  for (const std::string &key : b.order) {
    const Value &vb = b.byKey.at(key);
    const auto found = a.byKey.find(key);
    if (found == a.byKey.end())
      out.push_back(propertyDifference(nullptr, &vb));
    else if (!sameValue(found->second, vb))
      out.push_back(propertyDifference(&found->second, &vb));
  }
  for (const std::string &key : a.order)
    if (b.byKey.count(key) == 0)
      out.push_back(propertyDifference(&a.byKey.at(key), nullptr));
  return out;
}

// ---- matching -----------------------------------------------------------------------------------

bool isPropertySet(const Entry &e) {
  return e.is_stream() && !e.name_units.empty() && e.name_units[0] == 5;
}

Difference::Parts partsOf(const Node &a, const Node &b) {
  Difference::Parts p;
  const Entry &x = a.entry;
  const Entry &y = b.entry;
  p.type = x.type != y.type;
  if (x.is_stream() && y.is_stream()) {
    p.size = x.size != y.size;
    p.bytes = a.sha256 != b.sha256 || a.cut != b.cut;
  }
  p.class_id = x.class_id != y.class_id;
  p.state_bits = x.state_bits != y.state_bits;
  p.created = x.created_filetime != y.created_filetime;
  p.modified = x.modified_filetime != y.modified_filetime;
  return p;
}

bool anyPart(const Difference::Parts &p) {
  return p.type || p.size || p.bytes || p.class_id || p.state_bits || p.created || p.modified;
}

Difference makeDifference(Difference::kind what, const Node *a, const Node *b) {
  Difference d;
  d.what = what;
  // b's side, where there is one, gives the path and the count.
  const auto take = [&d](const Node *n, Entry &entry, std::string &sha256, bool &cut) {
    if (n == nullptr)
      return;
    entry = n->entry;
    sha256 = n->sha256;
    cut = n->cut;
    d.entries = n->entries;
    d.path = n->path;
  };
  take(a, d.before, d.before_sha256, d.before_cut);
  take(b, d.after, d.after_sha256, d.after_cut);
  if (what == Difference::kind::moved)
    d.from = a->path;
  return d;
}

// Marks node and everything under it settled.
void settle(Tree &tree, size_t node) {
  std::vector<size_t> pending{node};
  while (!pending.empty()) {
    const size_t at = pending.back();
    pending.pop_back();
    tree.nodes[at].settled = true;
    for (size_t c : tree.nodes[at].children)
      pending.push_back(c);
  }
}

// An entry with no match whose storage has one: where an addition, removal or move starts.
bool unmatchedTop(const Tree &tree, size_t i) {
  const Node &node = tree.nodes[i];
  return node.match == kNone && node.parent != kNone && tree.nodes[node.parent].match != kNone;
}

std::vector<Difference> compareTrees(const File &fa, Tree &a, const File &fb, Tree &b) {
  for (size_t i = 0; i < b.nodes.size(); ++i) {
    const auto found = a.byPath.find(b.nodes[i].path);
    if (found != a.byPath.end()) {
      b.nodes[i].match = found->second;
      a.nodes[found->second].match = i;
    }
  }
  // Moves: an entry only in a and one only in b with the same signature. The same name (a move
  // to another storage) is taken before another one.
  std::map<std::string, std::vector<size_t>> added; // signature -> tops only in b, in order
  for (size_t i = 0; i < b.nodes.size(); ++i)
    if (unmatchedTop(b, i))
      added[b.nodes[i].signature].push_back(i);
  std::map<size_t, size_t> movedTo; // node of b -> node of a
  for (const bool sameName : {true, false}) {
    for (size_t i = 0; i < a.nodes.size(); ++i) {
      if (!unmatchedTop(a, i) || a.nodes[i].settled)
        continue;
      const auto found = added.find(a.nodes[i].signature);
      if (found == added.end())
        continue;
      std::vector<size_t> &candidates = found->second;
      const auto pick = std::find_if(candidates.begin(), candidates.end(), [&](size_t c) {
        return !sameName || b.nodes[c].entry.name_units == a.nodes[i].entry.name_units;
      });
      if (pick == candidates.end())
        continue;
      movedTo[*pick] = i;
      settle(a, i);
      settle(b, *pick);
      candidates.erase(pick);
    }
  }

  std::vector<Difference> out;
  // Removals first where a had them, then b's tree in order.
  for (size_t i = 0; i < a.nodes.size(); ++i) {
    if (!unmatchedTop(a, i) || a.nodes[i].settled)
      continue;
    out.push_back(makeDifference(Difference::kind::removed, &a.nodes[i], nullptr));
    settle(a, i);
  }
  for (size_t i = 0; i < b.nodes.size(); ++i) {
    Node &node = b.nodes[i];
    const auto moved = movedTo.find(i);
    if (moved != movedTo.end()) {
      out.push_back(makeDifference(Difference::kind::moved, &a.nodes[moved->second], &node));
      continue;
    }
    if (node.settled)
      continue;
    if (node.match == kNone) {
      out.push_back(makeDifference(Difference::kind::added, nullptr, &node));
      settle(b, i);
      continue;
    }
    const Node &before = a.nodes[node.match];
    Difference::Parts parts = partsOf(before, node);
    if (!anyPart(parts))
      continue;
    Difference d = makeDifference(Difference::kind::changed, &before, &node);
    d.parts = parts;
    d.entries = 1;
    if (parts.bytes && !parts.type && isPropertySet(node.entry))
      d.properties = propertyDifferences(fa, before.entry, fb, node.entry);
    out.push_back(std::move(d));
  }
  return out;
}

} // namespace

std::vector<Difference> diff(const File &a, const File &b, const DiffOptions &options,
                             std::error_code &ec) {
  ec.clear();
  uint64_t total = streamBytes(a, ec);
  if (!ec)
    total += streamBytes(b, ec);
  if (ec)
    return {};
  uint64_t done = 0;
  Tree ta;
  Tree tb;
  if (!snapshot(a, ta, done, total, options, ec) || !snapshot(b, tb, done, total, options, ec))
    return {};
  return compareTrees(a, ta, b, tb);
}

std::vector<Difference> diff(const File &a, const File &b, const DiffOptions &options) {
  std::error_code ec;
  std::vector<Difference> out = diff(a, b, options, ec);
  throwIf(ec);
  return out;
}

} // namespace lmolefio
