#pragma once
// The DWARF layer's record of readers for the ELF nearest-line slots (see
// elf_debug_info_readers in tov/elf/elf-tov.h).

#include "tov/elf/elf-tov.h"

extern const elf_debug_info_readers dwarf_elf_debug_readers;
