"""Canonical listing (canon.py) of a compound file as Python's olefile reads it: every entry from
its directory listing, each looked up again by its path (get_type, openstream)."""
import os
import sys
import threading

# Nothing is written into the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import canon  # noqa: E402
import olefile  # noqa: E402


def dump(path, out):
    ole = olefile.OleFileIO(path)
    for names in ole.listdir(streams=True, storages=True):
        kind = ole.get_type(names)
        if kind == olefile.STGTY_STORAGE:
            out.append(canon.storage_line(names))
        elif kind == olefile.STGTY_STREAM:
            out.append(canon.stream_line(names, ole.openstream(names).read()))
        else:
            out.append("error %s get_type gave %r" % (canon.canonical_path(names), kind))
    ole.close()


def main():
    # olefile builds its tree recursively, one Python frame per sibling link; files from writers
    # that chain thousands of siblings need a deep stack.
    sys.setrecursionlimit(200000)
    threading.stack_size(512 * 1024 * 1024)
    out, failure = [], []

    def run():
        try:
            dump(sys.argv[1], out)
        except Exception as e:  # reported below, after the thread ends
            failure.append(e)

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if failure:
        print("olefile_dump: %r" % failure[0], file=sys.stderr)
        return 1
    sys.stdout.write("".join(line + "\n" for line in out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
