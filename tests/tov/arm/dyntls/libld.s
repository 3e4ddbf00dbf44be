@ Local dynamic: one module slot (R_ARM_TLS_LDM32) and two offsets (R_ARM_TLS_LDO32).
	.syntax unified
	.text
	.arm
	.globl	lib_ld
	.type	lib_ld,%function
lib_ld:
	push	{r4, lr}
	ldr	r0, .Lm
.Lpc:
	add	r0, pc, r0
	bl	__tls_get_addr
	ldr	r1, .La
	ldr	r1, [r0, r1]
	ldr	r2, .Lb
	ldr	r2, [r0, r2]
	add	r0, r1, r2, lsl #7
	pop	{r4, pc}
	.p2align 2
.Lm:
	.long	ld_a(tlsldm)-((.Lpc+8)-.Lm)
.La:
	.long	ld_a(tlsldo)
.Lb:
	.long	ld_b(tlsldo)
	.size	lib_ld, .-lib_ld
	.section .tdata,"awT",%progbits
	.p2align 2
ld_a:	.long	21
ld_b:	.long	22
