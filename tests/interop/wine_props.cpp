// Property sets through the Windows property storage (ole32's IPropertySetStorage and
// IPropertyStorage), run under Wine, as an oracle for the property sets we read and write.
//
//   wine_props dump FILE          every property of the summary, document summary and
//                                 user-defined sets: "SET ID NAME TYPE VALUE", one a line, text
//                                 in UTF-8, times as FILETIME numbers
//   wine_props write FILE ansi|unicode
//                                 a new compound file with a summary and a document summary
//                                 set written through WriteMultiple, in the system code page
//                                 (ansi: 1252 here) or in 1200 (unicode); the values are those
//                                 props_interop.py expects. No user-defined set: Wine keeps it
//                                 in the document summary stream in place of that set.
#include <windows.h>

#include <objbase.h>
#include <propidl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads or writes OLE property sets through ole32, so that the results can be compared with
// another implementation. Both modes open a root storage, query it for IPropertySetStorage and
// handle one set at a time, found by its format id. A dump looks up the set's code page before it
// enumerates the properties, because 8-bit text can't be decoded without it, and sums the failures
// into the exit status. A write builds its PROPVARIANT values first, commits each set and then the
// root, and carries one HRESULT along so that a failure skips the steps after it. COM has to be
// initialised around all of this, which main does.
const FMTID kSummary = {
    0xF29F85E0, 0x4FF9, 0x1068, {0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9}};
const FMTID kDocSummary = {
    0xD5CDD502, 0x2E9C, 0x101B, {0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE}};
const FMTID kUserDefined = {
    0xD5CDD505, 0x2E9C, 0x101B, {0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE}};

// Asks for the length first, then converts. With -1 as input length the count includes the
// terminator: "Café Ltd" is 9 bytes in UTF-8 and gives n = 9, which is 8 characters and the null.
// If the conversion fails n is 0, and the one-character buffer shrinks to an empty string.
std::wstring widen(const char *utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &w[0], n);
  // Drops the terminator that the API wrote, which would otherwise count as a character of the
  // string.
  w.resize(w.size() - 1);
  return w;
}

// The reverse of widen, with the same two calls and the same empty result on failure.
std::string utf8(const wchar_t *w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, nullptr, nullptr);
  s.resize(s.size() - 1);
  return s;
}

// Goes by way of UTF-16, since the Windows calls convert only between a code page and wide
// characters.
std::string fromCodePage(const char *text, UINT cp) {
  const int n = MultiByteToWideChar(cp, 0, text, -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(cp, 0, text, -1, &w[0], n);
  return utf8(w.c_str());
}

// Escapes what would break a line.
std::string line(const std::string &s) {
  // The backslash is doubled as well, so that a real newline (\n) and a backslash followed by the
  // letter n (\\n) stay apart in the output.
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

// The code page matters for VT_LPSTR alone; VT_LPWSTR is UTF-16 by definition. A type without a
// case of its own still yields text, "vt" and its number, so the property keeps its line in the
// dump.
std::string valueText(const PROPVARIANT &v, UINT cp) {
  char number[64];
  switch (v.vt) {
  case VT_LPSTR:
    return line(fromCodePage(v.pszVal, cp));
  case VT_LPWSTR:
    return line(utf8(v.pwszVal));
  case VT_I2:
    std::snprintf(number, sizeof number, "%d", v.iVal);
    return number;
  case VT_I4:
    std::snprintf(number, sizeof number, "%ld", static_cast<long>(v.lVal));
    return number;
  case VT_UI4:
    std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(v.ulVal));
    return number;
  case VT_BOOL:
    return v.boolVal ? "true" : "false";
  case VT_FILETIME: {
    // The high half is widened before the shift, because shifting a 32-bit DWORD by 32 is
    // undefined. Halves 0x01DA3D28 and 0x5848C080 join to 0x01DA3D285848C080.
    const unsigned long long t =
        (static_cast<unsigned long long>(v.filetime.dwHighDateTime) << 32) |
        v.filetime.dwLowDateTime;
    std::snprintf(number, sizeof number, "%llu", t);
    return number;
  }
  case VT_CF:
    // Clipboard data is represented by its size only; the bytes are not printed.
    std::snprintf(number, sizeof number, "cf %lu", static_cast<unsigned long>(v.pclipdata->cbSize));
    return number;
  default:
    std::snprintf(number, sizeof number, "vt %u", v.vt);
    return number;
  }
}

// Returns the number of failures, so that dump can add up the sets.
int dumpSet(IPropertySetStorage *sets, const FMTID &fmtid, const char *name) {
  IPropertyStorage *props = nullptr;
  HRESULT hr = sets->Open(fmtid, STGM_READ | STGM_SHARE_EXCLUSIVE, &props);
  // A file need not have every set; an absent one prints nothing and counts as no error.
  if (hr == STG_E_FILENOTFOUND)
    return 0;
  if (FAILED(hr)) {
    std::fprintf(stderr, "wine_props: open %s: 0x%08lx\n", name, static_cast<unsigned long>(hr));
    return 1;
  }
  // The set's code page first: 8-bit strings are in it.
  PROPSPEC cpSpec;
  cpSpec.ulKind = PRSPEC_PROPID;
  // Property 1 is reserved for the code page in every property set.
  cpSpec.propid = 1;
  PROPVARIANT cpValue;
  PropVariantInit(&cpValue);
  UINT cp = CP_ACP;
  // ReadMultiple answers S_FALSE, a success code, when the property is absent, hence the test for
  // S_OK itself. The code page is stored as a signed 16-bit number: 65001 arrives as -535, and the
  // cast through unsigned short restores it. Without the property cp stays CP_ACP.
  if (props->ReadMultiple(1, &cpSpec, &cpValue) == S_OK && cpValue.vt == VT_I2)
    cp = static_cast<UINT>(static_cast<unsigned short>(cpValue.iVal));
  PropVariantClear(&cpValue);
  IEnumSTATPROPSTG *items = nullptr;
  int errors = 0;
  if (FAILED(props->Enum(&items))) {
    props->Release();
    return 1;
  }
  STATPROPSTG stat;
  ULONG got = 0;
  // At the end Next returns S_FALSE, which SUCCEEDED would accept, so the loop compares with S_OK.
  while (items->Next(1, &stat, &got) == S_OK && got == 1) {
    PROPSPEC key;
    key.ulKind = PRSPEC_PROPID;
    // Named properties are read by id too; the name serves only for the printed line.
    key.propid = stat.propid;
    PROPVARIANT value;
    PropVariantInit(&value);
    if (props->ReadMultiple(1, &key, &value) == S_OK) {
      // The dash fills the name column of an unnamed property, so that the type and value stay in
      // their places.
      const std::string named = stat.lpwstrName != nullptr ? line(utf8(stat.lpwstrName)) : "-";
      std::printf("%s %lu %s %u %s\n", name, static_cast<unsigned long>(stat.propid), named.c_str(),
                  value.vt, valueText(value, cp).c_str());
    } else {
      // One unreadable property is counted and the enumeration goes on with the next.
      ++errors;
    }
    // The value and the name are separate allocations that both belong to the caller, so each is
    // freed on every pass, also after a failed read.
    PropVariantClear(&value);
    if (stat.lpwstrName != nullptr)
      CoTaskMemFree(stat.lpwstrName);
  }
  items->Release();
  props->Release();
  return errors;
}

int dump(const char *file) {
  IStorage *root = nullptr;
  const std::wstring path = widen(file);
  HRESULT hr =
      StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, &root);
  if (FAILED(hr)) {
    std::fprintf(stderr, "wine_props: open %s: 0x%08lx\n", file, static_cast<unsigned long>(hr));
    return 1;
  }
  IPropertySetStorage *sets = nullptr;
  hr = root->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void **>(&sets));
  // If the query fails, sets stays null: the three dumps are skipped and the status is 1.
  int errors = FAILED(hr) ? 1 : 0;
  if (sets != nullptr) {
    errors += dumpSet(sets, kSummary, "summary");
    errors += dumpSet(sets, kDocSummary, "docsummary");
    errors += dumpSet(sets, kUserDefined, "user");
    sets->Release();
  }
  root->Release();
  return errors == 0 ? 0 : 1;
}

// Makes a string value of the type that fits the set: VT_LPWSTR for a Unicode set, VT_LPSTR in
// code page 1252 otherwise. The variant points to its own CoTaskMemAlloc block, not into keep, so
// later growth of the vector can't move its text.
PROPVARIANT text(bool unicode, const char *utf8Text, std::vector<std::string> *keep) {
  PROPVARIANT v;
  PropVariantInit(&v);
  if (unicode) {
    const std::wstring w = widen(utf8Text);
    v.vt = VT_LPWSTR;
    v.pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
    std::memcpy(v.pwszVal, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  } else {
    const std::wstring w = widen(utf8Text);
    // The count includes the terminator: "Grüße" is 7 bytes in UTF-8 but 5 in code page 1252, so n
    // is 6, and the copy below takes the null along.
    const int n = WideCharToMultiByte(1252, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    keep->push_back(std::string(static_cast<size_t>(n), '\0'));
    WideCharToMultiByte(1252, 0, w.c_str(), -1, &keep->back()[0], n, nullptr, nullptr);
    v.vt = VT_LPSTR;
    v.pszVal = static_cast<LPSTR>(CoTaskMemAlloc(static_cast<size_t>(n)));
    std::memcpy(v.pszVal, keep->back().c_str(), static_cast<size_t>(n));
  }
  return v;
}

HRESULT writeSet(IPropertySetStorage *sets, const FMTID &fmtid, bool unicode,
                 const std::vector<std::pair<PROPID, PROPVARIANT>> &values) {
  IPropertyStorage *props = nullptr;
  // The flag decides the code page of the whole set, so it has to agree with the string type that
  // text() chose.
  HRESULT hr = sets->Create(fmtid, nullptr, unicode ? PROPSETFLAG_DEFAULT : PROPSETFLAG_ANSI,
                            STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, &props);
  if (FAILED(hr))
    return hr;
  for (const auto &p : values) {
    PROPSPEC key;
    key.ulKind = PRSPEC_PROPID;
    key.propid = p.first;
    // The last argument is the first id to hand out to properties given by name; with keys that
    // are ids it has no effect.
    hr = props->WriteMultiple(1, &key, &p.second, 2);
    if (FAILED(hr))
      break;
  }
  // Reached with a failed hr when a property was refused; the set is then released without a
  // commit.
  if (SUCCEEDED(hr))
    hr = props->Commit(STGC_DEFAULT);
  props->Release();
  return hr;
}

int write(const char *file, bool unicode) {
  IStorage *root = nullptr;
  const std::wstring path = widen(file);
  HRESULT hr =
      StgCreateDocfile(path.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &root);
  if (FAILED(hr)) {
    std::fprintf(stderr, "wine_props: create %s: 0x%08lx\n", file, static_cast<unsigned long>(hr));
    return 1;
  }
  IPropertySetStorage *sets = nullptr;
  hr = root->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void **>(&sets));
  std::vector<std::string> keep;
  PROPVARIANT pages;
  PropVariantInit(&pages);
  pages.vt = VT_I4;
  pages.lVal = 42;
  PROPVARIANT created;
  PropVariantInit(&created);
  created.vt = VT_FILETIME;
  created.filetime.dwLowDateTime = 0x5848C080u; // 2024-01-02T03:04:05Z
  created.filetime.dwHighDateTime = 0x01DA3D28u;
  // A count, not a VT_BOOL: Wine's property storage does not commit a set holding one.
  PROPVARIANT lines;
  PropVariantInit(&lines);
  lines.vt = VT_I4;
  lines.lVal = 7;
  // Ids 2, 4, 12 and 14 are title, author, creation time and page count in the summary set. The
  // title literal is split before its "e", since a hex escape takes every hex digit that follows
  // and \x9Fe would be one escape.
  if (SUCCEEDED(hr))
    hr = writeSet(sets, kSummary, unicode,
                  {{2, text(unicode,
                            "Gr\xC3\xBC\xC3\x9F"
                            "e",
                            &keep)},
                   {4, text(unicode, "Wine Writer", &keep)},
                   {12, created},
                   {14, pages}});
  // In the document summary set 15 is the company and 5 the line count.
  if (SUCCEEDED(hr))
    hr = writeSet(sets, kDocSummary, unicode,
                  {{15, text(unicode, "Caf\xC3\xA9 Ltd", &keep)}, {5, lines}});
  if (sets != nullptr)
    sets->Release();
  if (SUCCEEDED(hr))
    hr = root->Commit(STGC_DEFAULT);
  root->Release();
  if (FAILED(hr)) {
    std::fprintf(stderr, "wine_props: write %s: 0x%08lx\n", file, static_cast<unsigned long>(hr));
    return 1;
  }
  return 0;
}

} // namespace

// Returns 0 on success, 1 when the dump or write failed, and 2 for wrong arguments or when COM
// can't start. In the last case CoUninitialize is not called, as it may only balance a successful
// initialisation. A last argument of write other than "unicode" selects ansi.
int main(int argc, char **argv) {
  if (FAILED(CoInitialize(nullptr)))
    return 2;
  int status = 2;
  if (argc == 3 && std::string(argv[1]) == "dump")
    status = dump(argv[2]);
  else if (argc == 4 && std::string(argv[1]) == "write")
    status = write(argv[2], std::string(argv[3]) == "unicode");
  else
    std::fprintf(stderr, "usage: wine_props dump FILE | write FILE ansi|unicode\n");
  CoUninitialize();
  return status;
}
