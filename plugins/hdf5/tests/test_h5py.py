"""The HDF5 filter plugin through h5py and the HDF5 tools.

Needs HDF5_PLUGIN_PATH naming the directory of libh5quarvel.so, and
QUARVEL_LIBRARY the shared libquarvel.so of the same build, through which
the tests ask the library itself for a chunk's stream and for its
description of a damaged one. Every test fails (none skips) when one of
them is missing.
"""
import ctypes
import os
import re
import resource
import shutil
import subprocess
from pathlib import Path

import h5py
import numpy as np
import pytest

HEADER = Path(__file__).resolve().parents[1] / "quarvel_hdf5.h"
FILTER_ID = int(re.search(r"#define QUARVEL_HDF5_FILTER_ID (\d+)", HEADER.read_text()).group(1))
BLOCK = 262144
TOOL_SECONDS = 120
# A damaged chunk must not make the process allocate without bound.
ADDRESS_SPACE_LIMIT = 3 << 30


# ---- The library, through ctypes ---------------------------------------------

class Fault(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int), ("kind", ctypes.c_int), ("frame", ctypes.c_uint64),
                ("offset", ctypes.c_uint64), ("size", ctypes.c_uint64),
                ("expected", ctypes.c_uint64), ("order", ctypes.c_int), ("error", ctypes.c_int)]


SinkWrite = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)


class Sink(ctypes.Structure):
    _fields_ = [("write", SinkWrite), ("context", ctypes.c_void_p)]


@pytest.fixture(scope="session")
def library():
    path = os.environ.get("QUARVEL_LIBRARY")
    assert path, "QUARVEL_LIBRARY must name the build's libquarvel.so"
    lib = ctypes.CDLL(path)
    lib.quarvel_stream_compress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, Sink, ctypes.c_int,
                                            ctypes.c_uint, ctypes.c_uint, ctypes.POINTER(Fault)]
    lib.quarvel_stream_raw_size.argtypes = [ctypes.c_void_p, ctypes.c_size_t,
                                            ctypes.POINTER(ctypes.c_uint64), ctypes.POINTER(Fault)]
    lib.quarvel_stream_decompress.argtypes = [
        ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
        ctypes.POINTER(ctypes.c_size_t), ctypes.c_uint, ctypes.c_uint, ctypes.POINTER(Fault)]
    lib.quarvel_fault_describe.argtypes = [ctypes.POINTER(Fault), ctypes.c_char_p, ctypes.c_size_t]
    lib.quarvel_fault_describe.restype = ctypes.c_size_t
    return lib


def library_stream(lib, data, mode, planes):
    """The library's frame stream of the bytes `data`."""
    parts = []

    def write(context, chunk, size):
        parts.append(ctypes.string_at(chunk, size))
        return 0

    callback = SinkWrite(write)
    buf = ctypes.create_string_buffer(bytes(data), len(data))
    status = lib.quarvel_stream_compress(buf, len(data), Sink(callback, None), mode, planes, 1, None)
    assert status == 0
    return b"".join(parts)


def library_fault(lib, stream, planes):
    """The library's description of what is wrong with a stream, or None."""
    fault = Fault()
    raw = ctypes.c_uint64()
    if lib.quarvel_stream_raw_size(stream, len(stream), ctypes.byref(raw), ctypes.byref(fault)) == 0:
        out = ctypes.create_string_buffer(max(raw.value, 1))
        got = ctypes.c_size_t()
        if lib.quarvel_stream_decompress(stream, len(stream), out, raw.value, ctypes.byref(got),
                                         planes, 1, ctypes.byref(fault)) == 0:
            return None
    text = ctypes.create_string_buffer(512)
    lib.quarvel_fault_describe(ctypes.byref(fault), text, len(text))
    return text.value.decode()


# ---- Fixtures -------------------------------------------------------------------

@pytest.fixture(scope="session", autouse=True)
def plugin_available():
    assert os.environ.get("HDF5_PLUGIN_PATH"), "HDF5_PLUGIN_PATH must name the plugin's directory"
    assert h5py.h5z.filter_avail(FILTER_ID), f"filter {FILTER_ID} is not found on HDF5_PLUGIN_PATH"


@pytest.fixture
def limited_memory():
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    limit = ADDRESS_SPACE_LIMIT if hard == resource.RLIM_INFINITY else min(hard, ADDRESS_SPACE_LIMIT)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    yield
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def tool(*args):
    """An HDF5 tool's run: its output, or a failure with its messages."""
    run = subprocess.run(args, capture_output=True, text=True, timeout=TOOL_SECONDS)
    assert run.returncode == 0, f"{args}: {run.stderr}{run.stdout}"
    return run.stdout


def sample(dtype, shape, seed=1):
    """Data shaped as array data is: a slow signal with noise in the low
    digits (integers and floats), skewed bytes for uint8."""
    rng = np.random.default_rng(seed)
    count = int(np.prod(shape))
    dtype = np.dtype(dtype)
    if dtype == np.uint8:
        values = np.where(rng.random(count) < 0.8, rng.integers(97, 101, count),
                          rng.integers(0, 256, count))
    else:
        walk = np.cumsum(rng.normal(size=count))
        values = walk * 40 if dtype.kind in "iu" else walk * 1e-3 + rng.normal(size=count) * 1e-6
    return values.astype(dtype).reshape(shape)


def filter_of(dataset):
    """The cd_values and name the dataset records for this filter."""
    plist = dataset.id.get_create_plist()
    for i in range(plist.get_nfilters()):
        code, flags, values, name = plist.get_filter(i)
        if code == FILTER_ID:
            return tuple(values), name.decode()
    raise AssertionError(f"{dataset.name} has no filter {FILTER_ID}")


def shuffled(data):
    """HDF5's shuffle filter applied to a chunk's elements."""
    return data.reshape(-1).view(np.uint8).reshape(-1, data.dtype.itemsize).T.tobytes()


# ---- Round trips ----------------------------------------------------------------

# id, dtype, shape, chunks, HDF5's shuffle first, compression_opts, cd_values recorded
ROUND_TRIPS = [
    ("uint8-6000-byte-chunks", "u1", (100_000,), (6000,), False, None, (2, 1, 6000)),
    ("int16-2d-edge-chunks-order1", "<i2", (700, 900), (512, 512), False, (1,), (1, 2, 524288)),
    ("int16-shuffled", "<i2", (300_000,), (131072,), True, None, (2, 1, 262144)),
    ("float32-shuffled-1MiB", "<f4", (600_000,), (262144,), True, (2,), (2, 1, 1048576)),
    ("float32-planes-1MiB", "<f4", (600_000,), (262144,), False, (2, 0), (2, 4, 1048576)),
    ("float32-shuffled-and-4-planes-order0", "<f4", (100_000,), (30000,), True, (0, 4),
     (0, 4, 120000)),
    ("float64-3d-edge-chunks", "<f8", (20, 30, 40), (16, 16, 16), False, None, (2, 8, 32768)),
    ("int32-big-endian-3-frames", ">i4", (500_000,), (180_000,), False, (1, 0), (1, 4, 720000)),
]


@pytest.mark.parametrize("dtype, shape, chunks, shuffle, opts, recorded",
                         [case[1:] for case in ROUND_TRIPS], ids=[case[0] for case in ROUND_TRIPS])
def test_round_trip(tmp_path, library, dtype, shape, chunks, shuffle, opts, recorded):
    data = sample(dtype, shape)
    path = tmp_path / "data.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=data, chunks=chunks, shuffle=shuffle, compression=FILTER_ID,
                         compression_opts=opts)
    with h5py.File(path, "r") as f:
        x = f["x"]
        assert filter_of(x) == (recorded, "quarvel")
        np.testing.assert_array_equal(x[...], data)
        # Reads across chunk boundaries and of the edge chunks alone.
        across = tuple(slice(max(c - 3, 0), c + 5) for c in chunks)
        np.testing.assert_array_equal(x[across], data[across])
        edge = tuple(slice(-5, None) for _ in shape)
        np.testing.assert_array_equal(x[edge], data[edge])

        # Every chunk is coded (none left raw by the optional filter h5py
        # sets), and chunk 0 is the library's stream of its bytes.
        assert x.id.get_num_chunks() == int(np.prod([-(-s // c) for s, c in zip(shape, chunks)]))
        for i in range(x.id.get_num_chunks()):
            assert x.id.get_chunk_info(i).filter_mask == 0
        mask, stored = x.id.read_direct_chunk((0,) * len(shape))
        first = np.ascontiguousarray(data[tuple(slice(0, c) for c in chunks)])
        raw = shuffled(first) if shuffle else first.tobytes()
        assert stored == library_stream(library, raw, recorded[0], recorded[1])
        if shape[0] * np.dtype(dtype).itemsize > 2 * BLOCK:
            assert len(stored) < len(raw)


def test_partial_writes_rewrite_chunks(tmp_path):
    data = sample("<i2", (50_000,))
    path = tmp_path / "data.h5"
    with h5py.File(path, "w") as f:
        x = f.create_dataset("x", shape=data.shape, dtype=data.dtype, chunks=(7000,),
                             compression=FILTER_ID)
        for start in range(0, len(data), 9000):  # each write ends inside a chunk
            x[start:start + 9000] = data[start:start + 9000]
        x[6990:7010] = -1
        data[6990:7010] = -1
    with h5py.File(path, "r") as f:
        np.testing.assert_array_equal(f["x"][...], data)


def test_unknown_mode_refused_at_creation(tmp_path):
    with h5py.File(tmp_path / "data.h5", "w") as f:
        with pytest.raises(Exception, match="quarvel: cd_values.0. is 5"):
            f.create_dataset("x", shape=(100,), dtype="i2", chunks=(10,), compression=FILTER_ID,
                             compression_opts=(5,))


# ---- The HDF5 tools ----------------------------------------------------------------

def test_h5dump_shows_the_filter(tmp_path):
    path = tmp_path / "data.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=sample("<i2", (700, 900)), chunks=(512, 512),
                         compression=FILTER_ID, compression_opts=(1,))
    text = tool("h5dump", "-p", "-H", str(path))
    match = re.search(r"USER_DEFINED_FILTER\s*\{\s*FILTER_ID\s+(\d+)\s+COMMENT\s+(\S+)\s+"
                      r"PARAMS\s*\{([\d ]+)\}", text)
    assert match, text
    assert int(match.group(1)) == FILTER_ID
    assert match.group(2) == "quarvel"
    assert match.group(3).split() == ["1", "2", "524288"]


def h5dump_binary(path, name, out):
    """The dataset's values as h5dump reads them, in little-endian bytes."""
    tool("h5dump", "-d", name, "-b", "LE", "-o", str(out), str(path))
    return out.read_bytes()


# The -f argument, and the cd_values each dataset then records (planes
# from the type when not given); ids the datasets of the source file.
REPACKS = [
    ("best-planes-automatic", f"UD={FILTER_ID},0,1,2",
     {"u8": (2, 1, None), "i16": (2, 2, None), "f32": (2, 4, None), "f64": (2, 8, None)}),
    ("order1-one-plane", f"UD={FILTER_ID},0,2,1,1",
     {"u8": (1, 1, None), "i16": (1, 1, None), "f32": (1, 1, None), "f64": (1, 1, None)}),
]


@pytest.mark.parametrize("argument, recorded", [r[1:] for r in REPACKS], ids=[r[0] for r in REPACKS])
def test_h5repack_compresses_an_existing_file(tmp_path, argument, recorded):
    source, packed = tmp_path / "plain.h5", tmp_path / "packed.h5"
    data = {"u8": sample("u1", (300_000,)), "i16": sample("<i2", (400, 700)),
            "f32": sample("<f4", (300_000,)), "f64": sample("<f8", (30, 40, 50))}
    with h5py.File(source, "w") as f:
        f.create_dataset("u8", data=data["u8"])  # contiguous: h5repack chunks it
        f.create_dataset("i16", data=data["i16"], chunks=(128, 256))
        f.create_dataset("f32", data=data["f32"], chunks=(65536,), compression="gzip")
        f.create_dataset("f64", data=data["f64"], chunks=(10, 40, 50))
    tool("h5repack", "-f", argument, str(source), str(packed))
    with h5py.File(packed, "r") as f:
        for name, values in data.items():
            cd, label = filter_of(f[name])
            mode, planes, _ = recorded[name]
            chunk_bytes = int(np.prod(f[name].chunks)) * values.dtype.itemsize
            assert (cd, label) == ((mode, planes, chunk_bytes), "quarvel"), name
            np.testing.assert_array_equal(f[name][...], values)
            chunks = f[name].id
            assert all(chunks.get_chunk_info(i).filter_mask == 0
                       for i in range(chunks.get_num_chunks())), name
    for name, values in data.items():
        assert h5dump_binary(packed, f"/{name}", tmp_path / f"{name}.bin") == \
            values.astype(values.dtype.newbyteorder("<")).tobytes()


# ---- Damaged chunks ----------------------------------------------------------------

def chunk_file(path):
    """An int16 dataset whose chunks are two frames each (two planes of one
    block); returns its data."""
    data = sample("<i2", (300_000,))
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=data, chunks=(BLOCK,), compression=FILTER_ID)
    return data


def overwrite_header(stream, lib, chunk):
    return b"\xff" * 5 + stream[5:]


def large_block_length(stream, lib, chunk):
    # The 4 bytes after the frame header: the length the block records.
    return stream[:5] + (2 * BLOCK).to_bytes(4, "little") + stream[9:]


def table_overwritten(stream, lib, chunk):
    # The frame walks whole, with the right length; its block does not
    # decode, so the fault is the decoder's.
    return stream[:9] + b"\xff" * 32 + stream[41:]


def first_frame_only(stream, lib, chunk):
    # Plane 0 of the chunk is one block: its stream is the chunk's first frame.
    first = library_stream(lib, shuffled(chunk)[:BLOCK], 2, 1)
    assert stream.startswith(first) and len(first) < len(stream)
    return first


# id, the chunk's stream changed (in place in the file when its length
# stays, else written as a new chunk), the message expected (None: the
# library's own description of the damaged stream's fault)
DAMAGES = [
    ("frame-header-overwritten", overwrite_header, None),
    ("block-records-too-many-bytes", large_block_length, None),
    ("block-table-overwritten", table_overwritten, None),
    ("stream-a-frame-short", first_frame_only,
     f"the chunk's stream decodes to {BLOCK} bytes where the dataset's chunks hold {2 * BLOCK}"),
]


@pytest.mark.parametrize("damage, expected", [d[1:] for d in DAMAGES], ids=[d[0] for d in DAMAGES])
def test_damaged_chunk_shows_the_library_fault(tmp_path, library, limited_memory, damage, expected):
    path = tmp_path / "data.h5"
    data = chunk_file(path)
    with h5py.File(path, "r") as f:
        info = f["x"].id.get_chunk_info(0)
    with open(path, "r+b") as f:
        f.seek(info.byte_offset)
        stream = f.read(info.size)
        damaged = damage(stream, library, data[:BLOCK])
        if len(damaged) == len(stream):
            f.seek(info.byte_offset)
            f.write(damaged)
    if len(damaged) != len(stream):
        with h5py.File(path, "r+") as f:
            f["x"].id.write_direct_chunk((0,), damaged)
    if expected is None:
        expected = library_fault(library, damaged, 2)
        assert expected, "the damaged stream decodes"

    with h5py.File(path, "r") as f:
        with pytest.raises(OSError) as error:
            f["x"][...]
        assert "quarvel: " in str(error.value)
        assert expected in str(error.value), str(error.value)
        # The chunks that are whole still read.
        np.testing.assert_array_equal(f["x"][BLOCK:], data[BLOCK:])

    # h5dump fails on the dataset and, with its error stack shown, says why.
    run = subprocess.run(["h5dump", "--enable-error-stack", "-d", "/x", str(path)],
                         capture_output=True, text=True, timeout=TOOL_SECONDS)
    assert run.returncode != 0
    assert "quarvel: " in run.stderr and expected in run.stderr, run.stderr


# ---- The README -----------------------------------------------------------------------

def test_readme_python_examples_run(tmp_path, monkeypatch):
    readme = HEADER.parent / "README.md"
    blocks = re.findall(r"```python\n(.*?)```", readme.read_text(), re.S)
    assert blocks, "plugins/hdf5/README.md has no Python example"
    monkeypatch.chdir(tmp_path)
    for block in blocks:
        exec(compile(block, str(readme), "exec"), {})
    with h5py.File(tmp_path / "data.h5") as f:
        assert filter_of(f["temperature"])[0][:2] == (2, 4)
        assert filter_of(f["counts"])[0][:2] == (1, 1)
