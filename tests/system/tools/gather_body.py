#!/usr/bin/env python3
"""Gathers the body of the large sample kernel: real ARM machine code, the
executable sections of the object files in the arm-none-eabi multilib
archives that Debian's libnewlib-arm-none-eabi (and, when installed,
libstdc++-arm-none-eabi-newlib) provide. ARM-state libraries come first,
then the Thumb ones, in a fixed order, until the wanted size is reached, so
the body is the same on every machine with the same packages.

    gather_body.py OUT SIZE LIBDIR...

The code is taken as the objects hold it: calls to other objects are still
unresolved, as in any relocatable file.
"""
import os
import struct
import sys

ARCHIVE_NAMES = ["libstdc++.a", "libc.a", "libm.a", "libsupc++.a"]
SHF_EXECINSTR = 0x4


def archive_members(data):
    if not data.startswith(b"!<arch>\n"):
        return
    pos = 8
    while pos + 60 <= len(data):
        header = data[pos:pos + 60]
        size = int(header[48:58].decode().strip())
        name = header[0:16].decode().strip()
        body = data[pos + 60:pos + 60 + size]
        if name not in ("/", "//", "/SYM64/"):
            yield body
        pos += 60 + size + (size & 1)


def code_sections(obj):
    if obj[:4] != b"\x7fELF" or obj[4] != 1 or obj[5] != 1:
        return
    shoff, = struct.unpack_from("<I", obj, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", obj, 0x2E)
    for i in range(shnum):
        _, sh_type, flags, _, offset, size = struct.unpack_from("<IIIIII", obj, shoff + i * shentsize)
        if sh_type == 1 and flags & SHF_EXECINSTR:  # PROGBITS
            yield obj[offset:offset + size]


def library_dirs(roots):
    """Every multilib folder under the roots, ARM state before Thumb."""
    found = {path for root in roots for path, _, _ in os.walk(root)}
    return sorted(found, key=lambda p: ("/thumb" in p, p))


def main():
    out, wanted, roots = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    body = bytearray()
    seen = set()
    for folder in library_dirs(roots):
        for name in ARCHIVE_NAMES:
            path = os.path.join(folder, name)
            if not os.path.isfile(path):
                continue
            key = os.stat(path).st_ino
            if key in seen:
                continue
            seen.add(key)
            for member in archive_members(open(path, "rb").read()):
                for code in code_sections(member):
                    body += code
                    if len(body) >= wanted:
                        open(out, "wb").write(body[:wanted])
                        return
    sys.exit(f"gather_body: only {len(body)} bytes of code found under {roots}")


if __name__ == "__main__":
    main()
