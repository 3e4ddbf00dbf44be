/* Calls eight functions defined elsewhere and prints their results on one line, where a value's
   position tells which call gave it. */
extern int printf(const char *, ...);
int lib_desc_arm(void), lib_desc_seq(void), lib_desc_thumb(void), lib_desc_thumbseq(void);
int exe_desc_lib(void), exe_desc_own(void), exe_desc_local(void), exe_desc_thumb(void);
int main(void) {
  printf("%d %d %d %d %d %d %d %d\n", lib_desc_arm(), lib_desc_seq(), lib_desc_thumb(),
         lib_desc_thumbseq(), exe_desc_lib(), exe_desc_own(), exe_desc_local(), exe_desc_thumb());
  return 0;
}
