"""Builds the quarvel extension from the library's own sources.

The extension compiles its own src/*.cpp and the library's sources into
itself, so nothing else needs installing. The library's sources are those
../src/sources.txt lists, the one list CMake reads too, so a file added to
the library is taken in without a change here. The version is the one
../include/quarvel.h declares.
"""
import glob
import os
import re
import sys

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def rel(path):
    # setuptools wants source paths relative to this directory.
    return os.path.relpath(path, HERE)


def header_version():
    with open(os.path.join(ROOT, "include", "quarvel.h"), encoding="utf-8") as f:
        text = f.read()
    parts = []
    for part in ("MAJOR", "MINOR", "PATCH"):
        m = re.search(r"^#define QUARVEL_VERSION_%s +(\d+)$" % part, text, re.M)
        if not m:
            raise SystemExit("include/quarvel.h does not define QUARVEL_VERSION_" + part)
        parts.append(m.group(1))
    return ".".join(parts)


def listed_sources():
    # One path a line, from the project's root; "#" starts a comment.
    listing = os.path.join(ROOT, "src", "sources.txt")
    try:
        with open(listing, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise SystemExit("cannot read the library's source list %s: %s" % (listing, e))
    paths = []
    for number, line in enumerate(lines, 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        path = os.path.join(ROOT, *line.split("/"))
        if not os.path.isfile(path):
            raise SystemExit("%s:%d: no such file: %s" % (listing, number, line))
        paths.append(path)
    if not paths:
        raise SystemExit("%s lists no sources" % listing)
    return paths


binding_sources = sorted(glob.glob(os.path.join(HERE, "src", "*.cpp")))
library_sources = listed_sources()

compile_args = ["-std=c++17", "-O3", "-DNDEBUG", "-pthread", "-fvisibility=hidden"]
link_args = ["-pthread"]
if sys.platform.startswith("linux"):
    # Only PyInit__quarvel leaves the extension: the codec's own symbols
    # stay local, so a libquarvel.so loaded by another module in the same
    # process never takes their place.
    link_args.append("-Wl,--version-script=" + os.path.join(HERE, "src", "exports.map"))

setup(
    name="quarvel",
    version=header_version(),
    description="Python module of quarvel, a compact, fast and safe rANS entropy coder",
    packages=["quarvel"],
    package_data={"quarvel": ["py.typed", "*.pyi"]},
    python_requires=">=3.9",
    ext_modules=[
        Extension(
            "quarvel._quarvel",
            sources=[rel(p) for p in binding_sources + library_sources],
            include_dirs=[rel(os.path.join(ROOT, "include")), rel(os.path.join(ROOT, "src"))],
            extra_compile_args=compile_args,
            extra_link_args=link_args,
            language="c++",
        )
    ],
    # numcodecs finds the codec by this entry point, so that an array store
    # naming "quarvel" opens without importing the package first.
    entry_points={"numcodecs.codecs": ["quarvel = quarvel.numcodecs:Quarvel"]},
    zip_safe=False,
)
