#!/bin/sh
# The fixtures of the VFP11 and STM32L4XX erratum workarounds:
#   make-errata-fixtures.sh OUT_DIR LLVM_MC
#   vfp11.o       ARMv6 with VFPv2: FMULS s0, s1, s2 then FADDS s1, s3, s4 (writes a source
#                 of the first); FMULS s5, s6, s7, an unrelated MOV, then FADDS s6, s8, s9
#                 (a hazard two instructions on); FMULS s10, s11, s12 followed by two
#                 unrelated instructions; a .word of an undefined VFP load encoding.
#   vfp11-v7.o    the same code for ARMv7-A with VFPv3
#   vfp11-run.o   a Linux program in ARMv6 code with the FMULS/FADDS hazard, exiting with
#                 2 * 3 + (4 + 5) = 15
#   stm32.o       ARMv7E-M Thumb code: LDMIA r0, {r1-r9}; LDMIA r0, {r1-r8}; VLDMIA r1!,
#                 {s0-s15}; LDMIA r0, {r1-r8, pc}; LDMDB r0!, {r1-r9}
#   stm32-it.o    a 9-register LDM as the second of three instructions of an IT block
#   stm32-itlast.o  the same load as the last instruction of an IT block
#   stm32-run.o   a Linux program in ARMv7-A Thumb code whose multiple loads (LDMIA with and
#                 without write-back, LDMDB with write-back, VLDMIA of 16 words) all get
#                 veneers; it exits with the sum of what they loaded, 168, when every
#                 load and base update was right, else 1
set -e
out="$1"
mc="$2"
mkdir -p "$out"

vfp_code='
	.text
	.arm
	.globl _start
	.type _start, %function
_start:
	vmul.f32 s0, s1, s2
	vadd.f32 s1, s3, s4
	vmul.f32 s5, s6, s7
	mov r0, r0
	vadd.f32 s6, s8, s9
	vmul.f32 s10, s11, s12
	mov r0, r0
	mov r0, r0
	.word 0xec100a00
	bx lr
'
printf '\t.syntax unified\n\t.arch armv6\n\t.fpu vfpv2\n%s' "$vfp_code" |
  "$mc" -triple=armv6-none-eabi -mattr=+vfp2 -filetype=obj -o "$out/vfp11.o"
printf '\t.syntax unified\n\t.arch armv7-a\n\t.fpu vfpv3\n%s' "$vfp_code" |
  "$mc" -triple=armv7a-none-eabi -mattr=+vfp3 -filetype=obj -o "$out/vfp11-v7.o"

"$mc" -triple=armv6-linux-gnueabihf -mattr=+vfp2 -filetype=obj -o "$out/vfp11-run.o" <<'S'
	.syntax unified
	.arch armv6
	.fpu vfpv2
	.text
	.arm
	.globl _start
	.type _start, %function
_start:
	ldr r0, =values
	vldr s1, [r0]
	vldr s2, [r0, #4]
	vldr s3, [r0, #8]
	vldr s4, [r0, #12]
	vmul.f32 s0, s1, s2
	vadd.f32 s1, s3, s4
	vadd.f32 s0, s0, s1
	vcvt.s32.f32 s0, s0
	vmov r0, s0
	mov r7, #1
	svc #0
	.ltorg
	.data
	.balign 4
values:
	.float 2.0, 3.0, 4.0, 5.0
S

"$mc" -triple=thumbv7em-none-eabi -mattr=+vfp4d16sp -filetype=obj -o "$out/stm32.o" <<'S'
	.syntax unified
	.arch armv7e-m
	.fpu fpv4-sp-d16
	.text
	.thumb
	.globl _start
	.type _start, %function
	.thumb_func
_start:
	ldmia.w r0, {r1-r9}
	ldmia.w r0, {r1-r8}
	vldmia r1!, {s0-s15}
	ldmdb.w r0!, {r1-r9}
	ldmia.w r0, {r1-r8, pc}
S

it_code() {
  cat <<S
	.syntax unified
	.arch armv7e-m
	.text
	.thumb
	.globl _start
	.type _start, %function
	.thumb_func
_start:
	cmp r0, #0
$1
	bx lr
S
}
it_code '	itte eq
	addeq r1, r1
	ldmeq.w r0, {r1-r9}
	addne r2, r2' | "$mc" -triple=thumbv7em-none-eabi -filetype=obj -o "$out/stm32-it.o"
it_code '	itte eq
	addeq r1, r1
	addeq r2, r2
	ldmne.w r0, {r1-r9}' | "$mc" -triple=thumbv7em-none-eabi -filetype=obj -o "$out/stm32-itlast.o"
"$mc" -triple=thumbv7a-linux-gnueabihf -mattr=+vfp3 -filetype=obj -o "$out/stm32-run.o" <<'S'
	.syntax unified
	.arch armv7-a
	.fpu vfpv3
	.text
	.thumb
	.globl _start
	.type _start, %function
	.thumb_func
_start:
	ldr r0, =values
	ldmia.w r0, {r1-r9}          @ 1..9, r0 kept
	bl sum
	mov r10, r1                  @ 45
	ldr r2, =values
	cmp r0, r2
	bne fail
	ldr r0, =values + 36
	ldmdb.w r0!, {r1-r9}         @ 1..9 again, r0 back at values
	bl sum
	add r10, r1                  @ 90
	ldr r2, =values
	cmp r0, r2
	bne fail
	ldmia.w r0!, {r1-r9}         @ 1..9, r0 at values + 36
	bl sum
	add r10, r1                  @ 135
	ldr r2, =values + 36
	cmp r0, r2
	bne fail
	ldr r1, =values
	vldmia r1!, {s0-s15}         @ the words 1..16
	vmov r2, s15
	vmov r3, s8
	add r10, r2                  @ 151
	add r10, r3                  @ 160
	ldr r2, =values + 64
	cmp r1, r2
	bne fail
	add r0, r10, #8              @ 168
	b done
fail:
	movs r0, #1
done:
	movs r7, #1
	svc #0
	.type sum, %function
	.thumb_func
sum:
	add r1, r2
	add r1, r3
	add r1, r4
	add r1, r5
	add r1, r6
	add r1, r7
	add r1, r8
	add r1, r9
	bx lr
	.ltorg
	.data
	.balign 4
values:
	.word 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16
S
touch "$out/stamp"
