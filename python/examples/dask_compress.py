#!/usr/bin/env python3
"""Compress or decompress a large file on a dask.distributed cluster.

    dask_compress.py compress INPUT OUTPUT [-o 0|1|best] [--scheduler ADDRESS]
    dask_compress.py decompress INPUT OUTPUT [--scheduler ADDRESS]

Without --scheduler the work runs on a LocalCluster of --workers processes
on this machine. With --scheduler tcp://HOST:8786 it runs on that cluster;
INPUT and OUTPUT must then be paths every worker can open (shared storage),
and every worker needs the quarvel module. The output is byte for byte what
`quarvel -o ORDER INPUT OUTPUT` (or `quarvel -d`) writes; an existing OUTPUT
is replaced, but never when it is INPUT itself. Failures are reported in one
line on standard error, with status 1.
"""
import argparse
import os
import sys
import time

NAME = os.path.basename(sys.argv[0] if sys.argv and sys.argv[0] else "dask_compress.py")

try:
    import quarvel.dask
except ImportError as e:
    sys.exit("%s: cannot import the quarvel module (%s); see the README's Python section"
             % (NAME, e))


def check_paths(source, target):
    """A message when the run cannot start: an input that is not a readable
    file, an output that is the input."""
    if not os.path.isfile(source):
        return "%s: %s" % (source, "is not a regular file" if os.path.exists(source)
                           else "no such file")
    if os.path.exists(target) and os.path.samefile(source, target):
        return "%s: is the input itself; name another output" % target
    return None


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("action", choices=("compress", "decompress"))
    p.add_argument("input")
    p.add_argument("output")
    p.add_argument("-o", "--order", default="0", choices=("0", "1", "best"),
                   help="the order of every block, or best of both per block (compress)")
    p.add_argument("--scheduler", help="address of a running scheduler (default: a LocalCluster)")
    p.add_argument("--workers", type=int, default=2, help="LocalCluster worker processes")
    p.add_argument("--blocks-per-task", type=int, default=quarvel.dask.DEFAULT_BLOCKS_PER_TASK,
                   help="262144-byte blocks (or frames) per task")
    args = p.parse_args(argv)
    order = args.order if args.order == "best" else int(args.order)
    problem = check_paths(args.input, args.output)
    if problem:
        print("%s: %s" % (NAME, problem), file=sys.stderr)
        return 1
    if args.blocks_per_task < 1 or args.workers < 1:
        print("%s: --workers and --blocks-per-task must be 1 or more" % NAME, file=sys.stderr)
        return 1
    try:
        return run(args, order)
    except ImportError as e:
        print("%s: needs dask.distributed (apt-get install python3-dask python3-distributed): %s"
              % (NAME, e), file=sys.stderr)
        return 1
    except (OSError, ValueError, RuntimeError) as e:  # quarvel.Error is a ValueError
        print("%s: %s failed: %s" % (NAME, args.action, e), file=sys.stderr)
        return 1


def run(args, order):
    from dask.distributed import Client, LocalCluster

    cluster = None
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        # The dashboard on a free port: a busy 8787 would print a warning.
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=":0")
        client = Client(cluster)
    try:
        start = time.perf_counter()
        if args.action == "compress":
            n = quarvel.dask.compress_file(args.input, args.output, client, order=order,
                                           blocks_per_task=args.blocks_per_task)
        else:
            n = quarvel.dask.decompress_file(args.input, args.output, client,
                                             frames_per_task=args.blocks_per_task)
        took = time.perf_counter() - start
        print("%s: %d bytes written to %s in %.2f s on %d workers"
              % (args.action, n, args.output, took, len(client.nthreads())), file=sys.stderr)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
