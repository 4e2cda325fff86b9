"""One block at a time: compress_block and decompress_block against the
blocks inside the tool's frames, the buffer protocol, and the limit on what
a block may claim."""
import array
import struct

import pytest

import quarvel
from conftest import BLOCK, HEADER, TOOL_FLAGS, mixed, need_module


def payloads(stream):
    """The compressed blocks of a frame stream, in order."""
    out = []
    pos = 0
    while pos < len(stream):
        (length,) = struct.unpack_from("<I", stream, pos + 1)
        out.append(stream[pos + HEADER:pos + HEADER + length])
        pos += HEADER + length
    return out


@pytest.mark.parametrize("order", [0, 1])
def test_blocks_are_the_tools_payloads(tool, corpus, order):
    # The tool's frames carry the C functions' blocks: compress_block must
    # give them byte for byte, and decode them back.
    for name, data in corpus.items():
        blocks = [data[i:i + BLOCK] for i in range(0, len(data), BLOCK)]
        expected = payloads(tool(TOOL_FLAGS[order], data))
        assert len(expected) == len(blocks), name
        for block, payload in zip(blocks, expected):
            assert quarvel.compress_block(block, order) == payload, name
            assert quarvel.decompress_block(payload, order) == block, name


@pytest.mark.parametrize("order", [0, 1])
@pytest.mark.parametrize("data", [b"", b"a", b"ab" * 3, bytes(range(256)), b"\0" * 100000],
                         ids=["empty", "one byte", "two symbols", "every byte", "one run"])
def test_block_round_trip(order, data):
    block = quarvel.compress_block(data, order)
    assert struct.unpack_from("<I", block)[0] == len(data)  # the block's raw_length
    assert quarvel.decompress_block(block, order) == data


def test_block_longer_than_a_frame_needs_max_length():
    data = mixed(BLOCK + 1000)
    block = quarvel.compress_block(data, 1)
    with pytest.raises(quarvel.Error) as e:
        quarvel.decompress_block(block, 1)
    assert e.value.status == quarvel.STATUS_BLOCK_TOO_LARGE
    assert (e.value.size, e.value.expected) == (len(data), BLOCK)
    assert e.value.frame is None and e.value.offset is None
    assert quarvel.decompress_block(block, 1, max_length=len(data)) == data
    with pytest.raises(quarvel.Error):
        quarvel.decompress_block(block, 1, max_length=len(data) - 1)


# Bytes that are not a whole block: each must raise Error, never crash.
DAMAGED = [
    ("shorter than its length field", lambda b: b[:3]),
    ("cut in the table", lambda b: b[:10]),
    ("cut before the states end", lambda b: b[:-1]),
    ("length field one more", lambda b: struct.pack("<I", struct.unpack_from("<I", b)[0] + 1) + b[4:]),
]


@pytest.mark.parametrize("order", [0, 1])
@pytest.mark.parametrize("name,damage", DAMAGED, ids=[d[0] for d in DAMAGED])
def test_damaged_block_raises_error(order, name, damage):
    block = quarvel.compress_block(mixed(5000), order)
    with pytest.raises(quarvel.Error) as e:
        quarvel.decompress_block(damage(block), order)
    assert isinstance(e.value, ValueError)
    assert e.value.status == quarvel.STATUS_CORRUPT


def test_orders_are_checked():
    for bad in (2, -1, "best", 1.0, True, None):
        with pytest.raises((ValueError, TypeError)):
            quarvel.compress_block(b"abc", bad)
        with pytest.raises((ValueError, TypeError)):
            quarvel.decompress_block(b"abcdefgh", bad)


def buffer_kinds(data):
    """The same bytes as every kind of buffer a caller may hold."""
    np = need_module("numpy")
    padded = b"xyz" + data + b"uvw"
    kinds = {
        "bytes": data,
        "bytearray": bytearray(data),
        "memoryview slice": memoryview(padded)[3:3 + len(data)],
        "array.array": array.array("B", data),
        "numpy uint8": np.frombuffer(data, dtype=np.uint8).copy(),
    }
    if len(data) % 8 == 0:
        kinds["numpy 2-d uint16"] = np.frombuffer(data, dtype=np.uint16).reshape(-1, 4).copy()
    return kinds


@pytest.mark.parametrize("order", [0, 1, "best"])
def test_every_buffer_kind_gives_the_same_bytes(order):
    data = mixed(3 * BLOCK // 2 + 8 * 1000)
    stream = quarvel.compress(data, order)
    for name, buf in buffer_kinds(data).items():
        assert quarvel.compress(buf, order) == stream, name
        if order != "best":
            assert quarvel.compress_block(buf, order) == quarvel.compress_block(data, order), name
    for name, buf in buffer_kinds(stream).items():
        assert quarvel.decompress(buf) == data, name


def test_non_contiguous_buffer_is_refused():
    view = memoryview(b"abcdefgh")[::2]
    for fn in (lambda: quarvel.compress(view), lambda: quarvel.compress_block(view, 0),
               lambda: quarvel.decompress(view)):
        with pytest.raises(BufferError):
            fn()


def test_not_a_buffer_is_a_type_error():
    for fn in (lambda: quarvel.compress("text"), lambda: quarvel.compress_block(12, 0),
               lambda: quarvel.decompress(None)):
        with pytest.raises(TypeError):
            fn()
