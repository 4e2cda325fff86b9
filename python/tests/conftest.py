"""Shared fixtures: the command-line tool and the corpus, found beside the
repository unless QUARVEL_TOOL or QUARVEL_CORPUS name them. Tests that need
one of them (or numpy, or dask) are skipped when it is absent, unless
QUARVEL_TEST_STRICT is set (as CI sets it): then they fail."""
import os
import random
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
STRICT = bool(os.environ.get("QUARVEL_TEST_STRICT"))

BLOCK = 262144  # input bytes per frame
HEADER = 5  # the order byte and the payload length


def missing(what):
    if STRICT:
        pytest.fail("%s is not available (QUARVEL_TEST_STRICT is set)" % what)
    pytest.skip("%s is not available" % what)


def need_module(name):
    try:
        return __import__(name)
    except ImportError:
        missing("the %s module" % name)


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("QUARVEL_TOOL", os.path.join(ROOT, "build", "quarvel"))
    if not os.access(path, os.X_OK):
        missing("the quarvel tool (%s)" % path)

    def run(args, data):
        """The tool's standard output for data on its standard input."""
        done = subprocess.run([path, *args], input=data, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=True)
        return done.stdout

    run.path = path
    return run


TOOL_FLAGS = {0: ["-o", "0"], 1: ["-o", "1"], "best": ["-a"]}


@pytest.fixture(scope="session")
def corpus():
    path = os.environ.get("QUARVEL_CORPUS", os.path.join(os.path.dirname(ROOT), "shared", "corpus"))
    if not os.path.isdir(path):
        missing("the corpus (%s)" % path)
    files = {}
    for name in sorted(os.listdir(path)):
        if name.endswith(".md"):
            continue
        with open(os.path.join(path, name), "rb") as f:
            files[name] = f.read()
    return files


def mixed(size, seed=16):
    """size bytes of text-like runs, skewed bytes and noise, from a seed:
    blocks that code differently at the two orders."""
    r = random.Random(seed)
    words = [bytes(r.choice(b"ACGTN!#%&*+-0123456789") for _ in range(r.randrange(2, 9)))
             for _ in range(300)]
    out = bytearray()
    while len(out) < size:
        kind = r.randrange(3)
        if kind == 0:
            out += b" ".join(r.choice(words) for _ in range(r.randrange(50, 3000))) + b"\n"
        elif kind == 1:
            out += bytes(r.choice(b"IIIIIIII?5+") for _ in range(r.randrange(100, 5000)))
        else:
            out += r.randbytes(r.randrange(1, 3000))
    return bytes(out[:size])


def sensor(n, dtype, seed=7):
    """n values of a slow random walk with noise, as a sensor gives: high
    bytes that change rarely, low bytes that change at every step."""
    import numpy as np
    r = np.random.default_rng(seed)
    walk = np.cumsum(r.normal(0, 3, n)) + r.normal(0, 1, n)
    if np.dtype(dtype).kind == "f":
        return (walk / 10).astype(dtype)
    info = np.iinfo(dtype)
    return np.clip(walk + (info.max + info.min) // 2, info.min, info.max).astype(dtype)


@pytest.fixture(scope="session")
def three_blocks():
    """Data of two full blocks and a short third, and its order-1 stream."""
    return mixed(2 * BLOCK + 54321)


def run_child(code, timeout=120, limit_mib=None, expect_status=0):
    """Runs code in a child Python, under an address-space limit when
    limit_mib is given (so that a stream whose claims were believed fails
    alone: MemoryError there, not a machine out of memory here), and under a
    timeout (so that a hang fails the test instead of the run). Returns the
    child's standard output; its exit status must be expect_status."""
    import sys
    import textwrap
    prelude = ""
    if limit_mib is not None:
        prelude = textwrap.dedent("""
            import resource
            limit = %d << 20
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        """ % limit_mib)
    try:
        done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail("the child did not finish in %s s (a hang?); its output: %r"
                    % (timeout, e.stdout))
    assert done.returncode == expect_status, done.stderr.decode(errors="replace")[-3000:]
    return done.stdout.decode()


def need_installed():
    """The module installed as a distribution (pip install), whose metadata
    holds the numcodecs entry point; a build in place on PYTHONPATH has none."""
    from importlib import metadata
    try:
        metadata.distribution("quarvel")
    except metadata.PackageNotFoundError:
        missing("quarvel installed with its entry points (pip install ./python)")
