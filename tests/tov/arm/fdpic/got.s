@ GOT32 references to data: the data of the library made from lib.s (GLOB_DAT in
@ every FDPIC output), one defined here and exported, and a hidden one.
	.syntax unified
	.arm
	.text
	.globl	_start
	.type	_start, %function
_start:	bx	lr
	.globl	slots
	.type	slots, %object
slots:	.word	fptrs(GOT)
	.word	ownvar(GOT)
	.word	hidvar(GOT)
	.word	fptrs(GOT)			@ the same slot again
	.size	slots, . - slots
	.data
	.globl	ownvar
	.type	ownvar, %object
ownvar:	.word	1
	.size	ownvar, 4
	.globl	hidvar
	.hidden	hidvar
	.type	hidvar, %object
hidvar:	.word	2
	.size	hidvar, 4
