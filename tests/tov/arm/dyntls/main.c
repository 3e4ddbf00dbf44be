/* Changes thread-local variables of its own and of another module, then prints them partly through
   getters, so both sides must reach the same storage. */
extern int printf(const char *, ...);
extern __attribute__((tls_model("global-dynamic"))) __thread int lib_gd;
extern __attribute__((tls_model("initial-exec"))) __thread int lib_x;
extern __thread int lib_ie;
__thread int exe_le = 31;
static __thread int exe_sle = 5;
int lib_gd_get(void), lib_lgd_get(void), lib_ie_get(void), lib_x_get(void), lib_ld(void);
int main(void) {
  lib_gd += 100;
  lib_x += 1000;
  lib_ie += 20;
  exe_le += exe_sle;
  /* With the starting values in lib.c, lib_gd_get gives 11 + 100 = 111, lib_ie_get 13 + 20 + 3 =
     36, and the last sum is 1017 + 111 = 1128. */
  printf("%d %d %d %d %d %d %d\n", lib_gd_get(), lib_lgd_get(), lib_ie_get(), lib_x_get(),
         lib_ld(), exe_le, lib_x + lib_gd);
  return 0;
}
