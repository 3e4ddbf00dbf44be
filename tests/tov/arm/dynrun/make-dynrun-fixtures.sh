#!/bin/sh
# A C++ program with iostreams, a std::string, a std::vector and an exception thrown
# through two frames, compiled for a dynamic executable (-fno-pic) and for a PIE (-fPIE),
# ARM and Thumb, against the armhf sysroot's libstdc++ headers; and a C++ library (-fPIC)
# whose exception reaches a program that catches it.
# Usage: make-dynrun-fixtures.sh OUTDIR CLANG SYSROOT
set -e
out=$1 clang=$2 sysroot=$3
mkdir -p "$out"
if [ -n "$sysroot" ] && [ -d "$sysroot/usr/include/c++/12" ]; then
  cat > "$out/cxx.cpp" <<'S'
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

struct Failure : std::runtime_error {
  int code;
  Failure(const std::string &what, int code) : std::runtime_error(what), code(code) {}
};

[[gnu::noinline]] int inner(const std::vector<int> &v, std::size_t i) {
  if (i >= v.size()) throw Failure("index " + std::to_string(i) + " of " + std::to_string(v.size()), 7);
  return v[i];
}

[[gnu::noinline]] int outer(const std::vector<int> &v, std::size_t i) {
  std::string guard = "outer";  // destroyed while the exception passes
  return inner(v, i) + static_cast<int>(guard.size());
}

int main(int argc, char **) {
  std::vector<int> v;
  for (int i = 1; i <= 5; ++i) v.push_back(i * i);
  std::string words;
  for (int x : v) words += std::to_string(x) + ",";
  std::cout << "squares " << words << " sum of two " << outer(v, 1) + outer(v, 3) << std::endl;
  try {
    const int past = outer(v, v.size() + static_cast<std::size_t>(argc));
    std::cout << "past the end " << past << std::endl;
  } catch (const Failure &f) {
    std::cout << "caught " << f.what() << " code " << f.code << std::endl;
    return f.code + static_cast<int>(v.size());
  }
  return 0;
}
S
  cxx="${clang}++ --target=armv7a-linux-gnueabihf --sysroot=$sysroot -O1 -c
       -isystem $sysroot/usr/include/c++/12 -isystem $sysroot/usr/include/arm-linux-gnueabihf/c++/12"
  $cxx -marm -fno-pic -o "$out/cxx-arm.o" "$out/cxx.cpp"
  $cxx -mthumb -fno-pic -o "$out/cxx-thumb.o" "$out/cxx.cpp"
  $cxx -marm -fPIE -o "$out/cxx-arm-pie.o" "$out/cxx.cpp"
  $cxx -mthumb -fPIE -o "$out/cxx-thumb-pie.o" "$out/cxx.cpp"
  cat > "$out/cxxlib.cpp" <<'S'
#include <stdexcept>
#include <string>
#include <vector>
std::vector<std::string> names{"zero", "one"};
[[gnu::noinline]] static int deep(int i) {
  if (i >= static_cast<int>(names.size())) throw std::out_of_range("no name " + std::to_string(i));
  return static_cast<int>(names[i].size());
}
int lookup(int i) { return deep(i) + 1; }
S
  cat > "$out/cxxuse.cpp" <<'S'
#include <iostream>
#include <stdexcept>
int lookup(int);
int main(int argc, char **) {
  try {
    std::cout << lookup(1) << std::endl;
    std::cout << lookup(argc + 4) << std::endl;
  } catch (const std::out_of_range &e) {
    std::cout << "caught " << e.what() << std::endl;
    return 4;
  }
  return 0;
}
S
  for mode in arm thumb; do
    $cxx -m$mode -fPIC -o "$out/cxxlib-$mode.o" "$out/cxxlib.cpp"
    $cxx -m$mode -fno-pic -o "$out/cxxuse-$mode.o" "$out/cxxuse.cpp"
    $cxx -m$mode -fPIE -o "$out/cxxuse-$mode-pie.o" "$out/cxxuse.cpp"
  done
fi
touch "$out/stamp"
