#!/usr/bin/env python3
"""Copies a little-endian ELF32 object with the EABI version (the top byte of e_flags)
cleared, as objects of the old ARM ABI have it: clear-eabi-version.py IN OUT"""
import struct
import sys

E_FLAGS = 36

with open(sys.argv[1], "rb") as f:
    data = bytearray(f.read())
if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
    sys.exit("not a little-endian ELF32 file: " + sys.argv[1])
(flags,) = struct.unpack_from("<I", data, E_FLAGS)
struct.pack_into("<I", data, E_FLAGS, flags & 0x00FFFFFF)
with open(sys.argv[2], "wb") as f:
    f.write(data)
