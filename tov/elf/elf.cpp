// The ELF data of a file and its sections, the generic back-end hooks, ELF string tables,
// raw symbols, the local-symbol cache, SHF_LINK_ORDER links and section groups.

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "tov/cursor.h"
#include "tov/elf/elf-link-tov.h"
#include "tov/elf/elf-public.h"
#include "tov/elf/elf-read.h"
#include "tov/elf/elf-swap.h"
#include "tov/elf/elf-tov.h"

namespace {

// Keeps the mapping (or, with length 0, the malloc'd buffer) of a section's contents.
bool record_section_mapping(asection *section, void *base, size_t length) {
  // Fails, storing nothing, when the section has no ELF record. An earlier pair is overwritten
  // without being released, so a section has to give up its old buffer first.
  elf_section_info *info = elf_section_info_of(section);
  if (!info) return false;
  info->mmap_base = base;
  info->mmap_size = length;
  return true;
}

// Gives back what record_section_mapping stored. The length alone tells the two kinds apart: 8192
// means a mapping of 8192 bytes for munmap, 0 means a block for free.
void release_section_mapping(asection *section) {
  elf_section_info *info = elf_section_info_of(section);
  if (!info || !info->mmap_base) return;
  if (info->mmap_size)
    munmap(info->mmap_base, info->mmap_size);
  else
    free(info->mmap_base);
  // Clearing the base makes a second call return early instead of releasing the block twice. The
  // contents pointer goes with it, since it would otherwise be left pointing at released memory.
  info->mmap_base = nullptr;
  info->mmap_size = 0;
  section->contents = nullptr;
  section->contents_mapped = 0;
}

// Handed out for string offset 0. It is not null, so callers can tell an empty name from a failed
// lookup.
const char kEmpty[] = "";

}  // namespace

// ---------------------------------------------------------------------------------------
// File data

bool tov_elf_alloc_file_data(tov *file, size_t size) {
  // A caller may ask for more than elf_file_data, for a larger record that begins with it. Less is
  // reported and then raised, because the code below writes the fields of elf_file_data in any
  // case.
  if (size < sizeof(elf_file_data)) _tov_assertion_failed("elf", __LINE__);
  if (size < sizeof(elf_file_data)) size = sizeof(elf_file_data);
  auto *data = static_cast<elf_file_data *>(tov_pool_zalloc(file, size));
  if (!data) return false;
  file->format_data = data;
  const elf_backend_data *backend = elf_backend_of(file);
  // The mask is applied on both sides: the other bits of object_flags survive, and a target id
  // wider than its field cannot spill into them.
  data->object_flags = (data->object_flags & ~ELF_OBJECT_TARGET_ID_MASK) |
                       (backend->target_id & ELF_OBJECT_TARGET_ID_MASK);
  // Only a file that can be written gets the output record; for one opened for reading, `output`
  // stays null from the zeroed pool.
  if (file->access_mode != TOV_ACCESS_READ) {
    auto *output = static_cast<elf_output_data *>(tov_pool_zalloc(file, sizeof(elf_output_data)));
    if (!output) return false;
    // The zeroed block would give 0 here, which could pass for a real size; -1 cannot.
    output->program_header_size = -1;
    data->output = output;
  }
  // The hooks are not kept per file: each call stores the same two functions, so repeating it
  // changes nothing.
  _tov_section_mapping_hooks.record = record_section_mapping;
  _tov_section_mapping_hooks.release = release_section_mapping;
  return true;
}

// Leaves both results untouched when it returns false. A back end without a layout counts as 64
// bits wide.
bool tov_elf_address_width(const tov *file, unsigned *bits, bool *sign_extended) {
  if (file->target->flavour != TOV_FLAVOUR_ELF || !file->target->backend_record) return false;
  const elf_backend_data *backend = elf_backend_of(file);
  *bits = backend->layout ? backend->layout->arch_bits : 64;
  *sign_extended = elf_backend_flag(backend, ELF_BACKEND_SIGN_EXTEND_VMA);
  return true;
}

bool tov_elf_make_object_data(tov *file) {
  return tov_elf_alloc_file_data(file, sizeof(elf_file_data));
}

bool tov_elf_make_core_data(tov *file) {
  // The target's own object set-up runs first, because it makes the file data that the core record
  // is hung on below. Going through the slot lets a target with a larger record allocate that one.
  if (!file->target->init_new_file[TOV_FORMAT_OBJECT](file)) return false;
  auto *core = static_cast<elf_core_info *>(tov_pool_zalloc(file, sizeof(elf_core_info)));
  if (!core) return false;
  elf_file_data_of(file)->core = core;
  return true;
}

// ---------------------------------------------------------------------------------------
// Generic back-end hooks

namespace {

// One constant entry shared by the relocations of the generic target; nothing is allocated for
// each relocation.
const reloc_howto_type kUnknownHowto = {
    .type = 0,
    .name = "UNKNOWN",
};

// The section callback returns nothing, so its finding travels back through this record.
struct generic_reloc_walk {
  bool found;
};

// Does not stop the walk: a file with three relocated sections gets three messages, and the error
// is set again each time.
void elf32_generic_note_relocs(tov *file, asection *section, void *arg) {
  if (!(section->flags & TOV_SF_HAS_RELOCATIONS)) return;
  _tov_report_message("%pB: relocations in generic ELF (EM: %d)", file,
                      static_cast<int>(elf_file_data_of(file)->header.e_machine));
  tov_set_error(TOV_ERR_WRONG_FORMAT);
  static_cast<generic_reloc_walk *>(arg)->found = true;
}

}  // namespace

// The generic target cannot apply relocations, so a file that has them is refused before any of
// its symbols enter the link.
bool tov_elf32_generic_link_enter_symbols(tov *file, tov_link_info *info) {
  generic_reloc_walk walk{false};
  tov_map_over_sections(file, elf32_generic_note_relocs, &walk);
  if (walk.found) return false;
  // The linker part is reached through a pointer that may be null; the call then ends as an
  // invalid operation rather than a jump through null.
  if (!info || !elf_link_support) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  return elf_link_support->add_object_symbols(file, info);
}

// Succeeds for every relocation, whatever its type number, so relocations can be listed even
// though this target does not know them.
bool tov_elf32_generic_rela_howto(tov *, arelent *reloc, const Elf_Internal_Rela *) {
  reloc->howto = &kUnknownHowto;
  return true;
}

bool tov_elf32_generic_rel_howto(tov *, arelent *reloc, const Elf_Internal_Rela *) {
  reloc->howto = &kUnknownHowto;
  return true;
}

// ---------------------------------------------------------------------------------------
// Reading helpers

bool _tov_elf_read_exact(tov *file, void *buffer, tov_size_type count) {
  // The error is cleared first so that a short read can be told from a failed one: if tov_read set
  // a reason, it is kept, otherwise the file simply ended and the error becomes "truncated".
  // Recognition relies on this when it turns short headers into "wrong format" but lets system
  // errors through.
  tov_set_error(TOV_ERR_NONE);
  if (tov_read(buffer, count, file) == count) return true;
  if (tov_get_error() == TOV_ERR_NONE) tov_set_error(TOV_ERR_TRUNCATED);
  return false;
}

// Returns a malloc'd block that the caller frees. Null always means failure, since an empty table
// still gets a block of one byte.
tov_byte *_tov_elf_read_table(tov *file, uint64_t offset, uint64_t count) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    tov_set_error(TOV_ERR_TRUNCATED);
    return nullptr;
  }
  if (tov_seek(file, static_cast<file_ptr>(offset), SEEK_SET) != 0) return nullptr;
  ufile_ptr readable = tov_readable_size(file);
  // Written as a subtraction so that offset + count cannot wrap. With 1000 readable bytes, offset
  // 900 and count 200, 200 > 100 refuses the read. A readable size of 0 means unknown, and then
  // only the stepwise reading below bounds the allocation.
  if (readable != 0 && (offset > readable || count > readable - offset)) {
    tov_set_error(TOV_ERR_TRUNCATED);
    return nullptr;
  }
  // Grow with the data actually read: 1 MiB at a time.
  constexpr uint64_t kChunk = 1u << 20;
  tov_byte *buffer = nullptr;
  uint64_t done = 0;
  while (done < count) {
    // A table of 2.5 MiB is read in steps of 1, 1 and 0.5 MiB. A huge false count in a short file
    // thus fails at the first missing byte, with at most one step allocated beyond the data.
    uint64_t step = count - done < kChunk ? count - done : kChunk;
    auto *grown = static_cast<tov_byte *>(tov_realloc(buffer, done + step));
    if (!grown) {
      // The old block is still held when growing fails, so it has to be freed here.
      free(buffer);
      return nullptr;
    }
    buffer = grown;
    if (!_tov_elf_read_exact(file, buffer + done, step)) {
      free(buffer);
      return nullptr;
    }
    done += step;
  }
  if (!buffer) buffer = static_cast<tov_byte *>(tov_malloc(1));
  return buffer;
}

// The mark is one per file, not one per message: after a warning about a section past the end, a
// later one about alignment is silent. The format must take the file as its only argument.
void _tov_elf_warn_corrupt_once(tov *file, const char *format) {
  if (file->corrupt_warning_given) return;
  _tov_report_message(format, file);
  file->corrupt_warning_given = 1;
}

// ---------------------------------------------------------------------------------------
// String tables

char *tov_elf_load_string_section(tov *file, unsigned index) {
  elf_file_data *data = elf_file_data_of(file);
  if (!data->section_headers || index >= data->num_sections) return nullptr;
  Elf_Internal_Shdr *h = data->section_headers[index];
  if (!h) return nullptr;
  // A table is loaded once; later calls return the same bytes, which stay owned by the file.
  if (h->contents) return reinterpret_cast<char *>(h->contents);
  tov_byte *bytes = nullptr;
  // A small table that the file's mapping serves is copied from there into the file's
  // pool, where the read would put it.
  if (h->sh_size != 0 && h->sh_size < tov_mmap_threshold) {
    // The copy may be refused, and the pool block is then given back so that the general read
    // below starts afresh.
    bytes = static_cast<tov_byte *>(tov_pool_alloc(file, h->sh_size));
    if (bytes && !_tov_copy_if_viewable(file, h->sh_offset, bytes, h->sh_size)) {
      tov_pool_release(file, bytes);
      bytes = nullptr;
    }
  }
  // Serves large tables and the small ones the copy could not provide. The size test keeps an
  // empty table from being read, so `bytes` is set only when there is a last byte to look at
  // below.
  if (!bytes && h->sh_size != 0 && h->sh_offset <= static_cast<uint64_t>(INT64_MAX) &&
      tov_seek(file, static_cast<file_ptr>(h->sh_offset), SEEK_SET) == 0)
    bytes = static_cast<tov_byte *>(_tov_map_persistent(file, h->sh_size));
  // Both outcomes below write to the header, so it no longer equals its section's copy. Without
  // the mark, settle_headers could switch to that copy and lose the loaded contents.
  elf_note_header_rewritten(data, index);
  if (!bytes) {
    // Remembered, so the read is never retried.
    h->sh_size = 0;
    // With the size now 0, both ways of loading above are skipped on the next call.
    h->contents = nullptr;
    return nullptr;
  }
  // Every string handed out must end inside the table. A table "abc" without its zero becomes
  // "ab": the last character is given up rather than reading past the block.
  if (bytes[h->sh_size - 1] != 0) {
    _tov_report_message("%pB: string table [%u] is corrupt", file, index);
    bytes[h->sh_size - 1] = 0;
  }
  h->contents = bytes;
  return reinterpret_cast<char *>(bytes);
}

namespace {

// The general lookup, with a message for each kind of failure it finds in the table's type or the
// offset. `depth` counts the nested lookups made only to name a section in such a message.
const char *section_string(tov *file, unsigned index, unsigned offset, int depth) {
  if (offset == 0) return kEmpty;
  elf_file_data *data = elf_file_data_of(file);
  if (!data->section_headers || index >= data->num_sections) return nullptr;
  Elf_Internal_Shdr *h = data->section_headers[index];
  if (!h) return nullptr;
  if (!h->contents) {
    // Types from SHT_LOOS upward are let through, since a system-specific section may hold
    // strings; of the standard types only SHT_STRTAB may.
    if (h->sh_type != SHT_STRTAB && h->sh_type < SHT_LOOS) {
      _tov_report_message("%pB: attempt to load strings from a non-string section (number %d)",
                          file, static_cast<int>(index));
      return nullptr;
    }
    // The load ends the table with a zero itself, so only contents that were already there need
    // the check for one below.
    if (!tov_elf_load_string_section(file, index)) return nullptr;
  } else if (h->sh_size == 0 || h->contents[h->sh_size - 1] != 0) {
    return nullptr;
  }
  if (offset < h->sh_size) return reinterpret_cast<const char *>(h->contents) + offset;

  const char *name = nullptr;
  unsigned shstrndx = data->header.e_shstrndx;
  // The section-name table cannot look up its own name through the very offset that just failed.
  // Other names may be bad in turn, so the nesting stops at depth 3, after at most four messages.
  if (index == shstrndx && offset == h->sh_name)
    name = ".shstrtab";
  else if (depth < 3)
    name = section_string(file, shstrndx, h->sh_name, depth + 1);
  _tov_report_message("%pB: invalid string offset %u >= %lu for section `%s'", file, offset,
                      static_cast<unsigned long>(h->sh_size), name ? name : "");
  return nullptr;
}

}  // namespace

// Null means the string could not be had, while offset 0 gives an empty string. The result points
// into the table's contents and is not the caller's to free.
const char *tov_elf_section_string(tov *file, unsigned index, unsigned offset) {
  // A string of a table already loaded, the usual case, without the general path.
  const elf_file_data *data = elf_file_data_of(file);
  if (offset != 0 && data->section_headers && index < data->num_sections) {
    const Elf_Internal_Shdr *h = data->section_headers[index];
    if (h && h->contents && offset < h->sh_size && h->contents[h->sh_size - 1] == 0)
      return reinterpret_cast<const char *>(h->contents) + offset;
    // The first string of a string table not yet loaded: the load ends the table with a
    // zero and leaves no empty table behind, so a string inside it is served here too.
    if (h && !h->contents && h->sh_type == SHT_STRTAB) {
      if (!tov_elf_load_string_section(file, index)) return nullptr;
      if (offset < h->sh_size) return reinterpret_cast<const char *>(h->contents) + offset;
    }
  }
  return section_string(file, index, offset, 0);
}

// ---------------------------------------------------------------------------------------
// Raw symbols

Elf_Internal_Sym *tov_elf_get_elf_syms(tov *file, Elf_Internal_Shdr *symtab_header, size_t count,
                                       size_t first, Elf_Internal_Sym *internal, void *external,
                                       Elf_External_Sym_Shndx *shndx) {
  if (!file->target || file->target->flavour != TOV_FLAVOUR_ELF)
    _tov_abort_internal_error(
        "elf", 395,
        "Elf_Internal_Sym *tov_elf_get_elf_syms(tov *, Elf_Internal_Shdr *, size_t, size_t, "
        "Elf_Internal_Sym *, void *, Elf_External_Sym_Shndx *)");
  // With no symbols wanted, the result is `internal` even when that is null, so null is a failure
  // only for a count above 0.
  if (count == 0) return internal;
  elf_file_data *data = elf_file_data_of(file);

  // Symbols read from the dynamic segment: served as a copy, so that the caller owns the
  // result whichever way the file keeps its symbols.
  if (data->dynamic_segment_symbol_count != 0) {
    uint64_t total = data->dynamic_segment_symbol_count;
    // Refuses a range outside the table without adding: of 10 symbols, first 8 and count 3 fail
    // because 3 > 2.
    if (first > total || count > total - first) {
      tov_set_error(TOV_ERR_INVALID_OPERATION);
      return nullptr;
    }
    Elf_Internal_Sym *out = internal;
    if (!out) {
      // Guards the product below: with entries of 32 bytes, 2^59 of them would make 2^64 and wrap
      // to 0.
      if (count >= (size_t{1} << 59)) {
        tov_set_error(TOV_ERR_TOO_BIG);
        return nullptr;
      }
      out = static_cast<Elf_Internal_Sym *>(tov_malloc(count * sizeof(Elf_Internal_Sym)));
      if (!out) return nullptr;
    }
    memcpy(out, data->dynamic_segment_symbols + first, count * sizeof(Elf_Internal_Sym));
    return out;
  }

  const elf_class_layout *layout = elf_backend_of(file)->layout;
  const uint64_t entry = layout->sym_size;

  // The extended-index table of this symbol table.
  const Elf_Internal_Shdr *shndx_header = nullptr;
  // A table belongs to this symbol table when its sh_link leads to the very header object passed
  // in; addresses are compared, not contents, so a caller's copy of the header finds no match.
  for (elf_shndx_entry *e = data->shndx_sections; e; e = e->next)
    if (e->header.sh_link < data->num_sections &&
        data->section_headers[e->header.sh_link] == symtab_header) {
      shndx_header = &e->header;
      break;
    }
  // If no link matches, the file's main symbol table falls back on the first extended-index table.
  // Other symbol tables go without.
  if (!shndx_header && symtab_header == &data->symbol_table_header && data->shndx_sections)
    shndx_header = &data->shndx_sections->header;

  if (count > UINT64_MAX / entry || first > UINT64_MAX / entry) {
    tov_set_error(TOV_ERR_TOO_BIG);
    return nullptr;
  }
  uint64_t raw_size = count * entry;
  uint64_t raw_pos = symtab_header->sh_offset + first * entry;
  // A sum smaller than its start has wrapped; one above INT64_MAX cannot be a file position.
  if (raw_pos < symtab_header->sh_offset || raw_pos > static_cast<uint64_t>(INT64_MAX)) {
    tov_set_error(TOV_ERR_TOO_BIG);
    return nullptr;
  }
  if (tov_seek(file, static_cast<file_ptr>(raw_pos), SEEK_SET) != 0) return nullptr;
  // `raw` starts as the caller's buffer and may come back pointing at temporary memory. Comparing
  // it with `external` later tells whether there is anything to release.
  void *raw = external;
  size_t raw_length = raw_size;
  void *raw_base = nullptr;
  if (!_tov_mmap_read_temporary(&raw, &raw_length, &raw_base, file, false)) {
    if (raw != external) _tov_munmap_temporary(raw_base, raw_length);
    if (tov_get_error() == TOV_ERR_NONE) tov_set_error(TOV_ERR_TRUNCATED);
    return nullptr;
  }

  void *words = nullptr;
  size_t words_length = 0;
  void *words_base = nullptr;
  Elf_Internal_Sym *result = nullptr;
  Elf_Internal_Sym *allocated = nullptr;
  bool ok = true;
  if (shndx_header && shndx_header->sh_size != 0) {
    // One 4-byte word goes with each symbol, so symbol 10 has its word 40 bytes into the table.
    uint64_t pos = shndx_header->sh_offset + first * 4;
    if (count >= (uint64_t{1} << 62) || first >= (uint64_t{1} << 62) ||
        pos < shndx_header->sh_offset || pos > static_cast<uint64_t>(INT64_MAX)) {
      tov_set_error(TOV_ERR_TOO_BIG);
      ok = false;
    } else if (tov_seek(file, static_cast<file_ptr>(pos), SEEK_SET) != 0) {
      ok = false;
    } else {
      words = shndx;
      words_length = count * 4;
      if (!_tov_mmap_read_temporary(&words, &words_length, &words_base, file, false)) {
        if (tov_get_error() == TOV_ERR_NONE) tov_set_error(TOV_ERR_TRUNCATED);
        ok = false;
      }
    }
  }

  // From here failures go through `ok` instead of returning, so that both temporary reads are
  // released at the end.
  if (ok) {
    result = internal;
    if (!result) {
      if (count >= (uint64_t{1} << 59)) {
        tov_set_error(TOV_ERR_TOO_BIG);
        ok = false;
      } else {
        // Kept apart from `result` so that a failed conversion frees only a block made here, never
        // the caller's. On success the block passes to the caller, who frees it.
        allocated = static_cast<Elf_Internal_Sym *>(tov_malloc(count * sizeof(Elf_Internal_Sym)));
        result = allocated;
        ok = allocated != nullptr;
      }
    }
  }

  if (ok) {
    const auto *p = static_cast<const tov_byte *>(raw);
    const auto *w = static_cast<const tov_byte *>(words);
    for (size_t i = 0; i < count; ++i, p += entry) {
      // Fails for a symbol whose section index is held in the extended table when there is no word
      // to take it from. The number reported counts from the start of the symbol table, not of
      // this batch.
      if (!layout->swap_symbol_in(file, p, w, &result[i])) {
        _tov_report_message("%pB symbol number %lu references nonexistent SHT_SYMTAB_SHNDX section",
                            file, static_cast<unsigned long>(first + i));
        // A failure carries its reason, for callers that report it with the file's name.
        tov_set_error(TOV_ERR_BAD_VALUE);
        free(allocated);
        result = nullptr;
        ok = false;
        break;
      }
      // Without an extended table the pointer must stay null, since that is how the conversion
      // knows there is none.
      if (w) w += 4;
    }
  }

  // The converted symbols hold no pointers into the raw bytes, so these can go on success as well.
  if (words && words != shndx) _tov_munmap_temporary(words_base, words_length);
  if (raw != external) _tov_munmap_temporary(raw_base, raw_length);
  return ok ? result : nullptr;
}

// Never returns null: a name that cannot be read becomes tov_corrupt_symbol_name, so callers can
// print the result directly.
const char *tov_elf_symbol_name(tov *file, Elf_Internal_Shdr *symtab_header,
                                Elf_Internal_Sym *symbol, asection *symbol_section) {
  elf_file_data *data = elf_file_data_of(file);
  unsigned table = symtab_header->sh_link;
  uint64_t offset = symbol->st_name;
  // A section symbol usually has no name of its own and borrows its section's, from the
  // section-name table. A negative index is a reserved one and names no header.
  if (offset == 0 && elf_st_type(symbol->st_info) == STT_SECTION && symbol->st_shndx >= 0 &&
      static_cast<uint32_t>(symbol->st_shndx) < data->num_sections && data->section_headers) {
    table = data->header.e_shstrndx;
    offset = data->section_headers[symbol->st_shndx]->sh_name;
  }
  const char *name = tov_elf_section_string(file, table, static_cast<unsigned>(offset));
  if (!name) return tov_corrupt_symbol_name;
  if (*name == 0 && symbol_section) return symbol_section->name;
  return name;
}

// Each index has one possible slot, its low five bits: symbols 5 and 37 both use slot 5 and
// replace each other. The returned pointer therefore holds only until a lookup that lands in the
// same slot or names another file.
Elf_Internal_Sym *tov_elf_cached_local_symbol(elf_local_symbol_cache *cache, tov *file,
                                              unsigned long index) {
  unsigned slot = index & 31;
  if (cache->file == file && cache->indices[slot] == index) return &cache->symbols[slot];
  // Buffers for one raw symbol and its extended index, so that a miss needs no allocation for
  // them.
  unsigned char raw[ELF32_SYM_SIZE];
  Elf_External_Sym_Shndx word;
  // The slots record only the index, so a change of file must empty all of them; otherwise symbol
  // 5 of the old file would answer for the new one.
  if (cache->file != file) {
    for (unsigned long &i : cache->indices) i = ~0ul;
    cache->file = file;
  }
  // Emptied before the read, because a failed read may leave the symbol half written. The index
  // goes back only after success.
  cache->indices[slot] = ~0ul;
  if (!tov_elf_get_elf_syms(file, &elf_file_data_of(file)->symbol_table_header, 1, index,
                            &cache->symbols[slot], raw, &word))
    return nullptr;
  cache->indices[slot] = index;
  return &cache->symbols[slot];
}

// ---------------------------------------------------------------------------------------
// SHF_LINK_ORDER links and section groups

namespace {

// The name of a group: its key symbol (sh_info of the symbol table its sh_link names).
const char *group_signature(tov *file, const Elf_Internal_Shdr *group) {
  elf_file_data *data = elf_file_data_of(file);
  if (group->sh_link >= data->num_sections ||
      data->section_headers[group->sh_link]->sh_type != SHT_SYMTAB)
    return nullptr;
  // The symbol read below uses the file's own symbol-table header, which loading this section has
  // to fill in first.
  if (!_tov_elf_load_section_header(file, group->sh_link)) return nullptr;
  Elf_Internal_Sym sym;
  unsigned char raw[ELF32_SYM_SIZE];
  Elf_External_Sym_Shndx word;
  if (!tov_elf_get_elf_syms(file, &data->symbol_table_header, 1, group->sh_info, &sym, raw, &word))
    return nullptr;
  unsigned table = data->symbol_table_header.sh_link;
  uint64_t offset = sym.st_name;
  // The same borrowing of a section's name as in tov_elf_symbol_name, for a group whose key is a
  // nameless section symbol.
  if (offset == 0 && elf_st_type(sym.st_info) == STT_SECTION && sym.st_shndx >= 0 &&
      static_cast<uint32_t>(sym.st_shndx) < data->num_sections) {
    table = data->header.e_shstrndx;
    offset = data->section_headers[sym.st_shndx]->sh_name;
  }
  return tov_elf_section_string(file, table, static_cast<unsigned>(offset));
}

bool read_group(tov *file, unsigned index) {
  elf_file_data *data = elf_file_data_of(file);
  Elf_Internal_Shdr *h = data->section_headers[index];
  asection *group = h->section;
  if (h->sh_size < 4 || h->sh_size % 4 != 0 || h->sh_entsize != 4 || !group) {
    _tov_report_message("%pB: section group entry number %u is corrupt", file, index);
    return false;
  }
  // Only the flag word is present: a group without members is accepted as it is, and its flags are
  // not looked at.
  if (h->sh_size < 8) return true;
  tov_byte *contents = nullptr;
  if (!tov_malloc_and_get_section(file, group, &contents)) {
    _tov_report_message("%pB: could not read contents of group [%u]", file, index);
    return false;
  }
  // The section and its header may disagree about the size; the smaller is used, cut to whole
  // words. Sizes 22 and 24 give 20.
  tov_size_type size = group->size < h->sh_size ? group->size : h->sh_size;
  size &= ~tov_size_type{3};
  tov_io::ByteCursor words(contents, size, elf_header_big_endian(file));
  elf_section_info *group_info = elf_section_info_of(group);
  asection *previous = nullptr;
  const char *name = nullptr;
  bool ok = true;
  // Walks the members from last to first and stops before word 0, which holds the flags: 16 bytes
  // give the words at 12, 8 and 4. A bad entry is reported and skipped, and the rest of the group
  // still counts.
  for (tov_size_type pos = size; pos >= 8 && ok; pos -= 4) {
    words.seek(pos - 4);
    uint32_t member = words.u32();
    if (member == 0 || member >= data->num_sections ||
        data->section_headers[member]->sh_type == SHT_GROUP) {
      _tov_report_message("%pB: invalid entry (%#x) in group [%u]", file, member, index);
      continue;
    }
    Elf_Internal_Shdr *mh = data->section_headers[member];
    asection *ms = mh->section;
    elf_section_info *mi = ms ? elf_section_info_of(ms) : nullptr;
    // A section belongs to one group at most, and the first group read keeps it.
    if (mi && mi->group_section && mi->group_section != group) {
      _tov_report_message("%pB: invalid entry (%#x) in group [%u]", file, member, index);
      continue;
    }
    // Membership in the list decides, even if the member's header lacked the flag. The mark keeps
    // this change from being lost to the section's copy in settle_headers.
    mh->sh_flags |= SHF_GROUP;
    elf_note_header_rewritten(data, member);
    // Relocation sections are normally attached to their target and have no section here, so they
    // pass silently; other types are reported.
    if (!ms) {
      if (mh->sh_type != SHT_REL && mh->sh_type != SHT_RELA) {
        const char *mname = tov_elf_section_string(file, data->header.e_shstrndx, mh->sh_name);
        _tov_report_message("%pB: unexpected type (%#x) section `%s' in group [%u]", file,
                            mh->sh_type, mname ? mname : "", index);
      }
      continue;
    }
    // Already in this group, so the entry is a repeat; linking it again would break the ring.
    if (mi->group_section) continue;
    // The name is looked up only once a member with a section turns up. Failing to find it fails
    // the whole group, before any member is linked.
    if (!previous) {
      name = group_signature(file, h);
      if (!name) {
        ok = false;
        break;
      }
      mi->next_in_group = ms;
      group_info->next_in_group = ms;
    } else {
      elf_section_info *pi = elf_section_info_of(previous);
      // Members form a ring, each new one put in after the previous. For members 5, 6 and 7 the
      // group points to 7, then 7 to 6, 6 to 5 and 5 back to 7. A walk must stop on returning to
      // its first member, as no link is null.
      mi->next_in_group = pi->next_in_group;
      pi->next_in_group = ms;
    }
    mi->group_name.name = name;
    mi->group_section = group;
    previous = ms;
  }
  if (ok) {
    // Flag bits of the duplicate rule are cleared together with setting "linked once", so that no
    // rule set earlier remains.
    words.seek(0);
    if (words.u32() & GRP_COMDAT)
      group->flags = (group->flags & ~TOV_SF_DUPLICATE_RULE) | TOV_SF_LINKED_ONCE;
  }
  free(contents);
  return ok;
}

}  // namespace

// Needs every header loaded, since both parts look sections up through the headers. The two flags
// let a caller skip a part it knows the file has no use for. An error does not stop the work: the
// remaining links and groups are still handled and reported, and false comes back at the end.
bool _tov_elf_resolve_links_and_groups(tov *file, bool link_order, bool groups) {
  elf_file_data *data = elf_file_data_of(file);
  bool result = true;
  for (asection *s = link_order ? file->sections : nullptr; s; s = s->next) {
    elf_section_info *info = elf_section_info_of(s);
    if (!info || !(info->header.sh_flags & SHF_LINK_ORDER)) continue;
    uint32_t link = info->header.sh_link;
    info->linked_to = nullptr;
    // Link 0 means no linked section, which is allowed and leaves `linked_to` null.
    if (link == 0) continue;
    if (link < data->num_sections && data->section_headers[link]->section) {
      info->linked_to = data->section_headers[link]->section;
    } else {
      _tov_report_message("%pB: sh_link [%d] in section `%pA' is incorrect", file,
                          static_cast<int>(link), s);
      result = false;
    }
  }
  // Entry 0 is the reserved header and is never a group.
  for (uint32_t i = 1; groups && i < data->num_sections; ++i) {
    Elf_Internal_Shdr *h = data->section_headers[i];
    if (h && h->sh_type == SHT_GROUP && !read_group(file, i)) result = false;
  }
  return result;
}

// Also true for a group section whose members were linked, since read_group gives it a ring
// pointer too.
bool _tov_elf_section_in_group(tov *, asection *section) {
  elf_section_info *info = elf_section_info_of(section);
  return info && info->next_in_group;
}

// Null for the group section itself: read_group sets the name and the group only on members.
const char *_tov_elf_section_group_signature(tov *, asection *section) {
  elf_section_info *info = elf_section_info_of(section);
  return info && info->group_section ? info->group_name.name : nullptr;
}

// ---------------------------------------------------------------------------------------
// Symbols

asymbol *_tov_elf_new_symbol(tov *file) {
  // The larger ELF symbol is allocated and the generic one inside it returned, so the ELF fields
  // come along, zeroed. It lives in the file's pool and is not freed by itself.
  auto *symbol = static_cast<elf_symbol *>(tov_pool_zalloc(file, sizeof(elf_symbol)));
  if (!symbol) return nullptr;
  symbol->base.owner = file;
  return &symbol->base;
}
