"""What the Python test scripts share: the symbols of an ARM ELF, the image
layout's constants, QEMU's options for a quiet run with semihosting and for
files put in memory, and a QEMU run driven through its gdb stub.

Imported by path: a script puts this folder on sys.path first.
"""
import os
import re
import subprocess
import tempfile
import time

LAYOUT_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "boot", "head",
                             "layout.h")


def elf_symbols(elf, nm="arm-none-eabi-nm"):
    """name -> (address, size) of every sized or unsized symbol (size 0)."""
    out = subprocess.run([nm, "-S", elf], check=True, capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4:
            symbols[parts[3]] = (int(parts[0], 16), int(parts[1], 16))
        elif len(parts) == 3:
            symbols[parts[2]] = (int(parts[0], 16), 0)
    return symbols


def layout_constants():
    """The image layout's constants, from the header the image is built with."""
    return {m.group(1): int(m.group(2), 0) for m in
            re.finditer(r"^#define\s+(\w+)\s+(0x[0-9a-fA-F]+|\d+)\s*$", open(LAYOUT_HEADER).read(), re.M)}


LAYOUT = layout_constants()


def move_displacement(load, reentry_point, kernel_end):
    """How far the start path moves an image loaded at load: its code from
    reentry_point (rounded down to 32 bytes) goes to the kernel's end plus
    the relocation gap, rounded down to 256."""
    destination = (kernel_end + LAYOUT["RELOCATION_GAP"]) & ~0xFF
    return destination - ((load + reentry_point) & ~0x1F)


# QEMU's virt board: the start of its RAM, and how far above a machine's RAM
# base -kernel puts a raw image.
VIRT_RAM = 0x40000000
QEMU_LOAD = 0x10000

# QEMU without a display, monitor or serial output; the guest's semihosting
# output goes to QEMU's stderr.
QUIET = ["-display", "none", "-monitor", "none", "-serial", "null"]
SEMIHOSTING = ["-semihosting-config", "enable=on,target=native"]


def place(path, addr):
    """QEMU options: the file put in memory at addr as it is."""
    return ["-device", f"loader,file={path},addr={addr:#x},force-raw=on"]


def start_at(addr):
    """QEMU options: the processor started at addr from its reset state."""
    return ["-device", f"loader,addr={addr:#x},cpu-num=0"]


def on_stop(command, lines):
    """gdb lines: a breakpoint or watchpoint (command, e.g. "hbreak *0x1000")
    that runs lines silently at each stop and goes on."""
    return [command, "commands", "silent"] + list(lines) + ["continue", "end"]


class GdbTimeout(Exception):
    """The watched run did not end in time; output is QEMU's so far."""

    def __init__(self, output):
        super().__init__(output)
        self.output = output


class GdbRun:
    def __init__(self, returncode, stdout, stderr, gdb_output):
        self.returncode = returncode  # QEMU's exit status
        self.stdout = stdout
        self.stderr = stderr
        self.gdb_output = gdb_output  # gdb's stdout and stderr


def run_under_gdb(qemu_command, gdb_lines, timeout, gdb="gdb-multiarch"):
    """Starts QEMU stopped, its gdb stub on a socket of its own, and runs gdb
    in batch mode on it: gdb_lines after connecting, then "continue" until
    the guest exits. QEMU's exit status is its own: gdb may lose the
    connection before it sees the exit. Raises GdbTimeout when gdb or QEMU
    does not end within timeout seconds."""
    with tempfile.TemporaryDirectory() as tmp:
        sock = os.path.join(tmp, "gdb.sock")
        script = os.path.join(tmp, "watch.gdb")
        with open(script, "w") as f:
            f.write("\n".join(["set pagination off", "set confirm off", "set architecture arm",
                               f"target remote {sock}"] + list(gdb_lines) + ["continue", ""]))
        qemu = subprocess.Popen(list(qemu_command) + ["-S", "-gdb", f"unix:{sock},server=on,wait=off"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                errors="replace", env=dict(os.environ, QEMU_AUDIO_DRV="none"))
        try:
            for _ in range(200):
                if os.path.exists(sock) or qemu.poll() is not None:
                    break
                time.sleep(0.05)
            gdb_run = subprocess.run([gdb, "-q", "-nx", "-batch", "-x", script], capture_output=True,
                                     text=True, errors="replace", timeout=timeout)
            out, err = qemu.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            qemu.kill()
            out, err = qemu.communicate()
            raise GdbTimeout(err + out)
        finally:
            if qemu.poll() is None:
                qemu.kill()
                qemu.wait()
    return GdbRun(qemu.returncode, out, err, gdb_run.stdout + gdb_run.stderr)
