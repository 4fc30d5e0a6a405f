"""The system-test cases: each boots a boot image under QEMU and checks the
sample kernel's report, and where the start path's inner steps matter, what
QEMU's gdb stub sees at the image's symbols.

A case is a function of a Context (paths, images, scratch folder); it raises
qemu_run.Failure when the boot goes wrong. CASES maps ctest names to cases.
The cases of UEFI firmware runs are in uefi_cases.py, registered here too.
"""
import functools
import os
import struct
import subprocess
import tempfile

import qemu_run as q
from harness import LAYOUT, QEMU_LOAD, VIRT_RAM  # on the path through qemu_run
from qemu_run import Failure


KERNEL_OFFSET = LAYOUT["KERNEL_OFFSET"]
EARLY_CACHE_DISTANCE = LAYOUT["EARLY_CACHE_DISTANCE"]
HEAP_AND_TABLE = LAYOUT["BOOT_HEAP_SIZE"] + LAYOUT["BOOT_PAGE_TABLE_SIZE"]
MACHINE_NUMBER = 0x00C0FFEE      # what the test boot loader passes in r1

VIRT = ["-M", "virt", "-cpu", "cortex-a15", "-m", "1024", "-nic", "none"]
VIRT_HYP = ["-M", "virt,virtualization=on", "-cpu", "cortex-a15", "-m", "1024", "-nic", "none"]
VIRT_LOAD = VIRT_RAM + QEMU_LOAD
VIRT_LOADER = 0x7F000000         # the test boot loader, far from everything else
VIRT_PARAMS = 0x7E000000         # device trees and tag lists that the loader passes
VIRT_STAGING = 0x70000000        # where QEMU puts the image for the loader to copy


@functools.cache
def virt_model():
    """The model string of the device tree that QEMU generates for virt."""
    with tempfile.TemporaryDirectory() as tmp:
        dtb = os.path.join(tmp, "virt.dtb")
        subprocess.run(["qemu-system-arm", "-M", f"virt,dumpdtb={dtb}", "-cpu", "cortex-a15",
                        "-m", "1024", "-nic", "none", "-nographic"], check=True, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return subprocess.run(["fdtget", "-t", "s", dtb, "/", "model"], check=True, timeout=30,
                              capture_output=True, text=True).stdout.strip()


class Context:
    def __init__(self, arm_dir, images, scratch):
        self.arm_dir = arm_dir
        self.scratch = scratch
        self.images = images
        self._image = {}

    def image(self, name="sample.img"):
        if name not in self._image:
            self._image[name] = q.Image(os.path.join(self.images, name))
        return self._image[name]

    def file(self, name):
        return os.path.join(self.scratch, name)

    def firmware_options(self, extra):
        """-bios with a zero-filled firmware file, for machines that ignore
        -kernel and want one ("bios" in extra), else nothing."""
        if "bios" not in extra:
            return []
        bios = self.file("zero_bios.bin")
        open(bios, "wb").write(bytes(4 << 20))
        return ["-bios", bios]

    @property
    def loader(self):
        return os.path.join(self.arm_dir, "test_loader.bin")


CASES = {}
# name -> why the case is registered with ctest but disabled (run_case.py
# still runs it when asked by name).
DISABLED = {}


def case(name, disabled=None):
    def register(function):
        CASES[name] = function
        if disabled:
            DISABLED[name] = disabled
        return function
    return register


# ---- QEMU's own boot loader (-kernel) -------------------------------------------

@case("qemu_loader_svc")
def qemu_loader_svc(ctx):
    r = q.run(VIRT + ["-kernel", ctx.image().path])
    q.expect_report(r, q.sample_kernel_state(VIRT_RAM + KERNEL_OFFSET, r1=0xFFFFFFFF, params="dt")
                    | {"dt_model": virt_model(), "dt_memory_base": VIRT_RAM})


@case("qemu_loader_hyp")
def qemu_loader_hyp(ctx):
    """HYP entry: the kernel is reached through the HYP trap vector of the
    hand-off vectors, in HYP mode with the HYP MMU and caches off."""
    img = ctx.image()
    load = VIRT_LOAD
    trap = load + img["kernel_entry_hyp_vectors"] + 0x14
    r = q.run_watched(VIRT_HYP + ["-kernel", img.path], [("hyp_trap", trap, [])])
    q.expect_report(r, q.sample_kernel_state(VIRT_RAM + KERNEL_OFFSET, mode=0x1A, r1=0xFFFFFFFF,
                                             params="dt"))
    if [h[:2] for h in r.hits] != [("hyp_trap", trap)]:
        raise Failure(f"the kernel was not entered through the HYP trap vector: {r.hits}")


@case("qemu_loader_large")
def qemu_loader_large(ctx):
    """The 15 MiB kernel: QEMU puts the image inside the kernel's area, so it moves."""
    r = q.run(VIRT + ["-kernel", ctx.image("sample_large.img").path])
    q.expect_report(r, q.sample_kernel_state(VIRT_RAM + KERNEL_OFFSET, r1=0xFFFFFFFF, params="dt"))


# ---- U-Boot -------------------------------------------------------------------

def uboot_case(machine, mode):
    def run_uboot(ctx):
        import uboot
        out = uboot.bootz(machine, ctx.image().path, 0x41000000)
        q.expect_report(out, q.sample_kernel_state(VIRT_RAM + KERNEL_OFFSET, mode=mode, r1=0,
                                                   params="dt") | {"dt_model": virt_model()})
    return run_uboot


case("uboot_bootz")(uboot_case(VIRT, 0x13))
case("uboot_bootz_hyp")(uboot_case(VIRT_HYP, 0x1A))


# ---- the processor table --------------------------------------------------------
#
# One QEMU processor per family. "kernel": QEMU's -kernel (image at RAM base
# + 0x10000, r2 = its tag list or device tree); "reset": the image placed at
# RAM base + 1 MiB and the processor started there from reset (r1 = r2 = 0).
# During the unpacking the table's routines must have the caches (and the
# MMU or protection unit) on: SCTLR is read at unpack_payload.

PROCESSORS = [
    # name, QEMU machine, RAM base, MIDR, start, extra, SCTLR M during the
    # unpacking (None: not checked). "secure": started in the secure state,
    # whose SCTLR gdb shows as SCTLR_S. On the ARM946E-S QEMU keeps SCTLR.M
    # clear whatever is written, so only the data cache is checked there.
    ("cortex_a15", VIRT, 0x40000000, 0x414FC0F0, "kernel", [], 1),
    ("cortex_a7", ["-M", "virt", "-cpu", "cortex-a7", "-m", "1024", "-nic", "none"], 0x40000000,
     0x410FC075, "kernel", [], 1),
    ("cortex_a9", ["-M", "vexpress-a9"], 0x60000000, 0x410FC090, "kernel", ["secure"], 1),
    ("cortex_a8", ["-M", "realview-pb-a8"], 0x70000000, 0x410FC080, "kernel", [], 1),
    ("arm1136", ["-M", "kzm"], 0x80000000, 0x4117B363, "kernel", [], 1),
    ("arm1176", ["-M", "raspi0"], 0x00000000, 0x410FB767, "kernel", [], 1),
    ("arm11mpcore", ["-M", "realview-eb-mpcore"], 0x00000000, 0x410FB022, "kernel", [], 1),
    ("arm926", ["-M", "versatilepb"], 0x00000000, 0x41069265, "kernel", [], 1),
    ("arm946", ["-M", "canon-a1100"], 0x00000000, 0x41059461, "reset", ["bios"], None),
    ("pxa270", ["-M", "mainstone"], 0xA0000000, 0x69054117, "kernel", [], 1),
    ("sa1110", ["-M", "collie"], 0xC0000000, 0x6901B119, "kernel", [], 1),
    ("cortex_r5", ["-M", "none", "-cpu", "cortex-r5", "-m", "16M"], 0x00000000, 0x411FC153,
     "reset", [], 0),
]


def processor_case(name, machine, ram, midr, start, extra, mmu_on):
    def run_processor(ctx):
        img = ctx.image()
        args = list(machine) + ctx.firmware_options(extra)
        if start == "kernel":
            load = ram + QEMU_LOAD
            args += ["-kernel", img.path]
        else:
            load = ram + 0x100000
            args += q.place(img.path, load) + q.start_at(load)
        register = "$SCTLR_S" if "secure" in extra else "$SCTLR"
        sctlr = [f'printf "value sctlr %x\\n", {register}']
        r = q.run_watched(args, [("unpack_payload", load + img["unpack_payload"], sctlr)])
        expected = q.sample_kernel_state(ram + KERNEL_OFFSET) | {"midr": midr}
        if start == "reset":
            expected |= {"r1": 0, "r2": 0, "params": "none"}
        elif machine[1] != "virt":
            expected |= {"params": "tags", "r2": ram + 0x100}
        q.expect_report(r, expected)
        during = r.values.get("sctlr")
        if during is None or (mmu_on is not None and (during & 1) != mmu_on) or not during & 4:
            raise Failure(f"SCTLR during the unpacking: {during!r}; expected the data cache on "
                          f"and M = {mmu_on}\n{r.gdb_output}")
    return run_processor


for _row in PROCESSORS:
    case(f"cpu_{_row[0]}")(processor_case(*_row))


def dumped_words(gdb_output):
    """The words of gdb's memory dumps (x/Nxw lines "ADDRESS <sym>: WORD ...")."""
    return [int(w, 16) for line in gdb_output.splitlines() if line.startswith("0x") and ":" in line
            for w in line.split(":", 1)[1].split()]


# ---- the start path, started by the test boot loader on virt ---------------------

def loader_boot(ctx, img, load, machine=VIRT, mode=0, r2=0, files=(), watch=()):
    """Starts img at load through the test boot loader (r1 = MACHINE_NUMBER),
    which copies it there from VIRT_STAGING."""
    loader = q.loader_copy(ctx.loader, ctx.file("loader.bin"), load, r1=MACHINE_NUMBER, r2=r2,
                           mode=mode, staged=(VIRT_STAGING, len(img.data)))
    args = list(machine) + q.place(loader, VIRT_LOADER) + q.start_at(VIRT_LOADER)
    args += q.place(img.path, VIRT_STAGING)
    for path, addr in files:
        args += q.place(path, addr)
    if watch:
        return q.run_watched(args, list(watch))
    return q.run(args)


START_PATH_POINTS = ("enable_caches", "reentry_point", "fixup_point", "unpack_payload")
SCTLR_VALUE = ['printf "value sctlr %x\\n", $SCTLR']


def start_path_watch(img, load, kernel_address, at_unpacking=()):
    """Breakpoints at the start path's steps, in the image and in its moved
    copy; at_unpacking: more gdb commands for the stop at unpack_payload."""
    d = img.move_displacement(load, kernel_address)
    points = []
    for name in START_PATH_POINTS:
        commands = SCTLR_VALUE + list(at_unpacking) if name == "unpack_payload" else []
        points.append((name, load + img[name], commands))
        points.append((name, load + img[name] + d, commands))
    return points


def genuine_hits(r, img):
    """The hits where the start path's routine has its own code: the
    original and its copy overlap, and the kernel runs where the image was."""
    return [h for h in r.hits if h[0] not in START_PATH_POINTS or h[2:4] == img.words(h[0])]


def expect_start_path(r, img, load, kernel_address, moved, deferred):
    """One move (to kernel end + 0x900 rounded down to 256) or none; caches
    turned on before the overlap test, or only after the zero-fill, and on
    when the unpacking starts."""
    d = img.move_displacement(load, kernel_address) if moved else 0
    genuine = genuine_hits(r, img)
    hits = [h[:2] for h in genuine]
    names = [h[0] for h in hits]
    reentry = [pc for name, pc in hits if name == "reentry_point"]
    fixup = [pc for name, pc in hits if name == "fixup_point"]
    want_reentry = [load + img["reentry_point"]] + ([load + img["reentry_point"] + d] if moved else [])
    problems = []
    if reentry != want_reentry:
        problems.append(f"reentry_point at {[hex(a) for a in reentry]}, expected "
                        f"{[hex(a) for a in want_reentry]}")
    if fixup != [load + img["fixup_point"] + d]:
        problems.append(f"fixup_point at {[hex(a) for a in fixup]}, expected "
                        f"{load + img['fixup_point'] + d:#x}")
    if names.count("enable_caches") != 1:
        problems.append(f"enable_caches called {names.count('enable_caches')} times")
    elif "fixup_point" in names:
        late = names.index("enable_caches") > names.index("fixup_point")
        if late != deferred:
            problems.append("caches turned on " + ("after" if late else "before") +
                            " the zero-fill")
    # Caches on, deferred or not, before the unpacking.
    unpacking = [h[4].get("sctlr") for h in genuine if h[0] == "unpack_payload"]
    if len(unpacking) != 1 or unpacking[0] is None or unpacking[0] & 5 != 5:
        problems.append(f"SCTLR at unpack_payload: {unpacking}, expected M and C set")
    if problems:
        raise Failure("; ".join(problems) + f"\nhits: {[(n, hex(a)) for n, a in hits]}")


# name, image, load address (from the image layout), device tree (memory,
# usable range) or None, kernel address, moved, caches deferred
def _k(ram):
    return ram + KERNEL_OFFSET


SMALL, LARGE = "sample.img", "sample_large.img"
K0 = _k(VIRT_RAM)                 # r2 = 0: RAM base = the running address rounded to 128 MiB
K2 = _k(VIRT_RAM + 0x200000)      # a device tree whose memory starts 2 MiB into RAM
MEM_2M = ((VIRT_RAM + 0x200000, 0x3FE00000), None)

START_PATH = [
    ("above", SMALL, lambda i: 0x41000000, None, K0, False, False),
    ("overlap", SMALL, lambda i: K0 + i.unpacked_size - i["fixup_point"] - 0x100, None, K0, True,
     False),
    ("overlap_large", LARGE, lambda i: K0 + 0x100000, None, K0, True, False),
    ("far_below", SMALL, lambda i: 0x40100000, ((VIRT_RAM, 0x40000000), (0x48000000, 0x08000000)),
     _k(0x48000000), False, False),
    ("here_equal", SMALL, lambda i: K0 - i.here, None, K0, True, False),
    ("here_below", SMALL, lambda i: K0 - i.here - 4, None, K0, True, True),
    ("cache_limit_equal", SMALL, lambda i: K2 - i["zero_init_end"] - EARLY_CACHE_DISTANCE, MEM_2M, K2,
     False, False),
    ("cache_limit_below", SMALL, lambda i: K2 - i["zero_init_end"] - EARLY_CACHE_DISTANCE + 4, MEM_2M,
     K2, False, True),
    ("heap_gap_equal", SMALL, lambda i: K2 - i["stack_end"] - HEAP_AND_TABLE, MEM_2M, K2, False, True),
    ("heap_gap_short", SMALL, lambda i: K2 - i["stack_end"] - HEAP_AND_TABLE + 4, MEM_2M, K2, True,
     True),
    ("kernel_end_equal", SMALL, lambda i: K0 + i.unpacked_size - i["fixup_point"], None, K0, False,
     False),
    ("kernel_end_over", SMALL, lambda i: K0 + i.unpacked_size - i["fixup_point"] - 4, None, K0, True,
     False),
]


def start_path_case(name, image, load_of, tree, kernel_address, moved, deferred):
    def run_start_path(ctx):
        img = ctx.image(image)
        load = load_of(img)
        files, r2 = [], 0
        if tree:
            files = [(q.device_tree(ctx.file("tree.dtb"), *tree), VIRT_PARAMS)]
            r2 = VIRT_PARAMS
        r = loader_boot(ctx, img, load, r2=r2, files=files,
                        watch=start_path_watch(img, load, kernel_address))
        q.expect_report(r, q.sample_kernel_state(kernel_address, r1=MACHINE_NUMBER, r2=r2))
        expect_start_path(r, img, load, kernel_address, moved, deferred)
    return run_start_path


for _row in START_PATH:
    case(f"start_{_row[0]}")(start_path_case(*_row))


@case("start_hyp_move")
def start_hyp_move(ctx):
    """Started in HYP mode (with asynchronous aborts unmasked) and moved:
    HVBAR already points at the copy's stub vectors when the copy is
    entered; the unpacking runs in SVC mode with IRQ, FIQ and asynchronous
    aborts masked; the kernel is entered in HYP mode."""
    img = ctx.image()
    load = (K0 + img.unpacked_size - img["fixup_point"] - 0x100) & ~0x1F  # HYP: 32-byte aligned
    watch = start_path_watch(img, load, K0, at_unpacking=['printf "value cpsr %x\\n", $cpsr'])
    watch.append(("head_entry", load + img["head_entry"], ["set $cpsr = $cpsr & ~0x100"]))
    copy_reentry = load + img["reentry_point"] + img.move_displacement(load, K0)
    watch = [w for w in watch if w[1] != copy_reentry]
    watch.append(("reentry_point", copy_reentry, ['printf "value hvbar %x\\n", $VBAR_EL2']))
    r = loader_boot(ctx, img, load, machine=VIRT_HYP, watch=watch)
    q.expect_report(r, q.sample_kernel_state(K0, mode=0x1A, r1=MACHINE_NUMBER, r2=0))
    expect_start_path(r, img, load, K0, moved=True, deferred=False)
    want = load + img["hyp_stub_vector_table"] + img.move_displacement(load, K0)
    if r.values.get("hvbar") != want:
        raise Failure(f"HVBAR in the copy: {r.values.get('hvbar')!r}, expected {want:#x}\n"
                      f"{r.gdb_output}")
    cpsr = [h[4].get("cpsr") for h in genuine_hits(r, img) if h[0] == "unpack_payload"]
    if len(cpsr) != 1 or cpsr[0] is None or cpsr[0] & 0x1FF != 0x1D3:
        raise Failure(f"CPSR at unpack_payload: {cpsr}, expected SVC with A, I and F set\n"
                      f"{r.gdb_output}")


def entry_mode_case(mode):
    """Started in user mode (through the semihosting call 0x17, served by the
    test boot loader) or system mode: the kernel is entered in SVC mode."""
    def run_entry_mode(ctx):
        r = loader_boot(ctx, ctx.image(), 0x41000000, mode=mode)
        q.expect_report(r, q.sample_kernel_state(K0, r1=MACHINE_NUMBER, r2=0, params="none"))
    return run_entry_mode


case("start_user_mode")(entry_mode_case(0x10))
case("start_system_mode")(entry_mode_case(0x1F))


@case("start_tag_list")
def start_tag_list(ctx):
    tags = q.tag_list(ctx.file("tags.bin"), VIRT_RAM, 0x40000000)
    r = loader_boot(ctx, ctx.image(), 0x41000000, r2=VIRT_PARAMS, files=[(tags, VIRT_PARAMS)])
    q.expect_report(r, q.sample_kernel_state(K0, r1=MACHINE_NUMBER, r2=VIRT_PARAMS,
                                             params="tags"))


@case("start_zero_fill")
def start_zero_fill(ctx):
    """The zero-initialised data is cleared to its last byte and no further:
    memory after the image is filled with a pattern before the start."""
    img = ctx.image()
    load = 0x41000000
    start, end = img["zero_init_start"], img["zero_init_end"]
    pattern = ctx.file("pattern.bin")
    open(pattern, "wb").write(b"\xa5" * (img["stack_end"] - start))
    words = (end - start) // 4 + 4
    dump = [f"x/{words}xw {load + start:#x}"]
    r = loader_boot(ctx, img, load, files=[(pattern, load + start)],
                    watch=[("unpack_payload", load + img["unpack_payload"], dump)])
    q.expect_report(r, q.sample_kernel_state(K0, r1=MACHINE_NUMBER, r2=0))
    seen = dumped_words(r.gdb_output)
    want = [0] * ((end - start) // 4) + [0xA5A5A5A5] * 4
    if seen != want:
        raise Failure(f"memory from zero_init_start: {[hex(w) for w in seen]}\nexpected "
                      f"{(end - start) // 4} zero words, then the pattern")


@case("start_link_address")
def start_link_address(ctx):
    """Load offset 0: the image at its link address (RAM at 0 on versatilepb),
    the kernel placed by a device tree, the global address table unchanged."""
    img = ctx.image()
    machine = ["-M", "versatilepb"]
    tree = q.device_tree(ctx.file("tree.dtb"), (0, 0x08000000), (0x01000000, 0x07000000), cells=1)
    table = img["global_address_table"]
    stored = list(struct.unpack_from("<10I", img.data, table))
    loader = q.loader_copy(ctx.loader, ctx.file("loader.bin"), 0, r1=MACHINE_NUMBER, r2=0x00F00000)
    args = machine + q.place(loader, 0x04000000) + q.start_at(0x04000000)
    args += q.place(img.path, 0) + q.place(tree, 0x00F00000)
    watch = start_path_watch(img, 0, _k(0x01000000), at_unpacking=[f"x/10xw {table:#x}"])
    r = q.run_watched(args, watch)
    q.expect_report(r, q.sample_kernel_state(_k(0x01000000), r1=MACHINE_NUMBER, r2=0x00F00000,
                                             params="dt"))
    expect_start_path(r, img, 0, _k(0x01000000), moved=False, deferred=False)
    seen = dumped_words(r.gdb_output)
    if seen != stored:
        raise Failure(f"global address table {[hex(w) for w in seen]}, stored "
                      f"{[hex(w) for w in stored]}")


@case("ram_base_from_tree")
def ram_base_from_tree(ctx):
    """The image above the first 128 MiB of RAM, outside the bank that the
    device tree describes: only the tree gives the RAM base (0x4c000000);
    the running address alone would give 0x48000000."""
    tree = q.device_tree(ctx.file("tree.dtb"), (0x4C000000, 0x34000000))
    r = loader_boot(ctx, ctx.image(), 0x4D000000, r2=VIRT_PARAMS, files=[(tree, VIRT_PARAMS)])
    q.expect_report(r, q.sample_kernel_state(_k(0x4C000000), r1=MACHINE_NUMBER, r2=VIRT_PARAMS,
                                             params="dt") | {"dt_memory_base": 0x4C000000})


# ---- the entry from the UEFI stub, started by the test boot loader ---------------
#
# The test boot loader stands in for the UEFI stub's last step: it jumps to
# head_entry_from_uefi with r0 = RAM base + 0x8000, r1 = a device tree and
# r2 = its size, in SVC mode on every processor of the table above and in
# HYP mode on virt; with LOADER_FLAT_MAP it first turns on a flat map with
# the MMU and caches on in that mode, as UEFI firmware leaves it. Offsets
# from the RAM base: the image at 1 MiB, the loader at 14 MiB (its table
# 64 KiB above), the tree at 15 MiB: all inside 16 MiB, clear of the
# kernel, its page table, the image, its stack and heap.

LOADER_FLAT_MAP = 0x2
UEFI_IMAGE, UEFI_LOADER, UEFI_TABLE, UEFI_TREE = 0x100000, 0xE00000, 0xE10000, 0xF00000
HSCTLR_VALUE = ['printf "value hsctlr %x\\n", $SCTLR_EL2']

# name, QEMU machine, RAM base, MIDR, extra, SCTLR M during the unpacking
# (None: not checked), state at the entry: "svc" or "hyp" with the MMU off,
# "svc_mmu_on" or "hyp_mmu_on" with the loader's flat map. The processors of
# the table above, started from reset: the ARM1176 then runs in the secure
# state (QEMU's -kernel leaves it non-secure). The ARM11MPCore is left out:
# QEMU starts it with SCTLR bits 6-3 clear, which the hardware reads as one,
# and the ARMv7 routines that it shares then take their ISB as undefined.
UEFI_ENTRY = [(p[0], p[1], p[2], p[3], p[5] + (["secure"] if p[0] == "arm1176" else []), p[6],
               "svc") for p in PROCESSORS if p[0] != "arm11mpcore"] + [
    ("hyp", VIRT_HYP, VIRT_RAM, 0x414FC0F0, [], 1, "hyp"),
    ("svc_mmu_on", VIRT, VIRT_RAM, 0x414FC0F0, [], 1, "svc_mmu_on"),
    ("hyp_mmu_on", VIRT_HYP, VIRT_RAM, 0x414FC0F0, [], 1, "hyp_mmu_on"),
]


def uefi_entry_case(name, machine, ram, midr, extra, mmu_on, state):
    """The kernel gets r0 = 0, r1 = 0xffffffff and the whole tree; the
    entry cleans its own code's span, then the whole tree, and leaves the
    caches to the start path (MMU off) or keeps the firmware's map (MMU
    on). FIQs are unmasked at the entry: SVC mode keeps that mask to the
    kernel, HYP mode on the firmware's map to the unpacking, leaving HYP
    mode masks it. In HYP mode HSCTLR.CP15BEN is set
    before the first cache operation; with the HYP MMU on, HSCTLR.TE is
    clear and HVBAR the kernel entry vectors at fixup_point, and the
    kernel is entered through the HVC taken in HYP mode."""
    def run_uefi_entry(ctx):
        img = ctx.image()
        hyp, firmware_map = state.startswith("hyp"), state.endswith("mmu_on")
        load, kernel, tree_at = ram + UEFI_IMAGE, ram + KERNEL_OFFSET, ram + UEFI_TREE
        tree = q.device_tree(ctx.file("tree.dtb"), (ram, 0x01000000), model=f"tavik-uefi-{name}")
        tree_data = open(tree, "rb").read()
        loader = q.loader_copy(ctx.loader, ctx.file("loader.bin"), load + img["head_entry_from_uefi"],
                               r0=kernel, r1=tree_at, r2=len(tree_data), mode=0 if hyp else 0x13,
                               flags=LOADER_FLAT_MAP if firmware_map else 0, table=ram + UEFI_TABLE)
        args = list(machine) + ctx.firmware_options(extra)
        args += q.place(loader, ram + UEFI_LOADER) + q.start_at(ram + UEFI_LOADER)
        args += q.place(img.path, load) + q.place(tree, tree_at)
        sctlr = '$SCTLR_S' if "secure" in extra else '$SCTLR'
        hsctlr = HSCTLR_VALUE if hyp else []
        at_unpacking = [f'printf "value sctlr %x\\n", {sctlr}', 'printf "value cpsr %x\\n", $cpsr']
        watch = [
            ("entry", load + img["head_entry_from_uefi"], hsctlr + ["set $cpsr = $cpsr & ~0x40"]),
            ("clean", load + img["clean_caches_range"],
             ['printf "value start %x\\n", $r0', 'printf "value end %x\\n", $r1',
              'printf "value flag %x\\n", $r4 & 1'] + hsctlr),
            ("fixup_point", load + img["fixup_point"],
             hsctlr + (['printf "value hvbar %x\\n", $VBAR_EL2'] if hyp else [])),
            ("enable_caches", load + img["enable_caches"], []),
            ("build_flat_page_table", load + img["build_flat_page_table"], []),
            ("unpack_payload", load + img["unpack_payload"], at_unpacking + hsctlr),
            ("kernel", kernel, [f"x/{(len(tree_data) + 3) // 4}xw {tree_at:#x}"]),
        ]
        vectors = load + img["kernel_entry_hyp_vectors"]
        if hyp:
            watch += [("hvc_in_hyp", vectors + 0x08, []), ("hyp_trap", vectors + 0x14, [])]
        r = q.run_watched(args, watch)

        expected = q.sample_kernel_state(kernel, mode=0x1A if hyp else 0x13, r1=0xFFFFFFFF,
                                         r2=tree_at, params="dt")
        expected |= {"midr": midr, "dt_model": f"tavik-uefi-{name}",
                     "dt_totalsize": len(tree_data)}
        if not hyp:
            expected["mask_f"] = 0
        q.expect_report(r, expected)

        problems = []
        names = [h[0] for h in r.hits]
        at = {h[0]: h[4] for h in reversed(r.hits)}  # the values of each point's first hit
        cleans = [(h[4].get("start"), h[4].get("end"), h[4].get("flag")) for h in r.hits
                  if h[0] == "clean"]
        want = [(load + img["dispatch_cache_op"], load + img["uefi_entry_code_end"], 0),
                (tree_at, tree_at + len(tree_data), 0 if firmware_map else 1),
                (kernel, kernel + img.unpacked_size, 0)]
        if cleans != want:
            problems.append(f"cleaned (start, end, flag) {cleans}, expected {want}")
        if names.count("fixup_point") != 1:
            problems.append(f"fixup_point reached {names.count('fixup_point')} times")
        if firmware_map:
            if "enable_caches" in names or "build_flat_page_table" in names:
                problems.append("the caches were turned on over the firmware's map")
        elif names.count("enable_caches") != 1 or "fixup_point" not in names or \
                names.index("enable_caches") < names.index("fixup_point"):
            problems.append("the caches were not turned on once, after the zero-fill")
        unpacking = at.get("unpack_payload", {})
        if state == "hyp_mmu_on":
            on = unpacking.get("hsctlr", 0) & 5 == 5 and unpacking.get("cpsr", 0) & 0x1F == 0x1A
        else:
            sctlr_now = unpacking.get("sctlr", 0)
            on = sctlr_now & 4 and (mmu_on is None or sctlr_now & 1 == mmu_on)
        if not on:
            problems.append(f"at unpack_payload {unpacking}: expected the caches on")
        cpsr = unpacking.get("cpsr", 0)
        if state == "hyp" and cpsr & 0x1FF != 0x1D3:
            problems.append(f"CPSR at unpack_payload {cpsr:#x}, expected SVC with A, I and F set")
        if not hyp and (cpsr & 0x1F != 0x13 or cpsr & 0x40):
            problems.append(f"CPSR at unpack_payload {cpsr:#x}, expected SVC with FIQs unmasked")
        if state == "hyp_mmu_on" and cpsr & 0x40:
            problems.append(f"CPSR at unpack_payload {cpsr:#x}, expected HYP with FIQs unmasked")
        if hyp:
            entry_hsctlr, first_clean = at.get("entry", {}).get("hsctlr"), at.get("clean", {})
            if entry_hsctlr is None or entry_hsctlr & 0x20 or not first_clean.get("hsctlr", 0) & 0x20:
                problems.append(f"HSCTLR {q.fmt(entry_hsctlr)} at the entry, "
                                f"{q.fmt(first_clean.get('hsctlr'))} at the first clean: expected "
                                "CP15BEN clear, then set")
            handoff = [n for n in names if n in ("hvc_in_hyp", "hyp_trap")]
            if handoff != ["hvc_in_hyp" if firmware_map else "hyp_trap"]:
                problems.append(f"the kernel entered through {handoff}")
        if state == "hyp_mmu_on":
            fixup = at.get("fixup_point", {})
            if fixup.get("hsctlr", 0) & 0x40000001 != 1 or fixup.get("hvbar") != vectors:
                problems.append(f"at fixup_point {fixup}: expected HSCTLR.TE clear, M set and "
                                f"HVBAR {vectors:#x}")
        seen = b"".join(struct.pack("<I", w) for w in dumped_words(r.gdb_output))
        if seen[:len(tree_data)] != tree_data:
            problems.append("the device tree was not intact at the kernel entry")
        if problems:
            raise Failure("; ".join(problems) + f"\nhits: {[(h[0], hex(h[1])) for h in r.hits]}"
                          f"\n{r.gdb_output}")
    return run_uefi_entry


for _row in UEFI_ENTRY:
    case(f"uefi_entry_{_row[0]}")(uefi_entry_case(*_row))


# ---- failure: a damaged payload halts -------------------------------------------

def xz_check_offset(img):
    """File offset of the payload's block check (CRC32), from its index."""
    start, end = img["payload_start"], img["payload_end"] - 4
    footer = end - 12
    index_size = (struct.unpack_from("<I", img.data, footer + 4)[0] + 1) * 4
    index = footer - index_size

    def multibyte(pos):
        value, shift = 0, 0
        while True:
            byte = img.data[pos]
            value |= (byte & 0x7F) << shift
            pos += 1
            shift += 7
            if not byte & 0x80:
                return value, pos
    count, pos = multibyte(index + 1)
    if count != 1:
        raise Failure("the payload has more than one block")
    unpadded, _ = multibyte(pos)
    return start + 12 + unpadded - 4


DAMAGE = [
    ("stream_header", lambda img: img["payload_start"] + 2),
    ("compressed_data", lambda img: (img["payload_start"] + xz_check_offset(img)) // 2),
    ("block_check", xz_check_offset),
]


def damage_case(name, offset_of):
    def run_damaged(ctx):
        img = ctx.image()
        data = bytearray(img.data)
        data[offset_of(img)] ^= 0x01
        damaged = ctx.file("damaged.img")
        open(damaged, "wb").write(data)
        load = VIRT_LOAD
        lo, hi = load + img.halt[0], load + img.halt[0] + img.halt[1]

        def in_halt(pc, lr):
            # In halt_with_message, or in the endless loop (a branch to
            # itself) that it called last.
            inside = 0 <= pc - load < len(img.data) - 4
            self_branch = inside and struct.unpack_from("<I", img.data, pc - load)[0] == 0xEAFFFFFE
            return lo <= pc < hi or (self_branch and lo <= lr < hi)
        out = q.run_until_halted(VIRT + ["-kernel", damaged], in_halt)
        if "sample_kernel=" in out:
            raise Failure(f"the kernel was entered:\n{out}")
    return run_damaged


for _row in DAMAGE:
    case(f"damaged_{_row[0]}")(damage_case(*_row))


@case("kernel_checksum")
def kernel_checksum(ctx):
    """The sample kernel itself tells a wrong byte of its body: booted
    straight by QEMU, with one body byte flipped, it reports a bad checksum
    and exits with status 1."""
    data = bytearray(open(os.path.join(ctx.arm_dir, "sample_kernel_large.bin"), "rb").read())
    data[len(data) // 2] ^= 0x40
    kernel = ctx.file("damaged_kernel.bin")
    open(kernel, "wb").write(data)
    r = q.run(VIRT + ["-kernel", kernel])
    q.expect_report(r, {"checksum": "bad"}, status=1)


import uefi_cases  # noqa: E402,F401  (registers its cases in CASES)
import uefi_feature_cases  # noqa: E402,F401  (registers its cases in CASES)
