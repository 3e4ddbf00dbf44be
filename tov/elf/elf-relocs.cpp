// ELF32 relocations: reading the REL and RELA sections that apply to a section (or, for
// dynamic relocations, a reloc section's own entries) into the section's arelent array,
// and writing a section's output relocations back into its reloc section. Relocations
// whose symbol comes from a file of another target vector are re-expressed through a
// generic relocation code when written.

#include <cstdlib>
#include <cstring>
#include <memory>

#include "tov/cursor.h"
#include "tov/elf/elf-link-tov.h"
#include "tov/elf/elf-relocs.h"
#include "tov/link-output.h"
#include "tov/writer.h"


namespace {

// Moves ELF32 relocations between their file records and arelent arrays. Reading picks the header
// or headers that describe a section, decodes their entries into one pool array and publishes it
// on the section only when everything has succeeded. Writing goes the other way: it finds each
// symbol's output index, converts relocations that come from another target, and packs the records
// into contents attached to the reloc header. Both directions apply the same address rule, by
// which linked images store virtual addresses and arelents hold section offsets.
struct free_deleter {
  void operator()(void *p) const { free(p); }
};

// Decides whether r_offset is a virtual address, as in executables and shared objects, or an
// offset into the section, as in relocatable files.
bool is_linked_image(const tov *file) {
  return (file->flags & (TOV_FILE_EXECUTABLE | TOV_FILE_DYNAMIC)) != 0;
}

uint64_t entry_count(const Elf_Internal_Shdr *header) {
  // A missing header counts as an empty table, which lets callers add the REL and RELA counts
  // without testing which exists; the entry-size test avoids a division by zero.
  if (!header || header->sh_entsize == 0) return 0;
  return header->sh_size / header->sh_entsize;
}

// The output symbol-table index of the symbol in `slot`: the index the symbol-table
// writer recorded in its user data, or that of the output section symbol of a section
// symbol; -1 after the "required but not present" message.
long output_symbol_index(tov *output, asymbol **slot) {
  asymbol *symbol = *slot;
  // Only the low 32 bits hold the index, and 0 there means that none was assigned.
  if (symbol->user_data.i != 0 && (symbol->user_data.i & 0xffffffff) != 0)
    return static_cast<long>(symbol->user_data.i & 0xffffffff);
  if (symbol->user_data.i == 0 && (symbol->flags & TOV_SYM_SECTION) && symbol->section) {
    asection *section = symbol->section;
    // A section symbol of an input file stands for the output section its section was placed in,
    // so the lookup is made with that section.
    if (section->owner != output && section->destination_section)
      section = section->destination_section;
    const elf_file_data *data = elf_file_data_of(output);
    if (section->owner == output && data && data->output &&
        section->index < data->output->section_symbol_count &&
        data->output->section_symbols[section->index]) {
      // Copying the user data into the symbol makes the next relocation against it return at the
      // first test.
      symbol->user_data = data->output->section_symbols[section->index]->user_data;
      if ((symbol->user_data.i & 0xffffffff) != 0)
        return static_cast<long>(symbol->user_data.i & 0xffffffff);
    }
  }
  _tov_report_message("%pB: symbol `%s' required but not present", output,
                      symbol->name ? symbol->name : "");
  tov_set_error(TOV_ERR_NO_SYMBOLS);
  return -1;
}

}  // namespace

// Decodes count entries of one table into out, which must have room for them. Symbol index n
// selects symbols[n - 1], because the symbol array leaves out ELF's null symbol.
bool tov_elf32_read_reloc_section(tov *file, asection *section, Elf_Internal_Shdr *header,
                                  size_t count, arelent *out, asymbol **symbols, bool dynamic) {
  if (tov_seek(file, static_cast<file_ptr>(header->sh_offset), SEEK_SET) != 0) return false;
  ufile_ptr readable = tov_readable_size(file);
  // A readable size of 0 is taken as unknown and skips this check; the read below still has to
  // deliver every byte.
  if (readable != 0 && readable < header->sh_size) {
    tov_set_error(TOV_ERR_TRUNCATED);
    return false;
  }
  // At least one byte is requested, since malloc(0) may return null and would look like a failure.
  std::unique_ptr<tov_byte, free_deleter> buffer(
      static_cast<tov_byte *>(tov_malloc(header->sh_size ? header->sh_size : 1)));
  if (!buffer) return false;
  if (tov_read(buffer.get(), header->sh_size, file) != header->sh_size) return false;

  const uint64_t entsize = header->sh_entsize;
  if (entsize != ELF32_REL_SIZE && entsize != ELF32_RELA_SIZE)
    _tov_assertion_failed("elfcode", 1565);
  if (count == 0) return true;
  // The caller's count comes from this header; never walk past its bytes.
  if (entsize == 0 || count > header->sh_size / entsize) {
    tov_set_error(TOV_ERR_BAD_VALUE);
    return false;
  }

  const elf_backend_data *backend = elf_backend_of(file);
  const bool rela = entsize == ELF32_RELA_SIZE;
  // The hook for the table's own kind is preferred, and the other is used when the back end offers
  // just one.
  auto *hook = rela ? (backend->rela_howto ? backend->rela_howto : backend->rel_howto)
                    : (backend->rel_howto ? backend->rel_howto : backend->rela_howto);
  if (!hook) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }

  // Without a symbol array the count is 0, so a nonzero index is reported as invalid and symbols
  // is not dereferenced.
  const uint64_t symbol_count =
      symbols ? (dynamic ? file->dynamic_symbol_count : file->symbol_count) : 0;
  const bool big = file->target->header_endianness == TOV_ORDER_BIG_ENDIAN;
  // In a linked image with the section at 0x1000, an r_offset of 0x1010 becomes address 0x10.
  // Dynamic relocations keep the full address, as they are not tied to the section being read.
  const tov_vma base = is_linked_image(file) && !dynamic ? section->virtual_address : 0;
  tov_io::ByteCursor c(buffer.get(), header->sh_size, big);
  for (size_t i = 0; i < count; ++i) {
    c.seek(i * entsize);
    Elf_Internal_Rela rel{};
    rel.r_offset = c.u32();
    rel.r_info = c.u32();
    // REL records have no addend field, so the addend starts at 0.
    rel.r_addend = rela ? c.s32() : 0;
    if (!c.ok()) {
      tov_set_error(TOV_ERR_TRUNCATED);
      return false;
    }
    arelent &r = out[i];
    r.address = rel.r_offset - base;
    // ELF32 keeps the symbol index in the upper 24 bits and the type in the low 8: 0x503 is index
    // 5, type 3.
    uint64_t index = rel.r_info >> 8;
    if (index == 0) {
      // Index 0 means no symbol; the absolute section's symbol stands in, so the slot is never
      // null.
      r.symbol_slot = &tov_abs_section.symbol;
    } else if (index > symbol_count) {
      // A bad index does not stop the read. The entry gets the placeholder slot, the error is set,
      // and the function can still return true.
      _tov_report_message("%pB(%pA): relocation %d has invalid symbol index %ld", file, section,
                          static_cast<int>(i), static_cast<long>(index));
      tov_set_error(TOV_ERR_BAD_VALUE);
      r.symbol_slot = &_tov_bad_symbol_index_slot;
    } else {
      r.symbol_slot = &symbols[index - 1];
    }
    r.addend = static_cast<tov_vma>(rel.r_addend);
    // Cleared first so that a hook which reports success without choosing a howto is caught by the
    // next test.
    r.howto = nullptr;
    if (!hook(file, &r, &rel) || !r.howto) return false;
  }
  return true;
}

// Loads a section's relocations once; later calls return at the first test. With dynamic set, the
// section is itself the reloc table and its own header is read, otherwise the REL and RELA headers
// attached to it are.
bool tov_elf32_read_relocations(tov *file, asection *section, asymbol **symbols, bool dynamic) {
  if (section->input_relocs) return true;
  elf_section_info *info = elf_section_info_of(section);
  Elf_Internal_Shdr *first = nullptr, *second = nullptr;
  uint64_t first_count = 0, second_count = 0;
  if (dynamic) {
    if (section->size == 0) return true;
    first = &info->header;
    first_count = entry_count(first);
  } else {
    if (!(section->flags & TOV_SF_HAS_RELOCATIONS) || section->reloc_count == 0) return true;
    first = info->rel.header;
    second = info->rela.header;
    first_count = entry_count(first);
    second_count = entry_count(second);
    // The array is sized from the headers while users go by reloc_count, so a disagreement is
    // refused.
    if (first_count + second_count != section->reloc_count) return false;
    // At least one of the two tables must start at the file offset recorded for the section's
    // relocations.
    if ((!first || first->sh_offset != static_cast<uint64_t>(section->reloc_file_offset)) &&
        (!second || second->sh_offset != static_cast<uint64_t>(section->reloc_file_offset)))
      _tov_assertion_failed("elfcode", 1672);
  }
  const uint64_t total = first_count + second_count;
  // Below this limit, total * sizeof(arelent) cannot wrap 64 bits for an arelent of up to 32
  // bytes.
  if (total >= (uint64_t{1} << 59)) {
    tov_set_error(TOV_ERR_TOO_BIG);
    return false;
  }
  if (total == 0) return true;
  // Tables that cannot be in the file get no array sized by their counts.
  ufile_ptr readable = tov_readable_size(file);
  // This comes before the allocation because the counts are taken from headers that may claim more
  // than the file holds.
  for (const Elf_Internal_Shdr *h : {first, second})
    if (h && readable != 0 && h->sh_size > readable) {
      tov_set_error(TOV_ERR_TRUNCATED);
      return false;
    }
  // One array serves both tables: REL entries come first and RELA entries follow at relocs +
  // first_count.
  auto *relocs = static_cast<arelent *>(tov_pool_alloc(file, total * sizeof(arelent)));
  if (!relocs) return false;
  // A table that cannot be read gives its array (the newest of the pool) back, so that
  // asking again does not pile up arrays nobody holds.
  if ((first_count && !tov_elf32_read_reloc_section(file, section, first, first_count, relocs,
                                                    symbols, dynamic)) ||
      (second_count && !tov_elf32_read_reloc_section(file, section, second, second_count,
                                                     relocs + first_count, symbols, dynamic))) {
    tov_pool_release(file, relocs);
    return false;
  }
  const elf_backend_data *backend = elf_backend_of(file);
  if (backend->read_secondary_relocs &&
      !backend->read_secondary_relocs(file, section, symbols, dynamic))
    return false;
  // Set last, because a non-null input_relocs is what marks the section as loaded; after an
  // earlier failure a new call tries again.
  section->input_relocs = relocs;
  // A reloc section read for its own (dynamic) entries keeps their number, so that
  // callers listing them know how many the array holds.
  if (dynamic) section->reloc_count = static_cast<uint32_t>(total);
  return true;
}

// Has the shape of a per-section callback, with data pointing to a bool shared between calls. Once
// that is true, later sections are skipped, so the caller must clear it before the first one.
void tov_elf32_write_relocs(tov *file, asection *section, void *data) {
  bool *failed = static_cast<bool *>(data);
  if (*failed || !(section->flags & TOV_SF_HAS_RELOCATIONS) || section->reloc_count == 0 ||
      !section->output_relocs)
    return;
  elf_section_info *info = elf_section_info_of(section);
  Elf_Internal_Shdr *header = info->rela.header ? info->rela.header : info->rel.header;
  if (!header) {
    *failed = true;
    return;
  }
  // The record size follows the section type, not sh_entsize, because the converter chosen below
  // writes records of exactly that size.
  const uint64_t stride = header->sh_type == SHT_RELA  ? ELF32_RELA_SIZE
                          : header->sh_type == SHT_REL ? ELF32_REL_SIZE
                                                       : 0;
  if (stride == 0)
    _tov_abort_internal_error("elfcode", 992,
                              "void tov_elf32_write_relocs(tov *, asection *, void *)");
  header->sh_size = uint64_t{section->reloc_count} * header->sh_entsize;
  // Dividing back detects a product that wrapped: the quotient then no longer equals reloc_count.
  if (header->sh_entsize != 0 && header->sh_size / header->sh_entsize != section->reloc_count) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    *failed = true;
    return;
  }
  // Entries are written at the converter's stride; the contents hold them all.
  uint64_t bytes = uint64_t{section->reloc_count} * stride;
  // The buffer covers the larger of the two sizes, so neither the converter nor a later write of
  // sh_size bytes runs past it.
  if (bytes < header->sh_size) bytes = header->sh_size;
  header->contents = static_cast<tov_byte *>(tov_pool_alloc(file, bytes ? bytes : 1));
  if (!header->contents) {
    tov_set_error(TOV_ERR_NO_MEMORY);
    *failed = true;
    return;
  }
  const elf_class_layout *layout = elf_backend_of(file)->layout;
  const bool rela = stride == ELF32_RELA_SIZE;
  auto *swap_out = rela ? layout->swap_rela_out : layout->swap_rel_out;
  // The inverse of the reader's subtraction: address 0x10 in a section at 0x1000 is stored as
  // 0x1010.
  const tov_vma base = is_linked_image(file) ? section->virtual_address : 0;

  // Each entry takes its record's room from the writer over the contents; the
  // converter fills exactly that room.
  tov_io::ByteWriter<false> entries(header->contents, bytes);
  asymbol *last_symbol = nullptr;
  long last_index = 0;
  for (uint32_t i = 0; i < section->reloc_count; ++i) {
    arelent *reloc = section->output_relocs[i];
    asymbol **slot = reloc->symbol_slot;
    asymbol *symbol = slot ? *slot : nullptr;
    long index;
    // Runs of relocations against one symbol are common, so the last index found is reused without
    // another lookup.
    if (symbol && symbol == last_symbol) {
      // A missing symbol, or a plain absolute symbol of value 0, needs no symbol-table entry and
      // is written with index 0.
      index = last_index;
    } else if (!symbol || (symbol->section == &tov_abs_section && symbol->value == 0 &&
                           !(symbol->flags & TOV_SYM_RELC))) {
      index = 0;
    } else {
      last_symbol = symbol;
      index = output_symbol_index(file, slot);
      if (index < 0) {
        *failed = true;
        return;
      }
      last_index = index;
    }
    // This must come before howto and addend are used below, since the call may replace both in
    // the arelent.
    if (symbol && symbol->owner && symbol->owner->target != file->target &&
        !elf_reloc_is_valid_for_target(file, reloc)) {
      *failed = true;
      return;
    }
    if (!reloc->howto) {
      *failed = true;
      return;
    }
    // The record's addend field has 32 bits, so a wider relocation needs an addend that survives
    // sign extension. -4 does; 0x80000000 would come back as 0xffffffff80000000 and is reported.
    if (rela && reloc->howto->bit_size > 32 &&
        static_cast<tov_vma>(static_cast<int64_t>(static_cast<int32_t>(reloc->addend))) !=
            reloc->addend) {
      _tov_report_message("%pB: %pA+%lx: relocation addend %lx too large", file, section,
                          static_cast<unsigned long>(reloc->address),
                          static_cast<unsigned long>(reloc->addend));
      // The loop carries on after this error, so further addends that are too large are reported
      // in the same pass.
      tov_set_error(TOV_ERR_BAD_VALUE);
      *failed = true;
    }
    Elf_Internal_Rela rel{};
    rel.r_offset = reloc->address + base;
    // Index 5 with type 3 packs to 0x503, the layout the reader takes apart.
    rel.r_info = (static_cast<uint64_t>(index) << 8) | (reloc->howto->type & 0xff);
    rel.r_addend = static_cast<int64_t>(reloc->addend);
    unsigned char *entry = entries.reserve(stride);
    if (!entry) {
      tov_set_error(TOV_ERR_NO_MEMORY);
      *failed = true;
      return;
    }
    swap_out(file, &rel, entry);
  }
  const elf_backend_data *backend = elf_backend_of(file);
  if (info->has_secondary_relocs && backend->write_secondary_relocs &&
      !backend->write_secondary_relocs(file, section))
    *failed = true;
}

// Besides answering, this rewrites the relocation: on success across targets it holds the output's
// howto and possibly a changed addend. Relocations without a symbol or owner, or from the same
// target, pass untouched.
bool elf_reloc_is_valid_for_target(tov *output, arelent *reloc) {
  asymbol *symbol = reloc->symbol_slot ? *reloc->symbol_slot : nullptr;
  if (!symbol || !symbol->owner || symbol->owner->target == output->target) return true;
  const reloc_howto_type *old = reloc->howto;
  if (!old) {
    tov_set_error(TOV_ERR_CANNOT_HANDLE);
    return false;
  }
  tov_reloc_code code = TOV_RELOC_UNINITIALIZED;
  // Only the width and whether the relocation is PC-relative carry over to the generic code; other
  // traits of the old howto are not compared.
  if (old->pc_relative) {
    switch (old->bit_size) {
      case 8:
        code = TOV_RELOC_8_PCREL;
        break;
      case 12:
        code = TOV_RELOC_12_PCREL;
        break;
      case 16:
        code = TOV_RELOC_16_PCREL;
        break;
      case 24:
        code = TOV_RELOC_24_PCREL;
        break;
      case 32:
        code = TOV_RELOC_32_PCREL;
        break;
      case 64:
        code = TOV_RELOC_64_PCREL;
        break;
      // A width without a generic code leaves the code uninitialized, which ends in the
      // unsupported message below.
      default:
        break;
    }
  } else {
    switch (old->bit_size) {
      case 8:
        code = TOV_RELOC_8;
        break;
      case 14:
        code = TOV_RELOC_14;
        break;
      case 16:
        code = TOV_RELOC_16;
        break;
      case 26:
        code = TOV_RELOC_26;
        break;
      case 32:
        code = TOV_RELOC_32;
        break;
      case 64:
        code = TOV_RELOC_64;
        break;
      default:
        break;
    }
  }
  const reloc_howto_type *howto =
      code != TOV_RELOC_UNINITIALIZED ? output->target->howto_by_code(output, code) : nullptr;
  if (!howto) {
    _tov_report_message("%pB: %s unsupported", output, old->name ? old->name : "");
    tov_set_error(TOV_ERR_CANNOT_HANDLE);
    return false;
  }
  // The two howtos disagree on whether the field's own position is part of the PC, so the addend
  // absorbs the difference. At address 0x10, an addend of -4 becomes 0xc when only the new howto
  // has pc_from_field set.
  if (old->pc_relative && old->pc_from_field != howto->pc_from_field) {
    if (howto->pc_from_field)
      reloc->addend += reloc->address;
    else
      reloc->addend -= reloc->address;
  }
  reloc->howto = howto;
  return true;
}
