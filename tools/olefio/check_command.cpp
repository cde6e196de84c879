// olefio check: what is wrong with a compound file, from the library's checker.
#include "commands.h"
#include "compound.h"

#include <cinttypes>
#include <cstdio>
#include <string>

namespace olefio {

namespace {

const char *kindName(int32_t kind) {
  switch (kind) {
  case OLECHECK_HEADER:
    return "header";
  case OLECHECK_READ:
    return "read";
  case OLECHECK_TABLE_SECTOR:
    return "table-sector";
  case OLECHECK_LINK_RANGE:
    return "link-range";
  case OLECHECK_CHAIN_CYCLE:
    return "chain-cycle";
  case OLECHECK_SECTOR_SHARED:
    return "sector-shared";
  case OLECHECK_SECTOR_UNUSED:
    return "sector-unused";
  case OLECHECK_FAT_PAST_EOF:
    return "fat-past-eof";
  case OLECHECK_SIZE_MISMATCH:
    return "size-mismatch";
  case OLECHECK_STORAGE_SIZE:
    return "storage-size";
  case OLECHECK_NAME_LENGTH:
    return "name-length";
  case OLECHECK_ENTRY_TYPE:
    return "entry-type";
  case OLECHECK_ROOT:
    return "root";
  case OLECHECK_TREE_CYCLE:
    return "tree-cycle";
  case OLECHECK_ENTRY_SHARED:
    return "entry-shared";
  case OLECHECK_SIBLING_ORDER:
    return "sibling-order";
  case OLECHECK_UNREACHABLE:
    return "unreachable";
  case OLECHECK_LIMIT:
    return "limit";
  case OLECHECK_TRUNCATED:
    return "truncated";
  default:
    return "other";
  }
}

// The message as a JSON string body: the checker writes ASCII, but a quote, a backslash or a
// control byte must still be escaped.
std::string jsonText(const char *text) {
  std::string out;
  for (const char *p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string sectorText(const OLECheckFinding &f) {
  if (f.sector < 0)
    return "-";
  return (f.mini ? "m" : "") + std::to_string(f.sector);
}

} // namespace

int runCheck(const Args &args) {
  if (args.operands.size() != 1)
    return usage("check", "expects FILE");
  const std::string &file = args.operands[0];
  Library lib;
  if (lib.ext.iOLEextCheckFile == nullptr)
    return fail(file, "the library has no checker");
  bool memory = false;
  uint64_t size = 0;
  std::string error;
  OLEIoObject *io = makeInput(file, &memory, &size, &error);
  if (io == nullptr)
    return fail(file, error);
  OLECheckFinding *findings = nullptr;
  int32_t count = 0;
  const int32_t status = lib.ext.iOLEextCheckFile(io, &lib.heap, &findings, &count);
  releaseInput(io, memory);
  if (status == OLEERR_IOOPEN)
    return fail(file, "cannot open");
  if (status != 0)
    return fail(file, status == OLEERR_NOMEMORY ? "out of memory" : "cannot be checked");

  if (args.has("--json")) {
    std::fputs("[", stdout);
    for (int32_t i = 0; i < count; ++i) {
      const OLECheckFinding &f = findings[i];
      std::printf("%s\n  {\"kind\": \"%s\", \"code\": %" PRId32 ", \"entry\": %" PRId32
                  ", \"sector\": %" PRId32 ", \"mini\": %s, \"message\": \"%s\"}",
                  i == 0 ? "" : ",", kindName(f.kind), f.kind, f.entry, f.sector,
                  f.mini ? "true" : "false", jsonText(f.message).c_str());
    }
    std::fputs(count == 0 ? "]\n" : "\n]\n", stdout);
  } else {
    for (int32_t i = 0; i < count; ++i) {
      const OLECheckFinding &f = findings[i];
      const std::string entry = f.entry < 0 ? "-" : std::to_string(f.entry);
      std::printf("%s\t%s\t%s\t%s\n", kindName(f.kind), entry.c_str(), sectorText(f).c_str(),
                  f.message);
    }
  }
  lib.heap.free(&lib.heap, findings);
  const int result = finishOutput(kExitOk);
  return result != kExitOk ? result : count == 0 ? kExitOk : kExitFailure;
}

} // namespace olefio
