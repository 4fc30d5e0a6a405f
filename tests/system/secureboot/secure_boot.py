#!/usr/bin/env python3
"""Secure Boot on EDK2 (AAVMF32) for the system tests.

Everything is made at test time in a scratch folder, nothing is kept:
 - keys: self-signed PK, KEK and db certificates (openssl), their signature
   lists and time-based authenticated payloads (efitools: PK signed by PK,
   KEK by PK, db by KEK);
 - the test application (app.cpp, app_head.S, app.ld), built with the
   arm-none-eabi tools: the enrolment build carries the three payloads, the
   probe builds carry none and only report;
 - enrolment (boot 1): a fresh copy of the firmware's variable store on the
   second flash drive, the enrolment application started with -kernel; it
   writes db, KEK and PK and switches the machine off. The store then holds
   the keys, SetupMode is 0 and SecureBoot 1.

Later runs (boot 2) start from copies of that store: unsigned images are
refused by the firmware, images signed with sbsign and the db key start.

    sb = prepare(folder, image)     # keys, enrolment, image signed
    vars = sb.vars_copy("run")      # a fresh store for one run
    q = EDK2_VIRT + CONSOLE + flash(vars) + ["-kernel", sb.signed, ...]

Run as a script it proves the chain on this firmware (see check()):

    secure_boot.py [--image BOOT_IMAGE] [--keep FOLDER]
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "harness"))
from harness import CONSOLE, ConsoleTimeout, run_with_console  # noqa: E402

CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
VARS_TEMPLATE = "/usr/share/AAVMF/AAVMF32_VARS.fd"
EDK2_VIRT = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "1024", "-nic", "none"]
# One firmware boot: the app from a FAT volume starts at about 6 s.
RUN_TIMEOUT = 60

# The application's header page and section alignment (app_head.S, app.ld).
APP_TEXT_START = 0x1000
APP_ALIGNMENT = 0x1000
APP_FLAGS = ["-std=c++20", "-I" + TOP, "-marm", "-march=armv7-a", "-mfloat-abi=soft",
             "-ffreestanding", "-fno-exceptions", "-fno-rtti", "-fno-threadsafe-statics",
             "-fno-unwind-tables", "-fno-asynchronous-unwind-tables", "-fno-stack-protector",
             "-fpic", "-fvisibility=hidden", "-fno-tree-loop-distribute-patterns", "-Os",
             "-Wall", "-Wextra", "-Werror"]
# Relocations that the linker resolves relative to the code: with only
# these the application runs wherever the firmware puts it.
PC_RELATIVE = {"R_ARM_CALL", "R_ARM_JUMP24", "R_ARM_REL32"}

POWER_OFF = r"^secure-boot: power off$"
KEYS = ("PK", "KEK", "db")
# Which key signs each payload.
PAYLOAD_SIGNER = {"PK": "PK", "KEK": "PK", "db": "KEK"}


class Failure(Exception):
    pass


def _run(command, **kwargs):
    p = subprocess.run(command, capture_output=True, text=True, timeout=120, **kwargs)
    if p.returncode != 0:
        raise Failure(f"{command[0]} failed ({p.returncode}): {p.stderr.strip() or p.stdout.strip()}")
    return p.stdout


# ---- keys -------------------------------------------------------------------

class Keys:
    """Paths of NAME.key, NAME.crt, NAME.esl, NAME.auth in folder."""

    def __init__(self, folder):
        self.folder = folder

    def path(self, name, kind):
        return os.path.join(self.folder, f"{name}.{kind}")


def make_keys(folder):
    os.makedirs(folder, exist_ok=True)
    keys = Keys(folder)
    owner = str(uuid.uuid4())
    for name in KEYS:
        _run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
              "-days", "3650", "-subj", f"/CN=tavik test {name}/", "-keyout", keys.path(name, "key"),
              "-out", keys.path(name, "crt")])
        _run(["cert-to-efi-sig-list", "-g", owner, keys.path(name, "crt"), keys.path(name, "esl")])
    for name in KEYS:
        signer = PAYLOAD_SIGNER[name]
        _run(["sign-efi-sig-list", "-k", keys.path(signer, "key"), "-c", keys.path(signer, "crt"),
              name, keys.path(name, "esl"), keys.path(name, "auth")])
    return keys


def sign(keys, image, out, key="db"):
    """image signed with sbsign by key (default db, whose certificate the
    firmware trusts after enrolment)."""
    _run(["sbsign", "--key", keys.path(key, "key"), "--cert", keys.path(key, "crt"),
          "--output", out, image])
    return out


# ---- the application ----------------------------------------------------------

def build_app(folder, name, keys=None):
    """folder/NAME.efi: the test application named NAME, carrying the
    enrolment payloads of keys (none if keys is None)."""
    os.makedirs(folder, exist_ok=True)
    base = os.path.join(folder, name)
    empty = base + ".none"
    open(empty, "wb").close()
    payload = {n: keys.path(n, "auth") if keys else empty for n in KEYS}
    _run(["arm-none-eabi-g++"] + APP_FLAGS + [f'-DAPP_NAME="{name}"', "-c",
                                              os.path.join(HERE, "app.cpp"), "-o", base + ".o"])
    kinds = set(re.findall(r"\bR_ARM_\w+", _run(["arm-none-eabi-readelf", "-rW", base + ".o"])))
    if not kinds <= PC_RELATIVE:
        raise Failure(f"the application needs relocating: {sorted(kinds - PC_RELATIVE)}")
    _run(["arm-none-eabi-gcc", "-I" + TOP, "-marm"] +
         [f'-DPAYLOAD_{n.upper()}="{os.path.abspath(p)}"' for n, p in payload.items()] +
         ["-c", os.path.join(HERE, "app_head.S"), "-o", base + ".head.o"])
    _run(["arm-none-eabi-gcc", "-nostdlib", "-static", "-T", os.path.join(HERE, "app.ld"),
          f"-Wl,--defsym=APP_TEXT_START={APP_TEXT_START:#x},--defsym=APP_ALIGNMENT={APP_ALIGNMENT:#x}",
          "-o", base + ".elf", base + ".head.o", base + ".o"])
    _run(["arm-none-eabi-objcopy", "-O", "binary", base + ".elf", base + ".efi"])
    return base + ".efi"


# ---- firmware runs ------------------------------------------------------------

def flash(vars_path):
    """QEMU options: the firmware code read-only and vars_path as the
    writable variable store."""
    return ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={CODE}",
            "-drive", f"if=pflash,format=raw,unit=1,file={vars_path}"]


def fat_boot(folder, app):
    """QEMU options: a FAT volume (folder) whose \\EFI\\BOOT\\BOOTARM.EFI is
    app; the firmware starts it when nothing before it in the boot order
    starts."""
    os.makedirs(os.path.join(folder, "EFI", "BOOT"), exist_ok=True)
    shutil.copyfile(app, os.path.join(folder, "EFI", "BOOT", "BOOTARM.EFI"))
    return ["-drive", f"file=fat:rw:{folder},format=raw,if=virtio"]


class Report:
    """What the test application printed, and the whole console."""

    def __init__(self, console):
        self.console = console
        self.apps, self.states, self.refused, self.set = [], [], [], {}
        self.enrolled = False
        for line in console.split("\n"):
            line = line.strip()
            m = re.fullmatch(r"secure-boot: (\w+)=(\S+)", line)
            if m and m.group(1) == "app":
                self.apps.append(m.group(2))
            elif m:
                if m.group(1) == "SecureBoot":  # each report of the state begins with it
                    self.states.append({})
                if self.states:
                    self.states[-1][m.group(1)] = m.group(2)
            if m := re.fullmatch(r"secure-boot: refused action=(\w+) path=(\S*)", line):
                self.refused.append((int(m.group(1), 16), m.group(2)))
            if m := re.fullmatch(r"secure-boot: set (\w+) status=(\w+)", line):
                self.set[m.group(1)] = int(m.group(2), 16)
            if line == "secure-boot: enrolled":
                self.enrolled = True

    @property
    def state(self):
        """The last state the application printed."""
        return self.states[-1] if self.states else {}

    @property
    def refused_kernel(self):
        """Whether the firmware turned down the -kernel image."""
        return any(path.endswith("/kernel/") for _, path in self.refused)


def run_edk2(vars_path, args, timeout=RUN_TIMEOUT, stop=(POWER_OFF,)):
    """One firmware boot with vars_path as the variable store; ends when the
    test application switches the machine off, a stop pattern shows, or at
    the timeout (Failure)."""
    try:
        r = run_with_console(EDK2_VIRT + CONSOLE + flash(vars_path) + list(args), timeout, stop=stop)
    except ConsoleTimeout as e:
        raise Failure(f"no end within {timeout} s; console:\n{e.run.console[-3000:]}")
    return Report(r.console)


def enrol(folder, keys, timeout=RUN_TIMEOUT):
    """Boot 1: a fresh variable store with the keys of keys enrolled;
    returns its path."""
    app = build_app(folder, "enrol", keys)
    store = os.path.join(folder, "enrolled_vars.fd")
    shutil.copyfile(VARS_TEMPLATE, store)
    report = run_edk2(store, ["-kernel", app], timeout)
    before = report.states[0] if report.states else {}
    problems = []
    if report.apps != ["enrol"] or not report.enrolled:
        problems.append(f"the enrolment application did not run ({report.apps})")
    if before.get("SetupMode") != "0x00000001":
        problems.append(f"the firmware was not in setup mode: {before}")
    if report.set != {"db": 0, "KEK": 0, "PK": 0}:
        problems.append(f"variable writes: { {k: hex(v) for k, v in report.set.items()} }")
    if report.state.get("SetupMode") != "0x00000000" or report.state.get("SecureBoot") != "0x00000001":
        problems.append(f"after enrolment: {report.state}")
    if problems:
        raise Failure("enrolment failed: " + "; ".join(problems) + "\n--- console ---\n" + report.console)
    return store


class SecureBoot:
    """The enrolled variable store (kept unchanged: each run takes a copy),
    the keys, the signed probe application, and the signed image."""

    def __init__(self, folder, keys, store, probe, signed=None):
        self.folder, self.keys, self.store, self.probe, self.signed = folder, keys, store, probe, signed
        self._copies = 0

    def vars_copy(self, name):
        self._copies += 1
        path = os.path.join(self.folder, f"{name}.{self._copies}.vars.fd")
        shutil.copyfile(self.store, path)
        return path

    def sign(self, image, out, key="db"):
        return sign(self.keys, image, out, key)


def prepare(folder, image=None, timeout=RUN_TIMEOUT):
    """Keys, enrolment and the signed probe application in folder; image (if
    given) signed with the db key as SecureBoot.signed."""
    keys = make_keys(os.path.join(folder, "keys"))
    store = enrol(folder, keys, timeout)
    probe = sign(keys, build_app(folder, "boot-probe"), os.path.join(folder, "boot-probe.signed.efi"))
    sb = SecureBoot(folder, keys, store, probe)
    if image:
        sb.signed = sign(keys, image, os.path.join(folder, os.path.basename(image) + ".signed"))
    return sb


# ---- the proof ---------------------------------------------------------------------

def pe_entry(image):
    """(entry RVA, its first two instruction words) of a PE/COFF image."""
    data = open(image, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    entry = struct.unpack_from("<I", data, pe + 24 + 16)[0]
    table = pe + 24 + optional_size
    for i in range(sections):
        size, rva, raw_size, raw = struct.unpack_from("<4I", data, table + 40 * i + 8)
        if rva <= entry < rva + min(size, raw_size):
            return entry, struct.unpack_from("<2I", data, raw + entry - rva)
    raise Failure(f"{image}: the entry {entry:#x} lies in no section")


def entry_ran(log, entry, words):
    """Whether QEMU's in_asm log shows the two words at an address with the
    entry's offset in its page (the firmware loads images page-aligned)
    translated one after the other: the entry was reached."""
    lines = open(log, errors="replace").read().split("\n")
    for i, line in enumerate(lines[:-1]):
        m = re.match(r"0x([0-9a-f]+):\s+([0-9a-f]{8})\b", line)
        n = re.match(r"0x([0-9a-f]+):\s+([0-9a-f]{8})\b", lines[i + 1])
        if m and n and int(m.group(1), 16) & 0xFFF == entry & 0xFFF and \
                int(m.group(2), 16) == words[0] and int(n.group(1), 16) == int(m.group(1), 16) + 4 and \
                int(n.group(2), 16) == words[1]:
            return True
    return False


def check(folder, image=None):
    """Enrols, then boots copies of the store with -kernel IMAGE and the
    signed probe application on a FAT volume behind it: the firmware must
    report Secure Boot on, start a signed -kernel image and refuse (record in
    its image execution table) an unsigned one or one signed by a key outside
    db. The probe as -kernel shows its start by its report; the boot image
    (whose entry prints nothing yet) counts as started when QEMU's log of
    translated code shows its PE entry's first instructions (the probes
    share their code, so this tells nothing for them).
    Returns [(name, problem or None)]."""
    sb = prepare(folder, image)
    kernel_probe = build_app(folder, "kernel-probe")
    # name, -kernel file, the application that reports, refused, whether to
    # look for the -kernel file's entry in the log
    rows = [("signed application starts", sb.sign(kernel_probe, kernel_probe + ".signed"),
             "kernel-probe", False, False),
            ("unsigned application is refused", kernel_probe, "boot-probe", True, False)]
    if image:
        rows += [("signed image starts", sb.signed, "boot-probe", False, True),
                 ("unsigned image is refused", image, "boot-probe", True, True),
                 ("image signed outside db is refused",
                  sb.sign(image, os.path.join(folder, "kek-signed.img"), key="KEK"), "boot-probe", True, True)]

    def one(row, index):
        name, kernel, app, refused, watch_entry = row
        fat, log = os.path.join(folder, f"fat{index}"), os.path.join(folder, f"run{index}.in_asm")
        report = run_edk2(sb.vars_copy(f"run{index}"), ["-kernel", kernel, "-d", "in_asm", "-D", log] +
                          fat_boot(fat, sb.probe))
        problems = []
        if watch_entry and entry_ran(log, *pe_entry(kernel)) == refused:
            problems.append("the -kernel image's entry " + ("ran" if refused else "did not run"))
        if report.apps != [app]:
            problems.append(f"started {report.apps}, expected [{app!r}]")
        if report.state.get("SecureBoot") != "0x00000001" or report.state.get("SetupMode") != "0x00000000":
            problems.append(f"state {report.state}")
        if report.refused_kernel != refused:
            problems.append(f"refused records {report.refused}")
        return (name, "; ".join(problems) + "\n--- console ---\n" + report.console if problems else None)

    with concurrent.futures.ThreadPoolExecutor(len(rows)) as pool:
        return list(pool.map(one, rows, range(len(rows))))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--image", help="a boot image to sign and boot")
    parser.add_argument("--keep", help="work in this folder and keep it")
    args = parser.parse_args()
    folder = args.keep or tempfile.mkdtemp(prefix="secure-boot-")
    try:
        results = check(folder, args.image)
    except Failure as failure:
        results = [("enrolment", str(failure))]
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)
    for name, problem in results:
        print(f"{'ok    ' if problem is None else 'FAILED'} {name}" + (f": {problem}" if problem else ""))
    failed = sum(1 for _, p in results if p is not None)
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
