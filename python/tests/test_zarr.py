"""Zarr stores with quarvel chunks, and Dask arrays written to and read
from them in parallel: edge chunks and sliced reads for each dtype, plain
and planar; chunk files that are the tool's stream for the chunk's bytes;
a damaged chunk file raising the library's message; a store opened in an
interpreter that never imported quarvel; Dask's threads and processes
writing the same chunk files as one thread does."""
import os

import pytest

import quarvel
from conftest import HEADER, need_installed, need_module, run_child, sensor

np = pytest.importorskip("numpy")

SHAPE = (1000, 77)
CHUNKS = (128, 32)  # neither side divides the shape: edge chunks in both


@pytest.fixture(scope="module")
def zarr():
    need_module("numcodecs")
    return need_module("zarr")


@pytest.fixture(scope="module")
def Quarvel(zarr):
    from quarvel.numcodecs import Quarvel
    return Quarvel


def values_of(dtype, seed=3):
    return sensor(SHAPE[0] * SHAPE[1], dtype, seed).reshape(SHAPE)


def chunk_bytes(values, i, j):
    """The bytes Zarr codes for chunk (i, j): the chunk's part of values,
    padded with the fill value 0 past the array's edge."""
    block = np.zeros(CHUNKS, values.dtype)
    part = values[i * CHUNKS[0]:(i + 1) * CHUNKS[0], j * CHUNKS[1]:(j + 1) * CHUNKS[1]]
    block[:part.shape[0], :part.shape[1]] = part
    return block.tobytes()


def write(zarr, path, values, compressor):
    z = zarr.open(str(path), mode="w", shape=values.shape, chunks=CHUNKS, dtype=values.dtype,
                  compressor=compressor)
    z[:] = values
    return z


SLICES = [
    np.s_[:, :],
    np.s_[100:300, 5:40],  # across chunk edges
    np.s_[999, :],  # the last row, in the edge chunks
    np.s_[::7, 3],
    np.s_[-5:, -5:],
    np.s_[128:256, 32:64],  # exactly one chunk: Zarr decodes it into the result
]
DTYPES = ["uint8", "int16", "float32", "float64"]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("planar", [False, True])
def test_store_round_trips_with_edge_chunks_and_slices(zarr, Quarvel, tmp_path, dtype, planar):
    values = values_of(dtype)
    codec = Quarvel(planes=values.itemsize if planar else 1)
    z = write(zarr, tmp_path / "a.zarr", values, codec)
    again = zarr.open(str(tmp_path / "a.zarr"), mode="r")
    assert again.compressor == codec
    for s in SLICES:
        assert np.array_equal(again[s], values[s]), s
    # A partial chunk rewritten: read, changed and coded again.
    z[130:140, 70:77] = 5
    values = values.copy()
    values[130:140, 70:77] = 5
    assert np.array_equal(zarr.open(str(tmp_path / "a.zarr"), mode="r")[:], values)


@pytest.mark.parametrize("i, j", [(0, 0), (7, 2)])  # a whole chunk and the corner's
def test_chunk_file_is_the_tools_stream(zarr, Quarvel, tool, tmp_path, i, j):
    values = values_of("int16")
    write(zarr, tmp_path / "a.zarr", values, Quarvel())
    raw = chunk_bytes(values, i, j)
    stored = (tmp_path / "a.zarr" / ("%d.%d" % (i, j))).read_bytes()
    assert stored == tool(["-a"], raw)


@pytest.mark.parametrize("dtype", ["int16", "float32", "float64"])
def test_planar_chunk_file_is_the_modules_planar_stream(zarr, Quarvel, tmp_path, dtype):
    values = values_of(dtype)
    n = values.itemsize
    write(zarr, tmp_path / "a.zarr", values, Quarvel(planes=n))
    raw = chunk_bytes(values, 7, 2)
    stored = (tmp_path / "a.zarr" / "7.2").read_bytes()
    assert stored == quarvel.compress(raw, order="best", planes=n)
    # Any decoder reads it, to the planes' bytes.
    assert quarvel.decompress(stored) == np.frombuffer(raw, np.uint8).reshape(-1, n).T.tobytes()


def test_damaged_chunk_file_raises_the_librarys_message(zarr, Quarvel, tmp_path):
    values = values_of("float32")
    write(zarr, tmp_path / "a.zarr", values, Quarvel(planes=4))
    path = tmp_path / "a.zarr" / "1.1"
    damaged = bytearray(path.read_bytes())
    damaged[HEADER + 25] ^= 0x81
    path.write_bytes(damaged)
    with pytest.raises(quarvel.Error) as expected:
        quarvel.decompress(damaged)
    z = zarr.open(str(tmp_path / "a.zarr"), mode="r")
    for s in (np.s_[:, :], np.s_[128:256, 32:64], np.s_[130, 40]):
        with pytest.raises(quarvel.Error) as e:
            z[s]
        assert str(e.value) == str(expected.value) and str(e.value).startswith("frame 1 ")
    # The chunks around it still read.
    assert np.array_equal(z[:128, :], values[:128, :])


def test_store_opens_in_a_fresh_interpreter(zarr, Quarvel, tmp_path):
    need_installed()
    values = values_of("float64")
    write(zarr, tmp_path / "a.zarr", values, Quarvel(planes=8))
    out = run_child("""
        import sys
        import zarr
        before = "quarvel" in sys.modules
        z = zarr.open(%r, mode="r")
        print(before, type(z.compressor).__module__, float(z[:].sum()))
    """ % str(tmp_path / "a.zarr"), timeout=60)
    before, module, total = out.split()
    assert (before, module) == ("False", "quarvel.numcodecs")
    assert float(total) == float(values.sum())


# ---- Dask ------------------------------------------------------------------------

def chunk_files(path):
    return {name: (path / name).read_bytes() for name in os.listdir(path)
            if not name.startswith(".")}


def test_dask_threads_write_and_read_a_store(zarr, Quarvel, tmp_path):
    need_module("dask.array")
    import dask
    import dask.array as da
    values = values_of("int16")
    codec = Quarvel(planes=2)
    write(zarr, tmp_path / "serial.zarr", values, codec)
    with dask.config.set(scheduler="threads", num_workers=4):
        da.from_array(values, chunks=CHUNKS).to_zarr(str(tmp_path / "dask.zarr"),
                                                     compressor=codec)
        back = da.from_zarr(str(tmp_path / "dask.zarr"))
        assert back.chunks == da.from_array(values, chunks=CHUNKS).chunks
        assert np.array_equal(back.compute(), values)
        assert np.array_equal(back[100:300, 5:40].compute(), values[100:300, 5:40])
    assert chunk_files(tmp_path / "dask.zarr") == chunk_files(tmp_path / "serial.zarr")


def test_dask_processes_write_and_read_a_store(zarr, Quarvel, tmp_path):
    need_module("dask.array")
    values = values_of("float32")
    codec = Quarvel(planes=4)
    write(zarr, tmp_path / "serial.zarr", values, codec)
    np.save(tmp_path / "values.npy", values)
    # In a child, under a time limit: a pool that hangs fails this test alone.
    out = run_child("""
        import numpy as np, dask, dask.array as da
        from quarvel.numcodecs import Quarvel
        values = np.load(%(dir)r + "/values.npy")
        if __name__ == "__main__":
            with dask.config.set(scheduler="processes", num_workers=2):
                da.from_array(values, chunks=%(chunks)r).to_zarr(
                    %(dir)r + "/dask.zarr", compressor=Quarvel(planes=4))
                back = da.from_zarr(%(dir)r + "/dask.zarr").compute()
            print(np.array_equal(back, values))
    """ % {"dir": str(tmp_path), "chunks": CHUNKS}, timeout=180)
    assert out.split() == ["True"]
    assert chunk_files(tmp_path / "dask.zarr") == chunk_files(tmp_path / "serial.zarr")


def test_one_chunk_read_decodes_into_the_result(zarr, Quarvel, tmp_path, monkeypatch):
    # Zarr hands the codec the result's own memory when a read is one whole
    # chunk: the codec decodes into it and returns it, with no copy after.
    values = values_of("float32")
    write(zarr, tmp_path / "a.zarr", values, Quarvel(planes=4))
    seen = []
    decode = Quarvel.decode

    def spy(self, buf, out=None):
        got = decode(self, buf, out)
        seen.append((out, got))
        return got

    monkeypatch.setattr(Quarvel, "decode", spy)
    result = zarr.open(str(tmp_path / "a.zarr"), mode="r")[128:256, 32:64]
    [(out, got)] = seen
    assert out is not None and got is out and np.shares_memory(out, result)
    assert np.array_equal(result, values[128:256, 32:64])
