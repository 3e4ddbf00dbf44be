// The final numbering of ".dynsym": the section symbols of output sections first, then the
// local dynamic symbols (link entries made local, then the locals of inputs), then the
// global ones.

#include "tov/elf/elflink.h"
#include "tov/tov.h"

namespace {

bool renumber_local_one(tov_link_hash_entry *e, void *counter) {
  return elf_renumber_local_dynsym(elf_entry(e), static_cast<uint64_t *>(counter));
}

bool renumber_global_one(tov_link_hash_entry *e, void *counter) {
  return elf_renumber_global_dynsym(elf_entry(e), static_cast<uint64_t *>(counter));
}

}  // namespace

// Three passes share the counter n, and their order matters: ELF wants local symbols before global
// ones, and local_dynsym_count marks the border. Index 0 is the null symbol, so with two section
// symbols (1 and 2) and no local link entries the first listed local gets 3.
uint64_t _tov_elf_number_dynamic_symbols(tov *output, tov_link_info *info,
                                         uint64_t *section_symbol_count) {
  elf_link_table *table = elf_table_of(info);
  if (!table) return 0;
  uint64_t n = 0;
  if ((info->output_kind & 1) || table->dynamic_section_symbols) {
    const elf_backend_link_hooks *hooks = elflink_output_hooks(info);
    auto skip = hooks && hooks->skip_section_dynamic_symbol ? hooks->skip_section_dynamic_symbol
                                                            : _tov_elf_omit_section_symbol;
    for (asection *s = output->sections; s; s = s->next) {
      elf_section_info *si = elf_section_info_of(s);
      // Section symbols serve dynamic relocs, so without such relocs no section gets an index
      // here.
      if ((s->flags & TOV_SF_OCCUPIES_MEMORY) && !(s->flags & TOV_SF_REMOVED_FROM_OUTPUT) &&
          table->has_dynamic_relocs && !skip(output, info, s)) {
        ++n;
        if (si) si->dynamic_symbol_index = static_cast<int32_t>(n);
      } else if (section_symbol_count && si) {
        // Old indexes are cleared only for a caller that asks for the count.
        si->dynamic_symbol_index = 0;
      }
    }
  }
  if (section_symbol_count) *section_symbol_count = n;
  tov_link_hash_traverse(info->link_table, renumber_local_one, &n);
  for (elf_local_dynamic_entry *e = table->local_dynamic_list; e; e = e->next)
    e->dynsym_index = static_cast<int64_t>(++n);
  table->local_dynsym_count = n;
  tov_link_hash_traverse(info->link_table, renumber_global_one, &n);
  // One more than the last index, to count the null symbol: six numbered symbols give 7.
  table->dynsym_count = n + 1;
  return table->dynsym_count;
}
