// GOT and ".iplt" contents of an ARM link: the ".iplt" entry of an indirect function
// resolved in the output with its ".igot.plt" slot and R_ARM_IRELATIVE relocation, the
// final-link hooks for dynamic symbols and the finished linker-made sections, and the
// GOT header.
//
// Instruction words are stored in code byte order (little-endian when the output is
// little-endian or BE8 is on, not both); data words in the output's byte order. What only
// a dynamic link writes (".plt" entries of imported functions, copy relocations, the
// ".dynamic" entries, the TLS trampolines) stops the link with "invalid operation".

#include <cstring>
#include <span>
#include <utility>

#include "tov/arm/elf32-arm-link.h"
#include "tov/elf/elf-attrs.h"
#include "tov/elf/elflink.h"
#include "tov/section.h"
#include "tov/tov.h"
#include "tov/writer.h"

namespace {

constexpr unsigned kRIrelative = 160;
constexpr unsigned kTagCpuArchProfile = 7;

// Words stored in place in a section's contents; a word that does not fit fails.
class SectionWords {
 public:
  explicit SectionWords(asection *section)
      : bytes_(section->contents, section->contents ? section->size : 0) {}
  bool store(uint64_t offset, uint32_t value, bool big_endian, unsigned width = 4) {
    if (offset > bytes_.size() || width > bytes_.size() - offset) return false;
    if (big_endian) {
      tov_io::ByteWriter<true> w(std::in_place, bytes_);
      w.patch_at(offset, value, width);
      return w.ok();
    }
    tov_io::ByteWriter<false> w(std::in_place, bytes_);
    w.patch_at(offset, value, width);
    return w.ok();
  }

 private:
  std::span<unsigned char> bytes_;
};

bool output_big_endian(const tov *output) {
  return output->target->data_endianness == TOV_ORDER_BIG_ENDIAN;
}

// Code is big-endian only in a big-endian output without BE8.
bool code_big_endian(const tov *output, const elf32_arm_link_table *table) {
  return output_big_endian(output) && !table->byteswap_code;
}

tov_vma output_address(const asection *section) {
  const asection *out = section->destination_section;
  return out ? out->virtual_address + section->offset_in_destination : section->virtual_address;
}

bool output_is_thumb_only(tov *output) {
  uint32_t profile = tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, kTagCpuArchProfile);
  if (profile) return profile == 'M';
  uint32_t arch = tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, Tag_CPU_arch);
  return arch == 11 || arch == 12 || arch == 13 || arch == 16 || arch == 17 || arch == 21;
}

bool out_of_room(const char *name) {
  _tov_report_message("ARM link: the entry does not fit %s", name);
  tov_set_error(TOV_ERR_BAD_VALUE);
  return false;
}

}  // namespace

bool elf32_arm_add_dynreloc(tov *output, tov_link_info *info, asection *reloc_section,
                            const Elf_Internal_Rela *rel) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  if (!table->elf.dynamic_sections_made && (rel->r_info & 0xff) == kRIrelative &&
      table->elf.dynamic_file)
    reloc_section =
        tov_lookup_section(table->elf.dynamic_file, table->use_rel ? ".rel.iplt" : ".rela.iplt");
  uint64_t size = table->use_rel ? 8 : 12;
  if (!reloc_section || !reloc_section->contents ||
      (uint64_t{reloc_section->reloc_count} + 1) * size > reloc_section->size)
    _tov_abort_internal_error(__FILE__, __LINE__, "elf32_arm_add_dynreloc");
  SectionWords words(reloc_section);
  bool big = output_big_endian(output);
  uint64_t at = uint64_t{reloc_section->reloc_count} * size;
  bool ok = words.store(at, static_cast<uint32_t>(rel->r_offset), big) &&
            words.store(at + 4, static_cast<uint32_t>(rel->r_info), big) &&
            (table->use_rel || words.store(at + 8, static_cast<uint32_t>(rel->r_addend), big));
  if (!ok) return out_of_room(reloc_section->name);
  ++reloc_section->reloc_count;
  return true;
}

bool elf32_arm_fill_plt_entry(tov *output, tov_link_info *info, tov_vma *plt_offset,
                              elf32_arm_plt_refs *refs, long dynindx, tov_vma symbol_value) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table || !table->elf.dynamic_file) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  if (dynindx != -1 || table->fdpic || table->plt_header_size == 64 || !table->use_rel) {
    // Entries of imported functions and the NaCl, VxWorks and FDPIC forms belong to a
    // dynamic link.
    _tov_set_invalid_operation();
    return false;
  }
  tov *dynamic_file = table->elf.dynamic_file;
  asection *plt = tov_lookup_section(dynamic_file, ".iplt");
  asection *got = tov_lookup_section(dynamic_file, ".igot.plt");
  if (!plt || !got || !plt->contents || !got->contents) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  bool code_big = code_big_endian(output, table);
  bool data_big = output_big_endian(output);
  SectionWords code(plt);
  tov_vma plt_address = output_address(plt);
  uint64_t e = *plt_offset & ~uint64_t{1};
  tov_vma g = output_address(got) + refs->got_offset;

  bool ok = true;
  if (output_is_thumb_only(output)) {
    uint32_t arch = tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, Tag_CPU_arch);
    uint32_t isa = tov_elf_attribute_int(output, ELF_ATTR_VENDOR_PROC, 9);  // Tag_THUMB_ISA_use
    bool thumb2 = isa == 2 || (isa >= 3 && (arch == 8 || arch == 10 || arch == 13 || arch == 14 ||
                                            arch == 15 || arch == 17 || arch == 21));
    if (!thumb2) {
      _tov_report_message("%pB: warning: thumb-1 mode PLT generation not currently supported",
                          output);
      tov_set_error(TOV_ERR_BAD_VALUE);
      return false;
    }
    uint32_t d2 = static_cast<uint32_t>(g - (plt_address + e) - 12);
    // movw ip, #lo; movt ip, #hi: the immediate spread over imm4:i:imm3:imm8, the first
    // halfword in bits 0-15 (Thumb halfwords are stored one at a time).
    auto movw_imm = [](uint32_t v) {
      return ((v & 0xf000) >> 12) | ((v & 0x0800) >> 1) | ((v & 0x0700) << 20) |
             ((v & 0x00ff) << 16);
    };
    const uint32_t words[4] = {0x0c00f240 | movw_imm(d2 & 0xffff), 0x0c00f2c0 | movw_imm(d2 >> 16),
                               0xf8dc44fc, 0xe7fcf000};
    for (unsigned i = 0; i < 4 && ok; ++i) {
      ok = code.store(e + 4 * i, words[i] & 0xffff, code_big, 2) &&
           code.store(e + 4 * i + 2, words[i] >> 16, code_big, 2);
    }
  } else {
    if (elf32_arm_plt_wants_thumb_entry(info, refs)) {
      ok = e >= 4 && code.store(e - 4, 0x4778, code_big, 2) &&
           code.store(e - 2, 0xe7fd, code_big, 2);
    }
    uint32_t d = static_cast<uint32_t>(g - (plt_address + e) - 8);
    if (elf32_arm_long_plt_flag) {
      const uint32_t words[4] = {0xe28fc200 | ((d >> 28) & 0xf), 0xe28cc600 | ((d >> 20) & 0xff),
                                 0xe28cca00 | ((d >> 12) & 0xff), 0xe5bcf000 | (d & 0xfff)};
      for (unsigned i = 0; i < 4 && ok; ++i) ok = code.store(e + 4 * i, words[i], code_big);
    } else {
      if (d >= (uint32_t{1} << 28))
        _tov_report_message("ARM link: .iplt entry displacement %#x needs the long form", d);
      const uint32_t words[3] = {0xe28fc600 | ((d >> 20) & 0xff), 0xe28cca00 | ((d >> 12) & 0xff),
                                 0xe5bcf000 | (d & 0xfff)};
      for (unsigned i = 0; i < 3 && ok; ++i) ok = code.store(e + 4 * i, words[i], code_big);
    }
  }
  if (!ok) return out_of_room(plt->name);

  // The slot holds the resolver's address; the IRELATIVE relocation replaces it with the
  // resolved one at startup.
  SectionWords slot(got);
  if (!slot.store(refs->got_offset, static_cast<uint32_t>(symbol_value), data_big))
    return out_of_room(got->name);
  Elf_Internal_Rela rel{};
  rel.r_offset = g;
  rel.r_info = kRIrelative;
  return elf32_arm_add_dynreloc(output, info, nullptr, &rel);
}

bool elf32_arm_write_dynamic_symbol(tov *output, tov_link_info *info, elf_link_hash_entry *h,
                                    Elf_Internal_Sym *sym) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  auto *eh = elf32_arm_entry(h);
  if (h->plt_ref != -1) {
    if (!eh->in_iplt) {
      _tov_set_invalid_operation();
      return false;
    }
    if (h->def_in_object() && eh->plt_refs.noncall_refs != 0) {
      asection *iplt = tov_lookup_section(table->elf.dynamic_file, ".iplt");
      if (iplt && iplt->destination_section) {
        sym->st_info = (sym->st_info & 0xf0) | STT_FUNC;
        sym->st_other &= ~3u;
        if (elf_section_info *out = elf_section_info_of(iplt->destination_section))
          sym->st_shndx = static_cast<uint16_t>(out->elf_index);
        sym->st_value = output_address(iplt) + static_cast<uint64_t>(h->plt_ref);
      }
    }
  }
  if (h->needs_copy_reloc()) {
    _tov_set_invalid_operation();
    return false;
  }
  const char *name = h->root.root.string;
  if (name &&
      (std::strcmp(name, "_DYNAMIC") == 0 ||
       (std::strcmp(name, "_GLOBAL_OFFSET_TABLE_") == 0 && !table->fdpic && table->use_rel)))
    sym->st_shndx = 0xfff1;
  return true;
}

bool elf32_arm_write_dynamic_sections(tov *output, tov_link_info *info, tov_byte *) {
  elf32_arm_link_table *table = elf32_arm_table_of(info);
  if (!table) {
    tov_set_error(TOV_ERR_WRONG_FORMAT);
    return false;
  }
  asection *got_plt = table->elf.got_plt_section;
  if (got_plt && got_plt->destination_section == &tov_abs_section) {
    tov_set_error(TOV_ERR_INVALID_OPERATION);
    return false;
  }
  if (table->elf.dynamic_sections_made) {
    // ".dynamic", the PLT header and the TLS trampolines belong to a dynamic link.
    _tov_set_invalid_operation();
    return false;
  }
  if (table->plt_header_size == 64 && table->elf.dynamic_file) {
    asection *iplt = tov_lookup_section(table->elf.dynamic_file, ".iplt");
    if (iplt && iplt->size) {
      _tov_set_invalid_operation();  // the NaCl ".iplt" header
      return false;
    }
  }
  // The GOT header: the address of ".dynamic" (none here), then two zero words.
  if (got_plt && got_plt->size && got_plt->contents) {
    SectionWords words(got_plt);
    bool big = output_big_endian(output);
    for (unsigned i = 0; i < 3; ++i)
      if (!words.store(4 * i, 0, big)) return out_of_room(got_plt->name);
    if (got_plt->destination_section) {
      if (elf_section_info *out = elf_section_info_of(got_plt->destination_section))
        out->header.sh_entsize = 4;
    }
  }
  return true;
}
