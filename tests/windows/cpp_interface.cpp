// The C++ interface (lmolefio.hpp) as a Windows program uses it, built both for Linux and, with
// mingw-w64 x86_64 against the installed package, for 64-bit Windows. Run as:
//
//   cpp_interface list DIR FILE...   every entry of every FILE (walk, metadata, the bytes of every
//                                    stream read whole, through Stream in pieces after a seek and
//                                    through IStream), then a copy written through Writer into
//                                    DIR and read back; Linux and Windows must print the same
//   cpp_interface behaviour DIR      both error forms, the path a Writer replaces only at commit
//                                    and leaves alone when dropped, moved-from objects
//
// A check that does not hold prints a line starting with FAILED and makes the exit status 1.
#include "lmolefio.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

int failures = 0;

void failed(const std::string &what) {
  std::printf("FAILED: %s\n", what.c_str());
  ++failures;
}

void expect(bool ok, const std::string &what) {
  if (!ok)
    failed(what);
}

uint64_t fnv(const std::vector<uint8_t> &bytes) {
  uint64_t h = 0xcbf29ce484222325u;
  for (uint8_t b : bytes)
    h = (h ^ b) * 0x100000001b3u;
  return h;
}

// The stream's bytes read in pieces of varied size from the middle on, after the first half.
std::vector<uint8_t> readInPieces(lmolefio::Stream &stream) {
  const uint64_t size = stream.size();
  const uint64_t half = size / 2;
  std::vector<uint8_t> head(static_cast<size_t>(half));
  expect(stream.read(head) == head.size(), "the first half read whole");
  std::vector<uint8_t> out = head;
  std::vector<uint8_t> piece(1 + static_cast<size_t>(size % 997));
  size_t n;
  while ((n = stream.read(piece)) > 0)
    out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
  // Back to the middle and the rest again.
  expect(stream.seek(static_cast<int64_t>(half)) == half && stream.tell() == half,
         "seek to the middle");
  std::vector<uint8_t> rest(static_cast<size_t>(size - half));
  expect(stream.read(rest) == rest.size() &&
             std::equal(rest.begin(), rest.end(), out.begin() + static_cast<std::ptrdiff_t>(half)),
         "the second half read again after a seek");
  return out;
}

std::vector<uint8_t> readThroughIStream(const lmolefio::File &file, const std::string &path) {
  lmolefio::IStream in(file.open_stream(path), 4096);
  std::vector<uint8_t> out;
  char buffer[3000];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    out.insert(out.end(), buffer, buffer + in.gcount());
  expect(!in.error(), "IStream of " + path + ": " + in.error().message());
  return out;
}

// One line per entry: what a reader of the file sees of it.
std::vector<std::string> listing(const lmolefio::File &file, bool print) {
  std::vector<std::string> lines;
  for (const lmolefio::WalkEntry &item : file.walk()) {
    const lmolefio::Entry &e = item.entry;
    char line[512];
    std::snprintf(line, sizeof line, "%s type %u size %llu class %s state %08x times %llu %llu",
                  item.path.c_str(), static_cast<uint32_t>(e.type),
                  static_cast<unsigned long long>(e.size), lmolefio::clsid_text(e.class_id).c_str(),
                  e.state_bits, static_cast<unsigned long long>(e.created_filetime),
                  static_cast<unsigned long long>(e.modified_filetime));
    std::string text = line;
    if (e.is_stream()) {
      const std::vector<uint8_t> whole = file.read_all(item.path);
      lmolefio::Stream stream = file.open_stream(e);
      const std::vector<uint8_t> pieces = readInPieces(stream);
      const std::vector<uint8_t> adapted = readThroughIStream(file, item.path);
      expect(whole.size() == e.size, item.path + ": read_all gave the stored size");
      expect(pieces == whole, item.path + ": Stream in pieces reads as read_all");
      expect(adapted == whole, item.path + ": IStream reads as read_all");
      char hash[32];
      std::snprintf(hash, sizeof hash, " fnv %016llx", static_cast<unsigned long long>(fnv(whole)));
      text += hash;
    }
    lines.push_back(text);
    if (print)
      std::printf("  %s\n", text.c_str());
  }
  return lines;
}

// The file again through Writer, every entry with its metadata, and read back.
void copyAndCompare(const lmolefio::File &file, const fs::path &copy,
                    const std::vector<std::string> &expected) {
  lmolefio::WriteOptions options;
  options.version4 = file.version() == 4;
  lmolefio::Writer writer = lmolefio::Writer::create(copy, options);
  for (const lmolefio::WalkEntry &item : file.walk()) {
    const lmolefio::Entry &e = item.entry;
    if (!e.is_root()) {
      if (e.is_stream())
        writer.create_stream(item.path, file.read_all(item.path));
      else
        writer.create_storage(item.path);
    }
    writer.set_meta(e.is_root() ? "/" : item.path, lmolefio::EntryMeta::of(e));
  }
  writer.commit();
  const lmolefio::File again = lmolefio::File::open(copy);
  const std::vector<std::string> back = listing(again, false);
  expect(back == expected, copy.filename().string() + ": the copy lists as the original");
  std::ifstream in(copy, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  std::printf("copy %zu bytes fnv %016llx\n", bytes.size(),
              static_cast<unsigned long long>(fnv(bytes)));
}

int list(const fs::path &dir, int count, char **files) {
  for (int i = 0; i < count; ++i) {
    const fs::path path = files[i];
    try {
      const lmolefio::File file = lmolefio::File::open(path);
      std::printf("file %s version %u sector %llu entries %d\n", path.filename().string().c_str(),
                  file.version(), static_cast<unsigned long long>(file.sector_size()),
                  file.entry_count());
      const std::vector<std::string> lines = listing(file, true);
      copyAndCompare(file, dir / ("copy-" + path.filename().string()), lines);
    } catch (const lmolefio::error &e) {
      failed(path.filename().string() + ": " + e.what());
    }
  }
  return failures == 0 ? 0 : 1;
}

bool folderHolds(const fs::path &dir, size_t count) {
  size_t n = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator(dir))
    ++n;
  return n == count;
}

// Files named in Cyrillic, Greek, CJK and beyond the Basic Multilingual Plane, in a folder so
// named: written, opened, changed in place, checked, and named in errors, as ASCII names are.
void unicodePaths(const fs::path &dir) {
  const fs::path folder = dir / fs::u8path("\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0 \xE6\x96\x87");
  fs::create_directories(folder);
  for (const char *name :
       {"\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82.doc",
        "\xCE\xA3\xCF\x87\xCE\xAD\xCE\xB4\xCE\xB9\xCE\xBF.xls", "\xE5\xA0\xB1\xE5\x91\x8A.ppt",
        "\xF0\x9F\x98\x80\xF0\x90\x90\xB7.cfb"}) {
    const fs::path path = folder / fs::u8path(name);
    std::error_code ec;
    {
      lmolefio::Writer writer = lmolefio::Writer::create(path, {}, ec);
      expect(!ec, std::string(name) + ": Writer::create: " + ec.message());
      if (ec)
        continue;
      writer.create_stream("/Data", name, std::strlen(name));
      writer.commit(ec);
      expect(!ec, std::string(name) + ": commit: " + ec.message());
    }
    {
      lmolefio::Update update = lmolefio::Update::open(path, ec);
      expect(!ec, std::string(name) + ": Update::open: " + ec.message());
      if (ec)
        continue;
      update.create_stream("/Added", "in place", 8);
      update.commit();
    }
    {
      const lmolefio::File file = lmolefio::File::open(path, ec);
      expect(!ec, std::string(name) + ": File::open: " + ec.message());
      if (ec)
        continue;
      const std::vector<uint8_t> data = file.read_all("/Data");
      const std::vector<uint8_t> added = file.read_all("/Added");
      expect(std::string(data.begin(), data.end()) == name &&
                 std::string(added.begin(), added.end()) == "in place",
             std::string(name) + ": written and changed in place");
    }
    bool sound = true;
    for (const lmolefio::Finding &finding : lmolefio::check(path))
      sound = sound && finding.severity != OLECHECK_ERROR;
    expect(sound, std::string(name) + ": checks without errors");
    expect(folderHolds(folder, 1), std::string(name) + ": nothing left beside it");
    fs::remove(path);
  }
  // A missing file's error names the file in UTF-8.
  const std::string missing = "\xE6\xB2\xA1\xE6\x9C\x89.cfb";
  try {
    lmolefio::File::open(folder / fs::u8path(missing));
    failed("a missing Unicode path threw nothing");
  } catch (const lmolefio::error &e) {
    expect(e.code() == std::errc::no_such_file_or_directory && e.file().size() > missing.size() &&
               e.file().compare(e.file().size() - missing.size(), missing.size(), missing) == 0,
           "the error names the Unicode file: " + e.file());
  }
}

int behaviour(const fs::path &dir) {
  fs::create_directories(dir);
  for (const auto &entry : fs::directory_iterator(dir))
    fs::remove_all(entry.path());

  // A file that is not there: the system's reason, in both forms.
  const fs::path missing = dir / "missing.cfb";
  std::error_code ec;
  lmolefio::File none = lmolefio::File::open(missing, ec);
  expect(ec == std::errc::no_such_file_or_directory && !none,
         "a missing file gives no_such_file_or_directory: " + ec.message());
  try {
    lmolefio::File::open(missing);
    failed("the throwing form of a missing file threw nothing");
  } catch (const lmolefio::error &e) {
    expect(e.code() == std::errc::no_such_file_or_directory && e.file() == missing.string(),
           "the error carries the code and the file: " + e.file());
  }

  // Bytes that are no compound file.
  const fs::path text = dir / "text.txt";
  std::ofstream(text, std::ios::binary) << "just some text, longer than nothing\r\n";
  lmolefio::File::open(text, ec);
  expect(ec == lmolefio::errc::not_compound_file, "a text file: " + ec.message());
  expect(std::string(lmolefio::category().name()).size() > 0 && !ec.message().empty(),
         "the category names itself and its codes");

  // A Writer replaces the file at its path only when it commits.
  const fs::path target = dir / "target.cfb";
  std::ofstream(target, std::ios::binary) << "old contents";
  {
    lmolefio::Writer writer = lmolefio::Writer::create(target);
    writer.create_storage("/Folder");
    writer.create_stream("/Folder/Data", "abc", 3);
    writer.append("defg", 4);
    {
      std::ifstream before(target, std::ios::binary);
      const std::string old((std::istreambuf_iterator<char>(before)),
                            std::istreambuf_iterator<char>());
      expect(old == "old contents", "before the commit the path holds what it held");
    }
    writer.commit();
  }
  const std::vector<uint8_t> data = lmolefio::File::open(target).read_all("/Folder/Data");
  expect(std::string(data.begin(), data.end()) == "abcdefg", "the committed file replaced it");
  expect(folderHolds(dir, 2), "no temporary file left beside the committed one");

  // A Writer dropped without commit leaves no file and nothing beside it.
  const fs::path dropped = dir / "dropped.cfb";
  {
    lmolefio::Writer writer = lmolefio::Writer::create(dropped);
    writer.create_stream("/Data", "x", 1);
  }
  expect(!fs::exists(dropped), "a dropped writer made no file");
  expect(folderHolds(dir, 2), "a dropped writer left nothing beside its path");

  // Moves leave empty objects that say so.
  lmolefio::File file = lmolefio::File::open(target);
  lmolefio::File moved = std::move(file);
  expect(moved && !file, "a move empties the source");
  file.walk(ec);
  expect(ec == lmolefio::errc::closed, "a moved-from File is closed: " + ec.message());
  lmolefio::Stream stream = moved.open_stream("/Folder/Data");
  lmolefio::Stream other = std::move(stream);
  uint8_t byte = 0;
  stream.read(&byte, 1, ec);
  expect(ec == lmolefio::errc::closed, "a moved-from Stream is closed: " + ec.message());
  // The stream keeps the file open after the File is gone.
  moved = lmolefio::File();
  expect(other.size() == 7 && other.read_all() == data, "a Stream outlives its File");

  unicodePaths(dir);

  std::printf("behaviour: %s\n", failures == 0 ? "ok" : "failed");
  return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "list" && argc > 3)
    return list(argv[2], argc - 3, argv + 3);
  if (mode == "behaviour" && argc == 3)
    return behaviour(argv[2]);
  std::fprintf(stderr, "usage: cpp_interface list DIR FILE... | behaviour DIR\n");
  return 2;
}
