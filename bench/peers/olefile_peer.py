"""The read workloads through Python's olefile, timed inside the process; prints one JSON line in
lmolefio_bench's format. olefile cannot create files, so it has no write workloads.

    python3 olefile_peer.py [--check] r1|r2|r3 FILE
    python3 olefile_peer.py [--check] r4 FILE OUT
"""
import json
import sys
import time
import zlib

import olefile


def main(argv):
    check = bool(argv) and argv[0] == "--check"
    if check:
        argv = argv[1:]
    workload, path = argv[0], argv[1]
    out = {"impl": "olefile", "workload": workload, "seconds": 0, "bytes": 0, "items": 0}
    total = 0
    t0 = time.perf_counter()
    ole = olefile.OleFileIO(path)
    if workload in ("r1", "r2"):
        for entry in ole.listdir(streams=True, storages=False):
            data = ole.openstream(entry).read()
            out["bytes"] += len(data)
            out["items"] += 1
            if check:
                total = (total + zlib.crc32(data)) & 0xFFFFFFFF
    elif workload == "r3":
        for entry in ole.listdir(streams=True, storages=True):
            out["items"] += 1
            if ole.get_type(entry) == olefile.STGTY_STREAM:
                out["bytes"] += ole.get_size(entry)
    elif workload == "r4":
        data = ole.openstream(["_1", "\x03META"]).read()
        h = data[0] + 256 * data[1]
        with open(argv[2], "wb") as f:
            f.write(data[h:])
        out["bytes"] = len(data) - h
        out["items"] = 1
        if check:
            total = zlib.crc32(data[h:])
    else:
        print("olefile_peer: no workload " + workload, file=sys.stderr)
        return 2
    ole.close()
    out["seconds"] = time.perf_counter() - t0
    out["check"] = "%08x" % total
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
