#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A Thumb-2 program against the C library: sorting, formatting and string work, so that
   the linked image holds many pages of Thumb code of its own and of the library's. */
static int compare(const void *a, const void *b) {
  const int x = *(const int *)a, y = *(const int *)b;
  return (x > y) - (x < y);
}

int main(void) {
  int values[64];
  unsigned seed = 12345;
  for (int i = 0; i < 64; ++i) {
    seed = seed * 1103515245u + 12345u;
    values[i] = (int)((seed >> 16) % 1000);
  }
  qsort(values, 64, sizeof values[0], compare);
  char text[256];
  int n = snprintf(text, sizeof text, "%d %d %d", values[0], values[31], values[63]);
  char *copy = strdup(text);
  printf("%s %d %zu\n", copy, n, strlen(copy));
  free(copy);
  return values[63] % 100;
}
