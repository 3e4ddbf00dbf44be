// The VxWorks variant's emitted relocations: the program loader resolves nothing a shared
// library defines, so a relocation kept in a program or shared library against such a
// symbol that the output itself places (a PLT entry, a copied variable) names the output
// section that holds it instead.

#include "tov/elf/elf-link-tov.h"
#include "tov/elf/elflink.h"

bool tov_elf_vxworks_emit_relocs(tov *output, asection *input_section,
                                 Elf_Internal_Shdr *reloc_header, Elf_Internal_Rela *relocs,
                                 elf_link_hash_entry **entries) {
  if (entries && (output->flags & (TOV_FILE_EXECUTABLE | TOV_FILE_DYNAMIC))) {
    const elf_class_layout *layout = elf_backend_of(output)->layout;
    const uint64_t per = layout->relocs_per_external ? layout->relocs_per_external : 1;
    const uint64_t count =
        reloc_header->sh_entsize ? reloc_header->sh_size / reloc_header->sh_entsize : 0;
    const unsigned shift = layout->arch_bits == 64 ? 32 : 8;
    const uint64_t type_mask = layout->arch_bits == 64 ? 0xffffffffu : 0xffu;
    for (uint64_t i = 0; i < count; ++i) {
      elf_link_hash_entry *h = entries[i];
      if (!h) continue;
      h->set_in_output_relocs();
      if (!h->def_in_shared() || h->def_in_object()) continue;
      if (h->root.type != TOV_LINK_SYM_DEFINED && h->root.type != TOV_LINK_SYM_WEAK_DEFINED)
        continue;
      const asection *section = h->root.def_section;
      const asection *out = section ? section->destination_section : nullptr;
      // The output section's own symbol; a discarded section's destination, the absolute
      // section, has none.
      if (!out || out == &tov_abs_section || out->format_index <= 0) continue;
      const auto index = static_cast<uint64_t>(out->format_index);
      const auto moved = static_cast<int64_t>(h->root.def_value + section->offset_in_destination);
      for (uint64_t k = 0; k < per; ++k) {
        Elf_Internal_Rela &r = relocs[i * per + k];
        r.r_info = index << shift | (r.r_info & type_mask);
        r.r_addend += moved;
      }
      // Without its entry the relocation keeps the section index given here.
      entries[i] = nullptr;
    }
  }
  return _tov_elf_append_output_relocs(output, input_section, reloc_header, relocs, entries);
}
