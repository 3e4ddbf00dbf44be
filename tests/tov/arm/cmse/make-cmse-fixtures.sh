#!/bin/sh
# Objects for the secure-gateway tests: ARMv8-M secure code compiled with -mcmse (whose
# entry functions carry their "__acle_se_" special symbols), assembled special symbols
# that break the rules, and import libraries written by hand.
# Usage: make-cmse-fixtures.sh SRCDIR OUTDIR CLANG LLVM-MC
#   secure-v1.o, secure-v2.o, secure-weak.o, secure-plain.o, secure-one.o  the C files
#   secure-v1-sections.o   secure-v1.c with one section per function
#   specials.o, v7m.o      the assembled special symbols (ARMv8-M.main, ARMv7-M)
#   implib-broken.o, implib-below.o, implib-far.o   hand-written import libraries
set -e
src=$1 out=$2 clang=$3 mc=$4
mkdir -p "$out"
cc() { "$clang" --target=thumbv8m.main-none-eabi -mcmse -O1 -c "$@"; }
for f in secure-v1 secure-v2 secure-weak secure-plain secure-one; do
  cc "$src/$f.c" -o "$out/$f.o"
done
cc -ffunction-sections "$src/secure-v1.c" -o "$out/secure-v1-sections.o"
"$mc" -triple=thumbv8m.main-none-eabi -filetype=obj -o "$out/specials.o" "$src/specials.s"
"$mc" -triple=thumbv7m-none-eabi -filetype=obj -o "$out/v7m.o" "$src/v7m.s"
for f in implib-broken implib-below implib-far; do
  "$mc" -triple=thumbv8m.main-none-eabi -filetype=obj -o "$out/$f.o" "$src/$f.s"
done
touch "$out/stamp"
