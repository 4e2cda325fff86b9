"""One table of damaged and truncated streams (and lone blocks) through
every binding: the C library's reader (js/test/faults.c), the C++ layer
(faults.cpp: FrameReader, decompress_stream, Unpacker), the Python module
(decompress, Decompressor) and the JavaScript package over its wasm build
(faults.mjs: decompress, DecompressStream). Each must end each stream with
the same fault, field for field: the status and its name, the fault kind's
name, frame, offset, size, expected, order and the library's wording, after
as many decoded bytes.

    python3 -m pytest tests/bindings

It needs the library built (build/libquarvel.a, or QUARVEL_LIB), a C and a
C++ compiler (cc, c++), the Python module importable, node and the wasm
build (js/dist, by js/build.sh). Outside CI a missing node or wasm build
skips the test with a message saying so; in CI (CI or QUARVEL_TEST_STRICT
set) it fails instead."""
import json
import os
import random
import shutil
import struct
import subprocess

import pytest

import quarvel

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
IN_CI = bool(os.environ.get("CI") or os.environ.get("QUARVEL_TEST_STRICT"))
BLOCK = 262144
HEADER = 5
SECONDS = 300  # each program's time limit: a hang fails with its name


def missing(what):
    if IN_CI:
        pytest.fail("%s is not available, and the cross-binding test must run in CI" % what)
    pytest.skip("%s is not available: the cross-binding fault test needs it (see %s)"
                % (what, os.path.basename(__file__)))


def mixed(size, seed=34):
    """Text-like runs and noise: blocks whose best orders differ."""
    r = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        if r.randrange(2):
            out += b" ".join(r.choice([b"ACGT", b"quarvel", b"frame", b"0123"]) for _ in range(500))
        else:
            out += r.randbytes(r.randrange(1, 4000))
    return bytes(out[:size])


def starts(stream):
    """Where each frame starts."""
    at, out = 0, []
    while at < len(stream):
        out.append(at)
        at += HEADER + struct.unpack_from("<I", stream, at + 1)[0]
    return out


def with_u32(s, pos, value):
    out = bytearray(s)
    struct.pack_into("<I", out, pos, value)
    return bytes(out)


def flipped(s, pos, bits=0xFF):
    out = bytearray(s)
    out[pos] ^= bits
    return bytes(out)


# A frame whose block is empty: readers pass it over.
EMPTY_FRAME = b"\x00" + struct.pack("<I", len(quarvel.compress_block(b""))) + quarvel.compress_block(b"")


def longer_payload(s, f, extra):
    """Frame 2's payload made extra bytes longer, the bytes after its block:
    a block that decodes but ends before its payload."""
    end = f[2]
    return with_u32(s, f[1] + 1, f[2] - f[1] - HEADER + extra)[:end] + bytes(extra) + s[end:]


# name -> stream(base stream, its frame starts). The base is three frames,
# the best order of each (mixed orders), the last one short.
STREAMS = {
    "whole stream": lambda s, f: s,
    "empty stream": lambda s, f: b"",
    "cut inside frame 1's header": lambda s, f: s[:2],
    "cut inside frame 2's header": lambda s, f: s[:f[1] + 3],
    "cut inside frame 2's payload": lambda s, f: s[:f[1] + HEADER + 100],
    "cut one byte before the end": lambda s, f: s[:-1],
    "frame 2's payload above the largest": lambda s, f: with_u32(s, f[1] + 1, quarvel.FRAME_MAX_PAYLOAD + 1),
    "frame 2's payload of 3 bytes, too short for a length":
        lambda s, f: with_u32(s, f[1] + 1, 3)[:f[1] + HEADER + 3] + s[f[2]:],
    "frame 2's block one byte above the limit": lambda s, f: with_u32(s, f[1] + HEADER, BLOCK + 1),
    "frame 3's block claiming 4 GiB": lambda s, f: with_u32(s, f[2] + HEADER, 0xFFFFFFFF),
    "frame 2's table damaged": lambda s, f: flipped(s, f[1] + HEADER + 6),
    "frame 2's payload damaged in the middle": lambda s, f: flipped(s, (f[1] + f[2]) // 2),
    "frame 2 read at the other order": lambda s, f: flipped(s, f[1], 0x01),
    "frame 2's block ends 9 bytes before its payload": lambda s, f: longer_payload(s, f, 9),
    "frame 3's last byte damaged": lambda s, f: flipped(s, len(s) - 1),
    "bytes after a clean end": lambda s, f: s + b"\x00\x01",
    "one byte after a clean end": lambda s, f: s + b"\x01",
    "frame 2's payload of 0 bytes": lambda s, f: s[:f[1]] + b"\x00" + struct.pack("<I", 0) + s[f[1]:],
    "a frame of an empty block, then a cut": lambda s, f: s[:f[1]] + EMPTY_FRAME + s[f[1]:-1],
}

# name -> (block(a block of 100 bytes at order 1), order, limit): lone
# blocks, for the bindings whose block decoders take a limit (C's takes a
# capacity, whose shortfall is OUTPUT_TOO_SMALL, and is left out).
BLOCKS = {
    "block above a limit of 99": (lambda b: b, 1, 99),
    "block above a limit of 0": (lambda b: b, 1, 0),
    "block claiming 4 GiB, default limit": (lambda b: b"\xff\xff\xff\xff" + b[4:], 1, BLOCK),
    "block of 3 bytes": (lambda b: b[:3], 1, BLOCK),
    "block cut short": (lambda b: b[:-1], 1, BLOCK),
    "block whole": (lambda b: b, 1, 100),
}

FIELDS = ("status", "statusName", "kindName", "frame", "offset", "size", "expected", "order", "message")
BLOCK_FIELDS = ("status", "statusName", "kindName", "frame", "offset", "size", "expected", "decoded")


def file_name(case):
    return "".join(c if c.isalnum() else "-" for c in case) + ".qv"


def run(args, what):
    try:
        done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=SECONDS)
    except subprocess.TimeoutExpired:
        pytest.fail("%s did not finish in %d s (a hang?)" % (what, SECONDS))
    assert done.returncode == 0, "%s failed: %s" % (what, done.stderr.decode(errors="replace")[-2000:])
    return [json.loads(line) for line in done.stdout.decode().splitlines()]


@pytest.fixture(scope="module")
def cases(tmp_path_factory):
    """The damaged files: {file name: (case, "stream" or (order, limit))}."""
    where = tmp_path_factory.mktemp("faults")
    base = quarvel.compress(mixed(2 * BLOCK + 12345), order="best")
    f = starts(base)
    assert len(f) == 3 and len({base[i] for i in f}) == 2, "the base stream mixes orders"
    out = {}
    for case, make in STREAMS.items():
        name = file_name(case)
        (where / name).write_bytes(make(base, f))
        out[name] = (case, "stream")
    block = quarvel.compress_block(mixed(100), 1)
    for case, (make, order, limit) in BLOCKS.items():
        name = file_name(case)
        (where / name).write_bytes(make(block))
        out[name] = (case, (order, limit))
    return where, out


def args_of(where, cases, blocks, stream_files=True):
    """The programs' arguments: files, each block file after its --block."""
    args = []
    for name, (_, kind) in cases.items():
        if kind == "stream" and stream_files:
            args.append(str(where / name))
        elif kind != "stream" and blocks:
            args += ["--block=%d,%d" % kind, str(where / name)]
    return args


def compiled(tmp_path_factory, source, compiler, flags):
    """source built by compiler and linked (by c++: the library is C++)
    with the static library."""
    lib = os.environ.get("QUARVEL_LIB", os.path.join(ROOT, "build", "libquarvel.a"))
    if not os.path.exists(lib):
        missing("the library (%s)" % lib)
    for tool in (compiler, "c++"):
        if shutil.which(tool) is None:
            missing(tool)
    exe = str(tmp_path_factory.mktemp("bin") / os.path.basename(source).replace(".", "_"))
    for step in ([compiler, *flags, "-O1", "-I" + os.path.join(ROOT, "include"), "-c", source, "-o", exe + ".o"],
                 ["c++", exe + ".o", lib, "-pthread", "-o", exe]):
        done = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=SECONDS)
        assert done.returncode == 0, done.stdout.decode(errors="replace")
    return exe


def python_records(where, cases):
    """Python's verdicts, in the programs' form."""
    def verdict(name, way, call, faulted=lambda: None):
        # faulted(): the bytes a call that raised had delivered: None for a
        # call that gives all or nothing.
        try:
            decoded = call()
            return {"file": name, "way": way, "statusName": "ok", "kindName": "none", "status": 0,
                    "frame": 0, "offset": 0, "size": 0, "expected": 0, "decoded": decoded}
        except quarvel.Error as e:
            assert isinstance(e.kind, quarvel.FaultKind)
            # Python has no frame for a lone block (None); the others 0.
            return {"file": name, "way": way, "status": e.status, "statusName": e.status_name,
                    "kindName": e.kind_name, "frame": e.frame or 0, "offset": e.offset or 0,
                    "size": e.size, "expected": e.expected, "order": e.order, "message": str(e),
                    "decoded": faulted()}

    delivered = [0]  # what the Decompressor being fed has given so far

    def fed(data, step):
        d = quarvel.Decompressor()
        delivered[0] = 0
        for i in range(0, len(data), step):
            delivered[0] += len(d.decompress(data[i:i + step]))
        d.flush()
        return delivered[0]

    out = []
    for name, (_, kind) in cases.items():
        data = (where / name).read_bytes()
        if kind != "stream":
            out.append(verdict(name, "decompress_block",
                               lambda: len(quarvel.decompress_block(data, kind[0], max_length=kind[1])),
                               faulted=lambda: 0))
            continue
        out.append(verdict(name, "decompress", lambda: len(quarvel.decompress(data))))
        for step in (7, 65536, max(1, len(data))):
            out.append(verdict(name, "Decompressor, %d bytes at a time" % step, lambda: fed(data, step),
                               faulted=lambda: delivered[0]))
    return out


@pytest.fixture(scope="module")
def records(cases, tmp_path_factory):
    """Every binding's verdict on every file: {binding: [record, ...]}."""
    where, files = cases
    node = shutil.which("node")
    if node is None:
        missing("node")
    package = os.path.join(ROOT, "js", "quarvel.js")
    if not os.path.exists(os.path.join(ROOT, "js", "dist", "quarvel.wasm")):
        missing("the wasm build (js/dist/quarvel.wasm: run js/build.sh)")
    c = compiled(tmp_path_factory, os.path.join(ROOT, "js", "test", "faults.c"), "cc", ["-std=c11"])
    cxx = compiled(tmp_path_factory, os.path.join(HERE, "faults.cpp"), "c++", ["-std=c++17"])
    return {
        "C": run([c, *args_of(where, files, blocks=False)], "the C program"),
        "C++": run([cxx, *args_of(where, files, blocks=True)], "the C++ program"),
        "Python": python_records(where, files),
        "JS": run([node, os.path.join(HERE, "faults.mjs"), package, *args_of(where, files, blocks=True)],
                  "node"),
    }


def test_every_binding_ends_every_stream_with_the_c_readers_fault(cases, records):
    _, files = cases
    native = {r["file"]: r for r in records["C"]}
    assert set(native) == {n for n, (_, kind) in files.items() if kind == "stream"}
    # The table reaches every kind of fault a stream of bytes can show.
    assert {r["kindName"] for r in native.values()} == {
        "none", "truncated-header", "payload-too-long", "truncated-payload", "block-too-large", "damaged"}
    mismatches = []
    for binding in ("C++", "Python", "JS"):
        ways = set()
        for r in records[binding]:
            if files[r["file"]][1] != "stream":
                continue
            ways.add(r["way"])
            want = native[r["file"]]
            case = files[r["file"]][0]
            if want["kindName"] == "none":
                got = (r["statusName"], r["kindName"], r["decoded"])
                if got != ("ok", "none", want["decoded"]):
                    mismatches.append("%s, %s, %s: %s, not a clean end after %d bytes"
                                      % (binding, r["way"], case, got, want["decoded"]))
                continue
            for field in FIELDS:
                if r[field] != want[field]:
                    mismatches.append("%s, %s, %s: %s is %r, the C reader's %r"
                                      % (binding, r["way"], case, field, r[field], want[field]))
            # Ways that deliver blocks as they go stop where the C reader
            # does; a Decompressor call that meets a fault raises, and the
            # blocks that call completed before it are not returned, so it
            # may stop short of that.
            if r["decoded"] is None:
                continue
            short = r["way"].startswith("Decompressor") and r["decoded"] <= want["decoded"]
            if r["decoded"] != want["decoded"] and not short:
                mismatches.append("%s, %s, %s: %d bytes before the fault, the C reader's %d"
                                  % (binding, r["way"], case, r["decoded"], want["decoded"]))
        assert len(ways) >= 3, (binding, ways)
    assert not mismatches, "\n".join(mismatches)


def test_every_binding_refuses_a_lone_block_alike(cases, records):
    _, files = cases
    by_binding = {b: {r["file"]: r for r in records[b] if files[r["file"]][1] != "stream"}
                  for b in ("C++", "Python", "JS")}
    names = {n for n, (_, kind) in files.items() if kind != "stream"}
    mismatches = []
    for name in sorted(names):
        case = files[name][0]
        got = {b: tuple(by_binding[b][name].get(f) for f in BLOCK_FIELDS) for b in by_binding}
        if len(set(got.values())) != 1:
            mismatches.append("%s: %s" % (case, got))
    assert not mismatches, "the bindings differ (fields %s):\n%s" % (BLOCK_FIELDS, "\n".join(mismatches))
    # What they agree on is the decision: a block above the caller's limit
    # is BLOCK_TOO_LARGE with the length it records and the limit.
    r = by_binding["JS"][file_name("block above a limit of 99")]
    assert (r["statusName"], r["kindName"], r["size"], r["expected"]) == (
        "block above the reader's limit", "none", 100, 99)
