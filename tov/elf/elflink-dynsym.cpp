// Dynamic symbols and how references bind: giving a symbol a ".dynsym" index, local
// dynamic symbols, section symbols of ".dynsym", copy-relocated symbols, the two binding
// queries; and the small ELF services of section-flag conditions, common symbols, symbol
// kinds and visibility merging.

#include <cstdlib>
#include <cstring>

#include "tov/elf/elflink.h"
#include "tov/tov.h"

namespace {

bool is_plugin_file(const tov *file) { return file && (file->flags & TOV_FILE_PLUGIN_PLACEHOLDER); }

bool is_function_type(const tov_link_info *info, unsigned type) {
  if (info && info->output_file && info->output_file->target &&
      info->output_file->target->flavour == TOV_FLAVOUR_ELF) {
    const elf_backend_data *b = elf_backend_of(info->output_file);
    if (b->is_function_type) return b->is_function_type(type);
  }
  return type == STT_FUNC || type == STT_GNU_IFUNC;
}

bool is_executable(const tov_link_info *info) { return info->output_kind <= 1; }

// A unique global is excluded first, since the whole process must share one definition of it. With
// a dynamic list in use, a symbol that was not made dynamic binds inside the output.
bool binds_symbolically(const tov_link_info *info, const elf_link_hash_entry *h) {
  return !h->unique_global() && (info->symbolic_binding || h->section_bound() ||
                                 (info->uses_dynamic_list && !h->made_dynamic()));
}

bool defined_from_common(const elf_link_hash_entry *h) {
  return h->root.type == TOV_LINK_SYM_DEFINED && !h->def_in_object() && !h->def_in_shared();
}

// The link gives protected data no external access: its setting is 0, or not given while
// the back end does not allow it.
bool protected_data_stays_local(const tov_link_info *info) {
  if (info->copy_protected_data == 0) return true;
  if (info->copy_protected_data > 0) return false;
  const elf_backend_data *b = info->output_file && info->output_file->target &&
                                      info->output_file->target->flavour == TOV_FLAVOUR_ELF
                                  ? elf_backend_of(info->output_file)
                                  : nullptr;
  return !b || !elf_backend_flag(b, ELF_BACKEND_EXTERN_PROTECTED_DATA);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Dynamic symbols

bool tov_elf_add_dynamic_symbol(tov_link_info *info, elf_link_hash_entry *h) {
  // Success does not promise an index: the symbol keeps -1 if a plugin file defines it, or if it
  // is hidden or internal and not undefined, in which case it is made local. A hidden symbol that
  // is still undefined does get an entry.
  elf_link_table *table = elf_table_of(info);
  if (!table) return true;
  if (h->dynsym_index != -1) return true;
  if ((h->root.type == TOV_LINK_SYM_DEFINED || h->root.type == TOV_LINK_SYM_WEAK_DEFINED) &&
      h->root.def_section && is_plugin_file(h->root.def_section->owner))
    return true;
  unsigned vis = h->visibility();
  if ((vis == STV_INTERNAL || vis == STV_HIDDEN) && h->root.type != TOV_LINK_SYM_UNDEFINED &&
      h->root.type != TOV_LINK_SYM_WEAK_UNDEFINED) {
    h->set_made_local();
    return true;
  }
  if (!table->dynamic_strings && !(table->dynamic_strings = _tov_elf_strtab_init())) return false;
  const char *name = h->root.root.string;
  const char *at = strchr(name, '@');
  uint64_t index;
  if (at) {
    // Only the part before the first at sign goes into the string table: for "foo@@V1" n is 3 and
    // the copy is "foo".
    size_t n = static_cast<size_t>(at - name);
    char *copy = static_cast<char *>(tov_malloc(n + 1));
    if (!copy) return false;
    memcpy(copy, name, n);
    copy[n] = 0;
    index = _tov_elf_strtab_add_string(table->dynamic_strings, copy, true);
    free(copy);
  } else {
    index = _tov_elf_strtab_add_string(table->dynamic_strings, name, false);
  }
  if (index == ELF_STRTAB_FAILED) return false;
  // Reached only after the string was added, so a failure leaves the index at -1. The number is
  // provisional, as _tov_elf_number_dynamic_symbols sets the final order.
  h->dynsym_index = static_cast<int64_t>(table->dynsym_count++);
  h->dynstr_offset = index;
  return true;
}

// Returns 1 when the symbol is listed, now or from an earlier call, 2 when its section is not part
// of the output and it is left out, and 0 on failure.
int tov_elf_add_local_dynamic_symbol(tov_link_info *info, tov *input, int64_t index) {
  elf_link_table *table = elf_table_of(info);
  if (!table) return 0;
  for (elf_local_dynamic_entry *e = table->local_dynamic_list; e; e = e->next)
    if (e->input == input && e->symbol_index == index) return 1;
  auto *e = static_cast<elf_local_dynamic_entry *>(
      tov_pool_zalloc(input, sizeof(elf_local_dynamic_entry)));
  if (!e) return 0;
  elf_file_data *data = elf_file_data_of(input);
  if (!tov_elf_get_elf_syms(input, &data->symbol_table_header, 1, static_cast<size_t>(index),
                            &e->symbol, nullptr, nullptr))
    return 0;
  int shndx = e->symbol.st_shndx;
  if (shndx != SHN_UNDEF && (shndx > 0)) {
    asection *s = tov_elf_index_to_section(input, static_cast<unsigned>(shndx));
    if (!s || !s->destination_section || s->destination_section == &tov_abs_section) return 2;
  }
  const char *name = tov_elf_section_string(input, data->symbol_table_header.sh_link,
                                            static_cast<unsigned>(e->symbol.st_name));
  if (!name) return 0;
  if (!table->dynamic_strings && !(table->dynamic_strings = _tov_elf_strtab_init())) return 0;
  uint64_t s = _tov_elf_strtab_add_string(table->dynamic_strings, name, false);
  if (s == ELF_STRTAB_FAILED) return 0;
  // Until here st_name was an offset into the input's string table, which the name lookup needed;
  // from now on it is an index into dynamic_strings.
  e->symbol.st_name = s;
  e->input = input;
  e->symbol_index = index;
  e->dynsym_index = -1;
  e->next = table->local_dynamic_list;
  table->local_dynamic_list = e;
  ++table->dynsym_count;
  // The symbol counts as local in .dynsym whatever its binding was, and only its type is kept: a
  // global function with st_info 0x12 becomes 0x02.
  e->symbol.st_info =
      static_cast<unsigned char>(elf_st_info(STB_LOCAL, elf_st_type(e->symbol.st_info)));
  return 1;
}

// -1 means that the symbol is not listed, and also that it is listed but
// _tov_elf_number_dynamic_symbols has not run yet.
int64_t _tov_elf_local_dynamic_symbol_index(tov_link_info *info, tov *input, int64_t index) {
  elf_link_table *table = elf_table_of(info);
  if (!table) return -1;
  for (elf_local_dynamic_entry *e = table->local_dynamic_list; e; e = e->next)
    if (e->input == input && e->symbol_index == index) return e->dynsym_index;
  return -1;
}

// True means that the section gets no symbol in .dynsym. A section without ELF info is judged as
// SHT_PROGBITS.
bool _tov_elf_omit_section_symbol(tov *, tov_link_info *info, asection *section) {
  const elf_section_info *si = elf_section_info_of(section);
  uint32_t type = si ? si->header.sh_type : SHT_PROGBITS;
  if (type != SHT_NULL && type != SHT_PROGBITS && type != SHT_NOBITS) return true;
  elf_link_table *table = elf_table_of(info);
  if (table && table->text_symbol_base_section)
    return section != table->text_symbol_base_section && section != table->data_symbol_base_section;
  if (!table || !table->dynamic_file) return false;
  // A section the dynamic-sections file made itself under the same name, placed in this
  // output section, stands for it: its symbol is omitted.
  for (asection *s = table->dynamic_file->sections; s; s = s->next)
    if ((s->flags & TOV_SF_MADE_BY_LINKER) && s->destination_section == section &&
        strcmp(s->name, section->name) == 0)
      return true;
  return false;
}

bool _tov_elf_omit_section_symbol_always(tov *, tov_link_info *, asection *) { return true; }

bool _tov_elf_keep_undefined_weak_dynamic(tov_link_info *info, elf_link_hash_entry *h) {
  // For output kind 1, a weak undefined symbol gets a .dynsym entry so that the run-time linker
  // can still resolve it. Other kinds are left unchanged.
  if (info->output_kind == 1 && h->root.type == TOV_LINK_SYM_WEAK_UNDEFINED &&
      h->dynsym_index == -1)
    return tov_elf_add_dynamic_symbol(info, h);
  return true;
}

// Gives h room in dynbss, so that the output holds its own copy of library data, and redefines h
// there. The symbol and the size of dynbss change only after both overflow checks have passed.
bool _tov_elf_place_copy_symbol(tov_link_info *info, elf_link_hash_entry *h, asection *dynbss) {
  asection *s = h->root.def_section;
  // The symbol's own alignment is not recorded, so it is derived: start from the section's
  // exponent and lower it until the value is a multiple. With exponent 5 and value 0x48, neither
  // 32 nor 16 divides the value but 8 does, so power ends at 3.
  unsigned power = s ? s->align_log2 : 0;
  while (power > 0 && (h->root.def_value & ((tov_vma{1} << power) - 1)) != 0) --power;
  if (power > 62) return false;
  if (power > dynbss->align_log2) dynbss->align_log2 = power;
  tov_vma mask = (tov_vma{1} << power) - 1;
  // A round that would wrap fails instead of placing the symbol at a bogus offset.
  if (dynbss->size > ~tov_vma{0} - mask) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  // Rounds up to the alignment: with size 28 and mask 7, (28 + 7) & ~7 gives 32; a 4-byte symbol
  // then brings the size to 36.
  tov_vma offset = (dynbss->size + mask) & ~mask;
  if (h->size > ~tov_vma{0} - offset) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  h->root.def_section = dynbss;
  h->root.def_value = offset;
  dynbss->size = offset + h->size;
  // The library may go on using its own protected instance while the executable uses the copy, so
  // the two can drift apart. This only warns; the copy is still made.
  if (h->protected_in_shared() && protected_data_stays_local(info) && info->callbacks &&
      info->callbacks->error_message)
    info->callbacks->error_message("%P: copy reloc against protected `%pT' is dangerous\n",
                                   h->root.root.string);
  return true;
}

// Tells whether another module's definition may take over at run time. A default-visibility
// function that the output defines and lists in .dynsym gives true in a shared output without
// symbolic binding, and false in an executable.
bool _tov_elf_symbol_is_preemptible(elf_link_hash_entry *h, tov_link_info *info,
                                    bool not_local_protected) {
  if (!h) return false;
  h = elf_link_real_entry(h);
  if (h->dynsym_index == -1 || h->made_local()) return false;
  unsigned vis = h->visibility();
  if (vis == STV_INTERNAL || vis == STV_HIDDEN) return false;
  bool binding_stays_local = is_executable(info) || binds_symbolically(info, h);
  if (vis == STV_PROTECTED) {
    if (!elf_link_table_is_elf(info)) return false;
    if (!not_local_protected || !is_function_type(info, h->elf_type())) binding_stays_local = true;
  }
  // This test must precede the binding result: a symbol that nothing in the output defines has to
  // come from elsewhere, even in an executable.
  if (!h->def_in_object() && !defined_from_common(h)) return true;
  return !binding_stays_local;
}

// Null stands for a symbol without a link entry and gives true. Next come the properties that
// settle the question at once; a symbol that no object defines gives false, unless it is an
// allocated common.
bool _tov_elf_symbol_resolves_locally(elf_link_hash_entry *h, tov_link_info *info,
                                      bool local_protected) {
  if (!h) return true;
  unsigned vis = h->visibility();
  if (vis == STV_HIDDEN || vis == STV_INTERNAL || h->made_local()) return true;
  if (!h->def_in_object()) return defined_from_common(h) ? true : false;
  if (h->dynsym_index == -1) return true;
  if (is_executable(info) || binds_symbolically(info, h)) return true;
  if (vis == STV_DEFAULT) return false;
  if (!elf_link_table_is_elf(info)) return true;
  if (info->indirect_access_mode > 0) return true;
  if (protected_data_stays_local(info) && !is_function_type(info, h->elf_type())) return true;
  // What is left are protected functions, and protected data that outside code may reach; for
  // these the caller's local_protected decides.
  return local_protected;
}

// A defined symbol counts only if its section has a place in the output. Kinds not listed, such as
// commons, give true.
bool _tov_elf_symbol_definition_kind(elf_link_hash_entry *h) {
  if (h->made_local()) return false;
  switch (h->root.type) {
    case TOV_LINK_SYM_UNDEFINED:
    case TOV_LINK_SYM_WEAK_UNDEFINED:
      return false;
    case TOV_LINK_SYM_DEFINED:
    case TOV_LINK_SYM_WEAK_DEFINED:
      return h->root.def_section && h->root.def_section->destination_section;
    default:
      return true;
  }
}

// ---------------------------------------------------------------------------------------
// Commons, symbol kinds and visibility

bool _tov_elf_is_common_symbol(const Elf_Internal_Sym *sym) { return sym->st_shndx == SHN_COMMON; }
uint32_t _tov_elf_common_symbols_index() { return static_cast<uint32_t>(SHN_COMMON); }
asection *_tov_elf_common_symbols_section() { return &tov_com_section; }

uint32_t _tov_elf_got_entry_size(tov *output, tov_link_info *, elf_link_hash_entry *, tov *,
                                 unsigned long) {
  // An entry holds one address: 64 / 8 = 8 bytes, or 32 / 8 = 4.
  return elf_backend_of(output)->layout->arch_bits / 8;
}

void _tov_elf_copy_symbol_type(tov *output, tov_link_hash_entry *dest, tov_link_hash_entry *src) {
  elf_link_hash_entry *d = elf_entry(dest);
  elf_link_hash_entry *s = elf_entry(src);
  d->set_elf_type(s->elf_type());
  d->set_target_specific_bits(s->target_specific_bits());
  elf_merge_symbol_visibility(output, d, s->elf_other(), nullptr, true, false);
}

void elf_merge_symbol_visibility(tov *file, elf_link_hash_entry *h, unsigned st_other,
                                 asection *section, bool is_definition, bool is_dynamic) {
  if (file && file->target && file->target->flavour == TOV_FLAVOUR_ELF) {
    const elf_backend_link_hooks *hooks = elf_backend_of(file)->link;
    if (hooks && hooks->merge_symbol_attribute)
      hooks->merge_symbol_attribute(h, st_other, is_definition, is_dynamic);
  }
  unsigned v = elf_st_visibility(st_other);
  if (!is_dynamic) {
    unsigned old = h->visibility();
    // Subtracting 1 makes default (0) wrap to the largest unsigned value, so the order from the
    // strictest is internal, hidden, protected, default, and only a stricter one wins. Protected
    // over default: 2 < 4294967295, so it is set. Protected over hidden: 2 < 1 fails, so hidden
    // stays.
    if (v - 1 < old - 1) h->set_visibility(v);
  } else if (is_definition && v != STV_DEFAULT && section && !(section->flags & TOV_SF_READ_ONLY)) {
    // A shared library's visibility does not restrict the symbol here. What is kept is that its
    // definition in a writable section is not default, which _tov_elf_place_copy_symbol reads for
    // its warning.
    h->set_protected_in_shared();
  }
}

// ---------------------------------------------------------------------------------------
// Linker-script assignments and the flags of a symbol before dynamic sizing

bool tov_elf_note_script_assignment(tov *, tov_link_info *info, const char *name, bool provide,
                                    bool hidden) {
  if (!elf_link_table_is_elf(info)) return true;
  elf_link_hash_entry *h =
      elf_entry(tov_link_hash_lookup(info->link_table, name, !provide, true, false));
  // With provide set the lookup does not create an entry, so a missing one means that nothing
  // mentions the symbol, and that is success. Without provide, null is a failed creation.
  if (!h) return provide;
  if (h->root.type == TOV_LINK_SYM_WARNING_WRAPPER) h = elf_entry(h->root.target);
  if (h->version_state() == ELF_VERSION_UNSEEN) {
    // The last at sign decides: "foo" has no version, "foo@V1" a hidden one and "foo@@V1" the
    // default one. A name that begins with its only at sign counts as default too.
    const char *at = strrchr(name, '@');
    h->set_version_state(!at                           ? ELF_VERSION_NONE
                         : at != name && at[-1] != '@' ? ELF_VERSION_HIDDEN
                                                       : ELF_VERSION_DEFAULT);
  }
  if (h->foreign_origin()) {
    if (!h->made_dynamic() && info->output_kind != 2 && info->export_dynamic_data &&
        (h->elf_type() == STT_OBJECT || h->elf_type() == STT_COMMON)) {
      h->set_made_dynamic();
      h->root.link_flags |= TOV_LINK_REF_DYNAMIC;
    }
    h->set_foreign_origin(false);
  }
  switch (h->root.type) {
    case TOV_LINK_SYM_DEFINED:
    case TOV_LINK_SYM_WEAK_DEFINED:
    case TOV_LINK_SYM_COMMON:
    case TOV_LINK_SYM_UNSEEN:
      break;
    case TOV_LINK_SYM_UNDEFINED:
    case TOV_LINK_SYM_WEAK_UNDEFINED: {
      // The tail of the undefined list has no next entry, so it has to be recognised by
      // comparison. Pruning follows the change of type, because only then does the entry no longer
      // count as undefined.
      bool listed = h->root.next_undef || info->link_table->undefined_list_tail == &h->root;
      h->root.type = TOV_LINK_SYM_UNSEEN;
      if (listed) tov_link_prune_undefs(info->link_table);
      break;
    }
    case TOV_LINK_SYM_ALIAS: {
      elf_link_hash_entry *v = elf_link_real_entry(h);
      // The script defines the name itself, so the alias is turned round: v now points to h, h
      // becomes a plain undefined entry that the assignment can define, and elflink_transfer is
      // called with h as the receiver.
      v->root.type = TOV_LINK_SYM_ALIAS;
      v->root.target = &h->root;
      h->root.type = TOV_LINK_SYM_UNDEFINED;
      h->root.undef_owner = nullptr;
      elflink_transfer(info, h, v);
      break;
    }
    default:
      elflink_soft_assert(736);
      return false;
  }
  // A provided value must win over a definition that only a shared library has; as undefined, the
  // symbol is open for the script's value.
  if (provide && h->def_in_shared() && !h->def_in_object()) h->root.type = TOV_LINK_SYM_UNDEFINED;
  if (h->def_in_shared() && !h->def_in_object()) h->version_info = nullptr;
  h->set_gc_kept();
  h->set_def_in_object();
  if (hidden) {
    if (h->visibility() != STV_INTERNAL) h->set_visibility(STV_HIDDEN);
    elflink_hide(info, h, true);
  }
  if (info->output_kind != 2 && h->dynsym_index != -1 &&
      (h->visibility() == STV_INTERNAL || h->visibility() == STV_HIDDEN))
    h->set_made_local();
  if ((h->def_in_shared() || h->ref_from_shared() || info->output_kind == 3) && !h->made_local() &&
      h->dynsym_index == -1) {
    if (!tov_elf_add_dynamic_symbol(info, h)) return false;
    // A weak alias and its strong definition name the same data, so both must be dynamic. The walk
    // follows the alias ring to the member without the weak mark and stops if it returns to h.
    if (h->weak_alias_member()) {
      elf_link_hash_entry *d = h->alias_or_hash.alias;
      while (d && d != h && d->weak_alias_member()) d = d->alias_or_hash.alias;
      if (d && d->dynsym_index == -1 && !tov_elf_add_dynamic_symbol(info, d)) return false;
    }
  }
  return true;
}

// Settles the definition and reference flags of one entry, then hides it where binding from
// outside is not wanted. state->failed is set on each false return, so the caller can tell that
// the walk ended in an error.
bool elf_finish_symbol_flags(elf_link_hash_entry *h, elflink_flags_state *state) {
  tov_link_info *info = state->info;
  if (h->foreign_origin()) {
    elf_link_hash_entry *r = elf_link_real_entry(h);
    bool defined =
        r->root.type == TOV_LINK_SYM_DEFINED || r->root.type == TOV_LINK_SYM_WEAK_DEFINED;
    tov *owner = defined && r->root.def_section ? r->root.def_section->owner : nullptr;
    // A symbol met in a non-ELF file has to have its flags inferred. If it is undefined, or an ELF
    // file defines it, the foreign file only refers to it; otherwise the definition is taken as an
    // object's own.
    if (!defined || (owner && owner->target->flavour == TOV_FLAVOUR_ELF)) {
      h->set_ref_from_object();
      h->set_strong_ref_from_object();
    } else {
      h->set_def_in_object();
    }
    if ((h->def_in_shared() || h->ref_from_shared()) && h->dynsym_index == -1 &&
        !tov_elf_add_dynamic_symbol(info, h)) {
      state->failed = true;
      return false;
    }
  } else if ((h->root.type == TOV_LINK_SYM_DEFINED || h->root.type == TOV_LINK_SYM_WEAK_DEFINED) &&
             !h->def_in_object()) {
    tov *owner = h->root.def_section ? h->root.def_section->owner : nullptr;
    if ((owner && owner->target->flavour != TOV_FLAVOUR_ELF) ||
        (!owner && h->root.def_section == &tov_abs_section && !h->def_in_shared()))
      h->set_def_in_object();
  }
  elf_link_table *table = elf_table_of(info);
  // The back end sees the symbol after these corrections and before the hiding decisions below,
  // which read flags that it may have changed.
  if (table && table->dynamic_file) {
    const elf_backend_link_hooks *hooks = elf_backend_of(table->dynamic_file)->link;
    if (hooks && hooks->fixup_symbol && !hooks->fixup_symbol(info, h)) {
      state->failed = true;
      return false;
    }
  }
  // An allocated common looks like this: defined and referenced by an object, yet recorded as
  // defined by neither side. It counts as an object's definition unless its owner is a shared
  // library or a plugin file.
  if (h->root.type == TOV_LINK_SYM_DEFINED && h->ref_from_object() && !h->def_in_object() &&
      !h->def_in_shared()) {
    tov *owner = h->root.def_section ? h->root.def_section->owner : nullptr;
    if (!owner || !(owner->flags & (TOV_FILE_DYNAMIC | TOV_FILE_PLUGIN_PLACEHOLDER)))
      h->set_def_in_object();
  }
  bool undefined =
      h->root.type == TOV_LINK_SYM_UNDEFINED || h->root.type == TOV_LINK_SYM_WEAK_UNDEFINED;
  if ((h->root.type == TOV_LINK_SYM_UNDEFINED && h->index == -3) ||
      (h->root.type == TOV_LINK_SYM_WEAK_UNDEFINED && h->visibility() != STV_DEFAULT) ||
      (info->output_kind <= 1 && h->def_in_object() && h->version_state() == ELF_VERSION_HIDDEN &&
       !h->made_dynamic() && !h->ref_from_shared() && !info->export_all_dynamic)) {
    elflink_hide(info, h, true);
  } else if (h->needs_plt_entry() && (info->output_kind & 1) && table && h->def_in_object() &&
             (info->symbolic_binding || h->visibility() != STV_DEFAULT)) {
    // The reference binds inside the output, so it can do without a PLT entry. Only hidden and
    // internal symbols are also forced local; a protected or symbolically bound one is not.
    elflink_hide(info, h, h->visibility() == STV_INTERNAL || h->visibility() == STV_HIDDEN);
  }
  (void)undefined;
  if (h->weak_alias_member()) {
    elf_link_hash_entry *def = h->alias_or_hash.alias;
    while (def && def != h && def->weak_alias_member()) def = def->alias_or_hash.alias;
    if (def && def != h) {
      // If the strong definition comes from an object, the library's aliases no longer share its
      // storage, and the weak marks around the ring are cleared. Otherwise what is known of h is
      // passed on to def, so that both are treated alike.
      if (def->def_in_object() || def->root.type != TOV_LINK_SYM_DEFINED) {
        for (elf_link_hash_entry *m = def->alias_or_hash.alias; m && m != def;
             m = m->alias_or_hash.alias)
          m->set_weak_alias_member(false);
      } else {
        elf_link_hash_entry *r = elf_link_real_entry(h);
        if (r->root.type != TOV_LINK_SYM_DEFINED && r->root.type != TOV_LINK_SYM_WEAK_DEFINED)
          elflink_soft_assert(3190);
        if (!def->def_in_shared()) elflink_soft_assert(3191);
        elflink_transfer(info, def, h);
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Version scripts

bool _tov_elf_find_symbol_version(tov_link_info *info, elf_link_hash_entry *h, const char *version,
                                  tov_version_tree **found, bool *hide) {
  *found = nullptr;
  // False is returned only when memory runs out. An unknown version leaves *found null and still
  // returns true, so the caller has to test *found.
  auto *first = const_cast<tov_version_tree *>(info->version_script);
  for (tov_version_tree *t = first; t; t = t->next) {
    if (!t->name || strcmp(t->name, version) != 0) continue;
    // The bare name: up to the at sign (a second at sign before it dropped).
    const char *name = h->root.root.string;
    const char *at = strchr(name, '@');
    size_t n = at ? static_cast<size_t>(at - name) : strlen(name);
    char *bare = static_cast<char *>(tov_malloc(n + 1));
    if (!bare) return false;
    memcpy(bare, name, n);
    bare[n] = 0;
    h->version_info = t;
    t->used = true;
    tov_version_pattern *hit = nullptr;
    // Global patterns are tried first and beat local ones. A local match asks for hiding only if
    // the symbol has a .dynsym index and the link does not export everything.
    if (t->globals && t->match) hit = t->match(t->globals, nullptr, bare);
    if (!hit && t->locals && t->match && t->match(t->locals, nullptr, bare) &&
        h->dynsym_index != -1 && !info->export_all_dynamic)
      *hide = true;
    free(bare);
    *found = t;
    return true;
  }
  return true;
}

bool _tov_elf_apply_version_script_hiding(tov_link_info *info, elf_link_hash_entry *h) {
  // True means that nothing more is to be done for the symbol: either the output does not define
  // it or the script has hidden it here.
  bool from_common =
      h->root.type == TOV_LINK_SYM_DEFINED && !h->def_in_object() && !h->def_in_shared();
  if (!h->def_in_object() && !from_common) return true;
  const char *at = strchr(h->root.root.string, '@');
  if (at && !h->version_info) {
    // Skips one or two at signs: "foo@V1" and "foo@@V1" both give "V1".
    const char *version = at[1] == '@' ? at + 2 : at + 1;
    if (*version) {
      tov_version_tree *t = nullptr;
      bool hide = false;
      if (!_tov_elf_find_symbol_version(info, h, version, &t, &hide)) return false;
      if (t && hide) {
        elflink_hide(info, h, true);
        return true;
      }
    }
  }
  // Reached without a version when the name carries none or names one that the script lacks; the
  // patterns of the whole script then decide.
  if (!h->version_info && info->version_script) {
    bool hide = false;
    tov_version_tree *t = tov_version_for_symbol(
        const_cast<tov_version_tree *>(info->version_script), h->root.root.string, &hide);
    if (t) {
      h->version_info = t;
      if (hide) {
        elflink_hide(info, h, true);
        return true;
      }
    }
  }
  return false;
}
