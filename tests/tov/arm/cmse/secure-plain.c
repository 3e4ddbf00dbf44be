/* The first link's entry functions with entry_get no longer an entry function. */
int counter;
int entry_get(void) { return counter; }
void __attribute__((cmse_nonsecure_entry)) entry_add(int v) { counter += v; }
int __attribute__((cmse_nonsecure_entry)) entry_gone(void) { return 7; }
void _start(void) {
  for (;;) counter = entry_get();
}
