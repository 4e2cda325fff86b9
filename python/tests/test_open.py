"""quarvel.open: reading and writing in odd chunk sizes over paths and file
objects, byte for byte the tool's stream, and the errors of files."""
import gc
import io
import os
import re
import time
import weakref

import pytest

import quarvel
from conftest import BLOCK, mixed, need_module

CHUNKS = [1, 7, 4095, BLOCK - 1, BLOCK + 1, (1 << 20) + 3]


class TrickleWriter(io.RawIOBase):
    """A raw file that takes at most `most` bytes a call, as pipes and
    sockets may: the writer must hand it the rest."""

    def __init__(self, most):
        self.most = most
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        n = min(len(b), self.most)
        self.data += bytes(b[:n])
        return n


class ReadOnlyFile:
    """A file object with read() alone, giving short reads."""

    def __init__(self, data, most):
        self.f = io.BytesIO(data)
        self.most = most

    def read(self, n=-1):
        return self.f.read(min(n, self.most) if n >= 0 else self.most)


def write_in_chunks(f, data, size):
    for i in range(0, len(data), size):
        assert f.write(data[i:i + size]) == len(data[i:i + size])


@pytest.fixture(scope="module")
def data():
    return mixed(5 * BLOCK + 1234, seed=7)


@pytest.mark.parametrize("order", [0, 1, "best"])
def test_written_files_are_the_tools_stream(tool, tmp_path, data, order):
    expected = quarvel.compress(data, order)
    assert expected == tool({0: ["-o", "0"], 1: ["-o", "1"], "best": ["-a"]}[order], data)
    for size in CHUNKS:
        path = tmp_path / ("out-%d.qv" % size)
        with quarvel.open(path, "wb", order=order, threads=size % 3 + 1) as f:
            write_in_chunks(f, data, size)
        assert path.read_bytes() == expected, size
    # The tool reads what open() writes.
    assert tool(["-d"], path.read_bytes()) == data


@pytest.mark.parametrize("threads", [1, 3])
def test_writing_to_file_objects(data, threads):
    expected = quarvel.compress(data, 1)
    buffered = io.BytesIO()
    with quarvel.open(buffered, "wb", order=1, threads=threads) as f:
        write_in_chunks(f, data, 100003)
    assert buffered.getvalue() == expected
    assert not buffered.closed  # a file object given is the caller's to close
    trickle = TrickleWriter(most=1000)
    with quarvel.open(trickle, "wb", order=1, threads=threads) as f:
        f.write(memoryview(data))
    assert bytes(trickle.data) == expected


@pytest.mark.parametrize("threads", [1, 3])
def test_reading_in_odd_sizes(tmp_path, data, threads):
    np = need_module("numpy")
    path = tmp_path / "in.qv"
    path.write_bytes(quarvel.compress(data, "best"))
    sources = {
        "path": lambda: str(path),
        "pathlib": lambda: path,
        "file": lambda: open(path, "rb"),
        "unbuffered file": lambda: open(path, "rb", buffering=0),
        "read() only, short reads": lambda: ReadOnlyFile(path.read_bytes(), most=777),
    }
    for name, source in sources.items():
        for size in CHUNKS:
            with quarvel.open(source(), threads=threads) as f:
                parts = iter(lambda: f.read(size), b"")
                assert b"".join(parts) == data, (name, size)
        with quarvel.open(source(), threads=threads) as f:
            assert f.read() == data, name
        with quarvel.open(source(), threads=threads) as f:
            out = np.zeros(len(data) + 10, dtype=np.uint8)
            view = memoryview(out)
            got = 0
            while True:
                n = f.readinto(view[got:got + 99991])
                if n == 0:
                    break
                got += n
            assert got == len(data) and out[:got].tobytes() == data, name
        with quarvel.open(source(), threads=threads) as f:
            assert list(f) == re.findall(rb"[^\n]*\n|[^\n]+$", data), name
    with quarvel.open(path) as f:
        assert f.read1(10) == data[:10]
        assert f.peek(1)[:1] == data[10:11]
        assert f.readline() == data[10:data.index(b"\n", 10) + 1]


def test_partial_block_is_written_on_close(tmp_path):
    # Without flush(), close() gives the tool's stream exactly.
    path = tmp_path / "short.qv"
    f = quarvel.open(path, "wb")
    f.write(b"abracadabra")
    f.close()
    f.close()
    assert path.read_bytes() == quarvel.compress(b"abracadabra")
    with pytest.raises(ValueError):
        f.write(b"more")


def test_append_mode_concatenates_streams(tmp_path):
    path = tmp_path / "two.qv"
    with quarvel.open(path, "wb") as f:
        f.write(b"first ")
    with quarvel.open(path, "ab", order=1) as f:
        f.write(b"second")
    assert quarvel.decompress(path.read_bytes()) == b"first second"
    with pytest.raises(FileExistsError):
        quarvel.open(path, "xb")


TEXT = "first line\nzweite Zeile, größer\r\nthird: \u2603\n" * 5000


# (mode to write, mode to read, keyword arguments, what reading gives)
TEXT_CASES = [
    ("wt", "rt", {"encoding": "utf-8"}, TEXT.replace("\r\n", "\n")),
    ("wt", "rt", {"encoding": "utf-8", "newline": ""}, TEXT),
    ("xt", "r", {"encoding": "utf-8"}, TEXT.encode("utf-8")),
    ("wt", "rt", {"encoding": "latin-1", "errors": "replace"},
     TEXT.replace("\u2603", "?").replace("\r\n", "\n")),
]


@pytest.mark.parametrize("write_mode,read_mode,kwargs,expected", TEXT_CASES)
def test_text_modes(tmp_path, write_mode, read_mode, kwargs, expected):
    path = tmp_path / "text.qv"
    with quarvel.open(path, write_mode, order=1, **kwargs) as f:
        assert isinstance(f, io.TextIOWrapper)
        f.write(TEXT)
    read_kwargs = kwargs if "t" in read_mode else {}
    with quarvel.open(path, read_mode, **read_kwargs) as f:
        assert f.read() == expected
    # Closed without a flush of its own, a text file is the tool's stream of
    # its bytes.
    raw = TEXT.encode(kwargs["encoding"], kwargs.get("errors", "strict"))
    assert os.linesep == "\n"  # else the bytes written differ from TEXT's
    assert path.read_bytes() == quarvel.compress(raw, 1)


def test_text_arguments_are_checked(tmp_path):
    for mode in ("rbt", "wtb"):
        with pytest.raises(ValueError):
            quarvel.open(tmp_path / "x.qv", mode)
    for name in ("encoding", "errors", "newline"):
        with pytest.raises(ValueError):
            quarvel.open(io.BytesIO(), "wb", **{name: "utf-8" if name != "newline" else ""})


def test_modes_and_operations():
    with pytest.raises(ValueError):
        quarvel.open(io.BytesIO(), "rw")
    with pytest.raises(FileNotFoundError):
        quarvel.open("/nonexistent/quarvel/file.qv")
    with quarvel.open(io.BytesIO(), "wb") as f:
        assert f.writable() and not f.readable() and not f.seekable()
        with pytest.raises(io.UnsupportedOperation):
            f.read()
    with quarvel.open(io.BytesIO(b"")) as f:
        assert f.readable() and not f.writable()
        assert f.read() == b""
        with pytest.raises(io.UnsupportedOperation):
            f.write(b"x")
    assert f.closed
    with pytest.raises(ValueError):
        f.read()
    assert isinstance(f, io.BufferedIOBase)


class Failing(io.RawIOBase):
    """A file whose read or write raises after `after` bytes."""

    def __init__(self, data=b"", after=0):
        self.f = io.BytesIO(data)
        self.after = after
        self.error = OSError(28, "No space left on device (for the test)")

    def readable(self):
        return True

    def writable(self):
        return True

    def readinto(self, b):
        if self.f.tell() >= self.after:
            raise self.error
        return self.f.readinto(b)

    def write(self, b):
        if self.after <= 0:
            raise self.error
        self.after -= len(b)
        return len(b)


@pytest.mark.parametrize("threads", [1, 3])
def test_file_errors_raise_the_files_exception(data, threads):
    sink = Failing(after=BLOCK)
    f = quarvel.open(sink, "wb", threads=threads)
    with pytest.raises(OSError) as e:
        f.write(data)
        f.close()
    assert e.value is sink.error
    stream = quarvel.compress(data, 1)
    source = Failing(stream, after=len(stream) // 2)
    with quarvel.open(source, threads=threads) as f:
        with pytest.raises(OSError) as e:
            f.read()
    assert e.value is source.error


def test_reader_lets_go_of_its_file(tmp_path, data):
    # Closed before the end, a reader on several threads may still be
    # inside a read on its own thread; the file object must be let go once
    # that read returns, and nothing may touch it after.
    stream = quarvel.compress(data, 0)
    for threads in (1, 4):
        source = io.BytesIO(stream)
        ref = weakref.ref(source)
        f = quarvel.open(source, threads=threads)
        assert f.read(1000) == data[:1000]
        f.close()
        del f, source
        deadline = time.monotonic() + 30
        while ref() is not None and time.monotonic() < deadline:
            gc.collect()
            time.sleep(0.01)
        assert ref() is None, threads


def test_path_reader_closes_its_descriptor(tmp_path, data):
    path = tmp_path / "fd.qv"
    path.write_bytes(quarvel.compress(data, 0))
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(20):
        with quarvel.open(path, threads=2) as f:
            f.read(10)
    deadline = time.monotonic() + 30
    while len(os.listdir("/proc/self/fd")) > before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(os.listdir("/proc/self/fd")) <= before


def test_path_errors_carry_their_errno(tmp_path, data):
    # Files opened by the module itself: their failures come back as
    # OSError with the system's errno, whether at open, write or read.
    import errno
    with pytest.raises(OSError) as e:
        with quarvel.open("/dev/full", "wb") as f:
            f.write(data)
    assert e.value.errno == errno.ENOSPC
    with pytest.raises(FileNotFoundError) as e:
        quarvel.open(tmp_path / "no such directory" / "x.qv", "wb")
    assert e.value.filename == tmp_path / "no such directory" / "x.qv"


@pytest.mark.parametrize("opener", [
    quarvel.open,
    lambda path: quarvel.open(path, "rt", encoding="utf-8"),
    quarvel.QuarvelFile,
    quarvel.frame_index,
], ids=["open rb", "open rt", "QuarvelFile", "frame_index"])
@pytest.mark.parametrize("as_str", [False, True], ids=["pathlib", "str"])
def test_a_directory_is_refused_at_once(tmp_path, opener, as_str):
    # As the built-in open() and gzip.open() do: IsADirectoryError naming
    # the path, from the call that names it, not from a first read.
    path = str(tmp_path) if as_str else tmp_path
    with pytest.raises(IsADirectoryError) as e:
        opener(path)
    assert e.value.filename == path
