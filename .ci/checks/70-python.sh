#!/usr/bin/env bash
# The Python module: installed by the README's command into a fresh venv of
# Debian's python3 (which has Debian's pytest, numpy and Dask), then its
# tests, the Dask example on a 2-worker LocalCluster among them, against the
# tool built by the README's test command. Skips count as failures here.
set -euo pipefail
cd "$(dirname "$0")/../.."

need=(python3-dev python3-setuptools python3-pip python3-venv python3-wheel python3-pytest
      python3-numpy python3-dask python3-distributed)
missing=()
for p in "${need[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi

if [ ! -x build/quarvel ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j"$(nproc)" --target quarvel-cli
fi

work=$(mktemp -d /tmp/quarvel-python.XXXXXX)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
# shellcheck disable=SC1091
. "$work/venv/bin/activate"
python3 -m pip install -q --no-build-isolation ./python
# From a directory of its own, so that the installed module is the one tested,
# not the sources beside the tests.
cd "$work"
python3 -c 'import quarvel, sys; print("quarvel", quarvel.__version__, "on Python", sys.version.split()[0])'
QUARVEL_TEST_STRICT=1 QUARVEL_TOOL="$OLDPWD/build/quarvel" QUARVEL_CORPUS="$OLDPWD/../shared/corpus" \
  timeout 600 python3 -m pytest -q -p no:cacheprovider "$OLDPWD/python/tests"
