#!/usr/bin/env python3
"""Files of Wine and olefio.exe under Wine's 64-bit loader, against the Linux build.

    win64_tools.py wine-files WORK WINE PROGRAMS
        Wine's structured storage (PROGRAMS/wine_storage.exe) writes every scenario as a
        version 3 and a version 4 file into WORK/wine.
    win64_tools.py olefio WORK WINE PROGRAMS LINUX_OLEFIO FILE|DIR...
        PROGRAMS/olefio.exe and the Linux olefio run the same commands on every FILE (and every
        .cfb file in DIR): the whole
        file's listings, findings, sector maps (and their picture) and property sets, every
        stream's bytes and every entry's metadata (a spread of them in a file of many entries),
        the file on standard input, the picture of an embedded object, what recover finds and
        salvages, and diff of each file against the next. Standard output and the files written
        must agree byte for byte, and so must the exit status.

    win64_tools.py changes WORK WINE PROGRAMS LINUX_OLEFIO FILE...
        The same changes in place (put from a file and from standard input, mkdir, mv, set, rm,
        props set, rm and --scrub, and refused ones) made by both to copies of every FILE, one
        after the other, then the same by the verified rewrite followed by compact, compact
        --v4 and --v3: the exit status, standard output and the changed file's bytes must
        agree after each, and no temporary file may be left beside it.

    win64_tools.py folders WORK WINE PROGRAMS LINUX_OLEFIO FILE|DIR...
        extract and pack (full names and --8bit) of every FILE (every .cfb, .doc and .xls file
        in DIR) and of a file of awkward names, by both: the same trees of Windows file names
        (the Linux olefio with --portable), packed by either from either into one file, which
        holds what the original holds (olefio diff), as the POSIX spelling's folder packs. And
        extract into a folder holding links: nothing written through them.

    win64_tools.py unicode WORK WINE PROGRAMS LINUX_OLEFIO SAMPLE
        A copy of SAMPLE in a folder, a source file and output named in Cyrillic, Greek, CJK
        and beyond the Basic Multilingual Plane, read, changed in place, extracted and packed
        by both: the same statuses, output and files.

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
import shutil
import subprocess
import sys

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
        # TMPDIR as the driver sets it: where Wine finds its server.
        self.env = dict(os.environ, WINEPREFIX=prefix, TMPDIR=prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")

    def run(self, program, args, stdin=None):
        return subprocess.run([WINE_RUN, self.wine, os.path.join(self.programs, program)] + args,
                              cwd=self.programs, env=self.env, stdin=stdin,
                              capture_output=True, timeout=120)


def fresh_folder(work, tag):
    """WORK/TAG, emptied: a passing run removes it, a failing one leaves it to be looked at."""
    folder = os.path.join(work, tag)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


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
                           if f.endswith((".cfb", ".doc", ".xls")))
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
    scratch = fresh_folder(work, "olefio")
    # (arguments, files the operands FILE and FILE2 name, file on standard input, output
    # expected). Operands OUT/NAME name a place in a folder of the case's own, one per side.
    cases = []
    for path in files:
        # A file the library refuses to open gets the commands that take the whole file.
        listing = subprocess.run([linux_olefio, "tree", "--json", path], capture_output=True)
        entries = json.loads(listing.stdout) if listing.returncode == 0 else []
        for command in (["tree"], ["tree", "--json"], ["tree", "--8bit"], ["ls"],
                        ["ls", "--json"], ["info"], ["info", "--json"], ["check"],
                        ["check", "--json"], ["map"], ["map", "--mini"], ["map", "--json"],
                        ["props"], ["props", "--json"]):
            cases.append(([*command, "FILE"], [path], None, False))
        cases.append((["tree", "-"], [path], path, False))
        cases.append((["map", "--svg", "OUT/map.svg", "FILE"], [path], None, True))
        cases.append((["recover", "FILE", "OUT/items"], [path], None, True))
        cases.append((["recover", "--salvage", "OUT/salvaged.cfb", "FILE"], [path], None, True))
        for e in spread([e for e in entries if e["type"] != "root"], MAX_ENTRIES):
            entry = e["path"].lstrip("/")
            commands = [["info", "--json"], ["cat"] if e["type"] == "stream" else ["ls"]]
            for command in commands:
                cases.append(([command[0], "FILE", *command[1:], entry], [path], None, False))
        if any(e["path"] == "/ObjectPool" for e in entries):
            objects = [e["path"].rsplit("_", 1)[1] for e in entries
                       if e["path"].startswith("/ObjectPool/_") and e["type"] == "storage"]
            for obj in objects:
                for flags in ([], ["--pic"]):
                    cases.append((["picture", *flags, "FILE", obj, "OUT/picture"], [path], None,
                                  True))
    # Each file against the next, and against itself.
    for first, second in zip(files, files[1:] + files[:1]):
        for flags in ([], ["--json"]):
            cases.append((["diff", *flags, "FILE", "FILE2"], [first, second], None, False))
    cases.append((["diff", "FILE", "FILE2"], [files[0], files[0]], None, False))
    # Every command's help, as the tool's own help lists them, and usage errors.
    usage = subprocess.run([linux_olefio, "--help"], capture_output=True).stdout.decode()
    listed = usage.partition("\ncommands:\n")[2].partition("\n\n")[0].splitlines()
    commands = sorted({line.split()[0] for line in listed if line.startswith("  ")})
    if len(commands) < 10:
        fail("olefio --help lists no commands:\n" + usage)
    cases += [(["--help"], [], None, False), (["nosuch"], [], None, False),
              (["tree"], [], None, False), (["put", "FILE"], [files[0]], None, False)]
    cases += [([command, "--help"], [], None, False) for command in commands]

    def compare(index):
        args, inputs, stdin, output = cases[index]
        results = []
        for side in ("linux", "windows"):
            out = os.path.join(scratch, "%d-%s" % (index, side))
            os.makedirs(out)
            named = dict(zip(("FILE", "FILE2"), inputs))
            if side == "windows":
                named = {k: windows_path(v) for k, v in named.items()}
                at = windows_path(out)
            else:
                at = out
            argv = [named.get(a, at + a[3:] if a.startswith("OUT/") else a) for a in args]
            source = open(stdin, "rb") if stdin else None
            try:
                if side == "linux":
                    r = subprocess.run([linux_olefio] + argv, stdin=source, capture_output=True)
                else:
                    r = wine.run("olefio.exe", argv, stdin=source)
            finally:
                if source:
                    source.close()
            # recover's list and the map's picture name FILE as it was given.
            produced = {name: data.replace(named["FILE"].encode(), b"FILE") if data else data
                        for name, data in folder_tree(out).items()} if inputs else {}
            results.append((r.returncode, r.stdout, produced, r.stderr))
        (lrc, lout, lfiles, lerr), (wrc, wout, wfiles, werr) = results
        shown = "olefio %s on %s" % (" ".join(a for a in args if a not in ("FILE", "FILE2")),
                                     " and ".join(os.path.basename(f) for f in inputs) or "-")
        if lrc != wrc:
            return "%s: exit status %d on Linux, %d under Wine (stderr '%s', %d bytes out)" % (
                shown, lrc, wrc, werr.decode(errors="replace").strip(), len(wout))
        if lout != wout:
            return "%s: standard output differs (%d bytes on Linux, %d under Wine)" % (
                shown, len(lout), len(wout))
        difference = tree_difference(lfiles, wfiles)
        if difference:
            return "%s: the files written differ: %s" % (shown, difference)
        if output and lrc == 0 and not lfiles:
            return "%s: nothing written" % shown
        return None

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        errors = [e for e in pool.map(compare, range(len(cases))) if e]
    if errors:
        fail("%d of %d runs differ:\n%s" % (len(errors), len(cases), "\n".join(errors[:20])))
    shutil.rmtree(scratch)
    print("olefio.exe agrees with the Linux olefio on %d runs over %d files" %
          (len(cases), len(files)))


def folder_tree(top):
    """Every file and folder under top: relative path -> bytes (None for a folder)."""
    tree = {}
    for folder, dirs, files in os.walk(top):
        for d in dirs:
            tree[os.path.relpath(os.path.join(folder, d), top)] = None
        for f in files:
            with open(os.path.join(folder, f), "rb") as g:
                tree[os.path.relpath(os.path.join(folder, f), top)] = g.read()
    return tree


def tree_difference(a, b):
    if a.keys() != b.keys():
        return "names differ: only on Linux %s, only under Wine %s" % (
            sorted(a.keys() - b.keys())[:5], sorted(b.keys() - a.keys())[:5])
    for name in sorted(a):
        if a[name] != b[name]:
            return "%s differs" % name
    return None


# Names no Windows file name may be: what Windows forbids in any file name, stated on its own.
WINDOWS_DEVICES = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"} | {
    "%s%s" % (d, n) for d in ("COM", "LPT") for n in list("0123456789") + ["\u00b9", "\u00b2",
                                                                            "\u00b3"]}


def windows_refuses(name):
    if any(c in name for c in '\\/:*?"<>|') or any(ord(c) < 0x20 for c in name):
        return "a forbidden character"
    if name.endswith((".", " ")):
        return "a final dot or space"
    if name.split(".")[0].rstrip(" ").upper() in WINDOWS_DEVICES:
        return "a device name"
    return None


# Entries whose names need the file-name spelling's care, each as the POSIX spelling of
# olefio's paths writes it (\xNN, \uNNNN): every character Windows forbids, control units,
# device names with and without an extension, final dots and spaces, '%', names beyond ASCII.
AWKWARD_NAMES = (["a%sb" % c for c in ':*?"<>|'] + ["a\\x2Fb", "a\\x5Cb", "100%", "%41"] +
                 ["\\x%02X" % u for u in range(1, 0x20)] + ["\\x7Fdel", "\\x85next"] +
                 ["CON", "prn", "Aux", "NUL", "COM1", "com9", "LPT1", "lpt9", "COM\u00b9",
                  "CON.txt", "nul.tar.gz", "AUX .x", "CONIN$", "conout$", "CONSOLE", "COM10"] +
                 ["end.", "end ", "...", "a. ", "\\x2E", "\\x2E\\x2E", " lead"] +
                 ["\u041e\u0442\u0447\u0451\u0442", "\u03a3\u03c7\u03ad\u03b4\u03b9\u03bf",
                  "\u5831\u544a", "\U0001f600", "\\uD800x"])


def awkward_file(linux_olefio, scratch):
    """A compound file of AWKWARD_NAMES, as streams at the root and inside storages of such
    names, packed by the Linux olefio from a folder of the POSIX spelling."""
    source = os.path.join(scratch, "awkward-source")
    os.makedirs(source)
    for i, name in enumerate(AWKWARD_NAMES):
        with open(os.path.join(source, name), "wb") as f:
            f.write(("stream %d %s" % (i, name)).encode())
    for storage in ("PRN.d", "com1.dir", "x.", "\u041f\u0430\u043f\u043a\u0430"):
        os.makedirs(os.path.join(source, storage, "LPT1.txt"))
        with open(os.path.join(source, storage, "LPT1.txt", "a:b"), "wb") as f:
            f.write(storage.encode())
    path = os.path.join(scratch, "awkward.cfb")
    r = subprocess.run([linux_olefio, "pack", source, path], capture_output=True)
    if r.returncode != 0:
        fail("olefio pack of the awkward names failed: " + r.stderr.decode(errors="replace"))
    return path


def links(windows, sample, scratch):
    """extract into a folder whose names the file holds are links already: refused there, the
    rest extracted, nothing written through them; pack refuses a link to a folder (Wine shows a
    link to a file as the file itself, so that case is Windows' own)."""
    errors = []
    base = os.path.join(scratch, "links")
    target, elsewhere = os.path.join(base, "out"), os.path.join(base, "elsewhere")
    victim = os.path.join(base, "victim")
    os.makedirs(target)
    os.makedirs(elsewhere)
    with open(victim, "wb") as f:
        f.write(b"untouched")
    os.symlink(victim, os.path.join(target, "WordDocument"))
    os.symlink(elsewhere, os.path.join(target, "ObjectPool"))
    r = windows(["extract", sample, target])
    said = r.stderr.decode(errors="replace")
    if r.returncode != 1 or "/WordDocument: cannot create file" not in said or \
            "/ObjectPool: cannot create folder" not in said:
        errors.append("extract into links: status %d, '%s'" % (r.returncode, said.strip()))
    with open(victim, "rb") as f:
        if f.read() != b"untouched" or os.listdir(elsewhere):
            errors.append("extract wrote through a link")
    if not os.path.isfile(os.path.join(target, "1Table")):
        errors.append("extract into links left out what it could write")
    source = os.path.join(base, "source")
    os.makedirs(source)
    os.symlink(elsewhere, os.path.join(source, "folder"))
    r = windows(["pack", source, os.path.join(base, "packed.cfb")])
    if r.returncode != 1 or "neither a regular file nor a folder" not in r.stderr.decode():
        errors.append("pack of a link to a folder: status %d, '%s'" % (
            r.returncode, r.stderr.decode(errors="replace").strip()))
    return errors


def folders(work, wine_program, programs, linux_olefio, operands):
    """extract and pack by olefio.exe against the Linux olefio's with --portable."""
    wine = Wine(work, wine_program, programs)
    scratch = fresh_folder(work, "folders")
    files = expand(operands) + [awkward_file(linux_olefio, scratch)]

    def linux(args):
        return subprocess.run([linux_olefio] + args, capture_output=True)

    def windows(args):
        return wine.run("olefio.exe", [windows_path(a) if a.startswith("/") else a for a in args])

    def one(job):
        index, path, bits = job
        name = "%s%s" % (os.path.basename(path), " --8bit" if bits else "")
        flag = ["--8bit"] if bits else []
        at = os.path.join(scratch, str(index))
        os.makedirs(at)
        lin, win = os.path.join(at, "linux"), os.path.join(at, "windows")
        # The same tree from both, or the same refusal.
        rl = linux(["extract", "--portable"] + flag + [path, lin])
        rw = windows(["extract"] + flag + [path, win])
        if rl.returncode != rw.returncode:
            return "extract %s: status %d on Linux, %d under Wine (%s)" % (
                name, rl.returncode, rw.returncode, rw.stderr.decode(errors="replace").strip())
        if os.path.isdir(lin) or os.path.isdir(win):
            tree = folder_tree(win)
            difference = tree_difference(folder_tree(lin), tree)
            if difference:
                return "extract %s: the trees differ: %s" % (name, difference)
            for entry in tree:
                refused = windows_refuses(os.path.basename(entry))
                if refused:
                    return "extract %s: %s is no Windows file name (%s)" % (name, entry, refused)
        if rl.returncode != 0:
            return None
        # Packed again by each, and each the other's folder: one file, byte for byte.
        # Or the same refusal by both (siblings the format takes for one name).
        packed = {}
        statuses = {}
        for side, run in (("linux", linux), ("windows", windows)):
            for source in (lin, win):
                out = os.path.join(at, "%s-%s.cfb" % (side, os.path.basename(source)))
                # A full-name folder's manifest says how its names are spelled; the 8-bit view
                # has no manifest.
                spelling = ["--portable"] if side == "linux" and bits else []
                r = run(["pack"] + spelling + flag + [source, out])
                statuses[(side, os.path.basename(source))] = r.returncode
                if r.returncode == 0:
                    with open(out, "rb") as f:
                        packed[(side, os.path.basename(source))] = f.read()
        if len(set(statuses.values())) != 1:
            return "pack %s: the statuses differ: %s" % (name, statuses)
        if not packed:
            return None
        if len(set(packed.values())) != 1:
            return "pack %s: the files differ: %s" % (
                name, sorted(k for k in packed if packed[k] != packed[("linux", "linux")]))
        out = os.path.join(at, "linux-linux.cfb")
        if not bits:
            # What it holds reads as the original does, entry for entry.
            same = linux(["diff", path, out])
            if same.returncode != 0:
                return "pack %s: not what the original holds:\n%s" % (
                    name, same.stdout.decode(errors="replace")[:1500])
            # And the tool's own spelling on Linux packs into the same file.
            legacy = os.path.join(at, "legacy")
            again = os.path.join(at, "legacy.cfb")
            if (linux(["extract", path, legacy]).returncode != 0 or
                    linux(["pack", legacy, again]).returncode != 0):
                return "extract and pack %s on Linux without --portable failed" % name
            with open(again, "rb") as f:
                if f.read() != packed[("linux", "linux")]:
                    return "pack %s: the folder of the POSIX spelling packs otherwise" % name
        return None

    jobs = [(i, path, bits) for i, (path, bits) in
            enumerate((p, b) for p in files for b in (False, True))]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        errors = [e for e in pool.map(one, jobs) if e]
    errors += links(windows, files[0], scratch)
    if errors:
        fail("%d of %d round trips differ:\n%s" % (len(errors), len(jobs), "\n".join(errors[:20])))
    shutil.rmtree(scratch)
    print("olefio.exe extracts and packs %d files (full names and 8-bit) as the Linux olefio "
          "does with --portable" % len(files))


def unicode_paths(work, wine_program, programs, linux_olefio, sample):
    """olefio.exe on files and folders named in Cyrillic, Greek, CJK and beyond the Basic
    Multilingual Plane (read, changed in place and by the rewrite, a picture written, extracted
    and packed): each command's status and output, and the files it leaves, as the Linux
    olefio's."""
    wine = Wine(work, wine_program, programs)
    base = fresh_folder(work, "unicode")
    folder = "\u041f\u0443\u0442\u0438 \u0394\u03c1\u03cc\u03bc\u03bf\u03b9 \u8def\u5f84 \U0001f600"
    names = {"FILE": "\u041e\u0442\u0447\u0451\u0442 \u03a3\u03c7\u03ad\u03b4\u03b9\u03bf \u5831\u544a \U0001f600.doc",
             "SRC": "\u0434\u0430\u043d\u043d\u044b\u0435 \u6570\u636e \U00010437.bin",
             "DIR": "\u0438\u0437\u0432\u043b\u0435\u0447\u0435\u043d\u043e \u62bd\u51fa",
             "OUT": "\u0443\u043f\u0430\u043a\u043e\u0432\u0430\u043d\u043e \U0001f4e6.cfb",
             "PIC": "\u0440\u0438\u0441\u0443\u043d\u043e\u043a \u56fe \U0001f5bc.wmf"}
    roots = {}
    for side in ("linux", "windows"):
        roots[side] = os.path.join(base, side, folder)
        os.makedirs(roots[side])
        with open(sample, "rb") as f, open(os.path.join(roots[side], names["FILE"]), "wb") as g:
            g.write(f.read())
        with open(os.path.join(roots[side], names["SRC"]), "wb") as g:
            g.write(b"\xff\x00bytes of a file named beyond ASCII\r\n")
    steps = [["tree", "FILE"], ["info", "FILE"], ["cat", "FILE", "WordDocument"],
             ["check", "FILE"], ["ls", "--json", "FILE", "ObjectPool"],
             ["put", "FILE", "New/\u0414\u0430\u043d\u043d\u044b\u0435", "SRC"],
             ["mkdir", "FILE", "\u0414\u043e\u0431\u0430\u0432\u043b\u0435\u043d\u043e"],
             ["rm", "FILE", "1Table"], ["tree", "FILE"], ["picture", "FILE", "1", "PIC"],
             ["put", "--rewrite", "FILE", "Again", "SRC"], ["compact", "FILE"],
             ["extract", "FILE", "DIR"], ["pack", "DIR", "OUT"], ["tree", "OUT"],
             ["diff", "FILE", "OUT"]]
    errors = []
    for step in steps:
        results = {}
        for side, root in roots.items():
            args = [os.path.join(root, names[a]) if a in names else a for a in step]
            if side == "linux":
                if step[0] == "extract":
                    args.insert(1, "--portable")
                results[side] = subprocess.run([linux_olefio] + args, capture_output=True)
            else:
                results[side] = wine.run("olefio.exe", [windows_path(a) if a.startswith("/")
                                                        else a for a in args])
        shown = "olefio " + " ".join(step)
        lr, wr = results["linux"], results["windows"]
        if lr.returncode != 0 and step[0] != "diff":
            errors.append("%s on Linux: status %d (%s)" % (shown, lr.returncode,
                                                           lr.stderr.decode(errors="replace")))
        elif (lr.returncode, lr.stdout) != (wr.returncode, wr.stdout):
            errors.append("%s: status %d and %d bytes on Linux, %d and %d bytes under Wine (%s)" % (
                shown, lr.returncode, len(lr.stdout), wr.returncode, len(wr.stdout),
                wr.stderr.decode(errors="replace").strip()))
        else:
            difference = tree_difference(folder_tree(os.path.join(base, "linux")),
                                         folder_tree(os.path.join(base, "windows")))
            if difference:
                errors.append("%s: the files left differ: %s" % (shown, difference))
        if errors:
            break
    if errors:
        fail("\n".join(errors))
    shutil.rmtree(base)
    print("olefio.exe opens, changes, extracts and packs files named beyond ASCII as the Linux "
          "olefio does (%d commands)" % len(steps))


def changes(work, wine_program, programs, linux_olefio, files):
    wine = Wine(work, wine_program, programs)
    scratch = fresh_folder(work, "changes")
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
        # The property sets, made where missing; values beyond ASCII through the arguments (as
        # a UTF-16 string, and refused where an 8-bit one cannot hold them).
        (["props", "set", "FILE", "title", "\u041e\u0442\u0447\u0451\u0442 \u03a3 \u5831 "
          "\U0001f600"], None),
        (["props", "set", "--wide", "FILE", "subject", "\u041e\u0442\u0447\u0451\u0442 "
          "\u03a3 \u5831 \U0001f600"], None),
        (["props", "set", "FILE", "author", "someone"], None),
        (["props", "set", "FILE", "create_time", "2024-05-01T12:00:00Z"], None),
        (["props", "set", "FILE", "Reviewer", "somebody else"], None),
        (["props", "rm", "FILE", "Reviewer"], None),
        (["props", "rm", "FILE", "Missing"], None),
        (["props", "--scrub", "FILE"], None),
    ]
    # The same changes by the verified rewrite, then the file compacted and converted to
    # version 4 and back.
    rewritten = [([args[0], "--rewrite"] + args[1:], stdin) for args, stdin in steps]
    rewritten += [(["compact", "FILE"], None), (["compact", "--v4", "FILE"], None),
                  (["compact", "--v3", "FILE"], None)]
    errors = []
    runs = 0
    for path, engine, series in [(p, e, t) for p in files
                                 for e, t in (("", steps), ("rewrite-", rewritten))]:
        name = os.path.basename(path)
        copies = {side: os.path.join(scratch, "%s%s-%s" % (engine, side, name))
                  for side in ("linux", "windows")}
        for copy in copies.values():
            with open(path, "rb") as f, open(copy, "wb") as g:
                g.write(f.read())
        for args, stdin in series:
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
            left = [f for f in os.listdir(scratch) if ".lmolefio." in f]
            if left:
                errors.append("%s: left %s beside the file" % (shown, left))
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
    if errors:
        fail("\n".join(errors))
    shutil.rmtree(scratch)
    print("olefio.exe changes %d files in place and by the rewrite as the Linux olefio does "
          "(%d changes)" % (len(files), runs))


def main(argv):
    if len(argv) == 5 and argv[1] == "wine-files":
        wine_files(*argv[2:5])
    elif len(argv) > 6 and argv[1] == "olefio":
        olefio(argv[2], argv[3], argv[4], argv[5], argv[6:])
    elif len(argv) > 8 and argv[1] == "cpp-pkgconfig":
        cpp_pkgconfig(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7], argv[8:])
    elif len(argv) > 6 and argv[1] == "cpp":
        cpp(argv[2], argv[3], argv[4], argv[5], argv[6:])
    elif len(argv) == 7 and argv[1] == "unicode":
        unicode_paths(*argv[2:7])
    elif len(argv) > 6 and argv[1] == "folders":
        folders(argv[2], argv[3], argv[4], argv[5], argv[6:])
    elif len(argv) > 6 and argv[1] == "changes":
        changes(argv[2], argv[3], argv[4], argv[5], argv[6:])
    else:
        fail("usage: see the top of win64_tools.py")


if __name__ == "__main__":
    main(sys.argv)
