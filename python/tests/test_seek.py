"""seek() and tell() in "rb" mode: any decoded offset, against a full
decode, reading only the frames from the one that holds it."""
import io
import os
import random
import threading

import pytest

import quarvel
from conftest import BLOCK, mixed

FRAMES = 40


@pytest.fixture(scope="module")
def stream_and_data():
    data = mixed(FRAMES * BLOCK - 999, seed=40)
    return quarvel.compress(data, "best"), data


class Counting(io.RawIOBase):
    """A seekable raw file that counts the bytes it hands out."""

    def __init__(self, data):
        self.f = io.BytesIO(data)
        self.given = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        return self.f.seek(offset, whence)

    def tell(self):
        return self.f.tell()

    def readinto(self, b):
        n = self.f.readinto(b)
        self.given += n
        return n


def sources(tmp_path, stream):
    path = tmp_path / "seek.qv"
    path.write_bytes(stream)
    return {
        "path": lambda: str(path),
        "file": lambda: open(path, "rb"),
        "BytesIO after a prefix": lambda: prefixed(stream),
        "counting raw file": lambda: Counting(stream),
    }


def prefixed(stream):
    f = io.BytesIO(b"not the stream" + stream)
    f.seek(len(b"not the stream"))  # read from where it stands
    return f


@pytest.mark.parametrize("threads", [1, 4])
def test_seeks_read_what_a_full_decode_holds(tmp_path, stream_and_data, threads):
    stream, data = stream_and_data
    r = random.Random(threads)
    for name, source in sources(tmp_path, stream).items():
        with quarvel.open(source(), threads=threads) as f:
            assert f.seekable(), name
            for _ in range(40):
                whence = r.choice([io.SEEK_SET, io.SEEK_CUR, io.SEEK_END])
                target = r.choice([0, len(data) - 1, len(data), r.randrange(len(data)),
                                   r.randrange(FRAMES) * BLOCK])
                offset = {io.SEEK_SET: target, io.SEEK_CUR: target - f.tell(),
                          io.SEEK_END: target - len(data)}[whence]
                assert f.seek(offset, whence) == target, (name, whence, target)
                size = r.choice([1, 100, BLOCK + 3, 3 * BLOCK])
                assert f.read(size) == data[target:target + size], (name, target, size)
                assert f.tell() == min(target + size, len(data))
            # Past the end is the end; before the start is an error.
            assert f.seek(len(data) + 12345) == len(data) and f.read(1) == b""
            with pytest.raises(ValueError):
                f.seek(-1)


@pytest.mark.parametrize("threads", [1, 4])
def test_a_seek_reads_only_the_frames_from_its_target(stream_and_data, threads):
    # The index costs 9 bytes a frame (and one byte to find the end); then
    # only the frames from the target on are read. With several threads the
    # reader reads ahead from the start until the seek stops it: at most
    # 2 x threads frames more, and the one in hand.
    stream, data = stream_and_data
    index = quarvel.frame_index(stream)
    raw = Counting(stream)
    with quarvel.open(raw, threads=threads) as f:
        target = len(data) - 2 * BLOCK + 5
        f.seek(target)
        assert f.read(100) == data[target:target + 100]
    touched = sum(fr.size for fr in index if fr.end > index[-3].offset)
    ahead = 0 if threads == 1 else (2 * threads + 1) * max(fr.size for fr in index)
    assert raw.given <= 9 * len(index) + 1 + touched + ahead, (raw.given, touched)
    assert raw.given < len(stream) // 2


def feed(fd, data):
    with os.fdopen(fd, "wb") as pipe:
        pipe.write(data)


def test_unseekable_files_say_so(stream_and_data):
    stream, data = stream_and_data
    for kind in ("file object", "path"):
        r, w = os.pipe()
        feeder = threading.Thread(target=feed, args=(w, stream))
        feeder.start()
        source = os.fdopen(r, "rb", buffering=0) if kind == "file object" else "/dev/fd/%d" % r
        with quarvel.open(source) as f:
            assert not f.seekable()
            assert f.read(10) == data[:10] and f.tell() == 10
            with pytest.raises(io.UnsupportedOperation):
                f.seek(0)
            assert f.read() == data[10:]
        feeder.join()
        if kind == "path":
            os.close(r)
    with quarvel.open(io.BytesIO(), "wb") as f:
        assert not f.seekable()
        f.write(b"abc")
        f.write(b"defg")
        assert f.tell() == 7
        with pytest.raises(io.UnsupportedOperation):
            f.seek(0)


def test_seek_in_a_damaged_stream_raises_its_fault(stream_and_data):
    # The index is read at the first seek: a stream cut inside frame 3 is
    # refused there, with that frame's fault, and stays refused.
    stream, data = stream_and_data
    index = quarvel.frame_index(stream)
    cut = stream[:index[2].offset + 3]
    with quarvel.open(io.BytesIO(cut)) as f:
        with pytest.raises(quarvel.Error) as e:
            f.seek(5)
        assert (e.value.frame, e.value.offset, e.value.kind) == (
            3, index[2].offset, quarvel.FAULT_TRUNCATED_HEADER)
        with pytest.raises(quarvel.Error):
            f.read(1)


def test_text_mode_tells_and_seeks(tmp_path):
    path = tmp_path / "lines.qv"
    lines = ["line %d: %s\n" % (i, "x" * (i % 70)) for i in range(20000)]
    with quarvel.open(path, "wt", encoding="utf-8") as f:
        f.writelines(lines)
    with quarvel.open(path, "rt", encoding="utf-8") as f:
        for _ in range(5000):
            f.readline()
        mark = f.tell()
        after = f.readline()
        f.seek(0)
        assert f.readline() == lines[0]
        f.seek(mark)
        assert f.readline() == after == lines[5000]


@pytest.mark.parametrize("threads", [1, 3])
def test_a_file_cut_after_its_index_is_a_truncated_stream(tmp_path, stream_and_data, threads):
    # The index is read at the first seek; the file is then cut inside
    # frame 3. A seek into frame 3 meets its cut payload, a seek past it a
    # frame whose header is gone: either is the fault of the frame holding
    # the target, never a clean end with no bytes.
    stream, data = stream_and_data
    index = quarvel.frame_index(stream)
    path = tmp_path / "cut.qv"
    for frame, kind in [(3, quarvel.FAULT_TRUNCATED_PAYLOAD), (4, quarvel.FAULT_TRUNCATED_HEADER),
                        (FRAMES, quarvel.FAULT_TRUNCATED_HEADER)]:
        path.write_bytes(stream)
        with quarvel.open(path, threads=threads) as f:
            f.seek(1)
            os.truncate(path, index[2].offset + 100)
            for _ in range(2):  # and again, on the call after
                with pytest.raises(quarvel.Error) as e:
                    f.seek((frame - 1) * BLOCK + 5)
                    f.read(10)
                assert (e.value.frame, e.value.offset, e.value.kind) == (
                    frame, index[frame - 1].offset, kind), str(e.value)
