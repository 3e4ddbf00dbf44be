#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_archive: small archives of every map and name form.

The first byte of each seed is the fuzz target's selector (bit 0: BSD maps are read
big-endian); the archive follows."""
import os
import struct
import sys

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "archive")


def header(name, size):
    return b"%-16s%-12s%-6s%-6s%-8s%-10s`\n" % (name, b"0", b"0", b"0", b"644", b"%d" % size)


def member(name, data):
    return header(name, len(data)) + data + (b"\n" if len(data) & 1 else b"")


def coff_map(offsets, names):
    return struct.pack(">I", len(offsets)) + b"".join(struct.pack(">I", o) for o in offsets) + names


def map64(offsets, names):
    d = struct.pack(">Q", len(offsets)) + b"".join(struct.pack(">Q", o) for o in offsets) + names
    return d + b"\0" * (-len(d) % 8)


def bsd_map(entries, strings):
    d = struct.pack("<I", 8 * len(entries))
    d += b"".join(struct.pack("<II", n, o) for n, o in entries)
    return d + struct.pack("<I", len(strings)) + strings


MAGIC = b"!<arch>\n"
LONG = member(b"//", b"long_member_name.o/\nanother_long_name.o/\n")
SEEDS = {
    "plain": MAGIC + member(b"a.o/", b"OBJ1") + member(b"b.o/", b"OBJ22"),
    "empty": MAGIC,
    "coff": MAGIC + member(b"/", coff_map([80, 80], b"f\0g\0")) + member(b"a.o/", b"OBJ"),
    "coff2": MAGIC + member(b"/", coff_map([8], b"x\0")) + member(b"/", b"zz") + LONG
             + member(b"/0", b"OBJ") + member(b"/20", b"OBJ"),
    "sym64": MAGIC + member(b"/SYM64/", map64([88], b"sym\0")) + member(b"a.o/", b"OBJ"),
    "bsd": MAGIC + member(b"__.SYMDEF", bsd_map([(0, 8), (4, 8)], b"one\0two\0"))
           + member(b"a.o/", b"OBJ"),
    "bsd44": MAGIC + header(b"#1/20", 20 + 20) + b"__.SYMDEF SORTED\0\0\0\0"
             + bsd_map([(0, 8)], b"abc\0") + header(b"#1/12", 16) + b"bsd_name.o\0\0OBJ!",
    "thin": b"!<thin>\n" + member(b"//", b"lib/a.o/\n") + header(b"/0", 10)
            + header(b"/0:8", 4),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        for selector in (0, 1) if name.startswith("bsd") else (0,):
            path = os.path.join(OUT, name + ("-big" if selector else ""))
            with open(path, "wb") as f:
                f.write(bytes([selector]) + data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
