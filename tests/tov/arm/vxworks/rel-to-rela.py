#!/usr/bin/env python3
# Rewrites every SHT_REL section of a little-endian ELF32 ARM object as SHT_RELA, the
# relocation form of the VxWorks outputs: each entry gets the addend its instruction or
# word held in place (for the types these fixtures use), the section is renamed ".rela..."
# and, with the new section-name table, written at the end of the file.
# Usage: rel-to-rela.py IN OUT
import struct
import sys

R_ARM_ABS32, R_ARM_CALL, R_ARM_JUMP24, R_ARM_MOVW_ABS_NC, R_ARM_MOVT_ABS = 2, 28, 29, 43, 44


def sext(v, bits):
    return v - (1 << bits) if v & (1 << (bits - 1)) else v


def addend(kind, word):
    if kind == R_ARM_ABS32:
        return sext(word, 32)
    if kind in (R_ARM_CALL, R_ARM_JUMP24):
        return sext(word & 0xffffff, 24) << 2
    if kind in (R_ARM_MOVW_ABS_NC, R_ARM_MOVT_ABS):
        return sext(((word >> 4) & 0xf000) | (word & 0xfff), 16)
    raise SystemExit("rel-to-rela: relocation type %d not handled" % kind)


data = bytearray(open(sys.argv[1], "rb").read())
assert data[:4] == b"\x7fELF" and data[4] == 1 and data[5] == 1
shoff, = struct.unpack_from("<I", data, 0x20)
shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2e)
headers = [list(struct.unpack_from("<10I", data, shoff + i * shentsize)) for i in range(shnum)]
names = bytearray(data[headers[shstrndx][4]:headers[shstrndx][4] + headers[shstrndx][5]])
tail = bytearray()
base = len(data)
for h in headers:
    if h[1] != 9:  # SHT_REL
        continue
    target = headers[h[7]]
    rela = bytearray()
    for k in range(h[5] // 8):
        offset, info = struct.unpack_from("<II", data, h[4] + 8 * k)
        word, = struct.unpack_from("<I", data, target[4] + offset)
        rela += struct.pack("<IIi", offset, info, addend(info & 0xff, word))
    old = names[h[0]:names.index(b"\0", h[0])]
    h[0] = len(names)
    names += b".rela" + old[4:] + b"\0"
    h[1], h[4], h[5], h[9] = 4, base + len(tail), len(rela), 12
    tail += rela
    while len(tail) % 4:
        tail += b"\0"
headers[shstrndx][4], headers[shstrndx][5] = base + len(tail), len(names)
tail += names
while len(tail) % 4:
    tail += b"\0"
struct.pack_into("<I", data, 0x20, base + len(tail))
for h in headers:
    tail += struct.pack("<10I", *h)
open(sys.argv[2], "wb").write(data + tail)
