"""Property sets against independent readers and writers.

    props_interop.py OLEFIO WORK [WINE_PROPS WINE WINESERVER]

Files with property sets come from libgsf (its document metadata written through its GObject
bindings), from Wine's property storage (WINE_PROPS, when given), from `olefio props set` and from
the sample document. On each, what `olefio props --json` shows must equal what olefile's
get_metadata and libgsf's document metadata read, for every property each of them reads; our own
sets must read back in olefile, libgsf and Wine as they were set; and `olefio props --scrub` must
leave none of the personal properties in any reader and every other one as it was.

Known differences, not counted against us (each reader is checked for what it gets right):
  - olefile keeps the terminating 0 of a UTF-16 string (VT_LPWSTR) in the text; it is cut here.
  - libgsf reads the summary set's edit time, a duration, as a date (2009-04-22T19:24:48 plus
    the duration, here): not compared.
  - Wine's property storage opens no stream of two sections (a document summary set with its
    user-defined section), so Wine is given our sets without one; and it ends a set's last
    string without its padding while the section's size counts it, which libgsf refuses (it
    reads nothing of Wine's sets) and olefile and we read whole.
"""
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
import interop  # noqa: E402

PY = "/usr/bin/python3"
SUMMARY = "/\\x05SummaryInformation"
DOCSUMMARY = "/\\x05DocumentSummaryInformation"

# olefile's attribute -> (our stream, our name)
OLEFILE_NAMES = {
    "title": "title", "subject": "subject", "author": "author", "keywords": "keywords",
    "comments": "comments", "template": "template", "last_saved_by": "last_saved_by",
    "revision_number": "revision_number", "total_edit_time": "total_edit_time",
    "last_printed": "last_printed", "create_time": "create_time",
    "last_saved_time": "last_saved_time", "num_pages": "num_pages", "num_words": "num_words",
    "num_chars": "num_chars", "creating_application": "creating_application",
    "security": "security",
}
OLEFILE_DOC_NAMES = {
    "category": "category", "presentation_target": "presentation_target", "bytes": "bytes",
    "lines": "lines", "paragraphs": "paragraphs", "slides": "slides", "notes": "notes",
    "hidden_slides": "hidden_slides", "mm_clips": "mm_clips", "scale_crop": "scale_crop",
    "manager": "manager", "company": "company", "links_dirty": "links_dirty",
}
# libgsf's name -> our name, per set
GSF_NAMES = {
    "summary": {
        "dc:title": "title", "dc:subject": "subject", "dc:creator": "author",
        "dc:keywords": "keywords", "dc:description": "comments", "meta:template": "template",
        "gsf:last-saved-by": "last_saved_by", "meta:editing-duration": "total_edit_time",
        "meta:print-date": "last_printed", "meta:creation-date": "create_time",
        "dc:date": "last_saved_time", "gsf:page-count": "num_pages",
        "gsf:word-count": "num_words", "gsf:character-count": "num_chars",
        "meta:generator": "creating_application", "gsf:security": "security",
    },
    "docsummary": {
        "gsf:category": "category", "gsf:presentation-format": "presentation_target",
        "gsf:byte-count": "bytes", "gsf:line-count": "lines",
        "gsf:paragraph-count": "paragraphs", "gsf:slide-count": "slides",
        "gsf:note-count": "notes", "gsf:hidden-slide-count": "hidden_slides",
        "gsf:MM-clip-count": "mm_clips", "gsf:manager": "manager", "dc:publisher": "company",
    },
}
PERSONAL = {"author", "last_saved_by", "comments", "thumbnail", "manager", "company"}

failures = []
compared = {"olefile": 0, "libgsf": 0}


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL " + what)


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


# ---- our view ---------------------------------------------------------------------------------

def ours(olefio, path):
    """{'summary': {name: (type, value)}, 'docsummary': {...}, 'user': {...}} from olefio."""
    r = run([olefio, "props", "--json", path])
    if r.returncode != 0:
        raise RuntimeError("olefio props %s: %s" % (path, r.stderr))
    out = {"summary": {}, "docsummary": {}, "user": {}}
    for s in json.loads(r.stdout):
        if s["stream"] not in (SUMMARY, DOCSUMMARY):
            continue
        for section in s["sections"]:
            kind = {"summary": "summary", "document summary": "docsummary",
                    "user defined": "user"}.get(section["name"])
            if kind is None:
                continue
            for p in section["properties"]:
                if p.get("name") and "damaged" not in p and p["id"] not in (0, 1):
                    out[kind][p["name"]] = (p["type"], p.get("value"), p.get("filetime"))
    return out


def our_time(value):
    return datetime.datetime.strptime(value[:19], "%Y-%m-%dT%H:%M:%S")


def duration_seconds(text):
    seconds, number, in_time = 0, "", False
    for c in text[1:]:
        if c.isdigit() or c == ".":
            number += c
        elif c == "T":
            in_time = True
        else:
            scale = {"D": 86400, "H": 3600, "M": 60, "S": 1}[c]
            seconds += float(number) * scale
            number = ""
    return int(seconds)


# ---- olefile ----------------------------------------------------------------------------------

OLEFILE_SCRIPT = r"""
import json, sys, datetime, olefile
m = olefile.OleFileIO(sys.argv[1]).get_metadata()
out = {}
def conv(v, cp):
    if isinstance(v, bytes):
        enc = {1200: "utf-16-le", 65001: "utf-8", 10000: "mac-roman"}.get(cp, "cp%d" % cp if cp else "cp1252")
        return ["text", v.decode(enc, "replace").rstrip("\x00")]
    if isinstance(v, str):
        return ["text", v.rstrip("\x00")]
    if isinstance(v, datetime.datetime):
        return ["time", v.strftime("%Y-%m-%dT%H:%M:%S")]
    if isinstance(v, bool):
        return ["bool", v]
    if isinstance(v, int):
        return ["int", v]
    return ["other", repr(v)[:40]]
for k in m.SUMMARY_ATTRIBS:
    v = getattr(m, k)
    if v is not None and k != "codepage":
        out["summary." + k] = conv(v, m.codepage)
for k in m.DOCSUM_ATTRIBS:
    v = getattr(m, k)
    if v is not None and k != "codepage_doc":
        out["docsummary." + k] = conv(v, m.codepage_doc)
print(json.dumps(out))
"""


def olefile_view(path):
    r = run([PY, "-c", OLEFILE_SCRIPT, path])
    if r.returncode != 0:
        raise RuntimeError("olefile on %s: %s" % (path, r.stderr))
    return json.loads(r.stdout)


def compare_olefile(path, mine, theirs):
    for key, (kind, value) in theirs.items():
        set_name, attr = key.split(".", 1)
        name = (OLEFILE_NAMES if set_name == "summary" else OLEFILE_DOC_NAMES).get(attr)
        if name is None or kind == "other":
            continue
        got = mine[set_name].get(name)
        what = "%s: %s (olefile %r, ours %r)" % (os.path.basename(path), key, value, got)
        compared["olefile"] += 1
        if got is None:
            check(False, what + ": we do not show it")
            continue
        our_type, our_value, filetime = got
        if attr == "total_edit_time":
            check(duration_seconds(our_value) == value, what)
        elif kind == "time":
            check(our_value is not None and our_time(our_value).strftime("%Y-%m-%dT%H:%M:%S") == value, what)
        elif kind in ("int", "bool"):
            check(our_value == value or (kind == "bool" and our_value == bool(value)), what)
        else:
            check(our_value == value, what)


# ---- libgsf -----------------------------------------------------------------------------------

GSF_SCRIPT = r"""
import gi, json, sys
gi.require_version("Gsf", "1")
from gi.repository import Gsf, GObject
ole = Gsf.InfileMSOle.new(Gsf.InputStdio.new(sys.argv[1]))
names = [getattr(Gsf, a) for a in dir(Gsf) if a.startswith("META_NAME_")] + sys.argv[2:]
out = {}
for stream, kind in (("\x05SummaryInformation", "summary"), ("\x05DocumentSummaryInformation", "docsummary")):
    child = ole.child_by_name(stream)
    if child is None:
        continue
    meta = Gsf.DocMetaData.new()
    meta.read_from_msole(child)
    for key in sorted(set(names)):
        prop = meta.lookup(key)
        if prop is None:
            continue
        v = prop.get_val()
        if isinstance(v, Gsf.Timestamp):
            v = ["time", v.as_string()[:19]]
        elif isinstance(v, bool):
            v = ["bool", v]
        elif isinstance(v, int):
            v = ["int", v]
        elif isinstance(v, str):
            v = ["text", v]
        else:
            v = ["other", type(v).__name__]
        out[kind + "." + key] = v
print(json.dumps(out))
import os
os._exit(0)
"""


def gsf_view(path, user_names):
    r = run([PY, "-c", GSF_SCRIPT, path] + sorted(user_names))
    if r.returncode != 0:
        raise RuntimeError("libgsf on %s: %s" % (path, r.stderr))
    return json.loads(r.stdout)


def compare_gsf(path, mine, theirs):
    for key, (kind, value) in theirs.items():
        set_name, gname = key.split(".", 1)
        name = GSF_NAMES[set_name].get(gname)
        target = set_name
        if name is None and set_name == "docsummary" and gname in mine["user"]:
            name, target = gname, "user"
        if name is None or kind == "other":
            continue
        got = mine[target].get(name)
        what = "%s: %s (libgsf %r, ours %r)" % (os.path.basename(path), key, value, got)
        compared["libgsf"] += 1
        if got is None:
            check(False, what + ": we do not show it")
            continue
        our_type, our_value, filetime = got
        if name == "total_edit_time":
            continue  # libgsf's edit time is a date (see above)
        if kind == "time":
            check(our_value is not None and our_value[:19] == value, what)
        else:
            check(our_value == value, what)


# ---- Wine -------------------------------------------------------------------------------------

class Wine:
    """Wine's property storage in a prefix of its own with one lasting server (as
    interop.py's); close() removes the prefix."""

    def __init__(self, exe, wine, wineserver, work):
        self.exe, self.wine, self.wineserver = exe, wine, wineserver
        self.env = interop.wine_environment(tempfile.mkdtemp(prefix="lmolefio_props_wine_"))
        os.makedirs(work, exist_ok=True)
        try:
            interop.start_wine(wine, wineserver, self.env, os.path.join(work, "wineserver.log"))
        except BaseException:
            self.close()
            raise

    def call(self, *args):
        r = interop.run_windows([interop.WINE_RUN, self.wine, self.exe] + list(args),
                                env=self.env, timeout=240)
        return subprocess.CompletedProcess(r.args, r.returncode, r.stdout.decode(),
                                           r.stderr.decode(errors="replace"))

    def dump(self, path):
        r = self.call("dump", path)
        out = {}
        for line in r.stdout.splitlines():
            set_name, pid, name, vt, value = line.split(" ", 4)
            out[(set_name, int(pid))] = (int(vt), value)
        return r.returncode, out, r.stderr

    def close(self):
        interop.stop_wine(self.wineserver, self.env)


# ---- the files --------------------------------------------------------------------------------

GSF_WRITE = r"""
import gi, sys
gi.require_version("Gsf", "1")
from gi.repository import Gsf, GObject
meta = Gsf.DocMetaData.new()
keep = []
def put(name, value):
    v = GObject.Value(GObject.TYPE_STRING, value) if isinstance(value, str) else GObject.Value(GObject.TYPE_INT, value)
    keep.append(v)
    meta.insert(name, v)
put(Gsf.META_NAME_TITLE, "Gr\u00fc\u00dfe aus K\u00f6ln")
put(Gsf.META_NAME_SUBJECT, "Quarterly figures")
put(Gsf.META_NAME_CREATOR, "Ana Author")
put(Gsf.META_NAME_KEYWORDS, "money, time")
put(Gsf.META_NAME_DESCRIPTION, "a comment")
put(Gsf.META_NAME_LAST_SAVED_BY, "Bo Editor")
put(Gsf.META_NAME_GENERATOR, "libgsf interop")
put(Gsf.META_NAME_COMPANY, "ACME")
put(Gsf.META_NAME_MANAGER, "Max Manager")
put(Gsf.META_NAME_CATEGORY, "Reports")
put(Gsf.META_NAME_WORD_COUNT, 123)
put(Gsf.META_NAME_PAGE_COUNT, 4)
put(Gsf.META_NAME_LINE_COUNT, 40)
put("Client", "Initech")
put("Build", 42)
out = Gsf.OutputStdio.new(sys.argv[1])
ole = Gsf.OutfileMSOle.new(out)
for name, doc in (("\x05SummaryInformation", False), ("\x05DocumentSummaryInformation", True)):
    s = ole.new_child(name, False)
    meta.write_to_msole(s, doc)
    s.close()
ole.close()
import os
os._exit(0)
"""

# What `olefio props set` writes, in this order, and what every reader must give back.
OUR_VALUES = [
    ("title", "Stra\u00dfe \u2713 \u65e5\u672c"),  # no 1252 for the last three: a UTF-16 set
    ("subject", "Interop"),
    ("author", "Dee Author"),
    ("comments", "line one"),
    ("last_saved_by", "Eve"),
    ("create_time", "2024-01-02T03:04:05Z"),
    ("num_pages", "12"),
    ("company", "Caf\u00e9 Ltd"),
    ("manager", "Mo"),
    ("category", "Tests"),
    ("Client", "Initech"),
]


def main():
    olefio, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    wine = Wine(*sys.argv[3:6], work) if len(sys.argv) >= 6 else None
    try:
        return compare_all(olefio, work, wine)
    finally:
        if wine is not None:
            wine.close()


def compare_all(olefio, work, wine):
    files = []

    gsf_file = os.path.join(work, "libgsf.doc")
    r = run([PY, "-c", GSF_WRITE, gsf_file])
    check(r.returncode == 0, "libgsf writes its file: " + r.stderr)
    files.append(gsf_file)

    packed = os.path.join(work, "pack")
    os.makedirs(packed)
    with open(os.path.join(packed, "WordDocument"), "wb") as f:
        f.write(bytes(range(256)) * 8)
    ours_file = os.path.join(work, "ours.doc")
    check(run([olefio, "pack", packed, ours_file]).returncode == 0, "olefio pack")
    for name, value in OUR_VALUES:
        r = run([olefio, "props", "set", ours_file, name, value])
        check(r.returncode == 0, "olefio props set %s: %s" % (name, r.stderr))
    files.append(ours_file)

    if wine is not None:
        for mode in ("ansi", "unicode"):
            path = os.path.join(work, "wine-%s.doc" % mode)
            r = wine.call("write", path, mode)
            check(r.returncode == 0, "Wine writes %s: %s" % (path, r.stderr))
            files.append(path)
    # Real files (props/README.md), scrubbed below as copies.
    here = os.path.dirname(os.path.abspath(__file__))
    for name in sorted(os.listdir(os.path.join(here, "props"))):
        if name.endswith(".xls"):
            shutil.copy(os.path.join(here, "props", name), os.path.join(work, name))
            files.append(os.path.join(work, name))
    files.append(os.path.join(here, "..", "..", "examples", "sample.doc"))

    # 1. Every file: our values are olefile's and libgsf's.
    for path in files:
        mine = ours(olefio, path)
        compare_olefile(path, mine, olefile_view(path))
        compare_gsf(path, mine, gsf_view(path, mine["user"].keys()))
        print("read %s: %d summary, %d document summary, %d user-defined properties" % (
            os.path.basename(path), len(mine["summary"]), len(mine["docsummary"]), len(mine["user"])))

    # 2. What we set reads back as set in every reader.
    mine = ours(olefio, ours_file)
    expected = {}
    for name, value in OUR_VALUES:
        where = "user" if name == "Client" else (
            "docsummary" if name in ("company", "manager", "category") else "summary")
        expected[(where, name)] = value
        got = mine[where].get(name)
        check(got is not None and (got[1] == value or (name == "num_pages" and got[1] == int(value))
                                   or (name == "create_time" and got[1].startswith(value[:-1]))),
              "ours.doc: %s reads back as %r" % (name, got))
    oview = olefile_view(ours_file)
    for (where, name), value in expected.items():
        if where == "user":
            continue
        got = oview.get("%s.%s" % (where, name))
        want = int(value) if name == "num_pages" else value[:-1] if name == "create_time" else value
        check(got is not None and got[1] == want, "olefile reads our %s as %r" % (name, got))
    gview = gsf_view(ours_file, ["Client"])
    reverse = {v: k for k, v in GSF_NAMES["summary"].items()}
    reverse.update({v: k for k, v in GSF_NAMES["docsummary"].items()})
    for (where, name), value in expected.items():
        key = "docsummary.Client" if where == "user" else "%s.%s" % (where, reverse[name])
        got = gview.get(key)
        want = int(value) if name == "num_pages" else value[:-1] if name == "create_time" else value
        check(got is not None and got[1] == want, "libgsf reads our %s as %r" % (name, got))
    if wine is not None:
        # Wine opens no stream of two sections: a document summary set alone for it.
        single = os.path.join(work, "ours-single.doc")
        check(run([olefio, "pack", packed, single]).returncode == 0, "olefio pack")
        for name, value in OUR_VALUES:
            if name != "Client":
                check(run([olefio, "props", "set", single, name, value]).returncode == 0,
                      "olefio props set " + name)
        status, wview, err = wine.dump(single)
        check(status == 0, "Wine reads our sets: " + err)
        ids = {"title": ("summary", 2), "subject": ("summary", 3), "author": ("summary", 4),
               "comments": ("summary", 6), "last_saved_by": ("summary", 8),
               "create_time": ("summary", 12), "num_pages": ("summary", 14),
               "company": ("docsummary", 15), "manager": ("docsummary", 14),
               "category": ("docsummary", 2)}
        for name, value in OUR_VALUES:
            if name == "Client":
                continue
            got = wview.get(ids[name])
            want = str(133486382450000000) if name == "create_time" else value
            check(got is not None and got[1] == want, "Wine reads our %s as %r" % (name, got))

    # 3. --scrub: no personal property in any reader, every other one as it was.
    for path in [p for p in files if os.path.basename(p) != "sample.doc"]:
        before_o, before_g = olefile_view(path), gsf_view(path, ours(olefio, path)["user"].keys())
        r = run([olefio, "props", "--scrub", path])
        check(r.returncode == 0, "olefio props --scrub %s: %s" % (path, r.stderr))
        mine = ours(olefio, path)
        after_o, after_g = olefile_view(path), gsf_view(path, [])
        for kind in ("summary", "docsummary"):
            check(not (PERSONAL & set(mine[kind])), "%s: left %s" % (path, PERSONAL & set(mine[kind])))
        check(not mine["user"], "%s: user-defined properties left" % path)
        personal_o = {"summary.author", "summary.last_saved_by", "summary.comments",
                      "summary.thumbnail", "docsummary.manager", "docsummary.company"}
        personal_g = {"summary.dc:creator", "summary.gsf:last-saved-by", "summary.dc:description",
                      "summary.gsf:thumbnail", "docsummary.gsf:manager", "docsummary.dc:publisher"}
        check(not (personal_o & set(after_o)), "%s: olefile still reads %s" % (path, personal_o & set(after_o)))
        check(not (personal_g & set(after_g)), "%s: libgsf still reads %s" % (path, personal_g & set(after_g)))
        check({k: v for k, v in before_o.items() if k not in personal_o} == after_o,
              "%s: olefile reads other values changed" % path)
        user_g = {k for k in before_g if k.startswith("docsummary.") and ":" not in k[11:]}
        kept_g = {k: v for k, v in before_g.items() if k not in personal_g and k not in user_g}
        check(all(after_g.get(k) == v for k, v in kept_g.items()),
              "%s: libgsf reads other values changed" % path)

    if failures:
        print("%d failures" % len(failures))
        return 1
    print("all property sets agree (%d values compared with olefile, %d with libgsf)" % (
        compared["olefile"], compared["libgsf"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
