// The first and the last steps of writing an ELF file: the file-header filler, which
// also starts the section-name table, and the object writer that runs when an output file
// is closed; with them the writing slots of the ELF vectors.

#include <cstdlib>
#include <cstring>

#include "tov/compress.h"
#include "tov/elf/elf-link-tov.h"
#include "tov/elf/elf-segmap.h"
#include "tov/elf/elf-write.h"

namespace {

// Two marks used in section headers, both all ones: an sh_name still to be added to the name
// table, and an sh_offset whose place is decided only when the file is written.
constexpr uint32_t kDeferredName = 0xffffffffu;
constexpr uint64_t kUnplaced = ~uint64_t{0};

// 24 gives 8 and 0 gives 0. An sh_addralign that is no power of two is reduced this way to one
// that round_up() accepts.
uint64_t lowest_set_bit(uint64_t v) { return v & (~v + 1); }

bool is_ctf_name(const char *name) {
  // Accepts ".ctf" and ".ctf.x", but not ".ctfx".
  return strncmp(name, ".ctf", 4) == 0 && (name[4] == 0 || name[4] == '.');
}

// Rounds up to `align` (a power of two); all ones when the rounding passes the top.
uint64_t round_up(uint64_t off, uint64_t align) {
  if (align < 2) return off;
  uint64_t r = (off + align - 1) & ~(align - 1);
  // With an alignment of 8, 13 becomes 16 and 16 stays. A sum that wraps ends up below `off`,
  // which is how it is detected.
  return r < off ? kUnplaced : r;
}

// A name of `prefix` followed by `name` in the file's pool.
char *prefixed_name(tov *file, const char *prefix, const char *name) {
  size_t pl = strlen(prefix), nl = strlen(name);
  auto *text = static_cast<char *>(tov_pool_alloc(file, pl + nl + 1));
  if (!text) return nullptr;
  memcpy(text, prefix, pl);
  memcpy(text + pl, name, nl + 1);
  return text;
}

// Gives the deferred headers (sizes known only now) their file positions, then the
// section-name table, then the section-header table.
bool place_deferred_headers(tov *file) {
  elf_file_data *data = elf_file_data_of(file);
  elf_output_data *out = data->output;
  const elf_class_layout *layout = elf_backend_of(file)->layout;
  bool image =
      (file->flags & (TOV_FILE_EXECUTABLE | TOV_FILE_DYNAMIC)) || file->format == TOV_FORMAT_CORE;
  uint64_t off = static_cast<uint64_t>(out->next_file_position);
  for (uint32_t i = 1; i < data->num_sections; ++i) {
    Elf_Internal_Shdr *h = data->section_headers[i];
    if (h->sh_offset != kUnplaced) continue;
    asection *s = h->section;
    if (s && h->sh_type != SHT_REL && h->sh_type != SHT_RELA) {
      if (is_ctf_name(s->name)) {
        h->sh_size = s->size;
        h->contents = s->contents;
      } else if (h->sh_name == kDeferredName) {
        // Compression comes first because it settles the section's size and state, which the name
        // and sh_size below depend on.
        if (!tov_compress_supplied_contents(file, s, h->contents)) return false;
        const char *name = s->name;
        if (s->compression_state == TOV_COMPRESSION_RAW &&
            !(file->flags & TOV_FILE_COMPRESS_ELF_HEADER) && name[1] == 'd') {
          // ".debug_info" becomes ".zdebug_info", unless the file marks compressed sections with
          // an ELF compression header. Renaming before the table entry is made lets the relocation
          // headers below take the new name too, as in ".rela.zdebug_info".
          char *renamed = elf_zdebug_name_from_debug(file, name);
          if (!renamed) return false;
          tov_rename_section(s, renamed);
          name = renamed;
        }
        uint64_t index = _tov_elf_strtab_add_string(out->section_name_table, name, false);
        if (index == ELF_STRTAB_FAILED) return false;
        // This is an entry number of the builder, not yet an offset;
        // _tov_elf_write_object_contents translates it once the table is finished.
        h->sh_name = static_cast<uint32_t>(index);
        elf_section_info *esd = elf_section_info_of(s);
        for (auto [header, prefix] :
             {std::pair{esd->rel.header, ".rel"}, std::pair{esd->rela.header, ".rela"}}) {
          if (!header) continue;
          char *rname = prefixed_name(file, prefix, name);
          if (!rname) return false;
          uint64_t r = _tov_elf_strtab_add_string(out->section_name_table, rname, false);
          if (r == ELF_STRTAB_FAILED) return false;
          header->sh_name = static_cast<uint32_t>(r);
        }
        h->sh_size = s->size;
        h->contents = s->contents;
        // The buffer now hangs on the header alone, where the write loop picks it up.
        s->contents = nullptr;
      }
    }
    uint64_t a = h->sh_addralign >= 2 ? lowest_set_bit(h->sh_addralign) : 1;
    // Files that are neither loadable images nor cores need no alignment beyond the class's file
    // alignment: with file_align_log2 3, a section aligned to 64 is placed at a multiple of 8;
    // with 0, at any offset.
    if (!image && layout->file_align_log2 != 0) {
      uint64_t cap = uint64_t{1} << layout->file_align_log2;
      if (cap < a) a = cap;
    } else if (!image) {
      a = 1;
    }
    off = round_up(off, a);
    h->sh_offset = off;
    if (s) s->file_offset = static_cast<file_ptr>(off);
    // An SHT_NOBITS section gets an offset but takes no file space, so the next section may start
    // at the same place.
    if (off != kUnplaced && h->sh_type != SHT_NOBITS) off += h->sh_size;
  }

  // Only after the last name is added can the table be finished, and only then is its size known.
  _tov_elf_strtab_finish(out->section_name_table);
  Elf_Internal_Shdr &names = data->shstrtab_hdr;
  names.sh_size = _tov_elf_strtab_total_size(out->section_name_table);
  off = round_up(off, names.sh_addralign >= 2 ? lowest_set_bit(names.sh_addralign) : 1);
  names.sh_offset = off;
  if (names.section) names.section->file_offset = static_cast<file_ptr>(off);
  if (names.sh_type != SHT_NOBITS) off += names.sh_size;
  off = round_up(off, uint64_t{1} << layout->file_align_log2);
  data->header.e_shoff = off;
  out->next_file_position =
      static_cast<file_ptr>(off + uint64_t{data->header.e_shnum} * data->header.e_shentsize);
  return off != kUnplaced;
}

}  // namespace

bool _tov_elf_fill_file_header(tov *file, tov_link_info *) {
  elf_file_data *data = elf_file_data_of(file);
  elf_output_data *out = data ? data->output : nullptr;
  const elf_backend_data *backend = elf_backend_of(file);
  const elf_class_layout *layout = backend->layout;
  if (!out) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  elf_strtab_builder *names = _tov_elf_strtab_init();
  if (!names) return false;
  // The old table is freed only once its replacement exists, so a failed allocation leaves the
  // file as it was.
  if (out->section_name_table) _tov_elf_strtab_free(out->section_name_table);
  out->section_name_table = names;

  Elf_Internal_Ehdr &h = data->header;
  h.e_ident[EI_MAG0] = ELFMAG0;
  h.e_ident[EI_MAG0 + 1] = ELFMAG1;
  h.e_ident[EI_MAG0 + 2] = ELFMAG2;
  h.e_ident[EI_MAG0 + 3] = ELFMAG3;
  h.e_ident[EI_CLASS] = layout->elf_class;
  h.e_ident[EI_DATA] =
      file->target->data_endianness == TOV_ORDER_BIG_ENDIAN ? ELFDATA2MSB : ELFDATA2LSB;
  h.e_ident[EI_VERSION] = layout->elf_version;
  h.e_version = layout->elf_version;
  // The order of the tests matters: a file with both the dynamic and the executable flag becomes
  // ET_DYN.
  if (file->flags & TOV_FILE_DYNAMIC)
    h.e_type = ET_DYN;
  else if (file->flags & TOV_FILE_EXECUTABLE)
    h.e_type = ET_EXEC;
  else if (file->format == TOV_FORMAT_CORE)
    h.e_type = ET_CORE;
  else
    h.e_type = ET_REL;
  h.e_machine = tov_get_arch(file) != TOV_ARCH_UNKNOWN ? backend->elf_machine_code : EM_NONE;
  h.e_ehsize = layout->ehdr_size;
  h.e_phoff = 0;
  h.e_phentsize = 0;
  h.e_entry = file->start_address;
  h.e_shentsize = layout->shdr_size;

  uint64_t symtab = _tov_elf_strtab_add_string(names, ".symtab", false);
  uint64_t strtab = _tov_elf_strtab_add_string(names, ".strtab", false);
  uint64_t shstrtab = _tov_elf_strtab_add_string(names, ".shstrtab", false);
  if (symtab == ELF_STRTAB_FAILED || strtab == ELF_STRTAB_FAILED || shstrtab == ELF_STRTAB_FAILED)
    return false;
  data->symbol_table_header.sh_name = static_cast<uint32_t>(symtab);
  data->strtab_hdr.sh_name = static_cast<uint32_t>(strtab);
  data->shstrtab_hdr.sh_name = static_cast<uint32_t>(shstrtab);
  return true;
}

// Looks for the lowest PT_LOAD address. Anything but zero makes the file ET_EXEC, since it is then
// tied to its addresses; a file without PT_LOAD gets the same type, because `lowest` keeps its
// starting value.
bool _tov_elf_edit_headers(tov *file, tov_link_info *info) {
  if (!info || info->output_kind != 1) return true;
  elf_file_data *data = elf_file_data_of(file);
  uint64_t lowest = ~uint64_t{0};
  for (uint32_t i = 0; i < data->header.e_phnum; ++i)
    if (data->program_headers[i].p_type == PT_LOAD && data->program_headers[i].p_vaddr < lowest)
      lowest = data->program_headers[i].p_vaddr;
  if (lowest != 0) data->header.e_type = ET_EXEC;
  return true;
}

// The order of the steps is fixed: layout, relocations, placement of deferred sections, contents
// and names, and the headers only after everything that fills them.
bool _tov_elf_write_object_contents(tov *file) {
  if (file->access_mode == TOV_ACCESS_READ_WRITE) {
    // A file opened for update keeps what it has.
    if (!file->writing_started) _tov_assertion_failed("elf", 7102);
    return true;
  }
  if (!file->writing_started && !_tov_elf_compute_file_layout(file, nullptr)) return false;
  elf_file_data *data = elf_file_data_of(file);
  const elf_backend_data *backend = elf_backend_of(file);
  const elf_class_layout *layout = backend->layout;

  bool failed = false;
  tov_map_over_sections(file, layout->write_relocs, &failed);
  if (failed) return false;

  bool headers = !(file->flags & TOV_FILE_NO_SECTION_HEADERS);
  if (headers && !place_deferred_headers(file)) return false;

  for (uint32_t i = 1; i < data->num_sections; ++i) {
    Elf_Internal_Shdr *h = data->section_headers[i];
    // Without section headers place_deferred_headers() did not run, so the name table was not
    // finished there and sh_name is left alone.
    if (headers)
      h->sh_name = static_cast<uint32_t>(
          _tov_elf_strtab_final_offset(data->output->section_name_table, h->sh_name));
    if (backend->output_section_header_hook && !backend->output_section_header_hook(file, h))
      return false;
    // Only contents still held by the header are written here; sections placed at layout time get
    // theirs through _tov_elf_write_section_contents.
    if (h->contents && h->sh_size) {
      if (tov_seek(file, static_cast<file_ptr>(h->sh_offset), SEEK_SET) != 0 ||
          tov_write(h->contents, h->sh_size, file) != h->sh_size)
        return false;
    }
  }

  elf_strtab_builder *names = data->output->section_name_table;
  if (names && data->shstrtab_hdr.sh_offset != kUnplaced) {
    if (tov_seek(file, static_cast<file_ptr>(data->shstrtab_hdr.sh_offset), SEEK_SET) != 0 ||
        !_tov_elf_strtab_write(file, names))
      return false;
  }
  // Runs before write_headers so that what it changes in the headers still reaches the file; the
  // two later hooks find them already written.
  if (backend->last_write_step && !backend->last_write_step(file)) return false;
  if (!layout->write_headers(file)) return false;
  elf_output_data *out = data->output;
  if (out->first_after_write_hook && !out->first_after_write_hook(file)) return false;
  if (out->second_after_write_hook && !out->second_after_write_hook(file)) return false;
  // What only the writing needed goes now, so that a written file holds no heap blocks
  // (an in-memory output is read back in place of its writing state).
  free(data->symbol_table_header.contents);
  data->symbol_table_header.contents = nullptr;
  _tov_elf_strtab_free(out->section_name_table);
  out->section_name_table = nullptr;
  return true;
}

// Covers a file that is dropped before it is fully written; after a completed write the pointer is
// null and nothing happens.
void _tov_elf_release_output_tables(elf_file_data *data) {
  if (!data->output || !data->output->section_name_table) return;
  _tov_elf_strtab_free(data->output->section_name_table);
  data->output->section_name_table = nullptr;
}

bool _tov_elf_write_core_contents(tov *file) { return _tov_elf_write_object_contents(file); }

// The low 32 bits of user_data.i hold the output symbol index, and 0 there means none: 0x100000005
// gives 5. Returns -1, after a message, when no index can be found.
int elf_output_symbol_index(tov *file, asymbol **slot) {
  asymbol *symbol = *slot;
  if (symbol->user_data.i != 0 && (symbol->user_data.i & 0xffffffff) != 0)
    return static_cast<int>(symbol->user_data.i & 0xffffffff);
  if (symbol->user_data.i == 0 && (symbol->flags & TOV_SYM_SECTION) && symbol->section) {
    asection *section = symbol->section;
    // A section of an input file stands for the output section it goes to, whose symbol has the
    // index.
    if (section->owner != file && section->destination_section)
      section = section->destination_section;
    const elf_file_data *data = elf_file_data_of(file);
    if (section->owner == file && data && data->output &&
        section->index < data->output->section_symbol_count &&
        data->output->section_symbols[section->index]) {
      // Copied so that the next call for this symbol succeeds at the first test.
      symbol->user_data = data->output->section_symbols[section->index]->user_data;
      if ((symbol->user_data.i & 0xffffffff) != 0)
        return static_cast<int>(symbol->user_data.i & 0xffffffff);
    }
  }
  _tov_report_message("%pB: symbol `%s' required but not present", file,
                      symbol->name ? symbol->name : "");
  tov_set_error(TOV_ERR_NO_SYMBOLS);
  return -1;
}

// The size is kept in program_header_size, where -1 means not yet worked out. In a 64-bit file
// with 9 segments it is 9 * 56 = 504, and the result is 64 + 504 = 568.
int _tov_elf_headers_size(tov *file, tov_link_info *info) {
  const elf_class_layout *layout = elf_backend_of(file)->layout;
  if (info && info->output_kind == 2) return layout->ehdr_size;
  elf_output_data *out = file->format_data ? elf_file_data_of(file)->output : nullptr;
  if (!out) return layout->ehdr_size;
  if (out->program_header_size == -1) {
    uint64_t plans = 0;
    for (elf_segment_plan *m = out->segment_plan; m; m = m->next) ++plans;
    uint64_t size = plans * layout->phdr_size;
    // Without a segment plan the count has to come from get_program_header_size().
    if (size == 0) size = get_program_header_size(file, info);
    out->program_header_size = static_cast<int64_t>(size);
  } else if (out->program_headers_promised && !out->segment_plan && !file->writing_started) {
    // The link asks again after moving its sections: the segments follow the addresses,
    // so the count is made again and the room only ever grows (a link that repeats until
    // the answer stays the same then settles).
    uint64_t size = get_program_header_size(file, info);
    if (size > static_cast<uint64_t>(out->program_header_size))
      out->program_header_size = static_cast<int64_t>(size);
  }
  out->program_headers_promised = true;
  return static_cast<int>(layout->ehdr_size + out->program_header_size);
}

bool _tov_elf_write_section_contents(tov *file, asection *section, const void *data,
                                     file_ptr offset, tov_size_type count) {
  // The first call fixes the layout, even when `count` is zero, because sh_offset can be relied on
  // only after that.
  if (!file->writing_started && !_tov_elf_compute_file_layout(file, nullptr)) return false;
  if (count == 0) return true;
  Elf_Internal_Shdr *h = &elf_section_info_of(section)->header;
  if (h->sh_offset != kUnplaced)
    return _tov_generic_write_section_contents(file, section, data, offset, count);
  // Sections placed only when the file is written collect their contents in memory.
  if (is_ctf_name(section->name)) return true;
  uint64_t off = static_cast<uint64_t>(offset);
  // Subtracting avoids a sum that could wrap. With sh_size 16 and offset 12 there is room for 4
  // bytes, so 8 are refused; a negative offset turns into a huge value and fails the first test.
  if (off > h->sh_size || count > h->sh_size - off) {
    _tov_report_message("%pB:%pA: error: attempting to write over the end of the section", file,
                        section);
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  if (!h->contents) {
    _tov_report_message("%pB:%pA: error: attempting to write section into an empty buffer", file,
                        section);
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  memcpy(h->contents + off, data, count);
  return true;
}
