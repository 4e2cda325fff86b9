#!/usr/bin/env python3
"""Compress or decompress a large file on a dask.distributed cluster.

    dask_compress.py compress INPUT OUTPUT [-o 0|1|best] [--scheduler ADDRESS]
    dask_compress.py decompress INPUT OUTPUT [--scheduler ADDRESS]

Without --scheduler the work runs on a LocalCluster of --workers processes
on this machine. With --scheduler tcp://HOST:8786 it runs on that cluster;
INPUT and OUTPUT must then be paths every worker can open (shared storage),
and every worker needs the quarvel module. The output is byte for byte what
`quarvel -o ORDER INPUT OUTPUT` (or `quarvel -d`) writes.
"""
import argparse
import sys
import time

from dask.distributed import Client, LocalCluster

import quarvel.dask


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

    cluster = None
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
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
