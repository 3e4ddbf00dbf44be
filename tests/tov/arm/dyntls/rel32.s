@ A pc-relative data word against a function of a shared library.
	.syntax unified
	.data
	.p2align 2
	.globl	word
word:
	.long	lib_x_get - .
