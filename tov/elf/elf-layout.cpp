// The layout of an ELF output file: one section header per library section (and its REL
// or RELA header), the numbering of all headers, the symbol table, sh_link and sh_info,
// and the file position of every header. Executables, shared objects and cores place
// their loadable sections through the segment layout first.

#include <cstdlib>
#include <cstring>
#include <string>

#include "tov/elf/elf-link-tov.h"
#include "tov/elf/elf-segmap.h"
#include "tov/elf/elf-write.h"

namespace {

// Marks an sh_name that is not decided yet. Numbering takes no string reference for it, and in a
// link the section gets no file position either.
constexpr uint32_t kDeferredName = 0xffffffffu;
// The sh_offset of a header that placed_later picks out, until a real position is assigned.
constexpr uint64_t kUnplaced = ~uint64_t{0};

elf_output_data *output_of(tov *file) { return elf_file_data_of(file)->output; }

// Two's complement leaves only the lowest bit: 0x18 gives 8, and 0 gives 0.
uint64_t lowest_set_bit(uint64_t v) { return v & (~v + 1); }

bool is_ctf_name(const char *name) {
  return strncmp(name, ".ctf", 4) == 0 && (name[4] == 0 || name[4] == '.');
}

unsigned octets_per_byte(tov *file) {
  unsigned opb = tov_file_target_byte_octets(file, nullptr);
  // A target that reports 0 counts as 1, since a zero factor would wipe out every address.
  return opb ? opb : 1;
}

// The sh_type a library section gets when nothing asked for another.
uint32_t derived_type(const asection *s) {
  // An explicit request wins, then the group flag; the type guessed from the flags is the last
  // resort.
  if (s->requested_type) return s->requested_type;
  if (s->flags & TOV_SF_GROUP) return SHT_GROUP;
  return tov_elf_default_section_type(s->flags);
}

elf_section_info *elf_info(const asection *s) { return elf_section_info_of(s); }

// Turns one library section into its header and creates the headers for its relocations. Indices
// and links are not known yet and follow in assign_section_numbers. Errors are recorded in
// state->failed because the callback that calls this returns nothing.
void build_header(tov *file, asection *section, elf_header_build_state *state) {
  const elf_backend_data *backend = elf_backend_of(file);
  const elf_class_layout *layout = backend->layout;
  elf_output_data *out = output_of(file);
  elf_section_info *esd = elf_info(section);
  Elf_Internal_Shdr *h = &esd->header;
  tov_link_info *info = state->info;
  const char *name = section->name;

  // A ".debug_" section of a link that compresses debug sections gets its name (and its
  // relocation headers' names) once the writer knows whether it was renamed.
  bool defer_name = info && (file->flags & TOV_FILE_COMPRESS) &&
                    (section->flags & TOV_SF_DEBUG_INFO) && strlen(name) > 6 && name[1] == 'd' &&
                    name[6] == '_';
  // The length test comes before name[6] is read. In ".debug_info" index 1 is 'd' and index 6 is
  // '_'.
  if (defer_name) {
    h->sh_name = kDeferredName;
  } else {
    uint64_t index = _tov_elf_strtab_add_string(out->section_name_table, name, false);
    if (index == ELF_STRTAB_FAILED) {
      state->failed = true;
      return;
    }
    h->sh_name = static_cast<uint32_t>(index);
  }

  unsigned opb = octets_per_byte(file);
  // Addresses are stored in octets: 0x100 on a target with 2 octets per byte becomes 0x200. A
  // section that takes no memory gets 0 unless its address was set explicitly.
  h->sh_addr = (section->flags & TOV_SF_OCCUPIES_MEMORY) || section->vma_set
                   ? section->virtual_address * opb
                   : 0;
  h->sh_offset = 0;
  h->sh_size = section->size;
  h->sh_link = 0;
  // Checked before the shift below, which is undefined for a 64-bit value once the power reaches
  // 64.
  if (section->align_log2 >= 63) {
    _tov_report_message("%pB: error: alignment power %d of section `%pA' is too big", file,
                        static_cast<int>(section->align_log2), section);
    state->failed = true;
    return;
  }
  // The alignment is lowered to what the address really satisfies: address 0x1004 with power 4
  // gives 0x1014, whose lowest bit is 4. Address 0 keeps the full 16.
  h->sh_addralign = lowest_set_bit(h->sh_addr | (uint64_t{1} << section->align_log2));
  h->section = section;
  h->contents = nullptr;

  uint32_t type = derived_type(section);
  // A type set earlier is kept. The exception is NOBITS on a loadable section that now has
  // contents, which must become PROGBITS for its bytes to be stored.
  if (h->sh_type == SHT_NULL) {
    h->sh_type = type;
  } else if (h->sh_type == SHT_NOBITS && type == SHT_PROGBITS &&
             (section->flags & TOV_SF_OCCUPIES_MEMORY)) {
    _tov_report_message("warning: section `%pA' type changed to PROGBITS", section);
    h->sh_type = type;
  }

  switch (h->sh_type) {
    case SHT_HASH:
      h->sh_entsize = layout->hash_entry_size;
      break;
    case SHT_DYNAMIC:
      h->sh_entsize = layout->dyn_size;
      break;
    case SHT_DYNSYM:
      h->sh_entsize = layout->sym_size;
      break;
    case SHT_REL:
      // The entry size is filled in only for a relocation form that the back end can use;
      // otherwise the earlier value stays.
      if (elf_backend_flag(backend, ELF_BACKEND_MAY_USE_REL)) h->sh_entsize = layout->rel_size;
      break;
    case SHT_RELA:
      if (elf_backend_flag(backend, ELF_BACKEND_MAY_USE_RELA)) h->sh_entsize = layout->rela_size;
      break;
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY:
      h->sh_entsize = layout->arch_bits / 8;
      break;
    case SHT_GROUP:
      h->sh_entsize = 4;
      break;
    case SHT_GNU_HASH:
      // The 64-bit table mixes 8-byte filter words with 4-byte buckets and chains, so it has no
      // single entry size.
      h->sh_entsize = layout->arch_bits == 64 ? 0 : 4;
      break;
    case SHT_GNU_versym:
      h->sh_entsize = 2;
      break;
    case SHT_GNU_verdef:
    case SHT_GNU_verneed: {
      h->sh_entsize = 0;
      const elf_file_data *data = elf_file_data_of(file);
      uint32_t count = h->sh_type == SHT_GNU_verdef ? data->verdef_count : data->verref_count;
      // sh_info holds the number of version records. A value that is already there must agree with
      // the count.
      if (h->sh_info == 0)
        h->sh_info = count;
      else if (count != 0 && h->sh_info != count)
        _tov_assertion_failed("elf", 3360);
      break;
    }
    default:
      break;
  }

  // Flags are only added, so bits that were set in the header before this point survive.
  flagword f = section->flags;
  if (f & TOV_SF_OCCUPIES_MEMORY) h->sh_flags |= SHF_ALLOC;
  if (!(f & TOV_SF_READ_ONLY)) h->sh_flags |= SHF_WRITE;
  if (f & TOV_SF_CODE) h->sh_flags |= SHF_EXECINSTR;
  if (f & TOV_SF_MERGEABLE) {
    h->sh_flags |= SHF_MERGE;
    h->sh_entsize = section->entry_size;
  }
  if (f & TOV_SF_MERGE_STRINGS) {
    h->sh_flags |= SHF_STRINGS;
    h->sh_entsize = section->entry_size;
  }
  // This marks the members of a group, not the group section itself.
  if (!(f & TOV_SF_GROUP) && esd->group_name.name) h->sh_flags |= SHF_GROUP;
  if (f & TOV_SF_THREAD_LOCAL) {
    h->sh_flags |= SHF_TLS;
    // Thread-local space without file data can have size 0 here, so its extent is taken from the
    // last link order: offset 16 and size 8 give 24. Such a section becomes NOBITS because it has
    // no bytes in the file.
    if (section->size == 0 && !(f & TOV_SF_FILE_DATA)) {
      tov_link_order *last = section->last_link_order;
      h->sh_size = last ? last->offset + last->size : 0;
      if (h->sh_size) h->sh_type = SHT_NOBITS;
    }
  }
  if ((f & TOV_SF_REMOVED_FROM_OUTPUT) && !(f & TOV_SF_GROUP)) h->sh_flags |= SHF_EXCLUDE;

  if (f & TOV_SF_HAS_RELOCATIONS) {
    bool ok = true;
    // A link that keeps relocations may have counted both kinds, and each kind in use gets a
    // header unless it already has one. In the other cases uses_rela picks a single form.
    if (info && esd->rel.count + esd->rela.count != 0 &&
        (info->output_kind == 2 || info->keep_relocs_in_output)) {
      if (esd->rel.count && !esd->rel.header)
        ok = elf_init_reloc_section_header(file, &esd->rel.header, name, false, defer_name);
      if (ok && esd->rela.count && !esd->rela.header)
        ok = elf_init_reloc_section_header(file, &esd->rela.header, name, true, defer_name);
    } else if (section->uses_rela) {
      ok = elf_init_reloc_section_header(file, &esd->rela.header, name, true, defer_name);
    } else {
      ok = elf_init_reloc_section_header(file, &esd->rel.header, name, false, defer_name);
    }
    if (!ok) {
      state->failed = true;
      return;
    }
  }

  // The back end may change the type in its hook. A section that was NOBITS and has a size is set
  // back, or the header would claim bytes that the file does not hold.
  uint32_t type_before = h->sh_type;
  if (backend->adjust_output_section_header &&
      !backend->adjust_output_section_header(file, h, section))
    state->failed = true;
  if (type_before == SHT_NOBITS && section->size != 0) h->sh_type = SHT_NOBITS;
}

// Takes a made-by-linker group out of the file's section list.
void unlink_section(tov *file, asection *s) {
  if (s->prev)
    s->prev->next = s->next;
  else
    file->sections = s->next;
  if (s->next)
    s->next->prev = s->prev;
  else
    file->last_section = s->prev;
  --file->section_count;
}

// Outside a link, a relocatable file with relocations needs a symbol table even without symbols,
// because the relocation headers link to it. The flag tested here is brought up to date by
// assign_section_numbers before it asks.
bool symbol_table_needed(tov *file, tov_link_info *info) {
  return file->symbol_count != 0 ||
         (!info && (file->flags & (TOV_FILE_HAS_RELOCS | TOV_FILE_EXECUTABLE | TOV_FILE_DYNAMIC)) ==
                       TOV_FILE_HAS_RELOCS);
}

// The ELF index of the section of that name in the output, 0 when there is none.
uint32_t index_of_named(tov *file, const char *name) {
  asection *s = tov_lookup_section(file, name);
  return s && s->backend_data ? elf_info(s)->elf_index : 0;
}

// Numbers groups first, then each section followed by its REL and RELA headers, then the symbol
// and string tables. For .text with RELA relocations and .data this gives .text 1, its relocations
// 2, .data 3, .symtab 4, .strtab 5 and .shstrtab 6, so n ends at 7. A second pass fills in the
// links, which may point forward to sections numbered later.
bool assign_section_numbers(tov *file, tov_link_info *info) {
  elf_file_data *data = elf_file_data_of(file);
  elf_output_data *out = data->output;
  elf_strtab_builder *names = out->section_name_table;
  const elf_backend_data *backend = elf_backend_of(file);

  // References are counted afresh, so that only the names of headers numbered below are held in
  // the name table.
  _tov_elf_strtab_clear_refs(names);
  uint32_t n = 1;
  if (!info || !info->groups_resolved) {
    uint64_t relocs = 0;
    for (asection *s = file->sections, *next; s; s = next) {
      next = s->next;
      if (elf_info(s)->header.sh_type == SHT_GROUP) {
        if (s->flags & TOV_SF_MADE_BY_LINKER)
          unlink_section(file, s);
        else
          elf_info(s)->elf_index = n++;
      }
      relocs += s->reloc_count;
    }
    if (relocs)
      file->flags |= TOV_FILE_HAS_RELOCS;
    else
      file->flags &= ~TOV_FILE_HAS_RELOCS;
  }

  for (asection *s = file->sections; s; s = s->next) {
    elf_section_info *esd = elf_info(s);
    // Group sections were numbered first; every section's name is written.
    if (esd->header.sh_type != SHT_GROUP) esd->elf_index = n++;
    if (esd->header.sh_name != kDeferredName) _tov_elf_strtab_add_ref(names, esd->header.sh_name);
    if (esd->rel.header) {
      esd->rel.section_index = static_cast<int32_t>(n++);
      if (esd->rel.header->sh_name != kDeferredName)
        _tov_elf_strtab_add_ref(names, esd->rel.header->sh_name);
    } else {
      esd->rel.section_index = 0;
    }
    if (esd->rela.header) {
      esd->rela.section_index = static_cast<int32_t>(n++);
      if (esd->rela.header->sh_name != kDeferredName)
        _tov_elf_strtab_add_ref(names, esd->rela.header->sh_name);
    } else {
      esd->rela.section_index = 0;
    }
  }

  bool need_symtab = symbol_table_needed(file, info);
  if (need_symtab) {
    data->symbol_table_index = n++;
    _tov_elf_strtab_add_ref(names, data->symbol_table_header.sh_name);
    // Two string tables are still to come, so 0xfeff here would end at 0xff01, past the 0xff00
    // where reserved indices begin. The extra index section takes a number itself, which makes the
    // total 0xff02 and agrees with the n > 0xff00 test below.
    if (n >= 0xfeff) {
      if (data->shndx_sections) _tov_assertion_failed("elf", 3880);
      auto *entry = static_cast<elf_shndx_entry *>(tov_pool_zalloc(file, sizeof(elf_shndx_entry)));
      if (!entry) return false;
      entry->index = n++;
      uint64_t name = _tov_elf_strtab_add_string(names, ".symtab_shndx", false);
      if (name == ELF_STRTAB_FAILED) return false;
      entry->header.sh_name = static_cast<uint32_t>(name);
      data->shndx_sections = entry;
    }
    out->string_table_index = n++;
    _tov_elf_strtab_add_ref(names, data->strtab_hdr.sh_name);
  } else {
    // string_table_index is not reset here, so it means something only while symbol_table_index is
    // nonzero.
    data->symbol_table_index = 0;
  }
  out->section_name_table_index = n++;
  _tov_elf_strtab_add_ref(names, data->shstrtab_hdr.sh_name);
  data->header.e_shstrndx = out->section_name_table_index;

  if (n >= 0xffffff00u) {
    _tov_report_message("%pB: too many sections: %u", file, n);
    return false;
  }
  // The count includes the null header at index 0.
  data->num_sections = n;
  data->header.e_shnum = n;

  // The table holds pointers to headers that live in the section and file data, so later changes
  // to sh_link or sh_offset show up in it without copying.
  auto **headers =
      static_cast<Elf_Internal_Shdr **>(tov_pool_zalloc(file, uint64_t{n} * sizeof(void *)));
  auto *zero = static_cast<Elf_Internal_Shdr *>(tov_pool_zalloc(file, sizeof(Elf_Internal_Shdr)));
  if (!headers || !zero) {
    if (headers) tov_pool_release(file, headers);
    return false;
  }
  data->section_headers = headers;
  headers[0] = zero;
  headers[out->section_name_table_index] = &data->shstrtab_hdr;
  if (need_symtab) {
    headers[data->symbol_table_index] = &data->symbol_table_header;
    if (n > 0xff00) {
      elf_shndx_entry *entry = data->shndx_sections;
      if (!entry) {
        _tov_assertion_failed("elf", 3921);
      } else {
        headers[entry->index] = &entry->header;
        entry->header.sh_link = data->symbol_table_index;
      }
    }
    headers[out->string_table_index] = &data->strtab_hdr;
    data->symbol_table_header.sh_link = out->string_table_index;
  }

  for (asection *s = file->sections; s; s = s->next) {
    elf_section_info *esd = elf_info(s);
    headers[esd->elf_index] = &esd->header;
    for (tov_elf_section_reloc_data *r : {&esd->rel, &esd->rela}) {
      // Index 0 means that this kind of relocation header does not exist.
      if (!r->section_index) continue;
      headers[r->section_index] = r->header;
      // A relocation header names its symbol table in sh_link and the section it patches in
      // sh_info; SHF_INFO_LINK declares that sh_info is a section index.
      r->header->sh_link = data->symbol_table_index;
      r->header->sh_info = esd->elf_index;
      r->header->sh_flags |= SHF_INFO_LINK;
    }
  }

  // Links that follow from the section's kind or from SHF_LINK_ORDER.
  uint32_t dynsym = 0, dynstr = 0;
  // The two dynamic tables are looked up by name at most once, and only when some section needs
  // them.
  bool looked_up = false;
  auto dynamic_tables = [&] {
    if (!looked_up) {
      dynsym = index_of_named(file, ".dynsym");
      dynstr = index_of_named(file, ".dynstr");
      looked_up = true;
    }
  };
  for (asection *s = file->sections; s; s = s->next) {
    elf_section_info *esd = elf_info(s);
    Elf_Internal_Shdr *h = &esd->header;
    if ((h->sh_flags & SHF_LINK_ORDER) && esd->linked_to) {
      // linked_to is an input section, while sh_link needs the index of the output section it went
      // into.
      asection *linked = esd->linked_to;
      asection *target = linked->destination_section;
      if (linked == &tov_abs_section) {
        // Nothing to number: the link stays 0.
      } else if (!target) {
        _tov_report_message(
            "%pB: sh_link of section `%pA' points to removed section `%pA' of `%pB'", file, s,
            linked, linked->owner);
        tov_set_error(TOV_ERR_BAD_VALUE);
        return false;
      } else if (target == &tov_abs_section) {
        if (linked->special_info_kind != 2 && linked->special_info_kind != 4) {
          _tov_report_message(
              "%pB: sh_link of section `%pA' points to discarded section `%pA' of `%pB'", file, s,
              linked, linked->owner);
          // A discarded section may have a kept counterpart, and the link then goes to where that
          // one was placed. Without one the numbering fails. Kinds 2 and 4 skip all this and leave
          // sh_link as it is.
          asection *kept = _tov_elf_find_kept_section(linked, info);
          if (!kept || !kept->destination_section || !kept->destination_section->backend_data) {
            tov_set_error(TOV_ERR_BAD_VALUE);
            return false;
          }
          h->sh_link = elf_info(kept->destination_section)->elf_index;
        }
      } else if (target->backend_data && !tov_is_static_section(target)) {
        h->sh_link = elf_info(target)->elf_index;
      }
    }

    switch (h->sh_type) {
      case SHT_STRTAB: {
        size_t len = strlen(s->name);
        // The minimum of 8 keeps ".stab" and "str" from overlapping. ".stabstr" leads to ".stab",
        // and ".stab.indexstr" to ".stab.index"; the table found gets its link to the strings and
        // the 12-byte size of a stab entry.
        if (len >= 5 + 3 && strncmp(s->name, ".stab", 5) == 0 &&
            strcmp(s->name + len - 3, "str") == 0) {
          std::string stab(s->name, len - 3);
          asection *t = tov_lookup_section(file, stab.c_str());
          if (t && t->backend_data) {
            elf_info(t)->header.sh_link = esd->elf_index;
            elf_info(t)->header.sh_entsize = 12;
          }
        }
        break;
      }
      case SHT_REL:
      case SHT_RELA: {
        // These are relocation sections that exist as library sections, not the headers linked
        // above. Loaded ones refer to the dynamic symbols, the others to the ordinary symbol
        // table.
        if (h->sh_link == 0) {
          if (h->sh_flags & SHF_ALLOC) {
            dynamic_tables();
            if (dynsym) h->sh_link = dynsym;
          } else {
            h->sh_link = data->symbol_table_index;
          }
        }
        const char *prefix = h->sh_type == SHT_RELA ? ".rela" : ".rel";
        size_t plen = strlen(prefix);
        if (strncmp(s->name, prefix, plen) == 0 && backend->reloc_section_by_name && s->owner) {
          // The rest of the name says what is relocated: ".rela.plt" passes ".plt" to the back
          // end, which may choose another section for it.
          asection *t = backend->reloc_section_by_name(s->owner, s->name + plen);
          if (t && t->backend_data) {
            h->sh_info = elf_info(t)->elf_index;
            h->sh_flags |= SHF_INFO_LINK;
          }
        }
        break;
      }
      case SHT_HASH:
      case SHT_GNU_HASH:
      case SHT_GNU_versym:
        dynamic_tables();
        if (dynsym) h->sh_link = dynsym;
        break;
      case SHT_DYNAMIC:
      case SHT_DYNSYM:
      case SHT_GNU_verdef:
      case SHT_GNU_verneed:
        dynamic_tables();
        if (dynstr) h->sh_link = dynstr;
        break;
      case SHT_GNU_LIBLIST: {
        // A loaded list takes its strings from .dynstr, an unloaded one from .gnu.libstr.
        uint32_t t = (h->sh_flags & SHF_ALLOC) ? (dynamic_tables(), dynstr)
                                               : index_of_named(file, ".gnu.libstr");
        if (t) h->sh_link = t;
        break;
      }
      case SHT_GROUP:
        // The symbol that identifies a group is found in this symbol table.
        h->sh_link = data->symbol_table_index;
        break;
      default:
        break;
    }
  }
  return true;
}

// Headers whose size is known only when the file is written.
bool placed_later(tov *file, const elf_file_data *data, uint32_t i, const Elf_Internal_Shdr *h) {
  // A relocation header without a library section was made for the relocations of another section.
  if ((h->sh_type == SHT_REL || h->sh_type == SHT_RELA) && !h->section) return true;
  if (file->output_of_link && h->section &&
      (h->sh_name == kDeferredName || is_ctf_name(h->section->name)))
    return true;
  if (i == data->symbol_table_index && data->symbol_table_index) return true;
  if (data->shndx_sections && i == data->shndx_sections->index) return true;
  const elf_output_data *out = data->output;
  // The first test is needed because string_table_index is assigned only together with a symbol
  // table.
  if (data->symbol_table_index && i == out->string_table_index) return true;
  return i == out->section_name_table_index;
}

// Packs the sections in header order right behind the ELF header. Headers that are placed later do
// not advance the position, so they leave no gap.
void place_relocatable(tov *file) {
  elf_file_data *data = elf_file_data_of(file);
  unsigned char log_align = elf_backend_of(file)->layout->file_align_log2;
  file_ptr off = data->header.e_ehsize;
  for (uint32_t i = 1; i < data->num_sections; ++i) {
    Elf_Internal_Shdr *h = data->section_headers[i];
    if (placed_later(file, data, i, h))
      h->sh_offset = kUnplaced;
    else
      off = _tov_elf_set_section_file_position(h, off, false, log_align);
  }
  data->output->next_file_position = off;
  data->output->program_header_size = 0;
}

// Continues at the position that the segment layout left behind and places only what that layout
// did not.
bool place_non_load(tov *file, tov_link_info *info, bool debug_only) {
  elf_file_data *data = elf_file_data_of(file);
  const elf_backend_data *backend = elf_backend_of(file);
  unsigned char log_align = backend->layout->file_align_log2;
  file_ptr off = data->output->next_file_position;
  uint64_t max_page = info && info->max_page_size ? info->max_page_size : backend->max_page_size;
  for (uint32_t i = 1; i < data->num_sections; ++i) {
    Elf_Internal_Shdr *h = data->section_headers[i];
    asection *s = h->section;
    // A nonzero file offset shows that the section already has its place; NOBITS without cached
    // contents needs none.
    if (s && (s->file_offset != 0 || (h->sh_type == SHT_NOBITS && !h->contents))) {
      if (h->sh_offset != static_cast<uint64_t>(s->file_offset) && h->sh_type != SHT_NOBITS)
        _tov_assertion_failed("elf", 6395);
      continue;
    }
    if (h->sh_flags & SHF_ALLOC) {
      if (h->sh_size != 0 && !debug_only)
        _tov_report_message("%pB: warning: allocated section `%s' not in segment", file,
                            s ? s->name : "*unknown*");
      // In a paged file the offset must equal the address modulo the page size, or the section
      // could not be mapped. At offset 0x1234, with address 0x402010 and 0x1000 pages, 0xddc is
      // added, giving 0x2010. The subtraction may wrap, which does no harm while the alignment is
      // a power of two.
      uint64_t align = (file->flags & TOV_FILE_PAGED) && h->sh_size != 0
                           ? max_page
                           : lowest_set_bit(h->sh_addralign);
      // An sh_addralign of 0 would otherwise lead to a modulo by zero.
      if (align == 0) align = 1;
      uint64_t o = static_cast<uint64_t>(off);
      off = static_cast<file_ptr>(o + (h->sh_addr - o) % align);
      off = _tov_elf_set_section_file_position(h, off, false, log_align);
    } else if (placed_later(file, data, i, h)) {
      h->sh_offset = kUnplaced;
    } else {
      off = _tov_elf_set_section_file_position(h, off, true, 0);
    }
  }
  data->output->next_file_position = off;
  return true;
}

// The warnings (or errors) of segments whose permissions invite attack.
bool check_segment_permissions(tov *file, tov_link_info *info) {
  // Each kind of message appears at most once per file, and the loop ends when both were given.
  // When warnings count as errors, the first match fails the layout.
  if (!info || info->no_rwx_warnings) return true;
  elf_file_data *data = elf_file_data_of(file);
  bool tls_given = false, load_given = false;
  bool errors = info->rwx_warnings_are_errors;
  for (uint32_t i = 0; i < data->header.e_phnum && !(tls_given && load_given); ++i) {
    const Elf_Internal_Phdr &p = data->program_headers[i];
    // A segment that takes no memory maps nothing, so its permissions do not matter.
    if (p.p_memsz == 0) continue;
    if (!tls_given && p.p_type == PT_TLS && (p.p_flags & PF_X)) {
      _tov_report_message(errors ? "error: %pB has a TLS segment with execute permission"
                                 : "warning: %pB has a TLS segment with execute permission",
                          file);
      if (errors) return false;
      tls_given = true;
    } else if (!load_given && p.p_type == PT_LOAD &&
               (p.p_flags & (PF_R | PF_W | PF_X)) == (PF_R | PF_W | PF_X)) {
      _tov_report_message(errors ? "error: %pB has a LOAD segment with RWX permissions"
                                 : "warning: %pB has a LOAD segment with RWX permissions",
                          file);
      if (errors) return false;
      load_given = true;
    }
  }
  return true;
}

// Needs numbered headers. Positions are settled first, then the back end may edit them, and only
// then are the program headers written, so those edits reach the file.
bool layout_after_symbols(tov *file, tov_link_info *info, elf_strtab_builder *strtab) {
  elf_file_data *data = elf_file_data_of(file);
  const elf_backend_data *backend = elf_backend_of(file);
  elf_output_data *out = data->output;

  // Size and offset are left out here, because the name table is among the headers that
  // placed_later holds back.
  Elf_Internal_Shdr &shstrtab = data->shstrtab_hdr;
  shstrtab.sh_type = SHT_STRTAB;
  shstrtab.sh_flags = backend->string_table_section_flags;
  shstrtab.sh_addr = 0;
  shstrtab.sh_entsize = 0;
  shstrtab.sh_link = 0;
  shstrtab.sh_info = 0;
  shstrtab.sh_addralign = 1;

  if ((file->flags & (TOV_FILE_EXECUTABLE | TOV_FILE_DYNAMIC)) || file->format == TOV_FORMAT_CORE) {
    // Computed once for the whole placement: whether the file holds nothing loadable.
    bool debug_only = tov_elf_is_debug_info_only(file);
    // The order matters: loadable sections get their offsets first, place_non_load skips those and
    // fills in the rest, and the remaining segments are completed from the result.
    if (!elf_assign_load_section_positions(file, info)) return false;
    if (!place_non_load(file, info, debug_only)) return false;
    if (!elf_complete_non_load_segments(file, info)) return false;
  } else {
    place_relocatable(file);
  }

  if (backend->edit_headers && !backend->edit_headers(file, info)) return false;

  if (data->header.e_phnum != 0) {
    if (!check_segment_permissions(file, info)) return false;
    if (tov_seek(file, static_cast<file_ptr>(data->header.e_phoff), SEEK_SET) != 0 ||
        backend->layout->write_program_headers(file, data->program_headers,
                                               static_cast<int>(data->header.e_phnum)) != 0)
      return false;
  }

  // strtab is null in a link and in a file without a symbol table; the symbol tables then get no
  // position here.
  if (strtab) {
    unsigned char log_align = backend->layout->file_align_log2;
    file_ptr off = out->next_file_position;
    off = _tov_elf_set_section_file_position(&data->symbol_table_header, off, true, log_align);
    // An index section of size 0 gets no position and takes no file space.
    if (data->shndx_sections && data->shndx_sections->header.sh_size != 0)
      off = _tov_elf_set_section_file_position(&data->shndx_sections->header, off, true, log_align);
    off = _tov_elf_set_section_file_position(&data->strtab_hdr, off, true, log_align);
    out->next_file_position = off;
    // The strings can be written at once, since the call above has just fixed their offset.
    if (tov_seek(file, static_cast<file_ptr>(data->strtab_hdr.sh_offset), SEEK_SET) != 0 ||
        !_tov_elf_strtab_write(file, strtab))
      return false;
  }
  return true;
}

}  // namespace

bool tov_elf_is_debug_info_only(tov *file) {
  if (!file || file->target->flavour != TOV_FLAVOUR_ELF) return false;
  const elf_file_data *data = elf_file_data_of(file);
  if (!data || !data->section_headers) return true;
  for (uint32_t i = 1; i < data->num_sections; ++i) {
    const Elf_Internal_Shdr *h = data->section_headers[i];
    if (h && (h->sh_flags & SHF_ALLOC) && h->sh_type != SHT_NOTE && h->sh_type != SHT_NOBITS)
      return false;
  }
  return true;
}

void elf_build_section_header(tov *file, asection *section, void *state) {
  auto *s = static_cast<elf_header_build_state *>(state);
  // After one failure the calls for the remaining sections do nothing.
  if (s->failed) return;
  build_header(file, section, s);
}

// Runs the steps in the order of their needs: file header, section headers, numbering, symbol
// table, group contents, placement. Once it has succeeded, further calls return at once.
bool _tov_elf_compute_file_layout(tov *file, tov_link_info *info) {
  if (file->writing_started) return true;
  // Only a file made for writing has the output part of the ELF data.
  if (!file->format_data || !elf_file_data_of(file)->output) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  const elf_backend_data *backend = elf_backend_of(file);
  if (backend->link && backend->link->before_writing_object) {
    // Its result is not looked at, and an error code it leaves says nothing about the
    // layout.
    tov_saved_error saved = _tov_save_error();
    backend->link->before_writing_object(file, info);
    _tov_restore_error(&saved);
  }
  bool (*fill)(tov *, tov_link_info *) =
      backend->fill_file_header ? backend->fill_file_header : _tov_elf_fill_file_header;
  // The back end's own version replaces the general one completely; only one of the two runs.
  if (!fill(file, info)) return false;

  elf_header_build_state state{info, false};
  tov_map_over_sections(file, elf_build_section_header, &state);
  if (state.failed) return false;
  if (!assign_section_numbers(file, info)) return false;

  elf_strtab_builder *strtab = nullptr;
  // Without a link the symbols come from the file itself, and the table is built after numbering
  // so that the section indices are known. In a link strtab stays null.
  if (!info && symbol_table_needed(file, info)) {
    bool relocatable = !(file->flags & (TOV_FILE_EXECUTABLE | TOV_FILE_DYNAMIC));
    if (!_tov_elf_build_symbol_table(file, &strtab, relocatable, nullptr)) return false;
  }
  // Group contents are filled in here only outside a link, once the members have their indices.
  if (!info) {
    bool failed = false;
    tov_map_over_sections(file, elf_fill_group_section, &failed);
    if (failed) {
      _tov_elf_strtab_free(strtab);
      return false;
    }
  }
  bool ok = layout_after_symbols(file, info, strtab);
  // The strings were written during placement, so the builder is freed whether that succeeded or
  // not.
  _tov_elf_strtab_free(strtab);
  if (!ok) return false;
  // Set only after every step succeeded, so a failed layout is not mistaken for a finished one.
  file->writing_started = 1;
  return true;
}
