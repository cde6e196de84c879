// tree, ls, cat, info and picture: commands that only read a compound file.
#include "commands.h"
#include "compound.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace olefio {

namespace {

// How names are shown and taken: full names (the default) or the 8-bit view (--8bit).
struct View {
  // True selects entry names held as units, false the 8-bit names. Both forms are carried by the
  // nodes, and the two must not be mixed within one lookup.
  bool full;
  explicit View(const Args &args) : full(!args.has("--8bit")) {}
  // Takes an index into nodes, not an entry number, and rebuilds the whole path from the node
  // list, so nodes must be the list the index came from.
  std::string path(const std::vector<Node> &nodes, int at) const {
    return full ? lmolefio::join_path(Reader::unitPathOf(nodes, at))
                : lmolefio::join_path_8bit(Reader::pathOf(nodes, at));
  }
  std::string name(const Node &node) const {
    return full ? lmolefio::escape_name(node.units) : lmolefio::escape_name_8bit(node.name);
  }
};

// A reader over the file and a copy of its directory; false after reporting the failure.
bool openWithDirectory(Reader *reader, const std::string &file, const View &view,
                       std::vector<Node> *nodes, int *status) {
  // The steps are chained with ||, so the directory is not read when opening fails, and whichever
  // step failed supplies the reason. Only status tells the caller what to return.
  std::string why;
  if (!reader->open(file, &why) ||
      !(view.full ? reader->fullDirectory(nodes, &why) : reader->directory(nodes, &why))) {
    *status = fail(file, why);
    return false;
  }
  return true;
}

// Finds the entry that a path names, reporting a bad or missing path. names receives the raw
// 8-bit names (8-bit view only) and shown the path as the tool prints it.
bool lookUp(const std::string &command, const View &view, const std::vector<Node> &nodes,
            const std::string &path, std::vector<std::string> *names, std::string *shown, int *node,
            int *status) {
  std::error_code ec;
  // Just one of units and names gets filled. In the full view the caller's names stays empty, so
  // later code may use it only on its 8-bit branches.
  std::vector<lmolefio::units> units;
  if (view.full)
    units = lmolefio::split_path(path, ec);
  else
    *names = lmolefio::split_path_8bit(path, ec);
  // A path that cannot be split is a usage error, while a well-formed path that matches nothing is
  // an ordinary failure further down.
  if (ec) {
    *status = usage(command, ec.message());
    return false;
  }
  *node = view.full ? Reader::find(nodes, units) : Reader::find(nodes, *names);
  *shown = view.full ? lmolefio::join_path(units) : lmolefio::join_path_8bit(*names);
  // A negative index means no match. Since shown is already set, the message prints the path as
  // the tool would spell it rather than as the user typed it.
  if (*node < 0) {
    *status = fail(*shown, "no such entry");
    return false;
  }
  return true;
}

// Serves as the sink that runCat hands to the reader's copy calls. A short write returns false,
// which reports the failure to the copy.
bool writeStdout(const void *bytes, size_t length) {
  return std::fwrite(bytes, 1, length, stdout) == length;
}

// Bytes 09 00 read as little-endian and bytes 00 09 read as big-endian both give 9. There is no
// bounds check, so h must hold at least at + 2 bytes.
uint32_t u16At(const std::vector<unsigned char> &h, size_t at, bool little) {
  const uint32_t low = h[little ? at : at + 1];
  const uint32_t high = h[little ? at + 1 : at];
  return low | (high << 8);
}

// Built from two 16-bit reads whose order also depends on little. Bytes 01 02 03 04 give 0x0201
// and 0x0403, joined to 0x04030201, when little, and 0x0102 and 0x0304, joined to 0x01020304, when
// big.
uint32_t u32At(const std::vector<unsigned char> &h, size_t at, bool little) {
  const uint32_t first = u16At(h, at, little);
  const uint32_t second = u16At(h, at + 2, little);
  return little ? first | (second << 16) : second | (first << 16);
}

// Only these two markers get a name. Any other value prints as an unsigned decimal, so 0xFFFFFFFD
// comes out as 4294967293.
std::string sectorText(uint32_t sector) {
  switch (sector) {
  case 0xFFFFFFFFu:
    return "FREESECT";
  case 0xFFFFFFFEu:
    return "ENDOFCHAIN";
  default:
    return std::to_string(sector);
  }
}

// Accepts what strtoll accepts in base 10, so a sign or leading white space passes, while "7x"
// fails because parsing stops at the x. number is written only on success.
bool parseObjectNumber(const std::string &text, int32_t *number) {
  // Without this test an empty string would pass as 0, because end would point straight at the
  // terminating null.
  if (text.empty())
    return false;
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number look bad.
  errno = 0;
  char *end = nullptr;
  // Parsing into a wider type lets the range check see the real value: 3000000000 is rejected
  // instead of being cut down to 32 bits.
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX)
    return false;
  *number = static_cast<int32_t>(value);
  return true;
}

// info FILE PATH: what the directory stores about one entry.
int runEntryInfo(const Args &args) {
  // runInfo comes here only when there are exactly two operands, so indexes 0 and 1 are in range.
  const View view(args);
  Library lib;
  Reader reader(lib);
  std::vector<Node> nodes;
  int status = kExitOk;
  if (!openWithDirectory(&reader, args.operands[0], view, &nodes, &status))
    return status;
  std::vector<std::string> names;
  std::string shown;
  int node = 0;
  if (!lookUp("info", view, nodes, args.operands[1], &names, &shown, &node, &status))
    return status;
  const Node &entry = nodeAt(nodes, node);
  // Two sources feed the output: the node gives the index and size, and this entry, fetched by the
  // node's entry number, gives the remaining fields, including the separate stored_size.
  lmolefio::Entry e;
  std::string why;
  if (!reader.entryInfo(entry.entry, &e, &why))
    return fail(shown, why);
  const std::string clsid = lmolefio::clsid_text(e.class_id);
  const char *color = e.color == 0 ? "red" : e.color == 1 ? "black" : "other";
  if (args.has("--json")) {
    // The quotes come from jsonString, not from the format string, so that a zero time can be
    // printed as a bare null.
    auto time = [](uint64_t t) {
      return t == 0 ? std::string("null") : jsonString(lmolefio::filetime_text(t));
    };
    // start_sector is printed as a signed number here, so the marker 0xFFFFFFFE appears as -2,
    // whereas the text form below prints ENDOFCHAIN.
    std::printf("{\n  \"path\": %s,\n  \"index\": %" PRId32 ",\n  \"type\": \"%s\",\n"
                "  \"size\": %" PRIu64 ",\n  \"clsid\": \"%s\",\n  \"state_bits\": %" PRIu32 ",\n"
                "  \"created\": %s,\n  \"modified\": %s,\n  \"created_filetime\": %" PRIu64 ",\n"
                "  \"modified_filetime\": %" PRIu64 ",\n  \"start_sector\": %" PRId32 ",\n"
                "  \"stored_size\": %" PRIu64 ",\n  \"color\": \"%s\",\n  \"left\": %" PRId32 ",\n"
                "  \"right\": %" PRId32 ",\n  \"child\": %" PRId32 "\n}\n",
                jsonString(shown).c_str(), entry.entry, typeName(static_cast<uint32_t>(e.type)),
                entry.size, clsid.c_str(), e.state_bits, time(e.created_filetime).c_str(),
                time(e.modified_filetime).c_str(), e.created_filetime, e.modified_filetime,
                e.start_sector, e.stored_size, color, e.left, e.right, e.child);
  } else {
    auto time = [](uint64_t t) {
      return t == 0 ? std::string("none") : lmolefio::filetime_text(t);
    };
    std::printf("path\t%s\nindex\t%" PRId32 "\ntype\t%s\nsize\t%" PRIu64 "\nclsid\t%s\n"
                "state_bits\t0x%08" PRIX32 "\ncreated\t%s\nmodified\t%s\nstart_sector\t%s\n"
                "stored_size\t%" PRIu64 "\ncolor\t%s\nleft\t%" PRId32 "\nright\t%" PRId32
                "\nchild\t%" PRId32 "\n",
                shown.c_str(), entry.entry, typeName(static_cast<uint32_t>(e.type)), entry.size,
                clsid.c_str(), e.state_bits, time(e.created_filetime).c_str(),
                time(e.modified_filetime).c_str(),
                sectorText(static_cast<uint32_t>(e.start_sector)).c_str(), e.stored_size, color,
                e.left, e.right, e.child);
  }
  return finishOutput(kExitOk);
}

} // namespace

// First half of a pair with placeOutput: the caller fills the file in between. For "-" the data
// goes to a temporary file first. A failure is reported here, so the caller only has to test the
// returned file and stop.
lmolefio::NewFile newOutput(const std::string &out) {
  std::error_code ec;
  lmolefio::NewFile file = out == "-" ? lmolefio::NewFile::create_temporary(ec)
                                      : lmolefio::NewFile::create(filePath(out), ec);
  if (ec)
    fail(out, "cannot create: " + ec.message());
  return file;
}

// Call this once the content is completely written, since it either copies the file to standard
// output or publishes it under its name. It reports its own failure, so the caller only picks the
// exit status.
bool placeOutput(lmolefio::NewFile &file, const std::string &out) {
  std::error_code ec;
  if (out == "-")
    file.copy_to(std::cout, ec);
  else
    file.publish(ec);
  if (ec)
    fail(out, out == "-" ? "cannot write standard output" : "cannot write: " + ec.message());
  return !ec;
}

int runTree(const Args &args) {
  if (args.operands.size() != 1)
    return usage("tree", "expects FILE");
  const View view(args);
  Library lib;
  Reader reader(lib);
  std::vector<Node> nodes;
  int status = kExitOk;
  if (!openWithDirectory(&reader, args.operands[0], view, &nodes, &status))
    return status;
  const bool json = args.has("--json");
  if (json)
    std::fputs("[", stdout);
  // Depth-first from the root, each storage's children in name order.
  std::vector<int> pending{0};
  // Separators go before each item except the first, because the walk does not know in advance
  // which node is the last.
  bool first = true;
  while (!pending.empty()) {
    // pending is a stack of node indexes. Taking from the back finishes one child's whole subtree
    // before its next sibling is reached.
    const int at = pending.back();
    pending.pop_back();
    const Node &node = nodeAt(nodes, at);
    const std::string path = view.path(nodes, at);
    if (json)
      std::printf("%s\n  {\"path\": %s, \"type\": \"%s\", \"size\": %" PRIu64 "}", first ? "" : ",",
                  jsonString(path).c_str(), typeName(node.type), node.size);
    else
      std::printf("%s\t%" PRIu64 "\t%s\n", typeName(node.type), node.size, path.c_str());
    first = false;
    // Pushed in reverse so that they pop in order: for children 3 and 5, 5 is pushed before 3,
    // then 3 and everything under it print before 5.
    for (auto child = node.children.rbegin(); child != node.children.rend(); ++child)
      pending.push_back(*child);
  }
  // No case for an empty array is needed, since the walk starts with node 0 pending and so prints
  // at least one item.
  if (json)
    std::fputs("\n]\n", stdout);
  return finishOutput(kExitOk);
}

int runLs(const Args &args) {
  if (args.operands.empty() || args.operands.size() > 2)
    return usage("ls", "expects FILE [PATH]");
  const View view(args);
  Library lib;
  Reader reader(lib);
  std::vector<Node> nodes;
  int status = kExitOk;
  if (!openWithDirectory(&reader, args.operands[0], view, &nodes, &status))
    return status;
  std::vector<std::string> names;
  // These defaults stand for the root, so a call without PATH lists it and skips the lookup.
  std::string shown = "/";
  int node = 0;
  if (args.operands.size() == 2 &&
      !lookUp("ls", view, nodes, args.operands[1], &names, &shown, &node, &status))
    return status;
  // Only the root and storages can be listed; a stream is refused here, before any of the three
  // ways of collecting children below is tried.
  const uint32_t type = nodeAt(nodes, node).type;
  if (type != OLE_TYPE_STORAGE && type != OLE_TYPE_ROOT)
    return fail(shown, "not a storage");

  struct Item {
    std::string name; // as shown
    uint32_t type;
    uint64_t size;
  };
  // Each branch below fills this list in its own way, so the printing code at the end does not
  // depend on the view.
  std::vector<Item> items;
  if (view.full) {
    // The children in the order of the stored tree, as the 8-bit listing gives them.
    std::error_code ec;
    const std::vector<lmolefio::Entry> children =
        reader.file().children(reader.file().entry(nodeAt(nodes, node).entry, ec), ec);
    if (ec)
      return fail(shown, "cannot list the storage");
    for (const lmolefio::Entry &child : children) {
      const lmolefio::units units(child.name_units.begin(), child.name_units.end());
      // Matches the child to its node by entry number, to take the size the other commands print.
      // It stays null when no child node carries that number.
      const Node *seen = nullptr;
      for (const int at : nodeAt(nodes, node).children)
        if (nodeAt(nodes, at).entry == child.index)
          seen = &nodeAt(nodes, at);
      // Without a matching node, a stream falls back on the low 32 bits of its stored size, so
      // 0x100000010 would show as 16, and anything else shows 0.
      items.push_back({lmolefio::escape_name(units), static_cast<uint32_t>(child.type),
                       seen != nullptr     ? seen->size
                       : child.is_stream() ? child.stored_size & 0xFFFFFFFFu
                                           : 0});
    }
  } else if (node == 0) {
    // The library lists the root only as part of its directory snapshot.
    for (const int child : nodes[0].children) {
      const Node &entry = nodeAt(nodes, child);
      items.push_back({lmolefio::escape_name_8bit(entry.name), entry.type, entry.size});
    }
  } else {
    // The library call takes the path as an array of fixed records, so the names are converted
    // first. A path that cannot be converted, or whose first name is "Root Entry", is refused
    // rather than passed on.
    std::vector<OLEPathName> path;
    if (!makeStoragePath(names, &path) || names[0] == "Root Entry")
      return fail(shown, "the library cannot reach this storage by path");
    OLEListEntry *records = nullptr;
    const int32_t count = lib.ole.iOLElistStorage(reader.document8(), path.data(),
                                                  static_cast<int32_t>(path.size()), &records);
    if (count < 0)
      return fail(shown, "out of memory listing the storage");
    // strnlen keeps the read inside the name array even if no null ends it. Each name is copied
    // into a string, so items does not depend on records afterwards.
    for (int32_t i = 0; i < count; ++i)
      items.push_back({lmolefio::escape_name_8bit(std::string(
                           records[i].name, strnlen(records[i].name, sizeof records[i].name))),
                       records[i].type, records[i].type == OLE_TYPE_STREAM ? records[i].size : 0});
    // The array was handed over by the library and belongs to this function, so it goes back
    // through the same Library's heap, not through the C free.
    if (count > 0)
      lib.heap.free(&lib.heap, records);
  }

  const bool json = args.has("--json");
  if (json)
    std::fputs("[", stdout);
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string &name = items[i].name;
    if (json)
      std::printf("%s\n  {\"name\": %s, \"type\": \"%s\", \"size\": %" PRIu64 "}",
                  i == 0 ? "" : ",", jsonString(name).c_str(), typeName(items[i].type),
                  items[i].size);
    else
      std::printf("%s\t%" PRIu64 "\t%s\n", typeName(items[i].type), items[i].size, name.c_str());
  }
  // An empty storage prints "[]" on one line, as the opening bracket is already out.
  if (json)
    std::fputs(items.empty() ? "]\n" : "\n]\n", stdout);
  return finishOutput(kExitOk);
}

int runCat(const Args &args) {
  if (args.operands.size() != 2)
    return usage("cat", "expects FILE PATH");
  const View view(args);
  Library lib;
  Reader reader(lib);
  std::vector<Node> nodes;
  int status = kExitOk;
  if (!openWithDirectory(&reader, args.operands[0], view, &nodes, &status))
    return status;
  std::vector<std::string> names;
  std::string shown;
  int node = 0;
  if (!lookUp("cat", view, nodes, args.operands[1], &names, &shown, &node, &status))
    return status;
  const Node &entry = nodeAt(nodes, node);
  // Storages and the root have no bytes to copy, and the message names the type that was found.
  if (entry.type != OLE_TYPE_STREAM)
    return fail(shown, std::string("not a stream but a ") + typeName(entry.type));
  std::string why;
  // The full view copies by entry number because names is empty there; the 8-bit view reaches the
  // stream through its names.
  const bool copied = view.full ? reader.copyEntry(entry.entry, entry.size, writeStdout, &why)
                                : reader.copyStream(names, entry.size, writeStdout, &why);
  // Some bytes may already have gone to standard output when the copy fails, so the failure status
  // also passes through finishOutput.
  if (!copied)
    return finishOutput(fail(shown, why));
  return finishOutput(kExitOk);
}

int runInfo(const Args &args) {
  if (args.operands.empty() || args.operands.size() > 2)
    return usage("info", "expects FILE [PATH]");
  if (args.operands.size() == 2)
    return runEntryInfo(args);
  const View view(args);
  Library lib;
  Reader reader(lib);
  std::vector<Node> nodes;
  int status = kExitOk;
  if (!openWithDirectory(&reader, args.operands[0], view, &nodes, &status))
    return status;
  // The fields below are read at fixed offsets, the last being four bytes at 72, so the header
  // must hold at least 76 bytes.
  const std::vector<unsigned char> &h = reader.header();
  // The byte order mark FFFE, read little-endian, marks a little-endian file.
  const bool little = (h[28] | (h[29] << 8)) == 0xFFFE;
  uint64_t streams = 0, storages = 0;
  // The root adds to neither count, but "entries" below counts each node, so storages and streams
  // do not add up to it.
  for (const Node &node : nodes) {
    streams += node.type == OLE_TYPE_STREAM;
    storages += node.type == OLE_TYPE_STORAGE;
  }
  struct Field {
    const char *key;
    uint64_t value;
    bool sector; // a sector number: may be a marker
  };
  // The header stores sector sizes as powers of two: 9 gives 512 and 12 gives 4096. The values
  // come straight from the file, so the table prints 0 for 32 or more, which also avoids an
  // undefined oversized shift.
  const uint32_t shift = u16At(h, 30, little);
  const uint32_t miniShift = u16At(h, 32, little);
  const Field fields[] = {
      {"major_version", u16At(h, 26, little), false},
      {"minor_version", u16At(h, 24, little), false},
      {"sector_size", shift < 32 ? 1ull << shift : 0, false},
      {"mini_sector_size", miniShift < 32 ? 1ull << miniShift : 0, false},
      {"mini_stream_cutoff", u32At(h, 56, little), false},
      {"directory_sectors", u32At(h, 40, little), false},
      {"first_directory_sector", u32At(h, 48, little), true},
      {"fat_sectors", u32At(h, 44, little), false},
      {"mini_fat_sectors", u32At(h, 64, little), false},
      {"first_mini_fat_sector", u32At(h, 60, little), true},
      {"difat_sectors", u32At(h, 72, little), false},
      {"first_difat_sector", u32At(h, 68, little), true},
      {"file_size", reader.fileSize(), false},
      {"entries", nodes.size(), false},
      {"storages", storages, false},
      {"streams", streams, false},
  };
  const char *order = little ? "little-endian" : "big-endian";
  if (args.has("--json")) {
    std::printf("{\n  \"byte_order\": \"%s\"", order);
    // Both output forms walk the same table, so a new row appears in each, in table order.
    for (const Field &f : fields) {
      // JSON keeps sector fields numeric by printing them as signed, so the markers become -1 and
      // -2; the text form prints their names.
      if (f.sector)
        std::printf(",\n  \"%s\": %" PRId32, f.key,
                    static_cast<int32_t>(static_cast<uint32_t>(f.value)));
      else
        std::printf(",\n  \"%s\": %" PRIu64, f.key, f.value);
    }
    std::fputs("\n}\n", stdout);
  } else {
    std::printf("byte_order\t%s\n", order);
    for (const Field &f : fields) {
      if (f.sector)
        std::printf("%s\t%s\n", f.key, sectorText(static_cast<uint32_t>(f.value)).c_str());
      else
        std::printf("%s\t%" PRIu64 "\n", f.key, f.value);
    }
  }
  return finishOutput(kExitOk);
}

int runPicture(const Args &args) {
  if (args.operands.size() != 3)
    return usage("picture", "expects FILE OBJECT OUT");
  int32_t object = 0;
  // Checked before the file is opened, so a mistyped number is a usage error whatever the file
  // holds.
  if (!parseObjectNumber(args.operands[1], &object))
    return usage("picture", "OBJECT must be a whole number, got '" + args.operands[1] + "'");
  const std::string &out = args.operands[2];
  const bool pic = args.has("--pic");
  Library lib;
  Reader reader(lib);
  std::vector<Node> nodes;
  int status = kExitOk;
  // The picture slots find objects by 8-bit names: look in that view.
  View view(args);
  // Overrides the command line, so --8bit makes no difference to this command.
  view.full = false;
  if (!openWithDirectory(&reader, args.operands[0], view, &nodes, &status))
    return status;

  // The library finds the object's storage and stream by name, falling back on a search of the
  // whole directory; look first, so that a missing object is reported as such.
  const std::string storage = "_" + std::to_string(object);
  // A hex escape runs on while hex digits follow. P and M are not hex digits, so each name starts
  // with the single byte 3; a name continuing with A to F would need the literal split.
  const std::string stream = pic ? "\x03PIC" : "\x03META";
  // Two flags let the messages tell a missing storage from a missing stream. Storages match by
  // name anywhere in the directory, and it is enough that one of them has the stream as a direct
  // child.
  bool anyStorage = false, anyStream = false;
  for (const Node &node : nodes)
    if (node.type == OLE_TYPE_STORAGE && node.name == storage) {
      anyStorage = true;
      for (const int child : node.children)
        anyStream = anyStream || (nodeAt(nodes, child).type == OLE_TYPE_STREAM &&
                                  nodeAt(nodes, child).name == stream);
    }
  const std::string what = "object " + std::to_string(object);
  if (!anyStorage)
    return fail(what, "no such embedded object (no storage " + storage + ")");
  if (!anyStream)
    return fail(what, "has no " + lmolefio::escape_name_8bit(stream) + " stream");

  OLEDocument *doc = reader.document8();
  // Picture extraction works from inside the main stream and returns to it.
  if (!lib.ole.iOLEopenStream(doc, "WordDocument"))
    return fail(args.operands[0], "no WordDocument stream at the root");

  // Created only after the object and its stream have been found, so a wrong object number does
  // not get as far as the output. newOutput has already reported any failure.
  lmolefio::NewFile temp = newOutput(out);
  if (!temp)
    return kExitFailure;
  if (pic) {
    // The PIC form comes back as a block of fixed size in memory and is written out here, while
    // the META form is written by the library to a file it is given by name.
    unsigned char bytes[OLE_PIC_SIZE];
    if (!lib.ole.iOLEgetWordPicture(doc, object, bytes, OLE_PICTURE_PIC))
      return fail(what,
                  "cannot read " + std::to_string(sizeof bytes) + " bytes of its \\x03PIC stream");
    FILE *file = openStdio(operandOf(temp.path()), "wb");
    const bool written =
        file != nullptr && std::fwrite(bytes, 1, sizeof bytes, file) == sizeof bytes;
    // fclose is tested first so that an opened file is closed even after a short write. Its result
    // counts too, because buffered bytes may reach the disk only at that point.
    if ((file != nullptr && std::fclose(file) != 0) || !written)
      return fail(out, "cannot write");
  } else if (!writeThroughLibrary(temp.path(), [&](const char *name) {
               // The same parameter takes a buffer or a file name depending on the last argument.
               // It is not const, hence the cast.
               return lib.ole.iOLEgetWordPicture(doc, object, const_cast<char *>(name),
                                                 OLE_PICTURE_META) != 0;
             })) {
    return fail(what, "cannot extract the picture of its \\x03META stream");
  }
  // Ends the stream opened before the extraction. The output is placed only after this point, when
  // its content is complete.
  lib.ole.iOLEcloseStream(doc, "WordDocument");
  return finishOutput(placeOutput(temp, out) ? kExitOk : kExitFailure);
}

} // namespace olefio
