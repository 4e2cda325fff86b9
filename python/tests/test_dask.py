"""The Dask example on a LocalCluster of two worker processes: a 64 MiB
file compressed one range of blocks per task must be byte for byte the
tool's stream, and decompressed from its frame index, the input again."""
import os
import random
import subprocess
import sys

import pytest

import quarvel
from conftest import BLOCK, ROOT, need_module

EXAMPLE = os.path.join(ROOT, "python", "examples", "dask_compress.py")
SIZE = 64 << 20


@pytest.fixture(scope="module")
def big_input(tmp_path_factory, corpus):
    # The corpus files in a seeded shuffle, with noise between them: blocks
    # of every kind, none a copy of another.
    r = random.Random(64)
    files = list(corpus.values())
    out = bytearray()
    while len(out) < SIZE:
        out += r.choice(files)
        out += r.randbytes(r.randrange(5000))
    del out[SIZE:]
    path = tmp_path_factory.mktemp("dask") / "input"
    path.write_bytes(out)
    return path


@pytest.fixture(scope="module")
def client():
    need_module("dask")
    distributed = need_module("distributed")
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0")
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


def run_example(*args, status=0):
    done = subprocess.run([sys.executable, EXAMPLE, *args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=600)
    assert done.returncode == status, done.stderr.decode(errors="replace")[-3000:]
    return done.stderr.decode(errors="replace")


def test_example_compresses_as_the_tool_does(tool, big_input, tmp_path):
    need_module("distributed")
    packed = tmp_path / "input.qv"
    # 16 blocks per task: 16 tasks over the two workers.
    run_example("compress", "-o", "1", "--workers", "2", "--blocks-per-task", "16",
                str(big_input), str(packed))
    expected = tmp_path / "tool.qv"
    subprocess.run([tool.path, "-o", "1", str(big_input), str(expected)], check=True,
                   stderr=subprocess.DEVNULL)
    assert packed.read_bytes() == expected.read_bytes()
    back = tmp_path / "back"
    run_example("decompress", "--workers", "2", "--blocks-per-task", "16", str(packed), str(back))
    assert back.read_bytes() == big_input.read_bytes()


def test_best_order_in_waves(client, big_input, tmp_path, tool):
    # Ranges that do not divide the file evenly, and few parts in flight:
    # several waves, each written at the lengths of the waves before.
    import quarvel.dask
    out = tmp_path / "best.qv"
    n = quarvel.dask.compress_file(str(big_input), str(out), client, order="best",
                                   blocks_per_task=7, tasks_in_flight=3)
    expected = tmp_path / "tool.qv"
    subprocess.run([tool.path, "-a", str(big_input), str(expected)], check=True,
                   stderr=subprocess.DEVNULL)
    assert n == os.path.getsize(out)
    assert out.read_bytes() == expected.read_bytes()


def test_damaged_stream_names_its_frame_in_the_whole_stream(client, tmp_path):
    import quarvel.dask
    data = random.Random(5).randbytes(10 * BLOCK)
    stream = bytearray(quarvel.compress(data, 0))
    index = quarvel.frame_index(bytes(stream))
    # Frame 8's block records one byte more than a block: found by the
    # client's frame index, before any task runs.
    bad = index[7]
    stream[bad.offset + 5:bad.offset + 9] = (BLOCK + 1).to_bytes(4, "little")
    path = tmp_path / "bad.qv"
    path.write_bytes(stream)
    with pytest.raises(quarvel.Error) as e:
        quarvel.dask.decompress_file(str(path), str(tmp_path / "out"), client, frames_per_task=3)
    assert (e.value.frame, e.value.offset, e.value.kind) == (8, bad.offset,
                                                              quarvel.FAULT_BLOCK_TOO_LARGE)


@pytest.mark.parametrize("frames_per_task", [1, 3, 4])
@pytest.mark.parametrize("damaged", [2, 8, 10])
def test_a_task_names_the_damaged_frame_of_the_whole_stream(client, tmp_path, damaged,
                                                            frames_per_task):
    # A byte of the rANS states at the end of one frame's payload flipped:
    # the headers and the frame index are sound, so only the task decoding
    # that frame finds it, and it must name that frame and its offset in
    # the whole stream, whichever task of the run it is (the first, one in
    # the middle, the last).
    import quarvel.dask
    data = random.Random(6).randbytes(10 * BLOCK)
    stream = bytearray(quarvel.compress(data, 0))
    index = quarvel.frame_index(bytes(stream))
    bad = index[damaged - 1]
    stream[bad.end - 3] ^= 0x55
    assert quarvel.frame_index(bytes(stream)) == index
    path = tmp_path / "bad.qv"
    path.write_bytes(stream)
    with pytest.raises(quarvel.Error) as e:
        quarvel.dask.decompress_file(str(path), str(tmp_path / "out"), client,
                                     frames_per_task=frames_per_task)
    assert (e.value.frame, e.value.offset, e.value.kind) == (damaged, bad.offset,
                                                              quarvel.FAULT_DAMAGED)
    assert "frame %d at byte %d" % (damaged, bad.offset) in str(e.value)


def test_example_reports_failures_in_a_line(tmp_path):
    # A message and status 1, never a traceback; an output that is the
    # input is refused before anything is written.
    need_module("distributed")
    good = tmp_path / "good"
    (tmp_path / "x").mkdir()
    good.write_bytes(b"some bytes " * 1000)
    damaged = tmp_path / "damaged.qv"
    damaged.write_bytes(quarvel.compress(bytes(3 * BLOCK))[:-1])
    cases = [
        (["compress", str(tmp_path / "missing"), str(tmp_path / "out")], "no such file"),
        (["compress", str(tmp_path), str(tmp_path / "out")], "is not a regular file"),
        (["compress", str(good), str(good)], "is the input itself"),
        (["decompress", str(good), str(tmp_path / "x" / ".." / "good")], "is the input itself"),
        (["decompress", str(damaged), str(tmp_path / "out")], "truncated payload"),
    ]
    for args, message in cases:
        err = run_example(*args, "--workers", "1", status=1)
        assert message in err and "Traceback" not in err, (args, err)
        assert len(err.strip().split("\n")) == 1, err
    assert good.read_bytes() == b"some bytes " * 1000
