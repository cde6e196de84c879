// What the Windows build leaves out for now. extract and pack walk folders through folder
// descriptors, and need file names of their own there: an escaped name (\x01Ole) holds a
// backslash, which Windows takes for a separator, so a name would no longer be one component of
// the target folder. The rewriting engine (--rewrite, compact; rewrite.cpp) has no POSIX call of
// its own, but waits for the Windows form of the C++ interface's publish (lmolefio::NewFile) to be
// tested there. Until then the Windows build says so instead of doing half of the work. Changes in
// place (every change command without --rewrite) work as elsewhere.
#include "change.h"

namespace olefio {

namespace {

int notBuilt(const std::string &command, const char *what) {
  return fail(command, std::string(what) + " is not available in the Windows build of olefio");
}

} // namespace

int runExtract(const Args &args) {
  return notBuilt(args.command, "extract");
}
int runPack(const Args &args) {
  return notBuilt(args.command, "pack");
}
std::unique_ptr<Engine> rewriteEngine(const Args &args) {
  notBuilt(args.command, args.command == "compact" ? "compact" : "--rewrite");
  return nullptr;
}

} // namespace olefio
