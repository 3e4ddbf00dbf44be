// The symbol, relocation, dynamic, line-lookup, architecture and clean-up slots of every
// ELF target vector. Sizes are checked against the file before anything is allocated;
// the reading itself belongs to the class layout's converters; the nearest-line answer
// combines the debug-information readers with the symbol table.

#include <cstdlib>
#include <cstring>

#include "tov/elf/eh-frame.h"
#include "tov/elf/elf-link-tov.h"
#include "tov/elf/elf-symbols.h"

namespace {

bool opened_for_writing(const tov *file) {
  return file->access_mode == TOV_ACCESS_WRITE || file->access_mode == TOV_ACCESS_READ_WRITE;
}

// Bytes of a pointer array of `count` entries, the null entry 0 of the table making room
// for the terminator.
long pointer_array_size(tov *file, uint64_t count) {
  // With 8-byte pointers, 2^60 entries would take 2^63 bytes, one more than a signed 64-bit long
  // holds, so the limit is tested before the multiplication.
  if (count >= (uint64_t{1} << 60)) {
    tov_set_error(TOV_ERR_TOO_BIG);
    return -1;
  }
  // An empty table has no null entry whose slot could be reused, so the terminator needs a slot of
  // its own.
  if (count == 0) return static_cast<long>(sizeof(asymbol *));
  uint64_t bytes = count * sizeof(asymbol *);
  ufile_ptr readable = tov_readable_size(file);
  // A symbol record takes 16 or 24 bytes in the file, more than its pointer here, so an intact
  // table passes this test. A readable size of 0 turns the test off.
  if (!opened_for_writing(file) && readable != 0 && readable < bytes) {
    tov_set_error(TOV_ERR_TRUNCATED);
    return -1;
  }
  return static_cast<long>(bytes);
}

// The sections that hold relocations against .dynsym.
bool is_dynamic_reloc_section(const elf_file_data *data, const asection *section) {
  const elf_section_info *info = elf_section_info_of(section);
  if (!info) return false;
  const Elf_Internal_Shdr &h = info->header;
  // Both the size query and the reader below select sections through this test, so their counts
  // agree. The size of a compressed section counts packed bytes and could not be divided into
  // entries.
  return h.sh_link == data->dynsym_section && (h.sh_type == SHT_REL || h.sh_type == SHT_RELA) &&
         !(h.sh_flags & SHF_COMPRESSED);
}

}  // namespace

// The null symbol is counted here but not handed out: 240 bytes of 24-byte records give 10 slots,
// room for nine symbols and the terminator.
long _tov_elf_symbol_array_size(tov *file) {
  const elf_file_data *data = elf_file_data_of(file);
  return pointer_array_size(
      file, data->symbol_table_header.sh_size / elf_backend_of(file)->layout->sym_size);
}

long _tov_elf_read_symbols(tov *file, asymbol **symbols) {
  long count = elf_backend_of(file)->layout->read_symbol_table(file, symbols, false);
  // A negative count means failure and leaves the stored symbol_count as it was.
  if (count >= 0) file->symbol_count = static_cast<uint32_t>(count);
  return count;
}

long _tov_elf_dynamic_symbol_array_size(tov *file) {
  const elf_file_data *data = elf_file_data_of(file);
  // Without a .dynsym section header the count found through the dynamic segment is used; when
  // that is 0 too, the file has no dynamic symbols to ask for.
  if (data->dynsym_section != 0)
    return pointer_array_size(file,
                              data->dynsymtab_hdr.sh_size / elf_backend_of(file)->layout->sym_size);
  if (data->dynamic_segment_symbol_count == 0) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return -1;
  }
  return pointer_array_size(file, data->dynamic_segment_symbol_count);
}

long _tov_elf_read_dynamic_symbols(tov *file, asymbol **symbols) {
  long count = elf_backend_of(file)->layout->read_symbol_table(file, symbols, true);
  if (count >= 0) file->dynamic_symbol_count = static_cast<uint32_t>(count);
  return count;
}

long _tov_elf_reloc_array_size(tov *file, asection *section) {
  ufile_ptr readable = tov_readable_size(file);
  // The headers are compared with the file size only for a section that has relocations, in a file
  // that is not being written and whose size is known.
  if (section->reloc_count != 0 && !opened_for_writing(file) && readable != 0) {
    const elf_section_info *info = elf_section_info_of(section);
    uint64_t total = 0;
    // A section can have a REL and a RELA header at once, so their sizes are added up before the
    // comparison.
    for (const tov_elf_section_reloc_data *r : {&info->rel, &info->rela}) {
      if (!r->header) continue;
      // Unsigned addition wraps, so a sum smaller than the old total means overflow.
      if (total + r->header->sh_size < total) {
        tov_set_error(TOV_ERR_TRUNCATED);
        return -1;
      }
      total += r->header->sh_size;
    }
    if (total > readable) {
      tov_set_error(TOV_ERR_TRUNCATED);
      return -1;
    }
  }
  // One slot more than the relocations, for the terminator: 3 relocations need 32 bytes with
  // 8-byte pointers. Widening before the addition keeps a count of 0xffffffff from wrapping to 0.
  return static_cast<long>((uint64_t{section->reloc_count} + 1) * sizeof(arelent *));
}

// The caller's array must have the size that _tov_elf_reloc_array_size gave. It receives pointers
// into the section's input_relocs, not copies, so they are valid only as long as that array is.
long _tov_elf_read_relocs(tov *file, asection *section, arelent **relocs, asymbol **symbols) {
  if (!elf_backend_of(file)->layout->read_relocs(file, section, symbols, false)) return -1;
  for (uint32_t i = 0; i < section->reloc_count; ++i) relocs[i] = &section->input_relocs[i];
  relocs[section->reloc_count] = nullptr;
  return section->reloc_count;
}

long _tov_elf_dynamic_reloc_array_size(tov *file) {
  const elf_file_data *data = elf_file_data_of(file);
  // Index 0 is rejected first, since otherwise every relocation section with an sh_link of 0 would
  // match in the loop.
  if (data->dynsym_section == 0) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return -1;
  }
  // The count starts at 1 for the terminator, so a count of 2 or more below means that at least
  // one entry was found.
  uint64_t count = 1, total = 0;
  for (asection *s = file->sections; s; s = s->next) {
    if (!is_dynamic_reloc_section(data, s)) continue;
    const Elf_Internal_Shdr &h = elf_section_info_of(s)->header;
    if (total + h.sh_size < total) {
      tov_set_error(TOV_ERR_TRUNCATED);
      return -1;
    }
    total += h.sh_size;
    // A header with entry size 0 adds its bytes to the total but no entries, which also avoids a
    // division by zero.
    if (h.sh_entsize != 0) count += h.sh_size / h.sh_entsize;
    if (count >= (uint64_t{1} << 60)) {
      tov_set_error(TOV_ERR_TOO_BIG);
      return -1;
    }
  }
  ufile_ptr readable = tov_readable_size(file);
  if (count >= 2 && !opened_for_writing(file) && readable != 0 && readable < total) {
    tov_set_error(TOV_ERR_TRUNCATED);
    return -1;
  }
  return static_cast<long>(count * sizeof(arelent *));
}

long _tov_elf_read_dynamic_relocs(tov *file, arelent **relocs, asymbol **symbols) {
  const elf_file_data *data = elf_file_data_of(file);
  if (data->dynsym_section == 0) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return -1;
  }
  const elf_class_layout *layout = elf_backend_of(file)->layout;
  // The entries of all matching sections go one after another into the same array. Each section
  // adds no more than sh_size / sh_entsize, the amount counted by
  // _tov_elf_dynamic_reloc_array_size, so the terminator still fits.
  long made = 0;
  for (asection *s = file->sections; s; s = s->next) {
    if (!is_dynamic_reloc_section(data, s)) continue;
    if (!layout->read_relocs(file, s, symbols, true)) return -1;
    const Elf_Internal_Shdr &h = elf_section_info_of(s)->header;
    uint64_t n = h.sh_entsize ? h.sh_size / h.sh_entsize : 0;
    // Never more than the section's reader made.
    if (n > s->reloc_count) n = s->reloc_count;
    for (uint64_t i = 0; i < n; ++i) relocs[made++] = &s->input_relocs[i];
  }
  relocs[made] = nullptr;
  return made;
}

void _tov_elf_describe_symbol(tov *, asymbol *symbol, tov_symbol_info_record *info) {
  tov_symbol_info(symbol, info);
}

// Accepts names such as ".L42", "..x" and "_.L_a", but not "Loop". Each character is read only
// after the one before it matched, so a short name is not read past its end.
bool _tov_elf_local_label_test(tov *, const char *name) {
  if (!name) return false;
  if (name[0] == '.' && (name[1] == 'L' || name[1] == '.')) return true;
  if (strncmp(name, "_.L_", 4) == 0) return true;
  // Names the assembler makes for local labels: 'L', a digit and the byte 0x01.
  return name[0] == 'L' && name[1] >= '0' && name[1] <= '9' && name[2] == '\001';
}

alent *_tov_elf_get_lineno(tov *, asymbol *) {
  _tov_abort_internal_error("elf", 9800, "alent *_tov_elf_get_lineno(tov *, asymbol *)");
}

bool _tov_elf_set_architecture(tov *file, tov_arch_kind arch, unsigned long machine) {
  const elf_backend_data *backend = elf_backend_of(file);
  // Architecture 0 on either side matches everything; two different nonzero ones are refused
  // before the file is changed.
  if (backend->arch != 0 && arch != 0 && backend->arch != static_cast<uint32_t>(arch)) return false;
  return tov_generic_set_architecture(file, arch, machine);
}

bool _tov_elf_find_source_position(tov *file, asymbol **symbols, asection *section, tov_vma offset,
                                   const char **file_name, const char **function, unsigned *line,
                                   unsigned *discriminator) {
  return _tov_elf_find_source_position_alt(file, nullptr, symbols, section, offset, file_name,
                                           function, line, discriminator);
}

// Tries DWARF 2, DWARF 1, stabs and finally the plain symbol table, from the most precise answer
// to the least. The parsed debug information is cached in the file's ELF data, shared with the two
// lookups below and released by _tov_elf_discard_cached_data.
bool _tov_elf_find_source_position_alt(tov *file, const char *alt_file, asymbol **symbols,
                                       asection *section, tov_vma offset, const char **file_name,
                                       const char **function, unsigned *line,
                                       unsigned *discriminator) {
  elf_file_data *data = elf_file_data_of(file);
  const elf_debug_info_readers *debug = elf_debug_readers;
  if (debug->find_source_position(file, alt_file, symbols, nullptr, section, offset, file_name,
                                  function, line, discriminator, &data->dwarf2_info) != 0)
    return true;

  if (debug->dwarf1_find_source_position(file, symbols, section, offset, file_name, function,
                                         line)) {
    // DWARF 1 may know the line but not the function. The symbol table then supplies the name, and
    // it gets file_name only when that is still null or empty, so a known file is not overwritten.
    if (!*function)
      debug->find_function_in_symbols(file, symbols, section, offset,
                                      *file_name && **file_name ? nullptr : file_name, function);
    return true;
  }

  bool found = false;
  // A false result is an error and ends the search; finding nothing is reported through `found`
  // instead and lets the search go on.
  if (!_tov_stabs_find_source_position(file, symbols, section, offset, &found, file_name, function,
                                       line, &data->stabs_info))
    return false;
  // A stabs hit that gives neither a function nor a line is too little, so the symbol table is
  // tried as well.
  if (found && (*function || *line != 0)) return true;

  if (!symbols) return false;
  if (!debug->find_function_in_symbols(file, symbols, section, offset, file_name, function))
    return false;
  *line = 0;
  return true;
}

bool _tov_elf_find_symbol_source_line(tov *file, asymbol **symbols, asymbol *symbol,
                                      const char **file_name, unsigned *line) {
  // The symbol itself says what to look up, so section and offset are passed as null and 0.
  return elf_debug_readers->find_source_position(file, nullptr, symbols, symbol, nullptr, 0,
                                                 file_name, nullptr, line, nullptr,
                                                 &elf_file_data_of(file)->dwarf2_info) != 0;
}

bool _tov_elf_find_inlined_caller(tov *file, const char **file_name, const char **function,
                                  unsigned *line) {
  // No address is passed, so the answer depends on what an earlier position lookup left in
  // dwarf2_info.
  return elf_debug_readers->find_inlined_caller(file, file_name, function, line,
                                                &elf_file_data_of(file)->dwarf2_info);
}

bool _tov_elf_no_info_to_howto(tov *, arelent *, Elf_Internal_Rela *) {
  _tov_abort_internal_error(
      "elf", 10014, "_Bool _tov_elf_no_info_to_howto(tov *, arelent *, Elf_Internal_Rela *)");
}

tov_reloc_status_type tov_elf_vtable_reloc_noop(tov *, arelent *, asymbol *, void *, asection *,
                                                tov *, char **) {
  // Reports success without touching the contents, so a relocation handled here patches nothing.
  return TOV_RELOC_STATUS_OK;
}

bool _tov_elf_discard_cached_data(tov *file) {
  // For other formats, such as archives, format_data is not ELF data and must not be read as such.
  if ((file->format == TOV_FORMAT_OBJECT || file->format == TOV_FORMAT_CORE) && file->format_data) {
    // Only what was made is freed: a file that was only recognised has none of it.
    elf_file_data *data = elf_file_data_of(file);
    if (data->output) _tov_elf_release_output_tables(data);
    if (data->dwarf2_info) elf_debug_readers->free_info(file, &data->dwarf2_info);
    if (data->dwarf1_info) elf_debug_readers->dwarf1_free_info(file, &data->dwarf1_info);
    if (data->stabs_info) _tov_stabs_free_info(file, &data->stabs_info);
    if (data->symbol_table_header.contents) {
      free(data->symbol_table_header.contents);
      // The pointer is cleared so that a second call does not free the same block again.
      data->symbol_table_header.contents = nullptr;
    }
    // The CIE records of a parsed .eh_frame that no later step edited (one the collection
    // removed, say) are still on the heap.
    if (data->eh_frames_parsed)
      for (asection *s = file->sections; s; s = s->next)
        if (eh_section_info *eh = s->backend_data ? eh_section_info_of(s) : nullptr) {
          free(eh->cies);
          eh->cies = nullptr;
        }
    // Sections off the file's list are not reached by the release of mapped contents at
    // close.
    if (_tov_section_mapping_hooks.release)
      for (asection *s = data->unlisted_sections; s; s = s->next)
        if (s->contents_mapped) _tov_section_mapping_hooks.release(s);
  }
  // The generic release comes last because the steps above still read the ELF data and the section
  // list.
  return _tov_generic_discard_cached_data(file);
}
