#!/bin/sh
# Objects for the ARM relocation-scan tests: GOT accesses of position-independent code,
# thread-local variables in three TLS models, an indirect function, and a symbol read
# both through a normal and through a thread-local GOT slot, local thread-local
# variables in the general-dynamic and local-dynamic models, TLS descriptors.
# Usage: make-scan-fixtures.sh OUTDIR CLANG LLVM-MC
set -e
out=$1 clang=$2 mc=$3
mkdir -p "$out"
cc() { "$clang" --target=armv7a-linux-gnueabihf -O1 -c "$@"; }
t=$out/src
mkdir -p "$t"
cat > "$t/got.c" <<'C'
extern int ext;
int def = 3;
int *ext_address(void) { return &ext; }
int *def_address(void) { return &def; }
int read_both(void) { return ext + def; }
C
cc -fPIC "$t/got.c" -o "$out/got.o"
cat > "$t/tlsuse.c" <<'C'
extern __thread int tv;
int get_tv(void) { return tv; }
C
for m in global-dynamic initial-exec local-exec; do
  cc -fPIC -ftls-model=$m "$t/tlsuse.c" -o "$out/tls-$m.o"
done
cat > "$t/tlsdef.c" <<'C'
__thread int tv = 1;
int ext = 2;
C
cc "$t/tlsdef.c" -o "$out/tlsdef.o"
cat > "$t/ifunc.c" <<'C'
static int impl(void) { return 7; }
static void *resolver(void) { return (void *)impl; }
int fn(void) __attribute__((ifunc("resolver")));
int call_fn(void) { return fn(); }
int call_twice(void) { return fn() + fn(); }
C
cc "$t/ifunc.c" -o "$out/ifunc.o"
cat > "$t/ifunctail.c" <<'C'
static int impl(void) { return 7; }
static void *resolver(void) { return (void *)impl; }
int fn(void) __attribute__((ifunc("resolver")));
int tail_fn(void) { return fn(); }
C
cc -O2 -mthumb "$t/ifunctail.c" -o "$out/ifunc-thumb.o"
cat > "$t/mixed.s" <<'S'
	.text
	.globl	f
f:	bx	lr
	.word	tv(GOT)
	.word	tv(gottpoff)
S
"$mc" -triple=armv7a-linux-gnueabihf -filetype=obj "$t/mixed.s" -o "$out/mixed.o"
cat > "$t/desc.s" <<'S'
	.text
	.globl	g
	.globl	tv
	.type	tv, %tls_object
g:	bx	lr
	.reloc	., R_ARM_TLS_GOTDESC, tv
	.word	0
	.reloc	., R_ARM_TLS_GOTDESC, ltv
	.word	0
	.word	lvar(GOT)
	.word	lvar(GOT)
	.section .tbss,"awT",%nobits
ltv:	.space	4
	.data
lvar:	.word	1
S
"$mc" -triple=armv7a-linux-gnueabihf -filetype=obj "$t/desc.s" -o "$out/desc.o"
cat > "$t/tlslocal.c" <<'C'
static __thread int counter;
int bump(void) { return ++counter; }
C
cc -fPIC -ftls-model=global-dynamic "$t/tlslocal.c" -o "$out/tls-local.o"
cat > "$t/ldm.s" <<'S'
	.text
	.globl	h
h:	bx	lr
	.word	lt(tlsldm)
	.word	lt(tlsldm)
	.section .tbss,"awT",%nobits
lt:	.space	4
S
"$mc" -triple=armv7a-linux-gnueabihf -filetype=obj "$t/ldm.s" -o "$out/ldm.o"
touch "$out/stamp"
