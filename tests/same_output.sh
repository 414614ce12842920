#!/bin/sh
# Usage: same_output.sh PROGRAM_A PROGRAM_B ARG...
# Runs both programs with the same arguments; fails unless both succeed and
# print the same lines.
set -eu
a=$1 b=$2
shift 2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$a" "$@" >"$dir/a"
"$b" "$@" >"$dir/b"
if ! cmp -s "$dir/a" "$dir/b"; then
    echo "$(basename "$b") differs from $(basename "$a"):"
    diff -u "$dir/a" "$dir/b" | head -40
    exit 1
fi
echo "$(wc -l <"$dir/a") results, the same bits from both"
