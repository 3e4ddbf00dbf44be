/* An indirect function in C: the resolver picks one of two implementations. */
static int seven(void) { return 7; }
static int nine(void) { return 9; }
int choice;  /* zero: seven */
static int (*resolve_pick(void))(void) { return choice ? nine : seven; }
int pick(void) __attribute__((ifunc("resolve_pick")));
int (*const pick_address)(void) = pick;
