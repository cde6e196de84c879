"""olefio map against the owners of every sector worked out apart, from olefile's FAT, mini FAT and
directory and from the header's own fields.

    map_interop.py OLEFIO FILE...

For each file: the header is sector -1; the FAT's sectors are those the header and the DIFAT
chain list (read from the file's bytes here), the DIFAT's the chain's own; the directory, the
mini FAT and the mini stream's container are the chains the header and the root name, followed
through olefile's FAT; every stream the trees reach (olefile's), of the cutoff's size or more,
owns its chain; what no chain owns is free (FREESECT), past the FAT (beyond what olefile's FAT
covers), the tail (a last sector cut short) or an orphan. The same for the mini sectors through
olefile's mini FAT. Both maps, sector by sector, must be olefio's. A file olefile cannot open
(big-endian, for one) is left out and said so.
"""
import json
import os
import struct
import subprocess
import sys

import olefile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from olefile_names import escape  # noqa: E402

FREESECT, ENDOFCHAIN = 0xFFFFFFFF, 0xFFFFFFFE


def chain(table, start, limit):
    """The units from start through table until ENDOFCHAIN or a unit it cannot follow."""
    out, seen, s = [], set(), start
    while s < len(table) and s not in seen and len(out) < limit:
        seen.add(s)
        out.append(s)
        s = table[s]
    return out


def independent(path):
    length = os.path.getsize(path)
    ole = olefile.OleFileIO(path)
    if ole.num_mini_fat_sectors:
        ole.loadminifat()
    size = ole.sectorsize
    raw = open(path, "rb")
    header = raw.read(512)
    fat_count, dir_start = struct.unpack_from("<II", header, 0x2C)
    cutoff, minifat_start, _ = struct.unpack_from("<III", header, 0x38)
    difat_start, difat_count = struct.unpack_from("<II", header, 0x44)
    sectors = max(0, (length - size + size - 1) // size)
    owner = {-1: ("header", None)}
    fat_sectors = list(struct.unpack_from("<109I", header, 0x4C))[:fat_count]
    d, per = difat_start, size // 4
    while len(fat_sectors) < fat_count and d < sectors:
        owner[d] = ("difat", None)
        raw.seek((d + 1) * size)
        listed = struct.unpack("<%dI" % per, raw.read(size))
        fat_sectors += list(listed[:per - 1])[:fat_count - len(fat_sectors)]
        d = listed[per - 1]
    for s in fat_sectors:
        if s < sectors:
            owner[s] = ("fat", None)
    fat = ole.fat
    for s in chain(fat, dir_start, sectors):
        owner[s] = ("directory", None)
    for s in chain(fat, minifat_start, sectors):
        owner[s] = ("minifat", None)
    container = chain(fat, ole.root.isectStart, sectors)
    for s in container:
        owner[s] = ("ministream", "/")
    mini_owner, streams = {}, []

    def walk(entry, prefix):
        for kid in entry.kids:
            p = prefix + "/" + escape(kid.name)
            if kid.entry_type == olefile.STGTY_STREAM:
                streams.append((kid, p))
            else:
                walk(kid, p)

    walk(ole.root, "")
    for entry, p in streams:
        if entry.size == 0:
            continue
        if entry.size >= cutoff:
            for s in chain(fat, entry.isectStart, sectors):
                owner[s] = ("stream", p)
        else:
            for m in chain(ole.minifat, entry.isectStart, 1 << 30):
                mini_owner[m] = ("stream", p)
    raw.close()
    last = length - sectors * size  # bytes of the last sector the file holds
    for s in range(sectors):
        if s in owner:
            continue
        if s == sectors - 1 and last < size:
            owner[s] = ("tail", None)
        elif s >= len(fat):
            owner[s] = ("beyond-fat", None)
        elif fat[s] == FREESECT:
            owner[s] = ("free", None)
        else:
            owner[s] = ("orphan", None)
    minis = min((ole.root.size + 63) // 64, len(container) * size // 64)
    minifat = ole.minifat if ole.minifat is not None else []
    for m in range(minis):
        if m in mini_owner:
            continue
        if m >= len(minifat):
            mini_owner[m] = ("beyond-fat", None)
        elif minifat[m] == FREESECT:
            mini_owner[m] = ("free", None)
        else:
            mini_owner[m] = ("orphan", None)
    ole.close()
    return owner, mini_owner


def ours(olefio, path, mini):
    args = [olefio, "map", "--json"] + (["--mini"] if mini else []) + [path]
    out = subprocess.run(args, capture_output=True, check=True).stdout
    runs = json.loads(out.decode("utf-8", "surrogatepass"))["runs"]
    owner = {}
    for r in runs:
        for s in range(r["start"], r["start"] + r["count"]):
            if s in owner:
                raise SystemExit("%s: sector %d is in two runs" % (path, s))
            owner[s] = (r["kind"], r["owner"])
    return owner


def compare(path, what, want, got):
    if want == got:
        return True
    differ = sorted(set(want) | set(got))
    lines = ["%s: %s differs:" % (path, what)]
    for s in differ:
        if want.get(s) != got.get(s):
            lines.append("  sector %d: olefile says %r, olefio %r" % (s, want.get(s), got.get(s)))
            if len(lines) > 12:
                break
    print("\n".join(lines), file=sys.stderr)
    return False


def main():
    sys.setrecursionlimit(100000)  # olefile walks long sibling chains by recursion
    olefio, files = sys.argv[1], sys.argv[2:]
    ok, checked = True, 0
    for path in files:
        try:
            owner, mini_owner = independent(path)
        except (OSError, ValueError, struct.error) as e:
            print("%s: left out, olefile does not read it (%s)" % (path, e))
            continue
        ok = compare(path, "the sector map", owner, ours(olefio, path, False)) and ok
        ok = compare(path, "the mini sector map", mini_owner, ours(olefio, path, True)) and ok
        checked += 1
    print("%d of %d files mapped as olefile's tables say" % (checked, len(files)))
    return 0 if ok and checked > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
