@ The far program with a Thumb _start, for ARMv5TE and ARMv7-A: Thumb-1 code only (no
@ B.W, which ARMv5TE lacks), so every Thumb branch across the gap is a BL the links turn
@ into a BLX or send through a stub. The architecture comes first, from the fixture
@ script, and say.s last. It prints "far arm\nfar thumb\nfar thumb\n" and exits with
@ 13 + 25 + 25 + 2 = 65.
	.syntax unified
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
	ldr r1, .Ltfar
.Lpc:
	add r1, pc
	blx r1
	adds r4, r4, r0
	bl ajump
	adds r4, r4, r0
	movs r0, r4
	movs r7, #1
	svc 0
	.p2align 2
.Ltfar:
@ The linker sets bit 0 for the Thumb function: the addend is even.
	.word tfar - (.Lpc + 4)
	.globl tnear
	.type tnear, %function
	.thumb_func
tnear:
	movs r0, #3
	bx lr
	.arm
	.globl anear
	.type anear, %function
anear:
	mov r0, #2
	bx lr

	.section .far,"ax",%progbits
	.arm
	.globl afar
	.type afar, %function
afar:
	push {r4, lr}
	adr r0, .Lsay_arm
	mov r1, #8
	bl say
	bl tnear
	add r0, r0, #10
	pop {r4, pc}
.Lsay_arm:
	.ascii "far arm\n"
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
	adr r0, .Lsay_thumb
	movs r1, #10
	bl say
	bl anear
	movs r4, r0
	bl tnear
	adds r0, r4, r0
	adds r0, #20
	pop {r4, pc}
	.p2align 2
.Lsay_thumb:
	.ascii "far thumb\n"
