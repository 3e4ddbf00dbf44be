#!/bin/sh
# The fixtures of the linker-made mapping symbols: make-marker-fixtures.sh OUT_DIR LLVM_MC
#   iplt.o   a static program: _start takes the addresses of a global indirect function
#            (f) and a local one (lf) from its literal pool, so that each gets an ".iplt"
#            entry; ".rodata.nomap" holds data without mapping symbols (the assembler writes
#            none in sections that are not code).
set -e
out="$1"
mc="$2"
mkdir -p "$out"

"$mc" -triple=armv7a-linux-gnueabihf -filetype=obj -o "$out/iplt.o" <<'S'
	.syntax unified
	.text
	.arm
	.type impl, %function
impl:
	mov r0, #42
	bx lr
	.globl f
	.type f, %gnu_indirect_function
f:
	adr r0, impl
	bx lr
	.type lf, %gnu_indirect_function
lf:
	adr r0, impl
	bx lr
	.globl _start
	.type _start, %function
_start:
	ldr r0, =f
	ldr r1, =lf
	mov r7, #1
	svc 0
	.ltorg
	.section .rodata.nomap,"a",%progbits
	.word 1, 2, 3
S
touch "$out/stamp"
