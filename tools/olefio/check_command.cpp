// olefio check: what is wrong with a compound file, from the library's checker.
#include "commands.h"
#include "compound.h"

#include <cinttypes>
#include <cstdio>
#include <string>

namespace olefio {

namespace {

// Checks one compound file, or standard input spooled to a file, and turns the checker's findings
// into printed rows and an exit status. runCheck drives it all: it gathers every finding before
// printing any, works out from their severities whether the command fails, then writes them as a
// JSON array or as tab-separated lines. The kind and severity words are the same in both forms,
// and a code without a case here comes out as "other", so the JSON form also carries the kind's
// number.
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
  case OLECHECK_SIBLING_ORDER_ASCII:
    return "sibling-order-ascii";
  default:
    return "other";
  }
}

const char *severityName(int32_t severity) {
  switch (severity) {
  case OLECHECK_ERROR:
    return "error";
  case OLECHECK_WARNING:
    return "warning";
  case OLECHECK_NOTE:
    return "note";
  default:
    return "other";
  }
}

// The message as a JSON string body: the checker writes ASCII, but a quote, a backslash or a
// control byte must still be escaped.
std::string sectorText(const lmolefio::Finding &f) {
  // A negative sector means the finding has none, shown as "-". Mini sectors are numbered apart
  // from ordinary ones, so sector 5 prints as "5" but mini sector 5 as "m5".
  if (f.sector < 0)
    return "-";
  return (f.mini ? "m" : "") + std::to_string(f.sector);
}

} // namespace

int runCheck(const Args &args) {
  if (args.operands.size() != 1)
    return usage("check", "expects FILE");
  const std::string &file = args.operands[0];
  std::error_code ec;
  std::vector<lmolefio::Finding> findings;
  Spool spool; // standard input, checked as a file of any size
  std::string error;
  if (file == "-" && !spool.fill(&error))
    return fail(file, error);
  findings = lmolefio::check(filePath(file == "-" ? spool.path() : file), ec);
  // Library errors mean the checker could not work on the file at all. Running out of memory says
  // nothing about the file, so it goes on to openFailure below with the system errors.
  if (ec && ec.category() == lmolefio::category() && ec != lmolefio::errc::no_memory)
    return fail(file, "cannot be checked");
  if (ec)
    return fail(file, openFailure(ec));

  // Errors cost a reader data; warnings are departures that readers cope with, and count only
  // when asked; notes never do.
  const int32_t failing = args.has("--strict") ? OLECHECK_WARNING : OLECHECK_ERROR;
  // The test relies on the severity constants rising from note through warning to error: with
  // --strict a warning reaches the threshold, without it only an error does.
  bool failed = false;
  for (const lmolefio::Finding &f : findings)
    failed = failed || f.severity >= failing;
  if (args.has("--json")) {
    // The line break comes before each element, not after it, so no findings give "[]" on one line
    // and two give a bracket, two indented lines parted by a comma, and a closing bracket.
    std::fputs("[", stdout);
    for (size_t i = 0; i < findings.size(); ++i) {
      const lmolefio::Finding &f = findings[i];
      std::printf("%s\n  {\"severity\": \"%s\", \"kind\": \"%s\", \"code\": %" PRId32
                  ", \"entry\": %" PRId32 ", \"sector\": %" PRId64
                  ", \"mini\": %s, \"message\": %s}",
                  i == 0 ? "" : ",", severityName(f.severity), kindName(f.kind),
                  static_cast<int32_t>(f.kind), f.entry, f.sector, f.mini ? "true" : "false",
                  jsonString(f.message).c_str());
    }
    std::fputs(findings.empty() ? "]\n" : "\n]\n", stdout);
  } else {
    for (const lmolefio::Finding &f : findings) {
      const std::string entry = f.entry < 0 ? "-" : std::to_string(f.entry);
      std::printf("%s\t%s\t%s\t%s\t%s\n", severityName(f.severity), kindName(f.kind), entry.c_str(),
                  sectorText(f).c_str(), f.message.c_str());
    }
  }
  // Output is flushed before the findings decide the status, so a failed write is reported even
  // when the file is faultless.
  const int result = finishOutput(kExitOk);
  return result != kExitOk ? result : failed ? kExitFailure : kExitOk;
}

} // namespace olefio
