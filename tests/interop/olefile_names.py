"""Lists every entry of a compound file as olefile sees it, in the form of `olefio tree`:
"TYPE<TAB>SIZE<TAB>PATH", names escaped as the tool escapes full names (control characters,
'/' and '\\' as \\xNN, an unpaired surrogate as \\uNNNN, "." and ".." and the empty name
spelled out). Lines are sorted, since the two list siblings in different orders."""
import sys

import olefile


def escape(name):
    units = name.encode("utf-16-le", "surrogatepass")
    units = [units[i] | units[i + 1] << 8 for i in range(0, len(units), 2)]
    if not units:
        return "\\x00"
    dots = units in ([0x2E], [0x2E, 0x2E])
    out = []
    i = 0
    while i < len(units):
        u = units[i]
        if dots or u < 0x20 or 0x7F <= u <= 0x9F or u in (0x2F, 0x5C):
            out.append("\\x%02X" % u)
        elif 0xD800 <= u <= 0xDBFF and i + 1 < len(units) and 0xDC00 <= units[i + 1] <= 0xDFFF:
            out.append(chr(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00)))
            i += 1
        elif 0xD800 <= u <= 0xDFFF:
            out.append("\\u%04X" % u)
        else:
            out.append(chr(u))
        i += 1
    return "".join(out)


def main():
    ole = olefile.OleFileIO(sys.argv[1])
    lines = ["root\t0\t/"]
    for path in ole.listdir(streams=True, storages=True):
        kind = ole.get_type(path)
        shown = "/" + "/".join(escape(part) for part in path)
        if kind == olefile.STGTY_STREAM:
            lines.append("stream\t%d\t%s" % (ole.get_size(path), shown))
        else:
            lines.append("storage\t0\t%s" % shown)
    ole.close()
    sys.stdout.buffer.write(("\n".join(sorted(lines)) + "\n").encode("utf-8", "surrogatepass"))


if __name__ == "__main__":
    main()
