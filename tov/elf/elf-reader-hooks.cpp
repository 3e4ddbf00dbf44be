// The readers that the nearest-line and clean-up slots of the ELF vectors ask besides
// DWARF 2 to 5: DWARF 1, stabs, and the release of an output file's section-name table.
// Until a reader is part of the library its entry here finds nothing and keeps nothing,
// so the lookup goes on to the symbol table.

#include "tov/elf/elf-symbols.h"

bool _tov_dwarf1_find_source_position(tov *, asymbol **, asection *, tov_vma, const char **,
                                      const char **, unsigned *) {
  return false;
}

void _tov_dwarf1_free_debug_info(tov *, void **slot) { *slot = nullptr; }

void _tov_elf_strtab_free(elf_strtab_builder *) {}
