#!/bin/sh
# The big-endian fixtures of the BE8 tests: make-be8-fixtures.sh OUT_DIR LLVM_MC
#   main.o     ARMv4T, big-endian: _start calls the Thumb function thumbfn through
#              R_ARM_PC24 (ARM-to-Thumb glue), branches with BX r1 under R_ARM_V4BX (a BX
#              veneer), calls farfn in ".far" (a long-branch stub when ".far" is 64 MiB
#              away), then a data word 0x11223344 inside the code and BX LR; thumbfn is
#              MOVS r0, #1; BX LR
#   far.o      ARMv4T, big-endian, in ".far": farfn, MOV r0, #2; BX LR; the Thumb
#              function farthumb, MOVS r0, #4; BX LR
#   stm32.o    ARMv7E-M Thumb, big-endian: loads, LDMIA.W r0, {r1-r9} (an STM32L4XX
#              veneer); BX LR; thumbcall, BL farthumb (a Thumb long-branch stub); BX LR
#   ifunc.o    ARMv7-A, big-endian: _start calls the indirect function f (an ".iplt"
#              entry)
#   little.o   main.o's code assembled little-endian
#   vfp11.o    ARMv6 with VFPv2, big-endian: FMULS s0, s1, s2 then FADDS s1, s3, s4 (a
#              VFP11 hazard); BX LR
#   exidx.o, exidx-le.o  ARMv7-A, big- and little-endian: f1 and f2 that cannot unwind,
#              f3 with an inline unwind word, f4 without unwind data, each in a section
#              of its own (f4's also holds the personality routine that f3's entry names)
#   lib.o, user.o  ARMv7-A, big-endian: g, a function of a shared library, and _start,
#              which calls it through the PLT
#   a8.o       ARMv7-A Thumb-2, big-endian, its ".text" meant for a page start: a B.W at
#              0xffe after LDR.W, to the global function back at 0x100 of the same page
#              (a Cortex-A8 erratum site)
#   run.o, runfar.o  a Linux program for ARMv7-A, big-endian, which goes through the same
#              four kinds of linker-made code and reads a data word; it exits with
#              3 + 10 + 20 + 45 + 7 = 85 when each of them did its part
set -e
out="$1"
mc="$2"
mkdir -p "$out"

main_code='
	.syntax unified
	.arch armv4t
	.text
	.arm
	.globl _start
	.globl thumbfn
	.type _start, %function
_start:
	.reloc ., R_ARM_PC24, thumbfn
	.inst 0xebfffffe
	.reloc ., R_ARM_V4BX, 0
	bx r1
	bl farfn
	b 1f
	.word 0x11223344
1:
	bx lr
	.thumb
	.type thumbfn, %function
	.thumb_func
thumbfn:
	movs r0, #1
	bx lr
'
printf '%s' "$main_code" | "$mc" -triple=armebv4t-none-eabi -filetype=obj -o "$out/main.o"
printf '%s' "$main_code" | "$mc" -triple=armv4t-none-eabi -filetype=obj -o "$out/little.o"

"$mc" -triple=armebv4t-none-eabi -filetype=obj -o "$out/far.o" <<'S'
	.syntax unified
	.arch armv4t
	.section .far, "ax", %progbits
	.arm
	.globl farfn
	.type farfn, %function
farfn:
	mov r0, #2
	bx lr
	.thumb
	.globl farthumb
	.type farthumb, %function
	.thumb_func
farthumb:
	movs r0, #4
	bx lr
S

"$mc" -triple=thumbebv7em-none-eabi -filetype=obj -o "$out/stm32.o" <<'S'
	.syntax unified
	.arch armv7e-m
	.text
	.thumb
	.globl loads
	.type loads, %function
	.thumb_func
loads:
	ldmia.w r0, {r1-r9}
	bx lr
	.globl thumbcall
	.type thumbcall, %function
	.thumb_func
thumbcall:
	bl farthumb
	bx lr
S

"$mc" -triple=armebv7a-none-eabi -filetype=obj -o "$out/ifunc.o" <<'S'
	.syntax unified
	.arch armv7-a
	.text
	.arm
	.globl _start
	.type _start, %function
_start:
	bl f
	bx lr
	.type resolver, %function
resolver:
	adr r0, impl
	bx lr
impl:
	bx lr
	.globl f
	.type f, %gnu_indirect_function
	.set f, resolver
S

"$mc" -triple=armebv6-none-eabi -mattr=+vfp2 -filetype=obj -o "$out/vfp11.o" <<'S'
	.syntax unified
	.arch armv6
	.fpu vfpv2
	.text
	.arm
	.globl _start
	.type _start, %function
_start:
	vmul.f32 s0, s1, s2
	vadd.f32 s1, s3, s4
	bx lr
S

exidx_code='
	.syntax unified
	.arch armv7-a
	.arm
	.section .text.f1, "ax", %progbits
	.globl _start
	.type _start, %function
_start:
	.fnstart
	.cantunwind
	bx lr
	.fnend
	.section .text.f2, "ax", %progbits
	.type f2, %function
f2:
	.fnstart
	.cantunwind
	bx lr
	.fnend
	.section .text.f3, "ax", %progbits
	.type f3, %function
f3:
	.fnstart
	.save {r4, lr}
	push {r4, lr}
	pop {r4, pc}
	.fnend
	.section .text.f4, "ax", %progbits
	.type f4, %function
f4:
	bx lr
	.globl __aeabi_unwind_cpp_pr0
	.type __aeabi_unwind_cpp_pr0, %function
__aeabi_unwind_cpp_pr0:
	bx lr
'
printf '%s' "$exidx_code" | "$mc" -triple=armebv7a-none-eabi -filetype=obj -o "$out/exidx.o"
printf '%s' "$exidx_code" | "$mc" -triple=armv7a-none-eabi -filetype=obj -o "$out/exidx-le.o"

"$mc" -triple=armebv7a-linux-gnueabi -filetype=obj -o "$out/run.o" <<'S'
	.syntax unified
	.arch armv7-a
	.text
	.arm
	.globl _start
	.globl thumbfn
	.type _start, %function
_start:
	mov r4, #0
	.reloc ., R_ARM_PC24, thumbfn
	.inst 0xebfffffe
	add r4, r4, r0
	ldr r1, =thumbret
	mov lr, pc
	.reloc ., R_ARM_V4BX, 0
	bx r1
	add r4, r4, r0
	bl farfn
	add r4, r4, r0
	ldr r0, =table
	bl loads
	add r4, r4, r0
	ldr r0, =value
	ldr r0, [r0]
	add r4, r4, r0
	mov r0, r4
	mov r7, #1
	svc #0
	.ltorg

	.thumb
	.type thumbfn, %function
	.thumb_func
thumbfn:
	movs r0, #3
	bx lr
	.type thumbret, %function
	.thumb_func
thumbret:
	movs r0, #10
	bx lr
	.type loads, %function
	.thumb_func
loads:
	push {r4-r9, lr}
	ldmia.w r0, {r1-r9}
	adds r0, r1, r2
	add r0, r3
	add r0, r4
	add r0, r5
	add r0, r6
	add r0, r7
	add r0, r8
	add r0, r9
	pop {r4-r9, pc}

	.data
	.balign 4
table:
	.word 1, 2, 3, 4, 5, 6, 7, 8, 9
value:
	.word 7
S

"$mc" -triple=armebv7a-linux-gnueabi -filetype=obj -o "$out/runfar.o" <<'S'
	.syntax unified
	.arch armv7-a
	.section .far, "ax", %progbits
	.arm
	.globl farfn
	.type farfn, %function
farfn:
	mov r0, #20
	bx lr
S
"$mc" -triple=armebv7a-linux-gnueabi -filetype=obj -o "$out/lib.o" <<'S'
	.syntax unified
	.arch armv7-a
	.text
	.arm
	.globl g
	.type g, %function
g:
	bx lr
S
"$mc" -triple=armebv7a-linux-gnueabi -filetype=obj -o "$out/user.o" <<'S'
	.syntax unified
	.arch armv7-a
	.text
	.arm
	.globl _start
	.type _start, %function
_start:
	bl g
	bx lr
S
"$mc" -triple=thumbebv7a-none-eabi -filetype=obj -o "$out/a8.o" <<'S'
	.syntax unified
	.arch armv7-a
	.eabi_attribute Tag_CPU_arch_profile, 'A'
	.text
	.p2align 12
	.thumb
	.globl _start
	.type _start, %function
	.thumb_func
_start:
	b.w site
	.org 0x100
	.globl back
	.type back, %function
	.thumb_func
back:
	movs r0, #0
	movs r7, #1
	svc 0
	.org 0xff0
	.type site, %function
	.thumb_func
site:
	nop.w
	nop.w
	nop
	ldr.w r0, [r1]
	b.w back
	bx lr
S
touch "$out/stamp"
