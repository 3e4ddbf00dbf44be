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
int compute(void) { return thumb_part(*where) + table[2]; }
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
for f in far-branch unsupported undefined past-end; do
  $mc -triple=armv7a-linux-gnueabihf -filetype=obj -o "$out/$f.o" "$out/$f.s"
done
touch "$out/stamp"
