"""Whole streams: compress and decompress against the tool's bytes, and the
faults of damaged, truncated and hostile streams."""
import io
import struct
import textwrap

import pytest

import quarvel
from conftest import BLOCK, HEADER, TOOL_FLAGS, mixed, run_child

ORDERS = [0, 1, "best"]


@pytest.mark.parametrize("order", ORDERS)
def test_corpus_streams_are_the_tools(tool, corpus, order):
    whole = b"".join(corpus.values())  # several blocks, the last one short
    for name, data in list(corpus.items()) + [("all files", whole)]:
        expected = tool(TOOL_FLAGS[order], data)
        for threads in (1, 3):
            assert quarvel.compress(data, order, threads=threads) == expected, (name, threads)
            assert quarvel.decompress(expected, threads=threads) == data, (name, threads)
        assert tool(["-d"], expected) == data


@pytest.mark.parametrize("size", [0, 1, BLOCK - 1, BLOCK, BLOCK + 1, 2 * BLOCK])
def test_block_boundaries(tool, size):
    data = mixed(size, seed=size)
    stream = quarvel.compress(data, 1)
    assert stream == tool(["-o", "1"], data)
    assert len(quarvel.frame_index(stream)) == -(-size // BLOCK)
    assert quarvel.decompress(stream) == data


def test_thread_counts_give_the_same_bytes(three_blocks):
    data = three_blocks * 3
    one = quarvel.compress(data, "best")
    for threads in (0, 2, 7, 1000):  # 0: one per processor; 1000: the library's largest
        assert quarvel.compress(data, "best", threads=threads) == one
        assert quarvel.decompress(one, threads=threads) == data


def test_arguments_are_checked():
    for bad in (2, "Best", 0.5, None):
        with pytest.raises((ValueError, TypeError)):
            quarvel.compress(b"abc", bad)
    with pytest.raises(ValueError):
        quarvel.compress(b"abc", 0, threads=-1)
    with pytest.raises(ValueError):
        quarvel.decompress(b"", max_block=-1)


def frame_starts(stream):
    starts = [0]
    while True:
        (length,) = struct.unpack_from("<I", stream, starts[-1] + 1)
        end = starts[-1] + HEADER + length
        if end >= len(stream):
            return starts
        starts.append(end)


def set_u32(stream, pos, value):
    out = bytearray(stream)
    struct.pack_into("<I", out, pos, value)
    return bytes(out)


def add_u32(stream, pos, delta):
    return set_u32(stream, pos, struct.unpack_from("<I", stream, pos)[0] + delta)


# Damage to the second or third frame of a three-frame stream, and the fault
# it must raise: (name, damage(stream, starts), frame, kind, size, expected).
# The frame before it must still be delivered by a reader.
FAULTS = [
    ("cut inside frame 2's header", lambda s, f: s[:f[1] + 3], 2,
     quarvel.FAULT_TRUNCATED_HEADER, 0, 0),
    ("cut right after frame 2's header", lambda s, f: s[:f[1] + HEADER], 2,
     quarvel.FAULT_TRUNCATED_PAYLOAD, 0, 0),
    ("cut one byte short of the end", lambda s, f: s[:-1], 3,
     quarvel.FAULT_TRUNCATED_PAYLOAD, 0, 0),
    ("payload length above the largest", lambda s, f: set_u32(s, f[1] + 1, 473401), 2,
     quarvel.FAULT_PAYLOAD_TOO_LONG, 473401, 473400),
    ("payload length one more: the block ends before it", lambda s, f: add_u32(s, f[1] + 1, 1), 2,
     quarvel.FAULT_DAMAGED, None, None),
    ("payload length one less: the block runs past it", lambda s, f: add_u32(s, f[1] + 1, -1), 2,
     quarvel.FAULT_DAMAGED, None, None),
    ("block claims a byte above the limit", lambda s, f: set_u32(s, f[1] + HEADER, BLOCK + 1), 2,
     quarvel.FAULT_BLOCK_TOO_LARGE, BLOCK + 1, BLOCK),
]


@pytest.fixture(scope="module")
def good(three_blocks):
    stream = quarvel.compress(three_blocks, 1)
    return three_blocks, stream, frame_starts(stream)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("name,damage,frame,kind,size,expected", FAULTS, ids=[f[0] for f in FAULTS])
def test_faults_name_their_frame(good, name, damage, frame, kind, size, expected, threads):
    data, stream, starts = good
    bad = damage(stream, starts)
    with pytest.raises(quarvel.Error) as e:
        quarvel.decompress(bad, threads=threads)
    err = e.value
    assert isinstance(err, ValueError)
    assert (err.frame, err.offset, err.kind) == (frame, starts[frame - 1], kind), str(err)
    assert err.status in (quarvel.STATUS_CORRUPT, quarvel.STATUS_BLOCK_TOO_LARGE)
    if size is not None:
        assert (err.size, err.expected) == (size, expected)
    assert "frame %d at byte %d" % (frame, starts[frame - 1]) in str(err)

    # A reader delivers every byte of the frames before the fault, then
    # raises the same fault, and again on every later call.
    with quarvel.open(io.BytesIO(bad), threads=threads) as f:
        assert f.read((frame - 1) * BLOCK) == data[:(frame - 1) * BLOCK]
        for _ in range(2):
            with pytest.raises(quarvel.Error) as again:
                f.read(1)
            assert (again.value.frame, again.value.kind) == (frame, kind)


def run_limited(code, limit_mib=768):
    """code in a child Python under an address-space limit, quarvel and
    struct imported."""
    return run_child("import struct, quarvel\n" + textwrap.dedent(code), limit_mib=limit_mib)


def test_hostile_frame_claiming_a_huge_block_is_refused():
    # One frame whose block records 2^32 - 1 bytes: refused at the reader's
    # limit, at any limit below what it claims, without allocating it.
    out = run_limited("""
        stream = bytes([1]) + struct.pack("<I", 20) + struct.pack("<I", 0xFFFFFFFF) + bytes(16)
        for threads in (1, 4):
            for max_block in (262144, 1 << 31):
                try:
                    quarvel.decompress(stream, threads=threads, max_block=max_block)
                except quarvel.Error as e:
                    assert e.kind == quarvel.FAULT_BLOCK_TOO_LARGE, e
                    assert (e.frame, e.offset, e.size, e.expected) == (1, 0, 0xFFFFFFFF, max_block)
                else:
                    raise SystemExit("accepted")
        try:
            quarvel.decompress_block(stream[5:], 1)
        except quarvel.Error as e:
            assert e.status == quarvel.STATUS_BLOCK_TOO_LARGE
        else:
            raise SystemExit("block accepted")
        print("refused")
    """)
    assert out.strip() == "refused"


def test_many_frames_claiming_full_blocks_are_not_allocated_up_front():
    # A million frames of 9 bytes, each claiming a full block: 262 GB in
    # their headers. The first does not decode, and nothing near what the
    # headers add up to may be allocated before it is found.
    out = run_limited("""
        frame = bytes([0]) + struct.pack("<I", 4) + struct.pack("<I", 262144)
        stream = frame * 1000000
        for threads in (1, 4):
            try:
                quarvel.decompress(stream, threads=threads)
            except quarvel.Error as e:
                assert (e.frame, e.kind) == (1, quarvel.FAULT_DAMAGED), e
            else:
                raise SystemExit("accepted")
        print("refused")
    """)
    assert out.strip() == "refused"


def test_empty_stream():
    assert quarvel.compress(b"") == b""
    assert quarvel.decompress(b"") == b""
    assert quarvel.frame_index(b"") == []


@pytest.mark.parametrize("threads", [1, 4])
def test_stream_decoding_to_far_more_than_its_size(threads):
    # Runs compress to a few bytes a block: the output outgrows the first
    # buffer (a multiple of the input) many times over.
    data = b"\0" * (40 * BLOCK + 5) + b"q" * BLOCK + bytes(range(256)) * 3
    stream = quarvel.compress(data, 0)
    assert len(stream) * 100 < len(data)
    assert quarvel.decompress(stream, threads=threads) == data


@pytest.mark.parametrize("threads", [1, 4])
def test_incompressible_stream_outgrows_its_first_buffer(tool, threads):
    # Noise codes to a little more than itself, past the room compress()
    # first makes for the stream (half the input and a MiB).
    import random
    data = random.Random(12).randbytes(12 * BLOCK + 77)
    stream = quarvel.compress(data, "best", threads=threads)
    assert len(stream) > len(data) // 2 + (1 << 20)
    assert stream == tool(["-a"], data)
    assert quarvel.decompress(stream, threads=threads) == data
