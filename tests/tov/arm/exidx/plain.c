/* Code without unwind data between functions that have some. */
int plain_twice(int n) { return n * 2; }
