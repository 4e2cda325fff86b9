"""quarvel: a compact, fast and safe entropy coder for byte data.

Byte-wise rANS with a static model, order 0 (one frequency table per block)
or order 1 (one table per preceding byte). Streams are those of the quarvel
command-line tool: the input cut into blocks of 262144 bytes, one frame per
block, each frame decoding on its own.

    import quarvel
    packed = quarvel.compress(data, order=1)          # the tool's bytes
    assert quarvel.decompress(packed) == data
    with quarvel.open("reads.qv", "wb", order="best") as f:
        f.write(data)

Every function takes any object with the buffer protocol (bytes, bytearray,
memoryview, numpy arrays) without copying it, and releases the GIL while it
codes or waits for its worker threads.
"""
# The modules used here go by private names: the package's namespace is its
# API alone, what __all__ lists.
import collections as _collections
import io as _io
import os as _os

from . import _quarvel
from ._quarvel import (Error, FaultKind, compress, compress_block, decompress, decompress_block,
                       decompressed_size)

__all__ = [
    "Compressor",
    "DEFAULT_MAX_BLOCK",
    "Decompressor",
    "Error",
    "FRAME_BLOCK_SIZE",
    "FRAME_HEADER_SIZE",
    "FRAME_MAX_PAYLOAD",
    "FaultKind",
    "Frame",
    "MAX_THREADS",
    "QuarvelFile",
    "compress",
    "compress_block",
    "decompress",
    "decompress_block",
    "decompressed_size",
    "frame_index",
    "open",
]

__version__ = _quarvel.version()

FRAME_BLOCK_SIZE = _quarvel.FRAME_BLOCK_SIZE  # input bytes per frame
FRAME_HEADER_SIZE = _quarvel.FRAME_HEADER_SIZE  # the order byte and the payload length
FRAME_MAX_PAYLOAD = _quarvel.FRAME_MAX_PAYLOAD
DEFAULT_MAX_BLOCK = _quarvel.DEFAULT_MAX_BLOCK
MAX_THREADS = _quarvel.MAX_THREADS

for _name in dir(_quarvel):
    if _name.startswith(("STATUS_", "FAULT_")):
        globals()[_name] = getattr(_quarvel, _name)
        __all__.append(_name)
del _name

class Frame(_collections.namedtuple("Frame", "offset payload_length order decoded_length")):
    """One frame of a stream: where it starts in the stream, its payload's
    length (the frame takes FRAME_HEADER_SIZE more), the order of its block
    and the number of bytes it decodes to."""

    __slots__ = ()

    @property
    def size(self):
        """The frame's length in the stream, header included."""
        return FRAME_HEADER_SIZE + self.payload_length

    @property
    def end(self):
        """Where the next frame starts."""
        return self.offset + FRAME_HEADER_SIZE + self.payload_length


def frame_index(source, max_block=DEFAULT_MAX_BLOCK):
    """frame_index(file_or_bytes, max_block=262144) -> list of Frame

    The frames of a stream, read from their headers only: for each, the 5
    header bytes and the 4 bytes at the start of its block that record its
    decoded length; the payloads are skipped (seeked over in a seekable
    file). source is a bytes-like object, a path, or a binary file object
    read from its current position (offsets count from there). A stream cut
    short, with a payload length above the largest or a block recording more
    than max_block bytes (0: the default) raises Error, as decompress() would; damage inside
    a payload is found only by decoding it.

    Frames decode independently: the bytes [f.offset, g.end) of the frames f
    to g of the list are a stream of their own, decoding to the bytes
    those frames hold."""
    return [Frame(*f) for f in _quarvel.frame_index(source, max_block)]


class _RawReader(_io.RawIOBase):
    """The decoded bytes of a stream, for io.BufferedReader to buffer."""

    def __init__(self, source, threads, max_block):
        self._reader = _quarvel.Reader(source, threads, max_block)

    def readable(self):
        return True

    def seekable(self):
        return self._reader.seekable

    def seek(self, offset, whence=_io.SEEK_SET):
        if not self._reader.seekable:
            raise _io.UnsupportedOperation("the stream's file cannot seek")
        if whence == _io.SEEK_CUR:
            offset += self._reader.tell()
        elif whence == _io.SEEK_END:
            self._reader.seek(_PAST_THE_END)  # to the end: its offset is the length
            offset += self._reader.tell()
        elif whence != _io.SEEK_SET:
            raise ValueError("invalid whence (%r, should be 0, 1 or 2)" % (whence,))
        if offset < 0:
            raise ValueError("negative seek position %d" % offset)
        self._reader.seek(offset)
        return self._reader.tell()

    def tell(self):
        return self._reader.tell()

    def readinto(self, b):
        return self._reader.readinto(b)

    def readall(self):
        parts = []
        while True:
            piece = bytearray(_READALL_PIECE)
            n = self._reader.readinto(piece)
            if not n:
                return b"".join(parts)
            del piece[n:]
            parts.append(piece)

    def check_caller(self):
        self._reader.check_caller()

    def close(self):
        if not self.closed:
            self._reader.close()
        super().close()


_READ_MODES = ("r", "rb")
_PAST_THE_END = (1 << 64) - 1
# Each read of the raw reader is a call on the reader's own thread: pieces
# of several blocks keep those hand-offs rare.
_READ_BUFFER = 4 * FRAME_BLOCK_SIZE
_READALL_PIECE = 4 * FRAME_BLOCK_SIZE
_WRITE_MODES = {"w": "wb", "wb": "wb", "a": "ab", "ab": "ab", "x": "wbx", "xb": "wbx"}


class QuarvelFile(_io.BufferedIOBase):
    """A frame stream as a binary file, like gzip.GzipFile.

    QuarvelFile(file, mode="rb", order=0, threads=1, max_block=262144)

    file is a path or a binary file object (not closed by close()). In
    "rb" mode it reads the decoded bytes, in "wb" ("ab", "xb") it writes a
    stream: frames of 262144 input bytes, the last one written by close().
    Written and closed, with no flush() between, the stream is byte for
    byte the tool's. Reading, seek() and tell() count decoded bytes; a seek
    decodes only the frames from the one holding its target (the frame
    index, 9 bytes a frame, is read at the first), so seekable() is true
    when the file below can seek: a regular file, or a file object that
    says it can. A seek past the end goes to the end. Writing, tell() is the
    number of bytes written. flush() writes the bytes given so far as a frame of
    their own (a shorter block) and flushes the file below, so that they
    reach it: the stream stays whole and decodes to the same bytes, but
    differs from the tool's where it was flushed.
    """

    def __init__(self, file, mode="rb", order=0, threads=1, max_block=DEFAULT_MAX_BLOCK):
        self._writer = None
        self._buffer = None
        self._file = None
        self._written = 0
        if mode in _READ_MODES:
            self._buffer = _io.BufferedReader(_RawReader(file, threads, max_block),
                                              buffer_size=_READ_BUFFER)
            self._file = file if hasattr(file, "read") else None
        elif mode in _WRITE_MODES:
            self._writer = _quarvel.Writer(file, order, threads, _WRITE_MODES[mode])
            self._file = file if hasattr(file, "write") else None
        else:
            raise ValueError("invalid mode: %r" % (mode,))
        self._mode = "rb" if self._buffer is not None else "wb"
        self.name = _os.fspath(file) if isinstance(file, (str, bytes, _os.PathLike)) else getattr(file, "name", "")

    @property
    def mode(self):
        return self._mode

    def readable(self):
        self._check_open()
        return self._buffer is not None

    def writable(self):
        self._check_open()
        return self._writer is not None

    def seekable(self):
        self._check_open()
        return self._buffer is not None and self._buffer.seekable()

    def seek(self, offset, whence=_io.SEEK_SET):
        self._check_read()
        return self._buffer.seek(offset, whence)

    def tell(self):
        self._check_open()
        if self._buffer is None:
            return self._written
        self._buffer.raw.check_caller()
        return self._buffer.tell()

    def _check_open(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def _check_read(self):
        self._check_open()
        if self._buffer is None:
            raise _io.UnsupportedOperation("not readable")
        # Before the buffer's lock, which the call being read for holds.
        self._buffer.raw.check_caller()

    def _check_write(self):
        self._check_open()
        if self._writer is None:
            raise _io.UnsupportedOperation("not writable")

    def read(self, size=-1):
        self._check_read()
        return self._buffer.read(size)

    def read1(self, size=-1):
        self._check_read()
        return self._buffer.read1(size)

    def readinto(self, b):
        self._check_read()
        return self._buffer.readinto(b)

    def readinto1(self, b):
        self._check_read()
        return self._buffer.readinto1(b)

    def peek(self, size=0):
        self._check_read()
        return self._buffer.peek(size)

    def readline(self, size=-1):
        self._check_read()
        return self._buffer.readline(size)

    def write(self, data):
        self._check_write()
        n = self._writer.write(data)
        self._written += n
        return n

    def flush(self):
        self._check_open()
        # close() runs flush() again once the writer is closed: nothing to do.
        if self._writer is not None and not self._writer.closed:
            self._writer.finish()
            if self._file is not None and hasattr(self._file, "flush"):
                self._file.flush()

    def close(self):
        if self.closed:
            return
        if self._buffer is not None:
            self._buffer.raw.check_caller()
        try:
            if self._writer is not None:
                self._writer.close()
            if self._buffer is not None:
                self._buffer.close()
        finally:
            super().close()

    def fileno(self):
        raise _io.UnsupportedOperation("a quarvel stream has no descriptor of its own")


def open(file, mode="rb", order=0, threads=1, max_block=DEFAULT_MAX_BLOCK, encoding=None,
         errors=None, newline=None):
    """open(file, mode="rb", order=0, threads=1, max_block=262144, encoding=None, errors=None, newline=None)

    A frame stream as a file object over a path or a binary file object,
    like gzip.open. Modes: "rb" (or "r") reads, "wb" ("w") writes, "ab"
    appends a stream (a stream followed by a stream is one stream), "xb"
    creates a new file; each with "t" instead of "b" ("rt", "wt", "at",
    "xt") gives a text file, an io.TextIOWrapper with encoding, errors and
    newline, which binary modes refuse. order (0, 1 or "best") and threads
    apply to writing, threads and max_block to reading."""
    if "t" in mode:
        if "b" in mode:
            raise ValueError("invalid mode: %r" % (mode,))
    else:
        for name, value in (("encoding", encoding), ("errors", errors), ("newline", newline)):
            if value is not None:
                raise ValueError("argument %r not supported in binary mode" % name)
    binary = QuarvelFile(file, mode.replace("t", ""), order=order, threads=threads,
                         max_block=max_block)
    if "t" not in mode:
        return binary
    if hasattr(_io, "text_encoding"):
        encoding = _io.text_encoding(encoding)
    return _io.TextIOWrapper(binary, encoding, errors, newline)


class _Frames:
    """The sink of a Compressor: the frames written since they were last
    taken."""

    def __init__(self):
        self.parts = []

    def write(self, b):
        self.parts.append(bytes(b))
        return len(b)

    def take(self):
        out = b"".join(self.parts)
        self.parts.clear()
        return out


class Compressor:
    """Compressor(order=0, threads=1): a frame stream made piece by piece.

    compress(data) takes bytes and returns the frames of the blocks they
    complete (often b""); flush() returns the frame of the bytes given since
    the last full block, and the stream so far is then whole. The pieces
    returned by compress() calls followed by one flush() at the end are byte
    for byte compress(everything) and the tool's stream; a flush() in
    between ends a block early, so the stream still decodes to the same
    bytes but differs from the tool's there."""

    def __init__(self, order=0, threads=1):
        self._frames = _Frames()
        self._writer = _quarvel.Writer(self._frames, order, threads)

    def compress(self, data):
        """The frames of the blocks that data completes."""
        self._writer.write(data)
        return self._frames.take()

    def flush(self):
        """The frames still in flight and the frame of the partial block."""
        self._writer.finish()
        return self._frames.take()

    def __del__(self):
        writer = getattr(self, "_writer", None)
        if writer is not None:
            writer.close()  # what was not flushed is dropped, as zlib's objects do


class Decompressor:
    """Decompressor(max_block=262144): a frame stream decoded piece by piece.

    decompress(data) takes the stream's next bytes, in pieces of any size,
    and returns the bytes of every frame they complete; the bytes of an
    unfinished frame wait for the rest (at most a frame's header and
    payload, 473405 bytes). A frame whose block records more than max_block
    bytes (0: the default) is refused before anything is allocated for it, so memory never
    depends on what the stream claims. flush() says the stream ends there:
    it raises Error when a frame is unfinished, and a later decompress()
    of more bytes raises ValueError. Faults name their frame and offset in
    the whole stream, field for field those of decompress() for the same
    bytes: the library's push decoder walks the frames."""

    def __init__(self, max_block=DEFAULT_MAX_BLOCK):
        # The library's push decoder walks the frames, keeps the unfinished
        # one and raises its faults, again at every call after the first;
        # it checks max_block as every function of the module does.
        self._unpacker = _quarvel.Unpacker(max_block)

    def decompress(self, data):
        """The bytes of the frames that data completes."""
        return self._unpacker.decompress(data)

    def flush(self):
        """b"" when the stream may end here; Error when a frame is unfinished."""
        self._unpacker.finish()
        return b""
