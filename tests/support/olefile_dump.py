"""Lists every stream of a compound file as seen by olefile: one line per stream,
"<path as hex of the name bytes, components joined by '/'> <size> <contents as hex>"."""
import sys

import olefile


def main():
    # Any structural fault olefile notices, not only the fatal ones, fails the run.
    ole = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_INCORRECT)
    for path in sorted(ole.listdir(streams=True, storages=False)):
        data = ole.openstream(path).read()
        name = "/".join(part.encode("latin-1").hex() for part in path)
        print(name, len(data), data.hex())
    ole.close()


if __name__ == "__main__":
    main()
