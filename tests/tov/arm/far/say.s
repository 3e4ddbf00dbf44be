@ say(text, length): write(1, text, length), the ARM function that far.s and
@ farthumbstart.s print with; it returns by BX, which every architecture from ARMv4T has.
	.text
	.arm
	.p2align 2
	.globl say
	.type say, %function
say:
	push {r7, lr}
	mov r2, r1
	mov r1, r0
	mov r0, #1
	mov r7, #4
	svc 0
	pop {r7, lr}
	bx lr
