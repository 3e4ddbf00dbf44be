#!/bin/sh
# The far-apart program fixtures: make-far-fixtures.sh SRC OUT LLVM_MC CLANG LD_LLD SYSROOT
#   far-v4t.o, far-v5te.o, far-v7a.o  armstart.s, near.s and far.s assembled for ARMv4T,
#                                     ARMv5TE and ARMv7-A
#   farthumb-v5te.o, farthumb-v7a.o   farthumbstart.s (a Thumb _start) for ARMv5TE and
#                                     ARMv7-A
#                                     (both with say.s, the function they print with)
#   farlibc.o, farthumb.o             farlibc.c (ARM) and farthumb.c (Thumb), ARMv7-A
#                                     against the armhf C library (only with the sysroot)
#   farlibc.inputs                    the inputs of the static link, one a line
#   farlibc.lld                       ld.lld's link of them with ".far" at 0x4000000
#   farplt.o                          farplt.s, a Thumb library calling puts through its PLT
#   farpltmain.o                      farpltmain.c (Thumb), ARMv7-A, a main using that
#                                     library (only with the sysroot)
set -e
src="$1"
out="$2"
mc="$3"
cc="$4"
ld="$5"
sysroot="$6"
mkdir -p "$out"
cd "$out"
for arch in v4t v5te v7a; do
  case $arch in
    v4t) name=armv4t; triple=armv4t-linux-gnueabi ;;
    v5te) name=armv5te; triple=armv5te-linux-gnueabi ;;
    v7a) name=armv7-a; triple=armv7a-linux-gnueabihf ;;
  esac
  { printf '\t.arch %s\n' $name; cat "$src/armstart.s" "$src/near.s" "$src/far.s" "$src/say.s"; } > far-$arch.s
  "$mc" -triple=$triple -filetype=obj -o far-$arch.o far-$arch.s
  if [ $arch != v4t ]; then
    { printf '\t.arch %s\n' $name; cat "$src/farthumbstart.s" "$src/say.s"; } > farthumb-$arch.s
    "$mc" -triple=$triple -filetype=obj -o farthumb-$arch.o farthumb-$arch.s
  fi
done
"$mc" -triple=armv7a-linux-gnueabihf -filetype=obj -o farplt.o "$src/farplt.s"
rm -f farlibc.o farthumb.o farlibc.inputs farlibc.lld farpltmain.o
if [ -e "$sysroot/.complete" ] && [ -x "$cc" ] && [ -x "$ld" ]; then
  lib=$sysroot/usr/lib/arm-linux-gnueabihf
  gcc=$sysroot/usr/lib/gcc/arm-linux-gnueabihf/12
  target="--target=armv7a-linux-gnueabihf --sysroot=$sysroot"
  # shellcheck disable=SC2086
  "$cc" $target -O1 -marm -c "$src/farlibc.c" -o farlibc.o
  # shellcheck disable=SC2086
  "$cc" $target -O1 -mthumb -c "$src/farthumb.c" -o farthumb.o
  # shellcheck disable=SC2086
  "$cc" $target -O1 -mthumb -fno-pic -c "$src/farpltmain.c" -o farpltmain.o
  printf '%s\n' "$lib/crt1.o" "$lib/crti.o" "$gcc/crtbeginT.o" "$out/farlibc.o" \
    "$out/farthumb.o" "$lib/libc.a" "$lib/libm.a" "$gcc/libgcc.a" "$gcc/libgcc_eh.a" \
    "$lib/libc.a" "$gcc/crtend.o" "$lib/crtn.o" > farlibc.inputs
  # shellcheck disable=SC2046
  "$ld" -static --section-start=.far=0x4000000 -o farlibc.lld $(cat farlibc.inputs)
fi
touch stamp
