// The classes by which the ELF final link sorts an ARM output's dynamic relocations:
// RELATIVE first, then COPY, indirect functions and JUMP_SLOT, and the others.

#include "tov/arm/elf32-arm-dynamic.h"
#include "tov/elf/elf-tov.h"
#include "tov/elf/elflink.h"

namespace {

constexpr unsigned kRCopy = 20;
constexpr unsigned kRJumpSlot = 22;
constexpr unsigned kRRelative = 23;
constexpr unsigned kRIrelative = 160;
constexpr uint64_t kSymbolSize = 16;  // an ELF32 symbol

// Class numbers of the sort.
constexpr int kClassNormal = 0;
constexpr int kClassRelative = 1;
constexpr int kClassCopy = 2;
constexpr int kClassIfunc = 3;
constexpr int kClassPlt = 4;

}  // namespace

int elf32_arm_dynamic_reloc_kind(const tov_link_info *info, const asection *,
                                 const Elf_Internal_Rela *rel) {
  elf32_arm_link_table *table = elf32_arm_table_of(const_cast<tov_link_info *>(info));
  const uint64_t index = rel->r_info >> 8;
  asection *dynsym = table ? table->elf.dynsym_section : nullptr;
  if (index >= 1 && dynsym && dynsym->contents && dynsym->size) {
    // The index comes from the relocation: a symbol past ".dynsym" is not read.
    Elf_Internal_Sym sym{};
    if (index >= dynsym->size / kSymbolSize ||
        !tov_elf32_swap_symbol_in(info->output_file, dynsym->contents + index * kSymbolSize,
                                  nullptr, &sym)) {
      _tov_report_message("%pB symbol number %lu references nonexistent SHT_SYMTAB_SHNDX section",
                          info->output_file, static_cast<unsigned long>(index));
    } else if ((sym.st_info & 0xf) == STT_GNU_IFUNC) {
      return kClassIfunc;
    }
  }
  switch (rel->r_info & 0xff) {
    case kRRelative:
      return kClassRelative;
    case kRCopy:
      return kClassCopy;
    case kRIrelative:
      return kClassIfunc;
    case kRJumpSlot:
      return kClassPlt;
    default:
      return kClassNormal;
  }
}
