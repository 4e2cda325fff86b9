"""Every stream shape through every stream object at every thread count,
against the bytes the stream was made from.

Shapes: the empty stream; one frame of 0, 1 and a few bytes; runs of
order-0 frames of every length up to 17 (around the vector decoder's
groups) after and before an order-1 frame; random order sequences with
frames of any size; the "best" order's own mix; a short last frame; many
tiny frames; and, once each, a mixed-order and an order-1 stream of 64 MiB.
Streams are made one frame at a time (each piece of at most a block is a
stream of one frame, and streams concatenate), so every order sequence is
exact.

Entry points: quarvel.open() over a path, a seekable file object, a file
object with read() alone and a pipe, read in pieces of many sizes and read
whole; seeks at random offsets then reads, over a path and a seekable file
object; Decompressor fed in pieces of many sizes. Every case runs under its
own time limit, so that a hang fails that case, by its name, in seconds."""
import functools
import io
import itertools
import os
import random
import struct
import sys
import threading
import traceback

import pytest

import quarvel
from conftest import BLOCK, mixed

# A case that has not finished by then is taken for a hang (the slowest
# take a few seconds under the sanitizers). After MAX_HANGS hangs the cases
# left fail at once, naming them: the run ends in minutes, with the hung
# cases listed, instead of waiting out every case of a hang that many share.
CASE_SECONDS = 30
BIG_CASE_SECONDS = 120
MAX_HANGS = 8

THREADS = [1, 2, 4]
READ_SIZES = [1, 7, 4095, BLOCK - 1, BLOCK + 1, (1 << 20) + 3]
FEED_SIZES = [1, 5, 9, 4096, 65536, BLOCK + 1, (1 << 20) + 3]
LANE_RUNS = range(18)  # order-0 frames in a run: 0 to 17


_hung = []  # the names of the cases that hung


def run_with_deadline(name, seconds, fn):
    """fn() on a thread of its own; its result, or its exception raised
    here; a failure naming the case, with the stack where it stands, when
    it has not finished within seconds. A hung thread is left behind (a
    daemon, it does not keep the run from ending)."""
    if len(_hung) >= MAX_HANGS:
        pytest.fail("%s: not run, as %d cases hung before it: %s"
                    % (name, len(_hung), "; ".join(_hung)), pytrace=False)
    result = {}

    def work():
        try:
            result["value"] = fn()
        except BaseException as e:  # handed to the test's thread
            result["error"] = e

    t = threading.Thread(target=work, name="case " + name, daemon=True)
    t.start()
    t.join(seconds)
    if t.is_alive():
        frame = sys._current_frames().get(t.ident)
        stack = "".join(traceback.format_stack(frame)) if frame else "(no stack)"
        _hung.append(name)
        pytest.fail("%s: not finished in %d s (a hang?); it stands at:\n%s"
                    % (name, seconds, stack), pytrace=False)
    if "error" in result:
        raise result["error"]
    return result.get("value")


# ---- Shapes --------------------------------------------------------------------

def frame(data, order):
    """The stream of one frame of data (at most a block) at order. A frame
    of no bytes is one the writer never makes on its own but every reader
    takes: its header and an empty block."""
    assert len(data) <= BLOCK
    if data:
        return quarvel.compress(data, order)
    block = quarvel.compress_block(b"", order)
    return bytes([order]) + struct.pack("<I", len(block)) + block


def frames(pieces):
    """(stream, data) of the frames of pieces, (data, order) each."""
    return (b"".join(frame(d, o) for d, o in pieces), b"".join(d for d, _ in pieces))


_pool = []


def pool():
    """Text-like, skewed and noisy bytes, cut into blocks of every kind."""
    if not _pool:
        _pool.append(mixed(24 * BLOCK, seed=33))
    return _pool[0]


def block(i, size=BLOCK):
    return pool()[i * BLOCK:i * BLOCK + size]


def random_pieces(r, n, sizes):
    """n pieces at random orders and offsets of the pool, of sizes drawn
    by sizes(r)."""
    out = []
    for _ in range(n):
        size = sizes(r)
        start = r.randrange(len(pool()) - size + 1)
        out.append((pool()[start:start + size], r.randrange(2)))
    return out


def random_orders(seed):
    r = random.Random(seed)
    return frames(random_pieces(r, r.randrange(2, 41),
                                lambda r: BLOCK if r.random() < 0.7 else r.randrange(1, BLOCK)))


def best_of_mixed():
    data = pool()[:13 * BLOCK + 5]
    stream = quarvel.compress(data, "best")
    assert {f.order for f in quarvel.frame_index(stream)} == {0, 1}  # a real mix
    return stream, data


def tiny_frames():
    r = random.Random(3000)
    return frames(random_pieces(r, 3000, lambda r: r.randrange(41)))


SHAPES = {"empty stream": lambda: (b"", b"")}
for _size in (0, 1, 5):
    for _order in (0, 1):
        SHAPES["one frame of %d bytes at order %d" % (_size, _order)] = (
            lambda s=_size, o=_order: frames([(block(2, s), o)]))
for _k in LANE_RUNS:
    # The order-1 frame after the run is a short one, the one before it a
    # full block.
    SHAPES["%d order-0 frames then order 1" % _k] = (
        lambda k=_k: frames([(block(i), 0) for i in range(k)] + [(block(k, 1000), 1)]))
    SHAPES["order 1 then %d order-0 frames" % _k] = (
        lambda k=_k: frames([(block(0), 1)] + [(block(1 + i), 0) for i in range(k)]))
for _seed in range(1, 7):
    SHAPES["random orders, seed %d" % _seed] = lambda s=_seed: random_orders(s)
SHAPES["best order of mixed data"] = best_of_mixed
for _order in (0, 1):
    SHAPES["short last frame at order %d" % _order] = (
        lambda o=_order: (quarvel.compress(pool()[:5 * BLOCK + 777], o), pool()[:5 * BLOCK + 777]))
SHAPES["many tiny frames"] = tiny_frames

@functools.lru_cache(maxsize=2)
def shape(name):
    """(stream, data) of a shape; the last few are kept, as the cases of a
    shape run one after another."""
    return SHAPES[name]()


# ---- Sources ---------------------------------------------------------------------

class ReadOnly:
    """A file object with read() alone (so it cannot seek), short reads."""

    def __init__(self, data):
        self.f = io.BytesIO(data)

    def read(self, n=-1):
        return self.f.read(min(n, 100003) if n >= 0 else 100003)


def pipe_path(stream):
    """A path naming the read end of a pipe that a thread fills with
    stream: read as it comes, by the library's own descriptor source. The
    caller closes the descriptor once the file is open."""
    r, w = os.pipe()

    def fill():
        try:
            with os.fdopen(w, "wb") as out:
                out.write(stream)
        except BrokenPipeError:  # the reader stopped early: its own failure says why
            pass

    threading.Thread(target=fill, daemon=True).start()
    return r, "/dev/fd/%d" % r


def open_source(kind, tmp_path, stream, threads):
    """quarvel.open() over stream as kind; the descriptor to close after."""
    if kind == "path":
        path = tmp_path / "s.qv"
        if not path.exists():
            path.write_bytes(stream)
        return quarvel.open(path, threads=threads), None
    if kind == "seekable file object":
        return quarvel.open(io.BytesIO(stream), threads=threads), None
    if kind == "read()-only file object":
        return quarvel.open(ReadOnly(stream), threads=threads), None
    assert kind == "pipe"
    fd, path = pipe_path(stream)
    try:
        return quarvel.open(path, threads=threads), fd
    except BaseException:
        os.close(fd)
        raise


READ_SOURCES = ["path", "seekable file object", "read()-only file object", "pipe"]
SEEK_SOURCES = ["path", "seekable file object"]


# ---- Entry points ----------------------------------------------------------------

def read_in_pieces(kind, tmp_path, stream, data, threads, sizes=READ_SIZES):
    f, fd = open_source(kind, tmp_path, stream, threads)
    with f:
        if fd is not None:
            os.close(fd)
        out = bytearray()
        for size in itertools.cycle(sizes):
            piece = f.read(size)
            if not piece:
                break
            assert len(piece) <= size
            # Short only at the end.
            assert len(piece) == size or len(out) + len(piece) == len(data), (len(out), size)
            out += piece
        assert f.read(1) == b"" and f.tell() == len(data)
    assert len(out) == len(data) and out == data


def read_whole(kind, tmp_path, stream, data, threads):
    f, fd = open_source(kind, tmp_path, stream, threads)
    with f:
        if fd is not None:
            os.close(fd)
        assert f.read() == data


def seek_and_read(kind, tmp_path, stream, data, threads, seeks=24):
    r = random.Random(len(stream) * 8 + threads)
    starts = list(itertools.accumulate(f.decoded_length for f in quarvel.frame_index(stream)))
    f, _ = open_source(kind, tmp_path, stream, threads)
    with f:
        assert f.seekable()
        for _ in range(seeks):
            edge = r.choice(starts) if starts else 0
            target = r.choice([0, len(data), r.randrange(len(data) + 1), max(0, edge - 1), edge,
                               min(len(data), edge + 1)])
            whence = r.choice([io.SEEK_SET, io.SEEK_CUR, io.SEEK_END])
            offset = {io.SEEK_SET: target, io.SEEK_CUR: target - f.tell(),
                      io.SEEK_END: target - len(data)}[whence]
            assert f.seek(offset, whence) == target
            size = r.choice(READ_SIZES)
            assert f.read(size) == data[target:target + size], (target, size)
            assert f.tell() == min(len(data), target + size)
        assert f.seek(len(data) + 1) == len(data) and f.read(1) == b""


def feed_decompressor(stream, data, sizes=FEED_SIZES):
    d = quarvel.Decompressor()
    out = bytearray()
    pos = 0
    for size in itertools.cycle(sizes):
        if pos >= len(stream):
            break
        out += d.decompress(stream[pos:pos + size])
        pos += size
    assert d.flush() == b""
    assert len(out) == len(data) and out == data


ENTRIES = {
    "read in pieces": read_in_pieces,
    "read whole": read_whole,
}


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("kind", READ_SOURCES)
@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("name", SHAPES)
def test_open_reads_every_shape(tmp_path, name, entry, kind, threads):
    stream, data = shape(name)
    run_with_deadline("%s, %s from a %s, threads=%d" % (name, entry, kind, threads),
                      CASE_SECONDS, lambda: ENTRIES[entry](kind, tmp_path, stream, data, threads))


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("kind", SEEK_SOURCES)
@pytest.mark.parametrize("name", SHAPES)
def test_open_seeks_in_every_shape(tmp_path, name, kind, threads):
    stream, data = shape(name)
    run_with_deadline("%s, seeks in a %s, threads=%d" % (name, kind, threads), CASE_SECONDS,
                      lambda: seek_and_read(kind, tmp_path, stream, data, threads))


@pytest.mark.parametrize("name", SHAPES)
def test_decompressor_takes_every_shape(name):
    stream, data = shape(name)
    run_with_deadline("%s, Decompressor" % name, CASE_SECONDS,
                      lambda: feed_decompressor(stream, data))


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("name", SHAPES)
def test_decompress_takes_every_shape(name, threads):
    # Not a stream object, but the same reader below it, by whole blocks.
    stream, data = shape(name)
    out = run_with_deadline("%s, decompress(), threads=%d" % (name, threads), CASE_SECONDS,
                            lambda: quarvel.decompress(stream, threads=threads))
    assert len(out) == len(data) and out == data


# ---- 64 MiB streams, once each ---------------------------------------------------

BIG_BLOCKS = 256  # 64 MiB


def big_data():
    # Blocks cut from the pool at random offsets, each its own.
    r = random.Random(64)
    p = pool()
    return b"".join(p[s:s + BLOCK] for s in (r.randrange(len(p) - BLOCK) for _ in range(BIG_BLOCKS)))


def big_mixed_orders():
    data = big_data()
    r = random.Random(65)
    return frames([(data[i:i + BLOCK], r.randrange(2)) for i in range(0, len(data), BLOCK)])


def big_order1():
    data = big_data()
    return quarvel.compress(data, 1, threads=4), data


BIG_SHAPES = {"64 MiB of mixed orders": big_mixed_orders, "64 MiB at order 1": big_order1}


@pytest.fixture(scope="module", params=list(BIG_SHAPES))
def big(request):
    stream, data = BIG_SHAPES[request.param]()
    assert len(data) >= 64 << 20
    return request.param, stream, data


# One pass of each entry point, at the thread counts between them.
BIG_RUNS = [
    ("read in pieces from a path at 1 thread",
     lambda t, s, d: read_in_pieces("path", t, s, d, 1, sizes=[(1 << 20) + 3, 4095, BLOCK + 1])),
    ("read whole from a pipe at 2 threads", lambda t, s, d: read_whole("pipe", t, s, d, 2)),
    ("seeks in a path at 4 threads", lambda t, s, d: seek_and_read("path", t, s, d, 4, seeks=12)),
    ("Decompressor in pieces of 1 MiB", lambda t, s, d: feed_decompressor(s, d, [1 << 20])),
]


@pytest.mark.parametrize("run", [r[0] for r in BIG_RUNS])
def test_64_mib_streams(tmp_path, big, run):
    name, stream, data = big
    if name == "64 MiB of mixed orders":
        assert {f.order for f in quarvel.frame_index(stream)} == {0, 1}
    fn = dict(BIG_RUNS)[run]
    run_with_deadline("%s, %s" % (name, run), BIG_CASE_SECONDS, lambda: fn(tmp_path, stream, data))
