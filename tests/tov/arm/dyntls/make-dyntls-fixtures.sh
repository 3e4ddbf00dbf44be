#!/bin/sh
# Thread-local variables across a shared library and the executable that uses it, in
# every model: general dynamic (exported and static variables), local dynamic, initial
# exec in the library and in the executable, local exec in the executable, and TLS
# descriptors (ARM and Thumb calls and sequences) in both. Small objects for the
# refused-relocation messages as well.
# Usage: make-dyntls-fixtures.sh OUTDIR CLANG LLVM-MC
set -e
out=$1 clang=$2 mc=$3
here=$(dirname "$0")
mkdir -p "$out"
cc="$clang --target=armv7a-linux-gnueabihf -mtp=cp15 -O1 -c"
$cc -marm -fPIC -o "$out/lib.o" "$here/lib.c"
$cc -mthumb -fPIC -o "$out/lib-thumb.o" "$here/lib.c"
$cc -marm -fPIE -o "$out/main.o" "$here/main.c"
$cc -mthumb -fPIE -o "$out/main-thumb.o" "$here/main.c"
$cc -marm -fPIE -o "$out/main-desc.o" "$here/main-desc.c"
asm="$mc -triple=armv7a-linux-gnueabihf -filetype=obj"
for s in libld libdesc exedesc rel32; do
  $asm -o "$out/$s.o" "$here/$s.s"
done
for s in thumb1 thumb1dep; do
  $mc -triple=thumbv6m-none-eabi -filetype=obj -o "$out/$s.o" "$here/$s.s"
done
touch "$out/stamp"
