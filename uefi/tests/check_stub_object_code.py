#!/usr/bin/env python3
"""Checks the image build's UEFI stub archive in its object code.

Usage: check_stub_object_code.py OBJDUMP ARCHIVE

The stub runs under the firmware before the start path adjusts the global
address table, with the floating-point unit off, and has no division
instruction on the cores it serves. The check fails when any member of the
archive
  - carries a division instruction (sdiv, udiv), a floating-point or
    Advanced SIMD instruction (v..., or a coprocessor 10/11 access), or
  - calls a run-time division routine (__aeabi_idiv, __aeabi_uldivmod,
    __udivsi3, ...) or a floating-point routine (__aeabi_dadd, __addsf3, ...),
    or
  - carries a relocation other than a call (R_ARM_CALL, R_ARM_JUMP24,
    R_ARM_PLT32) or a pc-relative reference (R_ARM_REL32): anything else is
    an absolute address or a word of the global address table (R_ARM_ABS32,
    R_ARM_GOT32, R_ARM_GOT_PREL, R_ARM_GOTPC, ...), in code or in data, such
    as a table of pointers. The one exception are the words by which
    handoff.cpp finds the device-tree library's stack-guard word of the
    table (GUARD_WORDS).
Before the check the rules are run over tables of sample lines.
"""
import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "harness"))
import objdump  # noqa: E402
from objdump import COND  # noqa: E402

DIVISION = re.compile(r"^[su]div" + COND + r"(?:\.w)?$")
COPROCESSOR = re.compile(r"^(?:mrc2?|mcr2?|mrrc2?|mcrr2?|ldc2?l?|stc2?l?|cdp2?)" + COND + r"(?:l)?$")

DIVISION_ROUTINE = re.compile(
    r"^__(?:aeabi_\w*div\w*|u?(?:div|mod)[sdt]i3|u?divmod[sdt]i4|gnu_\w*div\w*)$")
FLOAT_ROUTINE = re.compile(
    r"^__aeabi_(?:[fd](?:add|sub|rsub|mul|div|neg|cmp\w*|2\w+)|u?[il]2[fd]|ul2[fd])$"
    r"|^__(?:add|sub|mul|div|neg|extend|trunc|fix|fixuns|float|floatun|cmp|eq|ne|lt|le|gt|ge|unord)"
    r"\w*[sd]f\d?\w*$")
CALLS = {"R_ARM_CALL", "R_ARM_JUMP24", "R_ARM_PLT32"}
ALLOWED_RELOCATIONS = CALLS | {"R_ARM_REL32"}
# The stub points the library's stack-guard word at the running guard around
# its library calls; these words, in their own section, find that word.
GUARD_WORDS_SECTION = ".rodata.stack_guard_words"
GUARD_WORDS = {("R_ARM_GOTPC", "_GLOBAL_OFFSET_TABLE_"), ("R_ARM_BASE_PREL", "_GLOBAL_OFFSET_TABLE_"),
               ("R_ARM_GOT32", "__stack_chk_guard"), ("R_ARM_GOT_BREL", "__stack_chk_guard")}


def instruction_verdict(mnemonic, operands):
    """None when the instruction is allowed, otherwise the reason."""
    if DIVISION.match(mnemonic):
        return "division instruction"
    if mnemonic.startswith("v") or mnemonic.startswith(("fmrx", "fmxr", "fld", "fst")):
        return "floating-point or Advanced SIMD instruction"
    if COPROCESSOR.match(mnemonic) and re.match(r"^p?1[01],", operands.replace(" ", "")):
        return "floating-point coprocessor access"
    return None


def relocation_verdict(kind, target):
    """None when the relocation is allowed, otherwise the reason."""
    if kind.startswith("R_ARM_GOT"):
        return "through the global address table (data not hidden, or weak: an inline variable?)"
    if kind not in ALLOWED_RELOCATIONS:
        return "neither a call nor pc-relative (an absolute address?)"
    if kind in CALLS and DIVISION_ROUTINE.match(target):
        return "call to a division routine"
    if kind in CALLS and FLOAT_ROUTINE.match(target):
        return "call to a floating-point routine"
    return None


INSTRUCTION_SAMPLES = [  # (mnemonic, operands, allowed)
    ("udiv", "r0, r1, r2", False),
    ("sdivne", "r3, r3, r1", False),
    ("vmov", "s0, r1", False),
    ("vldr", "d8, [r3]", False),
    ("vmrs", "r0, fpscr", False),
    ("mrc", "p10, 7, r0, cr8, cr0, {0}", False),
    ("ldcl", "p11, cr0, [r1]", False),
    ("mrc", "15, 0, r0, cr1, cr0, {0}", True),
    ("mrc", "p15, 0, r0, c1, c0, 0", True),
    ("mrs", "r0, CPSR", True),
    ("umull", "r2, r3, r0, r1", True),
    ("mul", "r0, r1, r2", True),
    ("mov", "pc, lr", True),
]
RELOCATION_SAMPLES = [  # (type, target, allowed)
    ("R_ARM_CALL", "boot_memcpy", True),
    ("R_ARM_JUMP24", "format_to_buffer_va", True),
    ("R_ARM_REL32", ".rodata.str1.1", True),
    ("R_ARM_REL32", "system_table", True),
    ("R_ARM_CALL", "__aeabi_uidiv", False),
    ("R_ARM_CALL", "__aeabi_uidivmod", False),
    ("R_ARM_CALL", "__aeabi_idivmod", False),
    ("R_ARM_JUMP24", "__aeabi_uldivmod", False),
    ("R_ARM_CALL", "__aeabi_ldivmod", False),
    ("R_ARM_CALL", "__udivsi3", False),
    ("R_ARM_CALL", "__divsi3", False),
    ("R_ARM_CALL", "__umoddi3", False),
    ("R_ARM_CALL", "__udivmoddi4", False),
    ("R_ARM_CALL", "__aeabi_dadd", False),
    ("R_ARM_CALL", "__aeabi_ui2d", False),
    ("R_ARM_CALL", "__aeabi_l2f", False),
    ("R_ARM_CALL", "__addsf3", False),
    ("R_ARM_CALL", "__floatsidf", False),
    ("R_ARM_CALL", "__fixunsdfsi", False),
    ("R_ARM_CALL", "__aeabi_memcpy", True),
    ("R_ARM_CALL", "fdt_getprop", True),
    ("R_ARM_ABS32", ".rodata.str1.1", False),
    ("R_ARM_GOT32", "stub_log_level", False),
    ("R_ARM_GOT_PREL", "system_table", False),
    ("R_ARM_GOTPC", "_GLOBAL_OFFSET_TABLE_", False),
    ("R_ARM_GOTOFF32", ".LANCHOR0", False),
    ("R_ARM_MOVW_ABS_NC", "system_table", False),
]

def self_check():
    bad = [f"{m} {o}" for m, o, ok in INSTRUCTION_SAMPLES if (instruction_verdict(m, o) is None) != ok]
    bad += [f"{k} {t}" for k, t, ok in RELOCATION_SAMPLES if (relocation_verdict(k, t) is None) != ok]
    if bad:
        sys.exit("the rules misjudge: " + "; ".join(bad))


def instruction_faults(tool, archive):
    faults, count = [], 0
    for routine in objdump.read(tool, archive, "-d", "--no-show-raw-insn").routines:
        for insn in routine.instructions:
            if insn.is_data:
                continue
            count += 1
            reason = instruction_verdict(insn.mnemonic, insn.operands)
            if reason:
                faults.append(f"{routine.member}: {routine.name}: {insn.mnemonic} {insn.operands}: "
                              f"{reason}")
    return faults, count


def relocation_faults(tool, archive):
    faults, count = [], 0
    for r in objdump.read(tool, archive, "-r").relocations:
        count += 1
        if r.section == GUARD_WORDS_SECTION and (r.kind, r.target) in GUARD_WORDS:
            continue
        reason = relocation_verdict(r.kind, r.target)
        if reason:
            faults.append(f"{r.member}: {r.section}: {r.kind} {r.target}: {reason}")
    return faults, count


def main():
    self_check()
    tool, archive = sys.argv[1], sys.argv[2]
    faults, instructions = instruction_faults(tool, archive)
    more, relocations = relocation_faults(tool, archive)
    faults += more
    if instructions == 0:
        faults.append("no code found in the archive")
    if faults:
        sys.exit("\n".join(faults))
    print(f"stub archive: {instructions} instructions, {relocations} relocations, all allowed")


if __name__ == "__main__":
    main()
