#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_arm_link: the ARM link fixtures alone and in pairs, split
at the target's marker, each with a few settings of the link-choice bytes (13: the vector's
variant, 14 and 15: the link options and the output kind); and small objects assembled here
with llvm-mc for the erratum scans, the secure-gateway veneers and the unwind index, each
with the options that work on it. The regress-* inputs beside them are faults the target
found, kept as they were.

Usage: make-arm-link-corpus.py [LLVM-MC]"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "tov", "link", "fixtures")
ARM_FIXTURES = os.path.join(HERE, "..", "tests", "tov", "arm", "fixtures")
OUT = os.path.join(HERE, "corpus", "arm_link")
SPLIT = b"--tov-fuzz-split--"

SINGLES = ["start", "main", "other", "unwind", "movw", "symbols", "wrap", "big-be"]
PAIRS = [("start", "main"), ("start", "other"), ("group-one", "group-two"),
         ("linkonce1", "linkonce2"), ("start", "unwind")]
# static with collection, PIE without, shared library, relocatable, static with every option
CHOICES = {"static": 0x00, "pie": 0x03, "shared": 0x06, "reloc": 0x05, "opts": 0xf8}

# Byte 13: the variant, and whether the second object is the input import library.
PLAIN, FDPIC, NACL, VXWORKS = 0, 1, 2, 3
IN_IMPLIB = 4
# Byte 15, bits 3-7: options.
USE_BLX, VFP11_SCALAR, STM32_ALL, V4BX_INTERWORKING, TARGET1_REL = (0x08 << i for i in range(5))
# Byte 14: the further options, one a bit.
A8, NO_A8, BE8, NO_MERGE_EXIDX, EMIT_RELOCS, VFP11_VECTOR, CMSE_IMPLIB, STM32_DEFAULT = (
    1 << i for i in range(8))

# (seed name, fixture path, variant, byte 14, byte 15)
VARIANT_SEEDS = [
    ("start+main-vxworks-q", ("start", "main"), VXWORKS, EMIT_RELOCS, 0x00),
    ("start+main-vxworks-shared-q", ("start", "main"), VXWORKS, EMIT_RELOCS, 0x06),
    ("main-nacl", ("main",), NACL, 0, 0x00),
    ("main-nacl-pie", ("main",), NACL, 0, 0x03),
    ("start+main-q", ("start", "main"), PLAIN, EMIT_RELOCS, 0x00),
    ("unwind-no-merge", ("unwind",), PLAIN, NO_MERGE_EXIDX, 0x00),
    ("unwind-no-merge-reloc", ("unwind",), PLAIN, NO_MERGE_EXIDX, 0x05),
    ("big-be-be8", ("big-be",), PLAIN, BE8, 0x00),
    ("big-be-be8-opts", ("big-be",), PLAIN, BE8 | A8, 0xf8),
    ("main-a8", ("main",), PLAIN, A8, 0x00),
    ("main-no-a8", ("main",), PLAIN, NO_A8, 0x00),
]
ARM_VARIANT_SEEDS = [
    ("fdpic-v7-fdpic", "fdpic-v7", FDPIC, 0, 0x00),
    ("fdpic-v7-fdpic-shared", "fdpic-v7", FDPIC, 0, 0x06),
    ("fdpic-v7-fdpic-pie", "fdpic-v7", FDPIC, 0, 0x03),
    ("thumb-v7-a8", "thumb-v7", PLAIN, A8, 0x00),
    ("arm-v7-vxworks", "arm-v7", VXWORKS, EMIT_RELOCS, 0x06),
    ("armeb-v7-be8", "armeb-v7", PLAIN, BE8, 0x00),
    ("v8.1-m-main-cmse", "v8.1-m-main", PLAIN, CMSE_IMPLIB, 0x00),
]

# Assembled seeds: (name, triple, extra llvm-mc options, source, variant, byte 14, byte 15).
ASSEMBLED = [
    ("vfp11-scalar", "armv6-none-eabi", ["-mattr=+vfp2"], """
	.syntax unified
	.arch armv6
	.fpu vfpv2
	.text
	.arm
	.globl _start
	.type _start, %function
_start:	vmul.f32 s0, s1, s2
	vadd.f32 s1, s3, s4
	vmul.f32 s5, s6, s7
	mov r0, r0
	vadd.f32 s6, s8, s9
	vdiv.f32 s10, s11, s12
	vldmia r0, {s11-s12}
	.word 0xec100a00
	bx lr
""", PLAIN, 0, VFP11_SCALAR),
    ("vfp11-vector", "armv6-none-eabi", ["-mattr=+vfp2"], """
	.syntax unified
	.arch armv6
	.fpu vfpv2
	.text
	.arm
	.globl _start
	.type _start, %function
_start:	vmul.f32 s5, s6, s7
	mov r0, r0
	vadd.f32 s6, s8, s9
	vmul.f64 d1, d2, d3
	vmov d2, r0, r1
	bx lr
""", PLAIN, VFP11_VECTOR, 0x00),
    ("stm32-all", "thumbv7em-none-eabi", ["-mattr=+vfp4d16sp"], """
	.syntax unified
	.arch armv7e-m
	.fpu fpv4-sp-d16
	.text
	.thumb
	.globl _start
	.type _start, %function
	.thumb_func
_start:	ldmia.w r0, {r1-r9}
	ldmia.w r0, {r1-r8}
	vldmia r1!, {s0-s15}
	ldmdb.w r0!, {r1-r9}
	cmp r0, #0
	itte eq
	addeq r1, r1
	addeq r2, r2
	ldmne.w r0, {r1-r9}
	ldmia.w r0, {r1-r8, pc}
""", PLAIN, STM32_DEFAULT, STM32_ALL),
    # A 32-bit branch after a 32-bit instruction at the end of a 4 KiB page, to a target in
    # the same page and one in the next.
    ("cortex-a8", "thumbv7a-none-eabi", [], """
	.syntax unified
	.arch armv7-a
	.text
	.thumb
	.globl _start
	.type _start, %function
	.thumb_func
_start:	nop.w
back:	.space 0xff6
	add.w r0, r0, r1
	b.w back
	add.w r0, r0, r1
	bl next
	add.w r0, r0, r1
	beq.w back
next:	bx lr
""", PLAIN, A8, 0x00),
    # An ARMv8-M secure entry function and its symbol of the secure gateway.
    ("cmse-entry", "thumbv8m.main-none-eabi", ["-mattr=+8msecext"], """
	.syntax unified
	.arch armv8-m.main
	.text
	.thumb
	.globl entry, __acle_se_entry
	.type entry, %function
	.type __acle_se_entry, %function
	.thumb_func
entry:
__acle_se_entry:
	bxns lr
	.size entry, . - entry
	.size __acle_se_entry, . - __acle_se_entry
	.globl _start
	.type _start, %function
	.thumb_func
_start:	bl entry
	bx lr
""", PLAIN, CMSE_IMPLIB, 0x00),
    # An import library of an earlier link: the entry's veneer at 0x40000, Thumb.
    ("implib", "thumbv8m.main-none-eabi", [], """
	.syntax unified
	.globl entry
	.type entry, %function
	.set entry, 0x40001
	.size entry, 8
""", PLAIN, 0, 0x00),
    # Unwind entries of functions with and without tables, some the same, for the index
    # edits.
    ("exidx-edits", "armv7a-none-eabi", [], """
	.syntax unified
	.text
	.globl _start
	.type _start, %function
	.fnstart
_start:	bx lr
	.cantunwind
	.fnend
	.type f1, %function
	.fnstart
f1:	bx lr
	.cantunwind
	.fnend
	.type f2, %function
f2:	bx lr
	.type f3, %function
	.fnstart
f3:	push {r4, lr}
	.save {r4, lr}
	pop {r4, pc}
	.fnend
	.type f4, %function
	.fnstart
f4:	push {r4, lr}
	.save {r4, lr}
	pop {r4, pc}
	.fnend
""", PLAIN, NO_MERGE_EXIDX, 0x00),
]


# Pairs of assembled objects: (seed name, first, second, variant, byte 14, byte 15).
ASSEMBLED_PAIRS = [
    ("cmse-entry+implib", "cmse-entry", "implib", PLAIN | IN_IMPLIB, CMSE_IMPLIB, 0x00),
    ("cmse-entry+implib-new", "cmse-entry", "implib", PLAIN | IN_IMPLIB, 0, 0x00),
]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def with_choice(data, variant, more, choice):
    return data[:13] + bytes([variant, more, choice]) + data[16:]


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def main():
    mc = sys.argv[1] if len(sys.argv) > 1 else (shutil.which("llvm-mc") or "llvm-mc-14")
    os.makedirs(OUT, exist_ok=True)
    fixture = lambda name: read(os.path.join(FIXTURES, name + ".o"))
    for name in SINGLES:
        for label, choice in CHOICES.items():
            write(f"{name}-{label}", with_choice(fixture(name), 0, 0, choice))
    for a, b in PAIRS:
        for label in ("static", "shared"):
            write(f"{a}+{b}-{label}",
                  with_choice(fixture(a), 0, 0, CHOICES[label]) + SPLIT + fixture(b))
    for name, inputs, variant, more, choice in VARIANT_SEEDS:
        data = with_choice(fixture(inputs[0]), variant, more, choice)
        for other in inputs[1:]:
            data += SPLIT + fixture(other)
        write(name, data)
    for name, path, variant, more, choice in ARM_VARIANT_SEEDS:
        write(name, with_choice(read(os.path.join(ARM_FIXTURES, path + ".o")), variant, more,
                                choice))
    with tempfile.TemporaryDirectory() as tmp:
        for name, triple, extra, source, variant, more, choice in ASSEMBLED:
            obj = os.path.join(tmp, name + ".o")
            subprocess.run([mc, "-triple=" + triple, "-filetype=obj", *extra, "-o", obj],
                           input=source.encode(), check=True)
            write(name, with_choice(read(obj), variant, more, choice))
        for name, first, second, variant, more, choice in ASSEMBLED_PAIRS:
            write(name, with_choice(read(os.path.join(tmp, first + ".o")), variant, more, choice)
                  + SPLIT + read(os.path.join(tmp, second + ".o")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
