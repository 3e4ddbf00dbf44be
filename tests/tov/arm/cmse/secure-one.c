/* A single entry function. */
int __attribute__((cmse_nonsecure_entry)) entry_only(int v) { return v + 1; }
void _start(void) {
  for (;;) ;
}
