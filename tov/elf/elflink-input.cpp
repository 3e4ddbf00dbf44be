// Linking one ELF input file into the output during the final link: its local symbols
// go to ".symtab", then section by section its contents are read, relocations against
// discarded sections are checked, complex-relocation symbols evaluated, the back end
// applies the relocations, the relocations the output keeps are rewritten against output
// symbols, and the bytes are written by the section's kind.

#include <cstdlib>
#include <cstring>

#include "tov/elf/elf-secserv.h"
#include "tov/elf/elf-write.h"
#include "tov/elf/elflink-eh-frame.h"
#include "tov/elf/elflink-sframe.h"
#include "tov/elf/elflink.h"
#include "tov/elf/merge.h"
#include "tov/elf/stabs.h"
#include "tov/tov.h"

namespace {

// Kinds of input sections (asection.special_info_kind).
constexpr unsigned kStabs = 1, kMerge = 2, kEhFrame = 3, kEhFrameEntry = 6, kSframe = 7;

// Discard actions: 1 report the reference, 2 use the kept replacement.
constexpr uint32_t kComplain = 1, kPretend = 2;
constexpr uint32_t kIgnore = ~uint32_t{0};

struct input_state {
  elf_final_link_info *flinfo;
  tov *input;
  tov *output;
  tov_link_info *info;
  elf_file_data *data;
  Elf_Internal_Shdr *symtab;
  Elf_Internal_Sym *locals;
  uint64_t local_count;   // L
  uint64_t first_global;  // G
  uint64_t global_count;  // entries of sym_hashes
  unsigned shift;
  uint64_t mask;
  bool relocatable;
  bool file_symbol_seen;
};

const char *base_name(const char *path) {
  if (!path) return "";
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The ELF index of an output section; SHN_BAD when it has none.
int32_t output_index(asection *os) {
  if (!os) return SHN_BAD;
  if (os == &tov_abs_section) return SHN_ABS;
  if (os == &tov_und_section) return SHN_UNDEF;
  if (os->flags & TOV_SF_COMMON_SYMBOLS) return SHN_COMMON;
  const elf_section_info *si = elf_section_info_of(os);
  return si && si->elf_index ? static_cast<int32_t>(si->elf_index) : SHN_BAD;
}

bool removed_from_output(tov *output, asection *os) {
  if (!os || tov_is_static_section(os)) return false;
  if (os->owner != output) return true;
  return (os->flags & TOV_SF_REMOVED_FROM_OUTPUT) != 0 && !(os->flags & TOV_SF_GROUP);
}

elf_link_hash_entry *global_entry(input_state &st, uint64_t index) {
  if (!st.data->sym_hashes || index < st.first_global || index - st.first_global >= st.global_count)
    return nullptr;
  elf_link_hash_entry *h = st.data->sym_hashes[index - st.first_global];
  return h ? elf_link_real_entry(h) : nullptr;
}

// Adjusts a local symbol for the output (st_shndx, value) and writes it; 1 written, 2
// refused by the back end, 0 failure.
int write_local(input_state &st, uint64_t i, const char *name, Elf_Internal_Sym sym,
                asection *section) {
  asection *os = section->destination_section;
  if (tov_is_static_section(section)) os = section;
  const int32_t shndx = output_index(os);
  if (shndx == SHN_BAD) {
    tov_set_error(TOV_ERR_NONREPRESENTABLE_SECTION);
    return 0;
  }
  sym.st_shndx = shndx;
  if (!tov_is_static_section(section)) {
    sym.st_value += section->offset_in_destination;
    if (!st.relocatable) sym.st_value += os->virtual_address;
  }
  if (elf_st_type(sym.st_info) == STT_TLS) {
    elf_link_table *table = elf_table_of(st.info);
    if (table && table->tls_section)
      sym.st_value -= table->tls_section->virtual_address;
    else
      sym.st_info = elf_st_info(elf_st_bind(sym.st_info), STT_NOTYPE);
  }
  const uint64_t index = st.output->symbol_count;
  const int r = elf_link_add_output_symbol(st.flinfo, name, &sym, section, nullptr);
  if (r == 1) st.flinfo->local_indexes[i] = static_cast<int64_t>(index);
  return r;
}

bool write_file_symbol(input_state &st) {
  Elf_Internal_Sym sym{};
  sym.st_info = elf_st_info(STB_LOCAL, STT_FILE);
  sym.st_shndx = SHN_ABS;
  const char *name = base_name(st.input->filename);
  if (elf_link_add_output_symbol(st.flinfo, name, &sym, &tov_abs_section, nullptr) == 0)
    return false;
  ++st.flinfo->file_symbol_count;
  st.file_symbol_seen = true;
  return true;
}

// The section of a local symbol (the static sections for the reserved indexes).
asection *local_symbol_section(input_state &st, Elf_Internal_Sym *sym) {
  if (sym->st_shndx == SHN_UNDEF) return &tov_und_section;
  if (sym->st_shndx == SHN_ABS) return &tov_abs_section;
  if (sym->st_shndx == SHN_COMMON) return &tov_com_section;
  if (sym->st_shndx < 0) return &tov_und_section;
  asection *s = tov_elf_index_to_section(st.input, static_cast<unsigned>(sym->st_shndx));
  return s ? s : &tov_und_section;
}

bool output_local_symbols(input_state &st) {
  elf_final_link_info *flinfo = st.flinfo;
  tov_link_info *info = st.info;
  for (uint64_t i = 0; i < st.local_count; ++i) {
    flinfo->local_indexes[i] = -1;
    Elf_Internal_Sym *sym = &st.locals[i];
    asection *s = local_symbol_section(st, sym);
    if (s->special_info_kind == kMerge && elf_st_type(sym->st_info) != STT_SECTION &&
        s->destination_section)
      sym->st_value = _tov_map_merged_offset(st.output, &s, elf_section_info_of(s)->private_info,
                                             sym->st_value);
    flinfo->local_sections[i] = s;
    if (i == 0 || s == &tov_und_section || elf_st_type(sym->st_info) == STT_SECTION) continue;
    if (info->strip_mode == 3 || info->discard_mode == 3) continue;
    if (sym->st_shndx > 0 &&
        (!s->destination_section || removed_from_output(st.output, s->destination_section) ||
         s->destination_section == &tov_abs_section))
      continue;
    const char *name = tov_elf_symbol_name(st.input, st.symtab, sym, s);
    if (!name) return false;
    if (info->strip_mode == 2 &&
        (!info->keep_names || !tov_hash_lookup(info->keep_names, name, false, false)))
      continue;
    const bool label =
        st.input->target->local_label_test && st.input->target->local_label_test(st.input, name);
    if (label && (info->discard_mode == 2 ||
                  (info->discard_mode == 0 && (s->flags & TOV_SF_MERGEABLE) && !st.relocatable)))
      continue;
    if (elf_st_type(sym->st_info) == STT_FILE) {
      ++flinfo->file_symbol_count;
      st.file_symbol_seen = true;
    } else if (!st.file_symbol_seen && !write_file_symbol(st)) {
      return false;
    }
    if (write_local(st, i, name, *sym, s) == 0) return false;
  }
  return true;
}

// A local symbol index (below L, and local in an unordered table).
bool is_local_index(input_state &st, uint64_t index) {
  return index < st.local_count && st.flinfo->local_sections[index];
}

// The group key symbol of a section group of a relocatable link.
bool fix_group_key(input_state &st, asection *group) {
  const Elf_Internal_Shdr &h = elf_section_info_of(group)->header;
  const uint64_t n = h.sh_info;
  asection *os = group->destination_section;
  if (!os || os->owner != st.output) return true;
  Elf_Internal_Shdr &oh = elf_section_info_of(os)->header;
  if (!is_local_index(st, n)) {
    elf_link_hash_entry *e = global_entry(st, n);
    if (e) e->index = -2;
    oh.sh_info = ~uint32_t{1};  // -2: resolved once symbol indexes are known
    return true;
  }
  Elf_Internal_Sym *sym = &st.locals[n];
  asection *s = st.flinfo->local_sections[n];
  if (elf_st_type(sym->st_info) == STT_SECTION) {
    oh.sh_info =
        s->destination_section ? static_cast<uint32_t>(s->destination_section->format_index) : 0;
    return true;
  }
  if (st.flinfo->local_indexes[n] < 0) {
    const char *name = tov_elf_symbol_name(st.input, st.symtab, sym, s);
    if (!name) return false;
    const int r = write_local(st, n, name, *sym, s);
    if (r == 0) return false;
    if (r != 1) _tov_abort_internal_error("elflink", 11830, "elf_link_input_tov");
  }
  oh.sh_info = static_cast<uint32_t>(st.flinfo->local_indexes[n]);
  return true;
}

// Checks the relocations of one section against discarded sections and evaluates the
// complex-relocation symbols.
bool scan_relocs(input_state &st, asection *o, Elf_Internal_Rela *relocs, uint64_t count,
                 uint32_t action) {
  tov_link_info *info = st.info;
  for (uint64_t i = 0; i < count; ++i) {
    Elf_Internal_Rela &r = relocs[i];
    const uint64_t index = r.r_info >> st.shift;
    if (index == 0) continue;
    asection **slot = nullptr;
    asection *global_section = nullptr;
    unsigned type;
    const char *name;
    elf_link_hash_entry *h = nullptr;
    if (!is_local_index(st, index)) {
      if (!st.data->sym_hashes || index - st.first_global >= st.global_count) {
        _tov_report_message(
            "error: %pB contains a reloc (%#lx) for section %pA that references a non-existent "
            "global symbol",
            st.input, static_cast<unsigned long>(r.r_info), o);
        tov_set_error(TOV_ERR_BAD_VALUE);
        return false;
      }
      h = st.data->sym_hashes[index - st.first_global];
      if (!h) {
        _tov_report_message(
            "error: %pB contains a reloc (%#lx) for section %pA that references a non-existent "
            "global symbol",
            st.input, static_cast<unsigned long>(r.r_info), o);
        tov_set_error(TOV_ERR_BAD_VALUE);
        return false;
      }
      h = elf_link_real_entry(h);
      if (!(st.input->flags & TOV_FILE_PLUGIN_PLACEHOLDER) && (h->root.link_flags & 3) &&
          (h->root.type == TOV_LINK_SYM_DEFINED || h->root.type == TOV_LINK_SYM_WEAK_DEFINED) &&
          h->root.def_section && !(h->root.def_section->flags & TOV_SF_MADE_BY_LINKER) &&
          h->root.def_section->owner &&
          (h->root.def_section->owner->flags & TOV_FILE_PLUGIN_PLACEHOLDER)) {
        tov *file = h->root.def_section->owner;
        h->root.type = TOV_LINK_SYM_UNDEFINED;
        h->root.undef_owner = file;
      }
      if (h->root.type == TOV_LINK_SYM_DEFINED || h->root.type == TOV_LINK_SYM_WEAK_DEFINED) {
        global_section = h->root.def_section;
        slot = &global_section;
      }
      type = h->elf_type();
      name = h->root.root.string;
    } else {
      type = elf_st_type(st.locals[index].st_info);
      slot = &st.flinfo->local_sections[index];
      name = tov_elf_symbol_name(st.input, st.symtab, &st.locals[index], *slot);
    }
    if ((type == STT_RELC || type == STT_SRELC) && !st.relocatable) {
      const tov_vma dot = r.r_offset + o->offset_in_destination +
                          (o->destination_section ? o->destination_section->virtual_address : 0);
      const char *expression = name ? name : "";
      tov_vma value = 0;
      if (!elf_eval_complex_symbol(&value, &expression, st.input, st.flinfo, dot, st.locals,
                                   st.local_count, type == STT_SRELC))
        return false;
      if (!h) {
        st.locals[index].st_value = value;
        st.locals[index].st_shndx = SHN_ABS;
      } else {
        h->root.type = TOV_LINK_SYM_DEFINED;
        h->root.def_section = &tov_abs_section;
        h->root.def_value = value;
      }
      continue;
    }
    if (action == kIgnore || !slot || !*slot || !elflink_section_is_discarded(*slot)) continue;
    if (action & kComplain) {
      if (info->callbacks && info->callbacks->error_message)
        info->callbacks->error_message(
            "%X`%s' referenced in section `%pA' of %pB: defined in discarded section `%pA' of "
            "%pB\n",
            name ? name : "", o, st.input, *slot, (*slot)->owner);
    }
    if (action & kPretend) {
      asection *kept = _tov_elf_find_kept_section(*slot, info);
      if (kept && slot != &global_section) *slot = kept;
    }
  }
  return true;
}

// Rewrites the relocations the output keeps and hands them to the back end's emitter.
bool rewrite_relocs(input_state &st, asection *o, Elf_Internal_Rela *relocs) {
  tov *output = st.output;
  tov_link_info *info = st.info;
  const elf_backend_data *out_backend = elf_backend_of(output);
  const elf_class_layout *layout = out_backend->layout;
  const unsigned per = layout->relocs_per_external ? layout->relocs_per_external : 1;
  asection *os = o->destination_section;
  elf_section_info *osi = elf_section_info_of(os);
  elf_section_info *isi = elf_section_info_of(o);
  const uint64_t rel_external = isi->rel.header && isi->rel.header->sh_entsize
                                    ? isi->rel.header->sh_size / isi->rel.header->sh_entsize
                                    : 0;
  const uint64_t rela_external = isi->rela.header && isi->rela.header->sh_entsize
                                     ? isi->rela.header->sh_size / isi->rela.header->sh_entsize
                                     : 0;
  const uint64_t rel_internal = rel_external * per;
  const uint64_t total = uint64_t{o->reloc_count} * per;
  elf_link_hash_entry **slots =
      osi->rel.symbol_entries ? osi->rel.symbol_entries + osi->rel.count : nullptr;
  elf_link_hash_entry **rel_slots = slots;
  elf_link_hash_entry **rela_slots = nullptr;
  bool addend_normal = false;
  const tov_vma base = st.relocatable ? 0 : os->virtual_address;
  tov_vma previous = o->offset_in_destination + base;
  for (uint64_t i = 0; i < total; ++i) {
    if (i == rel_internal) {
      slots = osi->rela.symbol_entries ? osi->rela.symbol_entries + osi->rela.count : nullptr;
      rela_slots = slots;
      addend_normal = false;
    }
    Elf_Internal_Rela &r = relocs[i];
    const bool first_of_external = i % per == 0;
    const tov_vma mapped = tov_elf_map_input_offset(output, info, o, r.r_offset);
    if (mapped == static_cast<tov_vma>(-1) || mapped == static_cast<tov_vma>(-2)) {
      r.r_offset = previous;
      r.r_info = 0;
      r.r_addend = 0;
      if (slots && first_of_external) *slots++ = nullptr;
      continue;
    }
    r.r_offset = mapped + o->offset_in_destination + base;
    previous = r.r_offset;
    const uint64_t index = r.r_info >> st.shift;
    elf_link_hash_entry *slot_entry = nullptr;
    uint64_t out_index = 0;
    if (index == 0) {
      out_index = 0;
    } else if (!is_local_index(st, index)) {
      elf_link_hash_entry *h = global_entry(st, index);
      if (!h) {
        tov_set_error(TOV_ERR_BAD_VALUE);
        return false;
      }
      if (h->index >= 0) elflink_soft_assert(11980);
      h->index = -2;
      slot_entry = h;
      out_index = 0;
    } else {
      Elf_Internal_Sym *sym = &st.locals[index];
      asection *s = st.flinfo->local_sections[index];
      if (elf_st_type(sym->st_info) == STT_SECTION) {
        if (!s || s == &tov_und_section) {
          tov_set_error(TOV_ERR_BAD_VALUE);
          return false;
        }
        if (s == &tov_abs_section) {
          out_index = 0;
        } else {
          if (!s->owner) {
            tov_set_error(TOV_ERR_BAD_VALUE);
            return false;
          }
          asection *target = s->destination_section;
          if (target == &tov_abs_section) {
            asection *kept = _tov_elf_find_kept_section(s, info);
            if (kept && kept->destination_section) {
              target = kept->destination_section;
              r.r_addend -= static_cast<int64_t>(kept->destination_section->virtual_address);
              s = kept;
            }
          }
          if (!target || target == &tov_abs_section) {
            out_index = 0;
          } else {
            out_index = static_cast<uint64_t>(target->format_index);
            if (out_index == 0) {
              r.r_addend += static_cast<int64_t>(target->virtual_address);
              asection *near =
                  _tov_closest_surviving_section(output, target, target->virtual_address);
              if (near) {
                r.r_addend -= static_cast<int64_t>(near->virtual_address);
                out_index = static_cast<uint64_t>(near->format_index);
              }
            }
            if (addend_normal) r.r_addend += static_cast<int64_t>(s->offset_in_destination);
          }
        }
      } else {
        if (st.flinfo->local_indexes[index] < 0) {
          if (info->strip_mode == 3) {
            tov_set_error(TOV_ERR_INVALID_OPERATION);
            return false;
          }
          const char *name = tov_elf_symbol_name(st.input, st.symtab, sym, s);
          if (!name) return false;
          const int w = write_local(st, index, name, *sym, s);
          if (w == 0) return false;
          if (w != 1) _tov_abort_internal_error("elflink", 12040, "elf_link_input_tov");
        }
        out_index = static_cast<uint64_t>(st.flinfo->local_indexes[index]);
      }
    }
    if (slots && first_of_external) *slots++ = slot_entry;
    r.r_info = (out_index << st.shift) | (r.r_info & st.mask);
  }
  const elf_backend_link_hooks *hooks = out_backend->link;
  auto emit = hooks && hooks->emit_relocs ? hooks->emit_relocs : _tov_elf_append_output_relocs;
  if (isi->rel.header && isi->rel.header->sh_size &&
      !emit(output, o, isi->rel.header, relocs, rel_slots))
    return false;
  if (isi->rela.header && isi->rela.header->sh_size &&
      !emit(output, o, isi->rela.header, relocs + rel_internal, rela_slots))
    return false;
  (void)rela_external;
  return true;
}

// Writes a section's bytes by its kind.
bool write_section(input_state &st, asection *o, tov_byte *contents) {
  tov *output = st.output;
  tov_link_info *info = st.info;
  const elf_backend_link_hooks *hooks = elf_backend_of(output)->link;
  if (hooks && hooks->write_section && hooks->write_section(output, info, o, contents)) return true;
  elf_link_table *table = elf_table_of(info);
  switch (o->special_info_kind) {
    case kStabs:
      return _tov_emit_stab_section(output, &table->stab_info, o,
                                    &elf_section_info_of(o)->private_info, contents);
    case kMerge:
      return _tov_write_merged_section(output, o, elf_section_info_of(o)->private_info);
    case kEhFrame:
      return _tov_elf_emit_eh_frame_section(output, info, o, contents);
    case kEhFrameEntry:
      return _tov_elf_emit_eh_frame_entry_section(output, info, o, contents);
    case kSframe:
      return _tov_elf_add_sframe_section(output, info, o, contents);
    default:
      break;
  }
  if (o->flags & TOV_SF_REMOVED_FROM_OUTPUT) return true;
  asection *os = o->destination_section;
  const unsigned octets = tov_file_target_byte_octets(output, os) ?: 1;
  const file_ptr at = static_cast<file_ptr>(o->offset_in_destination * octets);
  const unsigned address_size = elf_backend_of(output)->layout->arch_bits / 8;
  if ((o->flags & TOV_SF_REVERSED_CONTENTS) && o->size > address_size) {
    const elf_class_layout *layout = elf_backend_of(output)->layout;
    const unsigned per = layout->relocs_per_external ? layout->relocs_per_external : 1;
    if (o->size % address_size != 0 ||
        (o->reloc_count && o->size * per != uint64_t{o->reloc_count} * address_size)) {
      _tov_report_message("error: %pB: size of section %pA is not multiple of address size",
                          st.input, o);
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
    for (tov_size_type done = 0; done < o->size; done += address_size) {
      const tov_byte *unit = contents + o->size - address_size - done;
      if (!tov_set_section_contents(output, os, unit, at + static_cast<file_ptr>(done),
                                    address_size))
        return false;
    }
    return true;
  }
  return tov_set_section_contents(output, os, contents, at, o->size);
}

bool link_section(input_state &st, asection *o) {
  elf_final_link_info *flinfo = st.flinfo;
  tov *output = st.output;
  tov_link_info *info = st.info;
  const elf_backend_data *out_backend = elf_backend_of(output);
  const elf_backend_link_hooks *hooks = out_backend->link;

  if ((o->flags & TOV_SF_GROUP) && !(o->flags & TOV_SF_MADE_BY_LINKER) && !info->groups_resolved) {
    if (!st.relocatable) elflink_soft_assert(11800);
    if (!fix_group_key(st, o)) return false;
  }
  if (!(o->flags & TOV_SF_FILE_DATA) || (o->flags & TOV_SF_MADE_BY_LINKER) ||
      (o->size == 0 && !(o->flags & TOV_SF_HAS_RELOCATIONS)))
    return true;
  if (!o->destination_section || o->destination_section == &tov_abs_section) return true;

  elf_section_info *isi = elf_section_info_of(o);
  tov_byte *contents = nullptr;
  bool mapped = false;
  if (isi->header.contents) {
    contents = isi->header.contents;
  } else if (o->special_info_kind == kMerge && !(o->flags & TOV_SF_HAS_RELOCATIONS) &&
             !(hooks && hooks->write_section)) {
    contents = nullptr;
  } else {
    contents = flinfo->contents_buffer;
    if (!_tov_elf_link_mmap_section_contents(st.input, o, &contents)) return false;
    mapped = contents != flinfo->contents_buffer;
  }

  if ((o->flags & TOV_SF_HAS_RELOCATIONS) && o->reloc_count) {
    Elf_Internal_Rela *relocs = _tov_elf_read_section_relocs(
        st.input, info, o, flinfo->external_reloc_buffer, flinfo->internal_reloc_buffer, false);
    if (!relocs) return false;
    const elf_backend_link_hooks *in_hooks = elf_backend_of(st.input)->link;
    uint32_t action;
    if (o->special_info_kind == kStabs || o->special_info_kind == kEhFrame ||
        o->special_info_kind == kEhFrameEntry || o->special_info_kind == kSframe ||
        (in_hooks && in_hooks->ignore_discarded_relocs && in_hooks->ignore_discarded_relocs(o)))
      action = kIgnore;
    else
      action = hooks && hooks->discarded_section_reloc_action
                   ? hooks->discarded_section_reloc_action(o)
                   : _tov_elf_discarded_reloc_policy_default(o);
    const unsigned per =
        out_backend->layout->relocs_per_external ? out_backend->layout->relocs_per_external : 1;
    if (!scan_relocs(st, o, relocs, uint64_t{o->reloc_count} * per, action)) return false;
    if (!hooks || !hooks->relocate_section) {
      tov_set_error(TOV_ERR_INVALID_OPERATION);
      return false;
    }
    const int r = hooks->relocate_section(output, info, st.input, o, contents, relocs, st.locals,
                                          flinfo->local_sections);
    if (r == 0) return false;
    if ((r == 2 || st.relocatable || info->keep_relocs_in_output) && !rewrite_relocs(st, o, relocs))
      return false;
  } else if (o->reloc_count == 0 && hooks && hooks->relocate_section && o->size &&
             (o->flags & TOV_SF_HAS_RELOCATIONS)) {
    // Nothing to apply.
  }

  if (!write_section(st, o, contents)) return false;
  if (mapped || contents == flinfo->contents_buffer || contents == nullptr)
    _tov_elf_link_munmap_section_contents(o);
  return true;
}

}  // namespace

bool elf_link_input_tov(elf_final_link_info *flinfo, tov *input) {
  if (input->flags & TOV_FILE_DYNAMIC) return true;
  tov *output = flinfo->output;
  tov_link_info *info = flinfo->info;
  const elf_backend_data *out_backend = elf_backend_of(output);
  elf_file_data *data = elf_file_data_of(input);
  elf_file_data *out_data = elf_file_data_of(output);

  const uint32_t osabi = out_backend->elf_osabi;
  if (osabi == 0 || osabi == 3 || osabi == 9)
    out_data->object_flags |= data->object_flags & (info->output_kind == 2 ? 0x3c00u : 0x1c00u);

  input_state st{};
  st.flinfo = flinfo;
  st.input = input;
  st.output = output;
  st.info = info;
  st.data = data;
  st.symtab = &data->symbol_table_header;
  st.relocatable = info->output_kind == 2;
  const elf_class_layout *layout = elf_backend_of(input)->layout;
  st.shift = layout->arch_bits == 64 ? 32 : 8;
  st.mask = layout->arch_bits == 64 ? 0xffffffffu : 0xffu;
  st.local_count = st.symtab->sh_info;
  st.first_global = st.symtab->sh_info;
  const uint64_t symbols = st.symtab->sh_entsize ? st.symtab->sh_size / st.symtab->sh_entsize : 0;
  st.global_count = symbols > st.first_global ? symbols - st.first_global : 0;

  if (st.local_count) {
    st.locals = tov_elf_get_elf_syms(
        input, st.symtab, st.local_count, 0, flinfo->internal_symbol_buffer,
        flinfo->external_symbol_buffer,
        reinterpret_cast<Elf_External_Sym_Shndx *>(flinfo->local_shndx_buffer));
    if (!st.locals) return false;
  }
  if (!output_local_symbols(st)) return false;

  for (asection *o = input->sections; o; o = o->next) {
    if (!o->link_pass_mark) continue;
    if (!link_section(st, o)) return false;
  }
  return true;
}
