@ An entry function of ARMv7-M code, which has no secure state.
	.syntax unified
	.arch armv7-m
	.thumb
	.text
	.globl __acle_se_early
	.type __acle_se_early, %function
	.globl early
	.type early, %function
	.thumb_func
__acle_se_early:
	.thumb_func
early:
	bx lr
	.size __acle_se_early, 2
	.size early, 2
	.globl _start
	.type _start, %function
	.thumb_func
_start:
	b _start
	.size _start, 2
