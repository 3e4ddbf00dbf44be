@ TLS descriptors in an executable, relaxed by the link: against library variables
@ (initial exec), its own global (initial exec) and its own local (local exec).
	.syntax unified
	.text
	.arm
	.globl	exe_desc_lib
	.type	exe_desc_lib,%function
exe_desc_lib:
	push	{r4, lr}
	ldr	r0, .Lw_exe_desc_lib
.Lc_exe_desc_lib:
	bl	lib_da(tlscall)
	mrc	p15, 0, r1, c13, c0, 3
	ldr	r0, [r1, r0]
	pop	{r4, pc}
	.p2align 2
.Lw_exe_desc_lib:
	.long	lib_da(tlsdesc)+(.-.Lc_exe_desc_lib+0)
	.size	exe_desc_lib, .-exe_desc_lib
	.arm
	.globl	exe_desc_own
	.type	exe_desc_own,%function
exe_desc_own:
	push	{r4, lr}
	ldr	r0, .Lw_exe_desc_own
.Lc_exe_desc_own:
	.reloc	., R_ARM_TLS_DESCSEQ, exe_dg
	add	r0, pc, r0
	.reloc	., R_ARM_TLS_DESCSEQ, exe_dg
	ldr	r1, [r0, #4]
	.reloc	., R_ARM_TLS_DESCSEQ, exe_dg
	blx	r1
	mrc	p15, 0, r1, c13, c0, 3
	ldr	r0, [r1, r0]
	pop	{r4, pc}
	.p2align 2
.Lw_exe_desc_own:
	.long	exe_dg(tlsdesc)+(.-.Lc_exe_desc_own+0)
	.size	exe_desc_own, .-exe_desc_own
	.thumb
	.globl	exe_desc_local
	.type	exe_desc_local,%function
	.thumb_func
exe_desc_local:
	push	{r4, lr}
	ldr	r0, .Lw_exe_desc_local
.Lc_exe_desc_local:
	bl	exe_dl(tlscall)
	mrc	p15, 0, r1, c13, c0, 3
	ldr	r0, [r1, r0]
	pop	{r4, pc}
	.p2align 2
.Lw_exe_desc_local:
	.long	exe_dl(tlsdesc)+(.-.Lc_exe_desc_local+1)
	.size	exe_desc_local, .-exe_desc_local
	.thumb
	.globl	exe_desc_thumb
	.type	exe_desc_thumb,%function
	.thumb_func
exe_desc_thumb:
	push	{r4, lr}
	ldr	r0, .Lw_exe_desc_thumb
.Lc_exe_desc_thumb:
	.reloc	., R_ARM_THM_TLS_DESCSEQ16, lib_db
	add	r0, pc
	.reloc	., R_ARM_THM_TLS_DESCSEQ16, lib_db
	ldr	r1, [r0, #4]
	.reloc	., R_ARM_THM_TLS_DESCSEQ16, lib_db
	blx	r1
	mrc	p15, 0, r1, c13, c0, 3
	ldr	r0, [r1, r0]
	pop	{r4, pc}
	.p2align 2
.Lw_exe_desc_thumb:
	.long	lib_db(tlsdesc)+(.-.Lc_exe_desc_thumb+1)
	.size	exe_desc_thumb, .-exe_desc_thumb
	.section .tdata,"awT",%progbits
	.p2align 2
	.globl exe_dg
	.type exe_dg,%object
exe_dg:	.long 51
exe_dl:	.long 53
