#!/usr/bin/env bash
# The JavaScript package: built to WebAssembly with Debian's emscripten,
# tested with node --test on fixtures the native tool makes (and the
# matrix of stream shapes through every entry point, and the native
# library's fault records of the damaged ones), packed with
# npm pack and installed into an empty folder, where it must give the
# tool's bytes, the README's Node example must run and the types must
# check with TypeScript's compiler; then the browser
# test (and the README's page example) in Debian's headless Chromium through
# playwright-core, whose screenshot stays in build/js/browser.png.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD

. "$src/.ci/packages.sh"
install_packages emscripten binaryen chromium nodejs
command -v npm >/dev/null || install_packages npm

if [ ! -x build/quarvel ] || [ ! -f build/libquarvel.a ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j"$(nproc)" --target quarvel-cli quarvel
fi

out=$src/build/js
rm -rf "$out"
mkdir -p "$out"
js/build.sh "$out/obj"

node js/test/make-fixtures.mjs build/quarvel "$out/fixtures"
# The native library's record of every damaged stream among them, which
# faults.test.mjs holds the JavaScript decoders to.
cc -std=c11 -O2 -Iinclude -c js/test/faults.c -o "$out/faults.o"
c++ "$out/faults.o" build/libquarvel.a -pthread -o "$out/faults"
"$out/faults" "$out"/fixtures/*.bad "$out"/fixtures/faults/*.qv > "$out/fixtures/faults.jsonl"
# The stream shapes of the matrix, the large ones among them (some 360 MB
# in all), made here and never committed.
node js/test/make-matrix.mjs build/quarvel "$out/fixtures/matrix"
QUARVEL_FIXTURES="$out/fixtures" timeout 600 node --test js/test/*.test.mjs

# The package as users get it: packed (prepack builds it again), installed
# into an empty folder, imported by name.
(cd js && npm pack --silent --pack-destination "$out" >/dev/null)
mkdir -p "$out/consumer"
(cd "$out/consumer" && npm init -y >/dev/null && npm install --silent --no-audit --no-fund "$out"/quarvel-*.tgz \
  && node "$src/js/test/consumer.mjs" "$out/fixtures" \
  && node "$src/js/test/readme-node.mjs" "$src/README.md" "$out/fixtures")

# The hand-written types, checked by TypeScript's compiler as a user's
# project sees them (through the installed package).
(cd "$out/consumer" && npm install --silent --no-audit --no-fund typescript@5 @types/node \
  && cp "$src/js/test/types.ts" "$src/js/test/tsconfig.json" . && npx tsc -p tsconfig.json \
  && echo "types: quarvel.d.ts checks with $(npx tsc --version)")

# The same installed package in a page.
mkdir -p "$out/driver"
(cd "$out/driver" && npm init -y >/dev/null && npm install --silent --no-audit --no-fund playwright-core@1 \
  && timeout 300 node "$src/js/test/browser/run.mjs" "$out/consumer/node_modules/quarvel" "$out/fixtures" \
       "$out/browser.png" /usr/bin/chromium)
