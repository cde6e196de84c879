"""lmolefio.scan: one record per file, in order, the same from one thread as from several."""
import hashlib
import json
import os
import shutil

import pytest

import lmolefio
from conftest import REGRESSIONS, SAMPLE, pattern


def make_tree(folder):
    """Compound files of several shapes, a damaged one, one that is no compound file and a path
    that does not exist."""
    paths = []
    for i in range(6):
        path = os.path.join(folder, "f%d.cfb" % i)
        with lmolefio.Writer(path, version4=(i % 2 == 1)) as w:
            w.create_storage("/S")
            for k in range(i + 1):
                w.create_stream("/S/s%d" % k, pattern(1000 * k * k + 10, i))
            w.commit()
        paths.append(path)
    for name in ("sample.doc",):
        shutil.copy(SAMPLE, os.path.join(folder, name))
        paths.append(os.path.join(folder, name))
    damaged = os.path.join(folder, "cut.cfb")
    shutil.copy(os.path.join(REGRESSIONS, "check-stream-cut-by-the-end-of-the-file.cfb"), damaged)
    paths.append(damaged)
    text = os.path.join(folder, "notes.txt")
    with open(text, "w") as f:
        f.write("not a compound file\n" * 100)
    paths.append(text)
    paths.append(os.path.join(folder, "missing.cfb"))
    return paths


def test_scan_records(tmp_path):
    paths = make_tree(str(tmp_path))
    serial = list(lmolefio.scan(paths, workers=1))
    assert [r.path for r in serial] == paths
    # The pool gives the same records in the same order, also from an iterator.
    assert list(lmolefio.scan(iter(paths), workers=4)) == serial
    by_name = {os.path.basename(r.path): r for r in serial}

    f3 = by_name["f3.cfb"]
    assert f3.error is None and f3.version == 4 and f3.findings == []
    streams = [e for e in f3.entries if e["type"] == "stream"]
    assert [e["path"] for e in streams] == ["/S/s%d" % k for k in range(4)]
    assert streams[2]["sha256"] == hashlib.sha256(pattern(4010, 3)).hexdigest()
    assert streams[2]["size"] == 4010

    sample = by_name["sample.doc"]
    assert sample.properties[r"/\x05SummaryInformation"]["title"] == "A sample document"

    cut = by_name["cut.cfb"]
    assert cut.error is None
    assert [(x["severity"], x["kind"]) for x in cut.findings] == [("error", "size_mismatch")]
    damaged = [e for e in cut.entries if e["type"] == "stream"][0]
    with lmolefio.open(cut.path) as f:
        with pytest.raises(lmolefio.DamagedStreamError) as held:
            f.read(damaged["path"])
    assert damaged["cut"] is True and damaged["read"] == 3996 == len(held.value.partial)
    assert damaged["sha256"] == hashlib.sha256(held.value.partial).hexdigest()

    assert by_name["notes.txt"].error.startswith("NotCompoundFileError")
    assert by_name["notes.txt"].entries == []
    assert by_name["missing.cfb"].error.startswith("FileNotFoundError")

    for record in serial:
        assert json.loads(json.dumps(record.to_dict())) == record.to_dict()


def test_scan_refuses_no_workers():
    with pytest.raises(ValueError):
        list(lmolefio.scan([SAMPLE], workers=0))
