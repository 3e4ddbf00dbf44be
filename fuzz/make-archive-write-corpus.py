#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_archive_write into fuzz/corpus/archive_write.

Each seed is a flag byte (bit 0 no map, bit 1 deterministic, bit 2 traditional names)
followed by members: a name length byte (length - 1), the name, a 16-bit little-endian
size and the data. One seed holds an ARM object made with llvm-mc, so that the map is
computed from its symbols.
"""

import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "archive_write")


def member(name, data):
    return bytes([len(name) - 1]) + name + struct.pack("<H", len(data)) + data


def arm_object():
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "m.s")
        obj = os.path.join(tmp, "m.o")
        with open(src, "w") as f:
            f.write(".text\n.globl f\nf: bx lr\n.weak w\nw: nop\n.comm c,4,4\n")
        subprocess.run(["llvm-mc", "-triple=armv7a-unknown-freebsd", "-filetype=obj", "-o",
                        obj, src], check=True)
        with open(obj, "rb") as f:
            return f.read()


def main():
    os.makedirs(OUT, exist_ok=True)
    seeds = {
        "short": bytes([2]) + member(b"a", b"abcdefg") + member(b"b", b"xy"),
        "long-names": bytes([0]) + member(b"a-very-long-name-1.o", b"1" * 10)
        + member(b"a-very-long-name-2.o", b"2" * 11) + member(b"a-very-long-name-1.o", b""),
        "fifteen": bytes([6]) + member(b"fifteen_chars.o", b"x" * 15)
        + member(b"sixteen_chars1.o", b"y" * 16),
        "object": bytes([2]) + member(b"obj.o", arm_object()) + member(b"odd.txt", b"abc"),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
