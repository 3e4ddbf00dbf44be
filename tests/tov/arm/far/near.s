@ The near functions the far code calls back: anear (ARM) returns 2, tnear (Thumb) 3.
	.text
	.arm
	.globl anear
	.type anear, %function
anear:
	mov r0, #2
	bx lr
	.thumb
	.globl tnear
	.type tnear, %function
	.thumb_func
tnear:
	movs r0, #3
	bx lr

