/* A freestanding static program: its start applies the R_ARM_IRELATIVE relocations
   between __rel_iplt_start and __rel_iplt_end, then calls indirect functions. */
struct rel {
  unsigned offset, info;
};
extern const struct rel __rel_iplt_start[], __rel_iplt_end[];

typedef int (*fn)(void);
extern int pick(void);   /* C: __attribute__((ifunc)) */
extern int twice(int);   /* assembly: %gnu_indirect_function, ARM */
extern int half(int);    /* assembly: %gnu_indirect_function, Thumb */
extern int (*const pick_address)(void);

static void apply_irelative(void) {
  for (const struct rel *r = __rel_iplt_start; r < __rel_iplt_end; ++r) {
    if ((r->info & 0xff) != 160) continue;
    unsigned *slot = (unsigned *)r->offset;
    unsigned (*resolver)(void) = (unsigned (*)(void))*slot;
    *slot = resolver();
  }
}

__attribute__((noreturn)) static void leave(int status) {
  register int r0 __asm__("r0") = status;
  register int r7 __asm__("r7") = 1;
  __asm__ volatile("svc #0" : : "r"(r0), "r"(r7));
  __builtin_unreachable();
}

void _start(void) {
  apply_irelative();
  /* 7, twice 7 through the pointer, twice(5) = 10 and half(8) = 4: 35 */
  leave(pick() + 2 * pick_address() + twice(5) + half(8));
}
