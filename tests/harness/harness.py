"""What the Python test scripts share: the symbols of an ARM ELF, the image
layout's constants, QEMU's options for a quiet run with semihosting and for
files put in memory, a QEMU run driven through its gdb stub, and a QEMU run
that reads and answers its serial console (firmware runs), also under the
gdb stub.

Imported by path: a script puts this folder on sys.path first.
"""
import os
import re
import selectors
import subprocess
import tempfile
import threading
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


def link_head_text(archive, workdir, base):
    """Links every .head.text section of an ARM archive at base, in name
    order, into workdir/head.elf; returns that ELF's path and its .text
    bytes."""
    script, elf = os.path.join(workdir, "head.ld"), os.path.join(workdir, "head.elf")
    binary = os.path.join(workdir, "head.bin")
    with open(script, "w") as f:
        f.write(f"""SECTIONS {{
  . = {base:#x};
  .text : {{ KEEP(*(SORT(.head.text.*))) }}
  /DISCARD/ : {{ *(.ARM.attributes) }}
}}
""")
    subprocess.run(["arm-none-eabi-ld", "-o", elf, "-T", script, "--whole-archive", archive],
                   check=True)
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", "-j", ".text", elf, binary],
                   check=True)
    with open(binary, "rb") as f:
        return elf, f.read()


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


class GdbStub:
    """QEMU's gdb stub on a socket of its own in folder, and a gdb script
    for it: gdb_lines after connecting, then "continue" until the guest
    exits."""

    def __init__(self, folder, gdb_lines, gdb="gdb-multiarch"):
        self.sock = os.path.join(folder, "gdb.sock")
        self.script = os.path.join(folder, "watch.gdb")
        self.gdb = gdb
        with open(self.script, "w") as f:
            f.write("\n".join(["set pagination off", "set confirm off", "set architecture arm",
                               f"target remote {self.sock}"] + list(gdb_lines) + ["continue", ""]))
        # QEMU's options: started stopped, the stub on the socket.
        self.qemu_options = ["-S", "-gdb", f"unix:{self.sock},server=on,wait=off"]

    def attach(self, timeout, ended=lambda: False):
        """Runs gdb in batch mode on the stub once its socket is there (at
        most 10 s, or until ended() holds: QEMU has exited); returns gdb's
        stdout and stderr. Raises subprocess.TimeoutExpired when gdb does
        not end within timeout seconds."""
        for _ in range(200):
            if os.path.exists(self.sock) or ended():
                break
            time.sleep(0.05)
        done = subprocess.run([self.gdb, "-q", "-nx", "-batch", "-x", self.script],
                              capture_output=True, text=True, errors="replace", timeout=timeout)
        return done.stdout + done.stderr


def run_under_gdb(qemu_command, gdb_lines, timeout, gdb="gdb-multiarch"):
    """Starts QEMU stopped, its gdb stub on a socket of its own, and runs gdb
    in batch mode on it: gdb_lines after connecting, then "continue" until
    the guest exits. QEMU's exit status is its own: gdb may lose the
    connection before it sees the exit. Raises GdbTimeout when gdb or QEMU
    does not end within timeout seconds."""
    with tempfile.TemporaryDirectory() as tmp:
        stub = GdbStub(tmp, gdb_lines, gdb)
        qemu = subprocess.Popen(list(qemu_command) + stub.qemu_options,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                errors="replace", env=dict(os.environ, QEMU_AUDIO_DRV="none"))
        try:
            gdb_output = stub.attach(timeout, lambda: qemu.poll() is not None)
            out, err = qemu.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            qemu.kill()
            out, err = qemu.communicate()
            raise GdbTimeout(err + out)
        finally:
            if qemu.poll() is None:
                qemu.kill()
                qemu.wait()
    return GdbRun(qemu.returncode, out, err, gdb_output)


# ---- runs with the serial console read --------------------------------------

# QEMU without a display or monitor, its serial console on stdin and stdout.
CONSOLE = ["-display", "none", "-monitor", "none", "-serial", "stdio"]

# What firmware consoles send besides text: control sequences (ESC [
# parameters, final byte: colours, cursor moves, "ESC [ = 3 h"),
# character-set choices (ESC ( B) and two-byte sequences (ESC 7, ESC c).
_ESCAPE = re.compile(rb"\x1b(?:\[[0-?]*[ -/]*[@-~]|[()*+][ -~]|[0-Z\\\]-~])")
_ESCAPE_BEGUN = re.compile(rb"\x1b(?:\[[0-?]*[ -/]*|[()*+])?")


def console_text(raw):
    """The console's bytes as text, escape sequences and carriage returns
    removed. An escape sequence that the bytes end inside of is left out
    (the rest of it is still to come)."""
    text = _ESCAPE.sub(b"", raw)
    last = text.rfind(b"\x1b")
    if last >= 0 and _ESCAPE_BEGUN.fullmatch(text, last):
        text = text[:last]
    return text.replace(b"\x1b", b"").replace(b"\r", b"").decode(errors="replace")


class ConsoleRun:
    def __init__(self, returncode, console, stderr, stopped, gdb_output=""):
        self.returncode = returncode  # QEMU's exit status; None when the run ended QEMU
        self.console = console        # the console text (see console_text)
        self.stderr = stderr          # QEMU's stderr: the guest's semihosting output
        self.stopped = stopped        # the stop pattern that ended the run, or None
        self.gdb_output = gdb_output  # gdb's stdout and stderr, for a run under gdb

    @property
    def lines(self):
        return self.console.split("\n")


class ConsoleTimeout(Exception):
    """Neither QEMU's exit nor a stop pattern came in time; run is what was
    read until then."""

    def __init__(self, run):
        super().__init__(run.console[-2000:])
        self.run = run


def run_with_console(command, timeout, script=(), stop=(), env=None):
    """Runs command (QEMU with CONSOLE among its options) and reads its
    serial console (stdout) and stderr until QEMU exits or a finished
    console line matches (re.search) one of the patterns of stop, which ends
    QEMU. script: (pattern, text) steps taken in order: once the console
    shows pattern after the place where the previous step's pattern matched,
    in a finished line or in the line being written (a prompt), text is
    sent to the console. Raises ConsoleTimeout when neither the exit nor a
    stop comes within timeout seconds."""
    qemu = subprocess.Popen(list(command), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE,
                            env=dict(os.environ, QEMU_AUDIO_DRV="none", **(env or {})))
    streams = selectors.DefaultSelector()
    streams.register(qemu.stdout, selectors.EVENT_READ, "console")
    streams.register(qemu.stderr, selectors.EVENT_READ, "stderr")
    raw = {"console": b"", "stderr": b""}
    steps = list(script)
    stopped = None
    sent_upto, checked_lines = 0, 0  # console text consumed by script steps; lines checked for stop

    def read(wait):
        for key, _ in streams.select(timeout=wait):
            chunk = os.read(key.fileobj.fileno(), 65536)
            if chunk:
                raw[key.data] += chunk
            else:
                streams.unregister(key.fileobj)

    def result(returncode):
        return ConsoleRun(returncode, console_text(raw["console"]),
                          raw["stderr"].decode(errors="replace"), stopped)

    deadline = time.monotonic() + timeout
    try:
        while streams.get_map() and stopped is None:
            if time.monotonic() > deadline:
                qemu.kill()
                qemu.wait()
                raise ConsoleTimeout(result(None))
            read(0.2)
            text = console_text(raw["console"])
            while steps:
                found = re.compile(steps[0][0]).search(text, sent_upto)
                if not found:
                    break
                sent_upto = found.end()
                try:
                    qemu.stdin.write(steps.pop(0)[1].encode())
                    qemu.stdin.flush()
                except BrokenPipeError:
                    pass
            lines = text.split("\n")[:-1]
            for line in lines[checked_lines:]:
                stopped = next((pattern for pattern in stop if re.search(pattern, line)), None)
                if stopped is not None:
                    break
            checked_lines = len(lines)
        if stopped is not None:
            qemu.kill()
        qemu.wait(timeout=10)
        # What QEMU wrote before it ended.
        while streams.get_map():
            read(1.0)
    finally:
        if qemu.poll() is None:
            qemu.kill()
            qemu.wait()
        streams.close()
    return result(None if stopped is not None else qemu.returncode)


def run_with_console_under_gdb(command, gdb_lines, timeout, script=(), stop=(), gdb="gdb-multiarch"):
    """run_with_console with QEMU started stopped under its gdb stub and gdb
    run on it as in run_under_gdb, beside the console; the ConsoleRun holds
    gdb's output ("gdb did not end in time" when it did not). Raises
    ConsoleTimeout as run_with_console does, once gdb has ended."""
    with tempfile.TemporaryDirectory() as tmp:
        stub = GdbStub(tmp, gdb_lines, gdb)
        gdb_output = ["gdb did not end in time"]

        def attach():
            try:
                gdb_output[0] = stub.attach(timeout)
            except subprocess.TimeoutExpired:
                pass
        attached = threading.Thread(target=attach)
        attached.start()
        try:
            run = run_with_console(list(command) + stub.qemu_options, timeout, script, stop)
        finally:
            attached.join()
    run.gdb_output = gdb_output[0]
    return run
