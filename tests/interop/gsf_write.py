"""Writes a scenario with libgsf (through its GObject bindings, python3-gi and gir1.2-gsf-1). The
entries come from "interop_write describe NAME" on standard input: "storage|stream <canonical
path> <size> <seed> <header>" in creation order, parents first.

    gsf_write.py SECTOR OUTPUT < description      SECTOR 512 (version 3) or 4096 (version 4)"""
import re
import sys

import gi

gi.require_version("Gsf", "1")
from gi.repository import Gsf  # noqa: E402

_base = bytearray()


def stream_bytes(size, seed, header):
    """The same bytes as patternByte and fillBytes of scenarios.h."""
    while len(_base) < size:
        i = len(_base)
        _base.append((i * 7 + (i >> 9) * 13 + (i >> 17)) & 0xFF)
    # The low byte of sum ^ seed * 101 is the sum's low byte with the seed's low byte flipped in.
    mask = (seed * 101) & 0xFF
    table = bytes((b ^ mask) for b in range(256))
    data = bytearray(bytes(_base[:size]).translate(table))
    if header and size >= 2:
        data[0], data[1] = header & 0xFF, header >> 8
    return bytes(data)


def unescape(name):
    """A canonical name's bytes, as the code points of a str (each byte one code point)."""
    return re.sub(r"%([0-9A-F]{2})", lambda m: chr(int(m.group(1), 16)), name)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("512", "4096"):
        print(__doc__, file=sys.stderr)
        return 2
    sink = Gsf.OutputStdio.new(sys.argv[2])
    root = Gsf.OutfileMSOle.new_full(sink, int(sys.argv[1]), 64)
    storages = {"": root}
    order = []
    for line in sys.stdin.read().splitlines():
        if not line:
            continue
        kind, canonical, size, seed, header = line.split(" ")
        parent, _, name = canonical.rpartition("/")
        child = storages[parent].new_child(unescape(name), kind == "storage")
        if kind == "storage":
            storages[canonical] = child
            order.append(child)
        else:
            data = stream_bytes(int(size), int(seed), int(header))
            for at in range(0, len(data), 1 << 20):
                if not child.write(data[at:at + (1 << 20)]):
                    raise SystemExit("gsf_write: write failed for " + canonical)
            child.close()
    # Storages close after their children: the reverse of creation order, parents first.
    for storage in reversed(order):
        storage.close()
    root.close()  # closes the sink too
    return 0


if __name__ == "__main__":
    sys.exit(main())
