"""Drives U-Boot (Debian's u-boot-qemu) over its serial console: stop the
autoboot, then type commands at its prompt. The image is either placed in
memory by QEMU (`bootz ADDR - $fdtcontroladdr`, `bootefi ADDR:SIZE
$fdtcontroladdr`) or loaded from a FAT folder on a virtio disk (`virtio
scan; load virtio 0:1 ADDR FILE; bootefi ADDR $fdtcontroladdr`), which
gives the UEFI application a device with a file system. The load options
of bootefi come from the `bootargs` variable. The sample kernel's report
arrives through semihosting (stderr)."""
import qemu_run as q

UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
AUTOBOOT = r"Hit any key to stop autoboot"
PROMPT = r"=> "
# U-Boot's lines after a UEFI application that returned, or a crash.
STOP = [r"^## Application (failed|terminated)", r"^(data|prefetch) abort", r"^undefined instruction",
        r"^[Rr]esetting"]


def run_commands(machine, commands, extra=(), timeout=q.RUN_TIMEOUT, breakpoints=None):
    """Starts U-Boot on machine (plus extra QEMU options), stops the
    autoboot and types each command once the prompt shows; runs to QEMU's
    exit or a STOP line. breakpoints: the run watched through the gdb stub
    (see q.run_watched)."""
    script = [(AUTOBOOT, "\n")] + [(PROMPT, command + "\n") for command in commands]
    return q.run_console(list(machine) + ["-bios", UBOOT] + list(extra), timeout, script, STOP,
                         breakpoints)


def set_bootargs(bootargs):
    """The command that sets the load options (none for "")."""
    return f"setenv bootargs '{bootargs}'" if bootargs else "setenv bootargs"


def bootz(machine, image, addr, timeout=q.RUN_TIMEOUT):
    return run_commands(machine, [f"bootz {addr:#x} - ${{fdtcontroladdr}}"], q.place(image, addr),
                        timeout)


def bootefi(machine, image, addr, bootargs="", timeout=q.RUN_TIMEOUT, extra=(), breakpoints=None):
    """The image placed at addr and started as a UEFI application (extra:
    more QEMU options; breakpoints as in run_commands)."""
    size = len(open(image, "rb").read())
    return run_commands(machine, [set_bootargs(bootargs),
                                  f"bootefi {addr:#x}:{size:#x} ${{fdtcontroladdr}}"],
                        q.place(image, addr) + list(extra), timeout, breakpoints)


def virtio_folder(folder):
    """QEMU options: folder as a read-only FAT disk on virtio (partition 1)."""
    return ["-drive", f"file=fat:{folder},format=raw,if=virtio,readonly=on"]


def bootefi_from_disk(machine, folder, name, addr, bootargs="", timeout=q.RUN_TIMEOUT):
    """The file name of folder loaded from the virtio disk to addr and
    started as a UEFI application: its device is the disk's partition."""
    return run_commands(machine, ["virtio scan", f"load virtio 0:1 {addr:#x} {name}",
                                  set_bootargs(bootargs), f"bootefi {addr:#x} ${{fdtcontroladdr}}"],
                        virtio_folder(folder), timeout)
