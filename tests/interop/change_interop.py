"""olefio put, rm, mv and mkdir on files written by us, SheetJS, Wine (version 3 and 4) and on the
sample document; after each change READER must list the original plus the change, nothing else
moved (the same entries, bytes, and with olefile the same class ids, state bits and times).

    interop.py CONFIG change WRITER READER

The expected listing is the original as our reader lists it, changed as the command says; the
original as READER lists it must equal that same listing unchanged, so each reader is compared
with itself."""
import hashlib
import os
import shutil
import subprocess

import canon

HERE = os.path.dirname(os.path.abspath(__file__))
NEW_DATA = bytes((i * 37 + 11) & 0xFF for i in range(5000))
SMALL_DATA = b"small data from standard input"


def parent_paths(path):
    parts = path.split("/")
    return ["/".join(parts[:i]) for i in range(1, len(parts))]


def put(path, data):
    def apply(lines):
        out = [l for l in lines if l.split(" ")[1] != path]
        have = {l.split(" ")[1] for l in out}
        out += ["storage " + p for p in parent_paths(path) if p not in have]
        out.append("stream %s %d %s" % (path, len(data), hashlib.sha256(data).hexdigest()))
        return out
    return apply


def mkdir(path):
    def apply(lines):
        have = {l.split(" ")[1] for l in lines}
        return lines + ["storage " + p for p in parent_paths(path) + [path] if p not in have]
    return apply


def under(p, top):
    return p == top or p.startswith(top + "/")


def rm(*paths):
    def apply(lines):
        return [l for l in lines if not any(under(l.split(" ")[1], top) for top in paths)]
    return apply


def mv(old, new):
    def apply(lines):
        out = []
        for l in lines:
            fields = l.split(" ")
            if under(fields[1], old):
                fields[1] = new + fields[1][len(old):]
            out.append(" ".join(fields))
        return out
    return apply


def meta_put(path):
    """New streams and storages carry no class id, state bits or times."""
    def apply(lines):
        have = {l.split(" ")[1] for l in lines}
        return lines + ["meta %s - 0 0 0" % p for p in parent_paths(path) + [path] if p not in have]
    return apply


# (name, olefio arguments after FILE, change of the listing, change of the metadata listing,
#  standard input). A change of None: refused, the file left byte for byte.
WORDDOC = [
    ("put-new", ["put", "/New", "@NEW"], put("New", NEW_DATA), meta_put("New"), None),
    ("put-replace", ["put", "/1Table", "@NEW"], put("1Table", NEW_DATA), None, None),
    ("put-nested", ["put", "/ObjectPool/_789/Deep/X", "@NEW"],
     put("ObjectPool/_789/Deep/X", NEW_DATA), meta_put("ObjectPool/_789/Deep/X"), None),
    ("put-stdin", ["put", "/WordDocument", "-"], put("WordDocument", SMALL_DATA), None,
     SMALL_DATA),
    ("rm-stream", ["rm", "/1Table"], rm("1Table"), rm("1Table"), None),
    ("rm-storage", ["rm", "/ObjectPool/_123"], rm("ObjectPool/_123"), rm("ObjectPool/_123"), None),
    ("rm-several", ["rm", "/WordDocument", "/ObjectPool/_456/\\x03PIC", "/ObjectPool/_123"],
     rm("WordDocument", "ObjectPool/_456/%03PIC", "ObjectPool/_123"),
     rm("WordDocument", "ObjectPool/_456/%03PIC", "ObjectPool/_123"), None),
    ("mv-rename", ["mv", "/1Table", "/0Table"], mv("1Table", "0Table"), mv("1Table", "0Table"),
     None),
    ("mv-across", ["mv", "/ObjectPool/_123/\\x01CompObj", "/ObjectPool/_456/\\x01CompObj"],
     mv("ObjectPool/_123/%01CompObj", "ObjectPool/_456/%01CompObj"),
     mv("ObjectPool/_123/%01CompObj", "ObjectPool/_456/%01CompObj"), None),
    ("mv-storage-up", ["mv", "/ObjectPool/_456", "/Pictures"], mv("ObjectPool/_456", "Pictures"),
     mv("ObjectPool/_456", "Pictures"), None),
    ("mv-case-refused", ["mv", "/1Table", "/worddocument"], None, None, None),
    ("mkdir", ["mkdir", "/Macros/VBA"], mkdir("Macros/VBA"), meta_put("Macros/VBA"), None),
]
# Siblings whose order depends on how case is folded: SheetJS orders them case-sensitively.
NAMES = [
    ("names-rm", ["rm", "/BB", "/Folder/xY"], rm("BB", "Folder/xY"), rm("BB", "Folder/xY"), None),
    ("names-put", ["put", "/Ab", "@NEW"], put("Ab", NEW_DATA), meta_put("Ab"), None),
    ("names-mv", ["mv", "/aa", "/Folder/AA"], mv("aa", "Folder/AA"), mv("aa", "Folder/AA"), None),
    ("names-case-refused", ["put", "/bb", "@NEW"], None, None, None),
]
SAMPLE = [
    ("sample-rm-pool", ["rm", "/ObjectPool"], rm("ObjectPool"), rm("ObjectPool"), None),
    ("sample-put", ["put", "/ObjectPool/_1/\\x01CompObj", "@NEW"],
     put("ObjectPool/_1/%01CompObj", NEW_DATA), meta_put("ObjectPool/_1/%01CompObj"), None),
    ("sample-mv", ["mv", "/\\x05SummaryInformation", "/ObjectPool/S"],
     mv("%05SummaryInformation", "ObjectPool/S"), mv("%05SummaryInformation", "ObjectPool/S"),
     None),
    ("sample-mkdir", ["mkdir", "/Macros"], mkdir("Macros"), meta_put("Macros"), None),
]


def run_change(t, Failure, run, writer, reader):
    folder = t.path("change", writer, reader)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    new_file = os.path.join(folder, "new.bin")
    with open(new_file, "wb") as f:
        f.write(NEW_DATA)
    if writer == "sample":
        sources = [(t.c["sample"], SAMPLE)]
    else:
        sources = []
        for scenario, changes in (("worddoc", WORDDOC), ("names", NAMES)):
            file = os.path.join(folder, scenario + ".cfb")
            if writer == "ours":
                shutil.copyfile(t.path("ours", scenario + ".cfb"), file)
            else:
                t.write_with(writer, scenario, file)
            sources.append((file, changes))
        if writer == "ours":
            # The same document with class ids, state bits and times on the root, a storage and
            # streams: unpacked and packed again by olefio with a manifest.
            unpacked = os.path.join(folder, "meta.d")
            run([t.c["olefio"], "extract", sources[0][0], unpacked])
            with open(os.path.join(unpacked, ".olefio-manifest"), "w") as f:
                f.write("# olefio manifest 1\n"
                        "/\t{00020906-0000-0000-C000-000000000046}\t0x00000000\t0\t0\n"
                        "/ObjectPool\t{00000000-0000-0000-0000-000000000000}\t0x00000000\t"
                        "130000000000000000\t131000000000000000\n"
                        "/ObjectPool/_123\t{33221100-5544-7766-8899-AABBCCDDEEFF}\t0x00000007\t"
                        "0\t132000000000000000\n"
                        "/1Table\t{01020304-0506-0708-090A-0B0C0D0E0F10}\t0x80000001\t0\t0\n")
            file = os.path.join(folder, "meta.cfb")
            run([t.c["olefio"], "pack", unpacked, file])
            sources.append((file, WORDDOC))
    done = 0
    wine_changed = 0
    for original, changes in sources:
        base = t.dump("ours", original)
        # SheetJS orders siblings of one length case-sensitively, so Wine misses entries of its
        # names file; the rewritten file orders them as the format does, and Wine must find all.
        if not (writer == "sheetjs" and reader == "wine" and original.endswith("names.cfb")):
            t.compare("%s: the original read by %s" % (original, reader),
                      t.as_seen_by(reader, base), t.dump(reader, original))
        base_meta = meta(t, original) if reader == "olefile" else None
        with open(original, "rb") as f:
            before = f.read()
        again_left = 1 if writer.endswith("4") else 4
        for name, args, change, change_meta, stdin in changes:
            file = os.path.join(folder, name + ".cfb")
            shutil.copyfile(original, file)
            args = [new_file if a == "@NEW" else a for a in args]
            p = subprocess.run([t.c["olefio"], args[0], file] + args[1:], capture_output=True,
                               input=stdin or b"")
            what = "%s on %s of %s by olefio %s, read by %s" % (
                name, os.path.basename(original), writer, " ".join(args), reader)
            if change is None:
                with open(file, "rb") as f:
                    same = f.read() == before
                if p.returncode != 1 or not same or not p.stderr:
                    raise Failure("%s: expected a refusal leaving the file as it was (status %d, "
                                  "%s)" % (what, p.returncode, p.stderr.decode("latin-1")))
                continue
            if p.returncode != 0:
                raise Failure("%s: status %d: %s" % (what, p.returncode,
                                                     p.stderr.decode("latin-1")))
            t.compare(what, t.as_seen_by(reader, change(base)), t.dump(reader, file))
            check = subprocess.run([t.c["olefio"], "check", file], capture_output=True)
            if check.returncode != 0 or check.stdout:  # status 0 alone allows warnings, notes
                raise Failure("%s: olefio check finds:\n%s" % (what, check.stdout.decode("latin-1")))
            if base_meta is not None:
                t.compare(what + " (class ids, state bits, times)",
                          (change_meta or (lambda lines: lines))(base_meta), meta(t, file))
            if (reader == "wine" and again_left > 0 and
                    not (writer == "sheetjs" and original.endswith("names.cfb"))):
                # Wine changes our changed file in place again (transacted, committed), and we
                # read what it wrote: the change and Wine's additions, nothing lost. A few per
                # file: Wine's commit of a version 4 file takes seconds.
                again_left -= 1
                again = os.path.join(folder, name + "+wine.cfb")
                shutil.copyfile(file, again)
                t.wine("modify", again)
                additions = [l for l in t.expected("root+wine") if l.split(" ")[1] != ""]
                t.compare(what + ", then changed by Wine, read by ours",
                          change(base) + additions, t.dump("ours", again))
                wine_changed += 1
            done += 1
    print("%d changes on files written by %s, each read back by %s" % (done, writer, reader))
    if wine_changed:
        print("%d of them changed again by Wine and read back by us" % wine_changed)


def meta(t, file):
    out = subprocess.run([t.c["python"], os.path.join(HERE, "olefile_meta.py"), file],
                         capture_output=True, check=True).stdout
    return out.decode("latin-1").splitlines()
