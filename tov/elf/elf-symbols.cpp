// The ELF32 symbol reader: the static table (.symtab), the dynamic one (.dynsym) or the
// symbols rebuilt from the dynamic segment become the library's symbols, with names,
// sections, section-relative values of executables and shared objects, flags from
// binding and type, and the .gnu.version entry of each.
//
// The result keeps the table's order and every entry but the null one, so that the
// symbol of relocation index k is element k - 1.

#include <cstdlib>

#include "tov/elf/elf-symbols.h"

namespace {

flagword binding_flags(unsigned binding, const asection *section) {
  switch (binding) {
    case STB_LOCAL:
      return TOV_SYM_LOCAL;
    case STB_GLOBAL:
      return section == &tov_und_section || section == &tov_com_section ? 0 : TOV_SYM_GLOBAL;
    case STB_WEAK:
      return TOV_SYM_WEAK;
    case STB_GNU_UNIQUE:
      return TOV_SYM_UNIQUE;
    default:
      return 0;
  }
}

// Indexed by ELF symbol type; types 11 to 15 set nothing.
constexpr flagword kTypeFlags[16] = {
    /* NOTYPE */ 0,
    /* OBJECT */ TOV_SYM_OBJECT,
    /* FUNC */ TOV_SYM_FUNCTION,
    /* SECTION */ TOV_SYM_SECTION | TOV_SYM_DEBUGGING | TOV_SYM_SECTION_SYMBOL_WANTED,
    /* FILE */ TOV_SYM_FILE | TOV_SYM_DEBUGGING,
    /* COMMON */ TOV_SYM_OBJECT | TOV_SYM_ELF_COMMON,
    /* TLS */ TOV_SYM_THREAD_LOCAL,
    /* 7 */ 0,
    /* RELC */ TOV_SYM_RELC,
    /* SRELC */ TOV_SYM_SRELC,
    /* GNU_IFUNC */ TOV_SYM_IFUNC,
};

// The file's own "COMMON" section of a file made by a plug-in.
asection *plugin_common_section(tov *file) {
  if (asection *s = tov_lookup_section(file, "COMMON")) return s;
  return tov_create_section_with_flags(
      file, "COMMON",
      TOV_SF_OCCUPIES_MEMORY | TOV_SF_COMMON_SYMBOLS | TOV_SF_REMOVED_FROM_OUTPUT | TOV_SF_KEEP);
}

// The .gnu.version entries of a section-based dynamic table; null with `failed` clear
// when the table is used without versions.
tov_byte *read_version_entries(tov *file, const Elf_Internal_Shdr &header, uint64_t count,
                               bool &failed) {
  failed = false;
  if (header.sh_size / 2 != count) {
    _tov_report_message("%pB: version count (%ld) does not match symbol count (%ld)", file,
                        static_cast<long>(header.sh_size / 2), static_cast<long>(count));
    return nullptr;
  }
  failed = true;
  // An offset no position can hold lies beyond any file, as a seek there would find.
  if (header.sh_offset > static_cast<uint64_t>(INT64_MAX)) {
    tov_set_error(TOV_ERR_TRUNCATED);
    return nullptr;
  }
  if (tov_seek(file, static_cast<file_ptr>(header.sh_offset), SEEK_SET) != 0) return nullptr;
  ufile_ptr readable = tov_readable_size(file);
  if (readable != 0 && readable < header.sh_size) {
    tov_set_error(TOV_ERR_TRUNCATED);
    return nullptr;
  }
  auto *buffer = static_cast<tov_byte *>(tov_malloc(header.sh_size));
  if (!buffer) return nullptr;
  if (tov_read(buffer, header.sh_size, file) != header.sh_size) {
    if (tov_get_error() == TOV_ERR_NONE) tov_set_error(TOV_ERR_TRUNCATED);
    free(buffer);
    return nullptr;
  }
  failed = false;
  return buffer;
}

}  // namespace

long tov_elf32_read_symbol_table(tov *file, asymbol **out, bool dynamic) {
  elf_file_data *data = elf_file_data_of(file);
  const elf_backend_data *backend = elf_backend_of(file);
  const bool from_segment = data->dynamic_segment_symbol_count != 0;

  Elf_Internal_Shdr *header;
  const Elf_Internal_Shdr *version_header = nullptr;
  uint64_t count;
  if (dynamic) {
    bool definitions_pending =
        (data->dynverdef_section != 0 || data->dynamic_segment_verdef) && !data->verdef;
    bool references_pending =
        (data->dynverref_section != 0 || data->dynamic_segment_verneed) && !data->verref;
    if ((definitions_pending || references_pending) && !_tov_elf_read_version_tables(file, false))
      return -1;
    header = &data->dynsymtab_hdr;
    if (data->dynversym_section != 0) version_header = &data->dynversym_hdr;
    count = from_segment ? data->dynamic_segment_symbol_count : header->sh_size / ELF32_SYM_SIZE;
  } else {
    header = &data->symbol_table_header;
    count = header->sh_size / backend->layout->sym_size;
  }

  if (count == 0) {
    if (backend->after_symbol_table_read) backend->after_symbol_table_read(file, nullptr, 0);
    if (out) out[0] = nullptr;
    return 0;
  }

  Elf_Internal_Sym *internal =
      tov_elf_get_elf_syms(file, header, static_cast<size_t>(count), 0, nullptr, nullptr, nullptr);
  if (!internal) return -1;
  // Which blocks the table reader handed over: its result is ours to free unless it is
  // the header's cached contents or the dynamic-segment array.
  auto release_internal = [&] {
    if (reinterpret_cast<tov_byte *>(internal) != header->contents &&
        internal != data->dynamic_segment_symbols)
      free(internal);
  };

  if (count > UINT64_MAX / sizeof(elf_symbol)) {
    release_internal();
    tov_set_error(TOV_ERR_TOO_BIG);
    return -1;
  }
  auto *symbols = static_cast<elf_symbol *>(tov_pool_zalloc(file, count * sizeof(elf_symbol)));
  if (!symbols) {
    release_internal();
    return -1;
  }

  tov_byte *versions = nullptr;
  if (version_header && !data->dynamic_segment_versym) {
    bool failed;
    versions = read_version_entries(file, *version_header, count, failed);
    if (failed) {
      release_internal();
      return -1;
    }
  }

  const bool relative = (file->flags & (TOV_FILE_EXECUTABLE | TOV_FILE_DYNAMIC)) != 0;
  asection *common = nullptr;
  for (uint64_t i = 1; i < count; ++i) {
    const Elf_Internal_Sym &isym = internal[i];
    // Locals come first, up to sh_info: a table that breaks the rule is marked, and the
    // link code then reads every symbol by its binding.
    if (!dynamic && !from_segment &&
        (i < header->sh_info) != (elf_st_bind(isym.st_info) == STB_LOCAL))
      data->bad_symbol_table = true;
    elf_symbol *sym = &symbols[i];
    sym->internal = isym;
    sym->base.owner = file;

    if (from_segment) sym->base.name = data->dynamic_segment_strtab + isym.st_name;

    asection *section;
    tov_vma value = isym.st_value;
    if (isym.st_shndx == SHN_ABS) {
      section = &tov_abs_section;
    } else if (isym.st_shndx == SHN_COMMON) {
      value = isym.st_size;
      if (file->flags & TOV_FILE_PLUGIN_PLACEHOLDER) {
        if (!common) common = plugin_common_section(file);
        section = common;
      } else {
        section = &tov_com_section;
      }
    } else if (isym.st_shndx == SHN_UNDEF) {
      section = &tov_und_section;
    } else if (from_segment) {
      section = _tov_elf_section_for_dynamic_symbol(file, &isym);
    } else {
      section = isym.st_shndx > 0
                    ? tov_elf_index_to_section(file, static_cast<unsigned>(isym.st_shndx))
                    : nullptr;
      if (!section) section = &tov_abs_section;
    }
    if (!section) {
      free(versions);
      release_internal();
      return -1;
    }
    sym->base.section = section;
    // Only a section symbol without a name of its own is known by its section's name; any
    // other nameless symbol (a FILE or FUNC entry, say) keeps the empty name.
    if (!from_segment) {
      asection *named_by = elf_st_type(isym.st_info) == STT_SECTION ? section : nullptr;
      sym->base.name = tov_elf_symbol_name(file, header, &sym->internal, named_by);
    }
    if (relative) value -= section->virtual_address;
    sym->base.value = value;

    flagword flags = binding_flags(elf_st_bind(isym.st_info), section);
    flags |= kTypeFlags[elf_st_type(isym.st_info)];
    if (dynamic) flags |= TOV_SYM_DYNAMIC;
    sym->base.flags = flags;

    if (data->dynamic_segment_versym)
      sym->version =
          static_cast<uint16_t>(file->target->data_get_u16(data->dynamic_segment_versym + 2 * i));
    else if (versions) {
      Elf_Internal_Versym entry;
      _tov_elf_swap_versym_in(file, versions + 2 * i, &entry);
      sym->version = entry.vs_vers;
    }

    if (backend->adjust_read_symbol) backend->adjust_read_symbol(file, &sym->base);
  }

  if (backend->after_symbol_table_read)
    backend->after_symbol_table_read(file, symbols, static_cast<unsigned>(count));

  if (out) {
    for (uint64_t i = 1; i < count; ++i) out[i - 1] = &symbols[i].base;
    out[count - 1] = nullptr;
  }
  free(versions);
  release_internal();
  return static_cast<long>(count - 1);
}
