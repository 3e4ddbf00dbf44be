// Output offsets of ".stab" entries. The link code that drops duplicate stabs builds the
// map and supplies the lookup; without it no entry was moved or deleted.

#include "tov/elf/elf-secserv.h"

tov_vma _tov_map_stab_offset(asection *, void *, tov_vma offset) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return offset;
}
