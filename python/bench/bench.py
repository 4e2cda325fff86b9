#!/usr/bin/env python3
"""What the Python layer costs: the module's stream functions, open(),
Compressor and Decompressor (in pieces of 64 KiB) against the
command-line tool on the same input, in MB/s of uncompressed data (best
of several runs, the tool's own report of its block loop).

    python3 python/bench/bench.py [--tool build/quarvel] [--size MiB] [--runs N] [INPUT]

Without INPUT it builds --size MiB from the corpus beside the repository
(files in a seeded shuffle with noise between them).
"""
import argparse
import io
import os
import random
import re
import subprocess
import sys
import tempfile
import time

import quarvel

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
REPORT = re.compile(rb"Took (\d+) microseconds")
_PIECE = 1 << 16  # Compressor and Decompressor are handed the bytes in these pieces


def corpus_input(size):
    folder = os.path.join(os.path.dirname(ROOT), "shared", "corpus")
    files = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".md"):
            with open(os.path.join(folder, name), "rb") as f:
                files.append(f.read())
    r = random.Random(64)
    out = bytearray()
    while len(out) < size:
        out += r.choice(files)
        out += r.randbytes(r.randrange(5000))
    return bytes(out[:size])


def best(fn, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def tool_seconds(tool, args, src, dst, runs):
    times = []
    for _ in range(runs):
        done = subprocess.run([tool, *args, src, dst], stderr=subprocess.PIPE, check=True)
        times.append(int(REPORT.search(done.stderr).group(1)) / 1e6)
    return min(times)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("input", nargs="?")
    p.add_argument("--tool", default=os.path.join(ROOT, "build", "quarvel"))
    p.add_argument("--size", type=int, default=64, help="MiB of corpus input without INPUT")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    args = p.parse_args()
    if args.input:
        with open(args.input, "rb") as f:
            data = f.read()
    else:
        data = corpus_input(args.size << 20)
    mb = len(data) / 1e6
    print("quarvel %s, %d bytes, best of %d" % (quarvel.__version__, len(data), args.runs))
    print("%-6s %-7s %-22s %10s %12s" % ("order", "threads", "what", "compress", "decompress"))
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in")
        packed_path = os.path.join(tmp, "in.qv")
        with open(src, "wb") as f:
            f.write(data)
        for order in (0, 1, "best"):
            flag = ["-a"] if order == "best" else ["-o", str(order)]
            for threads in args.threads:
                packed = quarvel.compress(data, order, threads)
                with open(packed_path, "wb") as f:
                    f.write(packed)

                def write_file():
                    with quarvel.open(io.BytesIO(), "wb", order=order, threads=threads) as f:
                        f.write(data)

                def read_file():
                    with quarvel.open(io.BytesIO(packed), threads=threads) as f:
                        while f.read(1 << 20):
                            pass

                def compress_pieces():
                    c = quarvel.Compressor(order, threads)
                    for i in range(0, len(data), _PIECE):
                        c.compress(data[i:i + _PIECE])
                    c.flush()

                def decompress_pieces():
                    d = quarvel.Decompressor()
                    for i in range(0, len(packed), _PIECE):
                        d.decompress(packed[i:i + _PIECE])
                    d.flush()

                rows = [
                    ("compress/decompress", best(lambda: quarvel.compress(data, order, threads), args.runs),
                     best(lambda: quarvel.decompress(packed, threads), args.runs)),
                    ("open() over BytesIO", best(write_file, args.runs), best(read_file, args.runs)),
                    ("64 KiB pieces", best(compress_pieces, args.runs),
                     best(decompress_pieces, args.runs)),
                ]
                if os.access(args.tool, os.X_OK):
                    t = ["-T", str(threads)]
                    rows.append(("the tool (block loop)",
                                 tool_seconds(args.tool, flag + t, src, os.devnull, args.runs),
                                 tool_seconds(args.tool, ["-d"] + t, packed_path, os.devnull,
                                              args.runs)))
                for what, c, d in rows:
                    print("%-6s %-7d %-22s %7.0f MB/s %7.0f MB/s" % (order, threads, what, mb / c, mb / d))
    return 0


if __name__ == "__main__":
    sys.exit(main())
