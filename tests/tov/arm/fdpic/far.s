@ A call out of a BL's reach: the linker's long-branch stub, position-independent in
@ every FDPIC link.
	.syntax unified
	.arm
	.text
	.globl	_start
	.type	_start, %function
_start:	bl	farfn
	b	_start
	.section .far,"ax",%progbits
	.globl	farfn
	.type	farfn, %function
farfn:	bx	lr
