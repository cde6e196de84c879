"""Driver of the interop tests (CTest label interop). Every step compares canonical listings
(canon.py, scenarios.h) with the listing the scenario's definition gives, which interop_write
prints; no reader's view is taken as the truth.

    interop.py CONFIG setup                  writes every scenario with our writer, and the expected
                                             listings (fixture of the other steps)
    interop.py CONFIG wine-prefix-setup      a fresh Wine prefix shared by the run
    interop.py CONFIG wine-prefix-cleanup
    interop.py CONFIG read ORACLE SCENARIO [LAYOUT]  our file, read by ORACLE; LAYOUT is the
                                             writer's option: ours (default), compact (flags 3)
                                             or through (flags 7: compact, written through), and
                                             the same three in version 4: v4, v4compact, v4through
    interop.py CONFIG large-setup            our version 4 files past 2 GiB and with a stream past
                                             4 GiB, sparse (fixture of large)
    interop.py CONFIG large READER KIND      that file (KIND 2g or 4g; hand: one of 2.5 GiB laid
                                             out by hand) read by READER (olefile, gsf, olecf, or
                                             ours through olefio): sizes, small streams whole, the
                                             large one's marked blocks (large_check.py)
    interop.py CONFIG written WRITER SCENARIO  written by WRITER (sheetjs, wine3, wine4, gsf3, gsf4),
                                             read by us
    interop.py CONFIG cpp WRITER SCENARIO    written by us (ours) or by WRITER, read through the C++
                                             interface (interop_dump_cpp)
    interop.py CONFIG modify SCENARIO [LAYOUT]  our file modified in place by Wine (fixture of
                                             modified)
    interop.py CONFIG modified READER SCENARIO [LAYOUT]  that file read by READER
    interop.py CONFIG picture WRITER         picture extraction on the worddoc file of WRITER
    interop.py CONFIG checked WRITER SCENARIO  the checker on the file WRITER (a LAYOUT of ours,
                                             sheetjs, wine3, wine4; fullnames with ours, cased or
                                             reversed) wrote: Wine's and all of ours give no
                                             finding, SheetJS's and reversed full names only
                                             sibling order where olefile's view of the links shows
                                             it
    interop.py CONFIG freeslot READER        a hand-laid file with an unused directory entry between
                                             used ones (as Wine leaves one), read by READER
    interop.py CONFIG selfcheck READER       one byte changed in a regular and in a mini stream of
                                             our file: READER's listing must show both
    interop.py CONFIG change WRITER READER   olefio put, rm, mv, mkdir on files of WRITER (ours,
                                             sheetjs, wine3, wine4, sample), read by READER
    interop.py CONFIG quirk READER QUIRK     a producer's quirk (macroot, namelength32, storagesize)
                                             read whole by READER; olefio check gives warnings only
    interop.py CONFIG asciiorder wine|ours   an order only ASCII-folding readers miss: Wine misses an
                                             entry; olefio check warns of it, naming Wine
    interop.py CONFIG fullnames READER       names beyond ASCII from the extended writer: every one
                                             opened by name by Wine (wine), or read unit for unit
                                             as olefile reads it by SheetJS (sheetjs)
    interop.py CONFIG map WRITER [FOLDER]    olefio map of every scenario WRITER wrote (a LAYOUT of
                                             ours, an oracle), of the files Wine modified
                                             (modified), of the large files (large) or of the
                                             sample and FOLDER's .cfb files (fixtures), against
                                             the owners olefile's tables give (map_interop.py)

CONFIG is the JSON file CMake writes: the programs' paths and the work folder."""
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

# Nothing is written into the source tree.
sys.dont_write_bytecode = True
import change_interop  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# Starts a Windows program under Wine with the loader's address randomization off (see there).
WINE_RUN = os.path.join(HERE, "..", "windows", "wine_run.sh")
READERS = ["ours", "olefile", "gsf", "olecf", "sheetjs", "wine"]
# Our files in each layout the writer makes: folder and writer flags (8: version 4, through the
# extended table's writer).
LAYOUTS = {"ours": 1, "compact": 3, "through": 7, "v4": 9, "v4compact": 11, "v4through": 15}


class Failure(Exception):
    pass


def wine_environment(prefix):
    # TMPDIR: Wine makes its server's socket folder there, so it goes with the prefix.
    return dict(os.environ, WINEPREFIX=prefix, TMPDIR=prefix, WINEDEBUG="-all",
                WINEDLLOVERRIDES="mscoree,mshtml=")


def start_wine(wine, wineserver, env, log):
    """One lasting wineserver for the new prefix, and Wine's services started by wineboot with
    their output going to log. The services keep the standard output of the program that
    started them open until the server ends; a server that ended whenever no program ran
    would start them again with the next program, whose caller would wait as long."""
    with open(log, "ab") as out:
        subprocess.run([wineserver, "-p"], env=env, stdin=subprocess.DEVNULL, stdout=out,
                       stderr=out, check=True)
        # The first program also fills the new prefix.
        subprocess.run([WINE_RUN, wine, "wineboot", "--init"], env=env,
                       stdin=subprocess.DEVNULL, stdout=out, stderr=out, check=True)


def stop_wine(wineserver, env):
    """Ends the prefix's server and its programs, and removes the prefix."""
    subprocess.run([wineserver, "-k"], env=env, capture_output=True)
    subprocess.run([wineserver, "-w"], env=env, capture_output=True)
    shutil.rmtree(env["WINEPREFIX"], ignore_errors=True)


def run_windows(args, **kw):
    """A Windows program's run under Wine, its output taken through files. Programs Wine starts
    beside it (the desktop's explorer.exe for one that loads user32) inherit its standard output
    and error and outlive it by seconds: through pipes, the caller would wait for them."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err, **kw)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(args, p.returncode, out.read(), err.read())


def run(args, windows=False, **kw):
    p = run_windows(args, **kw) if windows else subprocess.run(args, capture_output=True, **kw)
    if p.returncode != 0:
        raise Failure("%s failed (%d):\n%s%s" % (" ".join(map(str, args)), p.returncode,
                                                 p.stdout.decode("latin-1")[-3000:],
                                                 p.stderr.decode("latin-1")[-3000:]))
    return p.stdout


class Interop:
    def __init__(self, config):
        with open(config) as f:
            self.c = json.load(f)
        self.work = self.c["work"]

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    # ---- Wine -------------------------------------------------------------------------------

    def wine_env(self):
        with open(self.path("wineprefix.txt")) as f:
            return wine_environment(f.read().strip())

    def wine(self, *args):
        # Wine sees the whole file system as drive Z:.
        args = [("Z:" + a) if a.startswith("/") else a for a in args]
        out = run([WINE_RUN, self.c["wine"], self.c["wine_storage"]] + args, windows=True,
                  env=self.wine_env())
        return out.replace(b"\r\n", b"\n")

    def wine_prefix_setup(self):
        os.makedirs(self.work, exist_ok=True)
        # A run stopped before its cleanup leaves its prefix named there.
        self.wine_prefix_cleanup()
        prefix = tempfile.mkdtemp(prefix="lmolefio_interop_wine_")
        with open(self.path("wineprefix.txt"), "w") as f:
            f.write(prefix + "\n")
        start_wine(self.c["wine"], self.c["wineserver"], self.wine_env(),
                   self.path("wineserver.log"))

    def wine_prefix_cleanup(self):
        if not os.path.exists(self.path("wineprefix.txt")):
            return
        stop_wine(self.c["wineserver"], self.wine_env())
        os.remove(self.path("wineprefix.txt"))

    # ---- Listings ---------------------------------------------------------------------------

    def expected(self, scenario):
        return run([self.c["interop_write"], "expect", scenario]).decode("latin-1").splitlines()

    def dump(self, reader, file, modified=False):
        if reader == "ours":
            out = run([self.c["interop_dump"], file])
        elif reader == "cpp":
            out = run([self.c["interop_dump_cpp"], file])
        elif reader == "olefile":
            out = run([self.c["python"], os.path.join(HERE, "olefile_dump.py"), file])
        elif reader == "gsf":
            out = run([self.c["python"], os.path.join(HERE, "gsf_dump.py"), file])
        elif reader == "olecf":
            out = run([self.c["python"], os.path.join(HERE, "olecf_dump.py"), file])
        elif reader == "sheetjs":
            # Wine, modifying a file, moves a changed storage's entry to the end of the
            # directory, after its children; SheetJS then builds wrong full paths for those
            # children (cfb_dump.js says more), while the file's links are right.
            order = ["--paths-in-directory-order"] if modified else []
            out = run([self.c["node"], os.path.join(HERE, "cfb_dump.js"), file] + order)
        elif reader == "wine":
            out = self.wine("dump", file)
        else:
            raise Failure("unknown reader " + reader)
        return out.decode("latin-1").splitlines()

    @staticmethod
    def as_seen_by(reader, expected):
        """The expected listing as a reader that cannot tell some entries apart shows it."""
        if reader not in ("gsf", "olecf"):
            return expected
        # gsf list shows an empty storage as a zero-length stream, and olecfexport gives every
        # entry a (for a storage, empty) StreamData.bin: an empty stream and a storage without
        # children look alike to both.
        paths = [line.split(" ")[1] for line in expected]
        parents = {p.rsplit("/", 1)[0] for p in paths if "/" in p}
        empty_stream = "0 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
        out = []
        for line, p in zip(expected, paths):
            if (line.startswith("storage ") and p not in parents) or line.endswith(" " + empty_stream):
                out.append("empty " + p)
            else:
                out.append(line)
        return out

    @staticmethod
    def compare(what, expected, actual):
        want, got = sorted(expected), sorted(actual)
        if want == got:
            return
        missing = sorted(set(want) - set(got))
        extra = sorted(set(got) - set(want))
        text = ["%s: %d lines expected, %d read" % (what, len(want), len(got))]
        text += ["  missing:    " + line for line in missing[:20]]
        text += ["  unexpected: " + line for line in extra[:20]]
        if len(missing) > 20 or len(extra) > 20:
            text.append("  (%d missing, %d unexpected in all)" % (len(missing), len(extra)))
        raise Failure("\n".join(text))

    # ---- Steps ------------------------------------------------------------------------------

    def setup(self):
        for layout, flags in LAYOUTS.items():
            os.makedirs(self.path(layout), exist_ok=True)
            for scenario in run([self.c["interop_write"], "names"]).decode().split():
                run([self.c["interop_write"], "write", scenario,
                     self.path(layout, scenario + ".cfb"), str(flags)])

    @staticmethod
    def layout_of(layout):
        if layout not in LAYOUTS:
            raise Failure("unknown layout " + layout)
        return "" if layout == "ours" else " (%s layout)" % layout

    def read(self, reader, scenario, layout="ours"):
        file = self.path(layout, scenario + ".cfb")
        self.compare("%s written by us%s, read by %s" % (scenario, self.layout_of(layout), reader),
                     self.as_seen_by(reader, self.expected(scenario)), self.dump(reader, file))

    def large_setup(self):
        os.makedirs(self.path("large"), exist_ok=True)
        for kind in ("2g", "4g"):
            run([self.c["interop_write"], "large", kind, self.path("large", kind + ".cfb")])
        run([self.c["python"], os.path.join(HERE, "large_check.py"), "make-hand",
             self.path("large", "hand.cfb")])

    def large(self, reader, kind):
        extra = [self.c["olefio"]] if reader == "ours" else []
        sys.stdout.write(run([self.c["python"], os.path.join(HERE, "large_check.py"), reader, kind,
                              self.path("large", kind + ".cfb")] + extra).decode())

    def write_with(self, writer, scenario, file):
        os.makedirs(os.path.dirname(file), exist_ok=True)
        if writer == "sheetjs":
            description = run([self.c["interop_write"], "describe", scenario])
            run([self.c["node"], os.path.join(HERE, "cfb_write.js"), file], input=description)
        elif writer in ("wine3", "wine4"):
            self.wine("write", scenario, file, writer[-1])
        elif writer in ("gsf3", "gsf4"):
            description = run([self.c["interop_write"], "describe", scenario])
            run([self.c["python"], os.path.join(HERE, "gsf_write.py"),
                 "512" if writer == "gsf3" else "4096", file], input=description)
        else:
            raise Failure("unknown writer " + writer)

    def written(self, writer, scenario):
        file = self.path(writer, scenario + ".cfb")
        self.write_with(writer, scenario, file)
        actual = self.dump("ours", file)
        if writer == "sheetjs":
            # SheetJS cfb adds a stream of its own to every file it writes.
            actual = [line for line in actual if not line.startswith("stream %01Sh33tJ5 ")]
        self.compare("%s written by %s, read by us" % (scenario, writer),
                     self.expected(scenario), actual)

    def cpp(self, writer, scenario):
        """Our file (writer ours) or one an oracle writes, read through the C++ interface."""
        if writer == "ours":
            file = self.path("ours", scenario + ".cfb")
        else:
            file = self.path("cpp-" + writer, scenario + ".cfb")
            self.write_with(writer, scenario, file)
        actual = self.dump("cpp", file)
        if writer == "sheetjs":
            actual = [line for line in actual if not line.startswith("stream %01Sh33tJ5 ")]
        self.compare("%s written by %s, read through the C++ interface" % (scenario, writer),
                     self.expected(scenario), actual)

    def modified_file(self, scenario, layout):
        folder = "modified" if layout == "ours" else "modified-" + layout
        return self.path(folder, scenario + ".cfb")

    def modify(self, scenario, layout="ours"):
        self.layout_of(layout)
        file = self.modified_file(scenario, layout)
        os.makedirs(os.path.dirname(file), exist_ok=True)
        shutil.copyfile(self.path(layout, scenario + ".cfb"), file)
        self.wine("modify", file)

    def modified(self, reader, scenario, layout="ours"):
        file = self.modified_file(scenario, layout)
        self.compare("%s written by us%s, modified by Wine, read by %s" % (
                         scenario, self.layout_of(layout), reader),
                     self.as_seen_by(reader, self.expected(scenario + "+wine")),
                     self.dump(reader, file, modified=True))

    @staticmethod
    def freeslot_image():
        """Version 3, 512-byte sectors: sector 0 the FAT, sector 1 the directory, sectors 2 to 9
        the 4096 bytes of B. Directory: 0 the root (child 2), 1 unused (all zero, the slot of an
        entry that was removed), 2 the empty stream A (right 3), 3 the stream B. The format lets
        unused entries lie anywhere in the directory."""
        data = bytes(((i * 7 + (i >> 9) * 13) ^ 101) & 0xFF for i in range(4096))
        header = bytearray(512)
        header[0:8] = bytes.fromhex("d0cf11e0a1b11ae1")
        struct.pack_into("<HHHHH", header, 0x18, 0x3E, 3, 0xFFFE, 9, 6)
        struct.pack_into("<9I", header, 0x28, 0, 1, 1, 0, 4096, 0xFFFFFFFE, 0, 0xFFFFFFFE, 0)
        struct.pack_into("<109I", header, 0x4C, 0, *([0xFFFFFFFF] * 108))
        fat = [0xFFFFFFFD, 0xFFFFFFFE] + list(range(3, 10)) + [0xFFFFFFFE]
        fat += [0xFFFFFFFF] * (128 - len(fat))

        def entry(name, kind, right, child, start, size):
            e = bytearray(128)
            n = (name + "\0").encode("utf-16le")
            e[0:len(n)] = n
            struct.pack_into("<HBBiii", e, 64, len(n), kind, 1, -1, right, child)
            struct.pack_into("<iI", e, 116, start, size)
            return bytes(e)

        directory = (entry("Root Entry", 5, -1, 2, -2, 0) + bytes(128) +
                     entry("A", 2, 3, -1, -2, 0) + entry("B", 2, -1, -1, 2, 4096))
        image = bytes(header) + struct.pack("<128I", *fat) + directory + data
        expected = ["stream A 0 " + hashlib.sha256(b"").hexdigest(),
                    "stream B 4096 " + hashlib.sha256(data).hexdigest()]
        return image, expected

    def freeslot(self, reader):
        image, expected = self.freeslot_image()
        os.makedirs(self.path("freeslot"), exist_ok=True)
        file = self.path("freeslot", reader + ".cfb")
        with open(file, "wb") as f:
            f.write(image)
        self.compare("a directory with an unused entry before used ones, read by " + reader,
                     self.as_seen_by(reader, expected), self.dump(reader, file))

    QUIRKS = ("macroot", "namelength32", "storagesize")

    @staticmethod
    def quirk_image(quirk):
        """The layout of freeslot_image with entry 1 the empty storage S (A's tree: A, right B,
        right S), and one departure that producers write: the root's name "R" with length 2 and
        no terminator (Macintosh spreadsheets and presentations), A's name length 32 though its
        terminator comes at 2 (desktop publishing), or garbage in S's size (old word
        processors)."""
        data = bytes(((i * 7 + (i >> 9) * 13) ^ 101) & 0xFF for i in range(4096))
        header = bytearray(512)
        header[0:8] = bytes.fromhex("d0cf11e0a1b11ae1")
        struct.pack_into("<HHHHH", header, 0x18, 0x3E, 3, 0xFFFE, 9, 6)
        struct.pack_into("<9I", header, 0x28, 0, 1, 1, 0, 4096, 0xFFFFFFFE, 0, 0xFFFFFFFE, 0)
        struct.pack_into("<109I", header, 0x4C, 0, *([0xFFFFFFFF] * 108))
        fat = [0xFFFFFFFD, 0xFFFFFFFE] + list(range(3, 10)) + [0xFFFFFFFE]
        fat += [0xFFFFFFFF] * (128 - len(fat))

        def entry(name, kind, right, child, start, size, length=None, high=0, terminated=True):
            e = bytearray(128)
            n = (name + ("\0" if terminated else "")).encode("utf-16le")
            e[0:len(n)] = n
            struct.pack_into("<HBBiii", e, 64, len(n) if length is None else length, kind, 1, -1,
                             right, child)
            struct.pack_into("<iII", e, 116, start, size, high)
            return bytes(e)

        if quirk == "macroot":
            root = entry("R", 5, -1, 2, -2, 0, terminated=False)
        else:
            root = entry("Root Entry", 5, -1, 2, -2, 0)
        s_size, s_high = (0x00610073, 0x12345678) if quirk == "storagesize" else (0, 0)
        a_length = 32 if quirk == "namelength32" else None
        directory = (root + entry("S", 1, -1, -1, 0, s_size, high=s_high) +
                     entry("A", 2, 3, -1, -2, 0, length=a_length) +
                     entry("B", 2, 1, -1, 2, 4096))
        image = bytes(header) + struct.pack("<128I", *fat) + directory + data
        expected = ["stream A 0 " + hashlib.sha256(b"").hexdigest(),
                    "stream B 4096 " + hashlib.sha256(data).hexdigest(), "storage S"]
        return image, expected

    def quirk(self, reader, quirk):
        """A file with a producer's quirk: READER lists it whole, and olefio check reports only
        warnings (status 0, and 1 with --strict)."""
        if quirk not in self.QUIRKS:
            raise Failure("no such quirk " + quirk)
        image, expected = self.quirk_image(quirk)
        os.makedirs(self.path("quirk"), exist_ok=True)
        file = self.path("quirk", "%s-%s.cfb" % (quirk, reader))
        with open(file, "wb") as f:
            f.write(image)
        actual = self.dump(reader, file)
        if quirk == "namelength32" and reader == "olefile":
            # olefile takes the name's units up to the stored length, the zero units past the
            # terminator included: it lists "A" followed by 14 NUL characters, with all its data.
            actual = [re.sub(r"^(\S+ [^ ]*?)(%00)+( |$)", r"\1\3", line) for line in actual]
        self.compare("%s, read by %s" % (quirk, reader), self.as_seen_by(reader, expected),
                     actual)
        if reader == "ours" and self.c["olefio"]:
            for args, status in ((["check"], 0), (["check", "--strict"], 1)):
                p = subprocess.run([self.c["olefio"]] + args + [file], capture_output=True)
                lines = p.stdout.decode("latin-1").splitlines()
                if p.returncode != status or not lines or \
                        any(not line.startswith("warning\t") for line in lines):
                    raise Failure("olefio %s on %s: status %d, expected %d, only warnings:\n%s" %
                                  (" ".join(args), quirk, p.returncode, status, "\n".join(lines)))

    def ascii_order(self, reader):
        """Siblings in the format's order that only readers folding ASCII letters alone go astray
        on: the root's tree holds U+00E9 with U+00D0 to its right (the format upper-cases U+00E9
        to U+00C9, below U+00D0). Wine must fail to open U+00D0 by name; olefio check must give
        one warning for it, naming Wine, and status 0; the older check slot nothing."""
        image, _ = self.quirk_image("none")
        image = bytearray(image)
        at = 512 + 512  # the directory sector: entries 0 to 3

        def put_name(index, units):
            e = at + 128 * index
            raw = struct.pack("<%dH" % (len(units) + 1), *(list(units) + [0]))
            image[e:e + 64] = raw + bytes(64 - len(raw))
            struct.pack_into("<H", image, e + 64, len(raw))

        def write(name, top, right):
            put_name(2, [top])  # A: the top of the root's tree, right B
            put_name(3, [right])  # B: right S
            put_name(1, [0x100])  # S: after both in either order
            file = self.path("asciiorder", "%s-%s.cfb" % (name, reader))
            with open(file, "wb") as f:
                f.write(bytes(image))
            return file

        os.makedirs(self.path("asciiorder"), exist_ok=True)
        file = write("format", 0xE9, 0xD0)
        if reader == "wine":
            # Wine neither lists nor opens what lies past the turn it takes wrongly; the same
            # names in the order that folds ASCII letters alone (U+00D0 first) it reads whole.
            lines = self.wine("dump", file).decode("latin-1").splitlines()
            listed = [line for line in lines if not line.startswith("error")]
            if len(listed) == 3:
                raise Failure("Wine read every entry of a tree it should go astray in:\n" +
                              "\n".join(lines))
            ascii_file = write("ascii", 0xD0, 0xE9)
            lines = self.wine("dump", ascii_file).decode("latin-1").splitlines()
            if len(lines) != 3 or any(line.startswith("error") for line in lines):
                raise Failure("Wine on the order that folds ASCII letters alone:\n" +
                              "\n".join(lines))
            return
        p = subprocess.run([self.c["olefio"], "check", file], capture_output=True)
        lines = p.stdout.decode("latin-1").splitlines()
        if p.returncode != 0 or len(lines) != 1 or \
                not lines[0].startswith("warning\tsibling-order-ascii\t3\t") or "Wine" not in lines[0]:
            raise Failure("olefio check: status %d:\n%s" % (p.returncode, "\n".join(lines)))
        old = run([self.c["interop_check"], file]).decode("latin-1").strip()
        if old:
            raise Failure("the older check slot reports:\n" + old)

    def selfcheck(self, reader):
        """A dumper that printed what the scenario says, whatever the file holds, would pass every
        comparison: with one byte changed in the sectors of S4097 and one in the mini sectors of
        S65, exactly those two lines must differ."""
        data = bytearray(open(self.path("ours", "boundaries.cfb"), "rb").read())
        seeds = {}
        for line in run([self.c["interop_write"], "describe", "boundaries"]).decode().splitlines():
            kind, path, size, seed, header = line.split(" ")
            seeds[path] = int(seed)
        for path, align in (("S4097", 512), ("S65", 64)):
            # Its first 64 bytes (patternByte of scenarios.h) at the start of a sector or mini
            # sector; the pattern of another seed can hold them at other offsets.
            head = bytes(((i * 7 + (i >> 9) * 13 + (i >> 17)) ^ (seeds[path] * 101)) & 0xFF
                         for i in range(64))
            places = [at for at in range(0, len(data) - 63, align) if data[at:at + 64] == head]
            if len(places) != 1:
                raise Failure("the bytes of %s are at %d places of the file" % (path, len(places)))
            data[places[0] + 10] ^= 0x5A
        os.makedirs(self.path("selfcheck"), exist_ok=True)
        file = self.path("selfcheck", "boundaries-%s.cfb" % reader)
        with open(file, "wb") as f:
            f.write(data)
        expected = self.as_seen_by(reader, self.expected("boundaries"))
        actual = self.dump(reader, file)
        changed = sorted(set(expected) - set(actual))
        if [line.split(" ")[1] for line in changed] != ["S4097", "S65"] or len(actual) != len(expected):
            raise Failure("%s: expected the lines of S4097 and S65 to differ, got:\n%s" %
                          (reader, "\n".join(sorted(set(expected) ^ set(actual)))))

    def fullnames(self, reader):
        """Names beyond ASCII written through the extended interface. Wine (reader "wine"), which
        opens every entry by name (a descent of the sibling tree) and lists a storage by the same
        order, finds each one. The same entries with their siblings in descending order must make
        Wine miss some, or the check could not tell. Small letters beyond ASCII are only reported:
        the format (as Windows does) upper-cases them, Wine folds ASCII letters only, so Wine
        misses some of ours there. SheetJS (reader "sheetjs"), which walks no tree, must read
        every name of ours as olefile does."""
        os.makedirs(self.path("fullnames"), exist_ok=True)
        if reader == "sheetjs":
            file = self.path("fullnames", "ours-sheetjs.cfb")
            count = int(run([self.c["interop_fullnames"], "ours", file]).decode())
            import olefile
            with olefile.OleFileIO(file) as ole:
                want = sorted(e.name.encode("utf-16-be", "surrogatepass").hex()
                              for e in ole.direntries if e is not None)
            got = run([self.c["node"], os.path.join(HERE, "cfb_names.js"), file]).decode().split()
            if got != want:
                raise Failure("SheetJS on our full names: %s\nolefile: %s" % (got, want))
            sys.stdout.write("ours: %d entries, SheetJS reads every name as olefile\n" % count)
            return
        if reader != "wine":
            raise Failure("fullnames: no such reader %s" % reader)
        for kind in ("ours", "reversed", "cased"):
            file = self.path("fullnames", kind + ".cfb")
            count = int(run([self.c["interop_fullnames"], kind, file]).decode())
            lines = self.wine("dump", file).decode("latin-1").splitlines()
            errors = [line for line in lines if line.startswith("error")]
            if kind == "ours" and (errors or len(lines) != count):
                raise Failure("Wine on our full names: %d lines for %d entries:\n%s" %
                              (len(lines), count, "\n".join(lines)))
            if kind == "reversed" and not errors and len(lines) == count:
                raise Failure("Wine found every entry of a tree in descending order:\n" +
                              "\n".join(lines))
            sys.stdout.write("%s: %d entries, Wine lists %d lines, %d not opened by name\n" %
                             (kind, count, len(lines), len(errors)))

    @staticmethod
    def misordered(file):
        """Entries that lie on the wrong side of an ancestor in their storage's sibling tree, by the
        format's order (fewer UTF-16 units first, then unit by unit upper-cased), read from the
        links as olefile gives them."""
        import olefile
        sys.setrecursionlimit(200000)  # olefile builds its trees recursively; long sibling chains
        with olefile.OleFileIO(file) as ole:
            entries = ole.direntries

        def upper(u):
            # Simple upper-casing of one unit: a mapping to one code point of the BMP, or itself.
            mapped = chr(u).upper()
            return ord(mapped) if len(mapped) == 1 and ord(mapped) < 0x10000 else u

        def key(i):
            raw = entries[i].name.encode("utf-16-le", "surrogatepass")
            units = struct.unpack("<%dH" % (len(raw) // 2), raw)
            return (len(units), [upper(u) for u in units])

        none = 0xFFFFFFFF
        bad = set()
        storages = [0] + [i for i, e in enumerate(entries) if e is not None and e.entry_type == 1]
        for storage in storages:
            todo = [(entries[storage].sid_child, None, None)]
            seen = set()
            while todo:
                i, low, high = todo.pop()
                if i == none or i in seen or i >= len(entries) or entries[i] is None:
                    continue
                seen.add(i)
                if (low is not None and key(i) <= key(low)) or (high is not None and key(i) >= key(high)):
                    bad.add(i)
                todo.append((entries[i].sid_left, low, i))
                todo.append((entries[i].sid_right, i, high))
        return bad

    def checked(self, writer, scenario):
        if writer in LAYOUTS:
            file = self.path(writer, scenario + ".cfb")
        elif writer == "fullnames":
            # Names beyond ASCII through our full-name writer (interop_fullnames): in the
            # format's order (ours, cased) and with every tree in descending order (reversed).
            os.makedirs(self.path("checked-fullnames"), exist_ok=True)
            file = self.path("checked-fullnames", scenario + ".cfb")
            run([self.c["interop_fullnames"], scenario, file])
        else:
            file = self.path("checked-" + writer, scenario + ".cfb")
            self.write_with(writer, scenario, file)
        p = subprocess.run([self.c["interop_check"], file], capture_output=True)
        if p.returncode not in (0, 1):
            raise Failure("interop_check %s failed (%d): %s" % (file, p.returncode,
                                                                p.stderr.decode("latin-1")))
        lines = p.stdout.decode("latin-1").splitlines()
        order = "16"  # OLECHECK_SIBLING_ORDER
        expected = self.misordered(file) if writer in ("sheetjs", "fullnames") else set()
        if writer == "fullnames" and bool(expected) != (scenario == "reversed"):
            raise Failure("%s full names: olefile's view shows entries %s out of order" %
                          (scenario, sorted(expected)))
        flagged = {int(line.split(" ")[1]) for line in lines if line.split(" ")[0] == order}
        others = [line for line in lines if line.split(" ")[0] != order]
        if others or flagged != expected:
            raise Failure("%s written by %s: expected sibling order findings on entries %s and no "
                          "other, got:\n%s" % (scenario, writer, sorted(expected), "\n".join(lines)))
        # SheetJS compares names of one length case-sensitively: "names" holds such pairs, whose
        # order then breaks the format's, and the checker must say so.
        if writer == "sheetjs" and scenario == "names" and not flagged:
            raise Failure("names written by sheetjs: no sibling order finding")

    def map(self, writer, folder=None):
        scenarios = run([self.c["interop_write"], "names"]).decode().split()
        if writer in LAYOUTS:
            files = [self.path(writer, s + ".cfb") for s in scenarios]
        elif writer == "modified":
            files = [self.modified_file(s, layout) for s in scenarios
                     for layout in ("ours", "compact", "through")]
        elif writer == "large":
            files = [self.path("large", kind + ".cfb") for kind in ("2g", "4g", "hand")]
        elif writer == "fixtures":
            files = [self.c["sample"]] + sorted(os.path.join(folder, name)
                                                for name in os.listdir(folder))
        else:
            files = [self.path("map-" + writer, s + ".cfb") for s in scenarios]
            for s, file in zip(scenarios, files):
                self.write_with(writer, s, file)
        sys.stdout.write(run([self.c["python"], os.path.join(HERE, "map_interop.py"),
                              self.c["olefio"]] + files).decode())

    def picture(self, writer):
        if writer == "ours":
            file = self.path("ours", "worddoc.cfb")
        else:
            file = self.path("picture-" + writer, "worddoc.cfb")
            self.write_with(writer, "worddoc", file)
        sys.stdout.write(run([self.c["interop_picture"], file, file + ".picture"]).decode())


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    t = Interop(sys.argv[1])
    step, args = sys.argv[2], sys.argv[3:]
    steps = {
        "setup": t.setup,
        "wine-prefix-setup": t.wine_prefix_setup,
        "wine-prefix-cleanup": t.wine_prefix_cleanup,
        "read": t.read,
        "written": t.written,
        "cpp": t.cpp,
        "modify": t.modify,
        "modified": t.modified,
        "picture": t.picture,
        "map": t.map,
        "checked": t.checked,
        "selfcheck": t.selfcheck,
        "freeslot": t.freeslot,
        "fullnames": t.fullnames,
        "quirk": t.quirk,
        "asciiorder": t.ascii_order,
        "large-setup": t.large_setup,
        "large": t.large,
        "change": lambda writer, reader: change_interop.run_change(t, Failure, run, writer, reader),
    }
    if step not in steps:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        steps[step](*args)
    except Failure as e:
        print(e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
