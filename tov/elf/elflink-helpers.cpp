// Small services of the ELF linker: the legacy stack-size symbol, section-group sizes of
// all inputs, r_offset of external relocations, the two sort orders of dynamic
// relocations, and a per-section index of an input's defined symbols.

#include <cstdlib>
#include <cstring>

#include "tov/cursor.h"
#include "tov/elf/elf-segmap.h"
#include "tov/elf/elflink.h"
#include "tov/tov.h"

// Serves the linker with independent helpers that keep no state of their own: results go into the
// link info, the symbol entries or a block handed to the caller. The stack-size routine settles
// one value from the explicit setting, the legacy symbol and the default, in that order, and then
// defines the symbol if it was only referenced. The comparators fit qsort, and
// elf_sort_section_symbols uses one of them to bring each section's symbols together before it
// copies them.
bool tov_elf_define_stack_size_symbol(tov *output, tov_link_info *info, const char *legacy_name,
                                      tov_vma default_size) {
  tov_link_hash_entry *found =
      legacy_name ? tov_link_hash_lookup(info->link_table, legacy_name, false, false, false)
                  : nullptr;
  if (found && (found->type == TOV_LINK_SYM_DEFINED || found->type == TOV_LINK_SYM_WEAK_DEFINED)) {
    elf_link_hash_entry *h = elf_entry(found);
    if (h->def_in_object() && (h->elf_type() == STT_NOTYPE || h->elf_type() == STT_OBJECT)) {
      h->set_elf_type(STT_OBJECT);
      // A size that is already set wins over the symbol's value, and a symbol tied to a real
      // section is refused, because its value would be an address and not a size.
      if (info->stack_size)
        _tov_report_message("%pB: stack size specified and %s set", output, legacy_name);
      else if (found->def_section != &tov_abs_section)
        _tov_report_message("%pB: %s not absolute", output, legacy_name);
      else
        info->stack_size = static_cast<int64_t>(found->def_value);
    }
  }
  // Zero means "not set", so a legacy symbol with value 0 also ends up with the default.
  if (info->stack_size == 0) info->stack_size = static_cast<int64_t>(default_size);
  if (found &&
      (found->type == TOV_LINK_SYM_UNDEFINED || found->type == TOV_LINK_SYM_WEAK_UNDEFINED)) {
    tov_link_hash_entry *bh = found;
    // A negative size is not replaced by the default above, and it gives the symbol the value 0.
    tov_vma value = info->stack_size > 0 ? static_cast<tov_vma>(info->stack_size) : 0;
    if (!_tov_generic_link_add_one_symbol(
            info, output, legacy_name, TOV_SYM_GLOBAL, &tov_abs_section, value, nullptr, false,
            elf_backend_flag(elf_backend_of(output), ELF_BACKEND_LINK_COLLECT), &bh))
      return false;
    elf_link_hash_entry *h = elf_entry(bh);
    h->set_def_in_object();
    h->set_elf_type(STT_OBJECT);
  }
  return true;
}

bool _tov_elf_fixup_input_groups(tov_link_info *info) {
  // A group loses the entries of its members that the link discarded (sent to the
  // absolute section), so that a relocatable output keeps only what it writes.
  for (tov *in = info->input_files; in; in = in->link.next) {
    // Inputs of other formats, or without ELF data, have no groups to correct.
    if (!in->target || in->target->flavour != TOV_FLAVOUR_ELF || !in->format_data) continue;
    if (in->sections && in->sections->special_info_kind == 4) continue;  // symbols only
    if (!tov_elf_fix_group_sizes(in, &tov_abs_section)) return false;
  }
  return true;
}

// The four readers share one signature, so width and byte order can be chosen through a single
// function pointer.
tov_vma elf_get_u32_native(const void *p) {
  return tov_io::ByteCursor(static_cast<const tov_byte *>(p), 4, false).u32();
}
tov_vma elf_get_u32_swapped(const void *p) {
  return tov_io::ByteCursor(static_cast<const tov_byte *>(p), 4, true).u32();
}
tov_vma elf_get_u64_native(const void *p) {
  return tov_io::ByteCursor(static_cast<const tov_byte *>(p), 8, false).u64();
}
tov_vma elf_get_u64_swapped(const void *p) {
  return tov_io::ByteCursor(static_cast<const tov_byte *>(p), 8, true).u64();
}

int elf_compare_relocs_relative_first(const void *pa, const void *pb) {
  const auto *a = static_cast<const elf_dynamic_reloc_sort_record *>(pa);
  const auto *b = static_cast<const elf_dynamic_reloc_sort_record *>(pb);
  bool ra = a->reloc_class == 1, rb = b->reloc_class == 1;
  if (ra != rb) return ra ? -1 : 1;
  // Here key is a mask on r_info. With key 0xffffffff00000000, an r_info of 0x0000000500000007
  // compares as 0x0000000500000000, so its low half has no influence.
  uint64_t ka = a->rela.r_info & a->key, kb = b->rela.r_info & b->key;
  if (ka != kb) return ka < kb ? -1 : 1;
  if (a->rela.r_offset != b->rela.r_offset) return a->rela.r_offset < b->rela.r_offset ? -1 : 1;
  return 0;
}

int elf_compare_relocs_by_offset(const void *pa, const void *pb) {
  const auto *a = static_cast<const elf_dynamic_reloc_sort_record *>(pa);
  const auto *b = static_cast<const elf_dynamic_reloc_sort_record *>(pb);
  auto ca = static_cast<unsigned>(a->reloc_class), cb = static_cast<unsigned>(b->reloc_class);
  if (ca != cb) return ca < cb ? -1 : 1;
  // In this order key is compared as a plain value, not used as a mask, so it needs different
  // contents from those for the other comparator.
  if (a->key != b->key) return a->key < b->key ? -1 : 1;
  if (a->rela.r_offset != b->rela.r_offset) return a->rela.r_offset < b->rela.r_offset ? -1 : 1;
  return 0;
}

int elf_compare_symbols_by_index(const void *pa, const void *pb) {
  const auto *a = *static_cast<const Elf_Internal_Sym *const *>(pa);
  const auto *b = *static_cast<const Elf_Internal_Sym *const *>(pb);
  if (a->st_shndx != b->st_shndx) return a->st_shndx < b->st_shndx ? -1 : 1;
  // qsort is not stable; comparing the addresses keeps the symbols of one section in their symbol
  // table order.
  return a < b ? -1 : a > b ? 1 : 0;
}

// The elements are pointers to name pointers, so equal names can still be ordered by where their
// name pointers are stored.
int elf_compare_symbol_names(const void *pa, const void *pb) {
  const auto *a = *static_cast<const char *const *const *>(pa);
  const auto *b = *static_cast<const char *const *const *>(pb);
  int c = strcmp(*a, *b);
  if (c) return c;
  return a < b ? -1 : a > b ? 1 : 0;
}

// Returns a single block, which the caller owns, or null if memory runs out. Undefined symbols are
// left out. Symbols in sections 1, 1 and 3 plus an undefined one give three heads and three
// records.
elf_section_symbol_index *elf_sort_section_symbols(uint64_t count, Elf_Internal_Sym *symbols) {
  auto **sorted =
      static_cast<Elf_Internal_Sym **>(tov_malloc((count ? count : 1) * sizeof(void *)));
  if (!sorted) return nullptr;
  uint64_t n = 0;
  for (uint64_t i = 0; i < count; ++i)
    if (symbols[i].st_shndx != SHN_UNDEF) sorted[n++] = &symbols[i];
  qsort(sorted, n, sizeof *sorted, elf_compare_symbols_by_index);
  // Sections are counted before the allocation, because the records start right behind the last
  // head.
  uint64_t sections = 0;
  for (uint64_t i = 0; i < n; ++i)
    if (i == 0 || sorted[i]->st_shndx != sorted[i - 1]->st_shndx) ++sections;
  size_t bytes =
      (sections + 1) * sizeof(elf_section_symbol_head) + n * sizeof(elf_section_symbol_record);
  auto *index = static_cast<elf_section_symbol_index *>(tov_malloc(bytes));
  if (!index) {
    free(sorted);
    return nullptr;
  }
  elf_section_symbol_head *heads = index->heads;
  auto *records = reinterpret_cast<elf_section_symbol_record *>(heads + sections + 1);
  // The first head describes no section; it carries the number of section heads that follow.
  heads[0] = {nullptr, sections, 0};
  uint64_t h = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // Sorting has made each section's symbols adjacent, so a change of section index starts a new
    // head that points at its first record.
    if (i == 0 || sorted[i]->st_shndx != sorted[i - 1]->st_shndx) {
      ++h;
      heads[h] = {&records[i], 0, static_cast<uint64_t>(static_cast<int64_t>(sorted[i]->st_shndx))};
    }
    ++heads[h].count;
    records[i] = {sorted[i]->st_name, sorted[i]->st_info, sorted[i]->st_other};
  }
  if (h != sections) elflink_soft_assert(8647);
  // Only the pointer array is released; the records hold copies of the three fields, so they do
  // not refer back to the symbols.
  free(sorted);
  return index;
}
