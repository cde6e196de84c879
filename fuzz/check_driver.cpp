// The checker on any bytes at all, and what its findings promise.
#include "drivers.h"

#include "checker/checker.h"
#include "format/compound_file.h"
#include "lmolefio.h"
#include "reader/document.h"
#include "support/counting_allocator.h"
#include "support/fake_io.h"

#include <string>
#include <vector>

namespace olefuzz {
namespace {

constexpr size_t kAllocatorLimit = 256u << 20;
constexpr uint32_t kMaxStreamRead = 1u << 20;

// No finding promises a file the reader takes whole: it opens, and every stream opens and reads
// to its size.
std::string readWhole(const uint8_t *data, size_t size) {
  olet::CountingAllocator heap;
  heap.setLimitBytes(kAllocatorLimit);
  olet::FakeIo io(std::vector<uint8_t>(data, data + size));
  OLEInterface api{};
  GetOLEInterface(&api);
  OLEDocument *doc = api.pOLEopen(io.io(), heap.allocator());
  if (doc == nullptr)
    return "no finding, but the reader refuses the file";
  std::string failure;
  std::vector<uint8_t> buffer;
  for (int32_t i = 0; i < doc->file.dirEntryCount && failure.empty(); ++i) {
    const OLEDirEntry &e = doc->file.dirEntries[i];
    if (e.type != 2)
      continue;
    if (iOLEopenByIndex(static_cast<int16_t>(i), doc) != kOpenOk || api.lOLEseek(doc, 0, 0) != 0) {
      failure = "no finding, but entry " + std::to_string(i) + " does not open";
      break;
    }
    const uint32_t want = static_cast<uint32_t>(e.size) < kMaxStreamRead
                              ? static_cast<uint32_t>(e.size)
                              : kMaxStreamRead;
    buffer.resize(want);
    const int32_t got = api.lOLEread(doc, buffer.data(), want);
    if (got != static_cast<int32_t>(want))
      failure = "no finding, but entry " + std::to_string(i) + " reads " + std::to_string(got) +
                " of " + std::to_string(want) + " bytes";
    api.iOLEcloseStream(doc, nullptr);
  }
  api.iOLEclose(doc);
  if (failure.empty() && !heap.allReturned())
    failure = "the reader did not give back every block";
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
  if (findings != nullptr)
    heap.allocator()->free(heap.allocator(), findings);
  if (failure.empty() && !heap.allReturned())
    failure = "the checker did not give back every block";
  if (failure.empty() && status == 0 && count == 0)
    failure = readWhole(data, size);
  return failure;
}

} // namespace olefuzz
