#!/usr/bin/env bash
# ThreadSanitizer over the code that runs threads. The library, the tool and
# the unit tests built with -fsanitize=thread in a build directory of their
# own; then the frame and stream tests (the suites named for frames,
# streams, pumps, readers, writers, indexes and the C++ layer: the codec's
# single-threaded suites would only run ten times slower) and the tool's
# stop-signal cases (tool_test.py -k Stop); then the Python
# module's tests against the module built the same way, with the
# instrumented tool. Any report fails the check (halt_on_error).
#
# Left out, as under the emulator of the cross check: the tests that set an
# address-space limit (the runtime maps its shadow memory as the program
# goes, so the limit stops the runtime, not the code), which the C++ tests
# skip themselves and the Python ones are deselected below with the Dask
# tests (a cluster of uninstrumented worker processes, also behind the
# README's Dask commands), and the test of an input rewritten by another
# thread while it is coded (a race it makes on purpose).
#
# Python itself is not built with ThreadSanitizer: the runtime is preloaded
# into Debian's interpreter. Only the module's own code is checked, but the
# runtime intercepts the pthread calls the interpreter's lock is made of, so
# what the module does with and without the lock held is ordered as it
# really is. Thread leaks are not reported there: the interpreter does not
# free every object at exit (a reader and its file object that refer to
# each other, as in the re-entrant source test, are left), so such a
# reader's thread is never joined; closed, the same reader joins it.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD

need=(python3-dev python3-setuptools python3-pytest python3-numpy)
. "$src/.ci/packages.sh"
install_packages "${need[@]}"

build=build-tsan
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:history_size=4}"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_TSAN=ON \
  -DQUARVEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
suites='Frame|Stream|Pump|Reader|Writer|Index|Seek|Range|Pipeline|Source|Sink|Thread|Cancel|CppLayer'
# The stream matrix's tool cases run the tool itself (under the thread
# sanitizer, too slow for each shape; the tool's threads are covered by its
# stop tests below), and its unpacker cases have no threads.
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" \
  -R "^[A-Za-z0-9_/]*(${suites})[A-Za-z0-9_]*\.|^pump_file$" -E 'StreamMatrix.*/(tool|unpacker)_'
# The tool's stop signals: the handler, on whichever thread a signal comes
# to, notes it for the run's threads and wakes the watchdog's.
timeout 300 python3 tests/tool_test.py "$build/quarvel" -k Stop

work=$(mktemp -d /tmp/quarvel-tsan.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/python"
cp -r include src README.md "$work/"
cp -r python/setup.py python/pyproject.toml python/src python/quarvel python/tests "$work/python/"
(cd "$work/python" &&
 CFLAGS="-fsanitize=thread -fno-omit-frame-pointer -g" LDFLAGS="-fsanitize=thread" \
 /usr/bin/python3 setup.py -q build_ext --inplace -j"$(nproc)" >/dev/null)
(
  export LD_PRELOAD="$(gcc -print-file-name=libtsan.so)" PYTHONPATH="$work/python"
  export TSAN_OPTIONS="$TSAN_OPTIONS:report_thread_leaks=0"
  export QUARVEL_TOOL="$src/$build/quarvel" QUARVEL_CORPUS="$src/../shared/corpus"
  cd "$work"
  /usr/bin/python3 -c "import quarvel; assert quarvel.__file__.startswith('$work/'), quarvel.__file__"
  # The stream matrix runs the library's reader, whose threads the C++
  # matrix above runs under the sanitizer; through Python it takes longer
  # than this check's limit.
  timeout 600 /usr/bin/python3 -m pytest -q -p no:cacheprovider "$work/python/tests" \
    --ignore="$work/python/tests/test_dask.py" --ignore="$work/python/tests/test_matrix.py" \
    -k "not hostile and not many_frames and not dask and not rewritten"
)
echo "tsan check passed"
