#!/bin/sh
# The Cortex-A8 erratum fixtures: make-a8-fixtures.sh OUT_DIR LLVM_MC [SRC_DIR CLANG SYSROOT]
#   sites.o  a freestanding ARMv7-A Thumb-2 program whose ".text" is meant to be placed at
#            0x10000 (--section-start). Page 0 holds _start, which calls the case
#            functions, adds their results and exits (svc) with the sum. Each case
#            function k starts 0x10 bytes into page k (0x10000 + 0x1000 * k) and ends in a 32-bit branch
#            at offset 0xffe of its page:
#              1 b_same     ldr.w, then b.w to a global label of its own page     -> 1
#              2 b_after16  a 16-bit add, then b.w to its own page (no erratum)   -> 2
#              3 b_next     ldr.w, then b.w to a global label in the next page    -> 3
#              4 bcc_taken  cmp r0 = 0 ; mov.w ; beq.w to its own page (taken)    -> 4
#              5 bcc_not    cmp r0 = 1 ; mov.w ; beq.w to its own page (falls through
#                           to the instruction after the branch)                  -> 5
#              6 bl_same    mov.w ; bl to a Thumb function of its own page        -> 6
#              7 blx_same   mov.w ; blx to an ARM function of its own page        -> 7
#              8 bl_arm     mov.w ; bl to an ARM function of its own page (the
#                           link makes it a BLX)                                  -> 8
#              9 b_arm      mov.w ; b.w to an ARM function of its own page: the
#                           branch needs an interworking stub already             -> 9
#             10 b_local    ldr.w, then b.w to a local label of its own page (no
#                           relocation: the branch's own offset), in ".text.local",
#                           which follows at 0x1c000                              -> 10
#             11 bl_far     mov.w ; bl at 0x1dffe to far_to in ".far", meant to be
#                           placed at 0x3000000: through a long-branch stub       -> 11
#            The exit status is 1 + 2 + ... + 11 = 66.
#   sites-be.o  sites.o assembled big-endian, for BE8 links.
#   sites-m.o  the erratum site of case 1 alone, assembled for ARMv7-M, and in ".far" a
#          function that calls the site's target (through a long-branch stub, whose
#          destination is the site's section, when ".far" is placed 32 MiB away).
#   far.o  a BLX at 0xffe of ".text" to an ARM function of its own page, then 17 MiB of
#          code in ".text.big": in one stub group, the veneer lies past the BLX's reach
#          (16 MiB) though within that of its own ARM branch back.
#   weak.o  a BL at 0xffe of ".text", after a 32-bit instruction, to an undefined weak
#          symbol; the program exits with 7 once the call has become a no-op.
#   a8libc.o, a8libc.inputs  a8libc.c compiled for Thumb-2 (ARMv7-A) against the armhf C
#          library, and the inputs of its static link, one a line (only with the sysroot).
#          It prints "1 471 992 9 9" and exits with 92.
set -e
out="$1"
mc="$2"
src="$3"
cc="$4"
sysroot="$5"
mkdir -p "$out"

cat > "$out/sites.s" <<'S'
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
	movs r4, #0
	bl b_same
	add r4, r0
	bl b_after16
	add r4, r0
	bl b_next
	add r4, r0
	movs r0, #0
	bl bcc_taken
	add r4, r0
	movs r0, #1
	bl bcc_not
	add r4, r0
	bl bl_same
	add r4, r0
	bl blx_same
	add r4, r0
	bl bl_arm
	add r4, r0
	bl b_arm
	add r4, r0
	bl b_local
	add r4, r0
	bl bl_far
	add r4, r0
	mov r0, r4
	movs r7, #1
	svc 0
	.p2align 2
.Lzero:
	.word 0

@ 1: b.w to a global label of its own page after a 32-bit load.
	.org 0x1010
	.globl b_same
	.type b_same, %function
	.thumb_func
b_same:
	b.w 1f
	.globl b_same_to
	.type b_same_to, %function
	.thumb_func
b_same_to:
	movs r0, #1
	bx lr
	.org 0x1ffa
1:	ldr.w r1, [sp]
	b.w b_same_to

@ 2: the same after a 16-bit instruction: no erratum.
	.org 0x2010
	.globl b_after16
	.type b_after16, %function
	.thumb_func
b_after16:
	b.w 1f
	.globl b_after16_to
	.type b_after16_to, %function
	.thumb_func
b_after16_to:
	movs r0, #2
	bx lr
	.org 0x2ff8
1:	ldr.w r1, [sp]
	adds r1, #1
	b.w b_after16_to

@ 3: b.w to the next page.
	.org 0x3010
	.globl b_next
	.type b_next, %function
	.thumb_func
b_next:
	b.w 1f
	.org 0x3ffa
1:	ldr.w r1, [sp]
	b.w b_next_to
	.org 0x4020
	.globl b_next_to
	.type b_next_to, %function
	.thumb_func
b_next_to:
	movs r0, #3
	bx lr

@ 4: beq.w taken, to its own page.
	.org 0x5010
	.globl bcc_taken
	.type bcc_taken, %function
	.thumb_func
bcc_taken:
	cmp r0, #0
	b.w 1f
	.globl bcc_taken_to
	.type bcc_taken_to, %function
	.thumb_func
bcc_taken_to:
	movs r0, #4
	bx lr
	.org 0x5ffa
1:	mov.w r1, #5
	beq.w bcc_taken_to
	movs r0, #40
	bx lr

@ 5: beq.w not taken: the instruction after the branch runs.
	.org 0x6010
	.globl bcc_not
	.type bcc_not, %function
	.thumb_func
bcc_not:
	cmp r0, #0
	b.w 1f
	.globl bcc_not_to
	.type bcc_not_to, %function
	.thumb_func
bcc_not_to:
	movs r0, #50
	bx lr
	.org 0x6ffa
1:	mov.w r1, #5
	beq.w bcc_not_to
	movs r0, #5
	bx lr

@ 6: bl to a Thumb function of its own page.
	.org 0x7010
	.globl bl_same
	.type bl_same, %function
	.thumb_func
bl_same:
	push {r4, lr}
	b.w 1f
	.globl bl_same_to
	.type bl_same_to, %function
	.thumb_func
bl_same_to:
	movs r0, #6
	bx lr
	.org 0x7ffa
1:	mov.w r1, #5
	bl bl_same_to
	pop {r4, pc}

@ 7: blx to an ARM function of its own page.
	.org 0x8010
	.globl blx_same
	.type blx_same, %function
	.thumb_func
blx_same:
	push {r4, lr}
	b.w 1f
	.arm
	.p2align 2
	.globl blx_same_to
	.type blx_same_to, %function
blx_same_to:
	mov r0, #7
	bx lr
	.thumb
	.org 0x8ffa
1:	mov.w r1, #5
	blx blx_same_to
	pop {r4, pc}

@ 8: bl to an ARM function of its own page.
	.org 0x9010
	.globl bl_arm
	.type bl_arm, %function
	.thumb_func
bl_arm:
	push {r4, lr}
	b.w 1f
	.arm
	.p2align 2
	.globl bl_arm_to
	.type bl_arm_to, %function
bl_arm_to:
	mov r0, #8
	bx lr
	.thumb
	.org 0x9ffa
1:	mov.w r1, #5
	bl bl_arm_to
	pop {r4, pc}

@ 9: b.w to an ARM function of its own page, through an interworking stub.
	.org 0xa010
	.globl b_arm
	.type b_arm, %function
	.thumb_func
b_arm:
	b.w 1f
	.arm
	.p2align 2
	.globl b_arm_to
	.type b_arm_to, %function
b_arm_to:
	mov r0, #9
	bx lr
	.thumb
	.org 0xaffa
1:	mov.w r1, #5
	b.w b_arm_to

	.org 0xb010

@ 10: b.w to a local label of its own page, resolved by the assembler, in a section of
@ its own (0x1c000 once ".text" is placed at 0x10000).
	.section .text.local,"ax",%progbits
	.p2align 12
	.org 0x10
	.globl b_local
	.type b_local, %function
	.thumb_func
b_local:
	b.w 1f
2:	movs r0, #10
	bx lr
	.org 0xffa
1:	ldr.w r1, [sp]
	b.w 2b

@ 11: bl at 0xffe of the next page to a function 48 MiB away, through a long-branch stub.
	.org 0x1010
	.globl bl_far
	.type bl_far, %function
	.thumb_func
bl_far:
	push {r4, lr}
	b.w 1f
	.org 0x1ffa
1:	mov.w r1, #5
	bl far_to
	pop {r4, pc}
	.org 0x2010

	.section .far,"ax",%progbits
	.globl far_to
	.type far_to, %function
	.thumb_func
far_to:
	movs r0, #11
	bx lr
S
"$mc" -triple=thumbv7a-none-eabi -filetype=obj -o "$out/sites.o" "$out/sites.s"
"$mc" -triple=thumbebv7a-none-eabi -filetype=obj -o "$out/sites-be.o" "$out/sites.s"

cat > "$out/sites-m.s" <<'S'
	.syntax unified
	.arch armv7-m
	.text
	.p2align 12
	.thumb
	.globl _start
	.type _start, %function
	.thumb_func
_start:
	b.w 1f
	.globl m_to
	.type m_to, %function
	.thumb_func
m_to:
	movs r0, #1
	bx lr
	.org 0xffa
1:	ldr.w r1, [sp]
	b.w m_to
	.section .far,"ax",%progbits
	.globl m_far
	.type m_far, %function
	.thumb_func
m_far:
	bl m_to
	bx lr
S
"$mc" -triple=thumbv7m-none-eabi -filetype=obj -o "$out/sites-m.o" "$out/sites-m.s"
cat > "$out/far.s" <<'S'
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
	b.w 1f
	.arm
	.p2align 2
	.globl far_to
	.type far_to, %function
far_to:
	bx lr
	.thumb
	.org 0xffa
1:	mov.w r1, #5
	blx far_to
	.org 0x1010
	.section .text.big,"ax",%progbits
	.space 0x1100000
S
"$mc" -triple=thumbv7a-none-eabi -filetype=obj -o "$out/far.o" "$out/far.s"
rm -f "$out/a8libc.o" "$out/a8libc.inputs"
if [ -n "$sysroot" ] && [ -e "$sysroot/.complete" ] && [ -x "$cc" ]; then
  lib=$sysroot/usr/lib/arm-linux-gnueabihf
  gcc=$sysroot/usr/lib/gcc/arm-linux-gnueabihf/12
  "$cc" --target=armv7a-linux-gnueabihf --sysroot="$sysroot" -O1 -mthumb -c "$src/a8libc.c" \
    -o "$out/a8libc.o"
  printf '%s\n' "$lib/crt1.o" "$lib/crti.o" "$gcc/crtbeginT.o" "$out/a8libc.o" "$lib/libc.a" \
    "$gcc/libgcc.a" "$gcc/libgcc_eh.a" "$lib/libc.a" "$gcc/crtend.o" "$lib/crtn.o" \
    > "$out/a8libc.inputs"
fi
cat > "$out/weak.s" <<'S'
	.syntax unified
	.arch armv7-a
	.eabi_attribute Tag_CPU_arch_profile, 'A'
	.text
	.p2align 12
	.thumb
	.weak missing
	.globl _start
	.type _start, %function
	.thumb_func
_start:
	b.w 1f
	.org 0xffa
1:	mov.w r0, #7
	bl missing
	movs r7, #1
	svc 0
S
"$mc" -triple=thumbv7a-none-eabi -filetype=obj -o "$out/weak.o" "$out/weak.s"
touch "$out/stamp"
