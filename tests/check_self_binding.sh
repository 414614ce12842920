#!/bin/sh
# Usage: check_self_binding.sh READELF LIBRARY EXPORTS
# The library must not call any of its own exported functions through the
# dynamic linker: a relocation against one of the names in EXPORTS would
# let a host's function of that name replace the library's.
set -eu
readelf=$1 lib=$2 exports=$3
bound=$("$readelf" -rW "$lib" | awk 'NF >= 5 {sub(/@.*/, "", $5); print $5}' | LC_ALL=C sort -u)
found=$(printf '%s\n' "$bound" | grep -Fx -f "$exports" || true)
if [ -n "$found" ]; then
    echo "$lib calls its own exported functions through the dynamic linker:"
    printf '  %s\n' $found
    exit 1
fi
echo "no relocation of $lib names an exported function"
