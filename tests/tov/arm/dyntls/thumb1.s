@ A Thumb-1 (ARMv6-M) call of an external function: a Thumb-only output without
@ Thumb-2 has no PLT form.
	.syntax unified
	.cpu	cortex-m0
	.eabi_attribute	6, 12	@ Tag_CPU_arch: v6S-M
	.eabi_attribute	7, 77	@ Tag_CPU_arch_profile: 'M'
	.eabi_attribute	9, 1	@ Tag_THUMB_ISA_use: Thumb-1
	.text
	.thumb
	.globl	caller
	.type	caller,%function
	.thumb_func
caller:
	push	{r7, lr}
	bl	ext
	pop	{r7, pc}
