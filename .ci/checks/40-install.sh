#!/usr/bin/env bash
# Install into a temporary prefix and use the library from there as other
# projects would: the C consumer through find_package (shared, static, and
# through add_subdirectory of the source tree), the C++ consumer through
# pkg-config (as C++17 and C++20). Each round-trips files, and the C++
# consumer's frame stream must be byte for byte the installed tool's.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD

if ! dpkg -s groff-base >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq groff-base
fi

work=$(mktemp -d /tmp/quarvel-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
jobs=$(nproc)

# Configured for the default prefix, installed elsewhere: the package and
# quarvel.pc must not depend on the prefix given at configure time.
cmake -S . -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
  -DQUARVEL_BUILD_TESTS=OFF -DQUARVEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$work/build" -j"$jobs" >/dev/null
cmake --install "$work/build" --prefix "$prefix" >/dev/null

lib=$prefix/lib
soname=$(readelf -d "$lib/libquarvel.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
for f in include/quarvel.h include/quarvel.hpp lib/libquarvel.a "lib/$soname" bin/quarvel \
         share/man/man1/quarvel.1 lib/cmake/quarvel/quarvelConfig.cmake \
         lib/cmake/quarvel/quarvelConfigVersion.cmake lib/pkgconfig/quarvel.pc; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
[ -n "$soname" ] || { echo "libquarvel.so has no SONAME"; exit 1; }
groff -man -ww -z "$prefix/share/man/man1/quarvel.1"

# Inputs: empty, a few bytes, and several blocks of text and noise.
mkdir "$work/data"
: >"$work/data/empty"
printf 'abracadabra' >"$work/data/short"
{ cat src/*.cpp src/*.h include/*; head -c 700000 /dev/urandom; cat tests/*.cpp; } >"$work/data/mixed"
inputs=("$work/data/empty" "$work/data/short" "$work/data/mixed")

needed() { readelf -d "$1" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'; }

# The C consumer, three ways.
c_build() {  # name, extra cmake arguments...
  local dir=$work/c-$1
  shift
  cmake -S tests/consumer/c -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
  for in in "${inputs[@]}"; do
    "$dir/roundtrip" "$in" "$dir/out"
    cmp "$in" "$dir/out"
  done
}
c_build shared -DCMAKE_PREFIX_PATH="$prefix"
# A 64 MiB frame stream written and read back on 4 threads by the C API,
# byte for byte the tool's at both orders and the best order.
big=$work/data/big
while [ "$(stat -c %s "$big" 2>/dev/null || echo 0)" -lt 67108864 ]; do
  cat "$work/data/mixed" >>"$big"
done
truncate -s 67108864 "$big"
for order in 0 1 best; do
  if [ "$order" = best ]; then flag=-a; else flag="-o $order"; fi
  "$work/c-shared/frames" c 4 "$order" "$big" "$work/c-shared/mine.qv"
  "$prefix/bin/quarvel" $flag -T 4 "$big" "$work/c-shared/tool.qv" 2>/dev/null
  cmp "$work/c-shared/mine.qv" "$work/c-shared/tool.qv"
  "$work/c-shared/frames" d 4 "$work/c-shared/tool.qv" "$work/c-shared/back"
  cmp "$big" "$work/c-shared/back"
done
rm -f "$big" "$work/c-shared/mine.qv" "$work/c-shared/tool.qv" "$work/c-shared/back"
needed "$work/c-shared/roundtrip" | grep -qx "$soname" ||
  { echo "the find_package consumer does not load $soname"; exit 1; }
c_build static -DCMAKE_PREFIX_PATH="$prefix" -DQUARVEL_USE_STATIC_LIBS=ON
if needed "$work/c-static/roundtrip" | grep -q libquarvel; then
  echo "the static consumer loads libquarvel"; exit 1
fi
c_build subdir -DQUARVEL_SOURCE_DIR="$src"
if [ -e "$work/c-subdir/quarvel/tests" ] || [ -e "$work/c-subdir/quarvel/bench" ]; then
  echo "tests or benchmark configured inside another project"; exit 1
fi
# Inside a parent that sets no build type, quarvel leaves the parent's cache
# without one, and its default build makes the static library only; the
# shared library and the tool come when asked for.
sub=$work/c-subdir-plain
cmake -S tests/consumer/c -B "$sub" -DQUARVEL_SOURCE_DIR="$src" >/dev/null
grep -qx 'CMAKE_BUILD_TYPE:STRING=' "$sub/CMakeCache.txt" ||
  { echo "a build type forced into the parent's cache: $(grep '^CMAKE_BUILD_TYPE' "$sub/CMakeCache.txt")"; exit 1; }
cmake --build "$sub" -j"$jobs" >/dev/null
if find "$sub" -name 'libquarvel.so*' -o -type f -name quarvel -perm -u+x | grep -q .; then
  echo "the shared library or the tool built in the parent's default build"; exit 1
fi
cmake "$sub" -DQUARVEL_BUILD_SHARED=ON -DQUARVEL_BUILD_TOOL=ON >/dev/null
cmake --build "$sub" -j"$jobs" >/dev/null
[ -e "$sub/quarvel/libquarvel.so" ] && [ -x "$sub/quarvel/quarvel" ] ||
  { echo "QUARVEL_BUILD_SHARED / QUARVEL_BUILD_TOOL did not build them"; exit 1; }

# The C++ consumer through pkg-config, against the installed tool.
export PKG_CONFIG_PATH=$lib/pkgconfig
pkg-config --exists --print-errors quarvel
header_version=$(printf '#include <quarvel.h>\nQUARVEL_VERSION_STRING\n' |
                 cc -E -P -I"$prefix/include" - | tail -n 1 | tr -d '" ')
[ "$(pkg-config --modversion quarvel)" = "$header_version" ] ||
  { echo "quarvel.pc says $(pkg-config --modversion quarvel), quarvel.h $header_version"; exit 1; }
for var in includedir libdir; do
  [ "$(realpath "$(pkg-config --variable=$var quarvel)")" = "$(realpath "$prefix/${var%dir}")" ] ||
    { echo "quarvel.pc: $var is not inside the prefix"; exit 1; }
done

# The README's C example with the README's link lines: the shared library
# found through the run path, or through LD_LIBRARY_PATH, and the static
# library named as an archive.
readme=$work/readme
python3 tests/scripts/readme_examples.py README.md "$readme" extract
libdir=$(pkg-config --variable=libdir quarvel)
# shellcheck disable=SC2046  # pkg-config's words are meant to split
cc "$readme/program_1.c" -o "$readme/rpath" $(pkg-config --cflags --libs quarvel) -Wl,-rpath,"$libdir"
"$readme/rpath"
needed "$readme/rpath" | grep -qx "$soname" || { echo "the run-path example does not load $soname"; exit 1; }
# shellcheck disable=SC2046
cc "$readme/program_1.c" -o "$readme/env" $(pkg-config --cflags --libs quarvel)
LD_LIBRARY_PATH=$lib "$readme/env"
# shellcheck disable=SC2046
cc "$readme/program_1.c" -o "$readme/static" $(pkg-config --cflags quarvel) "$libdir/libquarvel.a" -lstdc++
"$readme/static"
if needed "$readme/static" | grep -q libquarvel; then
  echo "the README's static link line loads libquarvel"; exit 1
fi

# The installed tool, its messages shown only when it fails.
tool() {
  "$prefix/bin/quarvel" "$@" 2>"$work/tool.err" || { cat "$work/tool.err"; return 1; }
}
for std in c++17 c++20; do
  dir=$work/cpp-$std
  mkdir "$dir"
  make -s -C tests/consumer/cpp STD="$std" BUILD="$dir"
  for in in "${inputs[@]}"; do
    for order in 0 1; do
      LD_LIBRARY_PATH=$lib "$dir/frames" c "$order" "$in" "$dir/mine.qv"
      tool -o "$order" "$in" "$dir/tool.qv"
      cmp "$dir/mine.qv" "$dir/tool.qv"
      LD_LIBRARY_PATH=$lib "$dir/frames" d "$dir/tool.qv" "$dir/back"
      cmp "$in" "$dir/back"
      tool -d "$dir/mine.qv" "$dir/back"
      cmp "$in" "$dir/back"
    done
  done
done
echo "install check passed: $soname, consumers through find_package, add_subdirectory and pkg-config"
