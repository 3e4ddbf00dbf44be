/* Defines thread-local variables, exported and file-local, under the default and initial-exec TLS
   models, with getters that return the library's own view of them. */
__thread int lib_gd = 11;
static __thread int lib_lgd = 7;
__attribute__((tls_model("initial-exec"))) __thread int lib_ie = 13;
static __attribute__((tls_model("initial-exec"))) __thread int lib_sie = 3;
__thread int lib_x = 17;
int lib_gd_get(void) { return lib_gd; }
int lib_lgd_get(void) { return ++lib_lgd; }
int lib_ie_get(void) { return lib_ie + lib_sie++; }
int lib_x_get(void) { return lib_x; }
