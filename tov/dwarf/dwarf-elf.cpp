// The DWARF readers as the ELF nearest-line slots see them: the record the library's
// umbrella hands to the ELF layer below, with the ELF debug-section names bound in.

#include "tov/dwarf/dwarf-elf.h"

#include "tov/dwarf/dwarf1.h"
#include "tov/dwarf/dwarf2.h"

namespace {

int find_source_position(tov *file, const char *alt_file, asymbol **symbols, asymbol *symbol,
                         asection *section, tov_vma offset, const char **file_name,
                         const char **function, unsigned *line, unsigned *discriminator,
                         dwarf2_debug **slot) {
  return _tov_dwarf2_find_source_position_alt(file, alt_file, symbols, symbol, section, offset,
                                              file_name, function, line, discriminator,
                                              dwarf_debug_section_names, slot);
}

}  // namespace

const elf_debug_info_readers dwarf_elf_debug_readers = {
    .find_source_position = find_source_position,
    .find_inlined_caller = _tov_dwarf2_find_inlined_caller,
    .free_info = _tov_dwarf2_free_debug_info,
    .dwarf1_find_source_position = _tov_dwarf1_find_source_position,
    .dwarf1_free_info = _tov_dwarf1_free_debug_info,
    .find_function_in_symbols = _tov_elf_find_function_in_symbols,
};
