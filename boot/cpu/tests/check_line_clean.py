#!/usr/bin/env python3
"""Watches the by-line data-cache clean of clean_caches_v7 on QEMU virt
(Cortex-A15, 64-byte lines, no whole-cache operations): runs the probe under
the gdb stub, records r0 at every clean-by-address operation of each call
that the probe makes at line_clean_call, and compares the lines with the
expected ones."""
import os
import re
import subprocess
import sys
import tempfile
import time

LOAD = 0x40010000  # where -kernel puts a raw file on virt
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


def symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", "-S", elf], check=True,
                         capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        table[parts[-1]] = [int(p, 16) for p in parts[:-2]]
    return table


def main():
    elf, binary = sys.argv[1], sys.argv[2]
    syms = symbols(elf)
    start, size = syms["clean_caches_v7"]
    code = open(binary, "rb").read()
    ops = [a for a in range(start, start + size, 4)
           if int.from_bytes(code[a:a + 4], "little") == DCCIMVAC_R0]
    if len(ops) != 1:
        print("FAIL: no single clean-by-address operation in clean_caches_v7")
        return 1
    call = syms["line_clean_call"][0]

    with tempfile.TemporaryDirectory() as tmp:
        sock = os.path.join(tmp, "gdb.sock")
        script = os.path.join(tmp, "watch.gdb")
        with open(script, "w") as f:
            f.write("\n".join([
                "set pagination off", "set confirm off",
                f"target remote {sock}",
                f"break *{LOAD + call:#x}", "commands 1", "silent",
                'printf "call %x %x %x\\n", $r0, $r1, $r4', "continue", "end",
                f"break *{LOAD + ops[0]:#x}", "commands 2", "silent",
                'printf "line %x\\n", $r0', "continue", "end",
                "continue", ""]))
        qemu = subprocess.Popen(
            ["qemu-system-arm", "-nographic", "-monitor", "none",
             "-serial", "none", "-semihosting-config",
             "enable=on,target=native", "-M", "virt", "-cpu", "cortex-a15",
             "-m", "3072", "-kernel", binary, "-S",
             "-gdb", f"unix:{sock},server=on,wait=off"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            for _ in range(100):
                if os.path.exists(sock):
                    break
                time.sleep(0.05)
            gdb = subprocess.run(["gdb-multiarch", "-q", "-nx", "-batch",
                                  "-x", script], capture_output=True,
                                 text=True, timeout=TIMEOUT)
            output, _ = qemu.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            print(f"FAIL: the watched run did not end within {TIMEOUT} s")
            return 1
        finally:
            if qemu.poll() is None:
                qemu.kill()
                qemu.wait()

    seen = {}
    current = None
    for m in re.finditer(r"^(call|line) ([0-9a-f]+)(?: ([0-9a-f]+) ([0-9a-f]+))?$",
                         gdb.stdout, re.M):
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
