#!/bin/sh
# The branch-stub fixtures: make-stub-fixtures.sh OUT_DIR LLVM_MC FAR_SRC
# (FAR_SRC: the far-program sources, whose armstart.s and near.s these programs share)
# Every program is freestanding (its own _start and exit by svc); the links place ".far"
# 36 MiB after ".text".
#   far.o  a freestanding ARMv7-A program: _start (ARM, ".text") calls ARM and Thumb
#          functions in ".far", which the links place 36 MiB away with --section-start;
#          they call, or jump, back to ARM and Thumb functions of ".text"; one call goes
#          through a function pointer (made PC-relative, so that -pie needs no text
#          relocation). The exit status is 12 + 23 + 23 + 3 + 2 = 63.
#          ".text.other" calls afar as well (never run): in the same stub group as
#          _start's call it shares its stub.
#   purecode.o  Thumb-only ARMv7-M execute-only code (SHF_ARM_PURECODE sections): _start
#          calls tfar in ".far", which calls tnear back.
#   tls-v7a.o, tls-v4t.o  an ARM and a Thumb TLS-descriptor call (R_ARM_TLS_CALL,
#          R_ARM_THM_TLS_CALL) for a shared library, for ARMv7-A and ARMv4T.
set -e
out="$1"
mc="$2"
far_src="$3"
mkdir -p "$out"
# The near functions the far code calls back: anear (ARM) returns 2, tnear (Thumb) 3.
near_functions() {
  cat "$far_src/near.s"
}
# The ".far" code of far.o and farthumb.o: afar (ARM) calls anear and returns 12, tfar
# (Thumb) calls tnear and returns 23; ajump and tjump branch to anear and tnear.
far_functions() {
  cat <<'S'

	.section .far,"ax",%progbits
	.arm
	.globl afar
	.type afar, %function
afar:
	push {r4, lr}
	bl anear
	add r0, r0, #10
	pop {r4, pc}
	.globl ajump
	.type ajump, %function
ajump:
	b anear
	.thumb
	.globl tfar
	.type tfar, %function
	.thumb_func
tfar:
	push {r4, lr}
	bl tnear
	adds r0, #20
	pop {r4, pc}
	.globl tjump
	.type tjump, %function
	.thumb_func
tjump:
	b.w tnear
S
}
# A Thumb-only program: _start calls tfar in ".far", which calls tnear back.
# thumb_only ARCH TEXT_SECTION SECTION_FLAGS
thumb_only() {
  cat <<S
	.syntax unified
	.arch $1
	.thumb
	.section $2,"$3",%progbits
	.globl _start
	.type _start, %function
	.thumb_func
_start:
	bl tfar
	movs r7, #1
	svc 0
	.globl tnear
	.type tnear, %function
	.thumb_func
tnear:
	movs r0, #3
	bx lr

	.section .far,"$3",%progbits
	.globl tfar
	.type tfar, %function
	.thumb_func
tfar:
	push {r4, lr}
	bl tnear
	adds r0, #20
	pop {r4, pc}
S
}

{
  cat <<'S'
	.syntax unified
	.arch armv7-a
	.text
	.arm
	.globl _start
	.type _start, %function
_start:
	mov r4, #0
	bl afar
	add r4, r4, r0
	bl tfar
	add r4, r4, r0
	ldr r1, .Ltfar
.Lpc:
	add r1, pc, r1
	blx r1
	add r4, r4, r0
	bl tjump
	add r4, r4, r0
	bl ajump
	add r4, r4, r0
	mov r0, r4
	mov r7, #1
	svc 0
.Ltfar:
	.word tfar - (.Lpc + 8)
S
  near_functions
  cat <<'S'
	.section .text.other,"ax",%progbits
	.arm
	.globl other
	.type other, %function
other:
	bl afar
	bx lr
S
  far_functions
} > "$out/far.s"
"$mc" -triple=armv7a-linux-gnueabihf -filetype=obj -o "$out/far.o" "$out/far.s"
# farbe.o: the same program for big-endian ARMv7-A (code and data big-endian).
"$mc" -triple=armebv7a-linux-gnueabihf -filetype=obj -o "$out/farbe.o" "$out/far.s"
# farthumb.o: the same calls from a Thumb _start (exit status 12 + 23 + 3 + 2 = 40).
{
  cat <<'S'
	.syntax unified
	.arch armv7-a
	.text
	.thumb
	.globl _start
	.type _start, %function
	.thumb_func
_start:
	movs r4, #0
	bl afar
	adds r4, r4, r0
	bl tfar
	adds r4, r4, r0
	bl tjump
	adds r4, r4, r0
	bl ajump
	adds r4, r4, r0
	mov r0, r4
	movs r7, #1
	svc 0
S
  near_functions
  far_functions
} | "$mc" -triple=armv7a-linux-gnueabihf -filetype=obj -o "$out/farthumb.o"
# farv6m.o: Thumb-only ARMv6-M code: _start calls tfar in ".far", which calls tnear back.
thumb_only armv6-m .text ax | "$mc" -triple=thumbv6m-none-eabi -filetype=obj -o "$out/farv6m.o"
# farv4t.o: ARMv4T, without BLX: _start (ARM) calls afar, tfar (also through a function
# pointer) and ajump; the Thumb function returns by BX (exit status 12 + 23 + 23 + 2 = 60).
{
  printf '\t.arch armv4t\n'
  cat "$far_src/armstart.s"
  near_functions
  cat <<'S'

	.section .far,"ax",%progbits
	.arm
	.globl afar
	.type afar, %function
afar:
	push {r4, lr}
	bl anear
	add r0, r0, #10
	pop {r4, lr}
	bx lr
	.globl ajump
	.type ajump, %function
ajump:
	b anear
	.thumb
	.globl tfar
	.type tfar, %function
	.thumb_func
tfar:
	push {r4, lr}
	bl tnear
	adds r0, #20
	pop {r4}
	pop {r1}
	bx r1
S
} | "$mc" -triple=armv4t-linux-gnueabi -filetype=obj -o "$out/farv4t.o"
# purecode.o: the Thumb-only program for ARMv7-M in execute-only (SHF_ARM_PURECODE)
# sections.
thumb_only armv7-m .text.pure axy | "$mc" -triple=thumbv7m-none-eabi -filetype=obj \
  -o "$out/purecode.o"
cat > "$out/tls.s" <<'S'
	.syntax unified
	.text
	.arm
	.globl tls_arm
	.type tls_arm, %function
tls_arm:
	push {r4, lr}
	ldr r0, .Lw_arm
.Lc_arm:
	bl tls_a(tlscall)
	pop {r4, lr}
	bx lr
	.p2align 2
.Lw_arm:
	.long tls_a(tlsdesc)+(.-.Lc_arm+0)
	.thumb
	.globl tls_thumb
	.type tls_thumb, %function
	.thumb_func
tls_thumb:
	push {r4, lr}
	ldr r0, .Lw_thumb
.Lc_thumb:
	bl tls_b(tlscall)
	pop {r4}
	pop {r1}
	bx r1
	.p2align 2
.Lw_thumb:
	.long tls_b(tlsdesc)+(.-.Lc_thumb+1)
	.section .tdata,"awT",%progbits
	.p2align 2
	.globl tls_a
	.type tls_a, %object
tls_a:
	.long 41
	.globl tls_b
	.type tls_b, %object
tls_b:
	.long 45
S
{ printf '\t.arch armv7-a\n'; cat "$out/tls.s"; } > "$out/tls-v7a.s"
"$mc" -triple=armv7a-linux-gnueabihf -filetype=obj -o "$out/tls-v7a.o" "$out/tls-v7a.s"
{ printf '\t.arch armv4t\n'; cat "$out/tls.s"; } > "$out/tls-v4t.s"
"$mc" -triple=armv4t-linux-gnueabi -filetype=obj -o "$out/tls-v4t.o" "$out/tls-v4t.s"
touch "$out/stamp"
