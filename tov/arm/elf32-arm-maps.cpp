// The code and data maps of input sections: where ARM code, Thumb code and data begin,
// read from an input's "$a", "$t" and "$d" symbols, one ordered list per section.

#include <cstdlib>

#include "tov/arm/elf32-arm-link.h"
#include "tov/elf/elf-tov.h"

void elf32_arm_section_map_add(asection *section, char type, tov_vma vma) {
  elf32_arm_section_link_data *link = elf32_arm_section_link_data_of(section);
  if (!link) return;
  if (link->map_count == link->map_room) {
    // The room doubles from one entry. The blocks come from the file's pool, which
    // releases them with the file; a section holds at most one entry per symbol of its
    // file, so the blocks given up sum to less than the last one.
    const uint32_t room = link->map_room ? link->map_room * 2 : 1;
    if (room < link->map_room) return;
    auto *map = static_cast<elf32_arm_map_entry *>(tov_pool_alloc(
        section->owner, static_cast<tov_size_type>(room) * sizeof(elf32_arm_map_entry)));
    if (!map) return;  // the entry is dropped
    for (uint32_t i = 0; i < link->map_count; ++i) map[i] = link->map[i];
    link->map = map;
    link->map_room = room;
  }
  link->map[link->map_count++] = {vma, type};
}

int elf32_arm_compare_map_entries(const elf32_arm_map_entry *a, const elf32_arm_map_entry *b) {
  if (a->vma != b->vma) return a->vma < b->vma ? -1 : 1;
  if (a->type != b->type) return a->type < b->type ? -1 : 1;
  return 0;
}

void tov_elf32_arm_read_mapping_symbols(tov *input) {
  elf32_arm_file_data *data = elf32_arm_data_of(input);
  if (!data || (input->flags & TOV_FILE_DYNAMIC)) return;
  Elf_Internal_Shdr *symtab = &data->elf.symbol_table_header;
  // The local symbols: sh_info of the symbol table, no more than the table holds.
  const uint64_t held = symtab->sh_entsize ? symtab->sh_size / symtab->sh_entsize : 0;
  const uint64_t locals = symtab->sh_info < held ? symtab->sh_info : held;
  if (locals == 0) return;
  Elf_Internal_Sym *symbols = tov_elf_get_elf_syms(input, symtab, static_cast<size_t>(locals), 0,
                                                   nullptr, nullptr, nullptr);
  if (!symbols) return;
  for (uint64_t i = 0; i < locals; ++i) {
    const Elf_Internal_Sym &sym = symbols[i];
    if (sym.st_info > 15) continue;   // not of local binding
    if (sym.st_shndx <= 0) continue;  // no section, or a reserved index
    asection *section = tov_elf_index_to_section(input, static_cast<unsigned>(sym.st_shndx));
    if (!section) continue;
    const char *name =
        tov_elf_section_string(input, symtab->sh_link, static_cast<unsigned>(sym.st_name));
    if (!tov_arm_is_mapping_symbol_name(name, ARM_SPECIAL_SYM_MAP)) continue;
    elf32_arm_section_map_add(section, name[1], sym.st_value);
  }
  free(symbols);
}
