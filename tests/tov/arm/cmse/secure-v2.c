/* The secure side of the second link: entry_get and entry_add changed and moved,
   entry_gone removed, entry_new added. */
int counter;
int __attribute__((cmse_nonsecure_entry)) entry_new(void) { return 42; }
int __attribute__((cmse_nonsecure_entry)) entry_get(void) { return counter + 1; }
void __attribute__((cmse_nonsecure_entry)) entry_add(int v) { counter += 2 * v; }
void _start(void) {
  for (;;) counter = entry_get();
}
