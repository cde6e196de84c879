"""The Pythonic interface: opening, entries, streams, checking, property sets, writing and changing
in place, errors."""
import datetime
import io
import os
import pathlib
import threading
import uuid

import pytest

import lmolefio
from conftest import PROPS, REGRESSIONS, SAMPLE, child_env, pattern

UTC = datetime.timezone.utc


# ---- Opening ---------------------------------------------------------------------------------


class Unseekable(io.RawIOBase):
    def __init__(self, data):
        self._data = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, b):
        return self._data.readinto(b)


def sample_bytes():
    with open(SAMPLE, "rb") as f:
        return f.read()


@pytest.mark.parametrize("make", [
    lambda: SAMPLE,
    lambda: pathlib.Path(SAMPLE),
    sample_bytes,
    lambda: bytearray(sample_bytes()),
    lambda: memoryview(sample_bytes()),
    lambda: io.BytesIO(sample_bytes()),
    lambda: open(SAMPLE, "rb"),
    lambda: io.BufferedReader(io.FileIO(SAMPLE)),
    lambda: Unseekable(sample_bytes()),
], ids=["str", "pathlib", "bytes", "bytearray", "memoryview", "BytesIO", "file", "buffered",
        "unseekable"])
def test_every_source_reads_the_same(make):
    with lmolefio.open(SAMPLE) as ref:
        want = [(e.path, e.size) for e in ref.walk()]
        data = ref.read("/WordDocument")
        meta = ref.read(r"/ObjectPool/_1/\x03META")
    with lmolefio.open(make()) as f:
        assert [(e.path, e.size) for e in f.walk()] == want
        assert f.read("/WordDocument") == data
        assert f.read("/ObjectPool/_1/\x03META") == meta


def test_open_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as missing:
        lmolefio.open(tmp_path / "nothing.doc")
    assert missing.value.filename == str(tmp_path / "nothing.doc")
    with pytest.raises(IsADirectoryError):
        lmolefio.open(tmp_path)
    with pytest.raises(lmolefio.NotCompoundFileError) as nope:
        lmolefio.open(b"PK\x03\x04" + bytes(2000))
    assert nope.value.code == lmolefio.ErrorCode.NOT_COMPOUND_FILE
    with pytest.raises(lmolefio.CorruptFileError):
        lmolefio.open(sample_bytes()[:300])  # the header cut short
    with pytest.raises(TypeError):
        lmolefio.open(42)


class Failing(io.RawIOBase):
    """A file object over data whose reads fail (OSError) after fail_after calls, and which keeps
    every buffer it is handed."""

    def __init__(self, data, fail_after):
        self._data = io.BytesIO(data)
        self.calls = 0
        self.fail_after = fail_after
        self.kept = []

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=0):
        return self._data.seek(offset, whence)

    def tell(self):
        return self._data.tell()

    def readinto(self, b):
        self.calls += 1
        self.kept.append(b)
        if self.calls > self.fail_after:
            raise OSError(5, "the device failed")
        return self._data.readinto(b)


def test_file_object_errors_reach_the_caller():
    data = sample_bytes()
    with pytest.raises(OSError) as failed:
        lmolefio.open(Failing(data, 0))
    assert failed.value.errno == 5
    with pytest.raises(OSError) as failed:
        lmolefio.check(Failing(data, 0))
    assert failed.value.errno == 5
    source = Failing(data, 10 ** 6)
    with lmolefio.open(source) as f:
        assert len(f.read("/WordDocument")) == 5000
        # The library's buffers were lent for the call only.
        with pytest.raises(ValueError):
            bytes(source.kept[0])
        source.fail_after = source.calls
        with pytest.raises(OSError):
            f.read("/1Table")


def test_closed_file_refuses(tmp_path):
    f = lmolefio.open(SAMPLE)
    s = f.open_stream("/WordDocument")
    f.close()
    assert f.closed
    with pytest.raises(lmolefio.ClosedError):
        f.walk()
    # A stream keeps its file open.
    assert len(s.read()) == 5000


# ---- Entries ---------------------------------------------------------------------------------


def test_walk_children_find(tree_file):
    with lmolefio.open(tree_file) as f:
        walked = f.walk()
        assert [(e.path, e.type, e.depth) for e in walked] == [
            ("/", lmolefio.EntryType.ROOT, 0),
            ("/Big", lmolefio.EntryType.STREAM, 1),
            ("/Empty", lmolefio.EntryType.STREAM, 1),
            ("/Folder", lmolefio.EntryType.STORAGE, 1),
            ("/Folder/Small", lmolefio.EntryType.STREAM, 2)]
        assert [e.path for e in f.children()] == ["/Big", "/Empty", "/Folder"]
        assert [e.path for e in f.children("/folder")] == ["/Folder/Small"]
        # Lookups fold case as the format does; the entry gives the names as stored.
        small = f.find("/FOLDER/small")
        assert (small.path, small.name, small.size) == ("/Folder/Small", "Small", 100)
        assert f.find(["folder", "SMALL"]) == small
        assert f.entry(small.index) == small
        assert f.get("/nothing") is None and f.get("/Big/below") is None
        assert "/Folder" in f and "/Folder/Other" not in f
        with pytest.raises(lmolefio.NoSuchEntryError) as missing:
            f.find("/Folder/Other")
        assert missing.value.path == "/Folder/Other"
        with pytest.raises(lmolefio.WrongEntryTypeError):
            f.children("/Big")
        with pytest.raises(lmolefio.WrongEntryTypeError):
            f.open_stream("/Folder")
        with pytest.raises(IndexError):
            f.entry(f.entry_count)


def test_entry_metadata(tree_file):
    with lmolefio.open(tree_file) as f:
        folder = f.find("/Folder")
        assert folder.clsid == uuid.UUID("00020906-0000-0000-C000-000000000046")
        assert folder.state_bits == 0x11
        assert folder.created == datetime.datetime(2020, 5, 6, 7, 8, 9, 123456, tzinfo=UTC)
        assert folder.modified == datetime.datetime(2021, 1, 2, 3, 4, 5, tzinfo=UTC)
        big = f.find("/Big")
        assert big.clsid == uuid.UUID(int=0) and big.created is None and big.modified is None
        assert big.is_stream and not big.is_storage and f.root.is_root and f.root.is_storage



def test_stored_types_beyond_storage_and_stream():
    w = lmolefio.Writer(None)
    w.create_stream("/Odd", b"x" * 10)
    w.create_stream("/Odder", b"y" * 10)
    w.commit()
    data = bytearray(w.getvalue())
    for name, stored in (("Odd", 3), ("Odder", 7)):
        data[data.index((name + "\0").encode("utf-16-le")) + 66] = stored  # the record's type
    with lmolefio.open(bytes(data)) as f:
        assert [(e.path, e.type, e.stored_type, e.is_stream, e.size) for e in f.walk()] == [
            ("/", lmolefio.EntryType.ROOT, 5, False, 0),
            ("/Odd", lmolefio.EntryType.LOCKBYTES, 3, False, 0),
            ("/Odder", 7, 7, False, 0)]

def test_names_beyond_the_path_syntax(tmp_path):
    """Names holding '/', '\\', control characters and lone surrogates: given as names, or in the
    tool's escapes; the escaped path of each entry finds it again."""
    names = [["a/b"], ["a/b", "\x01Ole"], ["x\\y"], ["\ud800z"], ["Gr\u00fc\u00dfe \u2713"],
             ["\ufeffmark"]]
    with lmolefio.Writer() as w:
        w.create_storage(names[0])
        for n in names[1:]:
            w.create_stream(n, "/".join(n).encode("utf-8", "surrogatepass"))
        w.commit()
        data = w.getvalue()
    with lmolefio.open(data) as f:
        paths = {e.path: e for e in f.walk()}
        # A leading U+FEFF is a name's first unit, not a byte order mark.
        assert set(paths) == {"/", r"/a\x2Fb", r"/a\x2Fb/\x01Ole", r"/x\x5Cy", r"/\uD800z",
                              "/Gr\u00fc\u00dfe \u2713", "/\ufeffmark"}
        for n in names:
            e = f.find(n)
            assert f.find(e.path) == e
            assert e.name == n[-1]
        # A control character may be given as it is, and a lone surrogate in a str path.
        assert f.find("/a\\x2Fb/\x01Ole").path == r"/a\x2Fb/\x01Ole"
        assert f.read("/\ud800z") == "\ud800z".encode("utf-8", "surrogatepass")
        for bad in (r"/bad\q", "/a//b", "/./x"):
            with pytest.raises(lmolefio.InvalidPathError):
                f.get(bad)


# ---- Streams ---------------------------------------------------------------------------------


def test_stream_is_a_raw_io(tree_file):
    want = pattern(70000, 2)
    with lmolefio.open(tree_file) as f:
        with f.open_stream("/Big") as s:
            assert isinstance(s, io.RawIOBase) and s.readable() and s.seekable()
            assert not s.writable() and s.size == 70000 and s.entry.path == "/Big"
            buffer = bytearray(1000)
            assert s.readinto(buffer) == 1000 and buffer == want[:1000]
            view = memoryview(bytearray(5000))[1000:3000]
            assert s.readinto(view) == 2000 and bytes(view) == want[1000:3000]
            assert s.tell() == 3000
            assert s.seek(-10, io.SEEK_END) == 69990 and s.read() == want[-10:]
            assert s.read(5) == b"" and s.readinto(buffer) == 0
            assert s.seek(100) == 100 and s.seek(50, io.SEEK_CUR) == 150
            assert s.read(10) == want[150:160]
            assert s.seek(10 ** 9) == 70000  # past the end is the end
            with pytest.raises(ValueError):
                s.seek(-1)
            s.seek(0)
            assert io.BufferedReader(s).read() == want
        with pytest.raises(ValueError):
            s.read()
        # Several open at once, each with its own position.
        a, b = f.open_stream("/Big"), f.open_stream("/Folder/Small")
        a.seek(60000)
        assert b.read() == pattern(100, 1) and a.read(100) == want[60000:60100]
        assert f.open_stream("/Empty").read() == b""


def test_damaged_stream_gives_what_it_has_then_raises():
    path = os.path.join(REGRESSIONS, "check-stream-cut-by-the-end-of-the-file.cfb")
    with lmolefio.open(path) as f:
        s = f.open_stream("/S4096")
        buffer = bytearray(8192)
        got = s.readinto(buffer)
        assert got == 3996
        with pytest.raises(lmolefio.DamagedStreamError) as damaged:
            s.readinto(buffer)
        assert damaged.value.path == "/S4096"
        with pytest.raises(lmolefio.DamagedStreamError) as whole:
            f.read("/S4096")
        assert whole.value.partial == bytes(buffer[:got])


# ---- Checking --------------------------------------------------------------------------------


def test_check_severities(tree_file):
    assert lmolefio.check(tree_file) == []
    cut = lmolefio.check(os.path.join(REGRESSIONS, "check-stream-cut-by-the-end-of-the-file.cfb"))
    assert [(f.kind, f.severity, f.entry) for f in cut] == [
        (lmolefio.CheckKind.SIZE_MISMATCH, lmolefio.Severity.ERROR, 1)]
    assert lmolefio.Severity.NOTE < lmolefio.Severity.WARNING < lmolefio.Severity.ERROR
    # Bytes, a file object and File.check() read the same findings; a file open() refuses too.
    with open(os.path.join(REGRESSIONS, "check-stream-cut-by-the-end-of-the-file.cfb"), "rb") as f:
        data = f.read()
        f.seek(7)
        assert lmolefio.check(f) == cut and f.tell() == 7
    assert lmolefio.check(data) == cut == lmolefio.open(data).check()
    refused = lmolefio.check(data[:1024])
    assert refused and all(isinstance(f, lmolefio.Finding) for f in refused)


# ---- Property sets ---------------------------------------------------------------------------

SUMMARY = uuid.UUID("F29F85E0-4FF9-1068-AB91-08002B27B3D9").bytes_le
DOCSUMMARY = uuid.UUID("D5CDD502-2E9C-101B-9397-08002B2CF9AE").bytes_le
VT = lmolefio.PropertyType


def value(pid, vt, integer=0, real=0.0, text=None, raw=b"", fmtid=SUMMARY, name=None):
    return (3, 0, pid, int(vt), fmtid, 0, 0, integer, real, name, text, raw, 0, 0, 0)


def test_property_set_values(tmp_path):
    stamp = datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC)
    filetime = (stamp - datetime.datetime(1601, 1, 1, tzinfo=UTC)) // datetime.timedelta(
        microseconds=1) * 10
    changes = [value(1, VT.I2, integer=1252), value(2, VT.LPSTR, text="Gr\u00fc\u00dfe"),
               value(4, VT.LPSTR, text="Ana"), value(10, VT.FILETIME, integer=36_000_000_000),
               value(12, VT.FILETIME, integer=filetime), value(14, VT.I4, integer=-3),
               value(17, VT.CF, raw=b"\xff\xff\xff\xff\x03\x00\x00\x00meta")]
    data = lmolefio._native.write_properties(None, changes)
    with lmolefio.Writer() as w:
        w.create_stream("/\x05SummaryInformation", data)
        w.commit()
        props = lmolefio.open(w.getvalue()).properties(r"/\x05SummaryInformation")
    assert dict(props) == {"codepage": 1252, "title": "Gr\u00fc\u00dfe", "author": "Ana",
                           "total_edit_time": datetime.timedelta(hours=1), "create_time": stamp,
                           "num_pages": -3, "thumbnail": b"\xff\xff\xff\xff\x03\x00\x00\x00meta"}
    section = props.sections[0]
    assert section.fmtid == uuid.UUID(bytes_le=SUMMARY) and section.code_page == 1252
    assert section.code_page_name == "windows-1252"
    assert section[2] == "Gr\u00fc\u00dfe" and section.by_id[14] == -3
    assert [p.type for p in section.properties][:2] == [int(VT.I2), int(VT.LPSTR)]
    with pytest.raises(KeyError):
        props["nothing"]


def test_property_sets_of_real_files():
    with lmolefio.open(os.path.join(PROPS, "iris.xls")) as f:
        summary = f.properties("/\x05SummaryInformation")
        assert summary["author"] == "Gregory Warmes"
        assert summary["create_time"] == datetime.datetime(2008, 3, 25, 0, 44, 44, tzinfo=UTC)
        docsummary = f.properties("/\x05DocumentSummaryInformation")
        assert docsummary["company"] == "University of Rochester"
        # Vectors as lists: the heading pairs alternate names and counts.
        assert docsummary["heading_pairs"] == ["Worksheets", 1]
        assert docsummary["titles_of_parts"] == ["iris.xls"]
    with lmolefio.open(SAMPLE) as f:
        with pytest.raises(lmolefio.Error) as nope:
            f.properties("/WordDocument")
        assert nope.value.code == lmolefio.ErrorCode.NOT_PROPERTY_SET


# ---- Writing and changing --------------------------------------------------------------------


@pytest.mark.parametrize("options", [{}, {"version4": True}, {"compact": True},
                                     {"write_through": True}])
def test_writer_round_trip(tmp_path, options):
    path = tmp_path / "out.cfb"
    big = pattern(300_000, 5)
    with lmolefio.Writer(path, **options) as w:
        w.create_storage("/S")
        w.create_stream("/S/big", io.BytesIO(big))  # a file object, read to its end
        w.create_stream("/small", b"abc")
        w.append(b"def")
        w.commit()
    with lmolefio.open(path) as f:
        assert f.version == (4 if options.get("version4") else 3)
        assert f.read("/S/big") == big and f.read("/small") == b"abcdef"
    assert lmolefio.check(path) == []


def test_writer_without_commit_leaves_nothing(tmp_path):
    path = tmp_path / "out.cfb"
    with lmolefio.Writer(path) as w:
        w.create_stream("/a", b"1")
    assert not path.exists()
    with pytest.raises(RuntimeError):
        with lmolefio.Writer(path) as w:
            w.create_stream("/a", b"1")
            raise RuntimeError("stop")
    assert not path.exists()
    with lmolefio.Writer() as w:
        with pytest.raises(lmolefio.Error):
            w.getvalue()
        with pytest.raises(lmolefio.EntryExistsError):
            w.create_stream("/a", b"")
            w.create_stream("/A", b"")
        with pytest.raises(lmolefio.InvalidPathError):
            w.create_stream("/" + "n" * 32, b"")
        with pytest.raises(lmolefio.NoSuchEntryError):
            w.create_stream("/missing/a", b"")
        with pytest.raises(ValueError):
            w.set_meta("/a", created=datetime.datetime(1600, 12, 31))


def contents(path):
    with lmolefio.open(path) as f:
        return [(e.path, e.type, e.size, e.clsid, e.modified, f.read(e) if e.is_stream else None)
                for e in f.walk()]


def test_update_in_place(tree_file):
    before = contents(tree_file)
    with lmolefio.Update(tree_file) as u:
        u.write("/Big", 10, b"XYZ")
        u.create_storage("/New")
        u.create_stream("/New/s", b"hello")
        u.remove("/Empty")
        assert u.read("/Big", 8, 7) == pattern(70000, 2)[8:10] + b"XYZ" + pattern(70000, 2)[13:15]
    # Not committed: the file reads as it was.
    assert contents(tree_file) == before
    stamp = datetime.datetime(2022, 2, 2, tzinfo=UTC)
    with lmolefio.Update(tree_file) as u:
        u.write("/Big", 10, b"XYZ")
        u.resize("/Folder/Small", 50)
        u.move("/Folder/Small", "/Moved")
        u.create_stream("/New", b"hello")
        u.set_meta("/New", modified=stamp, state_bits=7)
        assert [e.path for e in u.children("/")] == ["/Big", "/New", "/Empty", "/Moved",
                                                      "/Folder"]
        u.commit()
    with lmolefio.open(tree_file) as f:
        big = f.read("/Big")
        assert big[10:13] == b"XYZ" and len(big) == 70000
        assert f.read("/Moved") == pattern(100, 1)[:50] and "/Folder/Small" not in f
        new = f.find("/New")
        assert (new.modified, new.state_bits, new.created) == (stamp, 7, None)
    assert lmolefio.check(tree_file) == [] or all(
        x.severity == lmolefio.Severity.NOTE for x in lmolefio.check(tree_file))


# ---- Threads ---------------------------------------------------------------------------------


def test_threads_share_files_safely(tmp_path):
    """Threads reading streams of one File (which share its I/O object) and of separate Files at
    once all read the right bytes."""
    paths = []
    for i in range(3):
        path = tmp_path / ("f%d.cfb" % i)
        with lmolefio.Writer(path) as w:
            for k in range(6):
                w.create_stream("/s%d" % k, pattern(50_000 + 4099 * k, i * 10 + k))
            w.commit()
        paths.append(path)
    files = [lmolefio.open(p) for p in paths]
    errors = []

    def reader(t):
        try:
            for round_ in range(20):
                i, k = (t + round_) % 3, (t * 7 + round_) % 6
                with files[i].open_stream("/s%d" % k) as s:
                    got = bytearray()
                    piece = bytearray(3000 + 1000 * t)
                    while True:
                        n = s.readinto(piece)
                        if not n:
                            break
                        got += piece[:n]
                if bytes(got) != pattern(50_000 + 4099 * k, i * 10 + k):
                    errors.append((t, i, k))
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=reader, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


# The proof that a call waiting for a file releases the GIL: thread A reads the file through a
# file object whose readinto blocks until thread B says so; the main thread asks the same file
# for an entry, so it waits for A inside the library. B can only run if that wait released the
# GIL; otherwise the three would hang, which the subprocess's timeout turns into a failure.
GIL_SCRIPT = r"""
import io, sys, threading, time
import lmolefio
data = open(sys.argv[1], "rb").read()
entered, go = threading.Event(), threading.Event()
class Slow(io.RawIOBase):
    def __init__(self):
        self.inner = io.BytesIO(data)
    def readable(self):
        return True
    def seekable(self):
        return True
    def seek(self, offset, whence=0):
        return self.inner.seek(offset, whence)
    def tell(self):
        return self.inner.tell()
    def readinto(self, b):
        if threading.current_thread().name == "A" and not go.is_set():
            entered.set()
            go.wait()
        return self.inner.readinto(b)
f = lmolefio.open(Slow())
result = {}
a = threading.Thread(name="A", target=lambda: result.setdefault("a", f.read("/WordDocument")))
b = threading.Thread(target=lambda: (entered.wait(), time.sleep(0.2), go.set()))
a.start(); b.start()
entered.wait()
root = f.entry(0)
a.join(); b.join()
assert root.is_root and len(result["a"]) == 5000
print("ok")
"""


def test_waiting_for_a_file_releases_the_gil():
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-c", GIL_SCRIPT, SAMPLE], capture_output=True,
                          text=True, timeout=60, env=child_env())
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr


def test_update_entries_go_stale(tree_file):
    with lmolefio.Update(tree_file) as u:
        old = u.find("/Folder/Small")
        u.remove("/Folder/Small")
        u.create_stream("/Folder/Small", b"new")
        with pytest.raises(lmolefio.StaleEntryError):
            u.write(old, 0, b"into the wrong stream")
        assert u.read("/Folder/Small") == b"new"
        with pytest.raises(lmolefio.Error) as root:
            u.remove("/")
        assert root.value.code == lmolefio.ErrorCode.ROOT_REFUSED
