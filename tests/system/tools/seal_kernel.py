#!/usr/bin/env python3
"""Turns the linked sample kernel into its raw binary with the checksum of
its loaded bytes written in, and records the size of its zero-initialised
data beside it.

    seal_kernel.py OBJCOPY NM KERNEL.elf KERNEL.bin

writes KERNEL.bin and KERNEL.bin.bss (the zero-initialised size, decimal).
The checksum is the one the kernel computes at run time: FNV-1a over the
little-endian words from sample_kernel_start to sample_kernel_end, with the
checksum word itself taken as 0.
"""
import os
import struct
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "harness"))
from harness import elf_symbols  # noqa: E402


def fnv_words(data, skip):
    h = 0x811C9DC5
    for i, (w,) in enumerate(struct.iter_unpack("<I", data)):
        h = ((h ^ (0 if i == skip else w)) * 0x01000193) & 0xFFFFFFFF
    return h


def main():
    objcopy, nm, elf, out = sys.argv[1:5]
    symbols = {name: value for name, (value, _) in elf_symbols(elf, nm).items()}
    subprocess.run([objcopy, "-O", "binary", "-j", ".text", elf, out], check=True)
    data = bytearray(open(out, "rb").read())
    start, end = symbols["sample_kernel_start"], symbols["sample_kernel_end"]
    slot = symbols["sample_kernel_checksum"] - start
    if start != 0 or end != len(data) or end % 4 or slot % 4:
        sys.exit(f"seal_kernel: unexpected layout of {elf}")
    struct.pack_into("<I", data, slot, fnv_words(bytes(data), slot // 4))
    open(out, "wb").write(data)
    open(out + ".bss", "w").write(f"{symbols['sample_kernel_bss_size']}\n")


if __name__ == "__main__":
    main()
