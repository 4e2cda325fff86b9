#!/usr/bin/env bash
# The Python module: installed by the README's own command into a fresh venv
# of Debian's python3 (which has Debian's pytest, numpy, mypy and Dask), then
# its tests, the README's Python and Dask examples and the Dask example on a
# 2-worker LocalCluster among them, against the tool built by the README's
# test command; then the tests once more against a build under
# AddressSanitizer and UndefinedBehaviorSanitizer. Skips count as failures
# here.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD

need=(g++ python3-dev python3-setuptools python3-pip python3-venv python3-wheel python3-pytest
      python3-numpy python3-dask python3-distributed python3-mypy
      python3-numcodecs python3-zarr)
. "$src/.ci/packages.sh"
install_packages "${need[@]}"

if [ ! -x build/quarvel ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j"$(nproc)" --target quarvel-cli
fi

work=$(mktemp -d /tmp/quarvel-python.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The README's venv and install line, as written but for the venv's place.
install=$(grep -m1 '^    \(/usr/bin/\)\?python3 -m venv .*pip install' README.md | sed 's/^    //')
[ -n "$install" ] || { echo "README.md has no venv install line" >&2; exit 1; }
install=${install//build\/venv/$work/venv}
(export PATH=/usr/bin:$PATH; eval "$install" -q)
# shellcheck disable=SC1091
. "$work/venv/bin/activate"

export QUARVEL_TEST_STRICT=1 QUARVEL_TOOL="$src/build/quarvel" QUARVEL_CORPUS="$src/../shared/corpus"
tests() {  # pytest arguments...: from a directory of its own, so that the module
           # tested is the one on the path, not the sources beside the tests
  (cd "$work" && timeout 600 python3 -m pytest -q -p no:cacheprovider "$@")
}
(cd "$work" && python3 -c 'import quarvel, sys; print("quarvel", quarvel.__version__, "on Python", sys.version.split()[0], "from", quarvel.__file__)')
tests "$src/python/tests"

# The tests but the Dask ones and mypy's (run above) and those under an
# address-space limit (which the sanitizer's shadow memory cannot meet).
asan=$work/asan
mkdir -p "$asan/python"
cp -r include src README.md "$asan/"
cp -r python/setup.py python/pyproject.toml python/src python/quarvel python/tests "$asan/python/"
(cd "$asan/python" &&
 CFLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
 LDFLAGS="-fsanitize=address,undefined" python3 setup.py -q build_ext --inplace -j"$(nproc)" >/dev/null)
export LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
export ASAN_OPTIONS=detect_leaks=0 PYTHONPATH="$asan/python"
(cd "$work" && python3 -c "import quarvel; assert quarvel.__file__.startswith('$asan/'), quarvel.__file__")
tests "$asan/python/tests" --ignore="$asan/python/tests/test_dask.py" \
  -k "not hostile and not many_frames and not dask and not mypy"
echo "python check passed"
