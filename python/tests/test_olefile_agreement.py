"""lmolefio.olefile against Debian's olefile on every fixture and interop file: the same listing,
types, sizes, bytes, class ids, times, header values, property values and metadata (olefile_view
says what is compared), apart from the departures the module documents (applied to olefile's side
by olefile_view.normalize) and the per-file differences in KNOWN, each with its reason.

The fixtures are the repository's files (the sample document, the property set spreadsheets, the
fuzz regressions, olefile's own sample where its suite is). The interop files are made here as the
interop tests make theirs (tests/interop: our writer's scenarios in every layout, the same
scenarios written by each independent writer that is installed, the hand-laid quirk files, the
property sets of libgsf, Wine and olefio); they need the build's interop configuration
(LMOLEFIO_INTEROP_CONFIG, which CTest passes) and are skipped without it."""
import glob
import json
import os
import shutil
import subprocess
import sys

import pytest

import lmolefio.olefile as ours
import olefile_view
from conftest import PROPS, REGRESSIONS, ROOT, SAMPLE

olefile = pytest.importorskip("olefile", reason="Debian's olefile (python3-olefile) is not "
                              "installed for this interpreter")

# File name (the end of its path) -> (reason, the view paths that may differ; "*": all of them).
KNOWN = {
    "read-children-of-an-entry-of-type-3.cfb": (
        "olefile refuses a file with an entry of type 3 that has children; the library reads "
        "every stream of it", "*"),
    "gsf4/difat2.cfb": ("olefile refuses libgsf's version 4 files whose FAT count includes a "
                        "sector past the end of the file; the library reads them whole", "*"),
    "gsf4/fat110.cfb": ("as gsf4/difat2.cfb", "*"),
    "gsf4/many3000.cfb": ("as gsf4/difat2.cfb", "*"),
    "quirk-macroot.cfb": (
        "the root's name \"R\" stored with length 2 and no terminator (Macintosh programs): "
        "olefile names the root '', the library 'R' (which olefile's documentation names as a "
        "root's usual name)",
        ("/'root'", "/'direntries'[0]/'name'", "/'direntries'[0]/'name_utf16'")),
    "read-unnamed-storage.cfb": (
        "a storage whose stored name length is 0: the library (as libgsf) reads it unnamed, "
        "olefile reads the units up to the zero; and the library's directory ends with its last "
        "sector that holds an entry in use",
        ("/'direntries'", "/'entries'", "/'listing'")),
    "read-root-at-entry-1.cfb": (
        "entry 0 is unused and names itself as its child (the root is entry 1): neither lists "
        "an entry, but olefile makes entry 0 its own child", ("/'root.kids'",)),
    "read-root-at-entry-1-junk-entries-after.cfb": ("as read-root-at-entry-1.cfb",
                                                    ("/'root.kids'",)),
    "read-root-at-entry-1-mini-fat-of-three-sectors.cfb": ("as read-root-at-entry-1.cfb",
                                                           ("/'root.kids'",)),
    "read-root-at-entry-1-streams-sharing-mini-sectors.cfb": ("as read-root-at-entry-1.cfb",
                                                              ("/'root.kids'",)),
    "read-root-at-entry-4-after-junk-entries.cfb": (
        "entry 0 is unused (type 0): the library gives an unused entry no name, olefile the "
        "junk in its name field; neither lists an entry",
        ("/'root'", "/'direntries'[0]/'name'", "/'direntries'[0]/'name_utf16'")),
    "read-cutoff-past-int32.cfb": (
        "a mini stream cutoff of 0xFFFFFFFE: olefile shows the format's 4096 as the header's "
        "cutoff, the library the stored value; both read the 100-byte stream from the mini "
        "stream",
        ("/'header'/'minisectorcutoff'",)),
}


def compare(path, name):
    got = olefile_view.view(ours, path)
    want = olefile_view.reconcile(olefile_view.normalize(olefile_view.view(olefile, path)), got)
    diffs = olefile_view.differences(want, got)
    reason, allowed = KNOWN.get(name, (None, ()))
    if allowed == "*":
        # olefile refuses it: ours must read it, and read it as the library does.
        assert "refused" in want, "%s: listed as refused by olefile, which reads it" % name
        assert "refused" not in got, "%s: refused by both" % name
        return
    unexpected = [d for d in diffs if not d.startswith(tuple(allowed))]
    assert not unexpected, "%s differs from olefile:\n%s" % (name, "\n".join(unexpected[:30]))
    if reason:
        assert diffs, "%s: agrees with olefile now; drop it from KNOWN (%s)" % (name, reason)


def fixture_files():
    files = [SAMPLE] + sorted(glob.glob(os.path.join(PROPS, "*.xls")))
    files += sorted(glob.glob(os.path.join(REGRESSIONS, "*.cfb")))
    return files


@pytest.mark.parametrize("path", fixture_files(), ids=os.path.basename)
def test_fixture(path):
    compare(path, os.path.basename(path))


def test_olefile_sample():
    from test_olefile_suite import suite_folder
    folder = suite_folder()
    if folder is None:
        pytest.skip("olefile's test suite is not here (LMOLEFIO_OLEFILE_SUITE)")
    compare(os.path.join(folder, "tests", "images", "test-ole-file.doc"), "test-ole-file.doc")


# ---- Interop files ---------------------------------------------------------------------------

CONFIG = os.environ.get("LMOLEFIO_INTEROP_CONFIG")


@pytest.fixture(scope="module")
def interop_files(tmp_path_factory):
    """Every interop file, made in a folder of this test's own: [(path, name)]."""
    if not CONFIG or not os.path.isfile(CONFIG):
        pytest.skip("no interop configuration (LMOLEFIO_INTEROP_CONFIG, from the CMake build)")
    sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))
    import interop
    import props_interop
    work = str(tmp_path_factory.mktemp("interop"))
    with open(CONFIG) as f:
        config = json.load(f)
    it = interop.Interop(CONFIG)
    it.c = dict(config, work=work)
    it.work = work
    files = []

    def add(path):
        files.append((path, os.path.relpath(path, work)))

    scenarios = interop.run([it.c["interop_write"], "names"]).decode().split()
    for layout, flags in interop.LAYOUTS.items():
        os.makedirs(it.path(layout))
        for scenario in scenarios:
            path = it.path(layout, scenario + ".cfb")
            interop.run([it.c["interop_write"], "write", scenario, path, str(flags)])
            add(path)
    writers = []
    if "sheetjs" in config["readers"]:
        writers.append("sheetjs")
    gi = subprocess.run([config["python"], "-c", "import gi; gi.require_version('Gsf', '1')"],
                        capture_output=True)
    if gi.returncode == 0:
        writers += ["gsf3", "gsf4"]
    wine = "wine" in config["readers"]
    if wine:
        writers += ["wine3", "wine4"]
        it.wine_prefix_setup()
    try:
        for writer in writers:
            for scenario in scenarios:
                path = it.path(writer, scenario + ".cfb")
                it.write_with(writer, scenario, path)
                add(path)
        for name, (image, _) in [("freeslot", it.freeslot_image())] + [
                ("quirk-" + q, it.quirk_image(q)) for q in it.QUIRKS]:
            path = it.path(name + ".cfb")
            with open(path, "wb") as f:
                f.write(image)
            add(path)
        # Property sets: libgsf's document metadata, olefio props set, Wine's property storage.
        props = it.path("props")
        os.makedirs(props)
        if gi.returncode == 0:
            interop.run([config["python"], "-c", props_interop.GSF_WRITE,
                         os.path.join(props, "libgsf.doc")])
            add(os.path.join(props, "libgsf.doc"))
        if config["olefio"]:
            packed = os.path.join(props, "pack")
            os.makedirs(packed)
            with open(os.path.join(packed, "WordDocument"), "wb") as f:
                f.write(bytes(range(256)) * 8)
            path = os.path.join(props, "ours.doc")
            interop.run([config["olefio"], "pack", packed, path])
            for name, value in props_interop.OUR_VALUES:
                interop.run([config["olefio"], "props", "set", path, name, value])
            add(path)
        wine_props = os.path.join(os.path.dirname(config["wine_storage"]), "wine_props.exe")
        if wine and os.path.isfile(wine_props):
            runner = props_interop.Wine(wine_props, config["wine"], config["wineserver"], props)
            try:
                for mode in ("ansi", "unicode"):
                    path = os.path.join(props, "wine-%s.doc" % mode)
                    assert runner.call("write", path, mode).returncode == 0
                    add(path)
            finally:
                runner.close()
    finally:
        if wine:
            it.wine_prefix_cleanup()
    yield files
    shutil.rmtree(work, ignore_errors=True)


def test_interop_files(interop_files):
    failures = []
    for path, name in interop_files:
        try:
            compare(path, name)
        except AssertionError as exc:
            failures.append(str(exc))
    assert not failures, "\n\n".join(failures)
    assert len(interop_files) > 80
