#!/usr/bin/env bash
# The bindings side by side: the same damaged and truncated streams (and
# lone blocks) through the C library, the C++ layer, the Python module and
# the JavaScript package over its wasm build, each fault compared field for
# field (tests/bindings/test_cross_binding_faults.py). The Python module is
# built in place from this tree; the wasm build is the JS check's, made
# here when it is missing. Skips count as failures here.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD

. "$src/.ci/packages.sh"
install_packages g++ python3-dev python3-setuptools python3-pytest nodejs emscripten binaryen

if [ ! -f build/libquarvel.a ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j"$(nproc)" --target quarvel
fi
[ -f js/dist/quarvel.wasm ] || js/build.sh "$src/build/bindings-js-obj"

work=$(mktemp -d /tmp/quarvel-bindings.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/python"
cp -r include src README.md "$work/"
cp -r python/setup.py python/pyproject.toml python/src python/quarvel "$work/python/"
(cd "$work/python" && /usr/bin/python3 setup.py -q build_ext --inplace -j"$(nproc)" >/dev/null)

export QUARVEL_TEST_STRICT=1 PYTHONPATH="$work/python" QUARVEL_LIB="$src/build/libquarvel.a"
(cd "$work" && /usr/bin/python3 -c "import quarvel; assert quarvel.__file__.startswith('$work/'), quarvel.__file__")
(cd "$work" && timeout 600 /usr/bin/python3 -m pytest -q -p no:cacheprovider "$src/tests/bindings")
echo "bindings check passed"
