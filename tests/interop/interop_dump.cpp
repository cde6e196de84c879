// Prints the canonical listing (scenarios.h) of any compound file as our reader sees it, through
// the interface table only: the tree from iOLEgetTree, then every entry looked up again by its
// path (iOLEentryType, iOLEopenStreamPath) and, where the names allow it, by name, and every
// storage listed (iOLElistStorage). A lookup or listing that disagrees with the tree prints an
// "error" line, which no expected listing has.
//
//   interop_dump FILE
#include "lmolefio.h"
#include "lmolefio_host.h"
#include "scenarios.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Turns a compound file into listing lines while checking the library's lookups against its own
// tree. main opens the document, fetches the tree into a pool, and has countNames count every name
// before walk starts, because checkByName relies on those counts. walk goes down the tree and
// hands each entry to visit, which adds its line and runs the checks that suit its type. Reads
// name only the document and not a stream, so each stream is opened, read to its end and closed
// before the next is opened. A disagreement becomes an error line and the walk goes on.
struct Walker {
  OLEInterface api;
  OLEDocument *doc;
  OLEAllocator *heap;
  std::vector<std::string> lines;
  // Counts over the whole tree, keyed by the raw name and not by the path; the root itself is not
  // counted.
  std::map<std::string, int> entryNames, streamNames;

  void error(const std::string &path, const std::string &what) {
    lines.push_back("error " + path + " " + what);
  }

  // The length is bounded by the field, so a name that fills it without a terminator is still read
  // correctly.
  static std::string nodeName(const OLETreeNode *node) {
    return std::string(node->name, strnlen(node->name, sizeof node->name));
  }

  static std::vector<OLEPathName> pathOf(const std::vector<std::string> &names) {
    std::vector<OLEPathName> path(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      std::memset(path[i].name, 0, sizeof path[i].name);
      // At most one byte less than the field is copied into zeroed memory, so the name stays
      // terminated; a longer one is cut.
      std::memcpy(path[i].name, names[i].data(),
                  std::min(names[i].size(), sizeof path[i].name - 1));
    }
    return path;
  }

  // The tree's children of a storage against iOLElistStorage of its path.
  void checkListing(const OLETreeNode *node, const std::vector<std::string> &names,
                    const std::string &canonical) {
    using Item = std::tuple<std::string, uint32_t, uint32_t>;
    std::vector<Item> fromTree, fromList;
    for (uint32_t i = 0; i < node->childCount; ++i) {
      const OLETreeNode *c = node->children[i];
      fromTree.emplace_back(nodeName(c), c->type, c->size);
    }
    const std::vector<OLEPathName> path = pathOf(names);
    OLEListEntry *list = nullptr;
    const int32_t n =
        api.iOLElistStorage(doc, path.data(), static_cast<int32_t>(path.size()), &list);
    // Only a negative count is a failure; 0 is a storage without children.
    if (n < 0) {
      error(canonical, "iOLElistStorage failed");
      return;
    }
    for (int32_t i = 0; i < n; ++i) {
      fromList.emplace_back(std::string(list[i].name, strnlen(list[i].name, sizeof list[i].name)),
                            list[i].type, list[i].size);
    }
    if (list != nullptr) {
      // The document was opened with this allocator, and the list is given back to it once its
      // records are copied.
      heap->free(heap, list);
    }
    // Both sides are sorted because only the set of records matters here, not the order in which
    // each call gives them.
    std::sort(fromTree.begin(), fromTree.end());
    std::sort(fromList.begin(), fromList.end());
    if (fromTree != fromList) {
      error(canonical, "iOLElistStorage gave " + std::to_string(n) + " records, the tree " +
                           std::to_string(node->childCount) + " children, or they differ");
    }
  }

  // Reads the open stream to its end; its digest. A count other than size prints an error.
  std::string readOpenStream(const std::string &canonical, uint64_t size) {
    interop::Sha256 digest;
    std::vector<uint8_t> buffer(65536);
    uint64_t total = 0;
    for (;;) {
      const int32_t n = api.lOLEread(doc, buffer.data(), static_cast<uint32_t>(buffer.size()));
      // The end of the stream and a read error both stop the loop, so an error shows only as a
      // total that falls short of the size.
      if (n <= 0) {
        break;
      }
      digest.update(buffer.data(), static_cast<size_t>(n));
      total += static_cast<uint64_t>(n);
    }
    if (total != size) {
      error(canonical, "read " + std::to_string(total) + " bytes of " + std::to_string(size));
    }
    return digest.hex();
  }

  // The lookups by name must open the same stream as the lookup by path wherever the names leave
  // no choice: iOLEopenStream for a stream at the root, iOLEopenSubStream when no other entry
  // bears the storage's name, iOLEfindStream when no other stream bears the stream's name.
  void checkByName(const std::vector<std::string> &names, uint64_t size, const std::string &digest,
                   const std::string &canonical) {
    const std::string &name = names.back();
    struct Lookup {
      const char *what;
      bool applies;
      // A lambda without captures converts to a plain function pointer, so the walker is passed as
      // an argument.
      int32_t (*open)(Walker &, const std::vector<std::string> &);
    };
    // For a stream S at A/B/S, iOLEopenSubStream is given only S and B, so it is tried only when B
    // is borne by one entry in the whole file. If another storage also holds a stream S, its count
    // is 2 and iOLEfindStream is skipped, as it could rightly open either.
    const Lookup lookups[] = {
        {"iOLEopenStream", names.size() == 1,
         [](Walker &w, const std::vector<std::string> &n) {
           return w.api.iOLEopenStream(w.doc, n.back().c_str());
         }},
        {"iOLEopenSubStream", names.size() > 1 && entryNames[names[names.size() - 2]] == 1,
         [](Walker &w, const std::vector<std::string> &n) {
           return w.api.iOLEopenSubStream(w.doc, n.back().c_str(), n[n.size() - 2].c_str());
         }},
        {"iOLEfindStream", streamNames[name] == 1,
         [](Walker &w, const std::vector<std::string> &n) {
           return w.api.iOLEfindStream(w.doc, n.back().c_str());
         }},
    };
    for (const Lookup &lookup : lookups) {
      if (!lookup.applies) {
        continue;
      }
      if (lookup.open(*this, names) != 1) {
        error(canonical, std::string(lookup.what) + " failed");
        continue;
      }
      if (readOpenStream(canonical, size) != digest) {
        error(canonical, std::string(lookup.what) + " opened other bytes");
      }
      // Also reached after a digest mismatch, so the next lookup does not begin with this stream
      // still open.
      api.iOLEcloseStream(doc, name.c_str());
    }
  }

  // How many entries, and how many streams, bear each name.
  void countNames(const OLETreeNode *root) {
    std::vector<const OLETreeNode *> pending{root};
    while (!pending.empty()) {
      const OLETreeNode *node = pending.back();
      pending.pop_back();
      for (uint32_t i = 0; i < node->childCount; ++i) {
        const OLETreeNode *c = node->children[i];
        ++entryNames[nodeName(c)];
        if (c->type == interop::kStream) {
          ++streamNames[nodeName(c)];
        }
        pending.push_back(c);
      }
    }
  }

  // names is the path from the root down to node, with node's own name last, so it must not be
  // empty.
  void visit(const OLETreeNode *node, std::vector<std::string> &names) {
    std::string canonical;
    for (const std::string &n : names) {
      canonical += (canonical.empty() ? "" : "/") + interop::escapeName(n);
    }
    // For a child of the root this is empty, and the lookups get depth 0.
    const std::vector<std::string> parents(names.begin(), names.end() - 1);
    const std::vector<OLEPathName> path = pathOf(parents);
    const std::string &name = names.back();
    const int32_t depth = static_cast<int32_t>(path.size());
    const int32_t type = api.iOLEentryType(doc, path.data(), depth, name.c_str());
    if (type != static_cast<int32_t>(node->type)) {
      error(canonical, "iOLEentryType gave " + std::to_string(type) + ", the tree " +
                           std::to_string(node->type));
    }
    if (node->type == interop::kStorage) {
      lines.push_back(interop::storageLine(canonical));
      checkListing(node, names, canonical);
    } else if (node->type == interop::kStream) {
      if (api.iOLEopenStreamPath(doc, path.data(), depth, name.c_str()) != 1) {
        error(canonical, "iOLEopenStreamPath failed");
        // The entry keeps its place in the listing, with not-found where the digest would be;
        // without a digest the lookups by name have nothing to be compared with.
        lines.push_back(interop::streamLine(canonical, node->size, "not-found"));
        return;
      }
      const std::string digest = readOpenStream(canonical, node->size);
      // Closed before checkByName opens the same stream again.
      api.iOLEcloseStream(doc, name.c_str());
      lines.push_back(interop::streamLine(canonical, node->size, digest));
      checkByName(names, node->size, digest, canonical);
    } else {
      lines.push_back("type" + std::to_string(node->type) + " " + canonical);
    }
  }

  // Depth-first over the snapshot with an explicit stack.
  void walk(const OLETreeNode *root) {
    struct Frame {
      const OLETreeNode *node;
      uint32_t next;
    };
    std::vector<Frame> stack{{root, 0}};
    std::vector<std::string> names;
    while (!stack.empty()) {
      Frame &top = stack.back();
      if (top.next >= top.node->childCount) {
        stack.pop_back();
        // The root has no entry in names, so nothing is left to remove when its own frame ends.
        if (!names.empty()) {
          names.pop_back();
        }
        continue;
      }
      // The child is fetched and next advanced before the push below, which may move the frames
      // and leave top dangling.
      const OLETreeNode *child = top.node->children[top.next++];
      names.push_back(nodeName(child));
      visit(child, names);
      stack.push_back({child, 0});
    }
  }
};

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: interop_dump FILE\n");
    return 2;
  }
  OLEAllocator heap;
  oleHostHeapAllocatorInit(&heap);
  OLEIoObject *io = oleHostFileIoNew(argv[1], OLE_HOST_READ, 0);
  if (io == nullptr) {
    std::fprintf(stderr, "interop_dump: no I/O object\n");
    return 1;
  }
  Walker w;
  GetOLEInterface(&w.api);
  w.heap = &heap;
  w.doc = w.api.pOLEopen(io, &heap);
  if (w.doc == nullptr) {
    std::fprintf(stderr, "interop_dump: pOLEopen failed for %s\n", argv[1]);
    // A failed open leaves the I/O object with the caller, so it is released here.
    oleHostFileIoDelete(io);
    return 1;
  }
  OLEAllocator *pool = oleHostPoolNew(&heap);
  OLETreeNode *root = nullptr;
  const int32_t rc = w.api.iOLEgetTree(w.doc, pool, &root);
  int status = 0;
  // Success is 0 for this call, unlike the stream opens, which give 1.
  if (rc != 0 || root == nullptr) {
    std::fprintf(stderr, "interop_dump: iOLEgetTree gave %d\n", rc);
    status = 1;
  } else {
    if (root->type != OLE_TYPE_ROOT) {
      w.lines.push_back("error root type " + std::to_string(root->type));
    }
    w.countNames(root);
    w.walk(root);
  }
  // The tree lives in the pool, so it goes only after the walk; the document is closed before the
  // I/O object it reads from.
  oleHostPoolDelete(pool);
  w.api.iOLEclose(w.doc);
  oleHostFileIoDelete(io);
  for (const std::string &line : w.lines) {
    std::printf("%s\n", line.c_str());
  }
  // Only a missing tree changes the status at this point; disagreements found on the walk show in
  // the printed lines alone.
  return status;
}
