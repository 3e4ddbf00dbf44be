@ TLS descriptors in a shared library: ARM and Thumb calls through the trampoline
@ and inline sequences, against exported, local and other objects' variables.
@ The word after each is R_ARM_TLS_GOTDESC: the distance back to the BL or ADD,
@ plus 1 for Thumb.
	.syntax unified
	.text
	.arm
	.globl	lib_desc_arm
	.type	lib_desc_arm,%function
lib_desc_arm:
	push	{r4, lr}
	ldr	r0, .Lw_lib_desc_arm
.Lc_lib_desc_arm:
	bl	lib_da(tlscall)
	mrc	p15, 0, r1, c13, c0, 3
	ldr	r0, [r1, r0]
	pop	{r4, pc}
	.p2align 2
.Lw_lib_desc_arm:
	.long	lib_da(tlsdesc)+(.-.Lc_lib_desc_arm+0)
	.size	lib_desc_arm, .-lib_desc_arm
	.arm
	.globl	lib_desc_seq
	.type	lib_desc_seq,%function
lib_desc_seq:
	push	{r4, lr}
	ldr	r0, .Lw_lib_desc_seq
.Lc_lib_desc_seq:
	.reloc	., R_ARM_TLS_DESCSEQ, desc_l
	add	r0, pc, r0
	.reloc	., R_ARM_TLS_DESCSEQ, desc_l
	ldr	r1, [r0, #4]
	.reloc	., R_ARM_TLS_DESCSEQ, desc_l
	blx	r1
	mrc	p15, 0, r1, c13, c0, 3
	ldr	r0, [r1, r0]
	pop	{r4, pc}
	.p2align 2
.Lw_lib_desc_seq:
	.long	desc_l(tlsdesc)+(.-.Lc_lib_desc_seq+0)
	.size	lib_desc_seq, .-lib_desc_seq
	.thumb
	.globl	lib_desc_thumb
	.type	lib_desc_thumb,%function
	.thumb_func
lib_desc_thumb:
	push	{r4, lr}
	ldr	r0, .Lw_lib_desc_thumb
.Lc_lib_desc_thumb:
	bl	lib_db(tlscall)
	mrc	p15, 0, r1, c13, c0, 3
	ldr	r0, [r1, r0]
	pop	{r4, pc}
	.p2align 2
.Lw_lib_desc_thumb:
	.long	lib_db(tlsdesc)+(.-.Lc_lib_desc_thumb+1)
	.size	lib_desc_thumb, .-lib_desc_thumb
	.thumb
	.globl	lib_desc_thumbseq
	.type	lib_desc_thumbseq,%function
	.thumb_func
lib_desc_thumbseq:
	push	{r4, lr}
	ldr	r0, .Lw_lib_desc_thumbseq
.Lc_lib_desc_thumbseq:
	.reloc	., R_ARM_THM_TLS_DESCSEQ16, lib_gd
	add	r0, pc
	.reloc	., R_ARM_THM_TLS_DESCSEQ16, lib_gd
	ldr	r1, [r0, #4]
	.reloc	., R_ARM_THM_TLS_DESCSEQ16, lib_gd
	blx	r1
	mrc	p15, 0, r1, c13, c0, 3
	ldr	r0, [r1, r0]
	pop	{r4, pc}
	.p2align 2
.Lw_lib_desc_thumbseq:
	.long	lib_gd(tlsdesc)+(.-.Lc_lib_desc_thumbseq+1)
	.size	lib_desc_thumbseq, .-lib_desc_thumbseq
	.section .tdata,"awT",%progbits
	.p2align 2
	.globl lib_da
	.type lib_da,%object
lib_da:	.long 41
desc_l:	.long 43
	.globl lib_db
	.type lib_db,%object
lib_db:	.long 45
