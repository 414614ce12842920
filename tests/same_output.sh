#!/bin/sh
# Usage: same_output.sh PROGRAM_A PROGRAM_B ARG...
# Runs both programs with the same arguments; fails unless both succeed and
# print the same lines.  In a cross build RUN_WITH names the emulator.
set -eu
run_with=${RUN_WITH:-}
a=$1 b=$2
shift 2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
$run_with "$a" "$@" >"$dir/a"
$run_with "$b" "$@" >"$dir/b"
if ! cmp -s "$dir/a" "$dir/b"; then
    echo "$(basename "$b") differs from $(basename "$a"):"
    diff -u "$dir/a" "$dir/b" | head -40
    exit 1
fi
echo "$(wc -l <"$dir/a") results, the same bits from both"
