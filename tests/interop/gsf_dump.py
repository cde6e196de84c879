"""Canonical listing (canon.py) of a compound file as libgsf's gsf tool reads it: the entries from
`gsf list`, every stream's bytes from one `gsf cat` that names them all by path (gsf cat looks each
path up itself). `gsf list` cannot tell an empty storage from an empty stream: it shows both as
a zero-length file ("f"), so such entries print as "empty <path>"."""
import os
import subprocess
import sys

# Nothing is written into the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import canon  # noqa: E402


def main():
    path = sys.argv[1]
    listing = subprocess.run(["gsf", "list", path], capture_output=True, check=True).stdout
    entries = []  # (kind, names as bytes, size)
    for line in listing.split(b"\n")[1:]:  # the first line names the file
        if not line:
            continue
        # An entry with a modification time shows it (date and time) before its size.
        dated = len(line.split(None, 2)) == 3 and line.split(None, 2)[1].count(b"-") == 2
        if dated:
            kind, _, _, size, name = line.split(None, 4)
        else:
            kind, size, name = line.split(None, 2)
        if name == b"*root*":
            continue
        entries.append((kind, name, int(size)))
    out = []
    streams = [e for e in entries if e[0] == b"f" and e[2] > 0]
    data = b""
    if streams:
        data = subprocess.run(["gsf", "cat", path] + [os.fsdecode(e[1]) for e in streams],
                              capture_output=True, check=True).stdout
    if len(data) != sum(e[2] for e in streams):
        out.append("error gsf cat gave %d bytes, the listing says %d"
                   % (len(data), sum(e[2] for e in streams)))
    at = 0
    for kind, name, size in entries:
        names = name.split(b"/")
        if kind == b"d":
            out.append(canon.storage_line(names))
        elif size == 0:
            out.append("empty " + canon.canonical_path(names))
        else:
            out.append(canon.stream_line(names, data[at:at + size]))
            at += size
    sys.stdout.write("".join(line + "\n" for line in out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
