@ FDPIC references in a section that garbage collection removes (.data.dead: nothing
@ refers to it) beside live ones in .data.live, which _start keeps. Every function is in
@ .text; only the references die (and the thread-local variable only they name). Stand-in types as in lib.s (patch-fdpic.py).
	.syntax unified
	.arm
	.text
	.globl	_start
	.type	_start, %function
_start:	ldr	r0, 1f
	bx	lr
1:	.word	live				@ keeps .data.live
	.globl	livefn
	.type	livefn, %function
livefn:	bx	lr
	.globl	deadfn			@ referenced from the dead section alone
	.type	deadfn, %function
deadfn:	bx	lr
	.type	ldead, %function
ldead:	bx	lr
	.type	llive, %function
llive:	bx	lr
	.globl	gdead			@ a GOT32 slot from the dead section alone
	.type	gdead, %object
gdead:	.word	0
	.size	gdead, 4

	.section .data.live,"aw",%progbits
	.type	live, %object
live:
	.reloc	., R_ARM_PRIVATE_1, livefn	@ GOTFUNCDESC
	.word	0
	.reloc	., R_ARM_PRIVATE_3, livefn	@ FUNCDESC
	.word	0
	.reloc	., R_ARM_PRIVATE_2, llive	@ GOTOFFFUNCDESC, local
	.word	0
	.size	live, . - live

	.section .data.dead,"aw",%progbits
dead:
	.reloc	., R_ARM_PRIVATE_1, deadfn	@ GOTFUNCDESC
	.word	0
	.reloc	., R_ARM_PRIVATE_1, livefn	@ GOTFUNCDESC, also live
	.word	0
	.reloc	., R_ARM_PRIVATE_3, deadfn	@ FUNCDESC
	.word	0
	.reloc	., R_ARM_PRIVATE_3, livefn	@ FUNCDESC, one more of the live ones
	.word	0
	.reloc	., R_ARM_PRIVATE_2, ldead	@ GOTOFFFUNCDESC, local
	.word	0
	.reloc	., R_ARM_PRIVATE_3, ldead	@ FUNCDESC, local
	.word	0
	.reloc	., R_ARM_PRIVATE_3, llive	@ FUNCDESC, local, whose descriptor lives
	.word	0
	.word	gdead(GOT)			@ a GOT slot
	.word	ldead				@ an address: a ".rofixup" word
	.word	deadfn
	.reloc	., R_ARM_PRIVATE_5, dtv		@ TLS_GD32_FDPIC: a pair of slots
	.word	0
	.reloc	., R_ARM_PRIVATE_6, dtv		@ TLS_LDM32_FDPIC: the module slot
	.word	0
	bl	libfn				@ the library's function: a PLT entry
	blx	libfn

	.section .tbss,"awT",%nobits
	.type	dtv, %object
dtv:	.space	4
	.size	dtv, 4
