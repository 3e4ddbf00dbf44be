// Offsets inside merged constant and string sections (SEC_MERGE). The link code that
// merges the entries builds the map and supplies the lookup; a library without it has
// no map to consult, so the offset stays where it was.

#include "tov/elf/elf-secserv.h"

tov_vma _tov_map_merged_offset(tov *, asection **, void *, tov_vma offset) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return offset;
}
