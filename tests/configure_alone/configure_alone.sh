#!/bin/sh
# Usage: configure_alone.sh CMAKE CC NM SOURCE_DIR EXPECTED_EXPORTS
# Configures and builds the library from SOURCE_DIR as if GoogleTest, Google
# Benchmark and SUNDIALS were not installed (and no GoogleTest sources
# either): the library alone must build, the tests, benchmarks and example
# study must be skipped with a message each, and the short C program of
# this folder must print what first_call.out records.
set -eu
cmake=$1 cc=$2 nm_tool=$3 source=$4 expected_exports=$5
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cmake" -S "$source" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
         -DCMAKE_C_COMPILER="$cc" \
         -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
         -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
         -DCMAKE_DISABLE_FIND_PACKAGE_SUNDIALS=ON \
         -DCOST_TERMS_GTEST_SOURCE="$work/no-googletest" >"$work/configure.log" 2>&1 || {
    cat "$work/configure.log"; echo "configure failed without the optional packages"; exit 1; }
for skipped in "Tests skipped: no GoogleTest" "Benchmarks skipped: Google Benchmark not found" \
               "Example study skipped: no SUNDIALS CVODE"; do
    grep -q "$skipped" "$work/configure.log" || {
        cat "$work/configure.log"; echo "configure did not say: $skipped"; exit 1; }
done
"$cmake" --build "$work/build" -j 4 >"$work/build.log" 2>&1 || {
    cat "$work/build.log"; echo "build failed without the optional packages"; exit 1; }
lib=$(find "$work/build" -name libcost_terms.so | head -n 1)
sh "$here/../check_exports.sh" "$nm_tool" "$lib" "$expected_exports"

"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror -I"$source/src" "$here/first_call.c" \
      -L"$(dirname "$lib")" -lcost_terms -o "$work/first_call"
LD_LIBRARY_PATH=$(dirname "$lib") "$work/first_call" >"$work/first_call.out"
if ! cmp -s "$here/first_call.out" "$work/first_call.out"; then
    echo "first_call printed (- recorded, + now):"
    diff -u "$here/first_call.out" "$work/first_call.out" || true
    exit 1
fi
cat "$work/first_call.out"
