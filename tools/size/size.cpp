// size: lists the section sizes of object files, archive members and core files.

#include "tools/size/size.h"

#include <clocale>

#include "support/alloc.h"
#include "support/argv.h"
#include "tools/zecomm/zecomm.h"
#include "tov/tov.h"

int main(int argc, char **argv) {
  setlocale(LC_MESSAGES, "");
  setlocale(LC_CTYPE, "");
  tool_program_name = argv[0];
  sup::set_alloc_failure_name(argv[0]);
  tov_set_program_name(argv[0]);
  char **given_argv = argv;
  sup::expand_at_file_args(&argc, &argv);

  if (tov_init() != TOV_INIT_MAGIC) tool_fatal("fatal error: libtov ABI mismatch");
  install_default_target();
  int status = size_run(argc, argv);
  // The words of "@<file>" arguments live in a vector of their own.
  if (argv != given_argv) sup::free_arg_vector(argv);
  return status;
}
