@ Indirect functions in assembly: twice (an ARM resolver picking ARM code) and half (a
@ Thumb resolver picking Thumb code, whose address keeps bit 0).
	.syntax unified
	.text
	.arm
	.globl twice
	.type twice, %gnu_indirect_function
twice:
twice_r:
	adr r0, twice_impl
	bx lr
	.type twice_impl, %function
twice_impl:
	add r0, r0, r0
	bx lr

	.thumb
	.globl half
	.type half, %gnu_indirect_function
	.thumb_func
half:
half_r:
	adr r0, half_impl
	adds r0, #1
	bx lr
	.p2align 2
	.type half_impl, %function
	.thumb_func
half_impl:
	lsrs r0, r0, #1
	bx lr
