"""The names, defaults and errors the package shares with the C library and
the other bindings: fault kinds as quarvel.FaultKind with the library's
names, 0 as the default block limit wherever a stream takes one, order 0
by default, and the statuses' names."""
import io
import struct

import pytest

import quarvel
from conftest import BLOCK, HEADER

# The kinds as the C header numbers them, with the one name every binding
# gives each (quarvel_fault_kind_name).
KINDS = [
    (0, "NONE", "none"),
    (1, "TRUNCATED_HEADER", "truncated-header"),
    (2, "PAYLOAD_TOO_LONG", "payload-too-long"),
    (3, "TRUNCATED_PAYLOAD", "truncated-payload"),
    (4, "BLOCK_TOO_LARGE", "block-too-large"),
    (5, "DAMAGED", "damaged"),
    (6, "READ_ERROR", "read-error"),
    (7, "WRITE_ERROR", "write-error"),
    (8, "OUT_OF_MEMORY", "out-of-memory"),
    (9, "FRAME_TOO_LONG", "frame-too-long"),
    (10, "CANCELLED", "cancelled"),
    (11, "OUTPUT_TOO_SMALL", "output-too-small"),
]


def test_fault_kinds_are_an_int_enum_of_the_librarys_kinds():
    assert [(k.value, k.name) for k in quarvel.FaultKind] == [(v, n) for v, n, _ in KINDS]
    for value, name, _ in KINDS:
        member = quarvel.FaultKind(value)
        assert member == value and isinstance(member, int)
        assert member == getattr(quarvel, "FAULT_" + name)
    assert quarvel.FaultKind.__module__ == "quarvel"


def error_of(call):
    with pytest.raises(quarvel.Error) as e:
        call()
    return e.value


@pytest.fixture(scope="module")
def stream():
    return quarvel.compress(bytes(range(256)) * 600, order=1)  # one frame


def with_u32(stream, pos, value):
    out = bytearray(stream)
    struct.pack_into("<I", out, pos, value)
    return bytes(out)


def test_a_streams_error_carries_its_kind_as_a_member_and_by_name(stream):
    cases = [  # (damaged stream, kind, status name)
        (stream[:3], 1, "corrupt or truncated block"),
        (with_u32(stream, 1, 473401), 2, "corrupt or truncated block"),
        (stream[:-1], 3, "corrupt or truncated block"),
        (with_u32(stream, HEADER, BLOCK + 1), 4, "block above the reader's limit"),
        (stream[:HEADER + 6] + bytes([stream[HEADER + 6] ^ 0xFF]) + stream[HEADER + 7:], 5,
         "corrupt or truncated block"),
    ]
    for bad, kind, status_name in cases:
        for call in (lambda: quarvel.decompress(bad), lambda: decompressor(bad)):
            e = error_of(call)
            assert type(e.kind) is quarvel.FaultKind and e.kind == kind, e
            assert e.kind_name == KINDS[kind][2], e
            assert e.status_name == status_name, e


def decompressor(data):
    d = quarvel.Decompressor()
    d.decompress(data)
    d.flush()


def test_a_lone_blocks_error_has_no_kind():
    block = quarvel.compress_block(b"abc")
    e = error_of(lambda: quarvel.decompress_block(block, max_length=2))
    assert (e.kind, e.kind_name, e.status_name) == (quarvel.FaultKind.NONE, "none",
                                                    "block above the reader's limit")
    assert (e.frame, e.size, e.expected) == (None, 3, 2)


def test_fault_error_keeps_a_kind_it_has_no_member_for():
    e = quarvel._quarvel.fault_error(quarvel.STATUS_CORRUPT, 99, 1, 0)
    assert e.kind == 99 and e.kind_name == "unknown"
    e = quarvel._quarvel.fault_error(quarvel.STATUS_CORRUPT, 3, 1, 0)
    assert e.kind is quarvel.FaultKind.TRUNCATED_PAYLOAD


# Every way a stream is decoded with a limit, as calls of (stream, max_block).
def _open(s, m):
    with quarvel.open(io.BytesIO(s), max_block=m) as f:
        return f.read()


def _decompressor(s, m):
    d = quarvel.Decompressor(max_block=m)
    out = d.decompress(s)
    d.flush()
    return out


def _index(s, m):
    return sum(f.decoded_length for f in quarvel.frame_index(s, max_block=m))


LIMITED = {
    "decompress": lambda s, m: len(quarvel.decompress(s, max_block=m)),
    "decompress, 2 threads": lambda s, m: len(quarvel.decompress(s, threads=2, max_block=m)),
    "Decompressor": lambda s, m: len(_decompressor(s, m)),
    "open": lambda s, m: len(_open(s, m)),
    "frame_index": _index,
}


@pytest.mark.parametrize("name", LIMITED)
def test_a_block_limit_of_zero_is_the_default_limit(name):
    call = LIMITED[name]
    full = quarvel.compress(bytes(BLOCK), order=0)  # one block of exactly the default limit
    assert call(full, 0) == BLOCK
    over = with_u32(full, HEADER, BLOCK + 1)  # one byte above it
    for m in (0, quarvel.DEFAULT_MAX_BLOCK):
        e = error_of(lambda: call(over, m))
        assert (e.status, e.kind, e.size, e.expected) == (
            quarvel.STATUS_BLOCK_TOO_LARGE, quarvel.FaultKind.BLOCK_TOO_LARGE, BLOCK + 1, BLOCK)
    # A negative limit is no limit at all: refused.
    with pytest.raises(ValueError):
        call(full, -1)


def test_the_block_functions_default_to_order_zero():
    data = b"abracadabra" * 50
    assert quarvel.compress_block(data) == quarvel.compress_block(data, 0)
    assert quarvel.compress_block(data) != quarvel.compress_block(data, 1)
    assert quarvel.decompress_block(quarvel.compress_block(data, 0)) == data
    assert quarvel.decompress_block(quarvel.compress_block(data, 0), max_length=len(data)) == data


def test_the_c_layer_exports_no_frame_header_reader():
    # Reading a frame header is the library's frame walk's; the package
    # never did it itself.
    assert not hasattr(quarvel._quarvel, "frame_header")
