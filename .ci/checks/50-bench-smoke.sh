#!/usr/bin/env bash
# The benchmark builds and runs: one quick pass of every coder over every
# input (the corpus and small generated inputs), each round trip checked
# byte for byte; any mismatch or failure makes it exit non-zero.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target quarvel_bench
out=$(mktemp)
trap 'rm -f "$out"' EXIT
timeout 120 ./build/bench/quarvel_bench --quick --corpus ../shared/corpus | tee "$out"
grep -q '^geomean, all inputs' "$out"
