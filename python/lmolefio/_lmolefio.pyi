# Types of the native module; the package lmolefio wraps it (use that).
import datetime
import enum
import uuid
from typing import Any, Callable, List, Optional, Sequence, Tuple, Union

__version__: str

_Path = Union[str, Sequence[str]]
_Target = Union["Entry", str, Sequence[str]]
_Record = Tuple[int, int, int, int, bytes, int, int, int, float, Optional[str], Optional[str],
                bytes, int, int, int]

def _set_error_factory(factory: Callable[[int, bool, str, Any, int], BaseException]) -> None: ...

class ErrorCode(enum.IntEnum):
    NO_MEMORY: int
    CORRUPT: int
    BAD_STATE: int
    IO_OPEN: int
    WRITE_FAILED: int
    BAD_ARGUMENT: int
    NOT_FOUND: int
    NOT_PROPERTY_SET: int
    NOT_COMPOUND_FILE: int
    HEADER_TRUNCATED: int
    STREAM_DAMAGED: int
    NOT_A_STREAM: int
    NOT_A_STORAGE: int
    ALREADY_EXISTS: int
    INVALID_PATH: int
    NAME_TOO_LONG: int
    TOO_LARGE: int
    CLOSED: int
    IO_ERROR: int
    BAD_ESCAPE: int
    NOT_UTF8: int
    EMPTY_NAME: int
    DOT_NAME: int
    NUL_IN_NAME: int
    BAD_TIME: int
    BAD_DURATION: int
    BAD_CLASS_ID: int
    CHAIN_LOOP: int
    CHAIN_OUT_OF_RANGE: int
    STALE_ENTRY: int
    MOVE_INTO_ITSELF: int
    ROOT_REFUSED: int
    NOT_IN_CODE_PAGE: int

class Severity(enum.IntEnum):
    NOTE: int
    WARNING: int
    ERROR: int

class CheckKind(enum.IntEnum):
    HEADER: int
    READ: int
    TABLE_SECTOR: int
    LINK_RANGE: int
    CHAIN_CYCLE: int
    SECTOR_SHARED: int
    SECTOR_UNUSED: int
    FAT_PAST_EOF: int
    SIZE_MISMATCH: int
    STORAGE_SIZE: int
    NAME_LENGTH: int
    ENTRY_TYPE: int
    ROOT: int
    TREE_CYCLE: int
    ENTRY_SHARED: int
    SIBLING_ORDER: int
    UNREACHABLE: int
    LIMIT: int
    TRUNCATED: int
    SIBLING_ORDER_ASCII: int

class PropertyType(enum.IntEnum):
    EMPTY: int
    I2: int
    I4: int
    R4: int
    R8: int
    CY: int
    DATE: int
    BSTR: int
    ERROR: int
    BOOL: int
    VARIANT: int
    DECIMAL: int
    I1: int
    UI1: int
    UI2: int
    UI4: int
    I8: int
    UI8: int
    INT: int
    UINT: int
    LPSTR: int
    LPWSTR: int
    FILETIME: int
    BLOB: int
    CF: int
    CLSID: int
    VECTOR: int

class RecordKind(enum.IntEnum):
    SET: int
    SECTION: int
    VALUE: int
    ELEMENT: int
    DAMAGED: int

class EntryType(enum.IntEnum):
    EMPTY: int
    STORAGE: int
    STREAM: int
    LOCKBYTES: int
    PROPERTY: int
    ROOT: int

class Entry:
    """One directory entry: a copy of what the directory stores."""
    @property
    def index(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def raw_name(self) -> bytes: ...
    @property
    def stored_name_units(self) -> bytes: ...
    @property
    def path(self) -> str: ...
    @property
    def depth(self) -> int: ...
    @property
    def type(self) -> Union[EntryType, int]: ...
    @property
    def stored_type(self) -> int: ...
    @property
    def size(self) -> int: ...
    @property
    def stored_size(self) -> int: ...
    @property
    def clsid(self) -> uuid.UUID: ...
    @property
    def state_bits(self) -> int: ...
    @property
    def created(self) -> Optional[datetime.datetime]: ...
    @property
    def modified(self) -> Optional[datetime.datetime]: ...
    @property
    def created_filetime(self) -> int: ...
    @property
    def modified_filetime(self) -> int: ...
    @property
    def left(self) -> int: ...
    @property
    def right(self) -> int: ...
    @property
    def child(self) -> int: ...
    @property
    def start_sector(self) -> int: ...
    @property
    def color(self) -> int: ...
    @property
    def is_stream(self) -> bool: ...
    @property
    def is_storage(self) -> bool: ...
    @property
    def is_root(self) -> bool: ...

class Header:
    """The header's fields, and the file's size in bytes."""
    major_version: int
    minor_version: int
    little_endian: bool
    sector_shift: int
    mini_sector_shift: int
    sector_size: int
    mini_sector_size: int
    mini_stream_cutoff: int
    directory_sectors: int
    first_directory_sector: int
    fat_sectors: int
    mini_fat_sectors: int
    first_mini_fat_sector: int
    difat_sectors: int
    first_difat_sector: int
    transaction_signature: int
    file_size: int
    @property
    def clsid(self) -> uuid.UUID: ...
    @property
    def bytes(self) -> bytes: ...

class Stream:
    def readinto(self, buffer: Any) -> int: ...
    def read(self, size: int = -1) -> bytes: ...
    def seek(self, offset: int, whence: int = 0) -> int: ...
    def tell(self) -> int: ...
    @property
    def size(self) -> int: ...
    @property
    def entry(self) -> Entry: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...

class File:
    @staticmethod
    def open_path(path: bytes) -> "File": ...
    @staticmethod
    def open_buffer(data: Any) -> "File": ...
    @staticmethod
    def open_file_object(file: Any) -> "File": ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def header(self) -> Header: ...
    @property
    def entry_count(self) -> int: ...
    def entry(self, index: int) -> Entry: ...
    def find(self, path: _Path) -> Entry: ...
    def get(self, path: _Path) -> Optional[Entry]: ...
    def children(self, storage: _Target) -> List[Entry]: ...
    def walk(self) -> List[Entry]: ...
    def open_stream(self, stream: _Target) -> Stream: ...
    def read(self, stream: _Target) -> bytes: ...
    def properties(self, stream: _Target) -> List[_Record]: ...

def check_path(path: bytes) -> List[Tuple[int, int, int, int, bool, str]]: ...
def check_buffer(data: Any) -> List[Tuple[int, int, int, int, bool, str]]: ...
def parse_properties(data: Any) -> List[_Record]: ...
def write_properties(old: Any, changes: List[_Record]) -> bytes: ...
FMTID_SUMMARY: bytes
FMTID_DOC_SUMMARY: bytes
FMTID_USER_DEFINED: bytes
def code_page_name(code_page: int) -> str: ...
def escape_name(name: str) -> str: ...
def split_path(path: _Path) -> List[str]: ...

class Writer:
    def __init__(self, path: Optional[bytes], compact: bool, write_through: bool,
                 version4: bool) -> None: ...
    def create_storage(self, path: _Path) -> None: ...
    def create_stream(self, path: _Path, data: Any) -> None: ...
    def append(self, data: Any) -> None: ...
    def set_meta(self, path: _Path, clsid: bytes, state_bits: int, created: int,
                 modified: int) -> None: ...
    def commit(self) -> None: ...
    def bytes(self) -> bytes: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...

class Update:
    def __init__(self, path: bytes) -> None: ...
    @property
    def entry_count(self) -> int: ...
    def entry(self, index: int) -> Entry: ...
    def find(self, path: _Path) -> Entry: ...
    def get(self, path: _Path) -> Optional[Entry]: ...
    def children(self, storage: _Target) -> List[Entry]: ...
    def create_storage(self, path: _Path) -> Entry: ...
    def create_stream(self, path: _Path, data: Any) -> Entry: ...
    def remove(self, path: _Path) -> None: ...
    def move(self, old: _Path, new: _Path) -> None: ...
    def set_meta(self, entry: _Target, clsid: bytes, state_bits: int, created: int,
                 modified: int, fields: int) -> None: ...
    def readinto(self, stream: _Target, offset: int, buffer: Any) -> int: ...
    def write(self, stream: _Target, offset: int, data: Any) -> None: ...
    def resize(self, stream: _Target, size: int) -> None: ...
    def commit(self) -> None: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
