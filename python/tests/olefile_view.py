"""What a program reading a compound file through olefile's interface sees of it, as plain
values: the listing, each entry's type, size, bytes (as SHA-256), class id and times, the root's
name, the header's values, every property set's values and the metadata. view(module, path) runs
it with either module (Debian's olefile, or lmolefio.olefile), so that the two can be compared.

The departures lmolefio.olefile documents are applied to olefile's side by normalize()."""
import hashlib
import sys

# olefile walks the sibling trees by recursion; long sibling chains need room.
sys.setrecursionlimit(max(sys.getrecursionlimit(), 100000))

HEADER = ("sectorsize", "minisectorsize", "minisectorcutoff", "nb_sect", "dll_version",
          "minor_version", "byte_order", "sector_shift", "mini_sector_shift", "num_dir_sectors",
          "num_fat_sectors", "first_dir_sector", "first_mini_fat_sector", "num_mini_fat_sectors",
          "first_difat_sector", "num_difat_sectors", "transaction_signature_number",
          "header_clsid", "_filesize")
ENTRY = ("name", "entry_type", "color", "sid_left", "sid_right", "sid_child", "clsid",
         "dwUserFlags", "createTime", "modifyTime", "isectStart", "sizeLow", "sizeHigh", "size",
         "is_minifat", "name_utf16")


def _read(ole, path):
    """(sha256 of the bytes read, None) or (sha256 of the bytes before the error, 'error')."""
    try:
        stream = ole.openstream(path)
    except OSError as exc:
        return ("open-error", str(exc)[:0])
    try:
        data = stream.read()
    except OSError as exc:
        return (hashlib.sha256(getattr(exc, "partial", b"")).hexdigest(), "error")
    return (hashlib.sha256(data).hexdigest(), len(data))


def view(olefile, path):
    """Everything olefile's interface shows of the file at path, or ('refused', why)."""
    try:
        ole = olefile.OleFileIO(path)
    except (OSError, ValueError, IndexError, KeyError, TypeError) as exc:
        return {"refused": type(exc).__name__}
    out = {}
    with ole:
        out["header"] = {k: getattr(ole, k) for k in HEADER}
        out["root"] = ole.get_rootentry_name()
        listing = ole.listdir(streams=True, storages=True)
        out["listing"] = listing
        entries = {}
        for names in listing:
            key = "/".join(names)
            item = {"type": ole.get_type(names), "clsid": ole.getclsid(names),
                    "mtime": ole.getmtime(names), "ctime": ole.getctime(names),
                    "exists": ole.exists(names)}
            if item["type"] == olefile.STGTY_STREAM:
                item["size"] = ole.get_size(names)
                item["data"] = _read(ole, names)
                if names[-1].startswith("\x05"):
                    for convert in (False, True):
                        try:
                            item["props", convert] = ole.getproperties(
                                names, convert_time=convert, no_conversion=[10])
                        except Exception as exc:  # olefile raises what its parser meets
                            item["props", convert] = ("error", type(exc).__name__)
            entries[key] = item
        out["entries"] = entries
        out["direntries"] = [None if d is None else {k: getattr(d, k) for k in ENTRY}
                             for d in ole.direntries]
        out["root.kids"] = [d.name for d in ole.root.kids]
        try:
            meta = ole.get_metadata()
            out["metadata"] = {k: getattr(meta, k)
                               for k in meta.SUMMARY_ATTRIBS + meta.DOCSUM_ATTRIBS}
        except Exception as exc:
            out["metadata"] = ("error", type(exc).__name__)
    return out


def _cut_name(name):
    return name.split("\x00", 1)[0]


def _cut_value(value):
    if isinstance(value, str) and value.endswith("\x00"):
        return value[:-1]
    return value


def normalize(olefile_view):
    """olefile's view with lmolefio.olefile's documented departures applied: names end at their
    first NUL, wide strings lose their terminating zero."""
    v = olefile_view
    if "refused" in v:
        return v
    v["root"] = _cut_name(v["root"])
    v["listing"] = [[_cut_name(n) for n in names] for names in v["listing"]]
    v["root.kids"] = [_cut_name(n) for n in v["root.kids"]]
    v["entries"] = {"/".join(_cut_name(n) for n in key.split("/")): item
                    for key, item in v["entries"].items()}
    for item in v["entries"].values():
        for key in list(item):
            if isinstance(key, tuple) and isinstance(item[key], dict):
                item[key] = {k: _cut_value(x) for k, x in item[key].items()}
    for d in v["direntries"]:
        if d is not None:
            d["name"] = _cut_name(d["name"])
            units = d["name_utf16"]
            for i in range(0, len(units) - 1, 2):
                if units[i:i + 2] == b"\x00\x00":
                    d["name_utf16"] = units[:i]
                    break
    if isinstance(v.get("metadata"), dict):
        v["metadata"] = {k: _cut_value(x) for k, x in v["metadata"].items()}
    return v


def reconcile(want, got):
    """A stream cut short: olefile gives the bytes there are as if whole, lmolefio.olefile the
    same bytes with an OSError. Where the bytes agree, olefile's side takes ours."""
    for key, item in want.get("entries", {}).items():
        mine = got.get("entries", {}).get(key, {}).get("data")
        if mine and mine[1] == "error" and item.get("data", (None,))[0] == mine[0]:
            item["data"] = mine
    return want


def differences(want, got, where=""):
    """The paths at which two views differ, with both values."""
    if isinstance(want, dict) and isinstance(got, dict):
        out = []
        for key in sorted(set(want) | set(got), key=repr):
            if key not in got:
                out.append("%s/%r: only olefile: %r" % (where, key, want[key]))
            elif key not in want:
                out.append("%s/%r: only ours: %r" % (where, key, got[key]))
            else:
                out += differences(want[key], got[key], "%s/%r" % (where, key))
        return out
    if isinstance(want, list) and isinstance(got, list):
        out = []
        if len(want) != len(got):
            out.append("%s: %d items in olefile's, %d in ours" % (where, len(want), len(got)))
        for i, (a, b) in enumerate(zip(want, got)):
            out += differences(a, b, "%s[%d]" % (where, i))
        return out
    if want != got:
        return ["%s: olefile %r, ours %r" % (where, _short(want), _short(got))]
    return []


def _short(value):
    text = repr(value)
    return text if len(text) < 300 else text[:300] + "..."


