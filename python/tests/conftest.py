"""Shared pieces of the package's tests: where the repository's fixtures are, and small files made
with the package's own writer."""
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.environ.get("LMOLEFIO_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)  # olefile_view and the other helpers beside the tests
sys.dont_write_bytecode = True


def fixture(*parts):
    return os.path.join(ROOT, *parts)


SAMPLE = fixture("examples", "sample.doc")
REGRESSIONS = fixture("fuzz", "regressions")
PROPS = fixture("tests", "interop", "props")


def pattern(size, seed=0):
    """size bytes that differ from sector to sector, so that a misplaced sector shows."""
    block = bytes((i * 7 + seed * 31 + (i >> 9) * 13) & 0xFF for i in range(4096))
    return (block * (size // 4096 + 1))[:size]


@pytest.fixture
def work(tmp_path):
    return tmp_path


@pytest.fixture
def tree_file(tmp_path):
    """A file with a storage, a mini stream, a regular stream, an empty one and metadata."""
    import datetime
    import lmolefio
    path = tmp_path / "tree.cfb"
    with lmolefio.Writer(path) as w:
        w.create_storage("/Folder")
        w.create_stream("/Folder/Small", pattern(100, 1))
        w.create_stream("/Big", pattern(70000, 2))
        w.create_stream("/Empty", b"")
        w.set_meta("/Folder", clsid="00020906-0000-0000-C000-000000000046", state_bits=0x11,
                   created=datetime.datetime(2020, 5, 6, 7, 8, 9, 123456,
                                             tzinfo=datetime.timezone.utc),
                   modified=datetime.datetime(2021, 1, 2, 3, 4, 5))
        w.commit()
    return path


def child_env():
    """The environment for a Python subprocess that must import this same lmolefio."""
    import lmolefio
    env = dict(os.environ)
    where = os.path.dirname(os.path.dirname(os.path.abspath(lmolefio.__file__)))
    env["PYTHONPATH"] = os.pathsep.join([where] + [p for p in env.get("PYTHONPATH", "").split(
        os.pathsep) if p])
    return env
