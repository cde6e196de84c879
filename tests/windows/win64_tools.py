#!/usr/bin/env python3
"""Files of Wine and olefio.exe under Wine's 64-bit loader, against the Linux build.

    win64_tools.py wine-files WORK WINE PROGRAMS
        Wine's structured storage (PROGRAMS/wine_storage.exe) writes every scenario as a
        version 3 and a version 4 file into WORK/wine.
    win64_tools.py olefio WORK WINE PROGRAMS LINUX_OLEFIO FILE|DIR...
        PROGRAMS/olefio.exe and the Linux olefio run the same commands on every FILE (and every
        .cfb file in DIR): the whole
        file's listings and findings, every stream's bytes and every entry's metadata (a spread of
        them in a file of many entries), the file on standard input, the picture of an embedded
        object. Standard output must agree byte for byte, and so must the exit status.

    win64_tools.py changes WORK WINE PROGRAMS LINUX_OLEFIO FILE...
        The same changes in place (put from a file and from standard input, mkdir, mv, set, rm,
        and one that is refused) made by both to copies of every FILE, one after the other: the
        exit status, standard output and the changed file's bytes must agree after each. The
        commands the Windows build leaves out must say so and touch nothing.

    win64_tools.py cpp WORK WINE PROGRAMS LINUX_CPP FILE|DIR...
        The C++ interface's program (cpp_interface.cpp), built for Linux (LINUX_CPP) and for
        64-bit Windows (PROGRAMS/cpp_interface.exe, against the installed package): its listing
        and copies of every FILE must agree byte for byte, and its behaviour checks pass under
        Wine.

    win64_tools.py cpp-pkgconfig WORK WINE CXX PREFIX SOURCE LINUX_CPP FILE|DIR...
        The same program compiled by CXX (x86_64-w64-mingw32-g++) with the flags pkg-config
        gives for lmolefio-cpp from the installed PREFIX alone, beside the installed DLL; then
        as for cpp.

The Wine prefix is the one named in WORK/wineprefix.txt (the prefix step makes it).
"""
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile

# Starts Wine as the cmake driver does (see there for why).
WINE_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wine_run.sh")

# Entries of one file whose own commands run; a file of thousands of entries gets a spread.
MAX_ENTRIES = 16


def fail(message):
    sys.stderr.write("win64_tools: " + message + "\n")
    sys.exit(1)


class Wine:
    def __init__(self, work, wine, programs):
        path = os.path.join(work, "wineprefix.txt")
        if not os.path.exists(path):
            fail("no Wine prefix: the prefix step did not run")
        with open(path) as f:
            prefix = f.read().strip()
        self.wine = wine
        self.programs = programs
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")

    def run(self, program, args, stdin=None):
        return subprocess.run([WINE_RUN, self.wine, os.path.join(self.programs, program)] + args,
                              cwd=self.programs, env=self.env, stdin=stdin,
                              capture_output=True, timeout=120)


def windows_path(path):
    # Wine sees the whole file system as drive Z:.
    return "Z:" + os.path.abspath(path)


def wine_files(work, wine_program, programs):
    wine = Wine(work, wine_program, programs)
    names = wine.run("wine_storage.exe", ["names"])
    if names.returncode != 0 or not names.stdout.split():
        fail("wine_storage.exe names failed: " + names.stderr.decode(errors="replace"))
    out = os.path.join(work, "wine")
    os.makedirs(out, exist_ok=True)
    for old in os.listdir(out):
        os.remove(os.path.join(out, old))
    jobs = [(name.decode(), version) for name in names.stdout.split() for version in ("3", "4")]

    def write(job):
        name, version = job
        target = os.path.join(out, "%s-v%s.cfb" % (name, version))
        r = wine.run("wine_storage.exe", ["write", name, windows_path(target), version])
        if r.returncode != 0 or not os.path.exists(target):
            return "%s version %s: %s" % (name, version, r.stderr.decode(errors="replace"))
        return None

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        errors = [e for e in pool.map(write, jobs) if e]
    if errors:
        fail("Wine could not write:\n" + "\n".join(errors))
    print("Wine wrote %d files in %s" % (len(jobs), out))


def spread(items, count):
    if len(items) <= count:
        return items
    step = len(items) / count
    return [items[int(i * step)] for i in range(count)] + [items[-1]]


def expand(operands):
    files = []
    for operand in operands:
        if os.path.isdir(operand):
            found = sorted(os.path.join(operand, f) for f in os.listdir(operand)
                           if f.endswith(".cfb"))
            if not found:
                fail("no .cfb files in " + operand)
            files += found
        else:
            files.append(operand)
    return files


def cpp_pkgconfig(work, wine_program, cxx, prefix, source, linux_cpp, operands):
    out = os.path.join(work, "cpp-pkgconfig")
    os.makedirs(out, exist_ok=True)
    # Only the installed package's .pc files: none of the build machine's own.
    env = dict(os.environ, PKG_CONFIG_LIBDIR=os.path.join(prefix, "lib", "pkgconfig"))
    env.pop("PKG_CONFIG_PATH", None)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "lmolefio-cpp"], env=env,
                           capture_output=True)
    if flags.returncode != 0:
        fail("pkg-config lmolefio-cpp: " + flags.stderr.decode(errors="replace"))
    exe = os.path.join(out, "cpp_interface.exe")
    # The runtime linked in, so that the program needs only LMOLEFIO.dll and system DLLs; the
    # package's libraries between -Bdynamic and -Bstatic, as -static alone would not take the
    # DLL's import library.
    libs = [f for f in flags.stdout.decode().split() if f.startswith("-l") or f.startswith("-L")]
    cflags = [f for f in flags.stdout.decode().split() if f not in libs]
    build = subprocess.run([cxx, "-std=c++17", "-O1", "-o", exe, source] + cflags +
                           ["-static", "-Wl,-Bdynamic"] + libs + ["-Wl,-Bstatic"],
                           capture_output=True)
    if build.returncode != 0:
        fail("%s with pkg-config's flags (%s) failed:\n%s" % (
            cxx, flags.stdout.decode().strip(), build.stderr.decode(errors="replace")))
    with open(os.path.join(prefix, "bin", "LMOLEFIO.dll"), "rb") as f, \
            open(os.path.join(out, "LMOLEFIO.dll"), "wb") as g:
        g.write(f.read())
    print("built with: " + flags.stdout.decode().strip())
    cpp(work, wine_program, out, linux_cpp, operands, "cpp-pkgconfig")


# tag names the scratch folders, so that the two forms may run at the same time.
def cpp(work, wine_program, programs, linux_cpp, operands, tag="cpp"):
    wine = Wine(work, wine_program, programs)
    files = expand(operands)
    outputs = {}
    for side in ("linux", "windows"):
        scratch = os.path.join(work, tag + "-" + side)
        os.makedirs(scratch, exist_ok=True)
        if side == "linux":
            r = subprocess.run([linux_cpp, "list", scratch] + files, capture_output=True)
        else:
            r = wine.run("cpp_interface.exe",
                         ["list", windows_path(scratch)] + [windows_path(f) for f in files])
        if r.returncode != 0:
            fail("cpp_interface list on %s failed (%d):\n%s%s" % (
                side, r.returncode, r.stdout.decode(errors="replace")[-3000:],
                r.stderr.decode(errors="replace")))
        outputs[side] = r.stdout.replace(b"\r\n", b"\n")
    if outputs["linux"] != outputs["windows"]:
        a = outputs["linux"].splitlines()
        b = outputs["windows"].splitlines()
        for i, (x, y) in enumerate(zip(a, b)):
            if x != y:
                fail("the listings differ at line %d:\n  Linux:   %s\n  Windows: %s" % (
                    i + 1, x.decode(errors="replace"), y.decode(errors="replace")))
        fail("the listings differ in length: %d lines on Linux, %d under Wine" % (len(a), len(b)))
    r = wine.run("cpp_interface.exe",
                 ["behaviour", windows_path(os.path.join(work, tag + "-behaviour"))])
    if r.returncode != 0:
        fail("cpp_interface behaviour under Wine (%d):\n%s%s" % (
            r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")))
    print("the C++ interface lists, reads and copies %d files under Wine as on Linux; %s" % (
        len(files), r.stdout.decode(errors="replace").strip()))


def olefio(work, wine_program, programs, linux_olefio, operands):
    wine = Wine(work, wine_program, programs)
    files = expand(operands)
    scratch = tempfile.mkdtemp(prefix="olefio-", dir=work)
    # (what, file, Linux arguments, Windows arguments, file on standard input, picture written)
    cases = []
    for path in files:
        listing = subprocess.run([linux_olefio, "tree", "--json", path], capture_output=True)
        if listing.returncode != 0:
            fail("olefio tree --json %s failed: %s" % (path, listing.stderr.decode()))
        entries = json.loads(listing.stdout)
        win = windows_path(path)
        for command in (["tree"], ["tree", "--json"], ["tree", "--8bit"], ["ls"],
                        ["ls", "--json"], ["info"], ["info", "--json"], ["check"],
                        ["check", "--json"]):
            cases.append((command, path, [*command, path], [*command, win], None, None))
        cases.append((["tree", "-"], path, ["tree", "-"], ["tree", "-"], path, None))
        for e in spread([e for e in entries if e["type"] != "root"], MAX_ENTRIES):
            entry = e["path"].lstrip("/")
            commands = [["info", "--json"], ["cat"] if e["type"] == "stream" else ["ls"]]
            for command in commands:
                cases.append((command + [entry], path, [*command, path, entry],
                              [*command, win, entry], None, None))
        if any(e["path"] == "/ObjectPool" for e in entries):
            objects = [e["path"].rsplit("_", 1)[1] for e in entries
                       if e["path"].startswith("/ObjectPool/_") and e["type"] == "storage"]
            for obj in objects:
                for flags in ([], ["--pic"]):
                    cases.append((["picture", *flags, obj], path, ["picture", *flags, path, obj],
                                  ["picture", *flags, win, obj], None, "picture"))

    def compare(index):
        what, path, linux_args, windows_args, stdin, picture = cases[index]
        outputs = []
        for side, args in (("linux", linux_args), ("windows", windows_args)):
            out_file = None
            if picture:
                out_file = os.path.join(scratch, "%d-%s.out" % (index, side))
                args = args + [windows_path(out_file) if side == "windows" else out_file]
            source = open(stdin, "rb") if stdin else None
            try:
                if side == "linux":
                    r = subprocess.run([linux_olefio] + args, stdin=source, capture_output=True)
                else:
                    r = wine.run("olefio.exe", args, stdin=source)
            finally:
                if source:
                    source.close()
            produced = b""
            if out_file and os.path.exists(out_file):
                with open(out_file, "rb") as f:
                    produced = f.read()
            outputs.append((r.returncode, r.stdout, produced, r.stderr))
        (lrc, lout, lfile, lerr), (wrc, wout, wfile, werr) = outputs
        shown = "olefio %s on %s" % (" ".join(what), os.path.basename(path))
        if lrc != wrc:
            return "%s: exit status %d on Linux, %d under Wine (stderr '%s', %d bytes out)" % (
                shown, lrc, wrc, werr.decode(errors="replace").strip(), len(wout))
        if lout != wout:
            return "%s: standard output differs (%d bytes on Linux, %d under Wine)" % (
                shown, len(lout), len(wout))
        if lfile != wfile:
            return "%s: the picture differs (%d bytes on Linux, %d under Wine)" % (
                shown, len(lfile), len(wfile))
        if picture and lrc == 0 and not lfile:
            return "%s: no picture written" % shown
        return None

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        errors = [e for e in pool.map(compare, range(len(cases))) if e]
    if errors:
        fail("%d of %d runs differ:\n%s" % (len(errors), len(cases), "\n".join(errors[:20])))
    print("olefio.exe agrees with the Linux olefio on %d runs over %d files" %
          (len(cases), len(files)))


def changes(work, wine_program, programs, linux_olefio, files):
    wine = Wine(work, wine_program, programs)
    scratch = tempfile.mkdtemp(prefix="changes-", dir=work)
    # Line ends and a 0x1A byte: what a text-mode read would rewrite or stop at.
    source = os.path.join(scratch, "source.bin")
    with open(source, "wb") as f:
        f.write(b"line\r\nnext\n\x1aafter\x00" + bytes(range(256)) * 40)
    steps = [
        (["put", "FILE", "New/Data", source], None),
        (["put", "FILE", "New/Piped", "-"], source),
        (["mkdir", "FILE", "Folder/Sub"], None),
        (["mv", "FILE", "New/Data", "Folder/Sub/Moved"], None),
        (["set", "FILE", "Folder", "--clsid={00020906-0000-0000-C000-000000000046}",
          "--state=0x5", "--created=2024-05-01T12:00:00Z", "--modified=none"], None),
        (["rm", "FILE", "New"], None),
        (["rm", "FILE", "Missing/Entry"], None),
        (["put", "FILE", "Folder/Sub/Moved", "-"], source),
    ]
    errors = []
    runs = 0
    for path in files:
        name = os.path.basename(path)
        copies = {side: os.path.join(scratch, "%s-%s" % (side, name))
                  for side in ("linux", "windows")}
        for copy in copies.values():
            with open(path, "rb") as f, open(copy, "wb") as g:
                g.write(f.read())
        for args, stdin in steps:
            results = {}
            for side, copy in copies.items():
                target = copy if side == "linux" else windows_path(copy)
                source_arg = source if side == "linux" else windows_path(source)
                argv = [target if a == "FILE" else source_arg if a == source else a
                        for a in args]
                feed = open(stdin, "rb") if stdin else None
                try:
                    if side == "linux":
                        r = subprocess.run([linux_olefio] + argv, stdin=feed,
                                           capture_output=True)
                    else:
                        r = wine.run("olefio.exe", argv, stdin=feed)
                finally:
                    if feed:
                        feed.close()
                with open(copy, "rb") as f:
                    results[side] = (r.returncode, r.stdout, f.read(), r.stderr)
            runs += 1
            (lrc, lout, lbytes, _), (wrc, wout, wbytes, werr) = (results["linux"],
                                                                 results["windows"])
            shown = "olefio %s on %s" % (" ".join(a for a in args if a != "FILE"), name)
            if lrc != wrc:
                errors.append("%s: exit status %d on Linux, %d under Wine (%s)" % (
                    shown, lrc, wrc, werr.decode(errors="replace").strip()))
            elif lout != wout:
                errors.append("%s: standard output differs" % shown)
            elif lbytes != wbytes:
                errors.append("%s: the changed files differ (%d bytes on Linux, %d under Wine)"
                              % (shown, len(lbytes), len(wbytes)))
            if errors:
                break
        # The steps changed something: a refused change alone would prove nothing.
        with open(path, "rb") as f:
            if not errors and f.read() == results["linux"][2]:
                errors.append("%s: the changes left the file as it was" % name)
    # What the Windows build leaves out says so, fails, and touches nothing.
    probe = os.path.join(scratch, "probe.cfb")
    with open(files[0], "rb") as f, open(probe, "wb") as g:
        g.write(f.read())
    folder = os.path.join(scratch, "extracted")
    for args in (["extract", probe, folder], ["pack", scratch, os.path.join(scratch, "p.cfb")],
                 ["compact", probe], ["put", "--rewrite", probe, "X", source]):
        r = wine.run("olefio.exe", [windows_path(a) if a.startswith("/") else a for a in args])
        said = r.stderr.decode(errors="replace")
        if r.returncode != 1 or "not available in the Windows build" not in said:
            errors.append("olefio %s: status %d, '%s'" % (args[0], r.returncode, said.strip()))
    with open(files[0], "rb") as f, open(probe, "rb") as g:
        if f.read() != g.read():
            errors.append("a command left out of the Windows build changed its file")
    if os.path.exists(folder) or os.path.exists(os.path.join(scratch, "p.cfb")):
        errors.append("a command left out of the Windows build made a file or folder")
    if errors:
        fail("\n".join(errors))
    print("olefio.exe changes %d files in place as the Linux olefio does (%d changes)" %
          (len(files), runs))


def main(argv):
    if len(argv) == 5 and argv[1] == "wine-files":
        wine_files(*argv[2:5])
    elif len(argv) > 6 and argv[1] == "olefio":
        olefio(argv[2], argv[3], argv[4], argv[5], argv[6:])
    elif len(argv) > 8 and argv[1] == "cpp-pkgconfig":
        cpp_pkgconfig(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7], argv[8:])
    elif len(argv) > 6 and argv[1] == "cpp":
        cpp(argv[2], argv[3], argv[4], argv[5], argv[6:])
    elif len(argv) > 6 and argv[1] == "changes":
        changes(argv[2], argv[3], argv[4], argv[5], argv[6:])
    else:
        fail("usage: see the top of win64_tools.py")


if __name__ == "__main__":
    main(sys.argv)
