// The dynamic sections of an ARM link: ".plt", ".got", ".got.plt", their relocation
// sections, ".dynbss" and its copy-relocation sections as the ELF support makes them,
// the PLT geometry of the VxWorks and FDPIC variants (a Thumb-only output's waits for
// the merged attributes, elf32_arm_settle_thumb_only), and the classes by which the
// dynamic relocations are sorted.

#include "tov/arm/elf32-arm-link.h"
#include "tov/elf/elflink.h"
#include "tov/section.h"
#include "tov/tov.h"

namespace {

constexpr uint32_t kBindNow = 0x8;  // DF_BIND_NOW

constexpr unsigned kRArmCopy = 20;
constexpr unsigned kRArmJumpSlot = 22;
constexpr unsigned kRArmRelative = 23;
constexpr unsigned kRArmIrelative = 160;


// The FDPIC entry: 40 bytes with lazy binding, 20 when the link binds now.
void set_fdpic_geometry(elf32_arm_link_table *table, const tov_link_info *info) {
  table->plt_header_size = 0;
  table->plt_entry_size = (info->dynamic_flags & kBindNow) ? 20 : 40;
}

// The unloaded PLT relocation section of a VxWorks executable: the relocations the
// loader applies to the PLT of an image it does not relocate itself.
bool make_vxworks_sections(tov *dynamic_file, tov_link_info *info, elf32_arm_link_table *table) {
  if (!elf32_arm_pic_output(info) && !table->unloaded_plt_reloc_section) {
    const elf_backend_data *backend = elf_backend_of(dynamic_file);
    unsigned align = backend->layout->file_align_log2;
    asection *s = tov_add_section_with_flags(
        dynamic_file, table->use_rel ? ".rel.plt.unloaded" : ".rela.plt.unloaded",
        TOV_SF_FILE_DATA | TOV_SF_CONTENTS_IN_MEMORY | TOV_SF_READ_ONLY | TOV_SF_MADE_BY_LINKER);
    if (!s || align > 62) return false;
    s->align_log2 = align;
    table->unloaded_plt_reloc_section = s;
  }
  if (elf_link_hash_entry *got = table->elf.got_symbol) {
    got->index = -2;
    got->set_visibility(STV_DEFAULT);
    got->set_made_local(false);
    if (!tov_elf_add_dynamic_symbol(info, got)) return false;
  }
  if (elf_link_hash_entry *plt = table->elf.plt_symbol) {
    plt->index = -2;
    plt->set_elf_type(STT_FUNC);
  }
  return true;
}

}  // namespace

bool elf32_arm_create_dynamic_sections(tov *dynamic_file, tov_link_info *info) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  if (!table->elf.got_section) {
    if (!_tov_elf_make_got_sections(dynamic_file, info)) return false;
    if (table->fdpic && !table->rofixup_section) {
      asection *s = tov_add_section_with_flags(dynamic_file, ".rofixup", 0x10410b);
      if (!s) return false;
      s->align_log2 = 2;
      table->rofixup_section = s;
    }
  }
  if (!_tov_elf_create_plt_sections(dynamic_file, info)) return false;

  if (elf32_arm_vxworks_output(info)) {
    if (!make_vxworks_sections(dynamic_file, info, table)) return false;
    table->plt_header_size = elf32_arm_pic_output(info) ? 0 : 16;
    table->plt_entry_size = 24;
    elf_file_data_of(dynamic_file)->header.e_ident[4] = 1;  // ELFCLASS32
  } else if (table->fdpic) {
    // The Thumb-only geometry waits for the merged output attributes (sizing settles
    // it); FDPIC entries do not depend on it.
    set_fdpic_geometry(table, info);
  }

  if (!table->elf.plt_section || !table->elf.plt_reloc_section || !table->elf.dynbss_section ||
      (!elf32_arm_pic_output(info) && !table->elf.bss_copy_reloc_section))
    _tov_abort_internal_error(__FILE__, __LINE__, "elf32_arm_create_dynamic_sections");
  return true;
}

int elf32_arm_dynamic_reloc_kind(const tov_link_info *info, const asection *,
                                 const Elf_Internal_Rela *rel) {
  uint64_t index = rel->r_info >> 8;
  elf_link_table *table = elf_table_of(const_cast<tov_link_info *>(info));
  asection *dynsym = table ? table->dynsym_section : nullptr;
  if (index >= 1 && dynsym && dynsym->contents && dynsym->size) {
    tov *output = info->output_file;
    const elf_class_layout *layout = elf_backend_of(output)->layout;
    Elf_Internal_Sym sym{};
    if (index < dynsym->size / layout->sym_size &&
        layout->swap_symbol_in(output, dynsym->contents + index * layout->sym_size, nullptr,
                               &sym)) {
      if ((sym.st_info & 0xf) == STT_GNU_IFUNC) return 3;
    } else {
      _tov_report_message("%pB symbol number %lu references nonexistent SHT_SYMTAB_SHNDX section",
                          output, static_cast<unsigned long>(index));
    }
  }
  switch (rel->r_info & 0xff) {
    case kRArmRelative:
      return 1;
    case kRArmCopy:
      return 2;
    case kRArmIrelative:
      return 3;
    case kRArmJumpSlot:
      return 4;
    default:
      return 0;
  }
}

bool elf32_arm_fdpic_skip_section_symbol(tov *, tov_link_info *, asection *section) {
  // FDPIC segments move independently: dynamic relocations may name any section that
  // holds program bytes, and no other.
  const elf_section_info *si = elf_section_info_of(section);
  const uint32_t type = si ? si->header.sh_type : SHT_NULL;
  return !(type == SHT_NULL || type == SHT_PROGBITS || type == SHT_NOBITS);
}
