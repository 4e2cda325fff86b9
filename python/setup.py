"""Builds the quarvel extension from the library's own sources.

The extension compiles its own src/*.cpp and every ../src/**/*.cpp into
itself, so nothing else needs installing, and a source file added to the
library (or to the extension) is taken in without a change here. The version is the one ../include/quarvel.h declares.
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


binding_sources = sorted(glob.glob(os.path.join(HERE, "src", "*.cpp")))
# Subdirectories too: the CPU-specific decoders live in src/x86/.
library_sources = sorted(glob.glob(os.path.join(ROOT, "src", "**", "*.cpp"), recursive=True))
if not library_sources:
    raise SystemExit("no library sources in %s" % os.path.join(ROOT, "src"))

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
    zip_safe=False,
)
