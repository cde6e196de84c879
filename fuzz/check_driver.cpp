// The checker on any bytes at all, and what its findings promise.
#include "drivers.h"

#include "checker/checker.h"
#include "format/compound_file.h"
#include "lmolefio.h"
#include "reader/document.h"
#include "support/counting_allocator.h"
#include "support/fake_io.h"

#include <cstring>
#include <string>
#include <vector>

namespace olefuzz {
namespace {

// Runs arbitrary bytes through the checker and returns the first broken promise as text, or an
// empty string when every check held. Control starts in exerciseCheck, which tests the list from
// checkFile, then passes the bytes and that list to exerciseWide, which repeats the check over
// 64-bit I/O and compares the two. When neither an error nor a limit finding came, readWhole opens
// the file and reads its streams. The three steps share no allocator, so each accounts for its own
// blocks. The order matters: exerciseWide compares messages as C strings, so their terminators are
// checked first.
constexpr size_t kAllocatorLimit = 256u << 20;
// Caps each read at 1 MiB, so for a longer stream only the first 1048576 bytes are asked for.
constexpr uint32_t kMaxStreamRead = 1u << 20;

// No error finding promises a file the reader takes whole: it opens, and every stream opens and
// reads to its size.
std::string readWhole(const uint8_t *data, size_t size) {
  olet::CountingAllocator heap;
  heap.setLimitBytes(kAllocatorLimit);
  olet::FakeIo io(std::vector<uint8_t>(data, data + size));
  OLEInterface api{};
  GetOLEInterface(&api);
  OLEDocument *doc = api.pOLEopen(io.io(), heap.allocator());
  if (doc == nullptr)
    return "no error finding, but the reader refuses the file";
  std::string failure;
  std::vector<uint8_t> buffer;
  // The loop stops at the first failure, so the message names the lowest entry that broke the
  // promise.
  for (int32_t i = 0; i < doc->file.dirEntryCount && failure.empty(); ++i) {
    const OLEDirEntry &e = doc->file.dirEntries[i];
    if (e.type != 2)
      continue;
    if (iOLEopenByIndex(static_cast<int16_t>(i), doc) != kOpenOk || api.lOLEseek(doc, 0, 0) != 0) {
      failure = "no error finding, but entry " + std::to_string(i) + " does not open";
      break;
    }
    // The size is compared as unsigned, so one with its top bit set counts as huge and is cut to
    // the cap instead of becoming a negative length.
    const uint32_t want = static_cast<uint32_t>(e.size) < kMaxStreamRead
                              ? static_cast<uint32_t>(e.size)
                              : kMaxStreamRead;
    buffer.resize(want);
    const int32_t got = api.lOLEread(doc, buffer.data(), want);
    if (got != static_cast<int32_t>(want))
      failure = "no error finding, but entry " + std::to_string(i) + " reads " +
                std::to_string(got) + " of " + std::to_string(want) + " bytes";
    api.iOLEcloseStream(doc, nullptr);
  }
  api.iOLEclose(doc);
  // Blocks are counted only after the close, since an open document still holds some. An earlier
  // failure is kept rather than replaced by this one.
  if (failure.empty() && !heap.allReturned())
    failure = "the reader did not give back every block";
  return failure;
}

// The bytes behind a 64-bit I/O object.
struct WideIo {
  // The callbacks get back to this struct through io.user, which points at the struct itself, so
  // it must stay at one address while the I/O object is in use.
  OLEIo64 io;
  std::vector<uint8_t> bytes;
  int64_t at = 0;
};

// Runs the wide path; with narrow (the older slot's findings, count of them), compares. *error
// tells whether an error finding came.
std::string exerciseWide(const uint8_t *data, size_t size, const OLECheckFinding *narrow,
                         int32_t narrowCount, bool *error) {
  WideIo w;
  w.bytes.assign(data, data + size);
  w.io = OLEIo64{};
  w.io.structSize = sizeof w.io;
  w.io.user = &w;
  w.io.read = [](OLEIo64 *self, void *buffer, int32_t length) -> int32_t {
    WideIo *f = static_cast<WideIo *>(self->user);
    const int64_t left = static_cast<int64_t>(f->bytes.size()) - f->at;
    // Reads come up short at the end: with 100 bytes, at = 90 and length 512, n is 10. A position
    // at or past the end gives 0.
    const int32_t n = left <= 0 ? 0 : left < length ? static_cast<int32_t>(left) : length;
    // A seek may leave the position beyond the data, so the source pointer is formed only when
    // there is something to copy.
    if (n > 0)
      std::memcpy(buffer, f->bytes.data() + f->at, static_cast<size_t>(n));
    f->at += n;
    return n;
  };
  w.io.seek = [](OLEIo64 *self, int64_t offset, int32_t whence) -> int64_t {
    WideIo *f = static_cast<WideIo *>(self->user);
    const int64_t base = whence == 0   ? 0
                         : whence == 1 ? f->at
                                       : static_cast<int64_t>(f->bytes.size());
    // A target before the start is refused and the position stays where it was; one past the end
    // is accepted.
    if (base + offset < 0)
      return -1;
    return f->at = base + offset;
  };
  w.io.size = [](OLEIo64 *self) -> int64_t {
    return static_cast<int64_t>(static_cast<WideIo *>(self->user)->bytes.size());
  };
  olet::CountingAllocator heap;
  heap.setLimitBytes(kAllocatorLimit);
  OLECheckFindingEx *findings = nullptr;
  int32_t count = -1;
  const int32_t status = checkFile64(&w.io, heap.allocator(), &findings, &count);
  std::string failure;
  *error = status != 0;
  // Running out of memory is a legitimate result under the heap limit. It still sets *error, so
  // the caller won't expect the reader to take the file.
  if (status != 0 && status != OLEERR_NOMEMORY)
    failure = "wide: status " + std::to_string(status);
  for (int32_t i = 0; failure.empty() && status == 0 && i < count; ++i) {
    const OLECheckFindingEx &f = findings[i];
    *error = *error || f.severity == OLECHECK_ERROR;
    if (f.severity < OLECHECK_NOTE || f.severity > OLECHECK_ERROR)
      failure = "wide finding " + std::to_string(i) + ": severity " + std::to_string(f.severity);
  }
  // The older slot leaves out the kinds added since; the rest must match one for one.
  int32_t j = 0;
  // i walks the wide list and j the narrow one; j moves only on a match. With wide A,
  // SIBLING_ORDER_ASCII, B against narrow A, B, the middle finding is skipped, B meets narrow[1],
  // and j ends at 2, equal to narrowCount.
  for (int32_t i = 0; failure.empty() && narrow != nullptr && status == 0 && i < count; ++i) {
    const OLECheckFindingEx &f = findings[i];
    if (f.kind == OLECHECK_SIBLING_ORDER_ASCII)
      continue;
    if (f.kind == OLECHECK_TRUNCATED && j < narrowCount && narrow[j].kind != OLECHECK_TRUNCATED)
      break; // the wide list filled up sooner, with findings the older slot leaves out
    if (j >= narrowCount || f.kind != narrow[j].kind || f.entry != narrow[j].entry ||
        f.sector != narrow[j].sector || std::strcmp(f.message, narrow[j].message) != 0)
      failure =
          "wide finding " + std::to_string(i) + " differs from the older slot's: " + f.message;
    ++j;
  }
  // Narrow findings left unmatched are a failure only if the wide list had room to spare; a full
  // one may have stopped early.
  if (failure.empty() && narrow != nullptr && status == 0 && j != narrowCount &&
      count < kCheckMaxFindings)
    failure =
        "wide: " + std::to_string(j) + " findings, the older slot " + std::to_string(narrowCount);
  if (findings != nullptr)
    heap.allocator()->free(heap.allocator(), findings);
  if (failure.empty() && !heap.allReturned())
    failure = "wide: the checker did not give back every block";
  return failure;
}

} // namespace

std::string exerciseCheck(const uint8_t *data, size_t size) {
  olet::CountingAllocator heap;
  heap.setLimitBytes(kAllocatorLimit);
  olet::FakeIo io(std::vector<uint8_t>(data, data + size));
  OLECheckFinding *findings = nullptr;
  int32_t count = -1;
  const int32_t status = checkFile(io.io(), heap.allocator(), &findings, &count);
  std::string failure;
  // The counts are tested before the status, so a check that fails must also have opened and
  // closed the object exactly once.
  if (io.count(olet::FakeIo::Slot::Open) != 1 || io.count(olet::FakeIo::Slot::Close) != 1)
    failure = "open and close not called once each";
  else if (io.count(olet::FakeIo::Slot::Write) != 0)
    failure = "the checker wrote";
  else if (status != 0 && status != OLEERR_NOMEMORY)
    failure = "status " + std::to_string(status);
  else if (status != 0 && (findings != nullptr || count != 0))
    failure = "a failed check handed out findings";
  else if (status == 0 &&
           (count < 0 || count > kCheckMaxFindings || (count == 0) != (findings == nullptr)))
    failure = "count " + std::to_string(count) + " with findings " +
              (findings == nullptr ? "null" : "given");
  for (int32_t i = 0; failure.empty() && status == 0 && i < count; ++i) {
    const OLECheckFinding &f = findings[i];
    // Looks for a terminator across the whole array, because later steps read the message as a C
    // string.
    bool ends = false;
    for (char c : f.message)
      ends = ends || c == '\0';
    if (!ends || f.message[0] == '\0')
      failure = "finding " + std::to_string(i) + ": message empty or not ended";
    else if (f.kind < OLECHECK_HEADER || f.kind > OLECHECK_TRUNCATED)
      failure = "finding " + std::to_string(i) + ": kind " + std::to_string(f.kind);
    else if ((f.kind == OLECHECK_TRUNCATED) != (i == kCheckMaxFindings - 1))
      failure = "finding " + std::to_string(i) + ": truncation mark out of place";
    else if (f.entry < -1 || f.entry >= cfb::kMaxDirEntries || f.sector < -1 ||
             (f.mini != 0 && f.mini != 1))
      failure = "finding " + std::to_string(i) + ": entry " + std::to_string(f.entry) + " sector " +
                std::to_string(f.sector) + " mini " + std::to_string(f.mini);
  }
  // The wide path: the same findings within the older slot's limits, each with a severity; and
  // without an error, the reader takes the file whole (warnings and notes are what readers cope
  // with).
  bool limited = false;
  // A limit finding means part of the file went unexamined, so it turns off both the comparison
  // with the wide list and the final read.
  for (int32_t i = 0; status == 0 && i < count; ++i)
    limited = limited || findings[i].kind == OLECHECK_LIMIT;
  bool error = false;
  if (failure.empty())
    failure = exerciseWide(data, size, status == 0 && !limited ? findings : nullptr,
                           status == 0 ? count : -1, &error);
  // Freed only now because exerciseWide reads this list, and before the count below, which would
  // otherwise report it as a leak.
  if (findings != nullptr)
    heap.allocator()->free(heap.allocator(), findings);
  if (failure.empty() && !heap.allReturned())
    failure = "the checker did not give back every block";
  // Past a limit the checker does not look, and promises nothing.
  if (failure.empty() && status == 0 && !error && !limited)
    failure = readWhole(data, size);
  return failure;
}

} // namespace olefuzz
