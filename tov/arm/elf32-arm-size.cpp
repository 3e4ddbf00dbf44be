// Sizing of an ARM link between the relocation scan and the writing of sections: which
// symbols keep a PLT entry and which need a copy relocation, the PLT offsets (".plt" for
// imported functions, ".iplt" for indirect functions resolved in the output), the GOT
// offsets of every slot kind with their dynamic relocations, the TLS descriptor slots and
// trampolines, the dynamic relocations the scan counted per input section, ".interp",
// "_TLS_MODULE_BASE_" and the dynamic tags the back end adds.
//
// What the PLT and GOT writer relies on: a PLT offset is that of the ARM (or Thumb-2)
// entry itself, a Thumb stub lying in the 4 bytes before it; PLT and GOT offsets of
// sizing are even, their bit 0 is free for "written"; a GOT offset of -2 means the
// symbol's only slot is a TLS descriptor in ".got.plt" at `tls_desc_got_offset`
// (counted from the end of the PLT jump slots, `got_plt_jump_table_size`); a general
// dynamic slot pair comes first when a symbol also has an initial-exec slot, which then
// lies 8 bytes after it.

#include <cstring>

#include "tov/arm/elf32-arm-dynamic.h"
#include "tov/arm/elf32-arm-link.h"
#include "tov/elf/elf-write.h"
#include "tov/elf/elflink.h"
#include "tov/section.h"
#include "tov/symbol.h"
#include "tov/tov.h"

namespace {

constexpr int64_t kNone = -1;
constexpr uint64_t kNoOffset = ~uint64_t{0};
constexpr uint32_t kDfBindNow = 0x8;
constexpr uint32_t kDfTextrel = 0x4;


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

bool is_defined(const elf_link_hash_entry *h) {
  return h->root.type == TOV_LINK_SYM_DEFINED || h->root.type == TOV_LINK_SYM_WEAK_DEFINED;
}

// An undefined weak symbol whose references resolve to zero: it is not exported.
bool resolves_to_zero(const tov_link_info *info, const elf_link_hash_entry *h) {
  return is_undefined_weak(h) &&
         (h->visibility() != STV_DEFAULT || info->dynamic_undefined_weak == 0);
}

// An undefined weak symbol that is still to be exported gets its ".dynsym" entry.
bool export_undefined_weak(tov_link_info *info, elf_link_hash_entry *h) {
  if (h->dynsym_index == -1 && !h->made_local() && is_undefined_weak(h))
    return tov_elf_add_dynamic_symbol(info, h);
  return true;
}

void grow_by_relocs(elf32_arm_link_table *table, asection *reloc_section, uint64_t count) {
  if (!table->elf.dynamic_sections_made) _tov_assertion_failed(__FILE__, __LINE__);
  if (!reloc_section) _tov_abort_internal_error(__FILE__, __LINE__, "elf32_arm_allocate_dynrelocs");
  reloc_section->size += count * reloc_size(table);
}

// R_ARM_IRELATIVE relocations go to the IPLT relocation section of a link without
// dynamic sections.
void grow_by_irelative(elf32_arm_link_table *table, asection *reloc_section, uint64_t count) {
  if (!table->elf.dynamic_sections_made)
    reloc_section = iplt_reloc_section(table->elf.dynamic_file, table);
  if (!reloc_section) {
    _tov_assertion_failed(__FILE__, __LINE__);
    return;
  }
  reloc_section->size += count * reloc_size(table);
}

// The dynamic relocation section of an input section, made by the scan.
asection *dynamic_reloc_section_of(asection *section) {
  elf_section_info *si = elf_section_info_of(section);
  return si ? si->dynamic_reloc_section : nullptr;
}

bool output_read_only(const asection *section) {
  const asection *out = section->destination_section;
  return out && (out->flags & TOV_SF_READ_ONLY);
}

bool in_tls_vars(const asection *section) {
  const asection *out = section->destination_section;
  return out && out->name && std::strcmp(out->name, ".tls_vars") == 0;
}

struct SizeState {
  tov_link_info *info;
  elf32_arm_link_table *table;
  bool ok;
};

// The GOT slots of a set of kinds; the result is the offset kept for the symbol: that of
// its first slot in ".got", or -2 when its only slot is a TLS descriptor.
int64_t allocate_got_slots(elf32_arm_link_table *table, unsigned char kinds,
                           uint64_t *desc_offset) {
  asection *got = table->elf.got_section;
  int64_t offset = kNone;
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
  if (kinds & GOT_TLS_IE) {
    if (!(kinds & GOT_TLS_GD)) offset = static_cast<int64_t>(got->size);
    got->size += 4;
  }
  if (kinds & GOT_NORMAL) {
    offset = static_cast<int64_t>(got->size);
    got->size += 4;
  }
  return offset;
}

// The 8-byte FDPIC function descriptor of a symbol in ".got", once, with its relocation
// (position-independent links) or its two ".rofixup" words.
void allocate_function_descriptor(tov_link_info *info, elf32_arm_link_table *table,
                                  int32_t *funcdesc_offset) {
  if (*funcdesc_offset != -1) return;
  asection *got = table->elf.got_section;
  *funcdesc_offset = static_cast<int32_t>(got->size);
  got->size += 8;
  if (elf32_arm_pic_output(info))
    grow_by_relocs(table, table->elf.got_reloc_section, 1);
  else if (table->rofixup_section)
    table->rofixup_section->size += 8;
}

// An R_ARM_GOTOFFFUNCDESC reference to a dynamic symbol cannot be linked: the link fails.
bool gotoff_to_dynamic(elf_link_hash_entry *h, SizeState *state) {
  _tov_report_message("ARM link: R_ARM_GOTOFFFUNCDESC against the dynamic symbol `%s'",
                      h->root.root.string);
  tov_set_error(TOV_ERR_BAD_VALUE);
  state->ok = false;
  return false;
}

bool allocate_for_symbol(tov_link_hash_entry *entry, void *data) {
  auto *state = static_cast<SizeState *>(data);
  auto *h = elf_entry(entry);
  if (h->root.type == TOV_LINK_SYM_ALIAS || h->root.type == TOV_LINK_SYM_WARNING_WRAPPER)
    return true;
  auto *eh = elf32_arm_entry(h);
  tov_link_info *info = state->info;
  elf32_arm_link_table *table = state->table;
  const bool dynamic = table->elf.dynamic_sections_made;
  const bool ifunc = h->elf_type() == STT_GNU_IFUNC;
  auto fail = [state] {
    state->ok = false;
    return false;
  };

  // PLT. Without dynamic sections only indirect functions keep their entries.
  if (h->plt_ref > 0 && (dynamic || ifunc)) {
    if (!export_undefined_weak(info, h)) return fail();
    if (ifunc && _tov_elf_symbol_resolves_locally(h, info, true)) {
      eh->in_iplt = true;
      if (eh->plt_refs.noncall_refs == 0 && _tov_elf_symbol_resolves_locally(h, info, false))
        h->got_ref = 0;
    }
    if (!elf32_arm_pic_output(info) && !eh->in_iplt && (h->made_local() || h->dynsym_index == -1)) {
      drop_plt_entry(h);
    } else {
      tov_vma plt_offset = 0;
      if (!elf32_arm_reserve_plt_slot(info, eh->in_iplt, &plt_offset, &eh->plt_refs)) return fail();
      h->plt_ref = static_cast<int64_t>(plt_offset);
      // The canonical address of an imported function in a position-dependent output is
      // its PLT entry (ARM code).
      if (!table->fdpic && !elf32_arm_pic_output(info) && !h->def_in_object() && !eh->in_iplt &&
          is_defined(h)) {
        h->root.def_section = table->elf.plt_section;
        h->root.def_value = plt_offset;
        h->set_target_specific_bits(TARGET_STATE_ARM);
      }
      if (elf32_arm_vxworks_output(info) && !elf32_arm_pic_output(info) &&
          table->unloaded_plt_reloc_section) {
        asection *unloaded = table->unloaded_plt_reloc_section;
        if (unloaded->size == 0) unloaded->size += reloc_size(table);  // the header's
        unloaded->size += 2 * reloc_size(table);
      }
    }
  } else {
    h->plt_ref = kNone;
    h->set_needs_plt_entry(false);
  }

  // GOT.
  eh->tls_desc_got_offset = kNoOffset;
  if (h->got_ref > 0) {
    if (dynamic && !export_undefined_weak(info, h)) return fail();
    const unsigned char kinds = eh->tls_kinds;
    if (kinds == GOT_UNKNOWN) {
      _tov_report_message("ARM link: GOT slot of `%s' has no kind", h->root.root.string);
      tov_set_error(TOV_ERR_BAD_VALUE);
      return fail();
    }
    h->got_ref = allocate_got_slots(table, kinds, &eh->tls_desc_got_offset);
    const bool references_local = _tov_elf_symbol_resolves_locally(h, info, false);
    // The dynamic index the slots' relocations name (0: none).
    const bool indexed = dynamic && h->dynsym_index != -1 && !h->made_local() &&
                         (!elf32_arm_pic_output(info) || !references_local);
    asection *got_relocs = table->elf.got_reloc_section;
    if (kinds != GOT_NORMAL) {
      if ((info->output_kind == 3 || indexed) &&
          (h->visibility() == STV_DEFAULT || !is_undefined_weak(h))) {
        if (kinds & GOT_TLS_IE) grow_by_relocs(table, got_relocs, 1);
        if (kinds & GOT_TLS_GD) grow_by_relocs(table, got_relocs, indexed ? 2 : 1);
        if (kinds & GOT_TLS_GDESC) {
          grow_by_relocs(table, table->elf.plt_reloc_section, 1);
          table->tls_trampoline = kNoOffset;
        }
      }
    } else if ((h->dynsym_index != -1 || table->fdpic) && !references_local) {
      if (dynamic) grow_by_relocs(table, got_relocs, 1);  // R_ARM_GLOB_DAT
    } else if (ifunc && eh->plt_refs.noncall_refs == 0) {
      grow_by_irelative(table, got_relocs, 1);
    } else if (elf32_arm_pic_output(info) && !resolves_to_zero(info, h)) {
      grow_by_relocs(table, got_relocs, 1);  // R_ARM_RELATIVE
    } else if (table->fdpic && table->rofixup_section) {
      table->rofixup_section->size += 4;
    }
  } else {
    h->got_ref = kNone;
  }

  // FDPIC function descriptors.
  if (table->fdpic) {
    elf32_arm_fdpic_refs &refs = eh->fdpic_refs;
    if (refs.gotofffuncdesc_refs > 0) {
      // The descriptor of a dynamic symbol is the loader's: no offset from this
      // module's GOT can reach it. The symbol may become dynamic below, for another kind
      // of reference: the question is asked again then.
      if (h->dynsym_index != -1) return gotoff_to_dynamic(h, state);
      allocate_function_descriptor(info, table, &eh->funcdesc_offset);
    }
    // A symbol becomes dynamic only where there is a ".dynsym" to hold it: a static
    // executable keeps its own descriptors.
    const bool may_export = dynamic && !h->made_local();
    if (refs.gotfuncdesc_refs > 0) {
      if (may_export && !tov_elf_add_dynamic_symbol(info, h)) return fail();
      if (h->dynsym_index == -1) allocate_function_descriptor(info, table, &eh->funcdesc_offset);
      eh->got_funcdesc_offset = static_cast<int32_t>(table->elf.got_section->size);
      table->elf.got_section->size += 4;
      if (h->dynsym_index == -1 && !elf32_arm_pic_output(info)) {
        if (table->rofixup_section) table->rofixup_section->size += 4;
      } else {
        grow_by_relocs(table, table->elf.got_reloc_section, 1);
      }
    }
    if (refs.funcdesc_refs > 0) {
      if (may_export && !tov_elf_add_dynamic_symbol(info, h)) return fail();
      if (h->dynsym_index == -1) {
        allocate_function_descriptor(info, table, &eh->funcdesc_offset);
        if (!elf32_arm_pic_output(info) && table->rofixup_section)
          table->rofixup_section->size += 4 * uint64_t{refs.funcdesc_refs};
        else
          grow_by_relocs(table, table->elf.got_reloc_section, refs.funcdesc_refs);
      } else {
        grow_by_relocs(table, table->elf.got_reloc_section, refs.funcdesc_refs);
      }
    }
    if (refs.gotofffuncdesc_refs > 0 && h->dynsym_index != -1) return gotoff_to_dynamic(h, state);
  }

  // The dynamic relocations the scan counted for the symbol, but for those of sections
  // removed since.
  for (elf_dynamic_reloc_counter **link = &h->dynamic_relocs; *link;) {
    if ((*link)->section->flags & TOV_SF_REMOVED_FROM_OUTPUT)
      *link = (*link)->next;
    else
      link = &(*link)->next;
  }
  if (!h->dynamic_relocs) return true;
  if (elf32_arm_pic_output(info) || table->fdpic) {
    if (_tov_elf_symbol_resolves_locally(h, info, true)) {
      for (elf_dynamic_reloc_counter **link = &h->dynamic_relocs; *link;) {
        (*link)->count -= (*link)->pc_count;
        (*link)->pc_count = 0;
        if ((*link)->count == 0)
          *link = (*link)->next;
        else
          link = &(*link)->next;
      }
    }
    if (elf32_arm_vxworks_output(info)) {
      for (elf_dynamic_reloc_counter **link = &h->dynamic_relocs; *link;) {
        if (in_tls_vars((*link)->section))
          *link = (*link)->next;
        else
          link = &(*link)->next;
      }
    }
    if (h->dynamic_relocs && is_undefined_weak(h)) {
      if (resolves_to_zero(info, h))
        h->dynamic_relocs = nullptr;
      else if (dynamic && !export_undefined_weak(info, h))
        return fail();
    }
  } else {
    bool keep = false;
    if (!h->direct_ref() &&
        ((h->def_in_shared() && !h->def_in_object()) ||
         (dynamic && (is_undefined_weak(h) || h->root.type == TOV_LINK_SYM_UNDEFINED)))) {
      if (!export_undefined_weak(info, h)) return fail();
      keep = h->dynsym_index != -1;
    }
    if (!keep) h->dynamic_relocs = nullptr;
  }
  for (elf_dynamic_reloc_counter *p = h->dynamic_relocs; p; p = p->next) {
    asection *reloc_section = dynamic_reloc_section_of(p->section);
    if (ifunc && eh->plt_refs.noncall_refs == 0 && _tov_elf_symbol_resolves_locally(h, info, false))
      grow_by_irelative(table, reloc_section, p->count);
    else if (h->dynsym_index != -1 &&
             (!elf32_arm_pic_output(info) || !info->symbolic_binding || !h->def_in_object()))
      grow_by_relocs(table, reloc_section, p->count);
    else if (table->fdpic && !elf32_arm_pic_output(info) && table->rofixup_section)
      table->rofixup_section->size += 4 * p->count;
    else
      grow_by_relocs(table, reloc_section, p->count);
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
  tov *dynamic_file = table->elf.dynamic_file;
  asection *plt, *got, *rel;
  if (in_iplt) {
    plt = tov_lookup_section(dynamic_file, ".iplt");
    got = tov_lookup_section(dynamic_file, ".igot.plt");
    rel = iplt_reloc_section(dynamic_file, table);
    if (!rel && table->elf.dynamic_sections_made) _tov_assertion_failed(__FILE__, __LINE__);
    // The NaCl ".iplt" begins with a header of its own.
    if (plt && plt->size == 0 && table->elf.target_os == 3) plt->size += table->plt_header_size;
  } else {
    plt = table->elf.plt_section;
    got = table->elf.got_plt_section;
    rel = table->fdpic && (info->dynamic_flags & kDfBindNow) ? table->elf.got_reloc_section
                                                             : table->elf.plt_reloc_section;
    if (plt && plt->size == 0) plt->size += table->plt_header_size;
  }
  if (!plt || !got || !rel) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  rel->size += reloc_size(table);
  if (!in_iplt) ++table->plt_reloc_count;
  if (elf32_arm_plt_wants_thumb_entry(info, refs)) plt->size += 4;
  *plt_offset = plt->size;
  plt->size += table->plt_entry_size;
  refs->got_offset = got->size;
  if (!in_iplt) refs->got_offset -= 8 * table->tls_desc_count;
  got->size += table->fdpic ? 8 : 4;
  return true;
}

bool elf32_arm_place_dynamic_symbol(tov_link_info *info, elf_link_hash_entry *h) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  if (!table->elf.dynamic_file ||
      !(h->needs_plt_entry() || h->weak_alias_member() || h->elf_type() == STT_GNU_IFUNC ||
        (h->def_in_shared() && h->ref_from_object() && !h->def_in_object())))
    _tov_assertion_failed(__FILE__, __LINE__);
  unsigned type = h->elf_type();
  if (type == STT_FUNC || type == STT_GNU_IFUNC || h->needs_plt_entry()) {
    bool keep = false;
    if (h->plt_ref > 0) {
      if (type == STT_GNU_IFUNC)
        keep = true;
      else
        keep = !_tov_elf_symbol_resolves_locally(h, info, true) &&
               !(is_undefined_weak(h) && h->visibility() != STV_DEFAULT);
    }
    if (!keep) drop_plt_entry(h);
    return true;
  }
  drop_plt_entry(h);
  if (h->weak_alias_member() && h->alias_or_hash.alias) {
    elf_link_hash_entry *real = elf_link_real_entry(h->alias_or_hash.alias);
    if (!is_defined(real)) _tov_assertion_failed(__FILE__, __LINE__);
    if (is_defined(real) && is_defined(h)) {
      h->root.def_section = real->root.def_section;
      h->root.def_value = real->root.def_value;
    }
    return true;
  }
  if (!h->direct_ref() || elf32_arm_pic_output(info)) return true;
  if (!is_defined(h) || !h->root.def_section) return true;
  // A data object of a shared library that the output refers to directly is copied into
  // the output and relocated there at run time.
  asection *definition = h->root.def_section;
  const bool read_only = definition->flags & TOV_SF_READ_ONLY;
  asection *copy = read_only && table->elf.data_rel_ro_section ? table->elf.data_rel_ro_section
                                                               : table->elf.dynbss_section;
  asection *copy_relocs = read_only && table->elf.data_rel_ro_section
                              ? table->elf.data_rel_ro_copy_reloc_section
                              : table->elf.bss_copy_reloc_section;
  if (!copy) return true;
  if ((definition->flags & TOV_SF_OCCUPIES_MEMORY) && info->copy_reloc_policy == 0 &&
      h->size != 0) {
    if (!copy_relocs)
      _tov_abort_internal_error(__FILE__, __LINE__, "elf32_arm_place_dynamic_symbol");
    copy_relocs->size += reloc_size(table);
    h->set_needs_copy_reloc(true);
  }
  return _tov_elf_place_copy_symbol(info, h, copy);
}

bool elf32_arm_define_tls_and_stack_symbols(tov *output, tov_link_info *info) {
  if (info->output_kind == 2) return true;
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  // The output's attributes are merged by now: the PLT geometry follows from them.
  elf32_arm_settle_thumb_only(info);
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
  if (table->fdpic && !tov_elf_define_stack_size_symbol(output, info, "__stacksize", 0x8000))
    return false;
  return true;
}

namespace {

// The dynamic relocations counted against the local symbols of an input's sections.
void size_local_dynamic_relocs(tov_link_info *info, elf32_arm_link_table *table, tov *input) {
  for (asection *s = input->sections; s; s = s->next) {
    elf32_arm_section_info *arm = elf32_arm_section_data_of(s);
    if (!arm || !arm->link) continue;
    for (elf32_arm_dynamic_reloc_counts *p = arm->link->local_dynamic_relocs; p; p = p->next) {
      asection *relocated = p->section;
      if (relocated != &tov_abs_section && (relocated->destination_section == &tov_abs_section ||
                                            (relocated->flags & TOV_SF_REMOVED_FROM_OUTPUT)))
        continue;  // discarded
      if (elf32_arm_vxworks_output(info) && in_tls_vars(relocated)) continue;
      if (p->count == 0) continue;
      if (table->fdpic && info->output_kind == 0) {
        if (table->rofixup_section) table->rofixup_section->size += 4 * p->count;
      } else {
        grow_by_relocs(table, dynamic_reloc_section_of(relocated), p->count);
      }
      if (output_read_only(relocated)) info->dynamic_flags |= kDfTextrel;
    }
  }
}

// The PLT entries, GOT slots and descriptors of an input's local symbols.
bool size_local_symbols(tov_link_info *info, elf32_arm_link_table *table, tov *input,
                        elf32_arm_file_data *arm) {
  if (!arm->elf.local_got_refcounts) return true;
  asection *got = table->elf.got_section;
  asection *got_relocs = table->elf.got_reloc_section;
  for (uint64_t i = 0; i < arm->local_count; ++i) {
    arm->local_tls_desc_got[i] = kNoOffset;
    if (table->fdpic) {
      elf32_arm_local_fdpic &fd = arm->local_fdpic_refs[i];
      if (fd.gotofffuncdesc_refs > 0 || fd.funcdesc_refs > 0)
        allocate_function_descriptor(info, table, &fd.funcdesc_offset);
      if (fd.funcdesc_refs > 0) {
        if (elf32_arm_pic_output(info))
          grow_by_relocs(table, got_relocs, fd.funcdesc_refs);
        else if (table->rofixup_section)
          table->rofixup_section->size += 4 * uint64_t{fd.funcdesc_refs};
      }
    }
    elf32_arm_local_iplt *local = arm->local_iplt_info[i];
    if (local) {
      if (local->plt_ref > 0) {
        tov_vma offset = 0;
        if (!elf32_arm_reserve_plt_slot(info, true, &offset, &local->plt_refs)) return false;
        local->plt_ref = static_cast<int64_t>(offset);
      } else {
        if (local->plt_refs.noncall_refs != 0) _tov_assertion_failed(__FILE__, __LINE__);
        local->plt_ref = kNone;
      }
      for (elf32_arm_dynamic_reloc_counts *p = local->dynamic_relocs; p; p = p->next) {
        if (p->count == 0 || (p->section->flags & TOV_SF_REMOVED_FROM_OUTPUT)) continue;
        asection *reloc_section = dynamic_reloc_section_of(p->section);
        if (local->plt_refs.noncall_refs == 0)
          grow_by_irelative(table, reloc_section, p->count);
        else if (table->fdpic && !elf32_arm_pic_output(info) && table->rofixup_section)
          table->rofixup_section->size += 4 * p->count;
        else
          grow_by_relocs(table, reloc_section, p->count);
      }
    }
    int64_t &slot = arm->elf.local_got_refcounts[i];
    if (slot <= 0) {
      slot = kNone;
      continue;
    }
    const unsigned char kinds = arm->local_tls_kinds[i];
    if (kinds == GOT_UNKNOWN) {
      _tov_report_message("%pB: GOT slot of local symbol %lu has no kind", input,
                          static_cast<unsigned long>(i));
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
    if (!got) {
      tov_set_error(TOV_ERR_INVALID_OPERATION);
      return false;
    }
    slot = allocate_got_slots(table, kinds, &arm->local_tls_desc_got[i]);
    // The relocations written with the slots: thread-local ones in shared libraries only
    // (an executable knows the offsets), address slots in position-independent outputs,
    // none for an indirect function's slot.
    if (info->output_kind == 3) {
      if (kinds & GOT_TLS_GD) grow_by_relocs(table, got_relocs, 1);
      if (kinds & GOT_TLS_IE) grow_by_relocs(table, got_relocs, 1);
      if (kinds & GOT_TLS_GDESC) {
        grow_by_relocs(table, table->elf.plt_reloc_section, 1);
        table->tls_trampoline = kNoOffset;
      }
    }
    if ((kinds & GOT_NORMAL) && !local) {
      if (elf32_arm_pic_output(info))
        grow_by_relocs(table, got_relocs, 1);
      else if (table->fdpic && table->rofixup_section)
        table->rofixup_section->size += 4;
    }
  }
  return true;
}

}  // namespace

bool elf32_arm_size_dynamic_contents(tov *output, tov_link_info *info) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  tov *dynamic_file = table->elf.dynamic_file;
  if (!dynamic_file) return true;
  if (!elf32_arm_forget_removed_section_refs(info)) return false;
  elf32_arm_settle_use_blx(info);
  elf32_arm_settle_thumb_only(info);
  const bool dynamic = table->elf.dynamic_sections_made;

  // The dynamic linker a dynamic executable names, until the linker gives its own.
  if (dynamic && info->output_kind <= 1 && info->has_interpreter) {
    static const char kInterpreter[] = "/usr/lib/ld.so.1";
    asection *interp = tov_lookup_section(dynamic_file, ".interp");
    if (!interp) _tov_abort_internal_error(__FILE__, __LINE__, "elf32_arm_size_dynamic_contents");
    if (interp->size == 0) {
      auto *text = static_cast<tov_byte *>(tov_pool_alloc(dynamic_file, sizeof kInterpreter));
      if (!text) return false;
      std::memcpy(text, kInterpreter, sizeof kInterpreter);
      interp->contents = text;
      interp->size = sizeof kInterpreter;
    }
  }

  // Local symbols of every ARM input.
  for (tov *input = info->input_files; input; input = input->link.next) {
    elf32_arm_file_data *arm = elf32_arm_data_of(input);
    if (!arm || (input->flags & TOV_FILE_DYNAMIC)) continue;
    size_local_dynamic_relocs(info, table, input);
    if (!size_local_symbols(info, table, input, arm)) return false;
  }

  // The local-dynamic module slot; only a shared library asks the loader for its module.
  if (table->tls_ldm_got > 0) {
    table->tls_ldm_got = static_cast<int64_t>(table->elf.got_section->size);
    table->elf.got_section->size += 8;
    if (info->output_kind == 3) grow_by_relocs(table, table->elf.got_reloc_section, 1);
  } else {
    table->tls_ldm_got = kNone;
  }
  if (table->fdpic && table->rofixup_section) table->rofixup_section->size += 4;

  SizeState state{info, table, true};
  tov_link_hash_traverse(info->link_table, allocate_for_symbol, &state);
  if (!state.ok) return false;

  // Exported Thumb functions without BLX, the glue each input's relocations need, then
  // the glue sections' contents.
  if (!elf32_arm_export_thumb_functions_through_glue(info)) return false;
  for (tov *input = info->input_files; input; input = input->link.next)
    if (elf32_arm_data_of(input) && !tov_elf32_arm_process_before_allocation(input, info))
      _tov_report_message("errors encountered processing file %pB", input);
  if (!tov_elf32_arm_allocate_glue_sections(info)) return false;

  // The PLT jump slots come first in ".got.plt"; the TLS descriptors follow them. The
  // descriptor calls go through a trampoline at the end of ".plt", and lazily resolved
  // descriptors through the lazy trampoline after it with its ".got" word.
  asection *plt = table->elf.plt_section;
  if (table->elf.plt_reloc_section) table->got_plt_jump_table_size = table->plt_reloc_count * 4;
  if (table->tls_trampoline != 0 && plt) {
    if (plt->size == 0) plt->size += table->plt_header_size;
    table->tls_trampoline = plt->size;
    plt->size += table->plt_entry_size;
    if (info->dynamic_flags & kDfBindNow) {
      table->elf.tlsdesc_plt_offset = 0;
    } else {
      table->elf.tlsdesc_got_offset = table->elf.got_section->size;
      table->elf.got_section->size += 4;
      table->elf.tlsdesc_plt_offset = plt->size;
      plt->size += 32;
    }
  }

  // The linker-made sections of the back end get zeroed contents; empty ones leave the
  // output.
  bool has_relocs = false;
  for (asection *s = dynamic_file->sections; s; s = s->next) {
    if (!(s->flags & TOV_SF_MADE_BY_LINKER)) continue;
    if (std::strncmp(s->name, ".rel", 4) == 0) {
      if (s->size != 0) {
        if (s != table->elf.plt_reloc_section && s != table->unloaded_plt_reloc_section)
          has_relocs = true;
        s->reloc_count = 0;
      }
    } else if (s != table->elf.plt_section && s != table->elf.got_section &&
               s != table->elf.got_plt_section && s != table->elf.dynbss_section &&
               s != table->elf.data_rel_ro_section && s != table->rofixup_section &&
               std::strcmp(s->name, ".iplt") != 0 && std::strcmp(s->name, ".igot.plt") != 0) {
      continue;
    }
    if (s->size == 0) {
      s->flags |= TOV_SF_REMOVED_FROM_OUTPUT;
      continue;
    }
    if (!(s->flags & TOV_SF_FILE_DATA)) continue;
    s->contents = static_cast<tov_byte *>(tov_pool_zalloc(dynamic_file, s->size));
    if (!s->contents) return false;
  }
  if (!dynamic) return true;
  if (elf32_arm_vxworks_output(info)) {
    if (!_tov_elf_append_standard_dynamic_tags(output, info, has_relocs)) return false;
    // The TLS tags of a VxWorks image.
    static const struct {
      const char *section;
      tov_vma tags[3];
      unsigned count;
    } kTlsTags[] = {{".tls_data", {0x60000010, 0x60000011, 0x60000015}, 3},
                    {".tls_vars", {0x60000012, 0x60000013, 0}, 2}};
    for (const auto &row : kTlsTags) {
      if (!tov_lookup_section(output, row.section)) continue;
      for (unsigned i = 0; i < row.count; ++i)
        if (!_tov_elf_append_dynamic_tag(info, row.tags[i], 0)) return false;
    }
    return true;
  }
  return _tov_elf_append_standard_dynamic_tags(output, info, has_relocs);
}
