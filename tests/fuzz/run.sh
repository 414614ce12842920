#!/usr/bin/env bash
# Builds the fast-path fuzzer (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) into BUILD_DIR, replays the seed corpus and
# fuzzes for a bounded time (FUZZ_SECONDS, default 60).  Exits non-zero on
# any finding; the crashing input is left in BUILD_DIR.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:?usage: tests/fuzz/run.sh BUILD_DIR}
mkdir -p "$build"
build=$(cd "$build" && pwd)

clang++ -std=c++20 -O2 -g -fno-omit-frame-pointer -ffp-contract=off \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$root/src" -I"$root/tests/fast" \
  "$root"/src/*.cpp "$root"/src/plain/*.cpp "$root"/src/fast/*.cpp \
  "$here/fast_path_fuzzer.cpp" -o "$build/fast_path_fuzzer"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# corpus/ holds the hand-made seeds, found/ the inputs that longer fuzzing
# runs added coverage with.
echo "replaying the seed corpus"
"$build/fast_path_fuzzer" -runs=0 "$here/corpus" "$here/found"

mkdir -p "$build/corpus"
cp "$here"/corpus/* "$here"/found/* "$build/corpus/"
fuzz() {
  "$build/fast_path_fuzzer" -max_total_time="$1" -max_len=8192 \
    -artifact_prefix="$build/" -print_final_stats=1 "$build/corpus"
}
seconds=${FUZZ_SECONDS:-60}
if grep -qw avx2 /proc/cpuinfo; then
  # The library runs AVX2 loops on this processor; the two-lane loops that
  # others run get a third of the time.
  echo "fuzzing the AVX2 loops for $((seconds - seconds / 3)) s"
  fuzz $((seconds - seconds / 3))
  echo "fuzzing the two-lane loops for $((seconds / 3)) s"
  COST_TERMS_NO_AVX2=1 fuzz $((seconds / 3))
else
  echo "fuzzing for $seconds s"
  fuzz "$seconds"
fi
