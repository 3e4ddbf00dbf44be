#!/bin/sh
# The mapping-symbol fixtures: make-map-fixtures.sh OUT_DIR LLVM_MC
set -e
out="$1"
mc="$2"
mkdir -p "$out"

# ARM code, Thumb code and a data word in .text (the assembler's "$a.N", "$t.N", "$d.N");
# a second section with a written "$t.extra", a "$tx" that is no mapping symbol and a
# global "$a" that is none either.
"$mc" -triple=armv7a-none-eabi -filetype=obj -o "$out/spans.o" <<'S'
	.syntax unified
	.text
	.arm
f:	mov r0, r1
	bx lr
	.thumb
g:	movs r0, #1
	bx lr
	.p2align 2
	.word 0x12345678
	.section .text.two,"ax",%progbits
	.arm
	nop
"$t.extra":
	nop
"$tx":
	nop
	.globl "$a"
"$a":
	nop
S

# A section that holds only data, marked by one written "$d" at 0.
"$mc" -triple=armv7a-none-eabi -filetype=obj -o "$out/data.o" <<'S'
	.text
"$d":
	.word 1, 2
S
touch "$out/stamp"
