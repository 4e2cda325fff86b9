#!/usr/bin/env bash
# Cross builds for 32-bit x86 (i686, with SSE2 arithmetic as the project
# builds it and with the x87 unit's), big-endian s390x and aarch64 with
# Debian's cross compilers, run under qemu-user on this x86-64 machine:
# the library, the tool and the whole test suite built for each target
# (GoogleTest from Debian's sources, built by the same cross compiler) and
# run through the emulator; then every corpus file and a few generated
# inputs compressed by each target at both orders, which must give the
# native tool's bytes exactly, and the native tool's output decoded by each
# target back to the input. The targets build and run side by side.
# Every build here treats a warning as an error: the project's warning set
# stays clean with g++ on the three targets and with clang natively.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD

need=(cmake python3 libgtest-dev clang qemu-user
      g++-i686-linux-gnu g++-s390x-linux-gnu g++-aarch64-linux-gnu)
. "$src/.ci/packages.sh"
install_packages "${need[@]}"

root=build-cross
targets=(i686 i686-x87 s390x aarch64)
# Jobs of each target's build and test run; the targets run at once.
jobs=${QUARVEL_CROSS_JOBS:-$(( $(nproc) / ${#targets[@]} > 0 ? $(nproc) / ${#targets[@]} : 1 ))}
corpus=$src/../shared/corpus

rm -rf "$root/inputs" "$root/native-out" "$root/logs"
mkdir -p "$root/inputs" "$root/native-out" "$root/logs"

# Inputs: the corpus, and generated ones where the targets used to differ
# (an order-1 context counted 98 times with two successors of 49, whose
# frequencies hang on one double product), several blocks of mixed text
# and noise, and the smallest cases.
if [ -d "$corpus" ]; then
  cp "$corpus"/* "$root/inputs/"
  rm -f "$root/inputs/README.md"
fi
python3 - "$root/inputs" <<'EOF'
import os, random, sys
out = sys.argv[1]
rng = random.Random(13)
text = b"".join(open(os.path.join(d, f), "rb").read()
                for d in ("src", "include", "tests") for f in sorted(os.listdir(d))
                if os.path.isfile(os.path.join(d, f)))
inputs = {
    "empty": b"",
    "one_byte": b"a",
    "three_bytes": b"\x00\x05\xff",
    "context_of_98": b"Z" * 200 + b"Xa" * 49 + b"Xb" * 49 + b"Z" * 200,
    "random_block": rng.randbytes(262144),
    "mixed": (text * 8)[:600000] + rng.randbytes(300000) + bytes(rng.choice(b"ab\n")
                                                                for _ in range(200000)),
    "skewed": bytes(min(255, int(rng.expovariate(0.05))) for _ in range(300001)),
}
for name, data in inputs.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
EOF

# The native tool, the reference, built by clang with the tests (which
# only need to build here: CI runs them with g++ and the sanitizers).
cmake -S . -B "$root/native" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_FLAGS=-Werror -DCMAKE_CXX_FLAGS=-Werror \
  -DQUARVEL_BUILD_BENCH=OFF -DQUARVEL_INSTALL=OFF >/dev/null
cmake --build "$root/native" -j"$(nproc)" >/dev/null
for in in "$root"/inputs/*; do
  for order in 0 1; do
    "$root/native/quarvel" -o "$order" "$in" "$root/native-out/$(basename "$in").$order" 2>/dev/null
  done
done

# One target, start to end; its output goes to its log.
cross() {  # name, arch (first word of the Debian triplet), qemu's name for it, cmake options...
  local name=$1 arch=$2 qemu=qemu-$3
  shift 3
  local options=("$@")
  local triplet=$arch-linux-gnu
  local dir=$root/$name sysroot=/usr/$arch-linux-gnu
  local toolchain=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$arch"
                   -DCMAKE_C_COMPILER="$triplet-gcc" -DCMAKE_CXX_COMPILER="$triplet-g++"
                   -DCMAKE_BUILD_TYPE=Release)
  # Debian 12's qemu-i386 (7.2) spins for ever in the first pthread_create
  # of a dynamically linked program (a static one runs), so the i686
  # programs are linked statically.
  local link=()
  [ "$arch" = i686 ] && link=(-DCMAKE_EXE_LINKER_FLAGS=-static)

  cmake -S /usr/src/googletest -B "$dir/gtest" "${toolchain[@]}" -DBUILD_GMOCK=OFF \
    -DCMAKE_INSTALL_PREFIX="$PWD/$dir/gtest-prefix" >/dev/null
  cmake --build "$dir/gtest" -j"$jobs" >/dev/null
  cmake --install "$dir/gtest" >/dev/null

  cmake -S . -B "$dir/quarvel" "${toolchain[@]}" -DCMAKE_C_FLAGS=-Werror -DCMAKE_CXX_FLAGS=-Werror \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$qemu;-L;$sysroot" \
    -DCMAKE_PREFIX_PATH="$PWD/$dir/gtest-prefix" \
    -DQUARVEL_BUILD_BENCH=OFF -DQUARVEL_INSTALL=OFF "${link[@]}" "${options[@]}" >/dev/null
  cmake --build "$dir/quarvel" -j"$jobs"
  ctest --test-dir "$dir/quarvel" --output-on-failure -j"$jobs"

  local tool=$dir/quarvel/quarvel work=$dir/work files=0
  mkdir -p "$work"
  for in in "$root"/inputs/*; do
    local file
    file=$(basename "$in")
    for order in 0 1; do
      local native=$root/native-out/$file.$order
      "$qemu" -L "$sysroot" "$tool" -o "$order" "$in" "$work/packed" 2>/dev/null
      cmp "$native" "$work/packed" ||
        { echo "$name: $file at order $order differs from the native tool's bytes"; return 1; }
      "$qemu" -L "$sysroot" "$tool" -d "$native" "$work/back" 2>/dev/null
      cmp "$in" "$work/back" ||
        { echo "$name: the native tool's $file at order $order decodes wrong"; return 1; }
      files=$((files + 1))
    done
  done
  echo "$name: tests passed; $files compressions byte-identical to x86-64's, each decoded"
}

pids=()
for target in "${targets[@]}"; do
  case $target in
    i686) set -- i686 i386 ;;
    # 32-bit x86 with x87 arithmetic, for processors without SSE2.
    i686-x87) set -- i686 i386 -DQUARVEL_X86_SSE2_MATH=OFF ;;
    *) set -- "$target" "$target" ;;
  esac
  cross "$target" "$@" >"$root/logs/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    tail -n 1 "$root/logs/$target.log"
  else
    failed=1
    echo "$target: FAILED (log $root/logs/$target.log)"
    tail -n 80 "$root/logs/$target.log"
  fi
done
exit "$failed"
