#!/bin/sh
# Inputs of the VxWorks links with kept relocations: a shared library (ld.lld) that
# defines a function and a variable, and a program object that calls the function,
# takes the variable's address in a MOVW/MOVT pair and in a word (with an addend), calls
# a function of its own and points a word at a local label; and an object for a shared
# library that jumps to the function and points words at the variable and at a label.
# The objects are rewritten with RELA relocations, as VxWorks objects have them.
# Usage: make-vxworks-fixtures.sh OUTDIR LLVM-MC LD.LLD PYTHON3 REL-TO-RELA
set -e
out=$1 mc=$2 lld=$3 python=$4 rel2rela=$5
mkdir -p "$out/src"
t=$out/src
cat > "$t/lib.s" <<'S'
	.syntax unified
	.eabi_attribute 6, 10
	.eabi_attribute 7, 65
	.text
	.globl	lib_func
	.type	lib_func, %function
lib_func:	bx	lr
	.data
	.globl	lib_data
	.type	lib_data, %object
	.size	lib_data, 8
lib_data:	.word	5, 6
S
cat > "$t/prog.s" <<'S'
	.syntax unified
	.eabi_attribute 6, 10
	.eabi_attribute 7, 65
	.text
	.globl	_start
	.type	_start, %function
_start:	bl	lib_func
	movw	r0, #:lower16:lib_data
	movt	r0, #:upper16:lib_data
	bl	own_func
	bx	lr
	.globl	own_func
	.type	own_func, %function
own_func:	bx	lr
	.data
here:	.word	lib_data + 4
	.word	here
S
# Code of a shared library that calls the library's function and points words at its
# variable and at a local label.
cat > "$t/piece.s" <<'S'
	.syntax unified
	.eabi_attribute 6, 10
	.eabi_attribute 7, 65
	.text
	.globl	piece
	.type	piece, %function
piece:	b	lib_func
	.data
there:	.word	lib_data
	.word	there + 8
S
"$mc" -triple=armv7a-linux-gnueabihf -filetype=obj "$t/lib.s" -o "$out/lib.o"
"$lld" -shared -soname libvx.so -o "$out/libvx.so" "$out/lib.o"
"$mc" -triple=armv7a-linux-gnueabihf -filetype=obj "$t/prog.s" -o "$out/prog-rel.o"
"$python" "$rel2rela" "$out/prog-rel.o" "$out/prog.o"
"$mc" -triple=armv7a-linux-gnueabihf -filetype=obj "$t/piece.s" -o "$out/piece-rel.o"
"$python" "$rel2rela" "$out/piece-rel.o" "$out/piece.o"
touch "$out/stamp"
