@ The ".far" code of a freestanding program, which the links place more than 40 MiB
@ after ".text": the fixture script puts the architecture, armstart.s and near.s before
@ it and say.s after. The program prints "far arm\nfar thumb\nfar thumb\n" and exits
@ with 12 + 25 + 25 + 2 = 64.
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
