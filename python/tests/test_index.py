"""frame_index: the frames of a stream from their headers, over bytes,
paths and file objects, and the independence of frame ranges it allows."""
import io
import itertools
import struct

import pytest

import quarvel
from conftest import BLOCK, HEADER, mixed


@pytest.fixture(scope="module")
def stream_and_data():
    data = mixed(7 * BLOCK + 999, seed=3)
    return quarvel.compress(data, "best"), data


class Trickle:
    """A file object with read() alone, giving 1 to 7 bytes a call."""

    def __init__(self, data):
        self.f = io.BytesIO(data)
        self.sizes = itertools.cycle(range(1, 8))

    def read(self, n=-1):
        return self.f.read(min(n, next(self.sizes)) if n >= 0 else next(self.sizes))


class SeekableTrickle(Trickle):
    """The same short reads from a file object that can seek."""

    def seekable(self):
        return True

    def seek(self, pos, whence=io.SEEK_SET):
        return self.f.seek(pos, whence)

    def tell(self):
        return self.f.tell()


class Unseekable(io.RawIOBase):
    def __init__(self, data):
        self.f = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, b):
        return self.f.readinto(memoryview(b)[:1000])


def test_index_matches_the_stream(stream_and_data, tmp_path):
    stream, data = stream_and_data
    path = tmp_path / "s.qv"
    path.write_bytes(stream)
    index = quarvel.frame_index(stream)
    assert len(index) == 8
    pos = 0
    for i, frame in enumerate(index):
        assert frame.offset == pos
        assert stream[pos] == frame.order
        assert struct.unpack_from("<I", stream, pos + 1)[0] == frame.payload_length
        assert frame.decoded_length == min(BLOCK, len(data) - i * BLOCK)
        pos = frame.end
    assert pos == len(stream)
    assert {f.order for f in index} <= {0, 1}
    for source in (str(path), path, bytearray(stream), memoryview(stream), open(path, "rb"),
                   io.BufferedReader(Unseekable(stream)), Trickle(stream),
                   SeekableTrickle(stream)):
        assert quarvel.frame_index(source) == index, type(source)


# Seekable file objects holding a stream after a prefix, at the stream's start.
PREFIXED = {
    "BytesIO": io.BytesIO,
    "file": None,  # a file on disk, opened by the test
    "short reads": SeekableTrickle,
}


@pytest.mark.parametrize("kind", PREFIXED)
@pytest.mark.parametrize("prefix", [0, 6, 1 << 20])
def test_index_of_a_file_counts_from_its_position(stream_and_data, tmp_path, kind, prefix):
    # Offsets count from where the file stood, and the file is left at the
    # stream's end, as reading the stream through would leave it: for a
    # stream that does not start the file, that is the prefix past its
    # length.
    stream, _ = stream_and_data
    whole = bytes(range(256)) * (prefix // 256) + b"prefix"[:prefix % 256] + stream
    if PREFIXED[kind] is None:
        path = tmp_path / "prefixed"
        path.write_bytes(whole)
        f = open(path, "rb")
    else:
        f = PREFIXED[kind](whole)
    f.seek(prefix)
    assert quarvel.frame_index(f) == quarvel.frame_index(stream)
    assert f.tell() == prefix + len(stream)
    if kind == "file":
        f.close()


def test_frame_ranges_decode_on_their_own(stream_and_data):
    stream, data = stream_and_data
    index = quarvel.frame_index(stream)
    for first, last in [(0, 0), (2, 4), (5, 7), (0, 7)]:
        part = stream[index[first].offset:index[last].end]
        assert quarvel.decompress(part) == data[first * BLOCK:(last + 1) * BLOCK]


def test_block_ranges_compress_to_slices_of_the_stream(stream_and_data):
    # The streams of ranges cut at multiples of a block, concatenated, are
    # the stream of the whole.
    stream, data = stream_and_data
    for span in (BLOCK, 3 * BLOCK):
        parts = [quarvel.compress(data[i:i + span], "best") for i in range(0, len(data), span)]
        assert b"".join(parts) == stream


def test_index_faults(stream_and_data):
    stream, _ = stream_and_data
    index = quarvel.frame_index(stream)
    second = index[1].offset
    cases = [
        (stream[:second + 2], quarvel.FAULT_TRUNCATED_HEADER),
        (stream[:second + HEADER], quarvel.FAULT_TRUNCATED_PAYLOAD),
        (stream[:second + HEADER + 2], quarvel.FAULT_TRUNCATED_PAYLOAD),
        (stream[:index[1].end - 1], quarvel.FAULT_TRUNCATED_PAYLOAD),
        (stream[:second + 1] + struct.pack("<I", 473401) + stream[second + HEADER:],
         quarvel.FAULT_PAYLOAD_TOO_LONG),
        (stream[:second + 1] + struct.pack("<I", 3) + b"abc", quarvel.FAULT_DAMAGED),
    ]
    for bad, kind in cases:
        for source in (bad, io.BytesIO(bad), io.BufferedReader(Unseekable(bad)), Trickle(bad)):
            with pytest.raises(quarvel.Error) as e:
                quarvel.frame_index(source)
            assert (e.value.frame, e.value.offset, e.value.kind) == (2, second, kind)
            assert "frame 2 at byte %d" % second in str(e.value)
        # The index's fault is the reader's, figures and words alike.
        with pytest.raises(quarvel.Error) as d:
            quarvel.decompress(bad)
        assert str(e.value) == str(d.value)
        assert (e.value.size, e.value.expected) == (d.value.size, d.value.expected)


def test_index_refuses_blocks_above_the_limit(stream_and_data):
    # As decompress() does, with the limit's figure in the message.
    stream, data = stream_and_data
    index = quarvel.frame_index(stream)
    second = index[1].offset
    bad = stream[:second + HEADER] + struct.pack("<I", BLOCK + 1) + stream[second + HEADER + 4:]
    for max_block, refused in [(None, True), (BLOCK, True), (BLOCK + 1, False)]:
        kwargs = {} if max_block is None else {"max_block": max_block}
        if not refused:
            assert quarvel.frame_index(bad, **kwargs)[1].decoded_length == BLOCK + 1
            continue
        with pytest.raises(quarvel.Error) as e:
            quarvel.frame_index(bad, **kwargs)
        err = e.value
        assert (err.frame, err.offset, err.kind) == (2, second, quarvel.FAULT_BLOCK_TOO_LARGE)
        assert (err.size, err.expected) == (BLOCK + 1, BLOCK)
        with pytest.raises(quarvel.Error) as d:
            quarvel.decompress(bad, **kwargs)
        assert str(err) == str(d.value)
