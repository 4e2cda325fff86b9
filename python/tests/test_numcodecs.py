"""The numcodecs codec and what it stands on: decompress() into a caller's
buffer, byte planes, decompressed_size(). A chunk is the tool's stream for
its bytes; decoding with out= fills the very object given; a planar
stream is an ordinary one of the planes' bytes; the codec is found by its
entry point in an interpreter that never imported quarvel."""
import pytest

import quarvel
from conftest import BLOCK, HEADER, TOOL_FLAGS, mixed, need_installed, need_module, run_child, sensor

np = pytest.importorskip("numpy")


@pytest.fixture(scope="module")
def codecs():
    need_module("numcodecs")
    import quarvel.numcodecs
    return quarvel.numcodecs


def planes_of(data, n):
    """The byte planes of data in elements of n bytes, one after another,
    then the bytes of a last partial element."""
    whole = len(data) // n * n
    grid = np.frombuffer(data[:whole], np.uint8).reshape(-1, n)
    return grid.T.tobytes() + data[whole:]


# ---- decompress(out=), decompressed_size() -----------------------------------

OUTS = {
    "bytearray": lambda n: bytearray(n),
    "memoryview": lambda n: memoryview(bytearray(n)),
    "uint8 array": lambda n: np.zeros(n, np.uint8),
    "float64 grid": lambda n: np.zeros((n // 64, 8), np.float64),  # n a multiple of 64
}


@pytest.mark.parametrize("kind", OUTS)
@pytest.mark.parametrize("planes", [1, 8])
def test_decompress_fills_the_object_given(kind, planes):
    data = mixed(2 * BLOCK + 64 * 333)
    packed = quarvel.compress(data, order="best", planes=planes)
    out = OUTS[kind](len(data))
    got = quarvel.decompress(packed, planes=planes, out=out)
    assert got is out
    assert bytes(memoryview(out).cast("B")) == data


def test_decompress_into_a_larger_buffer_leaves_the_rest():
    data = mixed(BLOCK + 1000)
    out = bytearray(b"\xee" * (len(data) + 77))
    assert quarvel.decompress(quarvel.compress(data, order=1), out=out) is out
    assert out[:len(data)] == data and out[len(data):] == b"\xee" * 77
    assert quarvel.decompressed_size(quarvel.compress(data)) == len(data)


def test_decompress_into_a_small_buffer_writes_nothing():
    data = mixed(BLOCK + 1000)
    packed = quarvel.compress(data, order=1)
    out = bytearray(b"\xee" * (len(data) - 1))
    with pytest.raises(quarvel.Error) as e:
        quarvel.decompress(packed, out=out)
    assert e.value.status == quarvel.STATUS_OUTPUT_TOO_SMALL
    assert e.value.size == len(data) and e.value.expected == len(out)
    assert out == b"\xee" * len(out)


@pytest.mark.parametrize("case, out, error", [
    ("read-only", b"\0" * 100, (TypeError, BufferError)),
    ("no buffer", 100, TypeError),
    ("not C-contiguous", np.zeros((10, 20), np.uint8)[:, ::2], (ValueError, BufferError)),
])
def test_decompress_refuses_an_unusable_out(case, out, error):
    with pytest.raises(error):
        quarvel.decompress(quarvel.compress(b"x" * 50), out=out)


def test_decompress_refuses_an_out_overlapping_the_stream():
    data = mixed(5000)
    packed = quarvel.compress(data)
    room = bytearray(len(packed) + len(data))
    room[:len(packed)] = packed
    view = memoryview(room)
    with pytest.raises(ValueError, match="overlaps"):
        quarvel.decompress(view[:len(packed)], out=view[len(packed) - 1:])
    # Side by side, not overlapping: decoded.
    quarvel.decompress(view[:len(packed)], out=view[len(packed):])
    assert room[len(packed):] == data


@pytest.mark.parametrize("kwargs, error", [
    ({"planes": 0}, ValueError),
    ({"planes": 256}, ValueError),
    ({"planes": 2.0}, TypeError),
    ({"planes": 2, "max_block": 1000}, ValueError),
    ({"out": bytearray(10), "max_block": 1 << 20}, ValueError),
])
def test_decompress_refuses_bad_arguments(kwargs, error):
    with pytest.raises(error):
        quarvel.decompress(quarvel.compress(b"abc"), **kwargs)


@pytest.mark.parametrize("planes", [0, 256, -1])
def test_compress_refuses_a_bad_plane_count(planes):
    with pytest.raises(ValueError):
        quarvel.compress(b"abc", planes=planes)


def test_decompress_into_out_reports_damage_as_the_reader_does():
    data = mixed(3 * BLOCK)
    packed = bytearray(quarvel.compress(data, order=1))
    second = HEADER + int.from_bytes(packed[1:5], "little")
    packed[second + HEADER + 40] ^= 0x5A  # inside the second frame's block
    with pytest.raises(quarvel.Error) as reader:
        quarvel.decompress(packed)
    with pytest.raises(quarvel.Error) as into:
        quarvel.decompress(packed, out=bytearray(len(data)))
    assert (into.value.frame, into.value.offset, into.value.kind, str(into.value)) == \
        (reader.value.frame, reader.value.offset, reader.value.kind, str(reader.value))
    assert into.value.frame == 2


def test_decompressed_size_refuses_a_stream_cut_short():
    packed = quarvel.compress(mixed(2 * BLOCK))
    assert quarvel.decompressed_size(packed) == 2 * BLOCK
    assert quarvel.decompressed_size(b"") == 0
    with pytest.raises(quarvel.Error) as e:
        quarvel.decompressed_size(packed[:-1])
    assert e.value.frame == 2


# ---- Byte planes ---------------------------------------------------------------

@pytest.mark.parametrize("n, size", [(2, 2 * BLOCK + 6), (4, 100003), (8, 64 * 1024), (3, 10)])
def test_planar_stream_is_an_ordinary_one_of_the_planes(n, size):
    data = mixed(size, seed=n)
    packed = quarvel.compress(data, order="best", planes=n)
    # Read by any decoder: the planes' bytes, then the partial element's.
    assert quarvel.decompress(packed) == planes_of(data, n)
    assert quarvel.decompress(packed, planes=n) == data
    # Each plane starts a frame of its own: their lengths add up plane by
    # plane (a plane longer than a block takes several frames).
    plane = size // n
    lengths = [f.decoded_length for f in quarvel.frame_index(packed)]
    starts = {0}
    total = 0
    for length in lengths:
        total += length
        starts.add(total)
    assert all(k * plane in starts for k in range(n))


def test_planes_make_typed_data_smaller():
    # What planes are for: float32 values whose four bytes each want their
    # own model, in a chunk smaller than a block.
    values = sensor(64 * 1024 // 4, np.float32).tobytes()
    plain = quarvel.compress(planes_of(values, 4), order="best")
    planar = quarvel.compress(values, order="best", planes=4)
    assert len(planar) < len(plain)


# ---- The codec -----------------------------------------------------------------

def test_codec_found_by_its_entry_point_in_a_fresh_interpreter():
    need_module("numcodecs")
    need_installed()
    out = run_child("""
        import sys
        import numcodecs
        before = "quarvel" in sys.modules
        codec = numcodecs.get_codec({"id": "quarvel", "planes": 4})
        print(before, type(codec).__module__, codec.get_config())
    """, timeout=60)
    # quarvel was imported by numcodecs, through the entry point, not before.
    before, module, config = out.split(None, 2)
    assert (before, module) == ("False", "quarvel.numcodecs")
    assert eval(config) == {"id": "quarvel", "order": "best", "planes": 4}


def test_codec_config_round_trips(codecs):
    numcodecs = need_module("numcodecs")
    for kwargs in ({}, {"order": 0}, {"order": 1, "planes": 2}, {"planes": 8, "threads": 4}):
        codec = codecs.Quarvel(**kwargs)
        config = codec.get_config()
        assert set(config) == {"id", "order", "planes"}  # threads is the process's own
        again = numcodecs.get_codec(config)
        assert type(again) is codecs.Quarvel and again == codec
        assert (again.order, again.planes) == (kwargs.get("order", "best"), kwargs.get("planes", 1))
    assert codecs.Quarvel(threads=3).threads == 3
    assert repr(codecs.Quarvel(planes=2)) == "Quarvel(order='best', planes=2)"


@pytest.mark.parametrize("kwargs, error", [
    ({"order": 2}, ValueError),
    ({"order": "fast"}, ValueError),
    ({"order": True}, ValueError),
    ({"order": 1.0}, ValueError),
    ({"planes": 0}, ValueError),
    ({"planes": 1.5}, TypeError),
    ({"threads": -1}, ValueError),
])
def test_codec_refuses_bad_settings(codecs, kwargs, error):
    with pytest.raises(error):
        codecs.Quarvel(**kwargs)


@pytest.mark.parametrize("order", [0, 1, "best"])
def test_codec_chunk_is_the_tools_stream(codecs, tool, order):
    values = sensor(300000, np.int16)
    chunk = codecs.Quarvel(order=order).encode(values)
    assert chunk == tool(TOOL_FLAGS[order], values.tobytes())


DTYPES = ["uint8", "int16", "float32", "float64"]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("planar", [False, True])
def test_codec_round_trips_into_out(codecs, dtype, planar):
    values = sensor(100000, dtype).reshape(500, 200)
    codec = codecs.Quarvel(planes=values.itemsize if planar else 1)
    chunk = codec.encode(values)
    assert bytes(codec.decode(chunk)) == values.tobytes()
    for order in "CF":
        out = np.empty(values.shape, dtype, order=order)
        assert codec.decode(chunk, out=out) is out  # no second buffer, no copy
        assert np.array_equal(out.reshape(-1, order="A"), values.reshape(-1))


def test_codec_refuses_an_out_of_another_size(codecs):
    codec = codecs.Quarvel(planes=4)
    chunk = codec.encode(sensor(1000, np.float32))
    for n in (999, 1001):
        out = np.full(n, 7, np.float32)
        with pytest.raises((ValueError, quarvel.Error)):
            codec.decode(chunk, out=out)
        assert (out == 7).all()


def test_codec_damaged_chunk_raises_the_librarys_message(codecs):
    codec = codecs.Quarvel()
    chunk = bytearray(codec.encode(sensor(50000, np.int16)))
    chunk[HEADER + 30] ^= 0xFF
    with pytest.raises(quarvel.Error) as e:
        codec.decode(chunk)
    assert str(e.value).startswith("frame 1 at byte 0:"), str(e.value)
    with pytest.raises(quarvel.Error) as into:
        codec.decode(chunk, out=np.empty(50000, np.int16))
    assert str(into.value) == str(e.value)


@pytest.mark.parametrize("planes", [1, 4])
def test_codec_decode_into_out_makes_no_chunk_sized_buffer(codecs, planes):
    # Decoded where the bytes belong: no bytes object or array of the
    # chunk's size is made on the way (Python's and numpy's allocations
    # are all traced).
    import tracemalloc
    values = sensor(1 << 18, np.float32)  # 1 MiB
    codec = codecs.Quarvel(planes=planes)
    chunk = codec.encode(values)
    out = np.empty_like(values)
    tracemalloc.start()
    try:
        assert codec.decode(chunk, out=out) is out
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < values.nbytes // 8, peak
    assert np.array_equal(out, values)


def test_hostile_claims_with_planes_fail_alone():
    # 120000 frames of 9 bytes, each block recording 262144 bytes and
    # holding none: 1 MB that claims 29 GiB. With planes the whole length
    # is set aside before decoding, so under a 1 GiB limit that is a
    # MemoryError; into a small out, the library's OUTPUT_TOO_SMALL before
    # anything is decoded; neither crashes nor takes the machine's memory.
    out = run_child("""
        import quarvel
        frame = bytes([0]) + (4).to_bytes(4, "little") + (262144).to_bytes(4, "little")
        stream = frame * 120000
        print(quarvel.decompressed_size(stream) == 120000 * 262144)
        for kwargs in ({"planes": 2}, {"planes": 2, "out": bytearray(1000)},
                       {"out": bytearray(1000)}):
            try:
                quarvel.decompress(stream, **kwargs)
            except MemoryError:
                print("MemoryError")
            except quarvel.Error as e:
                print("too-small" if e.status == quarvel.STATUS_OUTPUT_TOO_SMALL else e)
    """, timeout=60, limit_mib=1024)
    assert out.split() == ["True", "MemoryError", "too-small", "too-small"], out
