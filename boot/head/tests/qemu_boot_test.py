#!/usr/bin/env python3
"""Boots the test kernel in a boot image on QEMU's virt board.

  boot   builds the image and runs it; the kernel exits QEMU with a status
         made of its fault bits (0x80 for HYP mode), which must be --expect.
  guard  runs the image under gdb with read watchpoints on the stack guard
         that the device-tree library checks: at its link address (where an
         unadjusted global address table points) and where the image runs.
         The first must never be read, the second must be read from the
         library's code, and the kernel must still exit cleanly.
  zero_fill  marks words at both ends of the moved copy's zero-initialised
         data and just past it: on the way into unpack_payload the first
         must be cleared and the others untouched.

virt loads a raw image at RAM base + 0x10000 = 0x40010000 and passes its
device tree. An image put with --place at 0x48000000 gets no device tree,
takes that 128 MiB boundary as its RAM base and finds the kernel address
just above its running code, so it moves with the caches still off.
"""
import argparse
import os
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tests", "harness"))
from harness import (LAYOUT, QEMU_LOAD, QUIET, SEMIHOSTING, VIRT_RAM, GdbTimeout,  # noqa: E402
                     elf_symbols, move_displacement, on_stop, place, run_under_gdb, start_at)

LOAD_ADDRESS = VIRT_RAM + QEMU_LOAD
KERNEL_ADDRESS = VIRT_RAM + LAYOUT["KERNEL_OFFSET"]
QEMU_TIMEOUT = 30


def qemu_args(qemu, machine, image, at=None):
    """-kernel, or with at: the image put there and started in the
    processor's reset state (r0-r2 = 0, no device tree)."""
    load = ["-kernel", image] if at is None else place(image, at) + start_at(at)
    return ([qemu, "-M", machine, "-cpu", "cortex-a15", "-m", "1024", "-nic", "none"] + QUIET +
            SEMIHOSTING + load)


def build_image(args, kernel, elf=None):
    image = os.path.join(args.work, args.name + ".img")
    cmd = [args.mkbootimage, "--kernel", kernel, "-o", image]
    if elf:
        cmd += ["--elf", elf]
    subprocess.run(cmd, check=True, timeout=60)
    return image


def boot(args):
    image = build_image(args, args.kernel)
    run = subprocess.run(qemu_args(args.qemu, args.machine, image, args.place),
                         timeout=QEMU_TIMEOUT)
    if run.returncode != args.expect:
        sys.exit(f"kernel exit status {run.returncode:#x}, expected {args.expect:#x}")
    print(f"{args.name}: kernel exit status {run.returncode:#x} as expected")


def stop_at(label, address, commands=()):
    """gdb lines: a hardware breakpoint that prints a line "hit LABEL PC",
    runs the gdb commands given and goes on."""
    return on_stop(f"hbreak *{address:#x}", [f'printf "hit {label} %x\\n", $pc'] + list(commands))


def watch(label, command, address):
    """gdb lines: a watchpoint (rwatch, awatch) that prints "hit LABEL PC"."""
    return on_stop(f"{command} *(unsigned int *){address:#x}", [f'printf "hit {label} %x\\n", $pc'])


def gdb_boot(args, image, setup):
    """Boots image on virt under gdb with the setup lines, until the kernel
    exits. Returns the hits as (label, pc) and gdb's output, and notes a
    fault unless the kernel was entered and QEMU exited with its status 0."""
    try:
        run = run_under_gdb(qemu_args(args.qemu, "virt", image),
                            setup + stop_at("kernel", KERNEL_ADDRESS), QEMU_TIMEOUT, args.gdb)
    except GdbTimeout:
        sys.exit(f"the run under gdb did not finish within {QEMU_TIMEOUT} s")
    out = run.gdb_output + run.stderr
    hits = [(w[1], int(w[2], 16)) for w in (line.split() for line in out.splitlines())
            if len(w) == 3 and w[0] == "hit"]
    faults = []
    if ("kernel", KERNEL_ADDRESS) not in hits or run.returncode != 0:
        faults.append(f"the kernel was not entered, or QEMU did not exit with status 0 "
                      f"(status {run.returncode:#x})")
    return hits, out, faults


def finish(faults, out, success):
    if faults:
        sys.exit("\n".join(faults) + "\n--- gdb output ---\n" + out)
    print(success)


def guard(args):
    elf = os.path.join(args.work, args.name + ".elf")
    image = build_image(args, args.kernel, elf)
    symbols = elf_symbols(elf)
    link, _ = symbols["__stack_chk_guard"]
    running = LOAD_ADDRESS + link
    library = [(v, v + s) for n, (v, s) in symbols.items() if n.startswith("fdt_") and s > 0]
    hits, out, faults = gdb_boot(args, image, watch("link", "rwatch", link) +
                                 watch("running", "rwatch", running))
    at_link = [f"{pc:#x}" for label, pc in hits if label == "link"]
    by_library = [pc for label, pc in hits if label == "running" and
                  any(lo <= pc - LOAD_ADDRESS < hi for lo, hi in library)]
    if at_link:
        faults.append(f"guard read {len(at_link)} times at its link address {link:#x}, "
                      f"first from pc {', '.join(at_link[:8])}")
    if not by_library:
        faults.append(f"the device-tree library never read the guard at {running:#x}")
    finish(faults, out, f"guard read {len(by_library)} times by the library where the image "
           "runs, never at its link address")


def zero_fill(args):
    """The moved copy's zero-fill clears its zero-initialised data from the
    first word to the last and writes nothing at or beyond zero_init_end:
    marker words put there before the boot are looked at on the way into
    unpack_payload."""
    elf = os.path.join(args.work, args.name + ".elf")
    image = build_image(args, args.kernel, elf)
    symbols = elf_symbols(elf)
    kernel_end = KERNEL_ADDRESS + os.path.getsize(args.kernel)
    moved = LOAD_ADDRESS + move_displacement(LOAD_ADDRESS, symbols["reentry_point"][0], kernel_end)
    start = moved + symbols["zero_init_start"][0]
    end = moved + symbols["zero_init_end"][0]
    marked = [start, end - 4, end, end + 4, end + 8, end + 12]
    marker = 0x5a5a5a5a
    setup = [f"set *(unsigned int *){a:#x} = {marker:#x}" for a in marked]
    show = [f'printf "word %x %x\\n", {a:#x}, *(unsigned int *){a:#x}' for a in marked]
    hits, out, faults = gdb_boot(args, image,
                                 setup + stop_at("unpack", moved + symbols["unpack_payload"][0], show))
    words = {int(w[1], 16): int(w[2], 16) for w in (line.split() for line in out.splitlines())
             if len(w) == 3 and w[0] == "word"}
    if ("unpack", moved + symbols["unpack_payload"][0]) not in hits:
        faults.append("the moved copy never called unpack_payload")
    for a in marked:
        expected = 0 if a < end else marker
        if words.get(a) != expected:
            faults.append(f"word at {a:#x} (zero_init_end {end:#x}) is {words.get(a, 0):#x}, "
                          f"expected {expected:#x}")
    finish(faults, out, f"zero-fill cleared [{start:#x}, {end:#x}) of the moved copy, no further")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("mode", choices=["boot", "guard", "zero_fill"])
    p.add_argument("--mkbootimage", required=True)
    p.add_argument("--qemu", required=True)
    p.add_argument("--gdb")
    p.add_argument("--kernel", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--name", required=True)
    p.add_argument("--machine", default="virt")
    p.add_argument("--expect", type=lambda s: int(s, 0), default=0)
    p.add_argument("--place", type=lambda s: int(s, 0),
                   help="address to put the image at instead of -kernel")
    args = p.parse_args()
    {"boot": boot, "guard": guard, "zero_fill": zero_fill}[args.mode](args)


if __name__ == "__main__":
    main()
