@ References an FDPIC link refuses, one object each (built with --defsym CASE=N):
@ 1 GOTOFFFUNCDESC against a function the shared library exports (the loader owns its
@   descriptor); 2 GOTFUNCDESC against a local function; 3 MOVW of a local address in an
@   executable (no FDPIC fixup can move it); 4 GOTOFFFUNCDESC against a function of an
@   executable that its FUNCDESC reference exports; 5 GOTOFFFUNCDESC in a shared library
@   against an absolute function, in no section a dynamic relocation could name; 6 FUNCDESC
@   in a position-independent executable against a local absolute function; 7
@   GOTOFFFUNCDESC against a local function from a section that is not loaded, so the
@   scan made no record of the file's local descriptors.
	.syntax unified
	.arm
	.text
	.globl	exported
	.type	exported, %function
exported:	bx	lr
	.type	local, %function
local:	bx	lr
	.globl	_start
	.type	_start, %function
_start:
.if CASE == 3
	movw	r0, #:lower16:local
.endif
	bx	lr
.if CASE == 1
	.reloc	., R_ARM_PRIVATE_2, exported
	.word	0
.endif
.if CASE == 4
	.reloc	., R_ARM_PRIVATE_2, exported
	.word	0
	.reloc	., R_ARM_PRIVATE_3, exported
	.word	0
.endif
.if CASE == 5
	.type	absfn, %function
	.set	absfn, 0x1000
	.reloc	., R_ARM_PRIVATE_2, absfn
	.word	0
.endif
.if CASE == 2
	.reloc	., R_ARM_PRIVATE_1, local
	.word	0
.endif
.if CASE == 6
	.type	labs, %function
	.set	labs, 0x1000
	.data
	.reloc	., R_ARM_PRIVATE_3, labs
	.word	0
.endif
.if CASE == 7
	.section .note.fdpic,"",%progbits
	.reloc	., R_ARM_PRIVATE_2, local
	.word	0
.endif
