"""System-test cases of UEFI starts: the image started as a UEFI application
by EDK2 or U-Boot, and the sample kernel's report of what a UEFI start
hands it (the hand-off tree's /chosen values, the system table and its
configuration tables, the final memory map's runtime regions); device trees
named by "dtb=", with Secure Boot off and on; the runtime-properties table
of U-Boot and the HYP-mode hand-off.

The report itself is checked first against tables laid out here and entered
through head_entry_from_uefi by the test boot loader, so that a fault in the
report is not taken for one of the firmware runs.

Imported by cases.py, whose CASES it adds to.
"""
import os
import re
import struct
import sys

import qemu_run as q
import uboot
from cases import (KERNEL_OFFSET, UEFI_IMAGE, UEFI_LOADER, UEFI_TREE, VIRT, VIRT_HYP, case,
                   virt_model)
from harness import VIRT_RAM
from qemu_run import Failure

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "secureboot"))
import secure_boot  # noqa: E402

MODE_SVC, MODE_HYP = 0x13, 0x1A
MEMRESERVE_GUID = "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"
CPU_STATE_GUID = "ef79e4aa-3c3d-4989-b902-07a943e550d2"
BOOT_MEMORY_MAP_GUID = "800f683f-d08b-423a-a293-965c3c6fe2b4"
DEVICE_TREE_GUID = "b1b621d5-f19c-41a5-830b-d9152c69aae0"
SYSTEM_TABLE_SIGNATURE = 0x5453595320494249  # "IBI SYST"
MEMORY_RUNTIME = 1 << 63
VIRTUAL_BASE = 0x20000000


def virtual_plan(regions):
    """The virtual addresses that the stub gives runtime regions, in map
    order: regions are (physical start, pages); each keeps its offset in
    its 64 KiB block, and one that starts on a 2 MiB boundary and spans at
    least 2 MiB gets a 2 MiB-aligned address, from 0x20000000 upwards."""
    cursor, plan = VIRTUAL_BASE, []
    for physical, pages in regions:
        offset = physical & 0xFFFF
        size = pages * 4096 + offset
        unit = 0x200000 if physical % 0x200000 == 0 and size >= 0x200000 else 0x10000
        cursor = -(-cursor // unit) * unit
        plan.append(cursor + offset)
        cursor += size
    return plan


def runtime_regions(r):
    """The report's runtime descriptors: (type, physical, virtual, pages)."""
    regions = []
    for line in r.all("uefi_runtime"):
        fields = str(line).split()
        if len(fields) != 4:
            raise Failure(f"runtime descriptor line {line!r}")
        regions.append(tuple(int(f, 16) for f in fields))
    return regions


def config_tables(r):
    """The report's configuration tables: [(GUID, physical address)]."""
    return [(line.split()[0], int(line.split()[1], 16)) for line in map(str, r.all("uefi_config"))]


# ---- the report over tables of the test's own -------------------------------------
#
# The test boot loader enters head_entry_from_uefi (as in the uefi_entry
# cases) with a device tree whose /chosen names a system table that the
# test placed in RAM. Its configuration-table pointer is a virtual address
# inside the last runtime region, as firmware leaves it after
# SetVirtualAddressMap; the four runtime regions before it are the
# placement example of the stub's virtual-address plan.

TABLES = VIRT_RAM + 0xC00000          # below the loader, clear of image and kernel
FIXTURE_RAM = (VIRT_RAM, 0x01000000)  # the memory node: the first 16 MiB
DESCRIPTOR_SIZE, DESCRIPTOR_VERSION = 48, 1
EXAMPLE_REGIONS = [(5, 0x80200000, 512), (6, 0x8FFF3000, 3), (5, 0x90000000, 16),
                   (6, 0xA0000000, 1024)]
EXAMPLE_PLAN = [0x20000000, 0x20203000, 0x20210000, 0x20400000, 0x20800000]
CPU_WORDS = (0x600001D3, 0x00C5187D, 0x600000D3, 0x00C5187D)


class Tables:
    """The system table, its configuration tables and a boot memory map,
    laid out from TABLES: the system table and the configuration-table
    entries in a runtime region of 16 pages, the records after it."""

    def __init__(self, extra_runtime=0, memreserve=bytes(16)):
        self.system_table = TABLES
        self.entries = TABLES + 0x1000
        self.memreserve, self.cpu_state, self.boot_map = TABLES + 0x10000, TABLES + 0x10100, \
            TABLES + 0x10200
        self.descriptors = self.boot_map + 24
        self.descriptor_copy = TABLES + 0x20000  # the same descriptors once more
        runtime = EXAMPLE_REGIONS + [(6, TABLES, 16)]
        runtime += [(5, 0x90000000 + 0x10000 * (i + 1), 1) for i in range(extra_runtime)]
        self.virtual = virtual_plan([(p, n) for _, p, n in runtime])
        self.runtime = [(t, p, v, n) for (t, p, n), v in zip(runtime, self.virtual)]
        map_entries = [(7, VIRT_RAM, 0, 0x400, 0xF)] + [(t, p, v, n, MEMORY_RUNTIME | 0xF)
                                                       for t, p, v, n in self.runtime]
        self.map_size = len(map_entries) * DESCRIPTOR_SIZE
        self.map_key = 0x1234
        self.tables_virtual = self.virtual[4] + 0x1000
        self.config = [(DEVICE_TREE_GUID, VIRT_RAM + UEFI_TREE), (MEMRESERVE_GUID, self.memreserve),
                       (CPU_STATE_GUID, self.cpu_state), (BOOT_MEMORY_MAP_GUID, self.boot_map)]

        blob = bytearray(self.descriptor_copy + self.map_size - TABLES)
        struct.pack_into("<QIIII", blob, 0, SYSTEM_TABLE_SIGNATURE, 0x20046, 120, 0, 0)
        struct.pack_into("<II", blob, 64, len(self.config), self.tables_virtual)
        for i, (guid, address) in enumerate(self.config):
            blob[0x1000 + 20 * i:0x1000 + 20 * i + 16] = guid_bytes(guid)
            struct.pack_into("<I", blob, 0x1000 + 20 * i + 16, address)
        blob[0x10000:0x10010] = memreserve
        struct.pack_into("<4I", blob, 0x10100, *CPU_WORDS)
        struct.pack_into("<5I", blob, 0x10200, self.map_size, DESCRIPTOR_SIZE, DESCRIPTOR_VERSION,
                         self.map_key, self.map_size + 32 * DESCRIPTOR_SIZE)
        for at in (self.descriptors, self.descriptor_copy):
            for i, entry in enumerate(map_entries):
                struct.pack_into("<IIQQQQ", blob, at - TABLES + DESCRIPTOR_SIZE * i, entry[0], 0,
                                 *entry[1:])
        self.blob = bytes(blob)


def guid_bytes(text):
    """A GUID's 16 bytes in memory: three little-endian fields, then eight bytes."""
    parts = text.split("-")
    return struct.pack("<IHH", int(parts[0], 16), int(parts[1], 16), int(parts[2], 16)) + \
        bytes.fromhex(parts[3] + parts[4])


def fixture_tree(path, tables, **changed):
    """A hand-off tree as the stub writes it: /chosen with bootargs and the
    UEFI values naming tables (changed: system_table, mmap_start,
    desc_ver), two memory reservations."""
    system_table = changed.get("system_table", tables.system_table)
    mmap_start = changed.get("mmap_start", tables.descriptors)
    desc_ver = changed.get("desc_ver", DESCRIPTOR_VERSION)
    base, size = FIXTURE_RAM
    source = f"""/dts-v1/;
/memreserve/ {base + 0x00E00000:#x} 0x1000;
/memreserve/ {base + 0x00E80000:#x} 0x2000;
/ {{
	#address-cells = <2>;
	#size-cells = <2>;
	model = "tavik-uefi-report";
	chosen {{
		bootargs = "fixture args";
		tavik,uefi-system-table = /bits/ 64 <{system_table:#x}>;
		tavik,uefi-mmap-start = /bits/ 64 <{mmap_start:#x}>;
		tavik,uefi-mmap-size = <{tables.map_size:#x}>;
		tavik,uefi-mmap-desc-size = <{DESCRIPTOR_SIZE}>;
		tavik,uefi-mmap-desc-ver = <{desc_ver}>;
	}};
	memory@{base:x} {{ device_type = "memory"; reg = <0x0 {base:#x} 0x0 {size:#x}>; }};
}};
"""
    return q.compile_tree(path, source)


def report_after_uefi_entry(ctx, tables, tree):
    """The sample kernel's report after the test boot loader entered
    head_entry_from_uefi with tree, tables placed at TABLES."""
    img = ctx.image()
    load, kernel, tree_at = VIRT_RAM + UEFI_IMAGE, VIRT_RAM + KERNEL_OFFSET, VIRT_RAM + UEFI_TREE
    size = os.path.getsize(tree)
    loader = q.loader_copy(ctx.loader, ctx.file("loader.bin"), load + img["head_entry_from_uefi"],
                           r0=kernel, r1=tree_at, r2=size, mode=MODE_SVC)
    blob = ctx.file("tables.bin")
    open(blob, "wb").write(tables.blob)
    args = VIRT + q.place(loader, VIRT_RAM + UEFI_LOADER) + q.start_at(VIRT_RAM + UEFI_LOADER)
    args += q.place(img.path, load) + q.place(tree, tree_at) + q.place(blob, TABLES)
    return q.run(args)


def expected_fixture_report(tables):
    return {"r1": 0xFFFFFFFF, "params": "dt", "dt_bootargs": "fixture args",
            "dt_memreserve_count": 2, "dt_uefi_system_table": tables.system_table,
            "dt_uefi_mmap_start": tables.descriptors, "dt_uefi_mmap_size": tables.map_size,
            "dt_uefi_mmap_desc_size": DESCRIPTOR_SIZE, "dt_uefi_mmap_desc_ver": DESCRIPTOR_VERSION,
            "uefi": 1, "uefi_runtime_count": len(tables.runtime),
            "uefi_system_table_signature": "ok", "uefi_config_count": len(tables.config),
            "uefi_config_pointer": tables.tables_virtual, "uefi_config_table": tables.entries,
            "uefi_memreserve": tables.memreserve, "uefi_memreserve_record": "zero",
            "uefi_cpu_state": tables.cpu_state, "uefi_cpu_entry_cpsr": CPU_WORDS[0],
            "uefi_cpu_entry_control": CPU_WORDS[1], "uefi_cpu_exit_cpsr": CPU_WORDS[2],
            "uefi_cpu_exit_control": CPU_WORDS[3], "uefi_mmap_table": tables.boot_map,
            "uefi_mmap_record_map_size": tables.map_size,
            "uefi_mmap_record_desc_size": DESCRIPTOR_SIZE,
            "uefi_mmap_record_desc_ver": DESCRIPTOR_VERSION,
            "uefi_mmap_record_map_key": tables.map_key,
            "uefi_mmap_record_buffer_size": tables.map_size + 32 * DESCRIPTOR_SIZE,
            "uefi_mmap_start_check": "ok", "uefi_mmap_sizes_check": "ok"}


@case("uefi_report_tables")
def uefi_report_tables(ctx):
    """Every value of the tables, the configuration-table pointer moved
    from its virtual address to the physical one, each runtime region with
    its virtual address."""
    if virtual_plan([(p, n) for _, p, n in EXAMPLE_REGIONS]) != EXAMPLE_PLAN[:4]:
        raise Failure("the virtual-address plan of the test does not give the known addresses")
    tables = Tables()
    r = report_after_uefi_entry(ctx, tables, fixture_tree(ctx.file("tree.dtb"), tables))
    q.expect_report(r, expected_fixture_report(tables))
    problems = []
    if [v for _, _, v, _ in tables.runtime] != EXAMPLE_PLAN:
        problems.append(f"the tables' plan {[hex(v) for _, _, v, _ in tables.runtime]}")
    if runtime_regions(r) != tables.runtime:
        problems.append(f"runtime regions {runtime_regions(r)}, expected {tables.runtime}")
    if config_tables(r) != tables.config:
        problems.append(f"configuration tables {config_tables(r)}, expected {tables.config}")
    if r.report.get("uefi_error") is not None:
        problems.append(f"uefi_error={r.report['uefi_error']}")
    if problems:
        raise Failure("; ".join(problems) + "\n" + r.output)


# name, tables, the tree's values that differ from the tables, the report's values
RAM_END = FIXTURE_RAM[0] + FIXTURE_RAM[1]
UEFI_REPORT_FAULTS = [
    # The tree names a copy of the map, of another descriptor version.
    ("mismatch", lambda: Tables(memreserve=bytes(15) + b"\x01"),
     lambda t: {"mmap_start": t.descriptor_copy, "desc_ver": DESCRIPTOR_VERSION + 1},
     {"uefi_mmap_start_check": "mismatch", "uefi_mmap_sizes_check": "mismatch",
      "uefi_memreserve_record": "not_zero", "uefi_config_table": TABLES + 0x1000}),
    # Physical RAM that the tree does not describe is not read.
    ("outside_ram", Tables, lambda t: {"system_table": RAM_END},
     {"uefi_error": "system table outside RAM", "uefi_runtime_count": 5}),
    ("map_outside_ram", Tables, lambda t: {"mmap_start": RAM_END - 0x40},
     {"uefi_error": "memory map outside RAM or descriptor size too small"}),
]


def uefi_report_fault_case(name, make_tables, changed, expected):
    def run_report_fault(ctx):
        tables = make_tables()
        tree = fixture_tree(ctx.file("tree.dtb"), tables, **changed(tables))
        r = report_after_uefi_entry(ctx, tables, tree)
        q.expect_report(r, {"uefi": 1} | expected)
    return run_report_fault


for _row in UEFI_REPORT_FAULTS:
    case(f"uefi_report_{_row[0]}")(uefi_report_fault_case(*_row))


@case("uefi_report_overflow")
def uefi_report_overflow(ctx):
    """More runtime regions than the report has room for: the report says
    so and the kernel exits with status 2 instead of cutting it silently."""
    tables = Tables(extra_runtime=150)
    r = report_after_uefi_entry(ctx, tables, fixture_tree(ctx.file("tree.dtb"), tables))
    if r.report.get("report_overflow") != 1 or "report_end" in r.report or r.returncode != 2:
        raise Failure(f"exit status {r.returncode}, report_overflow "
                      f"{r.report.get('report_overflow')!r}, report_end {r.report.get('report_end')!r}"
                      f"; expected the overflow marker, no end, status 2\n{r.output[-1500:]}")


# ---- the image under UEFI firmware ------------------------------------------------
#
# name, firmware: "edk2" (-kernel, -append), "uboot" (bootefi of the image
# in memory) or "uboot_disk" (loaded from a FAT folder on a virtio disk),
# QEMU machine, the load options, the mode that the firmware starts the
# application in, and whether its MMU is on then and when the stub enters
# the start path (the row of the processor-state table of the hand-off:
# HYP with the HYP MMU on keeps HYP mode to the kernel; every firmware here
# starts applications with the MMU on, measured at the application's entry).

UEFI_FIRMWARE = [
    ("edk2_append", "edk2", VIRT, "console=ttyAMA0 root=/dev/vda2 tavik.sample=edk2", MODE_SVC, 1),
    ("edk2_quiet", "edk2", VIRT, "quiet tavik.sample=edk2", MODE_SVC, 1),
    ("edk2_novamap", "edk2", VIRT, "efi=novamap tavik.sample=edk2", MODE_SVC, 1),
    ("edk2_debug", "edk2", VIRT, "efi=debug tavik.sample=edk2", MODE_SVC, 1),
    ("uboot_bootefi", "uboot", VIRT, "tavik.sample=uboot", MODE_SVC, 1),
    ("uboot_bootefi_hyp", "uboot", VIRT_HYP, "tavik.sample=uboot-hyp", MODE_HYP, 1),
    ("uboot_virtio", "uboot_disk", VIRT, "tavik.sample=uboot-disk", MODE_SVC, 1),
]

UBOOT_IMAGE_AT = 0x41000000
RT_PROPERTIES_GUID = "eb66918a-7eef-402a-842e-931d21c38ae9"
RT_SET_VIRTUAL_ADDRESS_MAP = 0x80
VIRT_RAM_SIZE = 0x40000000  # -m 1024


def firmware_boot(ctx, firmware, machine, options, files=()):
    """The image under firmware; files: (name, path) put beside it on the
    virtio disk ("uboot_disk")."""
    img = ctx.image()
    if firmware == "edk2":
        return q.edk2_boot(machine, img.path, options)
    if firmware == "uboot":
        return uboot.bootefi(machine, img.path, UBOOT_IMAGE_AT, options)
    folder = ctx.file("disk")
    os.makedirs(folder)
    with open(os.path.join(folder, "tavik.efi"), "wb") as f:
        f.write(img.data)
    for name, path in files:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(open(path, "rb").read())
    return uboot.bootefi_from_disk(machine, folder, "tavik.efi", UBOOT_IMAGE_AT, options)


def expect_console_of_stub(r, options, mode, mmu_on, tree="configuration table", notes=(),
                           errors=()):
    """The stub's messages end console lines (the firmware may have left
    text of its own before them on the line), in this order: the boot, the
    mode, notes and errors (texts after "EFI stub: "), the tree's source,
    the exit; other lines of the stub may come between them, but no error
    besides errors."""
    words = options.split()
    if "quiet" in words:  # errors only, and a good boot has none
        q.expect_console(r, absent=["EFI stub: "])
        return
    mode_line = (f"Entering in {'HYP' if mode == MODE_HYP else 'SVC'} mode with MMU "
                 f"{'en' if mmu_on else 'dis'}abled")
    texts = ["Booting Tavik Kernel...", mode_line] + list(notes) + list(errors) + \
        [f"Using DTB from {tree}", "Exiting boot services..."]
    lines, at, problems = r.console_lines, 0, []
    for text in texts:
        pattern = re.escape("EFI stub: " + text) + "$"
        found = next((i for i in range(at, len(lines)) if re.search(pattern, lines[i])), None)
        if found is None:
            problems.append(f"no console line ending in {'EFI stub: ' + text!r}" +
                            (" after the one before it" if at else ""))
        else:
            at = found + 1
    problems += [f"console line {line!r}: an error" for line in lines if "EFI stub: ERROR" in line
                 and not any(line.endswith("EFI stub: " + e) for e in errors)]
    if problems:
        raise Failure("; ".join(problems) + "\n--- console ---\n" + r.console)
    if "efi=debug" in words:
        q.expect_console(r, present=[re.escape("EFI stub: DEBUG: image addr == 0x")])
    else:
        q.expect_console(r, absent=["EFI stub: DEBUG"])


def expect_firmware_boot(r, firmware, options, mode, mmu_on, changed=None, physical=None,
                         more=()):
    """The kernel is entered with r0 = 0, r1 = 0xffffffff and r2 = the
    hand-off tree, its MMU and data cache off, in SVC mode (HYP mode when
    the firmware runs the application in HYP mode), with the firmware's
    interrupt masks as the processor-state record saw them at the exit.
    The tree's "bootargs" are the load options, /chosen holds the stub's
    UEFI values, the memory-map values name the installed boot memory map,
    and the system table holds the stub's records; the runtime regions have
    the virtual addresses of the stub's plan, or their physical ones when
    physical is true (by default: with efi=novamap). changed: report values
    that differ from these; more: problems found by the caller."""
    if physical is None:
        physical = "efi=novamap" in options.split()
    expected = {"sample_kernel": 1, "r0": 0, "r1": 0xFFFFFFFF, "mode": mode, "sctlr_m": 0,
                "sctlr_c": 0, "checksum": "ok", "params": "dt", "dt_bootargs": options,
                "dt_memreserve_count": 0, "uefi": 1, "uefi_system_table_signature": "ok",
                "uefi_memreserve_record": "zero", "uefi_mmap_start_check": "ok",
                "uefi_mmap_sizes_check": "ok"}
    if mode == MODE_HYP:
        expected |= {"hsctlr_m": 0, "hsctlr_c": 0}
    q.expect_report(r, expected | (changed or {}))
    report, problems = r.report, list(more)
    if "uefi_error" in report:
        problems.append(f"uefi_error={report['uefi_error']}")
    problems += [f"no {key} in the tree" for key in ("dt_uefi_system_table", "dt_uefi_mmap_start",
                                                      "dt_uefi_mmap_size", "dt_uefi_mmap_desc_size",
                                                      "dt_uefi_mmap_desc_ver")
                 if not isinstance(report.get(key), int)]
    entry, tree = report.get("entry", 1), report.get("r2", 1)
    if (entry - KERNEL_OFFSET) % 0x200000 or tree % 0x1000:
        problems.append(f"kernel at {q.fmt(entry)} (expected 0x8000 above 2 MiB), tree at "
                        f"{q.fmt(tree)} (expected a page)")

    # The processor state: the firmware's mode and MMU at the entry and
    # the exit; outside HYP mode the kernel keeps the exit's masks.
    cpu = [report.get(f"uefi_cpu_{k}") for k in ("entry_cpsr", "entry_control", "exit_cpsr",
                                                 "exit_control")]
    if None in cpu:
        problems.append(f"processor state record {cpu}")
    else:
        if cpu[0] & 0x1F != mode or cpu[2] & 0x1F != mode:
            problems.append(f"modes in the record {cpu[0] & 0x1F:#x}, {cpu[2] & 0x1F:#x}, "
                            f"expected {mode:#x}")
        if cpu[1] & 1 != mmu_on or cpu[3] & 1 != mmu_on:
            problems.append(f"MMU bits in the record {cpu[1] & 1}, {cpu[3] & 1}, expected {mmu_on}")
        masks = report.get("cpsr", 0) & 0x1C0
        if mode == MODE_SVC and masks != cpu[2] & 0x1C0:
            problems.append(f"kernel masks {masks:#x}, the exit's {cpu[2] & 0x1C0:#x}")

    tables = [guid for guid, _ in config_tables(r)]
    for guid in (MEMRESERVE_GUID, CPU_STATE_GUID, BOOT_MEMORY_MAP_GUID):
        if guid not in tables:
            problems.append(f"no configuration table {guid}")

    regions = runtime_regions(r)
    want = [p for _, p, _, _ in regions] if physical else virtual_plan(
        [(p, n) for _, p, _, n in regions])
    if not regions or [v for _, _, v, _ in regions] != want:
        problems.append(f"runtime regions (type, physical, virtual, pages) "
                        f"{[tuple(map(hex, d)) for d in regions]}, expected the virtual "
                        f"addresses {[hex(v) for v in want]}")
    if firmware == "edk2" and not physical and \
            report.get("uefi_config_pointer") == report.get("uefi_config_table"):
        problems.append("EDK2 left the configuration-table pointer physical after "
                        "SetVirtualAddressMap")
    q.check(problems, r)


# The row of the hand-off's processor-state table that HSCTLR.M at the
# stub's exit selects in HYP mode: the level that the hand-off's HVC is
# taken from, and its offset in kernel_entry_hyp_vectors. With the HYP MMU
# on the start path stays in HYP mode (the HVC comes from HYP mode, offset
# 0x08); with it off the processor drops to SVC mode first (offset 0x14).
HYP_HANDOFF_ROWS = {1: ("EL2", 0x08), 0: ("EL1", 0x14)}
TRANSLATED = re.compile(r"0x([0-9a-f]+):\s+([0-9a-f]{8})\b")


def hyp_handoff_problems(img, log, report):
    """QEMU's log of exceptions and translated code (-d int,in_asm): the
    last HVC before the kernel was taken from the level of the row that the
    record's exit control word selects, and the code that ran next is the
    row's entry of kernel_entry_hyp_vectors (the same word, at the same
    offset in its page: the firmware loads the image page-aligned)."""
    control = report.get("uefi_cpu_exit_control")
    if control is None:
        return ["no exit control word in the processor state record"]
    source, offset = HYP_HANDOFF_ROWS[control & 1]
    vector = img["kernel_entry_hyp_vectors"] + offset
    word = struct.unpack_from("<I", img.data, vector)[0]
    lines = open(log, errors="replace").read().split("\n")
    calls = [i for i, line in enumerate(lines) if line.startswith("Taking exception 11 [Hypervisor Call]")]
    if not calls:
        return ["no HVC in QEMU's log"]
    taken = lines[calls[-1] + 1].strip() if calls[-1] + 1 < len(lines) else ""
    after = next((m for m in map(TRANSLATED.match, lines[calls[-1]:]) if m), None)
    problems = []
    if taken != f"...from {source} to EL2":
        problems.append(f"the last HVC was taken {taken!r}, expected from {source} (HSCTLR.M "
                        f"{control & 1} at the exit)")
    if after is None or int(after.group(1), 16) & 0xFFF != vector & 0xFFF or \
            int(after.group(2), 16) != word:
        problems.append(f"the code after the last HVC: {after.group(0) if after else None!r}, "
                        f"expected kernel_entry_hyp_vectors + {offset:#x} (page offset "
                        f"{vector & 0xFFF:#x}, word {word:08x})")
    return problems


def firmware_case(name, firmware, machine, options, mode, mmu_on):
    """See expect_firmware_boot; in HYP mode also the row of the hand-off
    that the HYP MMU selects (hyp_handoff_problems)."""
    def run_firmware(ctx):
        log = ctx.file("qemu.log") if mode == MODE_HYP else None
        extra = ["-d", "int,in_asm", "-D", log] if log else []
        r = firmware_boot(ctx, firmware, list(machine) + extra, options)
        more = hyp_handoff_problems(ctx.image(), log, r.report) if log and "report_end" in r.report \
            else []
        expect_firmware_boot(r, firmware, options, mode, mmu_on, more=more)
        expect_console_of_stub(r, options, mode, mmu_on)
    return run_firmware


for _row in UEFI_FIRMWARE:
    case(f"uefi_{_row[0]}")(firmware_case(*_row))


# ---- device trees named by "dtb=" ---------------------------------------------------

DTB_MODEL = "tavik-dtb-option"
DTB_FIRST_RAM = (VIRT_RAM, 0x20000000)
DTB_RESERVATIONS = 3


def reservation_count(blob):
    """The entries of a device tree's reservation block."""
    at, count = struct.unpack_from(">I", blob, 16)[0], 0
    while struct.unpack_from(">QQ", blob, at + 16 * count) != (0, 0):
        count += 1
    return count


def dtb_option_tree(path):
    """A tree for "dtb=": a model of its own, the virt board's 1 GiB of RAM
    as two memory ranges (QEMU's tree has one) and three memory
    reservations."""
    base, size = DTB_FIRST_RAM
    reservations = "".join(f"/memreserve/ {base + 0x08000000 + i * 0x100000:#x} {0x1000 << i:#x};\n"
                           for i in range(DTB_RESERVATIONS))
    source = f"""/dts-v1/;
{reservations}/ {{
	#address-cells = <2>;
	#size-cells = <2>;
	model = "{DTB_MODEL}";
	chosen {{ }};
	memory@{base:x} {{
		device_type = "memory";
		reg = <0x0 {base:#x} 0x0 {size:#x}>, <0x0 {base + size:#x} 0x0 {VIRT_RAM_SIZE - size:#x}>;
	}};
}};
"""
    q.compile_tree(path, source)
    if reservation_count(open(path, "rb").read()) != DTB_RESERVATIONS:
        raise Failure(f"the tree for dtb= does not hold {DTB_RESERVATIONS} reservations")
    return path


# What the kernel reports of that tree: its model and first memory range,
# and none of its reservations.
FROM_DTB_FILE = {"dt_model": DTB_MODEL, "dt_memreserve_count": 0,
                 "dt_memory_base": DTB_FIRST_RAM[0], "dt_memory_size": DTB_FIRST_RAM[1]}


@case("uefi_edk2_dtb_option")
def uefi_edk2_dtb_option(ctx):
    """EDK2's -initrd file is the file `initrd` of the image's volume, so
    "dtb=initrd" names it: the kernel gets that tree, without its
    reservations, with the stub's /chosen values."""
    options = "dtb=initrd tavik.sample=edk2-dtb"
    r = q.edk2_boot(VIRT, ctx.image().path, options, ["-initrd", dtb_option_tree(ctx.file("tree.dtb"))])
    expect_firmware_boot(r, "edk2", options, MODE_SVC, 1,
                         FROM_DTB_FILE | {"dt_bootargs": options + " initrd=initrd"})
    expect_console_of_stub(r, options, MODE_SVC, 1, tree="command line")


@case("uefi_uboot_virtio_dtb")
def uefi_uboot_virtio_dtb(ctx):
    """A "dtb=" file beside the image on U-Boot's virtio disk, the image
    loaded from there so that its device has a file system."""
    options = "dtb=tree.dtb tavik.sample=uboot-disk-dtb"
    tree = dtb_option_tree(ctx.file("tree.dtb"))
    r = firmware_boot(ctx, "uboot_disk", VIRT, options, files=[("tree.dtb", tree)])
    expect_firmware_boot(r, "uboot_disk", options, MODE_SVC, 1, FROM_DTB_FILE)
    expect_console_of_stub(r, options, MODE_SVC, 1, tree="command line")


@case("uefi_edk2_secure_boot")
def uefi_edk2_secure_boot(ctx):
    """Secure Boot on (keys enrolled in a copy of EDK2's variable store, the
    image signed with the db key): the stub says so, ignores "dtb=" with its
    error message and hands on the firmware's tree (QEMU's virt tree)."""
    img = ctx.image()
    tree = dtb_option_tree(ctx.file("tree.dtb"))
    try:
        sb = secure_boot.prepare(ctx.file("secure-boot"), img.path)
    except secure_boot.Failure as failure:
        raise Failure(f"Secure Boot set-up: {failure}")
    options = "dtb=initrd tavik.sample=edk2-secure-boot"
    r = q.edk2_boot(VIRT, sb.signed, options, ["-initrd", tree],
                    firmware=secure_boot.flash(sb.vars_copy("boot")))
    expect_firmware_boot(r, "edk2", options, MODE_SVC, 1,
                         {"dt_model": virt_model(), "dt_memory_base": VIRT_RAM,
                          "dt_memory_size": VIRT_RAM_SIZE, "dt_bootargs": options + " initrd=initrd"})
    expect_console_of_stub(r, options, MODE_SVC, 1, notes=["UEFI Secure Boot is enabled."],
                           errors=["ERROR: Ignoring DTB from command line."])


# ---- U-Boot's runtime-properties table ----------------------------------------------

@case("uefi_uboot_runtime_properties")
def uefi_uboot_runtime_properties(ctx):
    """U-Boot's runtime-properties table decides whether the stub calls
    SetVirtualAddressMap: with bit 0x80 of RuntimeServicesSupported set the
    runtime regions get the virtual addresses of the stub's plan, without it
    they keep their physical ones. A first run gives the table's address and
    the kernel's; a second one with the same inputs reads the table's words
    through the gdb stub when the kernel is entered."""
    img = ctx.image()
    options = "tavik.sample=uboot-runtime-properties"
    first = uboot.bootefi(VIRT, img.path, UBOOT_IMAGE_AT, options)
    address = next((a for g, a in config_tables(first) if g == RT_PROPERTIES_GUID), None)
    entry = first.report.get("entry")
    if address is None or entry is None:
        raise Failure(f"no runtime-properties table or no kernel entry in the report\n{first.output}")
    read = ['printf "value rt_words %08x%08x\\n", *(unsigned int *)' + f"{address + 4:#x}" +
            ", *(unsigned int *)" + f"{address:#x}"]
    second = uboot.bootefi(VIRT, img.path, UBOOT_IMAGE_AT, options,
                           breakpoints=[("kernel", entry, read)])
    kernel = struct.unpack_from("<2I", open(os.path.join(ctx.arm_dir, "sample_kernel.bin"), "rb").read())
    words = [h[4].get("rt_words") for h in second.hits if h[1:4] == (entry,) + kernel]
    if len(words) != 1 or words[0] is None:
        raise Failure(f"the kernel's entry was not seen once: {second.hits}\n{second.gdb_output}")
    if config_tables(second) != config_tables(first) or runtime_regions(second) != runtime_regions(first):
        raise Failure("the two runs differ in their configuration tables or runtime regions\n"
                      f"--- first ---\n{first.output}\n--- second ---\n{second.output}")
    version, length, supported = words[0] & 0xFFFF, (words[0] >> 16) & 0xFFFF, words[0] >> 32
    if version != 1 or length != 8:
        raise Failure(f"the words at {address:#x} are not a runtime-properties table (version "
                      f"{version}, length {length})")
    expect_firmware_boot(first, "uboot", options, MODE_SVC, 1,
                         physical=not supported & 0x3FFF & RT_SET_VIRTUAL_ADDRESS_MAP)
    expect_console_of_stub(first, options, MODE_SVC, 1)
