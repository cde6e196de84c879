"""lmolefio.scan: one record per file (entries, sizes, hashes, properties, check findings), from a
pool of threads. A file's entries and small streams come from one call of the library with the
GIL released, and hashlib releases it while it hashes, so the threads work in parallel."""
import collections
import concurrent.futures
import datetime
import decimal
import hashlib
import os
import uuid
from typing import Any, Dict, Iterable, Iterator, List, NamedTuple, Optional, Union

import lmolefio


class ScanRecord(NamedTuple):
    """What scan() found in one file. Every field holds plain JSON values (to_dict() gives them as
    one dict): entries as dicts (path, type, size, clsid, state_bits, created and modified, class
    ids and times in the library's text as olefio prints them, times None where not set, and a
    stream's sha256; a stream whose chain ends before its size has cut True
    and read, the bytes it holds, which the digest covers), properties by stream path (name to
    value; bytes as {"size", "sha256"}, times in ISO 8601, durations in seconds), findings as dicts
    (severity, kind, entry, sector, mini, message). error: why the file could not be read
    (entries and properties are then empty; findings are still given where check() could read
    it), else None."""
    path: str
    size: int
    version: Optional[int]
    entries: List[Dict[str, Any]]
    properties: Dict[str, Dict[str, Any]]
    findings: List[Dict[str, Any]]
    error: Optional[str]

    def to_dict(self) -> Dict[str, Any]:
        return self._asdict()


def _json(value: Any) -> Any:
    if isinstance(value, (datetime.datetime, datetime.date)):
        return value.isoformat()
    if isinstance(value, datetime.timedelta):
        return value.total_seconds()
    if isinstance(value, (bytes, bytearray)):
        return {"size": len(value), "sha256": hashlib.sha256(value).hexdigest()}
    if isinstance(value, (uuid.UUID, decimal.Decimal)):
        return str(value)
    if isinstance(value, list):
        return [_json(v) for v in value]
    if isinstance(value, float) and value != value:
        return None
    return value


def _error_text(exc: BaseException) -> str:
    return "%s: %s" % (type(exc).__name__, exc)


# Streams up to this size are read in the walk's one call, up to this much of them a file; the
# others in pieces of _PIECE.
_SMALL = 1 << 20
_BUDGET = 64 << 20
_PIECE = 1 << 20


def _digest_in_pieces(f: "lmolefio.File", entry: str) -> Dict[str, Any]:
    digest = hashlib.sha256()
    buffer = memoryview(bytearray(_PIECE))
    read = 0
    with f.open_stream(entry) as s:
        while True:
            try:
                n = s.readinto(buffer)
            except lmolefio.DamagedStreamError:
                return {"sha256": digest.hexdigest(), "cut": True, "read": read}
            if not n:
                return {"sha256": digest.hexdigest()}
            digest.update(buffer[:n])
            read += n


def scan_file(path: Union[str, "os.PathLike[str]"]) -> ScanRecord:
    """The record of one file (what scan() yields for it). The file's entries and its small
    streams are read in one call of the library, larger streams in pieces; the library releases
    the GIL while it reads and hashlib while it hashes."""
    name = os.fspath(path)
    try:
        size = os.stat(name).st_size
    except OSError as exc:
        return ScanRecord(name, 0, None, [], {}, [], _error_text(exc))
    try:
        findings = [{"severity": f.severity.name.lower(), "kind": f.kind.name.lower(),
                     "entry": f.entry, "sector": f.sector, "mini": f.mini, "message": f.message}
                    for f in lmolefio.check(name)]
    except (lmolefio.Error, OSError) as exc:
        findings = [{"severity": "error", "kind": "read", "entry": -1, "sector": -1,
                     "mini": False, "message": _error_text(exc)}]
    entries: List[Dict[str, Any]] = []
    properties: Dict[str, Dict[str, Any]] = {}
    try:
        with lmolefio.open(name) as f:
            version = f.version
            for item, data, cut in f._f.scan_entries(_SMALL, _BUDGET):
                if item["type"] == "stream":
                    if data is None:
                        item.update(_digest_in_pieces(f, item["path"]))
                    else:
                        item["sha256"] = hashlib.sha256(data).hexdigest()
                        if cut:
                            item.update(cut=True, read=len(data))
                    if item["path"].rsplit("/", 1)[-1].startswith("\\x05"):
                        try:
                            props = (lmolefio.parse_properties(data) if data is not None and
                                     not cut else f.properties(item["path"]))
                        except lmolefio.Error:
                            pass
                        else:
                            properties[item["path"]] = {k: _json(v) for k, v in props.items()}
                entries.append(item)
    except (lmolefio.Error, OSError) as exc:
        return ScanRecord(name, size, None, [], {}, findings, _error_text(exc))
    return ScanRecord(name, size, version, entries, properties, findings, None)


def scan(paths: Iterable[Union[str, "os.PathLike[str]"]], workers: int = 4) -> Iterator[ScanRecord]:
    """One ScanRecord per path, in the order of paths, read by a pool of workers threads. A file
    that cannot be read gives a record with its error, never an exception. At most twice as many
    files as workers are in hand at once, so paths may be a long iterator."""
    if workers < 1:
        raise ValueError("workers must be at least 1")
    if workers == 1:
        for path in paths:
            yield scan_file(path)
        return
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        pending: "collections.deque[concurrent.futures.Future[ScanRecord]]" = collections.deque()
        for path in paths:
            pending.append(pool.submit(scan_file, path))
            if len(pending) >= 2 * workers:
                yield pending.popleft().result()
        while pending:
            yield pending.popleft().result()


__all__ = ["ScanRecord", "scan", "scan_file"]
