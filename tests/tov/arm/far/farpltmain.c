/* A Thumb main whose ".text" the links place 64 MiB from its ".plt": its calls of the
   library and of printf go through PLT entries out of reach. Prints
   "say\ntail\ncond\nsay 7 cond 5\n" and exits with 12. */
#include <stdio.h>

int lib_say(const char *text);
int lib_tail(const char *text);
int lib_cond(const char *text, int skip);

int main(void) {
  const int said = lib_say("say");
  lib_tail("tail");
  lib_cond("cond", 0);
  const int skipped = lib_cond("never", 1);
  printf("say %d cond %d\n", said, skipped);
  return said + skipped;
}
