#!/bin/sh
# Builds the WebAssembly module with Debian's emscripten into js/dist/:
# quarvel-wasm.mjs (emscripten's loader, built for the web, which Node
# loads as well when given the module's bytes) and quarvel.wasm.
#
#   js/build.sh [OBJDIR]      objects go to OBJDIR (default js/dist/obj)
#
# The library's sources are those src/sources.txt lists (the list CMake
# reads too); code guarded to x86 (src/x86/) compiles to nothing here.
# Beside them: the glue (the module's exports) and js/src/alloc.cpp (an
# operator new whose nothrow form returns null rather than abort).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
dist="$here/dist"
obj=${1:-"$dist/obj"}
mkdir -p "$dist" "$obj"
rm -f "$obj"/*.o  # a source gone must not stay linked in

# emcc runs parts of itself under node and needs Debian's acorn and
# friends, which node does not find by itself.
export NODE_PATH="/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}"

# -msimd128 -msse2: order 1's SSE2 code maps onto WebAssembly SIMD, with
# the same output as the scalar code. One thread: no -pthread, so the
# writer and reader are made with one thread and start none.
cflags="-O3 -DNDEBUG -msimd128 -msse2 -I$root/include -I$root/src"

# One compiler per source at once (a make without make).
pids=
sources=$(sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' "$root/src/sources.txt")
[ -n "$sources" ] || { echo "js/build.sh: no sources in $root/src/sources.txt" >&2; exit 1; }
for path in $sources; do
  src="$root/$path"
  [ -f "$src" ] || { echo "js/build.sh: $path (in src/sources.txt) is not there" >&2; exit 1; }
  o="$obj/lib_$(echo "${path#src/}" | tr / _ | sed "s/\.cpp$//").o"
  em++ -std=c++17 $cflags -c "$src" -o "$o" &
  pids="$pids $!"
done
em++ -std=c++17 $cflags -c "$here/src/alloc.cpp" -o "$obj/js_alloc.o" &
pids="$pids $!"
emcc -std=c11 $cflags -c "$here/src/glue.c" -o "$obj/js_glue.o" &
pids="$pids $!"
status=0
for p in $pids; do wait "$p" || status=1; done
[ "$status" -eq 0 ] || { echo "js/build.sh: compiling failed" >&2; exit 1; }

exports=$(sed -n 's/^EXPORT [^(]*[ *]\(qv_[a-z_0-9]*\)(.*/_\1/p' "$here/src/glue.c" | sort -u | tr '\n' ',')
em++ -O3 -msimd128 "$obj"/*.o -o "$dist/quarvel-wasm.mjs" \
  -sMODULARIZE=1 -sEXPORT_ES6=1 -sEXPORT_NAME=createQuarvelModule \
  -sENVIRONMENT=web,worker -sFILESYSTEM=0 -sDYNAMIC_EXECUTION=0 \
  -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=2GB -sTOTAL_STACK=1MB \
  -sEXPORTED_FUNCTIONS="${exports}_malloc,_free" \
  -sEXPORTED_RUNTIME_METHODS=[] \
  -sINCOMING_MODULE_JS_API=[wasmBinary,instantiateWasm,locateFile,print,printErr]
# emscripten names the binary after the loader; the wrapper loads it by this name.
mv "$dist/quarvel-wasm.wasm" "$dist/quarvel.wasm"
echo "js/build.sh: $dist/quarvel-wasm.mjs, $dist/quarvel.wasm ($(wc -c < "$dist/quarvel.wasm") bytes)"
