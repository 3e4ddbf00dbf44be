/* Thumb code in ".far": calls printf and near ARM code back across the gap. */
#include <stdio.h>

int near_twice(int x);

__attribute__((noinline, section(".far"))) int far_thumb(int x) {
  printf("far thumb %d\n", x);
  return near_twice(x) - x;
}
