// Core-file queries. A core file records the command and the process that dumped it;
// these entries check that the file really is a core file before asking its vector.

#include "tov/corefile.h"

#include "support/strings.h"
#include "tov/tov.h"

namespace {

bool is_core(const tov *file) { return file && file->format == TOV_FORMAT_CORE; }

}  // namespace

const char *tov_core_dump_command(tov *file) {
  if (!is_core(file)) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return nullptr;
  }
  return file->target->core_command(file);
}

int tov_core_dump_signal(tov *file) {
  if (!is_core(file)) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return 0;
  }
  return file->target->core_signal(file);
}

int tov_core_dump_process_id(tov *file) {
  if (!is_core(file)) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return 0;
  }
  return file->target->core_process_id(file);
}

bool tov_core_dump_matches_program(tov *core, tov *exec) {
  if (!is_core(core) || !exec || exec->format != TOV_FORMAT_OBJECT) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  return core->target->core_matches_program(core, exec);
}

bool _tov_generic_core_matches_program(tov *core, tov *exec) {
  if (!core || !exec) return true;
  if (core->format != TOV_FORMAT_CORE) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return true;
  }
  const char *command = core->target->core_command(core);
  if (!command) return true;
  if (!exec->filename) return true;
  return sup::path_name_compare(sup::posix_path_base_name(command),
                                sup::posix_path_base_name(exec->filename)) == 0;
}
