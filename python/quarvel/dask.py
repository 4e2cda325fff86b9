"""Compressing and decompressing large files on a dask.distributed cluster.

A frame stream is cut into blocks of 262144 input bytes and every frame
decodes on its own, so:

- the streams of the input ranges [k*S, (k+1)*S) for any S that is a
  multiple of 262144, concatenated in order, are byte for byte the stream
  of the whole file: each task compresses one range;
- the frames of a stream, listed by frame_index from their headers alone,
  can be cut into groups that decode independently: each task decodes one
  group.

Tasks read their range from the input path and write their part into the
output path at its offset, so the data never passes through the client:
on a real cluster both paths are on storage every worker sees (NFS, a
parallel file system). The client only reads the frame headers (9 bytes
per frame) and adds up lengths.

    from dask.distributed import Client
    import quarvel.dask
    client = Client("tcp://scheduler:8786")
    quarvel.dask.compress_file("/shared/reads.fq", "/shared/reads.fq.qv", client, order=1)
    quarvel.dask.decompress_file("/shared/reads.fq.qv", "/shared/reads.fq", client)

Workers need the quarvel module installed, as the client does.
"""
# The modules used here go by private names: the module's namespace is its
# API alone, what __all__ lists.
import builtins as _builtins
import itertools as _itertools
import os as _os

import quarvel as _package

from . import _quarvel

__all__ = ["DEFAULT_BLOCKS_PER_TASK", "compress_file", "decompress_file"]

# Blocks per compression task, frames per decompression task: 16 MiB of
# input per task, enough to keep the scheduling overhead small.
DEFAULT_BLOCKS_PER_TASK = 64


def _read_range(path, start, length):
    buf = bytearray(length)
    view = memoryview(buf)
    got = 0
    with _builtins.open(path, "rb", buffering=0) as f:
        f.seek(start)
        while got < length:
            n = f.readinto(view[got:])
            if not n:
                break
            got += n
    view.release()
    if got < length:
        del buf[got:]
    return buf


def _write_at(path, offset, data):
    """Writes data at offset into the existing file at path."""
    view = memoryview(data)
    fd = _os.open(path, _os.O_WRONLY)
    try:
        done = 0
        while done < len(view):
            done += _os.pwrite(fd, view[done:], offset + done)
    finally:
        _os.close(fd)
    return done


def _compress_range(path, start, length, order, threads):
    return _package.compress(_read_range(path, start, length), order, threads)


def _decompress_range(path, start, end, first_frame, out, out_offset, expected, threads, max_block):
    """Decodes the frames in [start, end) of the stream at path, the first
    of them frame first_frame of the whole stream, into out at out_offset;
    a fault names its frame and offset in the whole stream."""
    try:
        data = _package.decompress(_read_range(path, start, end - start), threads, max_block)
    except _package.Error as e:
        raise _quarvel.fault_error(e.status, e.kind, first_frame - 1 + e.frame, start + e.offset,
                                   size=e.size, expected=e.expected, order=e.order) from None
    if len(data) != expected:
        raise RuntimeError("frames %d on of %s decoded to %d bytes, their headers say %d"
                           % (first_frame, path, len(data), expected))
    return _write_at(out, out_offset, data)


def _check_paths(path, out):
    # The output is created (emptied) before the input is read: the input
    # as its own output would be lost.
    if _os.path.exists(out) and _os.path.samefile(path, out):
        raise ValueError("%s: the output is the input itself" % out)


def _create(path, size):
    with _builtins.open(path, "wb") as f:
        f.truncate(size)


def compress_file(path, out, client, order=0, blocks_per_task=DEFAULT_BLOCKS_PER_TASK,
                  threads=1, tasks_in_flight=None):
    """Compresses the file at path into out (the stream `quarvel -o ORDER`
    writes, or `-a` for order="best") on the cluster of client, one task per
    blocks_per_task blocks. Each task codes on threads threads. At most
    tasks_in_flight compressed parts (by default four per worker thread) wait
    in the workers' memory for their offset. Returns the stream's length."""
    if blocks_per_task < 1:
        raise ValueError("blocks_per_task must be 1 or more")
    _check_paths(path, out)
    size = _os.path.getsize(path)
    span = _package.FRAME_BLOCK_SIZE * blocks_per_task
    starts = list(range(0, size, span))
    if tasks_in_flight is None:
        tasks_in_flight = max(2, 4 * sum(client.nthreads().values()))
    _create(out, 0)
    total = 0
    # Waves of tasks: a wave's parts are written once the lengths of every
    # earlier part are known, while the next wave already compresses.
    waves = [starts[i:i + tasks_in_flight] for i in range(0, len(starts), tasks_in_flight)]

    def submit(wave):
        return client.map(_compress_range, [path] * len(wave), wave, [span] * len(wave),
                          [order] * len(wave), [threads] * len(wave), pure=False)

    pending = submit(waves[0]) if waves else []
    for i in range(len(waves)):
        parts = pending
        pending = submit(waves[i + 1]) if i + 1 < len(waves) else []
        lengths = client.gather(client.map(len, parts, pure=False))
        offsets = list(_itertools.accumulate([total] + lengths[:-1]))
        written = client.gather(client.map(_write_at, [out] * len(parts), offsets, parts,
                                           pure=False))
        if written != lengths:
            raise RuntimeError("parts of %s written short" % out)
        total += sum(lengths)
        del parts
    if _os.path.getsize(out) != total:
        raise RuntimeError("%s is %d bytes, its parts %d" % (out, _os.path.getsize(out), total))
    return total


def decompress_file(path, out, client, frames_per_task=DEFAULT_BLOCKS_PER_TASK, threads=1,
                    max_block=_package.DEFAULT_MAX_BLOCK):
    """Decompresses the frame stream at path into out on the cluster of
    client, one task per frames_per_task frames, from the frame index read
    by the client. A damaged or truncated stream raises quarvel.Error naming
    the frame and its offset in the whole stream (out is then incomplete).
    Returns the number of bytes written."""
    if frames_per_task < 1:
        raise ValueError("frames_per_task must be 1 or more")
    _check_paths(path, out)
    frames = _package.frame_index(path, max_block)
    groups = [frames[i:i + frames_per_task] for i in range(0, len(frames), frames_per_task)]
    lengths = [sum(f.decoded_length for f in g) for g in groups]
    offsets = list(_itertools.accumulate([0] + lengths[:-1]))
    total = sum(lengths)
    _create(out, total)
    n = len(groups)
    written = client.gather(client.map(
        _decompress_range, [path] * n, [g[0].offset for g in groups], [g[-1].end for g in groups],
        [1 + i * frames_per_task for i in range(n)], [out] * n, offsets, lengths, [threads] * n,
        [max_block] * n, pure=False))
    if written != lengths:
        raise RuntimeError("parts of %s written short" % out)
    return total
