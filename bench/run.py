#!/usr/bin/env python3
"""Runs the benchmark workloads side by side and prints one table.

For every workload: this library (lmolefio_bench), the machine's limit for the same bytes
(read() of the file in 64 KiB runs from the page cache, write() of the output in 64 KiB runs)
and the independent implementations that are installed (Python's olefile, libgsf, SheetJS cfb,
Windows structured storage under Wine), all on the same files. R2 also shows the floor that any
reader taking one stream at a time faces: one pread of exactly each stream's bytes, in the order
this library reads them. PY1-PY5 run the Python package (its own interface and lmolefio.olefile)
beside olefile, and lmolefio.scan on 1 to 8 threads. Each figure is the median of --runs runs (after one warm-up), timed
inside each process so that interpreter and Wine start-up are not counted against the peers;
peak memory is each process's own peak resident set. Every round runs the implementations in a
new random order, since a fixed order favours or penalises whoever runs first.

    bench/run.py [--build DIR] [--runs N] [--quick] [--only r1,w2,...] [--no-peers]
                 [--no-scaling] [--data DIR] [--seed N]

--quick runs every workload once at a small size (what CTest's bench-smoke label runs).
"""
import argparse
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MIB = 1024 * 1024

FULL = {"big": 256 * MIB, "small": 20000, "storages": 20, "picture": 30 * 1000 * 1000,
        "corpus": 300,
        "linear": (2000, 20000, 60000), "threads": (1, 2, 4, 8), "large": 4096 * MIB,
        "linear_bytes": (1024 * MIB, 2048 * MIB, 4096 * MIB, 8192 * MIB)}
QUICK = {"big": 4 * MIB, "small": 1000, "storages": 20, "picture": 1000 * 1000,
         "corpus": 10,
         "linear": (200, 1000, 3000), "threads": (1, 2), "large": 8 * MIB,
         "linear_bytes": (2 * MIB, 4 * MIB, 8 * MIB)}
# R5 reads one stream of "large" bytes and 8 small ones from a version 4 file through the
# extended table's 64-bit path; of the peers only libgsf takes a file that size without holding
# it whole, and it reads it as its R1 (every stream). W5 writes such a file.
R5_PEERS = ("gsf",)
# The writer's options shown beside its default (flags 1): the compact layout, write-through, both.
WRITER_MODES = ((3, "compact"), (5, "write-through"), (7, "compact+through"))
# W5 writes 4 GiB: only the modes that do not hold the data (its "lmolefio" row is write-through),
# beside libgsf, the one peer that writes version 4 files of that size from a program.
W5_MODES = ((7, "compact+through"),)
W5_PEERS = ("gsf",)
# Directory indices are 16-bit on the reader's side: a stream past entry 32767 cannot be opened,
# so the reading scale stops below it.
MAX_READ_ENTRIES = 32000


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class Impl:
    """One implementation: how to run a workload, or None when it cannot."""

    def __init__(self, name, argv_for):
        self.name = name
        self.argv_for = argv_for


def run_once(argv, env=None, timeout=None):
    """Runs argv; returns the last JSON line it printed."""
    return run_measured(argv, env, timeout)[0]


class TimedOut(RuntimeError):
    """A run that gave no result within the time allowed: its time is at least that."""

    def __init__(self, seconds):
        super().__init__("no result within %d s" % seconds)
        self.seconds = seconds


TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


def run_measured(argv, env=None, timeout=None):
    """Runs argv: (its JSON record, its peak RSS in KiB, its wall seconds).

    The peak RSS comes from /usr/bin/time, a small parent: a child forked straight from this
    interpreter would report the interpreter's own resident set as its peak."""
    # Every run writes a new file: removing the last run's output first keeps the truncation of
    # a large file out of the timed work, for every implementation alike.
    for a in argv:
        if a.endswith((".out", "out.cfb", ".pic")) and os.path.isfile(a):
            os.remove(a)
    rss_file = None
    full = argv
    if TIME:
        fd, rss_file = tempfile.mkstemp(prefix="lmolefio-bench-rss-")
        os.close(fd)
        full = [TIME, "-f", "%M", "-o", rss_file] + argv
    t0 = time.monotonic()
    # Its own process group, so that a run past the bound is ended whole (Wine's program is a
    # grandchild of /usr/bin/time and would outlive a kill of the child alone).
    proc = subprocess.Popen(full, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            start_new_session=True)
    try:
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise
        wall = time.monotonic() - t0
        rss = 0
        if rss_file:
            with open(rss_file) as f:
                lines = [l for l in f.read().split() if l.isdigit()]
            rss = int(lines[-1]) if lines else 0
    except subprocess.TimeoutExpired:
        raise TimedOut(timeout)
    finally:
        if rss_file:
            os.remove(rss_file)
    if proc.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), proc.returncode,
                                                 err.decode(errors="replace")[-400:]))
    lines = [l for l in out.decode().splitlines() if l.startswith("{")]
    if not lines:
        raise RuntimeError("%s printed no result" % " ".join(argv))
    return json.loads(lines[-1]), rss, wall


class Bench:
    def __init__(self, args):
        self.args = args
        self.size = dict(QUICK if args.quick else FULL)
        if args.r5_bytes:
            self.size["large"] = args.r5_bytes
        self.build = os.path.abspath(args.build)
        self.tool = os.path.join(self.build, "bench", "lmolefio_bench")
        if not os.access(self.tool, os.X_OK):
            sys.exit("run.py: no %s (build the project first)" % self.tool)
        self.data = os.path.abspath(args.data or os.path.join(self.build, "bench", "data"))
        os.makedirs(self.data, exist_ok=True)
        self.env = dict(os.environ)
        self.peers = {} if args.no_peers else self.find_peers()
        if args.peers:
            keep = set(args.peers.split(","))
            self.peers = {k: v for k, v in self.peers.items() if k in keep}
        self.rows = []
        self.results = {}
        self.rng = random.Random(args.seed)

    def path(self, name):
        return os.path.join(self.data, name)

    # ---- peers -------------------------------------------------------------------------------

    def find_peers(self):
        peers = {}
        python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
        if subprocess.call([python, "-c", "import olefile"], stderr=subprocess.DEVNULL) == 0:
            script = os.path.join(HERE, "peers", "olefile_peer.py")
            peers["olefile"] = lambda w, a, c, script=script: (
                [python, script] + (["--check"] if c else []) + [w] + a
                if w in ("r1", "r2", "r3", "r4") else None)
        gsf = os.path.join(self.build, "bench", "gsf_peer")
        if os.access(gsf, os.X_OK):
            peers["gsf"] = lambda w, a, c, gsf=gsf: [gsf] + (["--check"] if c else []) + [w] + a
        node = shutil.which("node")
        modules = [os.path.join(d, "node_modules") for d in (HERE, os.path.join(ROOT, "tests",
                                                                                 "interop"))]
        modules = [m for m in modules if os.path.isdir(os.path.join(m, "cfb"))]
        if node and modules:
            self.env["NODE_PATH"] = modules[0]
            script = os.path.join(HERE, "peers", "cfb_peer.js")
            peers["cfb"] = lambda w, a, c, script=script, node=node: (
                [node, "--max-old-space-size=8192", script] + (["--check"] if c else []) + [w] + a)
        wine = shutil.which("wine")
        exe = os.path.join(self.build, "bench", "wine_peer.exe")
        if wine and os.path.exists(exe):
            self.env.setdefault("WINEDEBUG", "-all")
            self.env.setdefault("WINEPREFIX", os.path.join(self.data, "wineprefix"))
            peers["wine"] = lambda w, a, c, wine=wine, exe=exe: [wine, exe] + (["--check"] if c else []) + [w] + a
        return peers

    # ---- inputs ------------------------------------------------------------------------------

    def generate(self):
        s = self.size
        self.inputs = {
            "r1": self.path("r1.cfb"),
            "r2": self.path("r2.cfb"),
            "r4": self.path("r4.cfb"),
            "r2map": self.path("r2.map"),
        }
        gens = [
            (["gen-r1", self.inputs["r1"], str(s["big"])]),
            (["gen-r2", self.inputs["r2"], str(s["small"]), str(s["storages"])]),
            (["gen-r4", self.inputs["r4"], str(s["picture"])]),
        ]
        for g in gens:
            run_once([self.tool] + g)
        # Where R2's streams lie, in reading order, for the pread floor (not timed).
        subprocess.check_call([self.tool, "floor-map", self.inputs["r2"], self.inputs["r2map"]])
        if not self.args.no_scaling:
            for n in s["linear"]:
                n = min(n, MAX_READ_ENTRIES)
                run_once([self.tool, "gen-r2", self.path("r2_%d.cfb" % n), str(n),
                          str(s["storages"])])
            for t in range(max(s["threads"])):
                dst = self.path("p1_%d.cfb" % t)
                shutil.copyfile(self.inputs["r2"], dst)

    # ---- measuring ---------------------------------------------------------------------------

    def measure(self, label, argv_by_impl, check_argv_by_impl=None):
        """Runs each implementation --runs times, interleaved, after one warm-up each.

        An implementation whose warm-up takes longer than --slow seconds is not run again: its
        figure is that one run, marked in the table."""
        runs = 1 if self.args.quick else self.args.runs
        got = {name: [] for name in argv_by_impl}
        single = set()

        def shuffled():
            order = list(argv_by_impl.items())
            self.rng.shuffle(order)
            return order

        for name, argv in shuffled():  # warm-up: page cache, Wine prefix
            if self.args.quick:
                continue
            try:
                rec, rss, wall = run_measured(argv, self.env, self.args.timeout)
                if wall > self.args.slow:
                    got[name].append((rec, rss))
                    single.add(name)
            except TimedOut as e:
                # Slower than the bound: kept as a lower bound on its time.
                got[name].append(({"seconds": e.seconds, "bytes": 0, "items": 0,
                                   "timed_out": True}, 0))
                single.add(name)
            except RuntimeError as e:
                log("run.py: %s: %s" % (name, e))
                got[name] = None
        for _ in range(runs):
            for name, argv in shuffled():
                if got[name] is None or name in single:
                    continue
                try:
                    rec, rss, _ = run_measured(argv, self.env, self.args.timeout)
                    got[name].append((rec, rss))
                except TimedOut as e:
                    got[name] = [({"seconds": e.seconds, "bytes": 0, "items": 0,
                                   "timed_out": True}, 0)]
                    single.add(name)
                except RuntimeError as e:
                    log("run.py: %s: %s" % (name, e))
                    got[name] = None
        checks = {}
        for name, argv in (check_argv_by_impl or {}).items():
            if got.get(name) and name not in single:
                try:
                    checks[name] = run_measured(argv, self.env, self.args.timeout)[0]
                except RuntimeError as e:
                    log("run.py: %s check: %s" % (name, e))
        out = {}
        for name, samples in got.items():
            if not samples:
                continue
            secs = [r["seconds"] for r, _ in samples]
            out[name] = {
                "median": statistics.median(secs),
                "min": min(secs),
                "max": max(secs),
                "runs": len(secs),
                "rss_kb": max(k for _, k in samples),
                "record": samples[0][0],
                "check": checks.get(name),
                "timed_out": bool(samples[0][0].get("timed_out")),
            }
        self.results[label] = out
        return out

    def workload(self, label, ours, limit, peer_args, floor=None):
        """One workload: ours, its limit (a list of argv whose medians add up), the per-stream
        floor where there is one, and the peers."""
        argvs = {"lmolefio": [self.tool] + ours}
        checks = {"lmolefio": [self.tool, "--check"] + ours}
        if label == "r1":
            # The same read through the extended table's 64-bit contexts and stream handles.
            argvs["lmolefio 64-bit"] = [self.tool, "--ext"] + ours
            checks["lmolefio 64-bit"] = [self.tool, "--check", "--ext"] + ours
        if label == "w5":
            argvs = {"lmolefio": [self.tool, "--flags", "5"] + ours}
            checks = {"lmolefio": [self.tool, "--check", "--flags", "5"] + ours}
        if label.startswith("w"):
            for flags, mode in (W5_MODES if label == "w5" else WRITER_MODES):
                argvs["lmolefio " + mode] = [self.tool, "--flags", str(flags)] + ours
                checks["lmolefio " + mode] = [self.tool, "--check", "--flags", str(flags)] + ours
        for i, l in enumerate(limit):
            argvs["limit%d" % i] = [self.tool] + l
        if floor:
            argvs["floor"] = [self.tool] + floor
            checks["floor"] = [self.tool, "--check"] + floor
        for name, make in self.peers.items():
            if label == "r5" and name not in R5_PEERS:
                continue
            if label == "w5" and name not in W5_PEERS:
                continue
            peer_label = "r1" if label == "r5" else label[:2]
            argv = make(peer_label, peer_args, False)
            if argv is not None:
                argvs[name] = argv
                checks[name] = make(peer_label, peer_args, True)
        log("run.py: %s" % label)
        res = self.measure(label, argvs, checks)
        lim = [res.get("limit%d" % i) for i in range(len(limit))]
        if all(lim) and lim:
            res["limit"] = {
                "median": sum(l["median"] for l in lim),
                "min": sum(l["min"] for l in lim),
                "max": sum(l["max"] for l in lim),
                "rss_kb": max(l["rss_kb"] for l in lim),
                "record": lim[0]["record"],
                "check": None,
            }
        for i in range(len(limit)):
            res.pop("limit%d" % i, None)
        return res

    def run_all(self):
        s = self.size
        only = set(self.args.only.split(",")) if self.args.only else None
        want = lambda w: only is None or w in only
        self.generate()
        big, n, st = str(s["big"]), str(s["small"]), str(s["storages"])
        out = self.path("out.cfb")
        pic = self.path("r4.pic")
        if want("r1"):
            self.workload("r1", ["r1", self.inputs["r1"]], [["limit-read", self.inputs["r1"]]],
                          [self.inputs["r1"]])
        if want("r2"):
            self.workload("r2", ["r2", self.inputs["r2"]], [["limit-read", self.inputs["r2"]]],
                          [self.inputs["r2"]],
                          floor=["floor-read", self.inputs["r2"], self.inputs["r2map"]])
        if want("r3"):
            self.workload("r3", ["r3", self.inputs["r2"]], [["limit-read", self.inputs["r2"]]],
                          [self.inputs["r2"]])
        if want("r4"):
            self.workload("r4", ["r4", self.inputs["r4"], pic],
                          [["limit-read", self.inputs["r4"]],
                           ["limit-write", self.path("limit.out"), str(s["picture"])]],
                          [self.inputs["r4"], pic])
        if want("r5"):
            large = self.path("r5.cfb")
            log("run.py: writing R5's file (a stream of %d bytes)" % s["large"])
            run_once([self.tool, "gen-r5", large, str(s["large"])])
            self.inputs["r5"] = large
            self.workload("r5", ["r5", large], [["limit-read", large]], [large])
        if want("w1"):
            self.workload("w1", ["w1", out, big], [["limit-write", self.path("limit.out"),
                                                    str(self.file_size("w1", big))]],
                          [out, big])
        if want("w2"):
            self.workload("w2", ["w2", out, n, st],
                          [["limit-write", self.path("limit.out"),
                            str(self.file_size("w2", n, st))]], [out, n, st])
        if want("w3"):
            self.workload("w3", ["w3", out, n],
                          [["limit-write", self.path("limit.out"), str(self.file_size("w3", n))]],
                          [out, n])
        if want("w5"):
            v4 = str(s["large"])
            self.workload("w5", ["w5", out, v4],
                          [["limit-write", self.path("limit.out"), str(self.file_size("w5", v4))]],
                          [out, v4])
        if want("u1") or want("u2") or want("u3"):
            self.update()
        if want("t1"):
            self.tool_memory()
        if not self.args.no_scaling:
            if want("linear"):
                self.linear()
            if want("p1"):
                self.parallel()
        if want("py"):
            self.python()

    def update(self):
        """U1-U3: changes in place against olefio's verified rewrite (bench/update_bench.cpp).
        Each round makes its files afresh; the figures are the medians of the rounds."""
        tool = os.path.join(self.build, "bench", "update_bench")
        olefio = os.path.join(self.build, "tools", "olefio", "olefio")
        if not os.access(tool, os.X_OK) or not os.access(olefio, os.X_OK):
            log("run.py: update: no %s or %s, U1-U3 left out" % (tool, olefio))
            return
        folder = self.path("update")
        rounds = {}
        for _ in range(1 if self.args.quick else self.args.runs):
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            argv = [tool, olefio, folder] + (["--quick"] if self.args.quick else [])
            out = subprocess.run(argv, capture_output=True, text=True)
            if out.returncode != 0:
                log("run.py: update: %s" % out.stderr.strip())
                return
            for line in out.stdout.splitlines():
                rec = json.loads(line)
                rounds.setdefault(rec["workload"], []).append(rec)
        shutil.rmtree(folder, ignore_errors=True)
        self.update_results = {
            w: {k: statistics.median(r[k] for r in recs) for k in recs[0] if k != "workload"}
            for w, recs in rounds.items()}

    def tool_memory(self):
        """T1: olefio's peak memory on a file of R5's size (4 GiB; --quick: 8 MiB): its tree read
        from a pipe (kept aside in a temporary file, not in memory) and its compact (written
        through in pieces)."""
        olefio = os.path.join(self.build, "tools", "olefio", "olefio")
        if not os.access(olefio, os.X_OK) or not TIME:
            log("run.py: t1: no %s or /usr/bin/time, T1 left out" % olefio)
            return
        large = self.path("t1.cfb")
        run_once([self.tool, "gen-r5", large, str(self.size["large"])])
        self.tool_results = {}
        for name, command in (("tree -", 'cat "$1" | "$0" tree - > /dev/null'),
                              ("compact", '"$0" compact "$1"')):
            fd, rss_file = tempfile.mkstemp(prefix="lmolefio-bench-rss-")
            os.close(fd)
            t0 = time.monotonic()
            code = subprocess.call([TIME, "-f", "%M", "-o", rss_file, "sh", "-c", command,
                                    olefio, large])
            wall = time.monotonic() - t0
            with open(rss_file) as f:
                figures = [l for l in f.read().split() if l.isdigit()]
            os.remove(rss_file)
            if code != 0 or not figures:
                log("run.py: t1: olefio %s failed (%d)" % (name, code))
                continue
            self.tool_results[name] = (int(figures[-1]), wall)
        os.remove(large)

    def tool_report(self, targets):
        res = getattr(self, "tool_results", None)
        if not res:
            return
        print("\nolefio on a file of %d bytes: peak RSS, wall time" % self.size["large"])
        for name, (rss, wall) in sorted(res.items()):
            print("  T1 %-8s %.1f MiB  %.2f s" % (name, rss / 1024, wall))
            targets.append(("T1 olefio %s memory <= 64 MiB" % name, "%.1f MiB" % (rss / 1024),
                            rss <= 64 * 1024))

    def update_report(self, targets):
        res = getattr(self, "update_results", None)
        if not res:
            return
        print("\nchanges in place (median of rounds): in place, of it the two syncs, rewrite")
        for w in sorted(res):
            r = res[w]
            print("  %s  in place %.4f s (syncs %.4f s, %d bytes in %d writes)  rewrite %.4f s  "
                  "x%.1f  file %d -> %d" % (
                      w.upper(), r["in_place_seconds"], r["flush_seconds"], r["written_bytes"],
                      r["writes"], r["rewrite_seconds"], r["rewrite_seconds"] / r["in_place_seconds"],
                      r["file_before"], r["file_after"]))
            if "one_rewrite_seconds" in r:
                print("      (the rewrite of one added stream alone: %.4f s)" % r["one_rewrite_seconds"])
        if "u1" in res:
            u = res["u1"]
            targets.append(("U1 in place <= 10 ms", "%.2f ms" % (1000 * u["in_place_seconds"]),
                            u["in_place_seconds"] <= 0.010))
            targets.append(("U1 in place <= 10 ms without the syncs",
                            "%.2f ms" % (1000 * (u["in_place_seconds"] - u["flush_seconds"])),
                            u["in_place_seconds"] - u["flush_seconds"] <= 0.010))
            targets.append(("U1 written <= 64 KiB", "%d" % u["written_bytes"],
                            u["written_bytes"] <= 65536))
        for w in ("u2", "u3"):
            if w in res:
                u = res[w]
                ratio = u["rewrite_seconds"] / u["in_place_seconds"]
                targets.append(("%s >= 20x faster than the rewrite" % w.upper(), "%.1f" % ratio,
                                ratio >= 20))
        for w in sorted(res):
            u = res[w]
            # Every sector past the old end is one the change wrote (the header aside).
            growth = u["file_after"] - u["file_before"]
            targets.append(("%s growth <= sectors written" % w.upper(), "%d <= %d" % (
                growth, u["written_bytes"] - 512), growth <= u["written_bytes"] - 512))

    def file_size(self, w, *args):
        """The size of the file this library writes for workload w: the write limit's bytes."""
        out = self.path("size.cfb")
        run_once([self.tool, w, out] + list(args))
        size = os.path.getsize(out)
        os.remove(out)
        return size

    def linear(self):
        s = self.size
        self.linear_rows = []
        for w in ("r2", "w2", "w3"):
            per = []
            for n in s["linear"]:
                if w == "r2":
                    n = min(n, MAX_READ_ENTRIES)
                    argv = [self.tool, "r2", self.path("r2_%d.cfb" % n)]
                elif w == "w2":
                    argv = [self.tool, "w2", self.path("out.cfb"), str(n), str(s["storages"])]
                else:
                    argv = [self.tool, "w3", self.path("out.cfb"), str(n)]
                log("run.py: linear %s %d" % (w, n))
                res = self.measure("%s@%d" % (w, n), {"lmolefio": argv})["lmolefio"]
                per.append((n, res["median"], res["median"] / n * 1e6, res["record"]))
            self.linear_rows.append((w, per))
        # The same series by bytes: R5 and W5 past 2 and 4 GiB, where a 32-bit position would wrap
        # and a table held whole would grow with the file. "Per entry" is then per MiB.
        for w in ("r5", "w5"):
            per = []
            for n in s["linear_bytes"]:
                if w == "r5":
                    f = self.path("r5_linear.cfb")
                    run_once([self.tool, "gen-r5", f, str(n)])
                    argv = [self.tool, "r5", f]
                else:
                    f = self.path("out.cfb")
                    # Write-through, as W5's own row: the default mode holds the data in memory.
                    argv = [self.tool, "--flags", "5", "w5", f, str(n)]
                log("run.py: linear %s %d bytes" % (w, n))
                res = self.measure("%s@%d" % (w, n), {"lmolefio": argv})["lmolefio"]
                mib = n // MIB
                per.append((mib, res["median"], res["median"] / mib * 1e6, res["record"]))
                os.remove(f)
            self.linear_rows.append((w, per))

    def parallel(self):
        s = self.size
        self.p1_rows = []
        for t in s["threads"]:
            files = [self.path("p1_%d.cfb" % i) for i in range(t)]
            log("run.py: p1 %d threads" % t)
            res = self.measure("p1@%d" % t, {"lmolefio": [self.tool, "p1"] + files})["lmolefio"]
            thr = res["record"]["bytes"] / res["median"]
            self.p1_rows.append((t, res["median"], thr, res["rss_kb"]))

    # ---- the Python package ------------------------------------------------------------------

    PYTHON_IMPLS = ("lmolefio", "lmolefio.olefile", "olefile")
    # (label, what, python_bench workload, input): the three workloads that list and read, and
    # the listings alone beside them; each is held to >= 10x olefile.
    PYTHON_WORKLOADS = (
        ("py1", "corpus: list, read every stream", "read", "corpus"),
        ("py2", "one stream of 256 MiB", "stream", "r1"),
        ("py3", "the 20,000-stream file: list, read every stream", "read", "r2"),
        ("py4", "corpus: list alone", "list", "corpus"),
        ("py5", "the 20,000-stream file: list alone", "list", "r2"),
    )

    def python(self):
        """PY1-PY5: the Python package (its own interface and lmolefio.olefile) beside Debian's
        olefile on the same files, and lmolefio.scan of the corpus on 1, 2, 4 and 8 threads
        (bench/python_bench.py; the package as the build lays it out, in BUILD/python)."""
        package = os.path.join(self.build, "python")
        python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
        if not os.path.isfile(os.path.join(package, "lmolefio", "__init__.py")):
            log("run.py: PY left out: no package in %s (pybind11 not found?)" % package)
            return
        env = dict(self.env, PYTHONPATH=package)
        script = os.path.join(HERE, "python_bench.py")
        corpus = self.path("corpus")
        if not os.path.isdir(corpus) or len(os.listdir(corpus)) != self.size["corpus"]:
            shutil.rmtree(corpus, ignore_errors=True)
            subprocess.check_call([python, script, "gen-corpus", corpus,
                                   str(self.size["corpus"])], env=env)
        inputs = {"corpus": corpus, "r1": self.inputs["r1"], "r2": self.inputs["r2"]}
        impls = [i for i in self.PYTHON_IMPLS if i != "olefile" or "olefile" in self.peers]
        names = {"lmolefio": "lmolefio", "lmolefio.olefile": "compat", "olefile": "olefile"}
        saved, self.env = self.env, env
        try:
            # The interpreter with the package imported and nothing read: what memory grows from.
            self.python_base = run_measured([python, script, "lmolefio", "list"], env)[1]
            self.python_rows = []
            for label, what, workload, source in self.PYTHON_WORKLOADS:
                log("run.py: %s" % label.upper())
                argvs = {i: [python, script, names[i], workload, inputs[source]] for i in impls}
                checks = {i: [python, script, "--check", names[i], workload, inputs[source]]
                          for i in impls}
                self.python_rows.append((label, what, source, self.measure(label, argvs, checks)))
            self.scan_rows = []
            for threads in (1, 2, 4, 8):
                log("run.py: PY scan %d" % threads)
                res = self.measure("scan@%d" % threads, {"lmolefio": [
                    python, script, "lmolefio", "scan%d" % threads, corpus]})["lmolefio"]
                self.scan_rows.append((threads, res["median"], res["rss_kb"]))
        finally:
            self.env = saved

    def python_report(self, targets):
        rows = getattr(self, "python_rows", None)
        if not rows:
            return
        print("\nPython: the package (its interface, lmolefio.olefile) beside olefile; peak RSS "
              "above the interpreter with lmolefio imported (%.1f MiB)" % (self.python_base / 1024))
        table = [("workload", "impl", "median s", "min-max s", "x olefile", "peak RSS",
                  "same result")]
        for label, what, source, res in rows:
            base = res.get("olefile")
            first = True
            for impl in self.PYTHON_IMPLS:
                r = res.get(impl)
                if r is None:
                    continue
                lower = ">" if base and base.get("timed_out") else ""
                faster = "-" if impl == "olefile" or not base else \
                    "%s%.1f" % (lower, base["median"] / r["median"])
                same = "-"
                mine, theirs = res["lmolefio"].get("check"), r.get("check")
                if impl != "lmolefio" and mine and theirs:
                    same = "yes" if (mine["bytes"], mine["check"], mine["items"]) == (
                        theirs["bytes"], theirs["check"], theirs["items"]) else "NO (%s/%s)" % (
                        theirs["check"], mine["check"])
                shown = impl + (" (timed out)" if r.get("timed_out") else
                                " (1 run)" if r.get("runs") == 1 and not self.args.quick else "")
                table.append(("%s %s" % (label.upper(), what) if first else "", shown,
                              ("> %d" if r.get("timed_out") else "%.4f") % r["median"],
                              "%.4f-%.4f" % (r["min"], r["max"]), faster,
                              "+%.1f MiB" % (max(r["rss_kb"] - self.python_base, 0) / 1024),
                              same))
                first = False
            ours = res.get("lmolefio")
            if ours and base:
                got = base["median"] / ours["median"]
                targets.append(("%s >= 10x olefile" % label.upper(), "%s%.1f" % (
                    ">" if base.get("timed_out") else "", got), got >= 10))
            if ours and source == "r1":
                # A stream read in pieces holds the tables, never the stream.
                fat = self.fat_bytes(self.inputs["r1"])
                grown = max(ours["rss_kb"] - self.python_base, 0) * 1024
                targets.append(("%s memory <= 2 x FAT %.2f MiB + 16 MiB" % (
                    label.upper(), fat / MIB), "+%.1f MiB" % (grown / MIB),
                    grown <= 2 * fat + 16 * MIB))
        widths = [max(len(str(r[i])) for r in table) for i in range(len(table[0]))]
        for r in table:
            print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
        scans = getattr(self, "scan_rows", None)
        if scans:
            print("\nPY scan: lmolefio.scan of the corpus (%d files) on T threads" %
                  self.size["corpus"])
            for threads, median, rss in scans:
                print("  %d threads  %.4f s  x%.2f of one thread  peak RSS %.1f MiB" % (
                    threads, median, scans[0][1] / median, rss / 1024))

    # ---- the table ---------------------------------------------------------------------------

    def report(self):
        print()
        cpus = os.cpu_count()
        avail = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cpus
        load = os.getloadavg()[0] if hasattr(os, "getloadavg") else 0.0
        print("machine: %d processors, %d usable by this process, load average %.1f "
              "(about %d free)" % (cpus, avail, load, max(0, int(avail - load + 0.5))))
        print("median of %d runs (in-process time), peak RSS of each process\n"
              % (1 if self.args.quick else self.args.runs))
        head = ("workload", "impl", "median s", "min-max s", "throughput", "x limit",
                "ours faster", "peak RSS", "same result", "file / minimum")
        rows = [head]
        targets = []
        for label in ("r1", "r2", "r3", "r4", "r5", "w1", "w2", "w3", "w5"):
            res = self.results.get(label)
            if not res or "lmolefio" not in res:
                continue
            ours = res["lmolefio"]
            limit = res.get("limit")
            fastest_peer = None
            modes = ["lmolefio " + m for _, m in (W5_MODES if label == "w5" else WRITER_MODES)
                     if "lmolefio " + m in res]
            modes += [m for m in ("lmolefio 64-bit",) if m in res]
            for name in ["lmolefio"] + modes + ["limit", "floor"] + sorted(self.peers):
                r = res.get(name)
                if r is None:
                    continue
                rec = r["record"]
                if name == "limit":
                    nbytes = rec["bytes"]
                else:
                    nbytes = rec["bytes"]
                if r.get("timed_out"):
                    nbytes = ours["record"]["bytes"]
                lower = "<" if r.get("timed_out") else ""
                if label in ("r3", "w3"):
                    items = ours["record"]["items"]
                    thr = lower + "%.0f entries/s" % (items / r["median"])
                else:
                    thr = lower + "%.0f MB/s" % (nbytes / r["median"] / 1e6)
                xlimit = ("%s%.2f" % (lower, limit["median"] / r["median"])) if limit else "-"
                faster = "-" if name.startswith("lmolefio") else "%s%.1f" % (
                    ">" if r.get("timed_out") else "", r["median"] / ours["median"])
                same = "-"
                if name == "lmolefio 64-bit":
                    oc, pc = ours.get("check"), r.get("check")
                    if oc and pc:
                        same = "yes" if (oc["bytes"], oc["check"]) == (pc["bytes"], pc["check"]) \
                            else "NO"
                if not name.startswith("lmolefio") and name != "limit":
                    oc, pc = ours.get("check"), r.get("check")
                    if oc and pc:
                        ok = (oc["bytes"] == pc["bytes"] and
                              (label == "r3" or oc["check"] == pc["check"]))
                        same = "yes" if ok else "NO (%s/%s bytes %s/%s)" % (
                            pc["check"], oc["check"], pc["bytes"], oc["bytes"])
                    if name != "floor" and (fastest_peer is None or r["median"] < fastest_peer[1]):
                        fastest_peer = (name, r["median"])
                name_shown = {"limit": "limit (read/write)",
                              "floor": "floor (pread per stream)"}.get(name, name)
                if r.get("timed_out"):
                    name_shown += " (timed out)"
                elif r.get("runs", 0) == 1 and not self.args.quick:
                    name_shown += " (1 run)"
                size = "-"
                if name.startswith("lmolefio") and rec.get("min_bytes"):
                    size = "%d / %d (+%.2f%%)" % (rec["file_bytes"], rec["min_bytes"],
                                                 100.0 * (rec["file_bytes"] - rec["min_bytes"]) /
                                                 rec["min_bytes"])
                rows.append((label if name == "lmolefio" else "", name_shown,
                             ("> %d" if r.get("timed_out") else "%.4f") % r["median"],
                             "%.4f-%.4f" % (r["min"], r["max"]), thr,
                             xlimit, faster, "%.1f MiB" % (r["rss_kb"] / 1024), same, size))
            rec = ours["record"]
            if label.startswith("w"):
                self.writer_targets(label, res, limit, fastest_peer, targets)
                continue
            self.speed_targets(label, res, ours, limit, targets)
            heap = rec.get("heap_peak", 0)
            wide = res.get("lmolefio 64-bit")
            if wide and limit:
                got = limit["median"] / wide["median"]
                targets.append(("%s 64-bit path >= 0.8x limit" % label.upper(), "%.2f" % got,
                                got >= 0.8))
            if label == "r5":
                # One contiguous stream of 4 GiB: the model and its handle hold a few words of
                # chain, the FAT list and a small cache of FAT sectors, whatever the size.
                targets.append(("R5 reader memory <= 2 MiB (heap + window)",
                                "%.2f MiB (RSS %.1f)" % ((heap + rec["window"]) / MIB,
                                                         ours["rss_kb"] / 1024),
                                heap + rec["window"] <= 2 * MIB))
            elif label in ("r1", "r2", "r3", "r4"):
                fat = self.fat_bytes(self.inputs["r2" if label == "r3" else label])
                # R1's chain table is as large as the FAT it is walked through.
                fats = 2 if label == "r1" else 1
                bound = fats * fat + rec["window"] + MIB
                targets.append(("%s reader memory <= %sFAT %.2f + window %.2f + 1 MiB" % (
                    label.upper(), "2 x " if fats == 2 else "", fat / MIB, rec["window"] / MIB),
                    "%.2f MiB (RSS %.1f)" % ((heap + rec["window"]) / MIB,
                                              ours["rss_kb"] / 1024),
                    heap + rec["window"] <= bound))
            else:
                bound = 1.1 * rec["bytes"] + 8 * MIB
                targets.append(("%s writer memory <= 1.1 x %.1f MiB + 8 MiB" % (
                    label.upper(), rec["bytes"] / MIB),
                    "%.2f MiB (RSS %.1f)" % (heap / MIB, ours["rss_kb"] / 1024), heap <= bound))
        widths = [max(len(str(r[i])) for r in rows) for i in range(len(head))]
        for r in rows:
            print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())

        if getattr(self, "linear_rows", None):
            print("\nlinear cost (lmolefio, median time per entry; R5 and W5: per MiB)")
            for w, per in self.linear_rows:
                unit = " MiB" if w in ("r5", "w5") else ""
                cells = ["%d%s: %.2f us" % (n, unit, us) for n, _, us, _ in per]
                spread = max(p[2] for p in per) / min(p[2] for p in per)
                print("  %s  %s  spread %.2f" % (w.upper(), "  ".join(cells), spread))
                targets.append(("%s linear: per-entry spread <= 1.5 (%s)" % (
                    w.upper(), "/".join(str(p[0]) for p in per)), "%.2f" % spread,
                    spread <= 1.5))
        if getattr(self, "p1_rows", None):
            print("\nP1: R2 on T threads, each its own context and file")
            base = self.p1_rows[0][2]
            for t, med, thr, rss in self.p1_rows:
                print("  %d threads  %.4f s  %.0f MB/s  x%.2f of one thread  peak RSS %.1f MiB"
                      % (t, med, thr / 1e6, thr / base, rss / 1024))
            last = self.p1_rows[-1]
            if last[0] == 8:
                free = max(0, int(avail - load + 0.5))
                targets.append(("P1 8 threads >= 6x one thread (%d free cores seen)" % free,
                                "%.2f" % (last[2] / base), last[2] / base >= 6))
        self.update_report(targets)
        self.tool_report(targets)
        self.python_report(targets)
        print("\ntargets")
        for name, got, ok in targets:
            print("  %-62s %-22s %s" % (name, got, "met" if ok else "MISSED"))

    @staticmethod
    def writer_targets(label, res, limit, fastest_peer, targets):
        """The writer's targets, for its default mode and each option."""
        if label == "w5":
            modes = [("lmolefio", "write-through", 5)] + [("lmolefio " + m, m, f)
                                                          for f, m in W5_MODES]
        else:
            modes = [("lmolefio", "default", 1)] + [("lmolefio " + m, m, f)
                                                    for f, m in WRITER_MODES]
        for name, mode, flags in modes:
            r = res.get(name)
            if r is None:
                continue
            rec = r["record"]
            tag = "%s %s" % (label.upper(), mode)
            through = flags & 4 != 0
            if label == "w5" and limit:
                got = limit["median"] / r["median"]
                targets.append(("%s >= 0.80x limit" % tag, "%.2f" % got, got >= 0.8))
                gsf = res.get("gsf")
                if gsf:
                    got = gsf["median"] / r["median"]
                    targets.append(("%s faster than gsf" % tag, "%.2f" % got, got > 1))
            if label == "w1" and limit:
                need = 0.75 if through else 0.4
                got = limit["median"] / r["median"]
                targets.append(("%s >= %.2fx limit" % (tag, need), "%.2f" % got, got >= need))
                gsf = res.get("gsf")
                if through and gsf:
                    got = gsf["median"] / r["median"]
                    targets.append(("%s faster than gsf" % tag, "%.2f" % got, got > 1))
            if label in ("w2", "w3") and fastest_peer:
                got = fastest_peer[1] / r["median"]
                timed_out = res[fastest_peer[0]].get("timed_out")
                targets.append(("%s >= 5x fastest peer (%s)" % (tag, fastest_peer[0]),
                                "%s%.1f" % (">" if timed_out else "", got), got >= 5))
            heap = rec.get("heap_peak", 0)
            if label in ("w1", "w5") and through:
                targets.append(("%s writer memory <= 16 MiB" % tag,
                                "%.2f MiB (RSS %.1f)" % (heap / MIB, r["rss_kb"] / 1024),
                                heap <= 16 * MIB))
            else:
                bound = 1.1 * rec["bytes"] + 8 * MIB
                targets.append(("%s writer memory <= 1.1 x %.1f MiB + 8 MiB" % (
                    tag, rec["bytes"] / MIB),
                    "%.2f MiB (RSS %.1f)" % (heap / MIB, r["rss_kb"] / 1024), heap <= bound))
            if flags != 1 and rec.get("min_bytes"):
                over = rec["file_bytes"] - rec["min_bytes"]
                sector = 4096 if label == "w5" else 512
                targets.append(("%s file <= minimum + 1 sector" % tag,
                                "+%d bytes" % over, over <= sector))

    @staticmethod
    def speed_targets(label, res, ours, limit, targets):
        """The reader's speed targets for one workload, appended as (name, figure, met)."""
        reads = {
            # workload: (times the limit, times libgsf, within this many times the floor)
            "r1": (0.8, 1.0, None),
            "r2": (None, 5.0, 2.0),
            "r3": (None, 15.0, None),
            "r4": (0.5, 1.0, None),
            "r5": (0.8, 1.0, None),
        }
        if label not in reads:
            return
        need_limit, need_gsf, floor_factor = reads[label]
        if need_limit and limit:
            got = limit["median"] / ours["median"]
            targets.append(("%s >= %.1fx limit" % (label.upper(), need_limit), "%.2f" % got,
                            got >= need_limit))
        if need_gsf and res.get("gsf"):
            got = res["gsf"]["median"] / ours["median"]
            what = "faster than gsf" if need_gsf == 1.0 else ">= %gx gsf" % need_gsf
            targets.append(("%s %s" % (label.upper(), what), "%.2f" % got,
                            got > need_gsf if need_gsf == 1.0 else got >= need_gsf))
        if floor_factor and res.get("floor"):
            got = ours["median"] / res["floor"]["median"]
            targets.append(("%s within %gx the pread floor" % (label.upper(), floor_factor),
                            "%.2f" % got, got <= floor_factor))

    def fat_bytes(self, path):
        with open(path, "rb") as f:
            header = f.read(512)
        shift = int.from_bytes(header[30:32], "little")
        return int.from_bytes(header[44:48], "little") << shift


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"),
                    help="the build directory (default: build)")
    ap.add_argument("--data", help="where the input files go (default: BUILD/bench/data)")
    ap.add_argument("--runs", type=int, default=5, help="timed runs per figure (default 5)")
    ap.add_argument("--quick", action="store_true", help="small sizes, one run")
    ap.add_argument("--only",
                    help="comma-separated: r1,r2,r3,r4,r5,w1,w2,w3,w5,u1,u2,u3,t1,linear,p1,py")
    ap.add_argument("--no-peers", action="store_true", help="only this library and the limit")
    ap.add_argument("--peers", help="comma-separated subset of: olefile,gsf,cfb,wine")
    ap.add_argument("--timeout", type=int, default=300,
                    help="seconds allowed for one run; a slower one is shown as a lower bound")
    ap.add_argument("--slow", type=float, default=60,
                    help="an implementation slower than this (s) is run once")
    ap.add_argument("--no-scaling", action="store_true", help="skip the linear and P1 series")
    ap.add_argument("--r5-bytes", type=int,
                    help="the size of R5's large stream (default 4 GiB; --quick 8 MiB)")
    ap.add_argument("--seed", type=int,
                    help="seed of the order in which each round runs the implementations")
    args = ap.parse_args()
    if args.runs < 1:
        ap.error("--runs must be at least 1")
    bench = Bench(args)
    bench.run_all()
    bench.report()
    return 0


if __name__ == "__main__":
    sys.exit(main())
