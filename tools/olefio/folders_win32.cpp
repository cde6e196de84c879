// The walk of extract and pack on Windows: every folder and file is opened by its name relative to
// the handle of the folder the walk is in (NtCreateFile with a root directory), as openat does,
// so that no path is resolved again on the way down and no length limit on paths applies; reparse
// points (links, junctions) are opened as themselves and refused, never followed.
#include "folders.h"

#include "lmolefio.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <initializer_list>
#include <system_error>

namespace olefio {

namespace {

std::string reasonOf(DWORD error) {
  return std::system_category().message(static_cast<int>(error));
}

// Has to be called before a CloseHandle or other system call that may replace the last error.
std::string lastReason() {
  return reasonOf(GetLastError());
}

std::wstring wide(const std::string &utf8) {
  std::error_code ec;
  const lmolefio::units units = lmolefio::from_utf8(utf8, ec);
  return std::wstring(units.begin(), units.end());
}

std::string narrow(const wchar_t *text, size_t length) {
  return lmolefio::to_utf8(std::u16string(text, text + length));
}

// A name the walk takes: one component, never the folder itself or its parent.
bool oneComponent(const std::wstring &name) {
  // A backslash would lead through a further folder, and a colon names a stream inside a file, so
  // "a\b" and "a:b" are both refused.
  return !name.empty() && name != L"." && name != L".." &&
         name.find_first_of(L"\\/:") == std::wstring::npos;
}

// Opens name relative to folder: disposition FILE_OPEN or FILE_CREATE, options adding to
// FILE_OPEN_REPARSE_POINT and synchronous I/O. INVALID_HANDLE_VALUE after setting why.
HANDLE openRelative(HANDLE folder, const std::string &name, ACCESS_MASK access, ULONG disposition,
                    ULONG options, std::string *why, DWORD *error = nullptr) {
  std::wstring text = wide(name);
  // Checked here because each open below the starting folder passes through this function,
  // whatever name its caller was given.
  if (!oneComponent(text)) {
    if (error != nullptr)
      *error = ERROR_INVALID_NAME;
    *why = reasonOf(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  UNICODE_STRING unicode;
  // The structure only points into text, which must outlive the call. Its lengths count bytes and
  // no terminator: "abc" gives 6.
  unicode.Buffer = &text[0];
  unicode.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
  unicode.MaximumLength = unicode.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK status;
  HANDLE h = INVALID_HANDLE_VALUE;
  // The synchronous option needs SYNCHRONIZE in the access. With it the system keeps the file
  // position, so WindowsFile can read and write one piece after another without giving offsets.
  const NTSTATUS result =
      NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                   options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  // Negative values are the errors. They are turned into Win32 codes so that openFile can compare
  // them with ERROR_FILE_NOT_FOUND and the texts match those of the other calls.
  if (result < 0) {
    const DWORD code = RtlNtStatusToDosError(result);
    if (error != nullptr)
      *error = code;
    *why = reasonOf(code);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// A handle opened as itself must not be a reparse point: the link is refused, not followed.
bool notALink(HANDLE h, std::string *why) {
  // Asks the open handle, not the name, so the answer holds for the very thing the caller goes on
  // to use. On false the handle is still open and the caller closes it.
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    *why = lastReason();
    return false;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    *why = "a link or junction, which is not followed";
    return false;
  }
  return true;
}

// Owns the handle; h_ is INVALID_HANDLE_VALUE once close() has run, which keeps the destructor
// from closing it twice.
class WindowsFile : public FolderFile {
public:
  explicit WindowsFile(HANDLE h) : h_(h) {}
  ~WindowsFile() override {
    if (h_ != INVALID_HANDLE_VALUE)
      CloseHandle(h_);
  }

  bool write(const void *bytes, size_t length, std::string *why) override {
    const char *at = static_cast<const char *>(bytes);
    while (length > 0) {
      // WriteFile counts in 32 bits while length may be larger, so the bytes go in pieces of at
      // most 1 GiB: 2.5 GiB is written as 1, 1 and 0.5.
      const DWORD piece = length > (1u << 30) ? (1u << 30) : static_cast<DWORD>(length);
      DWORD put = 0;
      // A call that succeeds but takes nothing counts as a failure, or the loop would never end.
      if (!WriteFile(h_, at, piece, &put, nullptr) || put == 0) {
        *why = lastReason();
        return false;
      }
      at += put;
      length -= put;
    }
    return true;
  }

  int64_t read(void *buffer, size_t length, std::string *why) override {
    // Reads one piece only: a request above 1 GiB gets at most that much, and the caller asks
    // again. At the end of the file ReadFile succeeds with got at 0, which is the end mark the
    // interface promises.
    const DWORD piece = length > (1u << 30) ? (1u << 30) : static_cast<DWORD>(length);
    DWORD got = 0;
    if (!ReadFile(h_, buffer, piece, &got, nullptr)) {
      *why = lastReason();
      return -1;
    }
    return got;
  }

  bool close(std::string *why) override {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) {
      *why = lastReason();
      return false;
    }
    return true;
  }

private:
  HANDLE h_;
};

constexpr ACCESS_MASK kReadFolderAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
constexpr ACCESS_MASK kFolderAccess = kReadFolderAccess | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;

} // namespace

// The handles form a stack whose last element is the current folder. current() needs at least one,
// so it may be used only after a successful open() and before finish(), with no more leave() calls
// than folders entered.
struct FolderWalk::State {
  std::vector<HANDLE> folders; // the start, then each folder entered
  bool skipping = false;
  DWORD skipVolume = 0;
  uint64_t skipId = 0;

  HANDLE current() const { return folders.back(); }
};

FolderWalk::FolderWalk() : state_(new State) {}

FolderWalk::~FolderWalk() {
  std::string ignored;
  finish(&ignored);
}

bool FolderWalk::make(const std::string &path, std::string *why) {
  // An existing file also gives ERROR_ALREADY_EXISTS and passes here; open() refuses it
  // afterwards.
  if (!CreateDirectoryW(wide(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    *why = lastReason();
    return false;
  }
  return true;
}

bool FolderWalk::home(std::string *) {
  return true;
}

// open() has already put the starting folder on the stack, and the process's current folder is not
// used.
bool FolderWalk::begin(std::string *) {
  return true;
}

bool FolderWalk::open(const std::string &path, std::string *why) {
  // Rights to add to it where the system gives them, else to read it (pack needs no more).
  HANDLE h = INVALID_HANDLE_VALUE;
  for (const ACCESS_MASK access : {kFolderAccess, kReadFolderAccess}) {
    // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. Without the flag for
    // opening reparse points, a link the user named is followed.
    h = CreateFileW(wide(path).c_str(), access,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // Only a denial leads to the second try; a path that is not there would fail the same way with
    // fewer rights.
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED)
      break;
  }
  if (h == INVALID_HANDLE_VALUE) {
    // What is there but no folder.
    const DWORD error = GetLastError();
    // The error of the open was saved first, since this call may set its own. A file at path is
    // reported as not being a folder, whatever the open said.
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    *why = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)
               ? reasonOf(ERROR_DIRECTORY)
               : reasonOf(error);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  // The open above succeeds for plain files too, so the attributes decide.
  if (!GetFileInformationByHandle(h, &info) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *why = reasonOf(ERROR_DIRECTORY);
    CloseHandle(h);
    return false;
  }
  state_->folders.push_back(h);
  return true;
}

bool FolderWalk::makeFolder(const std::string &name, bool *created, std::string *why) {
  // FILE_CREATE makes the folder and opens it in one step and fails if the name is taken. The
  // handle is therefore to the new folder itself, and no link check is needed.
  const HANDLE h = openRelative(state_->current(), name, kFolderAccess, FILE_CREATE,
                                FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, why);
  *created = h != INVALID_HANDLE_VALUE;
  if (h == INVALID_HANDLE_VALUE)
    return false;
  state_->folders.push_back(h);
  return true;
}

bool FolderWalk::enter(const std::string &name, std::string *why) {
  // Entered to be read (pack): no rights to add to it asked for.
  const HANDLE h = openRelative(state_->current(), name, kReadFolderAccess, FILE_OPEN,
                                FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, why);
  if (h == INVALID_HANDLE_VALUE)
    return false;
  // FILE_DIRECTORY_FILE lets a junction through, since it is a folder in its own right, so it has
  // to be refused here.
  if (!notALink(h, why)) {
    CloseHandle(h);
    return false;
  }
  state_->folders.push_back(h);
  return true;
}

// The parent's handle is still on the stack and becomes current again, so nothing is opened or
// looked up on the way back.
bool FolderWalk::leave(std::string *) {
  CloseHandle(state_->current());
  state_->folders.pop_back();
  return true;
}

bool FolderWalk::finish(std::string *) {
  for (const HANDLE h : state_->folders)
    CloseHandle(h);
  // Emptied so that the destructor's call does not close the same handles again.
  state_->folders.clear();
  return true;
}

bool FolderWalk::list(std::vector<FolderItem> *items, std::string *why) {
  items->clear();
  BY_HANDLE_FILE_INFORMATION folder;
  if (!GetFileInformationByHandle(state_->current(), &folder)) {
    *why = lastReason();
    return false;
  }
  // File ids are unique only within one volume, so the id is compared only when the folder is on
  // the skipped file's volume.
  const bool sameVolume = state_->skipping && folder.dwVolumeSerialNumber == state_->skipVolume;
  // 8-byte aligned, as the records in it are.
  std::vector<uint64_t> buffer(64 * 1024 / sizeof(uint64_t));
  // The handle remembers how far it has been listed. The first call starts over, so a folder can
  // be listed twice; later calls go on from there.
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  while (true) {
    if (!GetFileInformationByHandleEx(state_->current(), kind, buffer.data(),
                                      static_cast<DWORD>(buffer.size() * sizeof(uint64_t)))) {
      // The end of the listing arrives as a failed call with this code; any other code is a real
      // error.
      if (GetLastError() == ERROR_NO_MORE_FILES)
        break;
      *why = lastReason();
      return false;
    }
    kind = FileIdBothDirectoryInfo;
    const char *at = reinterpret_cast<const char *>(buffer.data());
    while (true) {
      const FILE_ID_BOTH_DIR_INFO *record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(at);
      // The name has no terminator and its length is in bytes: 10 bytes are 5 characters.
      const std::wstring name(record->FileName, record->FileNameLength / sizeof(wchar_t));
      const uint64_t id = static_cast<uint64_t>(record->FileId.QuadPart);
      if (name != L"." && name != L".." && !(sameVolume && id == state_->skipId)) {
        FolderItem item;
        item.name = narrow(name.data(), name.size());
        const DWORD a = record->FileAttributes;
        // The reparse bit is tested before the folder bit because a junction carries both and
        // would otherwise pass for a folder.
        item.kind = (a & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
                        ? FolderItem::kOther
                    : (a & FILE_ATTRIBUTE_DIRECTORY) ? FolderItem::kFolder
                                                     : FolderItem::kFile;
        item.size = static_cast<uint64_t>(record->EndOfFile.QuadPart);
        items->push_back(std::move(item));
      }
      if (record->NextEntryOffset == 0)
        break;
      // The offset counts from this record to the next; 0 marks the last one in the buffer.
      at += record->NextEntryOffset;
    }
  }
  // Sorted after the change to UTF-8, which gives byte order as on POSIX. UTF-16 order differs:
  // U+1F600 starts with D83D, below U+FF01, but in UTF-8 its F0 comes after EF.
  std::sort(items->begin(), items->end(),
            [](const FolderItem &a, const FolderItem &b) { return a.name < b.name; });
  return true;
}

std::unique_ptr<FolderFile> FolderWalk::createFile(const std::string &name, std::string *why) {
  // FILE_CREATE fails on any name already there, links included, so the handle needs no link
  // check.
  const HANDLE h = openRelative(state_->current(), name, GENERIC_WRITE, FILE_CREATE,
                                FILE_NON_DIRECTORY_FILE, why);
  if (h == INVALID_HANDLE_VALUE)
    return nullptr;
  return std::make_unique<WindowsFile>(h);
}

std::unique_ptr<FolderFile> FolderWalk::openFile(const std::string &name, std::string *why,
                                                 bool *missing) {
  DWORD error = 0;
  const HANDLE h = openRelative(state_->current(), name, GENERIC_READ, FILE_OPEN,
                                FILE_NON_DIRECTORY_FILE, why, &error);
  // A name refused by oneComponent gives ERROR_INVALID_NAME and so is not reported as missing;
  // neither is a link, which opens and is refused below.
  if (missing != nullptr)
    *missing = h == INVALID_HANDLE_VALUE &&
               (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
  if (h == INVALID_HANDLE_VALUE)
    return nullptr;
  if (!notALink(h, why)) {
    CloseHandle(h);
    return nullptr;
  }
  return std::make_unique<WindowsFile>(h);
}

void FolderWalk::skip(const std::filesystem::path &path) {
  // Follows links, so the file itself is remembered, and asks for attributes only, which needs no
  // right to its contents. If the file is not there yet, nothing is skipped.
  const HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION info;
  state_->skipping = h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info);
  if (state_->skipping) {
    state_->skipVolume = info.dwVolumeSerialNumber;
    // Joins the halves into the 64-bit id that list() compares with FileId: high 1 and low 2 give
    // 0x100000002.
    state_->skipId = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  }
  if (h != INVALID_HANDLE_VALUE)
    CloseHandle(h);
}

} // namespace olefio
