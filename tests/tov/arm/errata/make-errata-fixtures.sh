#!/bin/sh
# The fixtures of the VFP11 and STM32L4XX erratum workarounds:
#   make-errata-fixtures.sh OUT_DIR LLVM_MC
#   vfp11.o       ARMv6 with VFPv2: FMULS s0, s1, s2 then FADDS s1, s3, s4 (writes a source
#                 of the first); FMULS s5, s6, s7, an unrelated MOV, then FADDS s6, s8, s9
#                 (a hazard two instructions on); FMULS s10, s11, s12 followed by two
#                 unrelated instructions; a .word of an undefined VFP load encoding.
#   vfp11-v7.o    the same code for ARMv7-A with VFPv3
#   stm32.o       ARMv7E-M Thumb code: LDMIA r0, {r1-r9}; LDMIA r0, {r1-r8}; VLDMIA r1!,
#                 {s0-s15}; LDMIA r0, {r1-r8, pc}; LDMDB r0!, {r1-r9}
#   stm32-it.o    a 9-register LDM as the second of three instructions of an IT block
#   stm32-itlast.o  the same load as the last instruction of an IT block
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
touch "$out/stamp"
