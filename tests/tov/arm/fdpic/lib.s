@ A shared library's FDPIC references. Each ".reloc" names a stand-in type that
@ patch-fdpic.py turns into an FDPIC one: R_ARM_PRIVATE_1 GOTFUNCDESC, _2 GOTOFFFUNCDESC,
@ _3 FUNCDESC, _5 TLS_GD32_FDPIC, _6 TLS_LDM32_FDPIC, _7 TLS_IE32_FDPIC.
	.syntax unified
	.arm
	.eabi_attribute 6, 10		@ Tag_CPU_arch: v7
	.eabi_attribute 7, 65		@ Tag_CPU_arch_profile: 'A'
	.text
	.globl	libfn			@ exported: its descriptor is the loader's
	.type	libfn, %function
libfn:	bx	lr
	.globl	hfn			@ hidden: this library's own descriptor
	.hidden	hfn
	.type	hfn, %function
hfn:	bx	lr
	.type	localfn, %function
localfn:	bx	lr
	.globl	caller
	.type	caller, %function
caller:	push	{r9, lr}
	bl	ext			@ imported: a PLT entry
	bl	ext2
	bl	ext
	pop	{r9, pc}
	.globl	gotwords
	.type	gotwords, %object
gotwords:
	.reloc	., R_ARM_PRIVATE_1, libfn
	.word	0
	.reloc	., R_ARM_PRIVATE_1, hfn
	.word	0
	.reloc	., R_ARM_PRIVATE_2, localfn
	.word	0
	.reloc	., R_ARM_PRIVATE_2, hfn
	.word	0
	.reloc	., R_ARM_PRIVATE_1, libfn	@ the same GOT slot again
	.word	0
	.reloc	., R_ARM_PRIVATE_5, tv
	.word	0
	.reloc	., R_ARM_PRIVATE_6, ltv
	.word	0
	.reloc	., R_ARM_PRIVATE_7, tv
	.word	0
	.size	gotwords, . - gotwords

	.data
	.globl	fptrs
	.type	fptrs, %object
fptrs:
	.reloc	., R_ARM_PRIVATE_3, libfn
	.word	0
	.reloc	., R_ARM_PRIVATE_3, localfn
	.word	0
	.reloc	., R_ARM_PRIVATE_3, hfn
	.word	0
	.size	fptrs, . - fptrs

	.section .tbss,"awT",%nobits
	.globl	tv
	.type	tv, %object
tv:	.space	4
	.size	tv, 4
	.type	ltv, %object
ltv:	.space	4
	.size	ltv, 4
