/* main against the C library; far_arm lies in ".far", which the links place 64 MiB
   away, and calls printf and near code back across the gap. Prints
   "far arm 5\nfar thumb 7\nfar thumb 9\nsum 31\n" and exits with 31. */
#include <stdio.h>

int far_thumb(int x);

__attribute__((noinline)) int near_twice(int x) { return 2 * x; }

__attribute__((noinline, section(".far"))) int far_arm(int x) {
  printf("far arm %d\n", x);
  return near_twice(x) + far_thumb(x + 2);
}

int main(void) {
  int (*volatile pointer)(int) = far_thumb;
  const int a = far_arm(5);
  const int b = pointer(9);
  const int sum = a + b + 5;
  printf("sum %d\n", sum);
  return sum;
}
