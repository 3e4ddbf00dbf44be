#!/bin/sh
# The fixtures of the linker-made mapping symbols: make-marker-fixtures.sh OUT_DIR LLVM_MC
#   iplt.o   a static program: _start takes the addresses of a global indirect function
#            (f) and a local one (lf) from its literal pool, so that each gets an ".iplt"
#            entry; ".rodata.nomap" holds data without mapping symbols (the assembler writes
#            none in sections that are not code).
#   plt-lib.o  two functions for a shared library
#   plt-main.o a program calling both from ARM code and the second from Thumb code as
#              well (no architecture named: no BLX, so that entry gets a Thumb stub)
#   stub.o     ARM code jumping (B) into Thumb code: the jump goes through a stub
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
"$mc" -triple=armv7a-linux-gnueabihf -filetype=obj -o "$out/plt-lib.o" <<'S'
	.syntax unified
	.text
	.globl libf
	.type libf, %function
libf:
	mov r0, #3
	bx lr
	.globl libf2
	.type libf2, %function
libf2:
	mov r0, #4
	bx lr
S
"$mc" -triple=armv7a-linux-gnueabihf -filetype=obj -o "$out/plt-main.o" <<'S'
	.syntax unified
	.text
	.globl _start
	.type _start, %function
_start:
	bl libf
	bl libf2
	mov r7, #1
	svc 0
	.thumb
	.globl tcall
	.type tcall, %function
	.thumb_func
tcall:
	bl libf2
	bx lr
S
"$mc" -triple=armv7a-linux-gnueabihf -filetype=obj -o "$out/stub.o" <<'S'
	.syntax unified
	.arch armv7-a
	.text
	.arm
	.globl _start
	.type _start, %function
_start:
	b tf
	.thumb
	.type tf, %function
	.thumb_func
tf:
	movs r0, #9
	movs r7, #1
	svc 0
S
touch "$out/stamp"
