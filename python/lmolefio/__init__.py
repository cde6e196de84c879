"""Compound files (OLE2, the Compound File Binary format): read, check, write and change them.

    import lmolefio

    with lmolefio.open("report.doc") as f:
        for entry in f.walk():
            print(entry.path, entry.type.name, entry.size)
        data = f.read("/WordDocument")
        with f.open_stream("/1Table") as s:      # an io.RawIOBase: read, readinto, seek, tell
            head = s.read(512)
        props = f.properties("/\\x05SummaryInformation")
        print(props.get("title"), props.get("create_time"))

Paths are '/'-separated str with the escapes of the olefio tool (\\xNN, \\uNNNN; control
characters may also be given as they are, so "/\\x05SummaryInformation" works either way), or a
sequence of names as stored, without escapes. Names are looked up as the format compares them
(Unicode simple upper-casing). Entry.path gives the escaped spelling, with the names as stored.

Every call that reads or writes releases the GIL, so threads read separate files in parallel
(one File serves one call at a time). ``lmolefio.scan`` does so over many files;
``lmolefio.olefile`` is olefile's interface on this library.
"""
import datetime as _datetime
import decimal as _decimal
import io as _io
import os as _os
import uuid as _uuid
from collections.abc import Mapping as _Mapping
from typing import (Any, BinaryIO, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple,
                    Union)

from . import _lmolefio as _native
from ._lmolefio import (CheckKind, Entry, EntryType, ErrorCode, Header, PropertyType,  # noqa: F401
                        Severity)

__version__ = _native.__version__

__all__ = [
    "open", "check", "scan", "File", "Stream", "Entry", "EntryType", "Header", "Writer", "Update",
    "Finding", "Severity", "CheckKind", "PropertySet", "Section", "Property", "PropertyType",
    "Error", "ErrorCode", "NotCompoundFileError", "CorruptFileError", "DamagedStreamError",
    "NoSuchEntryError", "EntryExistsError", "WrongEntryTypeError", "InvalidPathError",
    "ClosedError", "StaleEntryError", "ScanRecord", "scan_file", "parse_properties",
]

Path = Union[str, Sequence[str]]
Source = Union[str, "_os.PathLike[str]", bytes, bytearray, memoryview, BinaryIO]
Target = Union[Entry, str, Sequence[str]]

# ---- Errors --------------------------------------------------------------------------------------


class Error(Exception):
    """An operation of the library failed.

    code: an ErrorCode; path: the path inside the file, or the file's name, concerned (None when
    neither applies); entry: the directory index concerned, or -1."""

    def __init__(self, code: ErrorCode, message: str, path: Optional[str] = None,
                 entry: int = -1) -> None:
        super().__init__(code, message, path, entry)
        self.code = code
        self.message = message
        self.path = path
        self.entry = entry

    def __str__(self) -> str:
        if self.path:
            return "%s: %s" % (self.path, self.message)
        if self.entry >= 0:
            return "entry %d: %s" % (self.entry, self.message)
        return self.message


class NotCompoundFileError(Error):
    """The data is not a compound file (no signature)."""


class CorruptFileError(Error):
    """The header, allocation tables or directory cannot be read."""


class DamagedStreamError(Error):
    """A stream's sector chain ends before its size, returns to a sector it passed or leaves the
    file (code STREAM_DAMAGED, CHAIN_LOOP, CHAIN_OUT_OF_RANGE). A read of a given size gives the
    bytes there are first and raises on the next read; a read to the end raises at once, with the
    bytes it read as partial."""

    partial = b""


class NoSuchEntryError(Error, LookupError):
    """No entry at that path."""


class EntryExistsError(Error):
    """The name is already taken among its siblings, as the format compares names."""


class WrongEntryTypeError(Error):
    """A stream where a storage is needed, or the reverse."""


class InvalidPathError(Error, ValueError):
    """A path or name that cannot be read (a bad escape, an empty name, '.' or '..') or that the
    format cannot hold (the empty name, a name past 31 UTF-16 units); the message says how to
    write it."""


class ClosedError(Error, ValueError):
    """The object is closed."""


class StaleEntryError(Error):
    """An Entry of an Update whose entry was removed, moved or replaced since it was given (or an
    Entry of another file): find it again by its path."""


_ERRORS = {
    ErrorCode.NOT_COMPOUND_FILE: NotCompoundFileError,
    ErrorCode.CORRUPT: CorruptFileError,
    ErrorCode.HEADER_TRUNCATED: CorruptFileError,
    ErrorCode.STREAM_DAMAGED: DamagedStreamError,
    ErrorCode.CHAIN_LOOP: DamagedStreamError,
    ErrorCode.CHAIN_OUT_OF_RANGE: DamagedStreamError,
    ErrorCode.STALE_ENTRY: StaleEntryError,
    ErrorCode.NOT_FOUND: NoSuchEntryError,
    ErrorCode.ALREADY_EXISTS: EntryExistsError,
    ErrorCode.NOT_A_STREAM: WrongEntryTypeError,
    ErrorCode.NOT_A_STORAGE: WrongEntryTypeError,
    ErrorCode.INVALID_PATH: InvalidPathError,
    ErrorCode.NAME_TOO_LONG: InvalidPathError,
    ErrorCode.BAD_ESCAPE: InvalidPathError,
    ErrorCode.NOT_UTF8: InvalidPathError,
    ErrorCode.EMPTY_NAME: InvalidPathError,
    ErrorCode.DOT_NAME: InvalidPathError,
    ErrorCode.NUL_IN_NAME: InvalidPathError,
    ErrorCode.CLOSED: ClosedError,
}


def _make_error(code: int, is_os: bool, message: str, what: Any, entry: int) -> BaseException:
    if isinstance(what, bytes):
        what = _os.fsdecode(what)
    if is_os:
        # OSError picks the subclass by errno: FileNotFoundError, IsADirectoryError, ...
        return OSError(code, _os.strerror(code), what)
    kind = ErrorCode(code)
    return _ERRORS.get(kind, Error)(kind, message, what, entry)


_native._set_error_factory(_make_error)

# ---- Times -----------------------------------------------------------------------------------

_UTC = _datetime.timezone.utc
_FILETIME_EPOCH = _datetime.datetime(1601, 1, 1, tzinfo=_UTC)


def _filetime(value: Optional[_datetime.datetime]) -> int:
    """A datetime (naive: taken as UTC) as FILETIME; 0 for None."""
    if value is None:
        return 0
    if not isinstance(value, _datetime.datetime):
        raise TypeError("a time is a datetime or None")
    if value.tzinfo is None:
        value = value.replace(tzinfo=_UTC)
    delta = value - _FILETIME_EPOCH
    if delta.days < 0:
        raise ValueError("a compound file holds no time before 1601: %s" % value.isoformat())
    return (delta.days * 86400 + delta.seconds) * 10_000_000 + delta.microseconds * 10


def _clsid_bytes(value: Union[None, _uuid.UUID, str, bytes]) -> bytes:
    if value is None:
        return bytes(16)
    if isinstance(value, _uuid.UUID):
        return value.bytes_le
    if isinstance(value, str):
        return _uuid.UUID(value).bytes_le
    if isinstance(value, (bytes, bytearray)) and len(value) == 16:
        return bytes(value)
    raise TypeError("a class id is a uuid.UUID, its text, 16 bytes as stored, or None")


# ---- Streams ---------------------------------------------------------------------------------


class Stream(_io.RawIOBase):
    """One stream of a compound file, with its own position: read, readinto (straight into the
    caller's buffer), seek, tell. Several may be open at once on one File, and a Stream may
    outlive its File. The bytes are read as they are asked for, never held whole."""

    def __init__(self, native: "_native.Stream") -> None:
        super().__init__()
        self._s = native

    @property
    def entry(self) -> Entry:
        return self._s.entry

    @property
    def name(self) -> str:
        return self._s.entry.path

    @property
    def size(self) -> int:
        return self._s.size

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        self._checkClosed()
        return self._s.readinto(buffer)

    def read(self, size: Optional[int] = -1) -> bytes:
        self._checkClosed()
        return self._s.read(-1 if size is None else size)

    def readall(self) -> bytes:
        return self.read(-1)

    def seek(self, offset: int, whence: int = _io.SEEK_SET) -> int:
        self._checkClosed()
        return self._s.seek(offset, whence)

    def tell(self) -> int:
        self._checkClosed()
        return self._s.tell()

    def close(self) -> None:
        if not self.closed:
            self._s.close()
        super().close()

    def __repr__(self) -> str:
        return "<lmolefio.Stream %r size %d>" % (self.name, self.size)


# ---- Property sets ---------------------------------------------------------------------------

_SUMMARY = _uuid.UUID(bytes_le=_native.FMTID_SUMMARY)
_OLE_DATE_EPOCH = _datetime.datetime(1899, 12, 30)
_SET, _SECTION, _VALUE, _ELEMENT, _DAMAGED = 1, 2, 3, 4, 5


class Property(NamedTuple):
    """One value of a section: its id, name (well-known or from the dictionary; None when it has
    none), stored type and value. lossy: the text did not convert cleanly from its code page
    (U+FFFD stands for what did not)."""
    id: int
    name: Optional[str]
    type: int
    value: Any
    lossy: bool = False


def _vt(*names: str) -> frozenset:
    return frozenset(int(getattr(PropertyType, n)) for n in names)


_VECTOR = int(PropertyType.VECTOR)
_INTEGERS = _vt("I1", "I2", "I4", "I8", "UI1", "UI2", "UI4", "UI8", "INT", "UINT", "ERROR")
_REALS = _vt("R4", "R8")
_BYTES = _vt("BLOB", "CF")
_VT_EMPTY, _VT_BOOL, _VT_DATE, _VT_CY, _VT_FILETIME, _VT_CLSID = (
    int(PropertyType.EMPTY), int(PropertyType.BOOL), int(PropertyType.DATE), int(PropertyType.CY),
    int(PropertyType.FILETIME), int(PropertyType.CLSID))


def _value_of(record: tuple, fmtid: _uuid.UUID) -> Any:
    """A record's value as Python has it (see Section)."""
    pid, vt, integer, real, text, raw = record[2], record[3] & 0xFFF, record[7], record[8], \
        record[10], record[11]
    if text is not None:
        return text
    if vt in _INTEGERS:
        return integer
    if vt == _VT_EMPTY:
        return None
    if vt == _VT_BOOL:
        return bool(integer)
    if vt in _REALS:
        return real
    if vt == _VT_FILETIME:
        # The summary set's total editing time is a duration, every other FILETIME a time.
        if fmtid == _SUMMARY and pid == 10:
            return _datetime.timedelta(microseconds=integer // 10)
        if integer == 0:
            return None
        try:
            return _FILETIME_EPOCH + _datetime.timedelta(microseconds=integer // 10)
        except OverflowError:
            return None
    if vt == _VT_DATE:
        try:
            return _OLE_DATE_EPOCH + _datetime.timedelta(days=real)
        except OverflowError:
            return None
    if vt == _VT_CY:
        return _decimal.Decimal(integer) / 10000
    if vt == _VT_CLSID and len(raw) == 16:
        return _uuid.UUID(bytes_le=raw)
    return raw


class Section(_Mapping):
    """One section of a property set: a mapping of the values by name (well-known names such as
    "title", "author", "create_time"; dictionary names for user-defined values), and by id for
    ``section.by_id[2]``.

    Values: text as str (from any code page), integers as int, VT_BOOL as bool, floats as float,
    currency as decimal.Decimal, times as datetime in UTC (VT_DATE: naive), the summary set's
    total_edit_time as timedelta, class ids as uuid.UUID, blobs and clipboard data (the
    thumbnail: its format tag, then the data) as bytes, vectors as lists."""

    def __init__(self, fmtid: _uuid.UUID, code_page: int) -> None:
        self.fmtid = fmtid
        self.code_page = code_page
        # The library's name of the code page ("windows-1252", "UTF-16LE"), "" where it has none.
        self.code_page_name = _native.code_page_name(code_page)
        self.properties: List[Property] = []
        self.by_id: Dict[int, Any] = {}
        self.damaged: List[Tuple[int, str]] = []  # (id, why) of what could not be read
        self._by_name: Dict[str, Any] = {}

    def _add(self, prop: Property) -> None:
        self.properties.append(prop)
        self.by_id.setdefault(prop.id, prop.value)
        if prop.name is not None:
            self._by_name.setdefault(prop.name, prop.value)

    def __getitem__(self, key: Union[str, int]) -> Any:
        if isinstance(key, int):
            return self.by_id[key]
        return self._by_name[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._by_name)

    def __len__(self) -> int:
        return len(self._by_name)

    def __repr__(self) -> str:
        return "<lmolefio.Section %s %r>" % (self.fmtid, dict(self))


class PropertySet(_Mapping):
    """A property set stream: its sections, and one mapping over all of them (by name; the first
    section that has a name gives its value). clsid, version and system as its header stores
    them."""

    def __init__(self, records: List[tuple]) -> None:
        self.sections: List[Section] = []
        self.clsid: Optional[_uuid.UUID] = None
        self.version = 0
        self.system = 0
        vector: Optional[list] = None
        for record in records:
            kind, _, pid, vt, fmtid, code_page, count, integer = record[:8]
            name, text, flags = record[9], record[10], record[14]
            if kind == _SET:
                self.clsid = _uuid.UUID(bytes_le=fmtid)
                self.version = vt >> 16
                self.system = pid
            elif kind == _SECTION:
                self.sections.append(Section(_uuid.UUID(bytes_le=fmtid), code_page))
            elif kind == _DAMAGED and self.sections:
                self.sections[-1].damaged.append((pid, text or ""))
            elif kind == _VALUE and self.sections:
                section = self.sections[-1]
                if vt & _VECTOR:
                    vector = []
                    value: Any = vector
                else:
                    vector = None
                    value = _value_of(record, section.fmtid)
                section._add(Property(pid, name, vt, value, bool(flags & 1)))
            elif kind == _ELEMENT and vector is not None:
                vector.append(_value_of(record, self.sections[-1].fmtid))

    def __getitem__(self, key: str) -> Any:
        for section in self.sections:
            if key in section:
                return section[key]
        raise KeyError(key)

    def __iter__(self) -> Iterator[str]:
        seen = set()
        for section in self.sections:
            for key in section:
                if key not in seen:
                    seen.add(key)
                    yield key

    def __len__(self) -> int:
        return sum(1 for _ in self)

    def __repr__(self) -> str:
        return "<lmolefio.PropertySet %r>" % dict(self)


def parse_properties(data: bytes) -> PropertySet:
    """The property set in a stream's bytes."""
    return PropertySet(_native.parse_properties(data))


# ---- Checking --------------------------------------------------------------------------------


class Finding(NamedTuple):
    """One finding of check(): what it is about, how much it matters (ERROR: a reader loses or
    misreads data; WARNING: a departure readers cope with; NOTE: space a writer could reuse), the
    directory entry and sector concerned (-1: none; mini: a mini sector) and a description."""
    kind: CheckKind
    severity: Severity
    entry: int
    sector: int
    mini: bool
    message: str


def _findings(records: List[tuple]) -> List[Finding]:
    return [Finding(CheckKind(k), Severity(s), e, sec, mini, msg)
            for k, s, e, sec, mini, msg in records]


def check(source: Source) -> List[Finding]:
    """What is wrong with a compound file (a path, bytes or a binary file object), also one that
    open() refuses; [] for a sound file. Raises only when the file cannot be read at all. A
    seekable file object is read through its own methods, its position kept; one that cannot
    seek is read whole first."""
    if isinstance(source, (str, _os.PathLike)):
        return _findings(_native.check_path(_os.fsencode(source)))
    if hasattr(source, "read") and not _has_buffer(source):
        if isinstance(source, _io.BytesIO):
            return _findings(_native.check_buffer(source.getbuffer()))
        seekable = getattr(source, "seekable", None)
        if seekable is not None and seekable():
            position = source.tell()
            try:
                return _findings(_native.check_file_object(source))
            finally:
                source.seek(position)
        return _findings(_native.check_buffer(source.read()))
    return _findings(_native.check_buffer(source))


def _has_buffer(obj: Any) -> bool:
    try:
        memoryview(obj).release()
        return True
    except TypeError:
        return False


# ---- Reading ---------------------------------------------------------------------------------


class _Lookups:
    """Entries by index and by path, for File and Update (over their native object, _n)."""

    _n: Any

    @property
    def entry_count(self) -> int:
        """Directory entries, used or not (indices 0 .. entry_count - 1)."""
        return self._n.entry_count

    def entry(self, index: int) -> Entry:
        """The entry at a directory index (IndexError past the directory)."""
        return self._n.entry(index)

    @property
    def root(self) -> Entry:
        return self._n.find("/")

    def find(self, path: Path) -> Entry:
        """The entry at path (NoSuchEntryError when there is none)."""
        return self._n.find(path)

    def get(self, path: Path, default: Any = None) -> Any:
        """The entry at path, or default."""
        found = self._n.get(path)
        return default if found is None else found

    def exists(self, path: Path) -> bool:
        return self._n.get(path) is not None

    def __contains__(self, path: Path) -> bool:
        return self.exists(path)


class File(_Lookups):
    """A compound file open for reading (see open()). A context manager; close() ends it."""

    def __init__(self, native: "_native.File", source: Any = None) -> None:
        self._f = self._n = native
        self._source = source

    def __enter__(self) -> "File":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def close(self) -> None:
        self._f.close()

    @property
    def closed(self) -> bool:
        return self._f.closed

    @property
    def header(self) -> Header:
        """The header's fields and the file's size."""
        return self._f.header

    @property
    def version(self) -> int:
        return self._f.header.major_version

    @property
    def sector_size(self) -> int:
        return self._f.header.sector_size

    def children(self, storage: Target = "/") -> List[Entry]:
        """The children of a storage (the root by default), in the order of its stored tree."""
        return self._f.children(storage)

    def walk(self) -> List[Entry]:
        """Every entry the trees reach, depth-first from the root (each storage before its
        children), each once."""
        return self._f.walk()

    def __iter__(self) -> Iterator[Entry]:
        return iter(self._f.walk())

    def open_stream(self, stream: Target) -> Stream:
        """A stream as an io.RawIOBase with its own position at 0."""
        return Stream(self._f.open_stream(stream))

    def read(self, stream: Target) -> bytes:
        """The whole stream."""
        return self._f.read(stream)

    def properties(self, stream: Target) -> PropertySet:
        """The property set in a stream ("/\\x05SummaryInformation", ...)."""
        return PropertySet(self._f.properties(stream))

    def check(self) -> List[Finding]:
        """check() of the file this was opened from."""
        if self._source is None:
            raise ClosedError(ErrorCode.BAD_STATE, "the source is not known")
        return check(self._source)

    def __repr__(self) -> str:
        state = "closed" if self.closed else "version %d" % self.version
        return "<lmolefio.File %s>" % state


def open(source: Source) -> File:
    """Opens a compound file: a path (str or os.PathLike), the file's bytes (bytes, bytearray,
    memoryview or anything with the buffer protocol, read in place: do not change it while the
    File is open) or a binary file object (seekable; read through its own methods, and it must
    stay open while the File is; one that cannot seek is read whole first).

    Raises FileNotFoundError (and the other OSErrors) for a path that cannot be opened,
    NotCompoundFileError, CorruptFileError."""
    if isinstance(source, (str, _os.PathLike)):
        return File(_native.File.open_path(_os.fsencode(source)), source)
    if isinstance(source, _io.BytesIO):
        view = source.getbuffer()
        return File(_native.File.open_buffer(view), view)
    if _has_buffer(source):
        return File(_native.File.open_buffer(source), source)
    if hasattr(source, "read"):
        seekable = getattr(source, "seekable", None)
        if seekable is not None and seekable():
            return File(_native.File.open_file_object(source), source)
        data = source.read()
        return File(_native.File.open_buffer(data), data)
    raise TypeError("open() takes a path, bytes or a binary file object, not %s" %
                    type(source).__name__)


# ---- Writing ---------------------------------------------------------------------------------


class _Meta:
    @staticmethod
    def args(clsid: Any, state_bits: int, created: Optional[_datetime.datetime],
             modified: Optional[_datetime.datetime]) -> tuple:
        return (_clsid_bytes(clsid), state_bits, _filetime(created), _filetime(modified))


class Writer:
    """A new compound file, written by commit(): at path (which appears, or is replaced, only
    then) or in memory (path None; getvalue() after the commit). Entries are made parents before
    children; append() adds to the stream made last.

        with lmolefio.Writer("out.cfb") as w:
            w.create_storage("/Folder")
            w.create_stream("/Folder/Data", b"...")
            w.commit()

    Leaving the block without commit() (or with an exception) drops the file. version4: 4096-byte
    sectors (such a file may pass 2 GiB); compact: the fewest table sectors; write_through: large
    streams go out as they come (a file at a path)."""

    def __init__(self, path: Union[None, str, "_os.PathLike[str]"] = None, *,
                 version4: bool = False, compact: bool = False,
                 write_through: bool = False) -> None:
        where = None if path is None else _os.fsencode(path)
        self._w = _native.Writer(where, compact, write_through, version4)
        self._committed = False
        self._memory = path is None
        self._bytes: Optional[bytes] = None

    def __enter__(self) -> "Writer":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def create_storage(self, path: Path) -> None:
        self._w.create_storage(path)

    def create_stream(self, path: Path, data: Any = b"") -> None:
        """A stream with its first bytes: bytes-like, or a binary file object read to its end."""
        if hasattr(data, "read") and not _has_buffer(data):
            self._w.create_stream(path, b"")
            while True:
                piece = data.read(1 << 20)
                if not piece:
                    break
                self._w.append(piece)
            return
        self._w.create_stream(path, data)

    def append(self, data: Any) -> None:
        """More bytes for the stream made last."""
        self._w.append(data)

    def set_meta(self, path: Path, *, clsid: Any = None, state_bits: int = 0,
                 created: Optional[_datetime.datetime] = None,
                 modified: Optional[_datetime.datetime] = None) -> None:
        """What the entry at path (the root: "/") is written with besides its name and data."""
        self._w.set_meta(path, *_Meta.args(clsid, state_bits, created, modified))

    def commit(self) -> None:
        """Lays the file out and writes it; the writer is finished afterwards."""
        self._w.commit()
        self._committed = True
        if self._memory:
            self._bytes = self._w.bytes()

    def getvalue(self) -> bytes:
        """The file an in-memory writer made, after commit()."""
        if self._bytes is None:
            raise Error(ErrorCode.BAD_STATE, "no file: an in-memory writer gives its bytes "
                        "after commit()")
        return self._bytes

    def close(self) -> None:
        """Ends the writer; what was not committed is dropped."""
        self._w.close()

    @property
    def closed(self) -> bool:
        return self._w.closed


class Update(_Lookups):
    """An existing file changed in place. Nothing the file's committed state uses is overwritten,
    so until commit() the file reads as it was, and a crash leaves either state; the reads and
    lookups here see the changes made so far.

        with lmolefio.Update("doc.cfb") as u:
            u.write("/Data", 0, b"new bytes")
            u.remove("/Old")
            u.commit()

    Leaving the block without commit() drops what was not committed."""

    def __init__(self, path: Union[str, "_os.PathLike[str]"]) -> None:
        self._u = self._n = _native.Update(_os.fsencode(path))

    def __enter__(self) -> "Update":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def children(self, storage: Target = "/") -> List[Entry]:
        """The children of a storage, in the format's name order."""
        return self._u.children(storage)

    def create_storage(self, path: Path) -> Entry:
        return self._u.create_storage(path)

    def create_stream(self, path: Path, data: Any = b"") -> Entry:
        return self._u.create_stream(path, data)

    def remove(self, path: Path) -> None:
        """Removes an entry, a storage with everything under it."""
        self._u.remove(path)

    def move(self, old: Path, new: Path) -> None:
        """Renames or moves an entry (with everything under it), keeping its data and metadata."""
        self._u.move(old, new)

    _UNSET: Any = object()

    def set_meta(self, entry: Target, *, clsid: Any = _UNSET, state_bits: Any = _UNSET,
                 created: Any = _UNSET, modified: Any = _UNSET) -> None:
        """Sets the fields given (clsid, state_bits, created, modified; a time None clears it)."""
        fields = 0
        unset = Update._UNSET
        for bit, value in ((1, clsid), (2, state_bits), (4, created), (8, modified)):
            if value is not unset:
                fields |= bit
        args = _Meta.args(None if clsid is unset else clsid, 0 if state_bits is unset else state_bits,
                          None if created is unset else created,
                          None if modified is unset else modified)
        self._u.set_meta(entry, *args, fields)

    def read(self, stream: Target, offset: int = 0, size: int = -1) -> bytes:
        """Bytes of a stream as changed so far: size of them (all to the end for -1) at offset."""
        if size < 0:
            entry = stream if isinstance(stream, Entry) else self._u.find(stream)
            entry = self._u.entry(entry.index)
            size = max(entry.size - offset, 0)
        buffer = bytearray(size)
        got = self._u.readinto(stream, offset, buffer)
        del buffer[got:]
        return bytes(buffer)

    def readinto(self, stream: Target, offset: int, buffer: Any) -> int:
        return self._u.readinto(stream, offset, buffer)

    def write(self, stream: Target, offset: int, data: Any) -> None:
        """Writes at offset, growing the stream (a gap reads as zeros)."""
        self._u.write(stream, offset, data)

    def resize(self, stream: Target, size: int) -> None:
        self._u.resize(stream, size)

    def commit(self) -> None:
        """Makes the changes so far the file's state; the Update stays open for more."""
        self._u.commit()

    def close(self) -> None:
        """Ends the Update; what was not committed is dropped."""
        self._u.close()

    @property
    def closed(self) -> bool:
        return self._u.closed


from ._scan import ScanRecord, scan, scan_file  # noqa: E402
