#!/usr/bin/env python3
"""The README's C and C++ examples, compiled as shown, and the whole
programs among them run.

    readme_examples.py README WORK_DIR extract
    readme_examples.py README WORK_DIR build CC CXX INCLUDE_DIR STATIC_LIBRARY [FLAG]...

extract writes each ```c and ```cpp block of the README to WORK_DIR: a block
with a main function as program_N.c or program_N.cpp, any other as
fragment_N.c or fragment_N.cpp, N counting the blocks of each kind from 1 in
the README's order. The README must hold at least one C and one C++
program. build also compiles every block with warnings as errors (and the
FLAGs, those the library was built with, such as a sanitizer's), links
each program with the static library, and runs it in WORK_DIR: each must
exit with status 0.
"""
import os
import re
import subprocess
import sys


def extract(readme, work):
    """Writes the blocks; returns [(path, language, is a program)]."""
    with open(readme) as f:
        text = f.read()
    found, count = [], {}
    for lang, code in re.findall(r"^```(c|cpp)\n(.*?)^```$", text, re.M | re.S):
        program = re.search(r"^int main\(", code, re.M) is not None
        kind = "program" if program else "fragment"
        count[kind, lang] = count.get((kind, lang), 0) + 1
        path = os.path.join(work, f"{kind}_{count[kind, lang]}.{lang}")
        with open(path, "w") as f:
            f.write(code)
        found.append((path, lang, program))
    for lang in ("c", "cpp"):
        if ("program", lang) not in count:
            sys.exit(f"{readme}: no whole ```{lang} program")
    return found


def main():
    if len(sys.argv) < 4 or sys.argv[3] not in ("extract", "build"):
        sys.exit(__doc__)
    readme, work, what = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    blocks = extract(readme, work)
    if what == "extract":
        return
    cc, cxx, include, library = sys.argv[4:8]
    warnings = ["-Wall", "-Wextra", "-pedantic", "-Werror", *sys.argv[8:]]
    for path, lang, program in blocks:
        if lang == "c":
            command = [cc, "-std=c99", *warnings, "-I", include, path]
            libraries = [library, "-lstdc++", "-lm", "-pthread"]
        else:
            command = [cxx, "-std=c++17", *warnings, "-I", include, path]
            libraries = [library, "-pthread"]
        binary = os.path.splitext(path)[0] + "_" + lang  # program_1_c, program_1_cpp
        command += [*libraries, "-o", binary] if program else ["-c", "-o", binary + ".o"]
        print(" ".join(command), flush=True)
        subprocess.run(command, check=True)
        if program:
            done = subprocess.run([binary], cwd=work, timeout=60)
            if done.returncode != 0:
                sys.exit(f"{binary} exited with status {done.returncode}")
            print(f"{binary}: ok", flush=True)


if __name__ == "__main__":
    main()
