#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed time,
# all at once, starting from the seed corpus in fuzz/corpus/. Any finding
# (crash, sanitizer report, leak, timeout, out of memory) fails the check;
# the input that caused it is kept in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build-fuzz
seconds="${QUARVEL_FUZZ_SECONDS:-60}"
targets=(uncompress_o0 uncompress_o1 round_trip decompress_stream table_o0 table_o1 decode_batch encode_batch
         decode_o1_two index writer_reader stream_shapes unpacker)

cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_BUILD_FUZZ=ON \
  -DQUARVEL_BUILD_TESTS=OFF -DQUARVEL_BUILD_BENCH=OFF
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

# New inputs go to a scratch corpus, never into the repository's seeds.
rm -rf "$build/corpus" "$build/artifacts" "$build/logs"
mkdir -p "$build/artifacts" "$build/logs"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  # -close_fd_mask=2 silences the target's own messages (the frame loop
  # reports every damaged stream); sanitizer and fuzzer reports still show.
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
    "$build/corpus/$t" "fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log")
    cov=$(grep -o 'cov: [0-9]*' "$build/logs/$t.log" | tail -1)
    echo "fuzz_$t: ${runs:-?} runs in ${seconds} s, $cov, no finding"
  else
    failed=1
    echo "fuzz_$t: FINDING (log $build/logs/$t.log, input in $build/artifacts/)"
    tail -n 60 "$build/logs/$t.log"
  fi
done
exit "$failed"
