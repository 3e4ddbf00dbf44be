#!/usr/bin/env python3
"""Turns an ARM relocatable object made by llvm-mc into an FDPIC one: the OS ABI byte
becomes 65 (ELFOSABI_ARM_FDPIC) and the relocation types R_ARM_PRIVATE_1 .. _7
(113-119), which the assembler's ".reloc" directives accept as stand-ins, become the
FDPIC types 161-167 (GOTFUNCDESC, GOTOFFFUNCDESC, FUNCDESC, FUNCDESC_VALUE,
TLS_GD32_FDPIC, TLS_LDM32_FDPIC, TLS_IE32_FDPIC).

Usage: patch-fdpic.py IN OUT [--keep-osabi]
"""
import struct
import sys

SHT_REL = 9


def main():
    src, dst = sys.argv[1], sys.argv[2]
    keep_osabi = "--keep-osabi" in sys.argv[3:]
    b = bytearray(open(src, "rb").read())
    if b[:4] != b"\x7fELF" or b[4] != 1 or b[5] not in (1, 2):
        sys.exit("patch-fdpic.py: %s: not an ELF32 file" % src)
    e = "<" if b[5] == 1 else ">"
    if not keep_osabi:
        b[7] = 65
    shoff, = struct.unpack_from(e + "I", b, 32)
    shentsize, shnum = struct.unpack_from(e + "HH", b, 46)
    for i in range(shnum):
        h = shoff + i * shentsize
        sh_type, = struct.unpack_from(e + "I", b, h + 4)
        offset, size = struct.unpack_from(e + "II", b, h + 16)
        entsize, = struct.unpack_from(e + "I", b, h + 36)
        if sh_type != SHT_REL or entsize != 8:
            continue
        for at in range(offset, offset + size, 8):
            info, = struct.unpack_from(e + "I", b, at + 4)
            kind = info & 0xff
            if 113 <= kind <= 119:
                struct.pack_into(e + "I", b, at + 4, (info & ~0xff) | (kind + 48))
    open(dst, "wb").write(b)


if __name__ == "__main__":
    main()
