/* The secure side of the first link: three entry functions, a function only secure code
   calls, and the program's start. */
int counter;
int __attribute__((cmse_nonsecure_entry)) entry_get(void) { return counter; }
void __attribute__((cmse_nonsecure_entry)) entry_add(int v) { counter += v; }
int __attribute__((cmse_nonsecure_entry)) entry_gone(void) { return 7; }
int helper(int x) { return x * 3; }
void _start(void) {
  for (;;) counter = helper(counter);
}
