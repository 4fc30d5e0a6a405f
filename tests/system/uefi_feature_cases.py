"""System-test cases of the stub's optional steps under real firmware: the
initial RAM disk (EDK2's RAM-disk device, and "initrd=" files from U-Boot's
virtio disk), its measurement and the TPM event log (EDK2 with swtpm), the
screen record of a ramfb frame buffer with its mode listing, the random
seed (EDK2 and U-Boot with virtio-rng), and the early PCI DMA stop (EDK2
with a PCIe root port and a device behind it).

Each run ends in the sample kernel's report, which prints the records that
the stub installed and, for PCI, the command register of every bridge on
bus 0 read from the host bridge's configuration space. What no firmware
here has (the CC protocol, TPM 1.2 logs, pixel bit-mask modes, frame
buffers above 4 GiB, a RandomSeed variable) is left to the unit tests.

Imported by cases.py, whose CASES it adds to.
"""
import contextlib
import hashlib
import os
import re
import subprocess
import time
import zlib

import qemu_run as q
import uboot
from cases import VIRT, case
from uefi_cases import UBOOT_IMAGE_AT
from qemu_run import Failure, check


def hard_limit(kernel_address):
    """The RAM disk's pages lie below the kernel's 4 MiB boundary plus 512 MiB."""
    return (kernel_address & 0xFFC00000) + 0x20000000


# The tagged events of the stub's measurements.
TAG_INITRD, TAG_LOAD_OPTIONS = 0x8F3B22EC, 0x8F3B22ED
FROM_DEVICE = "EFI stub: Loaded initrd from TAVIK_EFI_INITRD_MEDIA_GUID device path"
FROM_FILES = "EFI stub: Loaded initrd from command line option"
MEASURED = "EFI stub: Measured initrd data into PCR 9"


def pattern_bytes(size, seed):
    """size bytes that differ from file to file and run to run alike."""
    out, block = bytearray(), seed.to_bytes(4, "little")
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])


def stub_lines(r):
    return [line[line.index("EFI stub: "):] for line in r.console_lines if "EFI stub: " in line]


def expect_good_boot(r, expected):
    """A complete report with the expected values, no problem reported by
    the report or the stub."""
    q.expect_report(r, {"sample_kernel": 1, "checksum": "ok", "uefi": 1,
                        "uefi_system_table_signature": "ok"} | expected)
    problems = []
    if "uefi_error" in r.report:
        problems.append(f"uefi_error={r.report['uefi_error']}")
    problems += [f"stub line {line!r}" for line in stub_lines(r)
                 if re.match(r"EFI stub: (ERROR|WARNING)", line)]
    check(problems, r)


def expect_stub_lines(r, present=(), absent=()):
    """Some console line ends in each text of present, none in one of absent."""
    q.expect_console(r, present=[re.escape(text) + "$" for text in present],
                     absent=[re.escape(text) + "$" for text in absent])


def edk2(ctx, options, extra=(), script=()):
    return q.edk2_boot(VIRT, ctx.image().path, options, extra, script)


@contextlib.contextmanager
def software_tpm(folder):
    """A fresh swtpm (TPM 2.0) with its state in folder; yields the QEMU
    options of a TPM TIS device connected to it."""
    os.makedirs(folder)
    sock = os.path.join(folder, "sock")
    tpm = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={folder}",
                            "--ctrl", f"type=unixio,path={sock}"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(sock):
            if tpm.poll() is not None or time.monotonic() > deadline:
                ended = tpm.stderr.read() if tpm.poll() is not None else ""
                raise Failure(f"swtpm did not start: {ended}")
            time.sleep(0.05)
        yield ["-chardev", f"socket,id=tpmchr,path={sock}", "-tpmdev", "emulator,id=tpm,chardev=tpmchr",
               "-device", "tpm-tis-device,tpmdev=tpm"]
    finally:
        if tpm.poll() is None:
            tpm.terminate()
        try:
            tpm.wait(timeout=10)
        except subprocess.TimeoutExpired:
            tpm.kill()
            tpm.wait()


def initrd_record_problems(r, data):
    """The record names the RAM disk's bytes: their size and CRC, below the
    hard limit, on a page."""
    report, problems = r.report, []
    base, size, crc = (report.get(f"uefi_initrd_{k}") for k in ("base", "size", "crc"))
    if size != len(data) or crc != zlib.crc32(data):
        problems.append(f"initrd record size {q.fmt(size)} CRC {q.fmt(crc)}, expected {len(data):#x} "
                        f"{zlib.crc32(data):#x}")
    entry = report.get("entry", 0)
    if not isinstance(base, int) or base % 0x1000 or base + len(data) > hard_limit(entry):
        problems.append(f"initrd at {q.fmt(base)}: expected a page below {hard_limit(entry):#x}")
    return problems


# ---- the initial RAM disk -------------------------------------------------------------

@case("uefi_feature_edk2_initrd")
def uefi_feature_edk2_initrd(ctx):
    """EDK2 -initrd: the RAM disk comes through the device, once, although
    EDK2 adds " initrd=initrd" (a file of the image's volume) to the load
    options; without TPM it is not measured. This firmware has no graphics
    output, RNG protocol or TPM here, so those records are absent."""
    data = pattern_bytes(40000, 1)
    path = ctx.file("ramdisk.img")
    open(path, "wb").write(data)
    r = edk2(ctx, "tavik.sample=initrd", ["-initrd", path])
    expect_good_boot(r, {"dt_bootargs": "tavik.sample=initrd initrd=initrd", "uefi_screen": "none",
                         "uefi_seed": "none", "uefi_event_log": "none"})
    check(initrd_record_problems(r, data), r)
    expect_stub_lines(r, present=[FROM_DEVICE], absent=[FROM_FILES, MEASURED])


def tag_events(r, key):
    """The report's tagged events of a log: [(tag, PCR, first 8 bytes of
    the SHA-256 digest as hex)]."""
    events = []
    for line in r.all(key):
        fields = str(line).split()
        events.append((int(fields[0], 16), int(fields[1], 16), fields[2]))
    return events


@case("uefi_feature_edk2_initrd_tpm")
def uefi_feature_edk2_initrd_tpm(ctx):
    """EDK2 -initrd with a TPM: the load options and the RAM disk are
    measured into PCR 9 (their SHA-256 digests in the events are those of
    the load options' UTF-16 text and of the file), and the event log
    record is crypto-agile (version 2, a Spec ID event). The load options
    were measured before the log was copied, so their event is in the
    copied log; the RAM disk after it, so its event is only in the
    firmware's final-events table."""
    data = pattern_bytes(40000, 2)
    path = ctx.file("ramdisk.img")
    open(path, "wb").write(data)
    options = "tavik.sample=tpm"
    with software_tpm(ctx.file("tpm")) as tpm:
        r = edk2(ctx, options, ["-initrd", path] + tpm)
    expect_good_boot(r, {"uefi_event_log_version": 2, "uefi_event_log_spec_id": "ok"})
    problems = initrd_record_problems(r, data)
    expect_stub_lines(r, present=[FROM_DEVICE, MEASURED], absent=[FROM_FILES])

    # The load options as EDK2 passes them: the text with " initrd=initrd"
    # and its terminating NUL, in UTF-16.
    load_options = (options + " initrd=initrd\0").encode("utf-16-le")
    options_event = (TAG_LOAD_OPTIONS, 9, hashlib.sha256(load_options).hexdigest()[:16])
    initrd_event = (TAG_INITRD, 9, hashlib.sha256(data).hexdigest()[:16])
    copied, final = tag_events(r, "uefi_event_log_tag"), tag_events(r, "uefi_final_events_tag")
    if copied != [options_event]:
        problems.append(f"tagged events of the copied log {copied}, expected {[options_event]}")
    if final != [initrd_event]:
        problems.append(f"tagged events of the final-events table {final}, expected {[initrd_event]}")
    # Every event of the copied log was walked: the log ends with its last
    # event (no bytes left over that the walk could not size).
    if not r.report.get("uefi_event_log_count"):
        problems.append("no event after the Spec ID event in the copied log")
    check(problems, r)


# name, files of the disk (path: size), bootargs; the RAM disk is the
# files named, in the order named.
UBOOT_INITRD_FILES = [
    ("one_file", {"a.img": 3000}, "initrd=a.img tavik.sample=initrd", ["a.img"]),
    # The leading '/' is skipped, the inner one becomes '\'.
    ("two_files", {"a.img": 3000, "boot/b.img": 7000},
     "initrd=a.img initrd=/boot/b.img tavik.sample=initrd", ["a.img", "boot/b.img"]),
]


def uboot_initrd_case(name, files, bootargs, order):
    """U-Boot bootefi of the image from a FAT folder on a virtio disk: no
    RAM-disk device, so the files named with "initrd=" are read from the
    image's volume back to back into one RAM disk (not measured)."""
    def run_uboot_initrd(ctx):
        folder = ctx.file("disk")
        os.makedirs(folder)
        contents = {}
        for i, (path, size) in enumerate(files.items()):
            os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
            contents[path] = pattern_bytes(size, 10 + i)
            open(os.path.join(folder, path), "wb").write(contents[path])
        with open(os.path.join(folder, "tavik.efi"), "wb") as f:
            f.write(ctx.image().data)
        r = uboot.bootefi_from_disk(VIRT, folder, "tavik.efi", UBOOT_IMAGE_AT, bootargs)
        expect_good_boot(r, {"dt_bootargs": bootargs})
        check(initrd_record_problems(r, b"".join(contents[path] for path in order)), r)
        expect_stub_lines(r, present=[FROM_FILES], absent=[FROM_DEVICE, MEASURED])
    return run_uboot_initrd


for _row in UBOOT_INITRD_FILES:
    case(f"uefi_feature_uboot_initrd_{_row[0]}")(uboot_initrd_case(*_row))


# ---- the screen record ----------------------------------------------------------------

RAMFB = ["-device", "ramfb"]
# ramfb's 800x600 frame buffer as EDK2 sets it up: 32-bit pixels, blue in
# the lowest byte (sizes and positions as size << 8 | position).
SCREEN_800X600 = {"uefi_screen_type": 0x70, "uefi_screen_width": 800, "uefi_screen_height": 600,
                  "uefi_screen_depth": 32, "uefi_screen_line_length": 3200,
                  "uefi_screen_size": 3200 * 600, "uefi_screen_red": 0x0810, "uefi_screen_green": 0x0808,
                  "uefi_screen_blue": 0x0800, "uefi_screen_reserved": 0x0818, "uefi_screen_word_32": 1,
                  "uefi_screen_flags": 1, "uefi_screen_base_high": 0, "uefi_screen_other_bytes": "zero"}
# Memory types that stay the firmware's after the exit (reserved, runtime
# code and data, ACPI, MMIO, PAL code): not memory that the kernel may take.
KEPT_MEMORY = {0, 5, 6, 9, 10, 11, 12, 13}


def frame_buffer_problems(r):
    """The frame buffer lies in a region of the final memory map that the
    kernel does not take for itself."""
    base, size = r.report.get("uefi_screen_base"), r.report.get("uefi_screen_size")
    region = str(r.report.get("uefi_screen_region", "none")).split()
    if len(region) != 3:
        return [f"frame buffer at {q.fmt(base)} in no region of the memory map"]
    kind, start, pages = (int(f, 16) for f in region)
    if kind not in KEPT_MEMORY or not start <= base or base + size > start + pages * 4096:
        return [f"frame buffer {q.fmt(base)}+{q.fmt(size)} in region {region}"]
    return []


@case("uefi_feature_edk2_screen")
def uefi_feature_edk2_screen(ctx):
    """EDK2 with ramfb: the screen record describes the 800x600 frame
    buffer, without a "video=" request and with one for the current mode's
    resolution (which keeps it)."""
    for options in ("tavik.sample=screen", "video=efifb:800x600 tavik.sample=screen"):
        r = edk2(ctx, options, RAMFB)
        expect_good_boot(r, SCREEN_800X600)
        check(frame_buffer_problems(r), r)


LISTING = [r"^(EFI stub: )?Available graphics modes are 0-\d+$", r"^  \* = current mode$",
           r"^  - = unusable mode$", r"^(EFI stub: )?Mode +\d+ \* : Resolution 800x600-bgr$",
           r"^Press any key to continue \(or wait 10 seconds\)$"]
PRESS_ANY_KEY = r"Press any key to continue"


def listing_case(key):
    """EDK2 with ramfb and "video=efifb:list": the modes are listed, the
    current one (800x600) marked, and the stub waits for a key or its
    timer; the record then describes the current mode. With a key sent on
    the serial console once the prompt shows, the key is read without an
    error and the boot goes on. (How long the wait lasts is not measured
    here: the unit tests show which of key and timer ends it.)"""
    def run_listing(ctx):
        script = [(PRESS_ANY_KEY, " ")] if key else []
        r = edk2(ctx, "video=efifb:list", RAMFB, script)
        expect_good_boot(r, SCREEN_800X600)
        q.expect_console(r, present=LISTING, absent=[r"Unable to read key"])
        mode_lines = [line for line in r.console_lines if re.search(r"Mode +\d+ [* ][- ]: ", line)]
        mode_line = r"Mode +\d+ [* ][- ]: Resolution \d+x\d+-(rgb|bgr|blt|xxx|)\d*$"
        problems = [f"mode line {line!r}" for line in mode_lines if not re.search(mode_line, line)]
        check(problems, r)
    return run_listing


case("uefi_feature_edk2_screen_list")(listing_case(False))
case("uefi_feature_edk2_screen_list_key")(listing_case(True))


# ---- the random seed ------------------------------------------------------------------

RNG = ["-device", "virtio-rng-device"]


@case("uefi_feature_edk2_seed")
def uefi_feature_edk2_seed(ctx):
    """EDK2 with virtio-rng: a seed of the 32 bytes of the RNG protocol."""
    expect_good_boot(edk2(ctx, "tavik.sample=seed", RNG),
                     {"uefi_seed_size": 32, "uefi_seed_bytes": "not_zero"})


@case("uefi_feature_uboot_seed")
def uefi_feature_uboot_seed(ctx):
    """U-Boot bootefi with virtio-rng: the same from U-Boot's RNG protocol."""
    img = ctx.image()
    r = uboot.bootefi(VIRT, img.path, UBOOT_IMAGE_AT, "tavik.sample=seed", extra=RNG)
    expect_good_boot(r, {"uefi_seed_size": 32, "uefi_seed_bytes": "not_zero"})


# ---- the early PCI DMA stop -----------------------------------------------------------

def pci_bridge_devices(ctx):
    """A PCIe root port on the host bridge's bus 0 with a virtio disk behind
    it (whose driver makes the firmware enable bus mastering on the port)."""
    disk = ctx.file("pci-disk.raw")
    open(disk, "wb").write(bytes(0x100000))
    return ["-device", "pcie-root-port,id=rp,bus=pcie.0,chassis=1",
            "-drive", f"file={disk},if=none,id=pcidisk,format=raw",
            "-device", "virtio-blk-pci,bus=rp,drive=pcidisk"]


@case("uefi_feature_edk2_pci_dma_stop")
def uefi_feature_edk2_pci_dma_stop(ctx):
    """The root port's bus-master bit (command register bit 2) as the
    kernel reads it from configuration space: set after a boot without
    "efi=disable_early_pci_dma", so that the firmware is seen to enable it,
    and clear after a boot with it."""
    devices = pci_bridge_devices(ctx)
    for options, mastering in (("tavik.sample=pci", True),
                               ("efi=disable_early_pci_dma tavik.sample=pci", False)):
        r = edk2(ctx, options, devices)
        expect_good_boot(r, {"dt_bootargs": options})
        bridges = [tuple(int(f, 16) for f in str(line).split()) for line in r.all("pci_bridge")]
        problems = []
        if len(bridges) != 1:
            problems.append(f"bridges on bus 0 (device, command) {bridges}, expected the root port "
                            "alone")
        elif bool(bridges[0][1] & 4) != mastering:
            problems.append(f"{options!r}: the root port's command register {bridges[0][1]:#06x}, "
                            f"expected bus mastering {'on' if mastering else 'off'}")
        check(problems, r)
