#!/usr/bin/env python3
"""Checks cpu_cache_table as assembled: links the tavik_cpu archive into a
small ELF, decodes every slot of the 19 rows (a branch to a routine, or the
return `mov pc, lr`) and runs the table search for a list of MIDR values,
each of which must reach the expected row and routines.  Also checks the
two pieces that need 32-byte alignment: the HYP stub's vector table and
the control-register block of enable_caches_shared_tail."""
import os
import struct
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tests", "harness"))
from harness import elf_symbols, link_head_text  # noqa: E402

RETURN = 0xE1A0F00E  # mov pc, lr
ROWS = 19
ROW_WORDS = 5

# Row number -> (enable, disable, clean); None is the return slot.
V4 = ("enable_caches_v4_mmu", "disable_caches_v4_mmu")
EXPECTED_ROWS = {
    1: (None, None, None),
    2: (None, None, None),
    3: V4 + (None,),
    4: ("enable_caches_v3_mpu", "disable_caches_v3_mpu", "clean_caches_v3"),
    5: ("enable_caches_v4_mpu", "disable_caches_v4_mpu", "clean_caches_v4_mpu"),
    6: V4 + ("clean_caches_v5tej",),
    7: (None, None, None),
    8: V4 + ("clean_caches_v4",),
    9: V4 + ("clean_caches_v4",),
    10: V4 + ("clean_caches_v4",),
    11: V4 + ("clean_caches_v5tej",),
    12: V4 + ("clean_caches_v5tej",),
    13: ("enable_caches_fa526", "disable_caches_v4_mmu", "clean_caches_fa526"),
    14: V4 + ("clean_caches_v4",),
    15: V4 + ("clean_caches_v4",),
    16: V4 + ("clean_caches_v5tej",),
    17: ("enable_caches_v6_mmu", "disable_caches_v4_mmu", "clean_caches_v6"),
    18: ("enable_caches_v7", "disable_caches_v7", "clean_caches_v7"),
    19: (None, None, None),
}

# (MIDR, expected row, processor)
MIDR_CASES = [
    (0x41560300, 1, "ARM3-class, ID bits 15-12 zero"),
    (0x41007000, 2, "ARM7 layout without Thumb"),
    (0x41007100, 2, "ARM710"),
    (0x41807200, 3, "ARM720T, clean does nothing"),
    (0x41807204, 3, "ARM720T rev 4"),
    (0x41807400, 4, "ARM740T (also matches row 7)"),
    (0x41807401, 4, "ARM740T rev 1"),
    (0x41129400, 5, "ARM940T (also matches row 14)"),
    (0x41059461, 5, "ARM946E-S, canon-a1100 (also matches row 15)"),
    (0x41069265, 6, "ARM926EJ-S, versatilepb and integratorcp"),
    (0x41269261, 6, "ARM926EJ-S, other variant"),
    (0x41807100, 7, "ARM7TDMI-class, no cache handling"),
    (0x4401A111, 8, "SA-1100"),
    (0x4401A102, 8, "SA-110"),
    (0x4401A122, 19, "implementer 0x44, part 0xa12, ARMv4: no row"),
    (0x6901B119, 9, "SA-1110, collie"),
    (0x56056931, 10, "Marvell part 0x693"),
    (0x56158040, 11, "Marvell variant 1, part 0x804"),
    (0x56251311, 12, "Marvell Feroceon 88FR131"),
    (0x66015261, 13, "FA526"),
    (0x66015263, 13, "FA526 rev 3"),
    (0x66015262, 19, "FA526 even revision: no cache handling"),
    (0x41129200, 14, "ARM920T"),
    (0x69052100, 15, "XScale"),
    (0x69054117, 15, "PXA270, mainstone"),
    (0x41069260, 6, "ARM926EJ-S rev 0"),
    (0x41069270, 16, "ARMv5TEJ, part 0x927: generic row"),
    (0x4107B362, 17, "ARM1136"),
    (0x4117B363, 17, "ARM1136, kzm"),
    (0x410FB767, 18, "ARM1176, raspi0"),
    (0x410FB022, 18, "ARM11MPCore, realview-eb-mpcore"),
    (0x410FC075, 18, "Cortex-A7, virt and raspi2b"),
    (0x410FC080, 18, "Cortex-A8, realview-pb-a8 and cubieboard"),
    (0x410FC090, 18, "Cortex-A9, vexpress-a9 and sabrelite"),
    (0x414FC0F0, 18, "Cortex-A15, virt and vexpress-a15"),
    (0x411FD070, 18, "virt -cpu max"),
    (0x411FC153, 18, "Cortex-R5"),
    (0x00000000, 19, "MIDR 0"),
    (0x41076000, 19, "implementer 0x41, architecture 7, part 0x600"),
]

BASE = 0x1000  # where the code is linked


def link(archive, workdir):
    elf, text = link_head_text(archive, workdir, BASE)
    return elf_symbols(elf), text


def decode_slot(word, address, routines):
    """The routine that a slot reaches, None for the return, or an error."""
    if word == RETURN:
        return None
    if word >> 24 != 0xEA:
        raise ValueError(f"slot at {address:#x} is {word:#010x}, "
                         "neither a branch nor the return")
    target = branch_target(word, address)
    if target not in routines:
        raise ValueError(f"slot at {address:#x} branches to {target:#x}, "
                         "which starts no routine")
    return routines[target]


def branch_target(word, address):
    offset = word & 0xFFFFFF
    if offset & 0x800000:
        offset -= 0x1000000
    return (address + 8 + 4 * offset) & 0xFFFFFFFF


def check_aligned_code(symbols, text):
    failures = []
    word = lambda a: struct.unpack_from("<I", text, a - BASE)[0]

    vectors = symbols["hyp_stub_vector_table"][0]
    if vectors % 32:
        failures.append(f"hyp_stub_vector_table at {vectors:#x}")
    for slot in range(8):
        at = vectors + 4 * slot
        want = symbols["hyp_stub_hvc_handler"][0] if slot == 5 else at
        if word(at) >> 24 != 0xEA or branch_target(word(at), at) != want:
            failures.append(f"HYP vector {4 * slot:#x} does not branch "
                            f"to {want:#x}")

    # The tail's one branch leads to: write SCTLR, read it, return.
    tail, size = symbols["enable_caches_shared_tail"]
    branches = [a for a in range(tail, tail + size, 4)
                if word(a) >> 24 == 0xEA]
    block = branch_target(word(branches[0]), branches[0]) if branches else 1
    if block % 32 or [word(block + 4 * i) for i in range(3)] != \
            [0xEE010F10, 0xEE110F10, 0xE04EF020]:
        failures.append("enable_caches_shared_tail: no aligned block of "
                        "SCTLR write, read-back and dependent return")
    return failures


def main():
    archive = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as workdir:
        symbols, text = link(archive, workdir)
    routines = {addr: name for name, (addr, _) in symbols.items()}
    table, size = symbols["cpu_cache_table"]
    if size != ROWS * ROW_WORDS * 4:
        failures.append(f"cpu_cache_table is {size} bytes, not {ROWS * ROW_WORDS * 4}")
    rows = []
    for r in range(ROWS):
        at = table + 4 * ROW_WORDS * r
        words = struct.unpack_from("<5I", text, at - BASE)
        slots = tuple(decode_slot(words[2 + s], at + 8 + 4 * s, routines)
                      for s in range(3))
        rows.append((words[0], words[1], slots))
        if slots != EXPECTED_ROWS[r + 1]:
            failures.append(f"row {r + 1}: slots {slots}, "
                            f"expected {EXPECTED_ROWS[r + 1]}")
    if rows[-1][:2] != (0, 0):
        failures.append("the last row does not match every processor")

    for midr, want, what in MIDR_CASES:
        got = next(r + 1 for r, (id_, mask, _) in enumerate(rows)
                   if (id_ ^ midr) & mask == 0)
        if got != want:
            failures.append(f"MIDR {midr:#010x} ({what}): row {got}, "
                            f"expected {want}")

    failures += check_aligned_code(symbols, text)

    for line in failures:
        print("FAIL:", line)
    print(f"{ROWS} rows, {len(MIDR_CASES)} MIDR values checked, "
          f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
