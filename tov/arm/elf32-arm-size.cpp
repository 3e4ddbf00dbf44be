// Sizing of an ARM link between the relocation scan and the writing of sections: which
// symbols keep a PLT entry, the GOT offsets of every slot kind, the ".iplt" entries of
// indirect functions with their ".igot.plt" slots and R_ARM_IRELATIVE relocations, and
// "_TLS_MODULE_BASE_" for an output with thread-local data.
//
// A static link is sized in full. Where a dynamic link would go further (copy
// relocations, dynamic relocations of GOT slots, ".plt" entries of imported functions,
// ".interp" and the dynamic tags) the hooks stop the link with "invalid operation".

#include <cstring>

#include "tov/arm/elf32-arm-dynamic.h"
#include "tov/arm/elf32-arm-link.h"
#include "tov/elf/elf-attrs.h"
#include "tov/elf/elflink.h"
#include "tov/section.h"
#include "tov/symbol.h"
#include "tov/tov.h"

namespace {

constexpr int64_t kNone = -1;

bool is_pic(const tov_link_info *info) { return info->output_kind == 1 || info->output_kind == 3; }

uint64_t reloc_size(const elf32_arm_link_table *table) { return table->use_rel ? 8 : 12; }

asection *iplt_reloc_section(tov *dynamic_file, const elf32_arm_link_table *table) {
  return tov_lookup_section(dynamic_file, table->use_rel ? ".rel.iplt" : ".rela.iplt");
}

void drop_plt_entry(elf_link_hash_entry *h) {
  auto *eh = elf32_arm_entry(h);
  h->plt_ref = kNone;
  eh->plt_refs.thumb_refs = 0;
  eh->plt_refs.maybe_thumb_refs = 0;
  eh->plt_refs.noncall_refs = 0;
  h->set_needs_plt_entry(false);
}

bool is_undefined_weak(const elf_link_hash_entry *h) {
  return h->root.type == TOV_LINK_SYM_WEAK_UNDEFINED;
}

struct SizeState {
  tov_link_info *info;
  elf32_arm_link_table *table;
  bool ok;
};

// The GOT slots of one symbol (global or local) of the given kinds; returns the offset of
// the symbol's GOT entry. Only a static link is sized: slots that would need dynamic
// relocations stop the link.
int64_t allocate_got_slots(elf32_arm_link_table *table, unsigned char kinds,
                           uint64_t *desc_offset) {
  asection *got = table->elf.got_section;
  int64_t offset = kNone;
  if (kinds == GOT_NORMAL) {
    offset = static_cast<int64_t>(got->size);
    got->size += 4;
    return offset;
  }
  if (kinds & GOT_TLS_GDESC) {
    asection *got_plt = table->elf.got_plt_section;
    *desc_offset = got_plt->size - table->plt_reloc_count * 4;
    got_plt->size += 8;
    offset = -2;
    ++table->tls_desc_count;
  }
  if (kinds & GOT_TLS_GD) {
    offset = static_cast<int64_t>(got->size);
    got->size += 8;
  }
  // The symbol's offset is that of its first slot: with a general-dynamic pair, the
  // initial-exec word follows the pair.
  if (kinds & GOT_TLS_IE) {
    if (!(kinds & GOT_TLS_GD)) offset = static_cast<int64_t>(got->size);
    got->size += 4;
  }
  return offset;
}

bool allocate_for_symbol(tov_link_hash_entry *entry, void *data) {
  auto *state = static_cast<SizeState *>(data);
  auto *h = elf_entry(entry);
  if (h->root.type == TOV_LINK_SYM_ALIAS || h->root.type == TOV_LINK_SYM_WARNING_WRAPPER)
    return true;
  auto *eh = elf32_arm_entry(h);
  tov_link_info *info = state->info;
  elf32_arm_link_table *table = state->table;
  bool dynamic = table->elf.dynamic_sections_made;
  bool ifunc = h->elf_type() == STT_GNU_IFUNC;
  bool resolves_locally = _tov_elf_symbol_resolves_locally(h, info, false);

  // PLT.
  if (!dynamic && !ifunc) h->plt_ref = kNone;
  if (h->plt_ref > 0) {
    if (ifunc && resolves_locally) {
      eh->in_iplt = true;
      if (eh->plt_refs.noncall_refs == 0 && _tov_elf_symbol_resolves_locally(h, info, true))
        h->got_ref = 0;
    }
    if (!eh->in_iplt) {
      // An imported function's ".plt" entry belongs to a dynamic link.
      if (!is_pic(info) && (h->made_local() || h->dynsym_index == -1)) {
        h->plt_ref = kNone;
      } else {
        _tov_set_invalid_operation();
        state->ok = false;
        return false;
      }
    } else {
      tov_vma plt_offset = 0;
      if (!elf32_arm_reserve_plt_slot(info, true, &plt_offset, &eh->plt_refs)) {
        state->ok = false;
        return false;
      }
      h->plt_ref = static_cast<int64_t>(plt_offset);
    }
  } else {
    h->plt_ref = kNone;
  }

  // GOT.
  eh->tls_desc_got_offset = ~uint64_t{0};
  if (h->got_ref > 0) {
    if (eh->tls_kinds == GOT_UNKNOWN) {
      _tov_report_message("ARM link: GOT slot of `%s' has no kind", h->root.root.string);
      tov_set_error(TOV_ERR_BAD_VALUE);
      state->ok = false;
      return false;
    }
    bool tls = (eh->tls_kinds & (GOT_TLS_GD | GOT_TLS_IE | GOT_TLS_GDESC)) != 0;
    bool needs_dynamic_reloc =
        tls ? info->output_kind == 3 || (h->dynsym_index != -1 && !resolves_locally)
            : (h->dynsym_index != -1 && !resolves_locally) || table->fdpic || is_pic(info);
    if (needs_dynamic_reloc && !(is_undefined_weak(h) && h->visibility() != STV_DEFAULT)) {
      _tov_set_invalid_operation();
      state->ok = false;
      return false;
    }
    h->got_ref = allocate_got_slots(table, eh->tls_kinds, &eh->tls_desc_got_offset);
    if (!tls && ifunc && eh->plt_refs.noncall_refs == 0) {
      // The slot of an indirect function holds the resolved address at run time.
      asection *rel = iplt_reloc_section(table->elf.dynamic_file, table);
      if (rel) rel->size += reloc_size(table);
    }
  } else {
    h->got_ref = kNone;
  }

  // Dynamic relocations of plain references exist only in a dynamic link.
  if (h->dynamic_relocs && dynamic) {
    _tov_set_invalid_operation();
    state->ok = false;
    return false;
  }
  return true;
}

}  // namespace

bool elf32_arm_plt_wants_thumb_entry(tov_link_info *info, const elf32_arm_plt_refs *refs) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (table && elf32_arm_output_thumb_only(info)) return false;
  if (refs->thumb_refs != 0) return true;
  if (table && table->use_blx) return false;
  return refs->maybe_thumb_refs != 0;
}

bool elf32_arm_reserve_plt_slot(tov_link_info *info, bool in_iplt, tov_vma *plt_offset,
                                elf32_arm_plt_refs *refs) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table || !table->elf.dynamic_file) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  if (!in_iplt) {
    // ".plt" entries of imported functions belong to a dynamic link.
    _tov_set_invalid_operation();
    return false;
  }
  tov *dynamic_file = table->elf.dynamic_file;
  asection *plt = tov_lookup_section(dynamic_file, ".iplt");
  asection *got = tov_lookup_section(dynamic_file, ".igot.plt");
  asection *rel = iplt_reloc_section(dynamic_file, table);
  if (!plt || !got || !rel) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  rel->size += reloc_size(table);
  if (table->plt_header_size == 64 && plt->size == 0) plt->size += table->plt_header_size;  // NaCl
  if (elf32_arm_plt_wants_thumb_entry(info, refs)) plt->size += 4;
  *plt_offset = plt->size;
  plt->size += table->plt_entry_size;
  refs->got_offset = got->size;
  got->size += table->fdpic ? 8 : 4;
  return true;
}

bool elf32_arm_place_dynamic_symbol(tov_link_info *info, elf_link_hash_entry *h) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  unsigned type = h->elf_type();
  if (type == STT_FUNC || type == STT_GNU_IFUNC || h->needs_plt_entry()) {
    bool keep = false;
    if (h->plt_ref > 0) {
      if (type == STT_GNU_IFUNC)
        keep = true;
      else
        keep = !_tov_elf_symbol_resolves_locally(h, info, false) &&
               !(is_undefined_weak(h) && h->visibility() != STV_DEFAULT);
    }
    if (!keep) drop_plt_entry(h);
    return true;
  }
  drop_plt_entry(h);
  if (h->weak_alias_member() && h->alias_or_hash.alias) {
    elf_link_hash_entry *real = elf_link_real_entry(h->alias_or_hash.alias);
    if (real->root.type == TOV_LINK_SYM_DEFINED || real->root.type == TOV_LINK_SYM_WEAK_DEFINED) {
      h->root.def_section = real->root.def_section;
      h->root.def_value = real->root.def_value;
      return true;
    }
  }
  if (!h->direct_ref() || is_pic(info)) return true;
  // A copy relocation for data of a shared library belongs to a dynamic link.
  if (!h->def_in_shared()) return true;
  _tov_set_invalid_operation();
  return false;
}

bool elf32_arm_define_tls_and_stack_symbols(tov *output, tov_link_info *info) {
  if (info->output_kind == 2) return true;
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  asection *tls = table->elf.tls_section;
  if (tls) {
    tov_link_hash_entry *entry =
        tov_link_hash_lookup(info->link_table, "_TLS_MODULE_BASE_", true, false, false);
    if (!entry) return false;
    if (!_tov_generic_link_add_one_symbol(info, output, "_TLS_MODULE_BASE_", TOV_SYM_LOCAL, tls, 0,
                                          nullptr, false, false, &entry))
      return false;
    auto *h = elf_entry(entry);
    h->set_elf_type(STT_TLS);
    h->set_visibility(STV_HIDDEN);
    h->set_def_in_object(true);
    elflink_hide(info, h, true);
  }
  if (table->fdpic) {
    // The FDPIC stack-size symbol comes with the dynamic sections.
    _tov_set_invalid_operation();
    return false;
  }
  return true;
}

bool elf32_arm_size_dynamic_contents(tov *output, tov_link_info *info) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  tov *dynamic_file = table->elf.dynamic_file;
  if (!dynamic_file) return true;
  elf32_arm_settle_use_blx(info);
  elf32_arm_settle_thumb_only(info);
  if (table->elf.dynamic_sections_made || is_pic(info) || table->fdpic) {
    // ".interp", dynamic relocations and the dynamic tags belong to a dynamic link.
    _tov_set_invalid_operation();
    return false;
  }

  // Local symbols of every ARM input.
  for (tov *input = info->input_files; input; input = input->link.next) {
    elf32_arm_file_data *arm = elf32_arm_data_of(input);
    if (!arm || !arm->elf.local_got_refcounts) continue;
    for (uint64_t i = 0; i < arm->local_count; ++i) {
      arm->local_tls_desc_got[i] = ~uint64_t{0};
      elf32_arm_local_iplt *local = arm->local_iplt_info[i];
      if (local) {
        if (local->plt_ref > 0) {
          tov_vma offset = 0;
          if (!elf32_arm_reserve_plt_slot(info, true, &offset, &local->plt_refs)) return false;
          local->plt_ref = static_cast<int64_t>(offset);
        } else {
          local->plt_ref = kNone;
        }
        if (local->dynamic_relocs) {
          _tov_set_invalid_operation();
          return false;
        }
      }
      int64_t &got = arm->elf.local_got_refcounts[i];
      if (got > 0) {
        if (arm->local_tls_kinds[i] == GOT_UNKNOWN) {
          tov_set_error(TOV_ERR_BAD_VALUE);
          return false;
        }
        got = allocate_got_slots(table, arm->local_tls_kinds[i], &arm->local_tls_desc_got[i]);
      } else {
        got = kNone;
      }
    }
  }

  // The local-dynamic module slot.
  if (table->tls_ldm_got > 0) {
    table->tls_ldm_got = static_cast<int64_t>(table->elf.got_section->size);
    table->elf.got_section->size += 8;
  } else {
    table->tls_ldm_got = kNone;
  }

  SizeState state{info, table, true};
  tov_link_hash_traverse(info->link_table, allocate_for_symbol, &state);
  if (!state.ok) return false;

  // The linker-made sections of the dynamic file get zeroed contents; empty ones are
  // left out of the output.
  for (asection *s = dynamic_file->sections; s; s = s->next) {
    if (!(s->flags & TOV_SF_MADE_BY_LINKER)) continue;
    if (s->size == 0) {
      s->flags |= TOV_SF_REMOVED_FROM_OUTPUT;
      continue;
    }
    if (!(s->flags & TOV_SF_FILE_DATA)) continue;
    if (std::strncmp(s->name, ".rel", 4) == 0) s->reloc_count = 0;
    s->contents = static_cast<tov_byte *>(tov_pool_zalloc(dynamic_file, s->size));
    if (!s->contents) return false;
  }
  (void)output;
  return true;
}
