// The release of an output file's section-name table that the clean-up slot of the ELF
// vectors calls. Until the string-table builder is part of the library it keeps nothing.

#include "tov/elf/elf-symbols.h"

void _tov_elf_strtab_free(elf_strtab_builder *) {}
