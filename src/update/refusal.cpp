// The refusal of damaged files, on the checker's findings.
#include "update/refusal.h"

#include "checker/checker.h"
#include "format/compound_file.h"
#include "reader/file_model.h"

#include <cstdio>
#include <cstdlib>

namespace update {

namespace {

// malloc(0) may return null, which would look like a lack of memory, so at least one byte is
// requested.
void *OLE_CALL heapAlloc(OLEAllocator *, uint32_t size) {
  return std::malloc(size > 0 ? size : 1);
}
int32_t OLE_CALL heapFree(OLEAllocator *, void *block) {
  std::free(block);
  return 1;
}
// A size of 0 is raised to 1, since realloc could otherwise free the block and return null.
void *OLE_CALL heapRealloc(OLEAllocator *, void *block, uint32_t size) {
  return std::realloc(block, size > 0 ? size : 1);
}

} // namespace

// The functions ignore their allocator argument, so a block from one copy may be freed through
// another.
OLEAllocator runtimeHeap() {
  return OLEAllocator{0, heapAlloc, heapFree, heapRealloc};
}

bool refusesChange(const OLECheckFindingEx &finding) {
  if (finding.severity != OLECHECK_ERROR)
    return false;
  switch (finding.kind) {
  case OLECHECK_HEADER:
  case OLECHECK_SIBLING_ORDER:
  case OLECHECK_UNREACHABLE:
  case OLECHECK_NAME_LENGTH:
    return false;
  // Any kind not listed above refuses, including one added to the checker later.
  default:
    return true;
  }
}

int32_t changeRefusal(OLEIo64 *io, char *why, size_t size) {
  if (io == nullptr || (why == nullptr && size > 0))
    return OLEERR_BADARG;
  // Leaves why empty on success and when a later step fails without a finding.
  if (size > 0)
    why[0] = '\0';
  OLEAllocator heap = runtimeHeap();
  // The one header field whose value decides where a change puts new data.
  FileModel *model = nullptr;
  const Status opened = modelOpen(ByteSource{io, nullptr}, &heap,
                                  ModelOptions{false, false, false, false, 0}, &model);
  if (opened == Status::NoMemory)
    return OLEERR_NOMEMORY;
  // A file whose model does not open is taken to have the usual cutoff, which leaves the verdict
  // to the check below.
  const uint32_t cutoff =
      model != nullptr ? model->header.miniStreamCutoff : cfb::kMiniStreamCutoff;
  modelClose(model);
  if (cutoff != static_cast<uint32_t>(cfb::kMiniStreamCutoff)) {
    if (size > 0)
      std::snprintf(why, size,
                    "mini stream cutoff is %u, not 4096: readers differ on where its small "
                    "streams lie",
                    static_cast<unsigned>(cutoff));
    return OLEERR_DAMAGED;
  }
  OLECheckFindingEx *findings = nullptr;
  int32_t count = 0;
  const int32_t status = checkFile64(io, &heap, &findings, &count);
  if (status != 0)
    return status;
  int32_t first = -1, more = 0;
  // The first refusing finding supplies the text and the others are counted: refusals at 1, 4 and
  // 5 give first 1 and more 2, so the message ends in "(and 2 more)".
  for (int32_t i = 0; i < count; ++i)
    if (refusesChange(findings[i])) {
      if (first < 0)
        first = i;
      else
        ++more;
    }
  if (first >= 0 && size > 0) {
    if (more == 0)
      std::snprintf(why, size, "%s", findings[first].message);
    else
      std::snprintf(why, size, "%s (and %d more)", findings[first].message, static_cast<int>(more));
  }
  // Released only once the message has been copied into why.
  heap.free(&heap, findings);
  return first >= 0 ? OLEERR_DAMAGED : 0;
}

} // namespace update
