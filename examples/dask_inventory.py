#!/usr/bin/env python3
"""An inventory of the compound files under a folder, made by a Dask cluster: one record per
file (entries with sizes and SHA-256 of every stream, property sets, check findings, or why it
could not be read), as lmolefio.scan gives them, written as JSON Lines sorted by path (or as
Parquet, with the nested fields as JSON text, where pyarrow is installed).

    examples/dask_inventory.py FOLDER [--out inventory.jsonl] [--scheduler ADDRESS]
                               [--workers 2] [--all] [--format jsonl|parquet]

Without --scheduler it starts a LocalCluster of --workers worker processes on this machine; with
it, it uses the cluster whose scheduler listens there (each worker needs the lmolefio package and
sees the files at the same paths). --all scans every file, not only those that begin with the
compound file signature. A summary (files, workers that took part) goes to standard error.
"""
import argparse
import json
import os
import sys

import lmolefio

SIGNATURE = b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"


def files_under(folder, every):
    """The regular files under folder (only compound files unless every), sorted."""
    out = []
    for here, dirs, names in os.walk(folder):
        dirs.sort()
        for name in names:
            path = os.path.join(here, name)
            if not os.path.isfile(path) or os.path.islink(path):
                continue
            if not every:
                try:
                    with open(path, "rb") as f:
                        if f.read(len(SIGNATURE)) != SIGNATURE:
                            continue
                except OSError:
                    pass  # scanned: its record says why it cannot be read
            out.append(path)
    return sorted(out)


def scan_one(path):
    """Runs on a worker: the record of one file, and which worker made it."""
    from distributed import get_worker
    try:
        worker = get_worker().address
    except ValueError:
        worker = None
    return lmolefio.scan_file(path).to_dict(), worker


def inventory(paths, client):
    """The records of paths, made on the cluster behind client, in the order of paths; and the
    workers that made them."""
    import dask.bag
    partitions = max(1, min(len(paths), 4 * len(client.scheduler_info()["workers"])))
    bag = dask.bag.from_sequence(paths, npartitions=partitions).map(scan_one)
    results = client.compute(bag).result()
    records = [record for record, _ in results]
    workers = {worker for _, worker in results if worker}
    return records, workers


def write_jsonl(records, out):
    with open(out, "w", encoding="utf-8") as f:
        for record in records:
            f.write(json.dumps(record, sort_keys=True, ensure_ascii=False) + "\n")


def write_parquet(records, out):
    import pyarrow
    import pyarrow.parquet
    nested = ("entries", "properties", "findings")
    rows = [{k: (json.dumps(v, sort_keys=True, ensure_ascii=False) if k in nested else v)
             for k, v in record.items()} for record in records]
    pyarrow.parquet.write_table(pyarrow.Table.from_pylist(rows), out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder")
    parser.add_argument("--out", default="inventory.jsonl")
    parser.add_argument("--scheduler", help="the address of a running Dask scheduler")
    parser.add_argument("--workers", type=int, default=2,
                        help="worker processes of the local cluster (without --scheduler)")
    parser.add_argument("--all", action="store_true", help="scan every file")
    parser.add_argument("--format", choices=("jsonl", "parquet"),
                        help="default: parquet for an --out ending in .parquet, else jsonl")
    args = parser.parse_args(argv)
    form = args.format or ("parquet" if args.out.endswith(".parquet") else "jsonl")
    if form == "parquet":
        try:
            import pyarrow.parquet  # noqa: F401
        except ImportError:
            parser.error("Parquet needs pyarrow, which is not installed; use --format jsonl")

    from distributed import Client, LocalCluster
    paths = files_under(args.folder, args.all)
    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    try:
        records, workers = inventory(paths, client) if paths else ([], set())
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    (write_parquet if form == "parquet" else write_jsonl)(records, args.out)
    print("dask_inventory: %d files, %d workers took part, %s" % (
        len(records), len(workers), args.out), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
