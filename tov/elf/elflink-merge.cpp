// How a new global symbol of an input relates to what the link table holds for its name:
// regular objects beat shared libraries, strong beats weak, the most constraining
// visibility wins, TLS and non-TLS must not meet; and the indirect names that lead to a
// definition carrying a default version.

#include <cstring>

#include "tov/elf/elflink.h"
#include "tov/tov.h"

namespace {

bool is_plugin(const tov *f) { return f && (f->flags & TOV_FILE_PLUGIN_PLACEHOLDER); }
bool is_dynamic(const tov *f) { return f && (f->flags & TOV_FILE_DYNAMIC); }

bool function_type(const tov *file, unsigned type) {
  if (type == STT_NOTYPE) return false;
  const elf_backend_data *b = file && file->target && file->target->flavour == TOV_FLAVOUR_ELF
                                  ? elf_backend_of(file)
                                  : nullptr;
  if (b && b->is_function_type) return b->is_function_type(type);
  return type == STT_FUNC || type == STT_GNU_IFUNC;
}

// Whether the entry is on the undefined list: it has a successor or is the tail.
bool on_undefined_list(const tov_link_info *info, const elf_link_hash_entry *h) {
  return h->root.next_undef || info->link_table->undefined_list_tail == &h->root;
}

void make_undefined_or_unseen(tov_link_info *info, elf_link_hash_entry *h, tov *input) {
  if (on_undefined_list(info, h)) {
    h->root.type = TOV_LINK_SYM_UNDEFINED;
    h->root.undef_owner = input;
  } else {
    h->root.type = TOV_LINK_SYM_UNSEEN;
    h->root.undef_owner = nullptr;
  }
}

const char *version_text(const char *name) {
  const char *at = strrchr(name, '@');
  if (!at || !at[1]) return nullptr;
  return at + 1;
}

bool same_text(const char *a, const char *b) {
  if (!a || !b) return !a && !b;
  return strcmp(a, b) == 0;
}

}  // namespace

bool elf_merge_new_definition(tov *input, tov_link_info *info, const char *name,
                              Elf_Internal_Sym *sym, asection **psec, tov_vma *pvalue,
                              elf_link_hash_entry **entry, tov **old_file_out, bool *old_weak_out,
                              uint32_t *old_alignment, bool *skip, tov **override,
                              bool *type_change_ok, bool *size_change_ok, bool *matched) {
  *skip = false;
  *override = nullptr;
  asection *sec = *psec;
  tov_link_hash_entry *found =
      sec == &tov_und_section
          ? tov_link_hash_lookup_honouring_wrap(input, info, name, true, false, false)
          : tov_link_hash_lookup(info->link_table, name, true, false, false);
  if (!found) return false;
  elf_link_hash_entry *h = elf_entry(found);
  *entry = h;

  // The version state of the name.
  const char *new_version = nullptr;
  if (h->version_state() != ELF_VERSION_NONE) {
    const char *at = strrchr(name, '@');
    if (!at) {
      h->set_version_state(ELF_VERSION_NONE);
    } else {
      // Only "@@" makes a default version; a name that starts with its last at sign
      // ("@", "@V") has a hidden one.
      if (h->version_state() == ELF_VERSION_UNSEEN)
        h->set_version_state(at != name && at[-1] == '@' ? ELF_VERSION_DEFAULT
                                                         : ELF_VERSION_HIDDEN);
      new_version = at[1] ? at + 1 : nullptr;
    }
  }

  elf_link_hash_entry *e = elf_link_real_entry(h);
  if (!*matched) {
    if (h == e || e->root.type == TOV_LINK_SYM_UNSEEN) {
      *matched = true;
    } else if (e->version_state() != ELF_VERSION_HIDDEN &&
               h->version_state() != ELF_VERSION_HIDDEN) {
      *matched = true;
    } else {
      const char *old_version =
          e->version_state() >= ELF_VERSION_DEFAULT ? version_text(e->root.root.string) : nullptr;
      *matched = same_text(old_version, new_version);
    }
  }

  tov *old_file = nullptr;
  asection *old_section = nullptr;
  switch (e->root.type) {
    case TOV_LINK_SYM_UNDEFINED:
    case TOV_LINK_SYM_WEAK_UNDEFINED:
      old_file = e->root.undef_owner;
      break;
    case TOV_LINK_SYM_DEFINED:
    case TOV_LINK_SYM_WEAK_DEFINED:
      old_section = e->root.def_section;
      old_file = old_section ? old_section->owner : nullptr;
      break;
    case TOV_LINK_SYM_COMMON:
      old_section = e->root.common ? e->root.common->section : nullptr;
      old_file = old_section ? old_section->owner : nullptr;
      if (old_alignment && e->root.common) *old_alignment = e->root.common->align_log2;
      break;
    default:
      break;
  }
  if (old_file_out && !*old_file_out) *old_file_out = old_file;
  bool old_weak =
      e->root.type == TOV_LINK_SYM_WEAK_UNDEFINED || e->root.type == TOV_LINK_SYM_WEAK_DEFINED;
  if (old_weak_out) *old_weak_out = old_weak;

  unsigned new_type = elf_st_type(sym->st_info);
  // Making dynamic.
  if (!e->made_dynamic() && info->output_kind != 2 && info->export_dynamic_data &&
      (e->elf_type() == STT_OBJECT || e->elf_type() == STT_COMMON || new_type == STT_OBJECT ||
       new_type == STT_COMMON)) {
    e->set_made_dynamic();
    e->root.link_flags |= TOV_LINK_REF_DYNAMIC;
  }

  bool new_dyn = is_dynamic(input);
  if (new_dyn) {
    if (sec == &tov_und_section && elf_st_bind(sym->st_info) != STB_WEAK) {
      e->set_strong_ref_from_shared();
      h->set_strong_ref_from_shared();
    }
    if (sec != &tov_und_section) {
      h->set_has_shared_def();
      if (*matched) e->set_has_shared_def();
    }
  }

  if (e->root.type == TOV_LINK_SYM_UNSEEN) {
    e->set_foreign_origin(false);
    return true;
  }

  bool new_weak = elf_st_bind(sym->st_info) == STB_WEAK;
  if (input == old_file && (new_weak || old_weak) && (!new_dyn || !e->def_in_object())) return true;

  bool old_dyn = false;
  if (old_file)
    old_dyn = is_dynamic(old_file);
  else if (old_section && old_section->symbol)
    old_dyn = (old_section->symbol->flags & TOV_SYM_DYNAMIC) != 0;

  if (!info->loading_needed_libraries && old_file && is_plugin(old_file) != is_plugin(input)) {
    if (new_dyn != old_dyn) {
      e->root.link_flags |= TOV_LINK_REF_DYNAMIC;
      h->root.link_flags |= TOV_LINK_REF_DYNAMIC;
    } else if (is_plugin(old_file) && h->root.type == TOV_LINK_SYM_ALIAS) {
      h->root.type = TOV_LINK_SYM_UNDEFINED;
      h->root.undef_owner = old_file;
    }
  }

  bool new_def = sec != &tov_und_section && !(sec->flags & TOV_SF_COMMON_SYMBOLS);
  bool old_def = e->root.type != TOV_LINK_SYM_UNDEFINED &&
                 e->root.type != TOV_LINK_SYM_WEAK_UNDEFINED && e->root.type != TOV_LINK_SYM_COMMON;
  bool new_func = function_type(input, new_type);
  bool old_func = function_type(input, e->elf_type());
  unsigned old_type = e->elf_type();

  // Type clash between a function and data of the same name.
  bool e_defined_or_common = e->root.type == TOV_LINK_SYM_DEFINED ||
                             e->root.type == TOV_LINK_SYM_WEAK_DEFINED ||
                             e->root.type == TOV_LINK_SYM_COMMON;
  if (!(new_func && old_func) && new_type != STT_NOTYPE && old_type != STT_NOTYPE &&
      new_type != old_type && (new_def || (sec->flags & TOV_SF_COMMON_SYMBOLS)) &&
      e_defined_or_common) {
    if (new_dyn && !old_dyn) {
      *skip = true;
      return true;
    }
    if (h != e && !new_dyn && old_dyn) {
      elflink_hide(info, h, true);
      h->set_made_local(false);
      h->set_ref_from_shared(false);
      h->set_def_in_shared(false);
      h->set_has_shared_def(false);
      make_undefined_or_unseen(info, h, input);
      return true;
    }
  }

  // TLS against non-TLS.
  if (old_file && !is_plugin(old_file) && !is_plugin(input) && new_type != old_type &&
      (new_type == STT_TLS || old_type == STT_TLS)) {
    bool t_old = old_type == STT_TLS;
    tov *tf = t_old ? old_file : input, *nf = t_old ? input : old_file;
    asection *ts = t_old ? old_section : sec, *ns = t_old ? sec : old_section;
    bool tdef = t_old ? old_def : new_def, ndef = t_old ? new_def : old_def;
    const char *n = e->root.root.string;
    if (tdef && ndef)
      _tov_report_message(
          "%s: TLS definition in %pB section %pA mismatches non-TLS definition in %pB section %pA",
          n, tf, ts, nf, ns);
    else if (!tdef && !ndef)
      _tov_report_message("%s: TLS reference in %pB mismatches non-TLS reference in %pB", n, tf,
                          nf);
    else if (tdef)
      _tov_report_message(
          "%s: TLS definition in %pB section %pA mismatches non-TLS reference in %pB", n, tf, ts,
          nf);
    else
      _tov_report_message(
          "%s: TLS reference in %pB mismatches non-TLS definition in %pB section %pA", n, tf, nf,
          ns);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }

  // Visibility against shared libraries.
  unsigned new_vis = elf_st_visibility(sym->st_other);
  if (new_dyn && sec != &tov_und_section && e->visibility() != STV_DEFAULT) {
    *skip = true;
    e->set_ref_from_shared();
    h->set_ref_from_shared();
    if (e->visibility() == STV_PROTECTED) return tov_elf_add_dynamic_symbol(info, e);
    return true;
  }
  if (!new_dyn && new_vis != STV_DEFAULT && e->def_in_shared()) {
    auto reset = [&](elf_link_hash_entry *x) {
      if (new_vis != STV_PROTECTED) {
        elflink_hide(info, x, true);
        x->set_made_local(false);
        x->set_ref_from_shared(false);
      } else {
        x->set_ref_from_shared();
      }
      x->set_def_in_shared(false);
      x->size = 0;
      x->set_elf_type(STT_NOTYPE);
    };
    elf_link_hash_entry *treated = e;
    if (h->root.type == TOV_LINK_SYM_ALIAS) {
      if (e->ref_from_object()) {
        h->root.type = e->root.type;
        h->root.def_section = e->root.def_section;
        h->root.def_value = e->root.def_value;
        e->root.type = TOV_LINK_SYM_ALIAS;
        e->root.target = &h->root;
        elflink_transfer(info, h, e);
        reset(e);
      }
      treated = h;
    }
    make_undefined_or_unseen(info, treated, input);
    reset(treated);
    return true;
  }

  // Regular definitions over shared ones count as strong; old ones over shared new ones.
  if (!new_dyn && new_def && (old_dyn || (e->root.link_flags & TOV_LINK_LINKER_DEFINED)))
    new_weak = false;
  if (new_dyn && old_def) old_weak = false;

  *type_change_ok = (new_func && old_func) || new_weak || old_weak ||
                    (new_def && e->root.type == TOV_LINK_SYM_UNDEFINED);
  *size_change_ok = *type_change_ok || e->root.type == TOV_LINK_SYM_UNDEFINED;

  const elf_backend_link_hooks *hooks = elf_backend_of(input)->link;
  if (hooks && hooks->merge_symbol_override) {
    if (!hooks->merge_symbol_override(e, sym, psec, new_def, old_def, old_file, old_section))
      return false;
    sec = *psec;
  }

  bool matched_on_entry = *matched;  // (the caller's value; computed above when false)
  (void)matched_on_entry;
  // Multiple definitions.
  if (old_def && !old_dyn && !old_weak && new_def && !new_dyn && !new_weak && e->def_in_object() &&
      !(is_plugin(old_file) && !is_plugin(input))) {
    if (info->callbacks && info->callbacks->duplicate_definition)
      info->callbacks->duplicate_definition(info, &e->root, input, sec, *pvalue);
    *skip = true;
    return true;
  }

  bool new_dyn_common = new_dyn && new_def && !new_weak && (sec->flags & TOV_SF_OCCUPIES_MEMORY) &&
                        !(sec->flags & TOV_SF_LOADED) && sym->st_size > 0 && !new_func;
  bool old_dyn_common = old_dyn && old_def && e->root.type == TOV_LINK_SYM_DEFINED &&
                        e->def_in_shared() && old_section &&
                        (old_section->flags & TOV_SF_OCCUPIES_MEMORY) &&
                        !(old_section->flags & TOV_SF_LOADED) && e->size > 0 && !old_func;

  if (old_dyn_common && new_dyn_common && sym->st_size != e->size) {
    if (info->callbacks && info->callbacks->common_symbol_conflict)
      info->callbacks->common_symbol_conflict(info, &e->root, input, TOV_LINK_SYM_COMMON,
                                              sym->st_size);
    if (sym->st_size > e->size) e->size = sym->st_size;
    *size_change_ok = true;
  }

  if (new_dyn && new_def &&
      (old_def || (e->root.type == TOV_LINK_SYM_COMMON && (new_weak || new_func)))) {
    *override = input;
    *psec = &tov_und_section;
    *size_change_ok = true;
    if (e->root.type == TOV_LINK_SYM_COMMON) *type_change_ok = true;
    return true;
  }

  if (new_dyn_common && e->root.type == TOV_LINK_SYM_COMMON) {
    *override = old_file;
    *pvalue = sym->st_size;
    *psec = _tov_elf_common_symbols_section();
    sec = *psec;
    *size_change_ok = true;
    new_def = false;
  }

  if (new_def && old_def && new_weak) {
    if (!(is_plugin(old_file) && !is_plugin(input))) {
      *skip = true;
      new_def = false;
    }
    elf_merge_symbol_visibility(input, e, sym->st_other, sec, true, new_dyn);
    if (e->dynsym_index != -1 && (e->visibility() == STV_INTERNAL || e->visibility() == STV_HIDDEN))
      elflink_hide(info, e, true);
  }

  if (new_dyn) return true;

  bool flip = false;
  bool common_new = (sec->flags & TOV_SF_COMMON_SYMBOLS) != 0;
  if ((new_def || (common_new && (old_weak || old_func))) && old_def && old_dyn &&
      e->def_in_shared()) {
    tov *lib = old_file;
    e->root.type = TOV_LINK_SYM_UNDEFINED;
    e->root.undef_owner = lib;
    *size_change_ok = true;
    if (common_new) {
      *type_change_ok = true;
      if (old_func) {
        e->set_def_in_shared(false);
        e->set_elf_type(STT_NOTYPE);
      }
    }
    if (h->root.type == TOV_LINK_SYM_ALIAS)
      flip = true;
    else
      e->version_info = nullptr;
    old_dyn_common = false;
  }

  if (common_new && old_dyn_common) {
    if (info->callbacks && info->callbacks->common_symbol_conflict)
      info->callbacks->common_symbol_conflict(info, &e->root, input, TOV_LINK_SYM_COMMON,
                                              sym->st_size);
    if (e->size > *pvalue) *pvalue = e->size;
    if (old_alignment)
      *old_alignment = old_section->align_log2;
    else
      elflink_soft_assert(1853);
    e->root.type = TOV_LINK_SYM_UNDEFINED;
    e->root.undef_owner = old_file;
    *size_change_ok = *type_change_ok = true;
    if (h->root.type == TOV_LINK_SYM_ALIAS)
      flip = true;
    else
      e->version_info = nullptr;
  }

  if (flip) {
    h->root.type = e->root.type;
    h->root.undef_owner = e->root.undef_owner;
    e->root.type = TOV_LINK_SYM_ALIAS;
    e->root.target = &h->root;
    elflink_transfer(info, h, e);
    if (e->def_in_shared()) {
      e->set_def_in_shared(false);
      h->set_ref_from_shared();
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Default versions

namespace {

bool defined_by_regular(const elf_link_hash_entry *h) {
  return h->def_in_object() ||
         (h->root.type == TOV_LINK_SYM_DEFINED && !h->def_in_object() && !h->def_in_shared());
}

void after_indirect(tov *input, tov_link_info *info, elf_link_hash_entry *into,
                    elf_link_hash_entry *result, bool *dynsym, bool regular_check_def_shared) {
  elflink_transfer(info, into, result);
  if (result->strong_ref_from_shared()) into->set_strong_ref_from_shared();
  if (into->has_shared_def()) result->set_has_shared_def();
  elf_merge_symbol_visibility(input, into, result->elf_other(), nullptr, true, false);
  if (*dynsym) return;
  if (!is_dynamic(input)) {
    if (info->output_kind > 1 || (regular_check_def_shared && result->def_in_shared()) ||
        result->ref_from_shared())
      *dynsym = true;
  } else if (result->ref_from_object()) {
    *dynsym = true;
  }
}

bool enter_indirect(tov *input, tov_link_info *info, const char *short_name, const char *target,
                    elf_link_hash_entry **out) {
  // The entry the merge found is entered again without a second lookup.
  tov_link_hash_entry *bh = *out ? &(*out)->root : nullptr;
  const elf_backend_data *b = elf_backend_of(input);
  if (!_tov_generic_link_add_one_symbol(info, input, short_name, TOV_SYM_INDIRECT, &tov_ind_section,
                                        0, target, false,
                                        elf_backend_flag(b, ELF_BACKEND_LINK_COLLECT), &bh))
    return false;
  *out = elf_entry(bh);
  return true;
}

}  // namespace

bool elf_link_add_default_version(tov *input, tov_link_info *info, elf_link_hash_entry *h,
                                  const char *name, Elf_Internal_Sym *sym, asection *sec,
                                  tov_vma value, tov **old_file, bool *dynsym) {
  if (h->version_state() == ELF_VERSION_NONE || h->version_state() == ELF_VERSION_HIDDEN)
    return true;
  const char *at = strchr(name, '@');
  if (h->version_state() == ELF_VERSION_UNSEEN) {
    if (!at) {
      h->set_version_state(ELF_VERSION_NONE);
      return true;
    }
    if (at[1] != '@') {
      h->set_version_state(ELF_VERSION_HIDDEN);
      return true;
    }
    h->set_version_state(ELF_VERSION_DEFAULT);
  } else if (!at) {
    return true;
  }
  tov_hash_table *pool = &info->link_table->root;
  size_t head = static_cast<size_t>(at - name);
  auto *short_name = static_cast<char *>(tov_hash_allocate(pool, static_cast<unsigned>(head + 1)));
  if (!short_name) return false;
  memcpy(short_name, name, head);
  short_name[head] = 0;

  elf_link_hash_entry *hi = nullptr;
  bool skip = false, type_ok = false, size_ok = false, matched = true;
  tov *override = nullptr;
  asection *s = sec;
  tov_vma v = value;
  if (!elf_merge_new_definition(input, info, short_name, sym, &s, &v, &hi, old_file, nullptr,
                                nullptr, &skip, &override, &type_ok, &size_ok, &matched))
    return false;
  const elf_backend_data *b = elf_backend_of(input);
  if (!skip) {
    bool short_step = true;
    if (defined_by_regular(hi)) {
      // The short name's own version-script node decides: hidden by it, or of another
      // version than the new name's, the short name stays as it is.
      if (!hi->version_info && info->version_script) {
        bool hide = false;
        tov_version_tree *t = tov_version_for_symbol(
            const_cast<tov_version_tree *>(info->version_script), hi->root.root.string, &hide);
        if (t) {
          hi->version_info = t;
          if (hide) {
            elflink_hide(info, hi, true);
            short_step = false;
          }
        }
      }
      if (short_step && hi->version_info) {
        const auto *node = static_cast<const tov_version_tree *>(hi->version_info);
        const char *version = at[1] == '@' ? at + 2 : at + 1;
        if (!node->name || strcmp(node->name, version) != 0) short_step = false;
      }
    }
    if (short_step) {
      if (!override) {
        if (info->output_kind != 2) {
          if ((hi->root.type == TOV_LINK_SYM_DEFINED ||
               hi->root.type == TOV_LINK_SYM_WEAK_DEFINED) &&
              hi->root.def_section && is_plugin(hi->root.def_section->owner)) {
            tov *owner = hi->root.def_section->owner;
            hi->root.type = TOV_LINK_SYM_UNDEFINED;
            hi->root.undef_owner = owner;
          }
          tov_link_hash_entry *bh = &hi->root;
          if (!_tov_generic_link_add_one_symbol(info, input, short_name, TOV_SYM_INDIRECT,
                                                &tov_ind_section, 0, name, false,
                                                elf_backend_flag(b, ELF_BACKEND_LINK_COLLECT), &bh))
            return false;
          hi = elf_entry(bh);
        }
      } else {
        elf_link_hash_entry *real = elf_link_real_entry(h);
        hi->root.type = TOV_LINK_SYM_ALIAS;
        hi->root.target = &real->root;
        if (hi->def_in_shared()) {
          hi->set_def_in_shared(false);
          real->set_ref_from_shared();
          if (real->ref_from_object() || real->def_in_object())
            if (!tov_elf_add_dynamic_symbol(info, real)) return false;
        }
      }
      elf_link_hash_entry *result = hi;
      if (result->root.type == TOV_LINK_SYM_WARNING_WRAPPER)
        result = elf_entry(result->root.target);
      if (result->root.type == TOV_LINK_SYM_ALIAS) {
        elf_link_hash_entry *t = elf_link_real_entry(result);
        after_indirect(input, info, t, result, dynsym, true);
      }
    }
  }

  // The name with a single at sign.
  size_t len = strlen(name);
  auto *single = static_cast<char *>(tov_hash_allocate(pool, static_cast<unsigned>(len)));
  if (!single) return false;
  memcpy(single, name, head + 1);
  memcpy(single + head + 1, at + 2, len - head - 2 + 1);
  skip = type_ok = size_ok = false;
  matched = true;
  override = nullptr;
  s = sec;
  v = value;
  elf_link_hash_entry *hn = nullptr;
  if (!elf_merge_new_definition(input, info, single, sym, &s, &v, &hn, old_file, nullptr, nullptr,
                                &skip, &override, &type_ok, &size_ok, &matched))
    return false;
  if (skip) {
    if (!is_dynamic(input) && h->root.type == TOV_LINK_SYM_WEAK_DEFINED &&
        hn->root.type == TOV_LINK_SYM_DEFINED) {
      h->root.type = TOV_LINK_SYM_DEFINED;
      h->root.def_section = hn->root.def_section;
      h->root.def_value = hn->root.def_value;
      hn->root.type = TOV_LINK_SYM_ALIAS;
      hn->root.target = &h->root;
    } else {
      return true;
    }
  } else if (override) {
    if (hn->root.type != TOV_LINK_SYM_DEFINED && hn->root.type != TOV_LINK_SYM_WEAK_DEFINED)
      _tov_report_message("%pB: unexpected redefinition of indirect versioned symbol `%s'", input,
                          single);
    return true;
  } else {
    if (!enter_indirect(input, info, single, name, &hn)) return false;
  }
  if (hn->root.type == TOV_LINK_SYM_ALIAS) after_indirect(input, info, h, hn, dynsym, false);
  return true;
}
