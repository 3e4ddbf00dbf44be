@ A static FDPIC executable: every descriptor is its own, complete but for the
@ ".rofixup" moves. Stand-in types as in lib.s (patch-fdpic.py).
	.syntax unified
	.arm
	.text
	.globl	_start
	.type	_start, %function
_start:	bx	lr
	.type	lfn, %function
lfn:	bx	lr
	.globl	gotwords
	.type	gotwords, %object
gotwords:
	.reloc	., R_ARM_PRIVATE_1, _start	@ GOTFUNCDESC
	.word	0
	.reloc	., R_ARM_PRIVATE_2, lfn		@ GOTOFFFUNCDESC
	.word	0
	.size	gotwords, . - gotwords
	.data
	.globl	fptrs
	.type	fptrs, %object
fptrs:
	.reloc	., R_ARM_PRIVATE_3, lfn		@ FUNCDESC
	.word	0
	.reloc	., R_ARM_PRIVATE_3, _start
	.word	0
	.size	fptrs, . - fptrs
