// Services around ELF sections that generic ELF code and the back ends share: copies of
// the program headers, the generic defaults of several back-end slots, the "@plt"
// symbols of a linked image's PLT, the last checks before an object is written, and the
// "secondary" relocation sections (extra RELA sections carried through unchanged), and
// mapping section contents into memory instead of reading them.

#include "tov/elf/elf-link-tov.h"
#include "tov/elf/elf-secserv.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "tov/arch.h"
#include "tov/compress.h"

#include "tov/elf/elf-symbols.h"
#include "tov/writer.h"


namespace {

bool is_elf(const tov *file) {
  return file->target->flavour == TOV_FLAVOUR_ELF && file->format_data != nullptr;
}

bool is_linked_image(const tov *file) {
  return (file->flags & (TOV_FILE_EXECUTABLE | TOV_FILE_DYNAMIC)) != 0;
}

struct free_deleter {
  void operator()(void *p) const { free(p); }
};

// The headers of the file's secondary reloc sections that apply to `target`: walked in
// header order, with `type` the header type they carry at this point (SHT_SECONDARY_RELOC
// when read, SHT_RELA once retyped for output).
template <class F>
void for_each_secondary(tov *file, asection *target, uint32_t type, F &&visit) {
  elf_file_data *data = elf_file_data_of(file);
  const uint32_t target_index = elf_section_info_of(target)->elf_index;
  for (asection *s = file->sections; s; s = s->next) {
    elf_section_info *info = elf_section_info_of(s);
    if (!info || info->header.sh_type != type || info->header.sh_info != target_index) continue;
    visit(s, info->header);
  }
  (void)data;
}

}  // namespace

int64_t tov_elf_program_headers_size(tov *file) {
  if (!is_elf(file)) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return -1;
  }
  return int64_t{elf_file_data_of(file)->header.e_phnum} *
         static_cast<int64_t>(sizeof(Elf_Internal_Phdr));
}

int tov_elf_get_program_headers(tov *file, Elf_Internal_Phdr *buffer) {
  if (!is_elf(file)) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return -1;
  }
  const elf_file_data *data = elf_file_data_of(file);
  // The header count is what recognition read the headers with; without them, none.
  if (!data->program_headers) return 0;
  unsigned count = data->header.e_phnum;
  if (count) memcpy(buffer, data->program_headers, count * sizeof(Elf_Internal_Phdr));
  return static_cast<int>(count);
}

int _tov_elf_default_dynamic_reloc_sort_class(const tov_link_info *, const asection *,
                                              const Elf_Internal_Rela *) {
  return 0;
}

bool _tov_elf_type_is_function(uint32_t type) { return type == STT_FUNC || type == STT_GNU_IFUNC; }

tov_size_type _tov_elf_function_symbol_size(const asymbol *symbol, asection *section,
                                            tov_vma *code_offset) {
  constexpr flagword not_code = TOV_SYM_SECTION | TOV_SYM_FILE | TOV_SYM_OBJECT |
                                TOV_SYM_THREAD_LOCAL | TOV_SYM_RELC | TOV_SYM_SRELC;
  if ((symbol->flags & not_code) || symbol->section != section) return 0;
  // Library symbols of ELF files are elf_symbol records; synthetic ones are plain copies
  // whose ELF part must not be read.
  const bool synthetic = (symbol->flags & TOV_SYM_SYNTHETIC) != 0;
  if (!synthetic) {
    const Elf_Internal_Sym &internal = reinterpret_cast<const elf_symbol *>(symbol)->internal;
    if (internal.st_size != 0) {
      *code_offset = symbol->value;
      return internal.st_size;
    }
    if ((symbol->flags & TOV_SYM_LOCAL) && elf_st_type(internal.st_info) == STT_NOTYPE &&
        elf_st_visibility(internal.st_other) == STV_HIDDEN)
      return 0;
  }
  *code_offset = symbol->value;
  return 1;
}

namespace {

// Kinds of the link code's per-section map, kept in the section's private_info.
constexpr unsigned SPECIAL_STABS = 1, SPECIAL_MERGE = 2, SPECIAL_EH_FRAME = 3;

void *special_map_of(const asection *section) {
  const elf_section_info *info = elf_section_info_of(section);
  return info ? info->private_info : nullptr;
}

// Where a section's contents land in the output: its output section's address + its
// offset there.
tov_vma output_place_of(const asection *section) {
  const tov_vma base =
      section->destination_section ? section->destination_section->virtual_address : 0;
  return base + section->offset_in_destination;
}

}  // namespace

tov_vma tov_elf_merged_local_symbol_value(tov *output, Elf_Internal_Sym *symbol, asection **section,
                                          Elf_Internal_Rela *rela) {
  asection *sec = *section;
  const tov_vma value = output_place_of(sec) + symbol->st_value;
  if ((sec->flags & TOV_SF_MERGEABLE) && elf_st_type(symbol->st_info) == STT_SECTION &&
      sec->special_info_kind == SPECIAL_MERGE) {
    asection *mapped = sec;
    rela->r_addend = static_cast<int64_t>(
        _tov_map_merged_offset(output, &mapped, special_map_of(sec),
                               symbol->st_value + static_cast<tov_vma>(rela->r_addend)));
    if (mapped != sec) {
      // The entry now lives in the section kept in place of this one.
      if (sec->flags & TOV_SF_REMOVED_FROM_OUTPUT) sec->replacement = mapped;
      *section = mapped;
    }
    rela->r_addend = static_cast<int64_t>(static_cast<tov_vma>(rela->r_addend) - value +
                                          output_place_of(mapped));
  }
  return value;
}

tov_vma tov_elf_merged_local_symbol_offset(tov *file, Elf_Internal_Sym *symbol, asection **section,
                                           tov_vma addend) {
  asection *sec = *section;
  if (sec->special_info_kind != SPECIAL_MERGE) return symbol->st_value + addend;
  return _tov_map_merged_offset(file, section, special_map_of(sec), symbol->st_value + addend);
}

tov_vma tov_elf_map_input_offset(tov *file, tov_link_info *info, asection *section,
                                 tov_vma offset) {
  switch (section->special_info_kind) {
    case SPECIAL_EH_FRAME:
      return _tov_elf_map_eh_frame_offset(file, info, section, offset);
    case SPECIAL_STABS:
      return _tov_map_stab_offset(section, special_map_of(section), offset);
    default:
      break;
  }
  if (section->flags & TOV_SF_REVERSED_CONTENTS) {
    // Entries of address size stored from the end: the offset counts from the last one.
    const tov_vma address_bytes = elf_backend_of(file)->layout->arch_bits / 8;
    const tov_vma octets = tov_file_target_byte_octets(file, section);
    return (section->size - address_bytes) / (octets ? octets : 1) - offset;
  }
  return offset;
}

size_t _tov_elf_plt_symbol_name_room(tov *file, const arelent *reloc) {
  const asymbol *s = *reloc->symbol_slot;
  size_t room = strlen(s->name ? s->name : "") + sizeof("@plt");
  if (reloc->addend != 0) room += sizeof("+0x") - 1 + (tov_address_size_bits(file) > 32 ? 16 : 8);
  return room;
}

char *_tov_elf_make_plt_symbol(tov *file, asymbol *out, const arelent *reloc, asection *plt,
                               tov_vma value, char *names, char *names_end) {
  const asymbol *from = *reloc->symbol_slot;
  *out = *from;
  if (!(out->flags & TOV_SYM_LOCAL)) out->flags |= TOV_SYM_GLOBAL;
  out->flags |= TOV_SYM_SYNTHETIC;
  out->section = plt;
  out->value = value;
  out->user_data.i = 0;
  // "name", "+0x" and the addend's digits when it has one, "@plt" and a NUL, in the
  // room the caller measured; a name that does not fit is left empty, never overrun.
  const char *name = from->name ? from->name : "";
  tov_io::ByteWriter<false> w(names, static_cast<size_t>(names_end - names));
  w.put_bytes(std::string_view(name));
  if (reloc->addend != 0) {
    char digits[17];
    tov_vma_to_string(file, digits, reloc->addend);
    const char *p = digits;
    while (*p == '0' && p[1]) ++p;
    w.put_bytes(std::string_view("+0x"));
    w.put_bytes(std::string_view(p));
  }
  w.put_cstr("@plt");
  if (!w.ok()) {
    out->name = "";
    return names;
  }
  out->name = names;
  return names + w.position();
}

asection *_tov_elf_plt_relocation_section(tov *file, const char *reloc_name, asection **plt) {
  asection *relplt = tov_lookup_section(file, reloc_name);
  if (!relplt || !elf_section_info_of(relplt)) return nullptr;
  const Elf_Internal_Shdr &header = elf_section_info_of(relplt)->header;
  if (header.sh_link != elf_file_data_of(file)->dynsym_section ||
      (header.sh_type != SHT_REL && header.sh_type != SHT_RELA))
    return nullptr;
  *plt = tov_lookup_section(file, ".plt");
  return *plt ? relplt : nullptr;
}

long _tov_elf_make_synthetic_symbols(tov *file, long, asymbol **, long dynamic_count,
                                     asymbol **dynamic_symbols, asymbol **result) {
  *result = nullptr;
  const elf_backend_data *backend = elf_backend_of(file);
  if (dynamic_count <= 0 || !is_linked_image(file) || !backend->plt_symbol_value) return 0;

  const char *reloc_name = backend->plt_reloc_section_name ? backend->plt_reloc_section_name
                           : elf_backend_flag(backend, ELF_BACKEND_RELA_PLTS_AND_COPIES)
                               ? ".rela.plt"
                               : ".rel.plt";
  asection *plt = nullptr;
  asection *relplt = _tov_elf_plt_relocation_section(file, reloc_name, &plt);
  if (!relplt) return 0;
  const Elf_Internal_Shdr &header = elf_section_info_of(relplt)->header;

  if (!backend->layout->read_relocs(file, relplt, dynamic_symbols, true)) return -1;
  if (header.sh_entsize == 0) {
    *result = static_cast<asymbol *>(tov_malloc(1));
    return *result ? 0 : -1;
  }
  // The reader made at most this many; never walk past what it made.
  uint64_t count = header.sh_size / header.sh_entsize;
  if (count > relplt->reloc_count) count = relplt->reloc_count;
  const arelent *relocs = relplt->input_relocs;
  if (count == 0 || !relocs) {
    *result = static_cast<asymbol *>(tov_malloc(1));
    return *result ? 0 : -1;
  }

  uint64_t bytes = count * sizeof(asymbol);
  for (uint64_t i = 0; i < count; ++i) bytes += _tov_elf_plt_symbol_name_room(file, &relocs[i]);
  auto *symbols = static_cast<asymbol *>(tov_malloc(bytes));
  if (!symbols) return -1;
  char *names = reinterpret_cast<char *>(symbols + count);
  char *const names_end = reinterpret_cast<char *>(symbols) + bytes;

  long made = 0;
  for (uint64_t i = 0; i < count; ++i) {
    tov_vma address = backend->plt_symbol_value(i, plt, &relocs[i]);
    if (address == static_cast<tov_vma>(-1)) continue;
    names = _tov_elf_make_plt_symbol(file, &symbols[made++], &relocs[i], plt,
                                     address - plt->virtual_address, names, names_end);
  }
  *result = symbols;
  return made;
}

bool _tov_elf_final_write_check(tov *file) {
  elf_file_data *data = elf_file_data_of(file);
  unsigned char &osabi = data->header.e_ident[EI_OSABI];
  if (osabi == 0) osabi = static_cast<unsigned char>(elf_backend_of(file)->elf_osabi);
  const uint32_t flags = data->object_flags;
  constexpr uint32_t gnu_only = ELF_OBJECT_HAS_GNU_MBIND | ELF_OBJECT_HAS_GNU_IFUNC |
                                ELF_OBJECT_HAS_GNU_UNIQUE | ELF_OBJECT_HAS_GNU_RETAIN;
  if (!(flags & gnu_only) || osabi == ELFOSABI_FREEBSD || osabi == ELFOSABI_GNU) return true;
  if (osabi == ELFOSABI_NONE) {
    osabi = ELFOSABI_GNU;
    return true;
  }
  if (flags & ELF_OBJECT_HAS_GNU_MBIND)
    _tov_report_message("GNU_MBIND section is supported only by GNU and FreeBSD targets");
  if (flags & ELF_OBJECT_HAS_GNU_IFUNC)
    _tov_report_message("symbol type STT_GNU_IFUNC is supported only by GNU and FreeBSD targets");
  if (flags & ELF_OBJECT_HAS_GNU_UNIQUE)
    _tov_report_message(
        "symbol binding STB_GNU_UNIQUE is supported only by GNU and FreeBSD targets");
  if (flags & ELF_OBJECT_HAS_GNU_RETAIN)
    _tov_report_message("GNU_RETAIN section is supported only by GNU and FreeBSD targets");
  tov_set_error(TOV_ERR_CANNOT_HANDLE);
  return false;
}

bool _tov_elf_init_secondary_reloc_section(tov *file, Elf_Internal_Shdr *header, const char *name,
                                           unsigned index) {
  if (header->sh_type != SHT_RELA) return false;
  header->sh_type = SHT_SECONDARY_RELOC;
  return _tov_elf_create_section_from_header(file, header, name, static_cast<int>(index));
}

bool _tov_elf_read_secondary_relocs(tov *file, asection *section, asymbol **symbols, bool dynamic) {
  const elf_section_info *target_info = elf_section_info_of(section);
  if (!target_info || !target_info->has_secondary_relocs) return true;
  const elf_backend_data *backend = elf_backend_of(file);
  const elf_class_layout *layout = backend->layout;
  const uint64_t symbol_count =
      symbols ? (dynamic ? file->dynamic_symbol_count : file->symbol_count) : 0;
  const tov_vma base = is_linked_image(file) ? section->virtual_address : 0;
  bool result = true;
  bool stop = false;

  for_each_secondary(
      file, section, SHT_SECONDARY_RELOC, [&](asection *relsec, const Elf_Internal_Shdr &h) {
        if (stop) return;
        if (h.sh_entsize != layout->rel_size && h.sh_entsize != layout->rela_size) return;
        // Back ends that describe RELA entries through rel_howto (ARM) use it here too, as
        // for the section's own tables.
        auto *howto = backend->rela_howto ? backend->rela_howto : backend->rel_howto;
        if (!howto) {
          tov_set_error(TOV_ERR_INVALID_OPERATION);
          result = false;
          stop = true;
          return;
        }
        ufile_ptr readable = tov_readable_size(file);
        if (readable != 0 && (h.sh_offset > readable || h.sh_size > readable - h.sh_offset)) {
          tov_set_error(TOV_ERR_TRUNCATED);
          result = false;
          return;
        }
        const uint64_t count = h.sh_size / h.sh_entsize;
        if (count >= (uint64_t{1} << 59)) {
          tov_set_error(TOV_ERR_TOO_BIG);
          result = false;
          return;
        }
        std::unique_ptr<tov_byte, free_deleter> buffer(
            static_cast<tov_byte *>(tov_malloc(h.sh_size ? h.sh_size : 1)));
        auto *relocs =
            static_cast<arelent *>(tov_pool_alloc(file, (count ? count : 1) * sizeof(arelent)));
        if (!buffer || !relocs ||
            tov_seek(file, static_cast<file_ptr>(h.sh_offset), SEEK_SET) != 0 ||
            tov_read(buffer.get(), h.sh_size, file) != h.sh_size) {
          result = false;
          return;
        }
        const bool rela = h.sh_entsize == layout->rela_size;
        for (uint64_t i = 0; i < count; ++i) {
          Elf_Internal_Rela rel{};
          const tov_byte *entry = buffer.get() + i * h.sh_entsize;
          if (rela)
            layout->swap_rela_in(file, entry, &rel);
          else
            layout->swap_rel_in(file, entry, &rel);
          arelent &r = relocs[i];
          r.address = rel.r_offset - base;
          const uint64_t index = rel.r_info >> 8;
          if (index == 0) {
            r.symbol_slot = &tov_abs_section.symbol;
          } else if (index > symbol_count) {
            _tov_report_message("%pB(%pA): relocation %zu has invalid symbol index %lu", file,
                                section, static_cast<size_t>(i), static_cast<unsigned long>(index));
            tov_set_error(TOV_ERR_BAD_VALUE);
            result = false;
            r.symbol_slot = &tov_abs_section.symbol;
          } else {
            r.symbol_slot = &symbols[index - 1];
            symbols[index - 1]->flags |= TOV_SYM_KEEP;
          }
          r.addend = static_cast<tov_vma>(rel.r_addend);
          r.howto = nullptr;
          if (!howto(file, &r, &rel) || !r.howto) result = false;
        }
        elf_section_info_of(relsec)->private_info = relocs;
      });
  return result;
}

bool _tov_elf_copy_secondary_reloc_fields(const tov *input, tov *output,
                                          const Elf_Internal_Shdr *in, Elf_Internal_Shdr *out) {
  if (!in) return false;
  if (in->sh_type != SHT_SECONDARY_RELOC) return true;
  if (!in->section || !out || !out->section) return false;
  elf_section_info *out_info = elf_section_info_of(out->section);
  if (out_info->private_info) _tov_assertion_failed("elf", 13932);
  out_info->private_info = elf_section_info_of(in->section)->private_info;
  out->sh_type = SHT_RELA;
  elf_file_data *out_data = elf_file_data_of(output);
  out->sh_link = out_data->symbol_table_index;
  if (out_data->symbol_table_index == 0) {
    _tov_report_message(
        "%pB(%pA): link section cannot be set because the output file does not have a symbol "
        "table",
        output, out->section);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  const elf_file_data *in_data = elf_file_data_of(input);
  if (in->sh_info == 0 || in->sh_info >= in_data->num_sections) {
    _tov_report_message("%pB(%pA): info section index is invalid", output, out->section);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  Elf_Internal_Shdr *named =
      in_data->section_headers ? in_data->section_headers[in->sh_info] : nullptr;
  asection *named_section = named ? named->section : nullptr;
  if (!named_section || !named_section->destination_section) {
    _tov_report_message(
        "%pB(%pA): info section index cannot be set because the section is not in the output",
        output, out->section);
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }
  elf_section_info *target = elf_section_info_of(named_section->destination_section);
  out->sh_info = target->elf_index;
  target->has_secondary_relocs = true;
  return true;
}

bool _tov_elf_write_secondary_relocs(tov *file, asection *section) {
  if (!section) return false;
  const elf_class_layout *layout = elf_backend_of(file)->layout;
  const tov_vma base = is_linked_image(file) ? section->virtual_address : 0;
  bool result = true;
  auto fail = [&](const char *format, asection *relsec) {
    _tov_report_message(format, file, relsec);
    tov_set_error(TOV_ERR_BAD_VALUE);
    result = false;
  };

  for_each_secondary(file, section, SHT_RELA, [&](asection *relsec, Elf_Internal_Shdr &h) {
    if (h.contents) {
      fail("%pB(%pA): error: secondary reloc section processed twice", relsec);
      return;
    }
    if (h.sh_entsize == 0) {
      fail("%pB(%pA): error: secondary reloc section has zero sized entries", relsec);
      return;
    }
    if (h.sh_entsize != layout->rel_size && h.sh_entsize != layout->rela_size) {
      fail("%pB(%pA): error: secondary reloc section has non-standard sized entries", relsec);
      return;
    }
    const uint64_t size_before = h.sh_size;
    const uint64_t count = h.sh_size / h.sh_entsize;
    h.sh_size = count * h.sh_entsize;
    if (h.sh_entsize > size_before) {
      fail("%pB(%pA): error: secondary reloc section is empty!", relsec);
      return;
    }
    h.contents = static_cast<tov_byte *>(tov_pool_alloc(file, h.sh_size));
    if (!h.contents) {
      result = false;
      return;
    }
    const arelent *relocs = static_cast<const arelent *>(elf_section_info_of(relsec)->private_info);
    if (!relocs) {
      fail("%pB(%pA): error: internal relocs missing for secondary reloc section", relsec);
      return;
    }
    const bool rela = h.sh_entsize == layout->rela_size;
    // Each entry takes its room from the writer over the contents.
    tov_io::ByteWriter<false> entries(h.contents, h.sh_size);
    asymbol *last_symbol = nullptr;
    uint64_t last_index = 0;
    for (uint64_t i = 0; i < count; ++i) {
      arelent reloc = relocs[i];
      asymbol *symbol = reloc.symbol_slot ? *reloc.symbol_slot : nullptr;
      int64_t index = 0;
      if (!symbol) {
        index = 0;
      } else if (symbol == last_symbol) {
        index = static_cast<int64_t>(last_index);
      } else {
        index = static_cast<int64_t>(static_cast<int32_t>(symbol->user_data.i));
        if (index == 0 && (symbol->flags & TOV_SYM_SECTION) && symbol->section) {
          asection *s = symbol->section;
          if (s->owner != file && s->destination_section) s = s->destination_section;
          const elf_file_data *data = elf_file_data_of(file);
          if (s->owner == file && data->output && s->index < data->output->section_symbol_count &&
              data->output->section_symbols[s->index]) {
            index = static_cast<int32_t>(data->output->section_symbols[s->index]->user_data.i);
            symbol->user_data.i = static_cast<tov_vma>(index);
          }
        }
        if (index <= 0) {
          if (index == 0) {
            _tov_report_message("%pB: symbol `%s' required but not present", file,
                                symbol->name ? symbol->name : "");
            tov_set_error(TOV_ERR_NO_SYMBOLS);
          }
          _tov_report_message("%pB(%pA): error: secondary reloc %zu references a missing symbol",
                              file, relsec, static_cast<size_t>(i));
          tov_set_error(TOV_ERR_BAD_VALUE);
          result = false;
          index = 0;
        }
        last_symbol = symbol;
        last_index = static_cast<uint64_t>(index);
      }
      if (symbol && symbol->owner && symbol->owner->target != file->target &&
          !elf_reloc_is_valid_for_target(file, &reloc)) {
        _tov_report_message("%pB(%pA): error: secondary reloc %zu references a deleted symbol",
                            file, relsec, static_cast<size_t>(i));
        tov_set_error(TOV_ERR_BAD_VALUE);
        result = false;
        index = 0;
      }
      Elf_Internal_Rela rel{};
      rel.r_offset = reloc.address + base;
      if (!reloc.howto) {
        _tov_report_message("%pB(%pA): error: secondary reloc %zu is of an unknown type", file,
                            relsec, static_cast<size_t>(i));
        tov_set_error(TOV_ERR_BAD_VALUE);
        result = false;
        rel.r_info = 0;
      } else {
        rel.r_info = (static_cast<uint64_t>(index) << 8) | (reloc.howto->type & 0xff);
      }
      rel.r_addend = static_cast<int64_t>(reloc.addend);
      unsigned char *entry = entries.reserve(h.sh_entsize);
      if (!entry) {
        tov_set_error(TOV_ERR_NO_MEMORY);
        result = false;
        return;
      }
      if (rela)
        layout->swap_rela_out(file, &rel, entry);
      else
        layout->swap_rel_out(file, &rel, entry);
    }
  });
  return result;
}

bool elf_mmap_section_contents(tov *file, asection *section, tov_byte **buffer) {
  const elf_backend_data *backend = elf_backend_of(file);
  if (elf_backend_flag(backend, ELF_BACKEND_USE_MMAP) && section->compression_state == 0 &&
      !(section->flags & TOV_SF_MADE_BY_LINKER)) {
    tov_size_type size = section->size;
    bool candidate = true;
    if (file->access_mode != TOV_ACCESS_WRITE && section->original_size != 0) {
      if (section->original_size < section->size) candidate = false;
      size = section->original_size;
    }
    if (candidate && size >= tov_mmap_threshold) {
      if (section->contents) {
        if (!section->contents_mapped)
          _tov_abort_internal_error("elf", 14225,
                                    "_Bool elf_mmap_section_contents(tov *, sec_ptr, tov_byte **)");
        *buffer = section->contents;
        return true;
      }
      if (section->contents_mapped)
        _tov_abort_internal_error("elf", 14230,
                                  "_Bool elf_mmap_section_contents(tov *, sec_ptr, tov_byte **)");
      // The whole-section reader maps a section so marked instead of reading it.
      section->contents_mapped = 1;
      *buffer = nullptr;
    }
  }
  if (!tov_read_whole_section(file, section, buffer)) return false;
  if (section->contents_mapped) {
    // A reader that read instead of mapping handed out its own buffer.
    if (section->contents)
      *buffer = section->contents;
    else
      section->contents_mapped = 0;
  }
  return true;
}

bool _tov_elf_link_mmap_section_contents(tov *file, asection *section, tov_byte **buffer) {
  return elf_mmap_section_contents(file, section, buffer);
}

void _tov_elf_link_munmap_section_contents(asection *section) {
  elf_section_info *info = elf_section_info_of(section);
  if (!section->contents_mapped || !info || !info->mmap_base) return;
  if (munmap(info->mmap_base, info->mmap_size) != 0)
    _tov_abort_internal_error("elf", 14315,
                              "void _tov_elf_link_munmap_section_contents(asection *)");
  section->contents_mapped = 0;
  section->contents = nullptr;
  info->mmap_base = nullptr;
  info->mmap_size = 0;
}
