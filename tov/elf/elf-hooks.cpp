// Where recognition hands data to the ELF readers that are built as parts of their own:
// notes, object attributes, section compression, symbols of the dynamic segment, the
// relocation and symbol-table readers, and the release of the debug readers' caches.
// Until a reader exists its entry here does the least that keeps recognition sound:
// notes and attributes are not interpreted, no section counts as compressed, a file
// without section headers gets no dynamic symbols, and the table readers fail cleanly.

#include "tov/elf/elf-tov.h"

bool _tov_elf_read_dynamic_segment(tov *, Elf_Internal_Phdr *, Elf_Internal_Phdr *, size_t,
                                   ufile_ptr) {
  return true;
}

bool tov_elf32_read_relocations(tov *, asection *, asymbol **, bool) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return false;
}

long tov_elf32_read_symbol_table(tov *, asymbol **, bool) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
  return -1;
}

void tov_elf32_write_relocs(tov *, asection *, void *) {
  tov_set_error(TOV_ERR_INVALID_OPERATION);
}

bool _tov_elf_discard_cached_data(tov *file) { return _tov_generic_discard_cached_data(file); }
