"""olefile's own test suite (0.47, with its two sample files), run with ``olefile`` resolved to
lmolefio.olefile. The suite is not part of this repository: it is looked for in
LMOLEFIO_OLEFILE_SUITE, else in shared/olefile-suite beside the checkout (or beside a folder
above it), and the test is skipped, saying so, where it is not found. It runs on a copy, since
one of its tests writes beside its sample files."""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT, child_env

RUNNER = r"""
import sys, unittest
import lmolefio.olefile
sys.modules["olefile"] = lmolefio.olefile
suite = unittest.defaultTestLoader.discover("tests", top_level_dir=".")
result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
print("ran %d, failures %d, errors %d, skipped %d" % (
    result.testsRun, len(result.failures), len(result.errors), len(result.skipped)))
sys.exit(0 if result.wasSuccessful() and result.testsRun > 0 else 1)
"""


def suite_folder():
    """The suite's folder (holding tests/test_olefile.py), or None."""
    given = os.environ.get("LMOLEFIO_OLEFILE_SUITE")
    candidates = [given] if given else []
    here = ROOT
    while True:
        candidates.append(os.path.join(here, "..", "shared", "olefile-suite"))
        parent = os.path.dirname(here)
        if parent == here:
            break
        here = parent
    for folder in candidates:
        if os.path.isfile(os.path.join(folder, "tests", "test_olefile.py")):
            return os.path.abspath(folder)
    return None


def test_olefile_suite_passes(tmp_path):
    folder = suite_folder()
    if folder is None:
        pytest.skip("olefile's test suite not found: set LMOLEFIO_OLEFILE_SUITE to the folder "
                    "that holds its tests/ (shared/olefile-suite beside the checkout)")
    shutil.copytree(os.path.join(folder, "tests"), tmp_path / "tests")
    done = subprocess.run([sys.executable, "-c", RUNNER], cwd=tmp_path, capture_output=True,
                          text=True, timeout=300, env=child_env())
    assert done.returncode == 0, done.stdout + done.stderr
    assert ", failures 0, errors 0," in done.stdout
