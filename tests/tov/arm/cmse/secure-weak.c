/* The first link's entry functions with entry_add made weak. */
int counter;
int __attribute__((cmse_nonsecure_entry)) entry_get(void) { return counter; }
void __attribute__((weak, cmse_nonsecure_entry)) entry_add(int v) { counter += v; }
int __attribute__((cmse_nonsecure_entry)) entry_gone(void) { return 7; }
void _start(void) {
  for (;;) ;
}
