"""lmolefio.olefile where the comparison with olefile cannot look: its departures from olefile
(each documented in the module), writing, and the defect levels."""
import io
import os
import shutil
import uuid

import pytest

import lmolefio
import lmolefio.olefile as olefile
from conftest import REGRESSIONS, SAMPLE, pattern

SUMMARY = uuid.UUID("F29F85E0-4FF9-1068-AB91-08002B27B3D9").bytes_le
VT = lmolefio.PropertyType


def with_summary(path, records):
    with lmolefio.Writer(path) as w:
        w.create_stream("/\x05SummaryInformation", lmolefio._native.write_properties(None, [
            (3, 0, pid, int(vt), SUMMARY, 0, 0, integer, 0.0, None, text, b"", 0, 0, 0)
            for pid, vt, integer, text in records]))
        w.create_storage("/Folder")
        w.create_stream("/Folder/Data", pattern(10000, 3))
        w.commit()


def test_properties_where_olefile_is_wrong(tmp_path):
    path = tmp_path / "props.doc"
    with_summary(path, [(1, VT.I2, 1252, None), (2, VT.LPWSTR, 0, "wide \u2713"),
                        (14, VT.I4, -7, None), (3, VT.LPSTR, 0, "Subject")])
    with olefile.OleFileIO(str(path)) as ole:
        props = ole.getproperties("\x05SummaryInformation")
        # No terminating zero on a wide string, a signed integer as signed; 8-bit text as bytes.
        assert props[2] == "wide \u2713" and props[14] == -7
        meta = ole.get_metadata()
        assert meta.title == "wide \u2713" and meta.num_pages == -7
        assert meta.subject == b"Subject" and meta.author is None


def test_a_cut_stream_raises_after_its_bytes():
    path = os.path.join(REGRESSIONS, "check-stream-cut-by-the-end-of-the-file.cfb")
    with olefile.OleFileIO(path) as ole:
        assert ole.get_size("S4096") == 4096
        with pytest.raises(OSError) as cut:
            ole.openstream("S4096").read()
        assert len(cut.value.partial) == 3996
        s = ole.openstream("S4096")
        assert len(s.read(3000)) == 3000
        with pytest.raises(OSError):
            s.read(2000)


def test_lookups_and_listing():
    with olefile.OleFileIO(SAMPLE) as ole:
        assert ole.listdir() == [["\x05SummaryInformation"], ["1Table"],
                                 ["ObjectPool", "_1", "\x01Ole"], ["ObjectPool", "_1", "\x03META"],
                                 ["ObjectPool", "_1", "\x03ObjInfo"],
                                 ["ObjectPool", "_1", "\x03PIC"], ["WordDocument"]]
        assert ole.listdir(streams=False, storages=True) == [["ObjectPool"], ["ObjectPool", "_1"]]
        assert ole.exists("objectpool/_1/\x03meta") and ole.exists(["OBJECTPOOL"])
        assert not ole.exists("/WordDocument") and not ole.exists("")  # as olefile: no leading /
        assert ole.get_type("nothing") is False
        assert ole.get_type("ObjectPool") == olefile.STGTY_STORAGE
        with pytest.raises(TypeError):
            ole.get_size("ObjectPool")
        with pytest.raises(OSError):
            ole.openstream("ObjectPool")
        with pytest.raises(OSError):
            ole.openstream("nothing")
        stream = ole.openstream("WordDocument")
        assert stream.size == 5000 and len(stream.read()) == 5000
        assert [d.name for d in ole.root.kids] == ["\x05SummaryInformation", "1Table",
                                                  "ObjectPool", "WordDocument"]
        assert ole.root.kids_dict["objectpool"].kids[0].name == "_1"


def test_write_stream(tmp_path):
    path = tmp_path / "doc.cfb"
    shutil.copy(SAMPLE, path)
    with olefile.OleFileIO(str(path)) as ole:
        with pytest.raises(OSError):
            ole.write_stream("1Table", bytes(64))  # not opened for writing
    with olefile.OleFileIO(str(path), write_mode=True) as ole:
        ole.write_stream("1Table", b"\x11" * 64)
        # Another size is written too (olefile refuses it), and reads back at once.
        ole.write_stream("WordDocument", b"longer " * 1000)
        assert ole.openstream("WordDocument").read() == b"longer " * 1000
    with olefile.OleFileIO(str(path)) as ole:
        assert ole.openstream("1Table").read() == b"\x11" * 64
        assert ole.get_size("WordDocument") == 7000
    assert all(f.severity == lmolefio.Severity.NOTE for f in lmolefio.check(path))
    # A file object in write mode is changed in place too.
    with open(SAMPLE, "rb") as f:
        memory = io.BytesIO(f.read())
    with olefile.OleFileIO(memory, write_mode=True) as ole:
        ole.write_stream("\x05SummaryInformation", bytes(136))
        memory_after = bytes(memory.getbuffer())
    with olefile.OleFileIO(memory_after) as ole:
        assert ole.openstream("\x05SummaryInformation").read() == bytes(136)


def test_defect_levels():
    path = os.path.join(REGRESSIONS, "check-stream-cut-by-the-end-of-the-file.cfb")
    # At olefile's default level the damage is kept as an issue; the file opens.
    with olefile.OleFileIO(path) as ole:
        assert ole.parsing_issues and ole.parsing_issues[0][0] is OSError
    with pytest.raises(OSError):
        olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT)
    with olefile.OleFileIO(SAMPLE, raise_defects=olefile.DEFECT_UNSURE) as ole:
        assert ole.parsing_issues == []
    with pytest.raises(OSError, match="not an OLE2 structured storage file"):
        olefile.OleFileIO(b"\x00" * 2000)
