#!/bin/sh
# Indirect functions for the ".iplt" of a static ARM link: global and local ones called
# from ARM and Thumb code, with their addresses taken and read through the GOT, in
# assembly and in C. Usage: make-iplt-fixtures.sh OUTDIR CLANG LLVM_MC
set -e
out=$1 clang=$2 mc=$3
mkdir -p "$out"
cat > "$out/iplt.s" <<'S'
        .syntax unified
        .arch armv7-a
        .arm
        .text
        .globl _start
        .type _start, %function
_start:
        bl gf               @ called and its address taken: its ".iplt" entry
        bl gc               @ called only
        bl lf               @ a local one
        bl thumb_calls
        ldr r0, got_gc
        ldr r1, got_go
        mov r7, #1
        svc #0
got_gc: .word gc(GOT_PREL)  @ through the slot behind gc's entry
got_go: .word go(GOT_PREL)  @ no entry: a GOT slot of its own

        .globl gf
        .type gf, %gnu_indirect_function
gf:
gf_r:   adr r0, impl
        bx lr
        .globl gc
        .type gc, %gnu_indirect_function
gc:
gc_r:   adr r0, impl
        bx lr
        .globl go
        .type go, %gnu_indirect_function
go:
go_r:   adr r0, impl
        bx lr
impl:   mov r0, #5
        bx lr

        .thumb
        .type lf, %gnu_indirect_function
        .thumb_func
lf:
lf_r:   adr r0, impl_t
        adds r0, #1
        bx lr
        .thumb_func
impl_t: movs r0, #6
        bx lr

        .data
        .globl words
words:  .word gf
        .word lf
S
cat > "$out/thumb-calls.s" <<'S'
        .syntax unified
        .arch armv7-a
        .thumb
        .text
        .globl thumb_calls
        .type thumb_calls, %function
        .thumb_func
thumb_calls:
        push {r4, lr}
        bl gf               @ BLX into the ARM entry
        b.w gc              @ the Thumb stub before the entry
        pop {r4, pc}
S
$mc -triple=armv7a-linux-gnueabihf -filetype=obj -o "$out/iplt.o" "$out/iplt.s"
$mc -triple=armv7a-linux-gnueabihf -filetype=obj -o "$out/thumb-calls.o" "$out/thumb-calls.s"
cat > "$out/ifunc.c" <<'S'
static int impl_a(void) { return 7; }
static int impl_b(void) { return 9; }
static void *resolve_f(void) { return impl_a; }
static void *resolve_l(void) { return impl_b; }
int f(void) __attribute__((ifunc("resolve_f")));
static int l(void) __attribute__((ifunc("resolve_l")));
int (*volatile fp)(void) = f;
int (*volatile lp)(void) = l;
int compute(void) { return f() + l() + fp() + lp(); }
S
cat > "$out/start.s" <<'S'
        .syntax unified
        .arch armv7-a
        .arm
        .text
        .globl _start
        .type _start, %function
_start:
        bl compute
        mov r7, #1
        svc #0
S
cc="$clang --target=armv7a-linux-gnueabihf -nostdlib -ffreestanding -fno-pic -O1 -c"
$cc -marm -o "$out/ifunc-arm.o" "$out/ifunc.c"
$cc -mthumb -o "$out/ifunc-thumb.o" "$out/ifunc.c"
$mc -triple=armv7a-linux-gnueabihf -filetype=obj -o "$out/start.o" "$out/start.s"
touch "$out/stamp"
