#!/usr/bin/env python3
"""Makes the seeds of the DWARF fuzz target from the reader's test fixtures: the debug
sections of each ELF32 little-endian fixture in the target's input layout (nine 16-bit
lengths, the sections, then addresses to look up)."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "..", "..", "tests", "tov", "dwarf", "fixtures")
NAMES = [".debug_abbrev", ".debug_info", ".debug_line", ".debug_str", ".debug_str_offsets",
         ".debug_addr", ".debug_line_str", ".debug_ranges", ".debug_rnglists"]


def sections(data):
    shoff, = struct.unpack_from("<I", data, 32)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 46)
    headers = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    strtab = headers[shstrndx]
    out = {}
    for h in headers:
        start = strtab[4] + h[0]
        name = data[start:data.index(b"\0", start)].decode()
        out[name] = (h[3], data[h[4]:h[4] + h[5]])  # address, contents
    return out


def main():
    for fixture in sorted(os.listdir(FIXTURES)):
        if not fixture.endswith(".elf") or "zlib" in fixture:
            continue
        with open(os.path.join(FIXTURES, fixture), "rb") as f:
            secs = sections(f.read())
        blobs = [secs.get(n, (0, b""))[1] for n in NAMES]
        seed = struct.pack("<9H", *[len(b) for b in blobs]) + b"".join(blobs)
        text_address, text = secs[".text"]
        seed += b"".join(struct.pack("<I", text_address + a) for a in range(0, len(text), 16))
        name = os.path.join(HERE, fixture.replace(".elf", ".seed"))
        with open(name, "wb") as f:
            f.write(seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
