// olefio diff: what differs between two compound files, as the library's diff finds it.
#include "commands.h"
#include "compound.h"
#include "progress.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

namespace olefio {

namespace {

using Kind = lmolefio::Difference::kind;

// The JSON output takes its "change" word from here for each kind; printLines spells "moved" and
// "changed" out itself, so a change of wording has to be made in both places. The last return also
// gives a kind outside the four cases a word.
const char *kindText(Kind what) {
  switch (what) {
  case Kind::added:
    return "added";
  case Kind::removed:
    return "removed";
  case Kind::moved:
    return "moved";
  case Kind::changed:
    break;
  }
  return "changed";
}

// A removed entry is described by the first file's side, every other kind by the second's; a
// changed entry whose type differs is therefore listed under its new type.
const lmolefio::Entry &shown(const lmolefio::Difference &d) {
  return d.what == Kind::removed ? d.before : d.after;
}

// A FILETIME of 0 stands for a time that is not set, so it must not be formatted as a date in
// 1601.
std::string timeText(uint64_t filetime) {
  return filetime == 0 ? std::string("none") : lmolefio::filetime_text(filetime);
}

// "0x", eight digits and the terminator take 11 of the 16 bytes; 0 gives 0x00000000.
std::string stateText(uint32_t bits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIX32, bits);
  return text;
}

std::string digestText(const std::string &sha256, bool cut) {
  return cut ? sha256 + " (chain cut short)" : sha256;
}

// One part of an entry that differs: its name in lines and JSON, and its two values as text.
struct Part {
  // Points at a string literal in partsOf, so it outlives the Part.
  const char *name;
  std::string before;
  std::string after;
  bool number; // the values are numbers in JSON
};

// The parts of a changed entry that differ. A property set whose values differ is shown by
// those, not by its bytes and size.
std::vector<Part> partsOf(const lmolefio::Difference &d) {
  const lmolefio::Entry &a = d.before;
  const lmolefio::Entry &b = d.after;
  // With property differences at hand, size and digest are left out. When the bytes differ but no
  // property value does, d.properties is empty and both are shown as for any stream.
  const bool byValues = !d.properties.empty();
  std::vector<Part> parts;
  if (d.parts.type)
    parts.push_back({"type", typeName(static_cast<uint32_t>(a.type)),
                     typeName(static_cast<uint32_t>(b.type)), false});
  if (d.parts.size && !byValues)
    parts.push_back({"size", std::to_string(a.size), std::to_string(b.size), true});
  if (d.parts.bytes && !byValues)
    parts.push_back({"sha256", digestText(d.before_sha256, d.before_cut),
                     digestText(d.after_sha256, d.after_cut), false});
  if (d.parts.class_id)
    parts.push_back(
        {"clsid", lmolefio::clsid_text(a.class_id), lmolefio::clsid_text(b.class_id), false});
  if (d.parts.state_bits)
    parts.push_back({"state_bits", stateText(a.state_bits), stateText(b.state_bits), false});
  if (d.parts.created)
    parts.push_back({"created", timeText(a.created_filetime), timeText(b.created_filetime), false});
  if (d.parts.modified)
    parts.push_back(
        {"modified", timeText(a.modified_filetime), timeText(b.modified_filetime), false});
  return parts;
}

// An unnamed property goes by its id: 2 gives "2", while ids from 0x80000000 up are written in
// hex, as in "0x80000000".
std::string propertyName(const lmolefio::PropertyDifference &p) {
  if (p.name.has_value())
    return *p.name;
  char text[16];
  std::snprintf(text, sizeof text, p.id >= 0x80000000u ? "0x%08" PRIX32 : "%" PRIu32, p.id);
  return text;
}

// A value as "TYPE VALUE" (text) or {"type", "value"} (JSON); absent: "-" or null.
std::string valueOf(const std::vector<lmolefio::Property> &records, bool json) {
  if (records.empty())
    return json ? "null" : "-";
  // The first record decides whether the value is damaged; otherwise all records go to
  // propertyText together.
  const lmolefio::Property &p = records.front();
  if (p.kind == OLEPROP_DAMAGED) {
    const std::string why = p.text.value_or("");
    return json ? "{\"damaged\": " + jsonString(why) + "}" : "damaged " + why;
  }
  // Type and value go into the JSON object unquoted, so propertyText must be told json to return
  // them as finished JSON.
  const PropertyText text = propertyText(records.data(), records.size(), json);
  return json ? "{\"type\": " + text.type + ", \"value\": " + text.value + "}"
              : text.type + " " + text.value;
}

// Writes tab-separated rows. Added, removed and moved entries take one row each; a changed entry
// takes one per differing part and one per differing property, so it can fill several rows.
// Property rows carry no type column.
void printLines(const std::vector<lmolefio::Difference> &differences) {
  for (const lmolefio::Difference &d : differences) {
    const char *type = typeName(static_cast<uint32_t>(shown(d).type));
    switch (d.what) {
    case Kind::added:
    case Kind::removed:
      std::printf("%s\t%s\t%s\n", kindText(d.what), type, d.path.c_str());
      break;
    case Kind::moved:
      std::printf("moved\t%s\t%s\t%s\n", type, d.from.c_str(), d.path.c_str());
      break;
    case Kind::changed:
      for (const Part &part : partsOf(d))
        std::printf("changed\t%s\t%s\t%s\t%s\t%s\n", type, d.path.c_str(), part.name,
                    part.before.c_str(), part.after.c_str());
      for (const lmolefio::PropertyDifference &p : d.properties)
        std::printf("property\t%s\t%s\t%s\t%s\n", d.path.c_str(), propertyName(p).c_str(),
                    valueOf(p.before, false).c_str(), valueOf(p.after, false).c_str());
      break;
    }
  }
}

// Writes one array with an object per line. The separator comes before each object, so no comma
// trails the last; no differences give "[]" on a single line.
void printJson(const std::vector<lmolefio::Difference> &differences) {
  std::fputs("[", stdout);
  for (size_t i = 0; i < differences.size(); ++i) {
    const lmolefio::Difference &d = differences[i];
    const lmolefio::Entry &e = shown(d);
    std::string line = std::string(i == 0 ? "\n" : ",\n") +
                       "  {\"change\": " + jsonString(kindText(d.what)) +
                       ", \"type\": " + jsonString(typeName(static_cast<uint32_t>(e.type))) +
                       ", \"path\": " + jsonString(d.path);
    if (d.what == Kind::moved)
      line += ", \"from\": " + jsonString(d.from);
    if (d.what == Kind::added || d.what == Kind::removed) {
      line += ", \"entries\": " + std::to_string(d.entries);
      // The digest comes from the side that has the stream, the same one shown() picks.
      if (e.is_stream())
        line += ", \"size\": " + std::to_string(e.size) + ", \"sha256\": " +
                jsonString(d.what == Kind::added ? d.after_sha256 : d.before_sha256);
    }
    if (d.what == Kind::changed) {
      line += ", \"fields\": {";
      const std::vector<Part> parts = partsOf(d);
      for (size_t k = 0; k < parts.size(); ++k) {
        const Part &p = parts[k];
        // Sizes stay bare numbers; other values are quoted and escaped.
        const std::string before = p.number ? p.before : jsonString(p.before);
        const std::string after = p.number ? p.after : jsonString(p.after);
        line += std::string(k == 0 ? "" : ", ") + jsonString(p.name) + ": [" + before + ", " +
                after + "]";
      }
      // Ends "fields" and starts "properties"; a changed entry gets both, even when one is empty.
      line += "}, \"properties\": [";
      for (size_t k = 0; k < d.properties.size(); ++k) {
        const lmolefio::PropertyDifference &p = d.properties[k];
        line += std::string(k == 0 ? "" : ", ") +
                "{\"section\": " + jsonString(lmolefio::clsid_text(p.fmtid)) +
                ", \"id\": " + std::to_string(p.id) +
                ", \"name\": " + (p.name.has_value() ? jsonString(*p.name) : "null") +
                ", \"before\": " + valueOf(p.before, true) +
                ", \"after\": " + valueOf(p.after, true) + "}";
      }
      line += "]";
    }
    std::fputs((line + "}").c_str(), stdout);
  }
  std::fputs(differences.empty() ? "]\n" : "\n]\n", stdout);
}

} // namespace

// The exit status carries the result: kExitOk for no differences, kExitFailure for some,
// kExitUsage when the comparison or its output failed.
int runDiff(const Args &args) {
  if (args.operands.size() != 2)
    return usage("diff", "expects FILE1 FILE2");
  // Opening "-" reads standard input to its end, which leaves nothing for a second reader.
  if (args.operands[0] == "-" && args.operands[1] == "-")
    return usage("diff", "only one of FILE1 and FILE2 may be standard input");
  // Declared before the readers, which keep a reference to it, so it is destroyed after them.
  Library library;
  Reader a(library);
  Reader b(library);
  std::string error;
  for (size_t i = 0; i < 2; ++i) {
    Reader &reader = i == 0 ? a : b;
    if (!reader.open(args.operands[i], &error)) {
      fail(args.operands[i], error);
      return kExitUsage;
    }
  }
  std::unique_ptr<Progress> progress;
  lmolefio::DiffOptions options;
  options.progress = progressInMiB(progress, "diff");
  std::error_code ec;
  const std::vector<lmolefio::Difference> differences =
      lmolefio::diff(a.file(), b.file(), options, ec);
  // Ends the progress display before any message or result is printed.
  progress.reset();
  if (ec) {
    fail(args.operands[0] + ", " + args.operands[1], openFailure(ec));
    return kExitUsage;
  }
  if (args.has("--json"))
    printJson(differences);
  else
    printLines(differences);
  // A failed write returns kExitUsage, because kExitFailure would read as "the files differ".
  const int status = finishOutput(kExitOk);
  if (status != kExitOk)
    return kExitUsage;
  return differences.empty() ? kExitOk : kExitFailure;
}

} // namespace olefio
