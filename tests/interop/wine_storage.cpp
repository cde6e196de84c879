// The Windows structured storage as an oracle: a Windows program, run under Wine, that lists,
// writes and modifies compound files through ole32 alone.
//
//   wine_storage dump FILE            canonical listing (scenarios.h): EnumElements, and every
//                                     entry opened again by name (OpenStorage, OpenStream)
//   wine_storage write NAME FILE 3|4  scenario NAME with StgCreateDocfile (3) or with
//                                     StgCreateStorageEx and 4096-byte sectors (4)
//   wine_storage modify FILE          opens FILE read-write (transacted), adds wineAdditions(),
//                                     commits
//   wine_storage names                the names of the scenarios, one a line
#include "scenarios.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// Lists, creates or extends compound files through ole32, taking entries and line formats from the
// shared scenario table. A dump walks the storages depth first and gathers lines, which are
// printed once the root is released. Writing and modifying differ in how they open the root; both
// then pass their entries to the same routine and commit the root last. Paths are byte strings
// inside the program and become wide strings at the API calls, one byte to one character, so
// control characters in names pass unchanged.
std::wstring widen(const std::string &s) {
  std::wstring w;
  for (unsigned char c : s) {
    w.push_back(static_cast<wchar_t>(c));
  }
  return w;
}

// Undoes widen for characters up to 0xFF; a higher one becomes '?', so the result is for printing
// and not for opening an entry.
std::string narrow(const wchar_t *w) {
  std::string s;
  for (; *w != 0; ++w) {
    s.push_back(*w < 0x100 ? static_cast<char>(*w) : '?');
  }
  return s;
}

// Goes to stderr, which keeps messages out of the listing on stdout.
void fail(const char *what, const std::string &path, HRESULT hr) {
  std::fprintf(stderr, "wine_storage: %s %s: 0x%08lx\n", what, path.c_str(),
               static_cast<unsigned long>(hr));
}

// Collects the listing of one file. A failure below the root becomes an "error" line among the
// others and the walk continues, so it shows up when listings are compared.
struct Dumper {
  std::vector<std::string> lines;
  int errors = 0;

  void error(const std::string &canonical, const char *what, HRESULT hr) {
    char code[32];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
    lines.push_back("error " + canonical + " " + what + " " + code);
    ++errors;
  }

  // Lists the children of stg and recurses into storages; prefix is the canonical path of stg,
  // empty for the root. All children are collected and the enumerator released before the first
  // child is opened.
  void storage(IStorage *stg, const std::string &prefix) {
    IEnumSTATSTG *e = nullptr;
    HRESULT hr = stg->EnumElements(0, nullptr, 0, &e);
    if (FAILED(hr)) {
      error(prefix, "EnumElements", hr);
      return;
    }
    std::vector<STATSTG> children;
    STATSTG st;
    ULONG got = 0;
    while (e->Next(1, &st, &got) == S_OK && got == 1) {
      // Copies the structure with its pwcsName pointer, so the name's memory now belongs to the
      // entry in children and is freed at the end of its turn below.
      children.push_back(st);
    }
    e->Release();
    for (STATSTG &c : children) {
      const std::string name = narrow(c.pwcsName);
      // A child "Sub_" under prefix "Folder" becomes "Folder/Sub_". A slash inside a name is
      // escaped to %2F, so the joining slash is unambiguous.
      const std::string canonical =
          (prefix.empty() ? "" : prefix + "/") + interop::escapeName(name);
      if (c.type == STGTY_STORAGE) {
        // Listed before the attempt to open it, so a storage that can't be opened still has its
        // line.
        lines.push_back(interop::storageLine(canonical));
        IStorage *sub = nullptr;
        // Opens with the wide name as enumerated, since the narrowed one may have lost characters.
        // Child elements must be opened with STGM_SHARE_EXCLUSIVE.
        hr = stg->OpenStorage(c.pwcsName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                              &sub);
        if (FAILED(hr)) {
          error(canonical, "OpenStorage", hr);
        } else {
          storage(sub, canonical);
          sub->Release();
        }
      } else if (c.type == STGTY_STREAM) {
        IStream *s = nullptr;
        hr = stg->OpenStream(c.pwcsName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &s);
        if (FAILED(hr)) {
          error(canonical, "OpenStream", hr);
          // The stream keeps its line, with the size from the enumeration and "not-found" in place
          // of the digest.
          lines.push_back(interop::streamLine(canonical, c.cbSize.QuadPart, "not-found"));
        } else {
          interop::Sha256 digest;
          std::vector<char> buffer(65536);
          uint64_t total = 0;
          ULONG n = 0;
          // Ends at the end of the stream, where n is 0, or at a failed read; the comparison of
          // total with the enumerated size then tells whether bytes are missing.
          while (SUCCEEDED(s->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &n)) &&
                 n > 0) {
            digest.update(buffer.data(), n);
            total += n;
          }
          s->Release();
          if (total != c.cbSize.QuadPart) {
            // No error code goes with a wrong length, so S_OK prints as 0x00000000. The stream
            // line follows all the same, with the enumerated size and the digest of what was read.
            error(canonical, "short read", S_OK);
          }
          lines.push_back(interop::streamLine(canonical, c.cbSize.QuadPart, digest.hex()));
        }
      } else {
        // Anything that is neither storage nor stream is listed by its type number and not opened.
        lines.push_back("type" + std::to_string(c.type) + " " + canonical);
      }
      CoTaskMemFree(c.pwcsName);
    }
  }
};

int dump(const std::string &file) {
  IStorage *root = nullptr;
  const HRESULT hr = StgOpenStorage(widen(file).c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE,
                                    nullptr, 0, &root);
  if (FAILED(hr)) {
    fail("StgOpenStorage", file, hr);
    return 1;
  }
  Dumper d;
  d.storage(root, "");
  root->Release();
  for (const std::string &line : d.lines) {
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

// Creates the entries under root (parents before children) and commits every storage.
int addEntries(IStorage *root, const std::vector<interop::Entry> &entries) {
  // STGM_CREATE replaces an element of the same name, and exclusive sharing is what ole32 demands
  // for elements inside a storage.
  const DWORD mode = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
  // Storages created so far, by full backslash path. They stay open until all entries exist,
  // because later entries are created inside them, and the map's order serves the closing loop.
  std::map<std::string, IStorage *> storages;
  int failures = 0;
  std::vector<uint8_t> buffer(65536);
  for (const interop::Entry &e : entries) {
    // Splits at the last backslash: "Folder\Sub_\q" gives the parent "Folder\Sub_" and the name
    // "q". Without a backslash the parent is the root.
    const size_t cut = e.path.rfind('\\');
    const std::string parentPath = cut == std::string::npos ? "" : e.path.substr(0, cut);
    const std::wstring name = widen(cut == std::string::npos ? e.path : e.path.substr(cut + 1));
    IStorage *parent = parentPath.empty() ? root : storages[parentPath];
    if (parent == nullptr) {
      fail("no parent for", e.path, E_FAIL);
      ++failures;
      continue;
    }
    if (e.type == interop::kStorage) {
      IStorage *sub = nullptr;
      const HRESULT hr = parent->CreateStorage(name.c_str(), mode, 0, 0, &sub);
      if (FAILED(hr)) {
        fail("CreateStorage", e.path, hr);
        ++failures;
      } else {
        storages[e.path] = sub;
      }
      continue;
    }
    IStream *s = nullptr;
    HRESULT hr = parent->CreateStream(name.c_str(), mode, 0, 0, &s);
    if (FAILED(hr)) {
      fail("CreateStream", e.path, hr);
      ++failures;
      continue;
    }
    // Works in pieces of 65536 bytes: 7300000 bytes take 112 writes, the last of 25504. With size
    // 0 the loop doesn't run and the stream stays empty.
    for (uint64_t at = 0; at < e.size; at += buffer.size()) {
      const size_t n =
          static_cast<size_t>(e.size - at < buffer.size() ? e.size - at : buffer.size());
      interop::fillBytes(e, at, buffer.data(), n);
      ULONG written = 0;
      hr = s->Write(buffer.data(), static_cast<ULONG>(n), &written);
      // A write that succeeds but takes fewer bytes counts as a failure too; the rest of this
      // stream is given up.
      if (FAILED(hr) || written != n) {
        fail("Write", e.path, hr);
        ++failures;
        break;
      }
    }
    s->Release();
  }
  // Children before their parents: a child's path sorts after its parent's.
  for (auto it = storages.rbegin(); it != storages.rend(); ++it) {
    // For "worddoc" the order is ObjectPool\_456, ObjectPool\_123, ObjectPool, so a parent is
    // committed and released after the storages inside it.
    const HRESULT hr = it->second->Commit(STGC_DEFAULT);
    if (FAILED(hr)) {
      fail("Commit", it->first, hr);
      ++failures;
    }
    it->second->Release();
  }
  return failures;
}

// Returns 2 for an unknown scenario, before any file is created, and 1 when something failed on
// the way.
int write(const std::string &name, const std::string &file, int version) {
  bool ok = false;
  const std::vector<interop::Entry> entries = interop::scenario(name, ok);
  if (!ok) {
    std::fprintf(stderr, "wine_storage: no scenario %s\n", name.c_str());
    return 2;
  }
  const DWORD mode = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
  IStorage *root = nullptr;
  HRESULT hr;
  // Any version other than 4 takes the other branch, whose files have 512-byte sectors.
  if (version == 4) {
    STGOPTIONS options = {};
    // Version 1 of the options structure is the one that has the sector size field.
    options.usVersion = 1;
    options.ulSectorSize = 4096;
    hr = StgCreateStorageEx(widen(file).c_str(), mode, STGFMT_DOCFILE, 0, &options, nullptr,
                            IID_IStorage, reinterpret_cast<void **>(&root));
  } else {
    hr = StgCreateDocfile(widen(file).c_str(), mode, 0, &root);
  }
  if (FAILED(hr)) {
    fail("creating", file, hr);
    return 1;
  }
  int failures = addEntries(root, entries);
  hr = root->Commit(STGC_DEFAULT);
  if (FAILED(hr)) {
    fail("Commit", file, hr);
    ++failures;
  }
  root->Release();
  return failures == 0 ? 0 : 1;
}

// Opened transacted, so the additions reach the file only with the root's commit; releasing the
// root without it would discard them. The commit is made even if an entry failed, and the status
// is then 1.
int modify(const std::string &file) {
  IStorage *root = nullptr;
  HRESULT hr =
      StgOpenStorage(widen(file).c_str(), nullptr,
                     STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED, nullptr, 0, &root);
  if (FAILED(hr)) {
    fail("StgOpenStorage", file, hr);
    return 1;
  }
  int failures = addEntries(root, interop::wineAdditions());
  hr = root->Commit(STGC_DEFAULT);
  if (FAILED(hr)) {
    fail("Commit", file, hr);
    ++failures;
  }
  root->Release();
  return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  // In text mode the C runtime would write each \n as \r\n, and the listing would differ from that
  // of the other dumpers.
  _setmode(_fileno(stdout), _O_BINARY);
  CoInitialize(nullptr);
  // Stays 2 when the arguments match none of the modes.
  int rc = 2;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "dump" && argc == 3) {
    rc = dump(argv[2]);
  } else if (mode == "write" && argc == 5) {
    rc = write(argv[2], argv[3], std::atoi(argv[4]));
  } else if (mode == "modify" && argc == 3) {
    rc = modify(argv[2]);
  } else if (mode == "names" && argc == 2) {
    for (const std::string &name : interop::scenarioNames()) {
      std::printf("%s\n", name.c_str());
    }
    rc = 0;
  } else {
    std::fprintf(stderr,
                 "usage: wine_storage dump FILE | write NAME FILE 3|4 | modify FILE | names\n");
  }
  CoUninitialize();
  return rc;
}
