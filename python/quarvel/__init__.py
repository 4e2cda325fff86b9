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
import builtins
import collections
import io
import os

from . import _quarvel
from ._quarvel import Error, compress, compress_block, decompress, decompress_block

__all__ = [
    "Error",
    "Frame",
    "QuarvelFile",
    "compress",
    "compress_block",
    "decompress",
    "decompress_block",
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
del _name

class Frame(collections.namedtuple("Frame", "offset payload_length order decoded_length")):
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


def _fault(kind, frame, offset, **fields):
    return _quarvel.fault_error(_quarvel.STATUS_CORRUPT, kind, frame, offset, **fields)


def _index(read, skip):
    """The frames of a stream whose bytes come from read(n) (fewer only at
    its end), skip(n) passing over n bytes and returning how many it could."""
    frames = []
    offset = 0
    while True:
        number = len(frames) + 1
        head = read(FRAME_HEADER_SIZE + 4)
        if not head:
            return frames
        if len(head) < FRAME_HEADER_SIZE:
            raise _fault(_quarvel.FAULT_TRUNCATED_HEADER, number, offset)
        parsed = _quarvel.frame_header(head[:FRAME_HEADER_SIZE])
        if parsed is None:
            claimed = int.from_bytes(head[1:FRAME_HEADER_SIZE], "little")
            raise _fault(_quarvel.FAULT_PAYLOAD_TOO_LONG, number, offset, size=claimed,
                         order=0 if head[0] == 0 else 1)
        order, payload = parsed
        seen = len(head) - FRAME_HEADER_SIZE
        if seen < min(payload, 4):
            raise _fault(_quarvel.FAULT_TRUNCATED_PAYLOAD, number, offset, order=order)
        if payload < 4:
            # Too short to hold the length of its block.
            raise _fault(_quarvel.FAULT_DAMAGED, number, offset, order=order)
        decoded = _quarvel.block_raw_length(head[FRAME_HEADER_SIZE:])
        if skip(payload - 4) < payload - 4:
            raise _fault(_quarvel.FAULT_TRUNCATED_PAYLOAD, number, offset, order=order)
        frames.append(Frame(offset, payload, order, decoded))
        offset += FRAME_HEADER_SIZE + payload


def frame_index(source):
    """frame_index(file_or_bytes) -> list of Frame

    The frames of a stream, read from their headers only: for each, the 5
    header bytes and the 4 bytes at the start of its block that record its
    decoded length; the payloads are skipped (seeked over in a seekable
    file). source is a bytes-like object, a path, or a binary file object
    read from its current position (offsets count from there). A stream cut
    short or with a payload length above the largest raises Error; damage
    inside a payload is found only by decoding it.

    Frames decode independently: the bytes [f.offset, g.end) of the frames f
    to g of the list are a stream of their own, decoding to the bytes
    those frames hold."""
    if isinstance(source, (str, os.PathLike)):
        with builtins.open(source, "rb") as f:
            return frame_index(f)
    try:
        view = memoryview(source)
    except TypeError:
        view = None
    if view is not None:
        with view:
            data = view.cast("B") if view.ndim != 1 or view.format != "B" else view
            pos = 0

            def read(n):
                nonlocal pos
                chunk = data[pos:pos + n]
                pos += len(chunk)
                return bytes(chunk)

            def skip(n):
                nonlocal pos
                n = min(n, len(data) - pos)
                pos += n
                return n

            return _index(read, skip)
    f = source
    seekable = getattr(f, "seekable", lambda: False)()
    if seekable:
        start = f.tell()
        end = f.seek(0, io.SEEK_END)
        f.seek(start)

    def read_exact(n):
        parts = []
        while n > 0:
            chunk = f.read(n)
            if not chunk:
                break
            parts.append(chunk)
            n -= len(chunk)
        return b"".join(parts)

    def skip(n):
        if seekable:
            here = f.tell()
            n = min(n, end - here)
            f.seek(here + n)
            return n
        skipped = 0
        while skipped < n:
            chunk = f.read(min(n - skipped, 1 << 20))
            if not chunk:
                break
            skipped += len(chunk)
        return skipped

    return _index(read_exact, skip)


class _RawReader(io.RawIOBase):
    """The decoded bytes of a stream, for io.BufferedReader to buffer."""

    def __init__(self, source, threads, max_block):
        self._reader = _quarvel.Reader(source, threads, max_block)

    def readable(self):
        return True

    def readinto(self, b):
        return self._reader.readinto(b)

    def close(self):
        if not self.closed:
            self._reader.close()
        super().close()


_READ_MODES = {"r": None, "rb": None}
_WRITE_MODES = {"w": "wb", "wb": "wb", "a": "ab", "ab": "ab", "x": "wbx", "xb": "wbx"}


class QuarvelFile(io.BufferedIOBase):
    """A frame stream as a binary file, like gzip.GzipFile.

    QuarvelFile(file, mode="rb", order=0, threads=1, max_block=262144)

    file is a path or a binary file object (not closed by close()). In
    "rb" mode it reads the decoded bytes, in "wb" ("ab", "xb") it writes a
    stream byte for byte the tool's: frames of 262144 input bytes, the last
    one written by close(). flush() flushes the file below but cannot cut a
    block short without changing the stream, so bytes of a partial block
    stay until more arrive or the file closes.
    """

    def __init__(self, file, mode="rb", order=0, threads=1, max_block=DEFAULT_MAX_BLOCK):
        self._writer = None
        self._buffer = None
        self._file = None
        if mode in _READ_MODES:
            self._buffer = io.BufferedReader(_RawReader(file, threads, max_block),
                                             buffer_size=FRAME_BLOCK_SIZE)
            self._file = file if hasattr(file, "read") else None
        elif mode in _WRITE_MODES:
            self._writer = _quarvel.Writer(file, order, threads, _WRITE_MODES[mode])
            self._file = file if hasattr(file, "write") else None
        else:
            raise ValueError("invalid mode: %r" % (mode,))
        self._mode = "rb" if self._buffer is not None else "wb"
        self.name = os.fspath(file) if isinstance(file, (str, bytes, os.PathLike)) else getattr(file, "name", "")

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
        return False

    def _check_open(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def _check_read(self):
        self._check_open()
        if self._buffer is None:
            raise io.UnsupportedOperation("not readable")

    def _check_write(self):
        self._check_open()
        if self._writer is None:
            raise io.UnsupportedOperation("not writable")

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
        return self._writer.write(data)

    def flush(self):
        self._check_open()
        if self._file is not None and self._writer is not None:
            self._file.flush()

    def close(self):
        if self.closed:
            return
        try:
            if self._writer is not None:
                self._writer.close()
            if self._buffer is not None:
                self._buffer.close()
        finally:
            super().close()

    def fileno(self):
        raise io.UnsupportedOperation("a quarvel stream has no descriptor of its own")


def open(file, mode="rb", order=0, threads=1, max_block=DEFAULT_MAX_BLOCK):
    """open(file, mode="rb", order=0, threads=1, max_block=262144) -> QuarvelFile

    A frame stream as a binary file object over a path or a binary file
    object, like gzip.open. Modes: "rb" (or "r") reads, "wb" ("w") writes,
    "ab" appends a stream (a stream followed by a stream is one stream),
    "xb" creates a new file. order (0, 1 or "best") and threads apply to
    writing, threads and max_block to reading."""
    return QuarvelFile(file, mode, order=order, threads=threads, max_block=max_block)
