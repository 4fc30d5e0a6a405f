"""Drives U-Boot (Debian's u-boot-qemu) over its serial console: stop the
autoboot, then `bootz ADDR - $fdtcontroladdr` on an image that QEMU placed
at ADDR. The sample kernel's report arrives through semihosting (stderr)."""
import os
import selectors
import subprocess
import time

import qemu_run as q


def bootz(machine, image, addr, timeout=q.RUN_TIMEOUT):
    args = [q.QEMU, "-display", "none", "-monitor", "none", "-serial", "stdio"] + q.SEMIHOSTING
    args += list(machine) + q.place(image, addr)
    p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=dict(os.environ, QEMU_AUDIO_DRV="none"))
    sel = selectors.DefaultSelector()
    sel.register(p.stdout, selectors.EVENT_READ, "console")
    sel.register(p.stderr, selectors.EVENT_READ, "semihosting")
    console, semihosting = b"", b""
    # What to send once the console shows a text: stop the autoboot, then boot.
    script = [(b"Hit any key to stop autoboot", b"\n"),
              (b"=> ", f"bootz {addr:#x} - ${{fdtcontroladdr}}\n".encode())]
    deadline = time.monotonic() + timeout
    open_streams = 2
    try:
        while open_streams and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=0.5):
                chunk = os.read(key.fileobj.fileno(), 4096)
                if not chunk:
                    sel.unregister(key.fileobj)
                    open_streams -= 1
                elif key.data == "console":
                    console += chunk
                else:
                    semihosting += chunk
            if script and script[0][0] in console:
                console = console.split(script[0][0], 1)[1]
                p.stdin.write(script.pop(0)[1])
                p.stdin.flush()
        if open_streams:
            raise q.Failure(f"U-Boot run did not finish within {timeout} s; console: "
                            f"{console[-2000:]!r}; semihosting: {semihosting!r}")
        p.wait(timeout=5)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return q.Run(p.returncode, semihosting.decode(errors="replace"))
