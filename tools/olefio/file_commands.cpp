// extract and pack: a compound file to a folder tree and back.
//
// Both walk the folder tree one folder at a time through a FolderWalk (folders.h), which never
// follows a link and only ever creates files and folders anew; every name is one component of the
// folder it lands in, spelled so that the system takes it (the tool's escapes on POSIX systems by
// default, the file-name spelling of lmolefio.hpp with --portable and always on Windows), so
// nothing is created outside the target folder whatever the compound file holds.
#include "commands.h"
#include "compound.h"
#include "folders.h"
#include "lmolefio_host.h"
#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace olefio {

namespace {

// Names longer than this are cut by the writer; a directory entry holds no more.
constexpr size_t kLongestName = OLE_NAME_MAX;
// Class ids, state bits and times that extract keeps beside the files, in the top folder. No
// entry's file takes this name: an entry of this name is written with its '.' escaped.
const char kManifestName[] = ".olefio-manifest";
const char kManifestHeader[] = "# olefio manifest 1: PATH, CLSID, STATE_BITS, CREATED, MODIFIED "
                               "(FILETIME)";
// The header of a manifest beside files named in the portable spelling, which is written whatever
// the entries hold, so that pack on any system reads the names back as they were meant.
const char kPortableManifestHeader[] = "# olefio manifest 1, portable file names: PATH, CLSID, "
                                       "STATE_BITS, CREATED, MODIFIED (FILETIME)";
// The writer reads only this much of a full path.
constexpr size_t kLongestWriterPath = OLE_WRITER_PATH_MAX;

#ifdef _WIN32
// Windows takes no other spelling: the escapes' backslash is a separator there.
constexpr bool kAlwaysPortable = true;
#else
constexpr bool kAlwaysPortable = false;
#endif

// An 8-bit name as units, one for each byte, for the portable spelling.
lmolefio::units byteUnits(const std::string &raw) {
  lmolefio::units out;
  for (const char c : raw)
    out.push_back(static_cast<unsigned char>(c));
  return out;
}

// The file names of a storage's children, in the order they come.
std::vector<std::string> fileNamesOf(const std::vector<Node> &nodes, const Node &storage, bool full,
                                     bool portable, bool top) {
  std::vector<std::string> names;
  if (portable) {
    std::vector<lmolefio::units> siblings;
    for (const int child : storage.children) {
      const Node &node = nodeAt(nodes, child);
      siblings.push_back(full ? node.units : byteUnits(node.name));
    }
    std::vector<std::string> reserved;
    if (full && top)
      reserved.push_back(kManifestName);
    return lmolefio::to_file_names(siblings, reserved);
  }
  for (const int child : storage.children) {
    const Node &node = nodeAt(nodes, child);
    std::string name =
        full ? lmolefio::escape_name(node.units) : lmolefio::escape_name_8bit(node.name);
    if (full && name == kManifestName)
      name = "\\x2E" + name.substr(1);
    names.push_back(std::move(name));
  }
  return names;
}

} // namespace

int runExtract(const Args &args) {
  if (args.operands.size() != 2)
    return usage("extract", "expects FILE DIR");
  const std::string &file = args.operands[0];
  const std::string &target = args.operands[1];
  const bool full = !args.has("--8bit");
  const bool portable = kAlwaysPortable || args.has("--portable");
  Library lib;
  Reader reader(lib);
  std::vector<Node> nodes;
  std::string why;
  if (!reader.open(file, &why) ||
      !(full ? reader.fullDirectory(&nodes, &why) : reader.directory(&nodes, &why)))
    return fail(file, why);

  FolderWalk walk;
  if (!FolderWalk::make(target, &why))
    return fail(target, "cannot create: " + why);
  if (!walk.home(&why))
    return fail(".", "cannot open the current folder: " + why);
  if (!walk.open(target, &why))
    return fail(target, "cannot open: " + why);
  if (!walk.begin(&why))
    return fail(target, "cannot enter: " + why);

  Progress progress("extract", nodes.size() - 1);
  int status = kExitOk;
  auto report = [&](int node, const std::string &reason) {
    progress.clear();
    status = fail(full ? lmolefio::join_path(Reader::unitPathOf(nodes, node))
                       : lmolefio::join_path_8bit(Reader::pathOf(nodes, node)),
                  reason);
  };
  struct Frame {
    int node;
    std::vector<std::string> fileNames; // of its children
    size_t next;
  };
  std::vector<Frame> stack{{0, fileNamesOf(nodes, nodeAt(nodes, 0), full, portable, true), 0}};
  while (!stack.empty()) {
    Frame &frame = stack.back();
    if (frame.next == nodeAt(nodes, frame.node).children.size()) {
      const int left = frame.node;
      stack.pop_back();
      if (!stack.empty() && !walk.leave(&why)) {
        report(left, "cannot leave the folder: " + why);
        return status;
      }
      continue;
    }
    const std::string name = frame.fileNames[frame.next];
    const int at = nodeAt(nodes, frame.node).children[frame.next++];
    const Node &node = nodeAt(nodes, at);
    progress.step();
    if (node.type == OLE_TYPE_STORAGE) {
      bool created = false;
      if (!walk.makeFolder(name, &created, &why)) {
        report(at,
               (created ? "cannot enter folder " : "cannot create folder ") + name + ": " + why);
        continue; // nothing below it
      }
      stack.push_back({at, fileNamesOf(nodes, node, full, portable, false), 0});
    } else if (node.type == OLE_TYPE_STREAM) {
      const std::unique_ptr<FolderFile> out = walk.createFile(name, &why);
      if (out == nullptr) {
        report(at, "cannot create file " + name + ": " + why);
        continue;
      }
      std::string written;
      const Sink sink = [&](const void *bytes, size_t length) {
        return out->write(bytes, length, &written);
      };
      const bool copied = full
                              ? reader.copyEntry(node.entry, node.size, sink, &why)
                              : reader.copyStream(Reader::pathOf(nodes, at), node.size, sink, &why);
      if (!out->close(&written) && copied)
        report(at, "cannot write file " + name + ": " + written);
      else if (!copied)
        report(at, why);
    } else {
      report(at,
             "skipped: neither a storage nor a stream (type " + std::to_string(node.type) + ")");
    }
  }
  progress.finish();
  // Back in the top folder: the metadata of every entry that has any.
  if (full) {
    std::string manifest;
    for (size_t i = 0; i < nodes.size(); ++i) {
      lmolefio::Entry info;
      if (!reader.entryInfo(nodes[i].entry, &info, &why)) {
        report(static_cast<int>(i), why);
        continue;
      }
      if (info.class_id == lmolefio::clsid{} && info.state_bits == 0 &&
          info.created_filetime == 0 && info.modified_filetime == 0)
        continue;
      char fields[96];
      std::snprintf(fields, sizeof fields, "\t0x%08" PRIX32 "\t%" PRIu64 "\t%" PRIu64 "\n",
                    info.state_bits, info.created_filetime, info.modified_filetime);
      manifest += lmolefio::join_path(Reader::unitPathOf(nodes, static_cast<int>(i))) + "\t" +
                  lmolefio::clsid_text(info.class_id) + fields;
    }
    if (!manifest.empty() || portable) {
      manifest =
          std::string(portable ? kPortableManifestHeader : kManifestHeader) + "\n" + manifest;
      const std::unique_ptr<FolderFile> out = walk.createFile(kManifestName, &why);
      const bool written = out != nullptr && out->write(manifest.data(), manifest.size(), &why);
      if ((out != nullptr && !out->close(&why)) || !written)
        status = fail(std::string(target) + "/" + kManifestName, "cannot write: " + why);
    }
  }
  if (!walk.finish(&why) && status == kExitOk)
    return fail(".", "cannot return to the current folder: " + why);
  return status;
}

namespace {

// Writes the folder tree of the walk's current folder through writer (full names), or through the
// 8-bit writer's context doc (--8bit).
class Packer {
public:
  Packer(Library &lib, FolderWalk &walk, lmolefio::Writer *writer, OLEDocument *doc,
         Progress &progress)
      : lib_(lib), walk_(walk), writer_(writer), doc_(doc), progress_(progress) {}

  // The folder as the user named it, for messages.
  std::string shownRoot;
  // Full names through the extended interface (doc from pOLEextOpenWriter), and the manifest.
  bool full = false;
  // Names in the portable spelling (also when the manifest says so).
  bool portable = false;

  // Walks the current folder; false after reporting the first failure.
  bool run() {
    struct Frame {
      std::string writerPath;              // raw names joined by '\', "" for the root
      std::vector<std::string> components; // full view: the UTF-8 names from the root
      std::string shownPath;               // as the user named it
      std::vector<FolderItem> items;
      size_t next = 0;
    };
    std::vector<Frame> stack(1);
    stack[0].shownPath = shownRoot;
    std::string why;
    if (!walk_.list(&stack[0].items, &why))
      return failed(shownRoot, "cannot read the folder: " + why);
    std::string manifest;
    if (full && !readManifest(&manifest))
      return false;
    if (full &&
        manifest.compare(0, std::strlen(kPortableManifestHeader), kPortableManifestHeader) == 0)
      portable = true;
    order(&stack[0].items);
    while (!stack.empty()) {
      Frame &frame = stack.back();
      if (frame.next == frame.items.size()) {
        const std::string left = frame.shownPath;
        stack.pop_back();
        if (!stack.empty() && !walk_.leave(&why))
          return failed(left, "cannot leave the folder: " + why);
        continue;
      }
      const FolderItem item = frame.items[frame.next++];
      const std::string &fileName = item.name;
      const std::string shown = frame.shownPath + "/" + fileName;
      if (!item.error.empty())
        return failed(shown, "cannot read: " + item.error);
      if (full) {
        if (stack.size() == 1 && fileName == kManifestName)
          continue;
        lmolefio::units units;
        if (!unescapeFull(fileName, &units, &why))
          return failed(shown, why);
        if (units.empty())
          return failed(shown, "the empty name cannot be written");
        if (units.size() > kLongestName)
          return failed(shown,
                        "name longer than " + std::to_string(kLongestName) + " UTF-16 units");
        std::vector<std::string> components = frame.components;
        components.push_back(lmolefio::to_utf8(units));
        progress_.step();
        const int32_t type = item.kind == FolderItem::kFolder ? OLE_TYPE_STORAGE : OLE_TYPE_STREAM;
        if (item.kind == FolderItem::kOther)
          return failed(shown, "neither a regular file nor a folder");
        if (!createFull(shown, components, type))
          return false;
        if (type == OLE_TYPE_STREAM) {
          if (!copyFile(shown, fileName))
            return false;
          continue;
        }
        if (!walk_.enter(fileName, &why))
          return failed(shown, "cannot enter: " + why);
        Frame inner;
        inner.components = std::move(components);
        inner.shownPath = shown;
        stack.push_back(std::move(inner));
        if (!walk_.list(&stack.back().items, &why))
          return failed(shown, "cannot read the folder: " + why);
        order(&stack.back().items);
        continue;
      }
      std::string raw;
      if (!unescape8bit(fileName, &raw, &why))
        return failed(shown, why);
      if (raw.empty())
        return failed(shown, "the empty name cannot be written");
      if (raw.find('\\') != std::string::npos)
        return failed(shown, "a name with '\\' cannot be written (the writer's path separator)");
      if (raw.size() > kLongestName)
        return failed(shown, "name longer than " + std::to_string(kLongestName) + " bytes");
      const std::string writerPath = frame.writerPath.empty() ? raw : frame.writerPath + "\\" + raw;
      if (writerPath.size() > kLongestWriterPath)
        return failed(shown, "nested too deeply: the full path passes " +
                                 std::to_string(kLongestWriterPath) + " bytes");
      progress_.step();
      if (item.kind == FolderItem::kFolder) {
        if (!create(shown, writerPath, OLE_TYPE_STORAGE))
          return false;
        if (!walk_.enter(fileName, &why))
          return failed(shown, "cannot enter: " + why);
        Frame inner;
        inner.writerPath = writerPath;
        inner.shownPath = shown;
        stack.push_back(std::move(inner));
        if (!walk_.list(&stack.back().items, &why))
          return failed(shown, "cannot read the folder: " + why);
        order(&stack.back().items);
      } else if (item.kind == FolderItem::kFile) {
        if (!create(shown, writerPath, OLE_TYPE_STREAM) || !copyFile(shown, fileName))
          return false;
      } else {
        return failed(shown, "neither a regular file nor a folder");
      }
    }
    return !full || applyManifest(manifest);
  }

private:
  // Items in the order of the names they stand for, whatever the spelling, so that a tree packs
  // into the same file from either; the names that stand for none first, to be refused at once.
  void order(std::vector<FolderItem> *items) {
    std::vector<std::pair<std::pair<bool, lmolefio::units>, FolderItem>> keyed;
    for (FolderItem &item : *items) {
      lmolefio::units units;
      std::string raw, why;
      bool named =
          full ? unescapeFull(item.name, &units, &why) : unescape8bit(item.name, &raw, &why);
      const std::string &bytes = !named ? item.name : raw;
      if (!named || !full) {
        units.clear();
        for (const char c : bytes)
          units.push_back(static_cast<unsigned char>(c));
      }
      keyed.push_back({{named, std::move(units)}, std::move(item)});
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    items->clear();
    for (auto &k : keyed)
      items->push_back(std::move(k.second));
  }

  // A file name as the name it stands for, in the spelling the folder was written in.
  bool unescapeFull(const std::string &fileName, lmolefio::units *units, std::string *why) {
    std::error_code ec;
    *units =
        portable ? lmolefio::from_file_name(fileName, ec) : lmolefio::unescape_name(fileName, ec);
    if (ec)
      *why = ec.message();
    return !ec;
  }

  bool unescape8bit(const std::string &fileName, std::string *raw, std::string *why) {
    std::error_code ec;
    if (!portable) {
      *raw = lmolefio::unescape_name_8bit(fileName, ec);
      if (ec)
        *why = ec.message();
      return !ec;
    }
    const lmolefio::units name = lmolefio::from_file_name(fileName, ec);
    if (ec) {
      *why = ec.message();
      return false;
    }
    raw->clear();
    for (const char16_t unit : name) {
      if (unit > 0xFF) {
        *why = "an 8-bit name holds units below U+0100 only (see pack without --8bit)";
        return false;
      }
      raw->push_back(static_cast<char>(unit));
    }
    return true;
  }

  // The manifest of the top folder (the current one), or "" when there is none.
  bool readManifest(std::string *text) {
    text->clear();
    std::string why;
    bool missing = false;
    const std::unique_ptr<FolderFile> in = walk_.openFile(kManifestName, &why, &missing);
    if (in == nullptr)
      return missing || failed(shownRoot + "/" + kManifestName, "cannot open: " + why);
    char buffer[65536];
    int64_t n;
    while ((n = in->read(buffer, sizeof buffer, &why)) > 0)
      text->append(buffer, static_cast<size_t>(n));
    return n == 0 || failed(shownRoot + "/" + kManifestName, "cannot read: " + why);
  }
  // Sets the class id, state bits and times of every entry the manifest lists.
  bool applyManifest(const std::string &text) {
    const std::string shown = shownRoot + "/" + kManifestName;
    size_t begin = 0;
    for (int line = 1; begin < text.size(); ++line) {
      size_t end = text.find('\n', begin);
      if (end == std::string::npos)
        end = text.size();
      const std::string row = text.substr(begin, end - begin);
      begin = end + 1;
      if (row.empty() || row[0] == '#')
        continue;
      std::vector<std::string> fields;
      for (size_t at = 0;;) {
        const size_t tab = row.find('\t', at);
        fields.push_back(row.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos)
          break;
        at = tab + 1;
      }
      const std::string where = shown + ": line " + std::to_string(line);
      lmolefio::Writer::Meta meta;
      std::error_code ec;
      char *stop = nullptr;
      if (fields.size() == 5)
        meta.class_id = lmolefio::parse_clsid(fields[1], ec);
      if (fields.size() != 5 || ec)
        return failed(where, "expected PATH, CLSID, STATE_BITS, CREATED, MODIFIED");
      const std::vector<lmolefio::units> path = lmolefio::split_path(fields[0], ec);
      if (ec)
        return failed(where, ec.message());
      errno = 0;
      meta.state_bits = static_cast<uint32_t>(std::strtoul(fields[2].c_str(), &stop, 16));
      bool ok = *stop == '\0' && errno == 0;
      meta.created_filetime = std::strtoull(fields[3].c_str(), &stop, 10);
      ok = ok && *stop == '\0' && errno == 0;
      meta.modified_filetime = std::strtoull(fields[4].c_str(), &stop, 10);
      ok = ok && *stop == '\0' && errno == 0;
      if (!ok)
        return failed(where, "state bits (hex) and times (FILETIME numbers) expected");
      std::vector<std::string> names;
      for (const lmolefio::units &name : path)
        names.push_back(lmolefio::to_utf8(name));
      writer_->set_meta(names, meta, ec);
      if (ec == lmolefio::errc::not_found)
        return failed(where, "no entry " + fields[0] + " in the folder");
      if (ec)
        return failed(where, "cannot set the entry's class id, state bits and times");
    }
    return true;
  }

  bool createFull(const std::string &shown, const std::vector<std::string> &components,
                  int32_t type) {
    std::error_code ec;
    if (type == OLE_TYPE_STORAGE)
      writer_->create_storage(components, ec);
    else
      writer_->create_stream(components, nullptr, 0, ec);
    if (!ec)
      return true;
    if (ec == lmolefio::errc::already_exists)
      return failed(shown, "clashes with another name in its folder (names that differ only in "
                           "case are one name)");
    if (ec == lmolefio::errc::no_memory)
      return failed(shown, "out of memory");
    return failed(shown, "cannot create the entry (" + ec.message() + ")");
  }

  bool failed(const std::string &what, const std::string &why) {
    progress_.clear();
    fail(what, why);
    return false;
  }

  bool create(const std::string &shown, const std::string &writerPath, int32_t type) {
    const int32_t result = lib_.ole.iOLEopenEntry(doc_, writerPath.c_str(), type, OLE_ENTRY_CREATE);
    if (result == 0)
      return true;
    if (result == OLEERR_BADSTATE)
      return failed(shown, "clashes with another name in its folder (names that differ only in "
                           "case are one name)");
    if (result == OLEERR_NOMEMORY)
      return failed(shown, "out of memory");
    return failed(shown, "cannot create the entry (error " + std::to_string(result) + ")");
  }

  bool copyFile(const std::string &shown, const std::string &fileName) {
    std::string why;
    const std::unique_ptr<FolderFile> in = walk_.openFile(fileName, &why);
    if (in == nullptr)
      return failed(shown, "cannot open: " + why);
    std::vector<char> buffer(65536);
    bool ok = true;
    while (ok) {
      const int64_t n = in->read(buffer.data(), buffer.size(), &why);
      if (n < 0) {
        ok = failed(shown, "cannot read: " + why);
        break;
      }
      if (n == 0)
        break;
      if (writer_ != nullptr) {
        std::error_code ec;
        writer_->append(buffer.data(), static_cast<size_t>(n), ec);
        if (ec == lmolefio::errc::no_memory)
          ok = failed(shown, "out of memory");
        else if (ec == lmolefio::errc::too_large)
          ok = failed(shown, "too large: a version 3 compound file stays below 2 GiB (see --v4)");
        else if (ec)
          ok = failed(shown, "cannot write the stream (" + ec.message() + ")");
        continue;
      }
      const int32_t result = lib_.ole.iOLEwrite(doc_, buffer.data(), static_cast<int32_t>(n));
      if (result == OLEERR_NOMEMORY)
        ok = failed(shown, "out of memory");
      else if (result == OLEERR_BADARG)
        ok = failed(shown, "too large: a version 3 compound file stays below 2 GiB (see --v4)");
      else if (result != 0)
        ok = failed(shown, "cannot write the stream (error " + std::to_string(result) + ")");
    }
    return ok;
  }

  Library &lib_;
  FolderWalk &walk_;
  lmolefio::Writer *writer_;
  OLEDocument *doc_;
  Progress &progress_;
};

// What the folder's content takes in a version 3 file at the least: every stream's sectors (mini
// sectors below the cutoff), its directory entry and its share of the FAT. Walks the walk's
// current folder like the packer, to a bounded depth, and comes back to it; what cannot be read
// counts nothing here (packing reports it).
struct ContentSize {
  uint64_t bytes = 0;
  uint64_t entries = 0;

  // False (why set) only when the walk could not come back.
  bool add(FolderWalk &walk, std::string *why) {
    std::vector<std::vector<FolderItem>> levels(1);
    std::vector<size_t> next(1, 0);
    std::string ignored;
    if (!walk.list(&levels[0], &ignored))
      return true;
    while (!levels.empty()) {
      if (next.back() == levels.back().size()) {
        levels.pop_back();
        next.pop_back();
        if (!levels.empty() && !walk.leave(why))
          return false;
        continue;
      }
      const FolderItem item = levels.back()[next.back()++];
      if (!item.error.empty())
        continue;
      ++entries;
      if (item.kind == FolderItem::kFile) {
        bytes += item.size >= 4096 ? (item.size + 511) / 512 * 512 : (item.size + 63) / 64 * 64;
      } else if (item.kind == FolderItem::kFolder && levels.size() <= 256 &&
                 walk.enter(item.name, &ignored)) {
        levels.emplace_back();
        next.push_back(0);
        if (!walk.list(&levels.back(), &ignored))
          levels.back().clear();
      }
    }
    return true;
  }

  // A version 3 file stays within 2^31 - 1 bytes; the margin covers the tables' rounding.
  bool needsVersion4() const {
    const uint64_t file = bytes + bytes / 128 + (entries + 1) * 128 + (uint64_t{1} << 20);
    return file > static_cast<uint64_t>(INT32_MAX);
  }
};

} // namespace

int runPack(const Args &args) {
  if (args.operands.size() != 2)
    return usage("pack", "expects DIR FILE");
  const std::string &source = args.operands[0];
  const std::string &file = args.operands[1];
  const bool full = !args.has("--8bit");
  if (!full && args.has("--v4"))
    return usage("pack", "--v4 writes full names: it does not go with --8bit");
  FolderWalk walk;
  std::string why;
  if (!walk.open(source, &why))
    return fail(source, "cannot open the folder: " + why);
  constexpr int32_t kPackFlags = OLE_WRITER_CREATE | OLE_WRITER_COMPACT | OLE_WRITER_WRITE_THROUGH;

  Library lib;
  // The file is written to a new file beside FILE (for "-", in the temporary folder) and
  // published or copied out when complete, so that a failed run leaves FILE as it was. It takes
  // the fewest table sectors, and the streams' data go to it as they are read rather than all at
  // the end. Full names through the C++ interface's writer, on 64-bit positions, so that a file
  // may pass 2 GiB; the 8-bit view through the 22 entry points' own.
  lmolefio::NewFile temp = newOutput(file);
  if (!temp)
    return kExitFailure;
  walk.skip(temp.path());
  if (!walk.home(&why) || !walk.begin(&why))
    return fail(source, "cannot enter the folder: " + why);
  // Version 4 when asked, or when the content would take a version 3 file past its bound.
  bool version4 = args.has("--v4");
  if (full && !version4) {
    ContentSize content;
    if (!content.add(walk, &why))
      return fail(source, "cannot leave the folder: " + why);
    version4 = content.needsVersion4();
  }
  lmolefio::Writer writer;
  OLEHostContext *host = nullptr;
  OLEIoObject *io = nullptr;
  OLEDocument *doc = nullptr;
  bool outOfMemory = false;
  if (full) {
    lmolefio::WriteOptions options;
    options.compact = true;
    options.write_through = true;
    options.version4 = version4;
    options.direct = true; // temp is put in place when complete
    std::error_code ec;
    writer = lmolefio::Writer::create(temp.path(), options, ec);
    outOfMemory = ec == lmolefio::errc::no_memory;
  } else {
    host = oleHostContextNew();
#ifdef _WIN32
    io = oleHostFileIoNewW(temp.path().c_str(), OLE_HOST_WRITE_READY, 0);
#else
    io = oleHostFileIoNew(temp.path().c_str(), OLE_HOST_WRITE_READY, 0);
#endif
    outOfMemory = host == nullptr || io == nullptr;
    doc = outOfMemory ? nullptr : lib.ole.pOLEopenWriter(io, host, kPackFlags);
  }
  auto cleanUp = [&]() {
    oleHostFileIoDelete(io);
    oleHostContextDelete(host);
  };
  if (full ? !writer : doc == nullptr) {
    cleanUp();
    return fail(file, outOfMemory ? "out of memory" : "cannot write");
  }

  bool ok;
  {
    Progress progress("pack", 0);
    Packer packer(lib, walk, full ? &writer : nullptr, doc, progress);
    packer.shownRoot = source;
    packer.full = full;
    packer.portable = kAlwaysPortable || args.has("--portable");
    while (packer.shownRoot.size() > 1 && packer.shownRoot.back() == '/')
      packer.shownRoot.pop_back();
    ok = packer.run();
    progress.finish();
    if (!walk.finish(&why) && ok)
      ok = fail(".", "cannot return to the current folder: " + why) == kExitOk;
  }
  // Closing lays the file out and writes it; only a whole file replaces FILE.
  std::error_code committed;
  if (full)
    writer.commit(committed);
  const bool written = full ? !committed : lib.ole.iOLEclose(doc) == 1;
  if (ok && !written)
    ok = fail(file, "cannot write the compound file") == kExitOk;
  cleanUp();
  ok = ok && placeOutput(temp, file);
  if (file == "-")
    return finishOutput(ok ? kExitOk : kExitFailure);
  return ok ? kExitOk : kExitFailure;
}

} // namespace olefio
