#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_sframe: small ".sframe" images laid out byte by byte.

Each seed is one image: the 28-byte header, an optional auxiliary header, the FDE
sub-section (20 bytes per function) and the FRE sub-section, in either byte order, of
format version 1 or 2, with rows of every start-address and offset width, PC-increment
and PC-mask functions, fixed RA/FP offsets, and sub-sections placed away from where a
writer puts them (the header's offsets say where)."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "sframe")
ABI = 0x7e  # no SFrame ABI code exists for 32-bit ARM: one no ABI has
WIDTH = {0: 1, 1: 2, 2: 4}


def info(count, width_code, fp_base=False, mangled=False):
    return int(fp_base) | count << 1 | width_code << 5 | (0x80 if mangled else 0)


def image(fdes, big=False, version=2, flags=1, abi=ABI, fixed_fp=0, fixed_ra=0, aux=b"",
          fde_gap=0, fre_gap=0):
    """fdes: (start, size, fre_type, fde_type, rep_block, [(start, info, [offsets])])."""
    o = ">" if big else "<"
    fres, fre_offs, count = b"", [], 0
    for _, _, fre_type, _, _, rows in fdes:
        fre_offs.append(len(fres))
        for start, row_info, offsets in rows:
            a = {1: "B", 2: "H", 4: "I"}[WIDTH[fre_type]]
            w = {1: "b", 2: "h", 4: "i"}[[1, 2, 4, 0][(row_info >> 5) & 3]]
            fres += struct.pack(o + a + "B" + w * len(offsets), start, row_info, *offsets)
            count += 1
    fde_bytes = 20 * len(fdes)
    out = struct.pack(o + "HBBBbbBIIIII", 0xDEE2, version, flags, abi, fixed_fp, fixed_ra,
                      len(aux), len(fdes), count, len(fres), fde_gap,
                      fde_gap + fde_bytes + fre_gap)
    out += aux + b"\xee" * fde_gap
    for (start, size, fre_type, fde_type, rep, rows), off in zip(fdes, fre_offs):
        out += struct.pack(o + "iIIIBBH", start, size, off, len(rows), fre_type + 16 * fde_type,
                           rep, 0)
    return out + b"\xdd" * fre_gap + fres


THREE = [
    (0x100, 0x40, 0, 0, 0, [(0, info(1, 0), [8]), (4, info(2, 0), [16, -8]),
                            (0x20, info(3, 0, True), [16, -8, -16])]),
    (0x200, 0x1234, 1, 0, 0, [(0, info(1, 1), [0x300]),
                              (0x1000, info(2, 1, mangled=True), [-0x300, -4])]),
    (0x20000, 0x12345, 2, 0, 0, [(0, info(1, 2), [0x12345678]), (0x10, info(2, 2), [-5, 7]),
                                 (0x12344, info(3, 1, True), [12, -4, -8])]),
]
PLT = [
    (-0x40, 0x20, 0, 0, 0, [(0, info(1, 0), [8])]),
    (0x248, 0x30, 0, 1, 16, [(0, info(1, 0), [4]), (6, info(1, 0), [5])]),
]
UNSORTED = [
    (0x300, 0x10, 0, 0, 0, [(0, info(1, 0), [1]), (8, info(1, 0), [2])]),
    (-20, 0x10, 0, 0, 0, [(0, info(1, 0), [3])]),
    (0x300, 0x8, 0, 0, 0, [(0, info(2, 0), [4, -4])]),
]
SEEDS = {
    "three-le": image(THREE),
    "three-be": image(THREE, big=True),
    "fixed-offsets": image(THREE, fixed_fp=-16, fixed_ra=-8),
    "version1-be": image(THREE, big=True, version=1, flags=2),
    "spaced": image(THREE, aux=b"\xa0\xa1\xa2", fde_gap=12, fre_gap=5),
    "spaced-be": image(PLT, big=True, aux=b"\xa0", fde_gap=4, fre_gap=3),
    "plt": image(PLT),
    "unsorted": image(UNSORTED, flags=0),
    "empty": image([]),
    "no-rows": image([(0, 0x10, 0, 0, 0, [])]),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name + ".sframe"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
