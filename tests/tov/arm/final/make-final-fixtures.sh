#!/bin/sh
# Freestanding ARM and Thumb objects for the ARM final link, and objects whose
# relocations a link must refuse. Usage: make-final-fixtures.sh OUTDIR CLANG LLVM_MC
set -e
out=$1 clang=$2 mc=$3
mkdir -p "$out"
cc="$clang --target=armv7a-linux-gnueabihf -nostdlib -ffreestanding -fno-pic -O1 -c"
cat > "$out/start.s" <<'S'
        .syntax unified
        .arm
        .text
        .globl _start
        .type _start, %function
_start:
        bl compute
        mov r7, #1          @ exit
        svc #0
@ The personality routine the unwind table of thumb.o names; nothing here unwinds.
        .globl __aeabi_unwind_cpp_pr0
__aeabi_unwind_cpp_pr0:
        bx lr
S
cat > "$out/main.c" <<'S'
int thumb_part(int);
static int table[] = {3, 4, 5};
int *volatile where = &table[1];
/* A string of a mergeable section, named through its section symbol. */
const char *volatile text = "xyz";
static const char *other(void) { return "wxyz"; }
int compute(void) { return thumb_part(*where) + table[2] + (text[2] - 'x') + (other()[0] - 'w'); }
S
cat > "$out/thumb.c" <<'S'
int scale = 9;
int thumb_part(int x) { return x * scale + 1; }
S
$mc -triple=armv7a-linux-gnueabihf -filetype=obj -o "$out/start.o" "$out/start.s"
$cc -marm -o "$out/main.o" "$out/main.c"
$cc -mthumb -funwind-tables -o "$out/thumb.o" "$out/thumb.c"
# Faults: a Thumb short branch beyond its reach, a relocation no static link applies,
# a call to a symbol nobody defines, a word past the section's end.
cat > "$out/far-branch.s" <<'S'
        .syntax unified
        .thumb
        .text
        .globl _start
        .type _start, %function
_start:
        .reloc ., R_ARM_THM_JUMP8, far
        b.n .
        .space 1024
far:
        bx lr
S
cat > "$out/unsupported.s" <<'S'
        .text
        .globl _start
_start:
        .reloc ., R_ARM_COPY, _start
        .word 0
S
cat > "$out/undefined.s" <<'S'
        .text
        .globl _start
_start:
        bl missing
S
cat > "$out/past-end.s" <<'S'
        .text
        .globl _start
_start:
        .reloc 8, R_ARM_ABS32, _start
        .word 0
S
# A TLS call of a local thread-local variable, which an executable rewrites to a no-op.
cat > "$out/tls-call.s" <<'S'
        .text
        .globl _start
_start:
        .reloc ., R_ARM_TLS_CALL, x
        .word 0xebfffffe
        mov r7, #1
        svc #0
        .section .tbss,"awT",%nobits
        .type x, %tls_object
x:      .space 4
S
# A call against a section symbol whose section lands 0x100 bytes into its output
# section in a relocatable link: the code before it, then the callee's section.
cat > "$out/pad.s" <<'S'
        .text
        .space 0x100
S
cat > "$out/section-call.s" <<'S'
        .text
callee: bx lr
        .section .text.caller,"ax",%progbits
        .globl caller
caller:
        .reloc ., R_ARM_CALL, .text     @ bl callee, against the section symbol
        .word 0xebfffffe
S
for f in far-branch unsupported undefined past-end tls-call pad section-call; do
  $mc -triple=armv7a-linux-gnueabihf -filetype=obj -o "$out/$f.o" "$out/$f.s"
done
touch "$out/stamp"
