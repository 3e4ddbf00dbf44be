// The ELF link services that the generic ELF vectors' link slots reach outside an ELF
// link: relocation scanning by the back end, INPUT_SECTION_FLAGS tests, linked-once and
// group deduplication, and making a symbol local for an output.

#include <algorithm>
#include <cstring>
#include <vector>

#include "tov/elf/elf-link-tov.h"
#include "tov/elf/elf-segmap.h"
#include "tov/elf/elf-write.h"
#include "tov/file.h"
#include "tov/link-output.h"
#include "tov/section.h"
#include "tov/tov.h"

namespace {

struct flag_name {
  const char *name;
  uint32_t value;
};

constexpr flag_name kFlagNames[] = {
    {"SHF_WRITE", 0x1},         {"SHF_ALLOC", 0x2},
    {"SHF_EXECINSTR", 0x4},     {"SHF_MERGE", 0x10},
    {"SHF_STRINGS", 0x20},      {"SHF_INFO_LINK", 0x40},
    {"SHF_LINK_ORDER", 0x80},   {"SHF_OS_NONCONFORMING", 0x100},
    {"SHF_GROUP", 0x200},       {"SHF_TLS", 0x400},
    {"SHF_MASKOS", 0x0ff00000}, {"SHF_EXCLUDE", 0x80000000},
};

bool is_elf_section(const asection *s) {
  return s->owner && s->owner->target->flavour == TOV_FLAVOUR_ELF && s->backend_data;
}

bool is_discarded(const asection *s) { return s->destination_section == &tov_abs_section; }

bool starts_with(const char *text, const char *prefix) {
  return text && strncmp(text, prefix, strlen(prefix)) == 0;
}

// The only member of a group section, or null when it has none or several.
asection *sole_group_member(asection *group) {
  if (!(group->flags & TOV_SF_GROUP) || !is_elf_section(group)) return nullptr;
  asection *first = elf_section_info_of(group)->next_in_group;
  if (!first || !is_elf_section(first)) return nullptr;
  return elf_section_info_of(first)->next_in_group == first ? first : nullptr;
}

uint64_t symbol_count_of(const tov *file) {
  const Elf_Internal_Shdr &h = elf_file_data_of(file)->symbol_table_header;
  return h.sh_entsize ? h.sh_size / h.sh_entsize : 0;
}

// All symbols of a file's symbol table; the block is freed through release_symbols.
Elf_Internal_Sym *read_all_symbols(tov *file) {
  elf_file_data *data = elf_file_data_of(file);
  uint64_t count = symbol_count_of(file);
  if (count == 0 || count > SIZE_MAX / sizeof(Elf_Internal_Sym)) return nullptr;
  return tov_elf_get_elf_syms(file, &data->symbol_table_header, static_cast<size_t>(count), 0,
                              nullptr, nullptr, nullptr);
}

void release_symbols(tov *file, Elf_Internal_Sym *symbols) {
  // The reader may hand back the table it already caches for the file.
  if (symbols &&
      reinterpret_cast<tov_byte *>(symbols) != elf_file_data_of(file)->symbol_table_header.contents)
    free(symbols);
}

// Builds the file's symbols grouped by section index (groups in index order, symbols in
// table order within a group) in the file's pool, so they go with the file when it is
// closed.
elf_section_symbol_index *cache_sorted_symbols(tov *file, Elf_Internal_Sym *symbols) {
  uint64_t count = symbol_count_of(file);
  std::vector<uint64_t> order;
  order.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i)
    if (symbols[i].st_shndx != SHN_UNDEF) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [symbols](uint64_t x, uint64_t y) {
    return static_cast<unsigned>(symbols[x].st_shndx) < static_cast<unsigned>(symbols[y].st_shndx);
  });
  uint64_t sections = 0;
  for (size_t i = 0; i < order.size(); ++i)
    if (i == 0 || symbols[order[i]].st_shndx != symbols[order[i - 1]].st_shndx) ++sections;
  size_t bytes = (sections + 1) * sizeof(elf_section_symbol_head) +
                 order.size() * sizeof(elf_section_symbol_record);
  auto *index = static_cast<elf_section_symbol_index *>(tov_pool_alloc(file, bytes));
  if (!index) return nullptr;
  elf_section_symbol_head *heads = index->heads;
  auto *records = reinterpret_cast<elf_section_symbol_record *>(heads + sections + 1);
  heads[0] = {nullptr, sections, 0};
  uint64_t h = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const Elf_Internal_Sym &sym = symbols[order[i]];
    if (i == 0 || sym.st_shndx != symbols[order[i - 1]].st_shndx)
      heads[++h] = {&records[i], 0, static_cast<unsigned>(sym.st_shndx)};
    ++heads[h].count;
    records[i] = {sym.st_name, sym.st_info, sym.st_other};
  }
  elf_file_data_of(file)->sorted_symbols = index;
  return index;
}

const elf_section_symbol_head *sorted_group_of(const elf_section_symbol_index *index,
                                               uint64_t section_index) {
  const elf_section_symbol_head *first = index->heads + 1;
  const elf_section_symbol_head *last = first + index->heads[0].count;
  const elf_section_symbol_head *at = std::lower_bound(
      first, last, section_index,
      [](const elf_section_symbol_head &h, uint64_t want) { return h.section_index < want; });
  return at != last && at->section_index == section_index ? at : nullptr;
}

struct named_symbol {
  const char *name;
  uint8_t st_info;
  uint8_t st_other;
};

// The symbols a section defines, by name; false when one has no name.
bool take_symbols(tov *file, unsigned section_index, bool skip_section_symbols,
                  const elf_section_symbol_index *index, const Elf_Internal_Sym *all,
                  std::vector<named_symbol> *out) {
  unsigned strtab = elf_file_data_of(file)->symbol_table_header.sh_link;
  auto take = [&](uint64_t st_name, uint8_t st_info, uint8_t st_other) {
    if (skip_section_symbols && elf_st_type(st_info) == STT_SECTION) return true;
    if (st_name > UINT32_MAX) return false;
    const char *name = tov_elf_section_string(file, strtab, static_cast<unsigned>(st_name));
    if (!name) return false;
    out->push_back({name, st_info, st_other});
    return true;
  };
  if (index) {
    const elf_section_symbol_head *group = sorted_group_of(index, section_index);
    if (!group) return true;
    for (uint64_t i = 0; i < group->count; ++i)
      if (!take(group->symbols[i].st_name, group->symbols[i].st_info, group->symbols[i].st_other))
        return false;
    return true;
  }
  uint64_t count = symbol_count_of(file);
  for (uint64_t i = 0; i < count; ++i)
    if (static_cast<unsigned>(all[i].st_shndx) == section_index &&
        !take(all[i].st_name, all[i].st_info, all[i].st_other))
      return false;
  return true;
}

}  // namespace

bool elf_sections_define_same_symbols(asection *s1, asection *s2, tov_link_info *info) {
  if (!is_elf_section(s1) || !is_elf_section(s2)) return false;
  tov *file1 = s1->owner, *file2 = s2->owner;
  if (!file1->format_data || !file2->format_data) return false;
  if (elf_section_info_of(s1)->header.sh_type != elf_section_info_of(s2)->header.sh_type)
    return false;
  unsigned index1 = tov_elf_index_of_section(file1, s1);
  unsigned index2 = tov_elf_index_of_section(file2, s2);
  const unsigned none = static_cast<unsigned>(-257);
  if (index1 == none || index2 == none || index1 == 0 || index2 == 0) return false;
  if (symbol_count_of(file1) == 0 || symbol_count_of(file2) == 0) return false;

  // Section symbols say nothing about what a section defines, except for debugging
  // sections of the same group kind, which define nothing else.
  const bool skip_section_symbols = !((s1->flags & TOV_SF_DEBUG_INFO) &&
                                      (elf_section_info_of(s1)->header.sh_flags & SHF_GROUP) ==
                                          (elf_section_info_of(s2)->header.sh_flags & SHF_GROUP));

  elf_section_symbol_index *sorted1 = elf_file_data_of(file1)->sorted_symbols;
  elf_section_symbol_index *sorted2 = elf_file_data_of(file2)->sorted_symbols;
  Elf_Internal_Sym *all1 = nullptr, *all2 = nullptr;
  bool result = false;
  std::vector<named_symbol> list1, list2;
  if (!sorted1) {
    all1 = read_all_symbols(file1);
    if (!all1) return false;
    if (info) sorted1 = cache_sorted_symbols(file1, all1);
    // Two sections of one file share the buffer just made.
    if (file2 == file1) sorted2 = sorted1;
  }
  if (!sorted1 || !sorted2) {
    all2 = read_all_symbols(file2);
    if (!all2) goto done;
    if (info && sorted1 && !sorted2) sorted2 = cache_sorted_symbols(file2, all2);
  }
  if (sorted1 && sorted2) {
    if (!take_symbols(file1, index1, skip_section_symbols, sorted1, nullptr, &list1) ||
        !take_symbols(file2, index2, skip_section_symbols, sorted2, nullptr, &list2))
      goto done;
  } else {
    if (!all1) all1 = read_all_symbols(file1);
    if (!all1 || !all2) goto done;
    if (!take_symbols(file1, index1, skip_section_symbols, nullptr, all1, &list1) ||
        !take_symbols(file2, index2, skip_section_symbols, nullptr, all2, &list2))
      goto done;
  }
  if (list1.empty() || list1.size() != list2.size()) goto done;
  for (std::vector<named_symbol> *list : {&list1, &list2})
    std::stable_sort(list->begin(), list->end(), [](const named_symbol &a, const named_symbol &b) {
      return strcmp(a.name, b.name) < 0;
    });
  result = true;
  for (size_t i = 0; result && i < list1.size(); ++i)
    result = list1[i].st_info == list2[i].st_info && list1[i].st_other == list2[i].st_other &&
             strcmp(list1[i].name, list2[i].name) == 0;
done:
  release_symbols(file1, all1);
  release_symbols(file2, all2);
  return result;
}

bool _tov_elf_check_file_relocs(tov *input, tov_link_info *info) {
  const elf_backend_link_hooks *hooks = elf_link_hooks_of(input);
  if (!hooks || !hooks->check_relocs) return true;
  // The back ends' relocation scans record what they find in the ELF link table, which
  // the ELF link support keeps.
  if (!info || !info->link_table || info->link_table->kind != TOV_LINK_TABLE_ELF ||
      !elf_link_support) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  return elf_link_support->check_file_relocs(input, info);
}

bool _tov_elf_drop_unused_sections(tov *output, tov_link_info *info) {
  if (!elf_link_support || !elf_link_support->collect_garbage_sections) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  return elf_link_support->collect_garbage_sections(output, info);
}

bool _tov_elf_merge_mergeable(tov *output, tov_link_info *info) {
  if (!elf_link_support || !elf_link_support->merge_mergeable_sections) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  return elf_link_support->merge_mergeable_sections(output, info);
}

bool _tov_elf_link_write_output(tov *output, tov_link_info *info) {
  if (!info || !info->link_table || info->link_table->kind != TOV_LINK_TABLE_ELF)
    return _tov_generic_final_link(output, info);
  if (!elf_link_support || !elf_link_support->final_link) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  return elf_link_support->final_link(output, info);
}

bool _tov_elf_section_flags_from_names(tov_link_info *info, section_flag_conditions *conditions,
                                       asection *section) {
  if (!conditions->flags_resolved) {
    const elf_backend_data *bed = info->output_file ? elf_backend_of(info->output_file) : nullptr;
    uint32_t required = 0, forbidden = 0;
    for (section_flag_condition *c = conditions->conditions; c; c = c->next) {
      uint32_t bits = 0;
      if (bed && bed->lookup_section_flags) bits = bed->lookup_section_flags(c->name);
      if (!bits)
        for (const flag_name &f : kFlagNames)
          if (c->name && strcmp(c->name, f.name) == 0) {
            bits = f.value;
            break;
          }
      if (bits) {
        if (c->sense == 0)
          required |= bits;
        else if (c->sense == 1)
          forbidden |= bits;
        c->recognised = true;
      } else if (!c->recognised) {
        info->callbacks->error_message("unrecognized INPUT_SECTION_FLAG %s\n", c->name);
        return false;
      }
    }
    conditions->flags_resolved = true;
    conditions->required_flags |= required;
    conditions->forbidden_flags |= forbidden;
  }
  uint64_t f = is_elf_section(section) ? elf_section_info_of(section)->header.sh_flags : 0;
  return (f & conditions->required_flags) == conditions->required_flags &&
         (f & conditions->forbidden_flags) == 0;
}

bool _tov_elf_dedup_linkonce_section(tov *, asection *section, tov_link_info *info) {
  if (is_discarded(section) || !(section->flags & TOV_SF_LINKED_ONCE)) return false;
  elf_section_info *esi = is_elf_section(section) ? elf_section_info_of(section) : nullptr;
  if (esi && esi->group_section) return false;  // members go with their group section

  const bool is_group = section->flags & TOV_SF_GROUP;
  asection *first_member = is_group && esi ? esi->next_in_group : nullptr;
  elf_section_info *member_info =
      first_member && is_elf_section(first_member) ? elf_section_info_of(first_member) : nullptr;
  const char *key = section->name;
  if (is_group && member_info && member_info->group_name.name) {
    key = member_info->group_name.name;
  } else if (starts_with(section->name, ".gnu.linkonce.")) {
    const char *dot = strchr(section->name + strlen(".gnu.linkonce."), '.');
    if (dot) key = dot + 1;
  }

  tov_linked_once_entry *entry = tov_already_linked_table_lookup(key);
  if (!entry) {
    info->callbacks->error_message("%F%P: already_linked_table: %E\n");
    return false;
  }
  for (tov_linked_once_section *l = entry->first; l; l = l->next) {
    asection *kept = l->section;
    const bool kept_group = kept->flags & TOV_SF_GROUP;
    bool plugin = (section->owner->flags & TOV_FILE_PLUGIN_PLACEHOLDER) ||
                  (kept->owner->flags & TOV_FILE_PLUGIN_PLACEHOLDER);
    bool match =
        plugin || (is_group == kept_group && (is_group || strcmp(section->name, kept->name) == 0));
    if (!match) continue;
    if (!_tov_handle_duplicate_section(section, l, info)) return false;
    if (is_group && first_member) {
      // Every member of the circular list goes with its group.
      asection *m = first_member;
      uint64_t bound = uint64_t{section->owner->section_count} + 1;
      for (uint64_t steps = 0; m && steps < bound; ++steps) {
        m->destination_section = &tov_abs_section;
        m->replacement = kept;
        elf_section_info *mi = is_elf_section(m) ? elf_section_info_of(m) : nullptr;
        m = mi ? mi->next_in_group : nullptr;
        if (m == first_member) break;
      }
    }
    return true;
  }

  // A group of one section and a linked-once section that define the same symbols are
  // copies of the same thing made by compilers of the two conventions.
  if (asection *member = is_group ? sole_group_member(section) : nullptr) {
    for (tov_linked_once_section *l = entry->first; l; l = l->next) {
      if (l->section->flags & TOV_SF_GROUP) continue;
      if (!elf_sections_define_same_symbols(l->section, member, info)) continue;
      member->destination_section = &tov_abs_section;
      member->replacement = l->section;
      section->destination_section = &tov_abs_section;
      break;
    }
  } else if (!is_group) {
    for (tov_linked_once_section *l = entry->first; l; l = l->next) {
      asection *only = sole_group_member(l->section);
      if (!only || !elf_sections_define_same_symbols(only, section, info)) continue;
      section->destination_section = &tov_abs_section;
      section->replacement = only;
      break;
    }
  }

  if (!is_group && starts_with(section->name, ".gnu.linkonce.r.")) {
    for (tov_linked_once_section *l = entry->first; l; l = l->next) {
      asection *kept = l->section;
      if ((kept->flags & TOV_SF_GROUP) || !starts_with(kept->name, ".gnu.linkonce.t.")) continue;
      if (kept->owner != section->owner) section->destination_section = &tov_abs_section;
      break;
    }
  }

  if (!tov_already_linked_table_add(entry, section))
    info->callbacks->error_message("%F%P: already_linked_table: %E\n");
  return is_discarded(section);
}

void _tov_elf_hide_symbol_for_output(tov *output, tov_link_info *info, tov_link_hash_entry *entry) {
  // Only an ELF link table has dynamic symbols to hide; the generic one has nothing.
  if (!info->link_table || info->link_table->kind != TOV_LINK_TABLE_ELF) return;
  if (elf_link_support) elf_link_support->make_symbol_local(output, info, entry);
}
