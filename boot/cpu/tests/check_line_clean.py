#!/usr/bin/env python3
"""Watches the by-line data-cache clean of clean_caches_v7 on QEMU virt
(Cortex-A15, 64-byte lines, no whole-cache operations): runs the probe under
the gdb stub, records r0 at every clean-by-address operation of each call
that the probe makes at line_clean_call, and compares the lines with the
expected ones."""
import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tests", "harness"))
from harness import (QEMU_LOAD, QUIET, SEMIHOSTING, VIRT_RAM, GdbTimeout, elf_symbols,  # noqa: E402
                     on_stop, run_under_gdb)

LOAD = VIRT_RAM + QEMU_LOAD  # where -kernel puts the probe
DCCIMVAC_R0 = 0xEE070F3E  # mcr p15, 0, r0, c7, c14, 1
TIMEOUT = 30

# (start, end, r4) -> the lines cleaned, in order
EXPECTED = {
    (0x7FFFFFF0, 0x80000010, 0x40008000): [0x7FFFFFC0, 0x80000000],
    (0x80000020, 0x80000020, 0x40008000): [0x80000000],
    (0x80000000, 0x80000000, 0x40008000): [],
    (0xFFFFFF00, 0x00000000, 0x40008000):
        [0xFFFFFF00, 0xFFFFFF40, 0xFFFFFF80, 0xFFFFFFC0],
    (0x80000000, 0x80001000, 0x40008001): [],
    (0x40000010, 0x400000C1, 0x40008000):
        [0x40000000, 0x40000040, 0x40000080, 0x400000C0],
}


def main():
    elf, binary = sys.argv[1], sys.argv[2]
    syms = elf_symbols(elf)
    start, size = syms["clean_caches_v7"]
    code = open(binary, "rb").read()
    ops = [a for a in range(start, start + size, 4)
           if int.from_bytes(code[a:a + 4], "little") == DCCIMVAC_R0]
    if len(ops) != 1:
        print("FAIL: no single clean-by-address operation in clean_caches_v7")
        return 1
    call = syms["line_clean_call"][0]

    watch = (on_stop(f"break *{LOAD + call:#x}",
                     ['printf "call %x %x %x\\n", $r0, $r1, $r4']) +
             on_stop(f"break *{LOAD + ops[0]:#x}", ['printf "line %x\\n", $r0']))
    try:
        run = run_under_gdb(
            ["qemu-system-arm"] + QUIET + SEMIHOSTING +
            ["-M", "virt", "-cpu", "cortex-a15", "-m", "3072", "-nic", "none", "-kernel", binary], watch, TIMEOUT)
    except GdbTimeout:
        print(f"FAIL: the watched run did not end within {TIMEOUT} s")
        return 1
    output = run.stdout + run.stderr

    seen = {}
    current = None
    for m in re.finditer(r"^(call|line) ([0-9a-f]+)(?: ([0-9a-f]+) ([0-9a-f]+))?$",
                         run.gdb_output, re.M):
        if m.group(1) == "call":
            current = tuple(int(g, 16) for g in m.group(2, 3, 4))
            seen[current] = []
        elif current is not None:
            seen[current].append(int(m.group(2), 16))

    failures = []
    if "cpu probe: all checks passed" not in output:
        failures.append("the probe did not pass: " + output[-300:])
    for case, lines in EXPECTED.items():
        got = seen.get(case)
        if got != lines:
            failures.append(
                "clean [%#x, %#x) with r4 %#x: lines %s, expected %s" % (
                    case + (None if got is None else [hex(x) for x in got],
                            [hex(x) for x in lines])))
    for line in failures:
        print("FAIL:", line)
    print(f"{len(EXPECTED)} by-line cleans watched, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
