#!/usr/bin/env bash
# The HDF5 filter plugin against Debian's HDF5, in a build directory of its
# own: its C test (ctest hdf5_filter), then h5py, h5dump and h5repack on the
# files it writes and reads (plugins/hdf5/tests), then the plugin installed
# into a temporary prefix and loaded from there through HDF5_PLUGIN_PATH,
# exporting nothing but its two entry points and needing no libquarvel.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD

need=(cmake g++ make pkg-config libgtest-dev libhdf5-dev hdf5-tools python3-h5py python3-numpy
      python3-pytest)
. .ci/packages.sh
install_packages "${need[@]}"

build=build-hdf5
work=$(mktemp -d /tmp/quarvel-hdf5.XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUARVEL_HDF5_PLUGIN=ON \
  -DQUARVEL_BUILD_BENCH=OFF >/dev/null
# What the plugin's tests and the install need, not the unit tests.
cmake --build "$build" -j"$(nproc)" \
  --target quarvel quarvel_shared quarvel-cli quarvel_hdf5_plugin quarvel_hdf5_test
ctest --test-dir "$build" -R '^hdf5_filter$' --output-on-failure --no-tests=error

plugins=$src/$build/plugins/hdf5/plugin
(cd "$work" &&
 HDF5_PLUGIN_PATH=$plugins QUARVEL_LIBRARY=$src/$build/libquarvel.so PYTHONDONTWRITEBYTECODE=1 \
 timeout 300 /usr/bin/python3 -m pytest -q -p no:cacheprovider -o faulthandler_timeout=60 \
   "$src/plugins/hdf5/tests")

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
installed=$prefix/lib/hdf5/plugins/libh5quarvel.so
[ -f "$installed" ] || { echo "not installed: lib/hdf5/plugins/libh5quarvel.so"; exit 1; }
[ -f "$prefix/include/quarvel_hdf5.h" ] || { echo "not installed: include/quarvel_hdf5.h"; exit 1; }
exported=$(nm -D --defined-only "$installed" | awk '{print $3}' | sort | tr '\n' ' ')
[ "$exported" = "H5PLget_plugin_info H5PLget_plugin_type " ] ||
  { echo "the plugin exports more than its entry points: $exported"; exit 1; }
if readelf -d "$installed" | grep -q 'Shared library: \[libquarvel'; then
  echo "the installed plugin needs libquarvel"; exit 1
fi
HDF5_PLUGIN_PATH=$prefix/lib/hdf5/plugins timeout 120 \
  "$build/plugins/hdf5/quarvel_hdf5_test" "$work/installed.h5" >/dev/null
echo "hdf5 check passed: the plugin through its C test, h5py, h5dump and h5repack, and installed"
