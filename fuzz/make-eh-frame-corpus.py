#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_eh_frame: ".eh_frame" sections laid out byte by byte.

Each seed is byte 0 (output kind in bits 0-1, relocation count in bits 2-7), the
relocation records {u16 offset, u8 symbol index, u8 type} and the section: CIEs of
versions 1, 3 and 4 with "zR", "zPLR" and empty augmentations, FDEs with and without
LSDA pointers, DW_CFA_set_loc in an FDE, trailing DW_CFA_nop padding and terminators."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "eh_frame")
R_ARM_ABS32, R_ARM_REL32 = 2, 3


def uleb(v):
    out = b""
    while True:
        b = v & 0x7F
        v >>= 7
        out += bytes([b | (0x80 if v else 0)])
        if not v:
            return out


def pad4(body):
    return body + b"\0" * (-(len(body) + 4) % 4)


def cie(version=1, aug=b"zR", data=b"\x1b", insns=b"\x0c\x0d\x00"):
    body = struct.pack("<I", 0) + bytes([version]) + aug + b"\0"
    if version == 4:
        body += b"\x04\x00"
    body += uleb(1) + b"\x7c" + (b"\x0e" if version == 1 else uleb(14))
    if aug.startswith(b"z"):
        body += uleb(len(data))
    body += data + insns
    body = pad4(body)
    return struct.pack("<I", len(body)) + body


def fde(at, cie_at, lsda=None, insns=b"\x0e\x08", aug=True):
    body = struct.pack("<IiI", at + 4 - cie_at, 0, 8)
    if aug:
        body += uleb(4 if lsda is not None else 0)
    if lsda is not None:
        body += struct.pack("<I", lsda)
    body = pad4(body + insns)
    return struct.pack("<I", len(body)) + body


def seed(kind, relocs, section):
    head = bytes([kind | len(relocs) << 2])
    for off, sym, typ in relocs:
        head += struct.pack("<HBB", off, sym, typ)
    return head + section


def main():
    os.makedirs(OUT, exist_ok=True)
    seeds = {}
    c = cie()
    f = fde(len(c), 0)
    base = c + f
    seeds["zr"] = seed(0, [(len(c) + 8, 1, R_ARM_REL32)], base + b"\0" * 4)
    seeds["zr-pie"] = seed(1, [(len(c) + 8, 2, R_ARM_REL32)], base + b"\0" * 12)
    seeds["v3"] = seed(2, [], cie(3) + b"\0" * 4)
    seeds["v4"] = seed(0, [], cie(4) + b"\0" * 4)
    c2 = cie(aug=b"", data=b"")
    seeds["empty-aug-pie"] = seed(1, [(len(c2) + 8, 1, R_ARM_ABS32)],
                                  c2 + fde(len(c2), 0, aug=False))
    # "zPLR": personality 0x9b (indirect pc-relative sdata4), LSDA and FDE 0x1b.
    c3 = cie(aug=b"zPLR", data=b"\x9b\0\0\0\0\x1b\x1b")
    pers_at = 4 + 4 + 1 + 5 + 3 + 1 + 1
    f3 = fde(len(c3), 0, lsda=0)
    seeds["zplr"] = seed(1, [(pers_at, 2, R_ARM_REL32), (len(c3) + 8, 1, R_ARM_REL32),
                             (len(c3) + 8 + 9, 1, R_ARM_REL32)], c3 + f3)
    seeds["setloc"] = seed(1, [(len(c) + 8, 1, R_ARM_REL32)],
                           c + fde(len(c), 0, insns=b"\x01\0\0\0\0\x0e\x08"))
    seeds["terminator"] = seed(0, [], b"\0" * 4)
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
