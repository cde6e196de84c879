"""examples/dask_inventory.py on a local cluster of two worker processes: its records are those
of the serial scan, and both workers took part."""
import json
import os
import re
import subprocess
import sys

import pytest

import lmolefio
from conftest import ROOT, child_env
from test_scan import make_tree

pytest.importorskip("dask.bag", reason="Dask (python3-dask) is not installed")
pytest.importorskip("distributed", reason="Dask's distributed (python3-distributed) is not "
                    "installed")


def test_two_workers_give_the_serial_records(tmp_path):
    folder = tmp_path / "tree"
    folder.mkdir()
    paths = make_tree(str(folder))
    # More files, so that both workers get some.
    for i in range(12):
        with lmolefio.Writer(folder / ("more%02d.cfb" % i)) as w:
            w.create_stream("/s", bytes([i]) * (100 + 5000 * i))
            w.commit()
    out = tmp_path / "inventory.jsonl"
    done = subprocess.run(
        [sys.executable, os.path.join(ROOT, "examples", "dask_inventory.py"), str(folder),
         "--out", str(out), "--all", "--workers", "2"],
        capture_output=True, text=True, timeout=600, cwd=str(tmp_path), env=child_env())
    assert done.returncode == 0, done.stderr
    got = [json.loads(line) for line in out.read_text(encoding="utf-8").splitlines()]
    every = sorted(p for p in paths + [str(folder / ("more%02d.cfb" % i)) for i in range(12)]
                   if os.path.exists(p))
    want = [json.loads(json.dumps(r.to_dict(), sort_keys=True))
            for r in lmolefio.scan(every, workers=1)]
    assert got == want
    summary = re.search(r"(\d+) files, (\d+) workers took part", done.stderr)
    assert summary and int(summary.group(1)) == len(every) and int(summary.group(2)) == 2, \
        done.stderr
