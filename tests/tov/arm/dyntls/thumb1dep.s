@ The ARMv6-M library that defines the function thumb1.s calls.
	.syntax unified
	.cpu	cortex-m0
	.eabi_attribute	6, 12	@ Tag_CPU_arch: v6S-M
	.eabi_attribute	7, 77	@ Tag_CPU_arch_profile: 'M'
	.eabi_attribute	9, 1	@ Tag_THUMB_ISA_use: Thumb-1
	.text
	.thumb
	.globl	ext
	.type	ext,%function
	.thumb_func
ext:
	bx	lr
