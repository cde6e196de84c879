// The tool's commands. Each takes its parsed arguments and returns the exit status: 0 done, 1 a
// file or entry could not be read or written (a one-line message on standard error), 2 bad usage.
#ifndef OLEFIO_COMMANDS_H
#define OLEFIO_COMMANDS_H

#include "lmolefio.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace olefio {

enum { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

struct Args {
  std::string command;
  std::vector<std::string> operands;
  std::set<std::string> flags;               // "--json", "--pic"
  std::map<std::string, std::string> values; // options with a value: "--clsid" -> "{...}"
  bool has(const char *flag) const { return flags.count(flag) != 0; }
};

// "olefio: what: why" on standard error; returns kExitFailure.
int fail(const std::string &what, const std::string &why);
// "olefio COMMAND: why (see olefio COMMAND --help)"; returns kExitUsage.
int usage(const std::string &command, const std::string &why);
// Flushes standard output; a failed write turns a success into a reported failure.
int finishOutput(int status);

int runTree(const Args &args);
int runLs(const Args &args);
int runCat(const Args &args);
int runInfo(const Args &args);
int runPicture(const Args &args);
// Output files (read_commands.cpp). A file that is to replace OUT when complete (in the temporary
// folder for '-', standard output); empty after reporting why it could not be made.
lmolefio::NewFile newOutput(const std::string &out);
// Puts it in OUT's place, or copies it to standard output for '-'; false after reporting.
bool placeOutput(lmolefio::NewFile &file, const std::string &out);

int runExtract(const Args &args);
int runPack(const Args &args);
int runCheck(const Args &args);
// Changes, through the change front (change.cpp): in place by default, rewritten whole with
// --rewrite and for compact.
int runPut(const Args &args);
int runRm(const Args &args);
int runMv(const Args &args);
int runMkdir(const Args &args);
int runSet(const Args &args);
int runCompact(const Args &args);

// props: the property sets of a file (props_command.cpp).
int runProps(const Args &args);
// The TYPE and VALUE columns props shows for the value at p (a vector's or the dictionary's
// elements after it, available records in all from p on), as text or as JSON.
struct PropertyText {
  std::string type;
  std::string value;
};
PropertyText propertyText(const lmolefio::Property *p, size_t available, bool json);

// diff: what differs between two files (diff_command.cpp). Exits 0 when nothing does, 1 when
// something does, 2 on trouble, as diff(1).
int runDiff(const Args &args);
// map and recover: where everything lies, and what a file still holds beyond its trees
// (map_command.cpp, recover_command.cpp).
int runMap(const Args &args);
int runRecover(const Args &args);

} // namespace olefio

#endif
