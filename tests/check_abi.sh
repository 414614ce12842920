#!/bin/sh
# Usage: check_abi.sh ABIDIFF BASELINE LIBRARY PUBLIC_HEADER
# Fails when the exported functions of LIBRARY differ from the baseline:
# a removed function, a changed parameter or return type, a changed type
# behind a pointer.  Added functions alone are compatible and pass.
set -u
abidiff=$1 baseline=$2 lib=$3 header=$4
report=$("$abidiff" --header-file2 "$header" "$baseline" "$lib")
status=$?
if [ "$status" -ne 0 ]; then
    printf '%s\n' "$report"
    echo "ABI of $lib differs from $baseline (abidiff status $status)."
    echo "An intended change needs a new major version and scripts/abi-baseline."
    exit 1
fi
echo "ABI of the exported functions matches $baseline"
