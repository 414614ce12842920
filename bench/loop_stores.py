#!/usr/bin/env python3
"""Counts the stores inside the loops of named functions of a binary.

Usage: /usr/bin/python3 bench/loop_stores.py BINARY FUNCTION_SUBSTRING...

A loop is the address range of a backward conditional jump inside the
function (gcc closes its loops with one; a backward jmp is a tail); a
store is an instruction whose destination (AT&T syntax: the last operand)
is memory.  A hot loop that keeps its accumulators in registers has none,
so a count above zero means spills, or a benchmark that measures them.
Prints one line per function: its name, its loops and their stores; exits 1
when a function is missing.  x86-64 only (objdump's AT&T output).
"""
import re
import subprocess
import sys

# Instructions that read memory in their last operand without writing it.
NOT_STORES = ("cmp", "test", "prefetch", "bt ", "ucomis", "comis", "vcomis", "vucomis", "push",
              "call", "jmp", "nop")
LINE = re.compile(r"^\s*([0-9a-f]+):\s+(\S.*)$")
BRANCH = re.compile(r"^j(?!mp)\w+\s+([0-9a-f]+)\s+<")


def functions(binary):
    """{demangled name: [(address, instruction text)]} of the whole binary."""
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "-C", binary], check=True,
                         capture_output=True, text=True).stdout
    found, name = {}, None
    for line in out.splitlines():
        head = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if head:
            name = head.group(1)
            found[name] = []
            continue
        m = LINE.match(line)
        if name and m:
            found[name].append((int(m.group(1), 16), m.group(2).split("#")[0].strip()))
    return found


def is_store(text):
    if text.startswith(NOT_STORES):
        return False
    operands = text.split(None, 1)[1] if " " in text else ""
    last = operands.rsplit(",", 1)[-1].strip()
    return last.endswith(")")


def loop_stores(code):
    """[(loop start, loop end, stores in it)] for each backward conditional jump."""
    loops = []
    first = code[0][0] if code else 0
    for address, text in code:
        m = BRANCH.match(text)
        if m and first <= int(m.group(1), 16) <= address:
            start = int(m.group(1), 16)
            stores = [t for a, t in code if start <= a <= address and is_store(t)]
            loops.append((start, address, stores))
    return loops


def main():
    binary, wanted = sys.argv[1], sys.argv[2:]
    found = functions(binary)
    missing = False
    for part in wanted:
        names = [n for n in found if part in n and "[clone" not in n]
        if not names:
            print(f"{binary}: no function named like {part!r}")
            missing = True
        for name in names:
            loops = loop_stores(found[name])
            counts = ", ".join(f"{hex(s)}-{hex(e)}: {len(st)}" for s, e, st in loops) or "none"
            print(f"{name}: stores per loop {counts}")
    sys.exit(1 if missing else 0)


if __name__ == "__main__":
    main()
