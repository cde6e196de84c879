"""lmolefio.scan: one record per file (entries, sizes, hashes, properties, check findings), from a
pool of threads. The library releases the GIL while it reads and hashlib while it hashes, so the
threads work in parallel."""
import collections
import concurrent.futures
import datetime
import decimal
import hashlib
import os
import uuid
from typing import Any, Dict, Iterable, Iterator, List, NamedTuple, Optional, Union

import lmolefio

_PIECE = 1 << 20


class ScanRecord(NamedTuple):
    """What scan() found in one file. Every field holds plain JSON values (to_dict() gives them as
    one dict): entries as dicts (path, type, size, clsid, state_bits, created and modified in ISO
    8601 or None, and sha256 of a stream's bytes), properties by stream path (name to value;
    bytes as {"size", "sha256"}, times in ISO 8601, durations in seconds), findings as dicts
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


def _time(value: Optional[datetime.datetime]) -> Optional[str]:
    return None if value is None else value.isoformat()


def _error_text(exc: BaseException) -> str:
    return "%s: %s" % (type(exc).__name__, exc)


def _stream_hash(f: "lmolefio.File", entry: "lmolefio.Entry", buffer: bytearray) -> Dict[str, Any]:
    digest = hashlib.sha256()
    view = memoryview(buffer)
    read = 0
    try:
        with f.open_stream(entry) as s:
            while True:
                n = s.readinto(view)
                if not n:
                    break
                digest.update(view[:n])
                read += n
        return {"sha256": digest.hexdigest()}
    except lmolefio.Error as exc:
        return {"sha256": None, "read": read, "error": _error_text(exc)}


def scan_file(path: Union[str, "os.PathLike[str]"]) -> ScanRecord:
    """The record of one file (what scan() yields for it)."""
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
    buffer = bytearray(_PIECE)
    try:
        with lmolefio.open(name) as f:
            version = f.version
            for e in f.walk():
                item = {"path": e.path, "type": getattr(e.type, "name", str(e.type)).lower(),
                        "size": e.size, "clsid": str(e.clsid), "state_bits": e.state_bits,
                        "created": _time(e.created), "modified": _time(e.modified)}
                if e.is_stream:
                    item.update(_stream_hash(f, e, buffer))
                    if e.name.startswith("\x05"):
                        try:
                            props = f.properties(e)
                        except lmolefio.Error:
                            pass
                        else:
                            properties[e.path] = {k: _json(v) for k, v in props.items()}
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
