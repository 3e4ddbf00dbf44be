/*
 * Runs the common frame around a program's `run`: locale first, then the names that error messages
 * need, then argument expansion, then the library, and the release of the expanded words last.
 */
#include "tools/zecomm/start.h"

#include <clocale>

#include "support/alloc.h"
#include "support/argv.h"
#include "tools/zecomm/zecomm.h"
#include "tov/tov.h"

void start_tool_library() {
  if (tov_init() != TOV_INIT_MAGIC) tool_fatal("fatal error: libtov ABI mismatch");
  install_default_target();
}

int tool_main(int argc, char **argv, const tool_start &start) {
  switch (start.locale) {
    case tool_locale::none:
      break;
    case tool_locale::messages_and_ctype:
      std::setlocale(LC_MESSAGES, "");
      std::setlocale(LC_CTYPE, "");
      break;
    case tool_locale::all:
      std::setlocale(LC_ALL, "");
      break;
  }
  tool_program_name = argv[0];
  sup::set_alloc_failure_name(argv[0]);
  tov_set_program_name(argv[0]);
  // Kept for comparison after the expansion, which may point argv at a new vector; the process's
  // own argv must not be freed.
  char **given_argv = argv;
  sup::expand_at_file_args(&argc, &argv);

  if (start.start_library) start_tool_library();
  int status = start.run(argc, argv);
  // The words of "@<file>" arguments live in a vector of their own.
  if (argv != given_argv) sup::free_arg_vector(argv);
  return status;
}
