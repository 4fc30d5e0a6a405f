#!/usr/bin/env python3
"""Checks the image build's memory and string routines in their object code.

Usage: check_image_routines.py OBJDUMP ARCHIVE [EARLY_MEMBER ...]

Disassembles the ten routines (objdump -dr) and fails when one of them
  - accesses data with anything but a single-byte load or store, or
  - calls or jumps to any symbol but another of the ten under its boot_*
    name (a call to a standard name is a compiler-made library call), or
  - carries any other relocation (the routines use no global data).

The rule for memory instructions:
  - ldrb, ldrsb, strb (any addressing mode, any condition) are data accesses
    of one byte: allowed;
  - push and pop, and ldm/stm with sp as base, save and restore the routine's
    own registers on the stack: allowed;
  - ldr/str of a word (or halfword, doubleword) with sp as base are spills of
    the routine's own registers to its stack frame: allowed;
  - ldr of a word pc-relative reads the routine's literal pool, which lies in
    its own code: allowed;
  - every other load or store (ldr/str of words, halfwords, doublewords on any
    other base, ldm/stm on another base, exclusive and coprocessor accesses,
    swp, preloads) and every instruction that cannot be classified: refused.
Before the check the rule is run over a table of sample instructions.

Each EARLY_MEMBER is an object of the archive whose code runs before the
global address table is fixed up: it may carry only call relocations and
pc-relative references (R_ARM_REL32) to its constant data, none through the
global address table and no absolute address.
"""
import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "harness"))
import objdump  # noqa: E402
from objdump import COND  # noqa: E402

ROUTINES = {"memcpy", "memmove", "memset", "memcmp", "memchr", "strlen",
            "strnlen", "strcmp", "strchr", "strrchr"}
NAMES = {"boot_" + r for r in ROUTINES} | ROUTINES

LOAD_STORE = re.compile(r"^(ldr|str)(b|sb|h|sh|d|t|bt|sbt|ht|sht|ex|exb|exh|exd)?" + COND + r"(?:\.w)?$")
MULTIPLE = re.compile(r"^(ldm|stm)(ia|ib|da|db|fd|fa|ed|ea)?" + COND + r"$")
STACK = re.compile(r"^(push|pop)" + COND + r"$")
CALL = re.compile(r"^blx?" + COND + r"$")
OTHER_MEMORY = ("ld", "st", "swp", "pld", "pli", "vld", "vst", "vpush", "vpop",
                "srs", "rfe", "lda", "stl", "tbb", "tbh")


def memory_verdict(mnemonic, operands):
    """None when the instruction is allowed, otherwise the reason."""
    ops = operands.replace(" ", "")
    if STACK.match(mnemonic):
        return None
    m = MULTIPLE.match(mnemonic)
    if m:
        return None if re.match(r"^sp!?,", ops) else "multiple load/store off the stack"
    m = LOAD_STORE.match(mnemonic)
    if m:
        size = m.group(2) or ""
        if size in ("b", "sb"):
            return None
        if size in ("", "h", "sh", "d") and ops.split("[", 1)[-1].startswith("sp"):
            return None
        if size == "" and m.group(1) == "ldr" and "[pc" in ops:
            return None
        return "wide or special data access"
    if mnemonic.startswith(OTHER_MEMORY):
        return "memory instruction outside the byte rule"
    return None


SAMPLES = [  # (mnemonic, operands, allowed)
    ("ldrb", "r1, [ip, #1]", True),
    ("strbne", "r2, [r3]", True),
    ("ldrb", "r2, [r3, #1]!", True),
    ("ldrsb", "r0, [r1], #1", True),
    ("push", "{r4, r5, lr}", True),
    ("pop", "{r4, r5, pc}", True),
    ("stmdb", "sp!, {r4, lr}", True),
    ("ldmia", "sp!, {r4, pc}", True),
    ("str", "r3, [sp, #4]", True),
    ("ldr", "r3, [sp], #4", True),
    ("ldr", "r3, [pc, #12]", True),
    ("ldr", "r3, [r1]", False),
    ("str", "r3, [r0, #4]", False),
    ("ldrne", "r3, [r1, r2]", False),
    ("ldrh", "r3, [r1]", False),
    ("strh", "r3, [r0, #2]", False),
    ("ldrsh", "r3, [r1]", False),
    ("ldrd", "r2, [r1]", False),
    ("strd", "r2, [r0]", False),
    ("ldm", "r1!, {r3, r4, r5, r6}", False),
    ("stmia", "r0!, {r3, r4}", False),
    ("str", "r3, [pc, #8]", False),
    ("ldrex", "r3, [r1]", False),
    ("ldrexb", "r3, [r1]", False),
    ("swpb", "r3, r2, [r1]", False),
    ("pld", "[r1, #32]", False),
    ("ldc", "p14, c5, [r1]", False),
    ("add", "r0, r1, r2", True),
]

def self_check():
    bad = [f"{m} {o}" for m, o, ok in SAMPLES if (memory_verdict(m, o) is None) != ok]
    if bad:
        sys.exit("byte-access rule misjudges: " + "; ".join(bad))


EARLY_RELOCATIONS = {"R_ARM_CALL", "R_ARM_JUMP24", "R_ARM_PLT32", "R_ARM_REL32"}


def early_faults(tool, archive, members):
    listing = objdump.read(tool, archive, "-r")
    faults = [f"{r.member}: relocation {r.kind} {r.target} before the fix-up"
              for r in listing.relocations if r.member in members and r.kind not in EARLY_RELOCATIONS]
    faults += [f"{m}: not found in the archive" for m in sorted(set(members) - set(listing.members))]
    return faults


def main():
    self_check()
    tool, archive = sys.argv[1], sys.argv[2]
    faults, byte_accesses = [], {}
    for routine in objdump.read(tool, archive, "-dr", "--no-show-raw-insn").routines:
        current = routine.name
        if current not in NAMES:
            continue
        byte_accesses.setdefault(current.removeprefix("boot_"), 0)
        for line in routine.lines:
            if isinstance(line, objdump.Relocation):
                # The only call allowed is to another routine under its boot_* name:
                # a compiler-made call goes to a standard name, which in the image
                # is an alias of the routine that would be calling it.
                if (line.kind not in ("R_ARM_CALL", "R_ARM_JUMP24", "R_ARM_PLT32")
                        or not line.target.startswith("boot_") or line.target not in NAMES
                        or line.target.removeprefix("boot_") == current.removeprefix("boot_")):
                    faults.append(f"{current}: relocation {line.kind} {line.target}")
                continue
            if line.is_data:
                continue  # literal-pool word
            mnemonic, operands = line.mnemonic, line.operands
            reason = memory_verdict(mnemonic, operands)
            if reason:
                faults.append(f"{current}: {mnemonic} {operands}: {reason}")
            if CALL.match(mnemonic) and not re.match(r"^[0-9a-f]+ <", operands):
                faults.append(f"{current}: {mnemonic} {operands}: indirect call")
            access = LOAD_STORE.match(mnemonic)
            if access and access.group(2) in ("b", "sb"):
                byte_accesses[current.removeprefix("boot_")] += 1
    missing = sorted(ROUTINES - byte_accesses.keys())
    if missing:
        faults.append("not found in the archive: " + ", ".join(missing))
    faults += [f"{r}: no byte access at all" for r, n in byte_accesses.items() if n == 0]
    faults += early_faults(tool, archive, sys.argv[3:])
    if faults:
        sys.exit("\n".join(faults))
    print("byte accesses per routine:", dict(sorted(byte_accesses.items())))


if __name__ == "__main__":
    main()
