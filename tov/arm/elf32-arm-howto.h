#pragma once
// The ARM relocation descriptions: three constant tables (types 0-138, the IRELATIVE and
// FDPIC types 160-167, the obsolete types 252-255) and the three lookups that reach
// them: by the type of an entry being read, by generic code and by name.

#include "tov/elf/elf-tov.h"

// One row of the generic-code list: the first row whose code matches decides.
struct elf32_arm_code_pair {
  tov_reloc_code code;
  unsigned char type;
};

// The description of ARM type `type`, or null for a type no table has.
const reloc_howto_type *elf32_arm_howto_of_type(unsigned type);

// The rel_howto hook: the type is the low 8 bits of r_info. An unknown type leaves a null
// howto, reports "unsupported relocation type" with the type, sets "bad value" and fails.
bool elf32_arm_rel_howto_from_type(tov *file, arelent *entry, const Elf_Internal_Rela *rel);
// The howto_by_code slot; null without an error code when no row names the code.
const reloc_howto_type *elf32_arm_howto_for_code(tov *file, tov_reloc_code code);
// The howto_by_name slot; the name is compared ignoring case, the first match wins.
const reloc_howto_type *elf32_arm_howto_for_name(tov *file, const char *name);
