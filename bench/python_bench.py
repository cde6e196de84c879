"""The Python workloads (run.py's PY rows), one implementation per process, timed inside the
process; prints one JSON line in lmolefio_bench's format (seconds, bytes, items, check: a CRC-32
sum of every byte read, the same for every implementation that reads the same bytes).

    python3 python_bench.py [--check] IMPL WORKLOAD FILE...
    python3 python_bench.py gen-corpus FOLDER COUNT

IMPL: lmolefio (the package), compat (lmolefio.olefile) or olefile (Debian's).
WORKLOAD: list (every entry of each file, with its size), read (every stream of each file, whole,
as a program reads a stream), stream (every stream of each file in 1 MiB pieces, the way a large
one is read), scan1, scan2, scan4, scan8 (lmolefio.scan on that many threads; lmolefio only).
"""
import json
import os
import sys
import time
import zlib

PIECE = 1 << 20


def lmolefio_run(workload, files, check):
    import lmolefio
    out = {"bytes": 0, "items": 0, "total": 0}
    buffer = bytearray(PIECE)
    view = memoryview(buffer)
    if workload.startswith("scan"):
        for record in lmolefio.scan(files, workers=int(workload[4:])):
            out["items"] += len(record.entries)
            out["bytes"] += sum(e["size"] for e in record.entries if e["type"] == "stream")
        return out
    for path in files:
        with lmolefio.open(path) as f:
            for e in f.walk():
                out["items"] += 1
                if not e.is_stream:
                    continue
                if workload == "list":
                    out["bytes"] += e.size
                elif workload == "read":
                    data = f.read(e)
                    out["bytes"] += len(data)
                    if check:
                        out["total"] = zlib.crc32(data, out["total"])
                else:
                    with f.open_stream(e) as s:
                        while True:
                            n = s.readinto(view)
                            if not n:
                                break
                            out["bytes"] += n
                            if check:
                                out["total"] = zlib.crc32(view[:n], out["total"])
    return out


def olefile_run(module, workload, files, check):
    out = {"bytes": 0, "items": 0, "total": 0}
    for path in files:
        ole = module.OleFileIO(path)
        for names in ole.listdir(streams=True, storages=True):
            out["items"] += 1
            if ole.get_type(names) != module.STGTY_STREAM:
                continue
            if workload == "list":
                out["bytes"] += ole.get_size(names)
            elif workload == "read":
                data = ole.openstream(names).read()
                out["bytes"] += len(data)
                if check:
                    out["total"] = zlib.crc32(data, out["total"])
            else:
                s = ole.openstream(names)
                while True:
                    data = s.read(PIECE)
                    if not data:
                        break
                    out["bytes"] += len(data)
                    if check:
                        out["total"] = zlib.crc32(data, out["total"])
        ole.close()
        # olefile lists no root; count it as the others do.
        out["items"] += 1
    return out


def gen_corpus(folder, count):
    """count files of the shapes documents have: a few storages, tens of streams, most of them
    small (the mini stream), some of tens of KiB; about 0.6 MiB a file."""
    import random
    import lmolefio
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(20261226)
    block = bytes(rng.randrange(256) for _ in range(1 << 16))
    for i in range(count):
        path = os.path.join(folder, "doc%04d.cfb" % i)
        with lmolefio.Writer(path) as w:
            for s in range(rng.randrange(1, 5)):
                w.create_storage("/S%d" % s)
                for k in range(rng.randrange(4, 40)):
                    size = rng.choice((0, 40, 300, 1500, 3000, 4095, 5000, 20000, 70000)) + \
                        rng.randrange(64)
                    data = (block * (size // len(block) + 1))[k:k + size]
                    w.create_stream("/S%d/stream%03d" % (s, k), data)
            w.create_stream("/WordDocument", block[:rng.randrange(1000, 60000)])
            w.commit()


def main(argv):
    if argv and argv[0] == "gen-corpus":
        gen_corpus(argv[1], int(argv[2]))
        return 0
    check = bool(argv) and argv[0] == "--check"
    if check:
        argv = argv[1:]
    impl, workload, files = argv[0], argv[1], argv[2:]
    if len(files) == 1 and os.path.isdir(files[0]):
        files = sorted(os.path.join(files[0], n) for n in os.listdir(files[0]))
    if impl == "olefile":
        import olefile
        sys.setrecursionlimit(100000)
    elif impl == "compat":
        import lmolefio.olefile as olefile
    else:
        import lmolefio  # noqa: F401 (imported before the clock starts, as olefile is)
    t0 = time.perf_counter()
    if impl == "lmolefio":
        out = lmolefio_run(workload, files, check)
    elif workload.startswith("scan"):
        print("python_bench: %s has no scan" % impl, file=sys.stderr)
        return 2
    else:
        out = olefile_run(olefile, workload, files, check)
    seconds = time.perf_counter() - t0
    print(json.dumps({"impl": impl, "workload": workload, "seconds": seconds,
                      "bytes": out["bytes"], "items": out["items"],
                      "check": "%08x" % out["total"]}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
