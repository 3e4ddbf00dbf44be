// The ELF link services that the generic ELF vectors' link slots reach outside an ELF
// link: relocation scanning by the back end, INPUT_SECTION_FLAGS tests, linked-once and
// group deduplication, and making a symbol local for an output.

#include <cstring>

#include "tov/elf/elf-link-tov.h"
#include "tov/link-output.h"
#include "tov/section.h"
#include "tov/tov.h"

namespace {

struct flag_name {
  const char *name;
  uint32_t value;
};

constexpr flag_name kFlagNames[] = {
    {"SHF_WRITE", 0x1},          {"SHF_ALLOC", 0x2},
    {"SHF_EXECINSTR", 0x4},      {"SHF_MERGE", 0x10},
    {"SHF_STRINGS", 0x20},       {"SHF_INFO_LINK", 0x40},
    {"SHF_LINK_ORDER", 0x80},    {"SHF_OS_NONCONFORMING", 0x100},
    {"SHF_GROUP", 0x200},        {"SHF_TLS", 0x400},
    {"SHF_MASKOS", 0x0ff00000},  {"SHF_EXCLUDE", 0x80000000},
};

bool is_elf_section(const asection *s) {
  return s->owner && s->owner->target->flavour == TOV_FLAVOUR_ELF && s->backend_data;
}

bool is_discarded(const asection *s) { return s->destination_section == &tov_abs_section; }

bool starts_with(const char *text, const char *prefix) {
  return text && strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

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
        if (c->sense == 0) required |= bits;
        else if (c->sense == 1) forbidden |= bits;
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
    bool plugin = (section->owner->flags & TOV_FILE_PLUGIN_PLACEHOLDER) || (kept->owner->flags & TOV_FILE_PLUGIN_PLACEHOLDER);
    bool match = plugin || (is_group == kept_group &&
                            (is_group || strcmp(section->name, kept->name) == 0));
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

void _tov_elf_hide_symbol_for_output(tov *output, tov_link_info *info,
                                     tov_link_hash_entry *entry) {
  // Only an ELF link table has dynamic symbols to hide; the generic one has nothing.
  if (!info->link_table || info->link_table->kind != TOV_LINK_TABLE_ELF) return;
  if (elf_link_support) elf_link_support->make_symbol_local(output, info, entry);
}
