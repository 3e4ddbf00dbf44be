#!/bin/sh
# FDPIC objects: llvm-mc assembles them with stand-in relocation types, patch-fdpic.py
# marks them FDPIC (OS ABI 65) and gives them the FDPIC types. lib.s, exe.s, static.s,
# far.s, thumb.s, gc.s and got.s (lib.s, exe.s, thumb.s and got.s in both byte orders),
# bad.s once per refused case, and lib.s once more without the OS ABI mark.
# Usage: make-fdpic-fixtures.sh OUTDIR LLVM-MC PYTHON
set -e
out=$1 mc=$2 python=$3
here=$(dirname "$0")
mkdir -p "$out"
patch() {  # SOURCE-OBJECT OUTPUT [--keep-osabi]
  "$python" "$here/patch-fdpic.py" "$@"
}
build() {  # TRIPLE SOURCE OUTPUT [MC-OPTIONS]
  triple=$1 src=$2 obj=$3
  shift 3
  "$mc" -triple="$triple" -filetype=obj "$@" -o "$out/$obj.raw" "$here/$src"
  patch "$out/$obj.raw" "$out/$obj"
}
build armv7a-linux-gnueabi lib.s lib.o
build armebv7a-linux-gnueabi lib.s lib-be.o
build armv7a-linux-gnueabi exe.s exe.o
build armv7a-linux-gnueabi static.s static.o
build armv7a-linux-gnueabi far.s far.o
build thumbv7m-none-eabi thumb.s thumb.o
build thumbebv7m-none-eabi thumb.s thumb-be.o
build armebv7a-linux-gnueabi exe.s exe-be.o
build armv7a-linux-gnueabi gc.s gc.o
build armv7a-linux-gnueabi got.s got.o
build armebv7a-linux-gnueabi got.s got-be.o
for n in 1 2 3 4 5 6 7; do
  build armv7a-linux-gnueabi bad.s bad$n.o --defsym CASE=$n
done
patch "$out/lib.o.raw" "$out/lib-plain.o" --keep-osabi
rm -f "$out"/*.raw
touch "$out/stamp"
