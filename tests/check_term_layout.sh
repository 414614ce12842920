#!/bin/sh
# Usage: check_term_layout.sh RECORD PUBLIC_HEADER
# Hosts index result rows by slot, so the layout is part of the ABI: fails
# when the header's term names (their count and order) differ from those
# recorded for its major version.  A layout recorded for another major
# version passes, with a reminder to record the new one.
set -u
record=$1 header=$2
names() {
    sed -n '/^#define COST_TERMS_TRACE_TERM_NAMES/,/^}/p' "$1" | grep -o '"[A-Za-z0-9_]*"' | tr -d '"'
}
major=$(sed -n 's/^#define COST_TERMS_VERSION_MAJOR \([0-9]*\).*/\1/p' "$header")
recorded_major=$(sed -n 's/^major \([0-9]*\)$/\1/p' "$record")
current=$(names "$header")
recorded=$(grep -v '^#' "$record" | grep -v '^major ')
if [ -z "$major" ] || [ -z "$recorded_major" ] || [ -z "$current" ] || [ -z "$recorded" ]; then
    echo "cannot read the layout from $header or $record"
    exit 1
fi
count=$(printf '%s\n' "$current" | wc -l)
if [ "$current" = "$recorded" ]; then
    echo "term layout matches $record: $count terms per trace"
    exit 0
fi
was=$(printf '%s\n' "$recorded" | wc -l)
if [ "$major" != "$recorded_major" ]; then
    echo "term layout of major version $major ($count terms per trace) differs from that of"
    echo "major version $recorded_major ($was terms): run scripts/abi-baseline to record it"
    exit 0
fi
echo "term layout differs from $record within major version $major:"
printf '%s\n' "$recorded" > "${TMPDIR:-/tmp}/recorded_terms.$$"
printf '%s\n' "$current" | diff "${TMPDIR:-/tmp}/recorded_terms.$$" - | sed -n 's/^[<>] /&/p'
rm -f "${TMPDIR:-/tmp}/recorded_terms.$$"
echo "($was terms per trace recorded, $count now).  Every host's rows change: a new layout"
echo "needs a new major version (COST_TERMS_VERSION_MAJOR in $header) and scripts/abi-baseline."
exit 1
