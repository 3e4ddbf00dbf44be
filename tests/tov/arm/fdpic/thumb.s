@ A Thumb-only (M-profile) shared library calling two imported functions through the
@ FDPIC PLT.
	.syntax unified
	.thumb
	.eabi_attribute 6, 10		@ Tag_CPU_arch: v7
	.eabi_attribute 7, 77		@ Tag_CPU_arch_profile: 'M'
	.text
	.globl	entry
	.type	entry, %function
	.thumb_func
entry:	bl	ext
	bl	ext2
	b	entry
