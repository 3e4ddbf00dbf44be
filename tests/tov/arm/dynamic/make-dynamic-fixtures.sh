#!/bin/sh
# Objects and a shared library for the ARM dynamic-link sizing tests: calls through the
# PLT from ARM and Thumb code, words that need dynamic relocations, GOT accesses, the
# TLS models, M-profile code, an input without build attributes, and the relocations a
# shared object refuses. The library "libdef.so" (ld.lld) defines what executables import.
# Usage: make-dynamic-fixtures.sh OUTDIR LLVM-MC LD.LLD
set -e
out=$1 mc=$2 lld=$3
mkdir -p "$out/src"
t=$out/src
as() { "$mc" -triple=armv7a-linux-gnueabihf -filetype=obj "$t/$1.s" -o "$out/$1.o"; }
cat > "$t/head.s" <<'S'
	.syntax unified
	.eabi_attribute 6, 10
	.eabi_attribute 7, 65
S
# Calls: a defined global (pre-emptible in a library), a hidden one, an undefined one.
cat "$t/head.s" - > "$t/calls.s" <<'S'
	.text
	.globl	f1
	.type	f1, %function
f1:	bx	lr
	.globl	hidden_fn
	.hidden	hidden_fn
	.type	hidden_fn, %function
hidden_fn:	bx	lr
	.globl	caller
	.type	caller, %function
caller:	push	{lr}
	bl	f1
	bl	hidden_fn
	bl	ext_fn
	bl	ext_fn
	pop	{pc}
S
as calls
# The same as an FDPIC object (ELFOSABI_ARM_FDPIC, 65 = 'A', in e_ident[7]).
cp "$out/calls.o" "$out/calls-fdpic.o"
printf 'A' | dd of="$out/calls-fdpic.o" bs=1 seek=7 conv=notrunc 2>/dev/null
# Thumb callers: BL (BLX may serve it) and B.W (needs the Thumb stub before the entry).
cat "$t/head.s" - > "$t/thumbcalls.s" <<'S'
	.text
	.thumb
	.globl	tcaller
	.type	tcaller, %function
	.thumb_func
tcaller:	push	{lr}
	bl	ext_fn
	pop	{pc}
	.globl	ttail
	.type	ttail, %function
	.thumb_func
ttail:	b.w	ext_tail
S
as thumbcalls
# A Thumb BL of ARMv4T code, which has no BLX: the entry gets a Thumb stub.
cat > "$t/v4tcalls.s" <<'S'
	.syntax unified
	.eabi_attribute 6, 2
	.text
	.thumb
	.globl	v4caller
	.type	v4caller, %function
	.thumb_func
v4caller:	push	{lr}
	bl	ext_fn
	pop	{pc}
S
"$mc" -triple=armv4t-linux-gnueabi -filetype=obj "$t/v4tcalls.s" -o "$out/v4tcalls.o"
# Words of data: against a defined global, a hidden one, a local label, an undefined one;
# a debugging word needs nothing.
cat "$t/head.s" - > "$t/words.s" <<'S'
	.text
	.globl	g1
	.type	g1, %function
g1:	bx	lr
	.globl	hidden_g
	.hidden	hidden_g
	.type	hidden_g, %function
hidden_g:	bx	lr
local_g:	bx	lr
	.data
	.globl	ptrs
ptrs:	.word	g1
	.word	hidden_g
	.word	local_g
	.word	ext_data
	.section	.debug_info,"",%progbits
	.word	g1
S
as words
# GOT accesses: a defined global, a hidden one, a local, an undefined one (twice).
cat "$t/head.s" - > "$t/got.s" <<'S'
	.text
	.globl	reader
	.type	reader, %function
reader:	bx	lr
	.word	d1(GOT_PREL)
	.word	hidden_d(GOT_PREL)
	.word	local_d(GOT_PREL)
	.word	ext_data(GOT_PREL)
	.word	ext_data(GOT_PREL)
	.data
	.globl	d1
	.type	d1, %object
	.size	d1, 4
d1:	.word	1
	.globl	hidden_d
	.hidden	hidden_d
hidden_d:	.word	2
local_d:	.word	3
S
as got
# The TLS models ld.lld links too: general dynamic, local dynamic, initial exec.
cat "$t/head.s" - > "$t/tls.s" <<'S'
	.text
	.globl	tls_user
	.type	tls_user, %function
tls_user:	bx	lr
	.word	tv_gd(TLSGD)
	.word	tv_ld(TLSLDM)
	.word	tv_ld(TLSLDO)
	.word	tv_ie(gottpoff)
	.section	.tdata,"awT",%progbits
	.globl	tv_gd
	.type	tv_gd, %object
	.size	tv_gd, 4
tv_gd:	.word	1
	.globl	tv_ie
	.type	tv_ie, %object
	.size	tv_ie, 4
tv_ie:	.word	2
	.type	tv_ld, %object
	.size	tv_ld, 4
tv_ld:	.word	3
S
as tls
# General dynamic and initial exec of one variable: the slot pair comes first.
cat "$t/head.s" - > "$t/gdie.s" <<'S'
	.text
	.globl	gdie_user
	.type	gdie_user, %function
gdie_user:	bx	lr
	.word	tv(TLSGD)
	.word	tv(gottpoff)
	.section	.tdata,"awT",%progbits
	.globl	tv
	.type	tv, %object
	.size	tv, 4
tv:	.word	1
S
as gdie
# An indirect function called and stored, with a call into the library.
cat "$t/head.s" - > "$t/ifunc.s" <<'S'
	.text
	.type	impl, %function
impl:	bx	lr
	.type	resolver, %function
resolver:	adr	r0, impl
	bx	lr
	.globl	fn
	.type	fn, %gnu_indirect_function
	.set	fn, resolver
	.globl	_start
	.type	_start, %function
_start:	bl	fn
	bl	lib_func
	bx	lr
	.data
	.word	fn
S
as ifunc
# A TLS descriptor access of a global and of a local variable.
cat "$t/head.s" - > "$t/desc.s" <<'S'
	.text
	.globl	desc_user
	.type	desc_user, %function
desc_user:	bx	lr
	.word	tv_desc(tlsdesc)
	.word	tv_ldesc(tlsdesc)
	.section	.tdata,"awT",%progbits
	.globl	tv_desc
	.type	tv_desc, %object
	.size	tv_desc, 4
tv_desc:	.word	1
tv_ldesc:	.word	2
S
as desc
# Thumb-only code (M profile) calling an undefined function, and an input without build
# attributes doing the same.
cat > "$t/mprofile.s" <<'S'
	.syntax unified
	.eabi_attribute 6, 10
	.eabi_attribute 7, 77
	.eabi_attribute 9, 2
	.text
	.thumb
	.globl	mcaller
	.type	mcaller, %function
	.thumb_func
mcaller:	push	{lr}
	bl	ext_fn
	pop	{pc}
S
as mprofile
cat > "$t/noattrs.s" <<'S'
	.syntax unified
	.text
	.thumb
	.globl	ncaller
	.type	ncaller, %function
	.thumb_func
ncaller:	push	{lr}
	bl	ext_tail
	pop	{pc}
S
as noattrs
# A word of code against an undefined symbol: a text relocation.
cat "$t/head.s" - > "$t/textword.s" <<'S'
	.text
	.globl	tw
	.type	tw, %function
tw:	bx	lr
	.word	ext_data
S
as textword
# Absolute MOVW/MOVT against a global and a local symbol: refused in position-independent
# outputs.
cat "$t/head.s" - > "$t/movw.s" <<'S'
	.text
	.globl	mover
	.type	mover, %function
mover:	movw	r0, #:lower16:d1
	movt	r0, #:upper16:d1
	bx	lr
S
as movw
cat "$t/head.s" - > "$t/movwlocal.s" <<'S'
	.text
	.globl	mover
	.type	mover, %function
mover:	movw	r0, #:lower16:here
	bx	lr
	.data
here:	.word	0
S
as movwlocal
# A local-exec access, refused in a shared object.
cat "$t/head.s" - > "$t/le.s" <<'S'
	.text
	.globl	le_user
	.type	le_user, %function
le_user:	bx	lr
	.word	tv_le(tpoff)
	.section	.tdata,"awT",%progbits
tv_le:	.word	1
S
as le
# An executable's code: calls into the library, its data read directly (non-PIC: a copy
# relocation each) or through the GOT (PIC).
cat "$t/head.s" - > "$t/main.s" <<'S'
	.text
	.globl	_start
	.type	_start, %function
_start:	bl	lib_func
	bl	lib_func
	movw	r0, #:lower16:lib_data
	movt	r0, #:upper16:lib_data
	ldr	r1, =lib_ro
	bx	lr
S
as main
cat "$t/head.s" - > "$t/pmain.s" <<'S'
	.text
	.globl	_start
	.type	_start, %function
_start:	bl	lib_func
	bx	lr
	.word	lib_data(GOT_PREL)
	.word	lib_ro(GOT_PREL)
S
as pmain
cat "$t/head.s" - > "$t/libdef.s" <<'S'
	.text
	.globl	lib_func
	.type	lib_func, %function
lib_func:	bx	lr
	.data
	.globl	lib_data
	.type	lib_data, %object
	.size	lib_data, 4
lib_data:	.word	5
	.section	.rodata,"a",%progbits
	.globl	lib_ro
	.type	lib_ro, %object
	.size	lib_ro, 8
lib_ro:	.word	6, 7
S
as libdef
"$lld" -shared -soname libdef.so "$out/libdef.o" -o "$out/libdef.so"
touch "$out/stamp"
