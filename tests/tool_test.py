#!/usr/bin/env python3
"""The quarvel tool run as a process: its output bytes, messages and exit status.

    tool_test.py [--run-with WORD]... QUARVEL [CORPUS_DIR] [unittest options]

QUARVEL is the built tool. Without CORPUS_DIR, every case but the corpus's
runs. With it, only the corpus's: every file in CORPUS_DIR must round-trip
at both orders, and come out the same on any number of threads; when the
directory is absent, the script says so and exits with status 77, which
CTest shows as a skipped test. The words of --run-with, in order,
are a command that runs the tool (an emulator for a cross build, such as
qemu-aarch64 -L /usr/aarch64-linux-gnu); the tool still sees QUARVEL as its
own name.
"""
import fcntl
import itertools
import os
import pty
import random
import re
import select
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

TOOL = None
RUN_WITH = []  # the command prefix the tool runs under, if any
CORPUS = None
SANITIZED = False  # built with AddressSanitizer

BLOCK_SIZE = 262144  # input bytes per frame
LARGEST_PAYLOAD = 473400  # longest payload the tool accepts in a frame
HEADER_SIZE = 5  # order byte, then the payload length as u32 little-endian
MAX_THREADS = 256  # largest -T

# Thread options every failure is tried with: the one-thread loop, and four
# coding threads (more than a 2-core machine has; only bytes are compared).
THREADS = ([], ["-T", "4"])

# "Took %ld microseconds, %5.1f MB/s\n"; after 0 microseconds the rate is inf
# or nan, rendered as the C library renders them.
REPORT = re.compile(r"Took (-?\d+) microseconds, ( *(?:\d+\.\d|-?inf|-?nan)) MB/s\n")

ABRACADABRA = b"abracadabra"
# Its order-0 block: raw_length | table | four states; the stream is empty.
ABRACADABRA_O0 = bytes.fromhex(
    "0B 00 00 00"
    " 61 87 47 62 02 82 E8 81 74 81 74 72 82 E8 00"
    " D2 02 A4 42  0D 3A 52 21  D0 FE A1 42  40 A6 6A 02")
# Its order-1 block begins with raw_length and the nested table (one list per
# context: 0, a, b, c, d, r); 16 state bytes follow, the stream is empty.
ABRACADABRA_O1_HEAD = bytes.fromhex(
    "0B 00 00 00"
    " 00 61 83 FF 63 84 00 64 00 84 00 72 84 00 00"
    " 61 62 87 FF 63 01 84 00 84 00 00"
    " 62 02 72 8F FF 00  61 8F FF 00  61 8F FF 00  72 61 8F FF 00"
    " 00")
ABRACADABRA_O1_SIZE = 66

# Fixed under every locale setting the caller may have: C messages, and
# options accepted after the paths.
ENV = {k: v for k, v in os.environ.items() if k != "POSIXLY_CORRECT"}
ENV["LC_ALL"] = "C"


def run(args, stdin=b"", cwd=None, stdout=subprocess.PIPE, timeout=120):
    """Runs the tool; returns (status, standard output, standard error)."""
    done = subprocess.run([*RUN_WITH, TOOL, *args], input=stdin, stdout=stdout, stderr=subprocess.PIPE,
                          cwd=cwd, env=ENV, timeout=timeout)
    return done.returncode, done.stdout or b"", done.stderr.decode("latin-1")


def frame(order_byte, payload):
    return bytes([order_byte]) + len(payload).to_bytes(4, "little") + payload


def split_frames(stream):
    """The (order byte, payload) of each frame; None when the stream does not
    split into whole frames."""
    frames, at = [], 0
    while at < len(stream):
        if len(stream) - at < HEADER_SIZE:
            return None
        length = int.from_bytes(stream[at + 1:at + HEADER_SIZE], "little")
        end = at + HEADER_SIZE + length
        if end > len(stream):
            return None
        frames.append((stream[at], stream[at + HEADER_SIZE:end]))
        at = end
    return frames


def text_like(rng, n):
    """Skewed bytes over a small alphabet: compressible at both orders."""
    return bytes(rng.choices(b"etaoin shrdlu\ncmfwyp", weights=range(20, 0, -1), k=n))


def chained_letters(rng, n):
    """Letters each followed by one of three: order 1 codes them far smaller
    than order 0."""
    out, prev = bytearray(n), 0
    for i, step in enumerate(rng.choices(range(3), k=n)):
        prev = (prev * 5 + step) % 26
        out[i] = 97 + prev
    return bytes(out)


def run_on_terminal(args, on_terminal, feed=(), cwd=None, drain=0.0, raw_input=False,
                    close=(), timeout=60):
    """Runs the tool with the standard streams named in on_terminal ("stdin",
    "stdout", "stderr") on one pseudo-terminal, which passes output through
    unchanged and echoes nothing, and the others on pipes.

    feed: (seconds to wait, bytes) in turn, typed on the terminal when
    standard input is on it, else written to the input pipe, which is closed
    after them. drain: seconds to wait before each read of at most 64 KiB
    from the output pipe, which makes the tool wait on its writes.
    raw_input: the terminal hands over bytes as they come, without line
    editing, and a read that finds none after 0.5 s gives end-of-file
    (typed bytes then go in before the tool starts). close: descriptors the
    tool starts without. "{tty}" in an argument stands for the terminal's
    path.

    Returns (status, standard output, standard error, what the tool wrote to
    the terminal); a stream on the terminal has b"" or "" in its place.
    """
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST
    attrs[3] &= ~termios.ECHO
    if raw_input:
        attrs[0] &= ~(termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP |
                      termios.INLCR | termios.IGNCR | termios.ICRNL | termios.IXON)
        attrs[3] &= ~(termios.ICANON | termios.ISIG | termios.IEXTEN)
        attrs[6][termios.VMIN], attrs[6][termios.VTIME] = 0, 5
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    if raw_input:
        for _, data in feed:
            os.write(master, data)
        feed = ()
    args = [a.replace("{tty}", os.ttyname(slave)) for a in args]

    def stream(name):
        return slave if name in on_terminal else subprocess.PIPE

    def close_fds():
        for fd in close:
            os.close(fd)

    proc = subprocess.Popen([*RUN_WITH, TOOL, *args], stdin=stream("stdin"), stdout=stream("stdout"),
                            stderr=stream("stderr"), cwd=cwd, env=ENV,
                            preexec_fn=close_fds if close else None)
    got = {"terminal": bytearray(), "stdout": bytearray(), "stderr": bytearray()}
    ended = threading.Event()

    def collect(name, read):
        while True:
            if name == "stdout" and drain:
                time.sleep(drain)
            data = read(65536)
            if not data:
                return
            got[name] += data

    def collect_terminal():
        # This process holds the terminal open too (the tool may open it by
        # its path), so its end shows as no byte left once the tool ended.
        while True:
            exited = ended.is_set()
            if select.select([master], [], [], 0.05)[0]:
                got["terminal"] += os.read(master, 65536)
            elif exited:
                return

    readers = [threading.Thread(target=collect_terminal)]
    for name in ("stdout", "stderr"):
        pipe = getattr(proc, name)
        if pipe is not None:
            readers.append(threading.Thread(target=collect, args=(name, pipe.read1)))
    for reader in readers:
        reader.start()
    try:
        for delay, data in feed:
            time.sleep(delay)
            try:
                if proc.stdin is not None:
                    proc.stdin.write(data)
                    proc.stdin.flush()
                else:
                    os.write(master, data)
            except BrokenPipeError:  # the tool ended without reading it all
                break
        if proc.stdin is not None:
            try:
                proc.stdin.close()
            except BrokenPipeError:
                pass
        status = proc.wait(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        ended.set()
        for reader in readers:
            reader.join()
        for pipe in (proc.stdout, proc.stderr):
            if pipe is not None:
                pipe.close()
        os.close(slave)
        os.close(master)
    return (status, bytes(got["stdout"]), got["stderr"].decode("latin-1"),
            bytes(got["terminal"]))


def header_version():
    """QUARVEL_VERSION_STRING of include/quarvel.h."""
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "include",
                          "quarvel.h")
    with open(header) as f:
        parts = dict(re.findall(r"#define QUARVEL_VERSION_(MAJOR|MINOR|PATCH) +(\d+)", f.read()))
    return "%s.%s.%s" % (parts["MAJOR"], parts["MINOR"], parts["PATCH"])


TIE = b"abc" * 21  # codes to 41 bytes at either order


class ToolTest(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory(prefix="quarvel-tool-")
        self.addCleanup(work.cleanup)
        self.dir = work.name

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def assertReport(self, err):
        """err is exactly the report line; returns (microseconds, rate)."""
        m = REPORT.fullmatch(err)
        self.assertIsNotNone(m, f"not a report line: {err!r}")
        rate = m.group(2)
        self.assertGreaterEqual(len(rate), 5, "the rate is printed at least 5 wide")
        if "n" not in rate:  # neither inf nor nan
            self.assertEqual(rate, "%5.1f" % float(rate))
        return int(m.group(1)), float(rate)

    def assertFailed(self, result, message):
        status, _, err = result
        self.assertEqual(status, 1, err)
        self.assertIn(message, err)
        self.assertNotIn("Took", err, "a failed run prints no report line")

    def assertFrames(self, stream, order, size):
        """stream holds one frame per block of a size-byte input, each frame
        with the given order byte and its block's length as raw_length."""
        frames = split_frames(stream)
        self.assertIsNotNone(frames, "the stream is not a sequence of whole frames")
        blocks = [min(BLOCK_SIZE, size - at) for at in range(0, size, BLOCK_SIZE)]
        self.assertEqual([o for o, _ in frames], [order] * len(blocks))
        self.assertEqual([int.from_bytes(p[:4], "little") for _, p in frames], blocks)

    def compress(self, data, order):
        return self.pack(data, ["-o", str(order)])

    def pack(self, data, args):
        """The stream of data compressed with the options args."""
        status, out, err = run(args, data)
        self.assertEqual(status, 0, err)
        self.assertReport(err)
        return out

    def decompress(self, stream, threads=()):
        status, out, err = run(["-d", *threads], stream)
        self.assertEqual(status, 0, err)
        self.assertReport(err)
        return out


class EmptyInput(ToolTest):
    def test_empty_input_gives_empty_output_and_a_report(self):
        for mode in ([], ["-d"]):
            for paths in (False, True):
                with self.subTest(mode=mode, paths=paths):
                    args = mode + ([self.write("in", b""), self.path("out")] if paths else [])
                    status, out, err = run(args)
                    self.assertEqual(status, 0, err)
                    self.assertEqual(self.read("out") if paths else out, b"")
                    micros, rate = self.assertReport(err)
                    if micros > 0:
                        self.assertEqual(rate, 0.0)


class ExactStreams(ToolTest):
    def test_abracadabra_is_one_frame_of_the_known_block(self):
        self.assertEqual(self.compress(ABRACADABRA, 0),
                         bytes.fromhex("00 23 00 00 00") + ABRACADABRA_O0)
        stream = self.compress(ABRACADABRA, 1)
        self.assertEqual(stream[:HEADER_SIZE], bytes.fromhex("01 42 00 00 00"))
        self.assertEqual(stream[HEADER_SIZE:HEADER_SIZE + len(ABRACADABRA_O1_HEAD)],
                         ABRACADABRA_O1_HEAD)
        self.assertEqual(len(stream), HEADER_SIZE + ABRACADABRA_O1_SIZE)
        self.assertEqual(self.decompress(stream), ABRACADABRA)

    def test_one_frame_per_block(self):
        data = text_like(random.Random(1), BLOCK_SIZE + 1)
        for size in (BLOCK_SIZE, BLOCK_SIZE + 1):
            for order in (0, 1):
                with self.subTest(size=size, order=order):
                    self.assertFrames(self.compress(data[:size], order), order, size)


class Options(ToolTest):
    DATA = text_like(random.Random(2), 3000)
    STDIN = b"standard input, which no case below reads"

    def test_order_option_and_paths(self):
        streams = {order: self.compress(self.DATA, order) for order in (0, 1)}
        self.assertFrames(streams[0], 0, len(self.DATA))
        self.assertFrames(streams[1], 1, len(self.DATA))
        streams["a"] = self.pack(self.DATA, ["-a"])
        # (arguments, input file, output file or None for standard output,
        #  order of the stream written, getopt's diagnostic)
        cases = [
            (["-o", "1", "in", "out"], "in", "out", 1, ""),
            (["-o", "2", "in", "out"], "in", "out", 1, ""),
            (["-o", "-1", "in", "out"], "in", "out", 1, ""),
            (["-o1", "in", "out"], "in", "out", 1, ""),
            (["-o", " +7", "in", "out"], "in", "out", 1, "quarvel: -o ' +7' is not a decimal number; read as 7: order 1\n"),
            (["-o", "12abc", "in", "out"], "in", "out", 1, "quarvel: -o '12abc' is not a decimal number; read as 12: order 1\n"),
            (["-o", "+3", "in", "out"], "in", "out", 1, ""),
            (["-o", "4294967296", "in", "out"], "in", "out", 1, ""),
            (["-o", "-99999999999999999999", "in", "out"], "in", "out", 1, ""),
            (["-o", "0", "in", "out"], "in", "out", 0, ""),
            (["-o", "abc", "in", "out"], "in", "out", 0, "quarvel: -o 'abc' is not a decimal number; read as 0: order 0\n"),
            (["-o", "0x1", "in", "out"], "in", "out", 0, "quarvel: -o '0x1' is not a decimal number; read as 0: order 0\n"),
            (["-o", "-0", "in", "out"], "in", "out", 0, ""),
            # A zstd habit: the output path given to -o is read as order 0,
            # and the stream goes to standard output.
            (["in", "-o", "out.qv"], "in", None, 0, "quarvel: -o 'out.qv' is not a decimal number; read as 0: order 0\n"),
            (["-o", "", "in", "out"], "in", "out", 0, "quarvel: -o '' is not a decimal number; read as 0: order 0\n"),
            (["in", "out"], "in", "out", 0, ""),
            (["-o", "1", "-o", "0", "in", "out"], "in", "out", 0, ""),
            (["-o", "0", "-o", "3", "in", "out"], "in", "out", 1, ""),
            (["in", "out", "-o", "1"], "in", "out", 1, ""),
            (["in", "-o", "1", "out"], "in", "out", 1, ""),
            (["-o", "1", "--", "-d", "out"], "-d", "out", 1, ""),
            (["-x", "-o", "1", "in", "out"], "in", "out", 1,
             f"{TOOL}: invalid option -- 'x'\n"),
            (["in", "out", "-o"], "in", "out", 0,
             f"{TOOL}: option requires an argument -- 'o'\n"),
            (["-o", "1", "in"], "in", None, 1, ""),
            (["in", "out", "third"], "in", "out", 0,
             "quarvel: ignoring extra argument 'third'\n"),
            (["-", "out"], "-", "out", 0, ""),
            (["-o", "1", "in", "-"], "in", "-", 1, ""),
            (["-T", "4", "-o", "1", "in", "out"], "in", "out", 1, ""),
            (["-T4", "in", "out"], "in", "out", 0, ""),
            (["-T", "007", "in", "out"], "in", "out", 0, ""),
            (["-T", "0", "in", "out"], "in", "out", 0, ""),
            (["-T", str(MAX_THREADS), "in", "out"], "in", "out", 0, ""),
            (["in", "out", "-T"], "in", "out", 0,
             f"{TOOL}: option requires an argument -- 'T'\n"),
            (["-a", "in", "out"], "in", "out", "a", ""),
            (["-o", "1", "-a", "in", "out"], "in", "out", "a", ""),
            (["-a", "-o", "0", "-T", "2", "in", "out"], "in", "out", "a", ""),
        ]
        for args, in_name, out_name, order, diagnostic in cases:
            with self.subTest(args=args):
                cwd = tempfile.mkdtemp(dir=self.dir)
                with open(os.path.join(cwd, in_name), "wb") as f:
                    f.write(self.DATA)
                status, out, err = run(args, self.STDIN, cwd=cwd)
                self.assertEqual(status, 0, err)
                self.assertTrue(err.startswith(diagnostic), err)
                self.assertReport(err[len(diagnostic):])
                if out_name is not None:
                    self.assertEqual(out, b"")
                    with open(os.path.join(cwd, out_name), "rb") as f:
                        out = f.read()
                self.assertEqual(out, streams[order])
                self.assertEqual(sorted(os.listdir(cwd)),
                                 sorted({in_name, out_name or in_name}),
                                 "the tool wrote no file but its output")

    def test_each_frame_names_its_order_whatever_the_options(self):
        rng = random.Random(3)
        # (input, order byte of its frames, order it was compressed at)
        parts = [(text_like(rng, 1000), 0, 0), (rng.randbytes(700), 1, 1),
                 (text_like(rng, BLOCK_SIZE + 500), 1, 1), (b"z" * 100, 0, 0),
                 (text_like(rng, 800), 7, 1), (bytes(range(256)), 255, 1)]
        stream = b""
        for data, order_byte, order in parts:
            stream += b"".join(frame(order_byte, payload)
                               for _, payload in split_frames(self.compress(data, order)))
        expected = b"".join(data for data, _, _ in parts)
        self.write("in", stream)
        for args in (["-d", "in", "out"], ["-d", "-o", "0", "in", "out"],
                     ["-o", "1", "-d", "in", "out"], ["in", "out", "-d"],
                     ["-d", "-d", "in", "out"], ["-d", "-a", "-T", "4", "in", "out"]):
            with self.subTest(args=args):
                status, out, err = run(args, cwd=self.dir)
                self.assertEqual(status, 0, err)
                self.assertReport(err)
                self.assertEqual(self.read("out"), expected)


class BadPaths(ToolTest):
    def test_unopenable_input_leaves_the_output_alone(self):
        for mode in ([], ["-d"]):
            for before in (None, b"earlier contents"):
                with self.subTest(mode=mode, output_before=before):
                    out = self.path("out")
                    if before is None:
                        if os.path.exists(out):
                            os.remove(out)
                    else:
                        self.write("out", before)
                    missing = self.path("missing")
                    status, stdout, err = run(mode + [missing, out])
                    self.assertEqual((status, stdout), (1, b""))
                    self.assertEqual(err, f"{missing}: No such file or directory\n")
                    if before is None:
                        self.assertFalse(os.path.exists(out), "the output was created")
                    else:
                        self.assertEqual(self.read("out"), before)

    def test_unopenable_output(self):
        os.mkdir(self.path("adir"))
        stream = self.write("in", self.compress(ABRACADABRA, 0))
        for mode in ([], ["-d"]):
            for out, reason in ((self.path("nodir/out"), "No such file or directory"),
                                (self.path("adir"), "Is a directory")):
                with self.subTest(mode=mode, out=out):
                    status, stdout, err = run(mode + [stream, out])
                    self.assertEqual((status, stdout), (1, b""))
                    self.assertEqual(err, f"{out}: {reason}\n")

    def test_unreadable_input(self):
        os.mkdir(self.path("adir"))
        for mode in ([], ["-d"]):
            for threads in THREADS:
                with self.subTest(mode=mode, threads=threads):
                    result = run(mode + threads + [self.path("adir"), self.path("out")])
                    self.assertFailed(result, f"cannot read {self.path('adir')}: Is a directory\n")


class FailingRuns(ToolTest):
    def test_write_errors_end_the_run(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        rng = random.Random(4)
        for data in (ABRACADABRA, text_like(rng, 4 * BLOCK_SIZE)):
            for mode, source in (([], data), (["-d"], self.compress(data, 1))):
                self.write("in", source)
                for to_stdout, threads in itertools.product((False, True), THREADS):
                    with self.subTest(size=len(data), mode=mode, to_stdout=to_stdout,
                                      threads=threads):
                        args = mode + threads + [self.path("in")]
                        if to_stdout:
                            with open("/dev/full", "wb") as full:
                                result = run(args, stdout=full)
                            name = "standard output"
                        else:
                            result = run(args + ["/dev/full"])
                            name = "/dev/full"
                        self.assertFailed(result, f"cannot write to {name}: No space left on device\n")
        # A long input on a pipe: a write error must stop every thread and
        # the reading at once, not after the whole input has been coded
        # (which ends in the same message, from closing the output).
        block = rng.randbytes(BLOCK_SIZE)  # coded larger than any stdio buffer
        blocks = 64
        for (mode, chunk), threads in itertools.product(
                (([], block), (["-d"], self.compress(block, 0))), THREADS):
            with self.subTest(long_input=True, mode=mode, threads=threads):
                status, err, taken = self.run_on_a_pipe(mode + threads, chunk, blocks)
                self.assertFailed((status, b"", err),
                                  "cannot write to standard output: No space left on device\n")
                self.assertLess(taken, blocks * len(chunk), "the tool read all its input")

    def run_on_a_pipe(self, args, chunk, count):
        """Runs the tool with args, standard output on /dev/full, feeding its
        standard input count copies of chunk for as long as it reads them;
        returns (status, standard error, bytes the pipe took)."""
        read_end, write_end = os.pipe()
        # The scalar decoder, whose reader holds one frame a slot: one whose
        # slots hold a group of frames (the vector decoders') may read all
        # count chunks ahead before the first write fails.
        with open("/dev/full", "wb") as full:
            tool = subprocess.Popen([*RUN_WITH, TOOL, *args], stdin=read_end, stdout=full,
                                    stderr=subprocess.PIPE, env={**ENV, "QUARVEL_DECODER": "scalar"})
        os.close(read_end)
        taken = 0

        def feed():
            nonlocal taken
            try:
                for _ in range(count):
                    view = memoryview(chunk)
                    while view:
                        written = os.write(write_end, view)
                        taken += written
                        view = view[written:]
            except BrokenPipeError:  # the tool has stopped reading
                pass
            finally:
                os.close(write_end)

        feeder = threading.Thread(target=feed)
        feeder.start()
        try:
            _, err = tool.communicate(timeout=60)
        finally:
            tool.kill()
            tool.wait()
            feeder.join()
        return tool.returncode, err.decode("latin-1"), taken

    def test_input_as_output_is_refused(self):
        data = text_like(random.Random(5), 5000)
        os.link(self.write("in", b""), self.path("hard"))
        os.symlink("in", self.path("soft"))
        for mode, contents in (([], data), (["-d"], self.compress(data, 0))):
            for out in ("in", "./in", "hard", "soft", None):
                with self.subTest(mode=mode, out=out):
                    self.write("in", contents)
                    if out is None:  # standard output appends to the input
                        with open(self.path("in"), "ab") as append:
                            result = run(mode + ["in"], cwd=self.dir, stdout=append)
                    else:
                        result = run(mode + ["in", out], cwd=self.dir)
                    self.assertFailed(result, "input and output are the same file")
                    self.assertEqual(self.read("in"), contents)

    def decode_after_a_good_frame(self, second):
        """Decodes a good order-0 frame followed by the bytes second, on one
        thread and on four, which must end alike; returns the result, the
        output file's contents after the first frame's block and the first
        frame's length."""
        first_data = text_like(random.Random(6), 2000)
        first = self.compress(first_data, 0)
        self.write("in", first + second)
        results = []
        for threads in THREADS:
            results.append((run(["-d", *threads, self.path("in"), self.path("out")]),
                            self.read("out")))
            self.assertEqual(results[-1][1][:len(first_data)], first_data,
                             "the frame before the fault is in the output")
        (result, out), parallel = results[0], results[1]
        if result[0] == 0:  # only the report line's figures may differ
            self.assertReport(parallel[0][2])
            self.assertEqual((parallel[0][:2], parallel[1]), (result[:2], out))
        else:
            self.assertEqual(parallel, (result, out), "four threads end otherwise than one")
        return result, out[len(first_data):], len(first)

    def test_payload_longer_than_the_largest_block_is_refused(self):
        block = self.compress(ABRACADABRA, 0)[HEADER_SIZE:]
        for length in (LARGEST_PAYLOAD, LARGEST_PAYLOAD + 1, 0xFFFFFFFF):
            with self.subTest(length=length):
                # The decoder reads past the block's end no further than it needs.
                padded = block + bytes(min(length, LARGEST_PAYLOAD + 1) - len(block))
                head = bytes([0]) + length.to_bytes(4, "little")
                result, rest, offset = self.decode_after_a_good_frame(head + padded)
                if length <= LARGEST_PAYLOAD:
                    # Read whole, then refused: the block does not fill it.
                    self.assertFailed(result, f"frame 2 at byte {offset}: cannot decompress the "
                                      f"order-0 block: it ends after {len(block)} of its "
                                      f"payload's {length} bytes; the stream is damaged\n")
                    self.assertEqual(rest, b"")
                else:
                    self.assertFailed(result, f"frame 2 at byte {offset}: payload of {length}")
                    self.assertEqual(rest, b"")

    def test_truncated_stream(self):
        data = text_like(random.Random(7), 3000)
        first, second = self.compress(data[:1000], 0), self.compress(data[1000:], 1)
        stream = first + second
        # (the stream, what comes out of it before the failure)
        cases = [(stream[:n], b"") for n in (1, 4, 5, 6, len(first) - 1)]
        cases += [(stream[:len(first) + n], data[:1000])
                  for n in (1, 2, 3, 4, 5, 6, len(second) - 1)]
        # A whole frame, then a header fragment of zeros: a length made whole
        # with a byte that was never read would ask for no payload or a long one.
        cases += [(first + bytes(n), data[:1000]) for n in (1, 2, 3, 4)]
        for (cut, before), threads in itertools.product(cases, THREADS):
            with self.subTest(size=len(cut), ends=cut[-4:].hex(), threads=threads):
                self.write("in", cut)
                status, _, err = run(["-d", *threads, self.path("in"), self.path("out")])
                self.assertEqual((status, err), (1, "Truncated input\n"))
                self.assertEqual(self.read("out"), before)

    def test_damaged_payload(self):
        states = 16  # four u32 states end the abracadabra blocks: their streams are empty
        damages = {
            "states zeroed": lambda p: p[:-states] + bytes(states),
            "states all ones": lambda p: p[:-states] + b"\xff" * states,
            "states at their initial value": lambda p: p[:-states] + bytes.fromhex("00008000") * 4,
            "one byte more recorded": lambda p: (12).to_bytes(4, "little") + p[4:],
            "2^31 bytes recorded": lambda p: (1 << 31).to_bytes(4, "little") + p[4:],
            "last state byte missing": lambda p: p[:-1],
            "only raw_length": lambda p: p[:4],
            "empty payload": lambda p: b"",
        }
        for order in (0, 1):
            payload = self.compress(ABRACADABRA, order)[HEADER_SIZE:]
            for name, damage in damages.items():
                with self.subTest(order=order, damage=name):
                    result, rest, offset = self.decode_after_a_good_frame(
                        frame(order, damage(payload)))
                    self.assertFailed(result, f"frame 2 at byte {offset}: cannot decompress")
                    self.assertEqual(rest, b"")


    def test_a_fault_in_the_middle_keeps_the_frames_before_it_only(self):
        # Eight blocks, the fault in the fifth frame: decoding on more
        # threads than that reads past it before the fault is met.
        data = chained_letters(random.Random(9), 8 * BLOCK_SIZE)
        stream = self.compress(data, 1)
        frames = split_frames(stream)
        at = sum(HEADER_SIZE + len(p) for _, p in frames[:4])  # where frame 5 starts
        fifth = frames[4][1]
        after = stream[at + HEADER_SIZE + len(fifth):]
        # (what is wrong with frame 5, the stream, standard error)
        cases = [
            ("payload one byte short", stream[:at] + frame(1, fifth[:-1]) + after,
             f"quarvel: frame 5 at byte {at}: cannot decompress the order-1 block: "
             "damaged data\n"),
            ("payload longer than a block's",
             stream[:at] + bytes([1]) + (LARGEST_PAYLOAD + 1).to_bytes(4, "little") + fifth + after,
             f"quarvel: frame 5 at byte {at}: payload of {LARGEST_PAYLOAD + 1} bytes is longer "
             f"than the largest block ({LARGEST_PAYLOAD} bytes); the stream is damaged\n"),
            ("stream cut in the payload", stream[:at + HEADER_SIZE + 1000], "Truncated input\n"),
            ("stream cut in the header", stream[:at + 3], "Truncated input\n"),
        ]
        for (name, damaged, message), threads in itertools.product(
                cases, ([], ["-T", "4"], ["-T", "0"])):
            with self.subTest(fault=name, threads=threads):
                self.write("in", damaged)
                status, _, err = run(["-d", *threads, self.path("in"), self.path("out")])
                self.assertEqual((status, err), (1, message))
                self.assertTrue(self.read("out") == data[:4 * BLOCK_SIZE],
                                "the output is not exactly the four blocks before the fault")


class ByteCounter(ToolTest):
    def test_both_directions_count_the_uncompressed_bytes(self):
        # Compressible data, so that counting compressed bytes would be far off.
        data = b"".join(bytes([i % 7]) * 50 for i in range(60000))
        self.write("plain", data)
        for args in (["-o", "1", "plain", "packed"], ["-d", "packed", "unpacked"],
                     ["-o", "1", "-T", "4", "plain", "packed"],
                     ["-d", "-T", "4", "packed", "unpacked"]):
            with self.subTest(args=args):
                status, _, err = run(args, cwd=self.dir)
                self.assertEqual(status, 0, err)
                micros, rate = self.assertReport(err)
                if micros <= 0:
                    self.skipTest("the clock did not advance")
                # The rate is printed to 0.1, so rate * micros is the count to 0.05 * micros.
                self.assertLessEqual(abs(rate * micros - len(data)), 0.05 * micros + 1)
        self.assertEqual(self.read("unpacked"), data)


class RoundTrip(ToolTest):
    def round_trip(self, data, order, paths):
        if paths:
            self.write("in", data)
            for args in (["-o", str(order), "in", "packed"], ["-d", "packed", "out"]):
                status, _, err = run(args, cwd=self.dir)
                self.assertEqual(status, 0, err)
                self.assertReport(err)
            stream, back = self.read("packed"), self.read("out")
        else:
            stream = self.compress(data, order)
            back = self.decompress(stream)
        self.assertFrames(stream, order, len(data))
        self.assertTrue(back == data, "the round trip changed the bytes")

    def test_generated_inputs(self):
        rng = random.Random(8)
        inputs = {f"{n} random bytes": rng.randbytes(n) for n in range(1, 10)}
        inputs.update({f"{n} text bytes": text_like(rng, n)
                       for n in (BLOCK_SIZE - 1, BLOCK_SIZE, BLOCK_SIZE + 1)})
        inputs["a random block"] = rng.randbytes(BLOCK_SIZE)
        inputs["one repeated byte"] = b"\xff" * (BLOCK_SIZE + 1000)
        inputs["all 256 values"] = bytes(range(256))
        inputs["several MB of mixed blocks"] = b"".join(
            (rng.randbytes(300000), text_like(rng, 1500000), bytes(400000),
             bytes(range(256)) * 2000, text_like(rng, 300001)))
        for name, data in inputs.items():
            for order in (0, 1):
                with self.subTest(input=name, order=order):
                    self.round_trip(data, order, paths=False)

    def test_tables_whose_most_frequent_value_is_starved(self):
        # Blocks where raising rare values to 1 leaves the most frequent
        # value nothing of its share: the whole block at order 0, or the
        # context after byte 0xFF at order 1.
        def spread(groups):
            values = []
            for count, times in groups:
                base = len(set(values))
                for v in range(base, base + count):
                    values += [v] * times
            random.Random(len(values)).shuffle(values)
            return values

        order0 = {
            "5416 bytes": bytes(spread([(129, 41), (127, 1)])),
            "100000 bytes": bytes(spread([(8, 1783), (48, 1782), (200, 1)])),
        }
        order1 = {
            f"{2 * len(v)} bytes": bytes(b for s in v for b in (0xFF, s))
            for v in (spread([(129, 41), (127, 1)]),
                      spread([(113, 47), (1, 46), (142, 1)]))
        }
        self.assertEqual(sorted(len(d) for d in order0.values()), [5416, 100000])
        self.assertEqual(sorted(len(d) for d in order1.values()), [10832, 10998])
        for order, inputs in ((0, order0), (1, order1)):
            for name, data in inputs.items():
                with self.subTest(input=name, order=order):
                    self.round_trip(data, order, paths=False)


class Threads(ToolTest):
    MODES = (["-o", "0"], ["-o", "1"], ["-a"])

    def test_any_thread_count_writes_the_bytes_of_one_thread(self):
        rng = random.Random(10)
        inputs = {"several blocks": b"".join((
            chained_letters(rng, 2 * BLOCK_SIZE), rng.randbytes(BLOCK_SIZE + 7),
            text_like(rng, 2 * BLOCK_SIZE), TIE))}
        self.same_on_any_thread_count(inputs)

    def same_on_any_thread_count(self, inputs):
        for name, data in inputs.items():
            self.write("in", data)
            for mode in self.MODES:
                with self.subTest(input=name, mode=mode):
                    status, _, err = run(mode + ["in", "one"], cwd=self.dir)
                    self.assertEqual(status, 0, err)
                    for threads in ("3", "0"):
                        status, _, err = run(mode + ["-T", threads, "in", "many"], cwd=self.dir)
                        self.assertEqual(status, 0, err)
                        self.assertReport(err)
                        self.assertTrue(self.read("many") == self.read("one"),
                                        f"-T {threads} wrote other bytes than one thread")
                    status, _, err = run(["-d", "-T", "4", "one", "back"], cwd=self.dir)
                    self.assertEqual(status, 0, err)
                    self.assertTrue(self.read("back") == data, "-T 4 decoded other bytes")

    def test_bad_thread_counts_are_refused_before_anything_is_opened(self):
        self.write("in", ABRACADABRA)
        for value in ("", "x", "-1", "+4", " 4", "4x", "1.5", "0x4", str(MAX_THREADS + 1),
                      "99999999999999999999"):
            for mode in ([], ["-d"]):
                with self.subTest(value=value, mode=mode):
                    status, out, err = run(mode + ["-T", value, "in", "out"], cwd=self.dir)
                    self.assertEqual((status, out), (1, b""))
                    self.assertEqual(err, f"quarvel: -T takes a number of threads from 0 to "
                                          f"{MAX_THREADS}, not '{value}'\n")
                    self.assertFalse(os.path.exists(self.path("out")), "the output was created")

    def test_best_order_keeps_the_smaller_block_of_each(self):
        rng = random.Random(11)
        # Order 1 codes the first block smaller, order 0 the second; the
        # third is as small at either order, and ties go to order 0.
        blocks = [chained_letters(rng, BLOCK_SIZE), rng.randbytes(BLOCK_SIZE), TIE]
        data = b"".join(blocks)
        stream = self.pack(data, ["-a"])
        frames = split_frames(stream)
        self.assertEqual([o for o, _ in frames], [1, 0, 0])
        for block, (order, payload) in zip(blocks, frames):
            self.assertEqual(payload, split_frames(self.compress(block, order))[0][1])
        self.assertEqual(len(split_frames(self.compress(TIE, 1))[0][1]), len(frames[2][1]))
        self.assertEqual(self.pack(data, ["-a", "-T", "4"]), stream)
        self.assertTrue(self.decompress(stream) == data)


def corpus_files():
    """{name: contents} of every file of the corpus directory."""
    files = {}
    for name in sorted(os.listdir(CORPUS)):
        with open(os.path.join(CORPUS, name), "rb") as f:
            files[name] = f.read()
    return files


class Corpus(RoundTrip, Threads):
    """The sample corpus: run alone when its directory is given, and only
    then (see the end of this file)."""

    def test_corpus_round_trips(self):
        for name, data in corpus_files().items():
            for order in (0, 1):
                with self.subTest(file=name, order=order):
                    self.round_trip(data, order, paths=True)

    def test_corpus_on_any_thread_count(self):
        self.same_on_any_thread_count(corpus_files())


class HelpAndVersion(ToolTest):
    def test_help_and_version_print_on_standard_output_and_do_nothing_else(self):
        usage_options = ["-o ORDER", "-a", "-d, --decompress", "-t, --test", "-T THREADS",
                         "-f, --force", "-q, --quiet", "-h, --help", "-V, --version"]
        for args in (["-h"], ["--help"], ["-h", "in", "out"], ["in", "out", "--help"],
                     ["-d", "-h", "-T", "4"], ["-V"], ["--version"], ["-V", "in", "out"],
                     ["--vers"]):
            with self.subTest(args=args):
                cwd = tempfile.mkdtemp(dir=self.dir)
                with open(os.path.join(cwd, "in"), "wb") as f:
                    f.write(ABRACADABRA)
                status, out, err = run(args, cwd=cwd)
                self.assertEqual((status, err), (0, ""))
                if "-h" in args or "--help" in args:
                    text = out.decode()
                    self.assertTrue(
                        text.startswith("Usage: quarvel [OPTION]... [INPUT [OUTPUT]]\n"), text)
                    for option in usage_options:
                        self.assertIn("  " + option + " ", text)
                    self.assertIn("Exit status:", text)
                else:
                    self.assertEqual(out.decode(), f"quarvel {header_version()}\n")
                self.assertEqual(os.listdir(cwd), ["in"], "the tool wrote a file")

    def test_every_option_of_the_usage_text_is_in_the_man_page_and_the_readme(self):
        usage = run(["-h"])[1].decode()
        options = re.findall(r"^  (-\w)(?:, (--[\w-]+))?", usage, re.M)
        self.assertGreaterEqual(len(options), 9, usage)
        top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
        with open(os.path.join(top, "docs", "quarvel.1")) as f:
            man = f.read()
        with open(os.path.join(top, "README.md")) as f:
            readme = f.read()
        # The man page's option headings: .TP, then the option in bold.
        headings = re.findall(r"^\.TP\n\.B[IR]? (.*)$", man, re.M)
        for short, long in options:
            with self.subTest(option=short):
                heading = [h for h in headings if h.split()[0].strip('"') == "\\" + short]
                self.assertTrue(heading, f"no man page entry for {short}")
                self.assertIn(f"`{short}", readme)
                if long:
                    self.assertIn(long.replace("-", "\\-"), heading[0])
                    self.assertIn(f"`{long}`", readme)

    def test_unknown_long_option_is_reported_and_ignored(self):
        status, out, err = run(["--bogus", "-o", "1"], ABRACADABRA)
        self.assertEqual(status, 0, err)
        diagnostic = f"{TOOL}: unrecognized option '--bogus'\n"
        self.assertTrue(err.startswith(diagnostic), err)
        self.assertReport(err[len(diagnostic):])
        self.assertEqual(out, self.compress(ABRACADABRA, 1))


class TestAndQuiet(ToolTest):
    def test_testing_decodes_writes_nothing_and_reports_as_decompressing(self):
        rng = random.Random(12)
        data = text_like(rng, 2 * BLOCK_SIZE + 100) + rng.randbytes(5000)
        stream = self.pack(data, ["-a"])
        self.write("in", stream)
        self.write("keep", b"left alone")
        # (arguments, standard input, warnings before the report line)
        cases = [
            (["-t", "in"], b"", ""),
            (["--test", "in"], b"", ""),
            (["-t"], stream, ""),
            (["-t", "-T", "4", "in"], b"", ""),
            (["-d", "-t", "in"], b"", ""),
            (["-t", "in", "keep"], b"", "quarvel: ignoring extra argument 'keep'\n"),
            (["-t", "in", "new", "keep"], b"",
             "quarvel: ignoring extra argument 'new'\nquarvel: ignoring extra argument 'keep'\n"),
        ]
        for args, stdin, warnings in cases:
            with self.subTest(args=args):
                status, out, err = run(args, stdin, cwd=self.dir)
                self.assertEqual((status, out), (0, b""), err)
                self.assertTrue(err.startswith(warnings), err)
                micros, rate = self.assertReport(err[len(warnings):])
                if micros > 1000:  # the uncompressed bytes, as -d counts them
                    self.assertLessEqual(abs(rate * micros - len(data)), 0.05 * micros + 1)
                self.assertEqual(sorted(os.listdir(self.dir)), ["in", "keep"])
                self.assertEqual(self.read("keep"), b"left alone")

    def test_testing_fails_as_decompressing_fails(self):
        stream = self.compress(text_like(random.Random(13), 3000), 1)
        too_long = bytes([0]) + (LARGEST_PAYLOAD + 1).to_bytes(4, "little")
        for name, broken in (("states zeroed", stream[:-16] + bytes(16)),
                             ("cut in the payload", stream[:-1]),
                             ("payload too long", stream + too_long)):
            for threads in THREADS:
                with self.subTest(fault=name, threads=threads):
                    self.write("in", broken)
                    status, _, err = run(["-d", *threads, self.path("in")])
                    self.assertEqual(status, 1, err)
                    self.assertNotIn("Took", err)
                    self.assertEqual(run(["-t", *threads, self.path("in")]), (1, b"", err))

    def test_quiet_runs_print_no_report_line_but_every_failure(self):
        stream = self.compress(ABRACADABRA, 0)
        self.write("in", stream)
        for args, stdin, out in ((["-q"], ABRACADABRA, stream),
                                 (["--quiet", "-o", "1"], ABRACADABRA,
                                  self.compress(ABRACADABRA, 1)),
                                 (["-q", "-T", "4"], ABRACADABRA, stream),
                                 (["-q", "-d"], stream, ABRACADABRA),
                                 (["-q", "-t"], stream, b""),
                                 (["-q"], b"", b"")):
            with self.subTest(args=args):
                self.assertEqual(run(args, stdin), (0, out, ""))
        missing = self.path("missing")
        for args, stdin, message in (
                (["-q", "-d"], stream[:-1], "Truncated input\n"),
                (["-q", "-d", "-T", "4"], stream[:-1], "Truncated input\n"),
                (["-q", missing], b"", f"{missing}: No such file or directory\n"),
                (["-q", "-T", "x"], b"",
                 f"quarvel: -T takes a number of threads from 0 to {MAX_THREADS}, not 'x'\n"),
                (["-q", self.path("in"), self.path("in")], b"",
                 f"quarvel: {self.path('in')}: input and output are the same file\n")):
            with self.subTest(args=args):
                self.assertEqual(run(args, stdin), (1, b"", message))


class ExtraArguments(ToolTest):
    def test_each_extra_argument_is_warned_of_and_left_alone(self):
        data = text_like(random.Random(14), 2000)
        stream = self.compress(data, 0)
        for mode, source, result in (([], data, stream), (["-d"], stream, data)):
            for extra in (["c.txt"], ["c.txt", "d.txt", "-"]):
                with self.subTest(mode=mode, extra=extra):
                    self.write("a.txt", source)
                    for name in extra:
                        self.write(name, b"untouched " + name.encode())
                    status, out, err = run(mode + ["a.txt", "b.txt", *extra], cwd=self.dir)
                    self.assertEqual((status, out), (0, b""), err)
                    warnings = "".join(f"quarvel: ignoring extra argument '{name}'\n"
                                       for name in extra)
                    self.assertTrue(err.startswith(warnings), err)
                    self.assertReport(err[len(warnings):])
                    self.assertEqual(self.read("b.txt"), result)
                    for name in extra:
                        self.assertEqual(self.read(name), b"untouched " + name.encode())


class MendedFaults(ToolTest):
    def test_an_input_that_is_no_stream_is_refused_before_the_output_is_opened(self):
        os.mkdir(self.path("adir"))
        for mode, threads in itertools.product(([], ["-d"], ["-t"]), THREADS):
            with self.subTest(mode=mode, threads=threads):
                self.write("victim", b"contents before")
                paths = [self.path("adir")] + ([] if mode == ["-t"] else [self.path("victim")])
                result = run(mode + threads + paths)
                self.assertEqual(result, (1, b"", f"quarvel: cannot read {self.path('adir')}: "
                                                  "Is a directory\n"))
                self.assertEqual(self.read("victim"), b"contents before")
        # Standard input that cannot be read: a directory, and a file open
        # for writing only.
        self.write("write-only", b"")
        for name, flags, reason in (("adir", os.O_RDONLY, "Is a directory"),
                                    ("write-only", os.O_WRONLY, "Bad file descriptor")):
            for mode in ([], ["-d"]):
                with self.subTest(stdin=name, mode=mode):
                    fd = os.open(self.path(name), flags)
                    try:
                        done = subprocess.run([*RUN_WITH, TOOL, *mode], stdin=fd, capture_output=True,
                                              env=ENV, timeout=60)
                    finally:
                        os.close(fd)
                    self.assertEqual((done.returncode, done.stdout, done.stderr.decode()),
                                     (1, b"", f"quarvel: cannot read standard input: {reason}\n"))

    def test_a_closed_standard_stream_is_named(self):
        self.write("in", ABRACADABRA)
        self.write("packed", self.compress(ABRACADABRA, 0))
        no_output = "quarvel: no output stream: standard output is closed\n"
        no_input = "quarvel: no input stream: standard input is closed\n"
        # (descriptor closed, arguments, status, standard error or None for
        #  the report line)
        cases = [
            (1, [], 1, no_output), (1, ["in"], 1, no_output), (1, ["-d", "packed"], 1, no_output),
            (1, ["-T", "4", "in"], 1, no_output), (0, [], 1, no_input), (0, ["-d"], 1, no_input),
            (0, ["-t"], 1, no_input),
            (1, ["-t", "packed"], 0, None), (1, ["in", "out"], 0, None),
            (0, ["in", "out"], 0, None),
        ]
        for fd, args, status, message in cases:
            with self.subTest(closed=fd, args=args):
                done = subprocess.run([*RUN_WITH, TOOL, *args], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                      cwd=self.dir, env=ENV, timeout=60,
                                      preexec_fn=lambda: os.close(fd))
                err = done.stderr.decode()
                self.assertEqual(done.returncode, status, err)
                if message is None:
                    self.assertReport(err)
                else:
                    self.assertEqual(err, message)
                if "out" in args:
                    self.assertEqual(self.read("out"), self.read("packed"))
                    os.remove(self.path("out"))
        self.assertEqual(self.read("in"), ABRACADABRA)

    def test_one_end_of_file_ends_input_from_a_terminal(self):
        # A line, then one Ctrl-D at the start of the next: the end of the
        # input. The run must end without a second one.
        for threads in THREADS:
            with self.subTest(threads=threads):
                try:
                    status, out, err, _ = run_on_terminal(
                        ["-o", "1", *threads], ["stdin"],
                        feed=[(0.2, b"hello\n"), (0.2, b"\x04")], timeout=10)
                except subprocess.TimeoutExpired:
                    self.fail("one end-of-file did not end the input")
                self.assertEqual(status, 0, err)
                self.assertReport(err)
                self.assertEqual(out, self.compress(b"hello\n", 1))


NOT_WRITTEN = "quarvel: compressed data not written to a terminal; use -f to force\n"
NOT_READ = "quarvel: compressed data not read from a terminal; use -f to force\n"


class Terminal(ToolTest):
    def test_compressed_data_goes_to_and_comes_from_a_terminal_only_with_force(self):
        stream = self.compress(ABRACADABRA, 0)
        self.write("in", ABRACADABRA)
        self.write("packed", stream)
        # (arguments, streams on the terminal, bytes typed or piped in,
        #  status, standard error or None for the report line, standard
        #  output, what reaches the terminal)
        cases = [
            ([], ["stdout"], ABRACADABRA, 1, NOT_WRITTEN, b"", b""),
            (["-o", "1", "-T", "4"], ["stdout"], ABRACADABRA, 1, NOT_WRITTEN, b"", b""),
            (["-a", "in"], ["stdout"], b"", 1, NOT_WRITTEN, b"", b""),
            (["in", "{tty}"], [], b"", 1, NOT_WRITTEN, b"", b""),
            (["-d"], ["stdin"], stream, 1, NOT_READ, b"", b""),
            (["-d", "-T", "4"], ["stdin"], stream, 1, NOT_READ, b"", b""),
            (["-t"], ["stdin"], stream, 1, NOT_READ, b"", b""),
            (["-d", "{tty}", "out"], [], b"", 1, NOT_READ, b"", b""),
            # -f lets them through.
            (["-f"], ["stdout"], ABRACADABRA, 0, None, b"", stream),
            (["--force", "-T", "4", "in"], ["stdout"], b"", 0, None, b"", stream),
            (["-f", "in", "{tty}"], [], b"", 0, None, b"", stream),
            (["-d", "-f"], ["stdin"], stream, 0, None, ABRACADABRA, b""),
            (["-d", "-f", "-T", "4"], ["stdin"], stream, 0, None, ABRACADABRA, b""),
            (["-t", "-f"], ["stdin"], stream, 0, None, b"", b""),
            # Plain data may always go to a terminal; testing writes nothing.
            (["-d", "packed"], ["stdout"], b"", 0, None, b"", ABRACADABRA),
            (["-d", "-T", "4"], ["stdout"], stream, 0, None, b"", ABRACADABRA),
            (["-t", "packed"], ["stdout"], b"", 0, None, b"", b""),
        ]
        for args, on_terminal, given, status, message, out, terminal in cases:
            with self.subTest(args=args, on_terminal=on_terminal):
                feed = [(0, given)] if given else []
                result = run_on_terminal(args, on_terminal, feed=feed, cwd=self.dir,
                                         raw_input="stdin" in on_terminal)
                self.assertEqual(result[0], status, result[2])
                if message is None:
                    self.assertReport(result[2])
                else:
                    self.assertEqual(result[2], message)
                self.assertEqual(result[1], out)
                self.assertEqual(result[3], terminal)
                self.assertFalse(os.path.exists(self.path("out")), "the output was opened")


# One redraw of the progress line: bytes of input done, the share of the
# input when its size is known, the rate; blanks over a longer line before.
PROGRESS = r"\rquarvel: \d+\.\d MB(?: of \d+\.\d MB \((?:\d|[1-9]\d|100) %\))?, \d+\.\d MB/s *"


class Progress(ToolTest):
    def assertProgressThen(self, terminal, last, seconds, share):
        """terminal holds redraws of the progress line, no more than ten a
        second of the run, then blanks over it and last; returns the lines."""
        text = terminal.decode("latin-1")
        m = re.fullmatch(f"((?:{PROGRESS})+)\\r( *)\\r(.*)", text, re.S)
        self.assertIsNotNone(m, f"not progress lines, then the last message: {text!r}")
        lines = re.findall(PROGRESS, m.group(1))
        self.assertEqual(len(m.group(2)), max(len(line) - 1 for line in lines),
                         "the erasing blanks cover the longest line")
        self.assertLessEqual(len(lines), 10 * seconds + 1, "more than ten redraws a second")
        self.assertEqual(all(" %)" in line for line in lines), share, lines)
        self.assertEqual(m.group(3), last) if isinstance(last, str) else self.assertReport(m.group(3))
        return lines

    def slow_decode(self, stream, args, on_terminal=("stderr",)):
        """Decodes stream from a file into a pipe read 64 KiB every 0.05 s."""
        self.write("in", stream)
        began = time.monotonic()
        result = run_on_terminal(["-d", *args, self.path("in")], on_terminal, drain=0.05)
        return result, time.monotonic() - began

    def test_long_runs_show_a_progress_line_on_a_terminal_only(self):
        rng = random.Random(15)
        data = text_like(rng, 8 * BLOCK_SIZE)
        stream = self.compress(data, 0)
        for threads in THREADS:
            with self.subTest(direction="compress from a pipe", threads=threads):
                # A block every 0.25 s; the input's size is not known.
                feed = [(0.25, data[at:at + BLOCK_SIZE])
                        for at in range(0, 6 * BLOCK_SIZE, BLOCK_SIZE)]
                began = time.monotonic()
                status, out, _, terminal = run_on_terminal(threads, ["stderr"], feed=feed)
                self.assertEqual(status, 0, terminal)
                self.assertProgressThen(terminal, None, time.monotonic() - began, share=False)
                self.assertEqual(out, self.compress(data[:6 * BLOCK_SIZE], 0))
            with self.subTest(direction="decompress a file", threads=threads):
                (status, out, _, terminal), seconds = self.slow_decode(stream, threads)
                self.assertEqual(status, 0, terminal)
                lines = self.assertProgressThen(terminal, None, seconds, share=True)
                self.assertIn(f" of {len(stream) / 1e6:.1f} MB (", lines[-1])
                self.assertTrue(out == data, "the bytes decoded under the progress line differ")
        with self.subTest(direction="decompress, quiet"):
            (status, out, _, terminal), _ = self.slow_decode(stream, ["-q"])
            self.assertEqual((status, terminal), (0, b""))
            self.assertTrue(out == data)
        with self.subTest(direction="decompress, standard error a pipe"):
            (status, out, err, terminal), _ = self.slow_decode(stream, [], on_terminal=())
            self.assertEqual((status, terminal), (0, b""))
            self.assertReport(err)

    def test_no_line_while_the_input_is_typed_on_the_terminal(self):
        # Over a second of typing, more than a block: the line would come
        # after the first block.
        lines = [b"%04d " % i + b"x" * 994 + b"\n" for i in range(300)]
        feed = [(0.005, line) for line in lines] + [(0.2, b"\x04")]
        status, out, _, terminal = run_on_terminal([], ["stdin", "stderr"], feed=feed)
        self.assertEqual(status, 0, terminal)
        self.assertReport(terminal.decode("latin-1"))
        self.assertEqual(out, self.compress(b"".join(lines), 0))

    def test_a_failure_is_printed_after_the_line_is_erased(self):
        rng = random.Random(16)
        stream = self.compress(text_like(rng, 8 * BLOCK_SIZE), 1)
        frames = split_frames(stream)
        at = len(stream) - HEADER_SIZE - len(frames[-1][1])  # where the last frame starts
        # Each message once on each loop (two runs of 1.6 s each).
        cases = [(stream[:-1], "Truncated input\n", []),
                 (stream[:-16] + bytes(16),
                  f"quarvel: frame 8 at byte {at}: cannot decompress the order-1 block: "
                  "damaged data\n", ["-T", "4"])]
        for damaged, message, threads in cases:
            with self.subTest(message=message, threads=threads):
                (status, _, _, terminal), seconds = self.slow_decode(damaged, threads)
                self.assertEqual(status, 1, terminal)
                self.assertProgressThen(terminal, message, seconds, share=True)


class List(ToolTest):
    TOTALS_HEAD = ("  frames  order 0  order 1    compressed  uncompressed    ratio  name\n")
    FRAMES_HEAD = ("   frame         offset  order    compressed  uncompressed    ratio\n")

    @staticmethod
    def ratio(raw, packed):
        return "%8.3f" % (raw / packed) if packed else "%8s" % "-"

    def expected_listing(self, stream, name, per_frame):
        """The listing of stream as -l prints it, from the frames' own bytes."""
        frames = split_frames(stream)
        text, at = "", 0
        if per_frame:
            text += self.FRAMES_HEAD
            for i, (order, payload) in enumerate(frames, 1):
                size, raw = HEADER_SIZE + len(payload), int.from_bytes(payload[:4], "little")
                text += "%8d %14d %6d %13d %13d %s\n" % (i, at, order, size, raw, self.ratio(raw, size))
                at += size
            text += "\n"
        raw = sum(int.from_bytes(p[:4], "little") for _, p in frames)
        orders = [sum(1 for o, _ in frames if (o != 0) == k) for k in (0, 1)]
        return text + self.TOTALS_HEAD + "%8d %8d %8d %13d %13d %s  %s\n" % (
            len(frames), orders[0], orders[1], len(stream), raw, self.ratio(raw, len(stream)), name)

    def test_list_reads_the_headers_alone(self):
        rng = random.Random(22)
        data = b"".join((chained_letters(rng, BLOCK_SIZE), rng.randbytes(BLOCK_SIZE), TIE))
        mixed = self.pack(data, ["-a"])
        self.assertEqual([o for o, _ in split_frames(mixed)], [1, 0, 0])
        # A damaged payload inside well-formed headers: listed, as the
        # blocks are not decoded (-t finds it).
        first = split_frames(mixed)[0][1]
        inner = frame(1, first[:4] + bytes(len(first) - 4)) + mixed[HEADER_SIZE + len(first):]
        for (name, stream), where, args in itertools.product(
                (("mixed", mixed), ("empty", b""), ("damaged payload", inner)),
                ("file", "stdin"), (["-l"], ["--list"], ["-l", "-v"], ["-v", "--list", "-T", "4"])):
            with self.subTest(stream=name, where=where, args=args):
                path = self.write("in", stream)
                status, out, err = run(args + ([path] if where == "file" else []),
                                       stream if where == "stdin" else b"")
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(out.decode(), self.expected_listing(
                    stream, path if where == "file" else "standard input", "-v" in args))

    def test_list_refuses_the_headers_that_decompressing_refuses(self):
        stream = self.compress(text_like(random.Random(23), 2 * BLOCK_SIZE), 0)
        second = len(stream) - HEADER_SIZE - len(split_frames(stream)[1][1])
        too_long = stream[:second] + bytes([0]) + (LARGEST_PAYLOAD + 1).to_bytes(4, "little")
        cases = [("a payload too long", too_long, []),
                 ("cut in a header", stream[:second + 2], []),
                 ("cut in a payload", stream[:-1], []),
                 ("a block above -M", stream, ["-M", "1000"]),
                 ("no stream at all", b"hello, world\n" * 40, [])]
        for (name, damaged, options), where in itertools.product(cases, ("file", "stdin")):
            with self.subTest(fault=name, where=where):
                path = self.write("in", damaged)
                given = damaged if where == "stdin" else b""
                paths = [path] if where == "file" else []
                want = run(["-d", *options, *paths], given)
                self.assertEqual(want[0], 1, want)
                self.assertEqual(run(["-l", *options, *paths], given), (1, b"", want[2]))


class Explanations(ToolTest):
    """What the tool adds to a bare fault or a bare report so that a user can
    tell what happened."""

    def test_a_first_frame_already_wrong_says_the_input_is_no_stream(self):
        text = b"hello, world\n" * 40
        # A plausible header and block length, then bytes no table starts with.
        garbage = bytes([0]) + (40).to_bytes(4, "little") + (20).to_bytes(4, "little") + \
            bytes(range(200, 236))
        good = self.compress(text, 0)
        hint = "does not look like a quarvel stream\n"
        # (input, where it comes from, the first line of standard error,
        #  hinted, what -d writes before the fault)
        cases = [
            (text, "file", "quarvel: frame 1 at byte 0: payload of 1869376613 bytes", True, b""),
            (text, "stdin", "quarvel: frame 1 at byte 0: payload of 1869376613 bytes", True, b""),
            (garbage, "file", "quarvel: frame 1 at byte 0: cannot decompress the order-0 block",
             True, b""),
            # Damage after a good frame: a stream that was damaged, no hint.
            (good + text, "file", f"quarvel: frame 2 at byte {len(good)}: payload of", False, text),
            # A stream cut short is still a stream.
            (good[:-1], "file", "Truncated input", False, b""),
        ]
        for (data, where, first, hinted, before), mode, threads in itertools.product(
                cases, (["-d"], ["-t"]), THREADS):
            with self.subTest(data=data[:12], where=where, mode=mode, threads=threads):
                path = self.write("in", data)
                args = mode + threads + ([path] if where == "file" else [])
                status, out, err = run(args, data if where == "stdin" else b"")
                self.assertEqual((status, out), (1, before if mode == ["-d"] else b""), err)
                lines = err.splitlines(keepends=True)
                self.assertTrue(lines[0].startswith(first), err)
                name = path if where == "file" else "standard input"
                if hinted:
                    self.assertEqual(lines[1:], [f"quarvel: {name} {hint}"])
                else:
                    self.assertEqual(len(lines), 1, err)

    def test_verbose_adds_the_sizes_and_the_ratio_after_the_report_line(self):
        rng = random.Random(17)
        data = text_like(rng, BLOCK_SIZE + 3000)
        stream = self.compress(data, 1)
        self.write("plain", data)
        self.write("packed", stream)
        sizes = (f"quarvel: {len(data)} bytes uncompressed, {len(stream)} compressed "
                 f"({100 * len(stream) / len(data):.2f} %), ratio {len(data) / len(stream):.3f}\n")
        # (arguments, standard input, the line after the report line, or None for no line)
        cases = [
            (["-v", "-o", "1", "plain", "out"], b"", sizes),
            (["--verbose", "-o", "1", "-T", "4"], data, sizes),
            (["-v", "-d", "packed", "out"], b"", sizes),
            (["-d", "-T", "4", "--verbose"], stream, sizes),
            (["-t", "-v", "packed"], b"", sizes),
            (["-v"], b"", "quarvel: 0 bytes uncompressed, 0 compressed\n"),
            (["-v", "-q", "plain", "out"], b"", None),
        ]
        for args, stdin, line in cases:
            with self.subTest(args=args):
                status, _, err = run(args, stdin, cwd=self.dir)
                self.assertEqual(status, 0, err)
                if line is None:
                    self.assertEqual(err, "")
                    continue
                report, _, rest = err.partition("\n")
                self.assertReport(report + "\n")
                self.assertEqual(rest, line)


# What the tool says a stop signal is, in the C locale.
SIGNAL_NAMES = {signal.SIGINT: "Interrupt", signal.SIGTERM: "Terminated", signal.SIGHUP: "Hangup"}


class StopSignals(ToolTest):
    """What the cases of a stop signal share."""

    def setUp(self):
        super().setUp()
        # Seen with qemu-i386 7.2: once a guest thread has run a signal
        # handler, joining the coding threads fails with EDEADLK and the
        # tool aborts; the same i686 build run natively (through its own
        # loader), and the aarch64 and s390x builds under qemu, pass.
        if RUN_WITH and os.path.basename(RUN_WITH[0]).startswith("qemu-i386"):
            self.skipTest("qemu-i386 cannot join threads that ran a signal handler")

    def wait_for(self, condition, what):
        deadline = time.monotonic() + 30
        while not condition():
            if time.monotonic() > deadline:
                self.fail(f"waited in vain for {what}")
            time.sleep(0.01)


class Stopped(StopSignals):
    """A stop signal in the middle of a run ends the tool by that signal; an
    output the tool created is removed, any other keeps what was written."""

    def stop(self, tool, sig):
        """Sends sig; returns (status, standard error) once the tool ended."""
        tool.send_signal(sig)
        try:
            _, err = tool.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            tool.kill()
            tool.communicate()
            self.fail("the tool did not end on the signal")
        return tool.returncode, err.decode("latin-1")

    def test_a_stop_signal_removes_only_an_output_the_tool_created(self):
        rng = random.Random(18)
        data = text_like(rng, 2 * BLOCK_SIZE + 10)
        stream = self.compress(data, 1)
        out = self.path("out")
        # The input, a pipe, carries two blocks' worth and then stays open:
        # the tool waits for more when the signal comes.
        for (mode, given), threads, sig, existed in itertools.product(
                ((["-o", "1"], data), (["-d"], stream)), THREADS, SIGNAL_NAMES, (False, True)):
            with self.subTest(mode=mode, threads=threads, signal=SIGNAL_NAMES[sig], existed=existed):
                if existed:
                    self.write("out", b"old")
                elif os.path.exists(out):
                    os.remove(out)
                read_end, write_end = os.pipe()
                tool = subprocess.Popen([*RUN_WITH, TOOL, *mode, *threads, "/dev/stdin", out],
                                        stdin=read_end, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, env=ENV)
                os.close(read_end)
                try:
                    os.write(write_end, given)
                    # Opened (created, or emptied): the signals are caught by then.
                    self.wait_for(lambda: os.path.exists(out) and os.path.getsize(out) != 3,
                                  "the output to be opened")
                    status, err = self.stop(tool, sig)
                finally:
                    os.close(write_end)
                self.assertEqual(status, -sig, err)
                if existed:
                    self.assertEqual(err, f"quarvel: {SIGNAL_NAMES[sig]}: {out} keeps what was "
                                          "written before\n")
                    self.assertTrue(os.path.exists(out))
                else:
                    self.assertEqual(err, f"quarvel: {SIGNAL_NAMES[sig]}: removed {out}\n")
                    self.assertFalse(os.path.exists(out), "the output the tool created is left")

    def test_a_stop_signal_ends_a_wait_on_a_terminal_or_a_full_pipe(self):
        rng = random.Random(19)
        stream = self.compress(rng.randbytes(8 * BLOCK_SIZE), 0)
        packed = self.write("packed", stream)
        out = self.path("out")
        # (arguments, the input on a terminal that types nothing, the
        #  output a pipe nobody reads, what is said of the output)
        cases = [
            (["-o", "1", "-", out], True, False, f"removed {out}"),
            (["-d", "-f", "-", out], True, False, f"removed {out}"),
            (["-d", "-f", "-T", "4", "-", out], True, False, f"removed {out}"),
            (["-d", packed], False, True, "standard output keeps what was written before"),
            (["-d", "-T", "4", packed], False, True, "standard output keeps what was written before"),
        ]
        for args, terminal_in, stalled_out, said in cases:
            with self.subTest(args=args):
                if os.path.exists(out):
                    os.remove(out)
                master, slave = pty.openpty()
                args = ["/dev/stdin" if a == "-" else a for a in args]
                tool = subprocess.Popen([*RUN_WITH, TOOL, *args],
                                        stdin=slave if terminal_in else subprocess.DEVNULL,
                                        stdout=subprocess.PIPE if stalled_out else subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, env=ENV)
                try:
                    if stalled_out:  # a first byte: the tool is writing, and stalls there
                        self.assertEqual(len(tool.stdout.read(1)), 1)
                    else:
                        self.wait_for(lambda: os.path.exists(out), "the output to be created")
                    status, err = self.stop(tool, signal.SIGINT)
                finally:
                    os.close(slave)
                    os.close(master)
                self.assertEqual((status, err), (-signal.SIGINT, f"quarvel: Interrupt: {said}\n"))
                self.assertFalse(os.path.exists(out))

    def test_ctrl_c_typed_on_the_terminal_removes_the_output(self):
        # The tool in a session of its own whose controlling terminal is a
        # pseudo-terminal: Ctrl-C typed there is the terminal's SIGINT to it.
        out = self.path("out")
        for mode, threads in itertools.product((["-o", "1"], ["-a"]), THREADS):
            with self.subTest(mode=mode, threads=threads):
                master, slave = pty.openpty()

                def own_terminal():
                    os.setsid()
                    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

                tool = subprocess.Popen([*RUN_WITH, TOOL, *mode, *threads, "/dev/stdin", out],
                                        stdin=slave, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, env=ENV, preexec_fn=own_terminal)
                try:
                    os.write(master, b"typed, then interrupted\n")
                    self.wait_for(lambda: os.path.exists(out), "the output to be created")
                    os.write(master, b"\x03")
                    _, err = tool.communicate(timeout=20)
                finally:
                    if tool.poll() is None:
                        tool.kill()
                        tool.wait()
                    os.close(slave)
                    os.close(master)
                self.assertEqual((tool.returncode, err.decode("latin-1")),
                                 (-signal.SIGINT, f"quarvel: Interrupt: removed {out}\n"))
                self.assertFalse(os.path.exists(out))


# A library for LD_PRELOAD: a read of the file QUARVEL_TEST_STALL_FILE (by
# its device and inode: /dev/stdin names whatever standard input is) that
# would reach byte QUARVEL_TEST_STALL_AFTER never returns, signals or not; it
# first creates QUARVEL_TEST_STALL_MARK, so that a test knows the tool is
# stuck there. A source that blocks for ever, inside the pipeline.
STALL_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static int is_target(int fd) {
    struct stat st, target;
    if (stat(getenv("QUARVEL_TEST_STALL_FILE"), &target) != 0) abort();
    return fstat(fd, &st) == 0 && st.st_ino == target.st_ino && st.st_dev == target.st_dev;
}

static void stall(void) {
    close(open(getenv("QUARVEL_TEST_STALL_MARK"), O_WRONLY | O_CREAT, 0644));
    for (;;) pause();
}

static long long done = 0;  /* bytes read() has given of the file */

ssize_t read(int fd, void *buffer, size_t capacity) {
    static ssize_t (*real)(int, void *, size_t);
    if (!real) real = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    if (!is_target(fd)) return real(fd, buffer, capacity);
    const long long after = atoll(getenv("QUARVEL_TEST_STALL_AFTER"));
    if (done >= after) stall();
    if ((long long)capacity > after - done) capacity = (size_t)(after - done);
    const ssize_t got = real(fd, buffer, capacity);
    if (got > 0) done += got;
    return got;
}

static ssize_t read_at(ssize_t (*real)(int, void *, size_t, off_t), int fd, void *buffer,
                       size_t capacity, off_t offset) {
    if (is_target(fd) && (long long)offset + (long long)capacity > atoll(getenv("QUARVEL_TEST_STALL_AFTER")))
        stall();
    return real(fd, buffer, capacity, offset);
}

ssize_t pread(int fd, void *buffer, size_t capacity, off_t offset) {
    static ssize_t (*real)(int, void *, size_t, off_t);
    if (!real) real = (ssize_t (*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread");
    return read_at(real, fd, buffer, capacity, offset);
}

ssize_t pread64(int fd, void *buffer, size_t capacity, off_t offset) {
    static ssize_t (*real)(int, void *, size_t, off_t);
    if (!real) real = (ssize_t (*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
    return read_at(real, fd, buffer, capacity, offset);
}
"""

# What a stop signal may take to end the tool: the second it is given, with
# slack for a loaded machine.
STOP_SECONDS = 1.5


class StoppedWhileStuck(StopSignals):
    """A stop signal ends the tool within a second even where no wait of the
    run can notice it: an input that never gives a byte, and a read that
    never returns."""

    def stop_stuck(self, args, stuck, sig, env=ENV, stdin=subprocess.DEVNULL):
        """Starts the tool, waits until stuck() says it is stuck, sends sig;
        returns (status, standard error, seconds from the signal to the end)."""
        tool = subprocess.Popen([*RUN_WITH, TOOL, *args], stdin=stdin, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=env)
        try:
            self.wait_for(lambda: stuck() or tool.poll() is not None, "the tool to be stuck")
            self.assertIsNone(tool.poll(), "the tool ended before it was stuck")
            time.sleep(0.05)  # well inside the wait
            sent = time.monotonic()
            tool.send_signal(sig)
            try:
                tool.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.fail(f"the tool did not end on {SIGNAL_NAMES[sig]}")
            took = time.monotonic() - sent
            return tool.returncode, tool.stderr.read().decode("latin-1"), took
        finally:
            if tool.poll() is None:
                tool.kill()
                tool.wait()
            tool.stderr.close()

    def assertStopped(self, result, sig, said):
        status, err, took = result
        self.assertEqual((status, err), (-sig, f"quarvel: {SIGNAL_NAMES[sig]}: {said}\n"))
        self.assertLess(took, STOP_SECONDS, f"{SIGNAL_NAMES[sig]} took {took:.2f} s to end the tool")

    def test_a_stop_signal_ends_a_tool_whose_input_never_comes(self):
        # A FIFO whose writer holds it open and never writes.
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        out = self.path("out")
        for mode, threads, sig in itertools.product((["-o", "1"], ["-d"]), THREADS, SIGNAL_NAMES):
            with self.subTest(mode=mode, threads=threads, signal=SIGNAL_NAMES[sig]):
                if os.path.exists(out):
                    os.remove(out)
                writer = os.open(fifo, os.O_RDWR)  # a writer, so the tool's open returns
                try:
                    result = self.stop_stuck([*mode, *threads, fifo, out],
                                             lambda: os.path.exists(out), sig)
                finally:
                    os.close(writer)
                self.assertStopped(result, sig, f"removed {out}")
                self.assertFalse(os.path.exists(out), "the output the tool created is left")
        # With no writer at all the tool waits in opening it, before any
        # output is opened: the stop is all there is to say.
        for sig in SIGNAL_NAMES:
            with self.subTest(opening=fifo, signal=SIGNAL_NAMES[sig]):
                started = time.monotonic()
                status, err, took = self.stop_stuck([fifo, out], lambda: time.monotonic() > started + 0.3,
                                                    sig)
                self.assertEqual((status, err), (-sig, f"quarvel: {SIGNAL_NAMES[sig]}\n"))
                self.assertLess(took, STOP_SECONDS)
                self.assertFalse(os.path.exists(out))

    def test_a_stop_signal_ignored_by_whoever_started_the_tool_stays_ignored(self):
        # As under nohup: the ignored signal changes nothing, another stop
        # signal still ends the tool as ever.
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        out = self.path("out")
        for ignored in SIGNAL_NAMES:
            with self.subTest(ignored=SIGNAL_NAMES[ignored]):
                if os.path.exists(out):
                    os.remove(out)
                writer = os.open(fifo, os.O_RDWR)
                tool = subprocess.Popen([*RUN_WITH, TOOL, fifo, out], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=ENV,
                                        preexec_fn=lambda: signal.signal(ignored, signal.SIG_IGN))
                try:
                    self.wait_for(lambda: os.path.exists(out) or tool.poll() is not None, "the tool to start")
                    tool.send_signal(ignored)
                    time.sleep(STOP_SECONDS)
                    self.assertIsNone(tool.poll(), f"an ignored {SIGNAL_NAMES[ignored]} ended the tool")
                    other = next(s for s in SIGNAL_NAMES if s != ignored)
                    tool.send_signal(other)
                    tool.wait(timeout=5)
                    self.assertEqual(tool.returncode, -other)
                    self.assertEqual(tool.stderr.read().decode("latin-1"),
                                     f"quarvel: {SIGNAL_NAMES[other]}: removed {out}\n")
                finally:
                    os.close(writer)
                    if tool.poll() is None:
                        tool.kill()
                        tool.wait()
                    tool.stderr.close()

    def test_a_stop_signal_ends_a_tool_whose_read_never_returns(self):
        rng = random.Random(25)
        data = text_like(rng, 6 * BLOCK_SIZE)
        stream = self.compress(data, 1)
        mark, out = self.path("stuck"), self.path("out")
        shim = build_shim(self, "stall", STALL_SHIM)
        # (mode, the input, the byte its read stalls at): a file, read at
        # offsets, by a worker with -T 4; standard input, a pipe, read in
        # order by the reading thread.
        cases = [(["-o", "1"], data, 2 * BLOCK_SIZE), (["-d"], stream, len(stream) // 2)]
        for (mode, given, after), threads, on_pipe, sig in itertools.product(
                cases, THREADS, (False, True), SIGNAL_NAMES):
            with self.subTest(mode=mode, threads=threads, pipe=on_pipe, signal=SIGNAL_NAMES[sig]):
                for path in (mark, out):
                    if os.path.exists(path):
                        os.remove(path)
                path = self.write("in", given)
                env = dict(ENV, LD_PRELOAD=shim, QUARVEL_TEST_STALL_MARK=mark,
                           QUARVEL_TEST_STALL_FILE="/dev/stdin" if on_pipe else path,
                           QUARVEL_TEST_STALL_AFTER=str(after),
                           ASAN_OPTIONS="verify_asan_link_order=0")
                if on_pipe:
                    read_end, write_end = os.pipe()
                    feeder = threading.Thread(target=self.feed, args=(write_end, given))
                    feeder.start()
                    try:
                        result = self.stop_stuck([*mode, *threads, "/dev/stdin", out], lambda: os.path.exists(mark),
                                                 sig, env=env, stdin=read_end)
                    finally:
                        os.close(read_end)
                        feeder.join()
                else:
                    result = self.stop_stuck([*mode, *threads, path, out], lambda: os.path.exists(mark),
                                             sig, env=env)
                self.assertStopped(result, sig, f"removed {out}")
                self.assertFalse(os.path.exists(out), "the output the tool created is left")

    @staticmethod
    def feed(fd, data):
        """Writes data to the pipe fd, as much as it takes, then closes it."""
        try:
            os.write(fd, data)
        except BrokenPipeError:
            pass
        finally:
            os.close(fd)

    def test_an_output_the_tool_did_not_create_is_kept_when_stuck(self):
        rng = random.Random(26)
        data = text_like(rng, 4 * BLOCK_SIZE)
        mark, path = self.path("stuck"), self.write("in", data)
        shim = build_shim(self, "stall", STALL_SHIM)
        env = dict(ENV, LD_PRELOAD=shim, QUARVEL_TEST_STALL_MARK=mark, QUARVEL_TEST_STALL_FILE=path,
                   QUARVEL_TEST_STALL_AFTER=str(2 * BLOCK_SIZE), ASAN_OPTIONS="verify_asan_link_order=0")
        old = self.path("old")
        # (the output argument, what is said of it)
        cases = [([old], f"{old} keeps what was written before"),
                 ([], "standard output keeps what was written before")]
        for (target, said), threads in itertools.product(cases, THREADS):
            with self.subTest(output=target, threads=threads):
                if os.path.exists(mark):
                    os.remove(mark)
                self.write("old", b"old")
                result = self.stop_stuck([*threads, path, *target], lambda: os.path.exists(mark),
                                         signal.SIGTERM, env=env)
                self.assertStopped(result, signal.SIGTERM, said)
                self.assertTrue(os.path.exists(old))


# A library for LD_PRELOAD: reads of the file QUARVEL_TEST_EIO_FILE give the
# number of bytes in QUARVEL_TEST_EIO_AFTER and then fail with EIO, as a
# failing disk does.
EIO_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static long long left = -1;
static struct stat failing;

ssize_t read(int fd, void *buffer, size_t capacity) {
    static ssize_t (*real)(int, void *, size_t);
    struct stat st;
    if (!real) real = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    if (left < 0) {
        if (stat(getenv("QUARVEL_TEST_EIO_FILE"), &failing) != 0) abort();
        left = atoll(getenv("QUARVEL_TEST_EIO_AFTER"));
    }
    if (fstat(fd, &st) != 0 || st.st_ino != failing.st_ino || st.st_dev != failing.st_dev)
        return real(fd, buffer, capacity);
    if (left == 0) {
        errno = EIO;
        return -1;
    }
    if ((long long)capacity > left) capacity = (size_t)left;
    const ssize_t got = real(fd, buffer, capacity);
    if (got > 0) left -= got;
    return got;
}

/* A regular file is read at offsets: every byte from the limit on fails. */
static ssize_t read_at(ssize_t (*real)(int, void *, size_t, off_t), int fd, void *buffer,
                       size_t capacity, off_t offset) {
    struct stat st;
    const long long limit = atoll(getenv("QUARVEL_TEST_EIO_AFTER"));
    if (stat(getenv("QUARVEL_TEST_EIO_FILE"), &failing) != 0) abort();
    if (fstat(fd, &st) != 0 || st.st_ino != failing.st_ino || st.st_dev != failing.st_dev)
        return real(fd, buffer, capacity, offset);
    if (offset >= limit) {
        errno = EIO;
        return -1;
    }
    if ((long long)capacity > limit - offset) capacity = (size_t)(limit - offset);
    return real(fd, buffer, capacity, offset);
}

ssize_t pread(int fd, void *buffer, size_t capacity, off_t offset) {
    static ssize_t (*real)(int, void *, size_t, off_t);
    if (!real) real = (ssize_t (*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread");
    return read_at(real, fd, buffer, capacity, offset);
}

ssize_t pread64(int fd, void *buffer, size_t capacity, off_t offset) {
    static ssize_t (*real)(int, void *, size_t, off_t);
    if (!real) real = (ssize_t (*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
    return read_at(real, fd, buffer, capacity, offset);
}
"""


def build_shim(test, name, source):
    """The LD_PRELOAD library of source built for this machine, in test's
    directory; skips the test where it cannot be."""
    if RUN_WITH:
        test.skipTest("the shim is built for this machine, the tool for another")
    source = test.write(name + ".c", source.encode())
    shim = test.path(name + ".so")
    try:
        built = subprocess.run([os.environ.get("CC", "cc"), "-shared", "-fPIC", "-o", shim, source,
                                "-ldl"], capture_output=True, timeout=60)
    except FileNotFoundError:
        test.skipTest("no C compiler for the shim")
    test.assertEqual(built.returncode, 0, built.stderr.decode())
    return shim


class ReadErrors(ToolTest):
    def test_a_read_error_comes_after_every_frame_before_it(self):
        shim = build_shim(self, "eio", EIO_SHIM)
        env = dict(ENV, LD_PRELOAD=shim, QUARVEL_TEST_EIO_AFTER=str(3 * BLOCK_SIZE + 1000),
                   QUARVEL_TEST_EIO_FILE=self.path("in"), ASAN_OPTIONS="verify_asan_link_order=0")
        rng = random.Random(21)
        data = text_like(rng, 6 * BLOCK_SIZE)
        stream = self.compress(data, 1)
        frames = split_frames(stream)
        env_d = dict(env, QUARVEL_TEST_EIO_AFTER=str(sum(HEADER_SIZE + len(p) for _, p in frames[:3]) + 7))
        eio = f"quarvel: cannot read {self.path('in')}: Input/output error\n"
        # (mode, input, environment, the output, what it holds, the message)
        cases = [
            (["-o", "1"], data, env, "out", self.compress(data[:3 * BLOCK_SIZE], 1), eio),
            (["-d"], stream, env_d, "out", data[:3 * BLOCK_SIZE], eio),
            # The frames before the failing block cannot be written: that
            # failure is the one said.
            (["-o", "1"], data, env, "/dev/full", None,
             "quarvel: cannot write to /dev/full: No space left on device\n"),
        ]
        for (mode, given, environment, out, held, message), threads in itertools.product(cases, THREADS):
            if out == "/dev/full" and not os.path.exists(out):
                continue
            with self.subTest(mode=mode, out=out, threads=threads):
                self.write("in", given)
                done = subprocess.run([TOOL, *mode, *threads, self.path("in"), out],
                                      capture_output=True, cwd=self.dir, env=environment,
                                      timeout=60)
                self.assertEqual((done.returncode, done.stderr.decode()), (1, message))
                if held is not None:
                    self.assertTrue(self.read(out) == held, "the output is not every frame before "
                                                            "the failing block")

class InputPosition(ToolTest):
    def test_a_file_on_standard_input_is_coded_from_its_position_and_left_at_its_end(self):
        # A file is read at offsets; the run still starts where the shell
        # left the file's position and leaves it where reading in order
        # would, for the next command of the shell.
        rng = random.Random(23)
        data = text_like(rng, 2 * BLOCK_SIZE + 500)
        stream = self.compress(data[100:], 0)
        cases = [([], data, stream), (["-d"], bytes(100) + stream, data[100:])]
        script = 'dd bs=100 count=1 of=/dev/null 2>/dev/null; "$@" > out; cat > rest'
        for (mode, given, want), threads in itertools.product(cases, THREADS):
            with self.subTest(mode=mode, threads=threads):
                self.write("in", given)
                with open(self.path("in"), "rb") as f:
                    done = subprocess.run(["sh", "-c", script, "sh", *RUN_WITH, TOOL, *mode, *threads],
                                          stdin=f, stderr=subprocess.PIPE, cwd=self.dir, env=ENV,
                                          timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr.decode())
                self.assertTrue(self.read("out") == want, "not the bytes from the file's position on")
                self.assertEqual(self.read("rest"), b"", "the file's position is not at its end")


class ChangingInput(ToolTest):
    def test_an_input_whose_size_changes_during_the_run_fails(self):
        rng = random.Random(20)
        data = rng.randbytes(32 * BLOCK_SIZE)
        stream = self.compress(data, 0)
        # (mode, input file, its size after the change, the message before the warning)
        cases = [([], data, 2 * BLOCK_SIZE, ""), ([], data, len(data) + 1000, ""),
                 (["-d"], stream, len(stream) // 2, "Truncated input\n")]
        for (mode, contents, size, before), threads in itertools.product(cases, THREADS):
            with self.subTest(mode=mode, size=size, threads=threads):
                path = self.write("in", contents)
                # The scalar decoder, whose reader holds one frame a slot:
                # one whose slots hold a group of frames (the vector
                # decoders') may have read this whole input ahead by then.
                tool = subprocess.Popen([*RUN_WITH, TOOL, *mode, *threads, path],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env={**ENV, "QUARVEL_DECODER": "scalar"})
                # Its first byte out: the tool has opened the input and read
                # from it, and stalls on this pipe until it is read.
                first = tool.stdout.read(1)
                if size < len(contents):
                    os.truncate(path, size)
                else:
                    with open(path, "ab") as f:
                        f.write(bytes(size - len(contents)))
                rest, err = tool.communicate(timeout=60)
                err = err.decode("latin-1")
                self.assertEqual(len(first), 1, err)
                self.assertEqual(tool.returncode, 1, err)
                self.assertEqual(err, before + f"quarvel: {path} changed size during the run, from "
                                 f"{len(contents)} to {size} bytes; the output does not match it\n")


def sys_file():
    """A small text file of /sys whose size reads a page, or None."""
    for path in ("/sys/devices/system/cpu/online", "/sys/devices/system/cpu/possible",
                 "/sys/kernel/mm/transparent_hugepage/enabled", "/sys/power/state"):
        try:
            with open(path, "rb") as f:
                held = f.read()
        except OSError:
            continue
        if 0 < len(held) < os.stat(path).st_size:
            return path
    return None


class PseudoFiles(ToolTest):
    """Files of /proc and /sys, whose size reads 0 or a page whatever they
    hold, are read to their end and coded whole: no warning that they
    changed, status 0."""

    def test_files_whose_size_is_not_what_they_hold_are_read_to_their_end(self):
        def cpus(text):  # the clock of each processor moves; the rest stays
            return [line for line in text.split(b"\n") if not line.startswith(b"cpu MHz")]

        # (path, what of its bytes the tool's read and this test's agree on:
        #  /proc/self/status is the reader's own)
        cases = [("/proc/version", lambda text: text), ("/proc/cpuinfo", cpus),
                 ("/proc/self/status", lambda text: text[:6]), (sys_file(), lambda text: text)]
        for (path, stable), threads, on_stdin in itertools.product(cases, THREADS, (False, True)):
            with self.subTest(path=path, threads=threads, stdin=on_stdin):
                if path is None:
                    self.skipTest("no /sys file whose size reads more than it holds")
                if not os.path.exists(path):
                    self.skipTest(f"no {path} on this machine")
                out = self.path("out")
                if on_stdin:
                    with open(path, "rb") as f, open(out, "wb") as to:
                        done = subprocess.run([*RUN_WITH, TOOL, "-q", *threads], stdin=f, stdout=to,
                                              stderr=subprocess.PIPE, env=ENV, timeout=60)
                else:
                    done = subprocess.run([*RUN_WITH, TOOL, "-q", *threads, path, out],
                                          stderr=subprocess.PIPE, env=ENV, timeout=60)
                self.assertEqual((done.returncode, done.stderr.decode("latin-1")), (0, ""))
                got = self.decompress(self.read("out"))
                with open(path, "rb") as f:
                    mine = f.read()
                # An emulator makes up some files of /proc for its guest.
                if not (RUN_WITH and path.startswith("/proc/")):
                    self.assertEqual(stable(got), stable(mine))
                self.assertEqual(self.compress(got, 0), self.read("out"), "not the bytes read, coded")


class HostileStreams(ToolTest):
    """Streams made to cost memory or time by what they claim: each ends
    alike on every thread count, at once, within a bounded memory."""

    THREAD_COUNTS = ([], ["-T", "4"], ["-T", "8"])

    def limited_run(self, args, limit_mb=256):
        """Runs the tool under an address-space limit, so that a tool that
        believed what the stream claims fails alone; no limit on a
        sanitizer build, which reserves terabytes of shadow memory, nor
        under an emulator, which the limit would bind instead."""
        if SANITIZED or RUN_WITH:
            return run(args)
        import resource

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (limit_mb << 20, limit_mb << 20))
        done = subprocess.run([*RUN_WITH, TOOL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=ENV, timeout=60, preexec_fn=limit)
        return done.returncode, done.stdout, done.stderr.decode("latin-1")

    def test_blocks_claiming_more_than_the_limit_are_refused_before_any_allocation(self):
        # A 40-byte block recording 2^31 - 1 bytes, eight times: a reader that
        # allocated what each claims would need 16 GiB.
        payload = self.compress(ABRACADABRA, 0)[HEADER_SIZE:]
        claim = (0x7FFFFFFF).to_bytes(4, "little") + payload[4:]
        stream = self.write("in", frame(0, claim) * 8)
        want = (f"quarvel: frame 1 at byte 0: cannot decompress the order-0 block: it records "
                f"{0x7FFFFFFF} bytes, above the limit of {BLOCK_SIZE} (see -M)\n")
        for threads in self.THREAD_COUNTS:
            with self.subTest(threads=threads):
                self.assertEqual(self.limited_run(["-d", *threads, stream]), (1, b"", want))
        # -M sets the limit: a block of exactly the limit decodes, one byte
        # more does not.
        packed = self.write("abra", self.compress(ABRACADABRA, 1))
        for threads in self.THREAD_COUNTS:
            with self.subTest(threads=threads, limit=11):
                status, out, err = run(["-d", "-M", "11", *threads, packed])
                self.assertEqual((status, out), (0, ABRACADABRA), err)
                self.assertFailed(run(["-d", "-M", "10", *threads, packed]),
                                  "it records 11 bytes, above the limit of 10 (see -M)")
        for value in ("0", "x", "2147483648", "", "-5"):
            with self.subTest(m=value):
                status, out, err = run(["-d", "-M", value, packed])
                self.assertEqual((status, out), (1, b""))
                self.assertEqual(err, f"quarvel: -M takes a number of bytes from 1 to "
                                      f"2147483647, not '{value}'\n")

    def test_listing_claims_costs_no_memory_for_them(self):
        # 2000 frames each claiming a block of 2^31 - 1 bytes, all allowed by
        # -M: listed from the headers, nothing allocated for what they claim.
        payload = self.compress(ABRACADABRA, 0)[HEADER_SIZE:]
        claim = frame(0, (0x7FFFFFFF).to_bytes(4, "little") + payload[4:])
        stream = self.write("in", claim * 2000)
        for threads in self.THREAD_COUNTS:
            with self.subTest(threads=threads):
                status, out, err = self.limited_run(["-l", "-M", "2147483647", *threads, stream])
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(out.decode().splitlines()[-1].split()[:5],
                                 ["2000", "2000", "0", str(2000 * len(claim)), str(2000 * 0x7FFFFFFF)])

    def test_memory_running_out_under_a_large_limit_says_so(self):
        # -M raised to the largest limit lets a block claiming 2^31 - 1 bytes
        # through to the allocation, which the address-space limit refuses.
        if SANITIZED or RUN_WITH:
            self.skipTest("no address-space limit under a sanitizer or an emulator")
        payload = self.compress(ABRACADABRA, 0)[HEADER_SIZE:]
        stream = self.write("in", frame(0, (0x7FFFFFFF).to_bytes(4, "little") + payload[4:]))
        want = "quarvel: frame 1 at byte 0: cannot decompress the order-0 block: out of memory\n"
        for threads in self.THREAD_COUNTS:
            with self.subTest(threads=threads):
                self.assertEqual(self.limited_run(["-d", "-M", "2147483647", *threads, stream]),
                                 (1, b"", want))

    def test_a_length_that_swallows_the_next_frame_is_damage(self):
        data = text_like(random.Random(12), BLOCK_SIZE + 5000)
        stream = self.compress(data, 1)
        (o1, p1), (o2, p2) = split_frames(stream)
        swallowing = frame(o1, p1 + frame(o2, p2))
        self.write("in", swallowing)
        want = (f"quarvel: frame 1 at byte 0: cannot decompress the order-1 block: it ends after "
                f"{len(p1)} of its payload's {len(p1) + HEADER_SIZE + len(p2)} bytes; the stream "
                f"is damaged\nquarvel: {self.path('in')} does not look like a quarvel stream\n")
        for threads in self.THREAD_COUNTS:
            with self.subTest(threads=threads):
                self.assertEqual(run(["-d", *threads, self.path("in")]), (1, b"", want))

    def test_a_failed_run_does_not_wait_for_more_input(self):
        good = self.compress(text_like(random.Random(13), 3 * BLOCK_SIZE), 0)
        bad = frame(0, (12).to_bytes(4, "little") + self.compress(ABRACADABRA, 0)[HEADER_SIZE + 4:])
        cases = [("a damaged frame", bad, False, "cannot decompress the order-0 block"),
                 ("a full output", good, True, "cannot write to standard output")]
        for (name, stream, full, message), threads in itertools.product(cases, self.THREAD_COUNTS):
            if full and not os.path.exists("/dev/full"):
                continue
            with self.subTest(case=name, threads=threads), \
                    open("/dev/full" if full else os.devnull, "wb") as out:
                # The input stays open and its next byte never comes: the
                # tool must end on what it has.
                tool = subprocess.Popen([*RUN_WITH, TOOL, "-d", *threads], stdin=subprocess.PIPE,
                                        stdout=out, stderr=subprocess.PIPE, env=ENV)
                try:
                    try:
                        tool.stdin.write(stream)
                        tool.stdin.flush()
                    except BrokenPipeError:  # it ended before reading all
                        pass
                    status = tool.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    tool.kill()
                    tool.wait()
                    status = None
                finally:
                    try:
                        tool.stdin.close()
                    except BrokenPipeError:
                        pass
                err = tool.stderr.read().decode("latin-1")
                tool.stderr.close()
                self.assertIsNotNone(status, "the tool waited for more input after it failed")
                self.assertEqual(status, 1, err)
                self.assertIn(message, err)


# The status that tells CTest a test was skipped (its SKIP_RETURN_CODE).
SKIPPED = 77

if __name__ == "__main__":
    rest = sys.argv[1:]
    while len(rest) >= 2 and rest[0] == "--run-with":
        RUN_WITH.append(rest[1])
        rest = rest[2:]
    if not rest:
        sys.exit(__doc__)
    TOOL = os.path.abspath(rest.pop(0))
    with open(TOOL, "rb") as tool_binary:
        SANITIZED = b"__asan_init" in tool_binary.read()
    loader = unittest.defaultTestLoader
    if rest and not rest[0].startswith("-"):
        CORPUS = rest.pop(0)
        if not os.path.isdir(CORPUS):
            print(f"no corpus directory {CORPUS}: its cases are skipped")
            sys.exit(SKIPPED)
        suite = loader.loadTestsFromTestCase(Corpus)
        suite = unittest.TestSuite(t for t in suite if t.id().split(".")[-1].startswith("test_corpus"))
    else:
        module = sys.modules[__name__]
        suite = unittest.TestSuite(loader.loadTestsFromTestCase(case) for case in vars(module).values()
                                   if isinstance(case, type) and issubclass(case, ToolTest)
                                   and case is not Corpus)
    if rest:  # unittest's own options and names: as given
        unittest.main(argv=[sys.argv[0], *rest])
    result = unittest.TextTestRunner(verbosity=1).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
