#!/bin/sh
# Freestanding static programs with indirect functions, in ARM and in Thumb builds:
# make-ifunc-run-fixtures.sh SRCDIR OUTDIR CLANG LLVM_MC LD_LLD
#   start-MODE.o  _start: applies the R_ARM_IRELATIVE relocations between
#                 __rel_iplt_start and __rel_iplt_end, calls the functions, exits with
#                 their sum (35) through svc
#   pick-MODE.o   pick, an __attribute__((ifunc)) function, and a pointer to it
#   twice.o       twice (ARM) and half (Thumb), %gnu_indirect_function in assembly
#   lld-MODE      ld.lld's static link of the three, MODE arm or thumb
set -e
src=$1 out=$2 cc=$3 mc=$4 lld=$5
mkdir -p "$out"
for mode in arm thumb; do
  for f in start pick; do
    "$cc" --target=armv7a-linux-gnueabihf -m$mode -O1 -fno-pic -ffreestanding -nostdlib \
      -c "$src/ifunc-$f.c" -o "$out/$f-$mode.o"
  done
done
"$mc" -triple=armv7a-linux-gnueabihf -filetype=obj "$src/ifunc-twice.s" -o "$out/twice.o"
for mode in arm thumb; do
  "$lld" -static -o "$out/lld-$mode" "$out/start-$mode.o" "$out/pick-$mode.o" "$out/twice.o"
done
touch "$out/stamp"
