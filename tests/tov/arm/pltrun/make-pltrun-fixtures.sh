#!/bin/sh
# A shared library with data, functions and thread-local variables, and a program that
# calls it through the PLT, reads its data (a copy relocation) and its thread-local
# variables; ARM and Thumb builds; with the armhf sysroot also a C++ program with
# iostreams and an exception. Usage: make-pltrun-fixtures.sh OUTDIR CLANG [SYSROOT]
set -e
out=$1 clang=$2 sysroot=$3
mkdir -p "$out"
cat > "$out/lib.c" <<'S'
int counter = 3;
__thread int tv = 5;
static __thread int ltv = 2;
int get(void) { return counter * 2; }
int tget(void) { return tv + ltv; }
S
cat > "$out/main.c" <<'S'
extern int printf(const char *, ...);
extern int counter;
extern __thread int tv;
__thread int mine = 4;
int get(void);
int tget(void);
int main(void) {
  printf("%d %d %d %d\n", get(), counter, tget(), tv + mine);
  return get() + counter;
}
S
cc="$clang --target=armv7a-linux-gnueabihf -O1 -c"
$cc -marm -fPIC -o "$out/lib-arm.o" "$out/lib.c"
$cc -mthumb -fPIC -o "$out/lib-thumb.o" "$out/lib.c"
$cc -marm -fno-pic -o "$out/main-arm.o" "$out/main.c"
$cc -mthumb -fPIE -o "$out/main-thumb-pie.o" "$out/main.c"
$cc -marm -fPIE -o "$out/main-arm-pie.o" "$out/main.c"
$cc -mthumb -fno-pic -o "$out/main-thumb.o" "$out/main.c"
# Thumb-only (M-profile) libraries: one calls the other through a Thumb-2 PLT.
printf 'int ext(int x) { return x + 1; }\n' > "$out/mdep.c"
printf 'int ext(int);\nint use(int x) { return ext(x) * 2; }\n' > "$out/muse.c"
mcc="$clang --target=armv7m-none-eabi -mthumb -O1 -fPIC -c"
$mcc -o "$out/mdep.o" "$out/mdep.c"
$mcc -o "$out/muse.o" "$out/muse.c"
# ARMv4T: no BLX, so a Thumb call enters the ARM PLT entry through its Thumb stub.
$clang --target=armv4t-linux-gnueabi -mthumb -O1 -fPIC -c -o "$out/muse-v4t.o" "$out/muse.c"
$clang --target=armv4t-linux-gnueabi -marm -O1 -fPIC -c -o "$out/mdep-v4t.o" "$out/mdep.c"
if [ -n "$sysroot" ] && [ -d "$sysroot/usr/include/c++/12" ]; then
  cat > "$out/io.cpp" <<'S'
#include <iostream>
#include <stdexcept>
#include <string>
[[gnu::noinline]] int f(int n) {
  if (n > 2) throw std::runtime_error("big " + std::to_string(n));
  return n;
}
int main(int argc, char **) {
  try {
    std::cout << "f(1) " << f(1) << std::endl;
    f(argc + 2);
  } catch (const std::exception &e) {
    std::cout << "caught " << e.what() << std::endl;
    return 3;
  }
  return 0;
}
S
  cxx="${clang}++ --target=armv7a-linux-gnueabihf --sysroot=$sysroot -O1 -c
       -isystem $sysroot/usr/include/c++/12 -isystem $sysroot/usr/include/arm-linux-gnueabihf/c++/12"
  $cxx -marm -fno-pic -o "$out/io-arm.o" "$out/io.cpp"
  $cxx -mthumb -fPIE -o "$out/io-thumb-pie.o" "$out/io.cpp"
fi
touch "$out/stamp"
