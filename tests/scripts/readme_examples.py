#!/usr/bin/env python3
"""The README's C and C++ examples, compiled as shown and run.

    readme_examples.py README WORK_DIR extract
    readme_examples.py README WORK_DIR build CC CXX INCLUDE_DIR STATIC_LIBRARY

extract writes the README's ```c block to WORK_DIR/example.c and its ```cpp
block to WORK_DIR/example.cpp (the README has exactly one of each). build
also compiles them with warnings as errors, links them with the static
library, and runs each in WORK_DIR: each must exit with status 0.
"""
import os
import re
import subprocess
import sys


def extract(readme, work):
    with open(readme) as f:
        text = f.read()
    paths = []
    for lang, ext in (("c", "c"), ("cpp", "cpp")):
        blocks = re.findall(rf"^```{lang}\n(.*?)^```$", text, re.M | re.S)
        if len(blocks) != 1:
            sys.exit(f"{readme}: {len(blocks)} ```{lang} blocks, not one")
        path = os.path.join(work, f"example.{ext}")
        with open(path, "w") as f:
            f.write(blocks[0])
        paths.append(path)
    return paths


def main():
    if len(sys.argv) < 4 or sys.argv[3] not in ("extract", "build"):
        sys.exit(__doc__)
    readme, work, what = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    c_source, cpp_source = extract(readme, work)
    if what == "extract":
        return
    cc, cxx, include, library = sys.argv[4:8]
    warnings = ["-Wall", "-Wextra", "-pedantic", "-Werror"]
    builds = [
        ([cc, "-std=c99", *warnings, "-I", include, c_source, library, "-lstdc++", "-lm",
          "-pthread", "-o", os.path.join(work, "example_c")], "example_c"),
        ([cxx, "-std=c++17", *warnings, "-I", include, cpp_source, library, "-pthread",
          "-o", os.path.join(work, "example_cpp")], "example_cpp"),
    ]
    for command, program in builds:
        print(" ".join(command), flush=True)
        subprocess.run(command, check=True)
        done = subprocess.run([os.path.join(work, program)], cwd=work, timeout=60)
        if done.returncode != 0:
            sys.exit(f"{program} exited with status {done.returncode}")
        print(f"{program}: ok", flush=True)


if __name__ == "__main__":
    main()
