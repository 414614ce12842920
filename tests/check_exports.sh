#!/bin/sh
# Usage: check_exports.sh NM LIBRARY EXPECTED
# The functions the shared object exports (defined text symbols) must be
# exactly the sorted list in EXPECTED.
set -eu
nm_tool=$1 lib=$2 expected=$3
actual=$("$nm_tool" -D --defined-only "$lib" | awk '$2 ~ /^[TW]$/ {print $3}' | LC_ALL=C sort)
if [ "$actual" != "$(cat "$expected")" ]; then
    echo "exported functions of $lib differ from $expected (- expected, + actual):"
    printf '%s\n' "$actual" | diff -u "$expected" - || true
    exit 1
fi
echo "$(printf '%s\n' "$actual" | wc -l) exported functions, as expected"
