// An exception thrown two frames below its handler, through a frame of C code built
// without unwind tables on the way down (called, not unwound through), with destructors
// that run while the frames unwind; the handler's exit status.
#include <cstdio>
#include <stdexcept>

extern "C" int plain_twice(int);  // plain.c: no unwind data

struct Guard {
  const char *name;
  ~Guard() { std::printf("unwound %s\n", name); }
};

[[gnu::noinline]] int inner(int n) {
  Guard g{"inner"};
  if (plain_twice(n) > 4) throw std::runtime_error("too big");
  return n * 2;
}

[[gnu::noinline]] int outer(int n) {
  Guard g{"outer"};
  return inner(n) + 1;
}

int main(int argc, char **) {
  try {
    std::printf("outer(1) = %d\n", outer(1));
    std::printf("outer(%d) = %d\n", argc + 2, outer(argc + 2));
  } catch (const std::exception &e) {
    std::printf("caught: %s\n", e.what());
    return 3;
  }
  return 0;
}
