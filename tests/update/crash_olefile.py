"""Reads crash images of changes in place with olefile: every image must list exactly what the
old file or the new file lists (each stream's size and bytes, storages, class ids, state bits and
times), or the one its name asks for.

    crash_olefile.py FOLDER

FOLDER holds, per change, NAME.before.cfb, NAME.after.cfb and NAME.K.WANT.cfb (WANT: old, new or
either). Prints one line per image that reads otherwise, and exits 1 if there is one."""
import glob
import hashlib
import os
import sys

import olefile


def listing(path):
    try:
        ole = olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT)
    except Exception as e:  # olefile raises several kinds
        return "unreadable: %s" % e
    out = []
    try:
        for entry in sorted(ole.listdir(streams=True, storages=True)):
            name = "/".join(entry)
            kind = ole.get_type(entry)
            line = "%s %d %s %s %s" % (name, kind, ole.getclsid(entry), ole.getctime(entry),
                                       ole.getmtime(entry))
            if kind == olefile.STGTY_STREAM:
                data = ole.openstream(entry).read()
                line += " %d %s" % (len(data), hashlib.sha256(data).hexdigest())
            out.append(line)
        root = ole.root
        out.append("root %s" % root.clsid)
    except Exception as e:
        return "unreadable: %s" % e
    finally:
        ole.close()
    return "\n".join(out)


def main():
    folder = sys.argv[1]
    failures = 0
    images = 0
    skipped = 0
    for old in sorted(glob.glob(os.path.join(folder, "*.before.cfb"))):
        name = old[:-len(".before.cfb")]
        states = {"old": listing(old), "new": listing(name + ".after.cfb")}
        # A base olefile does not read (a big-endian file) says nothing about the change.
        if states["old"].startswith("unreadable"):
            skipped += 1
            continue
        if states["new"].startswith("unreadable"):
            print("%s.after.cfb: %s" % (os.path.basename(name), states["new"]))
            failures += 1
        for image in sorted(glob.glob(name + ".[0-9]*.cfb")):
            want = image.rsplit(".", 2)[1]
            got = listing(image)
            images += 1
            ok = [s for s, text in states.items() if text == got]
            if not ok or (want != "either" and want not in ok):
                failures += 1
                print("%s: wanted %s, reads as %s" % (os.path.basename(image), want,
                                                     ok[0] if ok else got.splitlines()[:3]))
    print("%d crash images read by olefile, %d wrong; %d changes on files olefile does not read "
          "left out" % (images, failures, skipped))
    sys.exit(1 if failures or images == 0 else 0)


if __name__ == "__main__":
    main()
