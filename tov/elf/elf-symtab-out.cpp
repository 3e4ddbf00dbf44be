// The ".symtab", ".symtab_shndx" and ".strtab" of an ELF file written outside a link:
// the output symbols ordered locals first, a section symbol for every section that has
// none, and each library symbol turned into an ELF symbol.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tov/elf/elf-link-tov.h"
#include "tov/elf/elf-write.h"

namespace {

// Returned by index_of_section when a section has no ELF index; the caller then tries a section of
// the same name.
constexpr int32_t kNoSuchSection = -257;

bool is_elf_symbol(const asymbol *s) {
  return !(s->flags & TOV_SYM_SYNTHETIC) && s->owner && s->owner->target &&
         s->owner->target->flavour == TOV_FLAVOUR_ELF && s->owner->format_data;
}

// The cast holds because base is the first member of elf_symbol. Symbols that are synthetic, or
// whose owner is not an ELF file with format data, give null, so callers must test the result.
const elf_symbol *as_elf(const asymbol *s) {
  return is_elf_symbol(s) ? reinterpret_cast<const elf_symbol *>(s) : nullptr;
}

// A section whose destination is the absolute section has been dropped from the output, except for
// the two special_info_kind values tested here. The absolute section itself is not counted as
// dropped.
bool section_discarded(const asection *s) {
  return s != &tov_abs_section && s->destination_section == &tov_abs_section &&
         s->special_info_kind != 2 && s->special_info_kind != 4;
}

// Both the counting and the placing pass below ask this, and the array of ordered symbols is sized
// from the count, so the answer for a symbol must not change between them.
bool ignored(const asymbol *sym) {
  if (!sym || !sym->section) return true;
  // A section symbol stands for the start of an output section, so one whose section lands at a
  // nonzero offset there is left out.
  if ((sym->flags & TOV_SYM_SECTION) &&
      (!(sym->flags & TOV_SYM_SECTION_SYMBOL_WANTED) || sym->section->offset_in_destination != 0))
    return true;
  return section_discarded(sym->section);
}

bool is_global(tov *file, asymbol *sym) {
  const elf_backend_data *backend = elf_backend_of(file);
  if (backend->symbol_is_global) return backend->symbol_is_global(file, sym);
  // Undefined and common symbols count as global even without a binding flag: the symbol reader
  // sets none for an STB_GLOBAL symbol in those sections.
  return (sym->flags & (TOV_SYM_GLOBAL | TOV_SYM_WEAK | TOV_SYM_UNIQUE)) ||
         sym->section == &tov_und_section ||
         (sym->section && (sym->section->flags & TOV_SF_COMMON_SYMBOLS));
}

// The ELF index a library section is written under, with the special indices.
int32_t index_of_section(tov *file, asection *s) {
  // An elf_index of 0 means that no index has been assigned yet, so the special sections and the
  // hook below are tried instead.
  if (s->backend_data && !tov_is_static_section(s) && s->owner &&
      s->owner->target->flavour == TOV_FLAVOUR_ELF && elf_section_info_of(s)->elf_index != 0)
    return static_cast<int32_t>(elf_section_info_of(s)->elf_index);
  int32_t index = kNoSuchSection;
  if (s == &tov_abs_section)
    index = SHN_ABS;
  else if (s->flags & TOV_SF_COMMON_SYMBOLS)
    index = SHN_COMMON;
  else if (s == &tov_und_section)
    index = SHN_UNDEF;
  const elf_backend_data *backend = elf_backend_of(file);
  int hooked = 0;
  // The hook is asked even when a special index was found, and its answer replaces that index, but
  // only if it returns true.
  if (backend->index_for_section && backend->index_for_section(file, s, &hooked)) index = hooked;
  if (index == kNoSuchSection) tov_set_error(TOV_ERR_NONREPRESENTABLE_SECTION);
  return index;
}

// Alignment for a common symbol that brings none: the size rounded up to a power of two, at most
// 16. A size of 6 gives 8, and a size of 24 gives 16.
uint64_t common_alignment(uint64_t size) {
  if (size >= 16) return 16;
  return uint64_t{1} << tov_ceil_log2(size);
}

// One symbol of the output table before conversion to its external form; destination is its index
// in that table, null entry included.
struct WorkEntry {
  Elf_Internal_Sym sym;
  uint32_t destination;
};

// The index of an absolute ELF symbol copied from another file: placeholders for the
// input's own tables become the output's.
int32_t absolute_index(tov *file, const elf_symbol *es) {
  // This is the data of the output file, while es still carries the index it had in its input.
  const elf_file_data *data = elf_file_data_of(file);
  int32_t shndx = es->internal.st_shndx;
  switch (shndx) {
    case -192:
      return static_cast<int32_t>(data->symbol_table_index);
    case -191:
      return static_cast<int32_t>(data->dynsym_section);
    case -190:
      return static_cast<int32_t>(data->output->string_table_index);
    case -189:
      return static_cast<int32_t>(data->output->section_name_table_index);
    case -188:
      return data->shndx_sections ? static_cast<int32_t>(data->shndx_sections->index) : shndx;
    case SHN_ABS:
    case SHN_COMMON:
      return SHN_ABS;
    default:
      break;
  }
  // Processor and OS specific indices are kept as they are unless the back end translates them.
  if (shndx >= SHN_LOPROC && shndx <= SHN_HIOS) {
    const elf_backend_data *backend = elf_backend_of(file);
    return backend->os_symbol_section_index
               ? backend->os_symbol_section_index(file, const_cast<elf_symbol *>(es))
               : shndx;
  }
  // Only this range is reported. An ordinary input index, say 5, becomes SHN_ABS without a
  // message, since the symbol now lies in the absolute section.
  if (shndx >= -192 && shndx <= -2)
    _tov_report_message("%pB: Unable to handle section index %x in ELF symbol.  Using ABS instead.",
                        file, static_cast<unsigned>(shndx));
  return SHN_ABS;
}

}  // namespace

// Works in passes: find the section symbols already supplied, count, order locals before globals,
// convert to ELF symbols, then fix the name offsets and write the external bytes. On success the
// caller receives the string builder through strtab_out; on failure strtab_out is not touched.
bool _tov_elf_build_symbol_table(tov *file, elf_strtab_builder **strtab_out, bool relocatable,
                                 tov_link_info *info) {
  (void)info;  // the link writes its own table; nothing here reads the link
  elf_file_data *data = elf_file_data_of(file);
  elf_output_data *out = data->output;
  const elf_backend_data *backend = elf_backend_of(file);
  const elf_class_layout *layout = backend->layout;

  // Section symbols by section index.
  uint32_t max_index = 0;
  for (asection *s = file->sections; s; s = s->next)
    if (s->index > max_index) max_index = s->index;
  // Sized by the highest index rather than the number of sections, so gaps in the numbering do no
  // harm. A null slot means that the section has no symbol yet.
  uint32_t slots = max_index + 1;
  auto **sect_syms =
      static_cast<asymbol **>(tov_pool_zalloc(file, uint64_t{slots} * sizeof(asymbol *)));
  if (!sect_syms) return false;
  out->section_symbols = sect_syms;
  out->section_symbol_count = slots;

  asymbol **syms = file->symbol_table;
  uint32_t symcount = file->symbol_count;
  for (uint32_t i = 0; i < symcount; ++i) {
    asymbol *sym = syms[i];
    // Only a symbol at the very start of its section can serve as the section's symbol, hence the
    // tests for a zero value here and a zero offset below.
    if (!sym || !(sym->flags & TOV_SYM_SECTION) || sym->value != 0 ||
        !(sym->flags & TOV_SYM_SECTION_SYMBOL_WANTED) || !sym->section)
      continue;
    asection *sec = sym->section;
    if (sec->offset_in_destination != 0 || sec == &tov_abs_section) continue;
    if (sec->destination_section == &tov_abs_section && sec->special_info_kind != 2 &&
        sec->special_info_kind != 4)
      continue;
    // A symbol of an input section serves the output section that it was placed in. If several
    // qualify for one section, the last one takes the slot.
    asection *target = sec->owner == file ? sec : sec->destination_section;
    if (target && target->owner == file && target->index < slots) sect_syms[target->index] = sym;
  }

  uint64_t locals = 0, globals = 0;
  for (uint32_t i = 0; i < symcount; ++i) {
    if (ignored(syms[i])) continue;
    if (is_global(file, syms[i]))
      ++globals;
    else
      ++locals;
  }
  // Sections still without a symbol contribute their own. This test must match that of the placing
  // loop below, or the local and global ranges would overlap or leave holes.
  for (asection *s = file->sections; s; s = s->next) {
    if (ignored(s->symbol) || sect_syms[s->index]) continue;
    if (is_global(file, s->symbol))
      ++globals;
    else
      ++locals;
  }
  uint64_t count = locals + globals;
  // Keeps count + 1, the number of entries with the null one, within 32 bits for sh_info and the
  // symbol indices.
  if (count >= 0xffffffffu) {
    tov_set_error(TOV_ERR_TOO_BIG);
    return false;
  }
  auto **ordered =
      static_cast<asymbol **>(tov_pool_alloc(file, (count ? count : 1) * sizeof(asymbol *)));
  if (!ordered) return false;
  // Globals start right after the last local. With 3 locals and 2 globals, the locals take
  // positions 0 to 2 and the globals 3 and 4; their ELF indices are 1 to 3 and 4 to 5, and sh_info
  // becomes 4.
  uint64_t next_local = 0, next_global = locals;
  auto place = [&](asymbol *sym) {
    uint64_t at = is_global(file, sym) ? next_global++ : next_local++;
    ordered[at] = sym;
    // Records the symbol's ELF index, one more than its position because entry 0 of the table is
    // the null symbol.
    sym->user_data.i = static_cast<int64_t>(at + 1);
  };
  for (uint32_t i = 0; i < symcount; ++i)
    if (!ignored(syms[i])) place(syms[i]);
  for (asection *s = file->sections; s; s = s->next) {
    if (ignored(s->symbol) || sect_syms[s->index]) continue;
    sect_syms[s->index] = s->symbol;
    place(s->symbol);
  }
  // From here on the file lists its symbols in output order, added section symbols included, even
  // if a later step fails.
  file->symbol_table = ordered;
  file->symbol_count = static_cast<uint32_t>(count);

  // Headers.
  Elf_Internal_Shdr &symtab = data->symbol_table_header;
  symtab.sh_type = SHT_SYMTAB;
  symtab.sh_entsize = layout->sym_size;
  symtab.sh_size = uint64_t{layout->sym_size} * (count + 1);
  // ELF wants the index of the first non-local symbol here; the symbol reader marks a table as bad
  // when bindings disagree with it.
  symtab.sh_info = static_cast<uint32_t>(locals + 1);
  symtab.sh_addralign = uint64_t{1} << layout->file_align_log2;
  data->strtab_hdr.sh_type = SHT_STRTAB;

  // Heap memory, so each failure from here on must free it; the extended index table below comes
  // from the file's pool and needs no release.
  auto *symbytes = static_cast<tov_byte *>(tov_zmalloc(symtab.sh_size));
  if (!symbytes) return false;
  tov_byte *shndx_bytes = nullptr;
  elf_shndx_entry *shndx = data->shndx_sections;
  if (shndx && shndx->header.sh_name != 0) {
    shndx->header.sh_size = 4 * (count + 1);
    shndx_bytes = static_cast<tov_byte *>(tov_pool_zalloc(file, shndx->header.sh_size));
    if (!shndx_bytes) {
      free(symbytes);
      return false;
    }
    shndx->header.contents = shndx_bytes;
    shndx->header.sh_type = SHT_SYMTAB_SHNDX;
    shndx->header.sh_addralign = 4;
    shndx->header.sh_entsize = 4;
  }

  elf_strtab_builder *strtab = _tov_elf_strtab_init();
  std::vector<WorkEntry> work;
  auto fail = [&] {
    _tov_elf_strtab_free(strtab);
    free(symbytes);
    return false;
  };
  if (!strtab) return fail();
  try {
    // The new entries are zeroed, which makes entry 0 the null symbol and leaves st_name 0 for
    // symbols without a name.
    work.resize(count + 1);
  } catch (...) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    return fail();
  }

  bool name_section_symbols = backend->link && backend->link->section_symbol_naming &&
                              backend->link->section_symbol_naming(file);
  for (uint64_t k = 0; k < count; ++k) {
    asymbol *sym = ordered[k];
    const elf_symbol *es = as_elf(sym);
    Elf_Internal_Sym &out_sym = work[k + 1].sym;
    work[k + 1].destination = static_cast<uint32_t>(k + 1);
    flagword f = sym->flags;
    bool section_sym = (f & TOV_SYM_SECTION) != 0;
    bool global = is_global(file, sym);

    // A local section symbol is normally written nameless; the symbol reader gives such a symbol
    // its section's name.
    if (section_sym && !global && !name_section_symbols) {
      out_sym.st_name = 0;
    } else if (sym->name && *sym->name) {
      uint64_t index = _tov_elf_strtab_add_string(strtab, sym->name, false);
      if (index == ELF_STRTAB_FAILED) return fail();
      // For now this is the builder's index of the string, not an offset; the last loop replaces
      // it once the string table is laid out.
      out_sym.st_name = index;
    }

    asection *s = sym->section;
    tov_vma value = sym->value;
    // The value of a common symbol is its size, as the symbol reader sets it, so it goes to
    // st_size, while st_value holds the alignment.
    bool common = !section_sym && (s->flags & TOV_SF_COMMON_SYMBOLS);
    if (common) {
      out_sym.st_size = value;
      out_sym.st_value =
          es && es->internal.st_value ? es->internal.st_value : common_alignment(value);
      out_sym.st_shndx = index_of_section(file, s);
    } else {
      // The section must be switched to the output section before its address is added. Value 0x10
      // at offset 0x200 of an output section at 0x8000 gives 0x8210, or 0x210 in a relocatable
      // file, where values stay relative to the section.
      if (s->destination_section) {
        value += s->offset_in_destination;
        s = s->destination_section;
      }
      if (!relocatable) value += s->virtual_address;
      out_sym.st_value = value;
      out_sym.st_size = es ? es->internal.st_size : 0;
      int32_t shndx;
      if (s == &tov_abs_section && es && es->internal.st_shndx != 0) {
        shndx = absolute_index(file, es);
      } else {
        shndx = index_of_section(file, s);
        if (shndx == kNoSuchSection) {
          asection *same = tov_lookup_section(file, s->name);
          shndx = same ? index_of_section(file, same) : kNoSuchSection;
          if (shndx == kNoSuchSection) {
            _tov_report_message(
                "unable to find equivalent output section for symbol '%s' from section '%s'",
                sym->name ? sym->name : "<Local sym>", s->name);
            tov_set_error(TOV_ERR_INVALID_OPERATION);
            return fail();
          }
        }
      }
      out_sym.st_shndx = shndx;
    }

    unsigned type = STT_NOTYPE;
    // Several type flags may be set together and the first match wins, so an indirect function
    // also flagged as a function stays STT_GNU_IFUNC.
    if (f & TOV_SYM_THREAD_LOCAL)
      type = STT_TLS;
    else if (f & TOV_SYM_IFUNC)
      type = STT_GNU_IFUNC;
    else if (f & TOV_SYM_FUNCTION)
      type = STT_FUNC;
    else if (f & TOV_SYM_OBJECT)
      type = STT_OBJECT;
    else if (f & TOV_SYM_RELC)
      type = STT_RELC;
    else if (f & TOV_SYM_SRELC)
      type = STT_SRELC;
    if (sym->section->flags & TOV_SF_THREAD_LOCAL) type = STT_TLS;
    // The hook sees the generic choice and may replace it, but the section, common and file cases
    // below still override its answer.
    if (es && backend->symbol_type)
      type = static_cast<unsigned>(backend->symbol_type(&es->internal, static_cast<int>(type)));

    unsigned bind;
    // The order of these tests matters. Undefined symbols come before the flag tests because a
    // global one may carry no binding flag and would otherwise end as STB_LOCAL.
    if (section_sym) {
      bind = (f & TOV_SYM_GLOBAL) ? STB_GLOBAL : STB_LOCAL;
      type = STT_SECTION;
    } else if (common) {
      bind = STB_GLOBAL;
      if (type != STT_TLS) {
        // With TOV_FILE_CONVERT_COMMON set, the file decides the type for all its common symbols;
        // otherwise each keeps the kind its own flag records.
        bool as_common = (file->flags & TOV_FILE_CONVERT_COMMON)
                             ? (file->flags & TOV_FILE_COMMON_AS_STT_COMMON) != 0
                             : (f & TOV_SYM_ELF_COMMON) != 0;
        type = as_common ? STT_COMMON : STT_OBJECT;
      }
    } else if (sym->section == &tov_und_section) {
      bind = (f & TOV_SYM_WEAK) ? STB_WEAK : STB_GLOBAL;
    } else if (f & TOV_SYM_FILE) {
      bind = STB_LOCAL;
      type = STT_FILE;
    } else if (f & TOV_SYM_LOCAL) {
      bind = STB_LOCAL;
    } else if (f & TOV_SYM_UNIQUE) {
      bind = STB_GNU_UNIQUE;
    } else if (f & TOV_SYM_WEAK) {
      bind = STB_WEAK;
    } else if (f & TOV_SYM_GLOBAL) {
      bind = STB_GLOBAL;
    } else {
      bind = STB_LOCAL;
    }
    // Binding goes in the high four bits and type in the low four: a global function, 1 and 2,
    // gives 0x12.
    out_sym.st_info = static_cast<unsigned char>((bind << 4) | (type & 0xf));
    // These fields are not derived from the library's flags, so they are carried over from the ELF
    // symbol; other symbols keep zeros.
    if (es) {
      out_sym.st_other = es->internal.st_other;
      memcpy(out_sym.st_target_flags, es->internal.st_target_flags, sizeof out_sym.st_target_flags);
    }
  }

  // Final offsets and the total size are asked for only after this step.
  _tov_elf_strtab_finish(strtab);
  // Starts at 0 so that the null symbol is converted too, and runs to count inclusive.
  for (uint64_t k = 0; k <= count; ++k) {
    WorkEntry &w = work[k];
    if (w.sym.st_name) w.sym.st_name = _tov_elf_strtab_final_offset(strtab, w.sym.st_name);
    layout->swap_symbol_out(file, &w.sym, symbytes + uint64_t{w.destination} * layout->sym_size,
                            shndx_bytes ? shndx_bytes + uint64_t{w.destination} * 4 : nullptr);
  }
  symtab.contents = symbytes;
  *strtab_out = strtab;

  Elf_Internal_Shdr &st = data->strtab_hdr;
  st.sh_size = _tov_elf_strtab_total_size(strtab);
  st.sh_type = SHT_STRTAB;
  st.sh_flags = backend->string_table_section_flags;
  st.sh_addr = 0;
  st.sh_entsize = 0;
  st.sh_link = 0;
  st.sh_info = 0;
  st.sh_addralign = 1;
  return true;
}
