// olefio map: what every sector (or mini sector) of a file is used for, as the library's sector
// map gives it, in lines, JSON or a picture.
#include "commands.h"
#include "compound.h"
#include "temp_file.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>

namespace olefio {

namespace {

// A claim's owner: the path of a stream (or "#N:NAME"), else the table's use.
std::string claimText(const std::string &owner, lmolefio::sector_use use) {
  return owner.empty() ? std::string(lmolefio::to_string(use)) : owner;
}

// A shared run has two claimants and gives two columns, the others one. A line from runMap thus
// has five tab-separated fields for a shared run and four otherwise, and a reader must expect
// both.
std::string ownerText(const lmolefio::SectorRun &run) {
  if (run.use == lmolefio::sector_use::shared)
    return claimText(run.owner, run.owner_use) + "\t" + claimText(run.other_owner, run.other_use);
  return run.owner.empty() ? std::string("-") : run.owner;
}

// A missing owner is null in JSON, where the text form of an unshared run prints "-".
std::string jsonOwner(const std::string &owner) {
  return owner.empty() ? std::string("null") : jsonString(owner);
}

// The sizes and counts at the top describe the whole file and do not depend on mini, which just
// records which of the two run lists the caller passed in runs.
void printJson(const lmolefio::SectorMap &map, const std::vector<lmolefio::SectorRun> &runs,
               bool mini) {
  std::printf("{\"file_size\": %" PRIu64 ", \"sector_size\": %" PRIu32
              ", \"mini_sector_size\": %" PRIu32 ", \"sectors\": %" PRId64
              ", \"mini_sectors\": %" PRId64 ", \"tail_bytes\": %" PRIu32
              ", \"mini\": %s, \"runs\": [",
              map.file_size, map.sector_size, map.mini_sector_size, map.sectors, map.mini_sectors,
              map.tail_bytes, mini ? "true" : "false");
  for (size_t i = 0; i < runs.size(); ++i) {
    const lmolefio::SectorRun &r = runs[i];
    // The separator goes before an object, not after it, so the last one leaves no trailing comma:
    // the first gets a bare newline, later ones a comma and a newline.
    std::string line =
        std::string(i == 0 ? "\n" : ",\n") + "  {\"start\": " + std::to_string(r.start) +
        ", \"count\": " + std::to_string(r.count) +
        ", \"kind\": " + jsonString(lmolefio::to_string(r.use)) +
        ", \"owner\": " + jsonOwner(r.owner) + ", \"entry\": " + std::to_string(r.entry);
    // The second claimant's keys exist just in shared runs, so a reader must look at kind first.
    if (r.use == lmolefio::sector_use::shared)
      line += ", \"owner_kind\": " + jsonString(lmolefio::to_string(r.owner_use)) +
              ", \"other_kind\": " + jsonString(lmolefio::to_string(r.other_use)) +
              ", \"other_owner\": " + jsonOwner(r.other_owner) +
              ", \"other_entry\": " + std::to_string(r.other_entry);
    std::fputs((line + "}").c_str(), stdout);
  }
  std::fputs(runs.empty() ? "]}\n" : "\n]}\n", stdout);
}

bool writeText(const std::string &path, const std::string &text, std::string *why) {
  if (path == "-") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return true;
  }
  std::ofstream out(filePath(path), std::ios::binary | std::ios::trunc);
  if (!out) {
    *why = "cannot be created";
    return false;
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes what is still buffered, so the test comes after it: a disk that fills up at
  // this point would otherwise go unnoticed.
  out.close();
  if (!out) {
    *why = "cannot be written";
    return false;
  }
  return true;
}

} // namespace

int runMap(const Args &args) {
  if (args.operands.size() != 1)
    return usage("map", "expects FILE");
  const std::string &file = args.operands[0];
  std::error_code ec;
  Spool spool; // standard input, mapped as a file of any size
  std::string error;
  if (file == "-" && !spool.fill(&error))
    return fail(file, error);
  // For "-" the library reads the spooled copy, while messages and the picture's title keep "-"
  // rather than the temporary path.
  const lmolefio::SectorMap map =
      lmolefio::sector_map(filePath(file == "-" ? spool.path() : file), ec);
  if (ec)
    return fail(file, openFailure(ec));
  const bool mini = args.has("--mini");
  const std::vector<lmolefio::SectorRun> &runs = mini ? map.mini_runs : map.runs;
  const auto svg = args.values.find("--svg");
  // The picture is tried first, so with both --svg and --json just the picture is written. It is
  // drawn from the whole map, with options.mini choosing the part.
  if (svg != args.values.end()) {
    lmolefio::SvgOptions options;
    options.title = file;
    options.mini = mini;
    std::string why;
    if (!writeText(svg->second, lmolefio::sector_map_svg(map, options), &why))
      return fail(svg->second, why);
    return finishOutput(kExitOk);
  }
  if (args.has("--json")) {
    printJson(map, runs, mini);
  } else {
    for (const lmolefio::SectorRun &r : runs)
      std::printf("%" PRId64 "\t%" PRId64 "\t%s\t%s\n", r.start, r.count,
                  lmolefio::to_string(r.use), ownerText(r).c_str());
  }
  return finishOutput(kExitOk);
}

} // namespace olefio
