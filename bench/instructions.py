#!/usr/bin/env python3
"""Instructions per trace inside all_cost_terms, part by part, counted by
callgrind: the figure that does not move with the machine's load.

Usage: /usr/bin/python3 bench/instructions.py [--build build/release] [--sets 128]
                                              [--length 5000] [--json] [--host EXE]

Runs BUILD/bench/instruction_host (one batch of generated action potentials
and calcium transients through all_cost_terms, then the four-chain summing
pass over the same block) under valgrind --tool=callgrind, collecting only
inside all_cost_terms and the summing pass, and prints each part's
instructions per trace (inclusive of what it calls) as a Markdown table.
The time axis is described once per batch; its row is that cost spread
over the batch's traces.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

# (row, the function whose inclusive count it is); the library's hidden
# kernels keep their names in the symbol table.
PARTS = [
    ("time axis, once per batch", "cost_terms_detail::describe_time_axis("),
    ("scratch array (malloc, free)", None),
    ("block summaries", "cost_terms_detail::summarise_blocks("),
    ("trough", "cost_terms_detail::trace_trough("),
    ("window peaks", "cost_terms_detail::prefix_peaks("),
    ("steepest slope", "cost_terms_detail::steepest_slope("),
    ("crossing searches", "cost_terms_detail::first_crossings_both_ways("),
    ("area sums", "cost_terms_detail::area_sums("),
]
TOTAL = "cost_terms_detail::all_cost_terms("
REFERENCE = "four_chain_reference"
HEAP = ("malloc ", "free ")
LINE = re.compile(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.*)$")


def inclusive_counts(host, sets, length):
    """{function as callgrind_annotate names it: inclusive instructions}."""
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                        "--toggle-collect=all_cost_terms", f"--toggle-collect={REFERENCE}",
                        host, str(sets), str(length)],
                       check=True, capture_output=True, text=True)
        text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", "--auto=no", out],
                              check=True, capture_output=True, text=True).stdout
    counts = {}
    for line in text.splitlines():
        m = LINE.match(line)
        if m:
            counts[m.group(2)] = int(m.group(1).replace(",", ""))
    return counts


def count_of(counts, start):
    """The functions whose name (after "file:") starts with `start`."""
    return sum(v for name, v in counts.items() if name.split(":", 1)[-1].startswith(start))


def measure(host, sets, length):
    counts = inclusive_counts(host, sets, length)
    traces = 2 * sets
    total = count_of(counts, TOTAL)
    if total == 0:
        sys.exit(f"instructions.py: {host}: callgrind saw no call of all_cost_terms")
    rows = []
    for label, fragment in PARTS:
        n = sum(count_of(counts, h) for h in HEAP) if fragment is None else count_of(counts, fragment)
        if n == 0:
            sys.exit(f"instructions.py: callgrind counted nothing for {label}: was "
                     f"{fragment or 'malloc'} renamed or inlined?")
        rows.append({"part": label, "per_trace": n / traces})
    named = sum(r["per_trace"] for r in rows)
    rows.append({"part": "the rest (term read-off, batch loop, calls)",
                 "per_trace": total / traces - named})
    return {
        "command": " ".join(["/usr/bin/python3", "bench/instructions.py"] + sys.argv[1:]),
        "sets": sets, "length": length,
        "all_cost_terms_per_trace": total / traces,
        "four_chain_per_trace": count_of(counts, REFERENCE) / traces,
        "parts": rows,
    }


def markdown(r):
    ref = r["four_chain_per_trace"]
    lines = [f"Instructions per trace of {r['length']:,} samples, {2 * r['sets']} traces "
             f"(callgrind, `{r['command']}`):", "",
             "| part | instructions per trace | of the four-chain pass |",
             "|---|---:|---:|"]
    for row in r["parts"]:
        lines.append(f"| {row['part']} | {row['per_trace']:,.0f} | {row['per_trace'] / ref:.2f} |")
    total = r["all_cost_terms_per_trace"]
    lines.append(f"| **all_cost_terms** | **{total:,.0f}** | **{total / ref:.2f}** |")
    lines.append(f"| four-chain summing pass | {ref:,.0f} | 1.00 |")
    return "\n".join(lines)


def refuse(message):
    print(f"instructions.py: {message}", file=sys.stderr)
    sys.exit(2)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default="build/release")
    p.add_argument("--host", help="the instruction_host to run (default: BUILD/bench/instruction_host)")
    p.add_argument("--sets", type=int, default=128)
    p.add_argument("--length", type=int, default=5000)
    p.add_argument("--json", action="store_true", help="print the figures as JSON")
    a = p.parse_args()
    host = a.host or os.path.join(a.build, "bench", "instruction_host")
    if not os.path.isfile(host):
        refuse(f"{host}: not built (cmake --build {a.build} --target instruction_host)")
    if a.sets < 1 or a.length < 2:
        refuse("--sets must be at least 1 and --length at least 2")
    r = measure(host, a.sets, a.length)
    print(json.dumps(r, indent=1) if a.json else markdown(r))


if __name__ == "__main__":
    main()
