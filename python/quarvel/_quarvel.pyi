# Types of the C layer of the quarvel package.
import enum
from typing import Any, Optional, TypeVar, Union, overload


_BufferLike = Any  # any object with the buffer protocol
_Order = Union[int, str]  # 0, 1 or "best"

class FaultKind(enum.IntEnum):
    NONE = 0
    TRUNCATED_HEADER = 1
    PAYLOAD_TOO_LONG = 2
    TRUNCATED_PAYLOAD = 3
    BLOCK_TOO_LARGE = 4
    DAMAGED = 5
    READ_ERROR = 6
    WRITE_ERROR = 7
    OUT_OF_MEMORY = 8
    FRAME_TOO_LONG = 9
    CANCELLED = 10
    OUTPUT_TOO_SMALL = 11

class Error(ValueError):
    status: int
    status_name: str
    kind: FaultKind
    kind_name: str
    frame: Optional[int]
    offset: Optional[int]
    order: Optional[int]
    size: int
    expected: int

class Writer:
    closed: bool
    def __init__(self, target: Any, order: _Order = ..., threads: int = ...,
                 fopen_mode: str = ...) -> None: ...
    def write(self, data: _BufferLike, /) -> int: ...
    def finish(self) -> None: ...
    def close(self) -> None: ...

class Reader:
    closed: bool
    seekable: bool
    def __init__(self, source: Any, threads: int = ..., max_block: int = ...) -> None: ...
    def readinto(self, buffer: _BufferLike, /) -> int: ...
    def seek(self, offset: int, /) -> None: ...
    def tell(self) -> int: ...
    def check_caller(self) -> None: ...
    def close(self) -> None: ...

class Unpacker:
    def __init__(self, max_block: int = ...) -> None: ...
    def decompress(self, data: _BufferLike, /) -> bytes: ...
    def finish(self) -> None: ...

_Out = TypeVar("_Out")

def compress(data: _BufferLike, order: _Order = ..., threads: int = ...,
             planes: int = ...) -> bytes: ...
@overload
def decompress(data: _BufferLike, threads: int = ..., max_block: int = ..., planes: int = ...,
               out: None = ...) -> bytes: ...
@overload
def decompress(data: _BufferLike, threads: int = ..., max_block: int = ..., planes: int = ...,
               *, out: _Out) -> _Out: ...
def decompressed_size(data: _BufferLike, /) -> int: ...
def compress_block(data: _BufferLike, order: int = ...) -> bytes: ...
def decompress_block(block: _BufferLike, order: int = ..., max_length: int = ...) -> bytes: ...
def block_raw_length(block: _BufferLike, /) -> int: ...
def fault_error(status: int, kind: int, frame: int, offset: int, size: int = ...,
                expected: int = ..., order: int = ...) -> Error: ...
def version() -> str: ...
def thread_count(threads: int, /) -> int: ...

FRAME_BLOCK_SIZE: int
FRAME_HEADER_SIZE: int
FRAME_MAX_PAYLOAD: int
MAX_THREADS: int
MAX_INPUT: int
DEFAULT_MAX_BLOCK: int
HEADER_VERSION: str
STATUS_OK: int
STATUS_OUTPUT_TOO_SMALL: int
STATUS_CORRUPT: int
STATUS_INPUT_TOO_LARGE: int
STATUS_OUT_OF_MEMORY: int
STATUS_BLOCK_TOO_LARGE: int
STATUS_READ_ERROR: int
STATUS_WRITE_ERROR: int
STATUS_THREAD_ERROR: int
STATUS_INVALID_ARGUMENT: int
STATUS_CANCELLED: int
FAULT_NONE: int
FAULT_TRUNCATED_HEADER: int
FAULT_PAYLOAD_TOO_LONG: int
FAULT_TRUNCATED_PAYLOAD: int
FAULT_BLOCK_TOO_LARGE: int
FAULT_DAMAGED: int
FAULT_READ_ERROR: int
FAULT_WRITE_ERROR: int
FAULT_OUT_OF_MEMORY: int
FAULT_FRAME_TOO_LONG: int
FAULT_CANCELLED: int
FAULT_OUTPUT_TOO_SMALL: int
