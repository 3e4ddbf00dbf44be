@ The ARM _start of the far programs, for every architecture from ARMv4T: it calls afar,
@ tfar, tfar again through a PC-relative function pointer (by MOV LR, PC and BX: no BLX),
@ and ajump, and exits with the sum of what they return. The architecture comes first,
@ from the fixture script.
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
