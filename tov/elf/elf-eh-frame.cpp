// Output offsets of .eh_frame entries. The link code that edits the frame entries builds
// the map and supplies the lookup; without it no entry was moved or deleted.

#include "tov/elf/elf-secserv.h"

tov_vma _tov_elf_map_eh_frame_offset(tov *, tov_link_info *, asection *, tov_vma offset) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return offset;
}
