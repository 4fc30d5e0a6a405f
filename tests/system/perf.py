#!/usr/bin/env python3
"""Boot time of the image from its entry to the kernel's entry, with the
15 MiB sample kernel under QEMU (virt, Cortex-A15), and the image's overhead.
Reported, not checked.

    tests/system/perf.py [--build HOST_BUILD] [--runs N]

The test boot loader reads the generic timer's virtual count (CNTVCT) right
before it jumps into the image and the sample kernel reads it first thing;
the difference is the boot time. With -icount shift=0,sleep=off the count
follows the guest's instructions exactly (one tick per 16 instructions), so
those figures are the same on every run; without it the count follows real
time (62.5 MHz) and the median of several runs is given. The same loader
jumping straight into the bare kernel gives the cost of the measurement
itself, which is taken off.

"caches off" skips enable_caches through the gdb stub (a breakpoint there
returns at once), so the image unpacks with the MMU and caches off. QEMU
does not model cache timing: the instruction counts differ only by the cache
routines' own work (the page table, the cleans by line).
"""
import argparse
import os
import statistics
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases  # noqa: E402
import qemu_run as q  # noqa: E402

ICOUNT = ["-icount", "shift=0,sleep=off"]
TICK_HZ = 62_500_000
PLACES = [("no move (image at 0x41000000)", 0x41000000),
          ("self-move (image at RAM base + 0x10000)", cases.VIRT_LOAD)]


def timed_boot(ctx, path, load, icount, caches_off=False, img=None):
    """Ticks from the loader's jump to the kernel's entry."""
    size = os.path.getsize(path)
    loader = q.loader_copy(ctx.loader, ctx.file("loader.bin"), load, r1=cases.MACHINE_NUMBER,
                           flags=1, staged=(cases.VIRT_STAGING, (size + 15) & ~15))
    args = list(cases.VIRT) + (ICOUNT if icount else [])
    args += q.place(loader, cases.VIRT_LOADER) + q.start_at(cases.VIRT_LOADER)
    args += q.place(path, cases.VIRT_STAGING)
    if caches_off:
        skip = ["set $pc = $lr"]
        r = q.run_watched(args, [("enable_caches", load + img["enable_caches"], skip)])
    else:
        r = q.run(args)
    stamp = [line for line in r.output.splitlines() if line.startswith("loader_cntvct=")]
    if r.report.get("checksum") != "ok" or not stamp:
        raise q.Failure(f"the timed boot failed:\n{r.output}\n{r.gdb_output}")
    kernel = (r.report["cntvct_hi"] << 32) | r.report["cntvct_lo"]
    return kernel - int(stamp[0].split("=", 1)[1], 16)


def padded_copy(ctx, path):
    """The loader copies whole 16-byte blocks: pad the bare kernel to them."""
    data = open(path, "rb").read()
    out = ctx.file(os.path.basename(path))
    open(out, "wb").write(data + bytes(-len(data) % 16))
    return out


def main():
    parser = argparse.ArgumentParser()
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--build", default=os.path.join(top, "build", "host"))
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tavik-perf-") as scratch:
        ctx = cases.Context(os.path.join(args.build, "image", "tests", "system"),
                            os.path.join(args.build, "tests", "system"), scratch)
        img = ctx.image("sample_large.img")
        kernel = padded_copy(ctx, os.path.join(ctx.arm_dir, "sample_kernel_large.bin"))
        stream = img["payload_end"] - 4 - img["payload_start"]
        print(f"image {len(img.data)} bytes; payload (xz stream) {stream} bytes for "
              f"{img.unpacked_size} unpacked bytes (ratio {img.unpacked_size / stream:.2f}); "
              f"overhead (everything but the stream) {len(img.data) - stream} bytes")

        base_icount = timed_boot(ctx, kernel, cases.K0, True)
        base_wall = [timed_boot(ctx, kernel, cases.K0, False) for _ in range(args.runs)]
        print(f"measurement cost: {base_icount} ticks under -icount")
        print(f"{'case':48} {'ticks (icount)':>15} {'~instructions':>15} {'wall ms (median)':>17}")
        for label, load in PLACES:
            for off in (False, True):
                ticks = timed_boot(ctx, img.path, load, True, off, img) - base_icount
                wall = statistics.median(timed_boot(ctx, img.path, load, False, off, img)
                                         for _ in range(args.runs)) - statistics.median(base_wall)
                name = f"{label}, caches {'off' if off else 'on'}"
                print(f"{name:48} {ticks:15d} {ticks * 16:15d} {wall * 1000 / TICK_HZ:17.1f}")


if __name__ == "__main__":
    main()
