// Changes in place against the verified rewrite, on the same files and the same changes:
//
//   U1  replace a 1 KiB stream in a file holding one large stream (600 MB)
//   U2  add 1,000 small streams to a file of 20,000 small streams
//   U3  remove half the streams of that file
//
// In place runs through the update slots of the extended table over the host layer's 64-bit file
// object, with every write and flush counted; the rewrite is olefio's --rewrite (the change
// rewritten whole, read back and compared, renamed over the file). U2's rewrite adds the same
// streams in one such rewrite (update_rewrite, beside this program); one_rewrite_seconds is
// olefio put --rewrite of one stream, as U2's rewrite was first measured.
//
//   update_bench OLEFIO DIR [--quick]
//
// Prints one JSON line per workload.
#include "lmolefio.h"
#include "lmolefio_ext.h"
#include "lmolefio_host.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

OLEInterface gApi;
OLEExtInterface gExt;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "update_bench: %s\n", what.c_str());
  std::exit(1);
}

uint64_t fileSize(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Forwards to a host object and counts what is written.
struct Counting {
  OLEIo64 io;
  OLEIo64 *inner;
  uint64_t written;
  uint64_t writes;
  uint64_t flushes;
  double flushSeconds;
};
Counting *self(OLEIo64 *io) {
  return reinterpret_cast<Counting *>(io);
}
int32_t OLE_CALL cRead(OLEIo64 *io, void *b, int32_t n) {
  return self(io)->inner->read(self(io)->inner, b, n);
}
int32_t OLE_CALL cWrite(OLEIo64 *io, const void *b, int32_t n) {
  self(io)->written += static_cast<uint64_t>(n);
  ++self(io)->writes;
  return self(io)->inner->write(self(io)->inner, b, n);
}
int64_t OLE_CALL cSeek(OLEIo64 *io, int64_t o, int32_t w) {
  return self(io)->inner->seek(self(io)->inner, o, w);
}
int64_t OLE_CALL cTell(OLEIo64 *io) {
  return self(io)->inner->tell(self(io)->inner);
}
int64_t OLE_CALL cSize(OLEIo64 *io) {
  return self(io)->inner->size(self(io)->inner);
}
int32_t OLE_CALL cFlush(OLEIo64 *io) {
  ++self(io)->flushes;
  const double t0 = now();
  const int32_t ok = self(io)->inner->flush(self(io)->inner);
  self(io)->flushSeconds += now() - t0;
  return ok;
}

int32_t OLE_CALL cTruncate(OLEIo64 *io, int64_t length) {
  return self(io)->inner->truncate(self(io)->inner, length);
}
int32_t OLE_CALL cLock(OLEIo64 *io, int32_t mode, int32_t waitMs) {
  return self(io)->inner->lock(self(io)->inner, mode, waitMs);
}

void fill(std::vector<unsigned char> &b, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 1;
  for (auto &c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<unsigned char>(x >> 16);
  }
}

// A new file through the full-name writer over a 64-bit file object, data written through.
struct Writer {
  explicit Writer(const std::string &path) {
    io = oleHostFileIo64New(path.c_str(), OLE_HOST_WRITE, 0);
    host = oleHostContextNew();
    if (io == nullptr || host == nullptr)
      die("cannot create " + path);
    doc = gExt.pOLEextOpenWriter64(io, host, OLE_WRITER_CREATE | OLE_WRITER_WRITE_THROUGH);
    if (doc == nullptr)
      die("the writer refused " + path);
  }
  void stream(const std::string &name, const std::vector<unsigned char> &data, size_t times = 1) {
    const char *names[] = {name.c_str()};
    if (gExt.iOLEextCreateEntry(doc, names, 1, OLE_TYPE_STREAM) != 0)
      die("cannot create " + name);
    for (size_t i = 0; i < times; ++i)
      if (!data.empty() && gApi.iOLEwrite(doc, data.data(), static_cast<int32_t>(data.size())) != 0)
        die("cannot write " + name);
  }
  ~Writer() {
    if (gApi.iOLEclose(doc) != 1)
      die("the writer failed at close");
    oleHostContextDelete(host);
    oleHostFileIo64Delete(io);
  }
  OLEIo64 *io;
  OLEHostContext *host;
  OLEDocument *doc;
};

// An update over path with its writes counted.
struct Update {
  explicit Update(const std::string &path) {
    inner = oleHostFileIo64New(path.c_str(), OLE_HOST_UPDATE, 0);
    if (inner == nullptr)
      die("cannot open " + path);
    std::memset(&c, 0, sizeof c);
    c.io = {sizeof(OLEIo64), 0,     nullptr, cRead,     cWrite, cSeek,
            cTell,           cSize, cFlush,  cTruncate, cLock};
    c.inner = inner;
    const double t0 = now();
    if (gExt.iOLEextUpdateOpen(&c.io, 0, &u) != 0)
      die("cannot change " + path + " in place");
    openSeconds = now() - t0;
  }
  void commit() {
    const double t0 = now();
    if (gExt.iOLEextUpdateCommit(u) != 0)
      die("commit failed");
    commitSeconds = now() - t0;
  }
  ~Update() {
    gExt.iOLEextUpdateClose(u);
    oleHostFileIo64Delete(inner);
  }
  OLEIo64 *inner;
  Counting c;
  OLEUpdate *u = nullptr;
  double openSeconds = 0;
  double commitSeconds = 0;
};

double runTool(const std::vector<std::string> &args) {
  const double t0 = now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char *> argv;
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die("olefio failed: " + args[1]);
  return now() - t0;
}

// Copies made just before a run would leave their pages dirty, and the change's sync would pay
// for writing them: every copy is on disk before the clock starts, as a file changed in use is.
void copyFile(const std::string &from, const std::string &to) {
  if (std::system(("cp --sparse=never '" + from + "' '" + to + "' && sync").c_str()) != 0)
    die("cannot copy " + from);
}

void report(const char *name, double inPlace, const Update &up, uint64_t before, uint64_t after,
            uint64_t changeBytes, double rewrite, double toolInPlace, double oneRewrite = -1) {
  const Counting &c = up.c;
  std::printf("{\"workload\": \"%s\", \"in_place_seconds\": %.6f, \"written_bytes\": %" PRIu64
              ", \"writes\": %" PRIu64 ", \"flushes\": %" PRIu64 ", \"file_before\": %" PRIu64
              ", \"file_after\": %" PRIu64 ", \"change_bytes\": %" PRIu64
              ", \"rewrite_seconds\": %.6f, \"tool_in_place_seconds\": %.6f"
              ", \"flush_seconds\": %.6f, \"open_seconds\": %.6f, \"commit_seconds\": %.6f",
              name, inPlace, c.written, c.writes, c.flushes, before, after, changeBytes, rewrite,
              toolInPlace, c.flushSeconds, up.openSeconds, up.commitSeconds);
  if (oneRewrite >= 0)
    std::printf(", \"one_rewrite_seconds\": %.6f", oneRewrite);
  std::printf("}\n");
  std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3)
    die("usage: update_bench OLEFIO DIR [--quick]");
  const std::string olefio = argv[1];
  std::string rewriter = argv[0];
  rewriter = rewriter.substr(0, rewriter.find_last_of('/') + 1) + "update_rewrite";
  if (::access(rewriter.c_str(), X_OK) != 0)
    die("no " + rewriter + " (U2's rewrite)");
  const std::string dir = argv[2];
  const bool quick = argc > 3 && std::strcmp(argv[3], "--quick") == 0;
  GetOLEInterface(&gApi);
  if (GetOLEExtInterface(&gExt, sizeof gExt) < static_cast<int32_t>(sizeof gExt))
    die("the library lacks the update slots");
  const uint64_t bigBytes = quick ? 8u << 20 : 600000000u;
  const uint32_t streams = quick ? 2000 : 20000;
  const uint32_t added = streams / 20;

  // U1.
  const std::string u1 = dir + "/u1.cfb", u1r = dir + "/u1-rewrite.cfb", u1t = dir + "/u1-tool.cfb";
  {
    Writer w(u1);
    std::vector<unsigned char> piece(1 << 20);
    fill(piece, 1);
    const char *names[] = {"Big"};
    if (gExt.iOLEextCreateEntry(w.doc, names, 1, OLE_TYPE_STREAM) != 0)
      die("cannot create Big");
    for (uint64_t done = 0; done < bigBytes; done += piece.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), bigBytes - done));
      if (gApi.iOLEwrite(w.doc, piece.data(), static_cast<int32_t>(n)) != 0)
        die("cannot write Big");
    }
    std::vector<unsigned char> small(1024);
    fill(small, 2);
    w.stream("Small", small);
  }
  copyFile(u1, u1r);
  copyFile(u1, u1t);
  std::vector<unsigned char> replacement(1024);
  fill(replacement, 3);
  const std::string src = dir + "/replacement.bin";
  if (FILE *f = std::fopen(src.c_str(), "wb")) {
    std::fwrite(replacement.data(), 1, replacement.size(), f);
    std::fclose(f);
  }
  {
    const uint64_t before = fileSize(u1);
    const double t0 = now();
    Update up(u1);
    const char *names[] = {"Small"};
    int32_t index = -1;
    if (gExt.iOLEextUpdateFindPath(up.u, names, 1, &index) != 0 ||
        gExt.iOLEextUpdateSetSize(up.u, index, 0) != 0 ||
        gExt.iOLEextUpdateWrite(up.u, index, 0, replacement.data(), 1024) != 0)
      die("U1 change failed");
    up.commit();
    const double inPlace = now() - t0;
    const double rewrite = runTool({olefio, "put", "--rewrite", u1r, "/Small", src});
    const double tool = runTool({olefio, "put", u1t, "/Small", src});
    report("u1", inPlace, up, before, fileSize(u1), 1024, rewrite, tool);
  }

  // U2 and U3 on a file of small streams (64 to 1,000 bytes, in the mini stream).
  const std::string many = dir + "/u2.cfb";
  {
    Writer w(many);
    std::vector<unsigned char> data;
    for (uint32_t i = 0; i < streams; ++i) {
      data.resize(64 + (i * 37) % 937);
      fill(data, i);
      w.stream("s" + std::to_string(i), data);
    }
  }
  const std::string u2 = dir + "/u2-in-place.cfb", u2r = dir + "/u2-rewrite.cfb",
                    u2o = dir + "/u2-one-rewrite.cfb";
  copyFile(many, u2);
  copyFile(many, u2r);
  copyFile(many, u2o);
  {
    const uint64_t before = fileSize(u2);
    uint64_t changeBytes = 0;
    const double t0 = now();
    Update up(u2);
    std::vector<unsigned char> data;
    for (uint32_t i = 0; i < added; ++i) {
      const std::string name = "n" + std::to_string(i);
      const char *names[] = {name.c_str()};
      int32_t index = -1;
      data.resize(64 + (i * 53) % 937);
      fill(data, 100000 + i);
      if (gExt.iOLEextUpdateCreate(up.u, names, 1, OLE_TYPE_STREAM, &index) != 0 ||
          gExt.iOLEextUpdateWrite(up.u, index, 0, data.data(), static_cast<int32_t>(data.size())) !=
              0)
        die("U2 change failed");
      changeBytes += data.size();
    }
    up.commit();
    const double inPlace = now() - t0;
    const double rewrite = runTool({rewriter, u2r, std::to_string(added)});
    const double one = runTool({olefio, "put", "--rewrite", u2o, "/n0", src});
    report("u2", inPlace, up, before, fileSize(u2), changeBytes, rewrite, 0, one);
  }
  const std::string u3 = dir + "/u3-in-place.cfb", u3r = dir + "/u3-rewrite.cfb";
  copyFile(many, u3);
  copyFile(many, u3r);
  {
    const uint64_t before = fileSize(u3);
    const double t0 = now();
    Update up(u3);
    for (uint32_t i = 0; i < streams; i += 2) {
      const std::string name = "s" + std::to_string(i);
      const char *names[] = {name.c_str()};
      if (gExt.iOLEextUpdateRemove(up.u, names, 1) != 0)
        die("U3 change failed");
    }
    up.commit();
    const double inPlace = now() - t0;
    std::vector<std::string> args{olefio, "rm", "--rewrite", u3r};
    for (uint32_t i = 0; i < streams; i += 2)
      args.push_back("/s" + std::to_string(i));
    const double rewrite = runTool(args);
    report("u3", inPlace, up, before, fileSize(u3), 0, rewrite, 0);
  }
  return 0;
}
