"""Compressor and Decompressor: a stream made and decoded piece by piece,
byte for byte compress() and decompress(), with the same faults and the
same bound on memory."""
import pytest

import quarvel
from conftest import BLOCK, mixed
from test_stream import FAULTS, frame_starts, run_limited

PIECES = [1, 4, 5, 9, 4096, BLOCK - 1, BLOCK, 3 * BLOCK + 7]


@pytest.fixture(scope="module")
def data():
    return mixed(4 * BLOCK + 777, seed=25)


def pieces(b, size):
    return [b[i:i + size] for i in range(0, len(b), size)]


@pytest.mark.parametrize("order", [0, 1, "best"])
@pytest.mark.parametrize("size", PIECES)
def test_compressor_gives_the_streams_bytes(data, order, size):
    threads = size % 3 + 1
    c = quarvel.Compressor(order, threads=threads)
    parts = [c.compress(p) for p in pieces(data, size)]
    parts.append(c.flush())
    assert b"".join(parts) == quarvel.compress(data, order)
    # One thread codes a block as soon as it is complete, and its frame is
    # returned then, not held back until flush(): all but the last, partial
    # block's. (Workers may still be coding some when the pieces end: those
    # frames are in flight, and flush() returns them.)
    if threads == 1:
        assert len(parts[-1]) < len(b"".join(parts))


def test_compressor_flush_in_between_keeps_a_whole_stream(data):
    c = quarvel.Compressor(1)
    first = c.compress(data[:1000]) + c.flush()
    assert quarvel.decompress(first) == data[:1000]
    rest = c.compress(data[1000:]) + c.flush()
    assert quarvel.decompress(first + rest) == data
    assert c.flush() == b""


@pytest.mark.parametrize("size", PIECES)
def test_decompressor_gives_the_decoded_bytes(data, size):
    stream = quarvel.compress(data, "best")
    d = quarvel.Decompressor()
    out = [d.decompress(p) for p in pieces(stream, size)]
    assert d.flush() == b""
    assert b"".join(out) == data
    # Each frame's bytes come out with the piece that completes it, no later.
    index = quarvel.frame_index(stream)
    fed = given = 0
    for p, o in zip(pieces(stream, size), out):
        fed += len(p)
        given += len(o)
        assert given == sum(f.decoded_length for f in index if f.end <= fed)


@pytest.mark.parametrize("size", [1, 7, 100003, None])
@pytest.mark.parametrize("name,damage,frame,kind,size_field,expected", FAULTS,
                         ids=[f[0] for f in FAULTS])
def test_decompressor_faults_are_decompress_faults(three_blocks, size, name, damage, frame, kind,
                                                   size_field, expected):
    stream = quarvel.compress(three_blocks, 1)
    starts = frame_starts(stream)
    bad = damage(stream, starts)
    d = quarvel.Decompressor()
    out = bytearray()
    with pytest.raises(quarvel.Error) as e:
        for p in pieces(bad, size or len(bad)):
            out += d.decompress(p)
        d.flush()
    err = e.value
    assert (err.frame, err.offset, err.kind) == (frame, starts[frame - 1], kind), str(err)
    if size_field is not None:
        assert (err.size, err.expected) == (size_field, expected)
    assert bytes(out) == three_blocks[:len(out)]
    # Faulted, it stays so: every later call raises the same fault, flush()
    # as much as decompress(), whichever of them met it.
    for call in (d.flush, lambda: d.decompress(b""), d.flush, lambda: d.decompress(bad)):
        with pytest.raises(quarvel.Error) as again:
            call()
        assert (again.value.frame, again.value.offset, again.value.kind) == (
            err.frame, err.offset, err.kind)


def test_hostile_frame_refused_by_the_decompressor():
    out = run_limited("""
        huge = bytes([1]) + struct.pack("<I", 20) + struct.pack("<I", 0xFFFFFFFF) + bytes(16)
        d = quarvel.Decompressor(max_block=1 << 31)
        try:
            d.decompress(huge)
        except quarvel.Error as e:
            assert (e.kind, e.size, e.expected) == (quarvel.FAULT_BLOCK_TOO_LARGE, 0xFFFFFFFF,
                                                    1 << 31), e
            print("refused")
    """)
    assert out.strip() == "refused"


def test_decompressor_refuses_bytes_after_the_end_it_was_told(data):
    # flush() ends the stream: a frame handed in after it would be decoded
    # with no frame number or offset of its own, so it is refused instead.
    stream = quarvel.compress(data[:1000], 0)
    d = quarvel.Decompressor()
    assert d.decompress(stream) == data[:1000]
    assert d.flush() == b""
    assert d.decompress(b"") == b""
    with pytest.raises(ValueError, match="flush"):
        d.decompress(stream)
