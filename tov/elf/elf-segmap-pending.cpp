// Until the segment planner and the program-header layout are part of the library,
// files that need program headers cannot be laid out.

#include "tov/elf/elf-segmap.h"

tov_size_type get_program_header_size(tov *, tov_link_info *) { return 0; }
bool elf_assign_load_section_positions(tov *, tov_link_info *) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return false;
}
bool elf_complete_non_load_segments(tov *, tov_link_info *) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return false;
}
elf_segment_plan *elf_new_segment_plan(tov *file, size_t count) {
  return static_cast<elf_segment_plan *>(
      tov_pool_zalloc(file, sizeof(elf_segment_plan) + count * sizeof(asection *)));
}
