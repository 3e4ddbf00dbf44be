#!/bin/sh
# The fixtures of the interworking glue and the ARMv4 BX veneers:
#   make-glue-fixtures.sh OUT_DIR LLVM_MC
#   v4t-arm.o    ARMv4T ARM code: _start calls the Thumb function thumb_func twice through
#                R_ARM_PC24 BLs (the old form of a call, which needs ARM-to-Thumb glue on
#                ARMv4T), then returns through "bx r4" and "bx r5" marked R_ARM_V4BX, and
#                exits with the status in r0; arm_func (called from Thumb) adds 100 and
#                returns with "bx lr" (R_ARM_V4BX) and a "bx pc" that needs no veneer is
#                never reached.
#   v4t-thumb.o  ARMv4T Thumb code: thumb_func adds 1 to r0, calls arm_func through the
#                ARM stub the link makes (a Thumb BL on ARMv4T cannot change state), and
#                returns with "bx" of the saved return address.
#   v5te-arm.o, v5te-thumb.o  the same code for ARMv5TE, where the glue loads the PC
#                (BLX is there) and the Thumb call becomes a BLX.
#   v4t-lib.o    ARMv4T ARM code for a shared library (lib_func), so that a program
#                linked against it exports its functions.
#   v4t-arm-noeabi.o, v4t-thumb-noeabi.o  v4t-arm.o and v4t-thumb.o with the EABI
#                version cleared from e_flags (clear-eabi-version.py), as the old ABI
#                made objects that do not say they may interwork.
# The program exits with status 1 + 100 + 1 + 100 = 202 when every call and return
# arrives (r0 = 0 at first).
set -e
out="$1"
mc="$2"
mkdir -p "$out"

for arch in v4t v5te; do
# The architecture directive gives each object its build attributes.
{ printf '\t.arch arm%s\n' "$arch"; cat <<'S'

	.syntax unified
	.text
	.arm
	.globl	thumb_func		@ the symbol the PC24 relocations name
	.globl	_start
	.type	_start, %function
_start:
	mov	r0, #0
	adr	r4, back1
	.reloc	., R_ARM_PC24, thumb_func
	.word	0xebfffffe		@ bl thumb_func, the REL addend -8 in place
back1:
	adr	r4, back2
	.reloc	., R_ARM_PC24, thumb_func
	.word	0xebfffffe
back2:
	adr	r5, done
	.reloc	., R_ARM_V4BX, 0
	bx	r5
	.reloc	., R_ARM_V4BX, 0
	bx	pc
done:
	mov	r7, #1
	svc	#0

	.globl	arm_func
	.type	arm_func, %function
arm_func:
	add	r0, r0, #100
	.reloc	., R_ARM_V4BX, 0
	bx	lr
S
} | "$mc" -triple=arm${arch}-none-eabi -filetype=obj -o "$out/$arch-arm.o"

{ printf '\t.arch arm%s\n' "$arch"; cat <<'S'

	.syntax unified
	.text
	.thumb
	.globl	thumb_func
	.type	thumb_func, %function
	.thumb_func
thumb_func:
	push	{lr}
	adds	r0, r0, #1
	bl	arm_func
	pop	{r1}
	mov	lr, r4
	bx	lr
S
} | "$mc" -triple=arm${arch}-none-eabi -filetype=obj -o "$out/$arch-thumb.o"
done
"$mc" -triple=armv4t-none-eabi -filetype=obj -o "$out/v4t-lib.o" <<'S'
	.arch	armv4t
	.syntax	unified
	.text
	.arm
	.globl	lib_func
	.type	lib_func, %function
lib_func:
	bx	lr
S
here=$(dirname "$0")
for part in arm thumb; do
  python3 "$here/clear-eabi-version.py" "$out/v4t-$part.o" "$out/v4t-$part-noeabi.o"
done
touch "$out/stamp"
