"""Careless and hostile callers: file objects that keep the memory they are
lent, call back into their own stream, take nothing, have nothing ready;
an unclosed writer; a stream that needs more memory than there is. Every
one ends in a clean error or a correct result; those that used to hang run
in a child under a timeout."""
import gc
import io
import signal
import subprocess
import sys
import textwrap
import time
import warnings

import pytest

import quarvel
from conftest import BLOCK, mixed, run_child


@pytest.fixture(scope="module")
def data():
    return mixed(3 * BLOCK + 4321, seed=26)


# How a file object may hold on to the buffer it is given: the object
# itself, a slice, a new view of it. A slice outlives any release of the
# view it came from.
KEEPERS = {
    "the buffer": lambda b: b,
    "a slice": lambda b: b[:],
    "memoryview(b)": lambda b: memoryview(b),
}


class KeepingSink:
    def __init__(self, keep):
        self.keep = keep
        self.kept = []

    def write(self, b):
        self.kept.append(self.keep(b))
        return len(b)


class KeepingSource(io.RawIOBase):
    def __init__(self, stream, keep):
        self.f = io.BytesIO(stream)
        self.keep = keep
        self.kept = []

    def readable(self):
        return True

    def readinto(self, b):
        n = self.f.readinto(b)
        self.kept.append(self.keep(memoryview(b)[:n]))
        return n


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("keeper", KEEPERS, ids=list(KEEPERS))
def test_kept_write_buffers_still_hold_the_frames(data, keeper, threads):
    # Read after the stream is done and its buffers gone: what a sink kept
    # is still the frames it was given, never memory since reused or freed.
    sink = KeepingSink(KEEPERS[keeper])
    with quarvel.open(sink, "wb", order=1, threads=threads) as f:
        f.write(data)
    gc.collect()
    assert b"".join(bytes(k) for k in sink.kept) == quarvel.compress(data, 1)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("keeper", KEEPERS, ids=list(KEEPERS))
def test_kept_read_buffers_are_the_callers_alone(data, keeper, threads):
    # Written through after the stream is done: the kept memory is the
    # file object's own (it still holds the bytes it read), so neither the
    # decoded bytes nor freed memory change.
    stream = quarvel.compress(data, 0)
    source = KeepingSource(stream, KEEPERS[keeper])
    with quarvel.open(source, threads=threads) as f:
        assert f.read() == data
    gc.collect()
    assert b"".join(bytes(k) for k in source.kept) == stream
    for k in source.kept:
        k[:] = b"\xff" * len(k)


class CallingBack:
    """A sink whose write() calls its own stream: action(f)."""

    def __init__(self, action):
        self.action = action
        self.f = None

    def write(self, b):
        self.action(self.f)
        return len(b)


# A sink that calls back into its writer, as the stream's own write, close or
# flush: RuntimeError from the outer call, not a writer waiting for itself.
@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("action", ["f.write(b'x')", "f.close()", "f.flush()"])
def test_sink_calling_its_own_writer_is_refused(action, threads):
    out = run_child("""
        import quarvel
        class Sink:
            f = None
            def write(self, b):
                f = self.f
                %s
                return len(b)
        sink = Sink()
        f = quarvel.open(sink, "wb", threads=%d)
        sink.f = f
        try:
            f.write(bytes(3 * 262144))
            f.close()
        except RuntimeError as e:
            print("RuntimeError:", e)
    """ % (action, threads), timeout=60)
    assert out.startswith("RuntimeError:") and "re-entrant" in out, out


@pytest.mark.parametrize("threads", [1, 4])
def test_source_calling_its_own_reader_is_refused(data, threads):
    out = run_child("""
        import io, quarvel
        stream = quarvel.compress(bytes(range(256)) * 4096)
        class Source(io.RawIOBase):
            f = None
            inner = io.BytesIO(stream)
            def readable(self):
                return True
            def readinto(self, b):
                # With threads the reader reads ahead from open on, before
                # f is set below.
                if self.f is not None:
                    self.f.read(1)
                return self.inner.readinto(b)
        source = Source()
        f = quarvel.open(source, threads=%d)
        source.f = f
        try:
            f.read()
        except RuntimeError as e:
            print("RuntimeError:", e)
    """ % threads, timeout=60)
    assert out.startswith("RuntimeError:"), out


@pytest.mark.parametrize("threads", [1, 3])
def test_file_object_taking_nothing_is_an_error(threads):
    # write() returning 0 (or None: a non-blocking file with no room) would
    # be asked again forever.
    for result in ("0", "None"):
        out = run_child("""
            import quarvel
            class Stuck:
                def write(self, b):
                    return %s
            try:
                with quarvel.open(Stuck(), "wb", threads=%d) as f:
                    f.write(bytes(2 * 262144 + 5))
            except OSError as e:
                print("OSError:", e)
        """ % (result, threads), timeout=60)
        assert out.startswith("OSError:"), (result, out)


class NothingReady(io.RawIOBase):
    """A non-blocking raw file: `good` bytes, then None (nothing ready)."""

    def __init__(self, stream, good):
        self.f = io.BytesIO(stream)
        self.good = good

    def readable(self):
        return True

    def readinto(self, b):
        if self.f.tell() >= self.good:
            return None
        return self.f.readinto(memoryview(b)[:self.good - self.f.tell()])


class ReadGivesNone:
    def __init__(self, stream, good):
        self.f = io.BytesIO(stream)
        self.good = good

    def read(self, n):
        if self.f.tell() >= self.good:
            return None
        return self.f.read(min(n, self.good - self.f.tell()))


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("kind", [NothingReady, ReadGivesNone])
def test_file_object_with_nothing_ready_is_an_error(data, kind, threads):
    # Never taken for the end of the stream: the bytes before it and then
    # BlockingIOError, not a silently short result.
    stream = quarvel.compress(data, 1)
    first = quarvel.frame_index(stream)[1].offset
    with quarvel.open(kind(stream, first + 100), threads=threads) as f:
        assert f.read(BLOCK) == data[:BLOCK]
        with pytest.raises(BlockingIOError):
            f.read()


@pytest.mark.parametrize("target", ["path", "file object"])
def test_unclosed_writer_warns_and_keeps_its_last_block(tmp_path, target):
    path = tmp_path / "unclosed.qv"
    buffer = io.BytesIO()
    w = quarvel._quarvel.Writer(str(path) if target == "path" else buffer, 1)
    w.write(b"abracadabra" * 1000)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del w
        gc.collect()
    assert [c.category for c in caught] == [ResourceWarning], caught
    written = path.read_bytes() if target == "path" else buffer.getvalue()
    assert written == quarvel.compress(b"abracadabra" * 1000, 1)


class FlushCounter(io.BytesIO):
    flushes = 0

    def flush(self):
        self.flushes += 1
        super().flush()


def test_flush_writes_the_block_so_far_and_flushes_the_file():
    below = FlushCounter()
    f = quarvel.open(below, "wb", order=1)
    f.write(b"first line\n")
    f.flush()
    assert below.flushes == 1
    assert quarvel.decompress(below.getvalue()) == b"first line\n"
    f.write(b"second line\n")
    f.flush()
    f.flush()  # nothing new: no empty frame
    assert len(quarvel.frame_index(below.getvalue())) == 2
    f.close()
    assert quarvel.decompress(below.getvalue()) == b"first line\nsecond line\n"


def test_hostile_stream_out_of_memory_is_a_memory_error():
    # A frame whose block records 2^31 - 1 bytes, allowed by the limit given:
    # the block's buffer cannot be had under the address-space limit, and
    # every way of decoding says so with MemoryError, not quarvel.Error.
    out = run_child("""
        import io, struct, quarvel
        stream = bytes([1]) + struct.pack("<I", 20) + struct.pack("<I", 0x7FFFFFFF) + bytes(16)
        limit = 1 << 31
        for threads in (1, 4):
            for name, call in [
                    ("decompress", lambda: quarvel.decompress(stream, threads, limit)),
                    ("open", lambda: quarvel.open(io.BytesIO(stream), threads=threads,
                                                  max_block=limit).read()),
                    ("Decompressor", lambda: quarvel.Decompressor(limit).decompress(stream))]:
                try:
                    call()
                except MemoryError:
                    print(name, "MemoryError")
                except BaseException as e:
                    print(name, type(e).__name__, e)
    """, limit_mib=768)
    lines = out.split("\n")[:-1]
    assert len(lines) == 6 and all(line.endswith(" MemoryError") for line in lines), out


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("source", ["path of a pipe", "file object of a pipe"])
def test_ctrl_c_interrupts_a_read_blocked_on_a_pipe(source, threads):
    # A pipe whose writer stays open and sends nothing more: SIGINT must end
    # the read with KeyboardInterrupt (promptly: the child has seconds, not
    # the whole timeout), and the stream must then close, and the child
    # exit, without waiting for the pipe.
    code = textwrap.dedent("""
        import os, sys, quarvel
        r, w = os.pipe()
        os.write(w, quarvel.compress(bytes(300000))[:20])  # a frame begun, not ended
        src = "/dev/fd/%d" % r if SOURCE == "path of a pipe" else os.fdopen(r, "rb", buffering=0)
        f = quarvel.open(src, threads=THREADS)
        print("reading", flush=True)
        try:
            f.read()
            print("read returned")
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        f.close()
        print("closed", f.closed, flush=True)
    """).replace("SOURCE", repr(source)).replace("THREADS", str(threads))
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        assert child.stdout.readline() == b"reading\n"
        time.sleep(0.3)  # into the blocked read
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("SIGINT did not end the blocked read")
    assert (out, child.returncode) == (b"interrupted\nclosed True\n", 0), err.decode()
