"""QEMU runs for the system tests: start a machine with a timeout, collect
the sample kernel's report (key=value lines through semihosting), and
optionally watch the image through QEMU's gdb stub (breakpoints on symbols
of the image ELF) or its monitor (the program counter of a stuck guest), or
read and answer its serial console (firmware runs: EDK2, and U-Boot in
uboot.py).
"""
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from harness import (CONSOLE, QUIET, SEMIHOSTING, ConsoleTimeout, GdbTimeout,  # noqa: E402,F401
                     elf_symbols, move_displacement, on_stop, place, run_under_gdb,
                     run_with_console, run_with_console_under_gdb, start_at)

QEMU = "qemu-system-arm"
GDB = "gdb-multiarch"
# Time for one run; every run is far shorter, the large payload included.
RUN_TIMEOUT = 60


class Failure(Exception):
    pass


# ---- image and kernel facts -------------------------------------------------

class Image:
    """A boot image with the link addresses (= file offsets) that the tests need."""

    def __init__(self, path):
        self.path = path
        self.data = open(path, "rb").read()
        sym = elf_symbols(path + ".elf")
        self.sym = {name: value[0] for name, value in sym.items()}
        self.halt = sym["halt_with_message"]
        self.unpacked_size = struct.unpack_from("<I", self.data, self.sym["unpacked_size_word"])[0]
        # The early cache test compares the address of its own "adr r0, ." (sub r0, pc, #8).
        start, end = self.sym["head_entry"], self.sym["reentry_point"]
        here = [off for off in range(start, end, 4)
                if struct.unpack_from("<I", self.data, off)[0] == 0xE24F0008]
        if len(here) != 1:
            raise Failure(f"the early cache test is not found in head_entry ({here})")
        self.here = here[0]

    def __getitem__(self, name):
        return self.sym[name]

    def words(self, name):
        """The first two instruction words of a routine, as the image holds them."""
        return struct.unpack_from("<2I", self.data, self.sym[name])

    def move_displacement(self, load, kernel_address):
        return move_displacement(load, self["reentry_point"], kernel_address + self.unpacked_size)


# ---- parameter blocks ---------------------------------------------------------

def device_tree(path, memory, usable=None, cells=2, model="tavik-test"):
    """Compiles a small device tree: one memory bank and, if given, the
    usable-memory range in /chosen; memory and usable are (base, size)."""
    def entry(base, size):
        if cells == 2:
            return f"<0x0 {base:#x} 0x0 {size:#x}>"
        return f"<{base:#x} {size:#x}>"
    chosen = f'tavik,usable-memory-range = {entry(*usable)};' if usable else ""
    source = f"""/dts-v1/;
/ {{
	#address-cells = <{cells}>;
	#size-cells = <{cells}>;
	model = "{model}";
	chosen {{ {chosen} }};
	memory@{memory[0]:x} {{ device_type = "memory"; reg = {entry(*memory)}; }};
}};
"""
    return compile_tree(path, source)


def tag_list(path, ram_base, ram_size):
    """ATAG_CORE, ATAG_MEM and ATAG_NONE."""
    words = [5, 0x54410001, 1, 4096, 0, 4, 0x54410002, ram_size, ram_base, 0, 0]
    open(path, "wb").write(struct.pack(f"<{len(words)}I", *words))
    return path


def loader_copy(loader_bin, path, jump, r0=0, r1=0, r2=0, mode=0, flags=0, staged=(0, 0),
                table=0):
    """The test boot loader with its parameter block filled in; staged is
    (address, size) of an image that the loader copies to jump first, table
    where the flat map of flags bit 1 goes."""
    data = bytearray(open(loader_bin, "rb").read())
    if data[4:8] != b"TLDR":
        raise Failure("not the test boot loader")
    if staged[1] % 16:
        raise Failure("the loader copies whole 16-byte blocks")
    struct.pack_into("<9I", data, 0x10, jump, r0, r1, r2, mode, flags, *staged, table)
    open(path, "wb").write(data)
    return path


# ---- running ----------------------------------------------------------------

def report_entries(text):
    """The (key, value) pairs of the report's key=value lines, in order; a
    value "0x..." or of digits is an int."""
    entries = []
    for line in text.splitlines():
        m = re.fullmatch(r"([a-z_0-9]+)=(.*)", line.strip())
        if m:
            value = m.group(2)
            if re.fullmatch(r"0x[0-9a-f]+", value):
                value = int(value, 16)
            elif value.isdigit():
                value = int(value)
            entries.append((m.group(1), value))
    return entries


def parse_report(text):
    """key -> value; of a key printed more than once, the last value."""
    return dict(report_entries(text))


class Run:
    def __init__(self, returncode, output, gdb_output="", console="", stopped=None):
        self.returncode = returncode
        self.output = output
        self.gdb_output = gdb_output
        self.console = console  # the serial console's text, for runs that read it
        self.stopped = stopped  # the console pattern that ended the run, or None
        self.entries = report_entries(output)
        self.report = dict(self.entries)
        # (name, pc, word at pc, word at pc + 4, {key: value printed at the hit})
        self.hits = []
        for line in gdb_output.splitlines():
            hit = re.fullmatch(r"hit (\S+) ([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]+)", line.strip())
            value = re.fullmatch(r"value (\S+) ([0-9a-f]+)", line.strip())
            if hit:
                self.hits.append((hit.group(1),) + tuple(int(g, 16) for g in hit.groups()[1:]) +
                                 ({},))
            elif value and self.hits:
                self.hits[-1][4][value.group(1)] = int(value.group(2), 16)
        self.values = {k: v for hit in self.hits for k, v in hit[4].items()}

    def all(self, key):
        """Every value of a key that the report prints once per item."""
        return [value for k, value in self.entries if k == key]

    @property
    def console_lines(self):
        return self.console.split("\n")


def run(args, timeout=RUN_TIMEOUT, env=None):
    """Runs QEMU to its exit; the semihosting output is on stderr."""
    environment = dict(os.environ, QEMU_AUDIO_DRV="none", **(env or {}))
    try:
        p = subprocess.run([QEMU] + QUIET + SEMIHOSTING + args, capture_output=True, text=True,
                           errors="replace", timeout=timeout, env=environment)
    except subprocess.TimeoutExpired as e:
        raise Failure(f"QEMU did not finish within {timeout} s; output: {e.stderr!r}")
    return Run(p.returncode, p.stderr + p.stdout)


def run_console(args, timeout=RUN_TIMEOUT, script=(), stop=(), breakpoints=None):
    """Runs QEMU with its serial console read (see harness.run_with_console
    for script and stop) to its exit or to a line that matches a stop
    pattern; the report comes through semihosting as in run(). With
    breakpoints (as in run_watched) QEMU runs under the gdb stub and the
    Run holds the hits."""
    command = [QEMU] + CONSOLE + SEMIHOSTING + list(args)
    try:
        if breakpoints is None:
            r = run_with_console(command, timeout, script, stop)
        else:
            r = run_with_console_under_gdb(command, breakpoint_lines(breakpoints), timeout, script,
                                           stop, GDB)
    except ConsoleTimeout as e:
        raise Failure(f"QEMU did not finish within {timeout} s; console: {e.run.console[-3000:]!r}; "
                      f"semihosting: {e.run.stderr!r}")
    return Run(r.returncode, r.stderr, r.gdb_output, console=r.console, stopped=r.stopped)


# EDK2 for 32-bit ARM (qemu-efi-arm). With -kernel it starts the image as a
# UEFI application, with -append as its load options. An application that
# returns is followed by the firmware's boot options ("BdsDxe: ..." lines)
# and then a crash; a crash in the application shows an exception line.
EDK2 = "/usr/share/AAVMF/AAVMF32_CODE.fd"
EDK2_STOP = [r"^BdsDxe: ", r"Exception PC at", r"Synchronous Exception"]


def edk2_boot(machine, image, append=None, extra=(), script=(), firmware=("-bios", EDK2),
              timeout=RUN_TIMEOUT):
    """Starts image under EDK2 (load options append, none when None; extra:
    more QEMU options, e.g. -initrd, served as the file `initrd` of the
    image's volume; firmware: -bios or the two flash drives; script as in
    run_console) and runs until QEMU exits or the application is seen to
    have returned or crashed."""
    args = list(machine) + list(firmware) + ["-kernel", image]
    if append is not None:
        args += ["-append", append]
    return run_console(args + list(extra), timeout, script, EDK2_STOP)


def breakpoint_lines(breakpoints):
    """gdb lines for run_watched's breakpoints (see there)."""
    lines = []
    for name, addr, commands in breakpoints:
        lines += on_stop(f"break *{addr:#x}",
                         [f'printf "hit {name} %x %x %x\\n", $pc, *(unsigned int *)$pc, '
                          '*(unsigned int *)($pc + 4)'] + list(commands))
    return lines


def run_watched(args, breakpoints, timeout=RUN_TIMEOUT):
    """Runs QEMU under the gdb stub. breakpoints: list of (name, address,
    commands): each hit prints "hit NAME PC WORD0 WORD1" (the two
    instruction words at PC, by which a caller tells the code it means from
    other code that runs at the same address) and then runs the gdb
    commands, which may print "value KEY HEX" lines. The guest then runs to
    its exit."""
    try:
        watched = run_under_gdb([QEMU] + QUIET + SEMIHOSTING + args, breakpoint_lines(breakpoints),
                                timeout, GDB)
    except GdbTimeout as e:
        raise Failure(f"the watched run did not finish within {timeout} s; output: {e.output!r}")
    return Run(watched.returncode, watched.stderr + watched.stdout, watched.gdb_output)


def run_until_halted(args, halted, timeout=20.0):
    """Runs QEMU and reads the program counter and the link register through
    the monitor every half second until halted(pc, lr) holds for two reads
    in a row. Fails when QEMU exits, or when that does not happen within
    timeout seconds. Returns the guest's output so far."""
    with tempfile.TemporaryDirectory() as tmp:
        sock = os.path.join(tmp, "monitor.sock")
        quiet = list(QUIET)
        quiet[quiet.index("-monitor") + 1] = f"unix:{sock},server=on,wait=off"
        qemu = subprocess.Popen([QEMU] + quiet + SEMIHOSTING + args, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, errors="replace",
                                env=dict(os.environ, QEMU_AUDIO_DRV="none"))
        collected = {}

        def drain(name, stream):
            collected[name] = stream.read()
        readers = [threading.Thread(target=drain, args=(n, s)) for n, s in
                   (("out", qemu.stdout), ("err", qemu.stderr))]
        for r in readers:
            r.start()
        seen = []
        try:
            deadline = time.monotonic() + timeout
            while not os.path.exists(sock) and time.monotonic() < deadline:
                time.sleep(0.05)
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(sock)
                s.settimeout(timeout)
                in_a_row = 0
                while in_a_row < 2:
                    if qemu.poll() is not None:
                        raise Failure(f"QEMU exited ({qemu.returncode}) instead of halting")
                    if time.monotonic() > deadline:
                        raise Failure(f"not halted within {timeout} s; pc, lr: "
                                      f"{[(hex(p), hex(l)) for p, l in seen[-4:]]}")
                    time.sleep(0.5)
                    s.sendall(b"info registers\n")
                    text = b""
                    while not re.search(rb"R15=[0-9a-f]{8}", text):
                        chunk = s.recv(4096)
                        if not chunk:
                            raise Failure("the monitor closed")
                        text += chunk
                    pc = int(re.search(rb"R15=([0-9a-f]{8})", text).group(1), 16)
                    lr = int(re.search(rb"R14=([0-9a-f]{8})", text).group(1), 16)
                    seen.append((pc, lr))
                    in_a_row = in_a_row + 1 if halted(pc, lr) else 0
        except (Failure, OSError) as failure:
            if isinstance(failure, OSError):
                qemu.wait(timeout=5)
                failure = Failure(f"QEMU exited ({qemu.returncode}) instead of halting")
            qemu.kill()
            for r in readers:
                r.join()
            raise Failure(f"{failure}; output: {collected.get('err', '')!r}")
        finally:
            if qemu.poll() is None:
                qemu.kill()
            qemu.wait()
            for r in readers:
                r.join()
    return collected.get("err", "") + collected.get("out", "")


# ---- checks -------------------------------------------------------------------

def expect_report(run_result, expected, status=0):
    report = run_result.report
    problems = []
    if report.get("report_end") != 1:
        problems.append("no complete report")
    for key, want in expected.items():
        got = report.get(key)
        if got != want:
            problems.append(f"{key}: {fmt(got)}, expected {fmt(want)}")
    if run_result.stopped is not None:
        problems.append(f"ended at a console line matching {run_result.stopped!r}")
    elif run_result.returncode != status:
        problems.append(f"QEMU exit status {run_result.returncode}, expected {status}")
    if problems:
        raise Failure("; ".join(problems) + "\n--- output ---\n" + run_result.output +
                      ("\n--- gdb ---\n" + run_result.gdb_output if run_result.gdb_output else "") +
                      ("\n--- console ---\n" + run_result.console if run_result.console else ""))


def expect_console(run_result, present=(), absent=()):
    """Each pattern of present matches (re.search) some console line, none
    of absent matches any."""
    lines = run_result.console_lines
    problems = [f"no console line matches {p!r}" for p in present
                if not any(re.search(p, line) for line in lines)]
    problems += [f"console line {line!r} matches {p!r}" for p in absent for line in lines
                 if re.search(p, line)]
    if problems:
        raise Failure("; ".join(problems) + "\n--- console ---\n" + run_result.console)


def check(problems, run_result):
    """Fails with the problems found, if any, and the run's output and console."""
    if problems:
        raise Failure("; ".join(problems) + "\n--- output ---\n" + run_result.output +
                      "\n--- console ---\n" + run_result.console)


def compile_tree(path, source):
    """Compiles device-tree source text to path."""
    subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", path, "-"], input=source.encode(),
                   check=True, capture_output=True)
    return path


def fmt(value):
    return f"{value:#x}" if isinstance(value, int) else repr(value)


def sample_kernel_state(kernel_address, mode=0x13, r1=None, r2=None, params=None):
    """What the sample kernel must report after a good hand-off."""
    state = {"sample_kernel": 1, "entry": kernel_address, "r0": 0, "mode": mode,
             "mask_i": 1, "mask_f": 1, "sctlr_m": 0, "sctlr_c": 0, "checksum": "ok"}
    if mode == 0x1A:
        state.update(hsctlr_m=0, hsctlr_c=0)
    if r1 is not None:
        state["r1"] = r1
    if r2 is not None:
        state["r2"] = r2
    if params is not None:
        state["params"] = params
    return state
