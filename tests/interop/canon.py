"""The canonical listing shared by every dumper (the same as scenarios.h):

    storage <path>
    stream <path> <size> <sha256>

A path joins the names from the root down with '/'; name bytes 0x21..0x7e other than '%' and '/'
stand for themselves, every other byte is %XX."""
import hashlib


def escape_name(name):
    """name: bytes, or a str whose code points are the name's bytes."""
    if isinstance(name, str):
        name = bytes(ord(c) & 0xFF if ord(c) < 0x100 else 0x3F for c in name)
    out = []
    for b in name:
        if 0x20 < b < 0x7F and b not in (0x25, 0x2F):
            out.append(chr(b))
        else:
            out.append("%%%02X" % b)
    return "".join(out)


def canonical_path(names):
    return "/".join(escape_name(n) for n in names)


def storage_line(names):
    return "storage " + canonical_path(names)


def stream_line(names, data):
    return "stream %s %d %s" % (canonical_path(names), len(data), hashlib.sha256(data).hexdigest())
