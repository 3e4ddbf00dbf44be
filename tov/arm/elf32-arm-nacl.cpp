// The writing steps of the NaCl and VxWorks ARM records: the NaCl segment plan (the
// PT_ARM_EXIDX segment, then the filled code segments) and the last write steps, which
// update the architecture note before the variants' own step.

#include "tov/arm/elf32-arm.h"
#include "tov/elf/elf-write.h"

bool elf32_arm_nacl_add_exidx_segment(tov *output, tov_link_info *info) {
  if (!elf32_arm_add_exidx_segment(output, info)) return false;
  return tov_elf_nacl_pad_code_segments(output, info);
}

bool elf32_arm_nacl_final_write_fixups(tov *file) {
  tov_arm_update_arch_note(file, ".note.gnu.arm.ident");
  return tov_elf_nacl_write_padding(file);
}

bool elf32_arm_vxworks_final_write_fixups(tov *file) {
  tov_arm_update_arch_note(file, ".note.gnu.arm.ident");
  return tov_elf_vxworks_final_write(file);
}
