// The commands whose code is built on POSIX calls that Windows does not have: extract and pack
// walk folders through folder descriptors, and the verified rewrite (--rewrite, compact) names
// its new file through linkat, syncs the folder and keeps owners and modes. extract and pack
// also need file names of their own there: an escaped name (\x01Ole) holds a backslash, which
// Windows takes for a separator, so a name would no longer be one component of the target
// folder. Until they have a Windows form, the Windows build says so instead of doing half of
// the work. Changes in place (put, rm, mv, mkdir without --rewrite, and set) need none of that
// and work as elsewhere.
#include "commands.h"

namespace olefio {

namespace {

int notBuilt(const Args &args, const char *what) {
  return fail(args.command, std::string(what) + " is not available in the Windows build of olefio");
}

int inPlaceOr(int (*inPlace)(const Args &), const Args &args) {
  if (args.has("--rewrite"))
    return notBuilt(args, "--rewrite");
  return inPlace(args);
}

} // namespace

int runExtract(const Args &args) {
  return notBuilt(args, "extract");
}
int runPack(const Args &args) {
  return notBuilt(args, "pack");
}
int runCompact(const Args &args) {
  return notBuilt(args, "compact");
}
int runPut(const Args &args) {
  return inPlaceOr(runPutInPlace, args);
}
int runRm(const Args &args) {
  return inPlaceOr(runRmInPlace, args);
}
int runMv(const Args &args) {
  return inPlaceOr(runMvInPlace, args);
}
int runMkdir(const Args &args) {
  return inPlaceOr(runMkdirInPlace, args);
}
int rewriteStreams(const std::string &file, const std::vector<StreamBytes> &) {
  return fail(file, "the rewrite is not available in the Windows build of olefio");
}

} // namespace olefio
