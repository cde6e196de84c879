"""olefile's interface on lmolefio, so that a program written for olefile runs unchanged:

    import lmolefio.olefile as olefile

    with olefile.OleFileIO("report.doc") as ole:
        for path in ole.listdir():
            data = ole.openstream(path).read()
        meta = ole.get_metadata()

Names, results and exceptions are olefile's (0.46 and 0.47): isOleFile, OleFileIO (a path, the
file's bytes or a file object; write_mode; a context manager) with listdir, exists, get_type,
get_size, openstream, getmtime, getctime, getclsid, get_rootentry_name, getproperties,
get_metadata (OleMetadata), write_stream, write_sect, getsect, direntries and root
(OleDirectoryEntry), the header's values (sectorsize, minisectorsize, nb_sect, ...),
parsing_issues, the STGTY_*, DEFECT_* and VT_* constants. Underneath, the library reads the file.

Where olefile is plainly wrong this module does the sound thing instead:

- A wide string property (VT_LPWSTR) is given without its terminating zero; olefile keeps it.
- Signed integers (VT_I4, VT_INT) are signed; olefile reads them unsigned (-7 as 4294967289).
  Values of the types olefile reads none of (it gives None) are given as lmolefio gives them:
  VT_I1 and VT_I8 as int, VT_R4, VT_R8 as float, VT_DATE as datetime, VT_CY as Decimal.
- An entry's name ends at its first zero unit. olefile takes every unit the stored name length
  covers, so a name written with a length past its terminator (desktop publishing programs do)
  gets NUL characters at its end that no program asks for.
- A stream whose sector chain ends before its size (cut by the end of the file, or broken) raises
  OSError where its bytes end: a read of a given size gives the bytes there are and the next read
  raises, a read to the end raises at once with the bytes it read as the exception's partial.
  olefile hands the short stream back as if whole.
- openstream gives a file object that reads the stream as it is asked (io.BufferedReader over
  the stream, with olefile's size attribute), never the whole stream loaded into memory (olefile
  gives an io.BytesIO holding it); so a stream past memory can be read.
- Names are looked up as the format compares them (Unicode simple upper-casing, the exact name
  first); olefile lower-cases with Python's str.lower, which differs beyond ASCII.
- parsing_issues holds what the library's checker finds, as (OSError, message), in place of
  olefile's own messages, and raise_defects raises at open for the findings at or above its level
  (errors count as DEFECT_INCORRECT, warnings as DEFECT_POTENTIAL, notes as DEFECT_UNSURE); a
  file the library cannot read raises OSError, as olefile does.
- write_stream writes through the library's change in place: a stream of another size is written
  too (olefile refuses it), and the file never holds a mix of old and new.
- What olefile keeps of its own loader (fat, minifat, ministream, directory_fp, sect2array,
  loadfat, dumpfat, name_raw's bytes past the stored length) is not there: the library never
  holds the allocation tables whole.
"""
import datetime as _datetime
import io as _io
import os as _os
import struct as _struct
import tempfile as _tempfile
import uuid as _uuid
import warnings as _warnings
from typing import Any, Dict, List, Optional, Sequence, Union

import lmolefio as _lm

__version__ = "0.47"

# ---- Constants -------------------------------------------------------------------------------

MAGIC = b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"
MINIMAL_OLEFILE_SIZE = 1536
UNKNOWN_SIZE = 0x7FFFFFFF
MAXREGSECT = 0xFFFFFFFA
DIFSECT = 0xFFFFFFFC
FATSECT = 0xFFFFFFFD
ENDOFCHAIN = 0xFFFFFFFE
FREESECT = 0xFFFFFFFF
MAXREGSID = 0xFFFFFFFA
NOSTREAM = 0xFFFFFFFF

STGTY_EMPTY = 0
STGTY_STORAGE = 1
STGTY_STREAM = 2
STGTY_LOCKBYTES = 3
STGTY_PROPERTY = 4
STGTY_ROOT = 5

DEFECT_UNSURE = 10
DEFECT_POTENTIAL = 20
DEFECT_INCORRECT = 30
DEFECT_FATAL = 40

KEEP_UNICODE_NAMES = True
DEFAULT_PATH_ENCODING = None
WORD_CLSID = "00020900-0000-0000-C000-000000000046"

VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR, VT_DISPATCH = range(10)
VT_ERROR, VT_BOOL, VT_VARIANT, VT_UNKNOWN, VT_DECIMAL = 10, 11, 12, 13, 14
VT_I1, VT_UI1, VT_UI2, VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT, VT_VOID = range(16, 25)
VT_HRESULT, VT_PTR, VT_SAFEARRAY, VT_CARRAY, VT_USERDEFINED, VT_LPSTR, VT_LPWSTR = range(25, 32)
VT_FILETIME, VT_BLOB, VT_STREAM, VT_STORAGE, VT_STREAMED_OBJECT, VT_STORED_OBJECT = range(64, 70)
VT_BLOB_OBJECT, VT_CF, VT_CLSID = 70, 71, 72
VT_VECTOR = 0x1000
VT = dict((value, name) for name, value in list(globals().items())
          if name.startswith("VT_") and isinstance(value, int))

_SEVERITY_LEVEL = {_lm.Severity.ERROR: DEFECT_INCORRECT, _lm.Severity.WARNING: DEFECT_POTENTIAL,
                   _lm.Severity.NOTE: DEFECT_UNSURE}
_SECTION, _VALUE = 2, 3  # kinds of the library's property records


class OleFileIONotClosed(RuntimeWarning):
    """Warned when an OleFileIO that opened its own file is dropped without close()."""

    def __init__(self, stack_of_open: Any = None) -> None:
        super().__init__()
        self.stack_of_open = stack_of_open

    def __str__(self) -> str:
        return "Deleting OleFileIO instance with open file handle. You should ensure that " \
               "OleFileIO is never deleted without calling close() first."


def enable_logging() -> None:
    """olefile's switch for its log; this module logs nothing."""


def _clsid_text(value: _uuid.UUID) -> str:
    return "" if value.int == 0 else str(value).upper()


def filetime2datetime(filetime: int) -> _datetime.datetime:
    """A FILETIME (100 ns since 1601) as a naive datetime in UTC, as olefile gives it."""
    return _datetime.datetime(1601, 1, 1) + _datetime.timedelta(microseconds=filetime // 10)


def isOleFile(filename: Any = None, data: Optional[bytes] = None) -> bool:
    """True when the file starts with the compound file signature. filename: a path, the file's
    bytes (bytes of MINIMAL_OLEFILE_SIZE or more; shorter ones are taken as a path) or a file
    object (read from its start, then put back there); data: the bytes themselves."""
    if data is not None:
        return len(data) >= MINIMAL_OLEFILE_SIZE and bytes(data[:len(MAGIC)]) == MAGIC
    if hasattr(filename, "read"):
        header = filename.read(len(MAGIC))
        filename.seek(0)
        return header == MAGIC
    if isinstance(filename, bytes) and len(filename) >= MINIMAL_OLEFILE_SIZE:
        return filename[:len(MAGIC)] == MAGIC
    with open(filename, "rb") as f:
        return f.read(len(MAGIC)) == MAGIC


# ---- Directory entries -----------------------------------------------------------------------


def _unsigned(link: int) -> int:
    return link & 0xFFFFFFFF


class OleDirectoryEntry:
    """One directory entry with olefile's fields: name, name_raw, name_utf16, namelength,
    entry_type, color, sid_left, sid_right, sid_child, clsid (text, '' for none), dwUserFlags,
    createTime, modifyTime (FILETIME numbers), isectStart, sizeLow, sizeHigh, size, sid, kids
    (sorted by name), kids_dict (by lower-cased name), used, is_minifat."""

    def __init__(self, entry: "_lm.Entry", olefile: "OleFileIO") -> None:
        self.olefile = olefile
        self.sid = entry.index
        # The name ends at its first zero unit; name_raw and namelength are as stored.
        stored = entry.stored_name_units
        self.name_utf16 = entry.raw_name
        self.name_raw = (stored + bytes(64))[:64]
        self.namelength = len(stored) + 2
        self.name = olefile._decode_utf16_str(entry.raw_name)
        self.entry_type = entry.stored_type
        self.color = entry.color
        self.sid_left = _unsigned(entry.left)
        self.sid_right = _unsigned(entry.right)
        self.sid_child = _unsigned(entry.child)
        self.clsid = _clsid_text(entry.clsid)
        self.dwUserFlags = entry.state_bits
        self.createTime = entry.created_filetime
        self.modifyTime = entry.modified_filetime
        self.isectStart = _unsigned(entry.start_sector)
        self.sizeLow = entry.stored_size & 0xFFFFFFFF
        self.sizeHigh = entry.stored_size >> 32
        if entry.is_stream:
            self.size = entry.size
        elif olefile.sectorsize == 512:
            self.size = self.sizeLow
        else:
            self.size = entry.stored_size
        self.is_minifat = entry.is_stream and 0 < self.size < olefile.minisectorcutoff
        self.used = True
        self.kids: List["OleDirectoryEntry"] = []
        self.kids_dict: Dict[str, "OleDirectoryEntry"] = {}
        self.sect_chain = None

    def getmtime(self) -> Optional[_datetime.datetime]:
        return None if self.modifyTime == 0 else filetime2datetime(self.modifyTime)

    def getctime(self) -> Optional[_datetime.datetime]:
        return None if self.createTime == 0 else filetime2datetime(self.createTime)

    def __eq__(self, other: Any) -> bool:
        return isinstance(other, OleDirectoryEntry) and self.name == other.name

    def __ne__(self, other: Any) -> bool:
        return not self.__eq__(other)

    def __lt__(self, other: "OleDirectoryEntry") -> bool:
        return self.name < other.name

    def __le__(self, other: "OleDirectoryEntry") -> bool:
        return self == other or self < other

    __hash__ = object.__hash__

    def dump(self, tab: int = 0) -> None:
        """Prints this entry and those under it (for debugging)."""
        names = {STGTY_ROOT: "(root)", STGTY_STORAGE: "(storage)", STGTY_STREAM: "(stream)"}
        line = " " * tab + repr(self.name) + " " + names.get(self.entry_type,
                                                             "(%d)" % self.entry_type)
        if self.entry_type in (STGTY_STREAM, STGTY_ROOT):
            line += " %d bytes" % self.size
        print(line)
        if self.entry_type in (STGTY_STORAGE, STGTY_ROOT) and self.clsid:
            print(" " * tab + "{%s}" % self.clsid)
        for kid in self.kids:
            kid.dump(tab + 2)


# ---- Streams ---------------------------------------------------------------------------------


class _RawStream(_io.RawIOBase):
    """A stream of the library, its errors raised as the OSError olefile's callers catch."""

    def __init__(self, stream: "_lm.Stream") -> None:
        super().__init__()
        self._s = stream

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        try:
            return self._s.readinto(buffer)
        except _lm.Error as exc:
            raise OSError(str(exc)) from exc

    def readall(self) -> bytes:
        try:
            return self._s.read(-1)
        except _lm.Error as exc:
            error = OSError(str(exc))
            error.partial = getattr(exc, "partial", b"")  # type: ignore[attr-defined]
            raise error from exc

    def seek(self, offset: int, whence: int = 0) -> int:
        return self._s.seek(offset, whence)

    def tell(self) -> int:
        return self._s.tell()

    def close(self) -> None:
        self._s.close()
        super().close()


class OleStream(_io.BufferedReader):
    """A stream opened by OleFileIO.openstream: a read-only, seekable file object that reads the
    stream as it is asked (a whole read in one piece); size is the stream's size."""

    def __init__(self, stream: "_lm.Stream") -> None:
        super().__init__(_RawStream(stream), buffer_size=65536)
        self.size = stream.size


# ---- Metadata --------------------------------------------------------------------------------


class OleMetadata:
    """The standard properties of a file (its \\x05SummaryInformation and
    \\x05DocumentSummaryInformation streams), each attribute None where the file has none.
    Strings are bytes in the set's code page, as olefile gives them."""

    SUMMARY_ATTRIBS = ["codepage", "title", "subject", "author", "keywords", "comments",
                       "template", "last_saved_by", "revision_number", "total_edit_time",
                       "last_printed", "create_time", "last_saved_time", "num_pages",
                       "num_words", "num_chars", "thumbnail", "creating_application",
                       "security"]
    DOCSUM_ATTRIBS = ["codepage_doc", "category", "presentation_target", "bytes", "lines",
                      "paragraphs", "slides", "notes", "hidden_slides", "mm_clips",
                      "scale_crop", "heading_pairs", "titles_of_parts", "manager", "company",
                      "links_dirty", "chars_with_spaces", "unused", "shared_doc", "link_base",
                      "hlinks", "hlinks_changed", "version", "dig_sig", "content_type",
                      "content_status", "language", "doc_version"]

    def __init__(self) -> None:
        for attrib in self.SUMMARY_ATTRIBS + self.DOCSUM_ATTRIBS:
            setattr(self, attrib, None)

    def parse_properties(self, ole: "OleFileIO") -> None:
        """Fills the attributes from the file's two standard property streams."""
        for stream, attribs, convert in (("\x05SummaryInformation", self.SUMMARY_ATTRIBS, True),
                                         ("\x05DocumentSummaryInformation",
                                          self.DOCSUM_ATTRIBS, False)):
            if not ole.exists(stream):
                continue
            props = ole.getproperties(stream, convert_time=convert, no_conversion=[10])
            for i, attrib in enumerate(attribs):
                setattr(self, attrib, props.get(i + 1))

    def dump(self) -> None:
        """Prints every attribute."""
        print("Properties from SummaryInformation stream:")
        for attrib in self.SUMMARY_ATTRIBS:
            print("- %s: %s" % (attrib, repr(getattr(self, attrib))))
        print("Properties from DocumentSummaryInformation stream:")
        for attrib in self.DOCSUM_ATTRIBS:
            print("- %s: %s" % (attrib, repr(getattr(self, attrib))))


def _olefile_value(record: tuple, fmtid: _uuid.UUID, convert_time: bool,
                   no_conversion: Sequence[int]) -> Any:
    """A property record of the library as olefile gives its value; for the types olefile reads
    none of, the value as lmolefio gives it."""
    pid, vt, integer, text, raw = record[2], record[3], record[7], record[10], record[11]
    if vt & VT_VECTOR:
        return None  # olefile reads no vectors
    if vt in (VT_I2, VT_I4, VT_INT, VT_UINT, VT_UI2, VT_UI4, VT_UI1, VT_ERROR):
        return integer
    if vt == VT_BOOL:
        return bool(integer)
    if vt in (VT_LPSTR, VT_BSTR):
        # The string's bytes as stored (after their count), without their zeros.
        count = _struct.unpack_from("<I", raw)[0] if len(raw) >= 4 else 0
        return raw[4:4 + count].replace(b"\x00", b"")
    if vt == VT_LPWSTR:
        return text
    if vt == VT_FILETIME:
        if convert_time and pid not in no_conversion:
            return filetime2datetime(integer)
        return integer // 10_000_000
    if vt in (VT_BLOB, VT_CF):
        return raw
    if vt == VT_CLSID:
        return _clsid_text(_uuid.UUID(bytes_le=raw)) if len(raw) == 16 else raw
    if vt == VT_EMPTY:
        return None
    return _lm._value_of(record, fmtid)


# ---- The file --------------------------------------------------------------------------------


def _as_names(filename: Union[str, Sequence[str]]) -> List[str]:
    """olefile's path syntax: names joined by '/', or a list of names."""
    if isinstance(filename, str):
        return filename.split("/")
    return list(filename)


class OleFileIO:
    """An OLE2 (compound) file, with olefile's interface. filename: a path, the file's bytes
    (bytes of MINIMAL_OLEFILE_SIZE or more; shorter ones are taken as a path) or a file object;
    write_mode: opened for write_stream and write_sect; raise_defects: the least DEFECT_* level
    that raises at open (see the module's notes for what counts)."""

    def __init__(self, filename: Any = None, raise_defects: int = DEFECT_FATAL,
                 write_mode: bool = False, debug: bool = False,
                 path_encoding: Optional[str] = DEFAULT_PATH_ENCODING) -> None:
        self._raise_defects_level = raise_defects
        self._issues: Optional[List[tuple]] = None
        self.write_mode = write_mode
        self.path_encoding = path_encoding
        self._filesize: Optional[int] = None
        self._file: Optional[_lm.File] = None
        self._direntries: Optional[List[Optional[OleDirectoryEntry]]] = None
        self._path: Optional[str] = None
        self._source: Any = None
        self._we_opened_fp = False
        self.fp: Any = None
        self.metadata: Optional[OleMetadata] = None
        if filename:
            self.open(filename, write_mode=write_mode)

    def __enter__(self) -> "OleFileIO":
        return self

    def __exit__(self, *args: Any) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_we_opened_fp", False) and self.fp is not None and not self.fp.closed:
            _warnings.warn(OleFileIONotClosed())
            self.close()

    def _raise_defect(self, defect_level: int, message: str,
                      exception_type: type = OSError) -> None:
        if defect_level >= self._raise_defects_level:
            raise exception_type(message)
        self.parsing_issues.append((exception_type, message))

    def _decode_utf16_str(self, utf16_str: bytes, errors: str = "replace") -> Any:
        text = utf16_str.decode("utf-16-le", errors)
        return text.encode(self.path_encoding) if self.path_encoding else text

    def open(self, filename: Any, write_mode: bool = False) -> None:
        """Opens filename (see the class) and reads its header and directory."""
        self.write_mode = write_mode
        if hasattr(filename, "read"):
            self.fp = filename
            source: Any = filename
        elif isinstance(filename, bytes) and len(filename) >= MINIMAL_OLEFILE_SIZE:
            self.fp = _io.BytesIO(filename)
            # Read in place; in write mode through the copy that the writes change.
            source = self.fp if write_mode else filename
        else:
            self.fp = open(filename, "r+b" if write_mode else "rb")
            self._we_opened_fp = True
            self._path = _os.fsdecode(filename)
            source = self._path
        self._source = source
        try:
            self._load()
        except BaseException:
            self.close()
            raise

    def _load(self) -> None:
        self._direntries = None
        self._issues = None
        self._walked: Optional[List["_lm.Entry"]] = None
        self._by_lower: Optional[Dict[tuple, Optional["_lm.Entry"]]] = None
        try:
            if self._source is self.fp:
                # Read through the object's own methods: a BytesIO is not pinned, so that the
                # caller can still write to it.
                position = self.fp.tell()
                self.fp.seek(0)
                try:
                    native = _lm._native.File.open_file_object(self.fp)
                finally:
                    self.fp.seek(position)
                self._file = _lm.File(native, self.fp)
            else:
                self._file = _lm.open(self._source)
        except _lm.NotCompoundFileError:
            raise OSError("not an OLE2 structured storage file") from None
        except _lm.Error as exc:
            raise OSError("incorrect OLE file: %s" % exc) from exc
        self._read_header()
        if self._raise_defects_level <= DEFECT_INCORRECT:
            self._collect_issues()

    def _read_header(self) -> None:
        h = self._file.header
        raw = h.bytes
        self.header_signature = raw[:8]
        self.header_clsid = _clsid_text(h.clsid)
        self.minor_version = h.minor_version
        self.dll_version = h.major_version
        self.byte_order = 0xFFFE if h.little_endian else 0xFEFF
        self.sector_shift = h.sector_shift
        self.mini_sector_shift = h.mini_sector_shift
        self.reserved1, self.reserved2 = _struct.unpack_from(
            "<HI" if h.little_endian else ">HI", raw, 34)
        self.num_dir_sectors = h.directory_sectors
        self.num_fat_sectors = h.fat_sectors
        self.first_dir_sector = h.first_directory_sector
        self.transaction_signature_number = h.transaction_signature
        self.mini_stream_cutoff_size = h.mini_stream_cutoff
        self.first_mini_fat_sector = h.first_mini_fat_sector
        self.num_mini_fat_sectors = h.mini_fat_sectors
        self.first_difat_sector = h.first_difat_sector
        self.num_difat_sectors = h.difat_sectors
        self.sector_size = self.sectorsize = h.sector_size
        self.mini_sector_size = self.minisectorsize = h.mini_sector_size
        self.minisectorcutoff = h.mini_stream_cutoff
        self.minifatsect = h.first_mini_fat_sector
        self._filesize = h.file_size
        self.nb_sect = ((h.file_size + h.sector_size - 1) // h.sector_size - 1
                        if h.sector_size else 0)

    def _collect_issues(self) -> List[tuple]:
        """The checker's findings as olefile's defects: raised when at or above the level asked
        for, kept below it. Made at open when a finding may raise (olefile's default level,
        DEFECT_FATAL, raises only for a file the library cannot read), otherwise when
        parsing_issues is first read."""
        if self._issues is None:
            issues: List[tuple] = []
            try:
                findings = self._file.check()
            except (_lm.Error, OSError):
                findings = []
            for finding in findings:
                level = _SEVERITY_LEVEL.get(finding.severity, DEFECT_INCORRECT)
                if level >= self._raise_defects_level:
                    raise OSError(finding.message)
                issues.append((OSError, finding.message))
            self._issues = issues
        return self._issues

    @property
    def parsing_issues(self) -> List[tuple]:
        """(exception class, message) of each defect found below the raising level."""
        if self._file is None:
            if self._issues is None:
                self._issues = []
            return self._issues
        return self._collect_issues()

    def close(self) -> None:
        """Closes the file, and the file object (also one the caller gave, as olefile does)."""
        if self._file is not None:
            self._file.close()
        if self.fp is not None:
            self.fp.close()
        self._we_opened_fp = False

    # ---- The directory ----------------------------------------------------------------------

    @property
    def direntries(self) -> List[Optional[OleDirectoryEntry]]:
        """Every directory entry by index; None for those no tree reaches, and unused ones."""
        if self._direntries is None:
            # Every slot of the directory's sectors, as olefile counts them; the unused ones None.
            per_sector = max(self.sectorsize // 128, 1)
            count = -(-self._file.entry_count // per_sector) * per_sector
            entries: List[Optional[OleDirectoryEntry]] = [None] * count
            stack: List[OleDirectoryEntry] = []
            for e in self._walk():
                d = OleDirectoryEntry(e, self)
                entries[e.index] = d
                del stack[e.depth:]
                if stack:
                    stack[-1].kids.append(d)
                    stack[-1].kids_dict[d.name.lower()] = d
                stack.append(d)
            for d in entries:
                if d is not None and d.kids:
                    d.kids.sort()
            self._direntries = entries
        return self._direntries

    @property
    def root(self) -> OleDirectoryEntry:
        return self.direntries[0]

    def listdir(self, streams: bool = True, storages: bool = False) -> List[List[str]]:
        """Every stream (and with storages, every storage) as its list of names; the root is
        never listed."""
        out: List[List[str]] = []
        children: Dict[int, List[tuple]] = {}
        stack: List[int] = []
        for e in self._walk():
            del stack[e.depth:]
            if stack:
                # As olefile, only entries stored as storages and streams: no second root.
                children.setdefault(stack[-1], []).append(
                    (self._decode_utf16_str(e.raw_name), e.index,
                     e.stored_type == STGTY_STORAGE, e.stored_type == STGTY_STREAM))
            stack.append(e.index)

        def visit(index: int, prefix: List[str]) -> None:
            for name, child, storage, stream in sorted(children.get(index, ())):
                path = prefix + [name]
                if storage:
                    if storages:
                        out.append(path)
                    visit(child, path)
                elif stream and streams:
                    out.append(path)

        visit(0, [])
        return out

    def _walk(self) -> List["_lm.Entry"]:
        """Every entry the trees reach, walked once per reading of the file."""
        if self._walked is None:
            self._walked = self._file.walk()
        return self._walked

    def _entry(self, filename: Union[str, Sequence[str]]) -> Optional["_lm.Entry"]:
        names = _as_names(filename)
        if not names or any(not isinstance(n, str) for n in names):
            return None
        if self._by_lower is None:
            # Every path by its lower-cased names, as olefile looks them up; a key two entries
            # share is left to the library's lookup, which prefers the exact name.
            index: Dict[tuple, Optional[_lm.Entry]] = {}
            stack: List[str] = []
            for e in self._walk():
                del stack[max(e.depth - 1, 0):]
                if e.depth == 0:
                    continue
                stack.append(self._decode_utf16_str(e.raw_name).lower())
                key = tuple(stack)
                index[key] = None if key in index else e
            self._by_lower = index
        found = self._by_lower.get(tuple(n.lower() for n in names), False)
        if found:
            return found
        # Not listed by that spelling (or listed twice): the library looks it up as the format
        # compares names.
        try:
            return self._file.get(names)
        except _lm.InvalidPathError:
            return None

    def _find(self, filename: Union[str, Sequence[str]]) -> int:
        """The directory index of filename (OSError when there is none)."""
        entry = self._entry(filename)
        if entry is None:
            raise OSError("file not found")
        return entry.index

    def exists(self, filename: Union[str, Sequence[str]]) -> bool:
        """True where filename names a stream or a storage (compared without case)."""
        return self._entry(filename) is not None

    def get_type(self, filename: Union[str, Sequence[str]]) -> Union[bool, int]:
        """The entry's type (STGTY_*), or False where there is none."""
        entry = self._entry(filename)
        return False if entry is None else entry.stored_type

    def get_size(self, filename: Union[str, Sequence[str]]) -> int:
        """A stream's size (OSError where there is none, TypeError for a storage)."""
        entry = self._entry(filename)
        if entry is None:
            raise OSError("file not found")
        if not entry.is_stream:
            raise TypeError("object is not an OLE stream")
        return entry.size

    def get_rootentry_name(self) -> str:
        return self._decode_utf16_str(self._file.root.raw_name)

    def getmtime(self, filename: Union[str, Sequence[str]]) -> Optional[_datetime.datetime]:
        """Modification time (naive, UTC), None where it is not set."""
        ft = self._file.entry(self._find(filename)).modified_filetime
        return filetime2datetime(ft) if ft else None

    def getctime(self, filename: Union[str, Sequence[str]]) -> Optional[_datetime.datetime]:
        """Creation time (naive, UTC), None where it is not set."""
        ft = self._file.entry(self._find(filename)).created_filetime
        return filetime2datetime(ft) if ft else None

    def getclsid(self, filename: Union[str, Sequence[str]]) -> str:
        """The class id as text, '' where it is not set."""
        return _clsid_text(self._file.entry(self._find(filename)).clsid)

    def openstream(self, filename: Union[str, Sequence[str]]) -> OleStream:
        """The stream as a read-only file object (see OleStream)."""
        entry = self._entry(filename)
        if entry is None:
            raise OSError("file not found")
        if not entry.is_stream:
            raise OSError("this file is not a stream")
        try:
            return OleStream(self._file.open_stream(entry))
        except _lm.Error as exc:
            raise OSError(str(exc)) from exc

    # ---- Properties -------------------------------------------------------------------------

    def getproperties(self, filename: Union[str, Sequence[str]], convert_time: bool = False,
                      no_conversion: Optional[Sequence[int]] = None) -> Dict[int, Any]:
        """The values of a property set stream's first section by id: strings as bytes in the
        set's code page (VT_LPWSTR as str), times as seconds since 1601 (naive datetime with
        convert_time, but for the ids in no_conversion), vectors as None."""
        no_conversion = no_conversion or []
        entry = self._entry(filename)
        if entry is None or not entry.is_stream:
            raise OSError("file not found")
        try:
            records = self._file._f.properties(entry)
        except _lm.Error as exc:
            self._raise_defect(DEFECT_INCORRECT, "Error while parsing properties header in "
                               "stream %r: %s" % (filename, exc))
            return {}
        data: Dict[int, Any] = {}
        fmtid = None
        for record in records:
            if record[1] > 0:
                break
            if record[0] == _SECTION:
                fmtid = _uuid.UUID(bytes_le=record[4])
            elif record[0] == _VALUE:
                data[record[2]] = _olefile_value(record, fmtid, convert_time, no_conversion)
        return data

    def get_metadata(self) -> OleMetadata:
        """The standard properties (also kept in the metadata attribute)."""
        self.metadata = OleMetadata()
        self.metadata.parse_properties(self)
        return self.metadata

    # ---- Writing ----------------------------------------------------------------------------

    def _reload(self) -> None:
        """Reads the file again after a change (the library's view of it is then stale)."""
        self._file.close()
        self._load()

    def write_sect(self, sect: int, data: bytes, padding: bytes = b"\x00") -> None:
        """Writes data (padded to the sector size) over sector sect."""
        if not isinstance(data, bytes):
            raise TypeError("write_sect: data must be a bytes string")
        if not isinstance(padding, bytes) or len(padding) != 1:
            raise TypeError("write_sect: padding must be a bytes string of 1 char")
        if len(data) > self.sectorsize:
            raise ValueError("Data is larger than sector size")
        self.fp.seek(self.sectorsize * (sect + 1))
        self.fp.write(data + padding * (self.sectorsize - len(data)))
        self.fp.flush()
        self._reload()

    def getsect(self, sect: int) -> bytes:
        """The bytes of sector sect."""
        self.fp.seek(self.sectorsize * (sect + 1))
        data = self.fp.read(self.sectorsize)
        if len(data) != self.sectorsize:
            raise OSError("incomplete OLE sector")
        return data

    def write_stream(self, stream_name: Union[str, Sequence[str]], data: bytes) -> None:
        """Replaces the bytes of an existing stream (the file open in write_mode), through the
        library's change in place: the file holds its old bytes or its new ones, never a mix."""
        if not isinstance(data, bytes):
            raise TypeError("write_stream: data must be a bytes string")
        if not self.write_mode:
            raise OSError("write_stream: the file is not open in write mode")
        entry = self._entry(stream_name)
        if entry is None:
            raise OSError("file not found")
        if not entry.is_stream:
            raise OSError("this is not a stream")
        if self._path is not None:
            self.fp.flush()
            self._change(self._path, entry, data)
        else:
            # A file object: changed as a copy in a temporary file, whose bytes then replace
            # the object's.
            self.fp.seek(0)
            original = self.fp.read()
            with _tempfile.TemporaryDirectory(prefix="lmolefio-") as folder:
                path = _os.path.join(folder, "file")
                with open(path, "wb") as f:
                    f.write(original)
                self._change(path, entry, data)
                with open(path, "rb") as f:
                    changed = f.read()
            self.fp.seek(0)
            self.fp.write(changed)
            self.fp.truncate()
            self.fp.flush()
        self._reload()

    @staticmethod
    def _change(path: str, entry: "_lm.Entry", data: bytes) -> None:
        with _lm.Update(path) as update:
            target = update.entry(entry.index)
            update.write(target, 0, data)
            if len(data) != entry.size:
                update.resize(target, len(data))
            update.commit()

    def dumpdirectory(self) -> None:
        """Prints the directory tree (for debugging)."""
        self.root.dump()


__all__ = ["isOleFile", "OleFileIO", "OleMetadata", "OleStream", "OleDirectoryEntry",
           "OleFileIONotClosed", "enable_logging", "filetime2datetime", "MAGIC",
           "MINIMAL_OLEFILE_SIZE", "STGTY_EMPTY", "STGTY_STORAGE", "STGTY_STREAM",
           "STGTY_LOCKBYTES", "STGTY_PROPERTY", "STGTY_ROOT", "DEFECT_UNSURE",
           "DEFECT_POTENTIAL", "DEFECT_INCORRECT", "DEFECT_FATAL", "UNKNOWN_SIZE", "MAXREGSECT",
           "DIFSECT", "FATSECT", "ENDOFCHAIN", "FREESECT", "MAXREGSID", "NOSTREAM",
           "KEEP_UNICODE_NAMES", "DEFAULT_PATH_ENCODING", "WORD_CLSID"]
