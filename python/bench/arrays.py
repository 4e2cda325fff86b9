#!/usr/bin/env python3
"""Codecs for array stores, as numcodecs runs them chunk by chunk: ratio
(raw / compressed) and one-thread MB/s of quarvel best (plain, and planar:
planes = the element size), zstd 9, Blosc zstd 5, bz2 9 and lzma 6, on
sequencing quality strings, int16 sensor-like values and float32 values,
at chunks of 64 KiB, 256 KiB and 1 MiB; and quarvel's decode into the
caller's buffer (out=, as Zarr passes one) against decode to new bytes.

Typed data goes through a byte shuffle first (numcodecs' Shuffle filter,
over the whole chunk), as a Zarr array with that filter gives it to its
compressor; Blosc shuffles by itself (its SHUFFLE, on the raw values), and
quarvel planar takes the raw values and splits the planes itself. The
quality strings are real reads where FASTQ files are given (--fastq, or the
example data Debian's seqprep-data and qcat-examples install), else
generated ones; the other data is generated from fixed seeds.

    python3 python/bench/arrays.py [--size MiB] [--repeat N] [--fastq FILE]...

Run it pinned to one core (taskset -c N) for figures worth comparing.
"""
import argparse
import gzip
import os
import platform
import sys
import time

import numpy as np

import quarvel
import numcodecs
import numcodecs.blosc
from numcodecs import BZ2, LZMA, Blosc, Shuffle, Zstd
from quarvel.numcodecs import Quarvel

DEBIAN_FASTQ = [
    # Illumina reads, binned qualities.
    "/usr/share/doc/seqprep/examples/data/multiplex_bad_contam_1.fq.gz",
    # Nanopore reads, qualities of the full range.
    "/usr/share/doc/qcat/examples/qcat/test/data/nobarcode_1k.fastq.gz",
]
CHUNKS = [64 << 10, 256 << 10, 1 << 20]


def qualities(path, size):
    """The quality lines of a FASTQ file (gzip or plain), newline after
    each, up to size bytes."""
    opener = gzip.open if path.endswith(".gz") else open
    out = bytearray()
    with opener(path, "rb") as f:
        for number, line in enumerate(f):
            if number % 4 == 3:
                out += line
                if len(out) >= size:
                    break
    return np.frombuffer(bytes(out[:size]), np.uint8)


def generated_qualities(size, seed=11):
    """Quality strings of 150 symbols: high near the read's start, falling
    and noisier towards its end, as short reads have them."""
    r = np.random.default_rng(seed)
    reads = -(-size // 151)
    pos = np.arange(150)
    mean = 38 - 8 * (pos / 150) ** 2
    q = np.clip(np.rint(mean + r.normal(0, 2 + 4 * pos / 150, (reads, 150))), 2, 41)
    lines = np.concatenate([(q + 33).astype(np.uint8), np.full((reads, 1), 10, np.uint8)], 1)
    return lines.reshape(-1)[:size].copy()


def sensor_int16(n, seed=5):
    """A slow random walk with a daily swing and noise, as a sensor logs."""
    r = np.random.default_rng(seed)
    t = np.arange(n)
    walk = np.cumsum(r.normal(0, 4, n)) + 3000 * np.sin(t * 2 * np.pi / 86400)
    return np.clip(walk + r.normal(0, 6, n), -32768, 32767).astype(np.int16)


def field_float32(n, seed=6):
    """A smooth field (sums of waves) with measurement noise, as float32."""
    r = np.random.default_rng(seed)
    t = np.arange(n) / 1000.0
    smooth = 280 + 15 * np.sin(t) + 4 * np.sin(7.3 * t + 1) + np.cumsum(r.normal(0, 0.01, n))
    return (smooth + r.normal(0, 0.05, n)).astype(np.float32)


def codecs_for(itemsize):
    """(name, filter or None, compressor) of every column; a filter is
    applied before the compressor, as Zarr applies its filters."""
    shuffle = Shuffle(elementsize=itemsize) if itemsize > 1 else None
    return [
        ("quarvel best", shuffle, Quarvel(order="best")),
        ("quarvel planar", None, Quarvel(order="best", planes=itemsize) if itemsize > 1 else None),
        ("zstd 9", shuffle, Zstd(level=9)),
        ("Blosc zstd 5", None, Blosc(cname="zstd", clevel=5,
                                     shuffle=Blosc.SHUFFLE if itemsize > 1 else Blosc.NOSHUFFLE,
                                     blocksize=0)),
        ("bz2 9", shuffle, BZ2(level=9)),
        ("lzma 6", shuffle, LZMA(preset=6)),
    ]


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def measure(values, chunk_bytes, flt, codec, repeat):
    """(ratio, encode MB/s, decode MB/s) over the chunks of values."""
    per = max(1, chunk_bytes // values.itemsize)
    chunks = [values[i:i + per] for i in range(0, len(values), per)]
    raw = sum(c.nbytes for c in chunks)

    def encode_all():
        return [codec.encode(flt.encode(c) if flt else c) for c in chunks]

    packed = encode_all()
    t_enc = best_time(encode_all, repeat)

    def decode_all():
        for p, c in zip(packed, chunks):
            d = codec.decode(p)
            if flt:
                flt.decode(d)

    t_dec = best_time(decode_all, repeat)
    # Checked once, outside the timing.
    for p, c in zip(packed, chunks):
        d = codec.decode(p)
        d = flt.decode(d) if flt else d
        assert np.frombuffer(d, np.uint8).tobytes() == c.tobytes(), codec
    return raw / sum(len(p) for p in packed), raw / t_enc / 1e6, raw / t_dec / 1e6


def measure_out(values, chunk_bytes, planes, repeat):
    """Decode MB/s of quarvel to new bytes and into a buffer given (out=)."""
    per = max(1, chunk_bytes // values.itemsize)
    chunks = [values[i:i + per] for i in range(0, len(values), per)]
    codec = Quarvel(planes=planes)
    packed = [codec.encode(c) for c in chunks]
    outs = [np.empty_like(c) for c in chunks]
    raw = values.nbytes

    def to_bytes():
        for p in packed:
            codec.decode(p)

    def into():
        for p, o in zip(packed, outs):
            codec.decode(p, out=o)

    return raw / best_time(to_bytes, repeat) / 1e6, raw / best_time(into, repeat) / 1e6


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size", type=float, default=8, help="MiB of each data set (default 8)")
    ap.add_argument("--repeat", type=int, default=3, help="best of N timings (default 3)")
    ap.add_argument("--fastq", action="append", help="a FASTQ file of real quality strings")
    ap.add_argument("--chunks", default=",".join(str(c >> 10) for c in CHUNKS),
                    help="chunk sizes in KiB (default 64,256,1024)")
    args = ap.parse_args()
    size = int(args.size * (1 << 20))
    chunk_sizes = [int(c) << 10 for c in args.chunks.split(",")]
    numcodecs.blosc.use_threads = False
    numcodecs.blosc.set_nthreads(1)

    data = []
    fastq = args.fastq if args.fastq else [p for p in DEBIAN_FASTQ if os.path.exists(p)]
    for path in fastq:
        data.append(("quality strings (%s)" % os.path.basename(path), qualities(path, size)))
    if not fastq:
        data.append(("quality strings (generated)", generated_qualities(size)))
    data.append(("int16 sensor-like, shuffled", sensor_int16(size // 2)))
    data.append(("float32, shuffled", field_float32(size // 4)))

    print("quarvel %s, numcodecs %s, numpy %s, Python %s on %s (%s), %d CPUs"
          % (quarvel.__version__, numcodecs.__version__, np.__version__,
             platform.python_version(), platform.machine(), cpu_name(), os.cpu_count()))
    print("one thread; best of %d; MB/s = raw bytes / time, 10^6 bytes a second\n" % args.repeat)
    names = [name for name, _, _ in codecs_for(2)]
    rows = []
    for label, values in data:
        for chunk in chunk_sizes:
            cells = []
            for name, flt, codec in codecs_for(values.itemsize):
                cells.append(None if codec is None else measure(values, chunk, flt, codec,
                                                                args.repeat))
            rows.append(("%s, %s (%.1f MiB)" % (label, kib(chunk), values.nbytes / (1 << 20)),
                         cells))
            print("  measured:", rows[-1][0], file=sys.stderr)

    def table(title, pick, fmt):
        print("| %s | %s |" % (title, " | ".join(names)))
        print("|---" * (len(names) + 1) + "|")
        for label, cells in rows:
            shown = [fmt(pick(c)) if c else "—" for c in cells]
            top = max((pick(c) for c in cells if c), default=None)
            if pick is ratio:
                shown = ["**%s**" % s if c and pick(c) == top else s for s, c in zip(shown, cells)]
            print("| %s | %s |" % (label, " | ".join(shown)))
        print()

    ratio = lambda c: c[0]  # noqa: E731
    table("ratio (raw/compressed)", ratio, lambda v: "%.2f" % v)
    table("encode MB/s", lambda c: c[1], lambda v: "%.0f" % v)
    table("decode MB/s", lambda c: c[2], lambda v: "%.0f" % v)

    print("| quarvel decode, MB/s | to new bytes | into out= |")
    print("|---|---|---|")
    for label, values in data[-2:]:
        for chunk in chunk_sizes:
            for planes in sorted({1, values.itemsize}):
                new, into = measure_out(values, chunk, planes, args.repeat)
                print("| %s, %s, planes=%d | %.0f | %.0f |"
                      % (label.replace(", shuffled", ""), kib(chunk), planes, new, into))


def kib(n):
    return "%d MiB chunks" % (n >> 20) if n >= 1 << 20 else "%d KiB chunks" % (n >> 10)


def cpu_name():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


if __name__ == "__main__":
    main()
