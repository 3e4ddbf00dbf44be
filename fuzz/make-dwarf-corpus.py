#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_dwarf from the DWARF reader's little-endian ELF32 fixtures.

Each seed is the target's input: ten 16-bit lengths, the debug sections' bytes (dumped
with llvm-objcopy) in the target's order, then 32-bit addresses to look up, every 4 bytes
of the fixture's code sections. The target's ELF shell puts its ".text" at 0x80000, where
the linked fixtures have their code; the relocatable ones keep their zero-based addresses."""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "dwarf")
FIXTURES = os.path.join(HERE, "..", "tests", "tov", "dwarf", "fixtures")
# Compressed debug sections would reach the shell without their flag, and the
# big-endian ones in the wrong byte order.
INPUTS = ["inline-dwarf4.elf", "inline-dwarf5.elf", "inline-armv7a.o",
          "reloc/reloc.o", "reloc/reloc-emit.elf"]
NAMES = [".debug_abbrev", ".debug_info", ".debug_line", ".debug_str", ".debug_str_offsets",
         ".debug_addr", ".debug_line_str", ".debug_ranges", ".debug_rnglists", ".debug_aranges"]
SHF_EXECINSTR = 4
LIMIT = 64 * 1024


def section_table(data):
    """(name, flags, address, size) of each section, from the ELF32 little-endian headers."""
    shoff, = struct.unpack_from("<I", data, 32)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 46)
    headers = [struct.unpack_from("<10I", data, shoff + i * shentsize) for i in range(shnum)]
    names = headers[shstrndx][4]
    out = []
    for h in headers:
        start = names + h[0]
        out.append((data[start:data.index(b"\0", start)].decode(), h[2], h[3], h[5]))
    return out


def dump(path, name, scratch):
    target = os.path.join(scratch, "section")
    subprocess.run(["llvm-objcopy", "--dump-section", "%s=%s" % (name, target), path,
                    os.path.join(scratch, "discard")], check=True)
    with open(target, "rb") as f:
        return f.read()


def seed(path, scratch):
    with open(path, "rb") as f:
        table = section_table(f.read())
    present = {t[0] for t in table}
    blobs = [dump(path, n, scratch) if n in present else b"" for n in NAMES]
    out = struct.pack("<10H", *[len(b) for b in blobs]) + b"".join(blobs)
    for _, flags, address, size in table:
        if flags & SHF_EXECINSTR:
            out += b"".join(struct.pack("<I", address + a) for a in range(0, size, 4))
    return out[:LIMIT]


def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        for fixture in INPUTS:
            data = seed(os.path.join(FIXTURES, fixture), scratch)
            name = os.path.basename(fixture).rsplit(".", 1)[0]
            name += "-o" if fixture.endswith(".o") else ""
            with open(os.path.join(OUT, name + ".seed"), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
