# Types of the quarvel package.
import io
import os
from typing import IO, Any, List, Literal, NamedTuple, Optional, Union, overload

from ._quarvel import (
    Error as Error,
    FaultKind as FaultKind,
    compress as compress,
    compress_block as compress_block,
    decompress as decompress,
    decompress_block as decompress_block,
    decompressed_size as decompressed_size,
)

_BufferLike = Any  # any object with the buffer protocol
_Order = Union[Literal[0, 1], Literal["best"]]
_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_File = Union[_Path, IO[bytes], Any]
_BinaryMode = Literal["r", "rb", "w", "wb", "a", "ab", "x", "xb"]
_TextMode = Literal["rt", "wt", "at", "xt"]

__version__: str
FRAME_BLOCK_SIZE: int
FRAME_HEADER_SIZE: int
FRAME_MAX_PAYLOAD: int
DEFAULT_MAX_BLOCK: int
MAX_THREADS: int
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

class Frame(NamedTuple):
    offset: int
    payload_length: int
    order: int
    decoded_length: int
    @property
    def size(self) -> int: ...
    @property
    def end(self) -> int: ...

def frame_index(source: Union[_BufferLike, _File], max_block: int = ...) -> List[Frame]: ...

class QuarvelFile(io.BufferedIOBase):
    name: Any
    def __init__(self, file: _File, mode: _BinaryMode = ..., order: _Order = ...,
                 threads: int = ..., max_block: int = ...) -> None: ...
    @property
    def mode(self) -> str: ...
    def read(self, size: Optional[int] = ...) -> bytes: ...
    def read1(self, size: int = ...) -> bytes: ...
    def peek(self, size: int = ...) -> bytes: ...
    def readline(self, size: Optional[int] = ...) -> bytes: ...
    def write(self, data: _BufferLike) -> int: ...
    def seek(self, offset: int, whence: int = ...) -> int: ...
    def tell(self) -> int: ...
    def __enter__(self) -> "QuarvelFile": ...

@overload
def open(file: _File, mode: _BinaryMode = ..., order: _Order = ..., threads: int = ...,
         max_block: int = ..., encoding: None = ..., errors: None = ...,
         newline: None = ...) -> QuarvelFile: ...
@overload
def open(file: _File, mode: _TextMode, order: _Order = ..., threads: int = ...,
         max_block: int = ..., encoding: Optional[str] = ..., errors: Optional[str] = ...,
         newline: Optional[str] = ...) -> io.TextIOWrapper: ...

class Compressor:
    def __init__(self, order: _Order = ..., threads: int = ...) -> None: ...
    def compress(self, data: _BufferLike) -> bytes: ...
    def flush(self) -> bytes: ...

class Decompressor:
    def __init__(self, max_block: int = ...) -> None: ...
    def decompress(self, data: _BufferLike) -> bytes: ...
    def flush(self) -> bytes: ...
