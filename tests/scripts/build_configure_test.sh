#!/usr/bin/env bash
# scripts/build configures only when build/ has no cache or a setting asked for differs from the
# cached one, and --program builds only what scripts/run starts. CMake is a stand-in that prints
# how it was called, in a copy of the script with a build/ of its own.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/scripts" "$scratch/build" "$scratch/bin"
cp "$source_dir/scripts/build" "$scratch/scripts/"
printf '#!/bin/sh\necho "cmake $*"\n' >"$scratch/bin/cmake"
chmod +x "$scratch/bin/cmake"
export PATH=$scratch/bin:$PATH

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# expect WHY CONFIGURE(yes|no) BUILD-LINE -- ARGUMENTS...
expect() {
    local why=$1 configure=$2 build=$3 output
    shift 4
    output=$("$scratch/scripts/build" "$@")
    if [ "$configure" = yes ]; then
        grep -q '^cmake -S . -B build -G Ninja' <<<"$output" || fail "$why: not configured"
    else
        ! grep -q '^cmake -S' <<<"$output" || fail "$why: configured again"
    fi
    [ "$(grep '^cmake --build' <<<"$output")" = "$build" ] || fail "$why: built with: $output"
}

expect "no cache yet" yes "cmake --build build" --
[ "$("$scratch/scripts/build" | head -n 1)" = "cmake -S . -B build -G Ninja \
-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR=ON -DVESK_DEBUG_INFO=ON -DVESK_BENCHMARKS=ON" ] \
    || fail "the first configure lacks the defaults"

cat >"$scratch/build/CMakeCache.txt" <<'CACHE'
CMAKE_BUILD_TYPE:STRING=RelWithDebInfo
VESK_WERROR:BOOL=ON
VESK_DEBUG_INFO:BOOL=OFF
VESK_BENCHMARKS:BOOL=OFF
VESK_RELEASE:BOOL=OFF
CACHE
touch "$scratch/build/build.ninja"
expect "the same settings as the cache" no "cmake --build build" -- -DVESK_DEBUG_INFO=OFF -DVESK_BENCHMARKS=OFF
expect "a setting given with its type" no "cmake --build build" -- -DVESK_DEBUG_INFO:BOOL=OFF -DVESK_BENCHMARKS=OFF
expect "the defaults differ from the cache" yes "cmake --build build" --
expect "a later value wins" no "cmake --build build" -- -DVESK_DEBUG_INFO=ON -DVESK_DEBUG_INFO=OFF -DVESK_BENCHMARKS=OFF
expect "the program keeps the cached settings" no "cmake --build build --target Vesk vesk_licences" -- --program
expect "the program with a changed setting" yes "cmake --build build --target Vesk vesk_licences" -- --program -DVESK_RELEASE=ON
rm "$scratch/build/build.ninja"
expect "a configure that never finished" yes "cmake --build build --target Vesk vesk_licences" -- --program
echo "build: all checks passed"
