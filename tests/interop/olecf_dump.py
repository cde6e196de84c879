"""Canonical listing (canon.py) of a compound file as libolecf's olecfexport exports it: one
folder per entry, named with \\xNN for bytes outside the printable range, holding the entry's bytes
in StreamData.bin and its children as folders. Every entry, storages too, gets a StreamData.bin,
so an entry without children and without bytes may be an empty storage or an empty stream: such
entries print as "empty <path>"."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Nothing is written into the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import canon  # noqa: E402

DATA = b"StreamData.bin"


def unescape(name):
    return re.sub(rb"\\x([0-9a-fA-F]{2})", lambda m: bytes([int(m.group(1), 16)]), name)


def walk(folder, names, out):
    for child in sorted(os.listdir(folder)):
        if child == DATA:
            continue
        here = os.path.join(folder, child)
        path = names + [unescape(child)]
        children = [c for c in os.listdir(here) if c != DATA]
        with open(os.path.join(here, DATA), "rb") as f:
            data = f.read()
        if children:
            out.append(canon.storage_line(path))
            walk(here, path, out)
        elif data:
            out.append(canon.stream_line(path, data))
        else:
            out.append("empty " + canon.canonical_path(path))


def main():
    work = tempfile.mkdtemp(prefix="lmolefio_olecf_")
    try:
        target = os.path.join(work, "x")
        subprocess.run(["olecfexport", "-t", target, sys.argv[1]], capture_output=True, check=True)
        out = []
        walk(os.fsencode(target + ".export"), [], out)
        sys.stdout.write("".join(line + "\n" for line in out))
    finally:
        shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
