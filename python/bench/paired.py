#!/usr/bin/env python3
"""Stream decoding of two builds of the module, in paired runs: each round
runs every case once under each build, in alternating order, each in a
fresh interpreter, so that drift of the machine's load falls on both.

    python3 python/bench/paired.py --before VENV_A --after VENV_B [--rounds N] STREAM...

Each STREAM is a frame stream (made by the tool, say); the cases are
Decompressor fed in pieces of 64 KiB and of 1 MiB, and decompress() of the
whole. Prints each round's MB/s of decoded data and, per case, the median
of each build and of the per-round ratio after/before.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

# Run in the child: one timing of one case, printed as JSON.
CHILD = r"""
import json, sys, time
import quarvel
path, case = sys.argv[1], sys.argv[2]
with open(path, "rb") as f:
    stream = f.read()
def fed(piece):
    d = quarvel.Decompressor()
    n = 0
    for i in range(0, len(stream), piece):
        n += len(d.decompress(stream[i:i + piece]))
    d.flush()
    return n
cases = {
    "Decompressor 64 KiB": lambda: fed(1 << 16),
    "Decompressor 1 MiB": lambda: fed(1 << 20),
    "decompress()": lambda: len(quarvel.decompress(stream)),
}
fn = cases[case]
fn()  # warm the pages and the allocator
times = []
for _ in range(3):
    t = time.perf_counter()
    n = fn()
    times.append(time.perf_counter() - t)
print(json.dumps({"bytes": n, "seconds": min(times)}))
"""
CASES = ["Decompressor 64 KiB", "Decompressor 1 MiB", "decompress()"]


def run(venv, path, case):
    python = os.path.join(os.path.abspath(venv), "bin", "python3")
    out = subprocess.run([python, "-c", CHILD, os.path.abspath(path), case], check=True, capture_output=True,
                         text=True, cwd="/")
    r = json.loads(out.stdout)
    return r["bytes"] / 1e6 / r["seconds"]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--before", required=True)
    p.add_argument("--after", required=True)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("streams", nargs="+")
    args = p.parse_args()
    for path in args.streams:
        for case in CASES:
            before, after = [], []
            for i in range(args.rounds):
                order = [("b", args.before), ("a", args.after)]
                if i % 2:
                    order.reverse()
                got = {k: run(v, path, case) for k, v in order}
                before.append(got["b"])
                after.append(got["a"])
            ratios = [a / b for a, b in zip(after, before)]
            print("%s, %s: before %s, after %s MB/s; median %.0f -> %.0f, ratio %.3f (%.3f..%.3f)"
                  % (os.path.basename(path), case, " ".join("%.0f" % x for x in before),
                     " ".join("%.0f" % x for x in after), statistics.median(before),
                     statistics.median(after), statistics.median(ratios), min(ratios),
                     max(ratios)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
