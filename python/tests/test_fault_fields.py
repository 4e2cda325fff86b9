"""The same damaged or cut stream gives the same fault, field for field and
word for word, whether decompress() reads it whole (the library's reader)
or a Decompressor is handed it in pieces (the library's push decoder)."""
import struct

import pytest

import quarvel
from conftest import BLOCK, HEADER
from test_matrix import run_with_deadline
from test_stream import FAULTS, add_u32, frame_starts, set_u32

CHUNKS = [1, 7, 1 << 16, None]  # None: the whole stream in one piece
CASE_SECONDS = 60


def flip(pos_of, bits=0xFF):
    """The stream with bits of one byte inverted at pos_of(stream, starts)."""
    def damage(s, f):
        out = bytearray(s)
        out[pos_of(s, f)] ^= bits
        return bytes(out)
    return damage


# name -> damage(stream, frame starts): FAULTS's cases, then more that a
# frame walk of its own could word or place differently.
DAMAGES = {name: damage for name, damage, *_ in FAULTS}
DAMAGES.update({
    "cut inside frame 1's header": lambda s, f: s[:2],
    "cut inside frame 2's payload": lambda s, f: s[:f[1] + HEADER + 100],
    "payload length nine more": lambda s, f: add_u32(s, f[1] + 1, 9),
    "payload length 3: too short to record a length": lambda s, f: set_u32(s, f[1] + 1, 3)[:f[1] + HEADER + 3] + s[f[2]:],
    "block records 0 bytes": lambda s, f: set_u32(s, f[1] + HEADER, 0),
    "block records one byte less": lambda s, f: add_u32(s, f[1] + HEADER, -1),
    "frame 2 read at the other order": flip(lambda s, f: f[1], 0x01),
    "frame 2's table damaged": flip(lambda s, f: f[1] + HEADER + 6),
    "frame 2's payload damaged in the middle": flip(lambda s, f: (f[1] + f[2]) // 2),
    "frame 3's last byte damaged": flip(lambda s, f: len(s) - 1),
    "a frame of an empty block, then a cut": lambda s, f: s[:f[1]] + bytes([0]) + struct.pack("<I", 0) + s[f[1]:-1],
    "junk after the last frame": lambda s, f: s + b"\x00\x01",
})


def outcome(call):
    """(decoded bytes, None) or (None, every field of the fault raised)."""
    try:
        return call(), None
    except quarvel.Error as e:
        return None, (type(e), e.status, e.status_name, e.kind, e.frame, e.offset, e.order,
                      e.size, e.expected, str(e))


def fed(stream, chunk):
    d = quarvel.Decompressor()
    out = bytearray()
    step = chunk or max(1, len(stream))
    for i in range(0, len(stream), step):
        out += d.decompress(stream[i:i + step])
    d.flush()
    return bytes(out)


@pytest.fixture(scope="module", params=[0, 1], ids=["order 0", "order 1"])
def stream(request, three_blocks):
    s = quarvel.compress(three_blocks, request.param)
    assert len(frame_starts(s)) == 3
    return s


@pytest.mark.parametrize("chunk", CHUNKS, ids=lambda c: "whole" if c is None else "pieces of %d" % c)
@pytest.mark.parametrize("name", DAMAGES)
def test_decompressor_fault_is_the_readers(stream, name, chunk):
    bad = DAMAGES[name](stream, frame_starts(stream))
    want = outcome(lambda: quarvel.decompress(bad))
    got = run_with_deadline("%s, pieces of %s" % (name, chunk), CASE_SECONDS,
                            lambda: outcome(lambda: fed(bad, chunk)))
    assert got == want


def test_every_case_is_a_fault(stream):
    # The table tests faults: each damage is one the reader refuses.
    starts = frame_starts(stream)
    for name, damage in DAMAGES.items():
        assert outcome(lambda: quarvel.decompress(damage(stream, starts)))[1] is not None, name
