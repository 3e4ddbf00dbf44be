@ A freestanding program whose ".far" code the links place more than 40 MiB after
@ ".text". The architecture comes first, from the fixture script, and say.s last.
@ It prints "far arm\nfar thumb\nfar thumb\n" and exits with 12 + 25 + 25 + 2 = 64.
	.syntax unified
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
	mov lr, pc
	bx r1
	add r4, r4, r0
	bl ajump
	add r4, r4, r0
	mov r0, r4
	mov r7, #1
	svc 0
.Ltfar:
	.word tfar - (.Lpc + 8)
	.globl anear
	.type anear, %function
anear:
	mov r0, #2
	bx lr
	.thumb
	.globl tnear
	.type tnear, %function
	.thumb_func
tnear:
	movs r0, #3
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
	bl anear
	add r0, r0, #10
	pop {r4, lr}
	bx lr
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
	bl tnear
	movs r4, r0
	bl anear
	adds r0, r4, r0
	adds r0, #20
	pop {r4}
	pop {r1}
	bx r1
	.p2align 2
.Lsay_thumb:
	.ascii "far thumb\n"
