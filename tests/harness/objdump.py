"""The ARM objdump's listings of an object, an archive or an ELF, read into
records: its disassembly (-d) split into routines, each with its
instructions and, for -dr, the relocations among them, and its relocation
records (-r) by section. Each record names the object file it stands in
(the archive member).

Imported by path: a script puts this folder on sys.path first.
"""
import re
import subprocess
from dataclasses import dataclass, field

# An ARM condition suffix, or none.
COND = r"(?:eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?"

_MEMBER = re.compile(r"^(\S+):\s+file format")
_DISASSEMBLY = re.compile(r"^Disassembly of section (\S+):$")
_RECORDS = re.compile(r"^RELOCATION RECORDS FOR \[([^\]]+)\]:")
_LABEL = re.compile(r"^([0-9a-f]+) <([^>]+)>:$")
_INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\t(\S+)(?:\t(.*))?$")
_INLINE_RELOCATION = re.compile(r"^\s+([0-9a-f]+): (R_ARM_\w+)\s+(\S+)")
_RECORD = re.compile(r"^([0-9a-f]{8}) (R_ARM_\w+)\s+(\S+)")


@dataclass
class Instruction:
    address: int
    mnemonic: str
    operands: str  # without the disassembler's comment (after "@" or ";")

    @property
    def is_data(self):
        """A word of data among the code (.word, .short ...): a literal pool."""
        return self.mnemonic.startswith(".")

    @property
    def text(self):
        return f"{self.mnemonic} {self.operands}".strip()


@dataclass
class Relocation:
    member: str
    section: str
    offset: int
    kind: str    # R_ARM_...
    target: str  # the symbol or section it refers to


@dataclass
class Routine:
    member: str
    section: str
    name: str      # the label; None for code before the section's first label
    address: int
    lines: list = field(default_factory=list)  # Instruction and (-dr) Relocation records in order

    @property
    def instructions(self):
        return [line for line in self.lines if isinstance(line, Instruction)]


@dataclass
class Listing:
    members: list = field(default_factory=list)      # the object files in order
    routines: list = field(default_factory=list)     # of the disassembly, in order
    relocations: list = field(default_factory=list)  # the relocation records (-r), in order

    def labels(self):
        """name -> address of every routine (the last of a name given twice)."""
        return {r.name: r.address for r in self.routines if r.name is not None}

    def instructions(self):
        """address -> Instruction over all routines."""
        return {i.address: i for r in self.routines for i in r.instructions}


def parse(text):
    """The Listing of objdump's output text (-d, -dr, -r or a mix)."""
    listing = Listing()
    member = section = routine = None
    for line in text.splitlines():
        m = _MEMBER.match(line)
        if m:
            member, section, routine = m.group(1), None, None
            listing.members.append(member)
            continue
        m = _DISASSEMBLY.match(line) or _RECORDS.match(line)
        if m:
            section, routine = m.group(1), None
            continue
        m = _LABEL.match(line)
        if m:
            routine = Routine(member, section, m.group(2), int(m.group(1), 16))
            listing.routines.append(routine)
            continue
        m = _RECORD.match(line)
        if m:
            listing.relocations.append(Relocation(member, section, int(m.group(1), 16), *m.group(2, 3)))
            continue
        m = _INLINE_RELOCATION.match(line) or _INSTRUCTION.match(line)
        if not m:
            continue
        if routine is None:
            routine = Routine(member, section, None, int(m.group(1), 16))
            listing.routines.append(routine)
        if m.re is _INLINE_RELOCATION:
            routine.lines.append(Relocation(member, section, int(m.group(1), 16), *m.group(2, 3)))
        else:
            operands = (m.group(3) or "").split("@")[0].split(";")[0].strip()
            routine.lines.append(Instruction(int(m.group(1), 16), m.group(2), operands))
    return listing


def read(tool, path, *options):
    """The Listing of `tool options path` (tool: the ARM objdump)."""
    return parse(subprocess.run([tool, *options, path], check=True, capture_output=True,
                                text=True).stdout)
