#!/bin/sh
# Objects with unwind index tables for the index editing of ARM links, and ld.lld's links
# of the same objects for the comparison in meaning. Every function sits in a section of
# its own, in this order:
#   _start    cannot unwind (.cantunwind)
#   f1, f2    the same inline unwind word (.save {r4, lr}): the second can be merged
#   nounwind  no unwind data at all: the entry before it must end where it starts
#   f3        an exception-table entry (a personality routine of its own)
#   c1, c2    both cannot unwind: one entry does for both
#   (the personality routines, which cannot unwind)
#   last      an inline word that is not f2's: the code after it cannot unwind
# plain.o has one function without any unwind data, for a table that gets a CANTUNWIND
# entry of its own at the end.
# cant.o has one function that cannot unwind: after last, it ends the table itself.
# lead.o has a code section whose first function has no unwind data and whose second
# has the inline word of the function before the section: the code at the section's
# start cannot unwind (ld.lld leaves it to the entry before, so there is no reference).
# With the armhf sysroot (SYSROOT/.complete and libstdc++) also a static C++ program:
# throw.cpp, which throws through two frames, and plain.c built without unwind tables,
# linked with libstdc++.a and the C library by ld.lld (throw.lld); throw.inputs lists
# the inputs of that link, one a line, in order.
# Usage: make-exidx-fixtures.sh SRCDIR OUTDIR LLVM_MC LD_LLD CLANG SYSROOT
set -e
src=$1 out=$2 mc=$3 lld=$4 cc=$5 sysroot=$6
mkdir -p "$out"
cat > "$out/funcs.s" <<'S'
        .syntax unified
        .arm
        .eabi_attribute 6, 10
        .eabi_attribute 7, 65
        .eabi_attribute 8, 1
        .eabi_attribute 9, 2

        .section .text.start, "ax", %progbits
        .globl _start
        .type _start, %function
_start:
        .fnstart
        .cantunwind
        bl f1
        bl f3
        bl c1
        bl last
        mov r7, #1
        svc #0
        .fnend

        .section .text.f1, "ax", %progbits
        .globl f1
        .type f1, %function
f1:
        .fnstart
        .save {r4, lr}
        push {r4, lr}
        bl f2
        pop {r4, pc}
        .fnend

        .section .text.f2, "ax", %progbits
        .globl f2
        .type f2, %function
f2:
        .fnstart
        .save {r4, lr}
        push {r4, lr}
        bl nounwind
        pop {r4, pc}
        .fnend

        .section .text.nounwind, "ax", %progbits
        .globl nounwind
        .type nounwind, %function
nounwind:
        mov r0, #1
        bx lr

        .section .text.f3, "ax", %progbits
        .globl f3
        .type f3, %function
f3:
        .fnstart
        .personality my_personality
        .save {r4, r5, lr}
        push {r4, r5, lr}
        pop {r4, r5, pc}
        .handlerdata
        .word 0x12345678
        .fnend

        .section .text.c1, "ax", %progbits
        .globl c1
        .type c1, %function
c1:
        .fnstart
        .cantunwind
        bl c2
        bx lr
        .fnend

        .section .text.c2, "ax", %progbits
        .globl c2
        .type c2, %function
c2:
        .fnstart
        .cantunwind
        bx lr
        .fnend

        .section .text.personality, "ax", %progbits
@ The personality routines the tables name; nothing here unwinds.
        .globl my_personality, __aeabi_unwind_cpp_pr0
        .type my_personality, %function
my_personality:
__aeabi_unwind_cpp_pr0:
        .fnstart
        .cantunwind
        bx lr
        .fnend

        .section .text.last, "ax", %progbits
        .globl last
        .type last, %function
last:
        .fnstart
        .save {r4, r5, r6, lr}
        push {r4, r5, r6, lr}
        pop {r4, r5, r6, pc}
        .fnend
S
cat > "$out/plain.s" <<'S'
        .syntax unified
        .arm
        .text
        .globl plain
        .type plain, %function
plain:
        bx lr
S
cat > "$out/cant.s" <<'S'
        .syntax unified
        .arm
        .text
        .globl cant
        .type cant, %function
cant:
        .fnstart
        .cantunwind
        bx lr
        .fnend
S
$mc -triple=armv7a-linux-gnueabihf -filetype=obj -o "$out/cant.o" "$out/cant.s"
cat > "$out/lead.s" <<'S'
        .syntax unified
        .arm
        .section .text.a, "ax", %progbits
        .globl _start
        .type _start, %function
_start:
        .fnstart
        .save {r4, lr}
        push {r4, lr}
        bl lead
        pop {r4, pc}
        .fnend
        .section .text.b, "ax", %progbits
        .globl lead
        .type lead, %function
lead:
        mov r0, #0
        bx lr
        .globl fb
        .type fb, %function
fb:
        .fnstart
        .save {r4, lr}
        push {r4, lr}
        pop {r4, pc}
        .fnend
        .globl __aeabi_unwind_cpp_pr0
__aeabi_unwind_cpp_pr0:
        bx lr
S
$mc -triple=armv7a-linux-gnueabihf -filetype=obj -o "$out/lead.o" "$out/lead.s"
$mc -triple=armv7a-linux-gnueabihf -filetype=obj -o "$out/funcs.o" "$out/funcs.s"
$mc -triple=armv7a-linux-gnueabihf -filetype=obj -o "$out/plain.o" "$out/plain.s"
"$lld" -static -o "$out/funcs.lld" "$out/funcs.o"
"$lld" -static -o "$out/funcs-plain.lld" "$out/funcs.o" "$out/plain.o"
"$lld" -static -o "$out/funcs-cant.lld" "$out/funcs.o" "$out/cant.o"
lib=$sysroot/usr/lib/arm-linux-gnueabihf
gcc=$sysroot/usr/lib/gcc/arm-linux-gnueabihf/12
if [ -e "$sysroot/.complete" ] && [ -e "$gcc/libstdc++.a" ] && [ -d "$sysroot/usr/include/c++/12" ]
then
  target="--target=armv7a-linux-gnueabihf --sysroot=$sysroot"
  # shellcheck disable=SC2086
  "${cc}++" $target -O1 -marm -isystem "$sysroot/usr/include/c++/12" \
    -isystem "$sysroot/usr/include/arm-linux-gnueabihf/c++/12" -c "$src/throw.cpp" \
    -o "$out/throw.o"
  # shellcheck disable=SC2086
  "$cc" $target -O1 -marm -fno-unwind-tables -fno-asynchronous-unwind-tables \
    -c "$src/plain.c" -o "$out/plain-c.o"
  printf '%s\n' "$lib/crt1.o" "$lib/crti.o" "$gcc/crtbeginT.o" "$out/throw.o" "$out/plain-c.o" \
    "$gcc/libstdc++.a" "$lib/libc.a" "$lib/libm.a" "$gcc/libgcc.a" "$gcc/libgcc_eh.a" \
    "$lib/libc.a" "$gcc/crtend.o" "$lib/crtn.o" > "$out/throw.inputs"
  # shellcheck disable=SC2046
  "$lld" -static -o "$out/throw.lld" $(cat "$out/throw.inputs")
else
  rm -f "$out/throw.o" "$out/plain-c.o" "$out/throw.inputs" "$out/throw.lld"
fi
touch "$out/stamp"
