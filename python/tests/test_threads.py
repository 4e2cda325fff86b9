"""Python threads around the codec: calls on two threads at once give the
bytes each gives alone, and the GIL is free while the codec works."""
import sys
import threading

import quarvel
from conftest import BLOCK, mixed


def test_two_threads_compress_at_once():
    inputs = [mixed(6 * BLOCK + 17, seed=1), mixed(5 * BLOCK + 3, seed=2)]
    orders = [1, "best"]
    alone = [quarvel.compress(d, o) for d, o in zip(inputs, orders)]
    results = [[], []]
    start = threading.Barrier(2)

    def work(i):
        start.wait()
        for _ in range(4):
            packed = quarvel.compress(inputs[i], orders[i], threads=2)
            results[i].append(packed == alone[i] and quarvel.decompress(packed) == inputs[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [[True] * 4, [True] * 4]


def test_gil_is_released_while_coding():
    # A Python thread counting while the main thread is inside one long
    # compress call: with the GIL held through the call it could not count.
    # A switch interval far above the call's length keeps the interpreter
    # from handing the GIL over on its own around the call.
    data = mixed(32 * BLOCK, seed=5)
    stream = quarvel.compress(data, 1)
    block = quarvel.compress_block(data, 1)
    planar = quarvel.compress(data, 1, planes=2)
    room = bytearray(len(data))
    calls = {
        "compress": lambda: quarvel.compress(data, 1),
        "compress on 2 threads": lambda: quarvel.compress(data, 1, threads=2),
        "decompress": lambda: quarvel.decompress(stream),
        "compress with planes": lambda: quarvel.compress(data, 1, planes=2),
        "decompress with planes": lambda: quarvel.decompress(planar, planes=2),
        "decompress into out": lambda: quarvel.decompress(stream, out=room),
        "compress_block": lambda: quarvel.compress_block(data, 1),
        "decompress_block": lambda: quarvel.decompress_block(block, 1, max_length=len(data)),
    }
    count = 0
    stop = threading.Event()
    started = threading.Event()

    def counter():
        nonlocal count
        started.set()
        while not stop.is_set():
            count += 1

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1.0)
    t = threading.Thread(target=counter)
    t.start()
    started.wait()
    try:
        progress = {}
        for name, call in calls.items():
            before = count
            call()
            progress[name] = count - before
    finally:
        stop.set()
        t.join()
        sys.setswitchinterval(interval)
    assert min(progress.values()) > 0, progress
