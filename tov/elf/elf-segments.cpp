// Sections from program headers (core files describe their contents only through them),
// and the small helpers of the ELF writer and linker: the shared relocation special
// function, the REL-or-RELA header of a section, the default ELF section type, output
// SHT_GROUP contents, the PLT relocation section, the import-library filter and section
// file positions.

#include <cstdio>
#include <cstring>

#include "tov/elf/elf-read.h"
#include "tov/elf/elf-swap.h"
#include "tov/link.h"

namespace {

struct SegmentName {
  uint32_t type;
  const char *name;
};

constexpr SegmentName kSegmentNames[] = {
    {PT_NULL, "null"},         {PT_LOAD, "load"},
    {PT_DYNAMIC, "dynamic"},   {PT_INTERP, "interp"},
    {PT_NOTE, "note"},         {PT_SHLIB, "shlib"},
    {PT_PHDR, "phdr"},         {PT_GNU_EH_FRAME, "eh_frame_hdr"},
    {PT_GNU_STACK, "stack"},   {PT_GNU_RELRO, "relro"},
    {PT_GNU_SFRAME, "sframe"},
};

const char *segment_type_name(uint64_t type) {
  for (const SegmentName &row : kSegmentNames)
    if (row.type == type) return row.name;
  return nullptr;
}

// "<type><index><suffix>" in the file's pool.
char *segment_section_name(tov *file, const char *type_name, int index, const char *suffix) {
  int length = snprintf(nullptr, 0, "%s%d%s", type_name, index, suffix);
  if (length < 0) return nullptr;
  auto *text = static_cast<char *>(tov_pool_alloc(file, static_cast<tov_size_type>(length) + 1));
  if (!text) return nullptr;
  snprintf(text, static_cast<size_t>(length) + 1, "%s%d%s", type_name, index, suffix);
  return text;
}

}  // namespace

bool _tov_elf_make_segment_section(tov *file, Elf_Internal_Phdr *header, int index,
                                   const char *type_name) {
  unsigned opb = tov_file_target_byte_octets(file, nullptr);
  if (opb == 0) opb = 1;
  bool split = header->p_filesz != 0 && header->p_memsz != 0 && header->p_memsz > header->p_filesz;
  bool load = header->p_type == PT_LOAD;
  if (header->p_filesz != 0) {
    char *name = segment_section_name(file, type_name, index, split ? "a" : "");
    if (!name) return false;
    asection *s = tov_create_section(file, name);
    if (!s) return false;
    s->virtual_address = header->p_vaddr / opb;
    s->load_address = header->p_paddr / opb;
    s->size = header->p_filesz;
    s->file_offset = static_cast<file_ptr>(header->p_offset);
    flagword flags = TOV_SF_FILE_DATA;
    s->align_log2 = tov_ceil_log2(header->p_align);
    if (load) {
      flags |= TOV_SF_OCCUPIES_MEMORY | TOV_SF_LOADED;
      if (header->p_flags & PF_X) flags |= TOV_SF_CODE;
    }
    if (!(header->p_flags & PF_W)) flags |= TOV_SF_READ_ONLY;
    s->flags = flags;
  }
  if (header->p_memsz > header->p_filesz) {
    char *name = segment_section_name(file, type_name, index, split ? "b" : "");
    if (!name) return false;
    asection *s = tov_create_section(file, name);
    if (!s) return false;
    tov_vma vma = header->p_vaddr + header->p_filesz;
    s->virtual_address = vma / opb;
    s->load_address = (header->p_paddr + header->p_filesz) / opb;
    s->size = header->p_memsz - header->p_filesz;
    s->file_offset = static_cast<file_ptr>(header->p_offset + header->p_filesz);
    uint64_t align = vma & (~vma + 1);  // lowest set bit of the address
    if (align == 0 || align >= header->p_align) align = header->p_align;
    s->align_log2 = tov_ceil_log2(align);
    flagword flags = 0;
    if (load) {
      flags |= TOV_SF_OCCUPIES_MEMORY;
      if (header->p_flags & PF_X) flags |= TOV_SF_CODE;
    }
    if (!(header->p_flags & PF_W)) flags |= TOV_SF_READ_ONLY;
    s->flags = flags;
  }
  return true;
}

bool _tov_elf_sections_from_program_header(tov *file, Elf_Internal_Phdr *header, int index) {
  const char *name = segment_type_name(header->p_type);
  const elf_backend_data *backend = elf_backend_of(file);
  if (!name) {
    if (!backend->make_sections_for_segment) return true;
    return backend->make_sections_for_segment(file, header, index, "proc");
  }
  if (!_tov_elf_make_segment_section(file, header, index, name)) return false;
  if (header->p_type == PT_LOAD) {
    if (file->format == TOV_FORMAT_CORE && !file->build_id &&
        file->target->flavour == TOV_FLAVOUR_ELF && backend->core_image_build_id)
      backend->core_image_build_id(file, static_cast<file_ptr>(header->p_offset));
    return true;
  }
  if (header->p_type == PT_NOTE)
    return _tov_elf_read_segment_notes(file, static_cast<file_ptr>(header->p_offset),
                                       header->p_filesz, header->p_align);
  return true;
}

// ---------------------------------------------------------------------------------------
// Output helpers

tov_reloc_status_type tov_elf_reloc_special_default(tov *, arelent *reloc, asymbol *symbol, void *,
                                                    asection *input_section, tov *output, char **) {
  if (output) {
    if (!(symbol->flags & TOV_SYM_SECTION) &&
        (!reloc->howto->addend_in_contents || reloc->addend == 0)) {
      reloc->address += input_section->offset_in_destination;
      return TOV_RELOC_STATUS_OK;
    }
    return TOV_RELOC_STATUS_DEFAULT_PROCESSING;
  }
  if (!reloc->howto->pc_relative && symbol->section &&
      (symbol->section->flags & TOV_SF_DEBUG_INFO) && (input_section->flags & TOV_SF_DEBUG_INFO) &&
      symbol->section->destination_section)
    reloc->addend -= symbol->section->destination_section->virtual_address;
  return TOV_RELOC_STATUS_DEFAULT_PROCESSING;
}

Elf_Internal_Shdr *_tov_elf_only_reloc_header(asection *section) {
  elf_section_info *info = elf_section_info_of(section);
  if (info->rel.header) {
    if (info->rela.header) _tov_assertion_failed("elf", 3436);
    return info->rel.header;
  }
  return info->rela.header;
}

unsigned tov_elf_default_section_type(flagword flags) {
  if ((flags & (TOV_SF_OCCUPIES_MEMORY | TOV_SF_COMMON_SYMBOLS)) &&
      !(flags & (TOV_SF_LOADED | TOV_SF_FILE_DATA)))
    return SHT_NOBITS;
  return SHT_PROGBITS;
}

asection *_tov_elf_reloc_section_by_name(tov *file, const char *name) {
  const elf_backend_data *backend = elf_backend_of(file);
  if ((backend->flags & ELF_BACKEND_WANT_GOT_PLT) && strcmp(name, ".plt") == 0) {
    asection *got_plt = tov_lookup_section(file, ".got.plt");
    return got_plt ? got_plt : tov_lookup_section(file, ".got");
  }
  return tov_lookup_section(file, name);
}

// An import library exports the global symbols that the link itself defines from its
// inputs: not those the linker or a script made.
long tov_elf_filter_import_symbols(tov *file, tov_link_info *info, asymbol **symbols, long count) {
  const elf_backend_data *backend = elf_backend_of(file);
  long kept = 0;
  for (long i = 0; i < count; ++i) {
    asymbol *sym = symbols[i];
    if (!sym) continue;
    bool global = backend->symbol_is_global
                      ? backend->symbol_is_global(file, sym)
                      : (sym->flags & (TOV_SYM_GLOBAL | TOV_SYM_WEAK | TOV_SYM_UNIQUE)) ||
                            sym->section == &tov_und_section ||
                            (sym->section && (sym->section->flags & TOV_SF_COMMON_SYMBOLS));
    if (!global || !info->link_table) continue;
    tov_link_hash_entry *h = tov_link_hash_lookup(info->link_table, sym->name, false, false, false);
    if (!h || (h->type != TOV_LINK_SYM_DEFINED && h->type != TOV_LINK_SYM_WEAK_DEFINED) ||
        (h->link_flags & (TOV_LINK_BUILT_IN_DEFINITION | TOV_LINK_LINKER_DEFINED)))
      continue;
    symbols[kept++] = sym;
  }
  symbols[kept] = nullptr;
  return kept;
}

file_ptr _tov_elf_set_section_file_position(Elf_Internal_Shdr *header, file_ptr offset, bool align,
                                            unsigned char log_file_align) {
  if (header->sh_addralign > 1) {
    uint64_t a = header->sh_addralign & (~header->sh_addralign + 1);
    if (!align && log_file_align != 0) {
      uint64_t file_align = uint64_t{1} << log_file_align;
      if (file_align < a) a = file_align;
    }
    if (align || log_file_align != 0) {
      uint64_t o = static_cast<uint64_t>(offset);
      uint64_t rounded = (o + a - 1) & ~(a - 1);
      offset = rounded < o || rounded > static_cast<uint64_t>(INT64_MAX)
                   ? file_ptr{-1}
                   : static_cast<file_ptr>(rounded);
    }
  }
  header->sh_offset = static_cast<uint64_t>(offset);
  if (header->section) header->section->file_offset = offset;
  if (header->sh_type == SHT_NOBITS) return offset;
  return offset + static_cast<file_ptr>(header->sh_size);
}
