#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_elf_link from the ELF link test fixtures.

The fixture scripts of tests/tov/link/elf/fixtures are run into a scratch folder with
llvm-mc and clang (objects with ".stab", .eh_frame, COMDAT groups and linked-once sections,
mergeable strings, ".sframe", complex symbols, GC roots and vtables); every little-endian
ELF32 relocatable of at most 16 KiB becomes a seed, and the pairs of objects that meet in
the fixtures' tests (two copies of a group, two ".sframe" inputs) become seeds of two
objects joined by the target's separator. One object is made here: relocations against
symbols whose names are relocation expressions (STT_RELC, STT_SRELC). Each seed is written with the collection and
without it (byte 15, the identification's padding, bit 0), a few as PIE and relocatable
links too (bits 1-2).

Usage: make-elf-link-corpus.py [LLVM_MC [CLANG]]"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "tov", "link", "elf", "fixtures")
OUT = os.path.join(HERE, "corpus", "elf_link")
SPLIT = b"--tov-fuzz-split--"
LIMIT = 16 * 1024

# Each fixture script and its arguments after OUTDIR.
SCRIPTS = [
    ("make-complex-fixtures.sh", ["mc"]),
    ("make-dedup-fixtures.sh", ["mc", "clang"]),
    ("make-eh-frame-fixtures.sh", ["mc", "clang"]),
    ("make-section-fixtures.sh", ["mc"]),
    ("make-sframe-fixtures.sh", ["mc"]),
    ("make-outsyms-fixtures.sh", ["mc"]),
    ("make-gc-fixtures.sh", ["clang", "mc", "lld"]),
]
PAIRS = [
    ("dedup", "once-a.o", "once-b.o"),
    ("dedup", "cxx-a.o", "cxx-b.o"),
    ("dedup", "once-a.o", "text-only.o"),
    ("sframe", "sframe-a.o", "sframe-b.o"),
]


# Relocations against symbols whose names are expressions; their types are made STT_RELC
# and STT_SRELC below, as an assembler of such expressions would leave them.
COMPLEX = """  .text
loc_text:
  .word 0
  .globl gfun
gfun:
  .word "+s8:loc_text:#4"
  .word "-s4:gfun:S5:.data"
  .word "<<#1:>>.:#2"
  .data
loc_data:
  .word "&S9:.data.end:|s8:loc_data:#ff"
  .word "/#10:%#7:#0"
"""


def complex_object(mc, scratch):
    src, obj = os.path.join(scratch, "complex.s"), os.path.join(scratch, "complex.o")
    with open(src, "w") as f:
        f.write(COMPLEX)
    if subprocess.run([mc, "-triple=armv7a-unknown-linux", "-filetype=obj", src, "-o", obj],
                      stderr=subprocess.DEVNULL).returncode != 0:
        return None
    data = bytearray(open(obj, "rb").read())
    shoff, = struct.unpack_from("<I", data, 32)
    count, = struct.unpack_from("<H", data, 48)
    for i in range(count):
        h = struct.unpack_from("<10I", data, shoff + 40 * i)
        if h[1] != 2:  # SHT_SYMTAB
            continue
        strtab = struct.unpack_from("<10I", data, shoff + 40 * h[6])
        for k in range(1, h[5] // 16):
            at = h[4] + 16 * k
            name_at = strtab[4] + struct.unpack_from("<I", data, at)[0]
            first = data[name_at:name_at + 1]
            if first and first in b"+-<&/":
                data[at + 12] = 0x10 | (9 if first == b"-" else 8)  # global STT_SRELC/RELC
    return bytes(data)


def relocatable_le32(data):
    return (len(data) >= 52 and data[:4] == b"\x7fELF" and data[4] == 1 and data[5] == 1
            and data[16:18] == b"\x01\x00")


def main():
    mc = sys.argv[1] if len(sys.argv) > 1 else shutil.which("llvm-mc")
    clang = sys.argv[2] if len(sys.argv) > 2 else shutil.which("clang")
    tools = {"mc": mc, "clang": clang, "lld": shutil.which("ld.lld") or "ld.lld"}
    os.makedirs(OUT, exist_ok=True)
    seeds = {}
    with tempfile.TemporaryDirectory() as scratch:
        for script, args in SCRIPTS:
            tag = script[len("make-"):-len("-fixtures.sh")]
            where = os.path.join(scratch, tag)
            made = subprocess.run(
                ["sh", os.path.join(FIXTURES, script), where] + [tools[a] for a in args],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if made.returncode != 0 and not os.path.isdir(where):
                continue
            for root, _, files in os.walk(where):
                for name in sorted(files):
                    if not name.endswith(".o") or name.endswith("-be.o"):
                        continue
                    with open(os.path.join(root, name), "rb") as f:
                        data = f.read()
                    if relocatable_le32(data) and len(data) <= LIMIT:
                        seeds[f"{tag}-{name[:-2]}"] = data
        made = complex_object(mc, scratch)
        if made:
            seeds["complex-expressions"] = made
        for tag, a, b in PAIRS:
            if f"{tag}-{a[:-2]}" in seeds and f"{tag}-{b[:-2]}" in seeds:
                seeds[f"{tag}-{a[:-2]}+{b[:-2]}"] = (seeds[f"{tag}-{a[:-2]}"] + SPLIT +
                                                     seeds[f"{tag}-{b[:-2]}"])
    # Byte 15 of the first object chooses the link (bit 0: no collection; bits 1-2: the
    # output kind): each seed also goes in uncollected, and some as PIE and relocatable.
    for name, data in sorted(seeds.items()):
        kinds = {"": 0, "-nogc": 1}
        if any(k in name for k in ("dedup-once-a", "eh-frame-cfi", "sframe-sframe-a")):
            kinds.update({"-pie": 2, "-r": 5})
        for suffix, option in kinds.items():
            with open(os.path.join(OUT, name + suffix), "wb") as f:
                f.write(data[:15] + bytes([option]) + data[16:])
    print(f"{len(os.listdir(OUT))} seeds in {OUT}")


if __name__ == "__main__":
    main()
