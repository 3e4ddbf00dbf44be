@ A Thumb shared library whose code the links place 64 MiB from its ".plt": a call
@ (R_ARM_THM_CALL), a tail call (R_ARM_THM_JUMP24) and a conditional tail call
@ (R_ARM_THM_JUMP19) of puts, each through the library's PLT entry for it.
	.syntax unified
	.arch armv7-a
	.thumb
	.text
@ lib_say(text): puts(text); returns 7
	.globl lib_say
	.type lib_say, %function
	.thumb_func
lib_say:
	push {r4, lr}
	bl puts
	movs r0, #7
	pop {r4, pc}
@ lib_tail(text): returns puts(text)
	.globl lib_tail
	.type lib_tail, %function
	.thumb_func
lib_tail:
	b.w puts
@ lib_cond(text, skip): returns puts(text) when skip is 0, else 5
	.globl lib_cond
	.type lib_cond, %function
	.thumb_func
lib_cond:
	cmp r1, #0
	beq.w puts
	movs r0, #5
	bx lr
