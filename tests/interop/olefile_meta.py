"""What Python's olefile reads of every entry's class id, state bits and times, one line each:

    meta <path> <clsid or -> <state bits> <creation FILETIME> <modification FILETIME>

the path canonical (canon.py), "/" for the root. Entries are reached from the root through the
children olefile builds, so an entry lost from the tree is missing here too."""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import canon  # noqa: E402
import olefile  # noqa: E402


def main():
    sys.setrecursionlimit(200000)
    ole = olefile.OleFileIO(sys.argv[1])
    out = []
    pending = [(ole.root, [])]
    while pending:
        entry, names = pending.pop()
        path = canon.canonical_path(names) if names else "/"
        out.append("meta %s %s %d %d %d" % (path, entry.clsid or "-", entry.dwUserFlags,
                                           entry.createTime, entry.modifyTime))
        for kid in entry.kids:
            pending.append((kid, names + [kid.name]))
    ole.close()
    sys.stdout.write("".join(line + "\n" for line in sorted(out)))


if __name__ == "__main__":
    main()
