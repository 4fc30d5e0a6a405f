#!/usr/bin/env python3
"""Boots the test kernel in a boot image on QEMU's virt board.

  boot   builds the image and runs it; the kernel exits QEMU with a status
         made of its fault bits (0x80 for HYP mode), which must be --expect.
  guard  runs the image under gdb with read watchpoints on the stack guard
         that the device-tree library checks: at its link address (where an
         unadjusted global address table points) and where the image runs.
         The first must never be read, the second must be read from the
         library's code, and the kernel must still exit cleanly.

virt loads a raw image at RAM base + 0x10000 = 0x40010000 and passes its
device tree. An image put with --place at 0x48000000 gets no device tree,
takes that 128 MiB boundary as its RAM base and finds the kernel address
just above its running code, so it moves with the caches still off.
"""
import argparse
import os
import struct
import subprocess
import sys

LOAD_ADDRESS = 0x40010000
QEMU_TIMEOUT = 30


def qemu_args(qemu, machine, image, place=None):
    """-kernel, or with place: the image put there and started in the
    processor's reset state (r0-r2 = 0, no device tree)."""
    if place is None:
        load = ["-kernel", image]
    else:
        load = ["-device", f"loader,file={image},addr={place},force-raw=on",
                "-device", f"loader,addr={place},cpu-num=0"]
    return [qemu, "-M", machine, "-cpu", "cortex-a15", "-m", "1024", "-display", "none",
            "-monitor", "none", "-serial", "none", "-semihosting-config",
            "enable=on,target=native"] + load


def build_image(args, kernel, elf=None):
    image = os.path.join(args.work, args.name + ".img")
    cmd = [args.mkbootimage, "--kernel", kernel, "-o", image]
    if elf:
        cmd += ["--elf", elf]
    subprocess.run(cmd, check=True, timeout=60)
    return image


def elf_symbols(path):
    """name -> (value, size) from the ELF's symbol table."""
    data = open(path, "rb").read()
    shoff, = struct.unpack_from("<I", data, 32)
    shnum, = struct.unpack_from("<H", data, 48)
    sections = [struct.unpack_from("<10I", data, shoff + 40 * i) for i in range(shnum)]
    symbols = {}
    for s in sections:
        if s[1] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[s[6]]
        for at in range(s[4], s[4] + s[5], 16):
            name_off, value, size = struct.unpack_from("<3I", data, at)
            end = data.index(b"\0", strtab[4] + name_off)
            name = data[strtab[4] + name_off:end].decode()
            if name:
                symbols[name] = (value, size)
    return symbols


def boot(args):
    image = build_image(args, args.kernel)
    run = subprocess.run(qemu_args(args.qemu, args.machine, image, args.place),
                         timeout=QEMU_TIMEOUT)
    if run.returncode != args.expect:
        sys.exit(f"kernel exit status {run.returncode:#x}, expected {args.expect:#x}")
    print(f"{args.name}: kernel exit status {run.returncode:#x} as expected")


def guard(args):
    elf = os.path.join(args.work, args.name + ".elf")
    image = build_image(args, args.kernel, elf)
    symbols = elf_symbols(elf)
    link, _ = symbols["__stack_chk_guard"]
    running = LOAD_ADDRESS + link
    library = [(v, v + s) for n, (v, s) in symbols.items() if n.startswith("fdt_") and s > 0]
    qemu = " ".join(qemu_args(args.qemu, "virt", image) + ["-S", "-gdb", "stdio"])
    script = os.path.join(args.work, args.name + ".gdb")
    with open(script, "w") as f:
        f.write(f"""set pagination off
set confirm off
set architecture arm
target remote | exec timeout {QEMU_TIMEOUT} {qemu}
rwatch *(unsigned int *){link:#x}
commands
silent
printf "read-at-link-address %x\\n", $pc
continue
end
rwatch *(unsigned int *){running:#x}
commands
silent
printf "read-where-running %x\\n", $pc
continue
end
continue
""")
    out = subprocess.run([args.gdb, "-batch", "-nx", "-x", script], capture_output=True,
                         text=True, timeout=QEMU_TIMEOUT + 30).stdout
    reads = [line.split() for line in out.splitlines() if line.startswith("read-")]
    at_link = [pc for kind, pc in reads if kind == "read-at-link-address"]
    by_library = [pc for kind, pc in reads if kind == "read-where-running" and
                  any(lo <= int(pc, 16) - LOAD_ADDRESS < hi for lo, hi in library)]
    faults = []
    if at_link:
        faults.append(f"guard read {len(at_link)} times at its link address {link:#x}, "
                      f"first from pc {', '.join(at_link[:8])}")
    if not by_library:
        faults.append(f"the device-tree library never read the guard at {running:#x}")
    if "exited normally" not in out:
        faults.append("the kernel did not exit cleanly")
    if faults:
        sys.exit("\n".join(faults) + "\n--- gdb output ---\n" + out)
    print(f"guard read {len(by_library)} times by the library where the image runs, "
          "never at its link address")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("mode", choices=["boot", "guard"])
    p.add_argument("--mkbootimage", required=True)
    p.add_argument("--qemu", required=True)
    p.add_argument("--gdb")
    p.add_argument("--kernel", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--name", required=True)
    p.add_argument("--machine", default="virt")
    p.add_argument("--expect", type=lambda s: int(s, 0), default=0)
    p.add_argument("--place", help="address to put the image at instead of -kernel")
    args = p.parse_args()
    (boot if args.mode == "boot" else guard)(args)


if __name__ == "__main__":
    main()
