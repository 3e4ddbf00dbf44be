#pragma once
// Reading and writing ELF32 relocations (elf-relocs.cpp). tov_elf32_read_relocations and
// tov_elf32_write_relocs, the class-layout converters, are declared in elf-tov.h.

#include "tov/elf/elf-tov.h"

// Reads `count` entries of one REL or RELA section into `out`. Symbol index 0, and an
// index past the symbols read (after a message and "bad value"), refer to "*ABS*"; the
// latter through _tov_bad_symbol_index_slot (tov/link-output.h).
bool tov_elf32_read_reloc_section(tov *file, asection *section, Elf_Internal_Shdr *header,
                                  size_t count, arelent *out, asymbol **symbols, bool dynamic);
// Whether a relocation whose symbol may come from a file of another target vector can be
// written into `output`; re-expresses it through a generic code where it must.
bool elf_reloc_is_valid_for_target(tov *output, arelent *reloc);
