@ An executable's FDPIC references, against its own functions and those of the library
@ made from lib.s. Stand-in types as in lib.s (patch-fdpic.py).
	.syntax unified
	.arm
	.eabi_attribute 6, 10		@ Tag_CPU_arch: v7
	.eabi_attribute 7, 65		@ Tag_CPU_arch_profile: 'A'
	.globl	tv			@ named by .reloc alone, undefined symbols would
	.type	tv, %tls_object
	.globl	__stacksize		@ not reach the symbol table
	.text
	.globl	_start
	.type	_start, %function
_start:	bl	libfn			@ imported, called from ARM code
	bl	tcall
	b	_start
	.globl	mainfn			@ defined here: this executable's descriptor
	.type	mainfn, %function
mainfn:	bx	lr
	.globl	hmain			@ hidden: ours, not the loader's
	.hidden	hmain
	.type	hmain, %function
hmain:	bx	lr
	.type	lfn, %function
lfn:	bx	lr
	.thumb
	.type	tcall, %function
	.thumb_func
tcall:	b.w	caller			@ imported, jumped to from Thumb code
	.arm
	.globl	gotwords
	.type	gotwords, %object
gotwords:
	.reloc	., R_ARM_PRIVATE_1, libfn	@ GOTFUNCDESC, the loader's descriptor
	.word	0
	.reloc	., R_ARM_PRIVATE_1, mainfn	@ GOTFUNCDESC, ours
	.word	0
	.reloc	., R_ARM_PRIVATE_1, hmain	@ GOTFUNCDESC, ours and hidden
	.word	0
	.reloc	., R_ARM_PRIVATE_2, lfn		@ GOTOFFFUNCDESC, local
	.word	0
	.reloc	., R_ARM_PRIVATE_7, tv		@ TLS_IE32_FDPIC, the library's variable
	.word	0
	.reloc	., R_ARM_NONE, __stacksize
	.word	0
	.size	gotwords, . - gotwords

	.data
	.globl	fptrs
	.type	fptrs, %object
fptrs:
	.reloc	., R_ARM_PRIVATE_3, mainfn	@ FUNCDESC, ours
	.word	0
	.reloc	., R_ARM_PRIVATE_3, libfn	@ FUNCDESC, the loader's
	.word	0
	.reloc	., R_ARM_PRIVATE_3, hmain	@ FUNCDESC, hidden: its descriptor again
	.word	0
	.reloc	., R_ARM_PRIVATE_3, lfn		@ FUNCDESC, local
	.word	0
	.word	datum				@ an address: a ".rofixup" word
	.reloc	., R_ARM_TARGET2, datum		@ TARGET2: a GOT entry in FDPIC links
	.word	0
	.size	fptrs, . - fptrs
	.type	datum, %object
datum:	.word	7
	.size	datum, 4
