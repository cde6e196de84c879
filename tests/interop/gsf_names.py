"""Lists every entry of a compound file as libgsf's `gsf list` sees it, in the form of
`olefio tree` with names escaped as olefile_names.py escapes them; lines sorted."""
import os
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from olefile_names import escape  # noqa: E402


def main():
    listing = subprocess.run(["gsf", "list", sys.argv[1]], capture_output=True, check=True).stdout
    lines = ["root\t0\t/"]
    for line in listing.split(b"\n")[1:]:  # the first line names the file
        if not line:
            continue
        kind, size, name = line.split(None, 2)
        if name == b"*root*":
            continue
        shown = "/" + "/".join(escape(part.decode("utf-8")) for part in name.split(b"/"))
        if kind == b"d":
            lines.append("storage\t0\t%s" % shown)
        else:
            lines.append("stream\t%d\t%s" % (int(size), shown))
    sys.stdout.buffer.write(("\n".join(sorted(lines)) + "\n").encode("utf-8"))


if __name__ == "__main__":
    main()
